/*
 * Turns strings and durations into readable text. Quote walks its input rune by rune and escapes
 * what cannot be shown as it is, while FormatDuration picks units by size and uses fraction for
 * the decimals.
 */
#include "base/fmtx.h"

#include <fmt/format.h>

#include "base/utf.h"

namespace veq {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::DecodeRune(s, i);
    // The size tells a byte that does not decode from a genuine U+FFFD in the text, which takes
    // three bytes in UTF-8 and goes on to the switch.
    if (d.rune == utf::kReplacement && d.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (utf::IsPrint(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

namespace {
// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac) {
    // Padding to prec digits keeps the leading zeros: 1050 with prec 3 leaves 50, which becomes
    // "050" and then "05", giving "1.05".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest 64-bit value directly would overflow, so one is added before the
  // negation and again after the conversion.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "µs";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1000000000ULL;
    std::uint64_t frac = u % 1000000000ULL;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and remainder are joined in nanoseconds so that one call formats both: 3661.5
    // seconds give h = 1, m = 1, s = 1 and the text "1h1m1.5s".
    std::string sec = fraction(s * 1000000000ULL + frac, 9) + "s";
    if (h) {
      // Once there are hours the minutes are written even when zero, as in "1h0m0s".
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace veq
