/*
 * Checks what the evidence pass writes into an alert and what it must leave alone, against a
 * scripted host and a clock the tests move by hand. A test gives the host its files and processes,
 * builds an alert and a case for one pid, calls AfterAlert or QuickOrigin through the engine's
 * parts, then looks at the alert, the host's log or its call counts. The last two tests hold a
 * look on a latch; they must open it and wait for the pool to drain before their locals go.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/testing/fixture.h"
#include "platform/testing/child_process.h"
#include "safefile/pool.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

safefile::Facts file(std::string id, std::string sha, std::optional<provenance::Result> sig = std::nullopt,
                     std::string zone = "") {
  safefile::Facts f;
  f.ID = std::move(id);
  f.SHA256 = std::move(sha);
  f.Signature = std::move(sig);
  f.Zone = std::move(zone);
  return f;
}

provenance::Result signedBy(std::string who) {
  provenance::Result r;
  r.Signed = r.Valid = true;
  r.Signer = std::move(who);
  return r;
}

// Inside this unnamed namespace the fixture's name hides the engine's own Evidence class, so the
// tests reach the real one through PartsForTesting().
class Evidence : public EngineFixture {
 protected:
  const std::string prog = R"(C:\Users\alex\Downloads\s.exe)";
  const std::string seed = R"(C:\Users\alex\Documents\seed.txt)";
  const std::string kdbx = R"(C:\Users\alex\Documents\db.kdbx)";
  void SetUp() override {
    EngineFixture::SetUp();
    addBait("seed-phrase", "seed", seed);
    addBait("keepass", "kp", kdbx);
    configure();
    // Both baits carry a hash on the host, so a look that did read one would have something to
    // leave in the record.
    host.File(seed, file("00seed", "secret-hash"));
    host.File(kdbx, file("00kdbx", "secret-hash"));
    host.File(prog, file("00prog", "proghash", std::nullopt,
                         "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://bad.example/s.exe\r\n"));
  }
  std::shared_ptr<alerts::Alert> alertFor(std::uint32_t pid, const std::string& image) {
    auto a = std::make_shared<alerts::Alert>();
    a->ID = "20260101-000000-abcd";
    a->Process = alerts::Process{};
    a->Process->PID = pid;
    a->Process->Image = image;
    return a;
  }
  // The tests that expect a module listing, or a note that it is incomplete, pass frozen as true.
  Case caseFor(std::uint32_t pid, const std::string& image, bool frozen) {
    Case c;
    c.AlertID = "20260101-000000-abcd";
    c.PID = pid;
    c.Image = image;
    if (frozen) c.Frozen = {pid};
    return c;
  }
};

TEST_F(Evidence, ModuleOrderAndCutOffs) {
  std::vector<std::string> mods = {R"(C:\Windows\System32\kernel32.dll)", prog, R"(C:\x\ms.dll)", R"(C:\x\own.dll)"};
  host.File(R"(C:\x\ms.dll)", file("m1", "h", signedBy("Microsoft Windows")));
  host.File(R"(C:\x\own.dll)", file("m2", "h", signedBy("Stealer Inc")));
  // Even numbers are unsigned and odd ones signed by another publisher, so m01 has to fall behind
  // m02 although it was loaded before it.
  for (int i = 0; i < 70; i++) {
    std::string p = fmt::format(R"(C:\x\m{:02}.dll)", i);
    mods.push_back(p);
    // every other one validly signed by someone else: those go after the unsigned ones
    host.File(p, file(fmt::format("id{}", i), "h", i % 2 ? std::optional(signedBy("Other")) : std::nullopt));
  }
  host.Add({.pid = 300, .created = 1000, .image = prog, .modules = mods, .modulesComplete = true});
  auto a = alertFor(300, prog);
  // Gives the program the same signer as own.dll, which is why that module must be missing from
  // the list below.
  a->Process->Signature = signedBy("Stealer Inc");
  ASSERT_TRUE(eng->PartsForTesting().evidence.AfterAlert(a, false, caseFor(300, prog, true)));
  const auto& p = *a->Process;
  ASSERT_EQ(p.Modules.size(), 20u);
  // The 70 numbered modules are the ones that may be listed: 20 are kept, so 70 - 20 = 50 are only
  // counted.
  EXPECT_EQ(p.ModulesMore, 50) << "6 beyond the 64 looked at, 44 cut after 20";
  EXPECT_FALSE(p.ModulesIncomplete);
  EXPECT_EQ(p.Modules[0].Path, R"(C:\x\m00.dll)");
  EXPECT_EQ(p.Modules[1].Path, R"(C:\x\m02.dll)") << "unsigned ones first";
  for (const auto& m : p.Modules) {
    EXPECT_NE(m.Path, R"(C:\x\ms.dll)");
    EXPECT_NE(m.Path, R"(C:\x\own.dll)");
  }
  EXPECT_EQ(p.SHA256, "proghash");
  ASSERT_TRUE(p.Origin.has_value());
  EXPECT_EQ(p.Origin->URL, "https://bad.example/s.exe");
}

TEST_F(Evidence, NoBaitIsEverRead) {
  // The program loaded a bait as a module, and its payload is the bait too.
  host.Add({.pid = 300, .created = 1000, .image = prog, .modules = {seed, kdbx, R"(C:\x\gone.dll)"}});
  auto a = alertFor(300, prog);
  a->Process->CommandLine = "x";
  alerts::Hosted h;
  h.Kind = "file";
  h.Path = seed;
  a->Process->Hosted = h;
  // The host names the bait as the payload as well, so the hosted look and the module look both
  // meet a bait in one pass.
  hosted::Target t;
  t.Kind = "file";
  t.Path = seed;
  host.Targets[prog] = t;
  ASSERT_TRUE(eng->PartsForTesting().evidence.AfterAlert(a, true, caseFor(300, prog, true)));
  EXPECT_FALSE(host.Read().contains(seed));
  EXPECT_FALSE(host.Read().contains(kdbx));
  EXPECT_EQ(a->Process->Hosted->Bait, "seed-phrase");
  EXPECT_TRUE(a->Process->Hosted->SHA256.empty());
  // Three modules went in and two entries come out: one for a bait and one for gone.dll, which the
  // host has no facts for. The seed file already stands in the record as the hosted payload.
  ASSERT_EQ(a->Process->Modules.size(), 2u);
  EXPECT_EQ(a->Process->Modules[0].Skip, "that's one of VEQ's baits");
  EXPECT_EQ(a->Process->Modules[1].Skip, "it isn't there now");
}

TEST_F(Evidence, ListingThatDoesNotComeBackComplete) {
  // An empty list alone would read as a program that loaded nothing; the flag is what tells a
  // failed listing apart.
  host.Add({.pid = 300, .created = 1000, .image = prog, .modulesComplete = false});
  auto a = alertFor(300, prog);
  ASSERT_TRUE(eng->PartsForTesting().evidence.AfterAlert(a, false, caseFor(300, prog, true)));
  EXPECT_TRUE(a->Process->ModulesIncomplete);
  EXPECT_TRUE(a->Process->Modules.empty());
}

TEST_F(Evidence, NothingFoundChangesNothing) {
  auto a = alertFor(300, R"(C:\x\unreadable.exe)");
  EXPECT_FALSE(eng->PartsForTesting().evidence.AfterAlert(a, false, caseFor(300, R"(C:\x\unreadable.exe)", false)));
  EXPECT_EQ(host.Count("SaveAlert"), 0);
}

TEST_F(Evidence, QuickOriginFillsTheRecordWithoutSaving) {
  auto a = alertFor(300, prog);
  eng->PartsForTesting().evidence.QuickOrigin(a, prog);
  ASSERT_TRUE(a->Process->Origin.has_value());
  EXPECT_EQ(a->Process->Origin->URL, "https://bad.example/s.exe");
  EXPECT_EQ(host.Count("SaveAlert"), 0);
  // The second half passes a bait as the program itself: no origin may appear and the host must
  // not have read it.
  auto b = alertFor(300, seed);
  eng->PartsForTesting().evidence.QuickOrigin(b, seed);
  EXPECT_FALSE(b->Process->Origin.has_value());
  EXPECT_FALSE(host.Read().contains(seed));
}

TEST_F(Evidence, APassThatRunsTooLongIsLeftOut) {
  Latch release;
  std::atomic<bool> looking{false};
  // The hook uses release and looking by reference, so a held look has to be finished before this
  // test returns.
  host.OnExamine([&](const std::string&) {
    looking = true;
    std::unique_lock lock(release.mu);
    release.cv.wait(lock, [&] { return release.closed; });
  });
  auto a = alertFor(300, prog);
  auto before = *a->Process;
  // Needs both a waiter on the clock and a look inside the hook: moving the clock before anyone
  // waits on it would use up the 11 s too early, and AfterAlert could then wait for good. 11 s is
  // just past the pass's limit of 10 s.
  std::thread advance([&] {
    // time runs out while the look is held inside the program's file
    while (clock.Waiting() == 0 || !looking) std::this_thread::yield();
    clock.Advance(11s);
  });
  EXPECT_FALSE(eng->PartsForTesting().evidence.AfterAlert(a, false, caseFor(300, prog, false)));
  advance.join();
  release.Close();
  // The held looks finish in the pool before the host they call goes away.
  EXPECT_TRUE(veq::testing::WaitFor([] { return safefile::detail::LooksUnderWay() == 0; }));
  EXPECT_EQ(a->Process->SHA256, before.SHA256);
  auto log = host.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "alert 20260101-000000-abcd: looking at what it ran and loaded took too long; left out");
}

// A look the engine stopped waiting for, still waiting for its pool thread when the engine goes,
// never reaches the host: the host may be gone by then.
TEST_F(Evidence, ALateLookCallsNothingOnceTheEngineIsGone) {
  // Declared before the pool, so it is destroyed after it; the pool's gate waits on this latch by
  // reference.
  Latch hold;
  safefile::ScopedPool pool(safefile::PoolOptions{.gate = [&] {
    std::unique_lock lock(hold.mu);
    hold.cv.wait(lock, [&] { return hold.closed; });
  }});
  auto a = alertFor(300, prog);
  eng->PartsForTesting().evidence.QuickOrigin(a, prog);  // gives up on the held look after its own short limit
  EXPECT_FALSE(a->Process->Origin.has_value());
  // The engine must go while the look is still held. Were its destructor to wait for the pool's
  // look, this line would never return, as the latch opens only on the next one.
  eng.reset();
  hold.Close();
  EXPECT_TRUE(veq::testing::WaitFor([] { return safefile::detail::LooksUnderWay() == 0; }));
  EXPECT_EQ(host.Count("Examine"), 0);
}

}  // namespace
}  // namespace veq::engine
