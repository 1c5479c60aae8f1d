// Public suffixes from the system's list, read once into a table of our own (a lookup there costs a
// hash or two; libpsl's costs a walk of its packed graph per label and a copy of the name). libpsl,
// with its built-in data, answers only when the system has no list.
#include "platform/publicsuffix.h"

#include <libpsl.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/library.h"

namespace veq::platform {
namespace {

constexpr const char* kSystemList = "/usr/share/publicsuffix/public_suffix_list.dat";

// libpsl, and the IDN and Unicode libraries it needs in turn, is loaded with the first lookup, not
// at the program's start.
struct PslLibrary : LibraryTable {
  LibraryFunction<decltype(::psl_latest)> latest{*this, "psl_latest"};
  LibraryFunction<decltype(::psl_builtin)> builtin{*this, "psl_builtin"};
  LibraryFunction<decltype(::psl_is_public_suffix2)> isPublicSuffix{*this, "psl_is_public_suffix2"};
};
PslLibrary libpsl;

bool libpslSays(std::string_view name) {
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

}  // namespace

bool IsPublicSuffix(std::string_view name) { return IsPublicSuffix(name, SuffixKeyOf(name)); }

bool IsPublicSuffix(std::string_view name, SuffixKey key) {
  static const std::unique_ptr<const SuffixRules> rules = []() -> std::unique_ptr<const SuffixRules> {
    // The system's own file, outside the machine's drives.
    std::ifstream in(kSystemList, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    auto made = std::make_unique<const SuffixRules>(text.str());
    return made->Len() > 0 ? std::move(made) : nullptr;
  }();
  return rules ? rules->Contains(name, key) : libpslSays(name);
}

}  // namespace veq::platform
