// Fuzz target: a downloaded block list through the list parser, and its hashes into a block set.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "razariraz/blocklist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = veq::razariraz::ParseList(veq::razariraz::TextReader(text), 1000);
  if (!list) return 0;
  std::vector<veq::razariraz::ListReader> readers;
  readers.push_back(veq::razariraz::hashReader(list->Hashes, 1));
  auto set = veq::razariraz::merge(std::move(readers));
  (void)set.Lookup(text.substr(0, 300));
  return 0;
}
