/*
 * Checks the alerts the engine raises itself, the test for a quiet read, and when deleting baits
 * counts as the person's own doing. The fake host keeps the saves, log lines and notices that the
 * tests then count, and the clock is moved by hand, so windows of ten minutes or an hour take no
 * waiting. The own-delete tests ask for a ruling and note a mark as two separate steps, then read
 * the mark back through the engine, which uses it up.
 */
#include <gtest/gtest.h>

#include "engine/internal.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::Proc;

class SystemAlerts : public EngineFixture {};

TEST_F(SystemAlerts, PhoneRouting) {
  struct Case {
    std::string name;
    bool configured;
    std::string minimum;
    std::string tier;
    bool test;
    bool phone;
  };
  // The minimum is compared by rank, with warn standing in for no settings or an empty minimum.
  // The rows with "loud" and "odd" pin down names that have no rank: an unknown minimum holds
  // nothing back, while an unknown tier fails even the lowest known minimum, info.
  const Case cases[] = {
      {"no settings: warn goes", false, "", "warn", false, true},
      {"no settings: info stays", false, "", "info", false, false},
      {"empty minimum means warn", true, "", "info", false, false},
      {"critical minimum keeps warn home", true, "critical", "warn", false, false},
      {"critical minimum passes critical", true, "critical", "critical", false, true},
      {"a test always goes", true, "critical", "info", true, true},
      {"unknown minimum lets all through", true, "loud", "info", false, true},
      {"unknown tier under a known minimum", true, "info", "odd", false, false},
      {"unknown tier under an unknown minimum", true, "loud", "odd", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and engine for each row, so the counts below start at zero.
    testing::FakeHost h(clock);
    testing::TestEngine e(h, clock);
    if (c.configured) {
      // The fixture's cfg keeps the value of the row before, but a configured row sets its own
      // first and the others never pass cfg on.
      cfg.PhoneMinTier = c.minimum;
      e.Configure(cfg, state);
    }
    alerts::Alert a;
    a.ID = "a";
    a.Tier = c.tier;
    a.Test = c.test;
    // Told directly, without a save, so the routing alone is tested.
    e.PartsForTesting().followUp.Tell(a);
    EXPECT_EQ(h.Desktop().size(), 1u);
    EXPECT_EQ(h.Phone().size(), c.phone ? 1u : 0u);
    EXPECT_EQ(h.LockViolations(), 0);
  }
}

TEST_F(SystemAlerts, SavedOnceToldOnce) {
  auto a = eng->SystemAlert("audit-disabled", "critical", "Auditing was switched off", "someone switched it off", {});
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(host.Saved().size(), 1u);
  const auto saved = host.Saved()[0];
  EXPECT_EQ(saved.ID, a->ID);
  // Exact equality holds because the clock isn't advanced between the call and this check.
  EXPECT_EQ(saved.Time, clock.Now());
  EXPECT_EQ(saved.Status, "open");
  EXPECT_TRUE(saved.Baits.empty());
  EXPECT_EQ(saved.Verdict.Tier, "critical");
  EXPECT_EQ(saved.Verdict.Reasons, std::vector<std::string>{"someone switched it off"});
  EXPECT_FALSE(saved.Process.has_value());
  EXPECT_EQ(host.Desktop().size(), 1u);
  EXPECT_EQ(host.Phone().size(), 1u);
}

TEST_F(SystemAlerts, FailedSaveIsReturnedAndLogged) {
  host.Fail("SaveAlert", Error("disk full"));
  auto a = eng->SystemAlert("tamper", "warn", "t", "s", {});
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().message().find("disk full"), std::string::npos);
  auto log = host.Log();
  // One line although the error is also returned: SystemAlertReport logs the failure once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("disk full"), std::string::npos);
}

TEST_F(SystemAlerts, Quietly) {
  // Gives a fresh quiet alert each time, so each check below spoils a single condition.
  auto base = [] {
    alerts::Alert a;
    a.Kind = "read";
    return a;
  };
  classify::Verdict info;
  info.Tier = "info";
  EXPECT_TRUE(quietly(base(), info));
  auto write = base();
  write.Kind = "write";
  EXPECT_FALSE(quietly(write, info));
  auto acted = base();
  acted.AddAction("freeze", std::nullopt, "");
  EXPECT_FALSE(quietly(acted, info));
  auto host = info;
  host.Host = true;
  EXPECT_FALSE(quietly(base(), host));
  auto warn = info;
  warn.Tier = "warn";
  EXPECT_FALSE(quietly(base(), warn));
}

// The person deleting their own baits in Explorer.
class OwnDeletes : public EngineFixture {
 protected:
  const std::string explorer = R"(C:\Windows\explorer.exe)";
  const std::string sid = "S-1-5-21-1-2-3-1001";
  // The settings and baits must be in place before configure() hands them to the engine. Process
  // 500 starts an hour before the clock's present time, so it is old enough to have made the
  // deletes.
  void SetUp() override {
    EngineFixture::SetUp();
    cfg.User.SID = sid;
    addBait("seed-phrase", "seed", R"(C:\Users\alex\Documents\seed.txt)");
    addBait("keepass", "kp", R"(C:\Users\alex\Documents\db.kdbx)");
    configure();
    host.Add({.pid = 500, .created = ToFiletime(clock.Now().Add(-1h)), .image = explorer, .sid = sid});
    host.Sign(explorer, "Microsoft Windows");
  }
  // Asks whether one delete by pid 500 counts as the person's own; the defaults are the case that
  // does, a valid signature and a warn verdict.
  bool ask(const std::string& bait, const std::string& image, bool valid = true, std::string tier = "warn") {
    detect::Access a;
    a.Op = detect::Op::Delete;
    a.PID = 500;
    a.UserID = sid;
    a.Time = clock.Now();
    provenance::Result sig;
    sig.Signed = sig.Valid = valid;
    classify::Verdict v;
    v.Tier = tier;
    auto s = eng->PartsForTesting().setup.Settings();
    auto c = eng->PartsForTesting().setup.Judge();
    return eng->PartsForTesting().readers.OwnDelete(s.get(), c.get(), a, bait, image, sig, v);
  }
};

TEST_F(OwnDeletes, WhoseDeleteCounts) {
  EXPECT_TRUE(ask("seed-phrase", explorer));
  EXPECT_FALSE(ask("seed-phrase", explorer, false)) << "invalid signature";
  EXPECT_FALSE(ask("seed-phrase", R"(C:\Tools\fm\explorer.exe)")) << "another file manager";
  EXPECT_FALSE(ask("seed-phrase", explorer, true, "critical"));
}

// At 5 minutes the delete of a second bait is refused, and the mark already noted for the first is
// withdrawn with it, so neither bait answers as the person's own.
TEST_F(OwnDeletes, ASecondBaitWithinTenMinutesSpendsEveryMark) {
  ASSERT_TRUE(ask("seed-phrase", explorer));
  eng->PartsForTesting().incidents.NoteOwnDelete("seed-phrase");
  clock.Advance(5min);
  EXPECT_FALSE(ask("keepass", explorer));
  EXPECT_FALSE(eng->OwnDeleted("seed-phrase"));
  EXPECT_FALSE(eng->OwnDeleted("keepass"));
}

TEST_F(OwnDeletes, MarkAnswersOnceWithinTheHour) {
  eng->PartsForTesting().incidents.NoteOwnDelete("seed-phrase");
  eng->PartsForTesting().incidents.NoteOwnDelete("keepass");
  // At 59 minutes the first mark still answers, and answering spends it. Two minutes more make 61,
  // past the hour, so the second mark has lapsed without being asked for.
  clock.Advance(59min);
  EXPECT_TRUE(eng->OwnDeleted("seed-phrase"));
  EXPECT_FALSE(eng->OwnDeleted("seed-phrase"));
  clock.Advance(2min);
  EXPECT_FALSE(eng->OwnDeleted("keepass"));
}

TEST_F(OwnDeletes, ProcessStartedAfterTheDeleteIsNotTheDeleter) {
  // Pid 500 now belongs to a process born 2 s after the delete, so neither its matching path nor
  // its account is enough.
  host.Add({.pid = 500, .created = ToFiletime(clock.Now().Add(2s)), .image = explorer, .sid = sid});
  EXPECT_FALSE(ask("seed-phrase", explorer));
  host.Exit(500);
  EXPECT_FALSE(ask("seed-phrase", explorer)) << "gone process";
}

}  // namespace
}  // namespace veq::engine
