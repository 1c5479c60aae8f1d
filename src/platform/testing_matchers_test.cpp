/*
 * Checks which errors the matchers accept and how statuses, results and matchers are put into
 * words. Both tests walk a table of cases, then try forms that don't fit it: a bare Error, a
 * Result with a value and a matcher's own description.
 */
#include "platform/testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace veq {
namespace {

using testing::HasCode;
using testing::IsOk;

Status Failed(Error e) { return Fail(std::move(e)); }

// The matchers judge by the code (of its kind, after wrapping) and, when asked, the message's words.
TEST(ErrorMatchersTest, MatchByCodeOfItsKindAndByWords) {
  // Wrap puts its words in front and keeps the code: the message becomes "settings file: open:
  // denied", still with code 5.
  const Error denied = Error("open: denied", codes::kAccessDenied).Wrap("settings file");
  // The rows that must not match count as much: NtStatus{5} has the number of kAccessDenied but
  // another kind, so it is refused.
  struct Case {
    const char* name;
    ::testing::Matcher<const Status&> matcher;
    Status value;
    bool matches;
  } cases[] = {
      {"ok on success", IsOk(), Status{}, true},
      {"ok on failure", IsOk(), Failed(denied), false},
      {"code after wrapping", HasCode(codes::kAccessDenied), Failed(denied), true},
      {"code on success", HasCode(codes::kAccessDenied), Status{}, false},
      {"other code", HasCode(codes::kFileNotFound), Failed(denied), false},
      {"same number, other kind", HasCode(codes::kAccessDenied), Failed(Error("x", NtStatus{5})), false},
      {"status code", HasCode(NtStatus{0xC0000022}), Failed(Error("x", NtStatus{0xC0000022})), true},
      {"hresult code", HasCode(HResult{0x80070005}), Failed(Error("x", HResult{0x80070005})), true},
      {"words of the wrapper", HasCode(codes::kAccessDenied, "settings file: open"), Failed(denied), true},
      {"words missing", HasCode(codes::kAccessDenied, "registry"), Failed(denied), false},
  };
  // Matches is called directly so that a refusal can be expected too; the name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.matcher.Matches(c.value), c.matches) << c.name;
  EXPECT_TRUE(::testing::Matches(HasCode(codes::kAccessDenied, "denied"))(denied));  // an Error itself
}

// A failed check shows the whole message and the code, so the test needs to print nothing itself.
TEST(ErrorMatchersTest, PrintMessageAndCode) {
  struct Case {
    Status value;
    // Plain codes appear in decimal (5) or hex (0xe0000003), an NTSTATUS with its kind in front,
    // and an error without a code as its message alone.
    const char* printed;
  } cases[] = {
      {Failed(Error("open: denied", codes::kAccessDenied).Wrap("settings file")),
       R"(error "settings file: open: denied" (code 5))"},
      {Failed(Error("state lock: timed out", codes::kLockTimeout)), R"(error "state lock: timed out" (code 0xe0000003))"},
      {Failed(Error("x", NtStatus{0xC0000022})), R"(error "x" (code NTSTATUS 0xc0000022))"},
      {Failed(Error("plain")), R"(error "plain")"},
      {Status{}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(::testing::PrintToString(c.value), c.printed);
  EXPECT_EQ(::testing::PrintToString(Result<int>(7)), "ok: 7");
  EXPECT_EQ(::testing::DescribeMatcher<Status>(HasCode(codes::kAccessDenied, "settings")),
            R"(fails with code 5 and a message containing "settings")");
}

}  // namespace
}  // namespace veq
