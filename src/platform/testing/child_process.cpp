/*
 * Starts a program with posix_spawn, exchanges lines with it over two pipes, and ends it together
 * with its process group. Start has to succeed first: it fills in the pid and the pipe ends, and
 * until then reading, writing and waiting give false or nullopt. Wait notes in a flag that the
 * child was reaped, and KillGroup and the destructor rely on that. The free functions need no
 * ChildProcess: they read a process's state from /proc and the cgroup files, or stop it by pid.
 */
#include "platform/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace veq::testing {

ChildProcess::~ChildProcess() {
  KillGroup();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; otherwise the child would hold
  // its own input open and never see its end. The copies made by dup2 at 0 and 1 don't carry the
  // flag, so they survive the exec.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, so KillGroup can address it as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) envStore.push_back(e);
  // Pointers are taken only once envStore is complete, as a later push_back could move its
  // strings.
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  // While the parent held this write end, ReadLine could never see the end of the output.
  close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return false;
  }
  pid_ = pid;
  in_ = inPipe[1];
  out_ = outPipe[0];
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One read may bring several lines: after "a\nb\nc" this call returns "a" and the next "b"
    // without polling, while "c" stays buffered until its newline comes.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Succeeds only when a single write takes the whole line with its newline.
bool ChildProcess::WriteLine(std::string_view line) {
  if (in_ < 0) return false;
  std::string l(line);
  l += '\n';
  return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  // Makes later WriteLine calls return false and keeps the destructor from closing the descriptor
  // twice.
  in_ = -1;
}

// Polls with WNOHANG every millisecond, because waitpid has no time limit. The exit code is
// dropped: exit(3) gives 0, a death by SIGKILL gives 9. Once the child is reaped, further calls
// give nullopt.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds wait) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::KillGroup() {
  if (pid_ <= 0) return;
  // The group is signalled even when the child was already reaped, since processes it started may
  // still be running.
  kill(-pid_, SIGKILL);
  kill(-pid_, SIGCONT);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cond()) return true;
    // Asked once more, so a condition that came true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {
char stateOf(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return 0;  // it was reaped while being read: no state any more
  }
  // The line reads like "42 (my prog) T 1". The name may itself hold spaces and brackets, so the
  // state letter is found two characters after the last one that closes. A process that is gone
  // leaves the text empty and gives 0.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// Frozen by a cgroup2 freezer: the cgroup's events say so.
bool cgroupFrozen(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    // The cgroup2 entry has the form "0::/a/b", which leaves "/a/b" to append to each mount point.
    // The first events file with any content decides.
    if (!line.starts_with("0::")) continue;
    std::string rel = line.substr(3);
    for (const char* mount : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      std::ifstream ev(std::string(mount) + rel + "/cgroup.events");
      std::string l;
      bool any = false;
      while (std::getline(ev, l)) {
        any = true;
        if (l == "frozen 1") return true;
      }
      if (any) return false;
    }
  }
  return false;
}
}  // namespace

std::vector<std::string> AsAccount(std::uint32_t uid, const std::vector<std::string>& argv) {
  // setpriv executes the program in its own place, so the pid of the started child is the
  // program's.
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool ProcessStopped(std::uint32_t pid) {
  char s = stateOf(pid);
  // A process held by the cgroup2 freezer does not show a T state, hence the second check.
  return s == 'T' || s == 't' || cgroupFrozen(pid);
}

bool ProcessRunning(std::uint32_t pid) {
  char s = stateOf(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

bool KernelStop(std::uint32_t pid) {
  // The descriptor stays tied to this process, so the signal can't reach another one that got the
  // same pid later.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  bool sent = syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0;
  close(fd);
  return sent;
}

}  // namespace veq::testing
