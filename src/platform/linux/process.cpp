// Process list, process handles and facts, suspend, resume and terminate over /proc and pidfds.
#include "platform/process.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/utf.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/launch_record.h"
#include "platform/linux/machine_state.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"

namespace veq::platform {
namespace linux_impl {

bool StopPendingIn(std::string_view status) {
  constexpr std::uint64_t kStopBit = 1ull << (SIGSTOP - 1);
  auto at = status.find("\nShdPnd:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = status.substr(at + 8);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  std::uint64_t mask = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), mask, 16);
  return r.ec == std::errc() && (mask & kStopBit) != 0;
}

namespace {

// The fields after the command name, walked in place: a process list parses one stat per process.
std::optional<ProcStat> parseStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  std::from_chars(text.data(), text.data() + open, st.pid);
  st.comm = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  auto num = [](std::string_view f, auto& out) { std::from_chars(f.data(), f.data() + f.size(), out); };
  std::size_t i = 0;
  int field = 2;  // the name was field 2
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    std::string_view f = rest.substr(i, j - i);
    switch (++field) {
      case 3: st.state = f[0]; break;
      case 4: num(f, st.ppid); break;
      case 14: num(f, st.utime); break;
      case 15: num(f, st.stime); break;
      case 22: num(f, st.startTicks); break;
      case 39: num(f, st.cpu); break;
      case 52: num(f, st.exitCode); break;
      default: break;
    }
    i = j;
  }
  if (field < 22) return std::nullopt;
  return st;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(const std::string& text) { return parseStat(text); }

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) break;
  }
  close(fd);
  return out;
}

std::optional<std::string> ReadLink(const std::string& path) {
  {
    // Most links are short: read into the stack, and allocate only what the link holds.
    char small[512];
    ssize_t n = readlink(path.c_str(), small, sizeof small);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  }
  std::string buf(4096, '\0');
  for (int i = 0; i < 4; ++i) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 4);
  }
  return std::nullopt;
}

std::optional<std::string> ReadExe(std::uint32_t pid) {
  auto exe = ReadLink(fmt::format("/proc/{}/exe", pid));
  // The kernel marks a program file deleted while it runs; Windows still names the path it ran from.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (exe && exe->ends_with(kDeleted) && lstat(exe->c_str(), &st) != 0) exe->resize(exe->size() - kDeleted.size());
  return exe;
}

std::optional<ProcStat> ReadProcStat(std::uint32_t pid) {
  // A stat line is well under a page: one read into the stack, no allocation.
  char path[32];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  close(fd);
  if (n < 0) {
    errno = e;
    return std::nullopt;
  }
  return parseStat(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::optional<ProcStat> ReadTaskStat(std::uint32_t pid, std::uint32_t tid) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

namespace {
long clockTicks() {
  static const long tck = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return tck;
}

std::int64_t kernelBootTime() {
  auto text = ReadSmallFile("/proc/stat");
  if (!text) return 0;
  auto pos = text->find("\nbtime ");
  if (pos == std::string::npos) return 0;
  std::int64_t v = 0;
  std::from_chars(text->data() + pos + 7, text->data() + text->size(), v);
  return v;
}

// Boot time in seconds since 1970. The kernel's figure moves when the clock is stepped, so two
// processes reading it at different times would give one process different creation times. The
// first reading of each boot is kept in the machine root and every process uses that one.
std::int64_t bootTime() {
  auto machine = linux_impl::CurrentMachine();
  auto& byRoot = machine->bootTimes.byRoot;
  std::lock_guard lock(machine->bootTimes.mu);
  std::string root = MachineRoot();
  if (auto it = byRoot.find(root); it != byRoot.end()) return it->second;
  std::int64_t bt = kernelBootTime();
  std::string bootId(str::TrimSpace(ReadSmallFile("/proc/sys/kernel/random/boot_id").value_or("")));
  if (!bootId.empty() && EnsureMachine()) {
    std::string record = root + "/boot";
    // The record is written whole by a rename, so it is read without the lock; the lock is only
    // for the first writer of a boot, and never waited for long: this runs while a reader of a
    // bait waits inside its open to be named.
    auto keptOf = [&]() -> std::int64_t {
      auto fields = str::Fields(ReadSmallFile(record).value_or(""));
      std::int64_t kept = 0;
      if (fields.size() == 2 && fields[0] == bootId &&
          std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), kept).ec == std::errc() && kept > 0)
        return kept;
      return 0;
    };
    if (std::int64_t kept = keptOf(); kept > 0) {
      bt = kept;
    } else {
      linux_impl::FileLock fileLock(record + ".lock", std::chrono::seconds(1));
      if (kept = keptOf(); kept > 0) bt = kept;
      // Unsaved, the next reader computes the same boot time again.
      else if (fileLock.ok()) (void)WriteFileAtomic(WinPathOf(record), bootId + " " + std::to_string(bt) + "\n");
    }
  }
  byRoot[root] = bt;
  return bt;
}
}  // namespace

std::int64_t TicksTo100ns(std::uint64_t ticks) {
  return static_cast<std::int64_t>(ticks) * (10'000'000 / clockTicks());
}

std::int64_t TicksToFiletime(std::uint64_t startTicks) {
  return 116444736000000000LL + bootTime() * 10'000'000LL + TicksTo100ns(startTicks);
}

// The owner of the process's /proc folder: its effective user, also while it can't be dumped (the
// files inside then belong to root); one lookup, where the status file is written out in full.
std::optional<std::uint32_t> EffectiveUid(std::uint32_t pid) {
  char path[24];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}", pid).out = 0;
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::vector<std::uint32_t> NumericEntries(const std::string& dir) {
  std::vector<std::uint32_t> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (auto v = codec::ParseNumber<std::uint32_t>(name)) out.push_back(*v);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace linux_impl

using namespace linux_impl;

namespace {

// Exit codes this process gave the processes it terminated, by (pid, start ticks): Linux keeps no
// chosen exit code for a killed process.
std::mutex g_exitMu;
std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> g_exitCodes;

Error gone(std::uint32_t pid) {
  return Error(fmt::format("open process {}: the process has exited", pid), codes::kInvalidParameter);
}

Status need(const ProcessHandle& h, std::uint32_t right) {
  if ((h.access() & right) != right)
    return Fail(fmt::format("process {}: access denied", h.pid()), codes::kAccessDenied);
  return {};
}

// The process's stat, only while it is still the process the handle was opened on.
Result<ProcStat> statOf(const ProcessHandle& h) {
  auto st = ReadProcStat(h.pid());
  if (!st || st->startTicks != h.startTicks()) return Fail(gone(h.pid()));
  return *st;
}

// Quotes one argument the way Windows programs expect (CommandLineToArgvW reads it back).
void appendQuoted(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
}

}  // namespace

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept
    : native_(std::exchange(o.native_, kNone)), pid_(o.pid_), access_(o.access_), start_(o.start_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) close(static_cast<int>(native_));
    native_ = std::exchange(o.native_, kNone);
    pid_ = o.pid_;
    access_ = o.access_;
    start_ = o.start_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

Result<ProcessHandle> OpenProcess(std::uint32_t access, std::uint32_t pid) {
  if (pid == 0) return Fail("open process 0: invalid parameter", codes::kInvalidParameter);
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL) return Fail(gone(pid));
    return Fail(OsError("open process", std::to_string(pid)));
  }
  ProcessHandle h;
  h.native_ = fd;
  h.pid_ = pid;
  h.access_ = access;
  auto st = ReadProcStat(pid);
  if (!st) return Fail(gone(pid));
  h.start_ = st->startTicks;
  // Rights beyond querying: the same user, or an elevated caller (the kill/ptrace rule).
  constexpr std::uint32_t kQuery = kProcessQueryLimitedInformation | kProcessQueryInformation;
  if ((access & ~kQuery) != 0 && geteuid() != 0) {
    auto uid = EffectiveUid(pid);
    if (!uid || *uid != geteuid())
      return Fail(fmt::format("open process {}: access denied", pid), codes::kAccessDenied);
  }
  return h;
}

namespace {
Result<std::vector<ProcessEntry>> listProcesses(bool names) {
  DIR* d = opendir("/proc");
  if (!d) return Fail(OsError("process snapshot", "/proc"));
  closedir(d);
  const std::int64_t boot = TicksToFiletime(0);  // once a list: it locks and reads the machine root
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : NumericEntries("/proc")) {
    auto st = ReadProcStat(pid);
    if (!st) continue;  // ended meanwhile
    ProcessEntry e;
    e.pid = pid;
    e.ppid = st->ppid;
    e.createTime = boot + TicksTo100ns(st->startTicks);
    if (!names) {
      out.push_back(std::move(e));
      continue;
    }
    if (auto exe = ReadExe(pid)) {
      auto slash = exe->rfind('/');
      e.exeFile = slash == std::string::npos ? *exe : exe->substr(slash + 1);
    } else {
      e.exeFile = st->comm;
    }
    out.push_back(std::move(e));
  }
  return out;
}
}  // namespace

Result<std::vector<ProcessEntry>> ProcessSnapshot() { return listProcesses(true); }

Result<std::vector<ProcessEntry>> ProcessLineage() { return listProcesses(false); }

std::int64_t CreationTimeAtOpen(const ProcessHandle& h) { return TicksToFiletime(h.startTicks()); }

Result<std::int64_t> GetProcessCreationTime(const ProcessHandle& h) {
  auto st = statOf(h);
  if (!st) return Fail(st.error());
  return TicksToFiletime(st->startTicks);
}

Result<std::string> QueryFullProcessImageName(const ProcessHandle& h) {
  auto exe = ReadExe(h.pid());
  if (!exe) {
    if (errno == ENOENT && !ReadProcStat(h.pid())) return Fail(gone(h.pid()));
    return Fail(OsError("query image name of process", std::to_string(h.pid())));
  }
  if (!statOf(h)) return Fail(gone(h.pid()));
  return WinPathOf(*exe);
}

Result<std::string> QueryProcessCommandLine(const ProcessHandle& h) {
  auto raw = ReadSmallFile(fmt::format("/proc/{}/cmdline", h.pid()));
  if (!raw) return Fail(OsError("query command line of process", std::to_string(h.pid())));
  if (!statOf(h)) return Fail(gone(h.pid()));
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < raw->size()) {
    auto end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    std::string arg = raw->substr(start, end - start);
    if (first && arg.starts_with("/")) arg = WinPathOf(arg);
    if (!first) out += ' ';
    appendQuoted(out, arg);
    first = false;
    start = end + 1;
  }
  return out;
}

Result<std::uint32_t> GetExitCodeProcess(const ProcessHandle& h) {
  auto st = ReadProcStat(h.pid());
  if (!st || st->startTicks != h.startTicks()) {
    std::lock_guard lock(g_exitMu);
    auto it = g_exitCodes.find({h.pid(), h.startTicks()});
    if (it != g_exitCodes.end()) return it->second;
    return Fail(gone(h.pid()));
  }
  if (st->state != 'Z' && st->state != 'X') return kStillActive;
  {
    std::lock_guard lock(g_exitMu);
    auto it = g_exitCodes.find({h.pid(), h.startTicks()});
    if (it != g_exitCodes.end()) return it->second;
  }
  int status = st->exitCode;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return 1u;
}

Result<Token> OpenProcessToken(const ProcessHandle& h) {
  if (h.pid() == CurrentProcessId()) return CurrentToken();
  auto uid = EffectiveUid(h.pid());
  if (!uid || !statOf(h)) return Fail(gone(h.pid()));
  Token t = TokenOfUid(*uid);
  linux_impl::ApplyLaunchRecord(t, h.pid(), h.startTicks());  // started into a session by us
  return t;
}

Result<std::uint32_t> ProcessIdToSessionId(std::uint32_t pid) {
  auto h = OpenProcess(kProcessQueryLimitedInformation, pid);
  if (!h) return Fail(h.error());
  auto t = OpenProcessToken(*h);
  if (!t) return Fail(t.error());
  return t->session;
}

Result<std::uint32_t> QueryInheritedFromPid(const ProcessHandle& h) {
  auto st = statOf(h);
  if (!st) return Fail(st.error());
  // A process started with CreateProcessAsUser was created by its caller, whose start's own
  // children (its host parents) are gone.
  if (auto creator = linux_impl::LaunchCreator(h.pid(), h.startTicks())) return *creator;
  return st->ppid;
}

Result<std::string> ReadEnvironmentBlock(const ProcessHandle& h) {
  if (auto s = need(h, kProcessVmRead); !s) return Fail(s.error());
  auto raw = ReadSmallFile(fmt::format("/proc/{}/environ", h.pid()));
  if (!raw) return Fail(OsError("read environment of process", std::to_string(h.pid())));
  if (!statOf(h)) return Fail(gone(h.pid()));
  std::string block;
  std::size_t start = 0;
  while (start < raw->size()) {
    auto end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    if (end > start) {
      block += utf::ToUtf16LE(std::string_view(*raw).substr(start, end - start));
      block.append(2, '\0');
    }
    start = end + 1;
  }
  block.append(2, '\0');
  return block;
}

Result<std::string> QueryCurrentDirectory(const ProcessHandle& h) {
  if (auto s = need(h, kProcessVmRead); !s) return Fail(s.error());
  auto cwd = ReadLink(fmt::format("/proc/{}/cwd", h.pid()));
  if (!cwd) return Fail(OsError("read current directory of process", std::to_string(h.pid())));
  if (!statOf(h)) return Fail(gone(h.pid()));
  std::string w = WinPathOf(*cwd);
  if (!w.ends_with('\\')) w += '\\';
  return w;
}

namespace {
std::string startupRecordPath(std::uint32_t pid, std::uint64_t startTicks) {
  return fmt::format("{}/processes/{}", MachineRoot(), linux_impl::StartupRecordName(pid, startTicks));
}
}  // namespace

namespace linux_impl {
std::string StartupRecordName(std::uint32_t pid, std::uint64_t startTicks) {
  return fmt::format("startup-{}-{}", pid, startTicks);
}

Result<std::string> StartupRecordText(const StartupWindowFacts& facts) {
  if (facts.desktop.find('\n') != std::string::npos)
    return Fail("start-up record: desktop name with a line break", codes::kInvalidParameter);
  return fmt::format("{} {} {}\n", facts.windowFlags, facts.showWindow, facts.desktop);
}
}  // namespace linux_impl

Result<StartupWindowFacts> QueryStartupWindow(const ProcessHandle& h) {
  if (auto s = need(h, kProcessVmRead); !s) return Fail(s.error());
  auto text = ReadSmallFile(startupRecordPath(h.pid(), h.startTicks()), 4096);
  if (!text) return Fail(fmt::format("process {}: no start-up record", h.pid()), codes::kInvalidData);
  // "flags show desktop-to-end-of-line"
  StartupWindowFacts f;
  std::string_view s(*text);
  auto num = [&](auto& out) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec != std::errc()) return false;
    s.remove_prefix(static_cast<std::size_t>(r.ptr - s.data()));
    return true;
  };
  if (!num(f.windowFlags) || !num(f.showWindow))
    return Fail(fmt::format("process {}: damaged start-up record", h.pid()), codes::kInvalidData);
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  f.desktop = std::string(s);
  return f;
}

Status RecordStartupWindow(std::uint32_t pid, const StartupWindowFacts& facts) {
  auto st = ReadProcStat(pid);
  if (!st) return Fail(gone(pid));
  auto text = linux_impl::StartupRecordText(facts);
  if (!text) return Fail(text.error());
  return WriteFileAtomic(WinPathOf(startupRecordPath(pid, st->startTicks)), *text);
}

namespace {
NtStatus signalStatus(const ProcessHandle& h, int sig) {
  if (h.native() < 0 || h.native() > 0x7fffffff) return ntstatus::kInvalidHandle;
  if (syscall(SYS_pidfd_send_signal, static_cast<int>(h.native()), sig, nullptr, 0) == 0) return ntstatus::kSuccess;
  if (errno == ESRCH) return ntstatus::kProcessIsTerminating;
  if (errno == EPERM) return ntstatus::kAccessDenied;
  return ntstatus::kUnsuccessful;
}
}  // namespace

namespace {
// Whether the stop is already certain: pending in the process's queue, or taken by one of its
// threads (which stops the rest as each leaves the kernel).
bool stopCertain(std::uint32_t pid) {
  if (auto status = ReadSmallFile(fmt::format("/proc/{}/status", pid), 8192); status && StopPendingIn(*status))
    return true;
  for (std::uint32_t tid : NumericEntries(fmt::format("/proc/{}/task", pid)))
    if (auto t = ReadTaskStat(pid, tid); t && (t->state == 'T' || t->state == 't')) return true;
  return false;
}
}  // namespace

NtStatus NtSuspendProcess(const ProcessHandle& h) {
  if (!need(h, kProcessSuspendResume)) return ntstatus::kAccessDenied;
  NtStatus status = signalStatus(h, SIGSTOP);
  if (status != ntstatus::kSuccess) return status;
  // The stop takes effect when the process next leaves the kernel; nothing it does can undo a
  // pending stop, and a fork under way starts over once a signal is pending, so a child it made
  // before is already visible. A thread held inside an open stops as that open returns: waiting
  // for the stopped state there would wait on our own hold. So this waits only for a stop that a
  // thread has taken but not yet carried out, which takes microseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  // The pending stop is what is nearly always seen, so it is looked at first: one read of /proc.
  for (;;) {
    if (stopCertain(h.pid())) break;
    auto st = ReadProcStat(h.pid());
    if (!st || st->startTicks != h.startTicks() || st->state == 'T' || st->state == 't' || st->state == 'Z' ||
        st->state == 'X' || std::chrono::steady_clock::now() > deadline)
      break;
    sched_yield();
  }
  return status;
}

NtStatus NtSuspendHeldProcess(const ProcessHandle& h) {
  if (!need(h, kProcessSuspendResume)) return ntstatus::kAccessDenied;
  return signalStatus(h, SIGSTOP);
}

NtStatus NtResumeProcess(const ProcessHandle& h) {
  if (!need(h, kProcessSuspendResume)) return ntstatus::kAccessDenied;
  return signalStatus(h, SIGCONT);
}

Status TerminateProcess(const ProcessHandle& h, std::uint32_t exitCode) {
  if (auto s = need(h, kProcessTerminate); !s) return Fail(s.error());
  switch (signalStatus(h, SIGKILL).value) {
    case ntstatus::kSuccess.value: break;
    case ntstatus::kProcessIsTerminating.value: return Fail(gone(h.pid()));
    case ntstatus::kAccessDenied.value:
      return Fail(fmt::format("terminate process {}: access denied", h.pid()), codes::kAccessDenied);
    default: return Fail(OsError("terminate process", std::to_string(h.pid())));
  }
  std::lock_guard lock(g_exitMu);
  if (g_exitCodes.size() > 4096) g_exitCodes.clear();
  g_exitCodes[{h.pid(), h.startTicks()}] = exitCode;
  return {};
}

// ---- the kernel's thread view ----

namespace {
void mapThreadState(char s, std::uint32_t& state, std::uint32_t& reason) {
  switch (s) {
    case 'R': state = 2; reason = 0; break;
    case 'S': state = 5; reason = 6; break;
    case 'I':
    case 'D': state = 5; reason = 0; break;
    case 'T':
    case 't': state = 5; reason = 5; break;
    case 'Z':
    case 'X':
    case 'x': state = 4; reason = 0; break;
    default: state = 0; reason = 0; break;
  }
}

std::uint32_t contextSwitches(std::uint32_t pid, std::uint32_t tid) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/task/{}/status", pid, tid));
  if (!text) return 0;
  std::uint64_t total = 0;
  for (std::string_view key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    auto pos = text->find(key);
    if (pos == std::string::npos) continue;
    std::string_view rest(*text);
    rest.remove_prefix(pos + key.size());
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    std::uint64_t v = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), v);
    total += v;
  }
  return static_cast<std::uint32_t>(total);
}

// A thread's "se.exec_start" from its sched file: its processor's scheduler clock, in
// nanoseconds, at the thread's last run. 0 when unknown.
std::uint64_t execStartNs(const std::string& schedFile) {
  auto text = ReadSmallFile(schedFile, 16384);
  if (!text) return 0;
  auto pos = text->find("\nse.exec_start");
  if (pos == std::string::npos) return 0;
  auto colon = text->find(':', pos);
  if (colon == std::string::npos) return 0;
  std::string_view rest(*text);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  std::uint64_t ms = 0, micros = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  if (r.ec != std::errc()) return 0;
  if (r.ptr < rest.data() + rest.size() && *r.ptr == '.') {
    const char* p = r.ptr + 1;
    for (int i = 0; i < 6; ++i) micros = micros * 10 + ((p < rest.data() + rest.size() && *p >= '0' && *p <= '9') ? *p++ - '0' : 0);
  }
  return ms * 1'000'000ull + micros * 1'000ull;
}

// The monotonic clock less a processor's scheduler clock, in nanoseconds. They tick together but
// need not agree: on a virtual machine each processor's scheduler clock leaves out the time taken
// from it by the host, and two can stand a minute apart. Measured by a thread placed on that
// processor, whose own last run is now to within a scheduler tick; 0 when it can't be placed.
std::int64_t schedulerClockOffset(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return 0;
  std::int64_t offset = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) return;
    ::sched_yield();
    std::uint64_t mine = execStartNs("/proc/thread-self/sched");
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    if (mine != 0) offset = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec - static_cast<std::int64_t>(mine);
  }).join();
  return offset;
}

// A processor's offset, measured only when a thread in such a wait last ran there, and kept for a
// second: the offsets move by the time taken from each processor, slowly, and a snapshot taken at
// an opener's break should not wait on a measure per processor.
std::int64_t clockOffset(int cpu) {
  struct Measured {
    std::int64_t offset = 0;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex m;
  static NoDestructor<std::map<int, Measured>> known;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(m);
  auto& k = (*known)[cpu];
  if (k.at == std::chrono::steady_clock::time_point{} || now - k.at > std::chrono::seconds(1))
    k = {schedulerClockOffset(cpu), now};
  return k.offset;
}

// When a thread in an uninterruptible wait (Waiting, Executive) began it, in interrupt ticks of
// the monotonic clock: the scheduler's last run of the thread, moved by its processor's offset.
// Read only for such threads to keep the snapshot cheap. 0 when unknown.
std::uint32_t waitStartTick(std::uint32_t pid, std::uint32_t tid, std::int64_t offset) {
  std::uint64_t ns = execStartNs(fmt::format("/proc/{}/task/{}/sched", pid, tid));
  if (ns == 0) return 0;
  std::int64_t mono = static_cast<std::int64_t>(ns) + offset;
  return mono <= 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(mono) / 15'625'000ull);
}

// User time in 100-ns units. The tick counts are samples: a thread that ran for less than a tick
// of user time shows 0 user ticks even though it ran (also when a kernel tick was sampled). Like
// the kernel's own accounting, a thread without a user sample counts all its run time as user
// time (from schedstat, in nanoseconds), so that only a thread that truly never ran has none: a
// process stopped after a short run is not taken for one that was created suspended.
std::int64_t userTime(std::uint32_t pid, std::uint32_t tid, const ProcStat& ts) {
  if (ts.utime != 0) return TicksTo100ns(ts.utime);
  auto text = ReadSmallFile(fmt::format("/proc/{}/task/{}/schedstat", pid, tid), 256);
  if (!text) return 0;
  std::uint64_t ns = 0;
  std::from_chars(text->data(), text->data() + text->size(), ns);
  return static_cast<std::int64_t>(ns / 100);
}
}  // namespace

Result<std::vector<SystemProcessInfo>> QuerySystemProcesses(
    const std::function<bool(std::uint32_t)>& filter) {
  DIR* d = opendir("/proc");
  if (!d) return Fail("NtQuerySystemInformation failed");
  closedir(d);
  std::vector<SystemProcessInfo> out;
  for (std::uint32_t pid : NumericEntries("/proc")) {
    if (filter && !filter(pid)) continue;
    auto st = ReadProcStat(pid);
    if (!st) continue;
    SystemProcessInfo p;
    p.pid = pid;
    p.inheritedFromPid = st->ppid;
    p.createTime = TicksToFiletime(st->startTicks);
    for (std::uint32_t tid : NumericEntries(fmt::format("/proc/{}/task", pid))) {
      auto ts = ReadTaskStat(pid, tid);
      if (!ts) continue;
      SystemThreadInfo t;
      t.tid = tid;
      t.kernelTime = TicksTo100ns(ts->stime);
      t.userTime = userTime(pid, tid, *ts);
      t.createTime = TicksToFiletime(ts->startTicks);
      t.contextSwitches = contextSwitches(pid, tid);
      mapThreadState(ts->state, t.state, t.waitReason);
      if (t.state == 5 && t.waitReason == 0) t.waitTime = waitStartTick(pid, tid, clockOffset(ts->cpu));
      p.threads.push_back(t);
    }
    // The kernel lists the threads in creation order; /proc lists them by id, which is the same
    // save for wrapped ids.
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<bool> ThreadAtStart(std::uint32_t, std::uint32_t) { return std::nullopt; }

}  // namespace veq::platform
