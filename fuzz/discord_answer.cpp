// Fuzz target: Discord's answer to a webhook deletion: the status picks the branch, the body and
// the Retry-After header come from outside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "takedown/takedown.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const int kStatuses[] = {200, 204, 302, 400, 401, 404, 429, 503};
  veq::platform::HttpResponse resp;
  resp.Status = kStatuses[data[0] % 8];
  resp.StatusText = std::to_string(resp.Status);
  const std::size_t header = data[1] % 16;
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  resp.Headers.emplace_back("Retry-After", rest.substr(0, std::min(header, rest.size())));
  resp.Body = rest.substr(std::min(header, rest.size()));
  auto out = veq::takedown::OutcomeOf(resp);
  (void)veq::takedown::waitWords(out.Wait);
  return 0;
}
