// Randomness and text encodings for bait content. Every random choice of bait content, names and
// times goes through rint, which draws from the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/strings.h"

namespace veq::baits {

// Alphabets for random text; each character is picked uniformly.
inline constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::string_view kURLSafe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
inline constexpr std::string_view kBase64Set = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
inline constexpr std::string_view kBase32Capitals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// A uniform random integer in [0, n); n is always positive.
std::int64_t rint(std::int64_t n);
// n characters of the alphabet; empty for n <= 0.
std::string randAlnum(std::int64_t n, std::string_view alphabet);
// One element of the list.
std::string pick(std::span<const std::string_view> list);
std::string pick(const std::vector<std::string>& list);
// n random bytes.
std::string randBytes(std::size_t n);

// Short names for the encodings bait text is full of; the codecs live in base.
inline std::string Base64(std::string_view bytes) { return codec::Base64Encode(bytes); }
inline std::string Base64Raw(std::string_view bytes) { return codec::Base64Encode(bytes, codec::Base64Form::kRaw); }
inline std::string Base64RawURL(std::string_view bytes) {
  return codec::Base64Encode(bytes, codec::Base64Form::kURLRaw);
}
inline std::string Hex(std::string_view bytes) { return str::HexEncode(bytes); }

}  // namespace veq::baits
