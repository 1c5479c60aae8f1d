// Short memories of bait accesses across processes (sweep, wreck, team, repeat) and the process
// family questions the decisions share.
#include <algorithm>

#include <fmt/format.h>

#include "alerts/texts.h"
#include "baits/catalog.h"
#include "classify/cmdline.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kLookBack = 120s;
constexpr auto kRepeat = 12h;
constexpr int kMinutes = 2;
constexpr std::size_t kMaxAncestors = 8;

bool young(const Time& at, const Time& now) { return now.Sub(at) < kLookBack; }

bool sameProcess(std::int64_t a, std::int64_t b) { return a == 0 || b == 0 || a == b; }

// Drops every record none of whose entries is young.
void prune(std::map<std::uint32_t, std::shared_ptr<sweep>>& m, const Time& now) {
  std::erase_if(m, [&](const auto& e) {
    return std::none_of(e.second->baits.begin(), e.second->baits.end(),
                        [&](const auto& b) { return young(b.second, now); });
  });
}

// The pid's record, fresh when the pid now belongs to another process.
sweep& recordOf(std::map<std::uint32_t, std::shared_ptr<sweep>>& m, std::uint32_t pid, std::int64_t ct) {
  auto& rec = m[pid];
  if (!rec || (rec->createTime != 0 && ct != 0 && rec->createTime != ct)) {
    rec = std::make_shared<sweep>();
    rec->createTime = ct;
  }
  if (rec->createTime == 0) rec->createTime = ct;
  return *rec;
}

std::vector<std::string> youngKeys(const sweep& s, const Time& now) {
  std::vector<std::string> out;
  for (const auto& [k, at] : s.baits)
    if (young(at, now)) out.push_back(k);
  return out;  // a std::map iterates in ascending byte order
}

std::string folderOf(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return str::FoldCase(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut));
}

std::string lastElement(std::string_view folder) {
  auto cut = folder.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

classify::Verdict patternBase(const classify::Verdict& old, std::string reason) {
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Elevation = old.Elevation;
  v.Reasons.push_back(std::move(reason));
  v.Reasons.insert(v.Reasons.end(), old.Reasons.begin(), old.Reasons.end());
  return v;
}

bool serviceSID(std::string_view sid) {
  if (sid.empty() || sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
  for (std::string_view p : {"S-1-5-80-", "S-1-5-82-", "S-1-5-90-", "S-1-5-96-"})
    if (sid.starts_with(p)) return true;
  return false;
}

}  // namespace

std::string Engine::unitOf(const std::string& baitID) {
  auto [entry, ok] = baits::ByID(baitID);
  return ok && entry.Kind == "file" ? "files" : baitID;
}

std::vector<std::string> Engine::touch(std::uint32_t pid, const std::string& baitID, const Time& t) {
  std::int64_t ct = ops.CreateTime(pid);
  std::string unit = unitOf(baitID);
  std::lock_guard lock(mu);
  prune(touched, t);
  sweep& rec = recordOf(touched, pid, ct);
  rec.baits[unit] = t;
  return youngKeys(rec, t);
}

std::vector<std::string> Engine::wreck(std::uint32_t pid, const std::string& baitID, const std::string& path,
                                       const Time& t) {
  if (unitOf(baitID) != "files") return {};
  std::int64_t ct = ops.CreateTime(pid);
  std::string folder = folderOf(path);
  std::lock_guard lock(mu);
  prune(wrecked, t);
  sweep& rec = recordOf(wrecked, pid, ct);
  rec.baits[folder] = t;
  return youngKeys(rec, t);
}

Team Engine::joinTeam(std::uint32_t pid, const std::string& baitID, const std::string& image, const Time& t) {
  std::int64_t ct = ops.CreateTime(pid);
  std::string unit = unitOf(baitID);
  std::lock_guard lock(mu);
  std::erase_if(team, [&](const teamRead& r) { return !young(r.at, t); });
  bool known = std::any_of(team.begin(), team.end(), [&](const teamRead& r) {
    return r.pid == pid && r.unit == unit && sameProcess(r.createTime, ct);
  });
  if (!known) team.push_back({pid, ct, unit, image, t});
  std::vector<std::string> units;
  std::vector<teamRead> members;
  for (const auto& r : team) {
    if (std::find(units.begin(), units.end(), r.unit) == units.end()) units.push_back(r.unit);
    if (std::none_of(members.begin(), members.end(), [&](const teamRead& m) { return m.pid == r.pid; }))
      members.push_back(r);
  }
  if (units.size() < 3 || members.size() < 2) return {};
  std::sort(units.begin(), units.end());
  return {std::move(units), std::move(members)};
}

std::vector<std::string> Engine::unitNames(const std::vector<std::string>& units) {
  std::vector<std::string> out;
  std::lock_guard lock(mu);
  for (const auto& u : units) {
    if (u == "files") {
      out.push_back("your password/recovery files");
      continue;
    }
    auto it = baitNames.find(u);
    out.push_back(alerts::Visible(it != baitNames.end() && !it->second.empty() ? it->second : u));
  }
  return out;
}

classify::Verdict Engine::sweepVerdict(const std::vector<std::string>& units, const classify::Verdict& old) {
  auto v = patternBase(old, fmt::format("it read the data of {} different apps within {} minutes ({}): stealers "
                                        "sweep everything, real apps only touch their own",
                                        units.size(), kMinutes, str::Join(unitNames(units), ", ")));
  v.Swept = units;
  v.Evasion = !old.Elevation.empty();
  return v;
}

classify::Verdict Engine::wreckVerdict(const std::vector<std::string>& folders, std::string_view access,
                                       const classify::Verdict& old) {
  bool del = access == "delete";
  std::vector<std::string> names;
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

classify::Verdict Engine::teamVerdict(const std::vector<std::string>& units, int programs,
                                      const classify::Verdict& old) {
  std::string who = programs > 1 ? fmt::format("{} programs", programs) : "Several programs";
  auto v = patternBase(old, fmt::format("{} together read the data of {} different apps within {} minutes ({}), "
                                        "this one among them: a stealer splitting its work up so that no single "
                                        "program looks like one",
                                        who, units.size(), kMinutes, str::Join(unitNames(units), ", ")));
  v.Swept = units;
  v.Evasion = old.Evasion;
  return v;
}

std::uint32_t Engine::SweepSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids) {
  Time t = now();
  std::string key = paths::Key(baitPath);
  std::string baitID;
  {
    std::lock_guard lock(mu);
    if (!index) return 0;
    auto it = index->find(key);
    if (it == index->end()) return 0;
    baitID = it->second;
  }
  std::string unit = unitOf(baitID);
  std::uint32_t suspect = 0;
  std::int64_t suspectCT = 0;
  int suspects = 0;
  {
    std::lock_guard lock(mu);
    for (auto pid : pids) {
      if (pid == SelfPID) continue;
      auto it = touched.find(pid);
      if (it == touched.end()) continue;
      int others = 0;
      for (const auto& [u, at] : it->second->baits)
        if (u != unit && young(at, t)) others++;
      if (others >= 2) {
        suspect = pid;
        suspectCT = it->second->createTime;
        suspects++;
      }
    }
  }
  if (suspects != 1) return 0;
  std::int64_t ct = ops.CreateTime(suspect);
  if (ct != 0 && suspectCT != 0 && ct != suspectCT) return 0;
  return sweepable(suspect) ? suspect : 0;
}

bool Engine::sweepable(std::uint32_t pid) {
  if (auto test = ops.PendingTest(); test && test->Names(pid, ops.CreateTime(pid))) return false;
  if (!userSession(pid)) return false;
  if (ops.CreateTime(pid) != 0 && ops.Elevated(pid)) return tricked(pid);
  return true;
}

bool Engine::tricked(std::uint32_t pid) {
  auto c = judge();
  if (!c) return false;
  auto image = ops.ImagePath(pid);
  return c->ElevatedByTrick(pid, image ? *image : "").has_value();
}

bool Engine::userSession(std::uint32_t pid) {
  if (ops.UserSession(pid)) return true;
  if (ops.CreateTime(pid) != 0) return false;
  std::string sid;
  {
    std::lock_guard lock(mu);
    if (auto it = sids.find(pid); it != sids.end()) sid = it->second;
  }
  return !serviceSID(sid);
}

bool Engine::elevatedNow(std::uint32_t pid) { return ops.CreateTime(pid) != 0 && ops.Elevated(pid); }

std::vector<Ancestor> Engine::liveAncestors(std::uint32_t pid) {
  std::vector<Ancestor> out;
  for (auto& a : ops.Ancestors(pid)) {
    if (a.CreateTime != 0 && a.CreateTime != ops.CreateTime(a.PID)) break;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Ancestor> Engine::ancestors(std::uint32_t pid) {
  if (pid == 0) return {};
  auto list = liveAncestors(pid);
  if (list.size() > kMaxAncestors) list.resize(kMaxAncestors);
  if (list.size() < kMaxAncestors) {
    std::uint32_t from = pid;
    std::int64_t ct = 0;
    if (!list.empty()) {
      from = list.back().PID;
      ct = list.back().CreateTime;
    } else {
      ct = ops.CreateTime(pid);
    }
    if (ct != 0) {
      for (auto& a : ops.Lineage(from, ct)) {
        if (list.size() >= kMaxAncestors) break;
        bool stillRuns = !a.Exited && a.CreateTime != 0 && ops.CreateTime(a.PID) == a.CreateTime;
        a.Exited = !stillRuns;
        list.push_back(std::move(a));
      }
    }
  }
  return withCommandLines(list);
}

std::vector<Ancestor>& Engine::withCommandLines(std::vector<Ancestor>& list) {
  for (std::size_t i = 0; i < list.size(); i++) {
    Ancestor& a = list[i];
    if (a.Exited || !a.CmdLine.empty() || a.CreateTime == 0) continue;
    bool surrogate = classify::Surrogate(a.Image);
    bool underSvchost = i + 1 < list.size() && str::EqualFold(procinfo::BaseName(list[i + 1].Image), "svchost.exe");
    if (!surrogate && !underSvchost) continue;
    std::string cmd = ops.CommandLine(a.PID);
    if (!cmd.empty() && ops.CreateTime(a.PID) == a.CreateTime) a.CmdLine = std::move(cmd);
  }
  return list;
}

bool Engine::repeat(const std::string& image, const std::string& baitID, const Time& t) {
  std::string key = str::FoldCase(image) + "|" + baitID;
  std::lock_guard lock(mu);
  auto it = seen.find(key);
  if (it != seen.end() && t.Sub(it->second) < kRepeat) return true;
  seen[key] = t;
  return false;
}

namespace {

// The signature of a relative, or none when a slow check leaves an installed program unjudged.
std::optional<provenance::Result> relativeSig(Ops& ops, const classify::Classifier& c, const std::string& image,
                                              std::uint32_t pid) {
  auto sig = ops.Verify(image);
  if (sig.Unchecked == "slow" && c.Env.locate(image, pid) != classify::locWritable) return std::nullopt;
  return sig;
}

bool critical(const classify::Verdict& v) { return !v.Ignored && v.Tier == config::TierCritical; }

}  // namespace

bool Engine::partOfIt(const classify::Classifier& c, std::uint32_t pid, const std::string& image) {
  if (image.empty() || !touchable(pid, image) || !ops.UserSession(pid) || ops.IsSelf(image)) return false;
  if (ops.Elevated(pid) && !c.ElevatedByTrick(pid, image)) return false;
  auto sig = relativeSig(ops, c, image, pid);
  if (!sig) return false;
  return critical(c.decide(image, pid, &*sig, classify::Bait{}));
}

bool Engine::goneButPartOfIt(const classify::Classifier& c, const std::string& image) {
  if (image.find_first_of("\\/") == std::string::npos || c.ProtectedProcess(image) || ops.IsSelf(image)) return false;
  auto sig = relativeSig(ops, c, image, 0);
  if (!sig) return false;
  return critical(c.decide(image, 0, &*sig, classify::Bait{}));
}

namespace {

// Scans the frozen records without writing the state back.
std::vector<std::string> frozenAlerts(Ops& ops, std::uint32_t pid, std::int64_t ct) {
  std::vector<std::string> ids;
  (void)ops.UpdateState([&](config::State& st) -> Status {  // "read only" always aborts the write
    for (const auto& f : st.Frozen)
      if (f.PID == pid && f.CreateTime == ct) ids.push_back(f.AlertID);
    return Fail("read only");
  });
  return ids;
}

}  // namespace

std::string Engine::frozenBy(std::uint32_t pid, std::int64_t createTime) {
  auto ids = frozenAlerts(ops, pid, createTime);
  return ids.empty() ? "" : ids.back();
}

bool Engine::isFrozen(std::uint32_t pid, std::int64_t createTime) {
  return !frozenAlerts(ops, pid, createTime).empty();
}

}  // namespace veq::engine
