// Detached start: fork twice so the program is reparented away from us, in a session of its own
// (setsid), with standard input and output on /dev/null and no other descriptor kept.
#include "platform/detached.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

Status StartDetached(std::string_view program, const std::vector<std::string>& args) {
  auto host = HostPath(program);
  if (!host) return Fail(host.error());
  // Everything the children need is made before fork: only async-signal-safe calls follow it.
  std::vector<std::string> argv{*host};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(linux_impl::OsError("pipe", ""));
  pid_t first = fork();
  if (first < 0) {
    int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return Fail(linux_impl::OsError("fork", "", e));
  }
  if (first == 0) {
    setsid();
    pid_t second = fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(ptrs[0], ptrs.data());
    int e = errno;
    (void)!write(pipefd[1], &e, sizeof e);  // exec failed: the starter hears why
    _exit(127);
  }
  close(pipefd[1]);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  while ((n = read(pipefd[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) return Fail(linux_impl::OsError("start", *host, execErr));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(Error("the detached start failed"));
  return {};
}

}  // namespace veq::platform
