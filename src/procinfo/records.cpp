// JSON forms of the stored process records.
#include "base/jsonx.h"
#include "procinfo/procinfo.h"

namespace veq::procinfo {

static_assert(kOmitEmpty == jsonx::kOmitEmpty);

}  // namespace veq::procinfo
