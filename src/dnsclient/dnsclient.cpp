/*
 * Has the Dnscache service reread its parameters, refreshes machine policy if asked, and flushes
 * the resolver cache last, so that later lookups start afresh; failures are not reported to the
 * caller.
 */
#include "dnsclient/dnsclient.h"

#include "platform/dnsclient.h"
#include "platform/scm.h"

namespace veq::dnsclient {

void Refresh(bool policy) {
  if (auto scm = platform::OpenSCManager(platform::kScManagerConnect)) {
    if (auto svc = platform::OpenService(*scm, "Dnscache", platform::kServicePauseContinue))
      (void)platform::ControlService(*svc, platform::kServiceControlParamChange);  // failures are ignored
  }
  if (policy) (void)platform::RefreshPolicyEx(true, platform::kRpForce);
  (void)platform::DnsFlushResolverCache();
}

}  // namespace veq::dnsclient
