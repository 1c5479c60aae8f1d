// Job objects that freeze and kill on close: a cgroup2 folder per job where this machine lets us
// make one, else stop signals; a keeper process per job carries out kill on close when the
// holding process goes away without closing the job. The keepers are forked by one small starter
// process, not by the holder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/no_destructor.h"
#include "platform/linux/child_fds.h"
#include "platform/linux/oserror.h"
#include "platform/linux/model.h"
#include "platform/linux/process_proc.h"
#include "platform/linux/wfp_internal.h"
#include "platform/process.h"

namespace veq::platform {

using namespace linux_impl;

namespace {

constexpr std::string_view kHoldsFolder = "veq-holds";

// The cgroup2 mount point, "" when there is none.
std::string cgroup2Mount() {
  auto text = ReadSmallFile("/proc/self/mountinfo");
  if (!text) return "";
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    pos = end + 1;
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    if (!line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    // Field 5 is the mount point.
    std::size_t i = 0;
    for (int field = 0; field < 4; ++field) {
      i = line.find(' ', i);
      if (i == std::string_view::npos) break;
      ++i;
    }
    if (i == std::string_view::npos) continue;
    auto sp = line.find(' ', i);
    return std::string(line.substr(i, sp - i));
  }
  return "";
}

}  // namespace

std::string linux_impl::Cgroup2Mount() { return cgroup2Mount(); }

namespace {

struct Layout {
  std::string mount;    // cgroup2 mount point, "" → signals
  std::string parent;   // <mount>/veq-holds
};

const Layout& layout() {
  static const Layout l = [] {
    Layout out;
    std::string m = cgroup2Mount();
    if (m.empty()) return out;
    std::string parent = m + "/" + std::string(kHoldsFolder);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return out;
    if (access(parent.c_str(), W_OK) != 0) return out;
    out.mount = m;
    out.parent = parent;
    return out;
  }();
  return l;
}

bool writeText(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool cgroupEmpty(const std::string& dir) {
  auto procs = ReadSmallFile(dir + "/cgroup.procs");
  return !procs || procs->find_first_of("0123456789") == std::string::npos;
}

// Ends every process of a job folder and removes it (bounded wait for the processes to leave).
void killAndRemove(const std::string& dir) {
  if (!writeText(dir + "/cgroup.kill", "1")) {
    if (auto procs = ReadSmallFile(dir + "/cgroup.procs")) {
      std::size_t i = 0;
      while (i < procs->size()) {
        int pid = 0;
        auto r = std::from_chars(procs->data() + i, procs->data() + procs->size(), pid);
        if (r.ec == std::errc() && pid > 0) kill(pid, SIGKILL);
        i = static_cast<std::size_t>(r.ptr - procs->data()) + 1;
      }
    }
  }
  for (int i = 0; i < 500 && !cgroupEmpty(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rmdir(dir.c_str());
}

// True when no thread of a job folder is on a processor or waiting for one. A thread that sleeps
// in a system call (a paused open, say) meets the freeze on its way out, before it runs any of its
// own code, so a freeze need not wait for it.
bool noThreadRunnable(const std::string& dir) {
  auto threads = ReadSmallFile(dir + "/cgroup.threads");
  if (!threads) return false;
  std::size_t i = 0;
  while (i < threads->size()) {
    std::uint32_t tid = 0;
    auto r = std::from_chars(threads->data() + i, threads->data() + threads->size(), tid);
    if (r.ec == std::errc() && tid > 0) {
      auto st = ReadProcStat(tid);
      if (st && st->state == 'R') return false;
    }
    i = static_cast<std::size_t>(r.ptr - threads->data()) + 1;
  }
  return true;
}

bool running(std::uint32_t pid, std::uint64_t start) {
  auto st = ReadProcStat(pid);
  return st && st->startTicks == start && st->state != 'Z' && st->state != 'X';
}

// ---- the keeper: async-signal-safe code only, it runs in a fork of a fork of a threaded process ----

void keeperWrite(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ssize_t n = write(fd, text, std::strlen(text));
  (void)n;
  close(fd);
}

bool keeperEmpty(const char* procsPath) {
  int fd = open(procsPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char b[16];
  ssize_t n = read(fd, b, sizeof b);
  close(fd);
  return n <= 0;
}

void keeperPause() {
  timespec ts{0, 10'000'000};
  nanosleep(&ts, nullptr);
}

// Sends every process of the cgroup folder `dir` to the top of the hierarchy (`top`: its
// cgroup.procs) and removes the folder. Processes forking meanwhile land in it: a few passes.
void keeperEmptyInto(const char* dir, const char* top) {
  static char path[1100];
  static char procs[16384];
  std::size_t dl = std::strlen(dir);
  if (dl + 14 > sizeof path) return;
  std::memcpy(path, dir, dl);
  std::memcpy(path + dl, "/cgroup.procs", 14);
  for (int pass = 0; pass < 20; ++pass) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, procs, sizeof procs - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) break;
    std::size_t s = 0;
    for (ssize_t k = 0; k < n; ++k) {
      if (procs[k] != '\n') continue;
      procs[k] = 0;
      if (procs[s] >= '0' && procs[s] <= '9') keeperWrite(top, procs + s);
      s = static_cast<std::size_t>(k) + 1;
    }
  }
  rmdir(dir);
}

// Lets every process of the program folders below `dir` go and removes them, then `dir`.
void keeperReleaseFolders(const char* dir, const char* mount) {
  static char top[1100];
  static char sub[1400];
  std::size_t ml = std::strlen(mount), dl = std::strlen(dir);
  if (ml + 14 > sizeof top) return;
  std::memcpy(top, mount, ml);
  std::memcpy(top + ml, "/cgroup.procs", 14);
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  alignas(8) static char ents[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, d, ents, sizeof ents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short len = 0;
      std::memcpy(&len, ents + at + 16, sizeof len);
      const char* name = ents + at + 19;
      at += len;
      if (name[0] != 'p' || name[1] != '-') continue;
      std::size_t nl = std::strlen(name);
      if (dl + 1 + nl + 1 > sizeof sub) continue;
      std::memcpy(sub, dir, dl);
      sub[dl] = '/';
      std::memcpy(sub + dl + 1, name, nl + 1);
      keeperEmptyInto(sub, top);
    }
  }
  close(d);
  rmdir(dir);
}

// What the keeper was told. Kept in static storage: the keeper runs in a forked child.
struct KeeperOrders {
  char dir[1024];
  char mount[1024];
  char blocks[1024];
  int members[512];
  int nMembers;
  bool killOnClose;
};

// One command line (see keeperMain), taken into the orders.
void keeperCommand(KeeperOrders& o, const char* line, std::size_t len) {
  if (line[0] == 'K' && len >= 2) {
    o.killOnClose = line[1] == '1';
  } else if (line[0] == 'P') {
    int pid = 0;
    for (std::size_t k = 1; k < len && line[k] >= '0' && line[k] <= '9'; ++k) pid = pid * 10 + (line[k] - '0');
    if (pid > 0 && o.nMembers < 512) {
      int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) o.members[o.nMembers++] = fd;
    }
  } else if ((line[0] == 'D' || line[0] == 'R' || line[0] == 'B') && len - 1 < sizeof o.dir) {
    char* to = line[0] == 'D' ? o.dir : line[0] == 'R' ? o.mount : o.blocks;
    std::memcpy(to, line + 1, len - 1);
    to[len - 1] = 0;
  }
}

// The job's cgroup folder once the job closed: killed or thawed, emptied, and removed.
void keeperCloseFolder(const KeeperOrders& o) {
  static char path[1100];
  std::size_t dl = std::strlen(o.dir);
  auto at = [&](const char* leaf) {
    std::memcpy(path, o.dir, dl);
    std::memcpy(path + dl, leaf, std::strlen(leaf) + 1);
    return path;
  };
  if (o.killOnClose) {
    keeperWrite(at("/cgroup.kill"), "1");
  } else {
    keeperWrite(at("/cgroup.freeze"), "0");
  }
  // What is still inside is killed (kernels without "cgroup.kill") or, released, goes back to
  // the top of the hierarchy so that the folder can go.
  {
    int fd = open(at("/cgroup.procs"), O_RDONLY | O_CLOEXEC);
    static char procs[16384];
    ssize_t n = fd >= 0 ? read(fd, procs, sizeof procs - 1) : -1;
    if (fd >= 0) close(fd);
    static char top[1100];
    std::size_t ml = std::strlen(o.mount);
    if (ml + 14 < sizeof top) {
      std::memcpy(top, o.mount, ml);
      std::memcpy(top + ml, "/cgroup.procs", 14);
    } else {
      top[0] = 0;
    }
    std::size_t s = 0;
    for (ssize_t k = 0; k < n; ++k) {
      if (procs[k] != '\n') continue;
      procs[k] = 0;
      int pid = 0;
      for (std::size_t j = s; procs[j] >= '0' && procs[j] <= '9'; ++j) pid = pid * 10 + (procs[j] - '0');
      if (pid > 0) {
        if (o.killOnClose) kill(pid, SIGKILL);
        else if (top[0] && o.mount[0]) keeperWrite(top, procs + s);
      }
      s = static_cast<std::size_t>(k) + 1;
    }
  }
  for (int i = 0; i < 500 && !keeperEmpty(at("/cgroup.procs")); ++i) keeperPause();
  rmdir(o.dir);
}

[[noreturn]] void keeperMain(int cmd) {
  // Commands, one per line: "K1"/"K0" kill on close, "P<pid>" a member (signal mode),
  // "D<folder>" the job's cgroup folder, "R<mount>" the cgroup2 mount, "B<folder>" a folder of
  // program cgroups whose processes go free on close.
  static KeeperOrders orders;
  static char buf[4096];
  std::size_t have = 0;
  for (;;) {
    ssize_t n = read(cmd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      const char* line = buf + start;
      std::size_t len = i - start;
      start = i + 1;
      if (len != 0) keeperCommand(orders, line, len);
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (have == sizeof buf) have = 0;  // an overlong line: dropped
  }
  // The holder closed the job or died.
  if (orders.blocks[0] && orders.mount[0]) keeperReleaseFolders(orders.blocks, orders.mount);
  if (orders.dir[0]) {
    keeperCloseFolder(orders);
  } else if (orders.killOnClose) {
    for (int i = 0; i < orders.nMembers; ++i) syscall(SYS_pidfd_send_signal, orders.members[i], SIGKILL, nullptr, 0);
  }
  _exit(0);
}

std::once_flag g_cleanOnce;

// Makes this forked child a process of its own: `keep` becomes descriptor 3 (kept across an exec)
// and every other descriptor it got from the fork is closed; 0-2 read and write nothing.
void onlyDescriptor(int keep) {
  if (keep != 3) dup2(keep, 3);
  syscall(SYS_close_range, 4u, ~0u, 0u);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 3) close(null);
  }
  int flags = fcntl(3, F_GETFD);
  fcntl(3, F_SETFD, flags & ~FD_CLOEXEC);
}

// ---- the keepers' starter: forked once, it forks the keepers ----
// Forking the holder for each job would make every page of the holder copy-on-write again: each
// of its threads' next write to each page then faults and makes every processor flush its TLB,
// which slowed a service's every road for tens of milliseconds after each hold. The starter is
// small and forks cheaply. Each request is one byte carrying the keeper's command descriptor; the
// answer is the keeper's pid (-1 when the fork failed). The starter ends when its socket closes.

[[noreturn]] void starterMain(int sock) {
  signal(SIGCHLD, SIG_IGN);  // its keepers are nobody's zombies
  for (;;) {
    int cmd;
    ssize_t n = linux_impl::ReceiveFd(sock, 0, &cmd);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the holder closed it or died
    int kp = -1;
    if (cmd >= 0) {
      pid_t k = fork();
      if (k == 0) {
        signal(SIGCHLD, SIG_DFL);
        onlyDescriptor(cmd);  // the starter's socket goes too: its end is the holder's alone
        keeperMain(3);
      }
      kp = k > 0 ? static_cast<int>(k) : -1;
      close(cmd);
    }
    ssize_t w;
    do {
      w = send(sock, &kp, sizeof kp, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
  }
}

struct Starter {
  std::mutex mu;
  int sock = -1;   // our end
  pid_t pid = -1;
  pid_t owner = -1;  // the process that started it: a fork of this process starts its own
};

Starter& starter() {
  static NoDestructor<Starter> s;  // lives for the process: the starter ends with it
  return *s;
}

void dropStarter(Starter& s) {
  if (s.sock >= 0) close(s.sock);
  if (s.pid > 0 && s.owner == getpid()) {
    kill(s.pid, SIGKILL);
    while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  s.sock = -1;
  s.pid = -1;
}

bool spawnStarter(Starter& s) {
  int pair[2];  // [0] the starter's end, [1] ours
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(pair[0]);
    close(pair[1]);
    return false;
  }
  if (pid == 0) {
    setsid();
    onlyDescriptor(pair[0]);
    starterMain(3);
  }
  close(pair[0]);
  s.sock = pair[1];
  s.pid = pid;
  s.owner = getpid();
  return true;
}

// One request to the starter: the keeper's pid, or -1 when the starter did not answer in time.
int askStarter(int sock, int cmd) {
  ssize_t n = linux_impl::SendFd(sock, 'K', cmd);
  if (n != 1) return -1;
  int kp = -1;
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < sizeof kp) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t m = recv(sock, reinterpret_cast<char*>(&kp) + got, sizeof kp - got, 0);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return -1;
    got += static_cast<std::size_t>(m);
  }
  return kp;
}

// Starts a keeper reading commands from `cmd`: its pid, or -1. A starter that is gone or stuck is
// replaced once.
int startKeeper(int cmd) {
  Starter& s = starter();
  std::lock_guard lock(s.mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.sock >= 0 && s.owner != getpid()) {
      close(s.sock);  // the parent's starter: this fork of it starts its own
      s.sock = -1;
      s.pid = -1;
    }
    if (s.sock < 0 && !spawnStarter(s)) return -1;
    int kp = askStarter(s.sock, cmd);
    if (kp > 0) return kp;
    dropStarter(s);
  }
  return -1;
}

}  // namespace

struct JobObject::Impl {
  int cmd = -1;         // our end of the keeper's command socket
  std::string dir;      // cgroup folder ("" in signal mode)
  std::string origin;   // where released processes go back to
  bool killOnClose = false;
  std::vector<int> members;  // pidfds (signal mode)

  // False when the keeper did not take the line (it is gone).
  bool send(std::string_view line) {
    if (cmd < 0) return false;
    std::string l(line);
    l += '\n';
    // A keeper that was killed must not take the holder down with a broken-pipe signal.
    ssize_t n;
    do {
      n = ::send(cmd, l.data(), l.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(l.size());
  }

  ~Impl() {
    if (!dir.empty() && !killOnClose) {
      // Released: the processes go back where they came from before the folder is removed.
      std::string to = origin.empty() ? layout().mount : origin;
      writeText(dir + "/cgroup.freeze", "0");
      std::vector<std::uint32_t> released;
      if (auto procs = ReadSmallFile(dir + "/cgroup.procs")) {
        std::size_t s = 0;
        while (s < procs->size()) {
          auto e = procs->find('\n', s);
          if (e == std::string::npos) e = procs->size();
          if (e > s && writeText(to + "/cgroup.procs", procs->substr(s, e - s)))
            if (auto pid = codec::ParseNumber<std::uint32_t>(procs->substr(s, e - s))) released.push_back(*pid);
          s = e + 1;
        }
      }
      // Empty now: the keeper would remove it too, but it may be gone.
      rmdir(dir.c_str());
      // Filters that name a released program match it where it went back to.
      RerenderWfpForJobOf(released);
    }
    for (int fd : members) close(fd);
    if (cmd >= 0) close(cmd);  // the keeper takes it from here
  }
};

int linux_impl::KeepFoldersWithProcess(const std::string& mount, const std::string& folder) {
  int cmdPipe[2];  // [0] the keeper's end, [1] ours
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmdPipe) != 0) return -1;
  int keeper = startKeeper(cmdPipe[0]);
  close(cmdPipe[0]);
  std::string lines = fmt::format("R{}\nB{}\n", mount, folder);
  if (keeper <= 0 || ::send(cmdPipe[1], lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) {
    close(cmdPipe[1]);
    return -1;
  }
  return cmdPipe[1];
}

JobObject::JobObject() = default;
JobObject::JobObject(JobObject&& o) noexcept = default;
JobObject& JobObject::operator=(JobObject&& o) noexcept = default;
JobObject::~JobObject() = default;

std::string JobFreezerKind() { return layout().parent.empty() ? "signals" : "cgroup2"; }

std::size_t CleanStaleJobs() {
  const Layout& l = layout();
  if (l.parent.empty()) return 0;
  std::size_t cleaned = 0;
  DIR* d = opendir(l.parent.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const auto& name : names) {
    // "<holder pid>-<holder start>-<keeper pid>-<keeper start>"
    std::uint64_t v[4] = {};
    const char* p = name.data();
    const char* end = name.data() + name.size();
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      auto r = std::from_chars(p, end, v[i]);
      ok = r.ec == std::errc() && (i == 3 ? r.ptr == end : (r.ptr < end && *r.ptr == '-'));
      p = r.ptr + 1;
    }
    if (!ok) continue;
    if (running(static_cast<std::uint32_t>(v[0]), v[1]) || running(static_cast<std::uint32_t>(v[2]), v[3])) continue;
    killAndRemove(l.parent + "/" + name);
    ++cleaned;
  }
  return cleaned;
}

Result<JobObject> CreateJobObject() {
  std::call_once(g_cleanOnce, [] { CleanStaleJobs(); });
  int cmdPipe[2];  // [0] the keeper's end, [1] ours
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmdPipe) != 0) return Fail(OsError("create job", "socketpair"));
  int keeper = startKeeper(cmdPipe[0]);
  close(cmdPipe[0]);
  if (keeper <= 0) {
    close(cmdPipe[1]);
    return Fail("create job: the keeper did not start", codes::kNotEnoughMemory);
  }
  JobObject job;
  job.impl_ = std::make_unique<JobObject::Impl>();
  job.impl_->cmd = cmdPipe[1];
  const Layout& l = layout();
  if (!l.parent.empty()) {
    auto me = ReadProcStat(CurrentProcessId());
    auto ks = ReadProcStat(static_cast<std::uint32_t>(keeper));
    std::string dir = fmt::format("{}/{}-{}-{}-{}", l.parent, CurrentProcessId(), me ? me->startTicks : 0,
                                  keeper, ks ? ks->startTicks : 0);
    struct stat st;
    if (mkdir(dir.c_str(), 0755) == 0) {
      if (stat((dir + "/cgroup.freeze").c_str(), &st) == 0) {
        job.impl_->dir = dir;
        job.impl_->send("R" + l.mount);
        job.impl_->send("D" + dir);
      } else {
        rmdir(dir.c_str());
      }
    }
  }
  return job;
}

Status AssignProcessToJobObject(JobObject& job, const ProcessHandle& h) {
  if (!job.impl_) return Fail("assign to job: invalid handle", codes::kInvalidHandle);
  if ((h.access() & (kProcessTerminate | kProcessSetQuota)) != (kProcessTerminate | kProcessSetQuota))
    return Fail(fmt::format("assign process {} to job: access denied", h.pid()), codes::kAccessDenied);
  auto& impl = *job.impl_;
  // The folder takes a pid: make sure it still names the process the handle was opened on.
  if (auto st = ReadProcStat(h.pid()); !st || st->startTicks != h.startTicks())
    return Fail(fmt::format("assign process {} to job: the process has exited", h.pid()),
                codes::kInvalidParameter);
  if (!impl.dir.empty()) {
    if (impl.origin.empty()) {
      if (auto text = ReadSmallFile(fmt::format("/proc/{}/cgroup", h.pid()))) {
        auto pos = text->find("0::");
        if (pos == 0 || (pos != std::string::npos && (*text)[pos - 1] == '\n')) {
          auto end = text->find('\n', pos);
          std::string rel = text->substr(pos + 3, end == std::string::npos ? std::string::npos : end - pos - 3);
          impl.origin = layout().mount + (rel == "/" ? "" : rel);
        }
      }
    }
    if (!writeText(impl.dir + "/cgroup.procs", std::to_string(h.pid())))
      return Fail(OsError("assign to job", std::to_string(h.pid())));
    // Filters that name the program now match it in its job's cgroup.
    RerenderWfpForJobOf({h.pid()});
    return {};
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(h.pid()), 0));
  if (fd < 0) return Fail(OsError("assign to job", std::to_string(h.pid())));
  auto st = ReadProcStat(h.pid());
  if (!st || st->startTicks != h.startTicks()) {
    close(fd);
    return Fail(fmt::format("assign process {} to job: the process has exited", h.pid()),
                codes::kInvalidParameter);
  }
  impl.members.push_back(fd);
  impl.send(fmt::format("P{}", h.pid()));
  return {};
}

NtStatus SetJobFreeze(JobObject& job, bool freeze) {
  if (!job.impl_) return ntstatus::kInvalidHandle;
  auto& impl = *job.impl_;
  if (!impl.dir.empty()) {
    if (!writeText(impl.dir + "/cgroup.freeze", freeze ? "1" : "0")) return ntstatus::kUnsuccessful;
    // The write starts the freeze; wait a little until the kernel reports it done. A process
    // held inside a system call (a paused open, say) freezes only when it leaves it, and the
    // kernel says "frozen" only then: once no thread is left running, the freeze holds already.
    std::string want = freeze ? "frozen 1" : "frozen 0";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = ReadSmallFile(impl.dir + "/cgroup.events");
      if (!ev || ev->find(want) != std::string::npos) break;
      if (freeze && noThreadRunnable(impl.dir)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ntstatus::kSuccess;
  }
  NtStatus status = ntstatus::kSuccess;
  for (int fd : impl.members) {
    if (syscall(SYS_pidfd_send_signal, fd, freeze ? SIGSTOP : SIGCONT, nullptr, 0) != 0 && errno != ESRCH)
      status = errno == EPERM ? ntstatus::kAccessDenied : ntstatus::kUnsuccessful;
  }
  return status;
}

Status SetJobKillOnClose(JobObject& job, bool on) {
  if (!job.impl_) return Fail("set job limits: invalid handle", codes::kInvalidHandle);
  // Only the keeper ends the processes when this process dies without closing the job: without
  // it kill on close can't be promised. Turning it off needs nobody.
  if (!job.impl_->send(on ? "K1" : "K0") && on)
    return Fail("set job limits: the job's keeper is gone, so kill on close can't be kept",
                codes::kInvalidHandle);
  job.impl_->killOnClose = on;
  return {};
}

}  // namespace veq::platform
