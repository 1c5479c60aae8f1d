// Looking at one start-up file, putting the client's own line back with a copy of what was found
// kept as evidence, and the sentences that tell the person about it.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf.h"
#include "clientfix/clientfix.h"
#include "platform/fs.h"

namespace veq::clientfix {

using namespace veq::str;

namespace {

// The most of an about.txt that is read back when looking for earlier evidence; a larger one is
// not taken for a match.
constexpr std::size_t kAboutLimit = 64 * 1024;
constexpr std::size_t kLinkShown = 200;

// Either kind of slash at the end of the folder counts as a separator; otherwise a backslash is
// added.
std::string joinPath(const std::string& folder, std::string_view name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + std::string(name);
  return folder + "\\" + std::string(name);
}

// RFC 3339 to the second; "unknown" for the zero time.
std::string stamp(const Time& t) {
  // Look stores the zero time when the change time isn't known, so evidence says "unknown" instead
  // of a false date.
  if (t.IsZero()) return "unknown";
  return FormatRFC3339(Time::FromUnix(t.Unix(), 0, t.Offset()));
}

// A web address as alert texts show it: at most 200 characters, control characters escaped.
std::string shown(std::string_view link) {
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters read from the link, not written: a line feed counts once although
  // it comes out as the four characters \x0a.
  for (std::size_t i = 0; i < link.size() && chars < kLinkShown; ++chars) {
    auto d = utf::DecodeRune(link, i);
    // A replacement character of size 1 stands for a byte that isn't valid UTF-8, and that byte is
    // shown in hexadecimal. A real U+FFFD in the link takes three bytes and is copied as it is.
    if (d.rune == utf::kReplacement && d.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(link[i]));
    } else if (utf::IsControl(d.rune) || utf::IsFormat(d.rune)) {
      out += d.rune < 0x100 ? fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune))
                            : fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(link.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string shownLinks(const std::vector<std::string>& links) {
  std::vector<std::string> s;
  for (const auto& l : links) s.push_back(shown(l));
  return Join(s, ", ");
}

// Problems are joined with "; ", so a failed copy and a failed write can both be told in one
// sentence.
void addProblem(ClientFix& f, std::string_view text) {
  if (!f.Problem.empty()) f.Problem += "; ";
  f.Problem += text;
}

// AboutNames searches this text for whole "File" and "SHA-256" lines. Changing those labels, or
// putting either line first without a newline before it, would stop kept from recognising earlier
// evidence.
std::string aboutText(const Seen& seen, const std::string& digest, std::int64_t size, const Time& at) {
  std::string t = fmt::format("What a stealer wrote into {}'s startup file, as VEQ found it.\n\n", seen.file.Client);
  t += fmt::format("File: {}\nSHA-256: {}\nSize: {} bytes\nLast changed: {}\nFound: {}\n", seen.file.Path, digest, size,
                   stamp(seen.Changed), stamp(at));
  if (!seen.judgement.Links.empty()) t += "Web addresses in it: " + Join(seen.judgement.Links, ", ") + "\n";
  if (!seen.judgement.Loads.empty()) t += "Files it loads: " + Join(seen.judgement.Loads, ", ") + "\n";
  return t;
}

// The folder that already holds this content of this file, if one does.
std::string kept(const std::string& root, const std::string& path, const std::string& digest) {
  auto entries = platform::ReadDir(root);
  if (!entries) return {};
  // The digest must have at least 8 characters; keep checks that before calling.
  const std::string mark = "-" + digest.substr(0, 8);
  std::vector<std::string> names;
  // The search for the mark starts at index 8, just after "discord-", so the date that follows the
  // prefix can't be taken for a digest. A folder with a number at its end, such as "-2", still
  // matches.
  for (const auto& e : *entries)
    if (e.name.starts_with("discord-") && e.name.find(mark, 8) != std::string::npos) names.push_back(e.name);
  // The names start with date and time, so sorting them makes the earliest matching folder the one
  // returned.
  std::sort(names.begin(), names.end());
  // Eight digits of a digest and a folder name prove little, so about.txt has to name the same
  // path and the full digest, and the copy itself must still be there.
  for (const auto& n : names) {
    const std::string folder = joinPath(root, n);
    const std::string about = joinPath(folder, "about.txt");
    // Lstat looks at the entry itself, so a link in place of about.txt is passed over. The size is
    // tested before reading, and again afterwards in case the file grew in between.
    auto st = platform::Lstat(about);
    if (!st || st->isDir || st->isLink || st->size > kAboutLimit) continue;
    auto text = platform::ReadFile(about);
    if (!text || text->size() > kAboutLimit || !AboutNames(*text, path, digest)) continue;
    auto copy = platform::Lstat(joinPath(folder, "startup-file.txt"));
    if (copy && !copy->isDir && !copy->isLink) return folder;
  }
  return {};
}

Status writePrivate(const std::string& path, std::string_view data) {
  return platform::WriteFileAtomic(path, data, {.ownerOnly = true});
}

// Saves what was found below root; the folder it is in.
Result<std::string> keep(const std::string& root, const Time& at, const Seen& seen, const IO& io) {
  // Without a digest the evidence could be neither named nor found again. This happens when a file
  // too big to read couldn't be hashed either.
  const std::string digest = seen.Sum();
  if (digest.size() < 8) return Fail("its SHA-256 couldn't be worked out");
  // The same content of the same file is kept once: a repeated injection gets the earlier folder
  // back instead of a new copy.
  if (auto k = kept(root, seen.file.Path, digest); !k.empty()) return k;
  if (auto st = platform::MkdirAll(root); !st) return Fail(st.error());
  const std::string base = joinPath(root, "discord-" + FormatClock(at, "%Y%m%d-%H%M%S") + "-" + digest.substr(0, 8));
  std::string folder;
  // A taken name gets a number: the base name, then base-2, up to base-99. Any other error ends
  // the loop at once, and so does a taken name on the last try, so folder is set whenever the loop
  // is left normally.
  for (int n = 1; n <= 99 && folder.empty(); ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto made = platform::Mkdir(name);
    if (made) {
      folder = name;
    } else if (!Is(made.error(), codes::kAlreadyExists) || n == 99) {
      return Fail(made.error());
    }
  }
  (void)platform::SetOwnerOnly(folder);  // the files inside are owner-only themselves
  const std::string copy = joinPath(folder, "startup-file.txt");
  std::int64_t size = static_cast<std::int64_t>(seen.Data.size());
  // Data is empty for such a file, so writing it would store an empty copy; the hook streams the
  // file instead and returns the size for about.txt.
  if (seen.TooBig) {
    if (!io.Copy) return Fail("there is no way to copy a file this big here");
    auto n = io.Copy(seen.file.Path, copy);
    if (!n) return Fail(n.error());
    (void)platform::SetOwnerOnly(copy);
    size = *n;
  } else if (auto st = writePrivate(copy, seen.Data); !st) {
    return Fail(st.error());
  }
  // Written last, so a folder whose copy failed has no about.txt and kept won't take it for
  // finished evidence.
  if (auto st = writePrivate(joinPath(folder, "about.txt"), aboutText(seen, digest, size, at)); !st)
    return Fail(st.error());
  return folder;
}

// Restored is tested before Problem, because a file can be put back even though keeping a copy
// failed; that must not read as a failed put-back. Neither set means no put-back was done or
// noted.
std::string done(const ClientFix& f) {
  if (f.Restored && !f.Evidence.empty())
    return " VEQ put Discord's own file back, and kept the changed one as evidence (" + f.Evidence + ").";
  if (f.Restored) return " VEQ put Discord's own file back.";
  if (!f.Problem.empty()) return " VEQ couldn't put Discord's own file back: " + f.Problem + ".";
  return " VEQ left it as it is.";
}

}  // namespace

// The newlines on both sides make each value match as a whole line, so a path that is only the
// beginning of the recorded one doesn't count. Letter case matters.
bool AboutNames(std::string_view about, std::string_view path, std::string_view digest) {
  const auto names = [&](std::string_view key, std::string_view value) {
    return about.find(fmt::format("\n{}: {}\n", key, value)) != std::string_view::npos;
  };
  return names("File", path) && names("SHA-256", digest);
}

Error ErrTooBig() { return Error("bigger than VEQ reads", kTooBigCode); }

Time IO::now() const { return Now ? Now() : veq::Now(); }

// Empty data gives an empty digest, not the SHA-256 of nothing, so unread content is never
// confused with a known digest. The namespace is spelled out because this method hides the free
// function of the same name.
std::string Seen::Sum() const {
  if (!Hash.empty()) return Hash;
  if (Data.empty()) return {};
  return clientfix::Sum(Data);
}

// Never fails itself: a read error other than "too big" goes into Err and leaves the judgement
// empty, so callers must check Err before trusting the kind.
Seen Look(const File& file, const IO& io) {
  Seen s;
  s.file = file;
  if (io.Changed) s.Changed = io.Changed(file.Path).value_or(Time{});
  auto data = io.Read ? io.Read(file.Path, kReadLimit) : Result<std::string>(Fail("no way to read the file"));
  // Told by its code, not its words, so the Read hook has to return kTooBigCode for files over the
  // limit.
  if (!data && Is(data.error(), kTooBigCode)) {
    s.TooBig = true;
    s.judgement.Kind = "injected";  // a clean start-up file is 40 bytes
    // If hashing is absent or fails, Hash stays empty; the file still counts as injected, but keep
    // will refuse to store it.
    if (io.Hash)
      if (auto h = io.Hash(file.Path)) s.Hash = *h;
  } else if (!data) {
    s.Err = data.error();
  } else {
    s.Data = std::move(*data);
    s.judgement = JudgeFor(s.Data, file.Mods);
  }
  return s;
}

// Err and TooBig are not carried over, so the record of a file that failed to read looks like one
// with no finding. Restored, Evidence and Problem are left for the caller to fill in.
ClientFix Fix(Time at, const Seen& seen) {
  ClientFix f;
  f.Client = seen.file.Client;
  f.Path = seen.file.Path;
  f.Found = seen.judgement.Kind;
  f.Mod = seen.judgement.Mod;
  f.Loads = seen.judgement.Loads;
  f.Links = seen.judgement.Links;
  f.Changed = seen.Changed;
  f.SHA256 = seen.Sum();
  f.Time = at;
  return f;
}

// The line is 40 bytes, so the file comes to 42 bytes on Windows and 41 elsewhere.
std::string StockFor(std::string_view goos) {
  return std::string(kStockLine) + (goos == "windows" ? "\r\n" : "\n");
}

// The steps run in a fixed order: keep a copy, write the stock line, read it back. A failed copy
// is noted in Problem but doesn't stop the write, so the result can be Restored and still have a
// Problem.
ClientFix Restore(const Seen& seen, const IO& io) {
  const Time at = io.now();
  ClientFix f = Fix(at, seen);
  // What was found is kept before it is overwritten; a file too big to read is streamed.
  if (!io.Evidence.empty() && (!seen.Data.empty() || seen.TooBig)) {
    auto k = keep(io.Evidence, at, seen, io);
    if (k) f.Evidence = *k;
    else addProblem(f, "couldn't keep a copy of it: " + k.error().message());
  }
  auto wrote = io.Rewrite ? io.Rewrite(seen.file.Path, StockFor(io.GOOS)) : Status(Fail("no way to write the file"));
  if (!wrote) {
    addProblem(f, "couldn't put Discord's own file back: " + wrote.error().message());
    return f;
  }
  // A successful write isn't enough: the file is read again and must judge "stock", since code
  // still running on the PC may change it right back.
  auto back = io.Read ? io.Read(seen.file.Path, kReadLimit) : Result<std::string>(Fail("no way to read the file"));
  if (back && Judge(*back).Kind == "stock") {
    f.Restored = true;
    return f;
  }
  addProblem(f, "Discord's own file was written, but something changed it again");
  return f;
}

// A mod gets no word about putting back, while "loader" and "injected" end with what done says of
// the outcome.
std::string Line(const ClientFix& f) {
  const std::string head = f.Client + "'s startup file (" + f.Path + ")";
  if (f.Found == "mod") return head + " loads " + f.Mod + ", a Discord mod: left as it is.";
  if (f.Found == "loader")
    return head + " was changed to load " + Join(f.Loads, ", ") + ", which isn't a Discord mod VEQ knows." + done(f);
  if (f.Found == "injected") {
    std::string s = head + " had code added to it: that's how stealers keep taking your Discord login after they're gone.";
    if (!f.Links.empty()) s += " It sends to " + shownLinks(f.Links) + ".";
    return s + done(f);
  }
  // Judging doesn't give this kind; it belongs to records made for files that couldn't be read,
  // whose reason is in Problem.
  if (f.Found == "unreadable") return head + " can't be checked: " + f.Problem + ".";
  return head + " is Discord's own.";
}

bool Changed(const ClientFix& f) { return f.Found == "injected" || f.Found == "loader"; }

// Gives nothing when no file was changed, so mods and unreadable files alone lead to no advice.
// Otherwise the password step comes first, even if every file was put back, because the login may
// already have been sent.
std::vector<std::string> Steps(const std::vector<ClientFix>& fixes) {
  std::vector<std::string> names;
  // One client can have several changed files, one for each version folder, but is named once.
  for (const auto& f : fixes)
    if (Changed(f) && std::find(names.begin(), names.end(), f.Client) == names.end()) names.push_back(f.Client);
  if (names.empty()) return {};
  std::vector<std::string> out;
  out.push_back(
      "Change your Discord password now, from your phone or another device, and turn on two-factor authentication if "
      "it's off. Then in Discord: User Settings \u203A Devices \u203A Log out all known devices. " +
      Join(names, " and ") + " on this PC had been changed to send your login, password changes and payment details to "
                             "the attacker.");
  for (const auto& f : fixes) {
    if (f.Restored || !Changed(f)) continue;
    const std::string again = ", delete its folder, and install it again from " + std::string(kMainDomain) +
                              " before you log in to it.";
    // A loader without a Problem was left in place, so the advice depends on whether the person
    // installed a mod; with a Problem it is told as a failed put-back, like injected code.
    if (f.Found == "loader" && f.Problem.empty())
      out.push_back(f.Client + " was set to load " + Join(f.Loads, ", ") +
                    ", which VEQ doesn't know and left in place: if you didn't just install a Discord mod, uninstall " +
                    f.Client + again);
    else
      out.push_back("VEQ couldn't put " + f.Client + "'s own file back (" + f.Problem + "). Uninstall " + f.Client + again);
    break;
  }
  return out;
}

void Apply(alerts::Autopsy* a, const std::vector<ClientFix>& fixes) {
  // Everything below may assume an autopsy and at least one finding.
  if (a == nullptr || fixes.empty()) return;
  a->Clients.insert(a->Clients.end(), fixes.begin(), fixes.end());
  // Each finding gets its line here, mods and unreadable files included; only changed files go on
  // to replace the answer and headline.
  for (const auto& f : fixes) a->Left.push_back(Line(f));
  bool changed = false, leftChanged = false;
  for (const auto& f : fixes) {
    changed = changed || Changed(f);
    // One changed file that wasn't put back is enough to add the reinstall advice to the headline.
    leftChanged = leftChanged || (Changed(f) && !f.Restored);
  }
  if (!changed) return;
  // The new steps go before those already there, so the password change is read first; the summary
  // below is extended at the front in the same way.
  auto steps = Steps(fixes);
  steps.insert(steps.end(), a->Steps.begin(), a->Steps.end());
  a->Steps = std::move(steps);
  a->Answer = "read";
  a->Headline = "It changed your Discord app to go on stealing your Discord login: change your Discord password now";
  if (leftChanged) a->Headline += ", and reinstall Discord before you log in to it";
  std::vector<std::string> summary{
      "It changed the Discord app on this PC so that Discord itself sends your login, password changes and payment "
      "details to the attacker, even after the program is gone."};
  summary.insert(summary.end(), a->Summary.begin(), a->Summary.end());
  a->Summary = std::move(summary);
}

}  // namespace veq::clientfix
