// The feature switches: `instant`, `recorder`, `agents`, `clipboard`, `miners`, `recent`, `tray`
// and `open-at-startup`. Each shows its feature's state, or sets it on or off in the settings,
// saves, prints one line and asks the service to reload.
#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/clipboard_cmds.h"
#include "cli/selftest.h"
#include "clipbait/clipbait.h"
#include "config/secrets.h"
#include "minertrap/pools.h"
#include "minertrap/redirect.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

// One plain switch: its words and the settings field behind it.
struct Switch {
  // Also the command word in the usage error and the change hint, so it must match the name the
  // command is registered under.
  std::string_view name;
  std::string_view result;  // before the argument in the result line
  bool echoLower;           // the result shows the argument lower-cased, else as typed
  std::string_view state;   // before the state word
  // Plain function pointers are enough because the lambdas below capture nothing.
  bool (*get)(const config::Config&);
  void (*set)(config::Config&, bool);
};

// The argument is echoed as typed here: `veq instant ON` prints "Instant freeze ON", while `veq
// clipboard ON` prints "Clipboard bait on".
const Switch kInstant{"instant", "Instant freeze ", false, "Instant freeze is ",
                      [](const config::Config& c) { return c.InstantFreeze; },
                      [](config::Config& c, bool on) { c.InstantFreeze = on; }};
// The setting is stored as a negative, so get and set both invert it: on writes NoRecorder =
// false. Change one without the other and the command would show the opposite of what it saved.
const Switch kRecorder{"recorder", "Flight recorder ", false, "The flight recorder is ",
                       [](const config::Config& c) { return !c.NoRecorder; },
                       [](config::Config& c, bool on) { c.NoRecorder = !on; }};
const Switch kAgents{"agents", "Trust in AI coding agents ", true, "AI coding agents are ",
                     [](const config::Config& c) { return !c.NoAgentTrust; },
                     [](config::Config& c, bool on) { c.NoAgentTrust = !on; }};
const Switch kClipboard{"clipboard", "Clipboard bait ", true, "The clipboard bait is ",
                        [](const config::Config& c) { return c.ClipboardBait; },
                        [](config::Config& c, bool on) { c.ClipboardBait = on; }};
// The result text is empty because runSwitch writes its own lines for this switch.
const Switch kMiners{"miners", "", true, "The miner trap is ", [](const config::Config& c) { return c.MinerTrap; },
                     [](config::Config& c, bool on) { c.MinerTrap = on; }};
const Switch kRecent{"recent", "Keeping baits out of Recent files: ", true, "Keeping baits out of Recent files is ",
                     [](const config::Config& c) { return c.CleanRecent; },
                     [](config::Config& c, bool on) { c.CleanRecent = on; }};

std::string stateWord(bool on) { return on ? ui::OKStyle.Render("on") : ui::CriticalStyle.Render("off"); }

// "on" or "off" from the word in any case; none for anything else.
std::optional<bool> onOff(std::string_view word) {
  const std::string w = str::ToLower(word);
  if (w == "on") return true;
  if (w == "off") return false;
  return std::nullopt;
}

// A pool list that can't be loaded becomes a warning in the text, not a failure, so showing the
// switch's state still succeeds.
std::string poolLine() {
  auto pools = minertrap::LoadPools();
  if (!pools) return ui::WarnStyle.Render(pools.error().message() + ".") + ui::MutedStyle.Render(" See `veq doctor`.");
  return ui::MutedStyle.Render(fmt::format("{} mining pools' names lead to VEQ's fake pool on this {}.", pools->size(), "PC"));
}

// Without an argument it shows the state and changes nothing. With one it checks the word, saves
// the settings, does the miner trap's extra step, prints the result and asks for a reload. Each
// failure returns at once, so the tick is printed only when the steps before it succeeded.
Status runSwitch(Run& run, const Switch& sw, const std::optional<std::string>& arg) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string change = fmt::format("veq {} on|off", sw.name);
  if (!arg) {
    const bool on = sw.get(*cfg);
    std::string word = stateWord(on);
    // Switches are told apart by address, so callers must pass the constants above and not copies
    // of them. A copy of kAgents would show plain on or off here.
    if (&sw == &kAgents)
      word = on ? ui::OKStyle.Render("trusted") : ui::CriticalStyle.Render("judged like any other program");
    fmt::print("{}{}.  {}\n", sw.state, word, ui::Hint("Change:", change));
    if (&sw == &kMiners && on) fmt::print("{}\n", poolLine());
    return {};
  }
  auto on = onOff(*arg);
  // A wrong word is refused before the loaded settings are touched, so nothing is saved for it.
  if (!on) return Fail(exitf("use `veq {0} on` or `veq {0} off`", sw.name));
  sw.set(*cfg, *on);
  if (auto st = ops.saveConfig(*cfg); !st) return st;
  std::string line = std::string(sw.result) + (sw.echoLower ? str::ToLower(*arg) : *arg);
  if (&sw == &kMiners) {
    if (!*on) {
      // Turning the trap off takes the redirect away here, after the setting is saved. If the
      // removal fails, the command fails with the setting already off and without a reload;
      // running it again repeats the removal.
      if (auto r = minertrap::Remove(); r.err) return Fail(r.err->Wrap("removing the miner trap's redirect"));
      line = "Miner trap off" + ui::MutedStyle.Render(": mining pools' names work normally again");
    } else {
      line = "Miner trap on" + ui::MutedStyle.Render(".  Watch it work: ") + ui::CmdStyle.Render("veq miners test");
    }
  }
  fmt::print("{} {}\n", ui::OKStyle.Render("✓"), line);
  // The reload comes after the save, so that the service can read the new settings. Its result is
  // the command's result.
  return reload(run);
}

// A switch with at most one word after it.
std::function<Status()> switchCmd(CLI::App& cmd, Run& run, const Switch& sw) {
  // Shared between the option's callback and the returned function, because both run after this
  // function has returned. It stays empty when no word was typed, which runSwitch takes as a
  // request to show the state.
  auto arg = std::make_shared<std::optional<std::string>>();
  cmd.add_option_function<std::string>("state", [arg](const std::string& s) { *arg = s; }, "on or off");
  // Run and the switch are held by reference, so both must outlive the command; the switches do,
  // being constants at namespace scope.
  return [&run, &sw, arg]() { return runSwitch(run, sw, *arg); };
}

// The settings shared by `tray` and `open-at-startup`: shown and switched the same way, saved only
// when changed.
struct OnOffSetting {
  std::string name, label, onText, offText;
  bool (*get)(const config::Config&);
  void (*set)(config::Config&, bool);
};

// Works like runSwitch, but also gives the state as a detail for the JSON mode, and compares the
// wanted value with the current one before saving.
Status onOffSetting(Run& run, const OnOffSetting& s, const std::optional<std::string>& arg) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  const bool now = s.get(*cfg);
  if (!arg) {
    run.setDetails({{"on", now}});
    fmt::print("{}: {}.  {}\n", s.label, stateWord(now), ui::Hint("Change:", "veq " + s.name + " on|off"));
    return {};
  }
  auto want = onOff(*arg);
  if (!want) return Fail(exitf("use `veq {0} on` or `veq {0} off`", s.name));
  // Asking for the value already set skips the save but nothing else: `veq tray on` with the icon
  // already on still reports on as true, prints its line and asks for a reload.
  if (*want != now) {
    s.set(*cfg, *want);
    if (auto st = ops.saveConfig(*cfg); !st) return st;
  }
  run.setDetails({{"on", *want}});
  fmt::print("{} {}\n", ui::OKStyle.Render("✓"), *want ? s.onText : s.offText);
  return reload(run);
}

// Read through TrayOn() but written to TrayOff, so the setter inverts: off stores TrayOff = true.
const OnOffSetting kTray{"tray", "VEQ's icon in the taskbar's corner", "VEQ's icon is in the taskbar's corner.",
                         "No icon in the taskbar's corner.", [](const config::Config& c) { return c.TrayOn(); },
                         [](config::Config& c, bool on) { c.TrayOff = !on; }};
const OnOffSetting kOpenAtStartup{"open-at-startup", "Open VEQ's window as you sign in",
                                  "VEQ's window opens as you sign in.",
                                  "VEQ's window doesn't open by itself as you sign in.",
                                  [](const config::Config& c) { return c.OpenAtStartup; },
                                  [](config::Config& c, bool on) { c.OpenAtStartup = on; }};

// The typed word is kept as it is and judged later by onOffSetting, so a wrong one gets that
// function's usage message.
std::function<Status()> onOffCmd(CLI::App& cmd, Run& run, const OnOffSetting& s) {
  auto arg = std::make_shared<std::optional<std::string>>();
  cmd.add_option_function<std::string>("state", [arg](const std::string& v) { *arg = v; }, "on or off");
  return [&run, &s, arg]() { return onOffSetting(run, s, *arg); };
}

}  // namespace

// Searches the record line by line for the typed address, ignoring letter case and blanks around
// it, and returns the first match. A line such as "T tron 4 Xy" is found by " xy " and gives T as
// putOut, tron as coin and 4 as index.
std::optional<BaitAddress> findBaitAddress(std::string_view record, std::string_view typed) {
  const std::string_view want = str::TrimSpace(typed);
  for (const auto& line : str::Split(record, "\n")) {
    auto f = str::Fields(line);
    // The count is tested first because f[3] exists only on a line with at least four fields. An
    // empty search never matches, and lines of another shape are skipped.
    if (f.size() != 4 || want.empty() || !str::EqualFold(f[3], want)) continue;
    return BaitAddress{.putOut = f[0], .coin = f[1], .index = f[2], .address = f[3]};
  }
  return std::nullopt;
}

// How the person's wallet takes a bait address's key.
std::string walletPhrase(std::string_view coin) {
  if (coin == "bitcoin") return "a Bitcoin wallet: import it as a private key (WIF), legacy address";
  if (coin == "bitcoin-segwit") return "a Bitcoin wallet: import it as a private key (WIF), native segwit (p2wpkh) address";
  if (coin == "ethereum") return "an Ethereum wallet (MetaMask and the like): import it as a private key";
  if (coin == "tron") return "a Tron wallet (TronLink and the like): import it as a private key";
  // A coin without a phrase of its own still gets a usable sentence with its recorded name.
  return "a wallet for " + std::string(coin);
}

// Makes the private key of a bait address again from the saved seed: it looks the address up,
// loads the seed, derives the address for the recorded coin and index, and shows the key only if
// that address equals the recorded one.
Status clipboardKey(Run& run, const std::string& typed) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  // The lookup comes before the secrets are loaded, so an address that was never put out is
  // refused without reading them.
  const clipbait::Recorded rec = clipbait::Lookup(paths::DataDir(), typed);
  if (!rec.Found) return Fail(exitf("{} isn't an address VEQ put out as a bait", typed));
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // The keys are derived and not stored one by one, so the result depends on the seed being the
  // one in use when the address was put out. The callback passed here does nothing.
  auto keys = clipbait::KeysFromSeed(sec->ClipboardSeed, paths::DataDir(), [](std::string_view) {});
  // Against the address as recorded: typed in another letter case it is still the same one.
  if (!keys || keys->Address(rec.Coin, rec.Index) != rec.Address)
    return Fail(exitf("VEQ put {} out, but its key can't be made again (was VEQ reinstalled since?)", typed));
  // Reached only after the addresses matched. With a different seed the same coin and index would
  // lead to a key that doesn't open the address asked about.
  const std::string key = keys->PrivateText(rec.Coin, rec.Index);
  const std::string phrase = walletPhrase(rec.Coin);
  // Local time for the printed page; the details below carry the same moment in RFC 3339 form for
  // programs.
  const std::string when = FormatClock(rec.Time.Local(), "%e %b %Y %H:%M");
  nlohmann::ordered_json d;
  d["address"] = typed;
  d["coin"] = rec.Coin;
  d["key"] = key;
  d["how"] = "Use it in " + phrase + ".";
  d["putOut"] = FormatRFC3339(rec.Time);
  // The details hold the private key itself, so JSON output needs the same care as the printed
  // text.
  run.setOrderedDetails(d);
  fmt::print("\n {}{}{}\n", ui::InkStyle.Render("Bait address "), ui::TitleStyle.Render(typed),
             ui::MutedStyle.Render(" (" + rec.Coin + ", put out " + when + ")"));
  fmt::print(" {}{}\n\n", ui::InkStyle.Render("Private key  "), ui::CmdStyle.Render(key));
  fmt::print(" {}\n", ui::MutedStyle.Render("To get anything sent to it back, use it in " + phrase + "."));
  fmt::print(" {}\n", ui::MutedStyle.Render("Anyone with this key can take what's there: don't share it."));
  return {};
}

std::function<Status()> instantCmd(CLI::App& cmd, Run& run) { return switchCmd(cmd, run, kInstant); }
std::function<Status()> recorderCmd(CLI::App& cmd, Run& run) { return switchCmd(cmd, run, kRecorder); }
std::function<Status()> agentsCmd(CLI::App& cmd, Run& run) { return switchCmd(cmd, run, kAgents); }
std::function<Status()> recentCmd(CLI::App& cmd, Run& run) { return switchCmd(cmd, run, kRecent); }

// One command with three uses: the key subcommand, the test subcommand and, when neither was
// parsed, the plain switch.
std::function<Status()> clipboardCmd(CLI::App& cmd, Run& run) {
  auto address = std::make_shared<std::string>();
  auto* key = cmd.add_subcommand("key", "The private key of a bait address, should anything ever be sent to one");
  // Required only within the key subcommand, so plain `veq clipboard` still works without an
  // address.
  key->add_option("address", *address, "the bait address")->required();
  auto* test = cmd.add_subcommand("test", "Watch it catch a harmless fake clipper");
  // Registers the on or off word on the command itself, so this must run while the command is
  // being set up and not in the returned function.
  auto body = switchCmd(cmd, run, kClipboard);
  // The subcommand pointers are owned by the CLI::App, which must therefore still exist when this
  // function is called.
  return [&run, key, test, address, body]() -> Status {
    if (key->parsed()) return clipboardKey(run, *address);
    if (test->parsed()) {
      // The test doesn't pass through runSwitch or clipboardKey, which make this check themselves,
      // so it is made here.
      if (auto e = run.requireAdmin()) return Fail(*e);
      return runClipboardTest(run, selfTestOps(run), SystemClipTestOps());
    }
    return body();
  };
}

// Built like clipboardCmd but without a key subcommand: the test runs if it was parsed, else the
// switch shows or sets the trap.
std::function<Status()> minersCmd(CLI::App& cmd, Run& run) {
  auto* test = cmd.add_subcommand("test", "Watch it catch a harmless fake miner");
  auto body = switchCmd(cmd, run, kMiners);
  return [&run, test, body]() -> Status {
    if (test->parsed()) {
      // Checked here because this road skips runSwitch and its own check.
      if (auto e = run.requireAdmin()) return Fail(*e);
      return runMinerTest(run, selfTestOps(run));
    }
    return body();
  };
}

// This and the next command use onOffCmd instead of switchCmd, which gives them the JSON detail
// and the save only on a change.
std::function<Status()> trayCmd(CLI::App& cmd, Run& run) { return onOffCmd(cmd, run, kTray); }
std::function<Status()> openAtStartupCmd(CLI::App& cmd, Run& run) { return onOffCmd(cmd, run, kOpenAtStartup); }

}  // namespace veq::cli::detail
