// A small reader of absolute URLs by the standard syntax: scheme ":" "//" [userinfo "@"] host
// [":" port] path ["?" query] ["#" fragment]. Only what the scanner needs is kept: the scheme, the
// host as written, the host name and the percent-decoded path.
#include <string>
#include <string_view>

#include "autopsy/internal.h"
#include "base/codec.h"

namespace veq::autopsy::detail {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Percent-decoding; nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hi = codec::HexDigit(s[i + 1]);
    auto lo = codec::HexDigit(s[i + 2]);
    if (!hi || !lo) return std::nullopt;
    out.push_back(static_cast<char>(*hi * 16 + *lo));
    i += 2;
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Characters that may stand in a user name and password without escaping.
bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kExtra = "-._:~!$&'()*+,;=%@";
  for (char c : s)
    if (!alpha(c) && !digit(c) && kExtra.find(c) == std::string_view::npos) return false;
  return true;
}

// Characters a host name may hold as written (percent escapes are not taken in host names).
bool validHostChars(std::string_view s) {
  static constexpr std::string_view kExtra = "-._~!$&'()*+,;=";
  for (char c : s)
    if (!alpha(c) && !digit(c) && kExtra.find(c) == std::string_view::npos) return false;
  return true;
}

bool validPort(std::string_view p) {
  for (char c : p)
    if (!digit(c)) return false;
  return true;
}

}  // namespace

std::optional<url> parseURL(std::string_view s) {
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    if (!unescape(s.substr(hash + 1))) return std::nullopt;
    s = s.substr(0, hash);
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || !validScheme(s.substr(0, colon))) return std::nullopt;
  url u;
  u.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view name;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !validPort(after.substr(1)))) return std::nullopt;
    name = authority.substr(1, close - 1);
    for (char c : name)
      if (!digit(c) && !alpha(c) && c != ':' && c != '.') return std::nullopt;
  } else {
    name = authority;
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      if (!validPort(authority.substr(c + 1))) return std::nullopt;
      name = authority.substr(0, c);
    }
    if (!validHostChars(name)) return std::nullopt;
  }
  auto decoded = unescape(path);
  if (!decoded) return std::nullopt;
  u.host = std::string(authority);
  u.hostname = std::string(name);
  u.path = std::move(*decoded);
  return u;
}

}  // namespace veq::autopsy::detail
