// The named data of a Security-log registry write (4657): "name=value" lines in the input.
#include <map>
#include <string>
#include <string_view>

#include "base/timex.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"

// Builds a field map from the input, has RegistryWrite decode it, and runs an accepted write's
// object through the watch check and the policy-change reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> fields;
  while (!in.empty()) {
    auto end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    // Only the first "=" splits, so "NewValue=a=b" keeps "a=b"; a repeated name keeps its last
    // value.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  if (auto w = veq::defblind::RegistryWrite(veq::Time(), fields)) {
    // Process id 0 must be refused by RegistryWrite, never returned in a write.
    if (w->PID == 0) std::abort();
    (void)veq::defblind::Watched(w->Object);
    (void)veq::defblind::detail::policyChange(w->Object, fields["NewValue"], veq::Time());
  }
  return 0;
}
