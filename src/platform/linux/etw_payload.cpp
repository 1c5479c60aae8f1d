// The user data of the kernel providers' events, laid out as Windows writes them.
#include <cstring>

#include "base/utf.h"
#include "platform/linux/etw_internal.h"

namespace veq::platform::linux_impl {
namespace {

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // little-endian, as on Windows
  out.append(b, sizeof(T));
}

void putUtf16z(std::string& out, std::string_view text) {
  utf::AppendUtf16LE(out, text);
  out.append(2, '\0');
}

void putBigEndian16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

std::string ProcessStartPayload(const ProcessStartFacts& f) {
  std::string out;
  out.reserve(48 + 12 + f.Sid.size() + 2 * f.Image.size() + 14);  // one allocation for the whole
  put(out, f.PID);
  put(out, f.Seq);
  put(out, f.CreateTime);
  put(out, f.PPID);
  put(out, f.ParentSeq);
  put(out, f.SessionID);
  put(out, std::uint32_t{0});  // flags
  put(out, std::uint32_t{1});  // token elevation type
  put(out, std::uint32_t{0});  // token is elevated
  // The mandatory label: S-1-0-0 when none is given.
  if (f.Sid.empty())
    out.append("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  else
    out += f.Sid;
  putUtf16z(out, f.Image);
  put(out, std::uint32_t{0});  // image checksum
  put(out, std::uint32_t{0});  // time-date stamp
  putUtf16z(out, "");          // package full name
  putUtf16z(out, "");          // package-relative app id
  return out;
}

std::string ProcessStopPayload(std::uint32_t pid, std::uint64_t seq, std::int64_t createTime, std::int64_t exitTime,
                               std::uint32_t exitCode, std::string_view image) {
  std::string out;
  out.reserve(48 + 2 * image.size() + 2);
  put(out, pid);
  put(out, seq);
  put(out, createTime);
  put(out, exitTime);
  put(out, exitCode);
  for (int i = 0; i < 4; ++i) put(out, std::uint32_t{0});  // elevation type, handles, commit charge
  putUtf16z(out, image);
  return out;
}

std::string NetworkPayload(std::uint32_t pid, std::uint32_t size, std::string_view daddr, std::string_view saddr,
                           std::uint16_t dport, std::uint16_t sport) {
  std::string out;
  out.reserve(8 + daddr.size() + saddr.size() + 24);
  put(out, pid);
  put(out, size);
  out += daddr;
  out += saddr;
  putBigEndian16(out, dport);
  putBigEndian16(out, sport);
  put(out, std::uint32_t{0});  // start time
  put(out, std::uint32_t{0});  // end time
  put(out, std::uint32_t{0});  // sequence number
  put(out, std::uint64_t{0});  // connection id
  return out;
}

}  // namespace veq::platform::linux_impl
