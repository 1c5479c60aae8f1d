/*
 * Checks Digest from both sides: which bytes it must ignore and which files it must refuse.
 * Programs come from BuildPE through program(), and the tests then change single fields at offsets
 * worked out from kPE and dirsOf, so those offsets must match the ones Digest computes. The first
 * test compares digests with a SHA-256 of the same bytes cut by hand, the second walks a table of
 * damaged files, and the last covers the choice ProgramDigest makes.
 */
#include "pehash/pehash.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "platform/testing/matchers.h"
#include "platform/testing/pe_fixture.h"

namespace veq::pehash {
namespace {

using testing::BuildPE;
using testing::PEOptions;
using ::veq::testing::IsOk;

constexpr std::size_t kPE = 64;  // where the fixture puts the PE header

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte, so the little-endian bytes 78 56 34 12 come back as 0x12345678.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
// The directories follow 96 bytes of optional header in PE32 and 112 in PE32+, so they start at
// 184 or 200, matching Digest's p + 120 and p + 136 for p = 64.
std::size_t dirsOf(bool plus) { return kPE + 24 + (plus ? 112 : 96); }

// A program with one section of raw data, as a release build has.
std::string program(bool plus, bool signedCopy, std::size_t appended = 0) {
  PEOptions o;
  o.pe32plus = plus;
  o.versionBlock = testing::VersionBlock(0x409, 1200, {{"ProductName", "VEQ app"}});
  o.filler = "the app's code";
  o.certificate = signedCopy;
  o.appended = appended;
  return BuildPE(o);
}

TEST(Digest, SigningChangesNothingAndEveryOtherByteCounts) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const std::string plain = program(plus, false);
    auto base = Digest(plain);
    ASSERT_THAT(base, IsOk());
    EXPECT_EQ(base->size(), 64u);
    // No certificate table: the whole file less the checksum and the (empty) directory entry.
    std::string cut = plain;
    // The later range goes first; erasing the checksum first would move the directory entry 4
    // bytes down.
    cut.erase(dirsOf(plus) + 32, 8);
    cut.erase(kPE + 88, 4);
    EXPECT_EQ(*base, Sha256Hex(cut));

    auto signedCopy = Digest(program(plus, true));
    ASSERT_THAT(signedCopy, IsOk());
    EXPECT_EQ(*signedCopy, *base);

    std::string checksum = plain;
    put32(checksum, kPE + 88, 0xDEADBEEF);
    EXPECT_EQ(*Digest(checksum), *base);

    // The middle four offsets touch the skipped ranges: in PE32 the checksum is at 152 to 155 and
    // the directory entry at 216 to 223, so 151, 156, 215 and 224 must count. Offset 2 is the
    // first byte after MZ, which has to stay intact for Digest to accept the file.
    for (std::size_t at : {std::size_t{2}, kPE + 87, kPE + 92, dirsOf(plus) + 31, dirsOf(plus) + 40, plain.size() - 1}) {
      SCOPED_TRACE(at);
      std::string one = plain;
      one[at] = static_cast<char>(one[at] ^ 1);
      auto d = Digest(one);
      ASSERT_THAT(d, IsOk());
      EXPECT_NE(*d, *base);
    }
  }
}

TEST(Digest, RefusesWhatIsNotAWholeProgram) {
  const std::string good = program(false, true);
  const std::size_t dirs = dirsOf(false);
  // 224 is the size of a PE32 optional header with 16 directories: 96 + 16 * 8.
  const std::size_t section = kPE + 24 + 224;  // the one section's table entry
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* error;
  };
  // Lengths and values are picked so that the expected check is the first to fail. Cut at 64 + 20
  // = 84 bytes, the file misses the 88 needed before the optional header; at 89 it passes that
  // check and misses the 90 needed for the magic.
  const std::vector<Case> cases = {
      {"empty", [] { return std::string(); }, "not a Windows program (no MZ header)"},
      {"63 bytes", [&] { return good.substr(0, 63); }, "not a Windows program (no MZ header)"},
      {"an ELF program", [] { return std::string("\x7f" "ELF") + std::string(100, '\0'); },
       "not a Windows program (no MZ header)"},
      {"PE header offset below 64", [&] { auto b = good; put32(b, 60, 32); return b; }, "not a Windows program (no PE header)"},
      {"PE header offset far past the end", [&] { auto b = good; put32(b, 60, 0xFFFFFFF0u); return b; },
       "not a Windows program (no PE header)"},
      {"cut inside the file header", [&] { return good.substr(0, kPE + 20); }, "not a Windows program (no PE header)"},
      {"cut before the magic", [&] { return good.substr(0, kPE + 25); }, "truncated optional header"},
      {"unknown magic", [&] { auto b = good; b[kPE + 24] = 7; return b; }, "unknown optional header"},
      {"cut inside the directories", [&] { return good.substr(0, dirs + 39); }, "truncated data directories"},
      {"four directories", [&] { auto b = good; put32(b, dirs - 4, 4); return b; }, "truncated data directories"},
      {"a byte after the certificate table", [&] { return program(false, true, 1); },
       "the certificate table isn't at the end of the program, after its sections"},
      {"the certificate table overlaps the section", [&] {
         auto b = good;
         put32(b, section + 16, get32(b, section + 16) + 40);  // raw data now runs into the table
         return b;
       },
       "the certificate table isn't at the end of the program, after its sections"},
      {"the certificate table ends past the file", [&] { auto b = good; put32(b, dirs + 36, get32(b, dirs + 36) + 1); return b; },
       "the certificate table isn't at the end of the program, after its sections"},
      {"no sections", [&] { auto b = good; b[kPE + 6] = 0; b[kPE + 7] = 0; return b; }, "truncated section table"},
      {"a section past the end", [&] { auto b = good; put32(b, section + 20, 0xFFFFFF00u); return b; },
       "a section runs past the end of the file"},
      {"a section table past the end", [&] { auto b = good; b[kPE + 20] = '\xff'; b[kPE + 21] = '\x7f'; return b; },
       "truncated section table"},
      {"a certificate table placed inside the headers", [&] {
         auto b = program(false, false);
         // The offset and size add up to the file size, so it takes the comparison with the
         // sections' end to refuse this one.
         put32(b, dirs + 32, 8);  // "starts" at offset 8, long enough to reach the end
         put32(b, dirs + 36, static_cast<std::uint32_t>(b.size() - 8));
         return b;
       },
       "the certificate table isn't at the end of the program, after its sections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Digest(c.bytes());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(ProgramDigest, PicksByTheMagic) {
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01") + std::string(57, '\0') + "code";
  EXPECT_EQ(*ProgramDigest(elf), Sha256Hex(elf));
  const std::string pe = program(true, true);
  EXPECT_EQ(*ProgramDigest(pe), *Digest(pe));
  // A script has neither magic, so it reaches Digest and is refused there.
  EXPECT_FALSE(ProgramDigest("#!/bin/sh\n"));
}

}  // namespace
}  // namespace veq::pehash
