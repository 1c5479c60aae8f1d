#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmtx.h"
#include "config/state.h"
#include "platform/testing/machine_root.h"
#include "service/updates.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time::FromUnix(1765000000, 0, 3600);

class UpdateJobsTest : public ::veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    cfg_.AutoUpdate = true;
    cfg_.Responses["warn"] = {"freeze"};
    j_.running = "v1.0.0";
    j_.log = [this](const std::string& l) { logged_.push_back(l); };
    j_.settings = [this] { return hasSettings_ ? std::optional(cfg_) : std::nullopt; };
    j_.now = [this] { return now_; };
    j_.jitter = [](std::chrono::nanoseconds below) { return below / 2; };
    j_.wait = [this](std::stop_token, std::chrono::nanoseconds d) {
      waits_.push_back(FormatDuration(d));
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
    FillUpdateJobs(j_);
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
};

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
    c.arrange();
    checkForUpdate(j_, {});
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(logged_, c.logged);
    auto st = State();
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
  cfg_.AutoUpdate = false;
  updateLoop(j_, {});
  // 5 min + half of 15, then 24 h + half of 2 h; the third wait is cut short.
  EXPECT_EQ(waits_, (std::vector<std::string>{"12m30s", "25h0m0s", "25h0m0s"}));
}

TEST_F(UpdateJobsTest, LearningNoticeTable) {
  const Time until = Time::FromUnixNano(kNow.Add(-72h).UnixNano() + 123456789, -18000);
  struct Case {
    std::string name;
    std::function<void()> arrange;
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

}  // namespace
}  // namespace veq::service
