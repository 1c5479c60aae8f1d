// The autopsy in words, as the person reads it in the terminal and on the report page. Nothing
// here looks at evidence: it words, orders and caps what the run stored.
#include <fmt/format.h>

#include "alerts/texts.h"
#include "autopsy/autopsy.h"
#include "autopsy/report.h"
#include "autopsy/words.h"
#include "config/config.h"
#include "origin/origin.h"

namespace veq::autopsy {

namespace {

using namespace detail;

// Outside parties' addresses in the takedown hints.
constexpr std::string_view kTelegramAbuse = "abuse@telegram.org";
constexpr std::string_view kDiscordForm = "https://dis.gd/request";

// Ten doubtful addresses, for example, give eight lines and then one line that says "2 more".
constexpr std::size_t kDoubtfulShown = 8;
// Counted per staged file, and only over entries with no remark of their own.
constexpr int kEntriesShown = 20;
// Addresses past this many hints still appear in the list above, just without a command.
constexpr int kHintsShown = 4;

// Gives one line per send, then a closing verdict taken from Sent. With no sends and a Sent that
// is neither "nothing" nor "cannot-tell" the result is empty, and Render then leaves the whole
// section out.
std::vector<std::string> sentLines(const alerts::Autopsy& au) {
  std::vector<std::string> out;
  for (const auto& s : au.Sends) {
    std::string l = clock(s.First) + "  " + hostOf(s);
    if (!s.Name.empty() && !s.To.empty()) l += " (" + s.To + ")";
    // Zero bytes or zero connections is left out rather than printed as 0, so a send with neither
    // goes straight from the host to the pid.
    std::vector<std::string> amounts;
    if (s.Bytes > 0) amounts.push_back("about " + amount(s.Bytes));
    if (s.Conns == 1) amounts.push_back("1 connection");
    else if (s.Conns > 1) amounts.push_back(fmt::format("{} connections", s.Conns));
    if (!amounts.empty()) {
      l += "  ";
      for (std::size_t i = 0; i < amounts.size(); ++i) l += (i ? ", " : "") + amounts[i];
    }
    l += fmt::format("  pid {}", s.PID);
    if (!s.Via.empty()) l += " (" + s.Image + ", " + s.Via + ")";
    if (s.LAN) l += "  on your local network";
    // "Before" holds whatever the answer is. "After it opened your data" would claim a read, so it
    // needs the answer "read"; otherwise a later send gets no remark.
    if (!s.After) l += "  - before it opened anything of yours";
    else if (au.Answer == "read") l += "  - after it opened your data";
    out.push_back(std::move(l));
  }
  // Added whether or not sends are listed above: the sentence speaks only of the time once the
  // program could have had the data, so earlier sends may stand beside it.
  if (au.Sent == "nothing") {
    out.push_back(
        "Nothing left this PC once it could have had your data: VEQ's network record ran the whole time and saw no send "
        "by it or anything it started.");
  } else if (au.Sent == "cannot-tell") {
    // Each reason becomes the tail of a sentence, hence the lower call: "It ended early." turns
    // into "it ended early.", while a reason that starts with "VEQ's" keeps its capitals.
    for (const auto& w : au.SentWhy) out.push_back("VEQ can't tell: " + lower(w));
  }
  return out;
}

// The bait time is told only as part of the start line, so without a known process start it isn't
// shown at all.
std::vector<std::string> watchedLines(const alerts::Autopsy& au) {
  std::vector<std::string> out;
  if (!au.ProcessStart.IsZero()) {
    std::string l = "It started at " + clock(au.ProcessStart);
    if (!au.BaitAt.IsZero()) l += "; it opened the bait at " + clock(au.BaitAt);
    out.push_back(l + ".");
  }
  // Holds pointers into au.Watched, which stays unchanged for the whole call. Since is not part of
  // the comparison below, so of two entries that differ only there, the first one's date is shown.
  std::vector<const alerts::StoreWatch*> seen;
  for (const auto& w : au.Watched) {
    bool again = false;
    for (const auto* s : seen)
      again |= s->Name == w.Name && s->Watched == w.Watched && s->Absent == w.Absent && s->Why == w.Why;
    if (again) continue;
    seen.push_back(&w);
    // Watched is tested first and wins over Absent. Whatever is neither falls to the last branch,
    // where Why has to carry the explanation.
    if (w.Watched) {
      std::string l = "watched   " + w.Name;
      if (!w.Since.IsZero()) l += " (since " + day(w.Since) + ")";
      out.push_back(std::move(l));
    } else if (w.Absent) {
      out.push_back("not here  " + w.Name);
    } else {
      out.push_back("NOT SEEN  " + w.Name + ": " + w.Why);
    }
  }
  return out;
}

// Lists the staged files with their entries, then the unpacked folders, then the notes that apply.
// The notes come last because they depend on what was listed before them.
std::vector<std::string> stagedLines(const alerts::Autopsy& au) {
  std::vector<std::string> out;
  bool marked = false;
  for (const auto& s : au.Staged) {
    std::string path = visible(s.Path);
    // One flag for the whole list: however many paths visible had to change, the explanation is
    // printed once.
    marked |= path != s.Path;
    std::string l = clock(s.Appeared) + "  " + size(s.Size) + "  " + path;
    if (s.HeldOpen) l += "  (it has this open)";
    if (!s.What.empty()) l += "  " + s.What;
    out.push_back(std::move(l));
    // Both counters start anew for each staged file. With 25 plain entries and More at 3, 20 are
    // listed, beyond reaches 5, and the closing line says 8 more.
    int plain = 0, beyond = 0;
    for (const auto& e : s.Entries) {
      // The order of the test matters: plain goes up only for entries without a remark, so an
      // entry that has one is listed even after the cap is reached and uses up none of it.
      if (e.What.empty() && ++plain > kEntriesShown) {
        ++beyond;
        continue;
      }
      std::string el = "    " + visible(e.Name);
      if (!e.What.empty()) el += "  - " + e.What;
      out.push_back(std::move(el));
    }
    if (s.More + beyond > 0) out.push_back(fmt::format("    … and {} more", s.More + beyond));
  }
  for (const auto& u : au.Unpacked) {
    out.push_back(fmt::format(
        "{}  {} files, {}: the program's own code, unpacked there while it ran (it runs code from this folder); not "
        "listed",
        visible(u.Dir), u.Files, size(u.Size)));
  }
  if (marked)
    out.push_back(
        "(\xE2\x80\xB9U+\xE2\x80\xA6\xE2\x80\xBA marks characters that don't show on screen: a folder or file named so "
        "you can't see or type its name is a stealer's trick to hide what it collects.)");
  // The caveat needs something listed above it. "Nothing new" needs at least one place that was
  // looked in; with none recorded the result stays empty and the section disappears.
  if (!out.empty()) {
    out.push_back(
        "(Files that appeared in these places while it ran. Unless it has one open, VEQ can't prove it made it.)");
  } else if (!au.StagedWhere.empty()) {
    out.push_back("Nothing new in the places stealers usually put what they collect.");
  }
  return out;
}

// The failure wording is the default, so a state not named here reads as a takedown that didn't
// work instead of passing for a success.
std::string takedownWord(const alerts::Takedown& t) {
  std::string prefix = "shutting it down didn't work, ";
  if (t.State == "deleted") prefix = "shut down by you, ";
  else if (t.State == "already-gone") prefix = "already gone, ";
  else if (t.State == "rate-limited") prefix = "Discord asked to wait, ";
  return prefix + FormatClock(t.Time.Local(), "%b %e %H:%M");
}

// Needs a.Autopsy to be set; Render checks that before any path leads here.
std::vector<std::string> reportHints(const alerts::Alert& a) {
  std::string shortID = a.ID;
  // Keeps what follows the last dash, so "20250304-090507-ab12" becomes "ab12". An ID with no
  // dash, or with its only dash at the front, is used whole.
  if (auto i = a.ID.rfind('-'); i != std::string::npos && i != 0) shortID = a.ID.substr(i + 1);
  std::vector<std::string> out;
  int n = 0;
  for (const auto& ad : a.Autopsy->Addresses) {
    // Counted for every address, before any kind is skipped, so the number in the command is the
    // address's place in Addresses starting from 1, not its place among the hints.
    ++n;
    if (std::ssize(out) >= kHintsShown) break;
    if (ad.Kind == "telegram-bot") {
      out.push_back(fmt::format(
          "The Telegram bot is the stealer's own, not yours. Only Telegram can shut it down: veq ioc bot-report {} {} "
          "writes the report to send to {}.",
          shortID, n, kTelegramAbuse));
    } else if (ad.Kind == "discord-webhook") {
      const auto* t = a.TakedownOf(ad.Value);
      // A webhook whose takedown counts as done gets no hint and takes none of the places under
      // the cap.
      if (t && t->Done()) continue;
      out.push_back(fmt::format(
          "The Discord webhook is the stealer's own mailbox, not yours. Shut it down (Discord lets whoever has its "
          "address delete it; nothing of yours is sent): veq ioc webhook-delete {} {}. Or report it to Discord's Trust "
          "& Safety ({}).",
          shortID, n, kDiscordForm));
    }
  }
  return out;
}

// Builds the list in stored order, then fills in or removes the placeholder for hidden addresses,
// then adds the wallet, the memory note and the hints. It reads a.Autopsy unchecked and relies on
// Render's test.
std::vector<std::string> addressLines(const alerts::Alert& a) {
  const auto& au = *a.Autopsy;
  std::vector<std::string> out;
  std::size_t doubtful = 0;
  for (const auto& ad : au.Addresses) {
    // Only web addresses can be doubtful. A bot, a webhook or a connection is listed without the
    // remark and never counts toward the cap.
    bool doubt = ad.Kind == "url" && !Shareable(ad.Kind, ad.Value, ad.Where);
    // The count keeps rising past the cap while the lines are skipped, which is what lets the
    // "more" line subtract eight and get the number hidden.
    if (doubt && ++doubtful > kDoubtfulShown) continue;
    std::string label = ad.Kind;
    if (ad.Kind == "url") label = "web address";
    else if (ad.Kind == "telegram-bot") label = "Telegram bot";
    else if (ad.Kind == "discord-webhook") label = "Discord webhook";
    std::string l = fmt::format("{:<16} {}  (seen in its {})", label, ad.Value, ad.Where);
    if (const auto* t = a.TakedownOf(ad.Value)) l += "  [" + takedownWord(*t) + "]";
    if (doubt) l += ", may be from your own data it collected";
    out.push_back(std::move(l));
    // Added once, when the count stands at eight; later doubtful addresses have already been
    // skipped above. Firm addresses that follow are listed after this blank.
    if (doubt && doubtful == kDoubtfulShown) out.emplace_back();  // where the "more" line goes
  }
  // The "more" line sits right after the eighth doubtful address.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Every address line begins with a label and fixed text, so an empty string can only be the
    // placeholder.
    if (!out[i].empty()) continue;
    // With exactly eight doubtful addresses the placeholder exists but nothing was hidden, so it
    // is erased. With fewer than eight there is none and the loop finds nothing.
    if (doubtful > kDoubtfulShown) {
      out[i] = fmt::format(
          "… and {} more web addresses found only in its memory: text of its own libraries, or your data it "
          "collected, more likely than where it sends{}.",
          doubtful - kDoubtfulShown, au.Evidence.empty() ? "" : " (all of them are in autopsy.json in the evidence folder)");
    } else {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // There is at most one placeholder, and after an erase the index would no longer match the
    // next line.
    break;
  }
  if (!au.AttackerWallet.empty())
    out.push_back("attacker wallet  " + au.AttackerWallet + "  (" +
                  (au.WalletNote.empty() ? std::string("what it swapped in for yours") : au.WalletNote) + ")");
  if (au.MemoryScanned > 0) out.push_back(fmt::format("({} of its memory looked through.)", size(au.MemoryScanned)));
  for (auto& h : reportHints(a)) out.push_back(std::move(h));
  return out;
}

// Opens the fingerprint and origin lines of the hosted file; a kind not listed falls back to
// "File".
std::string hostedLabel(const alerts::Hosted& h) {
  if (h.Kind == "dll" || h.Kind == "com" || h.Kind == "cpl") return "DLL";
  if (h.Kind == "script") return "Script";
  return "File";
}

// An alert without a process gives no lines, so the section is dropped. Fields that are empty are
// skipped rather than shown as blanks.
std::vector<std::string> programLines(const alerts::Alert& a) {
  std::vector<std::string> out;
  if (!a.Process) return out;
  const auto& p = *a.Process;
  out.push_back(fmt::format("Name: {} (pid {})", visible(a.ExeName()), p.PID));
  if (!p.Image.empty()) out.push_back("File: " + visible(p.Image));
  out.push_back("Signature: " + p.Signature.String());
  if (!p.SHA256.empty()) out.push_back("Fingerprint (SHA-256): " + p.SHA256);
  if (auto l = origin::Line(p.Origin, p.Image); !l.empty()) out.push_back(l);
  if (p.Hosted) {
    const auto& h = *p.Hosted;
    out.push_back(h.Line([](std::string_view s) { return visible(s); }));
    if (!h.SHA256.empty()) out.push_back(hostedLabel(h) + " fingerprint (SHA-256): " + h.SHA256);
    if (auto l = origin::Line(h.Origin, h.Path); !l.empty()) {
      // The origin line is written to stand alone, but here it follows the label, so its first
      // letter goes down. The test above guarantees a first character, and the cast is needed
      // because tolower is undefined for negative char values.
      l[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(l[0])));
      out.push_back(hostedLabel(h) + " " + l);
    }
  }
  // Two or more parents are told as a chain, one gets a plain line, and none gets no line.
  if (p.Parents.size() > 1) {
    out.push_back("Started by: " + alerts::StartChain(&p, a.ExeName()));
  } else if (p.Parents.size() == 1) {
    const auto& par = p.Parents[0];
    // An ended parent is named by pid alone, even when its image is still recorded.
    if (par.Exited || par.Image.empty())
      out.push_back(fmt::format("Started by: a program that has ended since (pid {})", par.PID));
    else
      out.push_back(fmt::format("Started by: {} (pid {})", visible(baseName(par.Image)), par.PID));
  }
  for (auto& l : alerts::SecurityLines(&p)) out.push_back(std::move(l));
  if (!p.Modules.empty()) {
    out.push_back("Other add-ons (DLLs) it had loaded, not Windows' own:");
    for (const auto& m : p.Modules) {
      std::string l = "  " + visible(m.Path) + "  " +
                      (m.Skip.empty() ? alerts::SignatureWord(&m.Signature) : "not looked at: " + m.Skip);
      // The fingerprint is printed only for a module without a valid signature, where it is what
      // the reader can look the file up by.
      if (!m.Signature.Valid && !m.SHA256.empty()) l += "  SHA-256 " + m.SHA256;
      out.push_back(std::move(l));
    }
    if (p.ModulesMore > 0) out.push_back(fmt::format("  …and {} more not listed", p.ModulesMore));
  }
  // Stands outside the block above so that an unfinished listing is admitted even when it found no
  // modules.
  if (p.ModulesIncomplete)
    out.push_back(
        "VEQ couldn't finish listing what it had loaded (it took too long, or there was too much): this list may not "
        "be all of it.");
  // A command line is not a path, so it goes through visibleText, which keeps tabs and adds no
  // quotes around parts.
  if (!p.CommandLine.empty()) out.push_back("Command line: " + visibleText(p.CommandLine));
  if (!p.User.empty()) out.push_back("Ran as: " + p.User);
  return out;
}

std::vector<std::string> didLines(const alerts::Alert& a) {
  std::vector<std::string> out;
  if (!a.Time.IsZero()) {
    std::string l = "Caught on " + FormatClock(a.Time.Local(), "%a %b %e %Y at %H:%M:%S");
    if (a.Instant) l += ", the moment it opened the bait";
    if (a.LatencyMS > 0) l += fmt::format(" (stopped {} ms after)", a.LatencyMS);
    out.push_back(l + ".");
  }
  for (const auto& act : a.Actions) {
    if (act.OK) out.push_back("Done: " + config::Done(act.Action, act.Detail));
    else out.push_back("Couldn't " + config::Verb(act.Action) + ": " + act.Detail);
  }
  // An answered alert can still have next steps, so the block below is not tied to the status
  // here.
  if (a.Status == "resolved") out.push_back(a.Note.empty() ? "Answered." : "Answered: " + a.Note + ".");
  auto next = alerts::NextSteps(a);
  if (!next.empty()) {
    out.push_back(
        "To answer it, type one of these in a command window opened as administrator (or answer VEQ's first popup "
        "about it):");
    for (const auto& s : next) out.push_back(s.Command + "  " + s.What);
  }
  return out;
}

}  // namespace

// "cannot-tell" counts as badly as a confirmed send once data was read; only "nothing" softens a
// read to "warn". "no-sign" is "good" whatever Sent says, and any other answer is "warn".
std::string Tone(const alerts::Autopsy& au) {
  if (au.Answer == "read" && au.Sent != "nothing") return "bad";
  if (au.Answer == "no-sign") return "good";
  return "warn";
}

std::vector<Section> Render(const alerts::Alert& a) {
  std::vector<Section> out;
  if (!a.Autopsy) return out;
  const auto& au = *a.Autopsy;
  // Dropping empty lists here keeps the promise that a section has lines, so the helpers can
  // return nothing to mean "leave this out". Names already spelt out by visible pass through
  // visibleText a second time unchanged. The order of the add calls is the order of the report.
  auto add = [&](std::string key, std::string title, std::vector<std::string> lines) {
    if (lines.empty()) return;
    // Stored lines embed names a program chose: nothing reaches the terminal as a control.
    for (auto& l : lines) l = visibleText(l);
    out.push_back({std::move(key), std::move(title), std::move(lines)});
  };
  // The headline goes in unconditionally, so an alert with an autopsy always has an "answer"
  // section, and it comes first.
  std::vector<std::string> answer{au.Headline};
  answer.insert(answer.end(), au.Summary.begin(), au.Summary.end());
  add("answer", "Answer", answer);
  std::vector<std::string> steps;
  // A tick is looked up by the step's text through StepKey, not by its number, so it doesn't
  // depend on where the step stands.
  for (std::size_t i = 0; i < au.Steps.size(); ++i)
    steps.push_back(fmt::format("{}. {}{}", i + 1, a.Ticked(alerts::StepKey(au.Steps[i])) ? "(done) " : "", au.Steps[i]));
  add("steps", au.Answer == "read" ? "Do this now, from another device" : "To be safe", steps);
  add("unsure", "Why VEQ can't be sure", au.Unsure);
  add("leads", "Leads", au.Leads);
  add("sent", "What it sent over the network", sentLines(au));
  std::vector<std::string> reads;
  for (const auto& r : au.Reads) {
    std::string l = clock(r.At) + "  " + r.Name + "  " + r.Path;
    // relBait may give nothing, and then the brackets are left out too.
    if (auto rel = relBait(r.At, au.BaitAt); !rel.empty()) l += "  (" + rel + ")";
    if (r.PID != 0) l += fmt::format("  pid {}", r.PID);
    if (r.Count > 1) l += fmt::format(", {} times", r.Count);
    reads.push_back(l + "  - " + r.How);
  }
  add("reads", "Real data it opened", reads);
  add("watched", "What VEQ was watching while it ran", watchedLines(au));
  std::vector<std::string> open;
  for (const auto& f : au.OpenFiles) {
    std::string l = fmt::format("pid {}  {}", f.PID, visible(f.Path));
    if (!f.What.empty()) l += "  (" + f.What + ")";
    open.push_back(std::move(l));
  }
  add("open", "Files it has open", open);
  add("staged", "Files that appeared while it ran", stagedLines(au));
  add("left", "What it left behind", au.Left);
  add("addresses", "Where it was sending", addressLines(a));
  add("program", "The program", programLines(a));
  add("did", "What VEQ did", didLines(a));
  // The sharing hint sits inside this block, so it is offered only when evidence was saved.
  if (!au.Evidence.empty()) {
    std::vector<std::string> ev{"Saved to " + au.Evidence + " (administrators only)."};
    if (au.MemoryImage)
      ev.push_back(
          "It includes a copy of the program's memory, which holds whatever it collected: maybe your own passwords and "
          "cookies. Keep it to yourself.");
    ev.push_back("To share what's safe to share: veq export-ioc " + a.ID);
    add("evidence", "Evidence", ev);
  }
  add("notes", "Notes", au.Notes);
  return out;
}

}  // namespace veq::autopsy
