// state.json as the service reads it (a damaged file falls back to its backup copy).
#include "base/jsonx.h"
#include "config/fields.h"
#include "config/state.h"
#include "fuzz/machine.h"
#include "paths/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto text = fuzz::Text(data, size);
  // Any answer will do; only crashes and sanitizer reports count.
  config::State record;
  (void)jsonx::Unmarshal(text, record);
  if (fuzz::ThroughFile(text)) {
    fuzz::UseTempMachine();
    fuzz::Put(paths::StateFile(), text);
    (void)config::LoadState();
  }
  return 0;
}
