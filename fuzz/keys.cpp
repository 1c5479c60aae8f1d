// Bytes from a console: the key decoder must never crash, and cutting the bytes anywhere must give
// the same keys, with no key coming from a sequence that is not complete yet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ui/keys.h"

namespace {

std::vector<veq::ui::Key> decode(std::string_view a, std::string_view b, std::vector<veq::ui::Key>* afterA) {
  veq::ui::KeyDecoder d;
  auto keys = d.Feed(a);
  if (afterA) *afterA = keys;
  for (auto& k : d.Feed(b)) keys.push_back(k);
  for (auto& k : d.Flush()) keys.push_back(k);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = decode(bytes, "", nullptr);
  const std::size_t step = size > 16 ? size / 16 : 1;  // cuts spread over the input
  for (std::size_t cut = 0; cut <= size; cut += step) {
    std::vector<veq::ui::Key> first;
    const auto split = decode(bytes.substr(0, cut), bytes.substr(cut), &first);
    if (split != whole) std::abort();
    // What the first part gave is a beginning of what the whole gives.
    if (first.size() > whole.size()) std::abort();
    for (std::size_t i = 0; i < first.size(); i++)
      if (!(first[i] == whole[i])) std::abort();
  }
  return 0;
}
