/*
 * Builds shortcut bytes field by field and checks which target path LnkTarget reads from them.
 * Shortcut produces well-formed data by default; the failing cases switch a part off, override the
 * size, patch single bytes or cut the end. The last tests try every shorter length of one full
 * shortcut and the endings utf16z has to handle.
 */
#include "baits/lnk.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace veq::baits {
namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string wide(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  // Two more zero bytes form the closing UTF-16 unit.
  return out + std::string(2, '\0');
}

// A shortcut's bytes: header, optional ID list of idList bytes, and a LinkInfo.
struct Shortcut {
  std::optional<std::uint16_t> idList;
  bool hasInfo = true;
  std::uint32_t flags = 1;
  std::string ansiBase, ansiSuffix;
  std::optional<std::string> uniBase, uniSuffix;  // raw UTF-16LE bytes
  std::optional<std::uint32_t> sizeOverride;

  std::string bytes() const {
    std::string b(76, '\0');
    put32(b, 0, 76);
    put32(b, 20, (idList ? 1u : 0u) | (hasInfo ? 2u : 0u));
    if (idList) {
      b += static_cast<char>(*idList & 0xFF);
      b += static_cast<char>(*idList >> 8);
      b += std::string(*idList, 'x');
    }
    const bool uni = uniBase.has_value();
    // A Unicode base needs the longer header of 36 bytes, as its offset fields at 28 and 32 lie
    // beyond the 28 bytes of the short one.
    std::string info(uni ? 36 : 28, '\0');
    put32(info, 4, uni ? 36 : 28);
    put32(info, 8, flags);
    auto add = [&info](std::size_t field, const std::string& text) {
      // The offset is taken before the text is appended, so it is the place where the text will
      // start. Fields that are never added keep the offset zero, which the reader takes as absent.
      put32(info, field, static_cast<std::uint32_t>(info.size()));
      info += text;
    };
    if (!ansiBase.empty()) add(16, ansiBase + '\0');
    if (!ansiSuffix.empty()) add(24, ansiSuffix + '\0');
    if (uniBase) add(28, *uniBase);
    if (uniSuffix) add(32, *uniSuffix);
    put32(info, 0, sizeOverride.value_or(static_cast<std::uint32_t>(info.size())));
    return b + info;
  }
};

TEST(LnkTarget, ReadsTheLocalPath) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::string base = "C:\\Users\\alex\\Documents\\passwords.txt";
  Shortcut ansi;
  ansi.ansiBase = base;
  Shortcut ansiBytes;
  ansiBytes.ansiBase = "C:\\Caf\xe9\\x.txt";
  Shortcut uni;
  // The two bases differ, so the result shows which one was read.
  uni.ansiBase = "C:\\OLD~1\\X.TXT";
  uni.uniBase = wide(base);
  Shortcut joined;
  joined.ansiBase = "C:\\Users";
  joined.ansiSuffix = "alex\\a.txt";
  Shortcut joinedSlash;
  joinedSlash.ansiBase = "C:\\";
  joinedSlash.ansiSuffix = "a.txt";
  Shortcut uniJoined;
  uniJoined.uniBase = wide("C:\\Users");
  uniJoined.uniSuffix = wide("alex\\b.txt");
  Shortcut uniEmptySuffix;
  uniEmptySuffix.uniBase = wide("C:\\Users\\c.txt");
  uniEmptySuffix.uniSuffix = wide("");
  Shortcut withIDList;
  withIDList.idList = 20;
  withIDList.ansiBase = base;
  Shortcut noInfo;
  noInfo.hasInfo = false;
  noInfo.ansiBase = base;
  Shortcut noLocal;
  noLocal.flags = 2;
  noLocal.ansiBase = base;
  Shortcut tooLong;
  tooLong.ansiBase = base;
  tooLong.sizeOverride = 5000;
  Shortcut noOffsets;
  Shortcut surrogates;
  // The length is given because the literal contains zero bytes. The units are C, a colon, a
  // backslash, the pair D83D DE00, a lone DC00 and the closing zero; the lone one is expected as
  // U+FFFD.
  surrogates.uniBase = std::string("C\0:\0\\\0\x3d\xd8\x00\xde\x00\xdc\0\0", 14);
  std::string badHeader = ansi.bytes();
  badHeader[0] = 75;
  std::string idPastEnd = withIDList.bytes();
  // The ID list now claims 65535 bytes, so the LinkInfo would start far beyond the data.
  idPastEnd[76] = '\xff';
  idPastEnd[77] = '\xff';
  std::string offsetPastSize = ansi.bytes();
  // The field at 16 holds the offset of the base path. The LinkInfo is 28 + 38 = 66 bytes long, so
  // 400 points outside it.
  put32(offsetPastSize, 76 + 16, 400);
  const Case cases[] = {
      {"system code page base path", ansi.bytes(), base},
      {"code page bytes kept as they are", ansiBytes.bytes(), "C:\\Caf\xe9\\x.txt"},
      {"unicode preferred", uni.bytes(), base},
      {"suffix gets one backslash", joined.bytes(), "C:\\Users\\alex\\a.txt"},
      {"base ending in a backslash", joinedSlash.bytes(), "C:\\a.txt"},
      {"unicode suffix", uniJoined.bytes(), "C:\\Users\\alex\\b.txt"},
      {"empty suffix leaves the base", uniEmptySuffix.bytes(), "C:\\Users\\c.txt"},
      {"after an ID list", withIDList.bytes(), base},
      {"surrogate pair and a lone one", surrogates.bytes(), "C:\\\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"no LinkInfo flag", noInfo.bytes(), ""},
      {"no local base path flag", noLocal.bytes(), ""},
      {"LinkInfo size past the end", tooLong.bytes(), ""},
      {"no offsets", noOffsets.bytes(), ""},
      {"header size not 76", badHeader, ""},
      {"ID list reaching past the end", idPastEnd, ""},
      {"offset past the LinkInfo", offsetPastSize, ""},
      {"75 bytes", ansi.bytes().substr(0, 75), ""},
      {"header only", ansi.bytes().substr(0, 76), ""},
      {"LinkInfo shorter than 28 bytes", ansi.bytes().substr(0, 76 + 27), ""},
      {"ID list flag with 77 bytes", withIDList.bytes().substr(0, 77), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LnkTarget(c.bytes), c.want) << c.name;
}

TEST(LnkTarget, EveryCutOfAShortcutIsSafe) {
  Shortcut s;
  s.idList = 3;
  s.ansiBase = "C:\\a";
  s.ansiSuffix = "b";
  s.uniBase = wide("C:\\a");
  s.uniSuffix = wide("b");
  const std::string whole = s.bytes();
  EXPECT_EQ(LnkTarget(whole), "C:\\a\\b");
  // Each prefix is a string of its own that ends at the cut, which puts the cut inside the header,
  // the ID list, the offset fields and the texts in turn. Results aren't compared, since a late
  // cut may fail at any of several checks.
  for (std::size_t n = 0; n < whole.size(); ++n) (void)LnkTarget(whole.substr(0, n));  // must not read past the end
}

TEST(Utf16z, StopsAtZeroOrOddEnd) {
  // The c after the zero unit must not appear. In the next line the third byte has no partner and
  // is dropped.
  EXPECT_EQ(utf16z(std::string("a\0b\0\0\0c\0", 8)), "ab");
  EXPECT_EQ(utf16z(std::string("a\0b", 3)), "a");
  EXPECT_EQ(utf16z(""), "");
}

}  // namespace
}  // namespace veq::baits
