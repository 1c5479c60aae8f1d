// `veq learn`: learning mode's state and end, and the programs that tripped baits before, to be
// trusted several at once.
#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "trust/trust.h"
#include "ui/form.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

// Shows and changes learning mode, and turns programs that tripped baits into ignore rules.
// learnCmd binds the options to one Flags object and returns the function that runs learn after
// parsing. learn checks the ranges, then either moves LearningUntil, saves and reloads, or hands
// over to listing. listing builds the suggestions from the alerts and, depending on the flags and
// the terminal, trusts the named ones, prints them all or offers them in a form. Both ways of
// trusting end in addIgnore.
constexpr int kMaxDays = 365;
// Counted in characters, not bytes. The 34 and 35 in shortPath make up this number with the "…"
// between them (34 + 1 + 35), so the three change together.
constexpr std::size_t kPathShown = 70;

struct Flags {
  bool stop = false;
  int extend = 0;
  int days = 0;
  std::string trust;
  // Tells `--days 0`, which ends learning mode, from no --days at all: both leave days at 0, but
  // only the first gives the option a count. The CLI::App owns the option.
  CLI::Option* daysOpt = nullptr;
};

// A day is a fixed 24 hours here, so the local time of the end can shift by an hour across a clock
// change.
Time plusDays(const Time& t, int days) { return t.Add(std::chrono::hours(24) * days); }

std::string until(const Time& t) { return FormatClock(t.Local(), "%a %b %e %H:%M"); }

// At most 70 characters: the first 34, "…" and the last 35.
std::string shortPath(const std::string& p) {
  // The byte offset at which each UTF-8 character starts; bytes of the form 10xxxxxx continue one.
  // Cutting only at these offsets never splits a character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < p.size(); ++i)
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= kPathShown) return p;
  // With 71 characters this keeps numbers 0 to 33 and 36 to 70: two go and the "…" takes their
  // place.
  return p.substr(0, starts[34]) + "…" + p.substr(starts[starts.size() - 35]);
}

std::string lineOf(const trust::Suggestion& s, const trust::BaitNames& names) {
  std::string out = fmt::format("{:<9} {:>3}× {}", s.Tier, s.Count, shortPath(s.Rule.Path));
  out += s.Rule.Signer.empty() ? ui::CriticalStyle.Render("  UNSIGNED") : ui::MutedStyle.Render("  signed: " + s.Rule.Signer);
  return out + ui::FaintStyle.Render("  (" + trust::Describe(names, s.Rule) + ")");
}

Status listing(Run& run, const AnswerOps& ops, const config::Config& cfg, const Flags& f) {
  auto all = ops.list(0);
  if (!all) return Fail(all.error());
  const Time now = ops.now();
  auto suggestions = trust::Suggest(*all, cfg.Ignore, now, ops.env);
  const auto names = ops.baitNames();
  nlohmann::ordered_json details;
  details["suggestions"] = trust::SuggestionDetails(suggestions, names);
  // Set before the flags are looked at, so the JSON result holds the suggestions also when --trust
  // fails below.
  run.setOrderedDetails(details);

  if (!f.trust.empty()) {
    std::vector<std::string> ids;
    for (const auto& piece : str::Split(f.trust, ",")) {
      std::string id = str::ToLower(str::TrimSpace(piece));
      // Blanks, case, empty pieces and repeats don't matter: "A1,,a1 " gives the single ID "a1".
      if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
    }
    std::vector<config::IgnoreRule> rules;
    // The rules are gathered in full before addIgnore is called, so one unknown ID means that none
    // of the others is trusted either.
    for (const auto& id : ids) {
      auto it = std::find_if(suggestions.begin(), suggestions.end(), [&](const auto& s) { return s.ID == id; });
      if (it == suggestions.end())
        return Fail(exitf("no program \"{}\" to trust (see `veq learn`: it may be trusted already)", id));
      rules.push_back(it->Rule);
    }
    if (rules.empty()) return Fail("--trust takes the IDs `veq learn --json` lists");
    return addIgnore(run, ops, rules);
  }

  fmt::print("{}\n\n", ui::Banner("learn"));
  if (cfg.Learning(now))
    fmt::print("{}\n", ui::WarnStyle.Render("Learning mode: " + ui::Until(cfg.LearningUntil) +
                                            ". Critical threats are stopped; suspicious ones only alert for now."));
  else
    fmt::print("{}{}\n", ui::MutedStyle.Render("Learning mode is off. "),
               ui::Hint("Turn it back on:", "veq learn --extend 3"));
  fmt::print("\n");
  if (suggestions.empty()) {
    fmt::print("{}\n", ui::MutedStyle.Render("No programs to review: nothing new has touched your baits."));
    return {};
  }
  // With assumeYes the list is only printed: agreeing in advance never trusts a program.
  if (!terminal(run) || run.assumeYes) {
    for (const auto& s : suggestions)
      fmt::print("  {}{}\n", lineOf(s, names), ui::FaintStyle.Render("  [" + s.ID + "]"));
    fmt::print("\n{}\n", ui::Hint("Trust some without the list:", "veq learn --trust <id>,<id>"));
    return {};
  }
  std::vector<ui::Option> options;
  std::vector<std::string> chosen;
  for (const auto& s : suggestions) {
    options.push_back({lineOf(s, names), s.ID});
    // Recommended programs are in the choice before the form opens; the form works on this same
    // vector through Value.
    if (s.Recommended()) chosen.push_back(s.ID);
  }
  ui::Form form({ui::Page(ui::MultiSelect()
                              .Title("Ignore which programs from now on?")
                              .Description("Only ignore software you recognise. Unsigned programs are almost never "
                                           "safe to ignore.")
                              .Options(std::move(options))
                              .Value(&chosen))});
  auto ran = form.WithTheme(ui::Theme()).Run();
  if (ran && !chosen.empty()) {
    if (auto e = run.requireAdmin()) return Fail(*e);
    std::vector<config::IgnoreRule> rules;
    // Going through the suggestions, not the choice, keeps the rules in the order of the list.
    for (const auto& s : suggestions)
      if (std::find(chosen.begin(), chosen.end(), s.ID) != chosen.end()) rules.push_back(s.Rule);
    return addIgnore(run, ops, rules);
  }
  fmt::print("{}\n", ui::MutedStyle.Render("No changes."));
  return {};
}

Status learn(Run& run, const Flags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  const bool daysGiven = f.daysOpt && f.daysOpt->count() > 0;
  if (daysGiven && (f.days > kMaxDays || f.days < 0)) return Fail("--days is 0 (end learning mode) to 365");
  // Larger counts would run past the end of time.
  if (f.extend > kMaxDays) return Fail("--extend is at most 365 days");
  const Time now = ops.now();
  const auto ok = ui::OKStyle.Bold().Render("✓");
  // Tested first, so --stop wins over --days and --extend once their ranges have passed.
  if (f.stop || (daysGiven && f.days == 0)) {
    cfg->LearningUntil = Time{};
    fmt::print("{} Learning mode ended. VEQ now responds as configured ({}).\n", ok, cfg->PresetName());
  } else if (!daysGiven && f.extend <= 0) {
    return listing(run, ops, *cfg, f);
  } else {
    // --days counts from now and --extend from the current end if learning mode is on. With 5 days
    // left, `--days 3` leaves 3 and `--extend 3` leaves 8; when it is off, both leave 3.
    Time base = daysGiven || !cfg->Learning(now) ? now : cfg->LearningUntil;
    cfg->LearningUntil = plusDays(base, daysGiven ? f.days : f.extend);
    fmt::print("{} Learning mode until {}\n", ok, until(cfg->LearningUntil));
    if (!cfg->LearningMatters())
      fmt::print("{}\n", ui::MutedStyle.Render("(With " + cfg->PresetName() +
                                               " it changes nothing: suspicious programs only raise an alert anyway.)"));
  }
  if (auto st = ops.saveConfig(*cfg); !st) return st;
  return reload(run);
}

}  // namespace

std::function<Status()> learnCmd(CLI::App& cmd, Run& run) {
  // The options write into this object during parsing, and the returned function reads it later.
  // Its copy of the pointer keeps the object alive, so the function must be held until parsing is
  // over.
  auto f = std::make_shared<Flags>();
  cmd.add_flag("--stop", f->stop, "end learning mode now");
  cmd.add_option("--extend", f->extend, "extend (or restart) learning mode by N days");
  f->daysOpt = cmd.add_option("--days", f->days, "learning mode for N days from now (0 ends it), as setup asks");
  cmd.add_option("--trust", f->trust, "trust these programs (IDs from `veq learn --json`, comma-separated) without the list");
  return [&run, f] { return learn(run, *f); };
}

}  // namespace veq::cli::detail
