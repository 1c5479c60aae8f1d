// The theme's helpers, drawn in true colour on a dark background unless a test says otherwise.
#include <gtest/gtest.h>

#include "ui/internal.h"
#include "ui/theme.h"

namespace veq::ui {
namespace {

// The colour profile is shared by the whole process. Setting it before each test keeps a test that
// switches it from affecting the next.
class Theme : public ::testing::Test {
 protected:
  void SetUp() override { SetProfile({ColorDepth::kTrue, true}); }
  void plain() { SetProfile({ColorDepth::kNone, true}); }
};

TEST_F(Theme, RelativeTimesAtTheirBoundaries) {
  using namespace std::chrono;
  // A fixed moment, so the results don't depend on when the test runs.
  const Time now = Time::FromUnix(1'700'000'000);
  auto before = [&](nanoseconds d) { return now.Add(-d); };
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"59s ago", agoAt(before(seconds(59)), now), "just now"},
      {"future", agoAt(now.Add(minutes(5)), now), "just now"},
      {"59m59s ago", agoAt(before(minutes(59) + seconds(59)), now), "59m ago"},
      {"61m ago", agoAt(before(minutes(61)), now), "1h ago"},
      {"47h59m ago", agoAt(before(hours(47) + minutes(59)), now), "47h ago"},
      {"48h ago", agoAt(before(hours(48)), now), "2d ago"},
      {"71h ago", agoAt(before(hours(71)), now), "2d ago"},
      {"zero time", agoAt(Time(), now), "never"},
      {"30s ahead", untilAt(now.Add(seconds(30)), now), "1m left"},
      {"59m30s ahead", untilAt(now.Add(minutes(59) + seconds(30)), now), "60m left"},
      {"1h ahead", untilAt(now.Add(hours(1)), now), "61m left"},
      {"2h30m ahead", untilAt(now.Add(hours(2) + minutes(30)), now), "2h left"},
      {"48h ahead", untilAt(now.Add(hours(48)), now), "48h left"},
      {"60h ahead", untilAt(now.Add(hours(60)), now), "3 days left"},
      {"past", untilAt(before(seconds(1)), now), "ended"},
      {"now", untilAt(now, now), "ended"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The numbers are the palette's values in decimal: 123;216;143 is OK on dark (#7BD88F) and
// 42;48;59 is Track (#2A303B). 3 of 4 at width 8 fills 3 × 8 ÷ 4 = 6 cells.
TEST_F(Theme, BarFillsItsShareInOkAndTheRestInTrack) {
  EXPECT_EQ(Bar(3, 4, 8), "\x1b[38;2;123;216;143m━━━━━━\x1b[0m\x1b[38;2;42;48;59m━━\x1b[0m");
  // An empty part leaves no escape sequences behind.
  EXPECT_EQ(Bar(0, 4, 2), "\x1b[38;2;42;48;59m━━\x1b[0m");
  // No total, so the function has to return before it divides.
  EXPECT_EQ(Bar(3, 0, 8), "");
  EXPECT_EQ(Bar(3, 4, 0), "");
  SetProfile({ColorDepth::kTrue, false});  // the light values
  EXPECT_EQ(Bar(1, 2, 2), "\x1b[38;2;30;138;76m━\x1b[0m\x1b[38;2;229;231;235m━\x1b[0m");
}

TEST_F(Theme, TablesLineUpAndEndWithoutABreak) {
  plain();
  EXPECT_EQ(KV({{"a", "1"}, {"abc", "2"}}), "a    1\nabc  2");
  // "日本" is 4 cells but 6 bytes: "a" gets 3 blanks of padding and 2 of gap. Padding by bytes would
  // push "narrow" two columns too far right.
  EXPECT_EQ(KV({{"日本", "wide"}, {"a", "narrow"}}), "日本  wide\na     narrow");
  EXPECT_EQ(KV({}), "");
  EXPECT_EQ(Cmd({{"veq test", "see a catch"}, {"veq", "status"}}), "veq test   see a catch\nveq        status");
}

TEST_F(Theme, LinesOfText) {
  plain();
  // 12 less the mark and its blank leaves 10 cells. "one two three" needs 13, so it breaks after
  // "two", and that line is filled up to 10 with blanks.
  EXPECT_EQ(Callout("one two three four", 12), "! one two   \n  three four");
  EXPECT_EQ(Heading("Ready"), "\nReady");
  // A heading begins with a break but doesn't end with one, so the caller's own break gives
  // exactly one empty line between two headings.
  EXPECT_EQ(Heading("A") + "\n" + Heading("B") + "\n", "\nA\n\nB\n");
  EXPECT_EQ(Hint("Any time:", "veq test"), "Any time: veq test");
  EXPECT_EQ(Check(true, "done"), "✓ done");
  EXPECT_EQ(Check(false, "not"), "✗ not");
  SetProfile({ColorDepth::kTrue, true});
  // The blank between the two belongs to the label's muted run.
  EXPECT_EQ(Hint("Any time:", "veq test"),
            "\x1b[38;2;154;163;178mAny time: \x1b[0m\x1b[1;38;2;123;216;143mveq test\x1b[0m");
  EXPECT_EQ(Heading("Ready"), "\n\x1b[1;38;2;123;216;143mReady\x1b[0m");
}

TEST_F(Theme, TierWordsAreExact) {
  EXPECT_EQ(TierWord("warn"), "\x1b[38;2;255;198;109msuspicious\x1b[0m");
  EXPECT_EQ(TierWord("critical"), "\x1b[1;38;2;255;107;133mcritical\x1b[0m");
  // The match depends on case, so the capital sends it to the fallback word and the accent colour.
  EXPECT_EQ(TierWord("Critical"), "\x1b[38;2;124;196;255minfo\x1b[0m");
  EXPECT_EQ(TierDot("critical"), "\x1b[38;2;255;107;133m●\x1b[0m");
  const std::string badge = TierBadge("critical");
  EXPECT_EQ(StripEscapes(badge), " CRITICAL ");
  // Only the run of codes is looked for, so the test doesn't depend on how the padding around the
  // word is written out.
  EXPECT_NE(badge.find("1;38;2;255;255;255;48;2;215;38;61m"), std::string::npos) << badge;
  const std::string other = TierBadge("note");
  EXPECT_EQ(StripEscapes(other), " NOTE ");
  // Neither a foreground nor a background colour may appear for a tier that isn't in the table.
  EXPECT_EQ(other.find("38;"), std::string::npos) << other;
  EXPECT_EQ(other.find("48;"), std::string::npos) << other;
}

TEST_F(Theme, LogoColumnsRunFromMintToTeal) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    auto rows = logoFor(dark);
    const std::string first = dark ? "\x1b[38;2;155;240;170m" : "\x1b[38;2;30;138;76m";
    const std::string last = dark ? "\x1b[38;2;63;184;175m" : "\x1b[38;2;15;118;110m";
    for (const auto& row : rows) {
      // rfind from position 0 can match only at the start, so this checks that the row begins with
      // the first colour. It works for both rows because neither starts with a blank.
      EXPECT_EQ(row.rfind(first, 0), 0u) << row;
      // Both rows end in a full block, so the same text fits either.
      EXPECT_NE(row.find(last + "█\x1b[0m"), std::string::npos) << row;
      const std::string bare = StripEscapes(row);
      EXPECT_EQ(StringWidth(bare), 11);
      for (std::size_t i = 0; i < bare.size();) {
        // The block characters take 3 bytes each in UTF-8 and a blank takes 1, which lets the loop
        // step through whole cells.
        std::size_t n = bare[i] == ' ' ? 1 : 3;
        EXPECT_NE(std::string(" ▀▄█").find(bare.substr(i, n)), std::string::npos) << bare;
        i += n;
      }
      // A blank cell is a plain blank: no colour is set for one.
      for (auto at = row.find("\x1b[38;"); at != std::string::npos; at = row.find("\x1b[38;", at + 1))
        EXPECT_NE(row[row.find('m', at) + 1], ' ') << row;
    }
  }
}

TEST_F(Theme, FailWritesToStandardErrorOnly) {
  plain();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Qualified because veq has a Fail of its own that makes an error value; this is the one that
  // prints.
  ui::Fail(Error("the service isn't running"));
  // No colours in the profile, so the line must come out as bare text with its leading empty line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n✗ the service isn't running\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace veq::ui
