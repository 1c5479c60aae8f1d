// Moving a fake browser profile out of the way when the real browser adopts, takes over or is
// about to number a new profile into its folder.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "baits/availability.h"
#include "baits/names.h"
#include "baits/persona.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "service/upkeep.h"

namespace veq::service {

namespace {

// The name of the browser's profile list decides the layout: "profiles.ini" means Firefox-style
// folders, anything else goes through ProfileFolder.
std::string currentFolder(const baits::Spec& entry, const config::UserInfo& person) {
  return entry.profilesFile() == "profiles.ini" ? baits::firefoxFolder(entry.ID, person)
                                                : baits::ProfileFolder(entry.ID, person);
}

// A fake profile's files that its entry no longer lists: what a move could not take away.
std::vector<config::BaitFile> leftovers(const config::BaitState& bait, const baits::Spec& entry,
                                        const config::UserInfo& person) {
  // Paths are compared by their paths::Key form. An entry without a Files function lists nothing,
  // so every file on the bait's record then counts as left over.
  std::set<std::string> listed;
  if (entry.Files)
    for (const auto& f : entry.Files(person)) listed.insert(paths::Key(f.Path));
  std::vector<config::BaitFile> out;
  for (const auto& f : bait.Files)
    if (!listed.contains(paths::Key(f.Path))) out.push_back(f);
  return out;
}

// The planted fake profiles of the protected person, with their entries.
template <class Fn>
void eachFakeProfile(const config::Config& settings, const config::State& state, Fn fn) {
  // A bait with no owner counts as the protected person's. fn gets references into the map being
  // walked: it may change a record, as takeLeftovers does, but must not add or erase baits.
  for (const auto& [id, bait] : state.Baits) {
    if (bait.Status == baits::kStatusRetired) continue;
    if (!bait.Owner.empty() && !str::EqualFold(bait.Owner, settings.User.SID)) continue;  // another account's
    auto entry = baits::SpecByID(settings, id);
    if (entry && entry->Inside) fn(id, bait, *entry);
  }
}

}  // namespace

// Each id gets one reason, and adoption or takeover wins over crowding. MoveProfiles prints the
// reason in its log line.
MoveList profilesToMove(const config::Config& settings, const config::State& state) {
  MoveList out;
  const config::UserInfo& person = settings.User;
  eachFakeProfile(settings, state, [&](const std::string& id, const config::BaitState&, const baits::Spec& entry) {
    if (baits::Adopted(entry, person) || baits::TakenOver(entry, person))
      out[id] = std::string(kMoveAdopted);
    else if (baits::Crowded(entry, person))
      out[id] = std::string(kMoveCrowded);
  });
  return out;
}

// One run at a time, under moveMu; `fallback` serves only when there are no current settings.
// Leftovers of earlier moves go first. That step changes only files and folders on the records,
// not the status or owner that profilesToMove reads, so `st` still serves afterwards.
bool Upkeep::moveCrowdedProfiles(const config::Config& fallback) {
  std::lock_guard one(moveMu);
  auto cfg = settings();
  if (!cfg) cfg = fallback;
  auto st = config::LoadState();
  if (!st) return false;
  takeLeftovers(*cfg, *st);
  return MoveProfiles(profilesToMove(*cfg, *st));
}

void Upkeep::takeLeftovers(const config::Config& settings, const config::State& state) {
  // A first look at the loaded state, so that guards are not released and the state is not
  // rewritten when nothing is left over.
  bool any = false;
  eachFakeProfile(settings, state, [&](const std::string&, const config::BaitState& b, const baits::Spec& entry) {
    any = any || !leftovers(b, entry, settings.User).empty();
  });
  if (!any) return;
  releaseGuards();
  (void)config::UpdateState([&](config::State& st) -> Status {  // what stays is logged and kept on record
    eachFakeProfile(settings, st, [&](const std::string& id, const config::BaitState& stored, const baits::Spec& entry) {
      // Worked out again from the state being updated. It is a copy, so it stays valid while rec,
      // the same record as `stored`, changes below.
      auto left = leftovers(stored, entry, settings.User);
      if (left.empty()) return;
      auto& rec = st.Baits.at(id);
      std::set<std::string> leftKeys;
      for (const auto& f : left) leftKeys.insert(paths::Key(f.Path));
      // Remove gets a cut-down copy of the record, so the files still listed are out of its reach.
      // With P1\a left over and P2\b listed, and both folders on record, `old` keeps P1\a and P1
      // but loses P2.
      config::BaitState old = rec;
      old.Files = left;
      // The folders made for the files that stay are kept.
      std::erase_if(old.CreatedDirs, [&](const std::string& dir) {
        for (const auto& f : rec.Files)
          if (!leftKeys.contains(paths::Key(f.Path)) && paths::Under(f.Path, dir)) return true;
        return false;
      });
      std::erase_if(rec.Files, [&](const config::BaitFile& f) { return leftKeys.contains(paths::Key(f.Path)); });
      if (auto s = baits::Remove(old, settings.User, removeWaits()); !s) {
        logf(fmt::format("taking away the rest of the moved fake {}: {} (it stays for now)", rec.Name, s.error().message()));
        // Whatever `old` still lists goes back on the record, where leftovers() finds it again on
        // a later run.
        rec.Files.insert(rec.Files.end(), old.Files.begin(), old.Files.end());
        return;
      }
      // A folder leaves the record only if it was handed to Remove and is really gone; one that
      // still exists stays tracked.
      std::erase_if(rec.CreatedDirs, [&](const std::string& dir) {
        return std::ranges::find(old.CreatedDirs, dir) != old.CreatedDirs.end() && !platform::Exists(dir);
      });
    });
    return {};
  });
  // Runs even if the state update failed, because the guards were released above.
  if (auto s = reload(); !s) logf(fmt::format("reload after taking away moved fake files: {}", s.error().message()));
}

// True once the new folders are saved in the settings, even if some file steps then fail and are
// only logged. False means no move was begun: an empty list, settings that could not be loaded or
// saved, or no bait with a different folder to go to.
bool Upkeep::MoveProfiles(const MoveList& list) {
  if (list.empty()) return false;
  auto loaded = config::LoadConfig();
  if (!loaded) {
    logf(fmt::format("moving fake profiles out of the browsers' way: {}", loaded.error().message()));
    return false;
  }
  config::Config& cfg = *loaded;
  // A reference into cfg: setting person.Embedded below changes what SaveConfig writes and what
  // the later SpecByID and Create calls work from.
  config::UserInfo& person = cfg.User;
  std::map<std::string, std::string> moved;  // id -> the folder it had
  for (const auto& [id, reason] : list) {
    auto entry = baits::SpecByID(cfg, id);
    if (!entry || !entry->Inside) continue;
    // Read before Embedded is overwritten, since the old folder is needed for the log. Folders
    // that differ only in letter case count as the same, and the bait is skipped.
    std::string old = currentFolder(*entry, person);
    std::string fresh = baits::FreeProfile(*entry, person);
    if (str::EqualFold(fresh, old)) continue;
    moved[id] = old;
    person.Embedded[id] = fresh;
  }
  if (moved.empty()) return false;
  // The settings are saved before any file is touched, so a failed save leaves the old fakes and
  // their records as they were.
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
      // A failed removal does not stop the move: what is still on the record is carried over to
      // the new one.
      if (auto s = baits::Remove(rec, person, removeWaits()); !s) {
        logf(fmt::format("moving the fake {}: taking away {}: {} (it stays for now)", rec.Name, old, s.error().message()));
        leftFiles = rec.Files;
        leftDirs = rec.CreatedDirs;
      }
      auto made = baits::Create(*entry, person, gen);
      if (made.Err) logf(fmt::format("moving the fake {} to {}: {}", rec.Name, fresh, made.Err->message()));
      // Create can report an error and still have made files, and those must be recorded. If it
      // made none, the old record stays in place.
      if (!made.Bait.Files.empty()) {
        config::BaitState next = std::move(made.Bait);
        if (next.Owner.empty()) next.Owner = rec.Owner;
        // The entry now lists the new folder's files, so takeLeftovers can recognise these old
        // ones later and try them again.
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

// Tells whether `path` belongs to a fake profile that the browser has adopted or taken over; it
// moves nothing. Crowding does not count here, unlike in profilesToMove. A missing isBait
// callback, settings or state, or a bait not on record, gives false.
bool Upkeep::tookProfile(const std::string& path, const config::State* state) {
  auto cfg = settings();
  auto id = o.isBait ? o.isBait(path) : std::nullopt;
  if (!id || !cfg || !state || !state->Baits.contains(*id)) return false;
  auto entry = baits::SpecByID(*cfg, *id);
  if (!entry || !entry->Inside) return false;
  return baits::Adopted(*entry, cfg->User) || baits::TakenOver(*entry, cfg->User);
}

}  // namespace veq::service
