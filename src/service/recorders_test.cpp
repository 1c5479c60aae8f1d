#include "service/recorders.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/unsupported.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;

const Time T0 = Time::FromUnix(1'700'000'000);

// The watch as the service would see it: running until told to stop, or failing as told.
struct FakeWatch {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::vector<Error> failures;  // given out in order, then it runs until the stop

  Status run(std::stop_token stop, netrec::Record& r) {
    {
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
      if (!failures.empty()) {
        Error e = failures.front();
        failures.erase(failures.begin());
        return Fail(e);
      }
    }
    r.Began(T0, nullptr);
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    wake.wait(lock, stop, [] { return false; });
    return {};
  }
  bool waitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return calls >= n; });
  }
};

class RecordersTest : public veq::testing::MachineRootFixture {
 protected:
  std::optional<config::Config> cfg = config::Config{};
  std::string why;  // what the Security log can't do here
  std::set<std::string> planted;
  std::vector<baits::Store> stores;
  FakeWatch watch;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::map<std::string, bool> lines;
  std::map<std::string, std::string> details;

  RecorderDeps deps() {
    RecorderDeps d;
    d.settings = [this] { return cfg; };
    d.isBait = [](std::string_view) { return false; };
    d.log = [this](const std::string& l) {
      std::lock_guard lock(logMu);
      logged.push_back(l);
    };
    d.why = [this] { return why; };
    d.stores = [this](const std::set<std::string>& p, const config::UserInfo&) {
      planted = p;
      return stores;
    };
    d.watch = [this](std::stop_token st, netrec::Record& r) { return watch.run(st, r); };
    d.retry = 1ms;
    d.now = [] { return T0; };
    return d;
  }
  void health(Recorders& r) {
    lines.clear();
    details.clear();
    r.health([this](const std::string& name, bool ok, const std::string& detail) {
      lines[name] = ok;
      details[name] = detail;
    });
  }
  static config::State withBaits() {
    config::State st;
    st.Baits["chrome"].Status = "ok";
    st.Baits["exodus"].Status = "retired";
    return st;
  }
};

TEST_F(RecordersTest, OnNoStoreShowsWatchedAndEachSaysWhy) {
  // One store with its files on disk, one with no folder at all.
  const std::string root = "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data";
  ASSERT_TRUE(platform::MkdirAll(root + "\\Default"));
  ASSERT_TRUE(platform::WriteFile(root + "\\Default\\Login Data", "x"));
  stores = {{"chrome", "your Chrome", "browser", root, {"*/Login Data"}, {}},
            {"ssh", "your SSH keys", "keys", "C:\\Users\\ann\\.ssh", {"id_*"}, {}}};

  for (std::string reason : {std::string(), std::string("VEQ can't read the Security log here")}) {
    SCOPED_TRACE(reason);
    why = reason;
    Recorders r(deps());
    r.sync(withBaits());
    EXPECT_EQ(planted, std::set<std::string>{"chrome"}) << "retired baits are no decoys any more";
    auto st = r.flight().Status();
    EXPECT_EQ(st.Stores, 2);
    EXPECT_EQ(st.Watched, 0);
    EXPECT_EQ(st.Absent, 1);
    auto q = r.flight().Query({{}, T0, T0});
    ASSERT_EQ(q.Stores.size(), 2u);
    std::string want = reason.empty() ? "VEQ doesn't watch opens inside your stores' folders yet" : reason;
    EXPECT_FALSE(q.Stores[0].Watched);
    EXPECT_EQ(q.Stores[0].Why, want);
    EXPECT_TRUE(q.Stores[1].Absent);

    ASSERT_TRUE(watch.waitCalls(1));
    health(r);
    EXPECT_EQ(lines, (std::map<std::string, bool>{{"Flight recorder", false}, {"Network record", true}}));
    EXPECT_EQ(details["Flight recorder"], want);
    EXPECT_EQ(details["Network record"],
              "on since " + NoteTime(T0) +
                  ": notes which programs send data off this PC, so after a catch VEQ can say whether anything left "
                  "(it never alerts on its own)");
    r.netOff("the service stopped");
    watch.calls = 0;
  }
}

TEST_F(RecordersTest, SwitchingOffForgetsTheStoresAndStopsTheNetworkRecord) {
  stores = {{"ssh", "your SSH keys", "keys", "C:\\Users\\ann\\.ssh", {"id_*"}, {}}};
  Recorders r(deps());
  r.sync(withBaits());
  ASSERT_TRUE(watch.waitCalls(1));
  ASSERT_EQ(r.flight().Stores().size(), 1u);

  cfg->NoRecorder = true;
  r.sync(withBaits());
  EXPECT_TRUE(r.flight().Stores().empty());
  auto ns = r.network().Status();
  EXPECT_FALSE(ns.Running);
  EXPECT_EQ(ns.Why, "it's switched off (turn it on `veq recorder on`)");
  health(r);
  EXPECT_EQ(lines, (std::map<std::string, bool>{{"Flight recorder", true}}));
  EXPECT_EQ(details["Flight recorder"],
            "off (turn it on `veq recorder on`): after a catch, VEQ can't say whether the program had been at your "
            "real data");

  cfg.reset();  // no settings loaded: nothing is said
  health(r);
  EXPECT_TRUE(lines.empty());
}

TEST_F(RecordersTest, AFailedWatchIsTriedAgainButNotOneTheSystemCantRun) {
  {
    watch.failures = {Error("the session ended"), Error("the session ended")};
    Recorders r(deps());
    r.netOn();
    ASSERT_TRUE(watch.waitCalls(3));
    r.netOff("the service stopped");
    std::lock_guard lock(logMu);
    EXPECT_EQ(logged, std::vector<std::string>(2, "network record: the session ended; trying again in a minute"));
  }
  logged.clear();
  watch.calls = 0;
  watch.failures = {platform::Unsupported("event tracing")};
  Recorders r(deps());
  r.netOn();
  ASSERT_TRUE(watch.waitCalls(1));
  r.netOff("the service stopped");  // waits for the loop: a retry would have logged before it
  EXPECT_EQ(watch.calls, 1);
  EXPECT_TRUE(logged.empty());
}

TEST_F(RecordersTest, LineageComesFromTheNetworkRecord) {
  Recorders r(deps());
  Time parent = T0.Add(-10s), child = T0.Add(-5s);
  r.network().StartedSeq(100, 4, parent, "C:\\x\\parent.exe", 1, 0);
  r.network().StartedSeq(200, 100, child, "C:\\x\\child.exe", 2, 1);
  r.network().Exited(100, parent, T0.Add(-1s));
  auto got = r.lineage(200, ToFiletime(child));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].PID, 100u);
  EXPECT_EQ(got[0].Image, "C:\\x\\parent.exe");
  EXPECT_EQ(got[0].CreateTime, ToFiletime(parent));
  EXPECT_TRUE(got[0].Exited);
  EXPECT_TRUE(r.lineage(200, 0).empty());
}

}  // namespace
}  // namespace veq::service
