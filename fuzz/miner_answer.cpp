// Fuzz target: a DNS message answered by the miner trap, for a small fixed pool list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "minertrap/pools.h"
#include "minertrap/redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    veq::minertrap::SetPools({"pool.example", "xmr.example"});
    return true;
  }();
  (void)ready;
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto a = veq::minertrap::Answer(msg, veq::minertrap::TrapAddr());
  if (!a) return 0;
  // A reply keeps the id and never holds more than the question and one record.
  if (a->Reply.size() < 12 || a->Reply.compare(0, 2, msg.substr(0, 2)) != 0) __builtin_trap();
  if (a->Reply.size() > msg.size() + 16) __builtin_trap();
  return 0;
}
