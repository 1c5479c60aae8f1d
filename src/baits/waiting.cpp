/*
 * Keeps the records of baits that Windows refused, tries them again and words the reason for the
 * person. Wait writes a record into state.Waiting; PlantWaiting drops the outdated ones and tries
 * the rest, and each bait then moves to state.Baits, goes on waiting or ends as a failure.
 * WaitingWhy picks one explanation from the same records. The state is changed only in memory, so
 * the caller has to save it before it tells the journal that the planting is committed.
 */
#include "baits/waiting.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "baits/availability.h"
#include "baits/guarded.h"
#include "baits/journal.h"
#include "baits/plant.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "sysenv/sysenv.h"

namespace veq::baits {

namespace p = veq::platform;

namespace {

constexpr std::string_view kPolicyKey =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";
constexpr std::string_view kDefenderKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";

// Some waiting catalog bait has a file inside the folder.
bool waitsIn(const config::State& state, const UserInfo& person, const std::string& folder) {
  for (const auto& [id, w] : state.Waiting) {
    auto [entry, known] = ByID(id);
    if (!known || !entry.Files) continue;
    for (const auto& f : entry.Files(person))
      if (paths::Under(f.Path, folder)) return true;
  }
  return false;
}

}  // namespace

bool Refused(const Error& err) { return isRefusal(err) || err.code() == kNotThereCode; }

void Wait(config::State& state, const Spec& entry, const UserInfo& person, const Error& err, const Time& now) {
  config::WaitingBait w;
  // A record of the same person is refreshed and keeps its Since, so the wait counts from the
  // first refusal. Another person's record is replaced by a new one.
  if (auto it = state.Waiting.find(entry.ID); it != state.Waiting.end() && it->second.Owner == person.SID)
    w = it->second;
  else
    w.Since = now;
  w.Name = entry.Name;
  w.Owner = person.SID;
  w.Tried = now;
  w.Why = err.message();
  state.Waiting[entry.ID] = std::move(w);
}

bool Discard(config::BaitState* bait, const UserInfo& person, const RemoveWaits& waits) {
  if (!bait) return true;
  if (!bait->Files.empty()) return Remove(*bait, person, waits).has_value();
  // Without files on the record, only the folders that the planting made are left to take away.
  std::vector<std::string> dirs = bait->CreatedDirs;
  RemoveCreatedDirs(dirs, person);
  return true;
}

WaitingPlanted PlantWaiting(config::State& state, const config::Config& settings, const Gen& gen, const Time& now,
                            const RemoveWaits& waits) {
  WaitingPlanted out;
  const UserInfo& person = settings.User;
  // Drops records that no longer apply: the bait isn't chosen any more, is already planted, has a
  // blank record, or waited for another person.
  std::erase_if(state.Waiting, [&](const auto& kv) {
    const auto& [id, w] = kv;
    bool chosen = std::any_of(settings.Baits.begin(), settings.Baits.end(), [&](const auto& b) { return b.ID == id; });
    return !chosen || state.Baits.contains(id) || w == config::WaitingBait{} || w.Owner != person.SID;
  });
  // With nothing to try, the journal isn't begun and out.Journal stays empty.
  if (state.Waiting.empty()) return out;
  const Journal journal = PlantingJournal();
  out.Journal = journal.Begin(state, person);
  for (const auto& chosen : settings.Baits) {
    auto it = state.Waiting.find(chosen.ID);
    if (it == state.Waiting.end()) continue;
    auto entry = SpecFor(chosen.ID, chosen.Path);
    // An entry that SpecFor no longer gives, or whose InstalledMarker is now found, stops waiting
    // without counting as a failure.
    if (!entry || !InstalledMarker(*entry, person).empty()) {
      // Erasing is fine here because the loop walks settings.Baits, not the map. An id listed
      // twice simply isn't found the second time.
      state.Waiting.erase(it);
      continue;
    }
    Planted made = Create(*entry, person, gen, &journal);
    if (!made.Err) {
      state.Baits[chosen.ID] = std::move(made.Bait);
      state.Waiting.erase(it);
      out.Planted.push_back(entry->Name);
      continue;
    }
    // The order matters: Discard runs only for a refusal. Once it has cleared everything, the
    // record stays with a new time and reason, and its Since is untouched.
    if (Refused(*made.Err) && Discard(&made.Bait, person, waits)) {
      it->second.Tried = now;
      it->second.Why = made.Err->message();
      continue;
    }
    // Reached by a real failure, or by a refusal whose files couldn't all be removed. Files that
    // remain are kept in state.Baits with an error status, so they aren't forgotten.
    state.Waiting.erase(it);
    if (!made.Bait.Files.empty()) {
      made.Bait.Status = std::string(kStatusError);
      made.Bait.StatusNote = made.Err->message();
      state.Baits[chosen.ID] = std::move(made.Bait);
    }
    out.Failures.push_back(made.Err->message());
  }
  return out;
}

std::vector<std::string> WaitingNames(const config::State* state) {
  std::vector<std::string> out;
  if (!state) return out;
  for (const auto& [id, w] : state->Waiting) out.push_back(w.Name);
  std::sort(out.begin(), out.end());
  return out;
}

WaitReason WaitingWhy(const config::State& state, const UserInfo& person) {
  // Causes are tried from the most specific to the least: a missing folder, then Controlled folder
  // access, then the last error text.
  const std::pair<const char*, const std::string*> folders[] = {
      {"Documents", &person.Documents}, {"Desktop", &person.Desktop}, {"Downloads", &person.Downloads}};
  for (const auto& [label, folder] : folders) {
    if (folder->empty()) continue;
    // A missing folder is named only if a waiting bait belongs in it: with just Documents baits
    // waiting, a missing Downloads folder isn't mentioned.
    if (waitsIn(state, person, *folder) && !p::Exists(*folder))
      return {fmt::format("your {} folder ({}) isn't there, and VEQ doesn't make it. VEQ plants them once it's back",
                          label, *folder),
              "if it's in OneDrive, sign in to OneDrive on this PC; if it was moved to another drive, plug that drive in"};
  }
  if (FolderAccessBlocks(ServiceExe()))
    return {"Controlled folder access (Windows Security's ransomware protection) doesn't let VEQ make files in your "
            "protected folders. VEQ plants them within 5 minutes of being allowed",
            "Windows Security > Virus & threat protection > Manage ransomware protection > Allow an app through "
            "Controlled folder access: add " +
                ServiceExe()};
  // Finds the most recently tried record that has a reason; on equal times the first one found
  // stays.
  const config::WaitingBait* last = nullptr;
  for (const auto& [id, w] : state.Waiting)
    if (!w.Why.empty() && (!last || w.Tried.After(last->Tried))) last = &w;
  return {"Windows didn't let VEQ make them (" + (last ? last->Why : std::string("no reason given")) +
              "). VEQ tries again every 5 minutes",
          ""};
}

bool FolderAccessBlocks(std::string_view program) {
  // The policy key comes first and the first value found decides, so a policy of 0 wins over a
  // Defender setting of 1. The allowed programs of both keys are added together.
  std::optional<bool> on;
  std::vector<std::string> allowed;
  for (std::string_view key : {kPolicyKey, kDefenderKey}) {
    if (!p::RegKeyExists(key)) continue;
    if (!on) {
      if (auto v = p::RegGetNumber(key, "EnableControlledFolderAccess")) on = *v == 1;
    }
    if (auto vals = p::RegValues(std::string(key) + "\\AllowedApplications"))
      for (const auto& v : *vals) allowed.push_back(v.name);
  }
  if (!on || !*on) return false;
  const auto vars = sysenv::Vars(sysenv::Defaults(sysenv::Machine()));
  for (const auto& name : allowed) {
    // Allowed names may contain environment variables, so they are expanded before the comparison;
    // one that can't be expanded is compared as it stands.
    auto [expanded, ok] = sysenv::Expand(name, vars);
    if (paths::Same(ok && !expanded.empty() ? expanded : name, program)) return false;
  }
  return true;
}

std::string ServiceExe() { return paths::InstallDir() + "\\tevsvc.exe"; }

std::string LeftBehindHint(std::string_view selfPath) {
  // The hint appears only while the block is in force for this very program, so the caller can
  // append the result as it is.
  if (selfPath.empty() || !FolderAccessBlocks(selfPath)) return "";
  return ". Controlled folder access (Windows Security's ransomware protection) didn't let VEQ delete the ones in your "
         "protected folders: delete them in File Explorer";
}

}  // namespace veq::baits
