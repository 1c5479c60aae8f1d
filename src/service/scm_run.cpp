// The service run under the service control manager: the crash report goes to crash.log, the
// dispatcher calls the service's main function, which hands the control handler a link to the
// manager (statuses out, change requests in).
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/timex.h"
#include "paths/paths.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "service/internal_scm.h"
#include "service/service.h"

namespace veq::service {
namespace {

// The handler's side of the manager: what it reports goes to the manager; controls the manager
// delivers wait here until the handler asks for the next one.
class ManagerLink : public ControlLink {
 public:
  void Attach(platform::ServiceStatusHandle h) {
    std::lock_guard lock(mu);
    handle = std::move(h);
  }
  void SetStatus(const ServiceStatus& s) override {
    platform::ServiceStatusHandle h;
    {
      std::lock_guard lock(mu);
      current = s;
      h = handle;
    }
    platform::ServiceStatus st;
    st.currentState = s.State;
    st.controlsAccepted = s.Accepts;
    st.waitHint = s.WaitHint;
    (void)platform::SetServiceStatus(h, st);  // the manager keeps the last status it could take
  }
  std::optional<ChangeRequest> NextRequest(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [this] { return !requests.empty(); })) return std::nullopt;
    ChangeRequest r = requests.front();
    requests.pop_front();
    return r;
  }
  // The manager's control handler: queues the request with the status it answers to.
  std::uint32_t Deliver(std::uint32_t control) {
    std::lock_guard lock(mu);
    requests.push_back({control, current});
    cv.notify_all();
    return 0;
  }
  // The last word: stopped, with the handler's exit code.
  void Stopped(int exitCode) {
    platform::ServiceStatusHandle h;
    {
      std::lock_guard lock(mu);
      h = handle;
    }
    platform::ServiceStatus st;
    st.currentState = platform::kServiceStopped;
    st.win32ExitCode = static_cast<std::uint32_t>(exitCode);
    (void)platform::SetServiceStatus(h, st);  // nothing is left to tell if the manager refuses
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ChangeRequest> requests;
  ServiceStatus current;
  platform::ServiceStatusHandle handle;
};

}  // namespace

namespace detail {

void routeCrashReport(const std::string& version) {
  (void)platform::MkdirAll(paths::DataDir());  // the open below fails and says nothing then
  std::string line = fmt::format("--- service {} started {} (pid {})\n", version, FormatRFC3339(Now().Local()),
                                 platform::CurrentProcessId());
  (void)platform::RouteCrashReport(paths::DataDir() + "\\crash.log", line);  // no crash file: the service runs on
}

Status runUnderManager(Options opts, const std::function<std::unique_ptr<Runnable>(Options)>& make) {
  routeCrashReport(opts.Version);
  Status mainResult;
  auto dispatched = platform::StartServiceCtrlDispatcher({{std::string(kServiceName), [&](std::vector<std::string>) {
    ManagerLink link;
    auto h = platform::RegisterServiceCtrlHandlerEx(
        kServiceName, [&link](std::uint32_t control, std::uint32_t) { return link.Deliver(control); });
    if (!h) {
      mainResult = Fail(h.error());
      return;
    }
    link.Attach(*h);
    int code = 1;
    {
      auto svc = make(std::move(opts));
      code = Execute(link, *svc);
    }  // the record's tasks end before the manager hears "stopped"
    link.Stopped(code);
  }}});
  if (!dispatched) return Fail(dispatched.error());
  return mainResult;
}

}  // namespace detail

}  // namespace veq::service
