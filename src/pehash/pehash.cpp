/*
 * Hashes a Windows program while leaving out its checksum and signature data. ProgramDigest sends
 * a file with the ELF magic to a plain SHA-256 and the rest to Digest. Digest finds the header
 * fields, has sectionsEnd confirm that a certificate table lies after the sections, then feeds the
 * remaining ranges to the hash in file order. The size checks must come before the reads they
 * cover, because u16 and u32 check nothing themselves.
 */
#include "pehash/pehash.h"

#include "base/sha256.h"

namespace veq::pehash {
namespace {

// Offsets are 64-bit: a 32-bit field plus a length must not wrap around.
std::uint64_t u16(std::string_view d, std::uint64_t at) {
  // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
  // widen with its high bits set.
  return static_cast<std::uint64_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(d[at + 1])) << 8;
}
std::uint64_t u32(std::string_view d, std::uint64_t at) { return u16(d, at) | u16(d, at + 2) << 16; }

}  // namespace

Result<std::uint64_t> sectionsEnd(std::string_view data, std::uint64_t p, std::uint64_t o) {
  const std::uint64_t size = data.size();
  const std::uint64_t n = u16(data, p + 6);
  const std::uint64_t h = u16(data, p + 20);
  const std::uint64_t table = o + h;
  if (n == 0 || table + n * 40 > size) return Fail("truncated section table");
  std::uint64_t end = table + n * 40;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t entry = table + i * 40;
    const std::uint64_t rawSize = u32(data, entry + 16);
    if (rawSize == 0) continue;
    const std::uint64_t rawEnd = u32(data, entry + 20) + rawSize;
    if (rawEnd > size) return Fail("a section runs past the end of the file");
    end = std::max(end, rawEnd);
  }
  return end;
}

Result<std::string> Digest(std::string_view data) {
  const std::uint64_t size = data.size();
  if (size < 64 || data.substr(0, 2) != "MZ") return Fail("not a Windows program (no MZ header)");
  const std::uint64_t p = u32(data, 60);
  // The size test must come before substr, which throws when p lies past the end.
  if (p < 64 || size < p + 24 || data.substr(p, 4) != std::string_view("PE\0\0", 4))
    return Fail("not a Windows program (no PE header)");
  const std::uint64_t o = p + 24;
  if (size < p + 26) return Fail("truncated optional header");
  std::uint64_t count = 0;
  std::uint64_t dirs = 0;
  switch (u16(data, o)) {
    case 0x10B:
      if (size < p + 120) return Fail("truncated data directories");
      count = u32(data, p + 116);
      dirs = p + 120;
      break;
    case 0x20B:
      if (size < p + 136) return Fail("truncated data directories");
      count = u32(data, p + 132);
      dirs = p + 136;
      break;
    default:
      return Fail("unknown optional header");
  }
  // The certificate table is the fifth directory; at 8 bytes each, its entry spans dirs + 32 to
  // dirs + 40.
  if (size < dirs + 40 || count < 5) return Fail("truncated data directories");
  const std::uint64_t certAt = u32(data, dirs + 32);
  const std::uint64_t certSize = u32(data, dirs + 36);
  std::uint64_t end = size;
  if (certSize != 0) {
    end = certAt;
    auto sections = sectionsEnd(data, p, o);
    if (!sections) return Fail(sections.error());
    if (certAt < *sections || certAt + certSize != size)
      return Fail("the certificate table isn't at the end of the program, after its sections");
  }
  // A small optional header size can put the section table, and so the sections' end, before dirs
  // + 40; without this test the third range's length would wrap below zero.
  if (end < dirs + 40 || end > size || end + certSize > size) return Fail("certificate table out of bounds");
  Sha256 h;
  h.Add(data.substr(0, p + 88));                   // up to the checksum
  h.Add(data.substr(p + 92, dirs + 32 - (p + 92)));  // up to the certificate table's entry
  h.Add(data.substr(dirs + 40, end - (dirs + 40)));  // up to the certificate table
  h.Add(data.substr(end + certSize));              // what follows it (nothing, by the check above)
  return h.Hex();
}

Result<std::string> ProgramDigest(std::string_view data) {
  // The literal is split because E is a hex digit: \x7fELF in one piece would be read as a longer
  // escape.
  if (data.starts_with("\x7f" "ELF")) return Sha256Hex(data);
  return Digest(data);
}

}  // namespace veq::pehash
