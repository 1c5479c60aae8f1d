#include "platform/testing/services.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/scm_internal.h"

namespace veq::testing {

void KillServiceProcesses() {
  DIR* d = opendir(platform::scm_impl::Dir().c_str());
  if (!d) return;
  struct Victim {
    std::uint32_t pid;
    std::uint64_t ticks;
  };
  std::vector<Victim> killed;
  while (dirent* e = readdir(d)) {
    std::string file = e->d_name;
    if (file.size() < 6 || file.substr(file.size() - 5) != ".json") continue;
    // The record's own name is what Load wants; the file key is its folded form.
    auto rec = platform::scm_impl::Load(file.substr(0, file.size() - 5));
    if (!rec || !*rec) continue;
    const auto& r = **rec;
    if (platform::scm_impl::Alive(r.status.processId, r.startTicks)) {
      kill(static_cast<pid_t>(r.status.processId), SIGKILL);
      killed.push_back({r.status.processId, r.startTicks});
    }
  }
  closedir(d);
  // Gone for the manager too before the caller goes on: the process is not our child, so its
  // end is watched, not waited for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& v : killed)
    while (platform::scm_impl::Alive(v.pid, v.ticks) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace veq::testing
