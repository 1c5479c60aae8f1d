// The Windows layout of socket addresses in adapter lists.
#include "platform/iphlp.h"

#include <algorithm>
#include <charconv>

namespace veq::platform {

std::uint16_t SocketAddress::Family() const {
  if (Sockaddr.size() < 2) return 0;
  return static_cast<std::uint16_t>(Sockaddr[0] | Sockaddr[1] << 8);
}

SocketAddress SocketAddress::Of(const IpAddr& a) {
  // SOCKADDR_IN: family, port, 4 address bytes, 8 zero bytes. SOCKADDR_IN6: family, port, flow
  // information, 16 address bytes, scope id. Little-endian numbers, the port 0.
  SocketAddress s;
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.Sockaddr[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const auto bytes = a.Bytes();
  if (a.Is4()) {
    s.Sockaddr.assign(16, 0);
    put(0, kAfInet, 2);
    std::ranges::copy(bytes, s.Sockaddr.begin() + 4);
  } else if (a.Is6()) {
    s.Sockaddr.assign(28, 0);
    put(0, kAfInet6, 2);
    std::ranges::copy(bytes, s.Sockaddr.begin() + 8);
    std::uint32_t scope = 0;
    const std::string& z = a.Zone();
    (void)std::from_chars(z.data(), z.data() + z.size(), scope);
    put(24, scope, 4);
  }
  return s;
}

}  // namespace veq::platform
