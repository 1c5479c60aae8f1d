/*
 * Walks a shortcut's bytes to the path it points at: the fixed header gives the flags, the flags
 * tell whether an ID list must be skipped, and the LinkInfo after it holds offsets to the texts.
 * Lengths and offsets come from the file itself, so each is compared with the bytes at hand before
 * it is used. Whatever doesn't fit yields an empty string.
 */
#include "baits/lnk.h"

#include <cstdint>
#include <optional>

namespace veq::baits {

namespace {

constexpr std::size_t kHeaderSize = 76;
constexpr std::uint32_t kHasIDList = 0x1;
constexpr std::uint32_t kHasLinkInfo = 0x2;
constexpr std::uint32_t kVolumeAndLocalBase = 0x1;
constexpr std::size_t kMinLinkInfo = 28;
constexpr std::uint32_t kUnicodeHeader = 36;

std::uint32_t u32(std::string_view b, std::size_t at) {
  // The caller must have checked that four bytes are there. Going through unsigned char keeps
  // bytes from 0x80 up from being sign-extended into the higher bits.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string join(std::string base, std::string_view suffix) {
  if (suffix.empty()) return base;
  if (!base.ends_with('\\')) base += '\\';
  base += suffix;
  return base;
}

}  // namespace

std::string utf16z(std::string_view b) {
  std::string out;
  std::size_t i = 0;
  while (i + 2 <= b.size()) {
    std::uint16_t u = u16(b, i);
    i += 2;
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 2 <= b.size()) {
      std::uint16_t lo = u16(b, i);
      if (lo >= 0xDC00 && lo < 0xE000) {
        i += 2;
        // For the units D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which utf8
        // writes as four bytes.
        utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        continue;
      }
    }
    utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

std::string LnkTarget(std::string_view b) {
  if (b.size() < kHeaderSize || u32(b, 0) != kHeaderSize) return "";
  const std::uint32_t flags = u32(b, 20);
  std::size_t at = kHeaderSize;
  if (flags & kHasIDList) {
    if (b.size() < kHeaderSize + 2) return "";
    at = kHeaderSize + 2 + u16(b, kHeaderSize);
  }
  // The test of at against the size comes before the subtraction, which is unsigned and would wrap
  // to a huge number if the ID list claimed to reach past the end.
  if (!(flags & kHasLinkInfo) || at > b.size() || b.size() - at < kMinLinkInfo) return "";
  const std::string_view info = b.substr(at);
  const std::uint32_t size = u32(info, 0);
  if (size > info.size()) return "";
  const std::uint32_t headerSize = u32(info, 4);
  if (!(u32(info, 8) & kVolumeAndLocalBase)) return "";
  const std::string_view whole = info.substr(0, size);
  // An offset is used only when it is set and inside the LinkInfo; texts end at its end.
  auto usable = [&](std::size_t fieldAt) -> std::optional<std::string_view> {
    if (fieldAt + 4 > whole.size()) return std::nullopt;
    std::uint32_t off = u32(whole, fieldAt);
    // Offsets count from the start of the LinkInfo, so zero would point at its own size field; it
    // means that the text is absent.
    if (off == 0 || off >= size) return std::nullopt;
    return whole.substr(off);
  };
  auto ansi = [](std::string_view s) { return std::string(s.substr(0, s.find('\0'))); };
  // The Unicode offsets exist only in a header of at least 36 bytes; in a shorter one the same
  // positions may already hold text. Without a usable Unicode base, the code page texts below are
  // tried.
  if (headerSize >= kUnicodeHeader && size >= kUnicodeHeader) {
    if (auto base = usable(28)) {
      std::string suffix;
      if (auto s = usable(32)) suffix = utf16z(*s);
      return join(utf16z(*base), suffix);
    }
  }
  if (auto base = usable(16)) {
    std::string suffix;
    if (auto s = usable(24)) suffix = ansi(*s);
    return join(ansi(*base), suffix);
  }
  return "";
}

}  // namespace veq::baits
