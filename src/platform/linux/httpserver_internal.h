// The request head reader of the loopback page servers, apart from their sockets so that it can be
// tried on any bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veq::platform {

inline constexpr std::size_t kMaxRequestBody = 64 << 10;

// A request's head, parsed: the method, the path without its query, the Host header and the
// declared body length. Nothing when the head does not read as HTTP/1.x.
struct Head {
  std::string method, path, host;
  std::size_t length = 0;
};
std::optional<Head> ParseHead(std::string_view text);

}  // namespace veq::platform
