#include "platform/testing/services.h"

#include <dirent.h>
#include <signal.h>

#include <string>

#include "platform/linux/scm_internal.h"

namespace veq::testing {

void KillServiceProcesses() {
  DIR* d = opendir(platform::scm_impl::Dir().c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string file = e->d_name;
    if (file.size() < 6 || file.substr(file.size() - 5) != ".json") continue;
    // The record's own name is what Load wants; the file key is its folded form.
    auto rec = platform::scm_impl::Load(file.substr(0, file.size() - 5));
    if (!rec || !*rec) continue;
    const auto& r = **rec;
    if (platform::scm_impl::Alive(r.status.processId, r.startTicks)) kill(static_cast<pid_t>(r.status.processId), SIGKILL);
  }
  closedir(d);
}

}  // namespace veq::testing
