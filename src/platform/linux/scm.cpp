// The service manager model, manager side: service records in <root>/scm, one JSON file per
// service, changed under one lock file; start spawns the registered command line.
#include "platform/scm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/linux/child_fds.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/linux/scm_internal.h"
#include "platform/machine.h"
#include "platform/privilege.h"

extern char** environ;

namespace veq::platform {

// Builds and reads handles for the model (ScHandle keeps its parts private to everyone else).
class ScmAccess {
 public:
  // Makes a handle to the manager. It carries no service name, so calls that need a service reject
  // it through IsService.
  static ScHandle Manager(std::uint32_t access) {
    ScHandle h;
    h.manager_ = true;
    h.access_ = access;
    return h;
  }
  static ScHandle Service(std::string name, std::uint32_t access) {
    ScHandle h;
    h.service_ = true;
    h.name_ = std::move(name);
    h.access_ = access;
    return h;
  }
  static bool IsManager(const ScHandle& h) { return h.manager_; }
  static bool IsService(const ScHandle& h) { return h.service_; }
};

namespace scm_impl {

using nlohmann::json;

std::string Dir() { return MachineRoot() + "/scm"; }

// Turns a service name into a file name: lower case, with other characters written as an
// underscore and two hex digits. "My Svc" gives "my_20svc". The underscore is escaped too, so "a
// b" gives "a_20b" while "a_20b" gives "a_5f20b", and the two can't share a file. Dots and slashes
// are escaped as well, which keeps the path inside Dir().
std::string FileKey(std::string_view name) {
  std::string out;
  for (char c : str::ToLower(name)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? std::string(1, c) : fmt::format("_{:02x}", static_cast<unsigned char>(c));
  }
  return out;
}
std::string RecordPath(std::string_view name) { return Dir() + "/" + FileKey(name) + ".json"; }
std::string FifoPath(std::string_view name) { return Dir() + "/" + FileKey(name) + ".ctl"; }
std::string ControlsPath(std::string_view name) { return Dir() + "/" + FileKey(name) + ".controls"; }

Status EnsureDir() {
  if (auto st = EnsureMachine(); !st) return st;
  // mkdir makes one level, so EnsureMachine has to come first. EEXIST is the usual case after the
  // first call.
  if (mkdir(Dir().c_str(), 0755) != 0 && errno != EEXIST) return Fail(linux_impl::OsError("mkdir", Dir()));
  return {};
}

// The lock file lies inside Dir(), so EnsureDir has to succeed before a Lock is built. The
// constructor reports no failure; callers have to ask ok(), as locked() does.
Lock::Lock() : lock_(std::make_unique<linux_impl::FileLock>(Dir() + "/.lock")) {}
Lock::~Lock() = default;
bool Lock::ok() const { return lock_->ok(); }

namespace {

json configJson(const ServiceConfig& c) {
  return json{{"serviceType", c.serviceType},       {"startType", c.startType},
              {"errorControl", c.errorControl},     {"binaryPathName", c.binaryPathName},
              {"loadOrderGroup", c.loadOrderGroup}, {"dependencies", c.dependencies},
              {"serviceStartName", c.serviceStartName}, {"displayName", c.displayName}};
}

template <class T>
void get(const json& j, const char* key, T& out) {
  // An absent or null field leaves the default in out, so a record lacking some fields still
  // loads. A value of the wrong type throws, which Load turns into kDamaged.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

ServiceConfig configOf(const json& j) {
  ServiceConfig c;
  get(j, "serviceType", c.serviceType);
  get(j, "startType", c.startType);
  get(j, "errorControl", c.errorControl);
  get(j, "binaryPathName", c.binaryPathName);
  get(j, "loadOrderGroup", c.loadOrderGroup);
  get(j, "dependencies", c.dependencies);
  get(j, "serviceStartName", c.serviceStartName);
  get(j, "displayName", c.displayName);
  return c;
}

// The services of Windows itself that the system talks to: the DNS Client, which takes a
// parameter change after its name-resolution rules changed.
std::optional<Record> builtIn(std::string_view name) {
  // Load comes here when no record file exists. Since it then returns a record, CreateService
  // refuses this name as already taken.
  if (!str::EqualFold(name, "Dnscache")) return std::nullopt;
  Record r;
  r.name = "Dnscache";
  // Marks a service without a process: Settle leaves it alone, DeleteService refuses it, and
  // ControlService writes its controls to a file instead of a FIFO.
  r.system = true;
  r.config.startType = kServiceAutoStart;
  r.config.binaryPathName = "C:\\Windows\\system32\\svchost.exe -k NetworkService -p";
  r.config.serviceStartName = "NT AUTHORITY\\NetworkService";
  r.config.displayName = "DNS Client";
  r.sddl = "O:SYG:SY" + std::string(kDefaultServiceSddl);
  r.status.currentState = kServiceRunning;
  r.status.controlsAccepted = kServiceAcceptParamChange;
  return r;
}

}  // namespace

// Three outcomes: an error when the record can't be opened or understood, an empty optional when
// there is no such service, or the record. The state is returned as stored, so callers that need
// the true state run Settle on it. It takes no lock itself.
Result<std::optional<Record>> Load(std::string_view name) {
  int fd = open(RecordPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return builtIn(name);
    return Fail(linux_impl::OsError("open", RecordPath(name)));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // Parsing without exceptions gives a discarded value on bad syntax. An empty file ends here too
  // and is reported as damaged.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Fail(fmt::format("service record {} is damaged", RecordPath(name)), codes::kDamaged);
  Record r;
  try {
    get(j, "name", r.name);
    if (j.contains("config")) r.config = configOf(j["config"]);
    get(j, "description", r.description);
    if (j.contains("failureActions")) {
      const auto& f = j["failureActions"];
      get(f, "resetPeriodSeconds", r.failure.resetPeriodSeconds);
      if (f.contains("actions"))
        for (const auto& a : f["actions"]) r.failure.actions.push_back({a.value("type", 0u), a.value("delayMs", 0u)});
    }
    get(j, "sddl", r.sddl);
    get(j, "deletePending", r.deletePending);
    get(j, "startArgs", r.startArgs);
    if (j.contains("status")) {
      const auto& s = j["status"];
      get(s, "currentState", r.status.currentState);
      get(s, "controlsAccepted", r.status.controlsAccepted);
      get(s, "win32ExitCode", r.status.win32ExitCode);
      get(s, "serviceSpecificExitCode", r.status.serviceSpecificExitCode);
      get(s, "checkPoint", r.status.checkPoint);
      get(s, "waitHint", r.status.waitHint);
      get(s, "processId", r.status.processId);
      get(s, "startTicks", r.startTicks);
      get(s, "connected", r.connected);
    }
  } catch (const json::exception& e) {
    return Fail(fmt::format("service record {} is damaged: {}", RecordPath(name), e.what()), codes::kDamaged);
  }
  return std::optional<Record>(std::move(r));
}

// Writes the whole record to a temporary file, flushes it and renames it over the old one. A
// reader therefore sees either the old record or the new one, never half of one, which lets
// StartService poll without the lock. Writers must hold the lock, as they share one temporary name
// per service.
Status Save(const Record& r) {
  json f{{"resetPeriodSeconds", r.failure.resetPeriodSeconds}, {"actions", json::array()}};
  for (const auto& a : r.failure.actions) f["actions"].push_back({{"type", a.type}, {"delayMs", a.delayMs}});
  json j{{"name", r.name},
         {"config", configJson(r.config)},
         {"description", r.description},
         {"failureActions", f},
         {"sddl", r.sddl},
         {"deletePending", r.deletePending},
         {"startArgs", r.startArgs},
         {"status",
          {{"currentState", r.status.currentState},
           {"controlsAccepted", r.status.controlsAccepted},
           {"win32ExitCode", r.status.win32ExitCode},
           {"serviceSpecificExitCode", r.status.serviceSpecificExitCode},
           {"checkPoint", r.status.checkPoint},
           {"waitHint", r.status.waitHint},
           {"processId", r.status.processId},
           {"startTicks", r.startTicks},
           {"connected", r.connected}}}};
  std::string text = j.dump(2) + "\n";
  std::string path = RecordPath(r.name);
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(linux_impl::OsError("create", tmp));
  // A short write counts as failure, and fsync runs before the rename so that the new name doesn't
  // come to stand for data not yet on the disk.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = linux_impl::OsError("write", path);
    unlink(tmp.c_str());
    return Fail(err);
  }
  return {};
}

void Remove(std::string_view name) {
  unlink(RecordPath(name).c_str());
  unlink(FifoPath(name).c_str());
}

// The pid alone isn't enough, because the system reuses pids: the start time must match as well. A
// zombie still has a pid but runs no code, so it counts as gone.
bool Alive(std::uint32_t pid, std::uint64_t startTicks) {
  if (pid == 0) return false;
  auto st = linux_impl::ReadProcStat(pid);
  return st && st->state != 'Z' && st->state != 'X' && st->startTicks == startTicks;
}

// Brings a loaded record in line with its process. True means that the record was changed in
// memory and the caller has to save it, or remove it when a deletion was pending. It has to run
// before the state is relied on.
bool Settle(Record& r) {
  // A built-in service has no process id, so the check below would take it for crashed.
  if (r.system) return false;
  if (r.status.currentState == kServiceStopped || Alive(r.status.processId, r.startTicks)) return false;
  // The process went without saying it stopped: the manager reports the crash.
  r.status = ServiceStatus{};
  r.status.currentState = kServiceStopped;
  r.status.win32ExitCode = kErrorProcessAborted;
  r.startTicks = 0;
  r.connected = false;
  return true;
}

// Splits by the Windows rules, under which the program name and the arguments are treated
// differently. Empty or blank input gives an empty list; otherwise the first element is the
// program, possibly an empty string.
std::vector<std::string> SplitWindowsCommandLine(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name: up to the next quote when quoted, else up to a blank; no escapes.
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return out;
  std::string prog;
  // Backslashes are plain characters here: "C:\Program Files\x.exe" in quotes stays whole, while
  // without quotes the name ends at the first blank and gives C:\Program.
  if (s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') prog += s[i++];
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') prog += s[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      if (!quoted && (s[i] == ' ' || s[i] == '\t')) break;
      // Backslashes are counted first, since their meaning depends on whether a quote follows the
      // run.
      std::size_t slashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        // Before a quote, two backslashes stand for one, and an odd one left over makes the quote
        // literal. Three backslashes and a quote give one backslash and a quote character; two and
        // a quote give one backslash and open or close the quoted part.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          // Inside quotes a doubled quote is one literal quote and quoting goes on. This step
          // skips the first of the pair and the shared one below skips the second.
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < s.size() && !(!quoted && (s[i] == ' ' || s[i] == '\t'))) arg += s[i++];
      }
    }
    // Also reached for a bare pair of quotes, so an empty argument is kept and not dropped.
    out.push_back(std::move(arg));
  }
  return out;
}

// The identities that the access rules are matched against. The local system account also counts
// as an administrator but not as a member of Users, and the interactive identity is added outside
// session 0.
std::vector<Sid> CallerSids() {
  Token t = CurrentToken();
  std::vector<Sid> sids{t.userSid, kEveryoneSid, Sid::WellKnown("S-1-5-11")};
  if (t.localSystem) sids.push_back(kLocalSystemSid);
  if (t.elevated || t.localSystem) sids.push_back(kAdministratorsSid);
  if (!t.localSystem) sids.push_back(kUsersSid);
  if (t.session != 0) sids.push_back(Sid::WellKnown("S-1-5-4"));  // INTERACTIVE
  return sids;
}

bool CallerIsAdmin() {
  Token t = CurrentToken();
  return t.elevated || t.localSystem;
}

// Works out the rights that the descriptor gives the caller. The entries are read in order, and
// the first one to mention a right decides it. OpenService compares the result with the wanted
// access; later calls rely on the rights stored in the handle, except SetServiceObjectSecurity,
// which comes back here.
std::uint32_t Granted(const SecurityDescriptor& sd) {
  auto sids = CallerSids();
  auto mine = [&](const Sid& sid) { return std::find(sids.begin(), sids.end(), sid) != sids.end(); };
  auto mapGeneric = [](std::uint32_t m) {
    // The top four bits are generic rights. They are cut off and replaced by the service rights
    // they stand for, so that the result can be compared with specific rights.
    std::uint32_t out = m & 0x0FFFFFFF;
    if (m & rights::kGenericAll) out |= kServiceAllAccess;
    if (m & rights::kGenericRead) out |= 0x2008D;
    if (m & 0x40000000) out |= 0x20002;
    if (m & 0x20000000) out |= 0x20170;
    return out;
  };
  std::uint32_t allowed = 0;
  std::uint32_t denied = 0;
  // No list at all means full access, whereas an empty list runs the loop zero times and grants
  // nothing by itself.
  if (!sd.dacl) {
    allowed = kServiceAllAccess;
  } else {
    for (const auto& ace : sd.dacl->aces) {
      // An inherit-only entry is meant for child objects and says nothing about this one.
      if (!mine(ace.sid) || (ace.flags & kInheritOnlyAce)) continue;
      std::uint32_t m = mapGeneric(ace.mask);
      // Rights that are already decided are masked out. An allow of 0x1 followed by a deny of 0x3
      // leaves 0x1 allowed and denies just 0x2; in the reverse order both are denied.
      if (ace.type == kAccessAllowedAceType) allowed |= m & ~denied;
      if (ace.type == kAccessDeniedAceType) denied |= m & ~allowed;
    }
  }
  // The owner may always read and change the rules; taking ownership is what the privilege is for.
  if (!sd.owner.empty() && mine(sd.owner)) allowed |= kServiceReadControl | kServiceWriteDac;
  if (PrivilegeEnabled("SeTakeOwnershipPrivilege")) allowed |= kServiceWriteOwner;
  return allowed;
}

}  // namespace scm_impl

using namespace scm_impl;

namespace {

// How long a start waits for the process to reach its control dispatcher, as the manager does.
constexpr auto kDispatcherWait = std::chrono::seconds(30);

Error badHandle() { return Error("the handle is invalid", codes::kInvalidHandle); }
Error denied() { return Error("access is denied", codes::kAccessDenied); }
Error missing(std::string_view name) {
  return Error(fmt::format("the specified service does not exist as an installed service ({})", name),
               kErrorServiceDoesNotExist);
}

// The service record behind a handle, with the right checked; under the caller's lock.
Result<Record> forHandle(const ScHandle& svc, std::uint32_t right) {
  if (!ScmAccess::IsService(svc)) return Fail(badHandle());
  // The rights in the handle were settled when it was opened. A caller that passes 0 skips this
  // test and has to check in some other way or have checked before.
  if ((svc.access() & right) != right) return Fail(denied());
  auto r = Load(svc.serviceName());
  if (!r) return Fail(r.error());
  if (!*r) return Fail(missing(svc.serviceName()));
  Record rec = std::move(**r);
  // This is where a vanished process is noticed: the stopped state is saved, so that other callers
  // see it too. If a deletion was waiting for the service to stop, the record goes now and the
  // caller is told that the service doesn't exist.
  if (Settle(rec)) {
    if (rec.deletePending) {
      Remove(rec.name);
      return Fail(missing(svc.serviceName()));
    }
    if (auto st = Save(rec); !st) return Fail(st.error());
  }
  return rec;
}

// The folder is made first because the lock file lives in it. The lock is handed to the caller and
// lasts as long as the returned object.
Result<Lock> locked() {
  if (auto st = EnsureDir(); !st) return Fail(st.error());
  Lock l;
  if (!l.ok()) return Fail(linux_impl::OsError("lock", Dir() + "/.lock"));
  return l;
}

// The record behind a handle, with the right checked, and the database lock held while it is used.
struct HeldRecord {
  Lock lock;
  Record rec;
};
// Used by the calls that do one thing with the record. Keeping lock and record in one object means
// that a load, change and save can't be interleaved with another caller's.
Result<HeldRecord> lockedRecord(const ScHandle& svc, std::uint32_t right) {
  auto l = locked();
  if (!l) return Fail(l.error());
  auto rec = forHandle(svc, right);
  if (!rec) return Fail(rec.error());
  return HeldRecord{std::move(*l), std::move(*rec)};
}

// Spawns the program detached from the caller (as the manager's child would be): the pid and
// its start ticks, or why it could not start.
struct Spawned {
  std::uint32_t pid = 0;
  std::uint64_t startTicks = 0;
};
// Forks twice, so that the service is a grandchild whose parent has already exited and the caller
// never has to reap it. argv must not be empty. A pipe reports back: first the pid, then the errno
// if execve failed.
Result<Spawned> spawn(const std::string& hostProgram, const std::vector<std::string>& argv, std::string_view name) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Values inherited from the caller are dropped, because both variables are added again below
    // and a duplicate could hide the new one.
    if (kv.starts_with("VEQ_SCM_SERVICE=") || kv.starts_with("VEQ_MACHINE_ROOT=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("VEQ_SCM_SERVICE=" + std::string(name));
  env.push_back("VEQ_MACHINE_ROOT=" + MachineRoot());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // All strings and pointer arrays are ready before the fork, because allocating memory in the
  // child is not async-signal-safe.
  std::vector<std::string> args = argv;
  args[0] = hostProgram;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec is what signals success: a working execve closes the write end, and the parent
  // sees the end of the data after the first word.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(linux_impl::OsError("pipe", hostProgram));
  const std::vector<int> keepFds{pipefd[1]};
  pid_t mid = fork();
  if (mid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return Fail(linux_impl::OsError("fork", hostProgram));
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here on; the service gets nothing of the caller's.
    linux_impl::CloseAllBut(keepFds);
    // The new session cuts the service off from the caller's terminal. Its leader exits right
    // after the second fork, so the service is not a session leader and won't pick up a terminal
    // by opening one.
    setsid();
    pid_t pid = fork();
    if (pid != 0) _exit(pid < 0 ? 1 : 0);
    // Opened without close-on-exec: if it lands on 0, 1 or 2 itself, dup2 onto the same number
    // changes nothing, and such a flag would close it at execve.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // The pid has to come from the grandchild, as the caller knows just the intermediate process.
    // It stays the same across execve.
    std::int32_t me = getpid();
    (void)!write(pipefd[1], &me, sizeof me);
    execve(argp[0], argp.data(), envp.data());
    std::int32_t err = errno;
    (void)!write(pipefd[1], &err, sizeof err);
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read below would never reach the end of the
  // data.
  close(pipefd[1]);
  int wstatus = 0;
  // Reaps the intermediate process, which exits as soon as it has forked.
  while (waitpid(mid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  std::int32_t words[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof words) {
    ssize_t n = read(pipefd[0], reinterpret_cast<char*>(words) + got, sizeof words - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(pipefd[0]);
  // The number of bytes tells the outcome: 4 is a pid and a successful execve, 8 is a pid followed
  // by the errno of a failed one, and fewer than 4 means that the grandchild never reported.
  if (got < sizeof(std::int32_t)) return Fail(Error("could not start the service's process", codes::kNotEnoughMemory));
  if (got == sizeof words) return Fail(linux_impl::OsError("start", hostProgram, words[1]));
  Spawned s;
  s.pid = static_cast<std::uint32_t>(words[0]);
  // If the process has already ended and can't be read, startTicks stays 0. StartService then
  // finds it not alive, and the next Settle records the crash.
  if (auto st = linux_impl::ReadProcStat(s.pid)) s.startTicks = st->startTicks;
  return s;
}

}  // namespace

Result<ScHandle> OpenSCManager(std::uint32_t access) {
  // Any right beyond connecting needs an administrator. The connect right itself is added to the
  // handle whether or not it was asked for.
  if ((access & ~kScManagerConnect) != 0 && !CallerIsAdmin()) return Fail(denied());
  if (auto st = EnsureDir(); !st) return Fail(st.error());
  return ScmAccess::Manager(access | kScManagerConnect);
}

Result<ScHandle> OpenService(const ScHandle& scm, std::string_view name, std::uint32_t access) {
  if (!ScmAccess::IsManager(scm)) return Fail(badHandle());
  if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string_view::npos)
    return Fail(Error("the service name is invalid", kErrorInvalidServiceName));
  auto l = locked();
  if (!l) return Fail(l.error());
  auto r = Load(name);
  if (!r) return Fail(r.error());
  if (!*r) return Fail(missing(name));
  Record rec = std::move(**r);
  // Settled before the deletion test: a service whose process died while a deletion was pending is
  // removed here and reported as missing, not as marked for deletion.
  if (Settle(rec)) {
    if (rec.deletePending) {
      Remove(rec.name);
      return Fail(missing(name));
    }
    if (auto st = Save(rec); !st) return Fail(st.error());
  }
  if (rec.deletePending)
    return Fail(Error("the specified service has been marked for deletion", kErrorServiceMarkedForDelete));
  auto sd = ParseSddl(rec.sddl);
  if (!sd) return Fail(sd.error());
  // All the wanted rights must be granted, otherwise no handle is given. The handle keeps what was
  // asked for and not everything that is granted, and it carries the name as stored, whatever the
  // letter case of the request.
  if ((Granted(*sd) & access) != access) return Fail(denied());
  return ScmAccess::Service(rec.name, access);
}

Result<ScHandle> CreateService(const ScHandle& scm, std::string_view name, const ServiceConfig& config,
                               std::uint32_t access) {
  if (!ScmAccess::IsManager(scm)) return Fail(badHandle());
  if ((scm.access() & kScManagerCreateService) == 0) return Fail(denied());
  if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string_view::npos)
    return Fail(Error("the service name is invalid", kErrorInvalidServiceName));
  auto l = locked();
  if (!l) return Fail(l.error());
  auto r = Load(name);
  if (!r) return Fail(r.error());
  // Tested before the plain existence check, so that a caller can tell a name that will become
  // free from one in use.
  if (*r && (*r)->deletePending)
    return Fail(Error("the specified service has been marked for deletion", kErrorServiceMarkedForDelete));
  if (*r) return Fail(Error("the specified service already exists", kErrorServiceExists));
  Record rec;
  rec.name = std::string(name);
  rec.config = config;
  if (rec.config.displayName.empty()) rec.config.displayName = rec.name;
  rec.sddl = "O:SYG:SY" + std::string(kDefaultServiceSddl);
  // mkfifo fails when the name exists, so a leftover is cleared first.
  unlink(FifoPath(name).c_str());
  if (mkfifo(FifoPath(name).c_str(), 0600) != 0) return Fail(linux_impl::OsError("mkfifo", FifoPath(name)));
  if (auto st = Save(rec); !st) return Fail(st.error());
  return ScmAccess::Service(rec.name, access);
}

Status DeleteService(const ScHandle& svc) {
  auto l = locked();
  if (!l) return Fail(l.error());
  auto rec = forHandle(svc, kServiceDelete);
  if (!rec) return Fail(rec.error());
  if (rec->system) return Fail(denied());
  if (rec->deletePending)
    return Fail(Error("the specified service has been marked for deletion", kErrorServiceMarkedForDelete));
  if (rec->status.currentState == kServiceStopped) {
    Remove(rec->name);
    return {};
  }
  // A service that still runs is just marked. The record stays so that the running process can be
  // followed, and OpenService refuses new handles from now on.
  rec->deletePending = true;
  return Save(*rec);
}

// Works in two phases: under the lock it checks, spawns and saves; without the lock it polls until
// the process connects, ends or runs out of time. Success therefore doesn't mean running: a
// process that ended early also returns success, with its end left to the record.
Status StartService(const ScHandle& svc, const std::vector<std::string>& args) {
  Record started;
  {
    auto l = locked();
    if (!l) return Fail(l.error());
    auto rec = forHandle(svc, kServiceStart);
    if (!rec) return Fail(rec.error());
    // forHandle has already settled the record, so a service that crashed shows as stopped and can
    // be started again.
    if (rec->status.currentState != kServiceStopped)
      return Fail(Error("an instance of the service is already running", kErrorServiceAlreadyRunning));
    if (rec->config.startType == kServiceDisabled)
      return Fail(Error("the service cannot be started because it is disabled", 1058));
    auto argv = SplitWindowsCommandLine(rec->config.binaryPathName);
    if (argv.empty()) return Fail(Error("the service has no program", codes::kFileNotFound));
    auto host = HostPath(argv[0]);
    if (!host || access(host->c_str(), X_OK) != 0)
      return Fail(Error(fmt::format("the system cannot find the file specified ({})", argv[0]), codes::kFileNotFound));
    // A FIFO left by an earlier run may hold controls nobody read.
    unlink(FifoPath(rec->name).c_str());
    if (mkfifo(FifoPath(rec->name).c_str(), 0600) != 0) return Fail(linux_impl::OsError("mkfifo", FifoPath(rec->name)));
    // The arguments travel in the record; the command line is built from binaryPathName alone.
    rec->startArgs = args;
    rec->status = ServiceStatus{};
    rec->status.currentState = kServiceStartPending;
    rec->status.waitHint = 2000;
    rec->connected = false;
    // The record says "start pending" before the process can report anything of its own.
    auto sp = spawn(*host, argv, rec->name);
    // Nothing has been saved yet, so after a failed spawn the record on disk still says stopped.
    if (!sp) return Fail(sp.error());
    rec->status.processId = sp->pid;
    rec->startTicks = sp->startTicks;
    if (auto s = Save(*rec); !s) return s;
    started = std::move(*rec);
  }
  // Like the manager, the call returns once the process has reached its control dispatcher, so a
  // caller's wait for "running" counts the service's own start, not the loading of its program. A
  // process that ends first has its end in the record; one that never comes is a timeout.
  const auto deadline = std::chrono::steady_clock::now() + kDispatcherWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = Load(started.name);
    // Load works without the lock because Save replaces the file by a rename. Different start
    // ticks mean that this run is over, either settled back to 0 or replaced by a newer one, so
    // there is nothing left to wait for.
    if (!now || !*now || (*now)->connected || (*now)->startTicks != started.startTicks) return {};
    if (!Alive(started.status.processId, started.startTicks)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(Error("the service did not respond to the start or control request in a timely fashion",
                    kErrorServiceRequestTimeout));
}

Result<ServiceStatus> ControlService(const ScHandle& svc, std::uint32_t control) {
  std::uint32_t right = 0;
  // Stays 0 for controls that need no announced acceptance, namely interrogate and the
  // user-defined ones; the acceptance test below then passes them through.
  std::uint32_t accept = 0;
  switch (control) {
    case kServiceControlStop: right = kServiceStop; accept = kServiceAcceptStop; break;
    case kServiceControlInterrogate: right = kServiceInterrogate; break;
    case kServiceControlPause:
    case kServiceControlContinue: right = kServicePauseContinue; accept = kServiceAcceptPauseContinue; break;
    case kServiceControlParamChange: right = kServicePauseContinue; accept = kServiceAcceptParamChange; break;
    default:
      // Codes 128 to 255 belong to the service's own use, so 127 and 256 are refused here before
      // any lock is taken.
      if (control < 128 || control > 255)
        return Fail(Error("the requested control is not valid for this service", kErrorInvalidServiceControl));
      right = kServiceUserDefinedControl;
  }
  std::string name;
  {
    auto l = locked();
    if (!l) return Fail(l.error());
    auto rec = forHandle(svc, right);
    if (!rec) return Fail(rec.error());
    std::uint32_t state = rec->status.currentState;
    if (state == kServiceStopped) return Fail(Error("the service has not been started", kErrorServiceNotActive));
    if (state == kServiceStartPending || state == kServiceStopPending)
      return Fail(Error("the service cannot accept control messages at this time", kErrorServiceCannotAcceptCtrl));
    if (accept != 0 && (rec->status.controlsAccepted & accept) == 0)
      return Fail(Error("the requested control is not valid for this service", kErrorInvalidServiceControl));
    name = rec->name;
    if (rec->system) {
      // One decimal number per line, added under the lock; SystemServiceControls reads the lines
      // back in order.
      int fd = open(ControlsPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return Fail(linux_impl::OsError("open", ControlsPath(name)));
      std::string line = fmt::format("{}\n", control);
      bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      // Saved at once, because close may change errno before the error is built.
      int err = errno;
      close(fd);
      if (!ok) return Fail(linux_impl::OsError("write", ControlsPath(name), err));
      return rec->status;
    }
  }
  // The lock was released at the end of the block above, so the state may have changed since.
  // Opening a FIFO for writing without blocking fails with ENXIO when nobody has it open for
  // reading, and ENOENT means it was removed; both are reported as not accepting controls now.
  int fd = open(FifoPath(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENXIO || errno == ENOENT)
      return Fail(Error("the service cannot accept control messages at this time", kErrorServiceCannotAcceptCtrl));
    return Fail(linux_impl::OsError("open", FifoPath(name)));
  }
  // A line this short is below PIPE_BUF, so it goes in whole or, with a full pipe, fails with
  // EAGAIN. Control 130 is sent as "130 0".
  std::string line = fmt::format("{} 0\n", control);
  ssize_t n = write(fd, line.data(), line.size());
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    if (n < 0 && err == EAGAIN)
      return Fail(Error("the service did not respond to the control request in time", kErrorServiceRequestTimeout));
    return Fail(linux_impl::OsError("write", FifoPath(name), err));
  }
  auto l = locked();
  if (!l) return Fail(l.error());
  // Read again to return the newest status. The right for the control was checked above, so 0 is
  // passed and the handle needs no query right. The service may not have acted on the control yet.
  auto rec = forHandle(svc, 0);
  if (!rec) return Fail(rec.error());
  return rec->status;
}

Result<ServiceStatus> QueryServiceStatus(const ScHandle& svc) {
  // Getting the record also settles it, so a plain status query is enough to turn a vanished
  // process into a stopped service.
  auto held = lockedRecord(svc, kServiceQueryStatus);
  if (!held) return Fail(held.error());
  return held->rec.status;
}

Result<ServiceConfig> QueryServiceConfig(const ScHandle& svc) {
  auto held = lockedRecord(svc, kServiceQueryConfig);
  if (!held) return Fail(held.error());
  return held->rec.config;
}

Status ChangeServiceConfig(const ScHandle& svc, const ServiceConfig& config) {
  auto held = lockedRecord(svc, kServiceChangeConfig);
  if (!held) return Fail(held.error());
  auto& rec = held->rec;
  // Replaces the whole configuration, so a caller that wants to change one field passes the others
  // back too, for instance from QueryServiceConfig. An empty display name falls back to the
  // service name.
  rec.config = config;
  if (rec.config.displayName.empty()) rec.config.displayName = rec.name;
  return Save(rec);
}

Status ChangeServiceDescription(const ScHandle& svc, std::string_view description) {
  auto held = lockedRecord(svc, kServiceChangeConfig);
  if (!held) return Fail(held.error());
  auto& rec = held->rec;
  rec.description = std::string(description);
  return Save(rec);
}

Result<std::string> QueryServiceDescription(const ScHandle& svc) {
  auto held = lockedRecord(svc, kServiceQueryConfig);
  if (!held) return Fail(held.error());
  return held->rec.description;
}

Status ChangeServiceFailureActions(const ScHandle& svc, const FailureActions& actions) {
  auto held = lockedRecord(svc, kServiceChangeConfig);
  if (!held) return Fail(held.error());
  auto& rec = held->rec;
  rec.failure = actions;
  return Save(rec);
}

Result<FailureActions> QueryServiceFailureActions(const ScHandle& svc) {
  auto held = lockedRecord(svc, kServiceQueryConfig);
  if (!held) return Fail(held.error());
  return held->rec.failure;
}

Result<SecurityDescriptor> QueryServiceObjectSecurity(const ScHandle& svc, std::uint32_t what) {
  auto l = locked();
  if (!l) return Fail(l.error());
  auto rec = forHandle(svc, kServiceReadControl);
  if (!rec) return Fail(rec.error());
  auto sd = ParseSddl(rec->sddl);
  if (!sd) return Fail(sd.error());
  // Parts that weren't asked for stay at their defaults, so an empty owner here can simply mean
  // that it wasn't requested. A missing list in the result isn't proof of an open service either.
  SecurityDescriptor out;
  if (what & kOwnerSecurityInformation) out.owner = sd->owner;
  if (what & kDaclSecurityInformation) {
    out.dacl = sd->dacl;
    out.control = sd->control & (kSeDaclProtected | kSeDaclAutoInherited | kSeDaclAutoInheritReq);
  }
  return out;
}

Status SetServiceObjectSecurity(const ScHandle& svc, std::uint32_t what, const SecurityDescriptor& sd) {
  if (!ScmAccess::IsService(svc)) return Fail(badHandle());
  auto l = locked();
  if (!l) return Fail(l.error());
  // The rights in the handle are skipped on purpose; the test against the current rules follows
  // below.
  auto rec = forHandle(svc, 0);
  if (!rec) return Fail(rec.error());
  auto cur = ParseSddl(rec->sddl);
  if (!cur) return Fail(cur.error());
  // Checked against the rules as they stand now, so that taking ownership opens the way to
  // changing the list on the same handle.
  std::uint32_t need = 0;
  if (what & kOwnerSecurityInformation) need |= kServiceWriteOwner;
  if (what & kDaclSecurityInformation) need |= kServiceWriteDac;
  // Asking for both parts in one call needs both rights under the old rules. An owner change opens
  // the way to the list just from the next call on.
  if ((Granted(*cur) & need) != need) return Fail(denied());
  if (what & kOwnerSecurityInformation) {
    if (sd.owner.empty()) return Fail(Error("the security ID structure is invalid", codes::kInvalidSid));
    cur->owner = sd.owner;
  }
  if (what & kDaclSecurityInformation) {
    cur->dacl = sd.dacl;
    // The inheritance bits of the list are replaced by the caller's and the other control bits are
    // kept. The auto-inherit request bit is cleared and not taken over, so it isn't stored.
    cur->control = static_cast<std::uint16_t>((cur->control & ~(kSeDaclProtected | kSeDaclAutoInherited |
                                                                   kSeDaclAutoInheritReq)) |
                                              (sd.control & (kSeDaclProtected | kSeDaclAutoInherited)));
  }
  rec->sddl = FormatSddl(*cur);
  return Save(*rec);
}

std::vector<std::uint32_t> SystemServiceControls(std::string_view name) {
  std::vector<std::uint32_t> out;
  std::ifstream in(ControlsPath(name));
  for (std::uint32_t code = 0; in >> code;) out.push_back(code);
  return out;
}

}  // namespace veq::platform
