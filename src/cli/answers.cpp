// The person's answers to an alert: kill, resume, trust and release, and the trust rules they add.
#include <thread>

#include "cli/cli11.h"
#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/autopsy_cmds.h"
#include "cli/internal.h"
#include "config/state.h"
#include "safefile/safefile.h"
#include "trust/trust.h"
#include "ui/form.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

// Carries out a person's answer to an alert: each handler checks for admin rights, loads the alert
// by the id typed, runs the response and prints its report before returning its error. Resuming or
// trusting can go on to a trust rule: the alert gets a digest if it needs one, trust::Rules turns
// it into a rule or a reason against one, and the rule is merged into the config before the
// service is told to reload. Alerts, config, clock and responses are reached through one AnswerOps
// table, which the run's options can replace.
constexpr std::int64_t kFingerprintCap = 512LL << 20;
constexpr auto kFingerprintLimit = std::chrono::seconds(4);
constexpr auto kReloadEvery = std::chrono::milliseconds(200);

// Callers rely on this check before they read Process->Image, so both a missing process and an
// empty path must count as no program.
bool namesProgram(const alerts::Alert& a) { return a.Process && !a.Process->Image.empty(); }

}  // namespace

// fingerprintWait is not set here, so it keeps the default AnswerOps gives it.
AnswerOps SystemAnswerOps() {
  AnswerOps o;
  o.kill = [](std::string_view id) { return respond::Kill(id); };
  o.resume = [](std::string_view id) { return respond::Resume(id); };
  o.release = [](std::string_view id) { return respond::Release(id); };
  o.load = [](std::string_view id) { return alerts::Load(id); };
  o.update = [](std::string_view id, const std::function<void(alerts::Alert&)>& edit) {
    return alerts::Update(id, edit);
  };
  o.list = [](int n) { return alerts::List(n); };
  o.loadConfig = [] { return config::LoadConfig(); };
  o.saveConfig = [](const config::Config& c) { return config::SaveConfig(c); };
  o.baitNames = [] {
    std::map<std::string, std::string> names;
    auto st = config::LoadState();
    // The names are only for display, so an unreadable state gives an empty map rather than
    // stopping the answer.
    if (!st) return names;
    for (const auto& [id, b] : st->Baits) names[b.ID.empty() ? id : b.ID] = b.Name;
    return names;
  };
  o.fingerprint = [](std::string_view path) {
    return safefile::Fingerprint(path, kFingerprintLimit, kFingerprintCap).sha256;
  };
  o.now = [] { return Now(); };
  o.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  o.env = classify::DefaultEnv();
  o.open = [](std::string_view url, bool elevated) { return report::Open(url, elevated); };
  return o;
}

// The reference stays good for the whole run: the system table is a static, built on the first
// call that has no replacement in the options.
const AnswerOps& answerOps(const Run& run) {
  if (run.opts && run.opts->Answers) return *run.opts->Answers;
  static const AnswerOps sys = SystemAnswerOps();
  return sys;
}

// An empty report means there was nothing to undo only if the call succeeded; failed keeps that
// line from being printed ahead of an error.
void printReport(const respond::Report& r, bool failed) {
  // A long line wraps at words, under its text rather than under the mark.
  for (const auto& l : r.Lines) fmt::print("{}\n", ui::WrapHanging(ui::OKStyle.Bold().Render("✓") + " " + l, ui::Width()));
  for (const auto& l : r.Errors)
    fmt::print("{}\n", ui::WrapHanging(ui::CriticalStyle.Bold().Render("✗") + " " + l, ui::Width()));
  if (r.Lines.empty() && r.Errors.empty() && !failed)
    fmt::print("{}\n", ui::MutedStyle.Render("Nothing to undo: no isolation, frozen processes or blocks are active."));
}

// Returns the alert with a digest if one can be had, otherwise unchanged. Signed programs and
// script hosts come back at once, without the wait. The rest are reloaded every 200 ms until
// fingerprintWait runs out, so a wait of one second allows about five reloads, and only then is
// the file hashed here.
alerts::Alert fingerprinted(const alerts::Alert& a, const AnswerOps& ops) {
  if (!namesProgram(a) || !a.Process->SHA256.empty() || a.Process->Signature.Valid ||
      classify::ScriptHost(a.Process->Image))
    return a;
  // The service stores the digest shortly after the alert; hashing here is the fallback.
  const Time until = ops.now().Add(ops.fingerprintWait);
  while (ops.now().Before(until)) {
    auto again = ops.load(a.ID);
    // The image must match too, or the digest of another program could end up in the rule for this
    // one.
    if (again && again->Process && !again->Process->SHA256.empty() && again->Process->Image == a.Process->Image)
      return *again;
    ops.sleep(kReloadEvery);
  }
  std::string digest = ops.fingerprint(a.Process->Image);
  if (digest.empty()) return a;
  alerts::Alert out = a;
  out.Process->SHA256 = digest;
  return out;
}

// Merges the rules into a freshly loaded config and writes it once at the end. A rule for a
// program already listed widens the existing entry instead of adding a second; that entry keeps
// its own note.
Status saveRules(const AnswerOps& ops, const std::vector<config::IgnoreRule>& rules) {
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  const auto names = ops.baitNames();
  for (const auto& r : rules) {
    auto it = std::find_if(cfg->Ignore.begin(), cfg->Ignore.end(), [&](const auto& e) { return e.SameProgram(r); });
    const config::IgnoreRule* shown = &r;
    if (it != cfg->Ignore.end()) {
      if (r.Tricks) it->Tricks = true;
      // An empty bait list means all baits, so an entry that has one is already as wide as it can
      // be. Adding a bait to it would narrow it.
      if (!it->Baits.empty()) {
        if (r.Baits.empty()) {
          // The new rule covers all baits, so the entry's list is dropped to cover them as well.
          it->Baits.clear();
        } else {
          // Each bait is checked against the growing list, so repeats are dropped: b1 merged with
          // b2 and B1 gives b1, b2.
          for (const auto& b : r.Baits)
            if (!it->CoversBait(b)) it->Baits.push_back(b);
        }
      }
      shown = &*it;
    } else {
      cfg->Ignore.push_back(r);
      // Taken after push_back, which may move the vector's elements, and used before the next pass
      // can move them again.
      shown = &cfg->Ignore.back();
    }
    fmt::print("{} trusting {} {}\n", ui::OKStyle.Bold().Render("✓"), r.Path,
               ui::MutedStyle.Render("(" + trust::Describe(names, *shown) + ")"));
  }
  return ops.saveConfig(*cfg);
}

Status addIgnore(Run& run, const AnswerOps& ops, const std::vector<config::IgnoreRule>& rules) {
  if (auto st = saveRules(ops, rules); !st) return st;
  return reload(run);
}

namespace {

struct Flags {
  std::string id;
  bool ignore = false;
  bool once = false;
};

// CLI11 writes the parsed id through a reference into this struct, so it lives on the heap and is
// shared with the command's closure, which runs after parsing.
std::shared_ptr<Flags> idArg(CLI::App& cmd, bool required) {
  auto f = std::make_shared<Flags>();
  auto* opt = cmd.add_option("alert-id", f->id, "the alert's id, or its last part");
  if (required) opt->required();
  return f;
}

Status kill(Run& run, const Flags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  // An id that names no alert is refused before anything is said or saved.
  auto a = ops.load(f.id);
  if (!a) return Fail(a.error());
  fmt::print("{}\n", ui::MutedStyle.Render("Saving the evidence before ending it…"));
  auto ans = ops.kill(a->ID);
  // Printed before the error is returned, so whatever was done before a failure is still shown.
  printReport(ans.Report, ans.Err.has_value());
  if (ans.Err) return Fail(*ans.Err);
  return {};
}

Status release(Run& run, const Flags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  // Stays empty when no id was typed, which asks for everything to be released.
  std::string id;
  if (!f.id.empty()) {
    auto a = ops.load(f.id);
    if (!a) return Fail(a.error());
    id = a->ID;
  }
  auto ans = ops.release(id);
  printReport(ans.Report, ans.Err.has_value());
  if (ans.Err) return Fail(*ans.Err);
  return {};
}

Status resume(Run& run, const Flags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto a = ops.load(f.id);
  if (!a) return Fail(a.error());
  auto ans = ops.resume(a->ID);
  printReport(ans.Report, ans.Err.has_value());
  if (ans.Err) return Fail(*ans.Err);
  if (!namesProgram(*a)) return {};
  bool ignore = f.ignore;
  // With --yes or without a terminal no question is put, and that counts as no: only --ignore adds
  // a rule then.
  const bool canAsk = !run.assumeYes && terminal(run);
  alerts::Alert alert = *a;
  // The wait for a digest is spent only when a rule may follow.
  if (ignore || canAsk) alert = fingerprinted(alert, ops);
  auto made = trust::Rules(alert, ops.now(), ops.env);
  if (made.reason.empty()) {
    if (!ignore && canAsk) {
      ui::Question q{.Title = "Trust " + alert.ExeName() + " from now on?",
                     .Description = made.rule.Path + "\n" + trust::Describe(ops.baitNames(), made.rule)};
      auto yes = ui::AskYesNo(q);
      // A question that ends without an answer counts as no.
      ignore = yes && *yes;
    }
    if (ignore) return addIgnore(run, ops, {made.rule});
    return {};
  }
  if (ignore) fmt::print("{}\n", ui::MutedStyle.Render("Not adding a rule: " + made.reason + "."));
  return {};
}

Status trustIt(Run& run, const Flags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto a = ops.load(f.id);
  if (!a) return Fail(a.error());
  // Checked before resume, so an alert that can't lead to a rule is refused with nothing changed.
  if (!namesProgram(*a)) return Fail(exitf("alert {} has no program to trust", a->ID));
  auto ans = ops.resume(a->ID);
  printReport(ans.Report, ans.Err.has_value());
  if (ans.Err) return Fail(*ans.Err);
  alerts::Alert alert = *a;
  if (trust::ForGood(alert, ops.env)) alert = fingerprinted(alert, ops);
  auto made = trust::Rules(alert, ops.now(), ops.env);
  // --once is handled as one more reason not to trust, so it shares the path below; a reason from
  // trust::Rules is kept over it.
  if (f.once && made.reason.empty()) made.reason = "you said to let it run this once";
  if (!made.reason.empty()) {
    std::string note, message;
    const std::string again = "`veq resume " + alert.ID + "`.";
    if (alert.Verdict.KeepRunning) {
      const std::string b = alerts::BrowserName(alert.ExeName());
      note = "you gave " + b + " its internet back (nothing trusted)";
      message = "Nothing was trusted (" + made.reason + "). " + b + "'s internet is back, the same as " + again;
    } else if (alert.Verdict.Host) {
      note = "let run again by you (nothing trusted)";
      message = "Nothing was trusted (" + made.reason +
                "). What VEQ froze or cut off for this alert runs again, the same as " + again;
    } else {
      note = "you said it was yours (not trusted permanently)";
      message = "Unfrozen this once, not trusted permanently: " + made.reason + ".";
    }
    // The answer is carried out; an alert left unmarked only still reads as open.
    (void)ops.update(alert.ID, [&](alerts::Alert& x) {
      x.Status = std::string(alerts::kResolved);
      x.Note = note;
    });
    fmt::print("{}\n", ui::WarnStyle.Render(message));
    return {};
  }
  // The rule first: an alert marked trusted while no rule was saved would read as done.
  if (auto st = saveRules(ops, {made.rule}); !st) return st;
  (void)ops.update(alert.ID, [](alerts::Alert& x) {  // the rule is saved: an unmarked alert only reads as open
    x.Status = std::string(alerts::kResolved);
    x.Note = "you trusted this program";
  });
  // Comes last, so if the service can't be reached the error is returned with the rule already
  // saved and the alert marked.
  return reload(run);
}

}  // namespace

std::function<Status()> killCmd(CLI::App& cmd, Run& run) {
  auto f = idArg(cmd, true);
  return [&run, f] { return kill(run, *f); };
}

std::function<Status()> releaseCmd(CLI::App& cmd, Run& run) {
  auto f = idArg(cmd, false);
  return [&run, f] { return release(run, *f); };
}

std::function<Status()> resumeCmd(CLI::App& cmd, Run& run) {
  auto f = idArg(cmd, true);
  cmd.add_flag("--ignore", f->ignore, "also add an ignore rule for this program");
  return [&run, f] { return resume(run, *f); };
}

std::function<Status()> trustCmd(CLI::App& cmd, Run& run) {
  auto f = idArg(cmd, true);
  cmd.add_flag("--once", f->once, "undo what VEQ did this once, and trust nothing");
  return [&run, f] { return trustIt(run, *f); };
}

}  // namespace veq::cli::detail
