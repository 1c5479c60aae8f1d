// UTF-8 / UTF-16 conversion and code-point helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veq::utf {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns the code point and its length in bytes.
// An invalid byte decodes as kReplacement with length 1.
struct Decoded {
  char32_t rune;
  std::size_t size;
};
Decoded DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, char32_t r);
bool Valid(std::string_view s);
// The text with each run of invalid bytes turned into one U+FFFD.
std::string ToValid(std::string_view s);

// Invalid UTF-8 turns into U+FFFD; unpaired surrogates likewise.
std::u16string ToUtf16(std::string_view s);
std::string FromUtf16(std::u16string_view s);
// From little-endian UTF-16 bytes (an odd trailing byte is dropped).
std::string FromUtf16LE(std::string_view bytes);
std::string ToUtf16LE(std::string_view s);
// Appends the little-endian UTF-16 bytes of s to out, as ToUtf16LE would give them.
void AppendUtf16LE(std::string& out, std::string_view s);

// Unicode character classes used for display cleaning.
bool IsPrint(char32_t r);    // graphic characters and the plain space
bool IsControl(char32_t r);  // C0, DEL, C1
bool IsFormat(char32_t r);   // Cf: bidi controls, zero-width characters, BOM, ...

}  // namespace veq::utf
