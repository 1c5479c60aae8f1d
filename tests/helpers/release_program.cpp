// A release's program for the update tests, small beside veq: what the update road asks of the
// program it installs, and no more.
//
//   release_program --version                        "Vequell <version>"
//   release_program update apply --file F --from V   the automatic update's hand-over, the same
//                                                    code veq runs for it
//   release_program service run                      the service: reports running until it is
//                                                    stopped; built broken, it ends at once
//
// VEQ_RELEASE_VERSION names the version; VEQ_RELEASE_BROKEN builds the broken one.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "update/update.h"

namespace {

using namespace veq;
namespace p = veq::platform;

int runService() {
#ifdef VEQ_RELEASE_BROKEN
  return 1;  // a release whose service does not come up
#else
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto main = [&](std::vector<std::string> args) {
    auto handle = p::RegisterServiceCtrlHandlerEx(args[0], [&](std::uint32_t control, std::uint32_t) -> std::uint32_t {
      if (control == p::kServiceControlStop) {
        std::lock_guard g(mu);
        stop = true;
        cv.notify_all();
      }
      return 0;
    });
    if (!handle) return;
    p::ServiceStatus st;
    st.currentState = p::kServiceRunning;
    st.controlsAccepted = p::kServiceAcceptStop;
    (void)p::SetServiceStatus(*handle, st);  // a failure shows as a start that never came
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stop; });
    }
    st.currentState = p::kServiceStopped;
    st.controlsAccepted = 0;
    (void)p::SetServiceStatus(*handle, st);  // the last word
  };
  return p::StartServiceCtrlDispatcher({{"Tessivar", main}}) ? 0 : 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"--version"}) {
    std::printf("Vequell %s\n", VEQ_RELEASE_VERSION);
    return 0;
  }
  if (args == std::vector<std::string>{"service", "run"}) return runService();
  if (args.size() == 6 && args[0] == "update" && args[1] == "apply" && args[2] == "--file" && args[4] == "--from")
    return update::Handover(args[3], args[5], VEQ_RELEASE_VERSION, update::ServiceLog()) ? 0 : 1;
  std::fprintf(stderr, "usage: release_program --version | service run | update apply --file F --from V\n");
  return 2;
}
