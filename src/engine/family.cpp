// The process family questions the decisions share: session, elevation, ancestors, relatives
// taking part, and freezes on record.
#include <algorithm>

#include "base/strings.h"
#include "classify/cmdline.h"
#include "engine/family.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

namespace {

constexpr std::size_t kMaxAncestors = 8;
constexpr std::size_t kSidsMax = 4096;

// An empty SID counts as a service's, so an account nobody noted never passes for a person's. The
// prefixes end in a dash to keep S-1-5-80- from matching S-1-5-800-.
bool serviceSID(std::string_view sid) {
  if (sid.empty() || sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
  for (std::string_view p : {"S-1-5-80-", "S-1-5-82-", "S-1-5-90-", "S-1-5-96-"})
    if (sid.starts_with(p)) return true;
  return false;
}

}  // namespace

bool Family::Sweepable(std::uint32_t pid) {
  if (auto test = storage_.PendingTest(); test && test->Names(pid, facts_.CreateTime(pid))) return false;
  if (!UserSession(pid)) return false;
  // A creation time of 0 stands for a process that is gone: its elevation can't be asked, so the
  // session answer above decides alone.
  if (facts_.CreateTime(pid) != 0 && facts_.Elevated(pid)) return Tricked(pid);
  return true;
}

bool Family::Tricked(std::uint32_t pid) {
  auto c = setup_.Judge();
  // Without a classifier no trick can be recognised, so Sweepable turns down every elevated
  // process that still runs.
  if (!c) return false;
  auto image = facts_.ImagePath(pid);
  return c->ElevatedByTrick(pid, image ? *image : "").has_value();
}

bool Family::UserSession(std::uint32_t pid) {
  if (facts_.UserSession(pid)) return true;
  // For a process that still runs, the live no is final. The noted account is used only once the
  // pid has no creation time.
  if (facts_.CreateTime(pid) != 0) return false;
  std::string sid;
  {
    std::lock_guard lock(mu_);
    if (auto it = sids_.find(pid); it != sids_.end()) sid = it->second;
  }
  return !serviceSID(sid);
}

bool Family::ElevatedNow(std::uint32_t pid) { return facts_.CreateTime(pid) != 0 && facts_.Elevated(pid); }

std::vector<Ancestor> Family::LiveAncestors(std::uint32_t pid, const procinfo::Snap* list) {
  std::vector<Ancestor> out;
  for (auto& a : list ? tree_.AncestorsIn(*list, pid) : tree_.Ancestors(pid)) {
    // Stops instead of skipping, because everything further up was reached through this entry. A
    // parent listed with creation time 1000 whose pid now shows 2000 ends the chain; an entry
    // without a creation time can't be compared and stays.
    if (a.CreateTime != 0 && a.CreateTime != facts_.CreateTime(a.PID)) break;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Ancestor> Family::Ancestors(std::uint32_t pid, const procinfo::Snap* procs) {
  if (pid == 0) return {};
  auto list = LiveAncestors(pid, procs);
  if (list.size() > kMaxAncestors) list.resize(kMaxAncestors);
  if (list.size() < kMaxAncestors) {
    // The remembered lineage goes on from the oldest live ancestor, or from the process itself
    // when there is none. With 3 live ancestors it is asked from the third and adds at most 5.
    // Without a creation time to pin the pid, it isn't asked.
    std::uint32_t from = pid;
    std::int64_t ct = 0;
    if (!list.empty()) {
      from = list.back().PID;
      ct = list.back().CreateTime;
    } else {
      ct = facts_.CreateTime(pid);
    }
    if (ct != 0) {
      for (auto& a : tree_.Lineage(from, ct)) {
        if (list.size() >= kMaxAncestors) break;
        // The record may lag behind, so an entry counts as running only if its pid still has the
        // same creation time. The rest are marked exited, and WithCommandLines then passes them
        // over.
        bool stillRuns = !a.Exited && a.CreateTime != 0 && facts_.CreateTime(a.PID) == a.CreateTime;
        a.Exited = !stillRuns;
        list.push_back(std::move(a));
      }
    }
  }
  return WithCommandLines(list);
}

std::vector<Ancestor>& Family::WithCommandLines(std::vector<Ancestor>& list) {
  for (std::size_t i = 0; i < list.size(); i++) {
    Ancestor& a = list[i];
    if (a.Exited || !a.CmdLine.empty() || a.CreateTime == 0) continue;
    bool surrogate = classify::Surrogate(a.Image);
    // The list runs from child to parent, so the next entry is this one's parent. The last entry
    // has none to check and qualifies only as a surrogate.
    bool underSvchost = i + 1 < list.size() && str::EqualFold(procinfo::BaseName(list[i + 1].Image), "svchost.exe");
    if (!surrogate && !underSvchost) continue;
    std::string cmd = facts_.CommandLine(a.PID);
    // The creation time is compared after the read: if it still matches, the pid can't have passed
    // to another process while its command line was fetched.
    if (!cmd.empty() && facts_.CreateTime(a.PID) == a.CreateTime) a.CmdLine = std::move(cmd);
  }
  return list;
}

namespace {

// The signature of a relative, or none when a slow check leaves an installed program unjudged.
std::optional<provenance::Result> relativeSig(FileFacts& files, const classify::Classifier& c, const std::string& image,
                                              std::uint32_t pid, std::stop_token stop) {
  auto sig = files.Verify(image, std::move(stop));
  // A program in a writable place is still judged with its signature unchecked; elsewhere both
  // callers take the missing answer as not part of it.
  if (sig.Unchecked == "slow" && c.Env.locate(image, pid) != classify::locWritable) return std::nullopt;
  return sig;
}

bool critical(const classify::Verdict& v) { return !v.Ignored && v.Tier == config::TierCritical; }

}  // namespace

bool Family::PartOfIt(const classify::Classifier& c, std::uint32_t pid, const std::string& image,
                      const Owner& reader) {
  if (image.empty() || !setup_.Touchable(pid, image) || !facts_.UserSession(pid) || files_.IsSelf(image)) return false;
  // What an admin-prompt trick started runs as the administrator the trick made of it; every
  // other relative runs as the reader, in the reader's session.
  const bool elevated = facts_.Elevated(pid);
  if (elevated && !c.ElevatedByTrick(pid, image)) return false;
  // The empty SID is refused first, since two owners that both can't be read might otherwise
  // compare equal.
  if (!elevated && (reader.SID.empty() || facts_.OwnerOf(pid) != reader)) return false;
  auto sig = relativeSig(files_, c, image, pid, stop_);
  if (!sig) return false;
  return critical(c.decide(image, pid, &*sig, classify::Bait{}));
}

bool Family::GoneButPartOfIt(const classify::Classifier& c, const std::string& image) {
  // A bare name without a slash gives no file to verify. With only the path left, session and
  // owner can't be compared as PartOfIt does, and pid 0 goes to the classifier.
  if (image.find_first_of("\\/") == std::string::npos || c.ProtectedProcess(image) || files_.IsSelf(image)) return false;
  auto sig = relativeSig(files_, c, image, 0, stop_);
  if (!sig) return false;
  return critical(c.decide(image, 0, &*sig, classify::Bait{}));
}

namespace {

// Scans the frozen records without writing the state back.
std::vector<std::string> frozenAlerts(Storage& storage, std::uint32_t pid, std::int64_t ct) {
  std::vector<std::string> ids;
  (void)storage.UpdateState([&](config::State& st) -> Status {  // "read only" always aborts the write
    // Pid and creation time must both match, so a new process that was given a frozen one's old
    // pid isn't taken for it.
    for (const auto& f : st.Frozen)
      if (f.PID == pid && f.CreateTime == ct) ids.push_back(f.AlertID);
    return Fail("read only");
  });
  return ids;
}

}  // namespace

std::string Family::FrozenBy(std::uint32_t pid, std::int64_t createTime) {
  auto ids = frozenAlerts(storage_, pid, createTime);
  // Several alerts may have frozen the same process; the last in the state's order is named.
  return ids.empty() ? "" : ids.back();
}

bool Family::IsFrozen(std::uint32_t pid, std::int64_t createTime) {
  return !frozenAlerts(storage_, pid, createTime).empty();
}

void Family::NoteAccount(std::uint32_t pid, const std::string& sid) {
  std::lock_guard lock(mu_);
  // Checked before the insert, so the map can reach 4097 entries; the next note empties it and
  // leaves just its own. Gone processes noted earlier then lose their session answer in
  // UserSession.
  if (sids_.size() > kSidsMax) sids_.clear();
  sids_[pid] = sid;
}

std::size_t Family::Accounts() {
  std::lock_guard lock(mu_);
  return sids_.size();
}

// Gives "" both for a pid never noted and for one noted with an empty SID.
std::string Family::AccountOf(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = sids_.find(pid);
  return it == sids_.end() ? "" : it->second;
}

void Family::ForgetAccountsForTesting() {
  std::lock_guard lock(mu_);
  sids_.clear();
}

}  // namespace veq::engine
