#include "service/service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "config/claim.h"
#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/small_disk.h"
#include "procinfo/procinfo.h"
#include "safefile/pool.h"
#include "safefile/safefile.h"
#include "service/components.h"
#include "service/hold_keeper.h"
#include "svcctl/svcctl.h"
#include "watchdog/watchdog.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Stands in for every component the service registers, recording each step as "<name> <step>"
// in the order the service takes them; the hooks run inside the steps the tests hold up.
class Recorder {
 public:
  std::function<void()> onSubscribe;     // the subscription's start
  std::function<void()> onGuard;         // the instant guard's reload
  std::function<void()> onSaveProgress;  // the subscription's minute
  std::vector<std::string> steps() {
    std::lock_guard lock(mu);
    return calls;
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::unique_ptr<Component> standIn(Component& real) { return std::make_unique<StandIn>(std::string(real.name()), *this); }

 private:
  class StandIn final : public Component {
   public:
    StandIn(std::string name, Recorder& r) : name_(std::move(name)), r(r) {}
    std::string_view name() const override { return name_; }
    void start(const Starting&) override {
      r.note(name_ + " start");
      if (name_ == "subscription" && r.onSubscribe) r.onSubscribe();
    }
    void reload(const config::Config&, const config::State&) override {
      r.note(name_ + " reload");
      if (name_ == "instant freeze" && r.onGuard) r.onGuard();
    }
    void tick(Tick t, const std::optional<config::Config>&) override {
      static constexpr const char* kTicks[] = {"minute", "five minutes", "half hour"};
      r.note(name_ + " " + kTicks[static_cast<int>(t)]);
      if (name_ == "subscription" && t == Tick::Minute && r.onSaveProgress) r.onSaveProgress();
    }
    void stop() override { r.note(name_ + " stop"); }

   private:
    std::string name_;
    Recorder& r;
  };
  std::mutex mu;
  std::vector<std::string> calls;
};

class ServiceTest : public testing::MachineRootFixture {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Options options() {
    Options o;
    o.Version = "v9";
    o.tuneComponent = [r = rec](Component& c) { return r->standIn(c); };
    // The health pass shows in the order through its first contributor.
    o.Upkeep.detectionHealth = [r = rec](bool startup, const HealthAppend&) {
      r->note(startup ? "healthCheck startup" : "healthCheck");
    };
    return o;
  }
  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }
};

TEST_F(ServiceTest, StartAndStopOrder) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  Server srv(false, options());
  rec->onSubscribe = [&] { srv.markListening(); };
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  ASSERT_TRUE(testing::WaitFor([&] {
    auto s = rec->steps();
    return std::find(s.begin(), s.end(), "healthCheck startup") != s.end();
  }));
  // The file looks log to the service's log from the start on.
  ASSERT_TRUE(safefile::Go([] { throw std::runtime_error("a look that failed"); }));
  EXPECT_TRUE(testing::WaitFor([&] { return logText().find("a look that failed") != std::string::npos; }));
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
  // The components in the order they are registered: those started before ready, then those
  // started beside the main loop.
  const std::vector<std::string> beforeReady = {"flight recorder", "network containment", "razariraz",
                                                "miner trap",      "clipboard bait",      "instant freeze",
                                                "activity",        "Defender watch",      "admin prompt",
                                                "subscription"};
  const std::vector<std::string> afterReady = {"tray",           "watchdog", "phone dial",     "update",
                                               "learning check", "app news", "weekly summary", "undo"};
  std::vector<std::string> all = beforeReady;
  all.insert(all.end(), afterReady.begin(), afterReady.end());
  auto each = [](const std::vector<std::string>& names, const std::string& step) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(n + " " + step);
    return out;
  };
  auto got = rec->steps();
  auto pos = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  auto slice = [&](std::ptrdiff_t from, std::size_t n) {
    if (from < 0 || from + static_cast<std::ptrdiff_t>(n) > static_cast<std::ptrdiff_t>(got.size())) return std::vector<std::string>{};
    return std::vector<std::string>(got.begin() + from, got.begin() + from + static_cast<std::ptrdiff_t>(n));
  };
  // Every reload first, in order; then the starts before ready, in order.
  EXPECT_EQ(slice(0, all.size()), each(all, "reload"));
  EXPECT_EQ(slice(static_cast<std::ptrdiff_t>(all.size()), beforeReady.size()), each(beforeReady, "start"));
  // Beside the main loop (the start-up health pass may come between them), in order.
  std::vector<std::string> later;
  for (const auto& s : got)
    if (s.ends_with(" start") && pos(s) >= pos("subscription start") + 1) later.push_back(s);
  EXPECT_EQ(later, each(afterReady, "start"));
  // The orderly stop takes them in the reverse order.
  std::vector<std::string> reversed(all.rbegin(), all.rend());
  EXPECT_EQ(slice(static_cast<std::ptrdiff_t>(got.size() - all.size()), all.size()), each(reversed, "stop"));
  // Ready comes after the subscription and before the start-up health check.
  EXPECT_LT(pos("subscription start"), pos("healthCheck startup"));
  EXPECT_NE(logText().find("VEQ service v9 starting"), std::string::npos);
  EXPECT_NE(logText().find("service stopping"), std::string::npos);
}

// A stop that comes while the start waits for the event log to listen ends the start there, not
// after the wait.
TEST_F(ServiceTest, AStopWhileTheStartWaitsForTheEventLogEndsTheRun) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  Options o = options();
  o.ListenWait = 90s;  // past the deadline below
  Server srv(false, o);
  std::stop_source ctx;
  rec->onSubscribe = [&] { ctx.request_stop(); };  // never listening
  std::atomic<bool> done{false};
  Status result;
  std::jthread runner([&] {
    result = srv.run(ctx.get_token(), nullptr);
    done = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }, 60s)) << "the start waited for the event log after the stop";
  runner.join();
  EXPECT_THAT(result, IsOk());
  EXPECT_EQ(logText().find("not ready after"), std::string::npos) << logText();
}

// A process frozen before the start is held again while the service runs; an orderly stop lets go
// of the hold and leaves it frozen, for the next start to hold again.
TEST_F(ServiceTest, AnOrderlyStopLetsGoOfItsHoldsAndLeavesTheFrozenFrozen) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "sleep"}));
  ASSERT_TRUE(child.ReadLine());
  ASSERT_TRUE(procinfo::Suspend(child.pid()));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Frozen.push_back({child.pid(), procinfo::CreateTime(child.pid()).value_or(0), "C:\\p\\x.exe", "a1", Now()});
    return {};
  }));
  const std::size_t held = procinfo::Held();
  Server srv(false, options());
  rec->onSubscribe = [&] { srv.markListening(); };
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  EXPECT_EQ(procinfo::Held(), held + 1);
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(procinfo::Held(), 0u);
  EXPECT_TRUE(testing::ProcessStopped(child.pid()));
  EXPECT_TRUE(testing::ProcessRunning(child.pid()));
}

// The service's own start steps, not a stand-in's: a registration left with the default rules is
// tightened, and the "VEQ isn't running" warning is put in place.
TEST_F(ServiceTest, TheStartHardensTheRegistrationAndPutsTheWarningInPlace) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  {
    auto scm = platform::OpenSCManager(platform::kScManagerAllAccess);
    ASSERT_TRUE(scm);
    platform::ServiceConfig sc;
    sc.binaryPathName = "\"C:\\Program Files\\Tessivar\\tevsvc.exe\" service run";
    auto svc = platform::CreateService(*scm, svcctl::kServiceName, sc, platform::kServiceAllAccess);
    ASSERT_THAT(svc, IsOk());
  }
  ASSERT_FALSE(watchdog::Status().good);
  Options o;
  o.Version = "v9";
  Server srv(false, o);
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  // The warning is put in place beside the main loop.
  EXPECT_TRUE(testing::WaitFor([&] { return logText().find("the \"VEQ isn't running\" warning") != std::string::npos; },
                               60s))
      << logText();
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
  EXPECT_NE(logText().find("the \"VEQ isn't running\" warning is in place"), std::string::npos) << logText();
  EXPECT_TRUE(watchdog::Status().good) << watchdog::Status().text;
  EXPECT_NE(logText().find("service permissions tightened"), std::string::npos) << logText();
  auto again = svcctl::Harden();
  EXPECT_FALSE(again.err.has_value()) << again.err->message();
  EXPECT_FALSE(again.changed) << "the start left the registration's rules or description to tighten";
}

// A health pass that hangs (a bait file that never answers) holds up neither the rest of the start
// nor the main loop: they go on beside it, and the stop ends the service once the pass returns.
TEST_F(ServiceTest, AHangingHealthPassHoldsUpNeitherTheStartNorTheLoop) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Options o = options();
  o.Upkeep.detectionHealth = [r = rec, released](bool startup, const HealthAppend&) {
    r->note(startup ? "healthCheck startup" : "healthCheck");
    released.wait();
  };
  o.Tick1 = 50ms;
  Server srv(false, o);
  rec->onSubscribe = [&] { srv.markListening(); };
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  auto count = [&](const std::string& step) {
    auto s = rec->steps();
    return std::count(s.begin(), s.end(), step);
  };
  EXPECT_TRUE(testing::WaitFor([&] { return count("healthCheck startup") == 1 && count("subscription minute") >= 3; }))
      << "the main loop's minute jobs go on while the pass hangs";
  EXPECT_EQ(count("phone dial start"), 1);
  release.set_value();
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
}

// A removal under way when the service stops ends with it: the startup pass, taking away what a
// refused planting of a waiting bait made, retries a file that can't go until the stop, and gives
// up within a second of it.
TEST_F(ServiceTest, ARemovalUnderWayEndsAtTheStop) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
  config::Config cfg = config::Default();
  const std::string home = "C:\\Users\\alex";
  cfg.User.SID = AddPerson("alex", 1000).sid.str();
  cfg.User.Name = "alex";
  cfg.User.Profile = home;
  cfg.User.Documents = home + "\\Documents";
  cfg.User.Desktop = home + "\\Desktop";
  cfg.User.Downloads = home + "\\Downloads";
  cfg.User.LocalAppData = home + "\\AppData\\Local";
  cfg.User.RoamingAppData = home + "\\AppData\\Roaming";
  const std::string stable = cfg.User.RoamingAppData + "\\Opera Software\\Opera Stable";
  ASSERT_TRUE(platform::MkdirAll(stable));
  for (auto cut = stable.find('\\', home.size() + 1);; cut = stable.find('\\', cut + 1)) {
    ASSERT_TRUE(testing::HostChown(Host(stable.substr(0, cut)), 1000));
    if (cut == std::string::npos) break;
  }
  // Windows lets the first file be made and refuses the next, in a protected folder.
  const std::string cfa =
      "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";
  ASSERT_TRUE(platform::RegSetValue(cfa, platform::RegValue::Dword("EnableControlledFolderAccess", 1)));
  ASSERT_TRUE(platform::RegSetValue(cfa + "\\ProtectedFolders", platform::RegValue::Dword(stable + "\\Default", 0)));
  cfg.Baits = {{"opera", ""}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Waiting["opera"] = {"Opera browser profile", cfg.User.SID, Now(), Now(), "Windows refused"};
    return {};
  }));
  testing::KeptFolder kept(Host(stable));
  if (!kept.ok()) GTEST_SKIP() << "needs a file system with the append-only flag";
  Options o = options();
  o.Upkeep.folderAccessBlocks = [] { return false; };
  o.Upkeep.removeWaits.busy = 4s;
  Server srv(false, o);
  rec->onSubscribe = [&] { srv.markListening(); };
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  auto gaveUp = [&] { return logText().find("wasn't planted") != std::string::npos; };
  ASSERT_TRUE(testing::WaitFor([&] { return platform::Exists(stable + "\\Local State"); })) << "the pass planted";
  ASSERT_FALSE(testing::WaitFor(gaveUp, 300ms)) << "the pass retries the file it can't take away";
  ctx.request_stop();
  EXPECT_TRUE(testing::WaitFor(gaveUp, 1s)) << "still retrying a second after the stop";
  runner.join();
  ASSERT_THAT(result, IsOk());
}

// A bait access the router hears is admitted on the router's own thread: neither a main loop
// held up by its minute jobs nor a start that has not made the dispatcher yet holds it up or
// loses it.
TEST_F(ServiceTest, BaitAccessesAreRoutedWhateverTheMainLoopDoes) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> loopHeld{false};
  // The engine's side as the router asks it: each path asked about is noted, none is a bait.
  struct Admissions final : RouteEngine {
    std::mutex mu;
    std::vector<std::string> asked;
    bool isBait(std::string_view path) override {
      std::lock_guard lock(mu);
      asked.emplace_back(path);
      return false;
    }
    void decide(detect::Access) override {}
    void auditAlert() override {}
  } admissions;
  Options o = options();
  o.Tick1 = 50ms;
  o.tuneRouteEngine = [&](RouteEngine&) -> RouteEngine& { return admissions; };
  Server srv(false, o);
  Router& router = srv.roles().router;
  std::stop_source routing;
  auto hear = [&](const std::string& path) {
    detect::Access a;
    a.Path = path;
    a.PID = 4242;
    return router.take(std::move(a), routing.get_token());
  };
  auto seen = [&](const std::string& path) {
    return testing::WaitFor([&] {
      std::lock_guard lock(admissions.mu);
      return std::find(admissions.asked.begin(), admissions.asked.end(), path) != admissions.asked.end();
    }, 60s);
  };
  rec->onSubscribe = [&] {
    EXPECT_TRUE(hear("C:\\before the dispatcher.txt"));
    srv.markListening();
  };
  rec->onSaveProgress = [&] {
    if (loopHeld.exchange(true)) return;
    released.wait();
  };
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  EXPECT_TRUE(seen("C:\\before the dispatcher.txt")) << "heard before the start made the dispatcher";
  ASSERT_TRUE(testing::WaitFor([&] { return loopHeld.load(); }));
  EXPECT_TRUE(hear("C:\\while the loop is busy.txt"));
  EXPECT_TRUE(seen("C:\\while the loop is busy.txt")) << "held up by the main loop";
  release.set_value();
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
}

// The minute's upkeep forgets what the router saw over a minute ago: the open of a last catch
// leaves no entry behind, though no later open comes to forget it.
TEST_F(ServiceTest, TheMinutesUpkeepForgetsTheOpensTheRouterSawOverAMinuteAgo) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  const Time t0 = Now();
  std::atomic<int> ahead{0};  // seconds the router's clock is ahead of t0
  Options o = options();
  o.Tick1 = 50ms;
  o.tuneRoute = [&](RouteDeps& d) { d.now = [&] { return t0.Add(std::chrono::seconds(ahead.load())); }; };
  Server srv(false, o);
  rec->onSubscribe = [&] { srv.markListening(); };
  auto minutes = [&] {
    auto s = rec->steps();
    return std::count(s.begin(), s.end(), "subscription minute");
  };
  std::stop_source ctx;
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));
  Router& router = srv.roles().router;
  router.sawOpen(42, "C:\\Users\\alex\\Documents\\passwords.txt");
  ahead = 59;
  const auto seen = minutes();
  ASSERT_TRUE(testing::WaitFor([&] { return minutes() >= seen + 2; }, 60s));
  EXPECT_EQ(router.Remembered(), 1u) << "forgotten inside its minute";
  ahead = 61;
  EXPECT_TRUE(testing::WaitFor([&] { return router.Remembered() == 0; }, 60s)) << "kept past its minute";
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
}

// The data folder is claimed before the service writes anything, its log included: a link put in
// its place is moved aside unfollowed, and nothing is written where it led.
TEST_F(ServiceTest, TheDataFolderIsClaimedBeforeTheLogIsWritten) {
  const std::string elsewhere = root() + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_TRUE(platform::MkdirAll(paths::DataDir().substr(0, paths::DataDir().find_last_of('\\'))));
  std::filesystem::create_directory_symlink(elsewhere, Host(paths::DataDir()));
  { Server srv(false, options()); }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "written through the link";
  EXPECT_FALSE(std::filesystem::is_symlink(Host(paths::DataDir())));
  EXPECT_TRUE(std::filesystem::exists(Host(paths::LogFile())));
}

// An alert that can't be saved is kept and saved again once it can be; meanwhile the health pass
// says so instead of calling everything healthy.
TEST_F(ServiceTest, AnAlertThatCantBeSavedIsKeptUntilItIs) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  Server srv(false, options());
  ASSERT_TRUE(platform::RemoveAll(paths::AlertsDir()));
  ASSERT_TRUE(platform::WriteFile(paths::AlertsDir(), "in the way"));
  alerts::Alert a;
  a.ID = "2025-01-02-030405-abcd";
  a.Time = Time::FromUnix(1735787045);
  a.Kind = "bait-access";
  a.Tier = "critical";
  a.Title = "first";
  EXPECT_FALSE(srv.roles().host.storage.SaveAlert(a));
  a.Title = "second";
  EXPECT_FALSE(srv.roles().host.storage.SaveAlert(a));
  std::vector<config::HealthItem> items;
  auto add = [&](const std::string& name, bool ok, const std::string& detail) { items.push_back({name, ok, detail}); };
  srv.roles().unsaved.Health(add);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "Saving alerts");
  EXPECT_FALSE(items[0].OK);
  srv.roles().unsaved.Retry();
  EXPECT_TRUE(srv.roles().unsaved.Pending()) << "still no room";

  ASSERT_TRUE(platform::RemoveFile(paths::AlertsDir()));
  ASSERT_TRUE(platform::MkdirAll(paths::AlertsDir()));
  srv.roles().unsaved.Retry();
  EXPECT_FALSE(srv.roles().unsaved.Pending());
  auto got = alerts::Load(a.ID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Title, "second") << "the newest copy is the one saved";
  items.clear();
  srv.roles().unsaved.Health(add);
  EXPECT_TRUE(items.empty());
  EXPECT_NE(logText().find("alert 2025-01-02-030405-abcd saved after all"), std::string::npos) << logText();

  // A later copy of a kept alert saved by the engine before the retry comes round: the log that
  // said it was kept also says it is saved, and nothing is left to retry.
  a.ID = "2025-01-02-030406-abce";
  ASSERT_TRUE(platform::RemoveAll(paths::AlertsDir()));
  ASSERT_TRUE(platform::WriteFile(paths::AlertsDir(), "in the way"));
  EXPECT_FALSE(srv.roles().host.storage.SaveAlert(a));
  ASSERT_TRUE(platform::RemoveFile(paths::AlertsDir()));
  ASSERT_TRUE(platform::MkdirAll(paths::AlertsDir()));
  EXPECT_TRUE(srv.roles().host.storage.SaveAlert(a));
  EXPECT_FALSE(srv.roles().unsaved.Pending());
  EXPECT_NE(logText().find("alert 2025-01-02-030406-abce saved after all"), std::string::npos) << logText();
}

// A frozen process whose entry can't be written (the disk is full) stays held while it waits to
// be put on record, and is put there once there is room again.
TEST_F(ServiceTest, AFrozenProcessThatCantBePutOnRecordStaysHeldUntilItIs) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "a disk of its own (tmpfs) needs root";
  testing::SmallDisk disk(16ull << 20);
  if (disk.host().empty()) GTEST_SKIP() << disk.why();
  ASSERT_TRUE(platform::SetEnvironmentVariable("VEQ_MACHINE_ROOT", disk.host()));
  platform::ResetMachineCache();
  ASSERT_TRUE(platform::EnsureMachine());
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  ASSERT_TRUE(config::UpdateState([](config::State&) -> Status { return {}; }));
  Server srv(false, options());
  testing::ChildProcess reader;
  ASSERT_TRUE(reader.Start({"/bin/sleep", "1000"}));
  auto created = procinfo::CreateTime(reader.pid());
  ASSERT_TRUE(created);
  const std::string filler = disk.Fill();
  auto s = srv.roles().host.storage.UpdateState([&](config::State& st) -> Status {
    st.Frozen.push_back({reader.pid(), *created, "/bin/sleep", "2025-01-02-030405-abcd", Now()});
    return {};
  });
  ASSERT_FALSE(s) << "the disk was full";
  ASSERT_TRUE(procinfo::Hold(reader.pid(), *created));
  srv.roles().holds.Reconcile();
  EXPECT_EQ(procinfo::Held(), 1u) << "a hold waiting for its record was let go";
  EXPECT_TRUE(srv.roles().unsaved.Pending());

  std::filesystem::remove(filler);
  srv.roles().unsaved.Retry();
  EXPECT_FALSE(srv.roles().unsaved.Pending());
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Frozen.size(), 1u);
  EXPECT_EQ(st->Frozen[0].PID, reader.pid());
  EXPECT_EQ(st->Frozen[0].AlertID, "2025-01-02-030405-abcd");
  srv.roles().holds.Reconcile();
  EXPECT_EQ(procinfo::Held(), 1u);
  srv.releaseHolds();
}

TEST_F(ServiceTest, SettingsLoadFailureEndsTheStart) {
  Server srv(false, options());
  std::stop_source ctx;
  auto result = srv.run(ctx.get_token(), nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("load config: ")) << result.error().message();
  EXPECT_EQ(rec->steps(), std::vector<std::string>{}) << "a component was set up without settings";
}

// A state file that can't be read ends the start as well, and the failure names the state file.
TEST_F(ServiceTest, StateLoadFailureEndsTheStartAndNamesTheFile) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  ASSERT_TRUE(platform::WriteFile(paths::StateFile(), R"({"baits": 5})"));  // readable, of the wrong shape
  Server srv(false, options());
  std::stop_source ctx;
  auto result = srv.run(ctx.get_token(), nullptr);
  EXPECT_THAT(result, HasCode(codes::kInvalidData, "load state: parse " + paths::StateFile() + ": "));
  EXPECT_EQ(rec->steps(), std::vector<std::string>{}) << "a component was set up without the state";
}

// Temporary files that writers killed half-way left in the data folder and the folders in it go
// at the start, before anything is read.
TEST_F(ServiceTest, TheStartClearsTemporariesOfWritesCutShort) {
  const std::vector<std::string> left{paths::DataDir() + "\\.state.json.5.tmp",
                                      paths::AlertsDir() + "\\.a1.json.6.tmp"};
  for (const auto& t : left) {
    ASSERT_TRUE(platform::MkdirAll(t.substr(0, t.find_last_of('\\'))));
    ASSERT_TRUE(platform::WriteFile(t, "half"));
  }
  Server srv(false, options());
  std::stop_source ctx;
  (void)srv.run(ctx.get_token(), nullptr);  // ends at the missing settings
  for (const auto& t : left) EXPECT_FALSE(platform::Lstat(t)) << t;
}

// Settings in a data folder a standard user made are never read: the folder is claimed (moved
// aside) first, and the start finds no settings.
TEST_F(ServiceTest, TheDataFolderIsClaimedBeforeTheSettingsAreRead) {
  AddPerson("alex", 1000, false);
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  ASSERT_TRUE(testing::HostChown(Host(paths::DataDir()), 1000));
  Server srv(false, options());
  rec->onSubscribe = [&] { srv.markListening(); };
  std::stop_source ctx;
  ctx.request_stop();  // a start that went on would end at once
  auto result = srv.run(ctx.get_token(), nullptr);
  ASSERT_FALSE(result) << "the start read the settings of the folder it then moved aside";
  EXPECT_TRUE(result.error().message().starts_with("load config: ")) << result.error().message();
  EXPECT_EQ(config::MovedAside().size(), 1u);
  auto steps = rec->steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "instant freeze reload"), 0);
}

// A reload that starts while another runs waits for it: the neighbours are never set up from two
// reloads at once.
// A console service takes in settings changed while it starts (an answer to its first alert saved
// a trust rule) at its first look, as it does those changed later, and reads unchanged ones once.
TEST_F(ServiceTest, AConsoleServiceTakesInSettingsChangedWhileItStartsAndOnlyThose) {
  for (const bool change : {true, false}) {
    SCOPED_TRACE(change ? "changed while it starts" : "unchanged");
    ASSERT_TRUE(platform::RemoveAll(paths::LogFile()));
    ASSERT_TRUE(config::SaveConfig(config::Default()));
    Options o = options();
    o.Tick1 = 50ms;  // the main loop, and with it the console's look, comes round every 50 ms
    Server srv(true, o);
    rec->onSubscribe = [&] {
      if (change) {
        auto changed = config::Default();
        config::IgnoreRule rule;
        rule.Path = R"(C:\Tools\sync.exe)";
        changed.Ignore.push_back(rule);
        ASSERT_TRUE(config::SaveConfig(changed));
      }
      srv.markListening();
    };
    std::stop_source ctx;
    Status result;
    std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
    ASSERT_TRUE(srv.waitReady(60s));
    auto minutes = [&] {
      auto s = rec->steps();
      return std::count(s.begin(), s.end(), "subscription minute");
    };
    const auto seen = minutes();
    ASSERT_TRUE(testing::WaitFor([&] { return minutes() >= seen + 3; }));  // looked twice at least
    ctx.request_stop();
    runner.join();
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(logText().find("configuration reloaded") != std::string::npos, change) << logText();
  }
}

TEST_F(ServiceTest, ReloadsRunOneAtATime) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  Server srv(false, options());
  std::atomic<int> inside{0}, most{0}, entered{0};
  rec->onGuard = [&] {
    int now = ++inside;
    most = std::max(most.load(), now);
    ++entered;
    // The first one in gives a second the time to join it, which it must not.
    (void)testing::WaitFor([&] { return entered.load() >= 2; }, 1s);
    --inside;
  };
  std::jthread first([&] { EXPECT_TRUE(srv.reload()); });
  std::jthread second([&] { EXPECT_TRUE(srv.reload()); });
  first.join();
  second.join();
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

// Each bait file goes to the guard with the file its record names, so that whatever is at the
// path, or on the way to it, by the time the guard arms, no other file is guarded; a record that
// names no file the guard can check is never guarded blind.
TEST_F(ServiceTest, EachBaitFileGoesToTheGuardWithTheFileItsRecordNames) {
  const std::string good = "C:\\Users\\Public\\passwords.txt";
  const std::string gone = "C:\\Users\\Public\\wallet.txt";
  const std::string garbled = "C:\\Users\\Public\\seed.txt";
  ASSERT_TRUE(platform::WriteFile(good, "bait"));
  const auto id = safefile::ID(good);
  ASSERT_TRUE(id.ok);
  auto want = instant::ParseFileID(id.id);
  ASSERT_TRUE(want);
  config::State st;
  config::BaitState b;
  b.ID = "b";
  b.Status = "ok";
  for (const auto& [path, fileID] : {std::pair{good, id.id}, {gone, std::string()}, {garbled, std::string("no id")}}) {
    config::BaitFile f;
    f.Path = path;
    f.Audit = true;
    f.FileID = fileID;
    b.Files.push_back(f);
  }
  st.Baits["b"] = b;
  EXPECT_EQ(guardFiles(true, st), (std::vector<instant::GuardedFile>{{good, want}, {gone, std::nullopt}}));
  EXPECT_TRUE(guardFiles(false, st).empty()) << "the instant freeze is off";
}

TEST_F(ServiceTest, OnceWindow) {
  Time now = Time::FromUnix(1'700'000'000);
  Options o = options();
  o.now = [&] { return now; };
  Server srv(false, o);
  struct Case {
    std::string name;
    std::chrono::minutes after;
    bool says;
  };
  const Case cases[] = {{"first time", 0min, true}, {"59 min later", 59min, false}, {"61 min later", 61min, true},
                        {"59 min after the new stamp", 120min, false}};
  const Time start = now;
  for (const auto& c : cases) {
    now = start.Add(c.after);
    EXPECT_EQ(srv.once("blocked|c:\\bait", 1h), c.says) << c.name;
  }
  EXPECT_TRUE(srv.once("another key", 1h));
}

TEST_F(ServiceTest, PublishSoonCoalesces) {
  ASSERT_TRUE(config::SaveConfig(config::Default()));
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;
  bool release = false;
  Options o = options();
  o.writePublic = [&](const config::Public& p) -> Status {
    EXPECT_EQ(p.Version, "v9");
    std::unique_lock lock(mu);
    ++writes;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // the first publish is busy while the requests come
    return {};
  };
  Server srv(false, o);
  ASSERT_TRUE(srv.reload());
  srv.publishSoon();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return writes == 1; }));
  }
  for (int i = 0; i < 10; ++i) srv.publishSoon();
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return writes == 2; }));
  }
  srv.publish();  // one more, synchronously, to see no third queued one ran before it
  std::unique_lock lock(mu);
  EXPECT_EQ(writes, 3);
}

TEST_F(ServiceTest, SafeLogsAPanicAndGoesOn) {
  Server srv(false, options());
  bool after = false;
  srv.safe("weekly summary", [] { throw std::runtime_error("boom"); });
  srv.safe("next", [&] { after = true; });
  EXPECT_TRUE(after);
  std::string text = logText();
  auto at = text.find("PANIC in weekly summary: boom\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.substr(at).find("veq_service_test"), std::string::npos) << "no stack in: " << text.substr(at);
  EXPECT_EQ(text.find("(no stack)"), std::string::npos);
}

TEST_F(ServiceTest, TheSlowStateLockLineNamesItsUnit) {
  Server srv(false, options());
  auto slow = config::OnSlowLock.Get();
  ASSERT_TRUE(slow);
  (*slow)(std::chrono::microseconds(2345678), "state.cpp:12");
  EXPECT_NE(logText().find("state lock held 2.346s by state.cpp:12"), std::string::npos) << logText();
}

// ---- control handler ----

class FakeLink : public ControlLink {
 public:
  std::vector<ServiceStatus> statuses;
  std::deque<ChangeRequest> script;
  std::function<void()> beforeStop;
  void SetStatus(const ServiceStatus& s) override { statuses.push_back(s); }
  std::optional<ChangeRequest> NextRequest(std::chrono::milliseconds) override {
    if (script.empty()) return std::nullopt;
    auto r = script.front();
    script.pop_front();
    if (r.Cmd == kControlStop && beforeStop) beforeStop();
    return r;
  }
};

class FakeService : public Runnable {
 public:
  std::optional<Error> startError;
  bool hang = false;
  std::mutex mu;
  std::condition_variable_any cv;
  bool readyNow = false, let = false;
  int reloads = 0, releases = 0, afters = 0;
  std::vector<std::string> logged;
  Status run(std::stop_token ctx, SignalQueue* signals) override {
    if (startError) return Fail(*startError);
    {
      std::lock_guard lock(mu);
      readyNow = true;
      cv.notify_all();
    }
    std::unique_lock lock(mu);
    cv.wait(lock, ctx, [] { return false; });
    while (auto s = signals->TryTake()) reloads += *s == Signal::SettingsChanged;
    if (hang) cv.wait(lock, [&] { return let; });
    return {};
  }
  bool waitReady(std::chrono::nanoseconds wait) override {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, wait, [&] { return readyNow; });
  }
  void afterRelease() override {
    std::lock_guard lock(mu);
    ++afters;
  }
  void releaseHolds() override {
    std::lock_guard lock(mu);
    ++releases;
    let = true;  // a hanging run is let go only after the holds were released
    cv.notify_all();
  }
  void Logf(const std::string& line) override { logged.push_back(line); }
};

TEST(Handler, Controls) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> codes;
    std::optional<Error> startError;
    bool hang;
    int exit, reloads, releases, afters;
    std::string log;
  };
  const Case cases[] = {
      {"five rapid reloads make four", {6, 6, 6, 6, 6, 1}, {}, false, 0, 4, 1, 0, ""},
      {"start fails", {}, Error("load config: broken"), false, 1, 0, 0, 0, "service failed to start: load config: broken"},
      {"a hanging stop still releases the holds", {1}, {}, true, 0, 0, 1, 0, ""},
  };
  for (const auto& c : cases) {
    FakeLink link;
    FakeService svc;
    svc.startError = c.startError;
    svc.hang = c.hang;
    for (auto code : c.codes) link.script.push_back({code, {kStateRunning, kAcceptRunning, 0}});
    HandlerTimes t;
    t.StopWait = 50ms;
    int code = Execute(link, svc, t);
    EXPECT_EQ(code, c.exit) << c.name;
    EXPECT_EQ(svc.reloads, c.reloads) << c.name;
    EXPECT_EQ(svc.releases, c.releases) << c.name;
    EXPECT_EQ(svc.afters, c.afters) << c.name;
    ASSERT_FALSE(link.statuses.empty()) << c.name;
    // Starting, with the ready wait as the time it may take.
    EXPECT_EQ(link.statuses.front(), (ServiceStatus{kStateStartPending, 0, 25000})) << c.name;
    if (!c.log.empty()) {
      ASSERT_EQ(svc.logged.size(), 1u) << c.name;
      EXPECT_EQ(svc.logged[0], c.log) << c.name;
    } else {
      EXPECT_EQ(link.statuses.back(), (ServiceStatus{kStateStopPending, 0, 0})) << c.name;
    }
  }
}

// A flood of "holds changed" controls runs one release at a time on one thread, the asks made
// while one runs merged into a single next run, instead of a thread each.
TEST(Handler, AFloodOfHoldsChangedRunsOneReleaseAtATime) {
  struct Slow : FakeService {
    std::atomic<int> inFlight{0}, most{0}, runs{0};
    std::promise<void> stopSeen;
    std::shared_future<void> stopped = stopSeen.get_future().share();
    void afterRelease() override {
      int now = ++inFlight;
      most = std::max(most.load(), now);
      ++runs;
      stopped.wait();
      --inFlight;
    }
  };
  FakeLink link;
  Slow svc;
  for (int i = 0; i < 5000; ++i) link.script.push_back({kControlHoldsChanged, {kStateRunning, kAcceptRunning, 0}});
  link.script.push_back({kControlStop, {kStateRunning, kAcceptRunning, 0}});
  link.beforeStop = [&] {
    (void)testing::WaitFor([&] { return svc.runs.load() > 0; });  // a release was under way by then
    svc.stopSeen.set_value();
  };
  HandlerTimes t;
  t.StopWait = 50ms;
  EXPECT_EQ(Execute(link, svc, t), 0);
  EXPECT_EQ(svc.most.load(), 1);
  EXPECT_GE(svc.runs.load(), 1);
  EXPECT_LE(svc.runs.load(), 2);
}

}  // namespace
}  // namespace veq::service
