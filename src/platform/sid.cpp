/*
 * Wraps the compile-time canonicaliser for run-time text; a rejected input is quoted in the error
 * up to kMaxSidText bytes.
 */
#include "platform/sid.h"

#include <ostream>

namespace veq::platform {

Result<Sid> Sid::Parse(std::string_view text) {
  detail::SidText t = detail::CanonicalSid(text);
  if (!t.ok) return Fail("not a SID: \"" + std::string(text.substr(0, detail::kMaxSidText)) + "\"", codes::kInvalidSid);
  return Sid(t);
}

std::ostream& operator<<(std::ostream& os, const Sid& s) { return os << s.view(); }

}  // namespace veq::platform
