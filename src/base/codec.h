// Text codecs with one home: Base64, hexadecimal digits, whole-text numbers, IP address text and
// Windows command lines.
//
//   auto bytes = codec::Base64Decode(text);            // Result<std::string>
//   auto port = codec::ParseNumber<std::uint16_t>(s);  // std::optional<std::uint16_t>
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::codec {

// ---- Base64 ----

enum class Base64Form {
  kStd,     // standard alphabet, "=" padding
  kRaw,     // standard alphabet, no padding
  kURLRaw,  // "-" and "_" for "+" and "/", no padding
};

std::string Base64Encode(std::string_view bytes, Base64Form form = Base64Form::kStd);
// Strict: only the form's alphabet, padding exactly as the form has it, no white space. The error
// (kInvalidData) names the offset of the first byte that does not fit.
Result<std::string> Base64Decode(std::string_view text, Base64Form form = Base64Form::kStd);

// ---- hexadecimal ----

// Bytes to hexadecimal text is str::HexEncode (base/strings.h).
// The value of one hexadecimal digit of either case; nullopt for any other byte.
std::optional<int> HexDigit(char c);

// ---- numbers ----

// The whole text as a number in the base: digits only (a leading "-" for signed types), no
// blanks, no "+" or "0x"; nullopt when anything is left over or the value does not fit.
template <std::integral T>
std::optional<T> ParseNumber(std::string_view s, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- IP addresses ----

// Dotted decimal, four parts of 0 to 255. A part with a leading zero ("010") is refused: some
// readers take it as octal, so the same text would name two addresses.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s);
// Colon-hexadecimal with at most one "::" and an optional dotted IPv4 tail; no brackets, no zone.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s);

// ---- Windows command lines ----

// One argument of a command line and the text after it.
struct CommandArg {
  std::string value;
  std::string_view rest;
};

// The next argument after blanks and tabs, read the way Windows programs read theirs: quotes
// group and are dropped, "" inside quotes is a quote, 2n backslashes before a quote give n and
// the quote acts, 2n+1 give n and a literal quote, other backslashes stay. nullopt at the end.
std::optional<CommandArg> NextCommandArg(std::string_view text);
// The text after the program name, blanks skipped. The program name ends at the next blank or
// tab, or at the closing quote when it starts with one; backslashes in it are plain.
std::string_view CommandLineArgs(std::string_view commandLine);
// Up to `most` arguments of a text by repeated NextCommandArg.
std::vector<std::string> SplitCommandArgs(std::string_view text, std::size_t most = SIZE_MAX);
// Every argument of a command line, the program name first.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
// One argument quoted so that NextCommandArg gives it back: "" for an empty one; wrapped in
// quotes when it holds a blank or a tab; a quote inside escaped with a backslash and the
// backslashes right before it doubled; when wrapped, backslashes at its end doubled.
std::string QuoteCommandArg(std::string_view arg);

}  // namespace veq::codec
