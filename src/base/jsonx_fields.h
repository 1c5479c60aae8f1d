// Reading a few fields of a large record without building the rest:
//
//   auto j = jsonx::ParseFields(text, {"time", "status", "process.image"});
//   if (j) (void)jsonx::ReadValue(*j, alert);  // the other fields keep their values
//
// This header pulls in the whole JSON library: include it from .cpp files only.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/jsonx.h"

namespace veq::jsonx {

// Parses a JSON object keeping only the fields named, in lower case: keys of the object, or
// "outer.inner" for a key of an object inside it; keys match without regard to case. The rest is
// skipped while it is parsed, never built. Errors as Parse's.
Result<Json> ParseFields(std::string_view text, std::initializer_list<std::string_view> fields,
                         int maxDepth = kMaxDepth);

}  // namespace veq::jsonx
