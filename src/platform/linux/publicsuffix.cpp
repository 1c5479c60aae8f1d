// Public suffixes through libpsl, with the newest of its built-in data and the system's list.
#include "platform/publicsuffix.h"

#include <libpsl.h>

#include <string>

#include "platform/library.h"

namespace veq::platform {

namespace {

// libpsl, and the IDN and Unicode libraries it needs in turn, is loaded with the first lookup, not
// at the program's start.
struct PslLibrary : LibraryTable {
  LibraryFunction<decltype(::psl_latest)> latest{*this, "psl_latest"};
  LibraryFunction<decltype(::psl_builtin)> builtin{*this, "psl_builtin"};
  LibraryFunction<decltype(::psl_is_public_suffix2)> isPublicSuffix{*this, "psl_is_public_suffix2"};
};
PslLibrary libpsl;

}  // namespace

bool IsPublicSuffix(std::string_view name) {
  // The list, made once and kept for the process: lookups only read it.
  static const psl_ctx_t* const list = []() -> const psl_ctx_t* {
    if (!libpsl.Load("libpsl.so.5")) return nullptr;  // as without a list
    const psl_ctx_t* newest = libpsl.latest(nullptr);
    return newest ? newest : libpsl.builtin();
  }();
  if (!list) return false;
  char buf[256];
  if (name.size() >= sizeof buf) return false;
  name.copy(buf, name.size());
  buf[name.size()] = 0;
  // Without the implicit "*" rule an unlisted top-level label is not counted as a suffix of its
  // own; names here always have two labels or more, where the rule never applies.
  return libpsl.isPublicSuffix(list, buf, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

}  // namespace veq::platform
