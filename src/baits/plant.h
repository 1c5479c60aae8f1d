// Planting one bait for one person and keeping its record: ageing the files and folders so they
// look lived-in, checking and repairing them, taking them away, retiring a bait whose real app
// appeared, and the bait path index through which the rest of the system knows a bait file.
//   auto made = baits::Create(entry, person, gen);  // made.Bait is kept even when made.Err is set
//   for (auto& p : baits::Check(bait)) ...
//   auto idx = baits::Index(state);                  // idx.find(paths::Key(p))
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "baits/catalog.h"
#include "baits/persona.h"
#include "config/state.h"

namespace veq::baits {

// One finding of Check: "missing", "no-audit", "modified", or kReplaced: something at the path
// that is not a file the system may take for the bait (a link, a pipe or device, another file of
// a second name), or the bait's own file with a second name, which no repair touches.
inline constexpr std::string_view kReplaced = "replaced";
struct Problem {
  std::string File;
  std::string Kind;
  std::string Detail;
  friend bool operator==(const Problem&, const Problem&) = default;
};

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusRetired = "retired";
inline constexpr std::string_view kHostRetiredNote = "its host decoy was retired: ";

// The texts that bait contents of earlier versions carried; a file holding one is the system's.
const std::vector<std::string>& legacyMarkers();

// A planting: the record as far as it got, and the failure that stopped it.
struct Planted {
  config::BaitState Bait;
  std::optional<Error> Err;
};
class Journal;
// With a journal, what is about to be made is named there first.
Planted Create(const Spec& spec, const UserInfo& person, const Gen& gen, const Journal* journal = nullptr);

// Ageing: a file's times moved 30 to 430 days back; a folder tree made older than what it holds.
void ageFile(std::string_view path, const UserInfo& person);
std::optional<Time> ageTree(std::string_view folder, const UserInfo& person);

// The start-up pass: old-looking times and current fake databases; whether anything changed.
bool Blend(config::BaitState& bait, const Spec& spec, const UserInfo& person, const Gen& gen);

std::vector<Problem> Check(const config::BaitState& bait);
// The first failure; every problem is tried. With a journal, each file made again is named there
// before and, by its file ID, after it is made.
Status Repair(config::BaitState& bait, const Spec& spec, const UserInfo& person, const Gen& gen,
              const std::vector<Problem>& problems, const Journal* journal = nullptr);

// Remove's waits; tests shorten them. A stop ends them: what is still there stays on record.
struct RemoveWaits {
  std::chrono::milliseconds busy{150};
  std::chrono::milliseconds gone{50};
  std::chrono::milliseconds dirs{150};
  std::stop_token stop{};
};
// Deletes the files the system made that are unchanged, clears every audit entry and removes the
// folders it made. On failure the record lists exactly the files still there.
Status Remove(config::BaitState& bait, const UserInfo& person, const RemoveWaits& waits = {});
// Removes each folder when empty, deepest first; sorts the list in place.
void RemoveCreatedDirs(std::vector<std::string>& dirs, const UserInfo& person);

// Takes the bait and the baits it hosts away and marks them retired; their ids, the bait last.
std::vector<std::string> Retire(config::State& state, std::string_view id, std::string_view note,
                                const UserInfo& person, const Time& now);
int RecentlyRetired(const config::State& state, std::chrono::nanoseconds window, const Time& now);
// Why the bait can't be planted again; empty when it can.
std::string Replantable(const config::BaitState* bait);

// The file at the bait file's path may be guarded: it is the file the record names, reached
// without a link (or nothing is there yet). A second name of that very file leaves it guarded.
bool Guardable(const config::BaitFile& f);
// A bait file to guard: its path and the file the record names there (its file ID text; ""
// when the record names none yet), which alone may be guarded at that path.
struct GuardFile {
  std::string Path;
  std::string FileID;
  friend bool operator==(const GuardFile&, const GuardFile&) = default;
};
// The audited files of the baits that are not retired, those that may be guarded.
std::vector<GuardFile> GuardFiles(const config::State& state);

// Path key of every audited file of every bait that is not retired, to its bait id.
using BaitIndex = std::unordered_map<std::string, std::string>;
BaitIndex Index(const config::State& state);

}  // namespace veq::baits
