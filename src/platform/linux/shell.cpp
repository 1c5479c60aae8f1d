/*
 * Starts a program as administrator through sudo, and gives the current folder in Windows form.
 * ShellExecuteRunAs turns Windows paths into host paths, splits the argument line by the Windows
 * rules and hands the result to a forked child. The parent then blocks until that child ends and
 * returns its exit code.
 */
#include "platform/shell.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/linux/child_fds.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {
using linux_impl::OsError;
namespace {

// The Windows rules for splitting an argument line (backslashes count only before a quote).
std::vector<std::string> splitArgs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // An odd run before a quote makes the quote literal: three backslashes and a quote give
        // one backslash and a quote. An even run leaves the quote its meaning: four give two
        // backslashes, and the quote opens or closes a quoted part.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            continue;
          }
          --i;  // the quote is read by the next round
          continue;
        }
        arg.append(n, '\\');
        --i;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "";
  return WinPathOf(buf);
}

Result<std::optional<std::uint32_t>> ShellExecuteRunAs(const std::string& file, const std::string& params,
                                                      const std::string& dir, int /*show*/) {
  auto exe = HostPath(file);
  if (!exe) return Fail(exe.error());
  auto cwd = HostPath(dir);
  std::vector<std::string> argv{"sudo", "--", *exe};
  for (auto& a : splitArgs(params)) argv.push_back(std::move(a));
  // These pointers lead into argv's strings, so argv must not change from here on.
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::vector<int> keepFds{0, 1, 2};  // made before the fork: the child may not allocate
  pid_t pid = ::fork();
  if (pid < 0) return Fail(OsError("start", file));
  if (pid == 0) {
    linux_impl::CloseAllBut(keepFds);
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
    ::execvp("sudo", cargs.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return Fail(OsError("wait for", file));
  // The child exits with 127 when chdir or execvp fails, so that code is reported as a failure to
  // start.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) return Fail("the administrator prompt (sudo) could not be started");
  if (WIFEXITED(st)) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(WEXITSTATUS(st)));
  // An end by signal has no exit code and is reported as 1.
  return std::optional<std::uint32_t>(1);
}

}  // namespace veq::platform
