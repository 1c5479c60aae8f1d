// Several errors reported as one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace veq {

// Several errors as one: their texts one per line, the code of the first. Empty: no error.
inline std::optional<Error> JoinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.message();
  return errs.front().WithMessage(std::move(text));
}

}  // namespace veq
