// Fuzz target: an evidence folder's about.txt as anyone who can write there may leave it, asked
// whether it tells of a start-up file's content. The first two lines are the path and digest asked
// about; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clientfix/clientfix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] {
    auto n = in.find('\n');
    std::string_view l = in.substr(0, n);
    in.remove_prefix(n == std::string_view::npos ? in.size() : n + 1);
    return l;
  };
  const std::string_view path = line();
  const std::string_view digest = line();
  if (veq::clientfix::AboutNames(in, path, digest) &&
      in.find("File: " + std::string(path)) == std::string_view::npos)
    std::abort();
  return 0;
}
