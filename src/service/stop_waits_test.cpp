// Every wait on one of the service's roads ends on the stop the teardown asks for: each road is
// put in its wait, the stop is asked for, and the wait is over within a second.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runner.h"
#include "defblind/defblind.h"
#include "instant/instant.h"
#include "instant/internal.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "service/autopsy_host.h"
#include "service/handoff.h"
#include "service/recorders.h"
#include "service/route.h"
#include "service/undo.h"
#include "undo/journal.h"
#include "undo/testing/fake.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using veq::testing::WaitFor;

constexpr char kBait[] = "C:\\Users\\alex\\Documents\\passwords.txt";
constexpr char kOther[] = "C:\\Users\\alex\\Documents\\wallet.dat";

// A road held in its wait by the test.
struct InWait {
  std::function<void()> stop = [] {};     // the stop, as the service's teardown asks for it
  std::function<void()> waitEnd;          // returns once the road's wait is over
  std::function<void()> letGo = [] {};    // frees what the test held to keep the road waiting
};

// A fake's call the test holds until it lets go, telling when the call came.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// The hand-off's world with only what its waits reach: decisions freeze unless `deciding` says
// otherwise, openers are stopped at their break, and `stopped` says whether a process is.
struct QuietInstant final : InstantDecisions,
                            FullDecisions,
                            InstantClaims,
                            TreeFreeze,
                            OpenerStop,
                            OpenerFacts,
                            HeldOpenAlerts,
                            OpenSeen,
                            HandoffService {
  std::function<engine::InstantAnswer()> deciding = [] { return engine::InstantAnswer{true, "critical"}; };
  std::function<bool()> isStopped = [] { return true; };

  engine::InstantAnswer decide(std::uint32_t, std::string_view, detect::Op) override { return deciding(); }
  engine::rootList roots(std::uint32_t pid, std::int64_t ct) override {
    return engine::rootList{{engine::liveProc{pid, ct}}, false};
  }
  void handleOpen(std::uint32_t, std::string, detect::Op, Time, std::vector<std::uint32_t>) override {}
  void noteEvasion(std::uint32_t, const std::string&) override {}
  void handleAccess(detect::Access) override {}
  void claimAll(const std::vector<std::uint32_t>&) override {}
  void unclaim(std::uint32_t) override {}
  void letGo(std::uint32_t, const std::function<void()>& resume) override { resume(); }
  std::uint32_t sweepSuspect(std::string_view, const std::vector<std::uint32_t>&) override { return 0; }
  std::uint32_t hostSuspect(std::string_view, const std::vector<std::uint32_t>&) override { return 0; }
  procinfo::TreeResult suspendTree(std::uint32_t root, std::int64_t, Timeline*) override {
    procinfo::TreeResult t;
    t.PIDs = {root};
    return t;
  }
  std::vector<std::uint32_t> suspendMore(std::uint32_t, std::int64_t, const std::vector<std::uint32_t>&) override {
    return {};
  }
  bool hold(std::uint32_t) override { return true; }
  void resume(std::uint32_t, std::int64_t) override {}
  bool stopped(std::uint32_t) override { return isStopped(); }
  std::int64_t createTime(std::uint32_t) override { return 0; }
  std::string imagePath(std::uint32_t) override { return "C:\\x\\p7.exe"; }
  std::optional<config::State> loadState() override { return std::nullopt; }
  std::optional<std::string> baitOf(std::string_view) override { return std::nullopt; }
  bool once(const std::string&, std::chrono::nanoseconds) override { return true; }
  Result<alerts::Alert> systemAlert(std::string_view, std::string_view, std::string_view, std::string_view,
                                    std::vector<alerts::BaitHit>) override {
    return alerts::Alert{};
  }
  void sawOpen(std::uint32_t, const std::string&) override {}
  void log(const std::string&) override {}
  void safe(std::string_view, const std::function<void()>& fn) override { fn(); }

  HandoffDeps deps() {
    return {.decisions = *this,
            .full = *this,
            .claims = *this,
            .freeze = *this,
            .stop = *this,
            .facts = *this,
            .heldOpen = *this,
            .seen = *this,
            .service = *this};
  }
};

// A hand-off with its world, which outlives it.
struct QuietHandoff {
  QuietInstant world;
  std::unique_ptr<Handoff> handoff;
  explicit QuietHandoff(const std::function<void(QuietInstant&, HandoffDeps&)>& tune) {
    HandoffDeps d = world.deps();
    tune(world, d);
    handoff = std::make_unique<Handoff>(d);
  }
};

// A granted oplock that nobody else uses; its break comes from the watcher's wait hook.
struct StillLock final : instant::detail::Lock {
  instant::Pids Users() const override { return {}; }
  bool UsedBy(std::uint32_t) const override { return false; }
  Status Acknowledge() override { return {}; }
  void Release() override {}
};

class StopWaits : public veq::testing::MachineRootFixture {
 protected:
  // ---- the instant hand-off ----

  // A second open of a process kept paused while its first decision is under way waits for that
  // decision.
  InWait heldOpen() {
    auto gate = std::make_shared<Gate>();
    auto quiet = std::make_shared<QuietHandoff>([gate](QuietInstant& w, HandoffDeps& d) {
      w.deciding = [gate] {
        gate->enter();
        return engine::InstantAnswer{false, "let through"};
      };
      d.heldWait = 60s;
    });
    std::shared_ptr<Handoff> h(quiet, quiet->handoff.get());
    auto first = std::make_shared<std::future<bool>>(
        std::async(std::launch::async, [h] { return h->decideOpenOp(kBait, detect::Op::Read, Now(), 7); }));
    EXPECT_TRUE(WaitFor([&] { return gate->entered(); }));
    EXPECT_EQ(h->suspect(kOther, {7}), 7u);
    auto second = std::make_shared<std::future<bool>>(
        std::async(std::launch::async, [h] { return h->decideOpenOp(kOther, detect::Op::Read, Now(), 7); }));
    EXPECT_TRUE(WaitFor([&] { return h->holds().size() == 1; })) << "the second open took its mark and waits";
    return {.stop = [h] { h->Stop(); },
            .waitEnd = [second] { second->wait(); },
            .letGo = [gate, first] {
              gate->open();
              first->wait();
            }};
  }

  // A frozen opener let go of is watched until its pending stop takes effect.
  InWait frozenLetGo() {
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto quiet = std::make_shared<QuietHandoff>([asked](QuietInstant& w, HandoffDeps& d) {
      w.isStopped = [asked] {
        ++*asked;
        return false;  // it still runs
      };
      d.stoppedWithin = 60s;
    });
    auto h = std::shared_ptr<std::unique_ptr<Handoff>>(quiet, &quiet->handoff);
    Handoff& ho = **h;
    EXPECT_TRUE(ho.onHold(kBait, 9));
    EXPECT_TRUE(ho.decideOpenOp(kBait, detect::Op::Read, Now(), 9));
    ho.onLet(kBait, 9);
    EXPECT_TRUE(WaitFor([&] { return *asked >= 2; })) << "the let-go opener is watched";
    return {.stop = [h] { (*h)->Stop(); }, .waitEnd = [h] { h->reset(); }};  // the teardown's next step
  }

  // ---- the event-log road ----

  // An admitted read whose name had vanished waits for the watcher's open to name it.
  InWait lateAlias() {
    auto clockCalls = std::make_shared<std::atomic<int>>(0);
    RouteDeps d;
    d.log = [](const std::string&) {};
    d.stat = [](const std::string&, std::chrono::nanoseconds) { return safefile::StatResult{}; };
    d.shadowDrives = [] { return Result<DriveMap>(DriveMap{}); };
    d.ensureAudit = [] { return Result<bool>(false); };
    // The open was seen 11 s before every later look: too old to name the read.
    d.now = [clockCalls] { return Time::FromUnix(2'000'000'000).Add((*clockCalls)++ == 0 ? 0s : 11s); };
    d.lateWait = 60s;
    struct NoBaits final : RouteEngine {
      bool isBait(std::string_view) override { return false; }
      void decide(detect::Access) override {}
      void auditAlert() override {}
    };
    struct Alone {
      NoBaits engine;
      Router router;
      explicit Alone(RouteDeps d) : router(engine, std::move(d)) {}
    };
    auto alone = std::make_shared<Alone>(d);
    std::shared_ptr<Router> r(alone, &alone->router);
    r->sawOpen(42, kBait);
    auto named = std::make_shared<std::future<bool>>(std::async(std::launch::async, [r] {
      detect::Access a;
      a.PID = 42;
      a.Alias = "C:\\gone.txt";
      return r->lateAlias(a);
    }));
    EXPECT_TRUE(WaitFor([&] { return *clockCalls >= 2; })) << "the read waits for its open";
    return {.stop = [r] { r->Stop(); }, .waitEnd = [named] { EXPECT_FALSE(named->get()); }};
  }

  // ---- the instant watcher ----

  // A break whose opener the system did not name: the paused threads are watched for a while.
  InWait unnamedBreak() {
    auto w = std::make_shared<instant::Watcher>();
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto broke = std::make_shared<std::atomic<bool>>(false);
    w->Settle = 60s;
    w->Test.Tick = [ticks] {
      ++*ticks;
      return 1000u;
    };
    w->Test.Stuck = []() -> Result<std::vector<instant::Thread>> { return std::vector<instant::Thread>{}; };
    w->Test.Arm = [](const std::string& path) -> Result<instant::Guard> {
      return instant::Guard(path, std::make_unique<StillLock>(), instant::Pids{});
    };
    w->Test.Wait = [broke](const std::vector<instant::detail::Lock*>&, std::stop_token stop,
                           std::chrono::milliseconds timeout) -> Result<std::optional<instant::LockBreak>> {
      if (!broke->exchange(true))
        return std::optional<instant::LockBreak>{
            instant::LockBreak{0, platform::OplockBreak{platform::kOplockOutputModesProvided, platform::kGenericRead,
                                                        0, 0, 0}}};
      (void)StopWithin(stop, timeout);
      return std::optional<instant::LockBreak>{};
    };
    w->Sync({kBait});
    EXPECT_TRUE(WaitFor([&] { return *ticks >= 2; })) << "the break is being handled";  // the arm's, the break's
    return {.waitEnd = [w] { w->Stop(); }};  // Stop asks and waits
  }

  // ---- after a catch ----

  // The autopsy waits for the caught program's last writes to settle before it looks.
  InWait autopsySettle() {
    auto rec = std::make_shared<Recorders>(RecorderDeps{});
    auto stop = std::make_shared<std::stop_source>();
    auto settings = config::Default();
    auto done = std::make_shared<std::future<std::optional<alerts::Autopsy>>>(
        std::async(std::launch::async, [rec, stop, settings] {
          engine::Case c;
          c.AlertID = "a1";
          return serviceAutopsy(c, settings, *rec, [](const std::string&) {}, nullptr, stop->get_token());
        }));
    return {.stop = [stop] { stop->request_stop(); },
            .waitEnd = [done] {
              auto a = done->get();
              ASSERT_TRUE(a);
              EXPECT_EQ(a->Answer, "cannot-tell") << "a stopped autopsy looked at nothing";
            }};
  }

  // A Defender setting's change waits for the Security log to name the program that wrote it.
  InWait defenderWriter() {
    auto writers = std::make_shared<defblind::Writers>();
    const Time at = Now();
    writers->Add({.At = at, .PID = 5, .Image = "C:\\x\\other.exe", .Object = "HKLM\\elsewhere", .How = ""});
    auto looked = std::make_shared<std::atomic<int>>(0);
    auto stop = std::make_shared<std::stop_source>();
    auto found = std::make_shared<std::future<std::optional<defblind::Writer>>>(
        std::async(std::launch::async, [writers, looked, stop, at] {
          return writers->Wait(at, 5s, 5s, 60s,
                               [looked](std::string_view) {
                                 ++*looked;
                                 return false;
                               },
                               stop->get_token());
        }));
    EXPECT_TRUE(WaitFor([&] { return *looked >= 1; })) << "the change waits for its writer";
    return {.stop = [stop] { stop->request_stop(); }, .waitEnd = [found] { EXPECT_FALSE(found->get()); }};
  }

  // One more restore copy after a catch waits for the undo lock a command holds.
  InWait catchCopy() {
    cfg_.User.Profile = "C:\\Users\\ann";
    cfg_.Undo.On = true;
    UndoDeps d;
    d.sys = &sys_;
    d.settings = [this] { return std::optional<config::Config>(cfg_); };
    d.log = [](const std::string&) {};
    d.CatchLockWait = 60s;
    auto held = std::make_shared<std::optional<undo::Held>>();
    if (auto l = undo::Lock(0ms)) held->emplace(std::move(*l));
    EXPECT_TRUE(held->has_value()) << "the test holds the undo lock";
    auto jobs = std::make_shared<UndoJobs>(d);
    alerts::Alert a;
    a.Time = Now();
    a.ID = alerts::NewID(a.Time);
    a.Kind = "read";
    a.Tier = "critical";
    jobs->onAlert(a);
    return {.waitEnd = [jobs] { jobs->stop(); },  // stop asks and waits
            .letGo = [held] { held->reset(); }};
  }

  undo::testing::FakeStore store_;
  undo::testing::FakeSystem sys_;
  config::Config cfg_ = config::Default();
};

TEST_F(StopWaits, EveryWaitOnAServiceRoadEndsWithinASecondOfTheStop) {
  struct Road {
    std::string name;
    std::function<InWait()> enter;
  };
  const Road roads[] = {
      {"hand-off: a later open waits for its process's first decision", [this] { return heldOpen(); }},
      {"hand-off: a frozen opener let go of is watched", [this] { return frozenLetGo(); }},
      {"event log: a read whose name vanished waits for its open", [this] { return lateAlias(); }},
      {"instant watcher: a break's paused threads are watched", [this] { return unnamedBreak(); }},
      {"autopsy: the wait for the last writes to settle", [this] { return autopsySettle(); }},
      {"Defender watch: a change waits for its writer", [this] { return defenderWriter(); }},
      {"undo: the after-catch copy waits for the undo lock", [this] { return catchCopy(); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    InWait w = road.enter();
    w.stop();
    auto ended = std::async(std::launch::async, w.waitEnd);
    EXPECT_EQ(ended.wait_for(1s), std::future_status::ready) << "still waiting a second after the stop";
    w.letGo();
    ended.get();
  }
}

}  // namespace
}  // namespace veq::service
