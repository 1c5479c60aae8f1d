// Moving a fake browser profile out of the way when the real browser adopts, takes over or is
// about to number a new profile into its folder.
#include <fmt/format.h>

#include "base/strings.h"
#include "baits/availability.h"
#include "baits/names.h"
#include "baits/persona.h"
#include "service/upkeep.h"

namespace veq::service {

namespace {

std::string currentFolder(const baits::Spec& entry, const config::UserInfo& person) {
  return entry.profilesFile() == "profiles.ini" ? baits::firefoxFolder(entry.ID, person)
                                                : baits::ProfileFolder(entry.ID, person);
}

}  // namespace

MoveList profilesToMove(const config::Config& settings, const config::State& state) {
  MoveList out;
  const config::UserInfo& person = settings.User;
  for (const auto& [id, bait] : state.Baits) {
    if (bait.Status == baits::kStatusRetired) continue;
    if (!bait.Owner.empty() && !str::EqualFold(bait.Owner, person.SID)) continue;  // another account's
    auto entry = baits::SpecByID(settings, id);
    if (!entry || !entry->Inside) continue;
    if (baits::Adopted(*entry, person) || baits::TakenOver(*entry, person))
      out[id] = std::string(kMoveAdopted);
    else if (baits::Crowded(*entry, person))
      out[id] = std::string(kMoveCrowded);
  }
  return out;
}

bool Upkeep::moveCrowdedProfiles(const config::Config& fallback) {
  std::lock_guard one(moveMu);
  auto cfg = settings();
  if (!cfg) cfg = fallback;
  auto st = config::LoadState();
  if (!st) return false;
  return moveProfiles(profilesToMove(*cfg, *st));
}

bool Upkeep::moveProfiles(const MoveList& list) {
  if (list.empty()) return false;
  auto loaded = config::LoadConfig();
  if (!loaded) {
    logf(fmt::format("moving fake profiles out of the browsers' way: {}", loaded.error().message()));
    return false;
  }
  config::Config& cfg = *loaded;
  config::UserInfo& person = cfg.User;
  std::map<std::string, std::string> moved;  // id -> the folder it had
  for (const auto& [id, reason] : list) {
    auto entry = baits::SpecByID(cfg, id);
    if (!entry || !entry->Inside) continue;
    std::string old = currentFolder(*entry, person);
    std::string fresh = baits::FreeProfile(*entry, person);
    if (str::EqualFold(fresh, old)) continue;
    moved[id] = old;
    person.Embedded[id] = fresh;
  }
  if (moved.empty()) return false;
  if (auto s = config::SaveConfig(cfg); !s) {
    logf(fmt::format("moving fake profiles out of the browsers' way: {}", s.error().message()));
    return false;
  }
  // Our own guards must not hold a fake file we are about to delete.
  releaseGuards();
  (void)config::UpdateState([&](config::State& st) -> Status {  // each step is logged below
    baits::Gen gen = baits::GenFromPersona(st.Persona);
    for (const auto& [id, old] : moved) {
      auto it = st.Baits.find(id);
      auto entry = baits::SpecByID(cfg, id);
      if (it == st.Baits.end() || it->second.Status == baits::kStatusRetired || !entry) continue;
      config::BaitState& rec = it->second;
      const std::string fresh = person.Embedded[id];
      // What stays behind is kept on record, never left untracked in the browser's folder.
      std::vector<config::BaitFile> leftFiles;
      std::vector<std::string> leftDirs;
      if (auto s = baits::Remove(rec, person, o.removeWaits); !s) {
        logf(fmt::format("moving the fake {}: taking away {}: {} (it stays for now)", rec.Name, old, s.error().message()));
        leftFiles = rec.Files;
        leftDirs = rec.CreatedDirs;
      }
      auto made = baits::Create(*entry, person, gen);
      if (made.Err) logf(fmt::format("moving the fake {} to {}: {}", rec.Name, fresh, made.Err->message()));
      if (!made.Bait.Files.empty()) {
        config::BaitState next = std::move(made.Bait);
        if (next.Owner.empty()) next.Owner = rec.Owner;
        next.Files.insert(next.Files.end(), leftFiles.begin(), leftFiles.end());
        next.CreatedDirs.insert(next.CreatedDirs.end(), leftDirs.begin(), leftDirs.end());
        rec = std::move(next);
      }
      logf(fmt::format("{} ({}): moved the fake {} to {}", old, list.at(id), rec.Name, fresh));
    }
    return {};
  });
  if (auto s = reload(); !s) logf(fmt::format("reload after moving fake profiles: {}", s.error().message()));
  return true;
}

bool Upkeep::tookProfile(const std::string& path, const config::State* state) {
  auto cfg = settings();
  auto id = o.isBait ? o.isBait(path) : std::nullopt;
  if (!id || !cfg || !state || !state->Baits.contains(*id)) return false;
  auto entry = baits::SpecByID(*cfg, *id);
  if (!entry || !entry->Inside) return false;
  return baits::Adopted(*entry, cfg->User) || baits::TakenOver(*entry, cfg->User);
}

}  // namespace veq::service
