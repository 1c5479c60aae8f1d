// The admin-prompt trap's readers of Security-event data: routing by event id and object name,
// event numbers, the account, and the expansion of recorded commands, over generated data maps.
#include <cstdint>
#include <string_view>

#include "service/elevation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int kIds[] = {4656, 4657, 4663, 4698, 4699, 4624};
  static const char* kFields[] = {"ObjectName",        "ObjectValueName", "NewValue",          "OperationType",
                                  "ProcessId",         "ProcessName",     "SubjectUserName",   "SubjectDomainName",
                                  "SubjectUserSid",    "TaskName",        "TaskContent",       "ClientProcessId"};
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  veq::evtlog::Event e;
  e.ID = kIds[data[0] % std::size(kIds)];
  // Fields are separated by newlines, in the order above; missing ones stay missing.
  std::size_t field = 0;
  while (field < std::size(kFields)) {
    auto nl = in.find('\n');
    e.Data[kFields[field++]] = std::string(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  auto r = veq::service::routeElevation(e, "C:");
  if (r.hit) (void)r.hit->Point.Where();
  (void)veq::service::evNum(veq::service::evField(e, "ProcessId"));
  (void)veq::service::evUser(e);
  veq::sysenv::Values m;
  m.SystemRoot = "C:\\Windows";
  m.ProgramData = "C:\\ProgramData";
  (void)veq::service::systemVars(veq::service::evField(e, "NewValue"), m);
  (void)veq::service::replaceFold(veq::service::evField(e, "NewValue"), veq::service::evField(e, "ObjectValueName"),
                                  "x");
  return 0;
}
