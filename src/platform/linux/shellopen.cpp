// The desktop model: where the shell's "open" and Explorer send an address.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/linux/desktop_record.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace veq::platform {

namespace {

// Starts argv without waiting for it: a grandchild, so nothing is left to reap.
Status startDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t mid = fork();
  if (mid < 0) return Fail(Error("fork failed", 8));  // ERROR_NOT_ENOUGH_MEMORY
  if (mid == 0) {
    setsid();
    if (fork() == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) dup2(null, 0), dup2(null, 1), dup2(null, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(mid, &status, 0);
  return {};
}

Status opened(std::string_view url, std::string_view how) {
  auto session = ProcessIdToSessionId(CurrentProcessId());
  nlohmann::json rec = {{"url", url}, {"how", how}, {"session", session ? *session : 0}};
  if (auto st = linux_impl::RecordDesktop("opened.jsonl", rec); !st) return st;
  // The browser the model starts, one argument per line (a host file, outside the machine's drives).
  auto browser = linux_impl::ReadSmallFile(MachineRoot() + "/desktop/browser", 64 << 10);
  if (!browser) return {};
  std::vector<std::string> argv;
  for (auto& line : str::Split(*browser, "\n"))
    if (!str::TrimSpace(line).empty()) argv.emplace_back(str::TrimSpace(line));
  if (argv.empty()) return {};
  argv.emplace_back(url);
  return startDetached(argv);
}

}  // namespace

Status ShellOpen(std::string_view url) { return opened(url, "open"); }
Status OpenWithExplorer(std::string_view url) { return opened(url, "explorer"); }

}  // namespace veq::platform
