// The bait sync: makes the planted baits match the chosen ones for the protected person in one
// state update (take away, move, check and repair, plant, wait), and the canary-token switch.
//   auto said = install::SyncBaits(cfg);   // words for the person, or the joined failures
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"

namespace veq::install {

// What one sync pass did.
struct planting {
  int created = 0;
  int removed = 0;
  int moved = 0;
  int n = 0;
  std::vector<std::string> errs;
  std::vector<std::string> notes;
  std::vector<std::string> waiting;
  std::string waitWhy;
};

// The pass itself: changes only the state given and the person's folders.
planting syncBaitsIn(config::State& state, const config::Config& settings, const config::Secrets& secrets);
// The summary for the person; name is the protected person's.
std::string words(const planting& pl, std::string_view name);
std::string waitingWords(const std::vector<std::string>& names, std::string_view why);
// One state update running the pass: the words, or the failures joined by "; ".
Result<std::string> plantBaits(const config::Config& settings, const config::Secrets& secrets);
// plantBaits with the saved secrets (none when they can't be read).
Result<std::string> SyncBaits(const config::Config& settings);
// Whether the saved state holds a bait that is not retired.
bool anyPlanted();

// "custom-" and 8 hexadecimal digits of SHA-1 of the cleaned, lower-cased path.
std::string CustomID(std::string_view path);

// Asks for the canary tokens not made yet and saves them; the count made and the failures.
struct TokensMade {
  int made = 0;
  Status err;
};
TokensMade MakeCanaryTokens(config::Config& settings, config::Secrets& secrets, std::string_view email);

}  // namespace veq::install
