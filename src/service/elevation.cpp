// The admin-prompt trap's events, catches, arming, upkeep, health and engine hooks.
#include "service/elevation.h"

#include <charconv>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/runner.h"
#include "base/scope.h"
#include "base/strings.h"

namespace veq::service {

namespace {

using namespace std::chrono_literals;

// Shells and the registry tool, which the search for the actor climbs past.
const std::set<std::string, std::less<>>& climbPast() {
  // Entries are lower-case because callers look up names that lowerBase has already lowered, and
  // the set itself compares exactly. A name added here with a capital letter would never match.
  static const std::set<std::string, std::less<>> s{"reg.exe", "cmd.exe", "conhost.exe", "powershell.exe",
                                                    "pwsh.exe"};
  return s;
}
// Desktop, terminal and system host programs, at which the search stops.
const std::set<std::string, std::less<>>& climbStop() {
  static const std::set<std::string, std::less<>> s{
      "explorer.exe", "svchost.exe",         "services.exe",    "wininit.exe", "winlogon.exe",      "userinit.exe",
      "windowsterminal.exe", "openconsole.exe", "sihost.exe", "taskhostw.exe", "runtimebroker.exe"};
  return s;
}

// Reduces an image path to its lower-case file name, so "C:\Windows\System32\CMD.EXE" is looked up
// as "cmd.exe" in the two sets above.
std::string lowerBase(std::string_view image) { return str::ToLower(procinfo::BaseName(image)); }

// FILETIME values count 100-nanosecond units, which makes ten million of them a second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

// ---- small readers ----

std::uint32_t evNum(std::string_view text) { return evtlog::Num(text); }

std::string evField(const evtlog::Event& e, const char* name) {
  auto it = e.Data.find(name);
  return it == e.Data.end() ? std::string() : it->second;
}

// The domain is put in front only when both parts are present. A domain without a name yields an
// empty string, so the result is never a bare domain.
std::string evUser(const evtlog::Event& e) {
  std::string name = evField(e, "SubjectUserName"), domain = evField(e, "SubjectDomainName");
  if (!name.empty() && !domain.empty()) return domain + "\\" + name;
  return name;
}

std::string replaceFold(std::string_view text, std::string_view from, std::string_view to) {
  // An empty search text would match everywhere without moving the position forward, so the loop
  // below would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= from.size() && str::EqualFold(text.substr(i, from.size()), from)) {
      // The replacement goes straight to the output and the position jumps past the match, so
      // inserted text is not scanned again and may itself contain the searched text.
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Values come from the given machine folders rather than from the process environment, because the
// service's own TEMP or APPDATA would describe the wrong account. With an empty profile the five
// personal variables are left out rather than guessed.
sysenv::VarMap personVars(const sysenv::Values& m, std::string_view profile) {
  sysenv::VarMap v{
      {"SystemRoot", m.SystemRoot},         {"windir", m.SystemRoot},
      {"SystemDrive", m.SystemDrive},       {"ProgramData", m.ProgramData},
      {"ALLUSERSPROFILE", m.ProgramData},   {"PUBLIC", m.Public},
      {"ProgramFiles", m.ProgramFiles},     {"ProgramW6432", m.ProgramFiles},
      {"ProgramFiles(x86)", m.ProgramFilesX86}, {"CommonProgramFiles", m.CommonFiles},
      {"CommonProgramW6432", m.CommonFiles}, {"CommonProgramFiles(x86)", m.CommonFilesX86},
  };
  if (!profile.empty()) {
    std::string p(profile);
    v["USERPROFILE"] = p;
    v["APPDATA"] = p + "\\AppData\\Roaming";
    v["LOCALAPPDATA"] = p + "\\AppData\\Local";
    v["TEMP"] = p + "\\AppData\\Local\\Temp";
    v["TMP"] = p + "\\AppData\\Local\\Temp";
  }
  return v;
}

std::string systemVars(std::string_view text, const sysenv::Values& m) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  // Pointers to the values avoid copying them; they stay valid because the caller's values outlive
  // this call.
  const std::pair<std::string_view, const std::string*> vars[] = {
      {"windir", &m.SystemRoot},           {"SystemRoot", &m.SystemRoot},
      {"SystemDrive", &m.SystemDrive},     {"ProgramFiles", &m.ProgramFiles},
      {"ProgramFiles(x86)", &m.ProgramFilesX86}, {"ProgramW6432", &m.ProgramFiles},
      {"ProgramData", &m.ProgramData},     {"CommonProgramFiles", &m.CommonFiles},
      {"CommonProgramFiles(x86)", &m.CommonFilesX86}, {"CommonProgramW6432", &m.CommonFiles},
  };
  std::string out(text);
  for (const auto& [name, value] : vars)
    if (!value->empty()) out = replaceFold(out, fmt::format("%{}%", name), *value);
  return out;
}

// Decides from the event alone, without touching the object's state. kDrop means the event is
// finished with, while kNotOurs leaves it for the router's other consumers.
ElevRouted routeElevation(const evtlog::Event& e, std::string_view systemDrive) {
  switch (e.ID) {
    case 4656:
    case 4663:
      if (elevtrap::InMock(evField(e, "ObjectName"), systemDrive)) return {ElevRoute::kMock, std::nullopt};
      // Away from the look-alike folder the two events part ways: a 4656 is consumed here, while a
      // 4663 is passed on as not ours.
      return {e.ID == 4656 ? ElevRoute::kDrop : ElevRoute::kNotOurs, std::nullopt};
    case 4657: {
      auto hit = elevtrap::FromRegistry(evField(e, "ObjectName"), evField(e, "ObjectValueName"), evField(e, "NewValue"));
      if (!hit) return {ElevRoute::kDrop, std::nullopt};
      hit->Deleted = str::TrimSpace(evField(e, "OperationType")) == "%%1906";
      return {ElevRoute::kHijack, std::move(hit)};
    }
    case 4698:
    case 4699:
      return {ElevRoute::kTask, std::nullopt};
    default:
      return {ElevRoute::kNotOurs, std::nullopt};
  }
}

std::string ElevActor::Description() const {
  std::string d = procinfo::BaseName(Actor.Image);
  if (!Writer.empty()) d += " (through " + Writer + ")";
  return d;
}

// ---- the record ----

Elevation::Elevation(ElevationDeps deps) : d(std::move(deps)) {
  if (!d.log) d.log = [](const std::string&) {};
  if (!d.now) d.now = [] { return Now(); };
  if (d.systemDrive.empty()) d.systemDrive = elevtrap::SystemDrive();
  if (d.mockPath.empty()) {
    // Relies on the system drive having been filled in just above. Trailing backslashes are
    // trimmed, so both "C:" and "C:\" give "C:\Windows " with its closing space, which is what
    // sets the folder apart from the real one.
    std::string drive = d.systemDrive;
    while (!drive.empty() && drive.back() == '\\') drive.pop_back();
    d.mockPath = drive + "\\Windows ";
  }
  if (d.machine == sysenv::Values{}) d.machine = sysenv::Defaults(sysenv::Machine());
  if (!d.createTime) d.createTime = procinfo::CreateTime;
  if (!d.imagePath) d.imagePath = procinfo::ImagePath;
  if (!d.profileDir) d.profileDir = sysenv::ProfileDir;
  if (!d.remove) d.remove = elevtrap::Remove;
  if (!d.hives) d.hives = elevtrap::Hives;
  if (!d.arm) d.arm = elevtrap::Arm;
  if (!d.contain) d.contain = elevtrap::Contain;
  if (!d.ensureAudit) d.ensureAudit = elevtrap::EnsureAudit;
  if (!d.mock) d.mock = elevtrap::Mock;
  if (!d.makeMock) d.makeMock = elevtrap::MakeMock;
  // With zero slots the wait in startCatch could never be satisfied, so at least one is kept.
  if (d.catches == 0) d.catches = 1;
  // The log function is copied into the callback, so the store can report without reaching back
  // into this object.
  store_ = elevtrap::Store::Open(d.storePath, [log = d.log](std::string_view line) { log(std::string(line)); });
  auto panic = [log = d.log](std::string_view line) { log(std::string(line)); };
  // The thread count and the bound both equal the number of slots startCatch hands out, so change
  // them together.
  catches_ = std::make_unique<Workers>(Workers::Options{
      .threads = d.catches, .bound = d.catches, .name = "admin prompt trap", .log = panic, .stop = std::nullopt});
  // A single thread takes the task events, so recording a task and removing it do not run at the
  // same time.
  tasks_ = std::make_unique<Workers>(
      Workers::Options{.threads = 1, .bound = kTaskQueue, .name = "task record", .log = panic, .stop = std::nullopt});
}

Elevation::~Elevation() {
  tasks_->Stop();  // task events still waiting are not judged at stop
  catches_.reset();  // the catches under way finish: a planted value is still taken out
  tasks_.reset();
}

Time Elevation::now() const { return d.now(); }

void Elevation::run(std::string_view job, const std::function<void()>& fn) {
  if (d.safe) d.safe(job, fn);
  else fn();
}

// Takes a slot before posting, which makes the caller wait when all catches are busy instead of
// losing an event. The slot is then owned by the posted job and returned when that job ends, or
// returned here if the post is refused.
bool Elevation::startCatch(std::stop_token stop, std::string_view job, std::function<void(std::stop_token)> fn) {
  {
    std::unique_lock lock(slotMu);
    if (!slotCv.wait(lock, stop, [&] { return busy < d.catches; })) return false;
    ++busy;
  }
  // Shared by the job and the refused-post path; exactly one of them must run it for each slot
  // taken, or the busy count drifts. It wakes all waiters because startCatch and idle wait on the
  // same condition variable for different things.
  auto done = [this] {
    std::lock_guard lock(slotMu);
    --busy;
    slotCv.notify_all();
  };
  auto posted = catches_->Post(catchKey.fetch_add(1), [this, job = std::string(job), fn = std::move(fn), done](
                                                          std::stop_token st) {
    ScopeExit release(done);  // a catch that crashed frees its task too
    run(job, [&] { fn(st); });
  });
  if (posted != Workers::Posted::kQueued) {
    done();
    return false;
  }
  return true;
}

void Elevation::idle() {
  std::unique_lock lock(slotMu);
  // Counts catches only; queued task records are not waited for.
  slotCv.wait(lock, [&] { return busy == 0; });
}

// Called on the router's thread. Catches run on workers because finding the actor can wait for
// askAgain, and task events go to their own queue so that they take no catch slot.
bool Elevation::heard(std::stop_token stop, const evtlog::Event& e) {
  auto r = routeElevation(e, d.systemDrive);
  switch (r.route) {
    case ElevRoute::kNotOurs:
      return false;
    case ElevRoute::kDrop:
      return true;
    // The event is captured by value here and below, since the job runs after this call may have
    // returned and the caller's event may be gone.
    case ElevRoute::kMock:
      (void)startCatch(stop, "look-alike folder trap", [this, e](std::stop_token st) { heardMock(st, e); });
      return true;
    case ElevRoute::kHijack:
      (void)startCatch(stop, "admin prompt trap",
                       [this, e, hit = *r.hit](std::stop_token st) { heardHijack(st, e, hit); });
      return true;
    case ElevRoute::kTask:
      queueTask(e);
      return true;
  }
  return false;
}

// ---- which process did it ----

ElevStart Elevation::startOf(std::stop_token stop, std::uint32_t pid, const std::string& image, const Time& at) {
  const std::int64_t when = ToFiletime(at);
  if (auto live = d.createTime(pid); live && *live != 0) {
    auto path = d.imagePath(pid);
    // Creation times are rounded: a start a little after the event counts only for the same program.
    bool inTime = *live <= when ||
                  (*live <= when + 2 * kTicksPerSecond && path && !image.empty() && str::EqualFold(*path, image));
    // For an event at 12:00:00, a live process created at 12:00:01.5 is accepted if its path
    // equals the event's image. One created at 12:00:03 is taken for a later owner of the same
    // pid, and the search goes on below.
    if (inTime) return {*live, path && !path->empty() ? *path : image, false};
  }
  netrec::Record::Start rec;
  if (d.runningAt) {
    // An empty answer may only mean the record has not caught up yet, so it is asked once more
    // after askAgain unless a stop comes first.
    rec = d.runningAt(pid, at);
    if (rec.At.IsZero() && rec.Image.empty() && !StopWithin(stop, d.askAgain)) rec = d.runningAt(pid, at);
  }
  ElevStart s;
  s.Exited = true;
  s.Image = rec.Image;
  // A record may hold a bare file name. When the event gives a full path, that path is preferred,
  // so "reg.exe" gives way to "C:\Windows\System32\reg.exe".
  if (s.Image.empty() || (s.Image.find('\\') == std::string::npos && image.find('\\') != std::string::npos))
    s.Image = image;
  // When the start time is unknown, Created stays 0.
  if (!rec.At.IsZero()) s.Created = ToFiletime(rec.At);
  return s;
}

ElevActor Elevation::actor(std::stop_token stop, std::uint32_t pid, const std::string& image, const Time& at) {
  ElevStart s = startOf(stop, pid, image, at);
  std::vector<procinfo::Ancestor> chain;
  if (d.chain) chain = d.chain(pid, s.Created, s.Image);
  // Guarantees at least one entry, which the indexing and front() below depend on.
  if (chain.empty()) chain.push_back({pid, s.Image, s.Created, false, ""});
  if (s.Exited) chain.front().Exited = true;
  std::size_t i = 0;
  // Both conditions look at the process above before moving, so the index stays inside the chain
  // and a desktop or system host never becomes the actor by climbing.
  while (climbPast().contains(lowerBase(chain[i].Image)) && i + 1 < chain.size()) {
    const auto& next = chain[i + 1];
    if (climbStop().contains(lowerBase(next.Image))) break;
    if (d.windowsFront && d.windowsFront(next.Image)) break;
    ++i;
  }
  ElevActor a{chain[i], ""};
  if (a.Actor.PID != pid) a.Writer = procinfo::BaseName(s.Image);
  return a;
}

// Limits one actor to one report per key within a minute. The creation time is part of the key, so
// a new process that got an old pid is reported afresh.
bool Elevation::first(const std::string& key, std::uint32_t pid, std::int64_t created, const Time& at) {
  std::string k = fmt::format("{}|{}|{}", key, pid, created);
  std::lock_guard lock(mu);
  // Entries are aged by event time, not by the clock, and in both directions because events can be
  // handled out of order. This also keeps the map from growing without end.
  std::erase_if(seen_, [&](const auto& kv) {
    auto gap = at.Sub(kv.second);
    return gap > 60s || gap < -60s;
  });
  // A repeat does not renew the stored time. With a first catch at 0 s, one at 50 s is held back,
  // and one at 70 s is reported because the entry has expired.
  return seen_.emplace(k, at).second;
}

// ---- catches ----

void Elevation::heardHijack(std::stop_token stop, const evtlog::Event& e, const elevtrap::Hit& hit) {
  std::uint32_t pid = evNum(evField(e, "ProcessId"));
  // Acts of the service itself must not be caught, or its own registry work would set off the
  // trap.
  if (pid == d.self) return;
  if (elevtrap::Ignored(hit)) return;
  auto p = std::make_shared<detect::Elevate>();
  p->Point = hit.Point.ID;
  p->Where = hit.Point.Where();
  p->Value = hit.Value;
  p->Data = hit.Data;
  // Expansion uses the folders of the person whose hive was written, found by the SID in the hit.
  auto vars = personVars(d.machine, d.profileDir(hit.SID));
  if (std::string program = elevtrap::Program(hit.Data); program.find('%') != std::string::npos) {
    if (auto x = sysenv::Expand(program, vars); x.ok) p->Program = x.text;
  }
  // Folder points can hold legitimate values, so these are judged first. A folder not found bad
  // gives a warning only: the value stays and the point is not marked armed. Without the judging
  // hook, a folder point is treated like the others and its value is taken out.
  if (hit.Point.Folder && d.folderBad) {
    auto j = d.folderBad(hit.Data, vars);
    p->Warn = !j.bad;
    p->Why = j.why;
  }
  if (!p->Warn) {
    // Removal comes before the search for the actor, which can wait for askAgain; the other way
    // round, the planted value would stay usable during that wait.
    auto r = d.remove(hit);
    if (!r) d.log(fmt::format("admin prompt trap: taking out {}: {}", hit.Key, r.error().message()));
    p->Removed = r && *r;
  }
  auto who = actor(stop, pid, evField(e, "ProcessName"), e.Time);
  p->Writer = who.Writer;
  std::string desc = who.Description();
  // Recorded before the repeat check below, so a held-back repeat still refreshes who last wrote
  // this point. armedHook reads it back under the same point ID.
  if (!p->Warn) armed_.Set(hit.Point.ID, desc, e.Time);
  d.log(fmt::format("admin prompt trap: {} wrote {} into {} ({}); removed={} warn={}", desc, Quote(hit.Data), hit.Key,
                    hit.Value, p->Removed, p->Warn));
  if (!first(hit.Point.ID, who.Actor.PID, who.Actor.CreateTime, e.Time)) return;
  hand(e, who, std::move(p));
}

void Elevation::hand(const evtlog::Event& e, const ElevActor& who, std::shared_ptr<detect::Elevate> p) {
  detect::Access a;
  a.Time = e.Time;
  a.Op = detect::Op::Elevate;
  a.Path = p->Where;
  a.PID = who.Actor.PID;
  a.Created = who.Actor.CreateTime;
  a.Exited = who.Actor.Exited;
  a.Image = who.Actor.Image;
  a.User = evUser(e);
  a.UserID = evField(e, "SubjectUserSid");
  a.Elevate = std::move(p);
  // The engine takes over the access here; with no handler set, the catch ends with its log line.
  if (d.handle) d.handle(std::move(a));
}

void Elevation::heardMock(std::stop_token stop, const evtlog::Event& e) {
  std::uint32_t pid = evNum(evField(e, "ProcessId"));
  if (pid == d.self) return;
  auto who = actor(stop, pid, evField(e, "ProcessName"), e.Time);
  auto p = std::make_shared<detect::Elevate>();
  p->Point = "mock-folder";
  p->Where = d.mockPath;
  p->Data = evField(e, "ObjectName");
  p->Writer = who.Writer;
  // A 4656 event marks the reach as refused, while a 4663 does not.
  p->Refused = e.ID == 4656;
  d.log(fmt::format("look-alike Windows folder: {} (pid {}) went for {} (refused={})", who.Actor.Image, who.Actor.PID,
                    p->Data, p->Refused));
  // The log line above is written for each reach; the repeat check holds back only the hand-over
  // to the engine.
  if (!first("mock-folder", who.Actor.PID, who.Actor.CreateTime, e.Time)) return;
  hand(e, who, std::move(p));
}

// Does not wait for room, unlike startCatch: when the queue is full the event is logged and given
// up, so a flood of new tasks cannot hold up the router.
void Elevation::queueTask(const evtlog::Event& e) {
  auto posted = tasks_->Post(0, [this, e](std::stop_token st) { run("task record", [&] { heardTask(st, e); }); });
  if (posted == Workers::Posted::kFull)
    d.log(fmt::format("task record: too many new tasks at once: {} not judged", evField(e, "TaskName")));
}

void Elevation::heardTask(std::stop_token stop, const evtlog::Event& e) {
  std::string name = evField(e, "TaskName");
  if (e.ID == 4699) {
    // A deleted task is forgotten by name, with no need to know who deleted it.
    if (auto s = store_->RemoveTask(name); !s) d.log(fmt::format("task record: {}", s.error().message()));
    return;
  }
  auto task = elevtrap::ParseTask(evField(e, "TaskContent"));
  if (!task || task->Actions.empty()) return;
  std::uint32_t pid = evNum(evField(e, "ClientProcessId"));
  // A missing or unreadable process id reads as 0, which names no maker to judge.
  if (pid == 0 || pid == d.self) return;
  // The event gives no image here, so the allowance for a slightly late start cannot apply and the
  // name must come from the live process or the record.
  ElevStart s = startOf(stop, pid, "", e.Time);
  if (s.Image.empty() || !d.taskMadeBy) return;
  auto maker = d.taskMadeBy(pid, s.Created, s.Image, task->Highest);
  if (!maker.found) return;
  std::vector<elevtrap::Born> records;
  // Each action gets its own record, so a task with two commands yields two that share name,
  // reason and time. Commands are stored as written; their folder variables are put in at matching
  // time by taskBornHook.
  for (const auto& act : task->Actions) records.push_back({name, act.Command, act.Args, maker.why, e.Time});
  if (auto st = store_->AddTask(std::move(records)); !st) d.log(fmt::format("task record: {}", st.error().message()));
  d.log(fmt::format("task record: {} {} (logon={} highest={}): what it starts is judged like its maker", name,
                    maker.why, task->Logon, task->Highest));
}

// ---- arming and upkeep ----

void Elevation::loop(std::stop_token stop) {
  while (!StopWithin(stop, d.tick)) {
    auto listed = d.hives();
    // A failed listing skips this round, and the next tick tries again.
    if (!listed) continue;
    bool fresh = false;
    {
      std::lock_guard lock(mu);
      for (const auto& h : *listed) fresh = fresh || !hives_.contains(h);
    }
    // Arming covers all hives, not just the new one, so it is done only when something new was
    // loaded. Containment below runs each round, since keys can be made under a hive at any time.
    if (fresh) (void)arm();
    contain(*listed);
  }
}

elevtrap::ArmOutcome Elevation::arm() {
  // Listed before arming on purpose: a hive loaded in between is not remembered, so the loop still
  // sees it as new and arms again. Listing afterwards could mark a hive as known that was never
  // armed.
  auto listed = d.hives();
  std::vector<std::string> hives = listed ? *listed : std::vector<std::string>{};
  auto out = d.arm(*store_);
  {
    std::lock_guard lock(mu);
    hives_.insert(hives.begin(), hives.end());
  }
  contain(hives);
  return out;
}

void Elevation::contain(const std::vector<std::string>& hives) {
  for (const auto& h : hives) {
    // Hives other than the class hives need no containment and are passed over.
    if (!elevtrap::UserHive(h).Classes) continue;
    elevtrap::Look last;
    {
      std::lock_guard lock(mu);
      if (auto it = tops_.find(h); it != tops_.end()) last = it->second;
    }
    // The previous look goes in and the new one is kept for the next round; a hive seen for the
    // first time starts from an empty look. The lock is released around this call because it works
    // on the registry.
    auto c = d.contain(h, last);
    if (c.Err) d.log(fmt::format("admin prompt trap: keeping the rule on {} to the hijack points: {}", h, c.Err->message()));
    if (c.Stripped != 0)
      d.log(fmt::format("admin prompt trap: took the inherited rule off {} key(s) made under {}", c.Stripped, h));
    std::lock_guard lock(mu);
    tops_[h] = std::move(c.This);
  }
}

void Elevation::health(bool startup, const HealthReport& report) {
  // Auditing is checked before arming, and arming runs even if that check failed. If both fail,
  // the auditing error is the one reported.
  auto turned = d.ensureAudit(*store_);
  auto armed = arm();
  if (turned.Err) report("Admin prompt traps", false, turned.Err->message());
  else if (armed.Err)
    report("Admin prompt traps", false, fmt::format("watching {} people's registry; {}", armed.People, armed.Err->message()));
  else report("Admin prompt traps", true, fmt::format("watching {} people's registry", armed.People));
  // At start-up, auditing found off is put right without an alert; later it means something
  // changed it while the service was running.
  if (!turned.Names.empty() && !startup && d.systemAlert) {
    std::string names;
    for (const auto& n : turned.Names) names += (names.empty() ? "" : " and ") + n;
    d.systemAlert("audit-disabled", "warn", "Windows auditing VEQ's traps need was switched off",
                  "Something turned off Windows' " + names +
                      " auditing, which VEQ's admin prompt traps need. It has been turned back on. Malware with admin "
                      "rights does this; so do some 'optimizer' tools.");
  }
  auto look = d.mock(d.mockPath);
  if (look.State == elevtrap::MockState::Own && !look.Repairable) {
    report("Look-alike Windows folder", true, "kept by VEQ");
    return;
  }
  // A folder that is not the service's own is reported and left as it is; this path returns before
  // makeMock.
  if (look.State == elevtrap::MockState::Foreign) {
    report("Look-alike Windows folder", false,
           "something other than VEQ has made or changed " + d.mockPath +
               "\\ (\"Windows\" with a space): malware makes it to trick Windows into running a program as "
               "administrator without asking you");
    return;
  }
  // Read before the update below stores the name, because it tells a folder made earlier from one
  // made for the first time.
  bool named = !store_->Read().Mock.empty();
  if (auto s = d.makeMock(d.mockPath); !s) {
    report("Look-alike Windows folder", false, s.error().message());
    return;
  }
  // A failed write keeps the name in memory; the next health check writes it again.
  (void)store_->Update([&](elevtrap::State& st) { st.Mock = d.mockPath; });
  if (named) d.log(fmt::format("look-alike Windows folder {} was gone: made again", Quote(d.mockPath)));
  report("Look-alike Windows folder", true, "kept by VEQ");
}

// ---- the engine's hooks ----

std::function<std::string(const std::string&)> Elevation::armedHook() {
  // The hook holds a plain pointer to this object, so the engine must stop using it before the
  // object is destroyed.
  return [this](const std::string& point) { return armed_.Get(point, now()); };
}

std::function<std::optional<std::string>(const std::string&, const std::string&)> Elevation::taskBornHook() {
  return [this](const std::string& image, const std::string& commandLine) -> std::optional<std::string> {
    // Recorded commands get the machine's folders put in before comparison, so a task stored as
    // "%windir%\a.exe" can match a program started as "C:\Windows\a.exe". No match gives no
    // answer, which leaves the program to the engine's other rules.
    auto m = store_->Match(image, commandLine, [this](std::string_view t) { return systemVars(t, d.machine); });
    if (!m) return std::nullopt;
    return m->Why;
  };
}

}  // namespace veq::service
