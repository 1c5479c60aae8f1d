#include "baits/folders.h"

#include <array>
#include <span>

#include "paths/paths.h"
#include "platform/ntfile.h"

namespace veq::baits {

Result<std::string> ReadUserFile(std::string_view path, std::size_t limit) {
  auto f = paths::OpenRegular(path);
  if (!f) return Fail(f.error());
  std::string out;
  std::array<char, 64 * 1024> buf;
  while (out.size() < limit) {
    std::size_t want = std::min(buf.size(), limit - out.size());
    auto n = platform::ReadHandle(*f, std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

bool PlainDir(const std::optional<platform::FileInfo>& info) { return info && info->isDir && !info->isLink; }

}  // namespace veq::baits
