#include "baits/random.h"

#include "platform/random.h"

namespace veq::baits {

std::int64_t rint(std::int64_t n) {
  if (n <= 1) return 0;
  return static_cast<std::int64_t>(platform::RandomBelow(static_cast<std::uint64_t>(n)));
}

std::string randAlnum(std::int64_t n, std::string_view alphabet) {
  std::string out;
  if (n <= 0 || alphabet.empty()) return out;
  out.reserve(static_cast<std::size_t>(n));
  auto size = static_cast<std::int64_t>(alphabet.size());
  for (std::int64_t i = 0; i < n; ++i) out.push_back(alphabet[static_cast<std::size_t>(rint(size))]);
  return out;
}

std::string pick(std::span<const std::string_view> list) {
  if (list.empty()) return {};
  return std::string(list[static_cast<std::size_t>(rint(static_cast<std::int64_t>(list.size())))]);
}

std::string pick(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  return list[static_cast<std::size_t>(rint(static_cast<std::int64_t>(list.size())))];
}

std::string randBytes(std::size_t n) { return platform::RandomBytes(n); }

namespace {

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64(std::string_view bytes) { return Encode64(bytes, kStd, true); }
std::string Base64Raw(std::string_view bytes) { return Encode64(bytes, kStd, false); }
std::string Base64RawURL(std::string_view bytes) { return Encode64(bytes, kURL, false); }

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

}  // namespace veq::baits
