// The plan's digest and JSON, and the facts of a folder's entries.
#include <memory>

#include <fmt/format.h>

#include "base/sha256.h"
#include "undo/fields.h"
#include "undo/internal.h"
#include "undo/plan.h"

namespace veq::undo {

// The later of the two, so a last write time set back to an old date doesn't hide a recent change.
Time Meta::changed() const { return Change.After(Mod) ? Change : Mod; }
Time Meta::born() const { return Birth.IsZero() ? changed() : Birth; }

// Covers the copies by ID alone, and the kept, new and skipped items only through Counts. Order
// matters to the result; makePlan sorts the item lists before it calls this.
std::string Plan::digest() const {
  std::vector<std::string> ids;
  for (const auto& c : Copies) ids.push_back(c.ID);
  // The member names are the digest's own, apart from the plan's JSON keys.
  std::string text = "{\"Copies\":" + jsonx::Marshal(ids) + ",\"Roots\":" + jsonx::Marshal(Roots) +
                     ",\"Restore\":" + jsonx::Marshal(Restore) + ",\"Unsure\":" + jsonx::Marshal(Unsure) +
                     ",\"Counts\":" + jsonx::Marshal(Counts) + "}";
  return Sha256Hex(text);
}

std::string PlanJSON(const Plan& p, int indent) { return jsonx::Marshal(p, indent); }

// The prefix lifts the usual Windows path length limit but also turns off path clean-up, so the
// path must be absolute and use backslashes. C:\Users becomes \\?\C:\Users; one that starts with
// two backslashes stays as it is.
std::string longPath(std::string_view path) {
  if (path.starts_with("\\\\")) return std::string(path);
  return "\\\\?\\" + std::string(path);
}

Time filetime(std::int64_t ticks) {
  // Zero means that no time was given; converted, it would read as the year 1601.
  if (ticks == 0) return Time();
  return FromFiletime(ticks).Local();
}

// Empty means that nothing bars the entry. The cloud flags are tested first, since an entry can
// also be a reparse point and would then get the vaguer reason.
std::string skipWhy(std::uint32_t attrs) {
  if (attrs & (platform::kAttrOffline | platform::kAttrRecallOnOpen | platform::kAttrRecallOnDataAccess))
    return "only in the cloud (OneDrive keeps its own versions)";
  if (attrs & platform::kAttrReparsePoint) return "a link, junction or cloud file";
  if (attrs & platform::kAttrSystem) return "a system file";
  return {};
}

namespace detail {

// Remembers the local offset for each hour since 1970, so a folder full of files needs few zone
// lookups.
Time LocalZone::at(std::int64_t ticks) {
  if (ticks == 0) return Time();
  Time t = FromFiletime(ticks);
  std::int64_t s = t.Unix();
  // Rounds down before 1970 too: -1 second belongs to hour -1, where plain division would give 0.
  std::int64_t hour = (s >= 0 ? s : s - 3599) / 3600;
  auto it = hours_.find(hour);
  if (it == hours_.end()) {
    std::int32_t first = Time::FromUnix(hour * 3600).Local().Offset();
    std::int32_t last = Time::FromUnix(hour * 3600 + 3599).Local().Offset();
    // The offset changes within this hour, so no single value fits it and nothing is remembered.
    if (first != last) return t.Local();
    it = hours_.emplace(hour, first).first;
  }
  return t.In(it->second);
}

}  // namespace detail

namespace {

Meta metaOfEntry(const platform::DirIdEntry& e, std::uint32_t serial, detail::LocalZone& zone) {
  Meta m;
  m.Name = e.FileName;
  m.Birth = zone.at(e.CreationTime);
  m.Mod = zone.at(e.LastWriteTime);
  m.Change = zone.at(e.ChangeTime);
  m.Size = e.EndOfFile;
  m.Attrs = e.FileAttributes;
  m.Dir = (e.FileAttributes & platform::kAttrDirectory) != 0;
  m.Regular = (e.FileAttributes & (platform::kAttrDirectory | platform::kAttrReparsePoint)) == 0;
  m.Skip = skipWhy(e.FileAttributes);
  m.Later = e.Partial;
  // Without both numbers the ID stays empty, which callers treat as unknown. Serial 1a2b3c4d and
  // file 5 give 1a2b3c4d0000000000000005.
  if (serial != 0 && e.FileId != 0)
    m.ID = fmt::format("{:08x}{:08x}{:08x}", serial, static_cast<std::uint32_t>(e.FileId >> 32),
                       static_cast<std::uint32_t>(e.FileId));
  return m;
}

}  // namespace

Listing listDir(std::string_view folder, bool later) {
  Listing out;
  detail::LocalZone zone;
  std::string path = longPath(folder);
  auto listed = platform::ListFolderIds(path, later);
  if (!listed) {
    out.Err = Error(fmt::format("open {}: {}", folder, listed.error().message()), listed.error().code());
    return out;
  }
  bool partial = false;
  for (const auto& e : listed->Entries) {
    out.Entries.push_back(metaOfEntry(e, listed->VolumeSerialNumber, zone));
    partial = partial || e.Partial;
  }
  if (partial && listed->Folder) {
    // An entry gone or replaced since the listing keeps the facts it was listed with, as a
    // whole listing would have.
    auto zones = std::make_shared<detail::LocalZone>();
    // Has a zone cache of its own, because the one above ends with this call while Complete lives
    // on in the Listing.
    out.Complete = [folder = listed->Folder, serial = listed->VolumeSerialNumber, zones](Meta& m) {
      if (!m.Later) return;
      auto e = platform::FolderEntry(*folder, m.Name);
      if (e) {
        Meta whole = metaOfEntry(*e, serial, *zones);
        // The name may belong to another file by now; only a matching ID lets the new facts in.
        if (whole.ID == m.ID) m = std::move(whole);
      }
      m.Later = false;
    };
  }
  // A listing that broke off returns its entries along with the error; the planner then counts
  // that side as empty.
  if (!listed->Err) out.Err = Error(fmt::format("list {}: {}", folder, listed->Err.error().message()),
                                    listed->Err.error().code());
  return out;
}

Meta metaOf(std::string_view name, const platform::RootedFacts& f) {
  Meta m;
  m.Name = std::string(name);
  m.Dir = f.Dir;
  m.Size = f.Size;
  m.Mod = f.Mod;
  m.Regular = f.Regular && !(f.Attrs & platform::kAttrReparsePoint);
  m.Skip = skipWhy(f.Attrs);
  m.Attrs = f.Attrs;
  m.Birth = f.Birth;
  return m;
}

}  // namespace veq::undo
