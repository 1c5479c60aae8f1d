#include "alerts/texts.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "classify/classify.h"
#include "safefile/safefile.h"

namespace veq::alerts {
namespace {

// Three bytes in UTF-8 but one code point, which is why Short can keep 119 code points, add this
// and end at exactly 120.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kVirusTotal = "https://www.virustotal.com/gui/file/";

// Counts code points, not bytes: i jumps by the decoded size while n goes up by one. The loop ends
// because each decode moves i forward.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += utf::DecodeRune(s, i).size;
  return n;
}

// The first n code points.
std::string_view firstRunes(std::string_view s, std::size_t n) {
  // i ends on a code point boundary, so the cut can't split a character. The result is a view into
  // s and is valid only as long as the caller's text is; a text shorter than n comes back whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += utf::DecodeRune(s, i).size;
  return s.substr(0, i);
}

// Returns a reference to a list built once and shared by later calls, so callers must copy it
// before adding to it. Kinds without a list of their own, such as "read" and "write", get the
// general one at the end.
const std::vector<std::string>& adviceFor(std::string_view kind) {
  // Must stay above the lists: each copies this text when it is first built.
  static const std::string kOffline =
      "Run a Microsoft Defender Offline scan, then strongly consider resetting Windows: stealers often drop more "
      "malware.";
  static const std::vector<std::string> defender = {
      "Kill it unless you know exactly what it is (Yes in the alert, or `veq kill` with the alert's number).",
      "Open Windows Security > Virus & threat protection > Manage settings: check that real-time protection is on "
      "and that Exclusions lists nothing you don't recognise. VEQ put back what it saw changed; look anyway.",
      "Run a full Microsoft Defender scan, and an offline scan (Windows Security > Scan options > Microsoft "
      "Defender Offline scan): what the program hid may still be on this PC.",
      "From another device (your phone), change your passwords: email first, then banking and anything saved in "
      "this PC's browsers. Then use 'Sign out of all devices' where you can.",
      kOffline,
  };
  static const std::vector<std::string> miner = {
      "If you didn't start a miner yourself: kill it (Yes in the alert, or `veq kill` with the alert's number).",
      "Miners come back by themselves. Look in Task Scheduler and in Settings > Apps > Startup for anything you "
      "don't recognise, and in the alert for where the program came from.",
      "What brings a miner (a cracked game, a cheat, a \"free\" tool) often brings a stealer too. From another "
      "device, change your important passwords, email first.",
      "You can report the wallet in the alert to the mining pool it wanted: pools block wallets that malware mines "
      "for.",
      kOffline,
  };
  static const std::vector<std::string> elevate = {
      "Kill the program (Yes in the alert, or `veq kill` with the alert's number) if it's still frozen.",
      "Something that tries to get administrator rights without asking you usually came with a download (a crack, "
      "a cheat, a \"free\" tool): think back to what you ran just before, and delete it.",
      "It may have made itself start again: look in Task Scheduler and in Settings > Apps > Startup for anything "
      "you don't recognise.",
      "Check that Windows Security is still on (real-time protection, no exclusions you didn't add).",
      "From another device, change your important passwords, email first, if anything ran as administrator before "
      "VEQ stopped it.",
      kOffline,
  };
  static const std::vector<std::string> clipper = {
      "Don't send crypto from this PC until it's cleaned. Anywhere you must paste an address, compare every "
      "character with the real one on another device.",
      "From another device, check your recent crypto transfers. One sent to an address you don't recognise went to "
      "the attacker: contact the exchange's or wallet's support right away.",
      "Clippers often come with a stealer. From another device (your phone), change your passwords, email first, "
      "and move crypto to a NEW wallet created on a clean device.",
      kOffline,
  };
  static const std::vector<std::string> other = {
      "Keep this PC offline. Don't log in to anything from it until it's cleaned.",
      "From another device (your phone), change your passwords: email first (it resets everything else), then "
      "banking, then anything saved in this PC's browsers.",
      "Log out everywhere: stolen browser cookies keep sessions alive after a password change. Use 'Sign out of "
      "all devices' for Google, Microsoft, Discord, Steam, Telegram (Settings > Devices > Terminate all), social "
      "media.",
      "Crypto: move funds to a NEW wallet created on a clean device. Treat every seed phrase this PC has ever seen "
      "as burned.",
      "Turn on 2FA with an authenticator app (not SMS) for important accounts.",
      kOffline,
  };
  if (kind == "defender") return defender;
  if (kind == "miner") return miner;
  if (kind == "elevate") return elevate;
  if (kind == "clipper") return clipper;
  return other;
}

}  // namespace

// ---- to-do list and suggestions ----

TodoList Todo(const Alert& a) {
  // An autopsy is looked at before the tier and the test flag, so a finished one with steps
  // supplies the list even for a test alert. Its steps are returned whatever the answer was; only
  // "read" makes them apply. One that is still running, or finished without steps, falls through
  // to the checklist.
  if (a.Autopsy && !a.Autopsy->Finished.IsZero() && !a.Autopsy->Steps.empty()) {
    return {a.Autopsy->Steps, a.Autopsy->Answer == "read"};
  }
  // Outside the autopsy case, all three conditions must hold; otherwise the result is an empty
  // list that doesn't apply.
  if (a.Tier == "critical" && !a.Test && a.Process) return {Checklist(a), true};
  return {};
}

std::vector<std::string> Checklist(const Alert& a) {
  // A copy, so the lookup line added below doesn't end up in the shared list.
  std::vector<std::string> out = adviceFor(a.Kind);
  if (!a.Process) return out;
  const auto& h = a.Process->Hosted;
  // What the program ran is preferred over the program itself, since a script host's own hash says
  // little about the script. Without a usable file and hash there, the program's hash is used, and
  // with neither the advice stands alone.
  if (h && h->File() && !h->SHA256.empty()) {
    std::string noun = "file";
    // COM objects and Control Panel add-ons are DLLs too. This is the same grouping as
    // Hosted::Noun, but worded for the middle of a sentence.
    if (h->Kind == "dll" || h->Kind == "com" || h->Kind == "cpl") {
      noun = "DLL";
    } else if (h->Kind == "script") {
      noun = "script";
    }
    out.push_back("Look the " + noun + " it ran up on VirusTotal from another device: " + std::string(kVirusTotal) +
                  h->SHA256);
  } else if (!a.Process->SHA256.empty()) {
    out.push_back("Look the file up on VirusTotal from another device: " + std::string(kVirusTotal) +
                  a.Process->SHA256);
  }
  return out;
}

std::vector<Suggestion> NextSteps(const Alert& a) {
  std::vector<Suggestion> out;
  // Commands are suggested just for an open "read" alert on a real process; a resolved, test or
  // other kind of alert gets none, not even the reconnect line at the end.
  if (a.Status == kResolved || !a.Process || a.Test || a.Kind != "read") return out;
  std::string id = ShortID(a.ID);
  // Either action counts as stopped, and one that failed doesn't, so a failed freeze won't lead to
  // an offer to resume.
  bool stopped = a.Did("freeze") || a.Did("block-program");
  // This case comes before Host: here the browser is left running and the programs that put code
  // into it are the ones to end, so the sentences have to name both.
  if (a.Verdict.KeepRunning) {
    std::string browser = Visible(BrowserName(a.ExeName()));
    std::vector<std::string> names;
    for (const auto& n : InjectorNames(a)) names.push_back(Visible(n));
    std::string injectors = str::Join(names, ", ");
    bool killed = a.Did("kill");
    // Once the injectors were killed, or when none are known, there is nothing left to kill or let
    // run. What may remain is the browser's blocked internet, and the branch below offers that
    // back if the block succeeded.
    if (!names.empty() && !killed) {
      out.push_back({"veq kill " + id, "end " + injectors + ", the program that put its code into " + browser + " (" +
                                           browser + " keeps running, still cut off)"});
      out.push_back({"veq resume " + id, "not sure: let " + injectors + " run again and give " + browser +
                                             " its internet back (nothing gets trusted)"});
    } else if (a.Did("block-program")) {
      out.push_back({"veq resume " + id, "give " + browser + " its internet back (nothing gets trusted)"});
    }
  } else if (a.Verdict.Host) {
    // With a host verdict, trusting is never offered, and if nothing was stopped there is nothing
    // to suggest here at all.
    if (stopped) {
      out.push_back({"veq kill " + id, "end that browser and what started it"});
      out.push_back({"veq resume " + id, "not sure: let them run again, without trusting them"});
    }
  } else {
    // Trusting is offered either way, but kill and resume need something that was stopped. The
    // order shown is kill, trust, resume.
    if (stopped) out.push_back({"veq kill " + id, "it's malware: end it (it stays cut off)"});
    out.push_back({"veq trust " + id, "it's yours: undo everything and stop alerting about it"});
    if (stopped) out.push_back({"veq resume " + id, "not sure: let it run again, without trusting it"});
  }
  // Isolation cuts off the whole PC, not one program, so this command takes no alert number and is
  // added after whichever case applied.
  if (a.Did("isolate")) out.push_back({"veq release", "reconnect the PC when it's safe"});
  return out;
}

std::vector<std::string> InjectorNames(const Alert& a) {
  // Must match the start of the freeze action's detail text letter for letter; if that wording
  // changes, no names are found and NextSteps loses its kill suggestion.
  constexpr std::string_view prefix = "the program that put its code in: ";
  for (const auto& act : a.Actions) {
    if (act.Action != "freeze" || !act.OK || !act.Detail.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(act.Detail).substr(prefix.size());
    // Drops whatever follows the names: "a.exe (pid 7), b.exe; tree of 3" becomes "a.exe (pid 7),
    // b.exe". Without a "; " find gives npos and the text is kept whole.
    rest = rest.substr(0, rest.find("; "));
    std::vector<std::string> names;
    for (auto& n : str::Split(rest, ", ")) {
      if (!n.empty()) names.push_back(std::move(n));
    }
    // The first matching freeze decides; later ones aren't read.
    return names;
  }
  return {};
}

// ---- safe display ----

bool hiddenRune(char32_t r) {
  if (utf::IsControl(r) || utf::IsFormat(r)) return true;
  // Format characters the shared table leaves out.
  if (r == 0x890 || r == 0x891 || r == 0x8E2 || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3))
    return true;
  // Blank-looking fillers.
  return r == 0x115F || r == 0x1160 || r == 0x2028 || r == 0x2029 || r == 0x2800 || r == 0x3164 || r == 0xFFA0;
}

// Repairs the encoding first, so that both passes below decode valid text. The first pass only
// looks for a hidden character, and text without one is returned as it is.
std::string Visible(std::string_view text) {
  std::string s = utf::ToValid(text);
  bool any = false;
  for (std::size_t i = 0; i < s.size() && !any;) {
    auto d = utf::DecodeRune(s, i);
    any = hiddenRune(d.rune);
    i += d.size;
  }
  if (!any) return s;
  std::string out;
  // Room for one marker: "‹U+202E›" takes 12 bytes. It's only a hint; with more markers the string
  // grows by itself.
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::DecodeRune(s, i);
    if (hiddenRune(d.rune)) {
      // At least four hex digits, more when needed: a tab becomes U+0009 and 0xE0001 becomes
      // U+E0001. The cast makes fmt print a number instead of a character.
      out += fmt::format("\xE2\x80\xB9U+{:04X}\xE2\x80\xBA", static_cast<std::uint32_t>(d.rune));
    } else {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

std::string SignatureWord(const provenance::Result* sig) {
  // No result at all gives no words, which differs from a result that found no signature ("not
  // signed"). Callers test for the empty string and leave out the brackets.
  if (!sig) return {};
  if (sig->Valid) return "signed by " + Visible(sig->Signer);
  if (sig->Signed) return "its signature doesn't check out";
  return "not signed";
}

std::string SignatureWord(const std::optional<provenance::Result>& sig) { return SignatureWord(sig ? &*sig : nullptr); }

// Takes both kinds of slash. A path that ends in one gives an empty name ("C:\a\" gives ""), while
// an empty path gives ".".
std::string baseName(std::string_view path) {
  auto i = path.find_last_of("\\/");
  if (i != std::string_view::npos) return std::string(path.substr(i + 1));
  if (path.empty()) return ".";
  // A leading drive name is dropped; a bare drive is its root.
  if (path.size() >= 2 && path[1] == ':') {
    path.remove_prefix(2);
    if (path.empty()) return "\\";
  }
  return std::string(path);
}

// ---- what a script host ran ----

std::string Hosted::Label() const {
  // Fixed words except for "com", where the CLSID is outside text and so goes through Visible
  // here; Line's filter never sees it.
  if (Kind == "dll") return "Ran this DLL";
  if (Kind == "url") return "Was told to run what's at";
  if (Kind == "com") return "Ran the COM object " + Visible(CLSID);
  if (Kind == "cpl") return "Ran this Control Panel add-on";
  if (Kind == "code") return "Ran code written into its command line";
  if (Kind == "file") return "Was told to open";
  if (Kind == "script") return "Ran this script";
  return "Ran";
}

std::string Hosted::Noun() const {
  if (Kind == "com" || Kind == "cpl" || Kind == "dll") return "DLL";
  if (Kind == "script") return "Script";
  return "File";
}

// The first reason that fits wins, so a remote bait is described as remote. An empty note has a
// meaning of its own: it is what lets Line and Short mention the signature.
std::string Hosted::Note() const {
  if (Kind == "url") return "on the internet: VEQ didn't fetch it";
  if (Kind == "code") return {};
  if (Kind == "com" && Path.empty()) return "VEQ couldn't tell which file that is";
  if (Remote) return safefile::NotLocalWord(Path);
  if (!Bait.empty()) return "that's one of VEQ's baits";
  if (!Skip.empty()) return Skip;
  if (Missing) return "it isn't there now: deleted since, or not a file at all";
  return {};
}

std::string Hosted::aside() const {
  // Starts with a full stop because Line appends it after a closing bracket, as a sentence of its
  // own.
  if (LinkedBefore.empty()) return {};
  return ". Windows looks in " + Visible(LinkedBefore) +
         " first, a link VEQ didn't follow: the DLL it ran may be one there instead";
}

// A filter replaces Visible for the path, entry and code instead of running after it, so making
// those parts fit to show is then the filter's job.
std::string Hosted::Line(const std::function<std::string(std::string_view)>& filter) const {
  auto f = [&](std::string_view s) { return filter ? filter(s) : Visible(s); };
  std::string s = Label();
  if (Kind == "code") {
    if (!Code.empty()) s += ": " + f(Code);
    if (!Via.empty()) s += " (through " + Visible(Via) + ")";
    return s;
  }
  if (!Path.empty()) s += ": " + f(Path);
  if (!Entry.empty()) s += ", function " + f(Entry);
  if (!Via.empty() && Kind != "cpl") s += ", through " + Visible(Via);
  // A note takes the place of the signature, but the remark about the link is kept in both cases.
  if (std::string note = Note(); !note.empty()) return s + " (" + note + ")" + aside();
  if (std::string w = SignatureWord(Signature); !w.empty()) s += " (" + w + ")";
  return s + aside();
}

std::string Hosted::Short() const {
  std::string s = Label();
  if (Kind == "code") return s;
  // An address is shown in full, since its last part alone wouldn't say where it leads; files are
  // cut down to their name.
  if (Kind == "url") {
    s += ": " + Visible(Path);
  } else if (!Bait.empty()) {
    s += ": one of VEQ's baits";
  } else if (!Path.empty()) {
    s += ": " + Visible(baseName(Path));
  }
  if (Bait.empty() || Kind == "url") {
    std::string w = SignatureWord(Signature);
    // The note isn't printed in the short form, yet it still holds back the signature: a missing
    // file reads "Was told to open: x.hta" and no more.
    if (!w.empty() && Note().empty()) s += " (" + w + ")";
  }
  // Exactly 120 code points still fit. The view from firstRunes points into s, so it's copied into
  // a new string before s is overwritten.
  if (runeCount(s) > 120) s = std::string(firstRunes(s, 119)) + std::string(kEllipsis);
  return s;
}

// ---- start chain and security companies ----

std::vector<ChainStep> StartSteps(const Process* p, std::string_view name) {
  std::vector<ChainStep> out;
  // Without known parents the result is empty, even though the program's own name is at hand.
  if (!p || p->Parents.empty()) return out;
  // Parents run from the nearest to the oldest, so walking backwards puts the oldest first. The
  // test happens before the decrement: with two parents k is 1, then 0, and the unsigned index
  // never wraps inside the body.
  for (std::size_t k = p->Parents.size(); k-- > 0;) {
    const auto& par = p->Parents[k];
    // A parent without an image path is treated like one that has ended. Both keep their pid at
    // any depth, as there is no name to show.
    if (par.Exited || par.Image.empty()) {
      out.push_back({.PID = par.PID, .Ended = true});
    } else if (k == 0) {
      out.push_back({.Name = Visible(baseName(par.Image)), .PID = par.PID});
    } else {
      out.push_back({.Name = Visible(baseName(par.Image))});
    }
  }
  out.push_back({.Name = Visible(name)});
  return out;
}

std::string StartChain(const Process* p, std::string_view name) {
  std::vector<std::string> parts;
  for (const auto& s : StartSteps(p, name)) {
    // Must come before the pid test, because an ended step has a pid as well but an empty name.
    if (s.Ended) {
      parts.push_back(fmt::format("a program that has ended (pid {})", s.PID));
    } else if (s.PID != 0) {
      parts.push_back(fmt::format("{} (pid {})", s.Name, s.PID));
    } else {
      parts.push_back(s.Name);
    }
  }
  return str::Join(parts, " \xE2\x86\x92 ");
}

std::vector<SecurityNote> SecurityNotes(const Process* p) {
  std::vector<SecurityNote> out;
  if (!p) return out;
  if (std::string v = classify::SecurityVendor(p->Signature); !v.empty()) {
    out.push_back({.Of = "program", .Signer = Visible(p->Signature.Signer), .Vendor = v});
  }
  const auto& h = p->Hosted;
  // A bait is the program's own decoy, so its signature is no sign of a security company.
  if (h && h->Signature && h->Bait.empty()) {
    if (std::string v = classify::SecurityVendor(*h->Signature); !v.empty()) {
      out.push_back({.Of = "payload", .Noun = str::ToLower(h->Noun()), .Signer = Visible(h->Signature->Signer),
                     .Vendor = v});
    }
  }
  for (const auto& par : p->Parents) {
    if (par.Exited || par.Signer.empty()) continue;
    // A parent has just a signer name to pass on, and SecurityVendor names nobody for an invalid
    // signature, so a non-empty name is wrapped in a result marked valid.
    provenance::Result asValid;
    asValid.Signed = true;
    asValid.Valid = true;
    asValid.Signer = par.Signer;
    if (std::string v = classify::SecurityVendor(asValid); !v.empty()) {
      out.push_back(
          {.Of = "parent", .Name = Visible(baseName(par.Image)), .Signer = Visible(par.Signer), .Vendor = v});
      // Parents are nearest first, so stopping here reports the closest security company and
      // leaves older ones out.
      break;
    }
  }
  return out;
}

std::vector<std::string> SecurityLines(const Process* p) {
  std::vector<std::string> out;
  for (const auto& n : SecurityNotes(p)) {
    std::string company = " (" + n.Vendor + ", a security company).";
    if (n.Of == "program") {
      out.push_back("This program is signed by " + n.Signer + company);
    } else if (n.Of == "payload") {
      out.push_back("The " + (n.Noun == "dll" ? std::string("DLL") : n.Noun) + " it ran is signed by " + n.Signer +
                    company);
    } else {
      out.push_back("Started by " + n.Name + ", which is signed by " + n.Signer + company);
    }
  }
  if (!out.empty()) {
    // Goes on the last line only, so the explanation is read once however many signatures were
    // found. back() needs a non-empty list, hence the test above.
    out.back() +=
        " Security programs sometimes open files like this while they scan them. But a signed program can also be "
        "made to run someone else's code, so VEQ didn't let it go for that: you decide.";
  }
  return out;
}

}  // namespace veq::alerts
