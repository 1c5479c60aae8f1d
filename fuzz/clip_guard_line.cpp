// A line of the clipboard guard helper, as the service reads it: a line that decodes must
// encode and decode again to the same line.
#include <cstdlib>

#include "base/jsonx.h"
#include "clipbait/clipbait.h"
#include "fuzz/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  clipbait::HelperLine line;
  if (!jsonx::Unmarshal(fuzz::Text(data, size), line)) return 0;
  const std::string once = jsonx::Marshal(line);
  clipbait::HelperLine again;
  if (!jsonx::Unmarshal(once, again) || jsonx::Marshal(again) != once) std::abort();
  return 0;
}
