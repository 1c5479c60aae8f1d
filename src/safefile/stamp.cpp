/*
 * Renders a stamp as text; an empty ID, or for keys a zero USN, gives nothing.
 */
#include <fmt/format.h>

#include "safefile/safefile.h"

namespace veq::safefile {

std::string Stamp::Ident() const {
  if (ID.empty()) return {};
  return fmt::format("{}|{}|{}|{}", ID, Size, Changed, USN);
}

std::string Stamp::Key() const { return USN != 0 ? Ident() : std::string(); }

}  // namespace veq::safefile
