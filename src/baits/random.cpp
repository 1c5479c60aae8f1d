/*
 * Supplies the random choices behind bait content: rint draws a bounded number, randAlnum and both
 * pick overloads use it as an index, and randBytes hands back raw bytes from the platform.
 */
#include "baits/random.h"

#include "platform/random.h"

namespace veq::baits {

std::int64_t rint(std::int64_t n) {
  // Handled before the cast to unsigned, where -1 would become a huge bound; for n == 1 the answer
  // is 0 without a draw.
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

}  // namespace veq::baits
