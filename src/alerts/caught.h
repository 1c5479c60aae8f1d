// The catch an autopsy starts from, as the engine hands it on: shared by the engine's case and
// the autopsy's, so that the one is handed to the other whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timex.h"
#include "procinfo/procinfo.h"

namespace veq::alerts {

// What the engine knows of a catch that an autopsy of it starts from: the alert, the caught
// program and its family, when it reached a bait, and what it was sending.
struct Caught {
  std::string AlertID{};
  bool Test = false;
  std::uint32_t PID = 0;
  std::string Image{};
  std::vector<std::uint32_t> Tree{};
  std::vector<std::uint32_t> Frozen{};
  veq::Time BaitAt{};
  std::string Wallet{};
  std::string WalletNote{};
  std::vector<procinfo::Conn> Conns{};
  bool Blocked = false;
  std::string HijackedName{};  // the app the caught code ran inside, when the engine knows its name
};

}  // namespace veq::alerts
