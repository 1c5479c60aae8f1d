// GUID text, the one part of the event-tracing header that is the same on every system.
#include "platform/etw.h"

#include <fmt/format.h>

#include "base/codec.h"

namespace veq::platform {

// Converts a Guid to and from its text: Parse drops one matched pair of braces, then checks length
// and dashes before reading digits at fixed offsets, and String writes the braced form that Parse
// accepts back.
std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  // Most significant digit first: "1F" gives 1 * 16 + 15 = 31. Callers ask for at most 8 digits,
  // so the narrowing casts below lose nothing.
  auto hex = [&](std::size_t at, std::size_t n) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      auto d = codec::HexDigit(text[i]);
      if (!d) return std::nullopt;
      v = v << 4 | static_cast<std::uint64_t>(*d);
    }
    return v;
  };
  auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  Guid g;
  g.Data1 = static_cast<std::uint32_t>(*d1);
  g.Data2 = static_cast<std::uint16_t>(*d2);
  g.Data3 = static_cast<std::uint16_t>(*d3);
  // Starts of the byte pairs; 21 to 24 skips the dash at 23.
  static constexpr std::size_t kAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 8; ++i) {
    auto b = hex(kAt[i], 2);
    if (!b) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(*b);
  }
  return g;
}

std::string Guid::String() const {
  // A doubled brace prints one literal brace. Zero padding keeps the length at 38: Data1 of 0x1F
  // prints as 0000001F.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", Data1, Data2, Data3,
                     Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

}  // namespace veq::platform
