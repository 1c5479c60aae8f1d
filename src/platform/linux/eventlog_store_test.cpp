#include "platform/linux/eventlog_store.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventlog.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform::linux_impl {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

constexpr std::string_view kChannel = "Security";

EventRecordData record(const std::string& value) {
  EventRecordData r;
  r.Provider = "Microsoft-Windows-Security-Auditing";
  r.EventID = 4663;
  r.Data.push_back({"ObjectName", value});
  return r;
}

class ChannelStoreTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    OnEventLogNote.Set([this](const std::string& n) {
      std::lock_guard lock(mu);
      notes.push_back(n);
    });
  }
  void TearDown() override {
    OnEventLogNote.Clear();
    MachineRootFixture::TearDown();
  }
  // Bytes put at the end of the channel's file as another writer (or damage) leaves them.
  static void raw(const std::string& bytes) { std::ofstream(ChannelFile(kChannel), std::ios::app) << bytes; }
  // Every record a reader finds from the oldest on: their ids.
  static std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    auto r = ChannelReader::Open(kChannel);
    EXPECT_THAT(r, IsOk());
    if (!r) return out;
    for (;;) {
      auto batch = r->Next(EventQuery(), 16);
      if (!batch) break;
      for (const auto& e : *batch) out.push_back(e.RecordID);
    }
    return out;
  }
  std::size_t noteCount() {
    std::lock_guard lock(mu);
    return notes.size();
  }
  std::mutex mu;
  std::vector<std::string> notes;
};

// Whatever damage the last line of a channel file holds, the next record is appended after the
// last one that reads, and the damaged bytes are kept aside, never lost.
TEST_F(ChannelStoreTest, ADamagedLastLineIsSetAsideAndAppendsGoOn) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a line that isn't a record", "{\"id\":\n"},
      {"an id beyond range", "{\"id\":18446744073709551615,\"provider\":\"x\"}\n"},
      {"a line over the size limit", std::string(kMaxRecordLine + 10, 'x') + "\n"},
      {"a torn line (cut off, not kept)", "{\"id\":7,\"prov"},
  };
  std::uint64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = AppendRecord(kChannel, record("before"));
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(*first, next);
    raw(c.bytes);
    auto second = AppendRecord(kChannel, record("after"));
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(*second, next + 1);
    next += 2;
  }
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 1; i < next; ++i) want.push_back(i);
  EXPECT_EQ(ids(), want);
  std::ifstream aside(ChannelFile(kChannel) + ".damaged");
  std::string kept((std::istreambuf_iterator<char>(aside)), {});
  EXPECT_EQ(kept, cases[0].bytes + cases[1].bytes + cases[2].bytes);
  EXPECT_EQ(noteCount(), 3u);
}

// A record too big is refused at write; one written past the limit by someone else is passed over
// by readers, once, with a note, and the records after it are read.
TEST_F(ChannelStoreTest, OversizedRecordsAreRefusedAndPassedOver) {
  auto big = AppendRecord(kChannel, record(std::string(kMaxRecordLine, 'a')));
  ASSERT_THAT(big, HasCode(codes::kInvalidParameter));
  ASSERT_TRUE(AppendRecord(kChannel, record("one")));
  ASSERT_TRUE(AppendRecord(kChannel, record("two")));
  // Another writer's line past the limit between the two, so that only a reader meets it.
  std::string text;
  {
    std::ifstream in(ChannelFile(kChannel));
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto last = text.rfind('\n', text.size() - 2) + 1;
  std::ofstream(ChannelFile(kChannel), std::ios::trunc)
      << text.substr(0, last) << std::string(3 * kMaxRecordLine, 'y') << '\n' << text.substr(last);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(noteCount(), 1u);
}

// A file whose header doesn't read is set aside whole; the new one goes on after its records, so
// that no reader's bookmark hides the records to come.
TEST_F(ChannelStoreTest, AFileWithADamagedHeaderIsSetAsideAndIdsGoOn) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AppendRecord(kChannel, record("x")));
  {
    std::fstream f(ChannelFile(kChannel), std::ios::in | std::ios::out);
    f.seekp(0);
    f << "#";
  }
  auto id = AppendRecord(kChannel, record("after"));
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, 4u);
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{4});
  EXPECT_EQ(noteCount(), 1u);
}

}  // namespace
}  // namespace veq::platform::linux_impl
