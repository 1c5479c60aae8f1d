// The Windows layout of socket addresses, byte for byte.
#include "platform/iphlp.h"

#include <gtest/gtest.h>

#include <vector>

namespace veq::platform {
namespace {

TEST(SocketAddress, WindowsLayout) {
  struct Case {
    const char* addr;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      // SOCKADDR_IN: AF_INET 2, port 0, the address, eight zero bytes.
      {"192.0.2.53", {2, 0, 0, 0, 192, 0, 2, 53, 0, 0, 0, 0, 0, 0, 0, 0}},
      // SOCKADDR_IN6: AF_INET6 23, port 0, flow information 0, the address, the scope id.
      {"2001:db8::1", {23, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                       0, 0, 0, 0}},
      {"fe80::1%258", {23, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto s = SocketAddress::Of(*IpAddr::Parse(c.addr));
    EXPECT_EQ(s.Sockaddr, c.want);
    EXPECT_EQ(s.Family(), c.want[0]);
  }
  EXPECT_TRUE(SocketAddress::Of(IpAddr()).Sockaddr.empty());
}

}  // namespace
}  // namespace veq::platform
