// Instant claims and the small process tests both decision roads share.
#include <fmt/format.h>

#include "baits/catalog.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kClaimBlocks = 2s;     // a claim blocks a new instant decision
constexpr auto kClaimOwns = 120s;     // a claim makes the instant path the owner
constexpr auto kEventFreeze = 120s;   // an event-log freeze blocks instant decisions
constexpr auto kPurge = 120s;         // claims and event-log freezes are purged after
constexpr auto kDecisionWait = 2s;    // waiting for an instant decision under way
constexpr auto kEvasionCounts = 30min;
constexpr std::size_t kTouchSeenMax = 4096;

// The mark is the process's and younger than the window; a reused pid has another creation time.
bool valid(const pidMark& m, std::chrono::nanoseconds window, std::int64_t ct, const Time& now) {
  if (m.at.IsZero() || now.Sub(m.at) >= window) return false;
  return m.ct == 0 || ct == 0 || m.ct == ct;
}

void purge(std::map<std::uint32_t, pidMark>& marks, const Time& now) {
  std::erase_if(marks, [&](const auto& e) { return now.Sub(e.second.at) >= kPurge; });
}

}  // namespace

std::function<void(bool)> Engine::beginDecision(std::uint32_t pid) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mu);
    if (pending.contains(pid)) return {};
    if (auto it = claimed.find(pid); it != claimed.end() && valid(it->second, kClaimBlocks, ct, t)) return {};
    if (auto it = eventFrozen.find(pid); it != eventFrozen.end() && valid(it->second, kEventFreeze, ct, t)) return {};
    latch = std::make_shared<Latch>();
    pending[pid] = latch;
  }
  return [this, pid, ct, latch](bool claimIt) {
    {
      std::lock_guard lock(mu);
      if (claimIt) claimed[pid] = pidMark{now(), ct};
      if (auto it = pending.find(pid); it != pending.end() && it->second == latch) pending.erase(it);
    }
    latch->Close();
  };
}

void Engine::claim(std::uint32_t pid) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  std::lock_guard lock(mu);
  purge(claimed, t);
  claimed[pid] = pidMark{t, ct};
}

void Engine::Unclaim(std::uint32_t pid) {
  std::lock_guard lock(mu);
  claimed.erase(pid);
}

void Engine::LetHeldOpenerGo(std::uint32_t pid, const std::function<void()>& resume) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  // Resumed inside the lock: a freeze that begins now takes its claim first and stops it after.
  std::lock_guard lock(mu);
  if (pending.contains(pid)) return;
  if (auto it = claimed.find(pid); it != claimed.end() && valid(it->second, kClaimBlocks, ct, t)) return;
  if (auto it = eventFrozen.find(pid); it != eventFrozen.end() && valid(it->second, kClaimBlocks, ct, t)) return;
  resume();
}

bool Engine::ownFreeze(std::uint32_t pid) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  std::lock_guard lock(mu);
  if (pending.contains(pid)) return false;
  if (auto it = claimed.find(pid); it != claimed.end() && valid(it->second, kClaimOwns, ct, t)) return false;
  purge(eventFrozen, t);
  eventFrozen[pid] = pidMark{t, ct};
  return true;
}

bool Engine::instantOwns(std::uint32_t pid) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  std::lock_guard lock(mu);
  if (pending.contains(pid)) return true;
  auto it = claimed.find(pid);
  return it != claimed.end() && valid(it->second, kClaimOwns, ct, t);
}

void Engine::waitDecision(std::uint32_t pid) {
  std::shared_ptr<Latch> latch;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(pid);
    if (it == pending.end()) return;
    latch = it->second;
  }
  (void)clock.WaitFor(*latch, kDecisionWait);  // either way the caller goes on
}

void Engine::NoteEvasion(std::uint32_t pid, const std::string& why) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  std::lock_guard lock(mu);
  std::erase_if(marks, [&](const auto& e) { return t.Sub(e.second.at) > kEvasionCounts; });
  marks[pid] = mark{why, ct, t};
}

std::string Engine::evasion(std::uint32_t pid) {
  std::int64_t ct = ops.CreateTime(pid);
  Time t = now();
  std::lock_guard lock(mu);
  auto it = marks.find(pid);
  if (it == marks.end()) return "";
  const mark& m = it->second;
  if (t.Sub(m.at) > kEvasionCounts) return "";
  if (m.createTime != 0 && ct != 0 && m.createTime != ct) return "";
  return m.why;
}

bool Engine::touchable(std::uint32_t pid, const std::string& image) {
  if (pid == 0 || pid == 4 || pid == SelfPID) return false;
  auto c = judge();
  if (!c) return true;
  return !c->ProtectedProcess(image);
}

OwnCopy Engine::ownCopy(std::uint32_t pid, const std::string& image) {
  if (!ops.IsSelf(image)) return {};
  if (ops.CreateTime(pid) != 0 && ops.Elevated(pid)) return {.admin = true};
  return {.plain = true};
}

classify::Bait Engine::baitRef(const std::string& baitID) {
  classify::Bait b;
  b.ID = baitID;
  auto found = entryOf(baitID);
  if (!found) return b;
  const baits::Spec& entry = *found;
  b.OwnerExes = entry.OwnerExes;
  b.OwnerSigner = entry.Signer;
  b.SharedSDK = entry.SharedSDK;
  auto c = settings();
  if (c) b.OwnerDirs = engine::OwnerDirs(entry, c->User);
  if (entry.Inside) {
    config::UserInfo person = c ? c->User : config::UserInfo{};
    std::string profiles = ProfilesIndex(entry, person);
    bool adopted = !profiles.empty() && IsBait(profiles) ? false : Adopted(entry, person);
    b.Unadopted = !adopted;
  }
  return b;
}

void Engine::touchCount(const detect::Access& a, bool quiet) {
  if (!Touched) return;
  Time t = a.Time.IsZero() ? now() : a.Time;
  std::string key = fmt::format("{}|{}|{}", a.PID, str::FoldCase(a.Path), t.Unix());
  {
    std::lock_guard lock(mu);
    if (touchSeen.size() > kTouchSeenMax) touchSeen.clear();
    if (!touchSeen.insert(key).second) return;
  }
  Touched(t, quiet);
}

}  // namespace veq::engine
