/*
 * Converts text between UTF-8 and UTF-16 and sorts code points into classes. Reading UTF-8 rests
 * on DecodeRune, apart from a shortcut for ASCII, and writing it on AppendRune. Malformed input
 * never stops a conversion: it turns into U+FFFD and the scan goes on. The functions share no
 * state.
 */
#include "base/utf.h"

namespace veq::utf {

// The caller must pass i below s.size(), as the first byte is read unchecked. The returned size is
// at least 1, so loops that add it always advance.
Decoded DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t r, min;
  // C0 and C1 could only begin overlong forms, and bytes above F4 only values past U+10FFFF. They
  // fall to the last branch, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + n > s.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh and
    // may start a valid character.
    if ((cc & 0xC0) != 0x80) return {kReplacement, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
    r = (r << 6) | (cc & 0x3F);
  }
  // The lead byte alone does not rule out everything: E0 80 80 is an overlong zero, and ED A0 80
  // would be the surrogate D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacement, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Values that have no UTF-8 form are replaced, so what is appended is always well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    // A real U+FFFD in the text takes three bytes; only the size of 1 tells an error from it.
    if (d.rune == kReplacement && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  bool inBad = false;
  for (std::size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kReplacement && d.size == 1) {
      // Only the first bad byte of a run writes a replacement; the next good character ends the
      // run.
      if (!inBad) AppendRune(out, kReplacement);
      inBad = true;
    } else {
      out.append(s.substr(i, d.size));
      inBad = false;
    }
    i += d.size;
  }
  return out;
}

// Each invalid byte gives its own U+FFFD here, unlike ToValid, which merges a run.
std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    i += d.size;
    if (d.rune >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.rune));
    }
  }
  return out;
}

std::string FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate counts only with a low one right after it; the pair is then consumed as one
    // character. Any other surrogate, also a high one at the very end, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendRune(out, c);
  }
  return out;
}

std::string FromUtf16LE(std::string_view bytes) {
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    // The casts keep bytes from 0x80 up from being sign-extended into the other half of the unit.
    return static_cast<unsigned char>(bytes[2 * k]) | (static_cast<unsigned char>(bytes[2 * k + 1]) << 8);
  };
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = unit(i);
    // ASCII skips the surrogate tests and AppendRune; the result is the same.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendRune(out, c);
  }
  return out;
}

void AppendUtf16LE(std::string& out, std::string_view s) {
  // Writes by index into space made beforehand. s must not point into out, since the resize may
  // move its buffer.
  std::size_t at = out.size();
  out.resize(at + 2 * s.size());  // room for one unit a byte: a longer sequence needs fewer
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    if (c < 0x80) {
      ++i;
    } else {
      auto d = DecodeRune(s, i);
      i += d.size;
      r = d.rune;
    }
    // Writes one unit, low byte first, and moves at forward.
    auto unit = [&](char32_t u) {
      out[at++] = static_cast<char>(u & 0xFF);
      out[at++] = static_cast<char>(u >> 8);
    };
    if (r >= 0x10000) {
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      unit(r);
    }
  }
  // Cuts off the room that multi-byte sequences did not use: a three-byte character reserved six
  // bytes and wrote two.
  out.resize(at);
}

std::string ToUtf16LE(std::string_view s) {
  std::string out;
  AppendUtf16LE(out, s);
  return out;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

bool IsFormat(char32_t r) {
  return r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
         r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A) ||
         r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F);
}

bool IsPrint(char32_t r) {
  // Accepted first, as the one separator that counts as printable.
  if (r == ' ') return true;
  if (IsControl(r) || IsFormat(r)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF || r == 0xFFFE || r == 0xFFFF) return false;
  // Separators other than the plain space, and private-use and unassigned planes.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
      r == 0x202F || r == 0x205F || r == 0x3000)
    return false;
  // The private-use area of the basic plane, and planes 15 and 16, which are private use as well.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

}  // namespace veq::utf
