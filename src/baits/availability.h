// Which catalog entries fit this PC for the protected person and why the others don't, whether
// the real app behind an entry is installed and trusted, where its programs live, and the entry
// that describes a configured bait (custom baits included).
//   for (const auto& a : baits::Plan(planted, person)) if (!a.Available) show(a.Spec.Name, a.Reason);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"

namespace veq::config {
struct Config;
}

namespace veq::baits {

// One catalog entry's fit for this PC.
struct Availability {
  baits::Spec Spec;
  bool Available = false;
  std::string Reason;  // why not, in words for the person; empty when available
};

// One copy a Chromium browser made of a fake profile file in its Snapshots folder.
struct SnapshotCopy {
  std::string Version;  // the version folder
  std::string Folder;   // the profile folder in it
  std::string Path;     // the copied file
};

// A real app's program file that was found, and whether it can be trusted to be the app.
struct InstalledApp {
  std::string Path;  // empty when none was found
  bool Trusted = false;
};

// Every catalog entry in order with its fit, given the ids of the baits already planted.
std::vector<Availability> Plan(const std::set<std::string>& planted, const UserInfo& u);
// The first trusted program file of the entry (in a Program Files folder, or signed by the entry's
// signer); else the first one found, untrusted.
InstalledApp Installed(const Spec& e, const UserInfo& u);
// The first existing program file of the entry, trusted or not; empty when none.
std::string InstalledMarker(const Spec& e, const UserInfo& u);
// The folders of the entry's program files and host browser programs, each once (case ignored).
std::vector<std::string> OwnerDirs(const Spec& e, const UserInfo& u);
// The real browser's profile index around an extra profile; empty for other entries.
std::string ProfilesIndex(const Spec& e, const UserInfo& u);
// The copies of a fake Chromium profile file that the browser keeps under its Snapshots folder.
std::vector<SnapshotCopy> SnapshotCopies(std::string_view path, const Spec& e, const UserInfo& u);

// The entry of a configured bait: a custom bait when a path is given, else the catalog entry.
std::optional<Spec> SpecFor(std::string_view id, std::string_view path);
// The entry of a bait id, the settings' own bait list first.
std::optional<Spec> SpecByID(const config::Config& settings, std::string_view id);
// A custom bait: one audited password list at a path of the person's choosing.
Spec CustomSpec(std::string_view id, std::string_view path);
// The catalog's categories in order of first appearance.
std::vector<std::string> Categories();

struct SyncNoteResult {
  std::string Note;
  std::vector<std::string> IDs;
};
// The note about chosen, available entries whose data a real app syncs.
SyncNoteResult SyncNote(const std::vector<Availability>& plan, const std::set<std::string>& chosen, const UserInfo& u);

}  // namespace veq::baits
