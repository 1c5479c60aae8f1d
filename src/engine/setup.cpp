// What the last Configure set, and the answers the decisions read from it.
#include "engine/setup.h"

#include "engine/internal.h"
#include "paths/paths.h"

namespace veq::engine {

std::shared_ptr<const config::Config> Setup::Settings() {
  std::lock_guard lock(mu_);
  return cfg;
}

std::shared_ptr<const classify::Classifier> Setup::Judge() {
  std::lock_guard lock(mu_);
  return classifier;
}

// The key is made before the lock is taken, so the lock covers only the lookup. An index not yet
// set and a path missing from it give the same empty answer.
std::optional<std::string> Setup::BaitOf(std::string_view path) {
  std::string key = paths::Key(path);
  std::lock_guard lock(mu_);
  if (!index) return std::nullopt;
  auto it = index->find(key);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

const std::vector<baits::Spec>& Setup::Entries() { return catalog_ != nullptr ? *catalog_ : baits::Catalog(); }

std::optional<baits::Spec> Setup::EntryOf(const std::string& baitID) {
  for (const auto& e : Entries()) {
    if (e.ID == baitID) return e;
  }
  return std::nullopt;
}

// An id the catalog lacks comes back with only its ID filled in. Settings and BaitOf each take the
// lock for themselves, so a caller must not hold it here.
classify::Bait Setup::BaitRef(const std::string& baitID) {
  classify::Bait b;
  b.ID = baitID;
  auto found = EntryOf(baitID);
  if (!found) return b;
  const baits::Spec& entry = *found;
  b.OwnerExes = entry.OwnerExes;
  b.OwnerSigner = entry.Signer;
  b.SharedSDK = entry.SharedSDK;
  auto c = Settings();
  if (c) b.OwnerDirs = engine::OwnerDirs(entry, c->User);
  if (entry.Inside) {
    config::UserInfo person = c ? c->User : config::UserInfo{};
    std::string profiles = ProfilesIndex(entry, person);
    // When the profiles index is itself an audited bait file, the profile counts as unadopted
    // without asking Adopted.
    bool adopted = !profiles.empty() && BaitOf(profiles) ? false : Adopted(entry, person);
    b.Unadopted = !adopted;
  }
  return b;
}

bool Setup::Touchable(std::uint32_t pid, const std::string& image) {
  if (pid == 0 || pid == 4 || pid == selfPID_) return false;
  auto c = Judge();
  // With no classifier set yet, only the pids refused above are untouchable.
  if (!c) return true;
  return !c->ProtectedProcess(image);
}

}  // namespace veq::engine
