// Fuzz target: a line a miner sends to the fake pool, read as its login.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "minertrap/trap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = veq::minertrap::ParseMessage(line);
  if (!m) return 0;
  // Every text kept from the miner is cleaned and bounded.
  if (m->L.Wallet.size() > 200 + 4 + 3 || m->L.Agent.size() > 300 + 4 + 3 || m->L.Algo.size() > 16) __builtin_trap();
  if (m->ID && line.find(*m->ID) == std::string_view::npos) __builtin_trap();  // the id is the text as sent
  return 0;
}
