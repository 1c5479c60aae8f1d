// The `veq undo` commands: ransomware undo switched on and off, its settings, a copy taken now,
// the list of copies, undo's state, and the preview and restore after a catch.
#include <algorithm>
#include <chrono>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/shell.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"
#include "ui/style.h"
#include "undo/fields.h"
#include "undo/journal.h"
#include "undo/manage.h"
#include "undo/planfor.h"
#include "undo/prune.h"
#include "undo/restore.h"
#include "undo/status.h"

namespace veq::cli {
namespace detail {

namespace {

// The wait handed to undo::Lock. Commands that don't get the lock in this time stop with its
// error, except undoSet, which has saved its settings by then and only skips the refit.
constexpr auto kLockWait = std::chrono::seconds(120);
// Limits the rows renderPlan prints per section for a person; JSON mode lists them all.
constexpr std::size_t kShownPerSection = 15;
constexpr std::size_t kFailuresShown = 20;

// `veq undo` and `veq undo on|off` with a setting flag or two.
struct Flags {
  // Empty text, or a cap of 0, means the option wasn't given, and undoSettings then leaves that
  // setting as it is.
  std::string every, keep;
  std::int64_t cap = 0;
  bool deleteCopies = false;
  std::vector<std::string> paths;
  // from names a copy to use in place of the automatic choice. plan is the digest of an earlier
  // preview, which restore() compares with the fresh plan.
  std::string from, plan;
  bool unsure = false;
  // The bare word on the command line: on or off for `veq undo` itself, the alert id for preview
  // and restore.
  std::string arg;
};

// Returns a reference to a system owned elsewhere; one set in the options wins over Windows' own.
undo::System& system(const Run& run) {
  return run.opts && run.opts->UndoSystem ? *run.opts->UndoSystem : undo::WindowsSystem();
}

}  // namespace

// In JSON mode a program reads the output: there is no one to ask.
bool terminal(const Run& run) {
  if (run.jsonMode) return false;
  return run.opts && run.opts->Terminal ? run.opts->Terminal() : platform::StdoutIsTerminal();
}

Status reload(const Run& run) {
  if (run.opts && run.opts->ReloadService) return run.opts->ReloadService();
  return svcctl::Send(svcctl::kReload);
}

// Goes through terminal(), so JSON output never carries colour codes.
Paint paintFor(const Run& run) { return Paint{terminal(run) && ui::ColoursWanted()}; }

namespace {

template <class T>
void details(Run& run, const T& v) {
  run.setOrderedDetails(jsonx::ToJson(v));
}

Result<config::Config> settings(Run& run) {
  // Checked before the config is read, so a run without the rights ends with that message and not
  // with a load error. The caller gets its own copy, and edits to it count only once SaveConfig
  // has stored them.
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  return cfg;
}

// A state that can't be loaded becomes nullopt, and callers pass on a null pointer, so status,
// preview and restore go ahead without it.
std::optional<config::State> loadState() {
  auto st = config::LoadState();
  if (!st) return std::nullopt;
  return std::move(*st);
}

std::string clock(const Time& t, std::string_view layout) { return FormatClock(t.Local(), layout); }

// ---- the copy commands ----

Status take(Run& run, const config::Config& cfg) {
  const Paint p = paintFor(run);
  // Held until take returns, so the copy is made and reported under one lock.
  auto lock = undo::Lock(kLockWait);
  if (!lock) return Fail(lock.error());
  run.step("Taking a copy of your disk");
  fmt::print("{}\n", p.muted("Taking a copy of your disk (a few seconds)…"));
  auto t = undo::Take(*lock, system(run), cfg, Now());
  for (const auto& c : t.Made)
    fmt::print("{} Copy taken, {}{}\n", p.ok("✓"), clock(c.Created, "%H:%M"), p.muted("  " + c.ID));
  for (const auto& s : t.Skips) fmt::print("{} No copy: {}\n", p.warn("!"), s);
  // Checked after the copies and skips are printed, so the user still sees what was made before
  // the failure.
  if (!t.Err) return Fail(t.Err.error().Wrap("couldn't take a copy"));
  // Skips fail the command only when nothing was made: one copy and one skip is a success with a
  // warning.
  if (t.Made.empty() && !t.Skips.empty()) return Fail("no copy was taken: " + str::Join(t.Skips, "; "));
  return {};
}

Status undoOn(Run& run, const Flags& f) {
  if (auto s = system(run).Supported(); !s) return Fail(undo::ErrUnsupported());
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  // Works on the local config, so a bad value ends the command before anything is saved.
  if (auto s = undoSettings(f.every, f.keep, f.cap, cfg->Undo); !s) return s;
  bool was = cfg->Undo.On;
  cfg->Undo.On = true;
  // Set only on the change from off to on; repeating `veq undo on` to alter a setting keeps the
  // first start time.
  if (!was) cfg->Undo.OnSince = Now();
  if (auto s = config::SaveConfig(*cfg); !s) return s;
  const Paint p = paintFor(run);
  fmt::print("{} Ransomware undo on{}\n", p.ok("✓"), p.muted(". " + undoSettingsLine(cfg->Undo)));
  (void)reload(run);  // the service reads the settings at its next pass anyway
  // Turning it on takes a copy at once; if it was on already, only when one is due. The settings
  // are saved by now, so a copy that fails leaves undo switched on.
  if (!was || undo::DueNow(system(run), *cfg, Now())) return take(run, *cfg);
  return {};
}

Status undoOff(Run& run, const Flags& f) {
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  if (f.deleteCopies) {
    // Deletion needs a person to answer: --yes, JSON mode and redirected output are refused here,
    // before anything changes.
    if (run.assumeYes || !terminal(run)) return Fail("--delete-copies asks first: run it in a terminal, without --yes");
    if (!ask(run, "Delete VEQ's copies of your disk now?",
             "Files can't be put back from them any more. (Turned off without this, they age out by themselves.)",
             "Delete them"))
      return Fail("nothing was changed");
  }
  // Taken before the setting is changed, so a lock that can't be had leaves undo on and the copies
  // in place.
  auto lock = undo::Lock(kLockWait);
  if (!lock) return Fail(lock.error());
  cfg->Undo.On = false;
  if (auto s = config::SaveConfig(*cfg); !s) return s;
  (void)reload(run);  // the service notices the change at its next pass anyway
  const Paint p = paintFor(run);
  if (f.deleteCopies) {
    // The off switch is already saved, so undo stays off even if this returns an error. The lines
    // are printed first, to show what was done.
    auto off = undo::TurnOff(*lock, system(run));
    fmt::print("{} Ransomware undo off{}\n", p.ok("✓"), p.muted(": " + str::Join(off.Lines, "; ")));
    return off.Err;
  }
  std::string text = "no new copies";
  if (auto lines = undo::Off(system(run)); !lines.empty()) text += "; " + str::Join(lines, "; ");
  fmt::print("{} Ransomware undo off{}\n", p.ok("✓"), p.muted(": " + text));
  return {};
}

Status undoSet(Run& run, const Flags& f) {
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  if (auto s = undoSettings(f.every, f.keep, f.cap, cfg->Undo); !s) return s;
  if (auto s = config::SaveConfig(*cfg); !s) return s;
  const Paint p = paintFor(run);
  fmt::print("{} {}\n", p.ok("✓"), undoSettingsLine(cfg->Undo));
  // Without the lock the refit is skipped quietly, and a failed refit is only a warning, because
  // the new settings are already saved.
  auto lock = undo::Lock(kLockWait);
  if (lock && cfg->Undo.On) {
    if (auto r = undo::Refit(*lock, system(run), *cfg); !r)
      fmt::print("{} Couldn't change Windows' shadow storage limit: {}\n", p.warn("!"), r.error().message());
  }
  // Here a reload that fails is the command's result, unlike in undoOn and undoOff, which ignore
  // it.
  return reload(run);
}

Status undoNow(Run& run) {
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->Undo.On) return Fail("ransomware undo is off (turn it on: veq undo on)");
  return take(run, *cfg);
}

Status undoList(Run& run) {
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  auto all = undo::All(system(run), cfg->User);
  if (!all) return Fail(all.error());
  details(run, *all);
  const Paint p = paintFor(run);
  if (all->empty()) fmt::print("There are no copies of your disk.\n");
  for (const auto& c : *all)
    fmt::print("{}  {}  {}\n", clock(c.Created, "%a %b %e %H:%M"), c.Ours ? p.ok(c.Kind) : p.muted(c.Kind),
               p.muted(c.ID));
  return {};
}

Status undoState(Run& run) {
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  auto st = loadState();
  auto status = undo::StatusFrom(system(run), &*cfg, st ? &*st : nullptr, Now());
  details(run, status);
  fmt::print("{}", renderUndoStatus(status, paintFor(run)));
  return {};
}

// ---- preview and restore ----

Result<std::string> absolute(std::string_view path) {
  // An absolute path is only cleaned; a relative one is joined to the current directory first, so
  // `a.txt` typed in C:\Data becomes C:\Data\a.txt. If the directory is unknown or not absolute
  // itself, the path is refused rather than guessed.
  if (winpath::IsAbs(path)) return winpath::Clean(path);
  std::string here = platform::CurrentDirectory();
  if (here.empty() || !winpath::IsAbs(here)) return Fail(fmt::format("can't tell where {} is", Quote(path)));
  return winpath::Clean(winpath::Join({here, path}));
}

// Given to undo::PlanFor as its way to look up a process. No start time means no answer, but a
// missing image path only leaves that part empty.
std::optional<undo::ProcessStart> startOf(std::uint32_t pid) {
  auto at = procinfo::StartedAt(pid);
  if (!at) return std::nullopt;
  return undo::ProcessStart{*at, procinfo::ImagePath(pid).value_or("")};
}

// Reports "Restored %d of %d files" at most every 2 s, and always the first and the last.
class Reporter {
 public:
  explicit Reporter(Run& run) : run_(run) {}
  void operator()(std::int64_t done, std::int64_t all) {
    auto now = std::chrono::steady_clock::now();
    // Calls at 0, 1 and 2.5 seconds with work left report the first and the third. told_ is tested
    // first, so last_ isn't used before it has been set.
    if (told_ && done != all && now - last_ <= std::chrono::seconds(2)) return;
    told_ = true;
    last_ = now;
    run_.step(fmt::format("Restored {} of {} files", done, all));
  }

 private:
  Run& run_;
  bool told_ = false;
  std::chrono::steady_clock::time_point last_;
};

Status restore(Run& run, const config::Config& cfg, const config::State* state, const undo::Plan& plan,
               const undo::Opened& opened, const Flags& f) {
  const Paint p = paintFor(run);
  // Comes before the count and the question, so a stale preview stops the run with nothing
  // touched. The new plan goes into the details, where a program can read the fresh digest.
  if (!f.plan.empty() && f.plan != plan.Digest) {
    details(run, plan);
    return Fail("your files changed since the preview, so nothing was restored: look again (veq undo preview), then restore");
  }
  // With 3 files to restore and 2 unsure, this is 5 with --unsure and 3 without.
  std::int64_t count = plan.Counts.Restore + (f.unsure ? plan.Counts.Unsure : 0);
  if (count == 0) {
    details(run, plan);
    fmt::print("Nothing to restore.\n");
    return {};
  }
  // Only a terminal run without --yes is asked. JSON mode and redirected output go straight on to
  // the restore, so --plan is the check a calling program has.
  if (!run.assumeYes && terminal(run) &&
      !ask(run, fmt::format("Restore {} file(s)?", count),
           "Each damaged file is kept next to it, renamed \"(damaged copy)\". Nothing is overwritten.", "Restore"))
    return Fail("nothing was changed");
  Reporter report(run);
  auto out = undo::Restore(plan, opened.Readers, undo::BaitTest(state), cfg.User.SID, f.unsure, 0,
                           [&](std::int64_t d, std::int64_t n) { report(d, n); });
  undo::Record(out);
  // One restored file is enough to mark the alert as undone, even if others failed.
  if (!plan.Alert.empty() && !out.Restored.empty())
    (void)alerts::Update(plan.Alert, [&](alerts::Alert& a) { a.Undone = out.At; });  // the files are back either way
  // The held copies are let go only when no file failed, so that another try can still read from
  // them.
  if (!plan.Alert.empty() && out.Failed.empty()) (void)undo::ReleaseFor(plan.Alert);  // held copies age out anyway
  details(run, out);
  fmt::print("{} Restored {} file(s) ({}).\n", p.ok("✓"), out.Restored.size(), undo::Size(out.Bytes));
  for (const auto& d : out.Restored) {
    if (d.As.empty()) continue;
    // Keeps the part after the last backslash. Without one, find_last_of gives npos, and adding 1
    // wraps to 0, which keeps the whole text.
    std::string as = d.As.substr(d.As.find_last_of('\\') + 1);
    fmt::print("{}\n", p.muted("  " + d.Path + " came back as " + as + " (something new is in its place)"));
  }
  if (!out.Failed.empty()) {
    fmt::print("{} {} couldn't be restored:\n", p.critical("✗"), out.Failed.size());
    for (std::size_t i = 0; i < out.Failed.size() && i < kFailuresShown; ++i)
      fmt::print("  {}{}{}\n", out.Failed[i].Path, p.muted(": "), out.Failed[i].Err);
    if (out.Failed.size() > kFailuresShown)
      fmt::print("{}\n", p.muted(fmt::format("  …and {} more (see {})", out.Failed.size() - kFailuresShown, out.Record)));
    // Any failed file makes the command fail, though the files already restored stay restored.
    return Fail(fmt::format("{} file(s) couldn't be restored", out.Failed.size()));
  }
  if (!out.Record.empty()) fmt::print("{}\n", p.muted("A record of what was done: " + out.Record));
  return {};
}

Status undoPlan(Run& run, const Flags& f, bool restoring) {
  auto cfg = settings(run);
  if (!cfg) return Fail(cfg.error());
  // Paths are resolved before the lock is taken, so a bad one fails without a wait.
  std::vector<std::string> only;
  for (const auto& path : f.paths) {
    auto abs = absolute(path);
    if (!abs) return Fail(abs.error());
    only.push_back(*abs);
  }
  std::optional<alerts::Alert> alert;
  if (!f.arg.empty()) {
    auto a = alerts::Load(f.arg);
    if (!a) return Fail(a.error());
    // An alert that doesn't qualify for undo is refused only when the copy is chosen
    // automatically; naming one with --from lets it through.
    if (!undo::Offer(*a) && f.from.empty())
      return Fail("undo is for a critical catch of a program that went at your files, and this isn't one. To put back "
                  "files from a copy anyway: veq undo restore --path <folder> --from <copy> (see veq undo list)");
    alert = std::move(*a);
  } else if (f.from.empty()) {
    return Fail(fmt::format("say which catch (veq undo {} <alert-id>), or which copy (--from, see veq undo list)",
                            restoring ? "restore" : "preview"));
  }
  auto lock = undo::Lock(kLockWait);
  if (!lock) return Fail(lock.error());
  undo::FinishInterrupted(cfg->User.SID);  // a restore killed midway is finished before anything is compared
  auto state = loadState();
  const Paint p = paintFor(run);
  run.step("Comparing your files with the copy from before");
  fmt::print("{}\n", p.muted("Comparing your files with the copy from before (this can take a minute)…"));
  // Without an alert id the alert pointer is null, and f.from, which can't be empty then, says
  // which copy to compare with.
  auto got = undo::PlanFor(system(run), *cfg, state ? &*state : nullptr, alert ? &*alert : nullptr, f.from, only, Now(),
                           startOf);
  if (got.err) {
    // A failure can still come with a plan; it goes into the details so that a program sees how
    // far the comparison got.
    if (got.plan) details(run, *got.plan);
    return Fail(*got.err);
  }
  // Printed for a restore too, so the user has the list in view before being asked.
  fmt::print("{}", renderPlan(*got.plan, run.jsonMode, p));
  if (!restoring) {
    details(run, *got.plan);
    return {};
  }
  // The copies must still be open here, because the restore reads the old contents through
  // opened.Readers.
  auto s = restore(run, *cfg, state ? &*state : nullptr, *got.plan, *got.opened, f);
  got.opened->Close();  // the copies are given back before the lock
  return s;
}

}  // namespace

// ---- texts ----

std::string Paint::style(std::string_view code, std::string_view text) const {
  // With colour off the text passes through unchanged, so callers needn't check. Otherwise code 1
  // around "on" gives ESC[1m, the word, then ESC[0m, which resets the style for what follows.
  if (!on) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

// Checks and stores each given setting in turn, so u may be partly changed on failure: 4h with 9d
// sets EveryHours and then fails on the days. Callers must not save u after an error.
Status undoSettings(std::string_view every, std::string_view keep, std::int64_t cap, config::Undo& u) {
  auto number = [](std::string_view text, char unit) -> std::optional<int> {
    std::string t = str::ToLower(text);
    if (!t.empty() && t.back() == unit) t.pop_back();
    // The unit is optional and its case doesn't matter: "8H" and "8" both give 8, while "8d" given
    // as hours still has a letter and is refused. At most four digits reach stoi, so it can't
    // overflow.
    if (t.empty() || t.size() > 4 || !str::IsDigits(t)) return std::nullopt;
    return std::stoi(t);
  };
  auto among = [](auto choices, int v) { return std::find(choices.begin(), choices.end(), v) != choices.end(); };
  if (!every.empty()) {
    auto n = number(every, 'h');
    if (!n || !among(config::UndoEveryChoices, *n)) return Fail("--every takes 2h, 4h, 8h or 24h");
    u.EveryHours = *n;
  }
  if (!keep.empty()) {
    auto n = number(keep, 'd');
    if (!n || !among(config::UndoKeepChoices, *n)) return Fail("--keep takes 1d, 3d or 7d");
    u.KeepDays = *n;
  }
  // 0 stands for "not given", so typing --cap 0 changes nothing and gives no error.
  if (cap != 0) {
    if (!among(config::UndoCapChoices, static_cast<int>(cap))) return Fail("--cap takes 2, 3 or 5");
    u.CapPercent = static_cast<int>(cap);
  }
  return {};
}

std::string undoSettingsLine(const config::Undo& u) {
  // Prints what PolicyOf makes of the settings, not the raw fields.
  undo::Policy p = undo::PolicyOf(u);
  // Whole days, rounded down: 72 hours gives "kept 3 days", 24 gives "kept a day".
  auto keepDays = std::chrono::duration_cast<std::chrono::hours>(p.Keep).count() / 24;
  std::string kept = keepDays == 1 ? "kept a day" : fmt::format("kept {} days", keepDays);
  return fmt::format("A copy every {} hours, {}, at most {}% of the disk.", p.Every.count(), kept, p.Cap);
}

std::string renderUndoStatus(const undo::UndoStatus& s, const Paint& p) {
  std::string out;
  // Without support the reason is the whole answer; settings, copies and disks are left out.
  if (!s.Supported) return "Ransomware undo: " + p.muted(s.Why) + "\n";
  if (!s.On) {
    out += "Ransomware undo is " + p.critical("off") + ".  " + p.muted("Turn on:") + " " + p.bold("veq undo on") + "\n";
    // While undo is off, copies are mentioned only if some remain; with none, the text ends after
    // the hint.
    if (s.Copies == 1)
      out += p.muted("VEQ's copy is left to age out (files can still be put back from it).") + "\n";
    else if (s.Copies > 1)
      out += p.muted(fmt::format("VEQ's {} copies are left to age out (files can still be put back from them).", s.Copies)) +
             "\n";
    return out;
  }
  // Carries just the three values undoSettingsLine needs, so the status words them as `undo on`
  // and `undo set` do.
  config::Undo u;
  u.EveryHours = static_cast<int>(s.EveryHours);
  u.KeepDays = static_cast<int>(s.KeepDays);
  u.CapPercent = static_cast<int>(s.CapPercent);
  out += "Ransomware undo is " + p.ok("on") + ".\n";
  out += p.muted(undoSettingsLine(u)) + "\n";
  if (s.Copies > 0)
    out += fmt::format("{} cop{}, the newest from {}, the oldest from {}.\n", s.Copies, undo::plural(s.Copies),
                       clock(s.Newest, "%a %H:%M"), clock(s.Oldest, "%a %H:%M"));
  else
    out += "No copy yet.\n";
  if (s.Held > 0) out += p.muted(fmt::format("{} kept longer for a ransomware catch.", s.Held)) + "\n";
  for (const auto& d : s.Disks) {
    // A drive's name ends in its own colon ("C: 12.0 GB free ...").
    std::string name = undo::DiskName(d.Volume);
    std::string line = fmt::format("{}{} {} free of {}", name, name.ends_with(':') ? "" : ":", undo::Size(d.Free),
                                   undo::Size(d.Total));
    if (d.Known) {
      line += "; all shadow copies take " + undo::Size(d.Used);
      // A negative Max means no limit, and one from 1 up is printed as a size. At 0 neither is
      // added, and the line ends with the space used.
      if (d.Max < 0) line += " (no limit)";
      else if (d.Max >= 1) line += " of at most " + undo::Size(d.Max);
    }
    out += p.muted(line + ".") + "\n";
  }
  for (const auto& n : s.Notes) out += p.muted(n + ".") + "\n";
  // A problem hides the warning, so at most one of the two is shown.
  if (!s.Problem.empty())
    out += p.critical("✗") + " " + s.Problem + "\n";
  else if (!s.Warn.empty())
    out += p.warn("!") + " " + s.Warn + "\n";
  return out;
}

std::string renderPlan(const undo::Plan& plan, bool all, const Paint& p) {
  std::string out;
  for (const auto& c : plan.Copies)
    out += fmt::format("From the copy of {} ({}, {}).\n", clock(c.Created, "%a %b %e %H:%M"), c.Kind, p.muted(c.ID));
  if (!plan.Manual && !plan.Program.empty())
    out += p.muted(fmt::format("{} ran from {} to {}.", plan.Program, clock(plan.From, "%b %e %H:%M:%S"),
                               clock(plan.To, "%H:%M:%S"))) +
           "\n";
  for (const auto& n : plan.Notes) out += p.warn("!") + " " + n + "\n";
  // Refers to the plan's lists without copying them, so it is only good while the plan lives. The
  // count is kept apart from the list and decides whether the section is shown.
  struct Section {
    std::string_view title;
    const std::vector<undo::Item>& list;
    std::int64_t count;
  };
  const Section sections[] = {
      {"To restore", plan.Restore, plan.Counts.Restore},
      {"Changed while it ran, but not scrambled (left as they are; --unsure restores them)", plan.Unsure,
       plan.Counts.Unsure},
      {"New files that appeared while it ran (left where they are: check, then delete them)", plan.New,
       plan.Counts.New},
      {"Changed, left as they are", plan.Kept, plan.Counts.Kept},
      {"Not touched", plan.Skipped, plan.Counts.Skipped},
  };
  for (const auto& s : sections) {
    if (s.count <= 0) continue;
    out += "\n" + p.bold(std::string(s.title)) + fmt::format(" ({})\n", s.count);
    for (std::size_t i = 0; i < s.list.size(); ++i) {
      // With 40 files this prints 15 rows and then "…and 25 more". With exactly 15 the loop ends
      // before the test is met, so no such line appears.
      if (!all && i == kShownPerSection) {
        out += p.muted(fmt::format("  …and {} more", s.count - static_cast<std::int64_t>(kShownPerSection))) + "\n";
        break;
      }
      out += "  " + s.list[i].Path + p.muted("  " + s.list[i].Why) + "\n";
    }
  }
  // Unsure files count here as well: with none to restore and 2 unsure, the line says 0 files
  // rather than that nothing needs restoring.
  if (plan.Counts.Restore > 0 || plan.Counts.Unsure > 0)
    out += fmt::format("\n{} file(s) to restore, {}.\n", plan.Counts.Restore, undo::Size(plan.Counts.Bytes));
  else
    out += "\nNothing of yours needs restoring.\n";
  if (plan.Incomplete) out += p.warn("!") + fmt::format(" Stopped looking after {} files.\n", plan.Scanned);
  return out;
}

bool ask(Run& run, std::string_view title, std::string_view description, std::string_view yes) {
  const Paint p = paintFor(run);
  fmt::print("\n{}\n{}\n{}? [y/N] ", p.bold(std::string(title)), p.muted(std::string(description)), yes);
  // The prompt has no newline at its end, so without the flush it could sit in the buffer while
  // the program waits for an answer.
  std::fflush(stdout);
  auto line = run.opts && run.opts->ReadLine ? run.opts->ReadLine() : platform::ReadStdinLine();
  fmt::print("\n");
  // End of input counts as no.
  if (!line) return false;
  std::string answer = str::ToLower(str::TrimSpace(*line));
  // Only y or yes agrees, in any case and with spaces around it; a bare Enter or any other word is
  // a no.
  return answer == "y" || answer == "yes";
}

std::function<Status()> undoCmd(CLI::App& cmd, Run& run) {
  // The options write into these fields during parsing, after this function has returned. The
  // callback below holds a share of the pointer, which keeps them alive until it has run.
  auto f = std::make_shared<Flags>();
  cmd.add_option("state", f->arg, "on or off");
  cmd.footer(
      "With ransomware undo on, VEQ keeps the system's own point-in-time copies of your disk (Windows:\nshadow copies, "
      "the kind System Restore makes; Mac: APFS snapshots). After VEQ stops ransomware,\nit shows which of your files "
      "the attack changed and puts them back as they were before it started.\n\nIt uses disk space, so it's off until "
      "you turn it on. VEQ never deletes copies it didn't make.\nRansomware running as administrator can delete the "
      "copies; VEQ tells you if that happens.");
  auto sub = [&](std::string name, std::string shortText) {
    auto* c = cmd.add_subcommand(std::move(name), std::move(shortText));
    // Lets options the subcommand doesn't know be matched by its parent, so the general flags may
    // also come after it.
    c->fallthrough();
    // Called without a name, this removes the subcommand's own help flag, so a request for help
    // falls through to the parent too.
    c->set_help_flag();
    return c;
  };
  auto settingFlags = [f](CLI::App* c) {
    c->add_option("--every", f->every, "how often to take a copy: 2h, 4h, 8h or 24h");
    c->add_option("--keep", f->keep, "how long to keep copies: 1d, 3d or 7d");
    c->add_option("--cap", f->cap, "the most of the disk VEQ's copies may take, in percent: 2, 3 or 5 (Windows only; default 3)");
  };
  auto* on = sub("on", "Turn it on (and take the first copy)");
  settingFlags(on);
  auto* off = sub("off", "Turn it off (VEQ's copies age out by themselves)");
  off->add_flag("--delete-copies", f->deleteCopies, "also delete VEQ's copies now (asks first; a terminal only)");
  auto* set = sub("set", "Change how often copies are taken, how long they're kept, how much room they take");
  settingFlags(set);
  auto* now = sub("now", "Take a copy now");
  auto* list = sub("list", "Every copy of your disk on this PC (VEQ's and the system's)");
  // Preview and restore write to the same fields of f, which is fine as one callback then picks
  // the command to run. Only restore gets --unsure and --plan.
  auto planning = [&](std::string name, std::string shortText, bool restoring) {
    auto* c = sub(name, std::move(shortText));
    c->add_option("alert-id", f->arg, "the catch");
    // One value per --path, with repeats collected. Otherwise a list option could also swallow the
    // alert id typed after it.
    c->add_option("--path", f->paths, "only this file or folder (may be given more than once)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_option("--from", f->from, "restore from this copy (see veq undo list) instead of the automatic choice");
    if (restoring) {
      c->add_flag("--unsure", f->unsure, "also restore the files that changed while it ran without looking encrypted");
      c->add_option("--plan", f->plan,
                    "the preview's digest: restore only if a fresh look finds exactly that (the app passes it)");
    }
    return c;
  };
  auto* preview = planning("preview", "What a restore would do, changing nothing (the dry run)", false);
  auto* restoreCmd = planning("restore", "Put back the files an attack changed (asks first)", true);

  // Runs after parsing. Named subcommands are checked first; only when none was used does the bare
  // word count, and with no word either the state is shown. run is held by reference, so it must
  // outlive the callback.
  return [f, &run, on, off, set, now, list, preview, restoreCmd]() -> Status {
    if (on->parsed()) return undoOn(run, *f);
    if (off->parsed()) return undoOff(run, *f);
    if (set->parsed()) return undoSet(run, *f);
    if (now->parsed()) return undoNow(run);
    if (list->parsed()) return undoList(run);
    if (preview->parsed()) return undoPlan(run, *f, false);
    if (restoreCmd->parsed()) return undoPlan(run, *f, true);
    if (f->arg.empty()) return undoState(run);
    // Lowered, so ON and Off work like on and off.
    std::string a = str::ToLower(f->arg);
    Flags plain;  // the undo command's own flags: no setting, no --delete-copies
    if (a == "on") return undoOn(run, plain);
    if (a == "off") return undoOff(run, plain);
    return Fail("use `veq undo on` or `veq undo off` (see `veq undo --help`)");
  };
}

}  // namespace detail
}  // namespace veq::cli
