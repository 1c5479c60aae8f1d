// The payloads of the kernel's network and process reports and of the DNS client's answers, read
// at the fixed places Windows lays them out. Anything short, implausible or unterminated is
// dropped, never guessed at.
#include <cstring>

#include "base/strings.h"
#include "base/utf.h"
#include "netrec/internal.h"

namespace veq::netrec::detail {
namespace {

// Copies with memcpy, so the offset needs no alignment. On failure the target keeps its value,
// which callers that ignore the result rely on: they start it at zero.
template <class T>
bool read(std::string_view d, std::size_t at, T& out) {
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow.
  if (at > d.size() || d.size() - at < sizeof(T)) return false;
  std::memcpy(&out, d.data() + at, sizeof(T));
  return true;
}

// Checks no bounds, so the caller must have proved both bytes present. The unsigned casts stop
// sign extension: bytes 01 BB give 443.
std::uint16_t bigEndian16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(d[at]) << 8 | static_cast<std::uint8_t>(d[at + 1]));
}

Time filetimeAt(std::string_view d, std::size_t at) {
  std::int64_t v = 0;
  read(d, at, v);
  return FromFiletime(v);
}

}  // namespace

std::optional<NetReport> network(std::uint16_t id, std::string_view data) {
  bool v6 = false, connect = false, udp = false;
  switch (id) {
    case 10: break;
    case 12: connect = true; break;
    case 26: v6 = true; break;
    case 28: v6 = connect = true; break;
    case 42: udp = true; break;
    case 58: v6 = udp = true; break;
    default: return std::nullopt;
  }
  // The required length reaches past the two port bytes, so the unchecked address copies and port
  // read below stay inside the data.
  std::size_t need = v6 ? 44 : 20, portAt = v6 ? 40 : 16;
  if (data.size() < need) return std::nullopt;
  NetReport r;
  read(data, 0, r.PID);
  std::uint32_t size = 0;
  read(data, 4, size);
  r.Size = connect ? 0 : size;
  IpAddr addr;
  if (v6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), data.data() + 8, 16);
    addr = IpAddr::V6(b);
  } else {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), data.data() + 8, 4);
    addr = IpAddr::V4(b);
  }
  r.Remote = {addr.Unmap(), bigEndian16(data, portAt)};
  r.Connect = connect;
  r.UDP = udp;
  return r;
}

bool plausible(const Time& t, std::string_view data, std::size_t offset) {
  std::int64_t v = 0;
  if (!read(data, offset, v) || v <= 0) return false;
  Time ft = FromFiletime(v);
  if (ft.After(t.Add(std::chrono::seconds(5)))) return false;
  // The span is 10950 + 7 = 10957 days.
  return ft.After(t.Add(-std::chrono::hours(24 * 365 * 30 + 24 * 7)));  // 30 years, leap days included
}

Utf16z utf16z(std::string_view data, std::size_t offset) {
  std::size_t at = offset;
  // Moves in whole units from the offset, so zero bytes straddling two units don't end the text:
  // 41 00 00 01 holds no terminator. An odd last byte is left out.
  while (at <= data.size() && data.size() - at >= 2) {
    if (data[at] == 0 && data[at + 1] == 0)
      return {utf::FromUtf16LE(data.substr(offset, at - offset)), static_cast<std::int64_t>(at + 2)};
    at += 2;
  }
  // Unterminated text is still returned, marked by −1. The offset test is needed because substr
  // throws when it starts past the end.
  return {utf::FromUtf16LE(offset < data.size() ? data.substr(offset, at - offset) : std::string_view()), -1};
}

std::optional<ProcStart> procStart(const Time& t, std::uint8_t version, std::string_view data) {
  ProcStart p;
  // The longer layout is tried first; its minimum length also covers the count at byte 49.
  if (data.size() > 51 && plausible(t, data, 12)) {
    read(data, 0, p.PID);
    read(data, 4, p.Seq);
    p.Created = filetimeAt(data, 12);
    read(data, 20, p.PPID);
    read(data, 24, p.ParentSeq);
    std::size_t n = static_cast<std::uint8_t>(data[49]);
    // Skips n four-byte items that begin at 56, so n = 2 puts the image at 64. If that lies past
    // the data, the start is still reported, without an image.
    std::size_t at = 56 + 4 * n;
    if (at < data.size()) p.Image = utf16z(data, at).Text;
    return p;
  }
  if (data.size() >= 20 && plausible(t, data, 4)) {
    read(data, 0, p.PID);
    p.Created = filetimeAt(data, 4);
    read(data, 12, p.PPID);
    std::size_t at = version != 0 ? 24 : 20;
    if (at < data.size()) p.Image = utf16z(data, at).Text;
    return p;
  }
  return std::nullopt;
}

std::optional<ProcStop> procStop(const Time& t, std::string_view data) {
  ProcStop p;
  std::size_t created = 0, exited = 0;
  // Each minimum length covers the eight-byte exit time of its layout: 20 to 27 here, 12 to 19
  // below.
  if (data.size() > 27 && plausible(t, data, 12)) {
    created = 12;
    exited = 20;
  } else if (data.size() >= 20 && plausible(t, data, 4)) {
    created = 4;
    exited = 12;
  } else {
    return std::nullopt;
  }
  read(data, 0, p.PID);
  p.Created = filetimeAt(data, created);
  std::int64_t e = 0;
  read(data, exited, e);
  if (e > 0) p.Exited = FromFiletime(e);
  return p;
}

std::optional<DnsAnswer> dnsAnswer(std::string_view data) {
  auto name = utf16z(data, 0);
  // The later fields are placed relative to the name's end, so without a terminator they can't be
  // found.
  if (name.Next < 0) return std::nullopt;
  auto e = static_cast<std::size_t>(name.Next);
  // For a two-letter name e is 6, the status stands at 18 and the address text starts at 22.
  if (data.size() < e + 16) return std::nullopt;
  std::uint32_t status = 0;
  read(data, e + 12, status);
  if (status != 0 || name.Text.empty()) return std::nullopt;
  auto addrs = DNSAddrs(utf16z(data, e + 16).Text);
  if (addrs.empty()) return std::nullopt;
  std::string n = str::ToLower(name.Text);
  if (n.ends_with('.')) n.pop_back();
  return DnsAnswer{std::move(n), std::move(addrs)};
}

}  // namespace veq::netrec::detail
