// The restore plan: what a comparison of the person's folders with shadow copies found (files to
// put back, changes judged the person's own, new files, what is not handled), its digest, the
// facts of a folder's entries it is made from, and the planner that fills it.
//   undo::Plan plan;
//   undo::MakePlan(plan, input);  // plan.Restore, plan.Digest ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/rooted.h"
#include "undo/policy.h"
#include "undo/system.h"

namespace veq::undo {

struct Item {
  std::string Path;
  std::string Kind;
  std::int64_t Size = 0;
  Time Was;
  Time Now;
  std::int64_t NowSize = 0;
  std::string Copy;
  std::string Why;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Counts {
  std::int64_t Restore = 0;
  std::int64_t Bytes = 0;
  std::int64_t Unsure = 0;
  std::int64_t Kept = 0;
  std::int64_t New = 0;
  std::int64_t Skipped = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct RootInfo {
  std::string Path;
  std::string ID;
  bool Moved = false;
  friend bool operator==(const RootInfo&, const RootInfo&) = default;
};

struct Plan {
  std::string Alert;
  std::string Program;
  Time From;
  Time To;
  bool Stopped = false;
  bool Manual = false;
  std::vector<Copy> Copies;
  std::vector<Item> Restore;
  std::vector<Item> Unsure;
  std::vector<Item> Kept;
  std::vector<Item> New;
  std::vector<Item> Skipped;
  undo::Counts Counts;
  std::vector<std::string> Notes;
  std::vector<RootInfo> Roots;
  std::string Digest;
  bool Truncated = false;
  bool Incomplete = false;
  std::int64_t Scanned = 0;

  // 64 hex digits over the copies' ids, the roots, the Restore and Unsure items and the counts.
  std::string digest() const;
};
std::string PlanJSON(const Plan& p, int indent = -1);

inline constexpr std::size_t kMaxListed = 2000;
// Why a file of the copy is left out when a link now stands where its folder was.
inline constexpr std::string_view kBehindLink = "a link is where its folder was now, and VEQ never restores through one";
inline constexpr std::int64_t kMaxScanned = 2000000;

// The facts of one directory entry.
struct Meta {
  std::string Name;
  bool Dir = false;
  bool Regular = false;  // not a folder and not a reparse point
  std::int64_t Size = 0;
  Time Mod;
  Time Change;  // zero when unknown
  Time Birth;   // zero when unknown
  std::string Skip;
  std::uint32_t Attrs = 0;
  std::string ID;  // 24 lower-case hex digits, empty when unknown
  // Only the entry's own facts are in (size, times, folder or not, ID): the attributes, the skip
  // reason and a creation time kept beside the file wait for its listing's Complete.
  bool Later = false;
  // Change when later than Mod, else Mod.
  Time changed() const;
  // Birth when set, else changed().
  Time born() const;
};

struct Listing {
  std::vector<Meta> Entries;
  std::optional<Error> Err;  // a listing that broke off keeps the entries read before
  // Makes an entry marked Later whole; set when any is.
  std::function<void(Meta&)> Complete;
};
// Every entry of a folder, with no open of any file; `later` leaves what Meta::Later names for
// the listing's Complete where reading it costs more than the entry's own facts.
Listing listDir(std::string_view folder, bool later = false);
// The facts of a looked-up name.
Meta metaOf(std::string_view name, const platform::RootedFacts& f);
// "\\?\" in front unless the path begins with two backslashes.
std::string longPath(std::string_view path);
// FILETIME ticks to a time in the local zone; 0 is the zero time.
Time filetime(std::int64_t ticks);
// Why an entry with these attributes is not looked at; empty when it is.
std::string skipWhy(std::uint32_t attrs);

struct CopyFor {
  Reader* reader = nullptr;
  undo::Copy copy;
};

// What MakePlan is given.
struct PlanInput {
  std::vector<std::string> Roots;
  std::string SID;
  std::function<bool(std::string_view)> IsMoved;
  std::function<bool(std::string_view)> LeftOut;
  std::function<bool(std::string_view)> IsBaitPath;
  std::shared_ptr<std::set<std::string>> BaitFileIDs;
  std::vector<std::string> BaitFiles;
  Time From;
  Time To;
  bool Manual = false;
  std::vector<std::string> OnlyPaths;
  // The copy chosen for a root and a reader of it (owned by the caller); no reader when there is none.
  std::function<CopyFor(std::string_view root)> OpenCopy;
  std::function<Listing(std::string_view folder)> ListFolder;
  std::function<Result<std::string>(std::string_view path)> ReadHead;
};
// Fills the plan: the lists sorted by path, the counts, the roots looked in and the digest.
void MakePlan(Plan& plan, PlanInput in);
namespace detail {
// MakePlan listing ahead through in.ListFolder (MakePlan lists ahead only with its own listing), so
// that a test's listing can fall behind the walk.
void MakePlanListingAhead(Plan& plan, PlanInput in);
}  // namespace detail

// Bits per byte.
double entropy(std::string_view bytes);
// The key of a name in the per-folder maps.
std::string key(std::string_view name);

}  // namespace veq::undo
