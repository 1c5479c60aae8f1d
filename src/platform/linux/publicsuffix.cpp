// Public suffixes through libpsl, with the newest of its built-in data and the system's list.
#include "platform/publicsuffix.h"

#include <libpsl.h>

#include <string>

namespace veq::platform {

bool IsPublicSuffix(std::string_view name) {
  // Made once and kept for the process: lookups only read it.
  static const psl_ctx_t* const psl = [] {
    const psl_ctx_t* ctx = psl_latest(nullptr);
    return ctx ? ctx : psl_builtin();
  }();
  if (!psl) return false;
  char buf[256];
  if (name.size() >= sizeof buf) return false;
  name.copy(buf, name.size());
  buf[name.size()] = 0;
  // Without the implicit "*" rule an unlisted top-level label is not counted as a suffix of its
  // own; names here always have two labels or more, where the rule never applies.
  return psl_is_public_suffix2(psl, buf, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace veq::platform
