// The uninstall list: every change the system made to Windows taken back out, then the program
// files and the data.
#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "baits/folders.h"
#include "baits/locations.h"
#include "baits/plant.h"
#include "baits/waiting.h"
#include "base/strings.h"
#include "config/state.h"
#include "install/app.h"
#include "install/internal.h"
#include "install/programfiles.h"
#include "install/steps.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/console.h"
#include "platform/detached.h"
#include "platform/fs.h"
#include "platform/movefile.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "winsec/winsec.h"

namespace veq::install {

namespace {

// One instance serves the whole list, so what an early step learns reaches a later one: razWasOn
// is set while stopping the service and read when RazAriraz is taken out.
struct Shared {
  Neighbours n;
  bool purge = false;
  bool razWasOn = false;
};

// Settings that can't be loaded give a blank person instead of an error, so the uninstall can go
// on; removeBaits checks for the empty profile this leaves.
config::UserInfo protectedPerson() {
  auto cfg = config::LoadConfig();
  return cfg ? cfg->User : config::UserInfo{};
}

// The audit rule taken off each folder as its owner; missing folders count neither way.
Result<std::string> clearRules(const std::vector<std::string>& folders,
                               const std::function<config::UserInfo(std::string_view folder)>& ownerOf,
                               const std::function<Status(std::string_view)>& clear) {
  // A failure doesn't stop the loop; the first one is kept for the message. With one folder
  // cleared, one missing and one denied, the error reads "1 folder(s) done, 1 not: " followed by
  // the denied folder and its reason.
  int done = 0, notDone = 0;
  std::optional<Error> first;
  for (const auto& folder : folders) {
    auto st = baits::OnHeldDir(folder, clear, ownerOf(folder));
    if (st) {
      ++done;
    } else if (!Is(st.error(), codes::kFileNotFound) && !Is(st.error(), codes::kPathNotFound)) {
      ++notDone;
      if (!first) first = st.error().Wrap(folder);
    }
  }
  if (first) return Fail(first->WithMessage(fmt::format("{} folder(s) done, {} not: {}", done, notDone, first->message())));
  return fmt::format("{} folder(s)", done);
}

// Takes out each recorded bait, then the folders made for them, inside one state update. A bait
// that can't be removed doesn't fail the step: it is named in the returned words, and only a
// failed state update is an error.
Result<std::string> removeBaits() {
  const config::UserInfo person = protectedPerson();
  int removed = 0;
  std::vector<std::string> left;
  bool refused = false;
  Status st = config::UpdateState([&](config::State& state) -> Status {
    (void)people::FillOwners(state, person);  // a new owner only tells whose folders to use
    // The ids are copied because the loop below erases from the map, and because they need an
    // order of their own.
    std::vector<std::string> ids;
    for (const auto& [id, b] : state.Baits) ids.push_back(id);
    // Baits that live inside others go first, so their hosts go empty.
    std::stable_partition(ids.begin(), ids.end(), [](const std::string& id) {
      // An id the catalog doesn't know stays in the second group, with the baits that need no
      // host.
      auto [entry, known] = baits::ByID(id);
      return known && !entry.RequiresAny.empty();
    });
    // Created folders are gathered per owner and removed after the bait loop, so a folder that
    // held several baits has had each of them tried first.
    std::map<std::string, std::vector<std::string>> dirs;
    std::map<std::string, config::UserInfo> owners;
    for (const auto& id : ids) {
      auto& bait = state.Baits.at(id);
      config::UserInfo owner = state.OwnerOf(&bait, person);
      // Copied now, since the bait's entry is erased at the end of this pass.
      auto& list = dirs[owner.SID];
      list.insert(list.end(), bait.CreatedDirs.begin(), bait.CreatedDirs.end());
      owners[owner.SID] = owner;
      if (auto r = baits::Remove(bait, owner); !r) {
        left.push_back(fmt::format("{} ({})", bait.Name, r.error().message()));
        // One refusal is enough to keep the hint about leftovers off the final message.
        refused |= baits::Refused(r.error());
      } else {
        ++removed;
      }
      // The entry goes whether or not the removal worked; a leftover is from here on known only by
      // the words in the result.
      state.Baits.erase(id);
    }
    for (auto& [sid, list] : dirs) {
      const config::UserInfo& owner = owners[sid];
      // Without a profile folder for the protected person there is no place to act as that owner,
      // so that group is passed over; other owners' folders are still handled.
      if (sid == person.SID && person.Profile.empty()) continue;
      baits::RemoveCreatedDirs(list, owner);
    }
    state.Waiting.clear();
    return {};
  });
  if (!st) return Fail(st.error());
  std::string out = removedWords(removed, left);
  if (!left.empty() && !refused) out += baits::LeftBehindHint(platform::ExecutablePath().value_or(""));
  return out;
}

// Puts back the audit setting recorded in the state. With no readable state or no recorded value,
// Windows is left alone and the step still succeeds. A recorded 0 is a real value and is written
// back.
Result<std::string> restoreAudit() {
  auto st = config::LoadState();
  if (!st || !st->AuditOriginal) return std::string("left as is");
  if (auto s = winsec::SetFileSystemAudit(*st->AuditOriginal); !s) return Fail(s.error());
  return std::string();
}

// These folders are all cleared as the protected person, unlike clientRules, which works out an
// owner for each folder.
Result<std::string> recorderRules() {
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  const config::UserInfo person = protectedPerson();
  return clearRules(
      st->RecorderDirs, [&](std::string_view) { return person; },
      [](std::string_view p) { return winsec::ClearRecorderAudit(p); });
}

// Each folder was recorded with a SID, but clearing needs a full user record. DirOwner picks one
// using that SID and the candidates: the person in the settings, if they load, and the recorded
// bait owners.
Result<std::string> clientRules() {
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  std::vector<config::UserInfo> candidates;
  if (auto cfg = config::LoadConfig()) candidates.push_back(cfg->User);
  for (const auto& [sid, u] : st->BaitOwners) candidates.push_back(u);
  std::vector<std::string> folders;
  std::map<std::string, std::string> sidOf;
  for (const auto& d : st->ClientDirs) {
    folders.push_back(d.Path);
    sidOf[d.Path] = d.SID;
  }
  // The lambdas borrow sidOf and candidates by reference, which holds because clearRules calls
  // them before it returns.
  return clearRules(
      folders, [&](std::string_view f) { return baits::DirOwner(f, sidOf[std::string(f)], candidates); },
      [](std::string_view p) { return winsec::ClearClientAudit(p); });
}

// A purge deletes the whole data folder and fails if it can't. Otherwise named files are removed
// one by one, so alerts, evidence and the log stay. This takes the settings and state with it, so
// steps that read them have to run earlier.
Result<std::string> cleanUp(bool purge) {
  const std::string data = paths::DataDir();
  if (purge) {
    if (auto st = platform::RemoveAll(data); !st) return Fail(st.error());
    return std::string("everything deleted");
  }
  for (const std::string& f :
       {paths::ConfigFile(), paths::StateFile(), paths::SecretsFile(), paths::TestFile(), paths::ClipboardTestFile(),
        paths::PublicStatusFile(), paths::AppWelcomedFile(), paths::TourFile(), paths::WhatsNewFile(),
        paths::StateFile() + ".bak"})
    (void)platform::RemoveFile(f);  // what can't go stays; the next install sets it aside or over
  // Damaged state copies carry a varying suffix, such as state.json.damaged-20260101-000000, so
  // they are found by prefix in a listing.
  if (auto names = platform::ReadDir(data))
    for (const auto& e : *names)
      if (e.name.starts_with("state.json.damaged-")) (void)platform::RemoveFile(data + "\\" + e.name);
  return "kept alert history in " + data;
}

// Every path under the folder, a folder before what it holds.
void walk(const std::string& folder, std::vector<std::string>& out) {
  // The folder is listed even when its contents can't be read. Links are listed but not entered,
  // as what they point to may lie outside the folder and must not be deleted with it.
  out.push_back(folder);
  auto entries = platform::ReadDir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string p = folder + "\\" + e.name;
    if (e.isDir && !e.isLink) walk(p, out);
    else out.push_back(p);
  }
}

// Ends the process only when the pid still names the one listed: by handle, never a bare pid.
void endProcess(std::uint32_t pid, std::int64_t createTime) {
  // The open handle keeps the pid from being reused between the check and the kill. A process that
  // has gone, or can't be opened, is skipped without a word.
  auto h = platform::OpenProcess(platform::kProcessTerminate | platform::kProcessQueryLimitedInformation, pid);
  if (!h) return;
  auto ct = platform::GetProcessCreationTime(*h);
  if (!ct || *ct != createTime) return;
  (void)platform::TerminateProcess(*h, procinfo::kKillExitCode);
}

// True while the pid still belongs to the process with this creation time and that process hasn't
// exited.
bool running(std::uint32_t pid, std::int64_t createTime) {
  auto h = platform::OpenProcess(platform::kProcessQueryLimitedInformation, pid);
  if (!h) return false;
  auto ct = platform::GetProcessCreationTime(*h);
  if (!ct || *ct != createTime) return false;
  // Windows lets an ended process be opened as long as someone holds a handle to it, so opening it
  // and matching its time is not enough; the exit code settles it.
  auto code = platform::GetExitCodeProcess(*h);
  return code && *code == platform::kStillActive;
}

using Action = std::function<Result<std::string>(Shared&)>;
// Wraps an action as a list step. Each step holds its own reference to the shared data, so that
// data lives until the last step is gone, even after the function that built the list returns.
// Progress isn't reported by these steps.
Step step(const std::shared_ptr<Shared>& s, std::string name, bool soft, Action act) {
  return Step{std::move(name), [s, act = std::move(act)](const ProgressFn&) { return act(*s); }, soft};
}

// Fits a plain status to the steps' result type; success carries the detail, empty by default.
Result<std::string> fromStatus(const Status& st, std::string_view detail = "") {
  if (!st) return Fail(st.error());
  return std::string(detail);
}

}  // namespace

// For two leftovers and three removals the text is "3 removed; left behind (fake data, safe to
// delete yourself): first; second".
std::string removedWords(int removed, const std::vector<std::string>& leftBehind) {
  std::string out = fmt::format("{} removed", removed);
  if (!leftBehind.empty())
    out += "; left behind (fake data, safe to delete yourself): " + str::Join(leftBehind, "; ");
  return out;
}

// Windows won't delete a program file while it runs, so a detached copy of this program is started
// to do it. It gets this process's pid and creation time, which together name the process to wait
// for even if the pid is reused.
Status deleteDirAfterExit(std::string_view folder) {
  // Checked before anything is started, so a refused path has no side effects.
  if (folder.find_first_of("\"%&|<>^") != std::string_view::npos)
    return Failf("not deleting {}: unexpected characters in the path", folder);
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error().Wrap("find the own program"));
  const std::uint32_t self = platform::CurrentProcessId();
  auto ct = procinfo::CreateTime(self);
  if (!ct) return Fail(ct.error().Wrap("find the own start time"));
  // The folder goes to our own helper as one argument: no command interpreter reads it.
  return platform::StartDetached(*exe, {"delete-after-exit", std::to_string(self), std::to_string(*ct),
                                        std::string(folder)});
}

// Polls up to the given number of tries, sleeping after each one that doesn't finish, so 3 tries
// at 1 ms wait at least 3 ms before giving up. Nothing is deleted while the process runs. Whether
// the folder still exists, not what the delete call returned, decides success.
Status DeleteWhenFree(std::string_view folder, std::uint32_t pid, std::int64_t createTime, int tries,
                      std::chrono::milliseconds every) {
  for (int i = 0; i < tries; ++i) {
    if (!running(pid, createTime)) {
      (void)platform::RemoveAll(folder);  // a file still in use is tried again
      if (!platform::Exists(folder)) {
        (void)platform::ForgetDoneDeletes(folder);  // an entry left is a no-op at the next start
        return {};
      }
    }
    std::this_thread::sleep_for(every);
  }
  return Failf("{} is still there", folder);
}

// Takes one of three ways: hand the folder to a helper when this program runs from inside it,
// delete it now after ending the programs that run from it, or queue what remains for the next
// restart.
Result<std::string> deleteProgramFiles() {
  const std::string dir = paths::InstallDir();
  const std::string exe = platform::ExecutablePath().value_or("");
  if (paths::Under(exe, dir)) {
    if (auto st = deleteDirAfterExit(dir); !st) return Fail(st.error());
    return std::string("finishes after this window closes");
  }
  const std::uint32_t self = platform::CurrentProcessId();
  const auto spared = sparedApp();
  // Without a process list nothing is ended, but the delete below is still tried.
  if (auto snap = procinfo::Snapshot()) {
    for (const auto& [pid, e] : *snap) {
      // This process and the spared app are left running. The app is matched by pid and creation
      // time, so another process that took over its pid isn't spared.
      if (pid == self || (spared && spared->PID == pid && spared->CreateTime == e.CreateTime)) continue;
      auto image = procinfo::ImagePath(pid);
      // Only programs whose image lies under the install folder are ended; one whose path can't be
      // read is left alone.
      if (!image || !paths::Under(*image, dir)) continue;
      endProcess(pid, e.CreateTime);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets ended programs let go of their files
  }
  if (platform::RemoveAll(dir)) {
    // Files an earlier copy left for the next start are gone with the folder: their entries go too.
    if (auto st = platform::ForgetDoneDeletes(dir); !st)
      return "the restart's list still names deleted files (" + st.error().message() + ")";
    return std::string();
  }
  // A partial delete may already have happened, so the walk lists what is there now.
  std::vector<std::string> all;
  walk(dir, all);
  // The restart works through its list in order and can remove a folder only once it is empty.
  // Walked order is dir, dir\a, dir\a\x; reversed, x goes first and dir last.
  for (auto it = all.rbegin(); it != all.rend(); ++it) ScheduleDelete(*it);
  return std::string("some files were in use; they'll be deleted at the next restart");
}

std::vector<Step> UninstallSteps(bool purge) { return UninstallSteps(purge, SystemNeighbours()); }

// Only builds the list: nothing on the machine changes until a step is run. The order matters. The
// service goes first, steps that need the settings or state come in between, and the data cleanup
// that deletes both comes last.
std::vector<Step> UninstallSteps(bool purge, const Neighbours& n) {
  auto s = std::make_shared<Shared>();
  s->n = n;
  s->purge = purge;
  std::vector<Step> out;
  out.push_back(step(s, "Stopping and removing the service", false, [](Shared& sh) -> Result<std::string> {
    auto cfg = config::LoadConfig();
    // Read here for the RazAriraz step, which needs to know the setting even if the filter itself
    // is already gone.
    sh.razWasOn = cfg && cfg->RazAriraz.On;
    return fromStatus(sh.n.deleteService());
  }));
  out.push_back(step(s, "Removing the \"VEQ isn't running\" warning", true,
                     [](Shared& sh) { return fromStatus(sh.n.removeWarning()); }));
  out.push_back(step(s, "Removing the miner trap", false, [](Shared& sh) -> Result<std::string> {
    auto r = sh.n.removeMinerRules();
    // A true err means success, so this is the case of no rules found and no failure.
    if (r.n == 0 && r.err) return std::string("it wasn't on");
    if (!r.err) return Fail(r.err.error().Wrap("mining pools' names resolve normally again"));
    return std::string("mining pools' names resolve normally again");
  }));
  out.push_back(step(s, "Taking RazAriraz out", false, [](Shared& sh) -> Result<std::string> {
    auto r = sh.n.disengageFilter();
    // The block lists go whatever the filter reported, before any failure is returned.
    sh.n.removeBlockLists();
    // "It wasn't on" needs three things at once: no change made, off in the settings, and no
    // error. If the settings had it on but its rule was already gone, the user still hears that
    // lookups go straight again.
    if (!(r.changed || sh.razWasOn || !r.err)) return std::string("it wasn't on");
    if (!r.err) return Fail(r.err.error().Wrap("name lookups go straight to your DNS servers again"));
    return std::string("name lookups go straight to your DNS servers again");
  }));
  out.push_back(step(s, "Deleting VEQ's ransomware-undo copies", true, [](Shared& sh) -> Result<std::string> {
    // A machine without support is a success with nothing to say, and the undo code isn't called.
    if (!sh.n.undoSupported()) return std::string();
    return sh.n.turnOffUndo();
  }));
  out.push_back(step(s, "Releasing frozen processes and network blocks", true, [](Shared& sh) -> Result<std::string> {
    auto r = sh.n.releaseAll();
    // A failure of the release as a whole ends the step here, with the filters left in place;
    // failures of single items are reported only after the filters are removed.
    if (!r.err) return Fail(r.err.error());
    sh.n.removeFilters();
    // A release that left something held is a warning, never shown as done.
    if (!r.errors.empty()) return Fail(Error(str::Join(r.errors, "; ")));
    return str::Join(r.done, "; ");
  }));
  out.push_back(step(s, "Removing baits", false, [](Shared&) { return removeBaits(); }));
  out.push_back(step(s, "Restoring Windows audit settings", true, [](Shared&) { return restoreAudit(); }));
  out.push_back(step(s, "Removing the flight recorder's audit rules", true, [](Shared&) { return recorderRules(); }));
  out.push_back(step(s, "Removing the Defender watch's audit rules", true,
                     [](Shared& sh) { return sh.n.removeDefenderWatch(); }));
  out.push_back(step(s, "Removing the Discord watch's audit rules", true, [](Shared&) { return clientRules(); }));
  out.push_back(step(s, "Removing the admin prompt traps", true,
                     [](Shared& sh) { return fromStatus(sh.n.removeElevationTraps()); }));
  out.push_back(step(s, "Removing from PATH", true,
                     [](Shared&) { return fromStatus(RemoveFromPath(paths::InstallDir())); }));
  // The app's own steps are placed before the program files are deleted.
  for (auto& app : appUninstallSteps()) out.push_back(std::move(app));
  out.push_back(step(s, "Deleting program files", true, [](Shared&) { return deleteProgramFiles(); }));
  out.push_back(step(s, "Cleaning up data", false, [](Shared& sh) { return cleanUp(sh.purge); }));
  return out;
}

}  // namespace veq::install
