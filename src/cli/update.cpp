// The `veq update` commands: check and install the latest signed release, the hidden `apply`
// that finishes an automatic update, whether updates install themselves, and the channel.
#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/state.h"
#include "update/update.h"

namespace veq::cli {
namespace detail {

namespace {

// One instance serves all the update commands. The options write into it while the command line is
// parsed, and the command that was named then reads its own part: check for a plain update, file
// and from for apply, arg for the word after auto or channel.
struct UpdateFlags {
  bool check = false;
  std::string file, from;
  std::string arg;
};

// A Run without options counts as a "dev" build, so callers need no null check.
std::string running(const Run& run) { return run.opts ? run.opts->Version : "dev"; }

// Prints nothing when the settings could not be read, as may happen with --check without
// administrator rights, rather than stating a value it doesn't know.
void autoNote(const std::optional<config::Config>& cfg, const Paint& p) {
  if (!cfg) return;
  if (cfg->AutoUpdate) {
    fmt::print("{}\n", p.muted("Automatic updates are on."));
  } else {
    fmt::print("{}{}\n", p.muted("Automatic updates are off. Turn them on with "), p.bold("veq configure"));
  }
}

std::string hint(const Paint& p, std::string_view label, std::string_view command) {
  return fmt::format("{} {}", p.muted(label), p.bold(command));
}

// Finds the latest release, reports it, and then installs it unless told only to check. Only an
// install needs administrator rights, so with --check the settings may be unreadable; the channel
// then comes from the public status and cfg stays empty. Each failure returns at once, so the
// steps after Apply run only for an update that worked.
Status updateNow(Run& run, const UpdateFlags& f) {
  if (!f.check)
    if (auto e = run.requireAdmin()) return Fail(*e);
  const Paint p = paintFor(run);
  // One limit for finding and downloading together: the time the check takes is gone from the
  // fifteen minutes left for the download.
  auto ctx = update::Context::WithTimeout(std::chrono::minutes(15));
  fmt::print("{}\n", p.muted("Checking for a new version…"));
  std::optional<config::Config> cfg;
  if (auto c = config::LoadConfig()) cfg = std::move(*c);
  auto channel = channelFrom([] { return config::LoadConfig(); }, [] { return config::LoadPublic(); });
  if (!channel) return Fail(channel.error());
  // The newest tag noted in the state, handed to Find along with the channel. It stays empty when
  // there is no state or no update has been recorded.
  std::string seen;
  if (auto st = config::LoadState(); st && st->Update) seen = st->Update->Latest;
  auto rel = update::Find(ctx, *channel, seen);
  if (!rel) return Fail(rel.error());
  const std::string version = running(run);
  // Both conditions are needed: a build that doesn't update itself is never offered a release,
  // however new the tag.
  const bool available = update::Updatable(version) && update::Newer(version, rel->Tag);
  // Set before the branches below, so JSON output carries the same five keys whether the build
  // can't update, is current, or has a release waiting. The ordered type keeps the keys in this
  // order.
  nlohmann::ordered_json d = {{"current", version},
                              {"latest", rel->Tag},
                              {"notes", rel->Notes},
                              {"channel", *channel},
                              {"available", available}};
  run.setOrderedDetails(d);
  if (!update::Updatable(version)) {
    fmt::print("This is a {} build, which doesn't update itself. The latest release is {}.\n", version, rel->Tag);
    return {};
  }
  if (!available) {
    // Reached after going back to stable while running a beta. The text names the release the beta
    // leads to by cutting the version at its first '-': v1.3.0-beta.2 becomes v1.3.0.
    if (update::IsBeta(version) && *channel == "stable") {
      fmt::print("{} You have the beta {}. You'll move to the next release once it's out ({} or newer).\n", p.ok("✓"),
                 version, version.substr(0, version.find('-')));
    } else {
      fmt::print("{} You're on the latest version ({}).\n", p.ok("✓"), version);
    }
    autoNote(cfg, p);
    return {};
  }
  fmt::print("{} {} is available (you have {})\n", p.warn("›"), p.bold(rel->Tag), version);
  for (const auto& line : str::Split(rel->Notes, "\n")) {
    auto t = str::TrimSpace(line);
    if (!t.empty()) fmt::print("  {}\n", p.muted(t));
  }
  if (f.check) {
    fmt::print("{}\n", hint(p, "Install it with", "veq update"));
    return {};
  }
  // Asks only when somebody can answer: with -y or without a terminal the install goes ahead
  // unasked. The && order keeps the prompt from being printed in those cases. A no returns
  // success, since declining is not an error.
  if (!run.assumeYes && terminal(run) &&
      !ask(run, "Install " + rel->Tag + " now?", "Protection pauses for a few seconds while the service restarts.",
           "Update"))
    return {};

  fmt::print("\n{}\n", p.bold("Updating Vequell"));
  const std::string step1 = "Downloading " + rel->Tag;
  run.step(step1);
  // The progress line rewrites itself with \r, which works on a terminal but would fill a log or
  // pipe with fragments. Elsewhere just the finished line is printed.
  const bool live = terminal(run);
  auto file = update::Download(ctx, *rel, update::Dir(), *channel, version, [&](std::uint64_t n) {
    // Decimal megabytes: 12,345,678 bytes show as "12.3 MB".
    if (live) fmt::print("\r  {} {}", step1, p.muted(fmt::format("{:.1f} MB", static_cast<double>(n) / 1e6)));
  });
  // Clears the progress line, so that the shorter result line doesn't leave its tail on the
  // screen.
  if (live) fmt::print("\r\x1b[K");
  if (!file) {
    fmt::print("  {} {}\n", p.critical("✗"), step1);
    return Fail(file.error());
  }
  update::Cleanup(*file);
  fmt::print("  {} {}  {}\n", p.ok("✓"), step1, p.muted("signature and checksum verified"));
  const std::string step2 = "Installing and restarting the service";
  run.step(step2);
  auto log = update::ServiceLog();
  // Has to be asked before Apply: once the update has put the app in place, it is no longer
  // possible to tell that it was missing.
  const bool appArrives = update::AppArrives();
  if (auto st = update::Apply(*file, version, log); !st) {
    fmt::print("  {} {}\n", p.critical("✗"), step2);
    return Fail(st.error());
  }
  // The news, the log entry and the record follow a successful Apply only, so a failed install
  // leaves none of them behind.
  if (appArrives) update::OweAppNews();
  log(fmt::format("update: {} -> {} (veq update)", version, rel->Tag));
  update::RecordUpdated(version, rel->Tag);
  fmt::print("  {} {}\n", p.ok("✓"), step2);
  fmt::print("\n{} Updated to {}.\n", p.ok("✓"), rel->Tag);
  autoNote(cfg, p);
  return {};
}

// The command behind an automatic update. The process running here is the version taking over, and
// f.from is the one it replaces; Handover gets both, and the outcome ends up in the state.
Status updateApply(Run& run, const UpdateFlags& f) {
  return update::Handover(f.file, f.from, running(run), update::ServiceLog());
}

// Without a word it prints the current setting; with one it saves the setting first and then
// reloads the service, so the service finds the new value on disk. The reload happens even if the
// value was already the same.
Status updateAuto(Run& run, const UpdateFlags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  const Paint p = paintFor(run);
  if (f.arg.empty()) {
    fmt::print("Automatic updates are {}.  {}\n", cfg->AutoUpdate ? p.ok("on") : p.critical("off"),
               hint(p, "Change:", "veq update auto on|off"));
    return {};
  }
  // Case is ignored but spaces are not, so "ON" works and " on" is refused.
  std::string word = str::ToLower(f.arg);
  if (word != "on" && word != "off") return Fail("use `veq update auto on` or `veq update auto off`");
  // Only turning updates on needs an update site. Turning them off works in any build.
  if (word == "on" && !update::HasUpdateSite())
    return Fail("this build has no update site, so automatic updates can't be turned on");
  cfg->AutoUpdate = word == "on";
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  fmt::print("{} Automatic updates {}\n", p.ok("✓"), word);
  return reload(run);
}

Status updateChannel(Run& run, const UpdateFlags& f) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  const Paint p = paintFor(run);
  // Normalised for comparing: an empty setting reads as "stable", so choosing stable on a fresh
  // config is no change.
  const std::string current = update::Channel(cfg->UpdateChannel);
  if (f.arg.empty()) {
    run.setOrderedDetails(nlohmann::ordered_json{{"channel", current}});
    fmt::print("Update channel: {}.  {}\n",
               p.bold(current == "beta" ? "beta (new versions a few days early)" : "stable (releases only)"),
               hint(p, "Change:", "veq update channel stable|beta"));
    return {};
  }
  std::string want = str::ToLower(str::TrimSpace(f.arg));
  if (want != "stable" && want != "beta") return Fail("use `veq update channel stable` or `veq update channel beta`");
  run.setOrderedDetails(nlohmann::ordered_json{{"channel", want}});
  const bool changed = want != current;
  if (changed) {
    // Stable is stored as an empty string, the same as a config where no channel was ever chosen.
    cfg->UpdateChannel = want == "beta" ? "beta" : "";
    if (auto st = config::SaveConfig(*cfg); !st) return st;
    // The newest tag seen belongs to the old channel. Left unsaved, the next check replaces it.
    (void)config::UpdateState([](config::State& s) -> Status {
      if (s.Update) s.Update->Latest.clear();
      return {};
    });
  }
  const std::string version = running(run);
  if (want == "beta") {
    fmt::print("{} This PC gets betas now: new versions a few days early, signed and checked like every release.\n",
               p.ok("✓"));
  } else if (update::IsBeta(version)) {
    fmt::print("{} Back to releases only. You have the beta {}, and keep it until a release at least as new is out.\n",
               p.ok("✓"), version);
  } else {
    fmt::print("{} Releases only.\n", p.ok("✓"));
  }
  // The service is told only about a real change. Naming the current channel again prints its
  // message and saves nothing.
  if (changed) return reload(run);
  return {};
}

}  // namespace

// Takes functions, not values, so the public status is read only if the settings can't be.
// Readable settings win, even when empty, which means stable. If VEQ isn't installed the answer is
// stable without a look at the public status. For other errors the public status decides, but an
// empty channel there is not taken as stable: it ends in the error below, since guessing could put
// a beta computer on the wrong channel.
Result<std::string> channelFrom(const std::function<Result<config::Config>()>& settings,
                                const std::function<Result<config::Public>()>& publicStatus) {
  auto cfg = settings();
  if (cfg) return update::Channel(cfg->UpdateChannel);
  if (Is(cfg.error(), codes::kNotInstalled)) return std::string("stable");
  if (auto pub = publicStatus(); pub && !pub->UpdateChannel.empty()) return update::Channel(pub->UpdateChannel);
  return Fail(
      "can't tell which update channel this computer is on (stable or beta) without administrator rights: run it as "
      "administrator");
}

// Registers the options and returns the function to run after parsing. CLI11 writes through
// references into f while it parses, which is after this function has returned, so the returned
// lambda shares ownership of f. run is held by reference and must outlive both the parsing and the
// command.
std::function<Status()> updateCmd(CLI::App& cmd, Run& run) {
  auto f = std::make_shared<UpdateFlags>();
  cmd.add_flag("--check", f->check, "only check, don't install");
  cmd.add_flag("-y", run.assumeYes, "don't ask for confirmation");
  const std::string host = buildinfo::Current().UpdateHost;
  cmd.footer("Checks " + host +
             " for a newer release. Updates are only installed if the release is signed\nwith Vequell' release key "
             "and the download matches its signed checksum.\nAutomatic updates can be turned on or off with `veq "
             "configure`.\n`veq update channel beta` also takes betas, a few days before everyone else.\n\nExamples:\n"
             "  veq update\n  veq update --check\n  veq update channel beta");
  auto sub = [&](std::string name, std::string shortText) {
    auto* c = cmd.add_subcommand(std::move(name), std::move(shortText));
    // Options a subcommand doesn't know go up to "update", so -y also works after the subcommand's
    // name. With its own help flag cleared, --help takes the same way up.
    c->fallthrough();
    c->set_help_flag();
    return c;
  };
  auto* apply = sub("apply", "");
  // An empty group hides the command from the help while leaving it usable.
  apply->group("");
  apply->add_option("--file", f->file, "verified update to install");
  apply->add_option("--from", f->from, "version being replaced");
  auto* autoCmd = sub("auto", "Whether updates install themselves");
  autoCmd->add_option("state", f->arg, "on or off");
  auto* channel = sub("channel", "Get new versions early (beta), or releases only (stable)");
  channel->add_option("channel", f->arg, "stable or beta");
  channel->footer(
      "On the beta channel, this PC also gets betas: new versions a few days before everyone\nelse, signed and "
      "checked exactly like releases. When the release comes out, it moves to it.\nBack on stable, a PC that runs a "
      "beta stays on it until a release at least as new is out:\nVEQ never installs an older version.\n\nExamples:\n"
      "  veq update channel\n  veq update channel beta\n  veq update channel stable");
  // With no subcommand parsed, the line was a plain "veq update", so updateNow comes last.
  return [f, &run, apply, autoCmd, channel]() -> Status {
    if (apply->parsed()) return updateApply(run, *f);
    if (autoCmd->parsed()) return updateAuto(run, *f);
    if (channel->parsed()) return updateChannel(run, *f);
    return updateNow(run, *f);
  };
}

}  // namespace detail
}  // namespace veq::cli
