// Starting a program with a token: pipes, the start itself and the record of its token.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/child_fds.h"
#include "platform/linux/launch_record.h"
#include "platform/linux/machine_state.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/linux/staged_file.h"
#include "platform/machine.h"
#include "platform/wts.h"

extern char** environ;

namespace veq::platform {
namespace {

using linux_impl::LaunchRecord;
using linux_impl::OsError;

std::string tokenRecordName(std::uint32_t pid, std::uint64_t startTicks) {
  return fmt::format("token-{}-{}", pid, startTicks);
}

std::string tokenRecordPath(std::uint32_t pid, std::uint64_t startTicks) {
  return fmt::format("{}/processes/{}", MachineRoot(), tokenRecordName(pid, startTicks));
}

std::optional<LaunchRecord> readRecord(std::uint32_t pid, std::uint64_t startTicks) {
  auto text = linux_impl::ReadSmallFile(tokenRecordPath(pid, startTicks), 256);
  if (!text) return std::nullopt;
  auto f = str::Fields(*text);
  if (f.size() != 3 && f.size() != 4) return std::nullopt;
  LaunchRecord r;
  unsigned elevated = 0;
  auto num = [](std::string_view s, auto& out) {
    return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
  };
  if (!num(f[0], r.session) || !num(f[1], elevated) || !num(f[2], r.integrity)) return std::nullopt;
  if (f.size() == 4 && !num(f[3], r.creator)) return std::nullopt;
  r.elevated = elevated != 0;
  return r;
}

void apply(Token& t, const LaunchRecord& r) {
  t.session = r.session;
  t.elevated = r.elevated;
  t.integrity = r.integrity;
}

Error privilegeNotHeld() { return Error("a required privilege is not held by the client", codes::kPrivilegeNotHeld); }

// The account a token's uid stands for: its primary group and its groups. An account that the
// host does not know (a person of the model only) gets a group of its own number.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
Identity identityOf(std::uint32_t uid) {
  Identity id;
  id.uid = uid;
  id.gid = uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    id.gid = pw.pw_gid;
    int n = 64;
    id.groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n) < 0) {
      id.groups.resize(static_cast<std::size_t>(n));
      (void)getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n);
    }
    id.groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  }
  if (id.groups.empty()) id.groups.push_back(id.gid);
  return id;
}

// After the switch to a person's uid: keeps the file-access capabilities for the program it
// executes (ambient), and nothing else. Async-signal-safe: system calls only.
bool keepFileAccess() {
  constexpr std::uint32_t caps = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {{caps, caps, caps}, {0, 0, 0}};
  if (syscall(SYS_capset, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return false;
  return true;
}

// Root without its powers: no capability now, none regained by executing a program as uid 0.
// A person's elevated program (the file-access capabilities kept, ambient) drops those instead:
// it cannot lock the secure bits, and its account regains nothing by executing a program.
// Async-signal-safe: system calls only.
bool shedCapabilities() {
  if (syscall(SYS_geteuid) != 0) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {{0, 0, 0}, {0, 0, 0}};
    return syscall(SYS_capset, &header, data) == 0;
  }
  if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                   SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED,
            0, 0, 0) != 0)
    return false;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {{0, 0, 0}, {0, 0, 0}};
  return syscall(SYS_capset, &header, data) == 0;
}

// ---- the start's two children ----
//
// The start makes no copy of the caller's memory: its first child (the one that leaves the
// caller's session, so that nobody has to reap the program) shares it, and the program's own
// process shares it until it executes the program. The calling thread waits meanwhile (a vfork's
// wait); the other threads of the caller go on. Both children therefore touch nothing but the
// plan below and their own stacks, and call only system calls: nothing that allocates, takes a
// lock or speaks for every thread (ids are switched by raw system calls, not by the C library's
// switch of all threads).
//
// Neither child shares the caller's descriptor table: each has a table of its own, cut down to
// the named descriptors before it does anything that can wait. The first child waits for the
// program to run, and that start may itself wait (on a guard of the program's file, say); a
// shared table would keep every descriptor of the caller, its permission groups among them,
// alive through that wait after the caller died, and the readers those groups hold with it.

struct StartPlan {
  // What the children read.
  const std::vector<int>* keep = nullptr;  // the program's process
  const std::vector<int>* middleKeep = nullptr;  // the first child: those and `reply`
  int reply = -1;  // the first child's end of the socket that carries the process descriptor back
  int stdFds[3] = {-1, -1, -1};
  int devnull = -1;
  const std::vector<int>* extra = nullptr;
  const Identity* id = nullptr;
  bool switchUser = false;
  bool adminAccess = false;
  bool shed = false;
  const char* hostDir = nullptr;  // nullptr: the caller's
  int exeFd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  sigset_t callerMask{};
  char* programStack = nullptr;  // the top of each stack
  char* middleStack = nullptr;
  // The records the program reads of itself: each takes its name ("…<pid>-<start ticks>", the
  // numbers written from `prefix` on by the program's process) before the program runs.
  struct Record {
    const char* temporary = nullptr;
    std::string name;
    std::size_t prefix = 0;
  } records[2];
  char stat[1024] = {};

  // What the children report.
  enum Step { kNothing, kPlacing, kStarting, kRan };
  Step step = kNothing;  // where the program's process stopped
  int err = 0;
  int placed = 0;  // records given their names
  pid_t pid = 0;
  int pidfd = -1;  // in the first child's table, then carried to the caller's
  std::uint64_t ticks = 0;
};

// Appends a number's decimal digits at `out`; the end.
char* putDecimal(char* out, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// The start ticks (field 22) of /proc/<pid>/stat's text, 0 when it does not parse. The name in
// field 2 may hold spaces and parentheses, so fields are counted from its last ')'.
__attribute__((no_sanitize_address)) std::uint64_t startTicksIn(const char* text, std::size_t n) {
  std::size_t close = n;
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] == ')') close = i;
  if (close == n) return 0;
  int field = 2;
  std::size_t i = close + 1;
  while (i < n && field < 22) {
    if (text[i] == ' ') ++field;
    ++i;
  }
  if (field != 22 || i >= n || text[i] < '0' || text[i] > '9') return 0;
  std::uint64_t v = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return v;
}

[[noreturn]] __attribute__((no_sanitize_address)) void programFailed(StartPlan& p, StartPlan::Step step) {
  p.err = errno;
  p.step = step;
  _exit(127);
}

// The program's own process: its descriptors, its records, its account, then the program.
__attribute__((no_sanitize_address)) int startProgram(void* arg) {
  auto& p = *static_cast<StartPlan*>(arg);
  // A handler of the caller's must not run here (it would run on the caller's memory); the
  // program gets the caller's handlers reset, as an exec does anyway.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    (void)sigaction(sig, &sa, nullptr);  // cannot fail for a signal whose handler was just read
  }
  // Nothing of the service's but what is named here stays open.
  linux_impl::CloseAllBut(*p.keep);
  const auto pid = static_cast<pid_t>(syscall(SYS_getpid));
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) programFailed(p, StartPlan::kNothing);
  ssize_t n = read(fd, p.stat, sizeof p.stat);
  close(fd);
  p.ticks = n > 0 ? startTicksIn(p.stat, static_cast<std::size_t>(n)) : 0;
  if (p.ticks == 0) programFailed(p, StartPlan::kNothing);
  for (auto& r : p.records) {
    char* end = putDecimal(r.name.data() + r.prefix, static_cast<std::uint64_t>(pid));
    *end++ = '-';
    *putDecimal(end, p.ticks) = '\0';
    if (rename(r.temporary, r.name.c_str()) != 0) programFailed(p, StartPlan::kPlacing);
    ++p.placed;
  }
  int tmp[3];
  for (int i = 0; i < 3; ++i) {
    tmp[i] = fcntl(p.stdFds[i] >= 0 ? p.stdFds[i] : p.devnull, F_DUPFD_CLOEXEC, 3);
    if (tmp[i] < 0) programFailed(p, StartPlan::kStarting);
  }
  for (int i = 0; i < 3; ++i)
    if (dup2(tmp[i], i) < 0) programFailed(p, StartPlan::kStarting);
  // Nothing else crosses into the program except what the handle list names.
  if (syscall(SYS_close_range, 3u, ~0u, 1u << 2 /* CLOSE_RANGE_CLOEXEC */) != 0) programFailed(p, StartPlan::kStarting);
  for (int extraFd : *p.extra)
    if (fcntl(extraFd, F_SETFD, 0) != 0) programFailed(p, StartPlan::kStarting);
  if (p.switchUser) {
    const Identity& id = *p.id;
    if (p.adminAccess && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) programFailed(p, StartPlan::kStarting);
    if (syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) programFailed(p, StartPlan::kStarting);
    if (syscall(SYS_setgid, id.gid) != 0) programFailed(p, StartPlan::kStarting);
    if (syscall(SYS_setuid, id.uid) != 0) programFailed(p, StartPlan::kStarting);
    if (p.adminAccess && !keepFileAccess()) programFailed(p, StartPlan::kStarting);
  }
  if (p.shed && !shedCapabilities()) programFailed(p, StartPlan::kStarting);
  if (p.hostDir && chdir(p.hostDir) != 0) programFailed(p, StartPlan::kStarting);
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &p.callerMask, nullptr, _NSIG / 8) != 0)
    programFailed(p, StartPlan::kStarting);
  p.step = StartPlan::kRan;  // seen by the caller only if the program runs
  if (p.exeFd >= 0)
    syscall(SYS_execveat, p.exeFd, "", p.argv, p.envp, AT_EMPTY_PATH);
  else
    execve(p.argv[0], p.argv, p.envp);
  programFailed(p, StartPlan::kStarting);
}

// The first child: leaves the caller's session and starts the program's process, whose process
// descriptor it sends to the caller. The program's process is its own from before it runs, so
// that a program that ends at once is still the one the handle names.
__attribute__((no_sanitize_address)) int startMiddle(void* arg) {
  auto& p = *static_cast<StartPlan*>(arg);
  linux_impl::CloseAllBut(*p.middleKeep);
  setsid();
  int pidfd = -1;
  pid_t pid = clone(startProgram, p.programStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, arg, &pidfd);
  if (pid > 0) {
    p.pid = pid;
    linux_impl::SendFd(p.reply, 'P', pidfd);
  }
  _exit(0);
}

// The process descriptor the first child sent, or -1.
int receivePidfd(int sock) {
  int fd;
  ssize_t n;
  while ((n = linux_impl::ReceiveFd(sock, MSG_DONTWAIT, &fd)) < 0 && errno == EINTR) {
  }
  return n > 0 ? fd : -1;
}

// Runs both children; returns once the program runs or its start failed (the plan tells), or
// the errno of a first child that could not be made.
int startChildren(StartPlan& plan) {
  int reply[2];  // [0] ours, [1] the first child's
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, reply) != 0) return errno;
  std::vector<int> middleKeep = *plan.keep;
  middleKeep.push_back(reply[1]);
  middleKeep = linux_impl::KeepList(std::move(middleKeep));
  plan.middleKeep = &middleKeep;
  plan.reply = reply[1];
  auto closeReply = [&] {
    close(reply[0]);
    close(reply[1]);
  };
  constexpr std::size_t kGuard = 4096, kStack = 64 * 1024;
  constexpr std::size_t kSize = 2 * (kGuard + kStack);
  void* mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) {
    int err = errno;
    closeReply();
    return err;
  }
  auto* base = static_cast<char*>(mem);
  (void)mprotect(base, kGuard, PROT_NONE);  // each stack grows down onto its guard
  (void)mprotect(base + kGuard + kStack, kGuard, PROT_NONE);  // a guard not set only loses the check
  plan.middleStack = base + kGuard + kStack;
  plan.programStack = base + kSize;

  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &plan.callerMask);
  pid_t mid = clone(startMiddle, plan.middleStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int err = mid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
  if (mid > 0) {
    while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (plan.pid > 0) plan.pidfd = receivePidfd(reply[0]);
  }
  closeReply();
#ifdef __SANITIZE_ADDRESS__
  __asan_unpoison_memory_region(mem, kSize);  // frames the children never returned from
#endif
  munmap(mem, kSize);
  return err;
}

}  // namespace

namespace linux_impl {

void ApplyLaunchRecord(Token& t, std::uint32_t pid, std::uint64_t startTicks) {
  if (auto r = readRecord(pid, startTicks)) apply(t, *r);
}

std::optional<std::uint32_t> LaunchCreator(std::uint32_t pid, std::uint64_t startTicks) {
  auto r = readRecord(pid, startTicks);
  if (!r || r->creator == 0) return std::nullopt;
  return r->creator;
}

void ApplyOwnLaunchRecord(Token& t) {
  auto machine = CurrentMachine();
  auto& own = machine->ownLaunch;
  std::lock_guard lock(own.mu);
  std::string now = MachineRoot();
  if (now != own.root) {
    own.root = now;
    own.record.reset();
    auto pid = static_cast<std::uint32_t>(getpid());
    if (auto st = ReadProcStat(pid)) own.record = readRecord(pid, st->startTicks);
  }
  if (own.record) apply(t, *own.record);
}

}  // namespace linux_impl

// ---- pipes ----

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    Close();
    native_ = o.native_;
    o.native_ = kNone;
  }
  return *this;
}

void PipeEnd::Close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = kNone;
}

Status PipeEnd::Write(std::string_view bytes) {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  // A reader that has gone must give an error, not end this process with SIGPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Status result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(static_cast<int>(native_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      if (err == EPIPE) {
        timespec zero{};
        (void)sigtimedwait(&pipeSet, nullptr, &zero);
        result = Fail(Error("the pipe has been ended", 109));
      } else {
        result = Fail(OsError("write", "pipe", err));
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

Result<std::string> PipeEnd::Read(std::size_t most) {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  std::string buf(std::max<std::size_t>(most, 1), '\0');
  for (;;) {
    ssize_t n = ::read(static_cast<int>(native_), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", "pipe"));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

Result<std::string> PipeEnd::ReadWithin(std::size_t most, std::chrono::milliseconds wait) {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  pollfd p{static_cast<int>(native_), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("wait for", "pipe"));
    if (n == 0) return Fail(Error("the wait operation timed out", codes::kWaitTimeout));
    return Read(most);  // bytes, or the end of the pipe
  }
}

Result<Pipe> CreatePipe(std::size_t bufferSize) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(OsError("create", "pipe"));
  Pipe p{PipeEnd::Adopt(fds[0]), PipeEnd::Adopt(fds[1])};
  // The kernel may cap the size for an unprivileged caller; the pipe then stays smaller.
  if (bufferSize > 0) (void)fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(bufferSize, 1 << 30)));
  return p;
}

// ---- the start ----

namespace linux_impl {

// Gives the start the handle of a process it opened itself, before the process ran.
struct StartedProcess {
  static ProcessHandle Adopt(int pidfd, std::uint32_t pid, std::uint64_t startTicks);
};

// The child's environment: the one given, or this process's; with this machine's root in it.
std::vector<std::string> childEnvironment(const std::optional<std::vector<std::string>>& environment) {
  std::vector<std::string> env;
  if (environment) {
    env = *environment;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [](const std::string& e) { return e.starts_with("VEQ_MACHINE_ROOT="); });
  env.push_back("VEQ_MACHINE_ROOT=" + MachineRoot());  // the child lives on the same machine
  return env;
}

// The descriptors the child inherits: its standard three (-1: none) and the rest of the list.
struct InheritedFds {
  int std[3] = {-1, -1, -1};
  std::vector<int> extra;
};

InheritedFds inheritedFds(bool inheritHandles, const StartupInfo& si) {
  // Standard handles reach the child only when inherited and named in the handle list.
  auto listed = [&](const PipeEnd* p) {
    if (!inheritHandles || !p || !p->valid()) return false;
    for (const auto* h : si.handleList)
      if (h == p) return true;
    return false;
  };
  auto fdOf = [](const PipeEnd* p) { return static_cast<int>(p->native()); };
  InheritedFds fds;
  fds.std[0] = listed(si.stdInput) ? fdOf(si.stdInput) : -1;
  fds.std[1] = listed(si.stdOutput) ? fdOf(si.stdOutput) : -1;
  fds.std[2] = listed(si.stdError) ? fdOf(si.stdError) : -1;
  if (inheritHandles)
    for (const auto* h : si.handleList)
      if (h && h->valid() && h != si.stdInput && h != si.stdOutput && h != si.stdError) fds.extra.push_back(fdOf(h));
  return fds;
}

// What the program reads of itself at its start: its token's record and its start-up window.
struct StartRecords {
  linux_impl::StagedFile token, startup;
};

// Both written and flushed now, under temporary names; the program's process gives them their
// names (its number and start ticks) before the program runs.
Result<StartRecords> stageStartRecords(const UserToken& token, const StartupInfo& si, const Identity& id) {
  const std::string processes = WinPathOf(MachineRoot() + "/processes");
  StartupWindowFacts facts;
  facts.desktop = si.desktop;
  auto startupText = linux_impl::StartupRecordText(facts);
  if (!startupText) return Fail(startupText.error());
  auto tokenRecord = linux_impl::StagedFile::Write(
      processes, fmt::format("{} {} {} {}\n", token.token.session, token.token.elevated ? 1 : 0, token.token.integrity,
                             CurrentProcessId()));
  if (!tokenRecord) return Fail(tokenRecord.error());
  auto startupRecord = linux_impl::StagedFile::Write(processes, *startupText);
  if (!startupRecord) return Fail(startupRecord.error());
  // The started program reads both as whatever account it runs as (on Windows a process always
  // reads its own token, and another account's never): a person's program that could not would
  // take itself for the first session's. Its group reads them; they stay the writer's to change.
  if (id.uid != geteuid())
    for (const auto* f : {&*tokenRecord, &*startupRecord})
      if (::chown(f->temporaryHostPath().c_str(), static_cast<uid_t>(-1), id.gid) != 0 ||
          ::chmod(f->temporaryHostPath().c_str(), 0640) != 0)
        return Fail(OsError("chmod", f->temporaryHostPath()));
  return StartRecords{std::move(*tokenRecord), std::move(*startupRecord)};
}

// Where the program's process stopped, as the start's answer.
Result<ProcessInformation> startOutcome(const StartPlan& plan, const std::string& application) {
  if (plan.pid <= 0 || plan.pidfd < 0) {
    if (plan.pidfd >= 0) close(plan.pidfd);
    return Fail(Error("could not start the process", codes::kNotEnoughMemory));
  }
  auto handle = linux_impl::StartedProcess::Adopt(plan.pidfd, static_cast<std::uint32_t>(plan.pid), plan.ticks);
  switch (plan.step) {
    case StartPlan::kRan:
      break;
    case StartPlan::kPlacing:
      return Fail(OsError("rename", WinPathOf(plan.records[plan.placed].name.c_str()), plan.err));
    case StartPlan::kStarting:
      return Fail(OsError("start", application, plan.err));
    default:  // the child ended before it could tell
      return Fail(Error("could not start the process", codes::kNotEnoughMemory));
  }
  ProcessInformation pi;
  pi.pid = static_cast<std::uint32_t>(plan.pid);
  pi.process = std::move(handle);
  return pi;
}

Result<ProcessInformation> StartProcess(const UserToken* token, const std::string& application, int exeFd,
                                        const std::string& commandLine, bool inheritHandles,
                                        const std::optional<std::vector<std::string>>& environment,
                                        const std::string& currentDirectory, const StartupInfo& si) {
  Token caller = CurrentToken();
  UserToken own;
  if (!token) {
    auto t = DuplicateOwnToken();
    if (!t) return Fail(t.error());
    own = *t;
    token = &own;
  }
  const auto uid = static_cast<std::uint32_t>(token->native);  // a token's native value is its account's uid
  const bool switchUser = uid != static_cast<std::uint32_t>(geteuid());
  if (!caller.localSystem && (switchUser || token->token.session != caller.session)) return Fail(privilegeNotHeld());

  // Started from a descriptor, the program is the file behind it and no name is looked up.
  auto host = exeFd >= 0 ? Result<std::string>(application) : HostPath(application);
  if (!host) return Fail(host.error());
  std::string hostDir;
  if (!currentDirectory.empty()) {
    auto d = HostPath(currentDirectory);
    if (!d) return Fail(d.error());
    hostDir = *d;
  }
  std::vector<std::string> args = codec::SplitCommandLine(commandLine);
  if (args.empty()) args.push_back(application);
  args[0] = *host;
  std::vector<std::string> env = childEnvironment(environment);

  const InheritedFds fds = inheritedFds(inheritHandles, si);
  Identity id = identityOf(uid);
  // A person's elevated token carries the Administrators group, which the files of the machine
  // (the data folder above all) let in: here that is the file-access part of root's powers.
  const bool adminAccess = switchUser && uid != 0 && token->token.elevated;
  // The caller's own account without its administrator rights: root's powers all dropped.
  const bool shed = !switchUser && caller.elevated && !token->token.elevated;

  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto records = stageStartRecords(*token, si, id);
  if (!records) return Fail(records.error());

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(OsError("open", "/dev/null"));
  std::vector<int> keepFds{devnull, fds.std[0], fds.std[1], fds.std[2], exeFd};
  keepFds.insert(keepFds.end(), fds.extra.begin(), fds.extra.end());
  keepFds = linux_impl::KeepList(std::move(keepFds));

  StartPlan plan;
  plan.keep = &keepFds;
  for (int i = 0; i < 3; ++i) plan.stdFds[i] = fds.std[i];
  plan.devnull = devnull;
  plan.extra = &fds.extra;
  plan.id = &id;
  plan.switchUser = switchUser;
  plan.adminAccess = adminAccess;
  plan.shed = shed;
  plan.hostDir = hostDir.empty() ? nullptr : hostDir.c_str();
  plan.exeFd = exeFd;
  plan.argv = argp.data();
  plan.envp = envp.data();
  plan.records[0] = {records->token.temporaryHostPath().c_str(),
                     records->token.hostFolder() + "/" + tokenRecordName(0, 0)};
  plan.records[1] = {records->startup.temporaryHostPath().c_str(),
                     records->startup.hostFolder() + "/" + linux_impl::StartupRecordName(0, 0)};
  for (auto& r : plan.records) {
    // The names end in "<pid>-<start ticks>"; the child writes its own in place of "0-0".
    r.prefix = r.name.size() - 3;
    r.name.resize(r.prefix + 48, '\0');
  }
  int err = startChildren(plan);
  close(devnull);
  for (int i = 0; i < plan.placed; ++i) (i == 0 ? records->token : records->startup).Forget();
  if (err != 0) return Fail(OsError("fork", application, err));
  return startOutcome(plan, application);
}

ProcessHandle StartedProcess::Adopt(int pidfd, std::uint32_t pid, std::uint64_t startTicks) {
  ProcessHandle h;
  h.native_ = pidfd;
  h.pid_ = pid;
  h.access_ = kProcessAllAccess;
  h.start_ = startTicks;
  return h;
}

}  // namespace linux_impl

Result<ProcessInformation> CreateProcessAsUser(const UserToken* token, const std::string& application,
                                               const std::string& commandLine, bool inheritHandles,
                                               std::uint32_t /*flags*/,
                                               const std::optional<std::vector<std::string>>& environment,
                                               const std::string& currentDirectory, const StartupInfo& si) {
  return linux_impl::StartProcess(token, application, -1, commandLine, inheritHandles, environment, currentDirectory,
                                  si);
}

Result<bool> WaitForProcess(const ProcessHandle& h, std::chrono::milliseconds wait) {
  if (h.native() < 0 || h.native() > 0x7fffffff) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  pollfd p{static_cast<int>(h.native()), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("wait for process", std::to_string(h.pid())));
    return n > 0;
  }
}

}  // namespace veq::platform
