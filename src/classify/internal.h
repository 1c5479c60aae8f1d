// Terms shared by the classifier's rules (package-internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "classify/classify.h"

namespace veq::classify {

// The reason words for an admin-prompt bypass.
std::string trickWhy(std::string_view name, std::string_view route, const std::vector<std::string>& passed,
                     std::string_view description);

inline constexpr std::string_view kNotCheckedYet = "signature not checked yet";

// How many compiled patterns Glob keeps: patterns come from settings and tables, and a flood of
// distinct ones must not grow memory without bound.
inline constexpr std::size_t kMaxCachedGlobs = 1024;
// How many it keeps now.
std::size_t cachedGlobs();

// The signature in words, or "signature not checked yet" without one.
inline std::string words(const Sig* sig) { return sig ? sig->String() : std::string(kNotCheckedYet); }
inline bool valid(const Sig* sig) { return sig && sig->Valid; }
inline std::string signerOf(const Sig* sig) { return sig ? sig->Signer : std::string(); }
// The check could not be made in time, which says nothing about the file.
inline bool notItsDoing(const Sig* sig) { return sig && sig->NotItsDoing(); }
// Valid and signed by one of Microsoft's publisher names.
inline bool msSigned(const Sig* sig) { return sig && provenance::SignedByMicrosoft(*sig); }
// An image path that names a file: not empty and holding a backslash.
inline bool fullPath(std::string_view image) { return image.find('\\') != std::string_view::npos; }

// A verdict of a tier and reasons, every other field empty.
inline Verdict verdict(std::string_view tier, std::vector<std::string> reasons) {
  Verdict v;
  v.Tier = std::string(tier);
  v.Reasons = std::move(reasons);
  return v;
}

// "matches your ignore rule", with the rule's note in brackets when it has one.
std::string ruleReason(const config::IgnoreRule& rule);

}  // namespace veq::classify
