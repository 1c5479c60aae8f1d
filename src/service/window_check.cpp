// Whether a process tree has a window on the person's screen. The service's own session cannot
// see that desktop, so a helper started inside the person's session counts and answers with one
// JSON line.
#include <stop_token>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/task.h"
#include "platform/process.h"
#include "service/engine_roles.h"
#include "session/session.h"

namespace veq::service {
namespace {

// The helper's answer line.
struct Answer {
  std::optional<bool> Visible;
  std::int64_t Windows = 0;
  std::string Error;
};
template <class V>
void VisitFields(V& v, Answer& r) {
  v("visible", r.Visible, jsonx::kOmitEmpty);
  v("windows", r.Windows);
  v("error", r.Error, jsonx::kOmitEmpty);
}

// A line that does not decode is no answer.
Answer decode(std::string_view text) {
  Answer a;
  if (!jsonx::Unmarshal(text, a)) return Answer{};
  return a;
}

// Reads the first line (or all until the end) of the helper's output; bounded.
std::string readAnswer(platform::PipeEnd& out) {
  std::string text;
  while (text.size() < 64 * 1024 && text.find('\n') == std::string::npos) {
    auto got = out.Read(4096);
    if (!got || got->empty()) break;
    text += *got;
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

engine::WindowAnswer LiveProcessInsight::VisibleWindow(const std::vector<std::uint32_t>& pids, std::stop_token stop) {
  if (pids.empty()) return {};
  auto session = platform::ProcessIdToSessionId(pids[0]);
  if (!session || *session == 0) return {};
  std::vector<std::string> args{"window-check"};
  for (auto pid : pids) args.push_back(std::to_string(pid));
  auto helper = session::StartSystem(*session, deps_.cliExe, args);
  if (!helper) {
    deps_.log->Printf("window check in session {}: {}", *session, helper.error().message());
    return {};
  }
  helper->In.Close();

  // The reader owns the output end: it ends when the helper's end closes, which the stop below
  // makes sure of.
  Task<Answer> reader(
      "window check reader", [out = std::move(helper->Out)]() mutable { return decode(readAnswer(out)); },
      [l = deps_.log](std::string_view m) { l->Print(m); });
  std::optional<Answer> answer = reader.Wait(stop, deps_.windowCheckWait);
  auto pidList = fmt::format("[{}]", fmt::join(pids, " "));
  if (!answer) {
    helper->Terminate(1);
    helper->Stop();
    if (stop.stop_requested()) deps_.log->Printf("window check in session {}: no answer (the service is stopping)", *session);
    else deps_.log->Printf("window check in session {}: no answer within {}", *session, FormatDuration(deps_.windowCheckWait));
    return {};
  }
  helper->Stop();
  if (!answer->Visible) {
    deps_.log->Printf("window check in session {}: no answer ({})", *session, answer->Error);
    return {};
  }
  deps_.log->Printf("window check in session {}: {} window(s) on screen for pids {}", *session, answer->Windows, pidList);
  return {*answer->Visible, true};
}

}  // namespace veq::service
