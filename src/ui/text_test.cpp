// Widths, cutting and wrapping of text as the console shows it.
#include <gtest/gtest.h>

#include "ui/text.h"

namespace veq::ui {
namespace {

// Each row is an input where counting bytes or code points would give another number, apart from
// the plain ones: "日本" is 6 bytes and 2 code points but 4 cells, and the flag is two code points
// drawn as one wide character.
TEST(StringWidth, CountsCellsNotBytesNorEscapes) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  } cases[] = {
      {"ascii", "abc", 3},
      {"wide", "日本", 4},
      {"combining mark", "e\u0301", 1},
      {"skin tone", "👍🏽", 2},
      {"zero-width joiner family", "👨‍👩‍👧", 2},
      {"flag", "🇫🇷", 2},
      {"emoji presentation selector", "❤️", 2},
      {"colours", "\x1b[1;31mred\x1b[0m", 3},
      {"hyperlink", "\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"widest line", "a\nbcd\nef", 3},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.name;
}

// The tail counts towards the width. "日本語" at 4 leaves 3 cells for text, so only one wide
// character fits and the result is 3 cells wide, not 4; at 5 there is room for two and the tail.
TEST(Truncate, Cases) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"six letters to 4", "abcdef", 4, "abc…"},
      {"fits exactly", "abc", 3, "abc"},
      {"width 1 leaves it", "abcdef", 1, "abcdef"},
      {"width 0 leaves it", "abcdef", 0, "abcdef"},
      {"no wide character split", "日本語", 4, "日…"},
      {"wide character fits before the tail", "日本語", 5, "日本…"},
      {"a cluster counts once", "e\u0301e\u0301e\u0301", 2, "e\u0301…"},
      {"escapes kept, also after the cut", "\x1b[31mabcdef\x1b[0m", 4, "\x1b[31mabc…\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.text, c.width), c.want) << c.name;
}

TEST(Wrap, BreaksAtBlanksAndInsideLongWords) {
  // "one two" is exactly 7 cells, so a line may fill the width completely before it breaks.
  EXPECT_EQ(Wrap("one two three", 7), "one two\nthree");
  EXPECT_EQ(Wrap("abcdefghij", 4), "abcd\nefgh\nij");
  EXPECT_EQ(Wrap("a b\n\nc", 10), "a b\n\nc");
  // The colour stays around what it coloured; the blank at the break goes.
  EXPECT_EQ(Wrap("\x1b[1mab cd\x1b[0m", 2), "\x1b[1mab\ncd\x1b[0m");
  // Here the limit is met in cells again: three wide characters make 6.
  EXPECT_EQ(Wrap("日本語 日本", 6), "日本語\n日本");
}

// The indent is the width of everything before the text. "  Caught    " takes 2 + 6 + 4 = 12
// cells, just half of 24, so it still counts as a label; "  a long label    " takes 18, past half
// of 14, so only its leading blanks are kept.
TEST(WrapHanging, ContinuationLinesLineUpUnderTheText) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"fits: unchanged", " ✓ done", 20, " ✓ done"},
      {"under a mark", " ✓ released the program", 12, " ✓ released\n   the\n   program"},
      {"under a label", "  Caught    a fake stealer read it", 24,
       "  Caught    a fake\n            stealer read\n            it"},
      {"a label past half the width is no label", "  a long label    text here", 14,
       "  a long label\n  text here"},
      {"colours kept around the mark", "\x1b[32m✓\x1b[0m one two", 6, "\x1b[32m✓\x1b[0m one\n  two"},
      {"lines apart", "one two\nthree four", 5, "one\ntwo\nthree\nfour"},
      {"a one-letter word is no mark", " A harmless copy", 12, " A harmless\n copy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapHanging(c.text, c.width), c.want) << c.name;
    // Measured apart from the exact text, so that an expected value typed too wide fails as well.
    for (const auto& l : SplitLines(WrapHanging(c.text, c.width))) EXPECT_LE(StringWidth(l), c.width) << c.name;
  }
}

}  // namespace
}  // namespace veq::ui
