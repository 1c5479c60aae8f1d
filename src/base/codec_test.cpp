/*
 * Checks the codecs against tables of inputs and expected results, with the refused inputs beside
 * the accepted ones. Each table is walked by a loop that names the current case in its failure
 * output, so a new case usually needs only a new row. Base64 is also checked as a round trip, and
 * the command line tests go from a single argument up to whole lines.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace veq::codec {
namespace {

TEST(Base64, EncodeForms) {
  struct Case {
    // The three encoded columns differ only in padding and in the last two alphabet characters.
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, so that row uses nothing
    // but those two.
    std::string in, std, raw, url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64Form::kRaw), c.raw);
    EXPECT_EQ(Base64Encode(c.in, Base64Form::kURLRaw), c.url);
    // Decoding each column in its own form must give the input back, which ties the two directions
    // together.
    EXPECT_EQ(Base64Decode(c.std), c.in);
    EXPECT_EQ(Base64Decode(c.raw, Base64Form::kRaw), c.in);
    EXPECT_EQ(Base64Decode(c.url, Base64Form::kURLRaw), c.in);
  }
  // Long input crosses the encoder's chunks.
  std::string big(40000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating. The 40000 bytes fill three
  // chunks of 12288 and leave 3136, which is one more than a multiple of three, so the last chunk
  // also ends in padding.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(Base64Decode(Base64Encode(big)), big);
}

TEST(Base64, DecodeRefusesWithOffset) {
  struct Case {
    std::string name, in;
    Base64Form form;
    // The expected offset is that of the first byte that does not fit. In "Z===" only two pads are
    // taken off the end, so the "=" at offset 1 is read as data and refused there.
    std::size_t at;
  } cases[] = {
      {"length not a multiple of four", "Zm9vY", Base64Form::kStd, 4},
      {"byte outside the alphabet", "Zm!v", Base64Form::kStd, 2},
      {"white space", "Zm9v\nZg=", Base64Form::kStd, 4},
      {"padding in the middle", "Zg==Zm9v", Base64Form::kStd, 2},
      {"three pads", "Z===", Base64Form::kStd, 1},
      {"padding where none belongs", "Zg==", Base64Form::kRaw, 2},
      {"a single byte left over", "Zm9vZ", Base64Form::kRaw, 4},
      {"URL bytes in the standard form", "-_-_", Base64Form::kStd, 0},
      {"standard bytes in the URL form", "+/+/", Base64Form::kURLRaw, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Base64Decode(c.in, c.form);
    // This has to stop the test, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), codes::kInvalidData));
    EXPECT_EQ(r.error().message(), fmt::format("illegal base64 data at input byte {}", c.at));
  }
}

TEST(Hex, Digits) {
  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('9'), 9);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  // The explicit length of 8 keeps the embedded NUL in the string. The other bytes include the
  // direct neighbours of the three digit ranges, such as "/" before "0" and ":" after "9", to
  // catch a bound that is off by one.
  for (char c : std::string("gG/:@`\0 ", 8)) EXPECT_FALSE(HexDigit(c)) << int(c);
}

TEST(ParseNumber, WholeTextOnly) {
  struct Case {
    std::string name, in;
    int base;
    // nullopt marks text that must be refused. The two 19-digit rows sit on either side of the
    // largest signed 64-bit value.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"plain", "1234", 10, 1234},
      {"negative", "-17", 10, -17},
      {"hexadecimal", "fF", 16, 255},
      {"empty", "", 10, std::nullopt},
      {"plus sign", "+1", 10, std::nullopt},
      {"leading blank", " 1", 10, std::nullopt},
      {"trailing rest", "12a", 10, std::nullopt},
      {"0x prefix", "0x1f", 16, std::nullopt},
      {"overflow", "9223372036854775808", 10, std::nullopt},
      {"largest", "9223372036854775807", 10, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseNumber<std::int64_t>(c.in, c.base), c.want);
  }
  // The type sets the range: 255 is the last value that fits eight bits, and a minus sign is not
  // accepted for an unsigned type.
  EXPECT_EQ(ParseNumber<std::uint8_t>("255"), 255);
  EXPECT_FALSE(ParseNumber<std::uint8_t>("256"));
  EXPECT_FALSE(ParseNumber<std::uint32_t>("-1"));
}

TEST(IPAddress, V4) {
  using V4 = std::array<std::uint8_t, 4>;
  struct Case {
    std::string name, in;
    // 256 and 999 pass the limit of three digits and fail only on the range of a byte, while
    // "0001" already fails on its length.
    std::optional<V4> want;
  } cases[] = {
      {"plain", "192.168.1.20", V4{192, 168, 1, 20}},
      {"edges", "0.0.0.255", V4{0, 0, 0, 255}},
      {"octet of 256", "1.2.3.256", std::nullopt},
      {"octet of 999", "999.1.1.1", std::nullopt},
      {"leading zero", "10.01.0.1", std::nullopt},
      {"three parts", "1.2.3", std::nullopt},
      {"five parts", "1.2.3.4.5", std::nullopt},
      {"empty part", "1..3.4", std::nullopt},
      {"trailing dot", "1.2.3.4.", std::nullopt},
      {"sign", "1.2.3.+4", std::nullopt},
      {"blank", "1.2.3. 4", std::nullopt},
      {"four digits", "1.2.3.0001", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIPv4(c.in), c.want);
  }
}

TEST(IPAddress, V6) {
  using V6 = std::array<std::uint8_t, 16>;
  struct Case {
    std::string name, in;
    std::optional<V6> want;
  } cases[] = {
      {"loopback", "::1", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"all zero", "::", V6{}},
      {"full", "fe80:0:0:0:0:0:0:1", V6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"mapped IPv4", "::ffff:10.0.0.1", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"upper case", "FC00::AB", V6{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab}},
      {"two gaps", "1::2::3", std::nullopt},
      {"nine groups", "1:2:3:4:5:6:7:8:9", std::nullopt},
      {"seven groups", "1:2:3:4:5:6:7", std::nullopt},
      {"gap and eight groups", "1:2:3:4::5:6:7:8", std::nullopt},
      {"five digits", "12345::", std::nullopt},
      {"IPv4 not last", "::1.2.3.4:1", std::nullopt},
      {"bad IPv4 tail", "::ffff:1.2.3.256", std::nullopt},
      {"zone", "fe80::1%eth0", std::nullopt},
      {"brackets", "[::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIPv6(c.in), c.want);
  }
}

TEST(CommandLine, NextArgByWindowsRules) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    // What must be left after the argument, including the blank that ended it. It is not compared
    // when no argument is expected.
    std::string rest;
  } cases[] = {
      {"a b", "a", " b"},
      {"  \t a", "a", ""},
      {"\"a b\" c", "a b", " c"},
      {"a\"b c\"d e", "ab cd", " e"},
      {"\\\"a", "\"a", ""},               // \" is a literal quote
      {"\\\\\"a b\" c", "\\a b", " c"},   // \\" is one backslash, then the quote opens
      {"\\\\\\\"a", "\\\"a", ""},         // \\\" is a backslash and a literal quote
      {"a\\\\b", "a\\\\b", ""},           // backslashes not before a quote stay as they are
      {"C:\\dir\\ x", "C:\\dir\\", " x"},
      {"\"C:\\dir\\\\\" x", "C:\\dir\\", " x"},
      {"\"a\"\"b\"", "a\"b", ""},         // "" inside quotes is a literal quote, quoting goes on
      {"\"a\"\"b c\" d", "a\"b c", " d"},
      {"\"\"", "", ""},                   // an empty argument
      {"\"\" x", "", " x"},
      {"\"abc", "abc", ""},               // the end of the text ends the argument
      {"\"a\tb\"\tc", "a\tb", "\tc"},
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NextCommandArg(c.in);
    // Both must agree on whether there is an argument before either value is read; the next line
    // then skips the cases that have none.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->value, *c.want) << c.in;
    EXPECT_EQ(got->rest, c.rest) << c.in;
  }
}

TEST(CommandLine, ArgsAndRest) {
  // The pair of quotes counts as an argument of its own, while the double blank before c adds
  // none.
  EXPECT_EQ(SplitCommandArgs("a \"\" b  c", 10), (std::vector<std::string>{"a", "", "b", "c"}));
  // The limit stops the reading after two arguments and leaves c unread.
  EXPECT_EQ(SplitCommandArgs("a b c", 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitCommandArgs("  ", 5).empty());

  struct Case {
    // The expected text is the raw remainder, so quotes around later arguments are still there. A
    // program name whose quote never closes takes up the whole line and leaves nothing.
    std::string in, want;
  } cases[] = {
      {"\"C:\\Program Files\\x.exe\" a b", "a b"},
      {"\"C:\\Program Files\\x.exe\"a b", "a b"},
      {"x.exe   a \"b\"", "a \"b\""},
      {"  x.exe\ta", "a"},
      {"x.exe", ""},
      {"\"C:\\x.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineArgs(c.in), c.want) << c.in;
}

TEST(CommandLine, Split) {
  struct Case {
    std::string in;
    // The first element is the program name, read by its own rule. In "a"b"c d" the name ends at
    // the second quote, and the text right after it becomes the next argument, bc d, although no
    // blank lies between them.
    std::vector<std::string> want;
  } cases[] = {
      {R"("C:\Program Files\App\app.exe" -x "two words")", {"C:\\Program Files\\App\\app.exe", "-x", "two words"}},
      {R"(a \"b\" c)", {"a", "\"b\"", "c"}},
      {R"(a "" b)", {"a", "", "b"}},
      {"  a \t  b  ", {"a", "b"}},
      {R"(C:\dir\ x)", {"C:\\dir\\", "x"}},
      // An even run of backslashes before a quote is halved and the quote acts; an odd one also
      // gives a literal quote.
      {R"(x.exe a\\"b c")", {"x.exe", "a\\b c"}},
      {R"(x.exe a\\\"b)", {"x.exe", "a\\\"b"}},
      // The program name ends at its closing quote, and its backslashes are plain.
      {R"("a"b"c d")", {"a", "bc d"}},
      {R"("C:\dir\" x)", {"C:\\dir\\", "x"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace veq::codec
