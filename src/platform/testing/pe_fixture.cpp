/*
 * Assembles a minimal PE image in a string, byte by byte and little-endian. VersionBlock nests
 * length-prefixed nodes from the inside out, and its result can be passed to BuildPE as the
 * content of the one resource. BuildPE lays down fixed-size headers, then the resource section,
 * filler, certificate table and trailing bytes, filling in offsets as each part's position becomes
 * known.
 */
#include "platform/testing/pe_fixture.h"

#include <vector>

#include <fmt/format.h>

namespace veq::testing {
namespace {

// Writes the low 16 bits, low byte first, and grows the buffer with zeros when the field lies past
// its end.
void put16(std::string& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void pad4(std::string& b) {
  while (b.size() % 4) b.push_back('\0');
}
// Widens each byte to one UTF-16 unit, which is right for ASCII only, and adds a two-byte
// terminator.
std::string utf16z(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  out.append(2, '\0');
  return out;
}

// A version node: wLength, wValueLength, wType, key, padding, value, padding, children.
std::string node(const std::string& key, const std::string& value, std::uint16_t valueLength, bool text,
                 const std::vector<std::string>& children) {
  std::string b(6, '\0');
  b += utf16z(key);
  pad4(b);
  b += value;
  for (const auto& c : children) {
    pad4(b);
    b += c;
  }
  // The length is known only now. It covers the children and the padding between them, but not the
  // padding after this node, which the parent adds before the next child.
  put16(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 2, valueLength);
  put16(b, 4, text ? 1 : 0);
  return b;
}

}  // namespace

std::string VersionBlock(std::uint16_t language, std::uint16_t codePage,
                         const std::map<std::string, std::string>& strings) {
  std::vector<std::string> rows;
  for (const auto& [k, v] : strings) {
    std::string val = utf16z(v);
    // Text values are counted in characters with the terminator, so "1.0" gives 4; the binary
    // nodes below give bytes.
    rows.push_back(node(k, val, static_cast<std::uint16_t>(v.size() + 1), true, {}));
  }
  // The table key is language then code page in hex: 0x0409 and 0x04B0 give "040904b0".
  std::uint32_t id = (static_cast<std::uint32_t>(language) << 16) | codePage;
  std::string tableKey = fmt::format("{:08x}", id);
  std::string table = node(tableKey, "", 0, true, rows);
  std::string sfi = node("StringFileInfo", "", 0, true, {table});
  std::string tr(4, '\0');
  put16(tr, 0, language);
  put16(tr, 2, codePage);
  std::string var = node("Translation", tr, 4, false, {});
  std::string vfi = node("VarFileInfo", "", 0, true, {var});
  std::string fixed(52, '\0');
  put32(fixed, 0, 0xFEEF04BD);
  put32(fixed, 4, 0x00010000);
  return node("VS_VERSION_INFO", fixed, 52, false, {sfi, vfi});
}

std::string BuildPE(const PEOptions& o) {
  const std::size_t pe = 64;
  // Skips the 4-byte signature and the 20-byte COFF header.
  const std::size_t opt = pe + 24;
  // Both sizes include 16 data directories of 8 bytes: 112 + 128 = 240, or 96 + 128 = 224.
  const std::size_t optSize = o.pe32plus ? 240 : 224;
  const std::size_t dirs = opt + (o.pe32plus ? 112 : 96);
  const bool rsrc = !o.versionBlock.empty();
  // Must stay exactly 0x200 long until the section is appended, as the section header gives that
  // as its file offset. The headers fit: in the larger form the section header starts at 88 + 240
  // = 328 and takes 40 bytes.
  std::string b(0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 60, pe);
  b.replace(pe, 4, std::string("PE\0\0", 4));
  put16(b, pe + 4, o.pe32plus ? 0x8664 : 0x14C);
  put16(b, pe + 6, rsrc ? 1 : 0);
  put16(b, pe + 20, static_cast<std::uint32_t>(optSize));
  put16(b, pe + 22, 0x0102);
  put16(b, opt, o.pe32plus ? 0x20B : 0x10B);
  put32(b, dirs - 4, 16);  // NumberOfRvaAndSizes
  if (rsrc) {
    // Three directory levels (type, name, language) of 16 + 8 bytes sit at 0, 0x18 and 0x30, the
    // data entry at 0x48 and the data itself at 0x58. The high bit in an entry's offset marks a
    // further directory.
    std::string r(0x58, '\0');
    put16(r, 14, 1);
    put32(r, 16, 16);
    put32(r, 20, 0x80000000u | 0x18);
    put16(r, 0x18 + 14, 1);
    put32(r, 0x18 + 16, 1);
    put32(r, 0x18 + 20, 0x80000000u | 0x30);
    put16(r, 0x30 + 14, 1);
    put32(r, 0x30 + 16, 0x409);
    put32(r, 0x30 + 20, 0x48);
    // The data entry wants an address relative to the image, hence the section's 0x1000 is added,
    // while the directory offsets above count from the section's start.
    put32(r, 0x48, 0x1000 + 0x58);
    put32(r, 0x48 + 4, static_cast<std::uint32_t>(o.versionBlock.size()));
    r += o.versionBlock;
    pad4(r);
    std::size_t sec = opt + optSize;
    b.replace(sec, 5, ".rsrc");
    put32(b, sec + 8, static_cast<std::uint32_t>(r.size()));
    put32(b, sec + 12, 0x1000);
    put32(b, sec + 16, static_cast<std::uint32_t>(r.size()));
    put32(b, sec + 20, 0x200);
    put32(b, dirs + 16, 0x1000);
    put32(b, dirs + 20, static_cast<std::uint32_t>(r.size()));
    b += r;
  }
  b += o.filler;
  while (b.size() % 8) b.push_back('\0');
  if (o.certificate) {
    std::string cert(8, '\0');
    cert += std::string(64, '\x30');
    put32(cert, 0, static_cast<std::uint32_t>(cert.size()));
    put16(cert, 4, o.certRevision);
    put16(cert, 6, o.certType);
    // Unlike the other directories, this one holds a file offset, not an image address. The
    // padding above puts the table on an 8-byte boundary.
    put32(b, dirs + 32, static_cast<std::uint32_t>(b.size()));
    put32(b, dirs + 36, static_cast<std::uint32_t>(cert.size()));
    b += cert;
  }
  b += std::string(o.appended, 'A');
  return b;
}

}  // namespace veq::testing
