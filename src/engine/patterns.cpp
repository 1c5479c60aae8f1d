// Short memories of bait accesses across processes: sweep, wreck, team, repeat.
#include <algorithm>

#include <fmt/format.h>

#include "alerts/texts.h"
#include "baits/catalog.h"
#include "base/strings.h"
#include "engine/patterns.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

// Remembers recent bait accesses under one mutex and tells when they add up to a pattern. Touch
// and Wreck keep a record per pid, JoinTeam one list across pids, and Repeat the last time an
// image and bait were let through as new. The lists they return are what the verdict builders word
// into critical verdicts, while OnlySweeper reads back what Touch stored. Ages are measured
// against the time the caller passes in.
constexpr auto kLookBack = 120s;
constexpr auto kRepeat = 12h;
// The look-back as the verdict texts state it; it has to change together with kLookBack, 120 s
// being 2 minutes.
constexpr int kMinutes = 2;

// An access exactly 120 s old no longer counts.
bool young(const Time& at, const Time& now) { return now.Sub(at) < kLookBack; }

// A creation time of 0 is unknown and matches any other, so one failed reading does not split a
// process in two. The pid must be compared separately.
bool sameProcess(std::int64_t a, std::int64_t b) { return a == 0 || b == 0 || a == b; }

// Drops every record none of whose entries is young.
void prune(std::map<std::uint32_t, std::shared_ptr<sweep>>& m, const Time& now) {
  // One young entry keeps the whole record, old entries included, so readers of a record still
  // have to filter by age.
  std::erase_if(m, [&](const auto& e) {
    return std::none_of(e.second->baits.begin(), e.second->baits.end(),
                        [&](const auto& b) { return young(b.second, now); });
  });
}

// The pid's record, fresh when the pid now belongs to another process.
sweep& recordOf(std::map<std::uint32_t, std::shared_ptr<sweep>>& m, std::uint32_t pid, std::int64_t ct) {
  auto& rec = m[pid];
  // Starts over only when both creation times are known and differ; otherwise a new process would
  // inherit the accesses of the one that had its pid before.
  if (!rec || (rec->createTime != 0 && ct != 0 && rec->createTime != ct)) {
    rec = std::make_shared<sweep>();
    rec->createTime = ct;
  }
  // Fills in a time that was unknown at first, so that a later reuse of the pid can be noticed.
  if (rec->createTime == 0) rec->createTime = ct;
  return *rec;
}

std::vector<std::string> youngKeys(const sweep& s, const Time& now) {
  std::vector<std::string> out;
  for (const auto& [k, at] : s.baits)
    if (young(at, now)) out.push_back(k);
  return out;  // a std::map iterates in ascending byte order
}

// Ignores letter case, so D:\Work\a.txt and d:\work\b.txt count as one folder. A path without a
// separator gives an empty key.
std::string folderOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return str::FoldCase(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut));
}

std::string lastElement(std::string_view folder) {
  auto cut = folder.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

// Only the elevation and the reasons of the old verdict carry over, the new reason in front; Swept
// and Evasion are left for the caller to set.
classify::Verdict patternBase(const classify::Verdict& old, std::string reason) {
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Elevation = old.Elevation;
  v.Reasons.push_back(std::move(reason));
  v.Reasons.insert(v.Reasons.end(), old.Reasons.begin(), old.Reasons.end());
  return v;
}

// All baits of kind "file" share one unit, so reading three of them counts as one app's data, not
// three. An unknown ID is its own unit.
std::string unitOf(const std::string& baitID) {
  auto [entry, ok] = baits::ByID(baitID);
  return ok && entry.Kind == "file" ? "files" : baitID;
}

}  // namespace

std::vector<std::string> Patterns::Touch(std::uint32_t pid, const std::string& baitID, const Time& t) {
  std::int64_t ct = facts_.CreateTime(pid);
  std::string unit = unitOf(baitID);
  std::lock_guard lock(mu_);
  prune(touched_, t);
  sweep& rec = recordOf(touched_, pid, ct);
  // A second touch of the same unit renews its time without raising the count.
  rec.baits[unit] = t;
  return youngKeys(rec, t);
}

std::vector<std::string> Patterns::Wreck(std::uint32_t pid, const std::string& baitID, const std::string& path,
                                       const Time& t) {
  if (unitOf(baitID) != "files") return {};
  std::int64_t ct = facts_.CreateTime(pid);
  std::string folder = folderOf(path);
  std::lock_guard lock(mu_);
  prune(wrecked_, t);
  sweep& rec = recordOf(wrecked_, pid, ct);
  rec.baits[folder] = t;
  return youngKeys(rec, t);
}

Team Patterns::JoinTeam(std::uint32_t pid, const std::string& baitID, const std::string& image, const Time& t) {
  std::int64_t ct = facts_.CreateTime(pid);
  std::string unit = unitOf(baitID);
  std::lock_guard lock(mu_);
  std::erase_if(team_, [&](const teamRead& r) { return !young(r.at, t); });
  // A repeated read is not added and does not renew the time: a unit read at 0 s and again at 100
  // s still drops out at 120 s.
  bool known = std::any_of(team_.begin(), team_.end(), [&](const teamRead& r) {
    return r.pid == pid && r.unit == unit && sameProcess(r.createTime, ct);
  });
  if (!known) team_.push_back({pid, ct, unit, image, t});
  std::vector<std::string> units;
  std::vector<teamRead> members;
  for (const auto& r : team_) {
    if (std::find(units.begin(), units.end(), r.unit) == units.end()) units.push_back(r.unit);
    if (std::none_of(members.begin(), members.end(), [&](const teamRead& m) { return m.pid == r.pid; }))
      members.push_back(r);
  }
  // One process alone is never a team, however much it reads. If pid 10 reads two apps and pid 11
  // a third, that makes 3 units and 2 members, and both lists are returned.
  if (units.size() < 3 || members.size() < 2) return {};
  std::sort(units.begin(), units.end());
  return {std::move(units), std::move(members)};
}

std::size_t Patterns::ForgetOld(const Time& t) {
  std::lock_guard lock(mu_);
  prune(touched_, t);
  prune(wrecked_, t);
  std::erase_if(team_, [&](const teamRead& r) { return !young(r.at, t); });
  // Counts the pid records and team reads still remembered after the pruning.
  return touched_.size() + wrecked_.size() + team_.size();
}

// Takes the mutex itself, so the verdict builders call it without holding it. A unit with no known
// name is shown by its ID.
std::vector<std::string> Patterns::unitNames(const std::vector<std::string>& units) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& u : units) {
    if (u == "files") {
      out.push_back("your password/recovery files");
      continue;
    }
    auto it = names_.find(u);
    out.push_back(alerts::Visible(it != names_.end() && !it->second.empty() ? it->second : u));
  }
  return out;
}

classify::Verdict Patterns::SweepVerdict(const std::vector<std::string>& units, const classify::Verdict& old) {
  auto v = patternBase(old, fmt::format("it read the data of {} different apps within {} minutes ({}): stealers "
                                        "sweep everything, real apps only touch their own",
                                        units.size(), kMinutes, str::Join(unitNames(units), ", ")));
  v.Swept = units;
  v.Evasion = !old.Elevation.empty();
  return v;
}

classify::Verdict Patterns::WreckVerdict(const std::vector<std::string>& folders, detect::Op op,
                                       const classify::Verdict& old) {
  bool del = op == detect::Op::Delete;
  std::vector<std::string> names;
  // Only the last part of each folder is shown, so two folders of the same name appear twice, in
  // line with the count.
  for (const auto& f : folders) names.push_back(alerts::Visible(lastElement(f)));
  auto v = patternBase(
      old, fmt::format("it {} files of yours in {} different folders within {} minutes ({}): {}",
                       del ? "deleted" : "went to overwrite", folders.size(), kMinutes, str::Join(names, ", "),
                       del ? "a wiper, or ransomware removing what it has encrypted a copy of, goes through "
                             "everything it finds"
                           : "ransomware and wipers rewrite everything they find, real programs only change what "
                             "you open in them"));
  v.Evasion = !old.Elevation.empty();
  return v;
}

classify::Verdict Patterns::TeamVerdict(const std::vector<std::string>& units, int programs,
                                      const classify::Verdict& old) {
  std::string who = programs > 1 ? fmt::format("{} programs", programs) : "Several programs";
  auto v = patternBase(old, fmt::format("{} together read the data of {} different apps within {} minutes ({}), "
                                        "this one among them: a stealer splitting its work up so that no single "
                                        "program looks like one",
                                        who, units.size(), kMinutes, str::Join(unitNames(units), ", ")));
  v.Swept = units;
  // Kept from the old verdict, whereas the sweep and wreck verdicts derive it from the elevation.
  v.Evasion = old.Evasion;
  return v;
}

std::optional<Patterns::Sweeper> Patterns::OnlySweeper(const std::string& baitID, const std::vector<std::uint32_t>& pids,
                                                       std::uint32_t selfPID, const Time& t) {
  std::string unit = unitOf(baitID);
  std::optional<Sweeper> found;
  int suspects = 0;
  std::lock_guard lock(mu_);
  for (auto pid : pids) {
    if (pid == selfPID) continue;
    auto it = touched_.find(pid);
    if (it == touched_.end()) continue;
    int others = 0;
    // Nothing is pruned here, so age is checked per entry. The bait's own unit is left out: a
    // suspect needs two other young units.
    for (const auto& [u, at] : it->second->baits)
      if (u != unit && young(at, t)) others++;
    if (others >= 2) {
      found = Sweeper{pid, it->second->createTime};
      suspects++;
    }
  }
  // Two suspects leave it open which one it was, so none is named; a pid listed twice would also
  // count as two.
  if (suspects != 1) return std::nullopt;
  return found;
}

bool Patterns::Repeat(const std::string& image, const std::string& baitID, const Time& t) {
  std::string key = str::FoldCase(image) + "|" + baitID;
  std::lock_guard lock(mu_);
  auto it = seen_.find(key);
  // A repeat does not renew the time, so the 12 hours run from the first sighting: calls at 0 h,
  // 11 h and 13 h give false, true, false, and the last starts a new period.
  if (it != seen_.end() && t.Sub(it->second) < kRepeat) return true;
  seen_[key] = t;
  return false;
}

}  // namespace veq::engine
