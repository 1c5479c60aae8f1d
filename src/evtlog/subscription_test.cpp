/*
 * Checks where a subscription starts, how it resumes, how long events come through and how it ends
 * when the log is cleared, as well as the bounds of Count. The subscription tests write records
 * into the log of a test machine while a Collector runs the subscription on its own thread and
 * gathers object names and the final status under a lock. They wait for a number of names, not for
 * a fixed time, and most stop the Collector before comparing, because the list and the bookmark
 * are settled only once its thread has ended.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "evtlog/evtlog.h"
#include "evtlog/internal.h"
#include "platform/eventlog.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::evtlog {
namespace {

using testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

constexpr std::string_view kSecurityQuery =
    "*[System[EventID=4663 or EventID=4657 or EventID=4698 or EventID=4699 or "
    "(EventID=4656 and band(Keywords,4503599627370496))]]";

// The ID decides whether kSecurityQuery lets the record through: the default 4663 matches, while
// 4624 does not.
platform::EventRecordData access(const std::string& object, std::uint32_t id = 4663) {
  platform::EventRecordData r;
  r.Provider = "Microsoft-Windows-Security-Auditing";
  r.EventID = id;
  r.Keywords = 0x8000000000000000ull | platform::kKeywordAuditSuccess;
  r.Data = {{"ObjectName", object}, {"ProcessId", "0x10"}, {"AccessMask", "0x1"}};
  return r;
}

// Runs a subscription on a task of its own and keeps the object names it delivers.
class Collector {
 public:
  // Keeps only a reference, so the subscription must outlive the Collector. The tests get this by
  // declaring the Collector after it, which destroys it first.
  explicit Collector(Subscription& s) : sub_(s) {
    task_ = std::jthread([this](std::stop_token st) {
      auto r = sub_.Run(st, [this](const std::string& xml) {
        auto e = Parse(xml);
        std::lock_guard lock(mu_);
        // An event that does not parse still adds an entry, so a test shows a wrong name and does
        // not just time out.
        names_.push_back(e ? e->Data["ObjectName"] : "(unparsed)");
      });
      // Result and flag change under one lock, so Ended() cannot see the flag without the status
      // that belongs to it.
      std::lock_guard lock(mu_);
      result_ = r;
      done_ = true;
    });
  }
  ~Collector() { Stop(); }
  // May be called twice, as the destructor calls it again after an explicit Stop. Once it returns,
  // Run has ended and names, bookmark and status no longer change.
  void Stop() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  bool WaitCount(std::size_t n) {
    return WaitFor([&] { return Names().size() >= n; });
  }
  std::optional<Status> Ended() {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return result_;
  }

 private:
  Subscription& sub_;
  std::mutex mu_;
  std::vector<std::string> names_;
  Status result_;
  bool done_ = false;
  // Declared last so that the other members outlive the thread that uses them.
  std::jthread task_;
};

class SubscriptionTest : public testing::MachineRootFixture {};

TEST_F(SubscriptionTest, EmptyBookmarkStartsAtFutureEvents) {
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\before")));
  auto sub = Subscription::Subscribe("Security", kSecurityQuery, "");
  ASSERT_THAT(sub, IsOk());
  EXPECT_EQ((*sub)->BookmarkXML(), "");
  Collector c(**sub);
  // Written ahead of the matching record, so if the query let it through it would be the first
  // name in the list.
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\other", 4624)));
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\after")));
  ASSERT_TRUE(c.WaitCount(1));
  // The callback runs before Run stores the bookmark, so WaitCount alone can return too early.
  // Joining the thread makes sure the batch's bookmark is in place for the checks below.
  c.Stop();
  EXPECT_EQ(c.Names(), std::vector<std::string>{"C:\\after"});
  EXPECT_NE((*sub)->BookmarkXML().find("RecordId"), std::string::npos);
  ASSERT_TRUE(c.Ended());
  EXPECT_TRUE(Is(c.Ended()->error(), codes::kCancelled));
}

TEST_F(SubscriptionTest, ResumesAfterSavedBookmark) {
  std::string saved;
  {
    auto sub = Subscription::Subscribe("Security", kSecurityQuery, "");
    ASSERT_TRUE(sub);
    Collector c(**sub);
    ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\one")));
    ASSERT_TRUE(c.WaitCount(1));
    c.Stop();
    saved = (*sub)->BookmarkXML();
    (*sub)->Close();
  }
  // Written while no subscriber runs.
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\two")));
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\three")));
  auto sub = Subscription::Subscribe("Security", kSecurityQuery, saved);
  ASSERT_THAT(sub, IsOk());
  EXPECT_EQ((*sub)->BookmarkXML(), saved);
  Collector c(**sub);
  // Waits for the two missed records before writing the next, which shows the subscription passing
  // from the backlog to live events in order.
  ASSERT_TRUE(c.WaitCount(2));
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\four")));
  ASSERT_TRUE(c.WaitCount(3));
  c.Stop();
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"C:\\two", "C:\\three", "C:\\four"}));
}

TEST_F(SubscriptionTest, BookmarkThatDoesNotLoadIsForgotten) {
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\old")));
  // This bookmark names a channel but no record. It must be forgotten without an error, and the
  // old record must not be replayed.
  auto sub = Subscription::Subscribe("Security", kSecurityQuery, "<BookmarkList><Bookmark Channel='Security'/></BookmarkList>");
  ASSERT_THAT(sub, IsOk());
  EXPECT_EQ((*sub)->BookmarkXML(), "");
  Collector c(**sub);
  ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\new")));
  ASSERT_TRUE(c.WaitCount(1));
  c.Stop();
  EXPECT_EQ(c.Names(), std::vector<std::string>{"C:\\new"});
}

TEST_F(SubscriptionTest, LongEventArrivesWhole) {
  auto sub = Subscription::Subscribe("Security", kSecurityQuery, "");
  ASSERT_TRUE(sub);
  Collector c(**sub);
  // The name has 9003 characters, more than the 4096 of the first render buffer, so it only
  // arrives whole if the second round works.
  std::string longName = "C:\\" + std::string(9000, 'x');
  ASSERT_TRUE(platform::WriteEventRecord("Security", access(longName)));
  ASSERT_TRUE(c.WaitCount(1));
  EXPECT_EQ(c.Names()[0], longName);
}

TEST_F(SubscriptionTest, ClearedLogEndsRunAsStale) {
  struct Case {
    std::string name;
    std::function<void()> clear;
  };
  // Covers a log file emptied directly on disk and one cleared through the platform call; both
  // must end in the same error code.
  const std::vector<Case> cases = {
      {"truncated", [&] { std::ofstream(root() + "/eventlog/Security.log", std::ios::trunc); }},
      {"cleared", [&] { ASSERT_TRUE(platform::EvtClearLog("Security")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = Subscription::Subscribe("Security", kSecurityQuery, "");
    ASSERT_TRUE(sub);
    Collector col(**sub);
    ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\x")));
    // Taking one event first gives the subscription a position in the log, which the clearing then
    // makes invalid.
    ASSERT_TRUE(col.WaitCount(1));
    c.clear();
    // Run learns of the clearing from EvtNext, which it calls only after its signal was set, and a
    // new record sets it.
    ASSERT_TRUE(platform::WriteEventRecord("Security", access("C:\\y")));
    ASSERT_TRUE(WaitFor([&] { return col.Ended().has_value(); }));
    auto end = *col.Ended();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().message().starts_with("event subscription went stale (log cleared?): "))
        << end.error().message();
    EXPECT_THAT(end, HasCode(platform::evtcodes::kQueryResultStale));
  }
}

TEST_F(SubscriptionTest, CountStopsNearItsLimit) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(platform::WriteEventRecord("System", access("C:\\c", 25)));
  ASSERT_TRUE(platform::WriteEventRecord("System", access("C:\\c", 26)));
  struct Case {
    std::string name;
    std::string query;
    std::int64_t limit, low, high;
  };
  // Low and high bound the count: limit 1 may give anything from 1 to 16, because Count adds
  // batches of up to 16, while limit 1000 must give exactly the 40 written.
  const std::vector<Case> cases = {
      {"limit 1", "*[System[EventID=25]]", 1, 1, 16},
      {"all of them", "*[System[EventID=25]]", 1000, 40, 40},
      {"none match", "*[System[EventID=33]]", 1, 0, 0},
      {"keywords", "*[System[band(Keywords,4503599627370496) and EventID=26]]", 100, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Count("System", c.query, c.limit);
    ASSERT_THAT(n.Err, IsOk());
    EXPECT_GE(n.N, c.low);
    EXPECT_LE(n.N, c.high);
  }
  auto bad = Count("System", "*[System[Nonsense]]", 1);
  ASSERT_FALSE(bad.Err);
  EXPECT_TRUE(bad.Err.error().message().starts_with("query System: ")) << bad.Err.error().message();
  EXPECT_EQ(bad.N, 0);
}

}  // namespace
}  // namespace veq::evtlog
