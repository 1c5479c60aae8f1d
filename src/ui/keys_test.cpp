// The key decoder: the table of sequences, what is dropped, and feeding in pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/keys.h"

namespace veq::ui {
namespace {

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.name);
  return out;
}

std::vector<Key> decodeAll(std::string_view bytes) {
  KeyDecoder d;
  auto keys = d.Feed(bytes);
  for (auto& k : d.Flush()) keys.push_back(k);
  return keys;
}

TEST(KeyDecoder, Table) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"a", {"a"}},
      {"A", {"A"}},
      {" ", {"space"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x03", {"ctrl+c"}},
      {"\x1a", {"ctrl+z"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH\x1bOP", {"up", "home", "f1"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[1;2D", {"shift+left"}},
      {"\x1b[1;3A", {"alt+up"}},
      {"\x1b[1;8B", {"ctrl+alt+shift+down"}},
      {"\x1b[3~\x1b[2~\x1b[5~\x1b[6~", {"delete", "insert", "pgup", "pgdown"}},
      {"\x1b[5;5~", {"ctrl+pgup"}},
      {"\x1b[15~\x1b[24~", {"f5", "f12"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b\x1b[A", {"esc", "up"}},
      {"é日", {"é", "日"}},
      // What no key sends is dropped whole, never typed.
      {"\x1b[?1;2c", {}},                         // device attributes report
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", {}},   // background report
      {"\x1b]11;rgb:ffff/ffff/ffff\a", {}},       // the same, ended by BEL
      {"\x1bP1$r0m\x1b\\x", {"x"}},               // a DCS string
      {"\x1b[99~\x1b[6n\x1b[1 q", {}},            // unknown, private, with intermediates
      {"\x1b[12;40R", {}},                        // cursor position report
      {"\xff\xc3(", {"("}},                       // broken UTF-8
      {"\xc2\x85", {}},                           // a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(names(decodeAll(c.bytes)), c.want) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, TypedTextAndPaste) {
  auto keys = decodeAll("é\x1b[200~line\r\n\x1b[A\x1b[201x\x1b[201~z");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], (Key{"é", "é"}));
  // Everything between the markers is the paste's, escape sequences and partial markers too.
  EXPECT_EQ(keys[1], (Key{"paste", "line\r\n\x1b[A\x1b[201x"}));
  EXPECT_EQ(keys[2], (Key{"z", "z"}));

  std::string big = "\x1b[200~" + std::string(kMaxPaste + 100, 'p') + "\x1b[201~";
  keys = decodeAll(big);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].text.size(), kMaxPaste);
}

TEST(KeyDecoder, LoneEscapeOnlyWhenNothingFollows) {
  KeyDecoder d;
  EXPECT_THAT(d.Feed("\x1b"), ::testing::IsEmpty());
  EXPECT_TRUE(d.Waiting());
  EXPECT_EQ(names(d.Flush()), std::vector<std::string>{"esc"});
  // A sequence cut off makes no key at all.
  EXPECT_THAT(d.Feed("\x1b[1;"), ::testing::IsEmpty());
  EXPECT_THAT(d.Flush(), ::testing::IsEmpty());
  EXPECT_FALSE(d.Waiting());
}

TEST(KeyDecoder, SplitAnywhereGivesTheSameKeys) {
  const std::string input =
      "ab\x1b[1;5C日\x1bOP\x1b]11;rgb:1/2/3\x1b\\\x1b[200~pa\x1b[201ste\x1b[201~\x1bx\xc3\xa9\x1b[3~\x03";
  const auto whole = decodeAll(input);
  ASSERT_EQ(names(whole), (std::vector<std::string>{"a", "b", "ctrl+right", "日", "f1", "paste", "alt+x", "é",
                                                    "delete", "ctrl+c"}));
  for (std::size_t cut = 0; cut <= input.size(); cut++) {
    KeyDecoder d;
    auto keys = d.Feed(input.substr(0, cut));
    for (auto& k : d.Feed(input.substr(cut))) keys.push_back(k);
    for (auto& k : d.Flush()) keys.push_back(k);
    EXPECT_EQ(keys, whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace veq::ui
