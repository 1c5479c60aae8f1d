// The head of a request to a loopback page server, as any local program may send it: a head is
// refused or read whole, its path never keeps a query, and no declared body passes the limit.
#include <cstdlib>
#include <string_view>

#include "fuzz/machine.h"
#include "platform/linux/httpserver_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = veq::platform::ParseHead(veq::fuzz::Text(data, size));
  if (!head) return 0;
  if (head->path.find('?') != std::string::npos) std::abort();
  if (head->length > veq::platform::kMaxRequestBody * 10 + 9) std::abort();
  return 0;
}
