// Access lists from SDDL text. Kept apart from the files that use paths: it needs only the
// security layer.
#include "config/internal.h"
#include "config/secrets.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"

namespace veq::config {

namespace {
constexpr ErrorCode kErrorObjectNotFound = 4312;
}

Status SetSDDL(std::string_view path, std::string_view sddl) {
  auto sd = platform::ParseSddl(sddl);
  if (!sd) return Fail(sd.error());
  if (!sd->dacl) return Fail(Error("the security descriptor has no access list", kErrorObjectNotFound));
  platform::SecurityDescriptor only;
  only.dacl = sd->dacl;
  only.control = sd->control;
  return platform::SetNamedSecurityInfo(
      path, platform::SeObjectType::FileObject,
      platform::kDaclSecurityInformation | platform::kProtectedDaclSecurityInformation, only);
}

Status checkSDDL(std::string_view sddl) {
  auto sd = platform::ParseSddl(sddl);
  if (!sd) return Fail(sd.error());
  return {};
}

}  // namespace veq::config
