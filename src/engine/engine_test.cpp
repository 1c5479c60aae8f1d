/*
 * Checks the engine's entry points: bait lookup across two configurations, the dropping of
 * accesses that lead nowhere, and the hooks Configure puts into the classifier. The tests reach
 * the collaborators through PartsForTesting to plant or read what the public methods don't show.
 */
#include <gtest/gtest.h>

#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;

class Entry : public EngineFixture {};

TEST_F(Entry, IsBaitFollowsTheLatestConfigure) {
  const std::string seed = R"(C:\Users\alex\Documents\seed.txt)";
  EXPECT_FALSE(eng->IsBait(seed)) << "before the first Configure";
  addBait("seed-phrase", "seed", seed);
  addBait("keepass", "kp", R"(C:\Users\alex\Documents\db.kdbx)", /*audit=*/false);
  addBait("brave", "brave", R"(C:\Users\alex\old\Login Data)", true, "retired");
  configure();
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> want;
  };
  // The first three rows spell one path differently and must find the same bait; the others must
  // find none, whether the file is unaudited, retired or unknown.
  const Case cases[] = {
      {"audited file", seed, "seed-phrase"},
      {"other letter case", R"(c:\USERS\alex\documents\SEED.TXT)", "seed-phrase"},
      {"doubled separators and dots", R"(C:\Users\alex\\Documents\.\seed.txt)", "seed-phrase"},
      {"file without an audit entry", R"(C:\Users\alex\Documents\db.kdbx)", std::nullopt},
      {"retired bait", R"(C:\Users\alex\old\Login Data)", std::nullopt},
      {"no bait", R"(C:\Users\alex\Documents\notes.txt)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eng->IsBait(c.path), c.want);
  }

  // A reload keeps what the engine learned and answers from the new state only.
  eng->PartsForTesting().claims.Claim(300);
  eng->PartsForTesting().incidents.NoteOwnDelete("seed-phrase");
  // The new state lacks the seed bait, so the lookups after the reload can't be answered from the
  // old index.
  state = config::NewState();
  addBait("keepass", "kp", R"(C:\Users\alex\Documents\db.kdbx)");
  configure();
  EXPECT_FALSE(eng->IsBait(seed));
  EXPECT_EQ(eng->IsBait(R"(C:\Users\alex\Documents\db.kdbx)"), "keepass");
  EXPECT_TRUE(eng->PartsForTesting().claims.HasClaim(300));
  // The delete was noted before the reload and its bait is no longer in the state, yet the note is
  // still there to be used.
  EXPECT_TRUE(eng->OwnDeleted("seed-phrase"));
}

TEST_F(Entry, AccessesTheEngineDoesNotActOnAreDropped) {
  configure();
  struct Case {
    std::string name;
    int op;
    bool blind;
  };
  // The first two rows carry op numbers that must be refused as unknown; the third is a tamper
  // report, dropped because its payload is null.
  const Case cases[] = {{"op 0", 0, false}, {"op 10", 10, false}, {"tamper without its payload", 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detect::Access a;
    a.Op = static_cast<detect::Op>(c.op);
    a.PID = 300;
    eng->HandleAccess(a);
    EXPECT_TRUE(host.Calls().empty());
  }
}

TEST_F(Entry, ConfigureSetsTheClassifierHooks) {
  // Set before configure(), since Configure copies the hook into the classifier.
  eng->Armed = [](const std::string& point) { return point == "windir" ? std::string("x.exe") : std::string(); };
  configure();
  auto c = eng->PartsForTesting().setup.Judge();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Armed);
  EXPECT_EQ(c->Armed("windir"), "x.exe");
  // The process and the file are added after Configure: the hooks ask the host when they are
  // called, so the classifier still sees them.
  host.Add({.pid = 300, .created = 1000, .image = R"(C:\x\a.exe)", .elevated = true});
  EXPECT_TRUE(c->Elevated(300));
  EXPECT_FALSE(c->Elevated(301)) << "a gone process is not elevated";
  host.File(R"(C:\x\a.exe)", [] {
    safefile::Facts f;
    f.SHA256 = "abc";
    return f;
  }());
  EXPECT_EQ(c->Hash(R"(C:\x\a.exe)"), "abc");
}

}  // namespace
}  // namespace veq::engine
