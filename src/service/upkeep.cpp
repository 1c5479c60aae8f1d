// The health pass: every planted bait checked and repaired, what had to be repaired told, and the
// health list rebuilt.
#include "service/upkeep.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "baits/availability.h"
#include "baits/journal.h"
#include "baits/names.h"
#include "baits/persona.h"
#include "baits/recent.h"
#include "baits/waiting.h"
#include "paths/paths.h"
#include "platform/lockfile.h"

namespace veq::service {

namespace {

using namespace std::chrono_literals;

// Runs the upkeep pass from healthCheck: profiles, waiting baits and postponed retirements are
// dealt with first, then the state is loaded into a working copy that the rest of the pass
// examines. A Pass object carries that copy, the health items, the counts and the queued alerts
// from step to step. Repairs go into the stored state at once, while retirements and new statuses
// wait for writeBack, which skips records changed meanwhile. Alerts follow the write-back, and the
// health list is saved last. PlantWaiting plants baits that had to wait, under its own mutex.
constexpr auto kRetireWindow = 24h;
constexpr std::string_view kRetiredForApp = "real app installed";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
struct Civil {
  // Counted from 1, so NoteTime subtracts 1 to index its month table.
  int month = 1;
  unsigned day = 1;
};
Civil civilOf(std::int64_t days) {
  auto ymd = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  return {static_cast<int>(static_cast<unsigned>(ymd.month())), static_cast<unsigned>(ymd.day())};
}

}  // namespace

// Formats a time in its own offset, without the year. With offset 0, Unix time 97440 is day 1 with
// 11040 seconds left, giving "Jan 2 03:04".
std::string NoteTime(const Time& t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t local = t.Unix() + t.Offset();
  // Rounds down rather than toward zero, so times before 1970 keep a non-negative time of day. For
  // local = -1 this gives day -1, and the seconds become 86399, which is 23:59.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  Civil c = civilOf(days);
  return fmt::format("{} {} {:02}:{:02}", kMonths[static_cast<std::size_t>(c.month - 1)], c.day, secs / 3600,
                     (secs % 3600) / 60);
}

// An empty hint means there is nothing for the person to do, so the wait counts as healthy;
// otherwise the hint is added to the reason and the item fails.
WaitingHealth waitingHealth(const config::State& state, const config::UserInfo& person) {
  auto why = baits::WaitingWhy(state, person);
  if (why.Hint.empty()) return {true, why.Why};
  return {false, why.Why + ". " + why.Hint};
}

// ---- the record ----

Upkeep::Upkeep(UpkeepOptions opts) : o(std::move(opts)) {}

void Upkeep::Stop() { stopping.request_stop(); }

// Adds the stop token to a copy of the configured waits, so a removal waiting on them can see that
// Stop was called.
baits::RemoveWaits Upkeep::removeWaits() const {
  baits::RemoveWaits w = o.removeWaits;
  w.stop = stopping.get_token();
  return w;
}

// The callbacks in the options may be unset, and each wrapper here picks a fallback. Without a
// settings source there are no settings, which makes both healthCheck and PlantWaiting return
// early.
std::optional<config::Config> Upkeep::settings() { return o.settings ? o.settings() : std::nullopt; }
std::optional<config::Secrets> Upkeep::secrets() { return o.secrets ? o.secrets() : std::nullopt; }
Time Upkeep::now() { return o.now ? o.now() : Now(); }
void Upkeep::logf(const std::string& line) {
  if (o.log) o.log(line);
}
void Upkeep::releaseGuards() {
  if (o.guard) o.guard({});
}
// An unset reload counts as success, so callers log only real failures.
Status Upkeep::reload() { return o.reload ? o.reload() : Status{}; }

// What one pass carries from step to step.
struct Upkeep::Pass {
  bool startup = false;
  Time at;
  config::Config cfg;
  config::Secrets sec;
  // The pass's own copy of the state. Edits here reach the stored state only through the fields
  // writeBack copies.
  config::State work;
  // Each bait record as the pass last read it; the write-back touches a stored record only while
  // it is still this one (same planting, status and retirement).
  std::map<std::string, config::BaitState> read;
  // Baits whose file lists Blend changed in this pass; for these writeBack also saves Files and
  // CreatedDirs.
  std::set<std::string> blended;
  std::vector<config::HealthItem> health;
  // A bait being retired or in error is counted but not healthy, so either one makes the "Baits"
  // item fail.
  int healthy = 0, counted = 0;
  int recent = 0;
  // IDs chosen for retirement while looking at the baits; nothing is removed until writeBack.
  std::vector<std::string> toRetire;
  std::set<std::string> retired;  // the retirements the write-back kept
  // Alerts told after the write-back, each with the bait whose retirement it tells ("" for none):
  // a retirement the write-back did not keep is not told.
  std::vector<std::pair<std::string, SystemAlertCall>> deferred;
  std::map<std::string, std::string> former;  // file ID -> bait file path
  baits::Gen gen;

  // The returned function holds a pointer to this Pass, so it must not be called after the pass
  // has ended.
  HealthAppend append() {
    return [this](const std::string& name, bool ok, const std::string& detail) {
      health.push_back({name, ok, detail});
    };
  }
};

namespace {

// LastCheck and the note are left out on purpose: a difference there alone doesn't mean another
// writer replanted or retired the bait.
bool sameRecord(const config::BaitState& stored, const config::BaitState& read) {
  return stored.CreatedAt == read.CreatedAt && stored.Status == read.Status && stored.RetiredAt == read.RetiredAt;
}

std::string problemsText(const std::vector<baits::Problem>& problems) {
  std::vector<std::string> parts;
  for (const auto& p : problems) parts.push_back(p.File + " " + p.Kind);
  return str::Join(parts, ", ");
}

}  // namespace

// The order matters: settings may change in the first steps, and the state is loaded only after
// them so that the pass sees their results. Without settings the pass ends before anything is
// written.
void Upkeep::healthCheck(bool startup) {
  auto cfg = settings();
  if (!cfg) return;
  if (moveCrowdedProfiles(*cfg)) {
    // If the second read fails, the earlier settings stay in use.
    if (auto again = settings()) cfg = again;
  }
  auto sec = secrets();
  if (PlantWaiting()) {
    if (auto again = settings()) cfg = again;
    sec = secrets();
  }
  // Done before the state is loaded below, so the working copy reflects these retirements.
  for (const auto& [id, reason] : RetireLater()) RetireDecoy(id, reason);

  Pass pass;
  pass.startup = startup;
  // One time for the whole pass, used for the check times, the notes, the retirement window and
  // the retirements themselves.
  pass.at = now();
  pass.cfg = *cfg;
  if (sec) pass.sec = *sec;
  if (o.detectionHealth) o.detectionHealth(startup, pass.append());
  if (o.savesHealth) o.savesHealth(pass.append());
  // Every wait for one of the machine's own locks is bounded; one that ran out within the last
  // hour means another program held a lock the service needed.
  if (auto lw = platform::LastLockWaitRunOut(); lw && pass.at.Sub(lw->At) < std::chrono::hours(1))
    pass.append()("Locks", false,
                  fmt::format("a wait of {} s for {} ran out {} ({} in all since the service started): another "
                              "program held it",
                              (lw->Bound.count() + 999) / 1000, lw->Lock, FormatRFC3339(lw->At), lw->Count));

  auto loaded = config::LoadState();
  pass.work = loaded ? std::move(*loaded) : config::NewState();
  recordOwners(pass);
  pass.gen = baits::GenFromPersona(pass.work.Persona);
  for (const auto& t : pass.sec.Canary.Tokens) pass.gen.Canary[t.Kind] = t.Data;
  // Starts from the retirements of the last 24 hours; retireNow adds to it, so MayRetire also sees
  // those already chosen in this pass.
  pass.recent = baits::RecentlyRetired(pass.work, kRetireWindow, pass.at);
  lookAtBaits(pass);

  // Guards are let go before writeBack retires anything. The reload below then runs even if the
  // write-back kept no retirement.
  if (!pass.toRetire.empty()) releaseGuards();
  writeBack(pass);
  for (const auto& [retiring, a] : pass.deferred)
    if (o.alert && (retiring.empty() || pass.retired.contains(retiring))) o.alert(a);

  if (!pass.toRetire.empty()) {
    if (auto s = reload(); !s) logf(fmt::format("reload after retiring decoys: {}", s.error().message()));
  } else {
    // With nothing to retire there is no reload, so the index, the recorder and the guards are
    // refreshed from the working copy instead.
    if (o.indexBaitFiles) o.indexBaitFiles(pass.work);
    if (o.syncRecorder) o.syncRecorder(pass.work);
    if (o.rearm) o.rearm(pass.work);
  }
  if (o.recorderHealth) o.recorderHealth(pass.append());
  appendOwnItems(pass);
  (void)config::UpdateState([&](config::State& st) -> Status {  // the next pass writes it again
    st.Health = pass.health;
    // Read afresh instead of using pass.at, so the heartbeat marks the end of the pass, not its
    // start.
    st.Heartbeat = now();
    return {};
  });
  if (o.reconcileHolds) o.reconcileHolds();
  if (o.publish) o.publish();
}

void Upkeep::recordOwners(Pass& pass) {
  const config::UserInfo& person = pass.cfg.User;
  // Fills the working copy first; the stored state is opened for writing only if that found
  // something new or this person's SID isn't recorded yet.
  bool newOwner = people::FillOwners(pass.work, person, o.owners);
  if (newOwner || (!person.SID.empty() && !pass.work.BaitOwners.contains(person.SID))) {
    (void)config::UpdateState([&](config::State& st) -> Status {  // the next pass tries again
      (void)people::FillOwners(st, person, o.owners);  // what changed is written either way
      st.RecordOwner(person);
      return {};
    });
    // Repeated on the working copy so that OwnerOf can use it in this same pass, even if the save
    // failed.
    pass.work.RecordOwner(person);
  }
}

void Upkeep::lookAtBaits(Pass& pass) {
  const config::UserInfo& person = pass.cfg.User;
  for (auto& [id, bait] : pass.work.Baits) {
    // Retired baits are neither counted nor put in pass.read, so writeBack leaves them alone.
    if (bait.Status == baits::kStatusRetired) continue;
    // Copied before examine changes the bait, because writeBack compares the stored record with
    // what was read, not with the result.
    pass.read[id] = bait;
    auto entry = baits::SpecByID(pass.cfg, id);
    auto owner = pass.work.OwnerOf(&bait, person);
    switch (retirementTest(pass, bait, entry, owner)) {
      case Test::Retire:
        // Counted without being healthy: with five baits and one retiring, the health item reads
        // "4 of 5 healthy" when the rest are fine.
        pass.counted++;
        continue;
      case Test::Skip:
        pass.counted++;
        // The real app is running, so the bait's files aren't checked this time and its previous
        // status stays.
        pass.healthy++;
        continue;
      case Test::Examine:
        examine(pass, bait, entry, owner);
    }
  }
}

Upkeep::Test Upkeep::retirementTest(Pass& pass, const config::BaitState& bait, const std::optional<baits::Spec>& entry,
                                    const config::UserInfo& owner) {
  // Without a catalog entry, neither the profile nor the app tests can be made.
  if (!entry) return Test::Examine;
  auto retireNow = [&](SystemAlertCall a) {
    // Only queues the retirement. The alert is tied to the bait's ID, so it is dropped if
    // writeBack finds the record changed or can't save.
    pass.toRetire.push_back(bait.ID);
    pass.deferred.emplace_back(bait.ID, std::move(a));
    pass.recent++;
    return Test::Retire;
  };
  // If MayRetire refuses, the tests below still run, and the bait may end up examined like any
  // other.
  if (baits::Adopted(*entry, owner) && MayRetire(pass.recent, bait.ID, bait.Name)) {
    return retireNow({"decoy-retired", "warn", "Retired bait: " + bait.Name,
                      "The browser now uses that profile folder itself, so VEQ removed its fake data from it. If you "
                      "didn't just create a browser profile, something else registered it, to switch this bait off.",
                      {}});
  }
  if (entry->Kind == "file") return Test::Examine;
  auto app = baits::Installed(*entry, owner);
  if (app.Path.empty()) return Test::Examine;
  if (app.Trusted) {
    // Checked before MayRetire, so a running app puts the retirement off to a later pass without
    // adding to the recent count.
    if (AppRunning(*entry, owner)) return Test::Skip;
    if (MayRetire(pass.recent, bait.ID, bait.Name))
      return retireNow({"decoy-retired", "warn", "Retired decoy: " + bait.Name,
                        "The real app is now installed (" + app.Path +
                            "), so VEQ removed its fake data to stay out of its way. If you didn't install it, "
                            "something else did, to switch this bait off.",
                        {}});
    return Test::Examine;
  }
  // The case-folded path is the key, so the same file spelled in another case raises no second
  // alert within 24 hours. If no once callback is set, the alert is queued on each pass that gets
  // here.
  if (!o.once || o.once("fake|" + str::FoldCase(app.Path), kRetireWindow)) {
    // The empty ID means the alert doesn't depend on a retirement: the bait is kept and then
    // examined as usual.
    pass.deferred.emplace_back(
        "", SystemAlertCall{"tamper", "critical", "Something tried to get a decoy retired: " + bait.Name,
         app.Path + " appeared, but it isn't the genuine app (it isn't signed by its publisher). A file like that is "
                    "what you'd plant to make VEQ remove its fake " +
             bait.Name +
             " data by itself, so VEQ kept the decoy. If it's a build of the app you installed yourself, remove the "
             "decoy with `veq configure`.",
         {}});
  }
  return Test::Examine;
}

void Upkeep::examine(Pass& pass, config::BaitState& bait, const std::optional<baits::Spec>& entry,
                     const config::UserInfo& owner) {
  const std::string id = bait.ID;
  // Blending happens only on the startup pass and before the check, so the check sees the blended
  // files.
  if (pass.startup && entry && !bait.Files.empty() && baits::Blend(bait, *entry, owner, pass.gen))
    pass.blended.insert(id);
  // This first check runs without the state lock, so a bait in good order never needs a state
  // update of its own.
  auto problems = baits::Check(bait);
  bait.LastCheck = pass.at;
  if (problems.empty()) {
    bait.Status = std::string(baits::kStatusOK);
    bait.StatusNote.clear();
    pass.healthy++;
    pass.counted++;
    return;
  }

  // Looked at again under the lock: another writer may have replanted, moved or retired it.
  bool gone = false, nothingToSave = false;
  std::optional<Error> repairErr;
  std::vector<baits::Problem> again, left;
  Status s = config::UpdateState([&](config::State& st) -> Status {
    auto it = st.Baits.find(id);
    // A different CreatedAt means the bait was replanted since it was read, so these findings
    // belong to an older planting.
    if (it == st.Baits.end() || it->second.CreatedAt != bait.CreatedAt ||
        it->second.Status == baits::kStatusRetired) {
      gone = true;
      // Tells the code after the update that this failure was deliberate, so it isn't reported as
      // a failed save.
      nothingToSave = true;
      return Fail("nothing to save");
    }
    config::BaitState& stored = it->second;
    stored.LastCheck = bait.LastCheck;
    again = baits::Check(stored);
    // Either the trouble has gone since the first check, or there is no catalog entry to repair
    // from. Both copies take over the stored record, so the write-back still recognises it.
    if (again.empty() || !entry) {
      bait = stored;
      pass.read[id] = stored;
      nothingToSave = true;
      return Fail("nothing to save");
    }
    // The error is kept aside and the callback still succeeds, so whatever a partial repair
    // changed in the record is saved.
    if (auto r = baits::Repair(stored, *entry, owner, pass.gen, again); !r) repairErr = r.error();
    // Checked again after the repair, because a repair that reports no error may still leave
    // problems.
    left = baits::Check(stored);
    bait = stored;
    pass.read[id] = stored;
    return {};
  });
  pass.blended.erase(id);  // the stored record is the one now
  // Another writer has taken over, so the bait drops out of the counts, and writeBack skips it
  // because the record no longer matches.
  if (gone) return;
  pass.counted++;
  auto fail = [&](std::string note) {
    bait.Status = std::string(baits::kStatusError);
    bait.StatusNote = std::move(note);
  };
  // Must come before the test of the second check: if the update failed before its callback ran,
  // that list is still empty and would pass for a healthy bait.
  if (!s && !nothingToSave) return fail(s.error().message());
  if (repairErr) return fail(repairErr->message());
  if (again.empty()) {
    bait.Status = std::string(baits::kStatusOK);
    bait.StatusNote.clear();
    pass.healthy++;
    return;
  }
  // Something else in a bait's place is left as it is, never followed and never guarded.
  for (const auto& p : again)
    if (p.Kind == baits::kReplaced) return fail(p.File + " " + p.Detail);
  // What no repair could mend is an error, never a repair to be told about.
  if (!entry) return fail("can't be repaired: its catalog entry is gone (" + problemsText(again) + ")");
  if (!left.empty()) return fail("still wrong after the repair: " + problemsText(left));
  pass.healthy++;
  repaired(pass, bait, again);
}

void Upkeep::repaired(Pass& pass, config::BaitState& bait, const std::vector<baits::Problem>& problems) {
  const std::string when = NoteTime(pass.at);
  bait.Status = std::string(baits::kStatusOK);
  bait.StatusNote = "repaired " + when;
  std::vector<alerts::BaitHit> hits;
  bool missing = false, noAudit = false;
  for (const auto& p : problems) {
    hits.push_back({bait.ID, bait.Name, p.File, p.Kind, pass.at});
    missing = missing || p.Kind == "missing";
    noAudit = noAudit || p.Kind == "no-audit";
  }
  // Only a missing file or a lost audit entry goes on to the alert; the bait still keeps its
  // "repaired" note.
  if (!missing && !noAudit) return;  // changed by someone: the file is theirs now, nothing to tell

  // A missing file outranks a lost audit entry when the bait has both.
  std::string kind = missing ? "bait-missing" : "audit-removed";
  std::string title = missing ? "A bait disappeared: " + bait.Name : "A bait lost its tripwire: " + bait.Name;
  std::string summary = "VEQ restored it. If you didn't delete or edit it, something else did.";
  std::vector<std::string> moved;
  bool foundCopy = false;
  for (const auto& p : problems) {
    if (p.Kind != "missing" || !o.formerCopies) continue;
    for (const auto& c : o.formerCopies(p.File)) {
      foundCopy = true;
      // Kept for each copy found, even one that no longer exists, and stored by writeBack so the
      // old file ID still leads to its bait path.
      pass.former[c.FileID] = p.File;
      // Only copies that still exist outside the Recycle Bin count as moved.
      if (c.Exists && !paths::InRecycleBin(c.Where)) moved.push_back(c.Where);
    }
  }
  // No alert is raised when old copies were found, none is in use elsewhere, and ownDeleted
  // confirms the person's own deletion. One copy outside the bin is enough to rule this out.
  if (missing && foundCopy && moved.empty() && o.ownDeleted && o.ownDeleted(bait.ID)) {
    logf(fmt::format("bait {}: put back (its person deleted it in Explorer)", bait.ID));
    bait.StatusNote = "put back " + when + " after you deleted it";
    return;
  }
  if (missing && !moved.empty()) {
    title = "A bait was moved: " + bait.Name;
    summary = "VEQ put a new one in its place. The moved file is now " + moved.front() +
              ": reading it there is still caught. If you didn't move it, something else did (a program can have "
              "Explorer move files for it).";
    // Adds the new place to the alert with an empty kind, since nothing is wrong with the file
    // there.
    hits.push_back({bait.ID, bait.Name, moved.front(), "", pass.at});
  }
  // On the startup pass the repair shows only in the status note, and no alert is queued.
  if (!pass.startup) pass.deferred.emplace_back("", SystemAlertCall{kind, "warn", title, summary, std::move(hits)});
}

void Upkeep::writeBack(Pass& pass) {
  const config::UserInfo& person = pass.cfg.User;
  std::set<std::string> retired;
  auto saved = config::UpdateState([&](config::State& st) -> Status {  // the next pass tries again
    // Emptied at the start so that a run of the callback lists only its own retirements; the list
    // reaches the pass only after a successful save.
    retired.clear();
    for (const auto& [fileID, path] : pass.former) st.KeepFormerID(fileID, path);
    for (const auto& [id, read] : pass.read) {
      auto it = st.Baits.find(id);
      // A bait removed, replanted or given another status since it was read is left to whoever
      // changed it.
      if (it == st.Baits.end() || !sameRecord(it->second, read)) continue;
      // The lookup can't fail: the keys of pass.read come from this map, and the pass erases
      // nothing from it.
      const auto& mine = pass.work.Baits.at(id);
      config::BaitState& stored = it->second;
      if (std::ranges::find(pass.toRetire, id) != pass.toRetire.end()) {
        (void)baits::Retire(st, id, kRetiredForApp, st.OwnerOf(&stored, person), pass.at);  // ids not needed
        retired.insert(id);
        continue;
      }
      // Copies single fields instead of the whole record, so changes by others to the remaining
      // fields survive.
      stored.Status = mine.Status;
      stored.StatusNote = mine.StatusNote;
      stored.LastCheck = mine.LastCheck;
      if (pass.blended.contains(id)) {
        stored.Files = mine.Files;
        stored.CreatedDirs = mine.CreatedDirs;
      }
    }
    // Drops frozen processes that have ended. The creation time is compared along with the PID
    // because Windows reuses PIDs.
    std::erase_if(st.Frozen, [&](const config::FrozenProcess& f) {
      return !(o.alive ? o.alive(f.PID, f.CreateTime) : procinfo::Alive(f.PID, f.CreateTime));
    });
    // Fills in a persona only where none is stored, so one saved by another writer meanwhile is
    // not replaced.
    if (st.Persona.empty()) st.Persona = pass.gen.Persona();
    return {};
  });
  if (saved) pass.retired = std::move(retired);
}

void Upkeep::appendOwnItems(Pass& pass) {
  const config::UserInfo& person = pass.cfg.User;
  auto add = pass.append();
  // With no baits counted this reads "0 of 0 healthy" and passes.
  add("Baits", pass.healthy == pass.counted, fmt::format("{} of {} healthy", pass.healthy, pass.counted));
  if (auto names = baits::WaitingNames(&pass.work); !names.empty()) {
    auto w = waitingHealth(pass.work, person);
    add("Baits waiting", w.ok,
        fmt::format("{} not planted yet ({}): {}", names.size(), str::Join(names, ", "), w.text));
  }
  if (pass.cfg.InstantFreeze) {
    GuardCounts g = o.guardCounts ? o.guardCounts() : GuardCounts{};
    if (!g.Problem.empty())
      add("Instant freeze", false, fmt::format("on, but guarding nothing: {}", g.Problem));
    else
      add("Instant freeze", g.Guarded > 0, fmt::format("on, guarding {} of {} bait files", g.Armed, g.Guarded));
  } else {
    add("Instant freeze", true, "off");
  }
  if (pass.cfg.CleanRecent) {
    // Loads the state again rather than using the working copy, so the index reflects what was
    // really saved, retirements included.
    if (auto st = config::LoadState()) {
      auto gone = baits::CleanRecent(baits::Index(*st), person);
      if (!gone.empty()) logf(fmt::format("removed {} Recent-files shortcut(s) to baits", gone.size()));
    }
  }
  // An unset callback is turned into an error, so a guard that isn't running shows as a failed
  // item instead of being left out.
  auto net = o.networkStatus ? o.networkStatus() : Result<NetworkStatus>(Fail("the network guard is not running"));
  if (!net) {
    add("Network guard", false, net.error().message());
  } else if (net->Isolated) {
    // Isolation is reported as healthy, because it is a state the guard can be in and not a fault;
    // the text says how to end it.
    std::string how = o.hint ? o.hint("Settings > Upkeep, Let go of everything", "veq release") : "`veq release`";
    add("Network guard", true, "PC is ISOLATED (when it's safe, reconnect it " + how + ")");
  } else {
    add("Network guard", true, fmt::format("ready ({} active rules)", net->Rules));
  }
  if (pass.cfg.MinerTrap && o.minerHealth) o.minerHealth(add);
  if (pass.cfg.RazAriraz.On && o.razArirazHealth) o.razArirazHealth(add);
  if (o.undoHealth) o.undoHealth(add);
  if (o.clientHealth) o.clientHealth(pass.cfg, add);
}

// ---- waiting baits ----

bool Upkeep::MayPlantWaiting() {
  return !(o.folderAccessBlocks ? o.folderAccessBlocks() : baits::FolderAccessBlocks(baits::ServiceExe()));
}

bool Upkeep::PlantWaiting() {
  // Held for the whole call, so two callers can't plant the same waiting baits at once.
  std::lock_guard one(plantMu);
  auto cfg = settings();
  if (!cfg) return false;
  auto sec = secrets();
  auto st = config::LoadState();
  // Leaves early without opening the state for writing when nothing waits or folder access still
  // blocks planting.
  if (!st || st->Waiting.empty() || !MayPlantWaiting()) return false;
  baits::WaitingPlanted got;
  auto saved = config::UpdateState([&](config::State& state) -> Status {
    baits::Gen gen = baits::GenFromPersona(state.Persona);
    // Saved in the same update as the baits, so later repairs generate from the same persona these
    // files were made with.
    state.Persona = gen.Persona();
    if (sec)
      for (const auto& t : sec->Canary.Tokens) gen.Canary[t.Kind] = t.Data;
    got = baits::PlantWaiting(state, *cfg, gen, now(), removeWaits());
    return {};
  });
  if (!saved) {
    // the journal still names what was made, so the next planting takes it away
    logf(fmt::format("planting the baits that waited: {}", saved.error().message()));
    return false;
  }
  // Committed only once the state is saved; until then the journal is the only record of the new
  // files.
  if (!got.Journal.empty()) baits::PlantingJournal().Committed(got.Journal);
  for (const auto& f : got.Failures) logf(fmt::format("a bait that waited for {} wasn't planted: {}", "Windows", f));
  // False means nothing new was planted, so there is no reload and healthCheck keeps the settings
  // it has.
  if (got.Planted.empty()) return false;
  logf(fmt::format("planted the baits {} didn't let setup make: {}", "Windows", str::Join(got.Planted, ", ")));
  // A failed reload is only logged: the baits are already planted and saved, so the caller is
  // still told true.
  if (auto s = reload(); !s) logf(fmt::format("reload after planting waiting baits: {}", s.error().message()));
  return true;
}

}  // namespace veq::service
