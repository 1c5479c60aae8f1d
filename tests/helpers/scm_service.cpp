// A service program for the service manager tests, started by the manager model.
//
//   scm_service run <log>    reports running (accepting stop and parameter change); writes
//                            "control <n>" to <log> for every control; stops on stop
//   scm_service report <n> <log>  reports state <n> (2 start pending, 3 stop pending, 7 paused,
//                            ...), writes "reported <n>" and stays until it is killed
//   scm_service late <log>   as run, after half a second of its own start; writes "dispatching"
//                            just before it reaches the dispatcher
//   scm_service quit <log>   ends before it reaches the dispatcher
//   scm_service slow <ms> <log>  as run, after reporting start pending with a wait hint of a
//                            minute and taking <ms> to start
//
// <log> is a Windows path; every line is flushed as it is written.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/scm.h"

namespace {

using namespace veq::platform;

void say(const std::string& log, const std::string& line) {
  if (FILE* f = std::fopen(log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::uint32_t report = 0;
  if (mode == "report" || mode == "slow") {
    if (argc < 4) return 2;
    report = static_cast<std::uint32_t>(std::stoul(argv[2]));
    ++argv;
  }
  // Arguments arrive as the registration wrote them: Windows paths.
  auto host = HostPath(argv[2]);
  if (!host) return 2;
  std::string log = *host;
  if (mode == "quit") return 3;
  if (mode == "late") {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a slow program load
    say(log, "dispatching");
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto main = [&](std::vector<std::string> args) {
    auto handle = RegisterServiceCtrlHandlerEx(args[0], [&](std::uint32_t control, std::uint32_t) -> std::uint32_t {
      say(log, "control " + std::to_string(control));
      if (control == kServiceControlStop) {
        std::lock_guard g(mu);
        stop = true;
        cv.notify_all();
      }
      return 0;
    });
    if (!handle) {
      say(log, "register failed: " + handle.error().message());
      return;
    }
    ServiceStatus st;
    if (mode == "report") {
      st.currentState = report;
      (void)SetServiceStatus(*handle, st);  // the test reads the record
      say(log, "reported " + std::to_string(report));
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stop; });
      return;
    }
    if (mode == "slow") {
      st.currentState = kServiceStartPending;
      st.waitHint = 60'000;
      (void)SetServiceStatus(*handle, st);
      std::this_thread::sleep_for(std::chrono::milliseconds(report));  // a long start
      st.waitHint = 0;
    }
    st.currentState = kServiceRunning;
    st.controlsAccepted = kServiceAcceptStop | kServiceAcceptParamChange;
    (void)SetServiceStatus(*handle, st);  // the test reads the record
    say(log, "running " + std::to_string(args.size() - 1));
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stop; });
    }
    st.currentState = kServiceStopped;
    st.controlsAccepted = 0;
    (void)SetServiceStatus(*handle, st);  // the last word
  };
  auto r = StartServiceCtrlDispatcher({{"Tessivar", main}, {"Other", main}});
  if (!r) {
    say(log, "dispatcher: " + r.error().message());
    return 1;
  }
  return 0;
}
