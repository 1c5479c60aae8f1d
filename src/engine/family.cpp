// The process family questions the decisions share: session, elevation, ancestors, relatives
// taking part, and freezes on record.
#include <algorithm>

#include "base/strings.h"
#include "classify/cmdline.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

constexpr std::size_t kMaxAncestors = 8;

bool serviceSID(std::string_view sid) {
  if (sid.empty() || sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
  for (std::string_view p : {"S-1-5-80-", "S-1-5-82-", "S-1-5-90-", "S-1-5-96-"})
    if (sid.starts_with(p)) return true;
  return false;
}

}  // namespace

std::uint32_t Engine::SweepSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids) {
  Time t = now();
  std::string key = paths::Key(baitPath);
  std::string baitID;
  {
    std::lock_guard lock(mu);
    if (!setup_.index) return 0;
    auto it = setup_.index->find(key);
    if (it == setup_.index->end()) return 0;
    baitID = it->second;
  }
  auto suspect = patterns_.OnlySweeper(baitID, pids, SelfPID, t);
  if (!suspect) return 0;
  std::int64_t ct = ops.CreateTime(suspect->pid);
  if (ct != 0 && suspect->createTime != 0 && ct != suspect->createTime) return 0;
  return sweepable(suspect->pid) ? suspect->pid : 0;
}

bool Engine::sweepable(std::uint32_t pid) {
  if (auto test = ops.PendingTest(); test && test->Names(pid, ops.CreateTime(pid))) return false;
  if (!userSession(pid)) return false;
  if (ops.CreateTime(pid) != 0 && ops.Elevated(pid)) return tricked(pid);
  return true;
}

bool Engine::tricked(std::uint32_t pid) {
  auto c = setup_.Judge();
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
  if (image.empty() || !setup_.Touchable(pid, image) || !ops.UserSession(pid) || ops.IsSelf(image)) return false;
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
