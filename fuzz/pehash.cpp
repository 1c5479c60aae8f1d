// Program files from anywhere: the digest must never read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pehash/pehash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)veq::pehash::Digest(bytes);
  (void)veq::pehash::ProgramDigest(bytes);
  return 0;
}
