// config.json as the service reads it.
#include "base/jsonx.h"
#include "config/fields.h"
#include "config/config.h"
#include "fuzz/machine.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto text = fuzz::Text(data, size);
  // Any answer will do; only crashes and sanitizer reports count.
  config::Config record;
  (void)jsonx::Unmarshal(text, record);
  if (fuzz::ThroughFile(text)) {
    fuzz::UseTempMachine();
    fuzz::Put(paths::ConfigFile(), text);
    (void)config::LoadConfig();
  }
  return 0;
}
