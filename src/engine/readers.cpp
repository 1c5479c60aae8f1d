/*
 * Answers what the engine asks about the process behind a bait access, and keeps two short
 * memories under the engine's lock: a ring of touch hashes and a map of opener images. NoteOpener
 * fills the map while a process can still be asked, and OpenerImage reads it afterwards.
 */
#include "engine/readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartedAfterDelete = 1s;
constexpr auto kOpenerKept = 120s;
constexpr std::size_t kOpenersKept = 1024;

}  // namespace

OwnCopy Readers::OwnCopyOf(std::uint32_t pid, const std::string& image) {
  if (!files_.IsSelf(image)) return {};
  // A creation time of 0 means the process can't be read, so the copy counts as plain.
  if (facts_.CreateTime(pid) != 0 && facts_.Elevated(pid)) return {.admin = true};
  return {.plain = true};
}

void Readers::TouchCount(const detect::Access& a, bool quiet) {
  if (!touched_) return;
  Time t = a.Time.IsZero() ? clock_.Now() : a.Time;
  // Setting the lowest bit keeps a key from being 0, which marks an empty slot.
  const std::uint64_t key =
      std::hash<std::string>{}(fmt::format("{}|{}|{}", a.PID, str::FoldCase(a.Path), t.Unix())) | 1;
  {
    std::lock_guard lock(mu_);
    if (std::find(touchSeen_.begin(), touchSeen_.end(), key) != touchSeen_.end()) return;
    touchSeen_[touchNext_] = key;
    touchNext_ = (touchNext_ + 1) % touchSeen_.size();
  }
  // The hook runs after the lock is released, so it doesn't hold up the engine.
  touched_(t, quiet);
}

bool Readers::OwnDelete(const config::Config* s, const classify::Classifier* c, const detect::Access& a,
                        const std::string& baitID, const std::string& image, const provenance::Result& sig,
                        const classify::Verdict& v) {
  if (s == nullptr || c == nullptr || a.UserID.empty()) return false;
  std::string owner;
  {
    std::lock_guard lock(mu_);
    if (auto it = setup_.baitOwners.find(baitID); it != setup_.baitOwners.end()) owner = it->second;
  }
  // Without a recorded owner for the bait, the person in the settings is taken.
  if (owner.empty()) owner = s->User.SID;
  if (owner.empty() || !str::EqualFold(owner, a.UserID)) return false;
  if (v.Tier == config::TierCritical || v.Evasion || !v.Swept.empty()) return false;
  if (!c->FileManager(image) || !sig.Valid) return false;
  std::int64_t ct = facts_.CreateTime(a.PID);
  if (ct == 0) return false;
  // A process created 2 s after the delete can't have made it: the pid was reused. One second of
  // difference is allowed.
  if (!a.Time.IsZero() && FromFiletime(ct).Sub(a.Time) > kStartedAfterDelete) return false;
  return incidents_.OnlyOwnDelete(baitID);
}

bool Readers::InjectedNow(std::uint32_t pid) { return insight_.InjectedCode(pid).Injected; }

void Readers::NoteOpener(std::uint32_t pid, const std::string& image) {
  const Time t = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(openers_, [&](const auto& kv) { return t.Sub(kv.second.at) > kOpenerKept; });
  // If 1024 fresh openers remain, all are dropped to keep the map bounded.
  if (openers_.size() >= kOpenersKept) openers_.clear();
  openers_[pid] = {image, t};
}

std::size_t Readers::ForgetOldOpeners() {
  const Time t = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(openers_, [&](const auto& kv) { return t.Sub(kv.second.at) > kOpenerKept; });
  return openers_.size();
}

std::string Readers::OpenerImage(std::uint32_t pid) {
  const Time t = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = openers_.find(pid);
  // Age is checked here too, as old entries stay until the next clean-up.
  if (it == openers_.end() || t.Sub(it->second.at) > kOpenerKept) return "";
  return it->second.image;
}

}  // namespace veq::engine
