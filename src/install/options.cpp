#include "install/options.h"

#include "svcctl/svcctl.h"

namespace veq::install {

Status Reload() { return svcctl::Send(svcctl::kReload); }

Status SendTest(const config::PhoneConfig&) {
  // The phone sender is not built yet: say so rather than pretend a test went out.
  return Fail("phone alerts are not built yet");
}

}  // namespace veq::install
