// The fatal-fault report: signal handlers that write the fault and the faulting thread's stack.
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

// The handler can reach nothing but globals; this one is set before any handler is installed.
std::atomic<int> g_crashFd{-1};
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char g_altStack[kAltStackSize];

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (access violation)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    default: return "fatal signal";
  }
}

// Async-signal-safe writing: no allocation, no locks, no stdio.
void put(int fd, const char* s) { (void)!write(fd, s, std::strlen(s)); }
void putNumber(int fd, std::uint64_t v, unsigned base) {
  char buf[32];
  std::size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0 && i > 0);
  if (base == 16) {
    buf[--i] = 'x';
    buf[--i] = '0';
  }
  (void)!write(fd, buf + i, sizeof buf - i);
}

void onFault(int sig, siginfo_t* info, void*) {
  int fd = g_crashFd.load();
  if (fd >= 0) {
    put(fd, "fatal error: ");
    put(fd, signalName(sig));
    put(fd, " at address ");
    putNumber(fd, reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16);
    put(fd, " in pid ");
    putNumber(fd, static_cast<std::uint64_t>(getpid()), 10);
    put(fd, ", thread ");
    putNumber(fd, static_cast<std::uint64_t>(syscall(SYS_gettid)), 10);
    put(fd, "\nstack of the faulting thread:\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    put(fd, "--- end of report\n");
  }
  // The default action now: a real fault faults again on return, a sent one is raised anew.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

}  // namespace

Status RouteCrashReport(std::string_view path, std::string_view firstLine) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  int fd = open(host->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(linux_impl::OsError("open", path));
  (void)!write(fd, firstLine.data(), firstLine.size());
  // The unwinder loads its library on first use; do that now, not inside the handler.
  void* warm[4];
  (void)backtrace(warm, 4);
  int old = g_crashFd.exchange(fd);
  if (old >= 0) close(old);
  stack_t ss{};
  ss.ss_sp = g_altStack;
  ss.ss_size = sizeof g_altStack;
  (void)sigaltstack(&ss, nullptr);  // without it a stack overflow goes unreported, nothing worse
  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFaults)
    if (sigaction(sig, &sa, nullptr) != 0) return Fail(linux_impl::OsError("install the crash report for", "signal"));
  return {};
}

}  // namespace veq::platform
