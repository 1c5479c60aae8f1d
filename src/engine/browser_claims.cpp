// The instant road's claims on what it suspends for a read through a browser.
#include "engine/engine.h"
#include "engine/internal.h"

namespace veq::engine {

void Engine::ClaimAll(const std::vector<std::uint32_t>& pids) {
  for (auto pid : pids) claims_.Claim(pid);
}

std::uint32_t Engine::HostSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids) {
  auto id = setup_.BaitOf(baitPath);
  return id ? browsers_.HostSuspect(*id, pids) : 0;
}

}  // namespace veq::engine
