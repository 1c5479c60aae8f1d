// The words the verdicts and the report share, at their edges.
#include <gtest/gtest.h>

#include <chrono>

#include "autopsy/words.h"

namespace veq::autopsy::detail {
namespace {

using namespace std::chrono_literals;

// The cases stand on both sides of each unit change: 999999999 ns is still cut to milliseconds,
// and 3599 s to 59 whole minutes.
TEST(Words, DurationsChangeUnitAtTheirEdges) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0 ms"},         {999999999ns, "999 ms"}, {1s, "1.0 s"},     {59900ms, "59.9 s"},
      {60s, "1 min"},        {3599s, "59 min"},       {3600s, "1.0 h"},  {5400s, "1.5 h"},
  };
  for (const auto& c : cases) EXPECT_EQ(dur(c.d), c.want) << c.d.count();
}

// 1048575 / 1024 is cut to 1023 KB, while 1073741823 bytes round up to 1024.0 MB because the unit
// is picked before the rounding. The two functions differ only below 1024 bytes.
TEST(Words, SizesAndAmounts) {
  struct {
    std::int64_t n;
    const char* size;
    const char* amount;
  } cases[] = {
      {0, "0 B", "0 bytes"},
      {1023, "1023 B", "1023 bytes"},
      {1024, "1 KB", "1 KB"},
      {1048575, "1023 KB", "1023 KB"},
      {1048576, "1.0 MB", "1.0 MB"},
      {1073741823, "1024.0 MB", "1024.0 MB"},
      {1073741824, "1.0 GB", "1.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size(c.n), c.size) << c.n;
    EXPECT_EQ(amount(c.n), c.amount) << c.n;
  }
}

TEST(Words, JoinNamesCountsPastSix) {
  std::vector<std::string> n = {"a", "b", "c", "d", "e", "f", "g"};
  // Copies the first k names; k must not exceed the seven in n, or the end iterator runs past the
  // vector.
  auto first = [&](std::size_t k) { return std::vector<std::string>(n.begin(), n.begin() + static_cast<long>(k)); };
  EXPECT_EQ(joinNames({}), "nothing");
  EXPECT_EQ(joinNames(first(1)), "a");
  EXPECT_EQ(joinNames(first(2)), "a and b");
  EXPECT_EQ(joinNames(first(3)), "a, b and c");
  EXPECT_EQ(joinNames(first(6)), "a, b, c, d, e and f");
  EXPECT_EQ(joinNames(n), "a, b, c, d, e and 2 more places your secrets are kept");
}

// "VEQ" is kept because its second letter is a capital; "I" has no second letter to check, so it
// is lowered.
TEST(Words, LowerKeepsCapitalisedWords) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {"It", "it"}, {"VEQ saw it", "VEQ saw it"}, {"I", "i"}, {"already", "already"}};
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.want) << c.in;
}

// A name wins over the address, and ":443" comes back whole because no host stands before its
// colon.
TEST(Words, HostOfASend) {
  struct {
    const char* to;
    const char* name;
    const char* want;
  } cases[] = {
      {"192.168.1.20:445", "", "192.168.1.20"},
      {"[2001:db8::1]:443", "", "2001:db8::1"},
      {"203.0.113.5:443", "exfil.example.net", "exfil.example.net"},
      {"", "", "other addresses"},
      {"nocolon", "", "nocolon"},
      {":443", "", ":443"},
  };
  for (const auto& c : cases) {
    alerts::NetSend s;
    s.To = c.to;
    s.Name = c.name;
    EXPECT_EQ(hostOf(s), c.want) << c.to;
  }
}

TEST(Words, RelBaitSaysBeforeOrAfter) {
  Time bait = Time::FromUnix(1700000000);
  // Neither of two equal times is after the other, so the wording falls to "before".
  EXPECT_EQ(relBait(bait, bait), "0 ms before it opened the bait");
  EXPECT_EQ(relBait(bait.Add(2s), bait), "2.0 s after it opened the bait");
  EXPECT_EQ(relBait(bait.Add(-5min), bait), "5 min before it opened the bait");
  EXPECT_EQ(relBait(bait, Time{}), "");
  EXPECT_EQ(relBait(Time{}, bait), "");
}

// Only lengths are checked, since the local time printed depends on the machine's time zone. The
// gaps of 19 h 59 min and 20 h stand on either side of the switch.
TEST(Words, DayNamesTheDateFromTwentyHoursBack) {
  Time now = Time::FromUnix(1700000000);
  EXPECT_EQ(day(now.Add(-19h - 59min), now).size(), 5u);  // "HH:MM"
  EXPECT_GT(day(now.Add(-20h), now).size(), 5u);          // "Nov 14 ..."
  EXPECT_EQ(clock(now).size(), 8u);
}

TEST(Words, FileListNamesEachFileOnce) {
  std::vector<alerts::StoreRead> reads(3);
  // Backslash and slash paths must both split; the third repeats the first one's file name on
  // another drive and so adds nothing.
  reads[0].Path = R"(C:\Users\Ann\AppData\Local\Chrome\User Data\Default\Login Data)";
  reads[1].Path = "/home/ann/.config/chrome/Default/Cookies";
  reads[2].Path = R"(D:\other\Login Data)";
  EXPECT_EQ(fileList(reads), "Login Data, Cookies");
  EXPECT_EQ(baseName("plain"), "plain");
}

}  // namespace
}  // namespace veq::autopsy::detail
