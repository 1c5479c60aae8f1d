// The admin-prompt trap in the service against a scripted world: routing, the actor, the catches
// and their de-duplication, the bounded catch tasks, task records, arming, health and the hooks.
#include "service/elevation.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf.h"
#include "platform/audit.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "winsec/winsec.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// SID of the one person this world knows. hijackWrite builds key paths from it, profileDir answers
// for it alone, and its two hives are the ones loaded at the start.
const std::string kSid = "S-1-5-21-1-2-3-1001";
// Events carry this time unless told otherwise and World::now starts at it, so the age of an event
// is exactly what a case sets it to and does not depend on the real clock.
const Time kAt = Time::FromUnix(1'800'000'000);
// One second in FILETIME units of 100 ns. Creation stamps are written as kAtFT plus or minus a few
// of these, so kAtFT - kSec is a process that started a second before the event.
constexpr std::int64_t kSec = 10'000'000;
const std::int64_t kAtFT = ToFiletime(kAt);
// Handed to the trap as its own pid. Events that carry it must produce no catch and no task
// record, or the trap would report the service's own upkeep.
constexpr std::uint32_t kSelf = 4242;

evtlog::Event event(int id, std::map<std::string, std::string> data, Time at = kAt) {
  evtlog::Event e;
  e.ID = id;
  e.Time = at;
  e.Channel = "Security";
  e.Data = std::move(data);
  return e;
}

// A write of the ms-settings command (or another point) by a pid.
evtlog::Event hijackWrite(std::uint32_t pid, const std::string& image, std::string key = "_Classes\\ms-settings\\Shell\\Open\\command",
                          std::string value = "", std::string data = "C:\\Users\\ann\\Downloads\\evil.exe",
                          Time at = kAt) {
  // The key is glued straight onto the SID, so its first character picks the hive: "_Classes\\..."
  // lands in the person's classes hive, "\\Environment" in the main one. The pid is written in
  // hex, so 10 becomes 0xa, while other events here write it in decimal; evNum has to read both.
  return event(4657,
               {{"ObjectName", "\\REGISTRY\\USER\\" + kSid + key},
                {"ObjectValueName", value},
                {"NewValue", data},
                {"OperationType", "%%1905"},
                {"ProcessId", fmt::format("{:#x}", pid)},
                {"ProcessName", image},
                {"SubjectDomainName", "PC"},
                {"SubjectUserName", "ann"},
                {"SubjectUserSid", kSid}},
               at);
}

// ProgramData sits on D: while the system drive is C:, so a D:\Data path in a result can only have
// come from these values and not from a built-in default.
sysenv::Values machine() {
  sysenv::Values v;
  v.SystemRoot = "C:\\Windows";
  v.SystemDrive = "C:";
  v.ProgramData = "D:\\Data";
  v.Public = "C:\\Users\\Public";
  v.ProgramFiles = "C:\\Program Files";
  v.ProgramFilesX86 = "C:\\Program Files (x86)";
  v.CommonFiles = "C:\\Program Files\\Common Files";
  v.CommonFilesX86 = "C:\\Program Files (x86)\\Common Files";
  return v;
}

// The trap's world: live processes, the network record, chains, what the engine was handed.
struct World {
  // Guards the state that the trap's own threads touch. Tests set up live, chains, front and the
  // like before sending the first event, and read the results without the lock only after idle()
  // or a join; whatever is polled in between is read under it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<detect::Access> handled;
  std::vector<std::string> logs, removed, alerts, contained;
  std::map<std::uint32_t, std::pair<std::int64_t, std::string>> live;  // pid -> stamp, image
  std::map<std::uint32_t, netrec::Record::Start> record;
  // Counts how often the network record was asked, which shows whether a live process was believed
  // without it.
  int recordAsks = 0;
  std::map<std::uint32_t, std::vector<procinfo::Ancestor>> chains;  // by the first pid
  std::set<std::string> front;                                       // Windows' own front programs
  engine::FolderJudgement folder{true, ""};
  engine::TaskMaker maker{"made by an unsigned program from Downloads", true};
  std::set<std::uint32_t> innocent;  // makers the engine holds nothing against
  bool removeFails = false;
  bool block = false;  // the engine's hand-off waits until cleared
  // Calls that have entered the two hand-offs, counted before they wait at their gate. A test can
  // thus see that work has arrived while it is still held there.
  int inHandle = 0, inMaker = 0;
  bool blockMaker = false;
  std::vector<std::string> hives{kSid, kSid + "_Classes"};
  // looks goes up with each reading of the hives, so a test can wait for the loop to make progress
  // instead of sleeping.
  int arms = 0, looks = 0;
  elevtrap::Turned turned;
  elevtrap::ArmOutcome armOut{1, std::nullopt};
  elevtrap::MockLook look{elevtrap::MockState::Own, false};
  std::optional<Error> makeFails;
  int makes = 0;
  Time now = kAt;

  // Takes the lock, so it can be polled while catches and task records are still being logged. Do
  // not call it with mu already held: the mutex is not recursive.
  bool logged(const std::string& part) {
    std::lock_guard lock(mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  int count(const std::string& part) {
    std::lock_guard lock(mu);
    return static_cast<int>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // Opens both gates at once. Waiters recheck their own flag after the wake-up, so a hand-off held
  // by either gate goes on.
  void release() {
    std::lock_guard lock(mu);
    block = false;
    blockMaker = false;
    cv.notify_all();
  }

  // The callbacks capture this World by pointer, so it must outlive the Elevation built from them.
  // Tests declare the World first for that reason. Answers are read at call time, so a test may
  // change the script after the Elevation is made.
  ElevationDeps deps(const std::string& store) {
    ElevationDeps d;
    d.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    d.self = kSelf;
    d.storePath = store;
    d.systemDrive = "C:";
    d.machine = machine();
    d.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    // Both waits are cut to a millisecond, so a second question to the record and the repeated
    // passes of the loop cost next to no real time.
    d.askAgain = 1ms;
    d.tick = 1ms;
    // Records the access only after the gate opens. While block is set, inHandle counts the
    // catches in progress and handled stays as it was; the wait gives up the mutex, so other
    // callbacks can still run.
    d.handle = [this](detect::Access a) {
      std::unique_lock lock(mu);
      ++inHandle;
      cv.notify_all();
      cv.wait(lock, [&] { return !block; });
      handled.push_back(std::move(a));
    };
    // The chain starts with the process itself, using the stamp and image the trap found, and
    // continues with the scripted ancestors from nearest to farthest. A pid without a script has
    // no known parent.
    d.chain = [this](std::uint32_t pid, std::int64_t created, const std::string& image) {
      std::lock_guard lock(mu);
      auto it = chains.find(pid);
      std::vector<procinfo::Ancestor> c{{pid, image, created, false, ""}};
      if (it != chains.end()) c.insert(c.end(), it->second.begin(), it->second.end());
      return c;
    };
    // These two answers are read without the lock, so front and folder have to be set before the
    // event that needs them is sent.
    d.windowsFront = [this](const std::string& image) { return front.contains(image); };
    d.folderBad = [this](const std::string&, const std::map<std::string, std::string>&) { return folder; };
    // Has its own gate, so the judging of a task's maker can be held up without holding up
    // catches. An innocent pid gets an empty TaskMaker, which must lead to no record.
    d.taskMadeBy = [this](std::uint32_t pid, std::int64_t, const std::string&, bool) {
      std::unique_lock lock(mu);
      ++inMaker;
      cv.notify_all();
      cv.wait(lock, [&] { return !blockMaker; });
      return innocent.contains(pid) ? engine::TaskMaker{} : maker;
    };
    d.systemAlert = [this](std::string_view kind, std::string_view, std::string_view, std::string_view summary) {
      std::lock_guard lock(mu);
      alerts.push_back(fmt::format("{}: {}", kind, summary));
    };
    // A pid missing from live fails here and in imagePath, as for a process that has exited. That
    // sends startOf to the network record.
    d.createTime = [this](std::uint32_t pid) -> Result<std::int64_t> {
      std::lock_guard lock(mu);
      if (auto it = live.find(pid); it != live.end()) return it->second.first;
      return Fail("no such process");
    };
    d.imagePath = [this](std::uint32_t pid) -> Result<std::string> {
      std::lock_guard lock(mu);
      if (auto it = live.find(pid); it != live.end()) return it->second.second;
      return Fail("no such process");
    };
    // An unknown pid gets an empty Start, not an error, so the trap has to recognise the empty
    // answer itself.
    d.runningAt = [this](std::uint32_t pid, const Time&) {
      std::lock_guard lock(mu);
      ++recordAsks;
      auto it = record.find(pid);
      return it == record.end() ? netrec::Record::Start{} : it->second;
    };
    d.profileDir = [](std::string_view sid) { return sid == kSid ? std::string("C:\\Users\\ann") : std::string(); };
    // A refused removal leaves the removed list alone, so its size counts the values really taken
    // out.
    d.remove = [this](const elevtrap::Hit& h) -> Result<bool> {
      std::lock_guard lock(mu);
      if (removeFails) return Fail("access denied");
      removed.push_back(h.Data);
      return true;
    };
    d.hives = [this]() -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu);
      ++looks;
      return hives;
    };
    d.arm = [this](elevtrap::Store&) {
      std::lock_guard lock(mu);
      ++arms;
      return armOut;
    };
    d.contain = [this](std::string_view hive, const elevtrap::Look&) {
      std::lock_guard lock(mu);
      contained.emplace_back(hive);
      return elevtrap::Contained{{{"x", 1}}, 0, std::nullopt};
    };
    d.ensureAudit = [this](elevtrap::Store&) {
      std::lock_guard lock(mu);
      return turned;
    };
    d.mock = [this](std::string_view) {
      std::lock_guard lock(mu);
      return look;
    };
    // Success changes what the next look finds, as making the real folder would. A failure leaves
    // the look as it was. A test that wants the folder gone a second time must therefore set look
    // again.
    d.makeMock = [this](std::string_view) -> Status {
      std::lock_guard lock(mu);
      ++makes;
      if (makeFails) return Fail(*makeFails);
      look = {elevtrap::MockState::Own, false};
      return {};
    };
    return d;
  }
};

class ElevationTest : public testing::MachineRootFixture {
 protected:
  // The base fixture's set-up runs first, before the store path is chosen.
  void SetUp() override {
    MachineRootFixture::SetUp();
    store = "C:\\ProgramData\\Tessivar\\elevation.json";
  }
  // Called inside the test body, so the Elevation is destroyed at the end of the test, before the
  // fixture's World that its callbacks point into.
  std::unique_ptr<Elevation> make() { return std::make_unique<Elevation>(w.deps(store)); }
  World w;
  std::string store;
};

// ---- small readers ----

TEST(ElevationReaders, EvNum) {
  // The whole text must be a number, apart from spaces around it; "12ab" gives 0, not 12. Values
  // that need more than 32 bits give 0 as well: 4294967295 is kept, while 4294967296 must not wrap
  // round or be cut down to some other process's pid.
  struct Case {
    std::string text;
    std::uint32_t want;
  } cases[] = {{"1234", 1234},   {" 0x1a2c ", 0x1a2c}, {"0X1A2C", 0x1a2c}, {"", 0},      {"0x", 0},
               {"12ab", 0},      {"-5", 0},            {"4294967295", 4294967295u},     {"4294967296", 0},
               {"0x100000000", 0}};
  for (const auto& c : cases) EXPECT_EQ(evNum(c.text), c.want) << c.text;
}

// A domain alone yields an empty string, not "PC\\", so a nameless event is not shown as a user.
TEST(ElevationReaders, EvUser) {
  EXPECT_EQ(evUser(event(4657, {{"SubjectDomainName", "PC"}, {"SubjectUserName", "ann"}})), "PC\\ann");
  EXPECT_EQ(evUser(event(4657, {{"SubjectUserName", "ann"}})), "ann");
  EXPECT_EQ(evUser(event(4657, {{"SubjectDomainName", "PC"}})), "");
}

// Matching ignores case, but the replacement goes in exactly as given. In "aaa" the first two
// letters become "b" and the scan goes on after them, giving "ba". An empty search text matches
// nothing and returns the input unchanged.
TEST(ElevationReaders, ReplaceFold) {
  struct Case {
    std::string text, from, to, want;
  } cases[] = {
      {"%WinDir%\\x and %windir%", "%windir%", "C:\\Windows", "C:\\Windows\\x and C:\\Windows"},
      {"Keep CASE here", "case", "Case", "Keep Case here"},
      {"aaa", "aa", "b", "ba"},  // left to right, no overlap
      {"nothing", "x", "y", "nothing"},
      {"text", "", "y", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceFold(c.text, c.from, c.to), c.want) << c.text;
}

// Only variables with a value on this machine are expanded, whatever their case. Others stay as
// written: turning an empty %CommonProgramFiles(x86)% into nothing would leave "\\e.exe", a
// different path that looks complete.
TEST(ElevationReaders, SystemVarsFromTheMachine) {
  auto m = machine();
  m.CommonFilesX86.clear();
  struct Case {
    std::string text, want;
  } cases[] = {
      {"C:\\no\\percent.exe", "C:\\no\\percent.exe"},
      {"%SYSTEMROOT%\\a.exe %ProgramData%\\b", "C:\\Windows\\a.exe D:\\Data\\b"},
      {"%programfiles(x86)%\\c.exe", "C:\\Program Files (x86)\\c.exe"},
      {"%LOCALAPPDATA%\\d.exe", "%LOCALAPPDATA%\\d.exe"},                   // not one of the machine's
      {"%CommonProgramFiles(x86)%\\e.exe", "%CommonProgramFiles(x86)%\\e.exe"},  // empty on this machine
  };
  for (const auto& c : cases) EXPECT_EQ(systemVars(c.text, m), c.want) << c.text;
}

// Adds the person's own folders to the machine's variables. Without a profile folder the person's
// entries are absent, not empty, so text that uses them is left unexpanded and does not become a
// path from the root.
TEST(ElevationReaders, PersonVars) {
  auto v = personVars(machine(), "C:\\Users\\ann");
  EXPECT_EQ(v["windir"], "C:\\Windows");
  EXPECT_EQ(v["ALLUSERSPROFILE"], "D:\\Data");
  EXPECT_EQ(v["ProgramW6432"], "C:\\Program Files");
  EXPECT_EQ(v["CommonProgramW6432"], "C:\\Program Files\\Common Files");
  EXPECT_EQ(v["LOCALAPPDATA"], "C:\\Users\\ann\\AppData\\Local");
  EXPECT_EQ(v["TMP"], "C:\\Users\\ann\\AppData\\Local\\Temp");
  EXPECT_FALSE(personVars(machine(), "").contains("USERPROFILE"));
}

// ---- routing ----

TEST_F(ElevationTest, RoutingByEventID) {
  // The result of heard says whether the event ends here, not whether it was a catch: an unrelated
  // 4656 is taken and dropped, while an unrelated 4663 is passed on. One Elevation serves every
  // case, so the writers have different pids and cannot be folded together as repeats.
  auto el = make();
  struct Case {
    std::string name;
    evtlog::Event e;
    bool taken;
    int catches;  // accesses handed to the engine
  } cases[] = {
      {"4657 off the hijack points ends here",
       hijackWrite(10, "C:\\x\\a.exe", "\\Software\\Other", "v"), true, 0},
      {"4663 outside the folder goes on", event(4663, {{"ObjectName", "C:\\Windows\\System32\\x.dll"}}), false, 0},
      {"4656 outside the folder is dropped", event(4656, {{"ObjectName", "C:\\Windows\\System32\\x.dll"}}), true, 0},
      {"4663 in the look-alike folder", event(4663, {{"ObjectName", "C:\\Windows \\System32\\x.dll"}, {"ProcessId", "11"}}),
       true, 1},
      {"a hijack write", hijackWrite(12, "C:\\x\\a.exe"), true, 1},
      {"a deleted hijack value", [] {
         auto e = hijackWrite(13, "C:\\x\\a.exe");
         // The operation code comes with spaces around it here. Taking a value out of a hijack
         // point must end as no catch, even though the key and the writer are those of a catch.
         e.Data["OperationType"] = " %%1906 ";
         return e;
       }(), true, 0},
      {"a task deleted", event(4699, {{"TaskName", "\\x"}}), true, 0},
      {"another event", event(4624, {}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = w.handled.size();
    EXPECT_EQ(el->heard({}, c.e), c.taken);
    // Catches are handed over on other threads, so the count is settled only after idle() returns.
    el->idle();
    EXPECT_EQ(w.handled.size() - before, static_cast<std::size_t>(c.catches));
  }
}

// ---- the actor ----

TEST_F(ElevationTest, TheActor) {
  // The walk goes up from the writing process past Windows' own tools to the first other program.
  // For pid 30 it passes reg.exe and cmd.exe and stops at evil.exe; the writer is kept as reg.exe
  // and the cmd.exe in between is not mentioned.
  auto el = make();
  const std::string dl = "C:\\Users\\ann\\Downloads\\evil.exe";
  w.live = {{30, {kAtFT - kSec, "C:\\Windows\\System32\\reg.exe"}},
            {40, {kAtFT - kSec, "C:\\Windows\\System32\\cmd.exe"}},
            {50, {kAtFT - kSec, "C:\\Windows\\System32\\reg.exe"}}};
  w.chains[30] = {{20, "C:\\Windows\\System32\\cmd.exe", 1, false, ""},
                  {10, dl, 1, false, ""},
                  {5, "C:\\Windows\\explorer.exe", 1, false, ""}};
  // With only explorer.exe above it, cmd.exe is itself the actor and there is no separate writer.
  // The call below names reg.exe as the event's image for this pid too, so the result also shows
  // that the live process's image wins.
  w.chains[40] = {{5, "C:\\Windows\\explorer.exe", 1, false, ""}};
  w.chains[50] = {{21, "C:\\Windows\\System32\\cmd.exe", 1, false, ""}, {6, "C:\\Windows\\System32\\mmc.exe", 1, false, ""}};
  w.front = {"C:\\Windows\\System32\\mmc.exe"};
  struct Case {
    std::uint32_t pid;
    std::string actor, writer, description;
  } cases[] = {
      {30, dl, "reg.exe", "evil.exe (through reg.exe)"},
      {40, "C:\\Windows\\System32\\cmd.exe", "", "cmd.exe"},
      {50, "C:\\Windows\\System32\\cmd.exe", "reg.exe", "cmd.exe (through reg.exe)"},  // stops below Windows' front
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto a = el->actor({}, c.pid, "C:\\Windows\\System32\\reg.exe", kAt);
    EXPECT_EQ(a.Actor.Image, c.actor);
    EXPECT_EQ(a.Writer, c.writer);
    EXPECT_EQ(a.Description(), c.description);
  }
}

// A live process counts as the writer if it started before the event. It may also be a second late
// when the program is the same, since times can be rounded. One second late with another image, or
// three seconds late with the same one, means the pid has been reused, and the network record is
// asked instead.
TEST_F(ElevationTest, WhichProcessDidIt) {
  auto el = make();
  const std::string image = "C:\\x\\writer.exe";
  struct Case {
    std::string name;
    std::optional<std::pair<std::int64_t, std::string>> live;
    std::optional<netrec::Record::Start> record;
    std::string eventImage;
    ElevStart want;
    // A believable live process needs no question to the record, a known one needs one, and an
    // unknown one is asked about twice before startOf settles for the event's image with stamp 0.
    int asks;
  } cases[] = {
      {"started before the event", std::pair{kAtFT - kSec, image}, std::nullopt, image, {kAtFT - kSec, image, false}, 0},
      {"rounded creation time, same program", std::pair{kAtFT + kSec, image}, std::nullopt, image,
       {kAtFT + kSec, image, false}, 0},
      {"a second later, another program: pid reused", std::pair{kAtFT + kSec, std::string("C:\\y\\other.exe")},
       netrec::Record::Start{kAt.Add(-5s), image}, image, {kAtFT - 5 * kSec, image, true}, 1},
      {"three seconds later, same program", std::pair{kAtFT + 3 * kSec, image},
       netrec::Record::Start{kAt.Add(-5s), image}, image, {kAtFT - 5 * kSec, image, true}, 1},
      {"gone, the record knows", std::nullopt, netrec::Record::Start{kAt.Add(-2s), image}, image,
       {kAtFT - 2 * kSec, image, true}, 1},
      {"the record's bare name yields to the event's path", std::nullopt,
       netrec::Record::Start{kAt.Add(-2s), "writer.exe"}, image, {kAtFT - 2 * kSec, image, true}, 1},
      {"nobody knows: the event's image, stamp 0, exited", std::nullopt, std::nullopt, image, {0, image, true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Elevation and World are shared by the cases, so what the last one left under pid 77 must
    // go first, or a "gone" process would still be found alive.
    w.live.clear();
    w.record.clear();
    w.recordAsks = 0;
    if (c.live) w.live[77] = *c.live;
    if (c.record) w.record[77] = *c.record;
    // What comes from the record is marked as exited and keeps the record's start time: an entry
    // five seconds before the event gives kAtFT - 5 * kSec. A bare "writer.exe" from the record is
    // replaced by the event's full path, so that the file can still be found.
    auto s = el->startOf({}, 77, c.eventImage, kAt);
    EXPECT_EQ(s.Created, c.want.Created);
    EXPECT_EQ(s.Image, c.want.Image);
    EXPECT_EQ(s.Exited, c.want.Exited);
    EXPECT_EQ(w.recordAsks, c.asks);
  }
}

// ---- catches ----

TEST_F(ElevationTest, ThreeWritesInAMinuteOneCatch) {
  auto el = make();
  const std::string dl = "C:\\Users\\ann\\Downloads\\evil.exe";
  w.live[10] = {kAtFT - kSec, dl};
  // The writes fall at 0, 20 and 40 seconds, within one minute of the first.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(el->heard({}, hijackWrite(10, dl, "_Classes\\ms-settings\\Shell\\Open\\command", "",
                                                                   dl, kAt.Add(std::chrono::seconds(20 * i)))));
  el->idle();
  // De-duplication holds back the report, not the removal. Each write put the value back, so each
  // has to be taken out, or the second one would leave the hijack in place.
  EXPECT_EQ(w.removed.size(), 3u);
  ASSERT_EQ(w.handled.size(), 1u);
  const auto& a = w.handled[0];
  EXPECT_EQ(a.Op, detect::Op::Elevate);
  EXPECT_EQ(a.PID, 10u);
  EXPECT_EQ(a.Created, kAtFT - kSec);
  EXPECT_FALSE(a.Exited);
  EXPECT_EQ(a.Image, dl);
  EXPECT_EQ(a.User, "PC\\ann");
  EXPECT_EQ(a.UserID, kSid);
  // The event's path lies in the SID's _Classes hive; the catch shows it in the
  // HKCU\Software\Classes form in which people know that key.
  EXPECT_EQ(a.Path, "HKCU\\Software\\Classes\\ms-settings\\Shell\\Open\\command");
  ASSERT_TRUE(a.Elevate);
  EXPECT_EQ(a.Elevate->Point, "ms-settings");
  EXPECT_EQ(a.Elevate->Data, dl);
  EXPECT_TRUE(a.Elevate->Removed);
  EXPECT_FALSE(a.Elevate->Warn);
  // The data is logged in quotes with its backslashes doubled, hence four of them per separator in
  // this literal.
  EXPECT_TRUE(w.logged("admin prompt trap: evil.exe wrote \"C:\\\\Users\\\\ann\\\\Downloads\\\\evil.exe\" into"));
  // Two minutes later the same program is a new catch.
  ASSERT_TRUE(el->heard({}, hijackWrite(10, dl, "_Classes\\ms-settings\\Shell\\Open\\command", "", dl, kAt.Add(2min))));
  el->idle();
  EXPECT_EQ(w.handled.size(), 2u);
}

TEST_F(ElevationTest, HijackCases) {
  struct Case {
    std::string name;
    evtlog::Event e;
    // Each case gives its own judgement. A plain {} there means FolderJudgement's own defaults,
    // not the value written here.
    engine::FolderJudgement folder{true, "it runs a script host"};
    bool removeFails = false;
    int removed, caught;
    bool warn = false, removedFlag = true;
    std::string program, armed;
  } cases[] = {
      {"the service's own write", hijackWrite(kSelf, "C:\\veq\\veq-service.exe"), {}, false, 0, 0, false, true, "", ""},
      {"a sound unsigned folder command only warns",
       hijackWrite(10, "C:\\x\\a.exe", "_Classes\\Folder\\shell\\open\\command", "", "C:\\Tools\\viewer.exe %1"),
       {false, "it isn't signed"}, false, 0, 1, true, false, "", ""},
      {"a removal that fails is still reported", hijackWrite(10, "C:\\x\\a.exe"), {}, true, 0, 1, false, false, "",
       "a.exe"},
      {"a variable in the program is expanded for the person",
       hijackWrite(10, "C:\\x\\a.exe", "\\Environment", "windir", "%LOCALAPPDATA%\\e.exe /c"), {}, false, 1, 1, false,
       true, "C:\\Users\\ann\\AppData\\Local\\e.exe", "a.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World and Elevation for each case: repeats and armed points are remembered, so a write
    // by pid 10 in one case could otherwise swallow the same write in the next. The World comes
    // first so that it is destroyed last.
    World fresh;
    auto el = std::make_unique<Elevation>(fresh.deps(store));
    fresh.folder = c.folder;
    fresh.removeFails = c.removeFails;
    fresh.live[10] = {kAtFT - kSec, "C:\\x\\a.exe"};
    ASSERT_TRUE(el->heard({}, c.e));
    el->idle();
    EXPECT_EQ(static_cast<int>(fresh.removed.size()), c.removed);
    ASSERT_EQ(static_cast<int>(fresh.handled.size()), c.caught);
    if (c.caught == 0) continue;
    // Three outcomes differ here. A sound folder command is reported as a warning and left in
    // place; a failed removal is a full catch with Removed false; a command with a variable is
    // resolved for its owner and loses its arguments, so "%LOCALAPPDATA%\\e.exe /c" becomes ann's
    // AppData\Local\e.exe.
    const auto& p = *fresh.handled[0].Elevate;
    EXPECT_EQ(p.Warn, c.warn);
    EXPECT_EQ(p.Removed, c.removedFlag);
    EXPECT_EQ(p.Program, c.program);
    if (c.warn) {
      EXPECT_EQ(p.Why, "it isn't signed");
    }
    // A point arms the hook even when taking the value out failed, since the value may still be
    // there. A mere warning does not arm it.
    EXPECT_EQ(el->armedHook()(p.Point), c.armed);
    // The log must name the key whose value could not be removed, as it is still set for that
    // person.
    if (c.removeFails) {
      EXPECT_TRUE(fresh.logged("admin prompt trap: taking out " + kSid + "_Classes\\ms-settings"));
    }
  }
}

TEST_F(ElevationTest, LookAlikeFolderReach) {
  auto el = make();
  w.live[11] = {kAtFT - kSec, "C:\\x\\loader.exe"};
  auto e = event(4656, {{"ObjectName", "\\\\?\\C:\\Windows \\System32\\winsat.exe"}, {"ProcessId", "11"},
                        {"ProcessName", "C:\\x\\loader.exe"}});
  ASSERT_TRUE(el->heard({}, e));
  ASSERT_TRUE(el->heard({}, e));  // the same reach again within a minute
  // The service goes into the folder itself when it looks after it, so its own pid is ignored here
  // too.
  ASSERT_TRUE(el->heard({}, event(4663, {{"ObjectName", "C:\\Windows \\x"}, {"ProcessId", fmt::format("{}", kSelf)}})));
  el->idle();
  ASSERT_EQ(w.handled.size(), 1u);
  EXPECT_EQ(w.handled[0].Path, "C:\\Windows ");
  // A 4656 is a request for a handle, and this one is reported as refused.
  EXPECT_TRUE(w.handled[0].Elevate->Refused);
  EXPECT_EQ(w.handled[0].Elevate->Point, "mock-folder");
  EXPECT_TRUE(w.logged("look-alike Windows folder: C:\\x\\loader.exe (pid 11) went for"));
}

// At most eight catches at once: the router waits for a free one, and one it gives up on at stop
// never runs.
TEST_F(ElevationTest, CatchTasksAreBounded) {
  auto el = make();
  w.block = true;
  // Eight different pids, because repeats by one program would be folded into a single catch and
  // leave places free.
  for (std::uint32_t pid = 100; pid < 108; ++pid) ASSERT_TRUE(el->heard({}, hijackWrite(pid, "C:\\x\\a.exe")));
  // All eight must be inside the hand-off before going on. Otherwise a place could still be free
  // and pid 200 would be caught instead of given up.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(w.mu);
    return w.inHandle == 8;
  }, 60s));
  std::stop_source gaveUp;
  // The stop is requested beforehand, so heard gives up at once while the eight are held. It still
  // returns true: the event belonged to the trap and must not be passed on, though its catch is
  // dropped.
  gaveUp.request_stop();
  EXPECT_TRUE(el->heard(gaveUp.get_token(), hijackWrite(200, "C:\\x\\a.exe")));
  std::atomic<bool> ninth{false};
  // With no place free this call blocks, so it needs its own thread while this one opens the gate.
  // Whether release() or the call comes first, pid 300 gets a place in the end, which makes nine
  // catches.
  std::jthread router([&] {
    el->heard({}, hijackWrite(300, "C:\\x\\a.exe"));
    ninth = true;
  });
  w.release();
  ASSERT_TRUE(WaitFor([&] { return ninth.load(); }, 60s));
  el->idle();
  EXPECT_EQ(w.handled.size(), 9u);
  EXPECT_TRUE(std::none_of(w.handled.begin(), w.handled.end(), [](const detect::Access& a) { return a.PID == 200; }));
}

// ---- scheduled tasks ----

std::string taskXml(const std::string& command) {
  // The command goes into the XML as it is, so callers must not pass characters such as & or <.
  return "<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
         "<Triggers><LogonTrigger/></Triggers><Principals><Principal><RunLevel>HighestAvailable</RunLevel>"
         "</Principal></Principals><Actions><Exec><Command>" +
         command + "</Command></Exec></Actions></Task>";
}

// The maker's pid is what ties the task to a process; 0 stands for an event that names none.
evtlog::Event taskMade(const std::string& name, const std::string& command, std::uint32_t maker = 10) {
  return event(4698, {{"TaskName", name}, {"TaskContent", taskXml(command)}, {"ClientProcessId", std::to_string(maker)}});
}

TEST_F(ElevationTest, TaskRecordsAndTaskBorn) {
  auto el = make();
  w.live[10] = {kAtFT - kSec, "C:\\Users\\ann\\Downloads\\evil.exe"};
  w.live[11] = {kAtFT - kSec, "C:\\Program Files\\Tool\\tool.exe"};
  // Pid 11 is alive and known like pid 10. What keeps its task out of the records is the engine's
  // answer about the maker, not a failed lookup.
  w.innocent.insert(11);
  auto born = el->taskBornHook();
  // One at a time in turn: once the last is recorded, the others have been judged.
  ASSERT_TRUE(el->heard({}, taskMade("\\NoMaker", "C:\\n.exe", 0)));
  ASSERT_TRUE(el->heard({}, taskMade("\\Self", "C:\\s.exe", kSelf)));
  ASSERT_TRUE(el->heard({}, taskMade("\\Innocent", "C:\\i.exe", 11)));
  ASSERT_TRUE(el->heard({}, taskMade("\\Updater", "%ProgramData%\\up\\u.exe")));
  ASSERT_TRUE(WaitFor([&] { return w.logged("what it starts is judged like its maker"); }, 60s));
  struct Case {
    std::string image;
    std::optional<std::string> want;
  } cases[] = {
      {"D:\\Data\\up\\u.exe", w.maker.why},    // the machine's ProgramData
      {"C:\\Other\\up\\u.exe", std::nullopt},  // not what the task starts
      {"C:\\n.exe", std::nullopt},
      {"C:\\s.exe", std::nullopt},
      {"C:\\i.exe", std::nullopt},  // its maker is no suspect
  };
  // The hook answers with the reason recorded against the task's maker, or with nothing. The task
  // was registered with %ProgramData%, which the machine's values turn into D:\Data, so the full
  // path has to match; the same file name under C:\Other does not.
  for (const auto& c : cases) EXPECT_EQ(born(c.image, "\"" + c.image + "\""), c.want) << c.image;
  const auto had = el->store().Read().Tasks.size();
  // The name differs in case from the one registered, and the record must go all the same. If it
  // stayed, a later harmless program at that path would still be blamed.
  ASSERT_TRUE(el->heard({}, event(4699, {{"TaskName", "\\UPDATER"}})));
  // One is added on the left because sizes are unsigned: had - 1 would wrap round if nothing had
  // been recorded.
  ASSERT_TRUE(WaitFor([&] { return el->store().Read().Tasks.size() + 1 == had; }, 60s));
  EXPECT_EQ(born("D:\\Data\\up\\u.exe", "D:\\Data\\up\\u.exe"), std::nullopt);
}

TEST_F(ElevationTest, TaskQueueOverflowIsLoggedNotJudged) {
  auto el = make();
  w.live[10] = {kAtFT - kSec, "C:\\x\\a.exe"};
  w.blockMaker = true;
  ASSERT_TRUE(el->heard({}, taskMade("\\t0", "C:\\a.exe")));
  // The first task must have left the queue and be held in the maker's judging. If it still took
  // up a place in the queue, one more task than expected would be turned away below.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(w.mu);
    return w.inMaker == 1;
  }, 60s));
  // With the worker held, the first kTaskQueue of these fill the queue and the last finds it full.
  // heard must not wait for room here, or this thread would never get to release().
  for (std::size_t i = 1; i <= kTaskQueue + 1; ++i) el->heard({}, taskMade(fmt::format("\\t{}", i), "C:\\a.exe"));
  EXPECT_EQ(w.count("not judged"), 1);
  EXPECT_TRUE(w.logged(fmt::format("task record: too many new tasks at once: \\t{} not judged", kTaskQueue + 1)));
  w.release();
  // The held task and the kTaskQueue waiting ones are all recorded, so an overflow loses only the
  // task named in the log.
  ASSERT_TRUE(WaitFor([&] { return w.count("judged like its maker") == static_cast<int>(kTaskQueue) + 1; }, 60s));
}

// ---- arming, upkeep and health ----

TEST_F(ElevationTest, LoopArmsNewHivesAndContains) {
  auto el = make();
  (void)el->arm();
  EXPECT_EQ(w.arms, 1);
  const std::string bob = "S-1-5-21-1-2-3-1002";
  // Changes the list and forgets the earlier contain calls under one lock, so whatever is in
  // contained afterwards was done after the change.
  auto set = [&](std::vector<std::string> hives) {
    std::lock_guard lock(w.mu);
    w.hives = std::move(hives);
    w.contained.clear();
  };
  // Waits until the loop has looked at the hives twice more (a whole tick saw the change).
  auto ticks = [&] {
    int from = 0;
    {
      std::lock_guard lock(w.mu);
      from = w.looks;
    }
    return WaitFor([&] {
      std::lock_guard lock(w.mu);
      return w.looks >= from + 2;
    }, 60s);
  };
  set({kSid, kSid + "_Classes", bob, bob + "_Classes"});
  // The loop ends on its thread's stop, so a failed wait below ends it too.
  std::jthread loop([&](std::stop_token stop) { el->loop(stop); });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(w.mu);
    return w.arms >= 2 && std::count(w.contained.begin(), w.contained.end(), bob + "_Classes") >= 1;
  }, 60s));
  // A hive that unloads and loads again is not armed again.
  set({kSid, kSid + "_Classes"});
  // The loop has to see bob's hives missing before they come back. Without this wait both changes
  // could fall between two looks and nothing would have been unloaded as far as the loop knows.
  ASSERT_TRUE(ticks());
  set({kSid, kSid + "_Classes", bob, bob + "_Classes"});
  ASSERT_TRUE(ticks());
  loop.request_stop();
  // After the join the loop can no longer write to the World, so the checks below read it without
  // the lock.
  loop.join();
  // One arming by the direct call and one for bob. His return adds none, because people already
  // armed are remembered while their hives are unloaded.
  EXPECT_EQ(w.arms, 2);
  EXPECT_TRUE(std::none_of(w.contained.begin(), w.contained.end(), [](const std::string& h) { return h == kSid; }));
  // The list was cleared when bob's hives came back, so this is a new containment: his classes
  // hive is looked after again although he is not armed again.
  EXPECT_TRUE(std::count(w.contained.begin(), w.contained.end(), bob + "_Classes") >= 1);
}

// A health pass checks auditing, arms the hives and looks at the folder, then reports two items. A
// refused policy replaces the count of people watched, while an arming error is added after it. A
// foreign folder is reported and left alone; an absent or incomplete one is made once, and the
// item is good only if that worked.
TEST_F(ElevationTest, Health) {
  const elevtrap::MockLook kOwn{elevtrap::MockState::Own, false};
  struct Case {
    std::string name;
    bool startup;
    elevtrap::Turned turned;
    elevtrap::ArmOutcome arm{1, std::nullopt};
    elevtrap::MockLook look{elevtrap::MockState::Own, false};
    std::optional<Error> makeFails;
    std::string traps, folder;  // "ok: detail" or "not ok: detail"
    // Auditing found off raises an alert only outside start-up, and two subcategories turned back
    // on together still make a single alert.
    int alerts = 0, makes = 0;
  } cases[] = {
      {"all well", false, {}, {2, std::nullopt}, kOwn, std::nullopt, "ok: watching 2 people's registry",
       "ok: kept by VEQ"},
      {"auditing turned back on at start-up: no alert", true, {{"Registry"}, std::nullopt}, {1, std::nullopt}, kOwn,
       std::nullopt, "ok: watching 1 people's registry", "ok: kept by VEQ", 0},
      {"auditing turned back on later: one alert", false, {{"Registry", "Handle Manipulation"}, std::nullopt},
       {1, std::nullopt}, kOwn, std::nullopt, "ok: watching 1 people's registry", "ok: kept by VEQ", 1},
      {"the audit policy can't be set", false, {{}, Error("policy refused")}, {1, std::nullopt}, kOwn, std::nullopt,
       "not ok: policy refused", "ok: kept by VEQ"},
      {"arming failed for someone", false, {}, {1, Error("boom")}, kOwn, std::nullopt,
       "not ok: watching 1 people's registry; boom", "ok: kept by VEQ"},
      {"someone else's folder", false, {}, {1, std::nullopt}, {elevtrap::MockState::Foreign, false}, std::nullopt,
       "ok: watching 1 people's registry",
       "not ok: something other than VEQ has made or changed C:\\Windows \\ (\"Windows\" with a space): malware makes "
       "it to trick Windows into running a program as administrator without asking you"},
      {"the folder is gone", false, {}, {1, std::nullopt}, {elevtrap::MockState::Absent, false}, std::nullopt,
       "ok: watching 1 people's registry", "ok: kept by VEQ", 0, 1},
      {"the trap's own but incomplete", false, {}, {1, std::nullopt}, {elevtrap::MockState::Absent, true}, std::nullopt,
       "ok: watching 1 people's registry", "ok: kept by VEQ", 0, 1},
      {"it can't be made", false, {}, {1, std::nullopt}, {elevtrap::MockState::Absent, false}, Error("no room"),
       "ok: watching 1 people's registry", "not ok: no room", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World fresh;
    fresh.turned = c.turned;
    fresh.armOut = c.arm;
    fresh.look = c.look;
    fresh.makeFails = c.makeFails;
    Elevation el(fresh.deps(store));
    std::map<std::string, std::string> items;
    // Reports are kept by item name. A name that was never reported reads as an empty string below
    // and fails the comparison.
    el.health(c.startup, [&](const std::string& name, bool ok, const std::string& detail) {
      items[name] = (ok ? "ok: " : "not ok: ") + detail;
    });
    EXPECT_EQ(items["Admin prompt traps"], c.traps);
    EXPECT_EQ(items["Look-alike Windows folder"], c.folder);
    EXPECT_EQ(static_cast<int>(fresh.alerts.size()), c.alerts);
    EXPECT_EQ(fresh.makes, c.makes);
    if (c.alerts == 1) {
      EXPECT_EQ(fresh.alerts[0],
                "audit-disabled: Something turned off Windows' Registry and Handle Manipulation auditing, which VEQ's "
                "admin prompt traps need. It has been turned back on. Malware with admin rights does this; so do some "
                "'optimizer' tools.");
    }
    // A folder that was made is written to the store with its trailing space. That entry is how a
    // later pass can tell that a missing folder had existed before.
    if (c.makes == 1 && !c.makeFails) {
      EXPECT_EQ(el.store().Read().Mock, "C:\\Windows ");
    }
  }
}

// The first pass finds no folder and makes it without saying it was gone, since none had been
// recorded. Only the second pass knows of an earlier one.
TEST_F(ElevationTest, FolderMadeAgainIsLoggedOnlyWhenItHadBeenMade) {
  auto el = make();
  w.look = {elevtrap::MockState::Absent, false};
  el->health(true, [](const std::string&, bool, const std::string&) {});
  EXPECT_FALSE(w.logged("was gone"));
  // Making the folder set the look to Own, so its disappearance has to be scripted again.
  w.look = {elevtrap::MockState::Absent, false};
  el->health(false, [](const std::string&, bool, const std::string&) {});
  EXPECT_TRUE(w.logged("look-alike Windows folder \"C:\\\\Windows \" was gone: made again"));
}

TEST_F(ElevationTest, ArmedHookWindow) {
  auto el = make();
  w.live[10] = {kAtFT - kSec, "C:\\x\\a.exe"};
  ASSERT_TRUE(el->heard({}, hijackWrite(10, "C:\\x\\a.exe")));
  el->idle();
  auto armed = el->armedHook();
  // The write is stamped kAt and the clock is moved around it. The point still counts as armed
  // after 120 seconds but not after 180. A clock a minute behind the event is tolerated, as the
  // two times may disagree a little; two minutes behind is not.
  struct Case {
    std::chrono::seconds after;
    std::string want;
  } cases[] = {{0s, "a.exe"}, {120s, "a.exe"}, {180s, ""}, {-60s, "a.exe"}, {-120s, ""}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(w.mu);
      w.now = kAt.Add(c.after);
    }
    EXPECT_EQ(armed("ms-settings"), c.want) << c.after.count();
  }
  EXPECT_EQ(armed("windir"), "");
}

}  // namespace
}  // namespace veq::service

namespace veq::service {
namespace {

// The Security log's task events, as the subscription renders them.
std::vector<evtlog::Event> taskEvents() {
  // A query that can't be opened gives an empty list, just like a log without such events.
  std::vector<evtlog::Event> out;
  auto q = platform::EvtQuery("Security", "*[System[(EventID=4698 or EventID=4699)]]", platform::kEvtQueryChannelPath);
  if (!q) return out;
  // A timeout of 0 means no waiting for new events. The loop ends at the first batch that can't be
  // fetched, which includes reaching the end of the log.
  for (;;) {
    auto batch = platform::EvtNext(*q, 16, 0);
    if (!batch) break;
    for (const auto& h : *batch) {
      // The buffer is filled with zeros and read back through its pointer, so the text ends at the
      // first zero and the rest of the 65,536 units is not parsed. An event that can't be rendered
      // into it is skipped.
      std::u16string buf(1 << 16, u'\0');
      if (!platform::EvtRender(h, platform::kEvtRenderEventXml, buf)) continue;
      if (auto e = evtlog::Parse(utf::FromUtf16(std::u16string_view(buf.data())))) out.push_back(std::move(*e));
    }
  }
  return out;
}

// The task scheduler model leaves 4698 and 4699 while "Other Object Access Events" success
// auditing is on, naming the caller; the trap records what a suspect's task starts.
TEST_F(ElevationTest, TaskEventsOfTheSchedulerModel) {
  constexpr std::string_view kOther = "{0CCE9227-69AE-11D9-BED3-505054503030}";
  // Setting the audit policy and reading the Security log call for this privilege, so it has to be
  // enabled before either.
  ASSERT_TRUE(winsec::EnablePrivilege("SeSecurityPrivilege"));
  // Registered while auditing is still off, this task must leave no event. The empty log also
  // ensures that the two events counted later come from the steps below.
  ASSERT_TRUE(platform::RegisterTaskDefinition("\\Unheard", taskXml("C:\\u.exe"), false));
  EXPECT_TRUE(taskEvents().empty());
  ASSERT_TRUE(platform::AuditSetSystemPolicy(kOther, platform::kPolicyAuditEventSuccess));
  ASSERT_TRUE(platform::RegisterTaskDefinition("\\Updater", taskXml("C:\\x\\u.exe"), false));
  ASSERT_TRUE(platform::RegisterTaskDefinition("\\Updater", taskXml("C:\\x\\u.exe"), true));  // replaced: no new task
  ASSERT_TRUE(platform::DeleteTask("\\Updater"));
  auto events = taskEvents();
  // Creating and deleting give one event each. Replacing the task in between adds none, so the
  // delete comes right after the creation.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, 4698);
  EXPECT_EQ(events[1].ID, 4699);
  EXPECT_EQ(evField(events[0], "TaskName"), "\\Updater");
  // The event names the process that registered the task, here the test itself. This field is what
  // lets the trap find and judge the maker.
  EXPECT_EQ(evNum(evField(events[0], "ClientProcessId")), platform::CurrentProcessId());
  EXPECT_NE(evField(events[0], "TaskContent").find("C:\\x\\u.exe"), std::string::npos);
  EXPECT_FALSE(evField(events[0], "SubjectUserSid").empty());

  auto el = make();
  // These events carry their own time and not kAt, so the maker's start is set a second before the
  // event. A later start would look like a reused pid.
  w.live[platform::CurrentProcessId()] = {ToFiletime(events[0].Time) - kSec, "C:\\x\\maker.exe"};
  ASSERT_TRUE(el->heard({}, events[0]));
  ASSERT_TRUE(WaitFor([&] { return el->store().Read().Tasks.size() == 1; }, 60s));
  EXPECT_EQ(el->taskBornHook()("C:\\x\\u.exe", "C:\\x\\u.exe"), w.maker.why);
  // The real deletion event has to clear the record that the real creation event made, so both
  // must give the task's name in a form the trap can match.
  ASSERT_TRUE(el->heard({}, events[1]));
  ASSERT_TRUE(WaitFor([&] { return el->store().Read().Tasks.empty(); }, 60s));
}

}  // namespace
}  // namespace veq::service
