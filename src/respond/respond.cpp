/*
 * Ends the containment that the state records for an alert, by thawing or killing frozen
 * processes, lifting program blocks and restoring the network. The work on frozen and blocked
 * entries happens inside an updateState callback: an entry whose step succeeds is erased, and one
 * whose step fails stays for the next answer. Error lines go to the report and are also gathered
 * for the alert, where they decide between resolving it and adding a failed action. A kill first
 * tries to save evidence, which may mean polling for the service's autopsy. Outside effects, the
 * clock included, go through Ops.
 */
#include "respond/respond.h"

#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "alerts/texts.h"
#include "autopsy/autopsy.h"
#include "base/strings.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "svcctl/svcctl.h"

namespace veq::respond {
namespace {

// Preserve compares the alert's age strictly with this: at 179 s it waits for the service, at 180
// s it doesn't, unless an autopsy has been started and not finished.
constexpr std::chrono::seconds kServiceAutopsyAge{180};
constexpr std::chrono::seconds kServiceAutopsyWait{90};

// The error lines of each alert whose own steps failed.
using Failures = std::map<std::string, std::vector<std::string>>;

// The map gets its copy first, because the push into the report moves the line away. A null map
// means that the failure is only reported.
void bad(Report& r, Failures* f, const std::string& alertID, std::string line) {
  if (f) (*f)[alertID].push_back(line);
  r.Errors.push_back(std::move(line));
}

// Resumes the live frozen entries of the alert (all with an empty id); what failed stays.
void resumeWhere(std::vector<config::FrozenProcess>& frozen, std::string_view id, const Ops& ops, Report& r,
                 Failures* f) {
  // The predicate does the work as well as choosing what to erase. It runs exactly once per entry,
  // so no process is resumed twice in a pass.
  std::erase_if(frozen, [&](const config::FrozenProcess& e) {
    if (!id.empty() && e.AlertID != id) return false;
    // A pid that now names another process is dropped, never resumed.
    if (!ops.alive(e.PID, e.CreateTime)) return true;
    if (auto st = ops.resume(e.PID, e.CreateTime); !st) {
      // Filed under the entry's own alert rather than id, which is empty when everything is
      // released. That way a failure holds back only the alert it belongs to.
      bad(r, f, e.AlertID, fmt::format("resume pid {}: {}", e.PID, st.error().message()));
      return false;
    }
    r.Lines.push_back(fmt::format("resumed {} (pid {})", procinfo::BaseName(e.Image), e.PID));
    return true;
  });
}

void unblockWhere(std::vector<config::BlockedProgram>& blocked, std::string_view id, const Ops& ops, Report& r,
                  Failures* f) {
  // Works like resumeWhere, but without a liveness check: a block is tied to a path, and has to be
  // lifted even if the program is no longer running.
  std::erase_if(blocked, [&](const config::BlockedProgram& e) {
    if (!id.empty() && e.AlertID != id) return false;
    if (auto st = ops.unblockProgram(e.Path); !st) {
      bad(r, f, e.AlertID, fmt::format("unblock {}: {}", e.Path, st.error().message()));
      return false;
    }
    r.Lines.push_back(fmt::format("internet restored for {}", e.Path));
    return true;
  });
}

// Tells Release which open alerts to settle when everything is released. An alert with none of
// these four actions had nothing to undo and keeps its status.
bool contained(const alerts::Alert& a) {
  for (auto act : {config::ActFreeze, config::ActIsolate, config::ActBlockProgram, config::ActDisableAdapters})
    if (a.Did(act)) return true;
  return false;
}

// An alert whose own steps all went through is resolved with the note; one with failures keeps
// its status and says what failed.
void settle(const Ops& ops, const std::string& id, const Failures& failures, const std::string& action,
            const std::string& note) {
  auto it = failures.find(id);
  (void)ops.updateAlert(id, [&](alerts::Alert& a) {  // alert updates are not checked
    if (it == failures.end()) {
      a.Status = std::string(alerts::kResolved);
      a.Note = note;
    } else {
      // Several failures become one action, for instance "remove isolation: wfp down; unblock
      // C:\a.exe: boom".
      a.AddAction(action, Error(str::Join(it->second, "; ")), "");
    }
  });
}

std::string browser(const alerts::Alert& a) { return alerts::BrowserName(a.ExeName()); }

}  // namespace

Ops SystemOps() {
  // The three network operations share this guard. They hold it by shared pointer, so it lives as
  // long as any copy of the Ops that uses it.
  auto guard = std::make_shared<netguard::Guard>();
  Ops o;
  o.loadState = [] { return config::LoadState(); };
  o.updateState = [](const std::function<Status(config::State&)>& fn) { return config::UpdateState(fn); };
  o.loadConfig = [] { return config::LoadConfig(); };
  o.loadAlert = [](std::string_view id) { return alerts::Load(id); };
  o.updateAlert = [](std::string_view id, const std::function<void(alerts::Alert&)>& edit) {
    return alerts::Update(id, edit);
  };
  o.listAlerts = [](int n) { return alerts::List(n); };
  o.alive = [](std::uint32_t pid, std::int64_t createTime) { return procinfo::Alive(pid, createTime); };
  o.resume = [](std::uint32_t pid, std::int64_t createTime) { return procinfo::Resume(pid, createTime); };
  o.kill = [](std::uint32_t pid, std::int64_t createTime) { return procinfo::Kill(pid, createTime); };
  o.unisolate = [guard] { return guard->Unisolate(); };
  o.unblockProgram = [guard](const std::string& path) { return guard->UnblockProgram(path); };
  o.enableAdapters = [guard](const std::vector<std::string>& names) { return guard->EnableAdapters(names); };
  o.released = [] { (void)svcctl::Send(svcctl::kHoldsChanged); };  // the service may not run
  o.autopsy = [](const alerts::Alert& a, const config::Config* cfg, const config::State& st) {
    // Without settings, load them again to tell missing ones from ones that can't be read.
    return autopsy::RunLater(a, cfg ? Result<config::Config>(*cfg) : config::LoadConfig(), &st, paths::EvidenceDir());
  };
  o.now = [] { return Now(); };
  o.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return o;
}

Answer Release(std::string_view alertID, const Ops& ops) {
  Answer out;
  Report& r = out.Report;
  const std::string id(alertID);
  // Read before the update because the network steps below run outside it: they need to know who
  // isolated the PC, and must not depend on the records being writable.
  auto read = ops.loadState();
  const config::State* st = read ? &*read : nullptr;
  // For a named alert the network is touched only if the state shows that this alert isolated the
  // PC. Another alert's isolation, or a state that can't be read, leaves it alone. An empty id
  // goes ahead in either case.
  const bool network = id.empty() ? true : (st && st->Isolation && st->Isolation->AlertID == id);

  Failures failures;
  // Network failures belong to the alert that isolated the PC (or, unknown, to each that did).
  std::vector<std::string> networkOwners;
  if (st && st->Isolation) networkOwners.push_back(st->Isolation->AlertID);
  bool isolationRemoved = true, adaptersBack = true;
  auto networkBad = [&](std::string line) {
    for (const auto& owner : networkOwners) failures[owner].push_back(line);
    // "network" is a placeholder key, not an alert id. It can only arise when everything is
    // released, and the loop at the end of Release hands its lines to the alerts they concern.
    if (networkOwners.empty()) failures["network"].push_back(line);
    r.Errors.push_back(std::move(line));
  };
  if (network) {
    if (auto un = ops.unisolate(); !un) {
      isolationRemoved = false;
      networkBad(fmt::format("remove isolation: {}", un.error().message()));
    } else if (!st || st->Isolation) {
      // Said only of an isolation on record (or when the records can't tell): the removal runs
      // anyway, to clear a leftover of a service that ended mid-way.
      r.Lines.push_back("network isolation removed");
    }
    if (st && !st->DisabledAdapters.empty()) {
      if (auto en = ops.enableAdapters(st->DisabledAdapters); !en) {
        adaptersBack = false;
        networkBad(fmt::format("re-enable adapters: {}", en.error().message()));
      } else {
        r.Lines.push_back(fmt::format("re-enabled adapters: {}", str::Join(st->DisabledAdapters, ", ")));
      }
    }
  }

  auto upd = ops.updateState([&](config::State& s) -> Status {
    // What could not be undone stays recorded, so that the next release tries again.
    if (network && isolationRemoved) s.Isolation.reset();
    if (network && adaptersBack) s.DisabledAdapters.clear();
    // These two work on the lists of the state being updated, not on the earlier read, which may
    // be out of date by now.
    resumeWhere(s.Frozen, id, ops, r, &failures);
    unblockWhere(s.Blocked, id, ops, r, &failures);
    return {};
  });
  if (!upd) {
    if (read) {
      // A throwaway copy: what the helpers erase from it is not saved. No failure map is passed,
      // because this path returns before any alert is settled.
      config::State copy = *read;
      resumeWhere(copy.Frozen, id, ops, r, nullptr);
      unblockWhere(copy.Blocked, id, ops, r, nullptr);
    }
    r.Errors.push_back(
        fmt::format("couldn't update VEQ's records ({}); the network was restored anyway", upd.error().message()));
    return out;
  }
  ops.released();

  if (!id.empty()) {
    settle(ops, id, failures, "release", "released");
    return out;
  }
  auto list = ops.listAlerts(200);
  // The steps above have already run, so an unreadable list only leaves the alerts' statuses as
  // they were.
  if (!list) return out;
  for (const auto& a : *list) {
    if (a.Status != alerts::kOpen || !contained(a)) continue;
    // Copied for each alert, so that the placeholder's lines count against this one only. If the
    // isolation can't be removed and its owner is unknown, an alert that isolated the PC stays
    // open while one that only froze a process is resolved.
    Failures own = failures;
    if (failures.count("network") && (a.Did(config::ActIsolate) || a.Did(config::ActDisableAdapters)))
      own[a.ID].insert(own[a.ID].end(), failures["network"].begin(), failures["network"].end());
    settle(ops, a.ID, own, "release", "released");
  }
  return out;
}

Answer Kill(std::string_view alertID, const Ops& ops) {
  Answer out;
  Report& r = out.Report;
  auto loaded = ops.loadAlert(alertID);
  if (!loaded) {
    out.Err = loaded.error();
    return out;
  }
  const alerts::Alert& a = *loaded;
  // Has to come before the kill, which takes the process's memory with it. It stays outside the
  // state update because it can sleep for up to 90 s.
  Preserve(a, r, ops);

  bool blockStays = false;
  std::vector<std::string> failed;
  auto upd = ops.updateState([&](config::State& s) -> Status {
    // Looks for a block that this alert placed on its own program, as opposed to one on an
    // injector. The paths are compared without regard to case.
    for (const auto& b : s.Blocked)
      if (b.AlertID == a.ID && a.Process && str::EqualFold(b.Path, a.Process->Image)) blockStays = true;
    std::erase_if(s.Frozen, [&](const config::FrozenProcess& e) {
      if (e.AlertID != a.ID) return false;
      // A process that has already exited, or whose pid was reused, is dropped without a line and
      // does not count as a failure.
      if (!ops.alive(e.PID, e.CreateTime)) return true;
      if (auto k = ops.kill(e.PID, e.CreateTime); !k) {
        failed.push_back(fmt::format("kill pid {}: {}", e.PID, k.error().message()));
        r.Errors.push_back(failed.back());
        return false;
      }
      r.Lines.push_back(fmt::format("killed {} (pid {})", procinfo::BaseName(e.Image), e.PID));
      return true;
    });
    return {};
  });
  ops.released();
  // An evidence line from Preserve also counts as something to report, so this appears only when
  // the report is otherwise empty.
  if (r.Lines.empty() && r.Errors.empty()) r.Lines.push_back("nothing frozen for this alert (already exited or released)");
  if (!upd) {
    out.Err = upd.error();
    failed.push_back(fmt::format("couldn't update VEQ's records ({})", upd.error().message()));
  }

  (void)ops.updateAlert(a.ID, [&](alerts::Alert& al) {  // alert updates are not checked
    // A failed state update counts here too. Status and note stay untouched, so the person can
    // answer again.
    if (!failed.empty()) {
      al.AddAction(config::ActKill, Error(str::Join(failed, "; ")), "");
      return;
    }
    al.AddAction(config::ActKill, std::nullopt, "by you");
    // The kill is recorded as done but the status is left alone, because the browser's block
    // remains and Resume can still lift it.
    if (a.Verdict.KeepRunning && blockStays) {
      std::string b = browser(a);
      al.Note = "killed the program that put its code into " + b + "; " + b + "'s internet stays cut until you give it back";
      return;
    }
    al.Status = std::string(alerts::kResolved);
    al.Note = "killed";
  });
  return out;
}

Answer Resume(std::string_view alertID, const Ops& ops) {
  Answer out;
  Report& r = out.Report;
  auto loaded = ops.loadAlert(alertID);
  if (!loaded) {
    out.Err = loaded.error();
    return out;
  }
  const alerts::Alert& a = *loaded;
  const bool keptBrowser = a.Verdict.KeepRunning;
  const bool killed = a.Did(config::ActKill);
  Failures failures;
  auto upd = ops.updateState([&](config::State& s) -> Status {
    resumeWhere(s.Frozen, a.ID, ops, r, &failures);
    if (keptBrowser && killed && a.Process) {
      // Only the browser's own block: the killed injector stays cut off.
      std::vector<config::BlockedProgram> mine, rest;
      // With chrome.exe as the alert's program and both chrome.exe and evil.exe blocked for it,
      // only chrome.exe goes to mine. Other alerts' blocks go to rest.
      for (auto& b : s.Blocked)
        (b.AlertID == a.ID && str::EqualFold(b.Path, a.Process->Image) ? mine : rest).push_back(b);
      unblockWhere(mine, a.ID, ops, r, &failures);
      // What is left in mine could not be unblocked, so it goes back on record for another try.
      rest.insert(rest.end(), mine.begin(), mine.end());
      s.Blocked = std::move(rest);
    } else {
      unblockWhere(s.Blocked, a.ID, ops, r, &failures);
    }
    return {};
  });
  ops.released();
  if (!upd) {
    out.Err = upd.error();
    failures[a.ID].push_back(fmt::format("couldn't update VEQ's records ({})", upd.error().message()));
  }

  std::string note = "let run again by you (nothing trusted)";
  if (keptBrowser) {
    note = "you gave " + browser(a) + " its internet back (nothing trusted)";
    auto injectors = alerts::InjectorNames(a);
    // Injectors are mentioned only if they were not killed, since a killed one can't run again.
    if (!injectors.empty() && !killed) note += ", and let " + str::Join(injectors, ", ") + " run again";
  }
  settle(ops, a.ID, failures, "resume", note);
  return out;
}

// Evidence is best effort: on a failure this returns without an error line, and Kill carries on.
void Preserve(const alerts::Alert& a, Report& report, const Ops& ops) {
  auto st = ops.loadState();
  if (!st) return;
  bool running = false;
  for (const auto& e : st->Frozen) running = running || (e.AlertID == a.ID && ops.alive(e.PID, e.CreateTime));
  if (!running) return;  // nothing left to look at
  auto finished = [](const alerts::Alert& al) { return al.Autopsy && !al.Autopsy->Finished.IsZero(); };
  // A finished autopsy that saved no evidence does not stop here; another is tried while the
  // process still exists.
  if (finished(a) && !a.Autopsy->Evidence.empty()) return;

  // The service's own autopsy may still be coming.
  if (ops.now().Sub(a.Time) < kServiceAutopsyAge || (a.Autopsy && !finished(a))) {
    auto w = Wait(a.ID, kServiceAutopsyWait, ops.loadAlert, ops.now, ops.sleep);
    // Wait also returns the alert when its time runs out, so the autopsy has to be checked again.
    if (w && finished(*w) && !w->Autopsy->Evidence.empty()) {
      report.Lines.push_back(fmt::format("evidence saved to {}", w->Autopsy->Evidence));
      return;
    }
  }

  auto cfg = ops.loadConfig();
  auto made = ops.autopsy(a, cfg ? &*cfg : nullptr, *st);
  if (!made) return;
  (void)ops.updateAlert(a.ID, [&](alerts::Alert& al) {  // alert updates are not checked
    // The alert may have gained a finished autopsy since it was loaded. Then its other results are
    // kept and only the evidence fields are replaced.
    if (finished(al)) {
      al.Autopsy->Evidence = made->Evidence;
      al.Autopsy->MemoryImage = made->MemoryImage;
    } else {
      al.Autopsy = *made;
    }
  });
  if (!made->Evidence.empty()) report.Lines.push_back(fmt::format("evidence saved to {}", made->Evidence));
}

Result<alerts::Alert> Wait(std::string_view alertID, std::chrono::nanoseconds limit,
                           const std::function<Result<alerts::Alert>(std::string_view)>& load,
                           const std::function<Time()>& now, const std::function<void(std::chrono::nanoseconds)>& sleep) {
  const Time until = now().Add(limit);
  for (;;) {
    auto a = load(alertID);
    if (!a) return a;
    if (a->Autopsy && !a->Autopsy->Finished.IsZero()) return a;
    // Checked after the load, so the alert is read at least once even with a zero limit. If loads
    // take no time, 90 s gives 180 sleeps and 181 loads.
    if (!now().Before(until)) return a;
    sleep(std::chrono::milliseconds(500));
  }
}

}  // namespace veq::respond
