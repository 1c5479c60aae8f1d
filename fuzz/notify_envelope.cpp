// What the service hands the desktop helper, through the popup's decision.
#include <cstdint>

#include "fuzz/machine.h"
#include "notify/envelope.h"
#include "notify/popup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  fuzz::UseTempMachine();
  auto e = notify::Decode(fuzz::Text(data, size));
  if (!e || !e->Alert) return 0;
  const auto p = notify::Decide(*e->Alert);
  // An answer names this alert only; a release names none.
  for (const auto* args : {&p.yes, &p.no})
    if (!args->empty() && args->front() != "release" && args->back() != e->Alert->ID) std::abort();
  if (p.text.rfind(notify::Details(*e->Alert), 0) != 0) std::abort();
  return 0;
}
