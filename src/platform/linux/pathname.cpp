/*
 * Returns the path unchanged if it is shorter than 32768 bytes and names something on the host,
 * even a dangling link; otherwise nothing.
 */
#include "platform/pathname.h"

#include <sys/stat.h>

#include "platform/machine.h"

namespace veq::platform {

std::optional<std::string> GetLongPathNameWithin(std::string_view path, std::chrono::milliseconds) {
  if (path.size() >= 32768) return std::nullopt;
  auto host = HostPath(path);
  if (!host) return std::nullopt;
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) return std::nullopt;
  return std::string(path);
}

}  // namespace veq::platform
