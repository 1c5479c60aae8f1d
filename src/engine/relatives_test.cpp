/*
 * Checks which processes count as part of a reader's work: first live ones, judged by place,
 * signature, rights, account and session, then ended ones, of which only the image is left.
 */
#include <gtest/gtest.h>

#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;

class Relatives : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    configure();
  }
};

TEST_F(Relatives, WhoIsPartOfIt) {
  const std::string dropped = R"(C:\Users\alex\Downloads\loader.exe)";
  const std::string installed = R"(C:\Program Files\Tool\tool.exe)";
  host.SelfPath = R"(C:\Program Files\Tessivar\veq.exe)";
  struct Case {
    std::string name;
    testing::Proc proc;
    std::optional<provenance::Result> sig;
    bool want;
  };
  provenance::Result slow;
  // An unfinished signature check is used for two cases: it doesn't excuse a program in Downloads,
  // but an installed one gets the benefit of the doubt.
  slow.Unknown = true;
  slow.Unchecked = "slow";
  const Case cases[] = {
      {"unsigned program in Downloads", {.pid = 600, .created = 1, .image = dropped}, std::nullopt, true},
      {"slow check of a writable-place program still judged", {.pid = 600, .created = 1, .image = dropped}, slow, true},
      {"slow check of an installed program", {.pid = 600, .created = 1, .image = installed}, slow, false},
      {"the system's own program", {.pid = 600, .created = 1, .image = host.SelfPath}, std::nullopt, false},
      {"elevated without a trick", {.pid = 600, .created = 1, .image = dropped, .elevated = true}, std::nullopt, false},
      {"not in a person's session", {.pid = 600, .created = 1, .image = dropped, .session = false}, std::nullopt,
       false},
      {"the service itself", {.pid = 7, .created = 1, .image = dropped}, std::nullopt, false},
      {"another person's", {.pid = 600, .created = 1, .image = dropped, .sid = "S-1-5-21-1-2-3-1002"}, std::nullopt,
       false},
      {"the reader's account in another session", {.pid = 600, .created = 1, .image = dropped, .desk = 2},
       std::nullopt, false},
  };
  // The reader is in session 1, so the last case, with desk 2, fails on the session alone.
  const Owner reader{std::string(testing::kPersonSID), 1};
  auto c = eng->PartsForTesting().setup.Judge();
  ASSERT_TRUE(c);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    host.Add(cs.proc);
    if (cs.sig) host.SetSignature(cs.proc.image, *cs.sig);
    EXPECT_EQ(eng->PartsForTesting().family.PartOfIt(*c, cs.proc.pid, cs.proc.image, reader), cs.want);
    // The cases share pid 600 and mostly the same image, so signature and process are both taken
    // back before the next one.
    host.SetSignature(cs.proc.image, provenance::Result{});
    host.Exit(cs.proc.pid);
  }
  EXPECT_FALSE(eng->PartsForTesting().family.PartOfIt(*c, 600, "", reader));
  // Two unreadable accounts must not pass as the same person.
  host.Add({.pid = 600, .created = 1, .image = dropped, .sid = "?"});
  EXPECT_FALSE(eng->PartsForTesting().family.PartOfIt(*c, 600, dropped, Owner{})) << "neither account could be read";
  host.Exit(600);
  // With the process gone, its full path has to suffice, which is why a bare name is refused.
  EXPECT_TRUE(eng->PartsForTesting().family.GoneButPartOfIt(*c, dropped));
  EXPECT_FALSE(eng->PartsForTesting().family.GoneButPartOfIt(*c, "loader.exe")) << "a bare name";
  EXPECT_FALSE(eng->PartsForTesting().family.GoneButPartOfIt(*c, host.SelfPath));
}

}  // namespace
}  // namespace veq::engine
