/*
 * Connects the engine's entry points to the parts that decide. Configure builds a classifier and
 * the bait lookups and publishes them together; after that, HandleAccess sorts events between the
 * tamper and the access road, and HandleOpenOp feeds the access road with opens that already have
 * frozen processes. SweepSuspect answers from the same bait index, so it names nobody until
 * Configure has run. Destruction first ends the waits and then closes the gate that late host
 * calls pass.
 */
#include "engine/engine.h"

#include <fmt/format.h>

#include "baits/catalog.h"
#include "base/strings.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace veq::engine {

// The clock is kept by reference, so one passed in must outlive the engine. stop_ is declared
// before looks_, which lets the gate take its token here.
Engine::Engine(HostRoles host, std::uint32_t selfPID, Clock* c)
    : host_(host), looks_(std::make_shared<LookGate>(stop_.get_token())), SelfPID(selfPID),
      clock(c != nullptr ? *c : RealClock()) {}

Engine::~Engine() {
  // The tasks still to be joined, and the host calls under way, stop waiting.
  Stop();
  // A look the engine gave up on may still be waiting for a pool thread, or inside its host call:
  // the first finds the gate closed and calls nothing, the second is waited for, so no late look
  // reaches a host that is going away.
  std::unique_lock lock(looks_->mu);
  looks_->open = false;
}

void Engine::Configure(const config::Config& c, const config::State& state) {
  // Everything that touches the machine (folders, path keys) is worked out before the lock.
  auto fresh = std::make_shared<classify::Classifier>();
  fresh->Env = classify::DefaultEnv();
  fresh->Ignore = c.Ignore;
  // The hooks capture this engine, so a classifier that someone still holds must not be used after
  // the engine is gone.
  fresh->Hash = [this](const std::string& path) { return host_.files.Hash(path); };
  fresh->CommandLine = [this](std::uint32_t pid) { return host_.facts.CommandLine(pid); };
  fresh->UserSession = [this](std::uint32_t pid) { return family_.UserSession(pid); };
  fresh->Ancestors = [this](std::uint32_t pid) { return family_.Ancestors(pid); };
  fresh->Verify = [this](const std::string& path) { return host_.files.Verify(path, stop_.get_token()); };
  fresh->Environ = [this](std::uint32_t pid) { return host_.facts.Environ(pid); };
  fresh->Product = [this](const std::string& path) { return host_.files.Product(path); };
  fresh->Elevated = [this](std::uint32_t pid) { return family_.ElevatedNow(pid); };
  // Both hooks are copied as they stand now; setting them later has no effect until the next
  // Configure.
  fresh->Armed = Armed;
  fresh->TaskBorn = TaskBorn;
  fresh->TrustAgents = !c.NoAgentTrust;
  auto idx = baits::Index(state);
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> owners;
  for (const auto& [id, b] : state.Baits) {
    names[id] = b.Name;
    owners[id] = b.Owner;
  }
  auto settingsCopy = std::make_shared<const config::Config>(c);

  std::lock_guard lock(mu);
  // Swapping all five under one lock keeps an index from being read beside the names of another
  // state. Whoever still holds the earlier classifier goes on with it.
  setup_.cfg = std::move(settingsCopy);
  setup_.classifier = std::move(fresh);
  setup_.index = std::move(idx);
  setup_.baitNames = std::move(names);
  setup_.baitOwners = std::move(owners);
}

std::size_t Engine::Prune() {
  incidents_.Prune();
  // The sum covers these three memories; what incidents_ keeps isn't counted.
  return claims_.ForgetOld() + patterns_.ForgetOld(clock.Now()) + readers_.ForgetOldOpeners();
}

void Engine::HandleAccess(detect::Access access) {
  if (!detect::Known(access.Op)) return;
  if (access.Op == detect::Op::Blind) {
    if (access.Blind) tamper_.Handle(std::move(access));
    return;
  }
  access_.Handle(std::move(access));
}

void Engine::HandleOpenOp(std::uint32_t pid, std::string path, detect::Op op, Time at,
                          std::vector<std::uint32_t> frozen) {
  detect::Access a;
  a.PID = pid;
  a.Path = std::move(path);
  a.Op = op;
  a.Time = at;
  access_.Handle(std::move(a), std::move(frozen));
}

// An unquoted line is cut after the first ".exe" that ends a word, so a path with spaces survives:
// C:\My Tools\fm.exe %1 gives C:\My Tools\fm.exe. In a.exe.bak /x the ".exe" is followed by a dot,
// so the first word, a.exe.bak, is returned. A quote that is never closed yields the rest of the
// line.
std::string CommandProgram(std::string_view line) {
  auto s = str::TrimSpace(line);
  if (s.empty()) return "";
  if (s.front() == '"') {
    auto end = s.find('"', 1);
    return std::string(end == std::string_view::npos ? s.substr(1) : s.substr(1, end - 1));
  }
  std::string lower = str::ToLower(s);
  for (std::size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
    std::size_t after = at + 4;
    if (after == s.size() || s[after] == ' ' || s[after] == '\t') return std::string(s.substr(0, after));
  }
  auto end = s.find_first_of(" \t");
  return std::string(s.substr(0, end));
}

std::uint32_t Engine::SweepSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids) {
  Time t = now();
  std::string key = paths::Key(baitPath);
  std::string baitID;
  {
    // The lock covers just the index lookup, because patterns_ works with the same mutex.
    std::lock_guard lock(mu);
    if (!setup_.index) return 0;
    auto it = setup_.index->find(key);
    if (it == setup_.index->end()) return 0;
    baitID = it->second;
  }
  auto suspect = patterns_.OnlySweeper(baitID, pids, SelfPID, t);
  if (!suspect) return 0;
  std::int64_t ct = host_.facts.CreateTime(suspect->pid);
  // Two known but different creation times mean the PID now belongs to another process; a zero on
  // either side proves nothing and doesn't rule it out.
  if (ct != 0 && suspect->createTime != 0 && ct != suspect->createTime) return 0;
  return family_.Sweepable(suspect->pid) ? suspect->pid : 0;
}

}  // namespace veq::engine
