// The bait sync: makes the planted baits match the chosen ones for the protected person in one
// state update (take away, move, check and repair, plant, wait), and the canary-token switch.
//   auto said = install::SyncBaits(cfg);   // words for the person, or the joined failures
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"
#include "base/error.h"
#include "canary/canary.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "install/options.h"

namespace veq::baits {
class Journal;
}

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

// The pass itself: changes only the state given and the person's folders. With a journal (begun
// in the same update), what is about to be made is named there first.
// progress hears the baits done of the chosen ones.
planting syncBaitsIn(config::State& state, const config::Config& settings, const config::Secrets& secrets,
                     const baits::Journal* journal = nullptr, const ProgressFn& progress = {});
// The summary for the person; name is the protected person's.
std::string words(const planting& pl, std::string_view name);
std::string waitingWords(const std::vector<std::string>& names, std::string_view why);
// One state update running the pass: the words, or the failures joined by "; ".
Result<std::string> plantBaits(const config::Config& settings, const config::Secrets& secrets,
                               const ProgressFn& progress = {});
// plantBaits with the saved secrets (none when they can't be read).
Result<std::string> SyncBaits(const config::Config& settings, const ProgressFn& progress = {});
// The recommended set-up for the person: the default settings with every default bait that fits
// this PC, and the decoy browser those baits call for.
config::Config RecommendedSettings(const config::UserInfo& person);
// Whether the saved state holds a bait that is not retired.
bool anyPlanted();

// "custom-" and 8 hexadecimal digits of SHA-1 of the cleaned, lower-cased path.
std::string CustomID(std::string_view path);

// For an extra-profile entry: keeps its fake profile folder in settings.User.Embedded when it is
// planted and named there, else names a free one. Other entries are left alone.
void placeEmbedded(config::Config& settings, const std::set<std::string>& planted, const baits::Spec& entry);
// Adds the catalog bait to the choice and saves the settings; plants nothing.
Status AddCatalogBait(config::Config& settings, std::string_view id);

// The custom baits for the paths that still can be baits, and a note for each that can't.
struct CustomBaits {
  std::vector<config::BaitConfig> baits;
  std::vector<std::string> notes;
};
CustomBaits customBaits(const std::vector<std::string>& paths, const config::UserInfo& person);

// Fresh names for every catalog bait: saves the settings, takes away the baits whose files would
// now have other names and plants them again. "%d baits renamed".
Result<std::string> RenameBaits(config::Config& settings, const ProgressFn& progress = {});
// Takes the bait (and the baits living inside it) away and plants it again with fresh content.
Result<std::string> ReplantBait(const config::Config& settings, std::string_view id,
                                const ProgressFn& progress = {});

// The manage links of the saved canary tokens, in saved order; none when the secrets can't be read.
std::vector<std::string> CanaryLinks();

// Asks for the canary tokens not made yet and saves them; the count made and the failures.
struct TokensMade {
  int made = 0;
  Status err;
};
TokensMade MakeCanaryTokens(config::Config& settings, config::Secrets& secrets, std::string_view email,
                            const canary::Service& service = {});

}  // namespace veq::install
