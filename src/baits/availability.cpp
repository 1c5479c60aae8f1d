/*
 * Decides which catalog entries can be planted for one person and puts each refusal into words.
 * Plan walks the catalog in order, asks Unfit about each entry and hands it the verdicts so far,
 * so an entry that depends on others must come after them. Around that sit lookups that start from
 * a Spec: where the real app is, which folders its programs use, which browser copies of a fake
 * file may exist, and which Spec an id or custom path stands for. Optional callbacks in the Spec
 * steer all this; where one is unset, its check is skipped or the answer is empty.
 */
#include "baits/availability.h"

#include <map>

#include <fmt/format.h>

#include "baits/content.h"
#include "baits/folders.h"
#include "baits/internal.h"
#include "baits/locations.h"
#include "baits/names.h"
#include "baits/pattern.h"
#include "base/strings.h"
#include "config/config.h"
#include "platform/fs.h"

namespace veq::baits {
namespace {

using detail::Exists;

// Counts everything in the folder, stray files included; exactly 64 entries are still accepted.
constexpr std::size_t kMaxSnapshotEntries = 64;

// Four groups of 1 to 6 decimal digits joined by ".".
bool VersionName(std::string_view name) {
  // "120.0.6099.71" passes, "1.2.3" has too few groups, and "1.2.3.1234567" fails on its
  // seven-digit group.
  auto groups = str::Split(name, ".");
  if (groups.size() != 4) return false;
  for (const auto& g : groups)
    if (g.empty() || g.size() > 6 || !str::IsDigits(g)) return false;
  return true;
}

std::vector<std::string> Candidates(const std::string& marker) {
  if (HasMeta(marker)) return ExpandPattern(marker);
  if (Exists(marker)) return {marker};
  return {};
}

// Why an entry doesn't fit, checks in order; empty when it does. `fit` holds the entries before.
std::string Unfit(const Spec& e, bool planted, const UserInfo& u, const std::map<std::string, bool>& fit) {
  std::string reason;
  if (e.Markers) {
    InstalledApp app = Installed(e, u);
    // An untrusted program counts only before planting. A trusted one counts even afterwards, so a
    // planted decoy stops fitting once the real app is installed.
    if (!app.Path.empty() && (app.Trusted || !planted)) reason = "you have it installed (" + app.Path + ")";
  }
  // An extra profile needs its browser in use, whatever the check above found.
  if (e.Inside) {
    // Both a host program and the profile index must exist. A failure here replaces the reason
    // found above.
    std::vector<std::string> hosts = e.Host ? e.Host(u) : std::vector<std::string>{};
    if (detail::firstExisting(hosts).empty() || !Exists(j({e.Inside(u), e.profilesFile()})))
      reason = "you don't use it";
  }
  if (!reason.empty()) return reason;
  // Once the bait is planted this folder may be its own, so its existence proves nothing.
  if (e.Root && !planted && Exists(e.Root(u))) return "its data folder already exists (you use or used it)";
  if (e.Kind == "file" && !planted && e.Files) {
    for (const auto& f : e.Files(u)) {
      std::string dir = detail::Dir(f.Path);
      // The loop doesn't stop at the first miss, so with several missing folders the last one is
      // named.
      if (!Exists(dir)) reason = "folder " + dir + " doesn't exist";
    }
    if (!reason.empty()) return reason;
  }
  if (!planted) {
    // Settle works on a copy, so whatever it changes stays out of the caller's UserInfo.
    UserInfo copy = u;
    auto stuck = Settle(copy, {}, e);
    if (!stuck.empty()) return "you already have a file there with that name (" + stuck.front() + ")";
  }
  if (!e.RequiresAny.empty()) {
    bool any = false;
    // Only entries judged earlier are in `fit`; an id that comes later in the catalog counts as
    // not fitting.
    for (const auto& id : e.RequiresAny)
      if (auto it = fit.find(id); it != fit.end() && it->second) any = true;
    if (!any) return "needs one of the fake browsers (" + str::Join(e.RequiresAny, ", ") + "), and you use all of them";
  }
  return {};
}

}  // namespace

std::vector<Availability> Plan(const std::set<std::string>& planted, const UserInfo& u) {
  std::map<std::string, bool> fit;
  std::vector<Availability> out;
  for (const Spec& e : Catalog()) {
    std::string reason = Unfit(e, planted.contains(e.ID), u, fit);
    fit[e.ID] = reason.empty();
    // Braced initialisers run left to right, so reason.empty() is read before `reason` is moved
    // away.
    out.push_back(Availability{e, reason.empty(), std::move(reason)});
  }
  return out;
}

InstalledApp Installed(const Spec& e, const UserInfo& u) {
  InstalledApp out;
  if (!e.Markers) return out;
  for (const auto& marker : e.Markers(u)) {
    for (const auto& c : Candidates(marker)) {
      // The search goes on past untrusted files: with one in the person's folder and a later one
      // in Program Files, the later one is returned. The first untrusted file is only the
      // fallback.
      if (adminOnly(c) || signedBy(c, e.Signer)) return InstalledApp{c, true};
      if (out.Path.empty()) out.Path = c;
    }
  }
  return out;
}

std::string InstalledMarker(const Spec& e, const UserInfo& u) {
  if (!e.Markers) return {};
  return detail::firstExisting(e.Markers(u));
}

std::vector<std::string> OwnerDirs(const Spec& e, const UserInfo& u) {
  std::vector<std::string> all;
  if (e.Markers) all = e.Markers(u);
  if (e.Host)
    for (auto& h : e.Host(u)) all.push_back(std::move(h));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : all) {
    std::string dir = detail::Dir(p);
    // Wildcards in the folder part can't name one folder, so "C:\B*\z.exe" is dropped while
    // "C:\B\*.exe" gives "C:\B". The first spelling of a folder is the one kept.
    if (HasMeta(dir) || !seen.insert(str::FoldCase(dir)).second) continue;
    out.push_back(dir);
  }
  return out;
}

std::string ProfilesIndex(const Spec& e, const UserInfo& u) {
  if (!e.Inside) return {};
  return j({e.Inside(u), e.profilesFile()});
}

std::vector<SnapshotCopy> SnapshotCopies(std::string_view path, const Spec& e, const UserInfo& u) {
  std::vector<SnapshotCopy> out;
  if (!e.Inside || e.profilesFile() == "profiles.ini") return out;
  std::string inside = e.Inside(u);
  auto rel = detail::Rel(inside, path);
  if (!rel) return out;
  auto parts = str::Split(str::ReplaceAll(*rel, "\\", "/"), "/");
  // The path must be exactly profile folder plus file name, so "Network\Cookies" inside the
  // profile is too deep.
  if (parts.size() != 2 || !str::EqualFold(parts[0], ProfileFolder(e.ID, u)) ||
      !snapshotFiles().contains(str::FoldCase(parts[1])))
    return out;
  std::string snapshots = j({inside, "Snapshots"});
  // Reached without a link anywhere: no link to follow.
  auto entries = listNoLinks(snapshots);
  // A folder this full is no browser's: leave it alone.
  if (!entries || entries->size() > kMaxSnapshotEntries) return out;
  for (const auto& entry : *entries) {
    const bool plainDir = (entry.attrs & platform::kAttrDirectory) && !(entry.attrs & platform::kAttrReparsePoint);
    if (!plainDir || !VersionName(entry.name)) continue;
    std::string v = j({snapshots, entry.name});
    // The paths keep the caller's spelling, and nothing here checks that the copied file exists.
    out.push_back(SnapshotCopy{v, j({v, parts[0]}), j({v, parts[0], parts[1]})});
  }
  return out;
}

std::optional<Spec> SpecFor(std::string_view id, std::string_view path) {
  if (!path.empty()) return CustomSpec(id, path);
  auto [spec, found] = ByID(id);
  if (!found) return std::nullopt;
  return spec;
}

std::optional<Spec> SpecByID(const config::Config& settings, std::string_view id) {
  // The first match wins, even if a later item has the same id.
  for (const auto& b : settings.Baits)
    if (b.ID == id) return SpecFor(b.ID, b.Path);
  return SpecFor(id, "");
}

Spec CustomSpec(std::string_view id, std::string_view path) {
  Spec s;
  s.ID = std::string(id);
  s.Name = detail::Base(path) + " (custom)";
  s.Category = "Custom";
  s.Kind = "file";
  s.Adopt = true;
  // The lambda keeps its own string, because the view in `path` may be gone when Files is called.
  s.Files = [p = std::string(path)](const UserInfo&) {
    return std::vector<FileSpec>{FileSpec{p, true, true, genPasswordsTxt, nullptr}};
  };
  return s;
}

std::vector<std::string> Categories() {
  std::vector<std::string> out;
  for (const Spec& s : Catalog())
    if (std::find(out.begin(), out.end(), s.Category) == out.end()) out.push_back(s.Category);
  return out;
}

SyncNoteResult SyncNote(const std::vector<Availability>& plan, const std::set<std::string>& chosen, const UserInfo& u) {
  SyncNoteResult out;
  for (const auto& a : plan) {
    if (!a.Available || !chosen.contains(a.Spec.ID) || !a.Spec.Synced) continue;
    std::string note = a.Spec.Synced(u);
    if (note.empty()) continue;
    out.IDs.push_back(a.Spec.ID);
    // Each later entry replaces the note, while IDs collects all that gave one.
    out.Note = std::move(note);
  }
  return out;
}

}  // namespace veq::baits
