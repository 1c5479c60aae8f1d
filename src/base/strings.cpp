/*
 * Text helpers over UTF-8 held in byte strings, with no state between calls. The prefix and suffix
 * tests go through EqualFold, which compares plain ASCII in place and otherwise builds two
 * FoldCase copies; ContainsFold folds both sides every time. TrimSpace and Fields decode whole
 * characters to find white space, while Trim, Split and ReplaceAll work on bytes. Both trims
 * return views into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <algorithm>

#include "base/utf.h"

namespace veq::str {
namespace {
// Changes ASCII letters alone, whatever the locale, so the bytes of longer UTF-8 characters pass
// through intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool spaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The length of the white-space character (Unicode White_Space) at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto d = utf::DecodeRune(s, i);
  // A replacement rune of size 1 stands for an invalid byte; a replacement character really
  // present in the text takes more bytes.
  if (d.rune == utf::kReplacement && d.size == 1) return 0;
  return spaceRune(d.rune) ? d.size : 0;
}

// The length of the white-space character that ends just before s[end], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // No white-space character is longer than 3 bytes in UTF-8. The size must equal n exactly: for "
  // x", n = 2 finds a blank of size 1, which doesn't reach the end, so nothing is trimmed. NBSP
  // (C2 A0) fails at n = 1 and matches at n = 2.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Latin-1 Supplement and Latin Extended-A, Greek and Cyrillic capitals.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r == 0x178) return 0xFF;  // Ÿ: its small letter lives in Latin-1
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    // Capital and small letter are neighbours here. In these two ranges the capital is odd (0x139
    // becomes 0x13A, 0x13A stays); elsewhere it is even (0x100 becomes 0x101).
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = upper(c);
  return out;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(lower(static_cast<char>(c)));
      ++i;
      continue;
    }
    auto d = utf::DecodeRune(s, i);
    if (d.rune == utf::kReplacement && d.size == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      utf::AppendRune(out, foldRune(d.rune));
    }
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    bool ascii = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (static_cast<unsigned char>(a[i]) >= 0x80 || static_cast<unsigned char>(b[i]) >= 0x80) {
        ascii = false;
        break;
      }
      // Up to here both sides were ASCII and equal, so a difference settles the answer even if
      // other characters follow.
      if (lower(a[i]) != lower(b[i])) return false;
    }
    if (ascii) return true;
  }
  return FoldCase(a) == FoldCase(b);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  // The size test comes first: without it the subtraction would wrap around.
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

bool ContainsFold(std::string_view s, std::string_view part) {
  return FoldCase(s).find(FoldCase(part)) != std::string::npos;
}

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    std::size_t n = spaceAt(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  for (;;) {
    std::size_t n = spaceBefore(s, s.size());
    if (!n) break;
    s.remove_suffix(n);
  }
  return s;
}

// The cutset is a set of bytes, not a string to strip: "abcba" with "ab" leaves "c".
std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and empty text gives one empty piece. With an
// empty separator each byte is a piece, and empty text gives none.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      std::size_t n = spaceAt(s, i);
      if (!n) break;
      i += n;
    }
    std::size_t start = i;
    while (i < s.size() && !spaceAt(s, i)) i += utf::DecodeRune(s, i).size;
    // Trailing white space leaves start at the end of s, and no empty field is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty match would never move start forward, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Goes on after the match, so inserted text is never searched: "aaa" with "aa" to "b" gives
    // "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up don't become negative indexes; 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace veq::str
