// Undo status, the age and size texts, and the shadow-copy service's error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/machine_root.h"
#include "undo/status.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::FakeSystem;

// The status tests hand this fixed instant to StatusFrom as the current time, so the ages below
// come out the same on each run and limits can be tested to the minute.
const Time kNow = Time::FromUnix(1'800'000'000);

// Null settings and null state are legal input: undo then counts as off, without a problem text.
// The list order is part of the check, since 4 stands before 2 and a sorted list would fail.
TEST(Status, NothingGivenStillListsChoicesAndDisks) {
  FakeSystem sys;
  auto st = StatusFrom(sys, nullptr, nullptr, kNow);
  EXPECT_TRUE(st.Supported);
  EXPECT_FALSE(st.On);
  EXPECT_EQ(st.Problem, "");
  auto json = StatusJSON(st);
  EXPECT_THAT(json, ::testing::HasSubstr("\"disks\":[]"));
  EXPECT_THAT(json, ::testing::HasSubstr("\"choices\":{\"everyHours\":[4,2,8,24],\"keepDays\":[3,1,7],\"capPercent\":[3,2,5]}"));
}

// Both texts are compared exactly in each row, so an empty expectation means the status must stay
// silent there. A failure with a skip beside it yields the problem alone and leaves the warning
// empty.
TEST(Status, ProblemAndWarningPrecedence) {
  FakeSystem sys;
  // Builds a copy record dated d before kNow. The same helper fills the vanished lists, so 6 and 8
  // days there are ages too.
  auto copyAgo = [](std::chrono::nanoseconds d) { return config::UndoCopy{"{x}", "v", "", kNow.Add(-d), {}, {}}; };
  // The rows come in pairs around a limit: 30 minutes on without a copy is quiet but 120 is a
  // problem; a newest copy of exactly 9 hours is quiet but one minute more is not, and its text
  // still says 9 hours because minutes are cut off.
  struct Case {
    const char* name;
    std::chrono::minutes onFor;
    std::vector<config::UndoCopy> copies;
    std::string lastError, lastSkip;
    bool tried;
    std::vector<config::UndoCopy> vanished;
    std::string problem, warn;
  } cases[] = {
      {"just switched on", minutes(30), {}, "", "", false, {}, "", ""},
      {"on two hours, no copy", minutes(120), {}, "", "", false, {}, "it's on, but there's no copy yet", ""},
      {"skipped before any copy", minutes(5), {}, "", "too full", true, {}, "no copy yet: too full", ""},
      {"newest 9 h old", minutes(999), {copyAgo(hours(9))}, "", "", true, {}, "", ""},
      {"newest 9 h 1 min old", minutes(999), {copyAgo(hours(9) + minutes(1))}, "", "", true, {},
       "the newest copy is 9 hours old", ""},
      {"failure outranks all", minutes(999), {copyAgo(hours(1))}, "disk gone", "too full", true, {},
       "the last copy failed: disk gone", ""},
      {"skip warns", minutes(999), {copyAgo(hours(1))}, "", "too full", true, {}, "",
       "the last copy was skipped: too full"},
      {"recent vanished copy warns", minutes(999), {copyAgo(hours(1))}, "", "", true, {copyAgo(hours(6 * 24))}, "",
       "some of VEQ's copies were deleted by something else"},
      {"old vanished copy is not listed", minutes(999), {copyAgo(hours(1))}, "", "", true, {copyAgo(hours(8 * 24))},
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Undo.On = true;
    cfg.Undo.OnSince = kNow.Add(-c.onFor);
    config::State state;
    state.Undo = config::UndoState{};
    state.Undo->Copies = c.copies;
    state.Undo->LastError = c.lastError;
    state.Undo->LastSkip = c.lastSkip;
    // Rows that were not tried keep LastTry at its default value, as before the first attempt.
    if (c.tried) state.Undo->LastTry = kNow;
    state.Undo->Vanished = c.vanished;
    auto st = StatusFrom(sys, &cfg, &state, kNow);
    EXPECT_EQ(st.Problem, c.problem);
    EXPECT_EQ(st.Warn, c.warn);
  }
}

// The settings say on and the state holds an error, yet missing support outranks both: undo reads
// as off, and the reason goes to Why instead of Problem.
TEST(Status, UnsupportedIsOffWithItsReason) {
  FakeSystem sys;
  sys.unsupported = ErrUnsupported();
  config::Config cfg;
  cfg.Undo.On = true;
  config::State state;
  state.Undo = config::UndoState{};
  state.Undo->LastError = "boom";
  // This entry has the same shape as the one that brings a limit note in
  // OthersStorageAndTheirLimit, so it gives Notes something to wrongly report.
  state.Undo->Storage.push_back({"v", 1, false, 2, true});
  auto st = StatusFrom(sys, &cfg, &state, kNow);
  EXPECT_FALSE(st.On);
  EXPECT_EQ(st.Why, "ransomware undo isn't available on this system");
  EXPECT_EQ(st.Problem, "");
  EXPECT_TRUE(st.Notes.empty());
}

class StatusNotes : public veq::testing::MachineRootFixture {};

TEST_F(StatusNotes, OthersStorageAndTheirLimit) {
  FakeSystem sys;
  config::Config cfg;
  cfg.Undo.On = true;
  config::State state;
  state.Undo = config::UndoState{};
  state.Undo->Copies.push_back({"{x}", "\\\\?\\Volume{v}\\", "", kNow, {}, {}});
  state.Undo->Storage.push_back({"\\\\?\\Volume{v}\\", 1, false, 1536 << 10, true});
  state.Undo->Disks.push_back({"\\\\?\\Volume{v}\\", 1000, 500, true, 0, 0, kNow});
  // The key is in lower case while the other records spell the volume with a capital V; the 30
  // bytes must still be found and reported.
  state.Undo->Baselines["\\\\?\\volume{v}\\"] = 30;
  auto st = StatusFrom(sys, &cfg, &state, kNow);
  EXPECT_THAT(st.Notes,
              ::testing::ElementsAre("Windows' shadow storage limit on \\\\?\\Volume{v}\\ was changed (to 1.5 MB) after "
                                     "VEQ set it: VEQ leaves it as it is",
                                     "System Restore and other programs' copies take 30 bytes on \\\\?\\Volume{v}\\, "
                                     "more than VEQ's limit: that limit counts only VEQ's own copies"));
}

// Ages are cut, not rounded, and turn to days from 48 hours on. Kilobytes show no decimals, larger
// units show one, and a negative size passes through as plain bytes.
TEST(Texts, AgoSizeAndServiceErrors) {
  EXPECT_EQ(ago(hours(47) + minutes(59)), "47 hours");
  EXPECT_EQ(ago(hours(48)), "2 days");
  EXPECT_EQ(Size(1023), "1023 bytes");
  EXPECT_EQ(Size(-5), "-5 bytes");
  EXPECT_EQ(Size(1024), "1 KB");
  EXPECT_EQ(Size(1572864), "1.5 MB");
  EXPECT_EQ(Size(std::int64_t{1} << 30), "1.0 GB");
  EXPECT_EQ(HResultText(HResult{0x8004230C}), "this disk can't have shadow copies (VSS_E_VOLUME_NOT_SUPPORTED)");
  EXPECT_EQ(HResultText(HResult{0x80070422}), "the Volume Shadow Copy service is disabled");
  EXPECT_EQ(HResultText(HResult{0x80070057}), "Volume Shadow Copy error 0x80070057");
  EXPECT_EQ(HResultError(HResult{0x80042308}).hresult(), HResult{0x80042308});
}

class WindowsSystemOnAMachine : public veq::testing::MachineRootFixture {};

// The IDs have 9, 12 and 39 characters instead of 38, so isGuidInBraces turns them down on length
// and Delete returns before it calls the shadow-copy service.
TEST_F(WindowsSystemOnAMachine, DeleteRefusesWhatIsNotACopyId) {
  for (const char* id : {"0000-1111", "{not-a-guid}", "{00000000-0000-0000-0000-000000000000}x"}) {
    Copy c;
    c.ID = id;
    auto s = WindowsSystem().Delete(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("not a copy's ID: \"{}\"", id));
  }
}

}  // namespace
}  // namespace veq::undo
