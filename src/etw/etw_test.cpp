// The session over the machine model's feed providers (any provider but the two kernel ones):
// what it hands to Windows, what it reads back, and its one-reader rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "etw/etw.h"
#include "etw/internal.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::etw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

constexpr platform::Guid kModel{0x0BADF00D, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr std::string_view kName = "VEQ Test Session";

// Built byte by byte, so zero bytes are kept where a string made from a plain literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A session read on a thread of its own, gathering what its callbacks get.
class Reading : public testing::MachineRootFixture {
 protected:
  // The order matters: Stop makes Read return, join waits for that, and only then may the session
  // go, since the reader thread is still using it. A test that has already joined is covered by
  // joinable.
  void TearDown() override {
    if (s_) (void)s_->Stop();  // the reader ends with it
    if (reader_.joinable()) reader_.join();
    s_.reset();
    MachineRootFixture::TearDown();
  }

  void start(std::vector<Provider> providers) {
    auto s = Start(kName, providers);
    ASSERT_THAT(s, IsOk());
    s_ = std::move(*s);
    // Both callbacks are set before the thread starts, because Read may call them at once.
    s_->OnEvent = [this](const EventRecord& e) {
      std::lock_guard lock(mu_);
      ids_.push_back(e.Header().ID);
      // Data is a view that is valid only during the callback; emplace_back makes a string of its
      // own from it.
      data_.emplace_back(e.Data());
    };
    s_->OnLost = [this](Time at, std::string_view why) {
      std::lock_guard lock(mu_);
      lost_.emplace_back(why);
      lostAt_ = at;
    };
    reader_ = std::thread([this] { readResult_ = s_->Read(); });
    // A successful flush shows that the session answers, not that the reader is already inside
    // Read.
    ASSERT_TRUE(testing::WaitFor([&] { return s_->Flush().has_value(); }));
  }
  std::vector<std::uint16_t> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::vector<std::string> lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }
  static void write(std::uint16_t id, std::string data = "x") {
    platform::TraceFeedEvent e;
    e.ID = id;
    e.Data = std::move(data);
    ASSERT_TRUE(platform::WriteTraceFeedEvent(kModel, e));
  }

  std::unique_ptr<Session> s_;
  std::thread reader_;
  // Written by the reader thread when Read returns, so it may be looked at only after the join.
  Status readResult_;
  // Guards the fields below it, which the callbacks fill on the reader thread.
  std::mutex mu_;
  std::vector<std::uint16_t> ids_;
  std::vector<std::string> data_;
  std::vector<std::string> lost_;
  Time lostAt_;
};

TEST(Structures, FilterAndPropertyBlock) {
  // 1, 0 is the flag and the reserved byte, 2, 0 the count, then 1, 0 and 2, 0 are the two IDs.
  EXPECT_EQ(detail::EventIdFilter({1, 2}), bytes({1, 0, 2, 0, 1, 0, 2, 0}));
  EXPECT_EQ(detail::EventIdFilter({0x1234}), bytes({1, 0, 1, 0, 0x34, 0x12}));
  auto p = detail::StartProperties();
  // The sizes fit together: the properties take 120 bytes and each name has 2048, so the second
  // name starts at 120 + 2048 = 2168 and the block ends at 2168 + 2048 = 4216.
  EXPECT_EQ(p.Props.Wnode.BufferSize, 4216u);
  EXPECT_EQ(p.Props.LoggerNameOffset, 120u);
  EXPECT_EQ(p.Props.LogFileNameOffset, 2168u);
  EXPECT_EQ(p.Props.Wnode.ClientContext, 2u);
  EXPECT_EQ(p.Props.Wnode.Flags, 0x20000u);
  EXPECT_EQ(p.Props.LogFileMode, 0x100u);
  EXPECT_EQ(p.Props.BufferSize, 64u);
  EXPECT_EQ(p.Props.MinimumBuffers, 4u);
  EXPECT_EQ(p.Props.MaximumBuffers, 64u);
  EXPECT_EQ(p.Props.FlushTimer, 1u);
  EXPECT_FALSE(p.Props.Wnode.Guid.IsZero());
}

// EventRecord keeps only a pointer, so each new wrapper sees the changes made to raw. Length and
// pointer are zeroed in turn, as either one alone must give empty data.
TEST(Structures, RecordDataAndTime) {
  platform::EventRecord raw;
  std::string payload = "abc";
  raw.UserData = payload.data();
  raw.UserDataLength = 0;
  EXPECT_EQ(EventRecord(raw).Data(), "");
  raw.UserDataLength = 3;
  EXPECT_EQ(EventRecord(raw).Data(), "abc");
  raw.UserData = nullptr;
  EXPECT_EQ(EventRecord(raw).Data(), "");
  raw.Header.TimeStamp = 0;
  EXPECT_TRUE(EventRecord(raw).Time().IsZero());
  raw.Header.TimeStamp = -5;
  EXPECT_TRUE(EventRecord(raw).Time().IsZero());
  // Ten million units of 100 ns are one second, so the stamp lands on Unix time 1.
  raw.Header.TimeStamp = kFiletimeUnixEpoch + 10'000'000;
  EXPECT_EQ(EventRecord(raw).Time().Unix(), 1);
}

TEST_F(Reading, FilteredEventsArriveAndStopEndsTheRead) {
  start({{kModel, 5, 0, {1, 2}}});
  // Written first, so a filter that let it through would put 3 at the front of the list and fail
  // the exact match below.
  write(3, "not wanted");
  write(1, "one");
  write(2, std::string(300, 'z'));
  // Flushes on each try, since events may still sit in a buffer that hasn't been handed over.
  ASSERT_TRUE(testing::WaitFor([&] {
    (void)s_->Flush();
    return ids().size() >= 2;
  }));
  EXPECT_THAT(ids(), ElementsAre(1, 2));
  EXPECT_EQ(data_[0], "one");
  EXPECT_EQ(data_[1].size(), 300u);
  EXPECT_GT(s_->Delivered(), 0u);
  ASSERT_TRUE(s_->Stop());
  // The join makes readResult_ final before it is read, and TearDown then finds nothing left to
  // join.
  reader_.join();
  EXPECT_THAT(readResult_, IsOk());
}

// Level 0, keywords 0 and no IDs together must hold nothing back.
TEST_F(Reading, WithoutIdsEveryEventArrives) {
  start({{kModel, 0, 0, {}}});
  write(7);
  write(3008);
  ASSERT_TRUE(testing::WaitFor([&] {
    (void)s_->Flush();
    return ids().size() >= 2;
  }));
  EXPECT_THAT(ids(), ElementsAre(7, 3008));
}

// Damaged bytes must show up as one report to OnLost and one lost event in the session's counts,
// and must not keep the good event written after them from arriving.
TEST_F(Reading, DamagedReportsAreLostNotRead) {
  start({{kModel, 0, 0, {}}});
  ASSERT_TRUE(platform::WriteTraceFeedBytes(kModel, "VQTE\x20\0\0\0garbage that is no record"));
  write(5);
  ASSERT_TRUE(testing::WaitFor([&] {
    (void)s_->Flush();
    return !ids().empty() && !lost().empty();
  }));
  EXPECT_THAT(ids(), ElementsAre(5));
  EXPECT_THAT(lost(), ElementsAre(std::string(detail::kDroppedWhy)));
  EXPECT_FALSE(lostAt_.IsZero());
  auto l = s_->Losses();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Events, 1u);
}

TEST_F(Reading, OneReaderPerProcess) {
  start({{kModel, 0, 0, {}}});
  write(1);
  // An event that has arrived proves that the reader thread holds the slot. Without this wait the
  // Read below could claim it first and block the test.
  ASSERT_TRUE(testing::WaitFor([&] { return !ids().empty(); }));  // the reader is in
  auto second = s_->Read();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), detail::kBusyReading);
  auto other = Start("VEQ Other Session", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), detail::kBusyReading);
}

class Names : public testing::MachineRootFixture {};

TEST_F(Names, NotRunningIsNoError) { EXPECT_TRUE(StopByName("VEQ Nothing Here")); }

TEST_F(Names, StartTakesOverTheNameAndAFailedEnableLeavesNothing) {
  // Started but never read, so the reading slot stays empty and the second Start isn't refused.
  auto first = Start(kName, {});
  ASSERT_TRUE(first);
  auto second = Start(kName, {{kModel, 0, 0, {}}});
  ASSERT_TRUE(second) << "the running session of that name was stopped first";
  EXPECT_FALSE((*first)->Flush()) << "the first session is gone";
  ASSERT_TRUE((*second)->Stop());

  // More event IDs than Windows takes: the enable fails and no session stays behind.
  std::vector<std::uint16_t> many(65);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i + 1);
  // The first provider is a valid one and only the second fails, so the cleanup is tested on a
  // session that already has a provider enabled.
  auto bad = Start(kName, {{kModel, 0, 0, {}}, {platform::kWmiActivityProvider, 4, 0, many}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("enabling provider {1418EF04-B0B4-4623-BF7E-D74AB47BBDAA}: "));
  auto props = detail::PropertyBlock();
  // Handle 0 makes the query go by name; the not-found code proves that the failed Start stopped
  // its session.
  auto q = platform::ControlTrace(0, kName, &props, platform::kEventTraceControlQuery);
  ASSERT_THAT(q, HasCode(platform::etwcodes::kWmiInstanceNotFound));
}

}  // namespace
}  // namespace veq::etw
