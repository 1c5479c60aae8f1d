#include "service/recorders.h"

#include <condition_variable>
#include <set>

#include <fmt/format.h>


namespace veq::service {

namespace {

RecorderDeps filled(RecorderDeps d) {
  if (!d.now) d.now = [] { return veq::Now(); };
  if (!d.stores) d.stores = baits::RealStores;
  if (!d.watch)
    d.watch = [log = d.log](std::stop_token stop, netrec::Record& r) {
      return netrec::Watch(stop, r, [log](std::string_view line) {
        if (log) log(std::string(line));
      });
    };
  return d;
}

}  // namespace

Recorders::Recorders(RecorderDeps deps) : d(filled(std::move(deps))), rec(d.now), net(d.now) {}

Recorders::~Recorders() {
  std::jthread t;
  {
    std::lock_guard lock(netMu);
    t = std::move(loop);
  }
}

std::string Recorders::hint() const {
  return d.hint ? d.hint("Settings > Traps", "veq recorder on") : "`veq recorder on`";
}

std::string Recorders::whyNot() const {
  std::string why = d.why ? d.why() : std::string();
  // No audit rule is put on the stores' folders yet, so the Security log reports no opens there
  // even where it runs: no store may show as watched.
  return why.empty() ? "VEQ doesn't watch opens inside your stores' folders yet" : why;
}

void Recorders::sync(const config::State& state) {
  std::lock_guard lock(recMu);
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg) return;
  if (cfg->NoRecorder) {
    rec.SetStores({}, {});
    netOff("it's switched off (turn it on " + hint() + ")");
    return;
  }
  netOn();
  std::set<std::string> live;
  for (const auto& [id, b] : state.Baits)
    if (b.Status != "retired") live.insert(id);
  auto stores = d.stores(live, cfg->User);
  rec.SetStores(stores, d.isBait);
  Time now = d.now();
  // Each store says why it isn't watched, so an autopsy says it can't tell rather than that
  // nothing was read.
  std::string why = whyNot();
  for (const auto& s : stores) {
    if (s.Dirs().empty()) rec.Absent(s.ID, now);
    else rec.NotWatching(s.ID, now, why);
  }
  synced = now;
  rec.Prune();
}

void Recorders::netOn() {
  std::lock_guard lock(netMu);
  if (loop.joinable()) return;
  loop = std::jthread([this](std::stop_token stop) { watchLoop(stop); });
}

void Recorders::watchLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    Status s = d.watch(stop, net);
    if (stop.stop_requested()) return;
    if (!s && Is(s.error(), codes::kNotSupported)) return;
    std::string why = s ? std::string("it ended by itself") : s.error().message();
    if (d.log) d.log(fmt::format("network record: {}; trying again in a minute", why));
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d.retry, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

void Recorders::netOff(const std::string& reason) {
  std::jthread t;
  {
    std::lock_guard lock(netMu);
    t = std::move(loop);
  }
  if (!t.joinable()) return;
  t.request_stop();
  t.join();
  net.Stopped(d.now(), reason);
}

void Recorders::health(const HealthAppend& add) {
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg) return;
  if (cfg->NoRecorder) {
    add("Flight recorder", true,
        "off (turn it on " + hint() + "): after a catch, VEQ can't say whether the program had been at your real data");
    return;
  }
  add("Flight recorder", false, whyNot());
  // The network record does not depend on the Security log: its line shows also when the flight
  // recorder can't work.
  auto ns = net.Status();
  if (ns.Running)
    add("Network record", true,
        fmt::format("on since {}: notes which programs send data off this PC, so after a catch VEQ can say whether "
                    "anything left (it never alerts on its own)",
                    NoteTime(ns.Since)));
  else
    add("Network record", false,
        "not running: " + ns.Why + ". After a catch, VEQ can't say whether anything left this PC");
}

std::vector<procinfo::Ancestor> Recorders::lineage(std::uint32_t pid, std::int64_t createTime) {
  std::vector<procinfo::Ancestor> out;
  if (createTime <= 0) return out;
  for (auto& f : net.Lineage(pid, FromFiletime(createTime), 8)) {
    procinfo::Ancestor a;
    a.PID = f.PID;
    a.Image = std::move(f.Image);
    a.CreateTime = f.Start.IsZero() ? 0 : ToFiletime(f.Start);
    a.Exited = !f.Exit.IsZero();
    a.CmdLine = std::move(f.CmdLine);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace veq::service
