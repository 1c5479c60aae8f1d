/*
 * Runs one table of raw numbers through both Known and AccessWord, from -1 to 10, so that the
 * range is checked just outside each edge and each word against its number.
 */
#include "detect/detect.h"

#include <gtest/gtest.h>

namespace veq::detect {
namespace {

TEST(Op, KnownValuesAndTheirWords) {
  struct Case {
    const char* name;
    // Kept as a number because -1 and 10 have no enumerator; the enum's fixed 32-bit type makes
    // the cast valid for them.
    std::int32_t value;
    bool known;
    std::string_view word;
  };
  const Case cases[] = {
      {"none", 0, false, ""},        {"read", 1, true, "read"},
      {"delete", 2, true, "delete"}, {"swap", 3, true, "swap"},
      {"write", 4, true, "write"},   {"mine", 5, true, "mine"},
      {"password", 6, true, "password"},
      {"tamper has no word", 7, true, ""},
      {"inject", 8, true, "inject"}, {"elevate", 9, true, "elevate"},
      {"beyond the table", 10, false, ""},
      {"negative", -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Known(static_cast<Op>(c.value)), c.known);
    EXPECT_EQ(AccessWord(static_cast<Op>(c.value)), c.word);
  }
}

}  // namespace
}  // namespace veq::detect
