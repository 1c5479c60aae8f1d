// Address values of the socket layer, text in and out, and what is built on the socket calls alone:
// the same on every system.
#include "platform/net.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"

namespace veq::platform {

IpAddr IpAddr::V4(const std::array<std::uint8_t, 4>& b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.len_ = 4;
  return a;
}

IpAddr IpAddr::V6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  IpAddr a;
  a.b_ = b;
  a.len_ = 16;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (auto v4 = codec::ParseIPv4(text)) return V4(*v4);
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  auto v6 = codec::ParseIPv6(text);
  if (!v6) return std::nullopt;
  return V6(*v6, std::move(zone));
}

IpAddr IpAddr::Unmap() const {
  if (!Is6()) return *this;
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return *this;
  if (b_[10] != 0xff || b_[11] != 0xff) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

bool IpAddr::IsUnspecified() const {
  if (!Valid()) return false;
  for (std::size_t i = 0; i < len_; ++i)
    if (b_[i] != 0) return false;
  return true;
}

std::string IpAddr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (!Is6()) return "invalid IP";
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b_[2 * i]) << 8) | b_[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  auto addr = IpAddr::Parse(host);
  auto p = codec::ParseNumber<std::uint16_t>(port);
  if (!addr || !p) return std::nullopt;
  if (text.front() == '[' && addr->Is4()) return std::nullopt;
  return AddrPort{*addr, *p};
}

std::string AddrPort::String() const {
  if (Addr.Is6()) return fmt::format("[{}]:{}", Addr.String(), Port);
  return fmt::format("{}:{}", Addr.String(), Port);
}

Result<UdpAndTcp> BindUdpAndTcp(const AddrPort& at, const UdpOptions& opts) {
  // Each try costs a port only for as long as it is tried; one in a few dozen being held is already
  // a machine with thousands of connections closing.
  constexpr int kTries = 64;
  UdpAndTcp got;
  for (int i = 0; i < (at.Port == 0 ? kTries : 1); ++i) {
    auto udp = UdpBind(at, opts);
    if (!udp) return Fail(udp.error());
    auto bound = udp->LocalAddr();
    if (!bound) return Fail(bound.error());
    got.Udp = std::move(*udp);
    auto tcp = TcpListen(*bound);
    if (tcp) {
      got.Tcp = std::move(*tcp);
      got.TcpError.reset();
      return got;
    }
    got.TcpError = tcp.error();
  }
  return got;
}

}  // namespace veq::platform
