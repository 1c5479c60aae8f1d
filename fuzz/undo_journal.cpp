// undo\copies.log as the journal's reader replays it.
#include "fuzz/machine.h"
#include "undo/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto text = fuzz::Text(data, size);
  // Any answer will do; only crashes and sanitizer reports count.
  auto r = undo::detail::replay(text);
  (void)r;
  return 0;
}
