// Planning for a catch: the window, the start the process facts give, the copy chosen for each
// folder with its notes, copies named by a person, and the bait tests; on real folders with a fake
// system whose copies are plain folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "undo/planfor.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeStore;
using testing::FakeSystem;

// Checks planning from the inside out: first the window, the choice of a copy, ids and bait tests
// on hand-built values, then PlanFor as a whole through a fixture. Times are offsets from one
// alert time, so an expected window reads as minutes or hours around it. The fixture sets up a
// profile with a changed doc.txt and a fake system whose copies are folders holding the earlier
// text. Its tests add copies at chosen times, adjust the alert, and compare the plan's From, To,
// notes and errors.
const Time kAlert = Time::FromUnix(1'800'000'000);
// Volume names are matched without letter case, which the Choose test covers with an upper-case
// spelling of this one.
const std::string kVol = "\\\\?\\Volume{c}\\";

alerts::ActionResult act(std::string_view what, bool ok, Time at) {
  alerts::ActionResult r;
  r.Action = std::string(what);
  r.OK = ok;
  r.Time = at;
  return r;
}

// A default Time() passed here makes a hit without a time, which Window has to pass over.
alerts::BaitHit hit(Time at) {
  alerts::BaitHit b;
  b.Time = at;
  return b;
}

// Each case changes one bare alert. The failed freeze also carries a successful isolate, to show
// that neither a failed action nor one of another kind ends the window.
TEST(Window, EndsAtTheFirstStopOrTheLastHit) {
  const Time now = kAlert.Add(hours(1));
  // t1 comes before t2, yet the first case lists the freeze at t2 ahead of the kill at t1, so the
  // result can't depend on list order.
  const Time t1 = kAlert.Add(minutes(1)), t2 = kAlert.Add(minutes(2)), before = kAlert.Add(-minutes(3));
  struct Case {
    const char* name;
    std::function<void(alerts::Alert&)> set;
    Time start, end;
    bool stopped, known;
  } cases[] = {
      {"freeze then kill", [&](auto& a) { a.Actions = {act("freeze", true, t2), act("kill", true, t1)}; }, kAlert, t1,
       true, false},
      {"instant and later freeze", [&](auto& a) { a.Instant = true, a.Actions = {act("freeze", true, t1)}; }, kAlert,
       kAlert, true, false},
      {"failed freeze", [&](auto& a) { a.Actions = {act("freeze", false, t1), act("isolate", true, t1)}; }, kAlert, now,
       false, false},
      {"exited with later hits",
       [&](auto& a) { a.Process->Exited = true, a.Baits = {hit(t2), hit(before), hit(Time())}; }, before, t2, true,
       false},
      {"start from the autopsy", [&](auto& a) { a.Autopsy = alerts::Autopsy{}, a.Autopsy->ProcessStart = before; },
       before, now, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Alert a;
    a.Time = kAlert;
    // Set before the case runs, because the exited case writes through a.Process.
    a.Process = alerts::Process{};
    c.set(a);
    auto w = Window(a, now);
    EXPECT_EQ(w.Start, c.start);
    EXPECT_EQ(w.End, c.end);
    EXPECT_EQ(w.Stopped, c.stopped);
    EXPECT_EQ(w.StartKnown, c.known);
  }
}

// Copies {2} and {3} share the time -1 h, {4} sits exactly on the limit, and {5} is the newest
// before it but on another volume.
TEST(Choose, NewestBeforeTheTimeOnTheVolume) {
  std::vector<Copy> copies = {{"{1}", kVol, "", kAlert.Add(-hours(2)), false, ""},
                              {"{2}", "\\\\?\\VOLUME{C}\\", "", kAlert.Add(-hours(1)), false, ""},
                              {"{3}", kVol, "", kAlert.Add(-hours(1)), false, ""},
                              {"{4}", kVol, "", kAlert, false, ""},
                              {"{5}", "\\\\?\\Volume{d}\\", "", kAlert.Add(-minutes(1)), false, ""}};
  EXPECT_EQ(Choose(copies, kVol, kAlert)->ID, "{2}") << "equal times: the first listed";
  // With the limit at -2 h, copy {1} was made at that very moment, so the strict comparison leaves
  // nothing to choose.
  EXPECT_FALSE(Choose(copies, kVol, kAlert.Add(-hours(2))));
}

// The first and third ids differ only in letter case and are told apart by their volume, which
// shows which of the two was returned.
TEST(FindCopy, BracesAndLetterCaseDontMatter) {
  std::vector<Copy> copies = {
      {"{AB-12}", kVol, "", {}, false, ""}, {"{cd-34}", kVol, "", {}, false, ""}, {"{ab-12}", "x", "", {}, false, ""}};
  EXPECT_EQ(FindCopy(copies, "ab-12")->Volume, "x") << "the last match wins";
  EXPECT_EQ(FindCopy(copies, "{CD-34}")->ID, "{cd-34}");
  // An extra brace typed by a person is trimmed along with the others.
  EXPECT_EQ(FindCopy(copies, "{{cd-34}")->ID, "{cd-34}");
  // Ids have to match in full, so a leading part such as cd-3 finds nothing.
  EXPECT_FALSE(FindCopy(copies, "cd-3"));
  EXPECT_FALSE(FindCopy(copies, ""));
}

// One bait is a lone file in the person's own folder, the other lies inside a folder VEQ made, so
// the file rule and the folder rule are each tried.
TEST(BaitTest, FilesAndTheFoldersVEQMade) {
  config::State st;
  config::BaitState b;
  b.Files.resize(2);
  b.Files[0].Path = "C:\\Users\\ann\\Documents\\passwords.txt";
  b.Files[1].Path = "C:\\Users\\ann\\Wallets\\keys\\w.dat";
  b.CreatedDirs = {"C:\\Users\\ann\\Wallets"};
  st.Baits["b1"] = b;
  auto is = BaitTest(&st);
  // Covers other letter case, the created folder itself, a file in it that the state doesn't list,
  // and a path with a "." step.
  for (const char* p : {"c:\\users\\ANN\\documents\\Passwords.txt", "C:\\Users\\ann\\Wallets",
                        "C:\\Users\\ann\\Wallets\\other.txt", "C:\\Users\\ann\\Documents\\.\\passwords.txt"})
    EXPECT_TRUE(is(p)) << p;
  // These are near misses: a longer file name, a folder that merely begins with the same letters,
  // and the person's own folder around a bait.
  for (const char* p : {"C:\\Users\\ann\\Documents\\passwords.txt.bak", "C:\\Users\\ann\\WalletsX\\a",
                        "C:\\Users\\ann\\Documents"})
    EXPECT_FALSE(is(p)) << p;
  EXPECT_FALSE(BaitTest(nullptr)("C:\\Users\\ann\\Wallets"));
  EXPECT_THAT(BaitPaths(&st), ElementsAre("C:\\Users\\ann\\Documents\\passwords.txt", "C:\\Users\\ann\\Wallets\\keys\\w.dat"));
  EXPECT_THAT(BaitIDs(nullptr), IsEmpty());
}

// The delete without a process is the row where the two answers differ one way, and the critical
// read is the one where they differ the other way.
TEST(Offer, CriticalCatchesOfTheFiles) {
  struct Case {
    const char* kind;
    const char* tier;
    bool test, process, offer, ransomware;
  } cases[] = {
      {"write", "critical", false, true, true, true},   {"delete", "critical", false, false, false, true},
      {"read", "critical", false, true, true, false},   {"read", "warn", false, true, false, false},
      {"write", "critical", true, true, false, false},  {"miner", "critical", false, true, false, false},
      {"tamper", "critical", false, true, false, false},
  };
  for (const auto& c : cases) {
    alerts::Alert a;
    a.Kind = c.kind;
    a.Tier = c.tier;
    a.Test = c.test;
    if (c.process) a.Process = alerts::Process{};
    EXPECT_EQ(Offer(a), c.offer) << c.kind << " " << c.tier;
    EXPECT_EQ(Ransomware(a), c.ransomware) << c.kind << " " << c.tier;
  }
}

// A person's profile on volume C and copies of it as plain folders C:\snap<n>\Users\ann.
class PlanFor_ : public veq::testing::MachineRootFixture {
 protected:
  // The default alert is a critical write, frozen one minute after the catch, with no autopsy. Its
  // start is therefore unknown unless a test supplies one.
  void SetUp() override {
    MachineRootFixture::SetUp();
    cfg.User.Profile = kProfile;
    // Planning skips a root whose volume can't be told, so without this entry the profile would
    // get no copy.
    sys.volumeOf[kProfile] = kVol;
    ASSERT_TRUE(platform::MkdirAll(kProfile));
    // The text differs from what the copies hold, which gives a plan something to restore.
    ASSERT_TRUE(platform::WriteFile(kProfile + "\\doc.txt", "now"));
    alert.ID = "20270115-080000-abcd";
    alert.Time = kAlert;
    alert.Kind = "write";
    alert.Tier = "critical";
    alert.Process = alerts::Process{};
    alert.Process->PID = 4242;
    alert.Process->Image = "C:\\Users\\ann\\Downloads\\locker.exe";
    alert.Actions = {act("freeze", true, kAlert.Add(minutes(1)))};
  }
  // A copy made at `at` whose view of the profile holds doc.txt.
  Copy addCopy(std::string id, Time at, bool opens = true) {
    // The counter ties the device path to the snapshot folder made below, so copy 1 has its files
    // under C:\snap1.
    Copy c{id, kVol, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(++n), at, false, ""};
    sys.listed[kVol].push_back(c);
    std::string view = fmt::format("C:\\snap{}\\Users\\ann", n);
    EXPECT_TRUE(platform::MkdirAll(view));
    EXPECT_TRUE(platform::WriteFile(view + "\\doc.txt", "before"));
    // Maps the profile to the snapshot folder. With no view the copy is still listed but can't be
    // opened, which is how a vanished copy is played.
    if (opens) sys.views[c.ID] = {kProfile, view};
    return c;
  }
  Planned plan(const alerts::Alert* a, std::string_view from = "", StartLookup lookup = nullptr) {
    // Now is one hour after the alert, so a window that wasn't stopped ends there. The null state
    // means that nothing is left out as a bait.
    return PlanFor(sys, cfg, nullptr, a, from, {}, kAlert.Add(hours(1)), lookup);
  }

  const std::string kProfile = "C:\\Users\\ann";
  FakeStore store;
  FakeSystem sys;
  config::Config cfg;
  alerts::Alert alert;
  int n = 0;
};

// Copies at -3 h, -1 h and +5 min surround the alert: the -1 h one is the newest from before it.
// To is +1 min, the time of the freeze.
TEST_F(PlanFor_, TheCopyFromBeforeTheStartAndTheWindow) {
  addCopy("{old}", kAlert.Add(-hours(3)));
  Copy chosen = addCopy("{c1}", kAlert.Add(-hours(1)));
  addCopy("{later}", kAlert.Add(minutes(5)));
  // The id is recorded in upper case while the system lists it in lower case, so marking has to
  // ignore case.
  store.undo().Copies = {{"{C1}", kVol, "", kAlert, {}, {}}};
  auto got = plan(&alert);
  ASSERT_FALSE(got.err) << got.err->message();
  ASSERT_TRUE(got.plan && got.opened);
  const Plan& p = *got.plan;
  ASSERT_EQ(p.Copies.size(), 1u);
  EXPECT_EQ(p.Copies[0].ID, chosen.ID);
  EXPECT_TRUE(p.Copies[0].Ours) << "VEQ's own copies are marked whatever the letter case";
  EXPECT_EQ(p.Alert, alert.ID);
  EXPECT_EQ(p.Program, "locker.exe");
  EXPECT_EQ(p.From, chosen.Created) << "an unknown start reaches back to the copy";
  EXPECT_EQ(p.To, kAlert.Add(minutes(1)));
  EXPECT_TRUE(p.Stopped);
  EXPECT_THAT(p.Notes, ElementsAre("VEQ doesn't know when locker.exe started: everything that changed since the copy, "
                                   "up to when it was stopped, counts."));
  // One reader, although three copies are listed: only the chosen copy is opened.
  EXPECT_EQ(got.opened->Readers.size(), 1u);
  EXPECT_THAT(got.opened->Roots, ElementsAre(kProfile));
}

// The one copy is at -5 h and the looked-up start at -30 min, so From shows whether the answer was
// taken: -30 min if so, and -5 h when the start stays unknown and From reaches back to the copy.
TEST_F(PlanFor_, StartFromTheProcessFacts) {
  addCopy("{c1}", kAlert.Add(-hours(5)));
  const Time early = kAlert.Add(-minutes(30));
  struct Case {
    const char* name;
    std::optional<ProcessStart> answer;
    bool exited;
    Time from;
  } cases[] = {
      {"taken", ProcessStart{early, "D:\\x\\LOCKER.EXE"}, false, early},
      {"no image path: taken", ProcessStart{early, ""}, false, early},
      {"another program's start", ProcessStart{early, "C:\\Windows\\notepad.exe"}, false, kAlert.Add(-hours(5))},
      {"after the alert: a new process with its pid", ProcessStart{kAlert.Add(minutes(2)), ""}, false,
       kAlert.Add(-hours(5))},
      {"no answer", std::nullopt, false, kAlert.Add(-hours(5))},
      {"exited: not asked", ProcessStart{early, ""}, true, kAlert.Add(-hours(5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Alert a = alert;
    a.Process->Exited = c.exited;
    // Stays 0 when the lookup isn't called, which the exited case relies on.
    std::uint32_t asked = 0;
    auto got = plan(&a, "", [&](std::uint32_t pid) {
      asked = pid;
      return c.answer;
    });
    ASSERT_TRUE(got.plan);
    EXPECT_EQ(got.plan->From, c.from);
    EXPECT_EQ(asked, c.exited ? 0u : 4242u);
  }
}

// The autopsy puts the start at -2 h and the only copy is from -10 min, so the search before the
// start fails and the search before the alert finds it.
TEST_F(PlanFor_, ACopyMadeAfterTheStartIsUsedWithANote) {
  addCopy("{c1}", kAlert.Add(-minutes(10)));
  alert.Autopsy = alerts::Autopsy{};
  alert.Autopsy->ProcessStart = kAlert.Add(-hours(2));
  // With the freeze gone nothing stops the window, which brings up the "wasn't stopped" note. That
  // note comes first because the window is worked out before copies are chosen.
  alert.Actions.clear();
  auto got = plan(&alert);
  ASSERT_TRUE(got.plan);
  EXPECT_THAT(got.plan->Notes,
              ElementsAre("locker.exe wasn't stopped: end it first (Kill it), or it can damage the files again.",
                          "locker.exe (or another copy of it) was already running before the oldest copy: everything "
                          "that changed since the copy of " + noteTime(kAlert.Add(-minutes(10))) + " counts."));
  EXPECT_EQ(got.plan->From, kAlert.Add(-hours(2))) << "the known start stays";
  EXPECT_FALSE(got.plan->Stopped);
}

// The only copy was made ten minutes after the alert, so both the search before the start and the
// one before the alert come up empty.
TEST_F(PlanFor_, NoCopyFromBefore) {
  addCopy("{c1}", kAlert.Add(minutes(10)));
  auto got = plan(&alert);
  ASSERT_TRUE(got.err);
  // With no known start and no hits, the time in the message is that of the alert.
  EXPECT_EQ(got.err->message(), "there's no copy from before locker.exe started (" + noteTime(kAlert) +
                                    "): ransomware undo can't bring these files back");
  EXPECT_FALSE(got.opened);
  // A plan comes back with the error, so the caller still has the window and the notes.
  ASSERT_TRUE(got.plan);
  EXPECT_THAT(got.plan->Copies, IsEmpty());
}

TEST_F(PlanFor_, ACopyThatWontOpen) {
  addCopy("{c1}", kAlert.Add(-hours(1)), false);
  auto got = plan(&alert);
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->message(), ::testing::StartsWith("no copy could be opened: "));
  // Searched for inside the message because the notes are joined, and the one about the unknown
  // start comes before it.
  EXPECT_THAT(got.err->message(), HasSubstr("Couldn't open the copy from " + noteTime(kAlert.Add(-hours(1))) +
                                            ": this copy no longer exists"));
  EXPECT_FALSE(got.opened);
}

TEST_F(PlanFor_, ManualPlansAndRefusals) {
  Copy c = addCopy("{Ab-12}", kAlert.Add(-hours(1)));
  // A manual plan, with the id given without braces and in other letter case than the listed
  // {Ab-12}.
  auto got = plan(nullptr, "aB-12");
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_TRUE(got.plan->Manual);
  EXPECT_EQ(got.plan->From, c.Created);
  EXPECT_THAT(got.plan->Restore, ::testing::SizeIs(1)) << "doc.txt differs from the copy";

  EXPECT_EQ(plan(nullptr, "{nope}").err->message(), "there's no copy \"{nope}\" (see `veq undo list`)");
  EXPECT_EQ(plan(nullptr).err->message(), "say which copy to restore from (--from, see `veq undo list`)");
  // From here on earlier failures are left in place as new ones are added, so each message also
  // shows which check runs first: the unsupported system is reported although listing would fail
  // too.
  sys.listError = Error("the service is busy");
  EXPECT_EQ(plan(&alert).err->message(), "listing the copies: the service is busy");
  sys.unsupported = ErrUnsupported();
  EXPECT_EQ(plan(&alert).err->message(), "ransomware undo isn't available on this system");
  cfg.User.Profile.clear();
  // Support is back but listing still fails, so this message shows that the missing profile is
  // noticed before the copies are listed.
  sys.unsupported.reset();
  EXPECT_EQ(plan(&alert).err->message(), "VEQ doesn't know whose files to protect");
}

}  // namespace
}  // namespace veq::undo
