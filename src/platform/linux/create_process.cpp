// Starting a program with a token: pipes, the start itself and the record of its token.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
  if (f.size() != 3) return std::nullopt;
  LaunchRecord r;
  unsigned elevated = 0;
  auto num = [](std::string_view s, auto& out) {
    return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
  };
  if (!num(f[0], r.session) || !num(f[1], elevated) || !num(f[2], r.integrity)) return std::nullopt;
  r.elevated = elevated != 0;
  return r;
}

void apply(Token& t, const LaunchRecord& r) {
  t.session = r.session;
  t.elevated = r.elevated;
  t.integrity = r.integrity;
}

Error privilegeNotHeld() { return Error("a required privilege is not held by the client", codes::kPrivilegeNotHeld); }

// Reads exactly n bytes unless the pipe ends first; the count read.
std::size_t readFull(int fd, void* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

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
// Async-signal-safe: system calls only.
bool shedCapabilities() {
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

[[noreturn]] void childFail(int reportFd) {
  std::int32_t err = errno;
  (void)!write(reportFd, &err, sizeof err);
  _exit(127);
}

}  // namespace

namespace linux_impl {

void ApplyLaunchRecord(Token& t, std::uint32_t pid, std::uint64_t startTicks) {
  if (auto r = readRecord(pid, startTicks)) apply(t, *r);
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
  std::vector<std::string> env;
  if (environment) {
    env = *environment;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [](const std::string& e) { return e.starts_with("VEQ_MACHINE_ROOT="); });
  env.push_back("VEQ_MACHINE_ROOT=" + MachineRoot());  // the child lives on the same machine

  // Standard handles reach the child only when inherited and named in the handle list.
  auto listed = [&](const PipeEnd* p) {
    if (!inheritHandles || !p || !p->valid()) return false;
    for (const auto* h : si.handleList)
      if (h == p) return true;
    return false;
  };
  auto fdOf = [](const PipeEnd* p) { return static_cast<int>(p->native()); };
  int stdFds[3] = {listed(si.stdInput) ? fdOf(si.stdInput) : -1, listed(si.stdOutput) ? fdOf(si.stdOutput) : -1,
                   listed(si.stdError) ? fdOf(si.stdError) : -1};
  std::vector<int> extra;
  if (inheritHandles)
    for (const auto* h : si.handleList)
      if (h && h->valid() && h != si.stdInput && h != si.stdOutput && h != si.stdError) extra.push_back(fdOf(h));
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

  // What the program reads of itself at its start (its token's record, its start-up window) is
  // written and flushed now, under temporary names: from the fork until the child's go the child
  // holds a copy of the whole service, and every page a thread of the service writes meanwhile
  // is copied. Once the child's number is known the records only take their names.
  const std::string processes = WinPathOf(MachineRoot() + "/processes");
  StartupWindowFacts facts;
  facts.desktop = si.desktop;
  auto startupText = linux_impl::StartupRecordText(facts);
  if (!startupText) return Fail(startupText.error());
  auto tokenRecord = linux_impl::StagedFile::Write(
      processes, fmt::format("{} {} {}\n", token->token.session, token->token.elevated ? 1 : 0, token->token.integrity));
  if (!tokenRecord) return Fail(tokenRecord.error());
  auto startupRecord = linux_impl::StagedFile::Write(processes, *startupText);
  if (!startupRecord) return Fail(startupRecord.error());

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(OsError("open", "/dev/null"));
  int report[2], go[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(devnull);
    return Fail(OsError("create", "pipe"));
  }
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(devnull);
    close(report[0]);
    close(report[1]);
    return Fail(OsError("create", "pipe"));
  }
  std::vector<int> keepFds{report[1], go[0], devnull, stdFds[0], stdFds[1], stdFds[2], exeFd};
  keepFds.insert(keepFds.end(), extra.begin(), extra.end());
  keepFds = linux_impl::KeepList(std::move(keepFds));
  pid_t mid = fork();
  if (mid < 0) {
    int err = errno;
    for (int fd : {devnull, report[0], report[1], go[0], go[1]}) close(fd);
    return Fail(OsError("fork", application, err));
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here on. Nothing of the service's but what is named here
    // stays open while the child waits for its go. The child is started apart from the caller,
    // so that nobody has to reap it.
    linux_impl::CloseAllBut(keepFds);
    setsid();
    pid_t pid = fork();
    if (pid != 0) _exit(pid < 0 ? 1 : 0);
    std::int32_t me = getpid();
    (void)!write(report[1], &me, sizeof me);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(127);  // the starter went away
    int tmp[3];
    for (int i = 0; i < 3; ++i) {
      tmp[i] = fcntl(stdFds[i] >= 0 ? stdFds[i] : devnull, F_DUPFD_CLOEXEC, 3);
      if (tmp[i] < 0) childFail(report[1]);
    }
    for (int i = 0; i < 3; ++i)
      if (dup2(tmp[i], i) < 0) childFail(report[1]);
    // Nothing else crosses into the program except what the handle list names.
    if (syscall(SYS_close_range, 3u, ~0u, 1u << 2 /* CLOSE_RANGE_CLOEXEC */) != 0) childFail(report[1]);
    for (int fd : extra)
      if (fcntl(fd, F_SETFD, 0) != 0) childFail(report[1]);
    if (switchUser) {
      if (adminAccess && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) childFail(report[1]);
      if (setgroups(id.groups.size(), id.groups.data()) != 0) childFail(report[1]);
      if (setgid(id.gid) != 0) childFail(report[1]);
      if (setuid(id.uid) != 0) childFail(report[1]);
      if (adminAccess && !keepFileAccess()) childFail(report[1]);
    }
    if (shed && !shedCapabilities()) childFail(report[1]);
    if (!hostDir.empty() && chdir(hostDir.c_str()) != 0) childFail(report[1]);
    if (exeFd >= 0)
      syscall(SYS_execveat, exeFd, "", argp.data(), envp.data(), AT_EMPTY_PATH);
    else
      execve(argp[0], argp.data(), envp.data());
    childFail(report[1]);
  }
  close(report[1]);
  close(go[0]);
  close(devnull);
  int wstatus = 0;
  while (waitpid(mid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  auto fail = [&](Error e) -> Result<ProcessInformation> {
    close(report[0]);
    close(go[1]);  // a child still waiting for its go ends
    return Fail(std::move(e));
  };
  std::int32_t pid = 0;
  if (readFull(report[0], &pid, sizeof pid) != sizeof pid || pid <= 0)
    return fail(Error("could not start the process", codes::kNotEnoughMemory));
  auto handle = OpenProcess(kProcessAllAccess, static_cast<std::uint32_t>(pid));
  if (!handle) return fail(handle.error());
  // Records of a running process: one lost with a power loss went with the process it describes,
  // so the folder is not flushed after the names are given.
  if (auto s = tokenRecord->Place(tokenRecordName(static_cast<std::uint32_t>(pid), handle->startTicks())); !s)
    return fail(s.error());
  if (auto s = startupRecord->Place(linux_impl::StartupRecordName(static_cast<std::uint32_t>(pid), handle->startTicks()));
      !s)
    return fail(s.error());
  char byte = 1;
  if (write(go[1], &byte, 1) != 1) return fail(OsError("start", application));
  close(go[1]);
  std::int32_t err = 0;
  std::size_t got = readFull(report[0], &err, sizeof err);
  close(report[0]);
  if (got == sizeof err) return Fail(OsError("start", application, err));
  ProcessInformation pi;
  pi.pid = static_cast<std::uint32_t>(pid);
  pi.process = std::move(*handle);
  return pi;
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
