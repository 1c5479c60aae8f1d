/*
 * Answers name questions from text and bytes alone: it searches hosts-file text, picks the policy
 * rule for a name, and turns a DNS question into a packet and a reply back into addresses. Apart
 * from reading the hosts file it does no input or output, and it keeps no state between calls.
 * ParseAnswer needs the same id, name and type that went into BuildQuery, because they are how it
 * tells the reply to that question from another.
 */
#include "platform/linux/name_lookup.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/machine.h"

namespace veq::platform::linux_impl {

std::string ReadHostsFile() {
  std::ifstream in(MachineRoot() + "/drive_c/Windows/System32/drivers/etc/hosts");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<IpAddr> HostsLookup(std::string_view hostsText, std::string_view name) {
  std::vector<IpAddr> out;
  while (!hostsText.empty()) {
    auto nl = hostsText.find('\n');
    std::string_view line = hostsText.substr(0, nl);
    hostsText = nl == std::string_view::npos ? std::string_view{} : hostsText.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    auto f = str::Fields(line);
    if (f.size() < 2) continue;
    auto addr = IpAddr::Parse(f[0]);
    if (!addr) continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      std::string_view n = f[i];
      // Only the file's spelling loses its final dot; the name asked for must come without one.
      if (n.ends_with('.')) n.remove_suffix(1);
      // An address listed twice for the name is returned once, at its first place.
      if (str::EqualFold(n, name) && std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
    }
  }
  return out;
}

// The result points into `rules`, so it is good only while that vector lives unchanged.
const PolicyRule* GoverningRule(const std::vector<PolicyRule>& rules, std::string_view name) {
  const PolicyRule* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& r : rules) {
    for (const auto& raw : r.Names) {
      std::string e = str::ToLower(raw);
      // Only the entry was lower-cased, so the name must be so already. For "a.corp.example" the
      // entry "." has length 1 and ".corp.example" 13, so the second wins; it does not cover
      // "corp.example" itself, since the leading dot must match too.
      bool covers = e == "." || e == name || (e.size() > 1 && e.starts_with('.') && name.ends_with(e));
      if (covers && (best == nullptr || e.size() > bestLen)) {
        best = &r;
        bestLen = e.size();
      }
    }
  }
  return best;
}

std::optional<IpAddr> FirstServer(std::string_view servers) {
  auto first = str::TrimSpace(servers.substr(0, servers.find(';')));
  return IpAddr::Parse(first);
}

std::optional<std::string> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  // 253 characters of text make 255 bytes in the packet: each dot becomes a length byte, and one
  // more length byte and the closing zero are added.
  if (name.empty() || name.size() > 253) return std::nullopt;
  // The 12-byte header: the id with its high byte first, the flag that asks for recursion, one
  // question, and no other records.
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const auto& label : str::Split(name, ".")) {
    // An empty label would write a zero length, which ends the name early; a length above 63 would
    // run into the two top bits that mark a pointer.
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back(0);
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type & 0xff));
  q.push_back(0);
  q.push_back(1);  // class IN
  return q;
}

namespace {

// The high byte comes first. There is no bounds check here: the caller makes sure that both bytes
// exist.
std::uint16_t u16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// Reads the name at `at` (compression followed) into `out`, lower-cased, labels joined by '.';
// `end` is where the name ends in place. False when it is malformed.
bool readName(std::span<const std::uint8_t> m, std::size_t at, std::string& out, std::size_t& end) {
  out.clear();
  bool jumped = false;
  // Only pointers count as hops, so pointers that lead in a circle end after 64; plain labels are
  // bounded by the length check below.
  for (int hops = 0; hops < 64;) {
    if (at >= m.size()) return false;
    std::uint8_t len = m[at];
    if (len == 0) {
      if (!jumped) end = at + 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return false;
      // The name ends in place right after its first pointer, wherever the later ones lead.
      if (!jumped) end = at + 2;
      jumped = true;
      // The low 14 bits are an offset from the packet's start: C0 0C gives 12, just behind the
      // header, where the question's name begins.
      at = static_cast<std::size_t>((len & 0x3F) << 8 | m[at + 1]);
      ++hops;
      continue;
    }
    if (len > 63 || at + 1 + len > m.size() || out.size() + len + 1 > 255) return false;
    if (!out.empty()) out.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[at + 1 + i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    at += 1 + len;
  }
  return false;
}

}  // namespace

std::optional<LookupAnswer> ParseAnswer(std::span<const std::uint8_t> m, std::uint16_t id, std::string_view name,
                                        std::uint16_t type) {
  if (m.size() < 12 || u16(m, 0) != id || !(m[2] & 0x80) || (m[2] & 0x78) != 0 || u16(m, 4) != 1) return std::nullopt;
  std::string qname;
  std::size_t at = 12;
  // `at` can be both start and end here, because readName takes the start by value.
  if (!readName(m, at, qname, at) || at + 4 > m.size() || !str::EqualFold(qname, name) || u16(m, at) != type)
    return std::nullopt;
  at += 4;
  LookupAnswer a;
  a.rcode = m[3] & 0x0F;
  std::string owner;
  // A record that is cut short ends the loop, and the addresses read before it are kept.
  for (std::uint16_t n = u16(m, 6); n > 0; --n) {
    if (!readName(m, at, owner, at) || at + 10 > m.size()) break;
    // Type, class, a four-byte lifetime and the data length make up the ten bytes checked above.
    std::uint16_t rtype = u16(m, at), rclass = u16(m, at + 2), rdlen = u16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) break;
    if (rclass == 1 && rtype == type && rtype == 1 && rdlen == 4) {
      a.addrs.push_back(IpAddr::V4({m[at], m[at + 1], m[at + 2], m[at + 3]}));
    } else if (rclass == 1 && rtype == type && rtype == 28 && rdlen == 16) {
      std::array<std::uint8_t, 16> b{};
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 16, b.begin());
      a.addrs.push_back(IpAddr::V6(b));
    }
    // Records of other types, such as aliases, are stepped over by their length, so the addresses
    // behind them are still reached.
    at += rdlen;
  }
  return a;
}

}  // namespace veq::platform::linux_impl
