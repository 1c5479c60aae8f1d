/*
 * Drives the upkeep jobs with a fixed clock and recording hooks, while the state goes through the
 * real config functions, so the tables also cover what is written and read back. The hooks list
 * their calls as text; where a case compares such a list whole, an extra, missing or misplaced
 * call fails it. The tables that run a job reset the state and the fixture's fields first, then
 * let the case change them in arrange, then run the job. The app upkeep hooks, which the loop
 * calls from side threads, have a list of their own under a mutex.
 */
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fmtx.h"
#include "config/state.h"
#include "platform/testing/machine_root.h"
#include "service/updates.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;

// The jobs' clock, in whole seconds and one hour ahead of UTC; the ages in the tables count from
// it.
const Time kNow = Time::FromUnix(1765000000, 0, 3600);

// Fields such as found_, downloadErr_ and launch_ steer what the hooks answer. The hooks read them
// at call time, so a test may change them after SetUp.
class UpdateJobsTest : public ::veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    cfg_.AutoUpdate = true;
    // A response to something below critical, without which learningCheck sends no notice.
    cfg_.Responses["warn"] = {"freeze"};
    j_.running = "v1.0.0";
    j_.log = [this](const std::string& l) { logged_.push_back(l); };
    j_.settings = [this] { return hasSettings_ ? std::optional(cfg_) : std::nullopt; };
    j_.now = [this] { return now_; };
    // Half the bound instead of a random span: 7 min 30 s of 15 min, 1 h of 2 h.
    j_.jitter = [](std::chrono::nanoseconds below) { return below / 2; };
    j_.wait = [this](std::stop_token, std::chrono::nanoseconds d) {
      // Only the main thread's waits are recorded, so waits_ needs no lock.
      if (std::this_thread::get_id() != main_) return true;  // the side tasks' waits pass at once
      waits_.push_back(FormatDuration(d));
      // The main thread's third wait reports a stop, which ends updateLoop after two checks.
      return waits_.size() < 3;
    };
    j_.find = [this](const update::Context&, const std::string& channel, const std::string& seen) {
      calls_.push_back("find " + channel + " " + seen);
      return found_;
    };
    j_.download = [this](const update::Context&, const update::Release& r,
                         const std::string& channel) -> Result<std::string> {
      calls_.push_back("download " + r.Tag + " " + channel);
      if (!downloadErr_.empty()) return Fail(downloadErr_);
      return "C:\\u\\veq-" + r.Tag + ".exe";
    };
    j_.cleanup = [this](const std::string& kept) { calls_.push_back("cleanup " + kept); };
    j_.detach = [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      std::string line = "detach " + program;
      for (const auto& a : args) line += " " + a;
      calls_.push_back(line);
      if (!detachErr_.empty()) return Fail(detachErr_);
      return {};
    };
    j_.notify = [this](const std::string& envelope) {
      calls_.push_back("notify " + envelope);
      return launch_;
    };
    // Returns at once instead of running until stop, so the loop's join isn't held up by it.
    j_.keepApp = [this](std::stop_token, const std::function<void()>& installed) {
      side("keep app");
      if (appInstalled_) installed();
    };
    j_.refreshApp = [this](const std::string& v) -> Status {
      side("refresh " + v);
      // Runs between appNewsStart's read of the state and its later writes, the gap that the
      // "decided meanwhile" case tests.
      if (duringRefresh_) duringRefresh_();
      if (!refreshErr_.empty()) return Fail(refreshErr_);
      return {};
    };
    j_.markFresh = [this](const std::string& v) -> Status {
      side("mark fresh " + v);
      if (!markErr_.empty()) return Fail(markErr_);
      return {};
    };
    j_.whatsNewBase = [this] { return base_; };
    j_.appArrives = [this] { return arrives_; };
    j_.appWanted = [this] { return wanted_; };
    j_.appAvailable = [this] { return available_; };
    // Comes last because it fills only empty hooks: here loadState, updateState, firstCheck and
    // guard, which therefore are the real ones. firstCheck copies the jitter set above, which
    // makes its wait predictable.
    FillUpdateJobs(j_);
  }
  // The keeper and the news thread can call in at the same time, hence the lock.
  void side(const std::string& call) {
    std::lock_guard lock(mu_);
    sideCalls_.push_back(call);
  }
  // Starts from a default state, so nothing of the previous case is left, then applies fn.
  static Status SetState(const std::function<void(config::State&)>& fn) {
    return config::UpdateState([&](config::State& s) -> Status {
      s = config::State{};
      fn(s);
      return {};
    });
  }
  static Status ClearState() {
    return config::UpdateState([](config::State& s) -> Status {
      s = config::State{};
      return {};
    });
  }
  config::State State() {
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    // EXPECT_TRUE doesn't end the function, so a failed load has to be caught here before it is
    // dereferenced.
    return st ? *st : config::State{};
  }
  static update::Release Rel(std::string tag) {
    update::Release r;
    r.Tag = std::move(tag);
    return r;
  }

  config::Config cfg_;
  bool hasSettings_ = true;
  Time now_ = kNow;
  UpdateJobs j_;
  std::vector<std::string> logged_, calls_, waits_;
  Result<update::Release> found_ = Rel("v1.1.0");
  std::string downloadErr_, detachErr_;
  session::Launched launch_{1, std::nullopt};
  // Taken when the fixture is built, on the thread that runs the test; the wait hook tells the
  // side threads apart by it.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::vector<std::string> sideCalls_;
  bool appInstalled_ = false, arrives_ = false, wanted_ = true, available_ = false;
  std::string refreshErr_, markErr_, base_;
  std::function<void()> duringRefresh_;  // another job's work between the start's look and its write
};

// Takes checkForUpdate to its ways out: skipped before any call, failed search, nothing newer,
// failed download, failed start and full hand-over. An early exit shows as a shorter call list.
TEST_F(UpdateJobsTest, CheckForUpdateTable) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> calls;
    std::string latest, result;  // the update record after; result "-" for no record
    std::vector<std::string> logged;
  } cases[] = {
      {"hands over to a newer release", [] {},
       {"find stable ", "download v1.1.0 stable", "cleanup C:\\u\\veq-v1.1.0.exe",
        "detach C:\\u\\veq-v1.1.0.exe update apply --file C:\\u\\veq-v1.1.0.exe --from v1.0.0"},
       "v1.1.0", "installing v1.1.0",
       {"update: v1.1.0 is available on stable (running v1.0.0); downloading",
        "update: v1.1.0 verified (signature + checksum); handing over to it"}},
      {"auto-update off", [&] { cfg_.AutoUpdate = false; }, {}, "", "-", {}},
      {"no settings", [&] { hasSettings_ = false; }, {}, "", "-", {}},
      {"development build", [&] { j_.running = "dev"; }, {}, "", "-", {}},
      {"frozen process",
       [&] {
         ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
           // An empty entry is enough, since the check asks only whether the list has one.
           s.Frozen.push_back(config::FrozenProcess{});
           return {};
         }));
       },
       {}, "", "-", {"update check skipped: an incident is in progress"}},
      {"isolated",
       [&] {
         ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
           s.Isolation = config::Isolation{};
           return {};
         }));
       },
       {}, "", "-", {"update check skipped: an incident is in progress"}},
      {"find fails, beta channel, seen tag handed on",
       [&] {
         cfg_.UpdateChannel = "Beta";
         found_ = Fail("check for updates: boom");
         ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
           s.Update = config::UpdateStatus{};
           // This tag must reach find as seen and still be there after the failure, because
           // recordUpdate gets an empty latest then.
           s.Update->Latest = "v1.0.5";
           return {};
         }));
       },
       {"find beta v1.0.5"}, "v1.0.5", "check failed: check for updates: boom",
       {"update check (beta): check for updates: boom"}},
      {"up to date", [&] { found_ = Rel("v1.0.0"); }, {"find stable "}, "v1.0.0", "up to date", {}},
      {"download fails", [&] { downloadErr_ = "bad digest"; }, {"find stable ", "download v1.1.0 stable"}, "v1.1.0",
       "not installed: bad digest",
       {"update: v1.1.0 is available on stable (running v1.0.0); downloading", "update: bad digest"}},
      {"hand-over does not start", [&] { detachErr_ = "no such file"; },
       {"find stable ", "download v1.1.0 stable", "cleanup C:\\u\\veq-v1.1.0.exe",
        "detach C:\\u\\veq-v1.1.0.exe update apply --file C:\\u\\veq-v1.1.0.exe --from v1.0.0"},
       "v1.1.0", "not installed: no such file",
       {"update: v1.1.0 is available on stable (running v1.0.0); downloading",
        "update: v1.1.0 verified (signature + checksum); handing over to it",
        "update: could not start the installer: no such file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearState());
    cfg_ = config::Config{};
    cfg_.AutoUpdate = true;
    hasSettings_ = true;
    j_.running = "v1.0.0";
    found_ = Rel("v1.1.0");
    downloadErr_.clear();
    detachErr_.clear();
    calls_.clear();
    logged_.clear();
    // Comes after the resets, which would otherwise undo what the case sets up.
    c.arrange();
    checkForUpdate(j_, {});
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(logged_, c.logged);
    auto st = State();
    // A skipped check leaves no trace in the state, not even a time.
    if (c.result == "-") {
      EXPECT_FALSE(st.Update);
      continue;
    }
    ASSERT_TRUE(st.Update);
    EXPECT_EQ(st.Update->Latest, c.latest);
    EXPECT_EQ(st.Update->LastResult, c.result);
    EXPECT_EQ(st.Update->LastCheck, kNow);
  }
}

TEST_F(UpdateJobsTest, LoopWaitsThenChecksDaily) {
  // With updates off each check ends at the settings, so only the waits matter; the third is
  // recorded before it returns false.
  cfg_.AutoUpdate = false;
  updateLoop(j_, {});
  // 5 min + half of 15, then 24 h + half of 2 h; the third wait is cut short.
  EXPECT_EQ(waits_, (std::vector<std::string>{"12m30s", "25h0m0s", "25h0m0s"}));
}

// A test build's settings bring the first check forward to whole seconds; anything else in that key
// leaves the usual wait.
TEST_F(UpdateJobsTest, TestSettingsBringTheFirstCheckForward) {
  cfg_.AutoUpdate = false;
  std::filesystem::create_directories(root() + "/test");
  // Zero is a valid wait. Empty, negative, trailing text and no number at all give 5 min plus half
  // of 15.
  for (const auto& [value, first] : std::vector<std::pair<std::string, std::string>>{
           {"3", "3s"}, {"0", "0s"}, {"", "12m30s"}, {"-4", "12m30s"}, {"3s", "12m30s"}, {"soon", "12m30s"}}) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // loop reads it.
    std::ofstream(root() + "/test/build-settings.json") << nlohmann::json{{"updateFirstCheck", value}}.dump();
    waits_.clear();
    updateLoop(j_, {});
    ASSERT_FALSE(waits_.empty()) << value;
    EXPECT_EQ(waits_[0], first) << value;
  }
}

TEST_F(UpdateJobsTest, LearningNoticeTable) {
  // Has a fraction of a second and an offset of minus five hours. The second pass stays quiet only
  // if the time read back from the state still equals this one, and the log line must drop the
  // fraction.
  const Time until = Time::FromUnixNano(kNow.Add(-72h).UnixNano() + 123456789, -18000);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // 1 means the second pass saw the first one's mark, and 2 that nobody was reached, so the pass
    // repeated. 0 with marked set is an end too old to tell.
    int notices;    // over two passes
    bool marked;    // LearningNotice == LearningUntil after
  } cases[] = {
      {"ended 3 days ago", [] {}, 1, true},
      {"ended 8 days ago", [&] { cfg_.LearningUntil = kNow.Add(-8 * 24h); }, 0, true},
      {"still learning", [&] { cfg_.LearningUntil = kNow.Add(1h); }, 0, false},
      {"only critical responses", [&] { cfg_.Responses = {{"critical", {"kill"}}}; }, 0, false},
      {"no end", [&] { cfg_.LearningUntil = Time{}; }, 0, false},
      {"nobody signed in", [&] { launch_ = {0, std::nullopt}; }, 2, false},
      {"one session failed, one reached", [&] { launch_ = {1, Error("session 2: access denied")}; }, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ClearState());
    cfg_ = config::Config{};
    cfg_.Responses["warn"] = {"freeze"};
    cfg_.LearningUntil = until;
    launch_ = {1, std::nullopt};
    calls_.clear();
    logged_.clear();
    c.arrange();
    learningCheck(j_);
    learningCheck(j_);  // reads the notice back from the state file
    EXPECT_EQ(static_cast<int>(calls_.size()), c.notices);
    Time notice = State().LearningNotice;
    // Zero is ruled out first: with no end set both times are zero and would pass as equal.
    EXPECT_EQ(!notice.IsZero() && notice.Equal(cfg_.LearningUntil), c.marked);
  }
  // The notice's words and envelope.
  ASSERT_TRUE(ClearState());
  cfg_ = config::Config{};
  cfg_.Responses["warn"] = {"freeze"};
  cfg_.LearningUntil = until;
  cfg_.Ignore.resize(2);
  calls_.clear();
  logged_.clear();
  launch_ = {1, std::nullopt};
  learningCheck(j_);
  EXPECT_EQ(calls_, (std::vector<std::string>{R"(notify {"learningEnded":true,"trusted":2})"}));
  EXPECT_EQ(logged_, (std::vector<std::string>{"learning mode ended (2025-12-03T00:46:40-05:00); user notified"}));
}

// since lies 14 days before kNow, so kNow itself still waits and one second more drops. An
// available app is shown even after 44 days, and a missing start time waits even at 400 days past
// kNow.
TEST_F(UpdateJobsTest, AppNewsNowAtFourteenDays) {
  const Time since = kNow.Add(-14 * 24h);
  config::State owed;
  owed.AppNews = "owed";
  owed.AppNewsSince = since;
  config::State sinceUnset = owed;
  sinceUnset.AppNewsSince = Time{};
  struct Case {
    const config::State& st;
    bool wanted, available;
    Time now;
    std::string want;
  } cases[] = {
      {owed, false, true, kNow, "drop"},
      {owed, true, true, kNow.Add(30 * 24h), "show"},
      {owed, true, false, kNow, "wait"},                 // 14 days exactly
      {owed, true, false, kNow.Add(1s), "drop"},         // 14 days and 1 s
      {sinceUnset, true, false, kNow.Add(400 * 24h), "wait"},
  };
  for (const auto& c : cases) EXPECT_EQ(appNewsNow(c.st, c.wanted, c.available, c.now), c.want);
}

// Each case runs the check twice, so news that was told or dropped must stay quiet the second
// time, while undelivered news must go out again.
TEST_F(UpdateJobsTest, AppNewsCheckTable) {
  struct Case {
    std::string name;
    std::string news;  // before
    Time since;
    std::function<void()> arrange;
    int notices;  // over two checks
    std::string after;
    // Differs from since only where the check itself starts the clock: unset before, kNow after.
    Time sinceAfter;
    std::vector<std::string> logged;
  } cases[] = {
      {"told", "owed", kNow, [&] { available_ = true; }, 1, "sent", kNow,
       {"app news: told whoever is signed in that VEQ has an app now"}},
      {"one session failed, one reached", "owed", kNow,
       [&] {
         available_ = true;
         launch_ = {1, Error("session 2: access denied")};
       },
       1, "sent", kNow,
       {"app news: session 2: access denied", "app news: told whoever is signed in that VEQ has an app now"}},
      {"nobody signed in", "owed", kNow,
       [&] {
         available_ = true;
         // With no session started the news stays owed, so both checks notify.
         launch_ = {0, std::nullopt};
       },
       2, "owed", kNow, {}},
      {"left out", "owed", kNow, [&] { wanted_ = false; }, 0, "dropped", kNow,
       {"app news: dropped (the app was left out, or couldn't run for two weeks)"}},
      {"not runnable, since unset", "owed", Time{}, [] {}, 0, "owed", kNow, {}},
      {"not runnable for two weeks", "owed", kNow.Add(-14 * 24h - 1s), [] {}, 0, "dropped", kNow.Add(-14 * 24h - 1s),
       {"app news: dropped (the app was left out, or couldn't run for two weeks)"}},
      {"already sent", "sent", kNow, [&] { available_ = true; }, 0, "sent", kNow, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetState([&](config::State& s) {
      s.AppNews = c.news;
      s.AppNewsSince = c.since;
    }));
    wanted_ = true;
    available_ = false;
    launch_ = {1, std::nullopt};
    calls_.clear();
    logged_.clear();
    c.arrange();
    appNewsCheck(j_);
    appNewsCheck(j_);  // reads back what the first one stored
    EXPECT_EQ(static_cast<int>(calls_.size()), c.notices);
    if (c.notices > 0) {
      EXPECT_EQ(calls_[0], R"(notify {"appArrived":true})");
    }
    auto st = State();
    EXPECT_EQ(st.AppNews, c.after);
    EXPECT_EQ(st.AppNewsSince, c.sinceAfter);
    EXPECT_EQ(logged_, c.logged);
  }
}

// Follows appNewsStart through its three steps: refresh the entries, mark a list the install left
// unmarked, decide whether news is owed. A failure in one of the first two is logged and doesn't
// stop the later steps.
TEST_F(UpdateJobsTest, AppNewsStartTable) {
  struct Case {
    std::string name;
    std::function<void(config::State&)> state;
    std::function<void()> arrange;
    std::vector<std::string> calls;
    std::string news, refreshed, whatsNewBase;  // after
    std::vector<std::string> logged;
  } cases[] = {
      {"update from a version without the app", [](config::State&) {}, [&] { arrives_ = true; },
       {"refresh v1.0.0"}, "owed", "v1.0.0", "",
       {"app news: updated from a version without the app; owed once it's here"}},
      {"entries refreshed already, first install's list", [](config::State& s) { s.AppRefreshed = "v1.0.0"; },
       [&] {
         arrives_ = true;
         // A base on record means a first install marked its list, so no news is owed although the
         // app arrives.
         base_ = "v1.0.0";
       },
       {}, "", "v1.0.0", "", {}},
      {"the install couldn't mark its list", [](config::State& s) { s.WhatsNewBase = "v0.9.0"; },
       [&] {
         arrives_ = true;
         refreshErr_ = "no access";
       },
       {"refresh v1.0.0", "mark fresh v0.9.0"}, "", "v1.0.0", "",
       {"app news: refreshing VEQ's entries for v1.0.0: no access"}},
      {"marking fails again", [](config::State& s) { s.WhatsNewBase = "v0.9.0"; }, [&] { markErr_ = "disk full"; },
       {"refresh v1.0.0", "mark fresh v0.9.0"}, "", "v1.0.0", "v0.9.0",
       {"app news: the first install's What's new list: disk full"}},
      {"dropped stays dropped", [](config::State& s) { s.AppNews = "dropped"; }, [&] { arrives_ = true; },
       {"refresh v1.0.0"}, "dropped", "v1.0.0", "", {}},
      {"the app is not coming", [](config::State&) {}, [] {}, {"refresh v1.0.0"}, "", "v1.0.0", "", {}},
      // The news check decided meanwhile (the keeper put the app in place): the start owes nothing.
      {"decided meanwhile", [](config::State&) {},
       [&] {
         arrives_ = true;
         // The job has read an empty AppNews before this runs, and arrives_ would make the news
         // owed; only the second look inside the update keeps "dropped".
         duringRefresh_ = [] {
           ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
             s.AppNews = "dropped";
             return {};
           }));
         };
       },
       {"refresh v1.0.0"}, "dropped", "v1.0.0", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetState(c.state));
    arrives_ = false;
    base_.clear();
    refreshErr_.clear();
    markErr_.clear();
    duringRefresh_ = nullptr;
    sideCalls_.clear();
    logged_.clear();
    c.arrange();
    appNewsStart(j_);
    EXPECT_EQ(sideCalls_, c.calls);
    auto st = State();
    EXPECT_EQ(st.AppNews, c.news);
    // The start time is written only together with "owed".
    EXPECT_EQ(st.AppNewsSince, c.news == "owed" ? kNow : Time{});
    EXPECT_EQ(st.AppRefreshed, c.refreshed);
    EXPECT_EQ(st.WhatsNewBase, c.whatsNewBase);
    EXPECT_EQ(logged_, c.logged);
  }
}

// The loop starts the keeper, whose install runs the news check, and the start-up news task.
TEST_F(UpdateJobsTest, LoopStartsTheKeeperAndTheNews) {
  cfg_.AutoUpdate = false;
  ASSERT_TRUE(SetState([](config::State& s) {
    s.AppNews = "owed";
    s.AppNewsSince = kNow;
  }));
  available_ = true;
  appInstalled_ = true;
  updateLoop(j_, {});
  // The two threads record in either order; sorting makes the comparison independent of it.
  std::sort(sideCalls_.begin(), sideCalls_.end());
  EXPECT_EQ(sideCalls_, (std::vector<std::string>{"keep app", "refresh v1.0.0"}));
  // Both side threads run the news check, but one notice goes out: the later one finds the lock
  // taken or the news already "sent".
  EXPECT_EQ(calls_, (std::vector<std::string>{R"(notify {"appArrived":true})"}));
  EXPECT_EQ(State().AppNews, "sent");
}

}  // namespace
}  // namespace veq::service
