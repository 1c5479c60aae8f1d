// A program the admin-prompt trap's task tests run under the names of the programs they stand for:
// a Windows program that starts another one (the auto-elevating program, the task scheduler's
// host) and the program that registers a scheduled task through the platform layer.
//   task_actor start <program> [args...]   starts the program with this one's standard input and
//                                          output, waits for it and ends with its exit code
//   task_actor register <name> <xml file>  registers the task from the file's bytes (a host path),
//                                          says "ok" or the error, then lives on until its input
//                                          ends
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/tasks.h"

extern char** environ;

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "start" && argc > 2) {
    pid_t child = 0;
    if (posix_spawn(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
      std::cout << "could not start " << argv[2] << std::endl;
      return 1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (cmd == "register" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto s = veq::platform::RegisterTaskDefinition(argv[2], xml, true);
    std::cout << (s ? std::string("ok") : s.error().message()) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return s ? 0 : 1;
  }
  std::cout << "usage: task_actor start <program> [args...] | register <name> <xml file>" << std::endl;
  return 2;
}
