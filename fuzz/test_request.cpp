// pending-test.json, the self-test request the service reads.
#include "config/test_request.h"
#include "fuzz/machine.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto text = fuzz::Text(data, size);
  // Any answer will do; only crashes and sanitizer reports count. What decodes encodes again.
  if (auto t = config::DecodePendingTest(text)) (void)config::DecodePendingTest(config::EncodePendingTest(*t));
  if (fuzz::ThroughFile(text)) {
    fuzz::UseTempMachine();
    fuzz::Put(paths::TestFile(), text);
    (void)config::LoadPendingTest();
  }
  return 0;
}
