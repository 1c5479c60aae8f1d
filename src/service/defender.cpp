// The Defender watch wired into the service: its tap, its start, its findings and its health.
#include "service/defender.h"

#include <fmt/format.h>

#include "platform/etw.h"
#include "procinfo/procinfo.h"

namespace veq::service {

namespace {

constexpr std::int64_t kSecond = 10'000'000;  // FILETIME ticks

// The smaller stamp is taken from the larger, so the order of the two doesn't matter and the
// distance is never negative.
std::int64_t gap(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Copies the change into a shared Blind record, then fills in the writer's PID, start and image
// only when the finding names one. For an unknown writer the access keeps its own defaults: the
// tests expect PID 0, Created 0 and no image.
detect::Access blindAccess(const defblind::Found& f, const DefenderDeps& d) {
  const auto& c = f.Change;
  auto p = std::make_shared<detect::Blind>();
  p->Kind = c.Kind;
  p->Key = c.Key;
  p->Target = c.Target;
  p->What = c.What;
  p->Setting = c.Setting;
  p->Blocked = c.Blocked;
  p->Strong = c.Strong();
  // The lambda keeps its own copy of the undo, so it still works once the finding is gone. Without
  // an undo the record's Undo stays empty, so it must be tested before a call.
  if (f.Undo)
    p->Undo = [undo = f.Undo]() -> detect::UndoResult {
      auto [text, st] = undo();
      if (!st) return {text, st.error()};
      return {text, std::nullopt};
    };
  detect::Access a;
  // This is the moment of the change; the process look-ups below use the moment the writer was
  // seen, w.At, which can differ.
  a.Time = c.At;
  a.Op = detect::Op::Blind;
  if (f.Known) {
    const auto& w = f.Writer;
    p->How = w.How;
    a.PID = w.PID;
    a.Created = w.Created;
    a.Image = w.Image;
    const std::int64_t seen = ToFiletime(w.At);
    if (a.Created == 0) {
      auto live = d.createTime ? d.createTime(a.PID) : Fail("no process look-up");
      // A process that started after the writer was seen can't be the writer; one second of slack
      // covers clock differences. A start 1 s before is taken, one 5 s after is refused and the
      // record is asked.
      if (live && *live != 0 && *live <= seen + kSecond) {
        a.Created = *live;  // the live process is the writer: the engine acts on it alone
      } else if (auto r = d.startOf ? d.startOf(a.PID, w.At) : std::nullopt; r && !r->At.IsZero()) {
        a.Created = ToFiletime(r->At);  // the pid was reused, or the writer is gone
        if (a.Image.empty()) a.Image = r->Image;
      }
    } else if (a.Image.empty()) {
      // The stamp is already known and stays as it is. The record lends its image only if its
      // start lies within a second of it: 0.5 s apart is accepted, 2 s apart leaves the image
      // empty.
      if (auto r = d.startOf ? d.startOf(a.PID, w.At) : std::nullopt; r && !r->At.IsZero() &&
                                                                     gap(ToFiletime(r->At), a.Created) <= kSecond)
        a.Image = r->Image;
    }
  }
  a.Blind = std::move(p);
  return a;
}

// The callbacks set here hold this, so the watch must stay at the address where it was built.
DefenderWatch::DefenderWatch(DefenderDeps deps) : d(std::move(deps)) {
  // Must come before Logf copies d.log below; a copy of an empty function would throw when called.
  if (!d.log) d.log = [](const std::string&) {};
  if (!d.createTime) d.createTime = procinfo::CreateTime;
  blind.OnFound = [this](const defblind::Found& f) { onBlind(f); };
  blind.Verify = d.verify;
  blind.Logf = [log = d.log](std::string_view line) { log(std::string(line)); };
  if (!d.ensureAudit) d.ensureAudit = [this](bool quiet) { return blind.EnsureAudit(quiet); };
  if (!d.status) d.status = [this] { return blind.Status(); };
}

netrec::Tap DefenderWatch::tap() {
  netrec::Tap t;
  t.Provider.GUID = platform::kWmiActivityProvider;
  t.Provider.Level = 4;
  t.Provider.Keywords = 0;
  t.Provider.EventIDs = {11};
  // The handler holds this, so the watch must outlive the session that uses the tap.
  t.On = [this](const etw::EventRecord& r) { blind.NoteWMI(r.Time(), r.Data()); };
  return t;
}

// Audit set-up comes before the watcher's loops. Its problems are logged and don't keep the loops
// from running.
void DefenderWatch::start(std::stop_token stop) {
  auto setup = d.ensureAudit(true);
  if (!setup.Problems.empty()) d.log("defender watch: " + setup.Problems);
  blind.Run(stop);
}

void DefenderWatch::noteRegistry(const evtlog::Event& e) { (void)blind.NoteRegistry(e.Time, e.Data); }

bool DefenderWatch::noteFile(const evtlog::ObjectAccess& a) {
  return blind.NoteFile(a.Time, a.ObjectName, a.ProcessName, a.ProcessID, a.AccessMask);
}

void DefenderWatch::onBlind(const defblind::Found& f) {
  auto a = blindAccess(f, d);
  // The access is moved out, so go can deliver it only once.
  auto go = [&] {
    if (d.handle) d.handle(std::move(a));
  };
  if (d.safe) d.safe("defender watch", go);
  else go();
}

// Runs the audit set-up again at each check, so auditing that was taken away is noticed here.
void DefenderWatch::health(bool startup, const HealthReport& report) {
  auto setup = d.ensureAudit(startup);
  std::string text = setup.Problems;
  auto status = d.status();
  // This list fixes the order of the text; the map's own order would put folders before policies.
  for (const char* key : {"defender", "policies", "folders"}) {
    auto it = status.find(key);
    if (it == status.end() || it->second.empty()) continue;
    text += (text.empty() ? "" : "; ") + std::string(key) + ": " + it->second;
  }
  if (!text.empty()) report("Defender watch", false, text);
  else report("Defender watch", true, "on: exclusions, Defender switched off, browsers' password protection");
  if (setup.TurnedBackOn && !startup && d.systemAlert)
    d.systemAlert("audit-disabled", "warn", "Something took away part of VEQ's Defender watch",
                  "Something turned off the auditing that tells VEQ which program changes Defender's settings and the "
                  "browsers' policies. It has been turned back on. Malware with admin rights does this; so do some "
                  "'optimizer' tools.");
}

}  // namespace veq::service
