#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "safefile/pool.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

const std::string kProg = R"(C:\Users\alex\Downloads\s.exe)";
const std::string kExodus = R"(C:\Users\alex\AppData\Local\exodus\exodus.exe)";
const std::string kExodusSeed = R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)";
constexpr std::uint32_t kMain = 500;

// One engine and its host for a case: the host's waiting call named by the case and its file
// looks are held until the case lets them go, or (the waiting call) until the stop it was handed.
// A case that holds a file look or a module listing as its waiting call has the other looks pass.
struct Stage {
  Stage(testing::FakeClock& clock, std::string holdOp) : host(clock) {
    host.OnWaitingCall([this, holdOp](const std::string& op, std::stop_token stop) {
      if (op != holdOp) return;
      ++held;
      ++waited;
      std::unique_lock lock(release.mu);
      (void)release.cv.wait(lock, stop, [this] { return release.closed; });  // released or stopped: either ends the call
      ++ended;
    });
    if (holdOp != "Examine" && holdOp != "Modules")
      host.OnExamine([this](const std::string&) {
        ++held;
        std::unique_lock lock(release.mu);
        release.cv.wait(lock, [this] { return release.closed; });
      });
    eng = std::make_unique<testing::TestEngine>(host, clock);
  }
  std::vector<baits::Spec> cat = testing::BrowserCatalog();
  testing::FakeHost host;
  std::unique_ptr<testing::TestEngine> eng;
  Latch release;
  std::atomic<int> held{0};
  std::atomic<int> waited{0}, ended{0};  // the waiting calls held, and those of them that returned
  std::function<void(bool)> finish;  // a decision begun by the case
};

class Stopping : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    cfg.User = testing::Person();
    cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill"};
    addBait("exodus", "Exodus wallet", kExodusSeed);
  }
  // With the browser catalog, or the real one.
  void configure(Stage& s, bool browsers = true) {
    if (browsers) s.eng->PartsForTesting().setup.UseCatalogForTesting(&s.cat);
    s.eng->Configure(cfg, state);
  }
};

// Every wait of the engine, and every host call it makes that waits, ends on the engine's stop,
// without the clock moving: what the decision had by then is what it goes on with.
TEST_F(Stopping, EveryWaitEndsOnTheEnginesStop) {
  struct Row {
    std::string name;
    std::string holdOp;  // the host's waiting call held
    std::function<void(Stage&)> setup;
    std::function<void(Stage&)> call;
    std::function<bool(Stage&)> waiting;
  };
  auto clockWaits = [this](Stage&) { return clock.Waiting() > 0; };
  auto withProgram = [this](Stage& s) {
    configure(s);
    safefile::Facts f;
    f.ID = "00prog";
    s.host.File(kProg, f);
  };
  // The evidence pass over the program of an alert; its modules are listed when it was frozen.
  // With the look held outside the host, it ends unfinished; a host call that ends on the stop may
  // let it finish first.
  auto evidencePass = [](bool frozen, bool unfinished) {
    return [frozen, unfinished](Stage& s) {
      auto a = std::make_shared<alerts::Alert>();
      a->ID = "20260101-000000-abcd";
      a->Process = alerts::Process{};
      a->Process->PID = 300;
      a->Process->Image = kProg;
      Case c;
      c.AlertID = a->ID;
      c.PID = 300;
      c.Image = kProg;
      if (frozen) c.Frozen = {300};
      bool finished = s.eng->PartsForTesting().evidence.AfterAlert(a, false, c);
      if (unfinished) {
        EXPECT_FALSE(finished);
      }
    };
  };
  const Row rows[] = {
      {"a decision under way", "",
       [](Stage& s) {
         s.host.Add({.pid = 300, .created = 1000, .image = kProg});
         s.finish = s.eng->PartsForTesting().claims.Begin(300);
       },
       [](Stage& s) { s.eng->PartsForTesting().claims.WaitDecision(300); }, clockWaits},
      {"a browser taking a fake profile over", "",
       [this](Stage& s) {
         configure(s);
         ASSERT_TRUE(platform::MkdirAll(testing::kFakeProfile));
         s.eng->PartsForTesting().browsers.SetWaitsForTesting({.adopt = 0ns});
       },
       [](Stage& s) { (void)s.eng->PartsForTesting().browsers.StillUnadopted("chrome-profile", true); }, clockWaits},
      {"the evidence pass after an alert", "", withProgram, evidencePass(false, true),
       [this](Stage& s) { return clock.Waiting() > 0 && s.held > 0; }},
      {"the host's file look in the evidence pass", "Examine", withProgram, evidencePass(false, false),
       [](Stage& s) { return s.held > 0; }},
      {"the host's module listing of a frozen program", "Modules", withProgram, evidencePass(true, false),
       [](Stage& s) { return s.held > 0; }},
      {"the host's window check of a browser", "VisibleWindow",
       [this](Stage& s) {
         configure(s);
         s.host.Add({.pid = kMain, .created = 77, .image = testing::kChromeExe});
         procinfo::BrowserInstance b;
         b.Main = kMain;
         b.MainCreate = 77;
         b.Image = testing::kChromeExe;
         b.PIDs = {kMain};
         s.host.Browsers[kMain] = b;
       },
       [](Stage& s) {
         auto p = s.eng->PartsForTesting().browsers.PlanFor(*s.eng->PartsForTesting().setup.Judge(), kMain, testing::kChromeExe, true);
         EXPECT_EQ(p.visible, windowUnanswered);
       },
       [](Stage& s) { return s.held > 0; }},
      {"the host's signature check", "Verify", [this](Stage& s) { configure(s, false); },
       [](Stage& s) { EXPECT_FALSE(s.eng->WindowsFront(R"(C:\Windows\System32\consent.exe)")); },
       [](Stage& s) { return s.held > 0; }},
      {"the host's long signature check in a decision", "VerifyWithin",
       [this](Stage& s) {
         configure(s, false);
         s.host.Add({.pid = 800, .created = 9, .image = kExodus});
         provenance::Result slow;
         slow.Unknown = true;
         slow.Unchecked = "slow";
         s.host.SetSignature(kExodus, slow);
       },
       [this](Stage& s) {
         detect::Access a;
         a.Time = clock.Now();
         a.Op = detect::Op::Read;
         a.Path = kExodusSeed;
         a.PID = 800;
         a.Image = kExodus;
         a.User = R"(PC\alex)";
         s.eng->HandleAccess(a);
       },
       [](Stage& s) { return s.held > 0; }},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    Stage s(clock, c.holdOp);
    c.setup(s);
    std::atomic<bool> done{false};
    std::jthread caller([&] {
      c.call(s);
      done = true;
    });
    EXPECT_TRUE(veq::testing::WaitFor([&] { return c.waiting(s); })) << "the call never waited";
    s.eng->Stop();
    EXPECT_TRUE(veq::testing::WaitFor([&] { return done.load(); })) << "the wait went on after the stop";
    if (!c.holdOp.empty()) {
      EXPECT_TRUE(veq::testing::WaitFor([&] { return s.ended == s.waited; })) << "the host's call went on after the stop";
    }
    // A wait that missed the stop is let go: the case fails, the test goes on.
    s.release.Close();
    if (s.finish) s.finish(false);
    while (!done) {
      if (clock.Waiting() > 0) clock.Advance(1min);
      std::this_thread::yield();
    }
    caller.join();
    s.eng.reset();
    EXPECT_TRUE(veq::testing::WaitFor([] { return safefile::detail::LooksUnderWay() == 0; }));
  }
}

// The wall clock's wait, which the engine's waits all use, ends on a stop as on its latch.
TEST(WallClock, AWaitEndsOnAStop) {
  Latch never;
  std::stop_source stop;
  stop.request_stop();
  // Long enough to be "never" for a wait that ends on its stop, short enough that one that does
  // not fails here rather than hanging the test.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(RealClock().WaitFor(never, 30s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the wait outlived its stop";
  Latch closed;
  closed.Close();
  EXPECT_TRUE(RealClock().WaitFor(closed, 1h, stop.get_token())) << "a closed latch still says so";
}

}  // namespace
}  // namespace veq::engine
