// A security identifier as its canonical text, "S-1-<authority>-<sub>-...", with revision 1,
// an authority and 0 to 15 sub-authorities, each a decimal number that fits 32 bits. The only
// ways to get one are a checked parse of text and, for the accounts Windows builds in, a
// constant checked when it is compiled:
//   auto sid = Sid::Parse(json.value("sid", ""));        // Result<Sid>: codes::kInvalidSid if not one
//   inline constexpr Sid kLocalSystemSid = Sid::WellKnown("S-1-5-18");
// Parsing keeps the upper-case "S-1-" that Windows writes (a lower-case "s" is not a SID) and
// drops leading zeros, so two SIDs are equal exactly when their texts are. A default Sid is empty:
// it names nobody and only stands where a caller must say "no account".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

namespace detail {

// The longest canonical SID: "S-1-" + a 10-digit authority + 15 times "-" and 10 digits.
inline constexpr std::size_t kMaxSidText = 4 + 10 + 15 * 11;

struct SidText {
  std::array<char, kMaxSidText> text{};
  std::size_t size = 0;
  bool ok = false;
};

// The canonical text of `text`, or ok == false when it is not a SID.
constexpr SidText CanonicalSid(std::string_view text) {
  SidText out;
  if (text.size() < 4 || text.substr(0, 4) != "S-1-") return out;
  auto put = [&out](char c) { out.text[out.size++] = c; };
  for (char c : std::string_view("S-1")) put(c);
  std::size_t parts = 0;  // authority and sub-authorities
  std::size_t i = 4;
  while (true) {
    std::size_t start = i;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (i - start == 10) return out;  // no part is longer than 4294967295
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 0xFFFFFFFFu) return out;
    if (++parts > 16) return out;
    char digits[10] = {};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    put('-');
    while (n > 0) put(digits[--n]);
    if (i == text.size()) break;
    if (text[i] != '-') return out;
    ++i;
  }
  out.ok = true;
  return out;
}

// Not constexpr: a well-known SID that is not one stops the compile here.
inline void NotACanonicalSid() {}

}  // namespace detail

class Sid {
 public:
  constexpr Sid() = default;

  // codes::kInvalidSid for anything but a SID's text.
  static Result<Sid> Parse(std::string_view text);

  // A SID spelt out in the source, canonical as written; anything else fails to compile.
  static consteval Sid WellKnown(std::string_view text) {
    detail::SidText t = detail::CanonicalSid(text);
    if (!t.ok || std::string_view(t.text.data(), t.size) != text) detail::NotACanonicalSid();
    return Sid(t);
  }

  constexpr std::string_view view() const { return {text_.data(), size_}; }
  std::string str() const { return std::string(view()); }
  constexpr bool empty() const { return size_ == 0; }

  friend constexpr bool operator==(const Sid& a, const Sid& b) { return a.view() == b.view(); }
  friend constexpr auto operator<=>(const Sid& a, const Sid& b) { return a.view() <=> b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const Sid& s);

 private:
  constexpr explicit Sid(const detail::SidText& t) : text_(t.text), size_(static_cast<std::uint8_t>(t.size)) {}

  std::array<char, detail::kMaxSidText> text_{};
  std::uint8_t size_ = 0;
};

}  // namespace veq::platform

template <>
struct std::hash<veq::platform::Sid> {
  std::size_t operator()(const veq::platform::Sid& s) const noexcept { return std::hash<std::string_view>{}(s.view()); }
};
