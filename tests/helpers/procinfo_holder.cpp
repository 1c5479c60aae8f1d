// A process that holds other processes for the hold tests, so that a test can watch what happens
// when a holder goes away. Commands on standard input, one per line; answers on standard output:
//   hold <pid> <creation time>   "ok" or "error <text>"
//   unrecorded <pid> <ct>        the same, a hold that lets its process go (suspended) when this ends
//   drop                         releases every hold; "ok"
//   held                         the number of holds
// End of input ends the program without releasing anything.
#include <iostream>
#include <sstream>
#include <string>

#include "base/timex.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"

int main() {
  using namespace veq;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "hold" || cmd == "unrecorded") {
      std::uint32_t pid = 0;
      std::int64_t ct = 0;
      in >> pid >> ct;
      auto s = cmd == "hold" ? procinfo::Hold(pid, ct) : procinfo::HoldUnrecorded(pid, ct);
      std::cout << (s ? std::string("ok") : "error " + s.error().message()) << std::endl;
    } else if (cmd == "drop") {
      (void)procinfo::DropHolds(Now().Add(std::chrono::hours(1)), [](const std::string&) { return false; });  // "held" tells
      std::cout << "ok" << std::endl;
    } else if (cmd == "held") {
      std::cout << procinfo::Held() << std::endl;
    }
  }
  return 0;
}
