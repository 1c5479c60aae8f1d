// The install list: seventeen named steps from the program files to the phone test.
#include <chrono>
#include <ctime>
#include <memory>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/names.h"
#include "buildinfo/buildinfo.h"
#include "config/claim.h"
#include "config/state.h"
#include "install/app.h"
#include "install/install.h"
#include "install/internal.h"
#include "install/programfiles.h"
#include "install/steps.h"
#include "install/sync.h"
#include "minertrap/pools.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "razariraz/catalog.h"
#include "svcctl/svcctl.h"
#include "sysenv/sysenv.h"
#include "whatsnew/whatsnew.h"
#include "winsec/winsec.h"

namespace veq::install {

namespace {

// 1,048,576 bytes, the most of a pool list that ourPools hands on.
constexpr std::size_t kPoolsMax = 1 << 20;

// What the steps of one list share, filled as they run.
struct Shared {
  // Options and neighbours are set when the list is built. The person and the moved flag come from
  // checkPC, and cfg and secrets from the settings step, so a step that reads them has to stand
  // after the one that fills them.
  Options opts;
  Neighbours n;
  config::PhoneConfig storedPhone;
  std::string exe;
  config::UserInfo person;
  bool moved = false;
  config::Config cfg;
  config::Secrets secrets;
};

// UTC, so the name doesn't depend on the PC's time zone. Unix second 86399 gives a stamp that ends
// in "-235959".
std::string stamp(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.UTC().Unix());
  return fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(secs));
}

// Accepts both kinds of slash, and a path without one comes back whole: "C:\\data\\a.json" gives
// "a.json".
std::string baseName(std::string_view path) {
  auto pos = path.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Runs first because the settings step needs the person it finds, and because a missing right or
// an unknown account should end the install before anything is stopped or replaced.
Result<std::string> checkPC(Shared& s) {
  if (!s.n.elevated()) return Fail("installing needs administrator rights");
  auto who = Person(s.opts.User);
  if (!who) return Fail(who.error());
  s.person = who->User;
  s.moved = who->Moved;
  std::string out = "protecting " + s.person.Name + " · " + s.person.Profile;
  if (!who->Note.empty()) out += " · " + who->Note;
  return out;
}

// Windows won't overwrite the image of a running program, so this has to come before programFiles.
Result<std::string> stopService(Shared& s) {
  if (s.n.serviceState() == "not installed") return std::string("first install");
  if (auto st = s.n.stopService(); !st) return Fail(st.error());
  return std::string("paused while files are replaced");
}

// The command-line tool and the service are copies of the same running executable under two names.
Result<std::string> programFiles(Shared& s) {
  const std::string dir = paths::InstallDir();
  if (auto st = platform::MkdirAll(dir); !st) return Fail(st.error());
  for (const std::string& dest : {paths::InstalledCLI(), paths::InstalledService()}) {
    // When setup is started from an installed copy, source and destination are one file and there
    // is nothing to copy.
    if (paths::Same(s.exe, dest)) continue;
    if (auto st = CopyFile(s.exe, dest); !st) return Fail(st.error().Wrap(dest));
  }
  if (auto st = installPools(s.exe); !st) {
    // A foreign pool list is no reason to stop: the step succeeds and says in its detail that the
    // list was left out. Code and message must both match, so another error from installPools
    // still fails the step.
    if (Is(st.error(), ErrForeignPools().code()) && st.error().message() == ErrForeignPools().message())
      return fmt::format("{} ({})", dir, st.error().message());
    return Fail(st.error());
  }
  return dir;
}

// Notes the auditing Windows had before turning it on. If that can't be read or stored, the step
// fails with the auditing untouched.
Result<std::string> auditing() {
  Status read = config::UpdateState([](config::State& st) -> Status {
    // A later install finds auditing already on. Keeping the first value stops VEQ's own setting
    // from being recorded as the original.
    if (st.AuditOriginal) return {};
    auto bits = winsec::FileSystemAudit();
    if (!bits) return Fail(bits.error().Wrap("read the file-system auditing"));
    st.AuditOriginal = *bits;
    return {};
  });
  if (!read) return Fail(read.error());
  if (auto on = winsec::EnsureFileSystemAudit(); !on) return Fail(on.error().Wrap("turn on file-system auditing"));
  return std::string("how VEQ sees who opens a bait");
}

Result<std::string> startService(Shared& s) {
  (void)config::UpdateState([](config::State& st) -> Status {  // the service starts without it
    // The old service's reading position and health notes are cleared while it is stopped, before
    // the new one starts and reads the state.
    st.Bookmark.clear();
    st.Health.clear();
    // "sent" survives a reinstall; whatever else is there becomes "dropped".
    if (st.AppNews != "sent") st.AppNews = "dropped";
    return {};
  });
  if (auto st = s.n.installService(paths::InstalledService()); !st) return Fail(AppControlHint(st.error()));
  if (auto st = s.n.startService(); !st) return Fail(AppControlHint(st.error()));
  return fmt::format("\"{}\", starts with Windows", svcctl::kDisplayName);
}

// Dereferences Tour, so Steps adds this step only when the option is set.
Result<std::string> extras(Shared& s) {
  if (auto st = whatsnew::MarkFresh(s.opts.Version); !st) {
    (void)config::UpdateState([&](config::State& state) -> Status {  // the what's-new list shows more: harmless
      state.WhatsNewBase = s.opts.Version;
      return {};
    });
  }
  return leaveTour(*s.opts.Tour);
}

using Action = std::function<Result<std::string>(Shared&)>;
// The closure holds its own shared_ptr, so the shared data lives as long as any step does, even
// after Steps has returned. The progress callback is dropped here; progressStep passes it on.
Step step(const std::shared_ptr<Shared>& s, std::string name, bool soft, Action act) {
  return Step{std::move(name), [s, act = std::move(act)](const ProgressFn&) { return act(*s); }, soft};
}
// A long step that tells the runner how far it is.
using ProgressAction = std::function<Result<std::string>(Shared&, const ProgressFn&)>;
Step progressStep(const std::shared_ptr<Shared>& s, std::string name, bool soft, ProgressAction act) {
  return Step{std::move(name), [s, act = std::move(act)](const ProgressFn& p) { return act(*s, p); }, soft};
}

}  // namespace

// Made in one place because programFiles recognises the error by comparing it with a new one from
// here.
Error ErrForeignPools() {
  return Error("left out a list of mining pools that isn't this release's (VEQ fetches its own)");
}

// An open that fails returns its own error, which is how installPools tells a missing list from an
// unreadable one.
Result<std::string> ourPools(std::string_view path) {
  auto f = paths::OpenRegular(path);
  if (!f) return Fail(f.error());
  auto bytes = platform::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  // A file of 1,048,577 bytes loses its last one, and the digest is then taken of what is left.
  if (bytes->size() > kPoolsMax) bytes->resize(kPoolsMax);
  return *bytes;
}

// Takes the miner-pools.txt beside the executable: for "C:\\d\\setup.exe" that is
// "C:\\d\\miner-pools.txt". It must match the digest in the build info and then parse before it is
// written to the place the miner trap reads.
Status installPools(std::string_view exe) {
  std::string_view dir = exe.substr(0, exe.find_last_of("\\/") == std::string_view::npos ? 0 : exe.find_last_of("\\/"));
  const std::string candidate = std::string(dir) + "\\miner-pools.txt";
  // Run from the installed folder, the candidate is the installed list itself.
  if (paths::Same(candidate, minertrap::PoolsFile())) return {};
  auto bytes = ourPools(candidate);
  if (!bytes) {
    // Setup without a list beside it is normal and counts as success.
    if (Is(bytes.error(), codes::kFileNotFound) || Is(bytes.error(), codes::kPathNotFound)) return {};
    return Fail(bytes.error());
  }
  // The build's digest is lowered first, so one written in capitals matches as well.
  if (Sha256Hex(*bytes) != str::ToLower(buildinfo::Current().PoolsDigest)) return Fail(ErrForeignPools());
  if (auto parsed = minertrap::ParsePools(*bytes); !parsed) return Fail(parsed.error().Wrap(candidate));
  // Writes the bytes that were hashed and parsed instead of opening the file again, so a change to
  // it in between can't get in.
  return copyInto(bytesReader(*bytes), minertrap::PoolsFile());
}

// Adds the likely Windows reason to a service error by extending its message. S mode is asked
// about first, and an error with neither cause comes back as it was.
Error AppControlHint(const Error& err) {
  if (sysenv::SMode())
    return err.WithMessage(err.message() +
                           ". Windows is in S mode, which only runs apps from the Microsoft Store, so VEQ can't run here");
  if (sysenv::SmartAppControl() == "on")
    return err.WithMessage(err.message() +
                           ". Smart App Control is on: it blocks programs that aren't signed or known to Microsoft, "
                           "and VEQ's aren't signed yet (see `veq doctor`)");
  return err;
}

// The text brings its own leading separator, so saveSettings can append it directly and no traps
// add nothing.
std::string TrapsSummary(bool clipboard, bool miner) {
  if (clipboard && miner) return " · clipper and miner traps on";
  if (clipboard) return " · clipper trap on";
  if (miner) return " · miner trap on";
  return "";
}

// Renames within the same folder and returns the full new path. The callers stop when this fails,
// because going on would write new settings over the old file.
Result<std::string> setAside(std::string_view path) {
  const std::string to = std::string(path) + ".damaged-" + stamp(Now());
  if (auto st = platform::Rename(path, to); !st) return Fail(st.error().Wrap("set aside " + std::string(path)));
  return to;
}

// The stored settings, or the defaults. Settings or secrets that can't be read are the only copy of
// what they held: they go aside (their new names into `asides`), never under the new files.
Result<config::Config> storedSettings(std::vector<std::string>& asides) {
  auto loaded = config::LoadConfig();
  if (loaded) return std::move(*loaded);
  // "Not installed" is the normal first run. A file that exists but failed to load for another
  // reason is the one to keep.
  if (!Is(loaded.error(), codes::kNotInstalled) && platform::Exists(paths::ConfigFile())) {
    auto moved = setAside(paths::ConfigFile());
    if (!moved) return Fail(moved.error());
    asides.push_back(baseName(*moved));
  }
  return config::Default();
}

Result<config::Secrets> storedSecrets(std::vector<std::string>& asides) {
  auto stored = config::LoadSecrets();
  if (stored) return std::move(*stored);
  if (platform::Exists(paths::SecretsFile())) {
    auto movedAside = setAside(paths::SecretsFile());
    if (!movedAside) return Fail(movedAside.error());
    asides.push_back(baseName(*movedAside));
  }
  return config::Secrets{};
}

// The person, keeping the bait names once baits exist (and not when the data moved).
config::UserInfo personFor(const config::UserInfo& person, const config::UserInfo& was, bool moved) {
  // Starts from the account just chosen and lays the stored naming choices over it. The order
  // matters: a new variant is made before the move is handled, and the move then clears places and
  // names but leaves the variant.
  config::UserInfo u = person;
  u.Variant = was.Variant;
  u.Embedded = was.Embedded;
  u.Names = was.Names;
  // An empty variant with baits already planted stays empty, so their names can still be worked
  // out the same way. Otherwise 8 random bytes give 16 hex digits, and names settled under no
  // variant are dropped.
  if (u.Variant.empty() && !anyPlanted()) {
    u.Variant = str::HexEncode(platform::RandomBytes(8));
    u.Names.clear();
  }
  if (moved) {
    u.Embedded.clear();
    u.Names.clear();
  }
  // Holds just until chooseBaits, which sets it again from the chosen baits.
  u.DecoyBrowser = was.DecoyBrowser;
  return u;
}

// The response, learning, phone, updates, traps, DNS filter and undo as chosen; what is off is
// taken down.
Status applyChoices(config::Config& cfg, const Options& opts, const Neighbours& n, const Time& now) {
  // "custom" takes the given responses as they are; any other name has to be a preset ApplyPreset
  // accepts, or nothing is saved.
  if (opts.Preset == "custom") {
    cfg.Preset = "custom";
    cfg.Responses = config::cloneResponses(opts.Responses);
  } else if (auto st = cfg.ApplyPreset(opts.Preset); !st) {
    return Fail(st.error());
  }
  // A learning period is kept if that was asked for and its end still lies ahead. In all other
  // cases it starts over: 3 days means now plus 72 hours, and 0 leaves the time unset, so there is
  // no learning.
  if (!(opts.KeepLearning && !cfg.LearningUntil.IsZero() && cfg.LearningUntil.After(now))) {
    cfg.LearningUntil = Time{};
    if (opts.LearningDays > 0) cfg.LearningUntil = now.Add(std::chrono::hours(24 * opts.LearningDays));
  }
  if (!opts.PhoneMinTier.empty()) cfg.PhoneMinTier = opts.PhoneMinTier;
  cfg.CleanRecent = opts.CleanRecent;
  // Automatic updates only where there is a site to take them from.
  cfg.AutoUpdate = opts.AutoUpdate && !buildinfo::Current().UpdateHost.empty();
  // These options may be unset, which keeps the stored choice; an explicit false turns the trap
  // off.
  if (opts.ClipboardBait) cfg.ClipboardBait = *opts.ClipboardBait;
  if (opts.MinerTrap) cfg.MinerTrap = *opts.MinerTrap;
  if (!cfg.MinerTrap) (void)n.removeMinerRules();  // nothing of an off trap may stay
  if (opts.RazAriraz) {
    // An unset list leaves RazAriraz as stored. A given list with no category left after
    // normalizing turns it off, and the stored categories stay for another time.
    std::set<std::string, std::less<>> ids(opts.RazAriraz->begin(), opts.RazAriraz->end());
    auto known = razariraz::NormalizeCategories(ids);
    if (!known.empty()) {
      cfg.RazAriraz.On = true;
      cfg.RazAriraz.Categories = known;
    } else {
      cfg.RazAriraz.On = false;
    }
  }
  if (opts.Undo) {
    // The start time is set only on the change from off to on, so installing again with undo
    // already on doesn't move it.
    if (*opts.Undo && !cfg.Undo.On) cfg.Undo.OnSince = now;
    cfg.Undo.On = *opts.Undo;
  }
  // Comes after the option, so undo can't be left on where it isn't supported.
  if (!n.undoSupported()) cfg.Undo.On = false;
  if (!cfg.RazAriraz.On) (void)n.disengageFilter();
  return {};
}

// The chosen baits of the catalog that fit this PC, then the person's own files; the notes about those.
std::vector<std::string> chooseBaits(config::Config& cfg, const Options& opts) {
  // Rebuilds the list from nothing, so a bait no longer chosen drops out. cfg.User must already be
  // the final person, because its SID picks the planted baits and its naming fields go into the
  // plan.
  cfg.Baits.clear();
  const std::set<std::string> chosen(opts.Baits.begin(), opts.Baits.end());
  // Set before the plan is made, since Plan takes the user record with the host browser in it.
  cfg.User.DecoyBrowser = baits::ChooseHost(chosen);
  const std::set<std::string> planted = OurBaits(cfg.User.SID);
  for (const auto& entry : baits::Plan(planted, cfg.User)) {
    // The loop follows the catalog, so the order of the options doesn't matter, a repeated ID
    // counts once and an unknown ID is ignored.
    if (!chosen.contains(entry.Spec.ID) || !entry.Available) continue;
    cfg.Baits.push_back({entry.Spec.ID, ""});
    placeEmbedded(cfg, planted, entry.Spec);
    // Baits already on disk are left out: their names are settled, and settling again could part
    // the record from the file.
    if (!planted.contains(entry.Spec.ID)) (void)baits::Settle(cfg.User, {}, entry.Spec);  // a taken name stays taken
  }
  auto custom = customBaits(opts.CustomBaits, cfg.User);
  cfg.Baits.insert(cfg.Baits.end(), custom.baits.begin(), custom.baits.end());
  return custom.notes;
}

// Loads what is stored, applies the options in memory and writes at the end. An error in the
// options therefore returns before either file is written. The result carries the settings and
// secrets on to the steps that make tokens and plant baits.
Result<SavedSettings> saveSettings(const Options& opts, const config::UserInfo& person, bool moved,
                                   const Neighbours& n) {
  SavedSettings out;
  std::vector<std::string> asides;
  auto loaded = storedSettings(asides);
  if (!loaded) return Fail(loaded.error());
  config::Config& cfg = out.cfg;
  cfg = std::move(*loaded);
  auto secrets = storedSecrets(asides);
  if (!secrets) return Fail(secrets.error());
  const Time now = Now();

  // The right-hand cfg.User is still the stored one here; its naming choices are read before the
  // new record replaces it.
  cfg.User = personFor(person, cfg.User, moved);
  // Set once, so a reinstall keeps the first install's time.
  if (cfg.InstalledAt.IsZero()) cfg.InstalledAt = now;
  if (auto st = applyChoices(cfg, opts, n, now); !st) return Fail(st.error());
  cfg.Version = 7;
  const std::vector<std::string> notes = chooseBaits(cfg, opts);

  out.secrets = std::move(*secrets);
  out.secrets.Phone = opts.Phone;
  // Secrets go first: if they can't be saved, the settings file isn't written either.
  if (auto st = config::SaveSecrets(out.secrets); !st) return Fail(st.error());
  if (auto st = config::SaveConfig(cfg); !st) return Fail(st.error());

  // applyChoices has already turned AutoUpdate off where there is no site, so the option itself is
  // asked to tell "no updates" from a person who chose manual ones.
  const bool noSite = buildinfo::Current().UpdateHost.empty();
  out.detail = fmt::format("{} · {} baits · {}{}", cfg.PresetName(), cfg.Baits.size(),
                           cfg.AutoUpdate ? "automatic updates"
                           : opts.AutoUpdate && noSite ? "no updates (this build has no update site)"
                                                       : "manual updates",
                           TrapsSummary(cfg.ClipboardBait, cfg.MinerTrap) + (cfg.RazAriraz.On ? " · RazAriraz on" : ""));
  for (const auto& note : notes) out.detail += " · " + note;
  for (const auto& name : asides) out.detail += " · the unreadable file was kept as " + name;
  return out;
}

std::vector<Step> Steps(const Options& opts) { return Steps(opts, SystemNeighbours()); }

// Builds the list without running it. Conditions tested here can use only the options and what is
// stored now; anything that depends on the saved settings has to be tested inside a step.
std::vector<Step> Steps(const Options& opts, const Neighbours& n) {
  auto s = std::make_shared<Shared>();
  s->opts = opts;
  s->n = n;
  // Read now, before the settings step overwrites the stored phone with the chosen one. If the
  // secrets can't be read this stays at its default.
  if (auto sec = config::LoadSecrets()) s->storedPhone = sec->Phone;
  s->exe = platform::ExecutablePath().value_or("");

  std::vector<Step> out;
  out.push_back(step(s, "Checking this PC", false, checkPC));
  out.push_back(step(s, "Cleaning up older versions", true, [](Shared&) -> Result<std::string> { return migrateLegacy(); }));
  out.push_back(step(s, "Stopping the running service", false, stopService));
  out.push_back(step(s, "Installing program files", false, programFiles));
  // The folder is locked before the next step writes secrets into it.
  out.push_back(step(s, "Locking down the data folder", false, [](Shared&) -> Result<std::string> {
    if (auto st = config::LockDataDir(); !st) return Fail(st.error());
    return std::string("only admins can read or change it");
  }));
  out.push_back(step(s, "Saving your settings", false, [](Shared& sh) -> Result<std::string> {
    auto saved = saveSettings(sh.opts, sh.person, sh.moved, sh.n);
    if (!saved) return Fail(saved.error());
    sh.cfg = std::move(saved->cfg);
    sh.secrets = std::move(saved->secrets);
    return saved->detail;
  }));
  out.push_back(step(s, "Turning on Windows file auditing", false, [](Shared&) { return auditing(); }));
  // Comes before planting, which is handed the secrets with the tokens in them. The count shown is
  // of all tokens the secrets hold.
  if (!opts.CanaryEmail.empty())
    out.push_back(step(s, "Creating canary tokens", true, [](Shared& sh) -> Result<std::string> {
      auto made = MakeCanaryTokens(sh.cfg, sh.secrets, sh.opts.CanaryEmail);
      if (!made.err) return Fail(made.err.error());
      return fmt::format("{} token(s), alerts go to {}", sh.secrets.Canary.Tokens.size(), sh.opts.CanaryEmail);
    }));
  out.push_back(progressStep(s, "Downloading RazAriraz's block lists", true,
                             [](Shared& sh, const ProgressFn& progress) -> Result<std::string> {
    // Whether RazAriraz is on is known once the settings step has run, so the step is in every
    // list and answers here when there is nothing to fetch.
    if (!sh.cfg.RazAriraz.On) return std::string("RazAriraz is off");
    auto names = sh.n.fetchBlockLists(sh.cfg.RazAriraz.Categories, progress);
    if (!names) return Failf("{} (the service tries again by itself)", names.error().message());
    return fmt::format("{} names to block", *names);
  }));
  out.push_back(progressStep(s, "Planting baits", false, [](Shared& sh, const ProgressFn& progress) {
    return plantBaits(sh.cfg, sh.secrets, progress);
  }));
  // Started after planting, so the service comes up with the baits and settings already in place.
  out.push_back(step(s, "Starting the background service", false, startService));
  out.push_back(step(s, "Adding veq to your PATH", true, [](Shared&) -> Result<std::string> {
    if (auto st = AddToPath(paths::InstallDir()); !st) return Fail(st.error());
    return std::string();
  }));
  out.push_back(step(s, "Setting up the \"VEQ isn't running\" warning", true,
                     [](Shared& sh) { return sh.n.installWarning(); }));
  for (auto& app : appSteps(opts.Version)) out.push_back(std::move(app));
  if (opts.Tour) out.push_back(step(s, "Optional extras", true, extras));
  // A phone setup equal to the stored one gets no new test message; a changed or first one does.
  if (opts.Phone.Enabled() && !(opts.Phone == s->storedPhone))
    out.push_back(step(s, "Sending a test to your phone", true, [](Shared& sh) -> Result<std::string> {
      if (auto st = sh.n.sendTest(sh.opts.Phone); !st)
        return Failf("couldn't reach {}: {} (check the settings with `veq configure`, retry with `veq phone test`)",
                     sh.opts.Phone.Describe(), st.error().message());
      return "sent via " + sh.opts.Phone.Describe() + ": check your phone";
    }));
  return out;
}

}  // namespace veq::install
