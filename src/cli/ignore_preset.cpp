// `ignore` (the programs the person trusts to touch baits) and `preset` (how the system answers a
// reader). Every change is saved and the service asked to reload.
#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/texts.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "classify/classify.h"
#include "config/fields.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "trust/trust.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

constexpr std::size_t kIDLength = 12;

// The rule's position from 1 named by a number or an id; 0 when none.
std::size_t rulePosition(const std::vector<config::IgnoreRule>& rules, std::string_view arg) {
  // Digits count as a position unless there are 12 of them, the length of an id, which may itself
  // be all digits. Under 10 digits the value is at most 999999999, which fits a 32-bit unsigned
  // long, so std::stoul can't overflow. Other long runs of digits fall through to the id search.
  // The number isn't checked against the list: with 3 rules "7" gives 7, and the caller must test
  // the range.
  if (str::IsDigits(arg) && arg.size() != kIDLength && arg.size() < 10) return static_cast<std::size_t>(std::stoul(std::string(arg)));
  // Lowered so that an id can be typed in either case; this relies on ID() giving lower case.
  const std::string id = str::ToLower(arg);
  std::size_t at = 0;
  // The loop doesn't stop at a match, so if two rules share an id the last one is named.
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].ID() == id) at = i + 1;
  return at;
}

Status ignoreList(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  const auto names = ops.baitNames();
  // Set before the empty check, so the details hold a "rules" array even when there are no rules.
  run.setOrderedDetails({{"rules", ruleDetails(cfg->Ignore, names)}});
  if (cfg->Ignore.empty()) {
    fmt::print("{}\n", ui::MutedStyle.Render("No ignore rules (Defender and Windows Search are always ignored)."));
    return {};
  }
  for (std::size_t i = 0; i < cfg->Ignore.size(); ++i) {
    const auto& r = cfg->Ignore[i];
    fmt::print(" {:2d}  {} {} {} {}\n", i + 1, alerts::Visible(r.Path),
               ui::MutedStyle.Render("(" + alerts::Visible(trust::Describe(names, r)) + ")"),
               ui::FaintStyle.Render(alerts::Visible(r.Note)), ui::FaintStyle.Render("[" + r.ID() + "]"));
  }
  return {};
}

Status ignoreRemove(Run& run, const std::string& arg) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::size_t at = rulePosition(cfg->Ignore, arg);
  // Catches both 0 for no match and a typed number past the end, before at - 1 is used as an
  // index.
  if (at < 1 || at > cfg->Ignore.size()) return Fail(exitf("no rule {}", arg));
  // Copied out because erase removes the element, and its path is still needed for the message.
  const config::IgnoreRule removed = cfg->Ignore[at - 1];
  cfg->Ignore.erase(cfg->Ignore.begin() + static_cast<std::ptrdiff_t>(at - 1));
  // A failed save returns here, so success is printed, and the reload asked for, only after a
  // change that was stored.
  if (auto st = ops.saveConfig(*cfg); !st) return st;
  fmt::print("{} removed {}\n", ui::OKStyle.Render("✓"), alerts::Visible(removed.Path));
  return reload(run);
}

}  // namespace

// Returns the reason for refusing the rule, or an empty string when it may stand. A signer, or a
// rule without tricks, settles it at once; otherwise the cleaned pattern must not count as
// user-writable for the classifier.
std::string tricksRuleProblem(const classify::Env& env, std::string_view pattern, std::string_view signer, bool tricks) {
  if (!tricks || !signer.empty()) return "";
  classify::Classifier c;
  c.Env = env;
  if (!c.UserWritable(winpath::Clean(pattern))) return "";
  return "--allow-tricks needs --signer for a program outside Program Files and Windows: anything could be put at that "
         "path later";
}

// Order is kept, case and surrounding spaces are ignored and empty items are skipped: "Freeze,,
// kill" gives freeze and kill, and an empty text gives an empty list, which is no error. An
// unknown or repeated action fails the whole list.
Result<std::vector<config::Action>> parseActions(std::string_view text) {
  std::vector<config::Action> out;
  for (const auto& part : str::Split(text, ",")) {
    const std::string item = str::ToLower(str::TrimSpace(part));
    if (item.empty()) continue;
    if (std::find(config::ResponseActions.begin(), config::ResponseActions.end(), item) ==
        config::ResponseActions.end()) {
      std::vector<std::string> all(config::ResponseActions.begin(), config::ResponseActions.end());
      return Fail(exitf("no action \"{}\" (use {})", item, str::Join(all, ", ")));
    }
    if (config::Has(out, item)) return Fail(exitf("{} is there twice", item));
    out.push_back(item);
  }
  return out;
}

// Numbers start at 1 and ids come from the rule itself. These are the two forms rulePosition
// accepts, so a script can pass either back to `ignore remove`.
nlohmann::ordered_json ruleDetails(const std::vector<config::IgnoreRule>& rules,
                                   const std::map<std::string, std::string>& names) {
  auto out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < rules.size(); ++i)
    out.push_back({{"id", rules[i].ID()},
                   {"number", i + 1},
                   {"rule", jsonx::ToJson(rules[i])},
                   {"says", trust::Describe(names, rules[i])}});
  return out;
}

std::function<Status()> ignoreCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string pattern, signer, note, which;
    bool tricks = false;
  };
  // The parser fills these fields after this function has returned, so the closure shares
  // ownership of them. The subcommand pointers belong to cmd, which must outlive the closure, as
  // must run.
  auto f = std::make_shared<Flags>();
  cmd.require_subcommand(1);
  auto* list = cmd.add_subcommand("list", "Show ignore rules");
  list->allow_extras();
  auto* add = cmd.add_subcommand("add", "Ignore a program (globs: * within a folder, ** across folders)");
  add->add_option("path-pattern", f->pattern, "the program's path")->required();
  add->add_option("--signer", f->signer, "also require this code-signing publisher (recommended)");
  add->add_option("--note", f->note, "a note for yourself");
  add->add_flag("--allow-tricks", f->tricks,
                "also when it reads baits in ways that look like evasion (some backup and security tools do)");
  add->footer("  veq ignore add \"C:\\Program Files\\Backblaze\\bztransmit64.exe\" --signer Backblaze");
  auto* remove = cmd.add_subcommand("remove", "Remove an ignore rule (its number or [id] from `ignore list`)");
  remove->add_option("number-or-id", f->which, "the rule's number or id")->required();
  return [&run, f, list, add, remove]() -> Status {
    if (list->parsed()) return ignoreList(run);
    if (remove->parsed()) return ignoreRemove(run, f->which);
    if (!add->parsed()) return Fail("unknown ignore command");
    // An empty pattern would read as a rule for every program.
    if (str::TrimSpace(f->pattern).empty())
      return Fail("say which program: its full path, e.g. `veq ignore add \"C:\\Program Files\\App\\app.exe\"`");
    // Asked after the pattern check, so that a blank path is reported without first raising a
    // Windows prompt.
    if (auto e = run.requireAdmin()) return Fail(*e);
    const auto& ops = answerOps(run);
    if (auto why = tricksRuleProblem(ops.env, f->pattern, f->signer, f->tricks); !why.empty()) return Fail(Error(why));
    config::IgnoreRule rule;
    rule.Path = f->pattern;
    rule.Signer = f->signer;
    rule.Tricks = f->tricks;
    rule.Note = f->note;
    return addIgnore(run, ops, {rule});
  };
}

std::function<Status()> presetCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string name, warn, critical;
  };
  auto f = std::make_shared<Flags>();
  cmd.add_option("name", f->name, "alert, balanced, strict or custom");
  auto* warn = cmd.add_option("--warn", f->warn, "custom: actions for suspicious readers, comma-separated");
  auto* critical = cmd.add_option("--critical", f->critical, "custom: actions for critical readers, comma-separated");
  // Zero values are allowed so that a bare --warn can stand for an empty list; the same goes for
  // --critical.
  warn->expected(0, 1);
  critical->expected(0, 1);
  cmd.footer(
      "alert, balanced or strict; or custom with your own actions for suspicious (--warn) and critical\n(--critical) "
      "readers, comma-separated, from: freeze, block-program, kill, isolate, disable-adapters.\nEvery reader is "
      "alerted on either way; an empty list means only that.\n\n  veq preset balanced\n  veq preset custom --warn "
      "block-program --critical freeze,block-program,kill");
  return [&run, f, warn, critical]() -> Status {
    // Comes before the name is looked at, so merely showing the current level needs administrator
    // rights too.
    if (auto e = run.requireAdmin()) return Fail(*e);
    const auto& ops = answerOps(run);
    auto cfg = ops.loadConfig();
    if (!cfg) return Fail(cfg.error());
    // Without a name the command only reports: it returns before the save and the reload.
    if (f->name.empty()) {
      nlohmann::ordered_json d;
      d["preset"] = cfg->PresetName();
      d["response"] = responseLine(*cfg);
      d["presets"] = nlohmann::ordered_json::array();
      for (const auto& p : config::Presets()) d["presets"].push_back({{"id", p.ID}, {"text", p.Text}});
      run.setOrderedDetails(d);
      fmt::print("The protection level is {}.\n", ui::TitleStyle.Render(cfg->PresetName()));
      for (const auto& p : config::Presets()) fmt::print("  {:<9} {}\n", p.ID, ui::MutedStyle.Render(p.Text));
      fmt::print("{}\n", ui::Hint("Change:", "veq preset alert|balanced|strict"));
      return {};
    }
    const std::string name = str::ToLower(f->name);
    const bool flags = warn->count() > 0 || critical->count() > 0;
    if (name == "custom") {
      if (!flags) return Fail("say what happens: `veq preset custom --warn <actions> --critical <actions>`");
      auto w = parseActions(f->warn);
      if (!w) return Fail(w.error().Wrap("--warn"));
      auto c = parseActions(f->critical);
      if (!c) return Fail(c.error().Wrap("--critical"));
      cfg->Preset = "custom";
      // Starts from nothing, so a tier whose switch was left out loses its earlier actions:
      // `--warn kill` alone leaves no critical entry. Both lists were parsed first, so a bad one
      // fails before cfg is touched. An empty list gets no key at all.
      cfg->Responses.clear();
      if (!w->empty()) cfg->Responses[std::string(config::TierWarn)] = *w;
      if (!c->empty()) cfg->Responses[std::string(config::TierCritical)] = *c;
    } else {
      if (flags) return Fail("--warn and --critical go with `veq preset custom`");
      // Nothing has been saved at this point, so an unknown name leaves the stored config as it
      // was.
      if (!cfg->ApplyPreset(name)) return Fail("use `veq preset alert`, `balanced`, `strict` or `custom`");
    }
    if (auto st = ops.saveConfig(*cfg); !st) return st;
    fmt::print("{} Protection level: {}{}\n", ui::OKStyle.Render("✓"), cfg->PresetName(),
               ui::MutedStyle.Render(" (" + responseLine(*cfg) + ")"));
    return reload(run);
  };
}

}  // namespace veq::cli::detail
