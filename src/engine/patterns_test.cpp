/*
 * Drives the engine's short memories of bait accesses, and then its process-family look-ups,
 * against the fixture's host and clock. The window tests take one time from the clock and pass
 * later ones as offsets from it, so the two-minute and twelve-hour limits are checked without
 * waiting. The lists Touch, Wreck and JoinTeam return are handed on to the verdict methods, whose
 * reasons are checked word for word or by their opening. Calls within a test build on what earlier
 * ones left behind, so their order matters.
 */
#include <gtest/gtest.h>

#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

class Patterns : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    addBait("brave", "Brave browser profile", R"(C:\Users\alex\AppData\Local\BraveSoftware\x\Login Data)");
    addBait("exodus", "Exodus wallet", R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)");
    addBait("seed-phrase", "seed", R"(C:\Users\alex\Documents\seed.txt)");
    configure();
    // Both processes carry creation time 1000. Later tests rely on it, because pid and creation
    // time together tell one process from another: 300 with 999 or 2000 is not this one.
    host.Add({.pid = 300, .created = 1000, .image = R"(C:\Users\alex\Downloads\s.exe)"});
    host.Add({.pid = 301, .created = 1000, .image = R"(C:\Users\alex\Downloads\t.exe)"});
  }
};

TEST_F(Patterns, SweepCountsAppsNotFiles) {
  Time t = clock.Now();
  // Plain-file baits share the one unit "files", so the second read below adds nothing new. Four
  // reads in 30 seconds therefore end as three units.
  EXPECT_EQ(eng->PartsForTesting().patterns.Touch(300, "home-passwords", t), (std::vector<std::string>{"files"}));
  EXPECT_EQ(eng->PartsForTesting().patterns.Touch(300, "seed-phrase", t.Add(10s)), (std::vector<std::string>{"files"}));
  EXPECT_EQ(eng->PartsForTesting().patterns.Touch(300, "brave", t.Add(20s)), (std::vector<std::string>{"brave", "files"}));
  auto units = eng->PartsForTesting().patterns.Touch(300, "exodus", t.Add(30s));
  EXPECT_EQ(units, (std::vector<std::string>{"brave", "exodus", "files"}));
  classify::Verdict old;
  // NoStop is set beforehand because the sweep verdict has to clear it, and the elevation already
  // named has to come out with Evasion set.
  old.NoStop = true;
  old.Elevation = "ms-settings";
  auto v = eng->PartsForTesting().patterns.SweepVerdict(units, old);
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_FALSE(v.NoStop);
  EXPECT_TRUE(v.Evasion);
  EXPECT_EQ(v.Swept, units);
  // The reason shows the person's names for the app baits instead of their ids, and a fixed phrase
  // for "files".
  EXPECT_EQ(v.Reasons.at(0),
            "it read the data of 3 different apps within 2 minutes (Brave browser profile, Exodus wallet, your "
            "password/recovery files): stealers sweep everything, real apps only touch their own");
}

TEST_F(Patterns, SweepWindowAndPidReuse) {
  Time t = clock.Now();
  eng->PartsForTesting().patterns.Touch(300, "brave", t);
  // Brave is 119 s old here and still counts. One second later it is dropped, while exodus, by
  // then 1 s old, stays.
  EXPECT_EQ(eng->PartsForTesting().patterns.Touch(300, "exodus", t.Add(119s)), (std::vector<std::string>{"brave", "exodus"}));
  EXPECT_EQ(eng->PartsForTesting().patterns.Touch(300, "files", t.Add(120s)), (std::vector<std::string>{"exodus", "files"}))
      << "an entry exactly 120 s old no longer counts";
  // The same pid now has creation time 2000. The exodus and files reads are only 2 s and 1 s old
  // at the next touch, so nothing but the new creation time can have removed them.
  host.Add({.pid = 300, .created = 2000, .image = R"(C:\x\new.exe)"});
  EXPECT_EQ(eng->PartsForTesting().patterns.Touch(300, "brave", t.Add(121s)), (std::vector<std::string>{"brave"})) << "reused pid starts fresh";
}

TEST_F(Patterns, WreckCountsFoldersOfPlainFiles) {
  Time t = clock.Now();
  // A bait of app data gives no folder, so an app rewriting its own profile doesn't count towards
  // wrecking.
  EXPECT_TRUE(eng->PartsForTesting().patterns.Wreck(300, "brave", R"(C:\Users\alex\AppData\x\Login Data)", t).empty());
  eng->PartsForTesting().patterns.Wreck(300, "seed-phrase", R"(C:\Users\alex\Documents\seed.txt)", t);
  // A second file in Documents leaves the count at one, because folders are counted and not files.
  EXPECT_EQ(eng->PartsForTesting().patterns.Wreck(300, "keepass", R"(C:\Users\alex\Documents\db.kdbx)", t).size(), 1u);
  auto folders = eng->PartsForTesting().patterns.Wreck(300, "desktop-passwords", R"(C:\Users\alex\Desktop\pw.txt)", t);
  // Folders come back lower-cased and sorted, so desktop stands first although documents was
  // changed earlier. The verdict below is built from this list, hence the assert.
  ASSERT_EQ(folders, (std::vector<std::string>{R"(c:\users\alex\desktop)", R"(c:\users\alex\documents)"}));
  auto v = eng->PartsForTesting().patterns.WreckVerdict(folders, detect::Op::Write, {});
  EXPECT_EQ(v.Reasons.at(0),
            "it went to overwrite files of yours in 2 different folders within 2 minutes (desktop, documents): "
            "ransomware and wipers rewrite everything they find, real programs only change what you open in them");
  // The operation picks the wording: a write "went to overwrite", a delete "deleted".
  EXPECT_TRUE(eng->PartsForTesting().patterns.WreckVerdict(folders, detect::Op::Delete, {}).Reasons.at(0).starts_with("it deleted files of yours"));
}

TEST_F(Patterns, Teams) {
  Time t = clock.Now();
  EXPECT_TRUE(eng->PartsForTesting().patterns.JoinTeam(300, "brave", "s.exe", t).units.empty());
  EXPECT_TRUE(eng->PartsForTesting().patterns.JoinTeam(300, "exodus", "s.exe", t).units.empty());
  EXPECT_TRUE(eng->PartsForTesting().patterns.JoinTeam(300, "seed-phrase", "s.exe", t).units.empty()) << "one program alone is no team";
  // Brave is no new unit, since 300 has read it already. The three units were there before, and
  // the second program is what turns them into a team.
  auto team = eng->PartsForTesting().patterns.JoinTeam(301, "brave", "t.exe", t.Add(1s));
  EXPECT_EQ(team.units, (std::vector<std::string>{"brave", "exodus", "files"}));
  // Process 300 made three reads but appears once, as members holds one read per process. The size
  // is asserted because the next lines index into the list.
  ASSERT_EQ(team.members.size(), 2u);
  EXPECT_EQ(team.members[0].pid, 300u);
  EXPECT_EQ(team.members[1].pid, 301u);
  auto v = eng->PartsForTesting().patterns.TeamVerdict(team.units, 2, {});
  EXPECT_TRUE(v.Reasons.at(0).starts_with("2 programs together read the data of 3 different apps within 2 minutes"));
  // A program count of 0 gives no usable number for the sentence, so it opens with "Several"
  // instead.
  EXPECT_TRUE(eng->PartsForTesting().patterns.TeamVerdict(team.units, 0, {}).Reasons.at(0).starts_with("Several programs together"));
  // By now the three reads of 300 are 121 s old, which leaves 301 with brave alone.
  EXPECT_TRUE(eng->PartsForTesting().patterns.JoinTeam(301, "brave", "t.exe", t.Add(121s)).units.empty()) << "the old reads aged out";
}

TEST_F(Patterns, RepeatWithinTwelveHours) {
  Time t = clock.Now();
  EXPECT_FALSE(eng->PartsForTesting().patterns.Repeat(R"(C:\X\A.exe)", "brave", t));
  // The image path is compared without regard to case, unlike the bait id below.
  EXPECT_TRUE(eng->PartsForTesting().patterns.Repeat(R"(c:\x\a.exe)", "brave", t.Add(11h)));
  EXPECT_FALSE(eng->PartsForTesting().patterns.Repeat(R"(c:\x\a.exe)", "Brave", t.Add(11h))) << "the bait id compares exactly";
  // The note from the first read is exactly twelve hours old and no longer counts. This also shows
  // that the hit at 11 h didn't renew it: otherwise the note would be one hour old and the answer
  // true.
  EXPECT_FALSE(eng->PartsForTesting().patterns.Repeat(R"(c:\x\a.exe)", "brave", t.Add(12h)));
  // The miss at 12 h noted the read anew, so this one comes 11 h after it.
  EXPECT_TRUE(eng->PartsForTesting().patterns.Repeat(R"(c:\x\a.exe)", "brave", t.Add(23h)));
}

TEST_F(Patterns, SessionOfGoneProcesses) {
  struct Case {
    std::string name;
    std::string sid;
    bool want;
  };
  // Pid 999 isn't running, so only the noted account can answer. A person's account counts, while
  // service and system accounts, or none at all, don't.
  const Case cases[] = {
      {"no recorded sid", "", false},
      {"service sid", "S-1-5-80-123", false},
      {"system", "S-1-5-18", false},
      {"a person", "S-1-5-21-1-2-3-1001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share pid 999, so an account noted for one would otherwise still answer for the
    // next.
    eng->PartsForTesting().family.ForgetAccountsForTesting();
    if (!c.sid.empty()) eng->PartsForTesting().family.NoteAccount(999, c.sid);
    EXPECT_EQ(eng->PartsForTesting().family.UserSession(999), c.want);
  }
  host.Add({.pid = 302, .created = 5, .image = "svc.exe", .session = false});
  // This account alone would give true, as the last case shows, so the false answer must come from
  // the live process having no session.
  eng->PartsForTesting().family.NoteAccount(302, "S-1-5-21-1-2-3-1001");
  EXPECT_FALSE(eng->PartsForTesting().family.UserSession(302)) << "a live process is judged by its session";
}

TEST_F(Patterns, AncestorsAcrossAReusedParent) {
  // 300's parent 200 is now another, newer process; the network record remembers the real one.
  host.Add({.pid = 200, .created = 5000, .image = R"(C:\x\other.exe)"});
  host.Add({.pid = 300, .created = 1000, .image = R"(C:\x\s.exe)", .parent = 200});
  host.Add({.pid = 100, .created = 10, .image = R"(C:\Windows\explorer.exe)"});
  // The remembered creation times decide who has exited: 900 for pid 200 differs from the live
  // 5000, 10 for pid 100 matches, and pid 50 isn't running at all.
  host.Remember(300, 1000,
                {{200, R"(C:\x\loader.exe)", 900, false, ""},
                 {100, R"(C:\Windows\explorer.exe)", 10, false, ""},
                 {50, R"(C:\x\gone.exe)", 5, false, ""}});
  auto list = eng->PartsForTesting().family.Ancestors(300);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Image, R"(C:\x\loader.exe)");
  EXPECT_TRUE(list[0].Exited) << "pid 200 now belongs to another process";
  EXPECT_FALSE(list[1].Exited) << "explorer still runs as the same process";
  EXPECT_TRUE(list[2].Exited);

  std::vector<Ancestor> many;
  // Twelve remembered ancestors go in and the list is cut at eight.
  for (std::uint32_t i = 0; i < 12; i++) many.push_back({1000 + i, "x.exe", 1, false, ""});
  host.Remember(301, 1000, many);
  EXPECT_EQ(eng->PartsForTesting().family.Ancestors(301).size(), 8u);
}

TEST_F(Patterns, SweepSuspect) {
  const std::string path = R"(C:\Users\alex\Documents\seed.txt)";
  Time t = clock.Now();
  eng->PartsForTesting().patterns.Touch(300, "brave", t);
  eng->PartsForTesting().patterns.Touch(300, "exodus", t);
  // The path belongs to a "files" bait, and 300 has lately read two other units, brave and exodus.
  // 301 has read nothing yet, so 300 is the only suspect; 0 stands for none.
  EXPECT_EQ(eng->SweepSuspect(path, {301, 300}), 300u);
  EXPECT_EQ(eng->SweepSuspect(R"(C:\nope.txt)", {300}), 0u);
  eng->PartsForTesting().patterns.Touch(301, "brave", t);
  eng->PartsForTesting().patterns.Touch(301, "exodus", t);
  EXPECT_EQ(eng->SweepSuspect(path, {301, 300}), 0u) << "two suspects";
  // The creation time stays 1000, so the touches of 301 still belong to it and only its elevation
  // can rule it out.
  host.Add({.pid = 301, .created = 1000, .image = R"(C:\x\t.exe)", .elevated = true});
  EXPECT_EQ(eng->SweepSuspect(path, {301}), 0u) << "elevated without a trick";
  TestRequest req;
  req.PID = 300;
  // A test request exempts a process only when pid and creation time both match: 999 leaves 300 a
  // suspect, 1000 clears it.
  req.CreateTime = 999;
  host.SetTest(req);
  EXPECT_EQ(eng->SweepSuspect(path, {300}), 300u) << "a request naming an earlier process of that pid";
  req.CreateTime = 1000;
  host.SetTest(req);
  EXPECT_EQ(eng->SweepSuspect(path, {300}), 0u) << "the test reader";
}

TEST_F(Patterns, FrozenLookUpsNeverWrite) {
  auto st = config::NewState();
  // Two alerts hold the same process, and the look-up answers with the later entry, a2.
  for (const char* id : {"a1", "a2"}) {
    config::FrozenProcess f;
    f.PID = 300;
    f.CreateTime = 1000;
    f.AlertID = id;
    st.Frozen.push_back(f);
  }
  host.SetState(st);
  EXPECT_EQ(eng->PartsForTesting().family.FrozenBy(300, 1000), "a2");
  EXPECT_EQ(eng->PartsForTesting().family.FrozenBy(300, 999), "");
  EXPECT_TRUE(eng->PartsForTesting().family.IsFrozen(300, 1000));
  EXPECT_FALSE(eng->PartsForTesting().family.IsFrozen(301, 1000));
  // Asking who froze a process must not save the state.
  EXPECT_EQ(host.StateWrites(), 0);
}

}  // namespace
}  // namespace veq::engine
