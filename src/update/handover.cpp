// The end of an automatic update, run by the new version itself: the service found, fetched and
// verified it, started it with `update apply` and let it go; it swaps itself in and records how
// that went for the next check and for `veq status`.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "config/state.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "update/update.h"

namespace veq::update {

LogFn ServiceLog() {
  auto log = logx::New(paths::LogFile(), false);
  return [log](std::string_view line) { log->Print(std::string(line)); };
}

void RecordUpdated(std::string_view from, std::string_view to) {
  Time now = Now();
  (void)config::UpdateState([&](config::State& st) -> Status {  // the update stands without its record
    if (!st.Update) st.Update = config::UpdateStatus{};
    st.Update->UpdatedAt = now;
    st.Update->UpdatedTo = std::string(to);
    st.Update->Latest = std::string(to);
    st.Update->LastResult = fmt::format("updated from {} to {}", from, to);
    return {};
  });
}

void OweAppNews() {
  Time now = Now();
  (void)config::UpdateState([&](config::State& st) -> Status {  // the update stands without it
    if (!st.AppNews.empty()) return {};
    st.AppNews = "owed";
    st.AppNewsSince = now;
    return {};
  });
}

Status Handover(std::string_view file, std::string_view from, std::string_view version, const LogFn& log) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // lets the service that started it hand over
  const bool appArrives = AppArrives();
  if (auto st = Apply(file, from, log); !st) {
    if (log) log(fmt::format("update to {} failed: {}", version, st.error()));
    std::string result = fmt::format("update to {} failed: {}", version, st.error().message());
    (void)config::UpdateState([&](config::State& s) -> Status {  // the failure stands without its record
      if (!s.Update) s.Update = config::UpdateStatus{};
      s.Update->LastResult = result;
      return {};
    });
    return st;
  }
  if (log) log(fmt::format("update: {} -> {} (automatic)", from, version));
  RecordUpdated(from, version);
  if (appArrives) OweAppNews();
  return {};
}

}  // namespace veq::update
