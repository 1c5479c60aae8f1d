// A registry write event's object name, value name and new data (separated by NUL bytes in the
// input), as another program's write puts them in the Security log.
#include <string>
#include <string_view>

#include "elevtrap/elevtrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq::elevtrap;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& p : parts) {
    const auto cut = in.find('\0');
    p = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  if (auto hit = FromRegistry(parts[0], parts[1], parts[2])) {
    (void)Ignored(*hit);
    if (!UserHive(hit->Key.substr(0, hit->Key.find('\\'))).Real) std::abort();
  }
  (void)UserHive(parts[0]);
  (void)HijackTop(parts[0]);
  (void)Program(parts[2]);
  (void)InMock(parts[0], parts[1]);
  (void)Runs(parts[0], parts[1], parts[2], parts[0], nullptr);
  return 0;
}
