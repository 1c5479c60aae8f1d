/*
 * Turns alert records into styled console text: a table with one or two lines per alert, and a
 * full page for a single alert. The page is built from top to bottom by appending sections; each
 * helper returns finished text ending in a line break, or nothing when its section doesn't apply,
 * so the caller can simply join them. Widths are passed down as a parameter, and only AlertDetail
 * asks the console for its own. Where recorded text goes through Visible, that happens before it
 * is cut, wrapped or styled. Nothing here changes an alert.
 */
#include "ui/alertview.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "alerts/texts.h"
#include "base/strings.h"
#include "config/config.h"
#include "origin/origin.h"
#include "ui/theme.h"

namespace veq::ui {

namespace {

using alerts::Visible;

// Bounds of the PROGRAM column in AlertTable: 8 leaves room for the heading itself, and 22 keeps
// one long name from eating the column that says what was read.
constexpr int kProgramMin = 8;
constexpr int kProgramMax = 22;
constexpr int kRowFixed = 38;  // two leading blanks, WHEN 12, SEVERITY 12, ID 4 and the blanks between
constexpr std::size_t kShownSteps = 3;
constexpr std::size_t kShownDestinations = 8;

// The text word-wrapped to what is left of a block width - 2 wide after n blank columns, each line
// drawn in the style, n blanks before each; a line break after the last.
std::string para(std::string_view text, int n, int width, const Style& style = Style()) {
  std::string out;
  // At width 80 and n = 2 the text wraps at 76 columns. The floor of 1 keeps the wrap width
  // positive when the console is narrower than the indent.
  for (const auto& line : SplitLines(Wrap(text, std::max(1, width - 2 - n))))
    out += std::string(static_cast<std::size_t>(n), ' ') + style.Render(line) + "\n";
  return out;
}

// The skip reason goes first, since a module that wasn't looked at has no signature result worth
// showing.
std::string moduleWord(const alerts::Module& m) {
  if (!m.Skip.empty()) return "not looked at: " + Visible(m.Skip);
  return alerts::SignatureWord(&m.Signature);
}

bool localConn(const procinfo::Conn& c) {
  const std::string_view r = c.Remote;
  return r.empty() || c.State == "LISTEN" || r.starts_with("0.0.0.0") || r.starts_with("127.") ||
         r.starts_with("[::1]") || r.starts_with("[::]");
}

// Words that follow the milliseconds in the response section. The order decides: the access of the
// first bait can outrank the alert's kind, so a "password" alert whose first bait was accessed
// with "swap" reads "after it swapped the address". Later baits aren't consulted, and an alert
// without baits goes by its kind and Instant alone.
std::string latencyWords(const alerts::Alert& a) {
  const std::string first = a.Baits.empty() ? "" : a.Baits.front().Access;
  if (a.Kind == "miner" || first == "mine") return "after it logged in to mine";
  if (first == "elevate") return "after it went around the admin prompt";
  if (a.Kind == "clipper" || first == "swap") return "after it swapped the address";
  if (a.Kind == "password") return "after it started";
  if (a.Instant) return "after it opened the bait";
  return "after the read was logged";
}

Rows readerRows(const alerts::Process& p, const std::string& exe, int width) {
  // Leaves room for the indent and the key column: at width 80, values are cut at 66. The image
  // path and the hashes are left whole so they can be copied.
  const int cut = width - 14;
  Rows rows;
  rows.push_back({"Process", Visible(exe) + fmt::format(" (pid {})", p.PID)});
  if (!p.Image.empty()) rows.push_back({"Path", Visible(p.Image)});
  const std::string sig = Visible(p.Signature.String());
  // Whatever isn't validly signed is drawn as critical, an unsigned program included.
  rows.push_back({"Signature", p.Signature.Valid ? OKStyle.Render(sig) : CriticalStyle.Render(sig)});
  if (!p.CommandLine.empty()) rows.push_back({"Command", Truncate(Visible(p.CommandLine), cut)});
  if (!p.User.empty()) rows.push_back({"User", Visible(p.User)});
  if (!p.SHA256.empty()) rows.push_back({"SHA-256", Visible(p.SHA256)});
  if (p.Origin) {
    const auto& o = *p.Origin;
    rows.push_back({"Downloaded", Truncate(Visible(o.Where()), cut)});
    if (!o.URL.empty() && !o.Referrer.empty()) rows.push_back({"  from page", Truncate(Visible(o.Referrer), cut)});
    if (!o.Via.empty() && !o.URL.empty()) rows.push_back({"  by", Visible(o.Via)});
    // Shown only when the download mark sits on a file other than the program itself; case is
    // ignored, as in Windows paths.
    if (!o.File.empty() && !str::EqualFold(o.File, p.Image)) rows.push_back({"  marked on", Truncate(Visible(o.File), cut)});
  }
  if (p.Hosted) {
    const auto& h = *p.Hosted;
    rows.push_back({"Ran", Truncate(h.Line(), cut)});
    if (!h.SHA256.empty()) rows.push_back({"  SHA-256", Visible(h.SHA256)});
    if (h.Origin) rows.push_back({"  downloaded", Truncate(Visible(h.Origin->Where()), cut)});
  }
  for (std::size_t i = 0; i < p.Parents.size(); ++i) {
    const auto& par = p.Parents[i];
    // Each further ancestor is indented two more blanks: the second gets two before its "└", the
    // third four.
    std::string key = i == 0 ? "Parent" : std::string(2 * i, ' ') + "└ parent";
    std::string value;
    // For a parent that had exited only the pid is printed, without image or signer.
    if (par.Exited) {
      value = fmt::format("pid {} (exited)", par.PID);
    } else {
      value = Visible(par.Image) + fmt::format(" (pid {})", par.PID);
      if (!par.Signer.empty()) value += ", signed by " + Visible(par.Signer);
    }
    rows.push_back({std::move(key), std::move(value)});
  }
  return rows;
}

// Groups connections by destination, so twenty to one server take one line with ×20. Local ones
// are only counted.
std::string network(const std::vector<procinfo::Conn>& conns) {
  int local = 0;
  // Holds the destinations in the order first seen; the maps beside it would give them back sorted
  // by key.
  std::vector<std::string> keys;
  std::map<std::string, int> count;
  std::map<std::string, std::pair<std::string, std::string>> parts;
  for (const auto& c : conns) {
    if (localConn(c)) {
      ++local;
      continue;
    }
    // The protocol is part of the key, so the same address over TCP and UDP makes two lines.
    std::string key = c.Proto + " " + c.Remote;
    // The old count is compared, so this holds just once per destination while the increment
    // happens for each connection.
    if (count[key]++ == 0) {
      keys.push_back(key);
      parts[key] = {c.Proto, c.Remote};
    }
  }
  std::string out = Heading("Network at detection") + "\n";
  for (std::size_t i = 0; i < keys.size() && i < kShownDestinations; ++i) {
    const auto& [proto, remote] = parts[keys[i]];
    out += "  " + MutedStyle.Render(fmt::format("{:<4}", Visible(proto))) + " → " + TitleStyle.Render(Visible(remote));
    if (count[keys[i]] > 1) out += FaintStyle.Render(fmt::format("  ×{}", count[keys[i]]));
    out += "\n";
  }
  // With 11 destinations, 8 are listed and this adds "+ 3 more destinations".
  if (keys.size() > kShownDestinations)
    out += FaintStyle.Render(fmt::format("  + {} more destinations", keys.size() - kShownDestinations)) + "\n";
  if (!keys.empty() && local > 0) out += FaintStyle.Render(fmt::format("  + {} local or listening", local)) + "\n";
  // The local count moves into this line when there is no destination, which is why the line above
  // requires one.
  if (keys.empty())
    out += "  " + OKStyle.Render("no open connections to other machines") +
           FaintStyle.Render(fmt::format("  ({} local; ones it had already closed aren't known)", local)) + "\n";
  return out;
}

std::string todo(const alerts::Alert& a, const std::string& id, int width) {
  const auto list = alerts::Todo(a);
  const bool autopsySteps = a.Autopsy && !a.Autopsy->Steps.empty();
  // A resolved alert keeps its list only if a step was ticked or the autopsy has steps; otherwise
  // there is nothing left to follow.
  if (list.Steps.empty() || (a.Status == alerts::kResolved && a.Ticks.empty() && !autopsySteps)) return "";
  const bool finished = autopsySteps && !a.Autopsy->Finished.IsZero();
  std::string out = Heading(finished ? "Do these now" : "If you didn't cause this") + "\n";
  int ticked = 0;
  for (std::size_t i = 0; i < list.Steps.size(); ++i) {
    // Ticks are looked up by a key made from the step itself, not by its number in the list.
    const bool done = a.Ticked(alerts::StepKey(list.Steps[i]));
    ticked += done ? 1 : 0;
    // Wrapped at 5 blanks, then 3 are taken off the front. The first line starts at column 2 and
    // the others at 5, under the text after "1. ". The number keeps the text from being empty, so
    // there is a first line to shorten.
    std::string block = para(fmt::format("{}. {}{}", i + 1, done ? "(done) " : "", Visible(list.Steps[i])), 5, width);
    out += block.substr(3);
  }
  out += "  " + MutedStyle.Render(fmt::format("{} of {} done. ", ticked, list.Steps.size())) +
         Hint("Tick one off:", "veq alerts done " + id + " <number>") + "\n";
  return out;
}

}  // namespace

std::string shortID(std::string_view id) { return alerts::ShortID(id); }

// Unlike para, it neither wraps nor adds a closing line break, so callers append their own. A
// negative n counts as 0, and blank lines inside the text get the blanks too.
std::string indent(std::string_view text, int n) {
  const std::string pad(static_cast<std::size_t>(std::max(n, 0)), ' ');
  return pad + str::ReplaceAll(text, "\n", "\n" + pad);
}

// The short past-tense tag for a response action, or nothing for an action that has none.
// AlertTable then leaves the tag out, while responseWord falls back to the action's own name.
std::optional<std::string> actionTag(std::string_view action) {
  if (action == config::ActFreeze) return "frozen";
  if (action == config::ActBlockProgram) return "internet cut";
  if (action == config::ActKill) return "killed";
  if (action == config::ActDisableAdapters) return "adapters off";
  if (action == config::ActLeftRunning) return "left running";
  if (action == config::ActPutBack) return "put back";
  if (action == config::ActIsolate) return "PC isolated";
  return std::nullopt;
}

std::string responseWord(std::string_view action) { return actionTag(action).value_or(std::string(action)); }

std::string AlertTable(const std::vector<alerts::Alert>& list, int width) {
  int p = kProgramMin;
  // The column fits the longest name within its bounds. If that is 12 wide at width 100, p is 12
  // and r is 100 - 12 - 38 = 50.
  for (const auto& a : list) p = std::max(p, std::min(StringWidth(Visible(a.ExeName())), kProgramMax));
  const int r = width - p - kRowFixed;
  // Below width 46 r turns negative, and fmt throws on a negative width, hence the floor of 0 in
  // the heading.
  std::string out = FaintStyle.Render(fmt::format("  {:<12}  {:<12}  {:<{}}  {:<{}}  {}", "WHEN", "SEVERITY", "PROGRAM",
                                                  p, "WHAT IT READ", std::max(r, 0), "ID")) +
                    "\n";
  for (const auto& a : list) {
    const std::string when = MutedStyle.Render(FormatClock(a.Time.Local(), "%b %d %H:%M"));
    // Padded by PadRight because fmt would count the colour codes as columns. The heading can use
    // fmt's padding since it is styled only afterwards.
    const std::string severity = PadRight(TierDot(a.Tier) + " " + TierWord(a.Tier), 12);
    const std::string program = PadRight(InkStyle.Render(Truncate(Visible(a.ExeName()), p)), p);
    // The title stands in only when the alert has no baits. Otherwise the first bait speaks for
    // all: three baits give its name and "+2 more".
    std::string what = Visible(a.Title);
    if (!a.Baits.empty()) {
      const auto& first = a.Baits.front();
      what = Visible(first.Name.empty() ? first.ID : first.Name);
      if (a.Baits.size() > 1) what += fmt::format(" +{} more", a.Baits.size() - 1);
    }
    what = PadRight(Truncate(what, r), r);
    out += fmt::format("  {}  {}  {}  {}  {}\n", when, severity, program, what,
                       FaintStyle.Render(Visible(shortID(a.ID))));

    std::vector<std::string> tags;
    if (a.Test) tags.push_back("test");
    if (a.Verdict.Swept.size() >= 2) tags.push_back("sweep");
    if (a.Learning) tags.push_back("learning");
    // Only actions that succeeded are tagged, so the table doesn't claim a program was killed when
    // the attempt failed.
    for (const auto& act : a.Actions)
      if (act.OK)
        if (auto t = actionTag(act.Action)) tags.push_back(*t);
    std::string status;
    if (a.Status == alerts::kNoted) status = FaintStyle.Render("noted quietly: looks legitimate");
    if (a.Status == alerts::kResolved)
      status = OKStyle.Render(a.Note.empty() ? std::string("✓ resolved") : "✓ " + Visible(a.Note));
    if (tags.empty() && status.empty()) continue;
    // 30 blanks are the lead, WHEN and SEVERITY with their gaps (2 + 12 + 2 + 12 + 2), which puts
    // the tags under PROGRAM.
    std::string second(30, ' ');
    if (!tags.empty()) second += MutedStyle.Render(str::Join(tags, " · "));
    if (!tags.empty() && !status.empty()) second += MutedStyle.Render("  ·  ");
    // Cut to the width with an ellipsis: the console would break it inside a word.
    out += Truncate(second + status, width) + "\n";
  }
  // Drops the last line break. The heading has already added one, so this holds for an empty list
  // too.
  out.pop_back();
  return out;
}

namespace {

// What the autopsy found: its answer, its first steps, and where the full report is.
std::string autopsySection(const alerts::Autopsy& au, const std::string& id, int width) {
  std::string out;
  out += Heading("Did it take your real data?") + "\n";
  // Only "no-sign" is drawn as good news; an answer not known here falls to the warning style
  // instead of looking harmless.
  const Style& answer = au.Answer == "read" ? CriticalStyle : au.Answer == "no-sign" ? OKStyle : WarnStyle;
  out += para(Visible(au.Headline), 2, width, answer);
  for (std::size_t i = 0; i < au.Steps.size() && i < kShownSteps; ++i)
    out += para(fmt::format("{}. {}", i + 1, Visible(au.Steps[i])), 4, width);
  if (au.Steps.size() > kShownSteps)
    out += FaintStyle.Render(fmt::format("    + {} more", au.Steps.size() - kShownSteps)) + "\n";
  out += "  " + Hint("The full report, in your browser:", "veq report " + id) + "\n";
  return out;
}

// The program that read the baits: what it is, what it had loaded and whom it talked to.
std::string readerSection(const alerts::Process& p, const std::string& exe, int width) {
  std::string out;
  out += Heading("Reader") + "\n" + indent(KV(readerRows(p, exe, width)), 2) + "\n";
  for (const auto& line : alerts::SecurityLines(&p)) out += para(Visible(line), 2, width, WarnStyle);
  if (!p.Modules.empty()) {
    out += Heading("Other add-ons (DLLs) it had loaded, not Windows' own") + "\n";
    for (const auto& m : p.Modules) {
      const Style& paren = m.Signature.Valid ? MutedStyle : CriticalStyle;
      out += "  " + Truncate(Visible(m.Path), width - 6) + " " + paren.Render("(" + moduleWord(m) + ")") + "\n";
      // Without a valid signature to go by, the hash is what identifies the module, so it is
      // printed for these alone.
      if (!m.Signature.Valid && !m.SHA256.empty())
        out += "    " + FaintStyle.Render("SHA-256 " + Visible(m.SHA256)) + "\n";
    }
    if (p.ModulesMore > 0) out += FaintStyle.Render(fmt::format("  …and {} more not listed", p.ModulesMore)) + "\n";
  }
  // Kept outside the block above so that the warning also appears when the listing stopped before
  // it found a module.
  if (p.ModulesIncomplete)
    out += para(
        "VEQ couldn't finish listing what it had loaded (it took too long, or there was too much): this list may "
        "not be all of it.",
        2, width, WarnStyle);
  // Without recorded connections the section is left out altogether, so "no open connections to
  // other machines" appears only when those recorded were all local.
  if (!p.Connections.empty()) out += network(p.Connections);
  return out;
}

}  // namespace

std::string AlertDetail(const alerts::Alert& a) { return alertDetail(a, Width()); }

// Takes the width as a parameter, so the layout can be produced without a console. Optional parts
// of the alert are tested before use, and an alert with only id, tier, title and time still gives
// a page.
std::string alertDetail(const alerts::Alert& a, int width) {
  const std::string id = Visible(shortID(a.ID));
  std::string out = "\n" + TierBadge(a.Tier) + " " + TitleStyle.Render(Visible(a.Title)) + "\n";
  out += MutedStyle.Render(FormatClock(a.Time.Local(), "%a %b %e %Y, %H:%M:%S") + "  ·  alert " + id) + "\n";
  if (!a.Summary.empty()) out += "\n" + para(Visible(a.Summary), 0, width, InkStyle);
  if (a.Test) out += AccentStyle.Render("This was a test run by `veq test`.") + "\n";
  if (a.Learning)
    out += WarnStyle.Render("Learning mode: no action was taken. ") + Hint("Review with", "veq learn") + "\n";

  if (!a.Baits.empty()) {
    out += Heading("Baits touched") + "\n";
    for (const auto& b : a.Baits) {
      const Time t = b.Time.Local();
      // Whole milliseconds, rounded down and padded to three digits: 45,678,901 ns gives ".045".
      const std::string clock = FormatClock(t, "%H:%M:%S") + fmt::format(".{:03}", t.Nanos() / 1'000'000);
      out += fmt::format("  {} {} {}\n    {}\n", MutedStyle.Render(clock), Visible(b.Access),
                         TitleStyle.Render(Visible(b.Name)), FaintStyle.Render(Visible(b.Path)));
    }
  }

  if (a.Autopsy) out += autopsySection(*a.Autopsy, id, width);
  if (a.Process) out += readerSection(*a.Process, a.ExeName(), width);

  if (!a.Verdict.Reasons.empty()) {
    out += Heading("Why this severity") + "\n";
    for (const auto& reason : a.Verdict.Reasons) {
      // The 6 columns are the 4 taken by the bullet or its blanks plus 2 left free at the right,
      // so continued lines stand under the first word.
      auto lines = SplitLines(Wrap(Visible(reason), std::max(1, width - 6)));
      for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "  " + MutedStyle.Render("•") + " " : std::string("    ")) + lines[i] + "\n";
    }
  }

  if (!a.Actions.empty()) {
    out += Heading("Response") + "\n";
    for (const auto& act : a.Actions) {
      out += "  " + Check(act.OK, Visible(config::Describe(act.Action))) + "\n";
      if (!act.Detail.empty()) out += para(Visible(act.Detail), 4, width, FaintStyle);
    }
    // Printed only below a response, since it measures how long that took; zero or less means
    // there is no figure to show.
    if (a.LatencyMS > 0)
      out += "  " + OKStyle.Render(fmt::format("{} ms", a.LatencyMS)) + " " + MutedStyle.Render(latencyWords(a)) + "\n";
  }

  // A resolved alert shows its note in place of next steps. A noted one gets an explanation and
  // still lists its steps, as do the rest.
  if (a.Status == alerts::kResolved) {
    out += "\n" + OKStyle.Render(a.Note.empty() ? std::string("✓ Resolved") : "✓ Resolved: " + Visible(a.Note)) + "\n";
  } else {
    if (a.Status == alerts::kNoted)
      out += "\n" +
             MutedStyle.Render(
                 "Noted quietly: it looks legitimate, so VEQ didn't interrupt you about it. Nothing waits for an "
                 "answer; if it's yours, trusting it keeps it out of the history too.") +
             "\n";
    Rows steps;
    for (const auto& s : alerts::NextSteps(a)) steps.push_back({Visible(s.Command), Visible(s.What)});
    if (!steps.empty()) out += Heading("What now") + "\n" + indent(Cmd(steps), 2) + "\n";
  }
  out += todo(a, id, width);
  return out;
}

}  // namespace veq::ui
