// whats-new.json as the app and the service read it: damaged bytes count as all seen.
#include "fuzz/machine.h"
#include "paths/paths.h"
#include "whatsnew/whatsnew.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  fuzz::UseTempMachine();
  fuzz::Put(paths::WhatsNewFile(), fuzz::Text(data, size));
  (void)whatsnew::LoadAt(paths::WhatsNewFile());
  return 0;
}
