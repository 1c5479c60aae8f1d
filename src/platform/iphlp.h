// IP Helper: the network adapters with their addresses, DNS servers, suffixes, gateways and
// metrics, and the interface of the best route toward an address.
//
//   std::vector<platform::IpAdapterAddresses> list;
//   std::uint32_t size = 16384;
//   auto rc = platform::GetAdaptersAddresses(platform::kAfUnspec, platform::kGaaFlagIncludeGateways, &list, &size);
//
// Linux stand-in: the adapter model in the machine root (platform/linux/model.h); no real
// interface is read or touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/net.h"
#include "platform/process.h"  // the address families, kAfInet and kAfInet6

namespace veq::platform {

inline constexpr int kAfUnspec = 0;  // both families

// GetAdaptersAddresses flags.
inline constexpr std::uint32_t kGaaFlagSkipAnycast = 0x2;
inline constexpr std::uint32_t kGaaFlagSkipMulticast = 0x4;
inline constexpr std::uint32_t kGaaFlagIncludeGateways = 0x80;

inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorNetworkUnreachable = 1231;

inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfOperStatusDown = 2;

// SOCKET_ADDRESS: the bytes of a socket address in Windows' layout (SOCKADDR_IN: 16 bytes,
// family 2; SOCKADDR_IN6: 28 bytes, family 23), family first, little-endian.
struct SocketAddress {
  std::vector<std::uint8_t> Sockaddr;
  // The family field; 0 when fewer than 2 bytes.
  std::uint16_t Family() const;
  // The layout of an address with port 0 (an IPv6 zone that is a number becomes the scope id).
  static SocketAddress Of(const IpAddr& a);
};

// IP_ADAPTER_ADDRESSES, the fields the system reads.
struct IpAdapterAddresses {
  std::uint32_t IfIndex = 0;      // the IPv4 interface index
  std::uint32_t Ipv6IfIndex = 0;  // the IPv6 interface index
  std::string AdapterName;        // its GUID text
  std::string FriendlyName;       // "Ethernet", "Wi-Fi"
  std::string Description;
  std::uint32_t IfType = kIfTypeEthernet;
  std::uint32_t OperStatus = kIfOperStatusUp;
  std::uint32_t Ipv4Metric = 0;
  std::uint32_t Ipv6Metric = 0;
  std::vector<SocketAddress> UnicastAddresses;
  std::vector<SocketAddress> DnsServerAddresses;
  std::vector<SocketAddress> GatewayAddresses;  // only with kGaaFlagIncludeGateways
  std::string DnsSuffix;                        // the connection's own DNS suffix
  std::vector<std::string> DnsSuffixes;         // its DNS suffix search list
};

// GetAdaptersAddresses for a family (kAfUnspec: both). *size is the room of the caller's
// buffer in bytes: when the adapters need more, the answer is kErrorBufferOverflow with *size
// set to what they need. Answers NO_ERROR (0), kErrorNoData when there are no adapters, or
// another Win32 error.
std::uint32_t GetAdaptersAddresses(std::uint16_t family, std::uint32_t flags, std::vector<IpAdapterAddresses>* out,
                                   std::uint32_t* size);

// GetBestInterfaceEx: the interface index of the best route toward the address (nothing is
// sent). kErrorNetworkUnreachable when no route leads there.
Result<std::uint32_t> GetBestInterfaceEx(const IpAddr& dest);

// The connection tables (process.h) cut to the rows the given processes own, for a question about
// a few processes (a process tree's connections). Linux: only those processes' descriptors are
// looked through, so a socket one of them shares with a process outside the list is theirs.
Result<std::vector<TcpRow>> GetExtendedTcpTableOf(int family, const std::vector<std::uint32_t>& pids);
Result<std::vector<UdpRow>> GetExtendedUdpTableOf(int family, const std::vector<std::uint32_t>& pids);

}  // namespace veq::platform
