// The Windows layout of socket addresses in adapter lists.
#include "platform/iphlp.h"

#include <charconv>

namespace veq::platform {

std::uint16_t SocketAddress::Family() const {
  if (Sockaddr.size() < 2) return 0;
  return static_cast<std::uint16_t>(Sockaddr[0] | Sockaddr[1] << 8);
}

SocketAddress SocketAddress::Of(const IpAddr& a) {
  SocketAddress s;
  auto put16 = [&](std::uint16_t v) {
    s.Sockaddr.push_back(static_cast<std::uint8_t>(v & 0xff));
    s.Sockaddr.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  if (a.Is4()) {
    put16(kAfInet);
    put16(0);
    s.Sockaddr.insert(s.Sockaddr.end(), a.Bytes().begin(), a.Bytes().end());
    s.Sockaddr.resize(16, 0);
  } else if (a.Is6()) {
    put16(kAfInet6);
    put16(0);
    s.Sockaddr.resize(8, 0);  // flow information
    s.Sockaddr.insert(s.Sockaddr.end(), a.Bytes().begin(), a.Bytes().end());
    std::uint32_t scope = 0;
    const std::string& z = a.Zone();
    (void)std::from_chars(z.data(), z.data() + z.size(), scope);
    for (int i = 0; i < 4; ++i) s.Sockaddr.push_back(static_cast<std::uint8_t>(scope >> (8 * i)));
  }
  return s;
}

}  // namespace veq::platform
