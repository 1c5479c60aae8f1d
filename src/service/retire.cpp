// Retiring a decoy whose real app has arrived, guarded against being used to clear baits away:
// the app must be the genuine one, one retirement a day, and none while the app has it open.
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "baits/availability.h"
#include "classify/classify.h"
#include "service/upkeep.h"

namespace veq::service {

namespace {

using namespace std::chrono_literals;

// Serves both as the span in which an earlier retirement blocks the next and as the span given to
// o.once for the refusal alert.
constexpr auto kRetireWindow = 24h;

}  // namespace

// With settings, the answer of SpecByID stands even when it is empty; ByID is asked only when
// there are no settings.
std::optional<baits::Spec> specOf(const config::Config* settings, std::string_view id) {
  if (settings) return baits::SpecByID(*settings, id);
  auto found = baits::ByID(id);
  if (!found.found) return std::nullopt;
  return found.spec;
}

// Only the process side is lower-cased, so names must already be in lower case: a running
// "Chrome.exe" matches the entry "chrome.exe".
bool anyNamed(const procinfo::Snap& processes, const std::vector<std::string>& names) {
  for (const auto& [pid, e] : processes) {
    std::string base = str::ToLower(procinfo::BaseName(e.Exe));
    for (const auto& n : names)
      if (base == n) return true;
  }
  return false;
}

// Hands out a copy, so the caller can go through it without holding mu.
std::map<std::string, std::string> Upkeep::RetireLater() {
  std::lock_guard lock(mu);
  return retire;
}

// The classifier's owner test: one of the app's program names, where the app installs, and
// signed by its maker when the catalog names one. A program name alone proves nothing.
bool Upkeep::ownerImage(const baits::Spec& entry, const config::UserInfo& owner, const std::string& image) {
  if (image.empty() || entry.OwnerExes.empty()) return false;
  classify::Classifier c;
  c.Env = classify::DefaultEnv();
  classify::Bait b;
  b.ID = entry.ID;
  b.OwnerExes = entry.OwnerExes;
  b.OwnerSigner = entry.Signer;
  b.OwnerDirs = baits::OwnerDirs(entry, owner);
  // Without known install folders the place can't be proved, so the image is refused. The
  // signature is checked last, for images that already passed by name and folder.
  if (b.OwnerDirs.empty() || !c.OwnerCandidate(image, b)) return false;
  return entry.Signer.empty() || baits::signedBy(image, entry.Signer);
}

bool Upkeep::AppRunning(const baits::Spec& entry, const config::UserInfo& owner) {
  if (entry.OwnerExes.empty()) return false;
  auto snap = o.snapshot ? o.snapshot() : procinfo::Snapshot();
  if (!snap || !anyNamed(*snap, entry.OwnerExes)) return false;
  for (const auto& [pid, e] : *snap) {
    // Asks about this one process, so image paths are looked up only for fitting names. A path
    // that can't be had is passed over and the search goes on.
    if (!anyNamed({{pid, e}}, entry.OwnerExes)) continue;
    auto image = o.imagePath ? o.imagePath(pid) : procinfo::ImagePath(pid);
    if (image && ownerImage(entry, owner, *image)) return true;
  }
  return false;
}

// recent is the number of baits retired within the window: 0 allows this one, 1 or more refuses
// it. A refusal also alerts, unless o.once holds the alert back for this bait.
bool Upkeep::MayRetire(int recent, const std::string& baitID, const std::string& baitName) {
  if (recent == 0) return true;
  if ((!o.once || o.once("retire|" + baitID, kRetireWindow)) && o.alert) {
    o.alert({"tamper", "critical", "Kept a decoy that something tried to get retired: " + baitName,
             "A second app in one day looks installed, which would make VEQ remove its fake " + baitName +
                 " data. That's how you'd clear baits out of the way before stealing, so VEQ kept this one. If you "
                 "really installed it, remove the decoy yourself with `veq configure`.",
             {}});
  }
  return false;
}

// Several checks can end the request before anything is retired: a spec marked Inside has profiles
// moved instead, a running owner app puts the request off in retire, and MayRetire can refuse. The
// state loaded here serves these decisions; the change itself is made in UpdateState.
void Upkeep::RetireDecoy(const std::string& baitID, const std::string& reason) {
  auto st = config::LoadState();
  if (!st) return;
  auto cfg = settings();
  const config::UserInfo person = cfg ? cfg->User : config::UserInfo{};
  auto rec = st->Baits.find(baitID);
  const bool known = rec != st->Baits.end();
  if (cfg && known) {
    auto entry = baits::SpecByID(*cfg, baitID);
    if (entry && entry->Inside) {
      (void)moveCrowdedProfiles(*cfg);  // a fake profile is moved, never retired, by this request
      return;
    }
  }
  auto entry = specOf(cfg ? &*cfg : nullptr, baitID);
  if (entry && known && AppRunning(*entry, st->OwnerOf(&rec->second, person))) {
    bool had = false;
    {
      std::lock_guard lock(mu);
      auto it = retire.find(baitID);
      // A repeated request replaces the stored reason but isn't logged again, as long as the
      // earlier reason wasn't empty.
      had = it != retire.end() && !it->second.empty();
      retire[baitID] = reason;
    }
    if (!had) logf(fmt::format("decoy {}: its real app is running with it open; retiring it once the app has closed", baitID));
    return;
  }
  {
    std::lock_guard lock(mu);
    // The app isn't seen running any more, so the request stops waiting, whether the bait is
    // retired below or MayRetire refuses.
    retire.erase(baitID);
  }
  if (!known) return;
  if (!MayRetire(baits::RecentlyRetired(*st, kRetireWindow, now()), baitID, rec->second.Name)) return;
  releaseGuards();
  auto s = config::UpdateState([&](config::State& stored) -> Status {
    auto cur = settings();
    const config::UserInfo who = cur ? cur->User : person;
    // Looked up afresh in the state being updated, since rec belongs to the copy loaded earlier
    // and the bait may have gone since.
    auto it = stored.Baits.find(baitID);
    (void)baits::Retire(stored, baitID, reason, stored.OwnerOf(it == stored.Baits.end() ? nullptr : &it->second, who),
                        now());  // the ids it retired are not needed
    return {};
  });
  if (!s) logf(fmt::format("retire {}: {}", baitID, s.error().message()));
  // Runs whether or not the update worked; either failure is only logged.
  if (auto r = reload(); !r) logf(fmt::format("reload after retiring {}: {}", baitID, r.error().message()));
}

// True only if the path belongs to a bait waiting in retire and every pid's image passes
// ownerImage. One foreign or unreadable image makes it false, and so does an empty pid list.
bool Upkeep::retiringFor(const std::string& path, const std::vector<std::uint32_t>& pids) {
  auto id = o.isBait ? o.isBait(path) : std::nullopt;
  if (!id) return false;
  bool waiting = false;
  {
    std::lock_guard lock(mu);
    waiting = retire.contains(*id);
  }
  auto cfg = settings();
  auto entry = specOf(cfg ? &*cfg : nullptr, *id);
  if (!waiting || !entry || pids.empty()) return false;
  config::UserInfo owner = cfg ? cfg->User : config::UserInfo{};
  // The bait's recorded owner takes the place of the settings' user when the state can be read and
  // knows the bait.
  if (auto st = config::LoadState(); st && st->Baits.contains(*id)) owner = st->OwnerOf(&st->Baits.at(*id), owner);
  for (auto pid : pids) {
    auto image = o.imagePath ? o.imagePath(pid) : procinfo::ImagePath(pid);
    if (!image || !ownerImage(*entry, owner, *image)) return false;
  }
  return true;
}

}  // namespace veq::service
