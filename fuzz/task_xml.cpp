// A scheduled task's XML as the program that made it wrote it.
#include <string_view>

#include "elevtrap/elevtrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto t = veq::elevtrap::ParseTask(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t) {
    for (const auto& a : t->Actions)
      if (a.Command.empty()) std::abort();  // actions without a command are dropped
  }
  return 0;
}
