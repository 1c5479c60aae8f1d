// What the last Configure set: the settings, the classifier, the bait index, names and owners,
// and the bait catalog. The records are guarded by the engine's lock; the methods take it
// themselves, so they are called without it.
//
//   Setup setup(mu, selfPID);
//   auto c = setup.Judge();               // the classifier of the moment, used after the lock
//   auto id = setup.BaitOf(path);         // the bait of an audited file
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"
#include "baits/plant.h"
#include "classify/classify.h"
#include "config/config.h"
#include "engine/lock.h"

namespace veq::engine {

class Setup {
 public:
  // mu is the engine's lock and must outlive the setup.
  Setup(OwnedMutex& mu, std::uint32_t selfPID) : mu_(mu), selfPID_(selfPID) {}

  // The settings and classifier of the moment, to use after the lock is let go.
  std::shared_ptr<const config::Config> Settings();
  std::shared_ptr<const classify::Classifier> Judge();
  // The bait id of an audited file of a bait that is not retired.
  std::optional<std::string> BaitOf(std::string_view path);
  // The catalog in use (the built-in one unless a test gave its own) and one entry of it.
  const std::vector<baits::Spec>& Entries();
  std::optional<baits::Spec> EntryOf(const std::string& baitID);
  // The bait as the classifier sees it: its owner app, signer and folders, and whether adopted.
  classify::Bait BaitRef(const std::string& baitID);
  // Neither the system, this program, nor a process the classifier calls protected.
  bool Touchable(std::uint32_t pid, const std::string& image);
  // A catalog of the test's own instead of the built-in one; set before events flow.
  void UseCatalogForTesting(const std::vector<baits::Spec>* catalog) { catalog_ = catalog; }

  // ---- the records, under the engine's lock ----
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const classify::Classifier> classifier;
  std::optional<baits::BaitIndex> index;
  std::map<std::string, std::string> baitNames;
  std::map<std::string, std::string> baitOwners;

 private:
  OwnedMutex& mu_;
  std::uint32_t selfPID_;
  const std::vector<baits::Spec>* catalog_ = nullptr;
};

}  // namespace veq::engine
