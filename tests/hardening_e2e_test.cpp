// The service against what the person can do, end to end with the built veq: a bait place taken
// before the demo plants, the data folder read as the person, the service killed again and again
// while the person's programs open baits, a full disk during a catch, links swapped in on a bait's
// way, and everything under the machine root read and locked by the person while the service runs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "baits/availability.h"
#include "baits/catalog.h"
#include "config/config.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/folder_opens.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/open_folder.h"
#include "platform/testing/small_disk.h"
#include "procinfo/procinfo.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr std::uint32_t kPersonUid = 1000;

// The state letter of a process ('D' while it waits in the kernel, 'T' stopped); ' ' when gone.
char stateOf(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? ' ' : text[close + 2];
}

class Hardening : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "the person's programs, fanotify and mounts need root";
  }

  // Moves the test onto a machine root of its own at `host` (a small disk, say).
  void UseMachineAt(const std::string& host) {
    ASSERT_TRUE(platform::SetEnvironmentVariable("VEQ_MACHINE_ROOT", host));
    platform::ResetMachineCache();
    ASSERT_TRUE(platform::EnsureMachine());
  }

  // The person of the machine and the recommended settings for her, saved.
  config::Config person(bool instantFreeze) {
    fs::permissions(platform::MachineRoot(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    auto a = AddPerson("alex", kPersonUid);
    auto who = people::Lookup(a.sid.str());
    EXPECT_THAT(who, IsOk());
    config::Config cfg = install::RecommendedSettings(*who);
    cfg.InstantFreeze = instantFreeze;
    EXPECT_TRUE(config::SaveConfig(cfg));
    return cfg;
  }

  // Plants the baits as setup does; the audited bait files.
  std::vector<std::string> plant(const config::Config& cfg) {
    auto said = install::SyncBaits(cfg);
    EXPECT_THAT(said, IsOk());
    EXPECT_TRUE(winsec::EnsureFileSystemAudit());
    return auditedFiles();
  }
  static std::vector<std::string> auditedFiles() {
    std::vector<std::string> files;
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    if (st)
      for (const auto& [id, b] : st->Baits)
        for (const auto& f : b.Files)
          if (f.Audit && b.Status != "retired") files.push_back(f.Path);
    return files;
  }

  // The person's program, a copy of the test child of this test alone (a service freezes the other
  // running copies of an unsigned reader), reading the bait once told to.
  std::unique_ptr<ChildProcess> reader(const std::string& bait) {
    if (program_.empty()) {
      program_ = programs_.host() + "/reader";
      fs::copy_file(VEQ_PROC_CHILD, program_);
      fs::permissions(program_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::group_exec);
    }
    auto c = std::make_unique<ChildProcess>();
    EXPECT_TRUE(c->Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", program_, "opener",
                          Host(bait)}));
    EXPECT_TRUE(c->ReadLine());
    return c;
  }

  // Runs a shell script as the person, or as root (argument $1 on: args); what it printed, once it
  // ended.
  static std::string asPerson(const std::string& script, const std::vector<std::string>& args = {}) {
    return shell({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"}, script, args);
  }
  static std::string asRoot(const std::string& script, const std::vector<std::string>& args = {}) {
    return shell({}, script, args);
  }
  static std::string shell(std::vector<std::string> argv, const std::string& script, const std::vector<std::string>& args) {
    for (const char* a : {"/bin/sh", "-c"}) argv.push_back(a);
    argv.push_back(script);
    argv.push_back("sh");
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess c;
    if (!c.Start(argv)) return "(did not start)";
    std::string out;
    for (auto line = c.ReadLine(60s); line; line = c.ReadLine(60s)) out += *line + "\n";
    (void)c.Wait(60s);
    return out;
  }
  // A reader of the host file run as the account, from a copy of the test child of its own.
  std::unique_ptr<ChildProcess> readerAs(std::uint32_t uid, const std::string& hostFile, int copy) {
    const std::string program = programs_.host() + "/reader" + std::to_string(copy);
    if (!fs::exists(program)) {
      fs::copy_file(VEQ_PROC_CHILD, program);
      fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::group_exec);
    }
    auto c = std::make_unique<ChildProcess>();
    const std::string id = std::to_string(uid);
    EXPECT_TRUE(c->Start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program, "opener",
                          hostFile}));
    EXPECT_TRUE(c->ReadLine());
    return c;
  }
  // Runs a shell command as the person; whether it succeeded.
  static bool personRuns(const std::string& command) {
    ChildProcess sh;
    if (!sh.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sh", "-c", command}))
      return false;
    return sh.Wait(30s) == 0;
  }

  std::unique_ptr<ChildProcess> service() {
    auto s = std::make_unique<ChildProcess>();
    EXPECT_TRUE(s->Start({VEQ_BINARY, "service", "run", "--console"}));
    return s;
  }

  static std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Waits for the service's n-th start to listen for bait accesses.
  static bool listening(std::size_t n) {
    return WaitFor([&] { return count(logText(), "watching Security log for bait access") >= n; }, 60s);
  }
  static std::optional<alerts::Alert> alertOf(std::uint32_t pid) {
    auto list = alerts::List(20);
    if (list)
      for (const auto& a : *list)
        if (a.Process && a.Process->PID == pid) return a;
    return std::nullopt;
  }
  // The alerts on record with their processes, for a failure's message.
  static std::string alertsText() {
    auto list = alerts::List(20);
    if (!list) return "alerts: " + list.error().message() + "\n";
    std::string out = fmt::format("{} alert(s):\n", list->size());
    for (const auto& a : *list)
      out += fmt::format("  {} pid {} {}\n", a.ID, a.Process ? std::to_string(a.Process->PID) : "-", a.Title);
    return out;
  }

 private:
  testing::OpenFolder programs_;
  std::string program_;
};

// The demo plants what it can and names the place it left because something was there; then
// nothing in the data folder, made before the claim or after it, is readable by the person, while
// the public status file is.
TEST_F(Hardening, TheDemoPlantsWhatItCanAndThePersonReadsNothingOfTheDataFolder) {
  config::Config cfg = person(false);
  ASSERT_FALSE(cfg.Baits.empty());
  auto entry = baits::SpecFor(cfg.Baits[0].ID, cfg.Baits[0].Path);
  ASSERT_TRUE(entry && entry->Files);
  const std::string taken = entry->Files(cfg.User).at(0).Path;
  ASSERT_TRUE(platform::MkdirAll(taken.substr(0, taken.find_last_of('\\'))));
  ASSERT_TRUE(platform::WriteFile(taken, "alex's own notes"));

  ChildProcess demo;
  ASSERT_TRUE(demo.Start({VEQ_BINARY, "demo"}));
  std::string said;
  for (auto line = demo.ReadLine(60s); line; line = demo.ReadLine(60s)) {
    said += *line + "\n";
    if (line->starts_with("Try it from another terminal")) break;
  }
  EXPECT_NE(said.find("Not every bait was planted"), std::string::npos) << said;
  EXPECT_NE(said.find(taken + " is already there"), std::string::npos) << said;
  ASSERT_NE(said.find("Try it from another terminal"), std::string::npos) << said << logText();
  EXPECT_EQ(*platform::ReadFile(taken), "alex's own notes");
  ASSERT_TRUE(listening(1)) << logText();

  // A catch, so that the alerts folder holds one.
  auto files = auditedFiles();
  ASSERT_FALSE(files.empty());
  auto r = reader(files.back());
  ASSERT_TRUE(r->WriteLine("read"));
  ASSERT_TRUE(WaitFor([&] { return alertOf(r->pid()).has_value(); }, 60s))
      << "reader " << r->pid() << "; " << alertsText() << logText();

  const std::string data = Host(paths::DataDir()), pub = Host(paths::PublicDir());
  std::vector<std::string> looked;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string p = e.path().string();
    if (p == pub || p.starts_with(pub + "/")) continue;
    looked.push_back(p.substr(data.size()));
    EXPECT_FALSE(testing::ReadableAs(kPersonUid, p)) << p;
  }
  for (const std::string want : {"/config.json", "/state.json", "/state.json.bak", "/service.log", "/alerts"})
    EXPECT_NE(std::find(looked.begin(), looked.end(), want), looked.end()) << want;
  EXPECT_TRUE(std::any_of(looked.begin(), looked.end(), [](const std::string& p) { return p.starts_with("/alerts/"); }));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(pub + "/status.json"); }, 60s));
  EXPECT_TRUE(testing::ReadableAs(kPersonUid, pub + "/status.json"));
}

// The service killed 40 times while the person's programs open its guarded baits: afterwards no
// program waits in the kernel for an answer, and a fresh reader of a bait is held by nobody.
TEST_F(Hardening, AKilledServiceLeavesNoReaderHanging) {
  // A few baits are enough, and every start of the service is quicker for it.
  config::Config cfg = person(true);
  cfg.Baits.resize(std::min<std::size_t>(cfg.Baits.size(), 3));
  ASSERT_TRUE(config::SaveConfig(cfg));
  auto files = plant(cfg);
  ASSERT_GE(files.size(), 3u);
  for (std::size_t round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto svc = service();
    ASSERT_TRUE(listening(round + 1)) << logText();
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (std::size_t i = 0; i < 4; ++i) {
      readers.push_back(reader(files[(round + i) % files.size()]));
      ASSERT_TRUE(readers.back()->WriteLine("read"));
    }
    // The kill comes at a different moment each round (not a wait for anything): among the opens,
    // the freezes, the alerts and the popups they start.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 * (round % 10)));
    svc->KillGroup();
    for (const auto& r : readers)
      EXPECT_TRUE(WaitFor([&] { return stateOf(r->pid()) != 'D'; }, 20s))
          << "reader " << r->pid() << " still waits for an answer from the dead service";
  }
  auto fresh = reader(files[0]);
  ASSERT_TRUE(fresh->WriteLine("read"));
  auto line = fresh->ReadLine(20s);
  ASSERT_TRUE(line && line->starts_with("read ")) << line.value_or("(nothing: the open is held)");
}

// The person swaps each folder on a bait's way for a link to another account's folder, and to a
// root-only folder, each holding a file of the bait's name where the bait would be, while the
// service runs: the service says it can't guard the bait there, and the other account's and
// root's own readers of those files are neither held nor frozen, alerted on or blocked, and no
// folder there is listed.
TEST_F(Hardening, ALinkOnABaitsWayNeverTakesTheGuardOutOfThePersonsFolder) {
  config::Config cfg = person(true);
  const std::string profile = cfg.User.Profile;
  // The bait whose audited file lies the fewest folders (two at least) below the profile.
  std::optional<config::BaitConfig> chosen;
  std::string bait;
  std::vector<std::string> parts;
  for (const auto& b : cfg.Baits) {
    auto entry = baits::SpecFor(b.ID, b.Path);
    if (!entry || !entry->Files) continue;
    for (const auto& f : entry->Files(cfg.User)) {
      if (!f.Audit || !f.Path.starts_with(profile + "\\")) continue;
      std::vector<std::string> p;
      std::string rest = f.Path.substr(profile.size() + 1);
      for (std::size_t at = 0, cut; at <= rest.size(); at = cut + 1) {
        cut = std::min(rest.find('\\', at), rest.size());
        p.push_back(rest.substr(at, cut - at));
      }
      if (p.size() >= 3 && (!chosen || p.size() < parts.size())) {
        chosen = b;
        bait = f.Path;
        parts = p;
      }
      break;
    }
  }
  ASSERT_TRUE(chosen) << "no bait two folders deep";
  cfg.Baits = {*chosen};
  ASSERT_TRUE(config::SaveConfig(cfg));
  auto files = plant(cfg);
  ASSERT_NE(std::find(files.begin(), files.end(), bait), files.end()) << bait;

  // The same folders and a file of the bait's name, private, below another account's profile and
  // below a root-only folder.
  AddPerson("sam", 1001);
  struct Target {
    std::string name;
    std::string base;  // host folder
    std::uint32_t uid;
  };
  const Target targets[] = {{"another account's folder", Host("C:\\Users\\sam"), 1001},
                            {"a root-only folder", Host("C:\\ProgramData") + "/Vault", 0}};
  std::vector<std::string> watched;
  for (const auto& t : targets) {
    std::string at = t.base;
    fs::create_directories(at);
    for (std::size_t i = 0; i <= parts.size(); ++i) {
      fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace);
      ASSERT_TRUE(testing::HostChown(at, t.uid)) << at;
      watched.push_back(at);
      if (i + 1 == parts.size()) break;
      at += "/" + parts[i];
      fs::create_directories(at);
    }
    const std::string file = at + "/" + parts.back();
    std::ofstream(file) << "their own";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    ASSERT_TRUE(testing::HostChown(file, t.uid));
  }
  testing::FolderOpens opens(watched);
  ASSERT_TRUE(opens.ok());

  const std::string hostBait = Host(bait);
  std::size_t starts = 0;
  int copy = 0;
  for (std::size_t depth = 0; depth + 1 < parts.size(); ++depth) {
    std::string rel;
    for (std::size_t i = 0; i <= depth; ++i) rel += "/" + parts[i];
    const std::string folder = Host(profile) + rel;
    for (const auto& t : targets) {
      SCOPED_TRACE(folder + " to " + t.name);
      // What an earlier round's health pass noted about the link goes, so that only this round's
      // look can note it again.
      ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
        st.Baits.at(chosen->ID).StatusNote.clear();
        return {};
      }));
      // The bait moved aside and its folder swapped for a link, then the service started: its guard
      // and its health pass meet the link.
      ASSERT_TRUE(personRuns(fmt::format("mv '{0}' '{0}.aside' && mv '{1}' '{1}.real' && ln -s '{2}' '{1}'", hostBait,
                                       folder, t.base + rel)));
      auto svc = service();
      ASSERT_TRUE(listening(++starts)) << logText();
      // The health pass found the link; the guard never had the path (or refused it).
      ASSERT_TRUE(WaitFor(
          [&] {
            auto now = config::LoadState();
            return now && now->Baits.contains(chosen->ID) &&
                   now->Baits.at(chosen->ID).StatusNote.find("through a link") != std::string::npos;
          },
          60s))
          << logText();

      auto r = readerAs(t.uid, t.base + rel + Host(bait).substr(folder.size()), ++copy);
      ASSERT_TRUE(r->WriteLine("read"));
      auto line = r->ReadLine(20s);
      EXPECT_TRUE(line && line->starts_with("read ")) << line.value_or("(nothing: the open is held)");
      EXPECT_NE(stateOf(r->pid()), 'T');
      EXPECT_FALSE(alertOf(r->pid()));
      svc->KillGroup();
      ASSERT_TRUE(personRuns(fmt::format("rm '{1}' && mv '{1}.real' '{1}' && mv '{0}.aside' '{0}'", hostBait, folder)));
    }
  }
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Frozen.empty());
  EXPECT_TRUE(st->Blocked.empty());
  EXPECT_EQ(opens.Opened(), std::vector<std::string>{}) << "listed through the person's link";
}

// A disk that fills up during a catch: the alert and the frozen reader's record are kept by the
// service and saved once there is room again, and the reader stays held on record meanwhile.
TEST_F(Hardening, AFullDiskDuringACatchLosesNeitherTheAlertNorTheHold) {
  if (platform::JobFreezerKind() != "cgroup2") GTEST_SKIP() << "holds need a writable cgroup v2 on this machine";
  testing::SmallDisk disk(64ull << 20);
  if (disk.host().empty()) GTEST_SKIP() << "no disk of its own for the test: " << disk.why();
  UseMachineAt(disk.host() + "/machine");
  auto files = plant(person(true));
  ASSERT_FALSE(files.empty());
  auto svc = service();
  ASSERT_TRUE(listening(1)) << logText();

  const std::string filler = disk.Fill();
  auto r = reader(files[0]);
  ASSERT_TRUE(r->WriteLine("read"));
  // Held at once, then the record and the alert are tried (and cannot be written) while the disk
  // is still full.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::ifstream in(fmt::format("/proc/{}/cgroup", r->pid()));
        return std::string((std::istreambuf_iterator<char>(in)), {}).find("/veq-holds/") != std::string::npos;
      },
      60s));
  // Heard on the console, whose echo does not need the full disk.
  bool recordTried = false, alertTried = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !(recordTried && (alertTried || alertOf(r->pid()))) && std::chrono::steady_clock::now() < until;) {
    auto line = svc->ReadLine(200ms);
    if (!line) continue;
    recordTried = recordTried || line->find("couldn't be put on record") != std::string::npos;
    alertTried = alertTried || line->find("save alert:") != std::string::npos;
  }
  ASSERT_TRUE(recordTried) << "the record was tried while the disk was full: " << logText();
  // A failed write that gives its blocks back can make room for a smaller one: the alert may fit
  // while the record did not. Either way nothing may be lost, and what failed is saved later.
  const bool alertFitted = alertOf(r->pid()).has_value();

  fs::remove(filler);
  ASSERT_TRUE(WaitFor([&] { return alertOf(r->pid()).has_value(); }, 60s))
      << "reader " << r->pid() << "; " << alertsText() << logText();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto st = config::LoadState();
        return st && std::any_of(st->Frozen.begin(), st->Frozen.end(),
                                 [&](const config::FrozenProcess& f) { return f.PID == r->pid(); });
      },
      60s))
      << logText();
  EXPECT_TRUE(testing::ProcessStopped(r->pid())) << "the reader was let go";
  EXPECT_TRUE(WaitFor([&] {
    std::string t = logText();
    return (alertFitted || t.find("saved after all") != std::string::npos) &&
           t.find("put on record after all") != std::string::npos;
  })) << "saved by the service's own retry: "
      << logText();
  svc->KillGroup();
  EXPECT_TRUE(r->Wait(30s).has_value()) << "a held reader ends with the service that held it";
}

// What the person's own stealer would run: every regular file and folder under the machine root
// that the person can open is opened and locked every way a reader may lock (flock, and a read
// lock on the whole file), and kept so until its input ends.
constexpr const char* kLockEverything = R"(
import fcntl, os, stat, struct, sys
held = []
for top, dirs, files in os.walk(sys.argv[1]):
    for name in ['.'] + dirs + files:
        path = os.path.join(top, name)
        try:
            st = os.lstat(path)
            if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
                continue
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            continue
        for lock in (lambda: fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB),
                     lambda: fcntl.fcntl(fd, 37, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 0, 0, 0))):
            try:
                lock()
            except OSError:
                pass
        held.append(fd)
print('held', len(held), flush=True)
sys.stdin.read()
)";

// What `stat`, `ls -l` and `getfattr -d -m -` show the person of a file, but its name, size and
// times (`lsattr` opens the file, which for a bait is a read like any other).
constexpr const char* kLooks = R"(
stat -c '%U %G %A %h' "$1"
getfattr -d -m - --absolute-names "$1" 2>&1 | sed -n 's/=.*//p' | sort
)";

// The person, looking before reading, can't tell a bait from a file of their own (no contents or
// path they can read under the machine root shows a bait's place, no attribute in their folders
// is carried by baits alone), and holding a lock on everything they can open delays neither a
// freeze nor an administrator's command, nor makes the service wait for a lock: the machine root
// is as an older version left it (the audit lists where the owner reads them, the list of audited
// files and the lock files, the console service's mutex among them, open to all), and the service
// started after the person took hold of every lock.
TEST_F(Hardening, NothingThePersonReadsOrLocksTellsABaitOrHoldsTheServiceUp) {
  auto files = plant(person(true));
  ASSERT_GE(files.size(), 3u);
  // The machine root lists as drive C: does on Windows, so the person walks all of it.
  fs::permissions(root(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);

  // An older version's leftovers: the audit list in the attribute the owner reads, the list of
  // audited files and the lock files readable by everybody, no boot record yet.
  for (const auto& f : files)
    ASSERT_EQ(asRoot(R"(v=$(getfattr --absolute-names --only-values -n trusted.veq.sacl "$1") && setfattr -n user.veq.sd -v "$v" "$1" &&
                        setfattr -x trusted.veq.sacl "$1" && echo moved)",
                     {Host(f)}),
              "moved\n")
        << f << ": the audit list is the system's";
  const std::string audited = root() + "/eventlog/audited.json";
  ASSERT_TRUE(fs::exists(audited));
  fs::permissions(audited, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::remove(root() + "/boot");
  for (const std::string lock : {"/boot.lock", "/registry/HKLM.lock", "/registry/HKU.lock", "/eventlog/audited.json.lock",
                                 "/mutex/Global_5cVEQConsoleService"}) {
    std::ofstream(root() + lock).flush();
    fs::permissions(root() + lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  // The person's own files beside each bait, made as the person.
  std::vector<std::pair<std::string, std::string>> pairs;  // bait, own file
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bait = Host(files[i]);
    const std::string own = bait.substr(0, bait.find_last_of('/')) + fmt::format("/own-{}.txt", i);
    asPerson("echo mine > \"$1\"", {own});
    if (fs::exists(own)) pairs.emplace_back(bait, own);
  }
  ASSERT_FALSE(pairs.empty()) << "the person can write beside no bait";

  ChildProcess holder;
  ASSERT_TRUE(holder.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/python3",
                            "-c", kLockEverything, root()}));
  auto held = holder.ReadLine(60s);
  ASSERT_TRUE(held && held->starts_with("held ")) << held.value_or("(nothing)");

  auto svc = service();
  ASSERT_TRUE(listening(1)) << logText();
  auto r = reader(files[0]);
  ASSERT_TRUE(r->WriteLine("read"));
  ASSERT_TRUE(WaitFor([&] { return testing::ProcessStopped(r->pid()); }, 60s)) << "the reader went on: " << logText();
  std::optional<alerts::Alert> caught;
  ASSERT_TRUE(WaitFor([&] { return (caught = alertOf(r->pid())).has_value(); }, 60s))
      << "reader " << r->pid() << "; " << alertsText() << logText();
  ChildProcess kill;
  ASSERT_TRUE(kill.Start({VEQ_BINARY, "kill", caught->ID}));
  auto ended = kill.Wait(120s);
  EXPECT_TRUE(ended.has_value()) << "an administrator's command waits for the person's locks";
  EXPECT_TRUE(r->Wait(60s).has_value()) << "the reader was not ended";

  EXPECT_EQ(logText().find("for the lock"), std::string::npos) << "the service waited for a lock the person held";

  // Nothing the person can read or list outside their own folders names a bait: no file's
  // contents, and no path (a bait's place below the profile, wherever it would show).
  const std::string profile = Host(config::LoadConfig()->User.Profile);
  std::string patterns, places;
  for (const auto& f : files) {
    std::string json;
    for (char c : f) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    patterns += Host(f) + "\n" + f + "\n" + json + "\n";
    places += Host(f).substr(profile.size()) + "\n";
  }
  const std::string patternFile = root() + "/../" + fs::path(root()).filename().string() + ".patterns";
  const std::string placeFile = patternFile + ".places";
  { std::ofstream(patternFile) << patterns; }
  { std::ofstream(placeFile) << places; }
  for (const auto& f : {patternFile, placeFile})
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::string named = asPerson("grep -rlsF -f \"$1\" \"$2\" | grep -vF \"$3/\"", {patternFile, root(), profile});
  std::string listed = asPerson("find \"$2\" 2>/dev/null | grep -vF \"$3\" | grep -F -f \"$1\"", {placeFile, root(), profile});
  fs::remove(patternFile);
  fs::remove(placeFile);
  EXPECT_EQ(named, "") << "files the person can read that name baits";
  for (const auto& f : files) {
    std::string id = asPerson(R"(stat -c '%D-%i' "$1")", {Host(f)});
    if (!id.empty() && id.back() == '\n') id.pop_back();
    const auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos) << id;
    const std::string shareFile = fmt::format("{}/shares/{}-{:x}", root(), id.substr(0, dash), std::stoull(id.substr(dash + 1)));
    EXPECT_FALSE(fs::exists(shareFile)) << f << ": the share table names the bait's file";
  }
  EXPECT_EQ(listed, "") << "paths the person can list that show a bait's place";

  // Every attribute of every entry of the person's folders, as the person reads them: each one a
  // bait carries, a file or folder that is not a bait carries too.
  std::map<std::string, std::set<std::string>> attrs;  // entry, its attributes' names
  {
    std::string all = asPerson(R"(find "$1" -print0 2>/dev/null | xargs -0 getfattr -h -d -m - --absolute-names 2>/dev/null)",
                               {profile});
    std::istringstream in(all);
    std::string line, at;
    while (std::getline(in, line)) {
      if (line.starts_with("# file: ")) at = line.substr(8);
      else if (auto eq = line.find('='); eq != std::string::npos && !at.empty()) attrs[at].insert(line.substr(0, eq));
    }
  }
  std::set<std::string> baitAttrs, otherAttrs;
  for (const auto& [entry, names] : attrs) {
    const bool bait = std::any_of(files.begin(), files.end(), [&](const std::string& f) { return Host(f) == entry; });
    (bait ? baitAttrs : otherAttrs).insert(names.begin(), names.end());
  }
  for (const auto& a : baitAttrs) EXPECT_TRUE(otherAttrs.contains(a)) << "only baits carry " << a;

  // A bait looks to the person as a file of their own beside it does.
  for (const auto& [bait, own] : pairs) {
    std::string b = asPerson(kLooks, {bait}), o = asPerson(kLooks, {own});
    EXPECT_EQ(b, o) << bait << " beside " << own;
  }
  EXPECT_FALSE(testing::ReadableAs(kPersonUid, audited));
  holder.CloseInput();
  svc->KillGroup();
}

}  // namespace
}  // namespace veq
