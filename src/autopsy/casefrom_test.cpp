// The case of a later autopsy: what the alert stored, what is still frozen for it, the person's
// baits and stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autopsy/autopsy.h"

#include "platform/testing/matchers.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::autopsy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::veq::testing::IsOk;

// Checks CaseFrom on made-up alerts and states, with a lambda standing in for the question whether
// a process lives, so the results don't depend on what runs on the machine. Each test takes a
// fresh alert from here and changes only what its case needs. Together they cover the fields
// copied from the alert, the refusals, the choice among frozen programs when the host keeps
// running, and the baits and stores taken from state and settings.
alerts::Alert caught() {
  alerts::Alert a;
  a.ID = "20250304-090507-ab12";
  a.Time = Time::FromUnix(1741079107);
  a.Process = alerts::Process{.PID = 40, .Image = R"(C:\x\grab.exe)", .TreePIDs = {41, 42}};
  a.Process->Connections = {{40, "tcp", "10.0.0.2:5000", "203.0.113.9:443", "ESTABLISHED"}};
  // Seven seconds before the alert's own time, so a test can tell which of the two BaitAt came
  // from.
  a.Baits = {{.ID = "b1", .Time = Time::FromUnix(1741079100)}};
  // Two addresses with an unrelated reason between them: the later one, bc1qnew, is expected.
  a.Verdict.Reasons = {"the address it swapped in (the attacker's): bc1qold", "unsigned",
                       "the address it swapped in (the attacker's): bc1qnew"};
  return a;
}

// Processes alive by pid and creation time.
AliveFunc aliveOnly(std::set<std::pair<std::uint32_t, std::int64_t>> live) {
  // Captures a copy of the set, so the function may outlive the argument it was made from.
  return [live](std::uint32_t pid, std::int64_t ct) { return live.contains({pid, ct}); };
}

TEST(CaseFrom, FromTheAlert) {
  auto a = caught();
  a.AddAction("block-program", std::nullopt, "");
  // No process counts as alive here, yet the case is made: the alert's own pid isn't checked for
  // life, only the frozen ones are.
  auto c = CaseFrom(a, nullptr, nullptr, aliveOnly({}));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->AlertID, a.ID);
  EXPECT_EQ(c->PID, 40u);
  EXPECT_EQ(c->Image, R"(C:\x\grab.exe)");
  EXPECT_THAT(c->Tree, ElementsAre(41u, 42u));
  EXPECT_EQ(c->Conns.size(), 1u);
  EXPECT_TRUE(c->NoBaitReads);
  EXPECT_TRUE(c->Blocked);
  EXPECT_EQ(c->BaitAt, Time::FromUnix(1741079100));
  EXPECT_EQ(c->Wallet, "bc1qnew");
  EXPECT_THAT(c->Own, IsEmpty());
  EXPECT_THAT(c->Stores, IsEmpty());

  // A bait with a zero time and, below, an alert without baits both fall back to the alert's time.
  a.Baits[0].Time = Time{};
  EXPECT_EQ(CaseFrom(a, nullptr, nullptr, aliveOnly({}))->BaitAt, a.Time);
  a.Baits.clear();
  EXPECT_EQ(CaseFrom(a, nullptr, nullptr, aliveOnly({}))->BaitAt, a.Time);
}

// The first two cases stop at the check of the alert's process, before the state is looked at. The
// third gets past it, has its pid cleared and then finds no frozen program to take its place.
TEST(CaseFrom, Refusals) {
  auto noProcess = caught();
  noProcess.Process.reset();
  auto pidZero = caught();
  pidZero.Process->PID = 0;
  auto browser = caught();
  browser.Verdict.KeepRunning = true;
  struct {
    const char* name;
    alerts::Alert a;
    std::string want;
  } cases[] = {
      {"no process", noProcess, "this alert isn't about a program"},
      {"pid 0", pidZero, "this alert isn't about a program"},
      {"browser host, nothing frozen alive", browser, "nothing frozen for this alert is left to look into"},
  };
  config::State st;
  st.Frozen = {{.PID = 50, .CreateTime = 7, .AlertID = caught().ID}};  // pid reused: another creation time
  for (const auto& c : cases) {
    // Pid 50 lives with creation time 8 while the state holds 7, so it counts as another process
    // and isn't taken.
    auto got = CaseFrom(c.a, nullptr, &st, aliveOnly({{50, 8}}));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(CaseFrom, BrowserHostTakesTheInjectorAmongTheFrozen) {
  auto a = caught();
  a.Verdict.KeepRunning = true;
  a.Process->Image = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
  // The only place the injector's pid, 61, is given; the expected choice below depends on it being
  // read from this text.
  a.AddAction("freeze", std::nullopt, "the program that put its code in: loader.exe (pid 61)");
  config::State st;
  // The order matters: 60 comes first and would be chosen without the injector's name. 62 is alive
  // as well but belongs to another alert, so it must stay out of Frozen.
  st.Frozen = {{.PID = 60, .CreateTime = 1, .Image = R"(C:\x\helper.exe)", .AlertID = a.ID},
               {.PID = 61, .CreateTime = 2, .Image = R"(C:\x\loader.exe)", .AlertID = a.ID},
               {.PID = 62, .CreateTime = 3, .Image = R"(C:\x\other.exe)", .AlertID = "someone else"}};
  // Written in another letter case than the frozen image, as the paths are compared without regard
  // to case.
  st.Blocked = {{.Path = R"(c:\X\LOADER.exe)", .AlertID = a.ID}};
  auto c = CaseFrom(a, nullptr, &st, aliveOnly({{60, 1}, {61, 2}, {62, 3}}));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->PID, 61u);
  EXPECT_EQ(c->Image, R"(C:\x\loader.exe)");
  EXPECT_THAT(c->Frozen, ElementsAre(60u, 61u));
  // The alert's tree and connections belong to the browser, so they must not reach the injector's
  // case.
  EXPECT_THAT(c->Tree, IsEmpty());
  EXPECT_THAT(c->Conns, IsEmpty());
  EXPECT_EQ(c->Hijacked, "b1");
  EXPECT_EQ(c->HijackedName, "Chrome");
  EXPECT_TRUE(c->Blocked);

  // Without the injector's name the first frozen one is looked into.
  a.Actions.clear();
  c = CaseFrom(a, nullptr, &st, aliveOnly({{60, 1}, {61, 2}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PID, 60u);
  // The block entry names loader.exe, but the program chosen is now helper.exe, so the case isn't
  // blocked.
  EXPECT_FALSE(c->Blocked);
}

TEST(CaseFrom, BaitFilesAndStoresOfPlantedBaits) {
  auto a = caught();
  config::State st;
  st.Baits["b1"] = {.ID = "b1", .Name = "Chrome passwords", .Files = {{.Path = R"(C:\u\Login Data)"}}, .Status = "ok"};
  // Retired: its file must still appear among the bait files, but its id must not count as
  // planted.
  st.Baits["b2"] = {.ID = "b2", .Name = "Old", .Files = {{.Path = R"(C:\u\old.txt)"}}, .Status = "retired"};
  config::Config cfg;
  cfg.User.Profile = R"(C:\Users\ann)";
  auto c = CaseFrom(a, &cfg, &st, aliveOnly({}));
  ASSERT_TRUE(c);
  EXPECT_THAT(c->BaitFiles, UnorderedElementsAre(Pair(R"(C:\u\Login Data)", "Chrome passwords"),
                                                 Pair(R"(C:\u\old.txt)", "Old")));
  EXPECT_EQ(c->User.Profile, R"(C:\Users\ann)");
  // The expected list comes from the same function with only b1 planted, so this compares the ids
  // and user CaseFrom passes on, not a fixed set of stores.
  auto stores = baits::RealStores({"b1"}, cfg.User);
  ASSERT_EQ(c->Stores.size(), stores.size());
  for (std::size_t i = 0; i < stores.size(); ++i) EXPECT_EQ(c->Stores[i].ID, stores[i].ID);
}

}  // namespace
}  // namespace veq::autopsy
