/*
 * Takes an address apart from the outside in: fragment, scheme and query first, then path, user,
 * port and host. The order matters, because a colon or slash after '#' or '?' must not be read as
 * part of the host. Fragment, query and user are only noted as present, and their text is dropped.
 */
#include "config/weburl.h"

#include "base/codec.h"
#include "base/strings.h"

namespace veq::config {
namespace {

bool isHex(char c) { return codec::HexDigit(c).has_value(); }

// Percent escapes must be whole.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two more characters must follow, so "%4" at the end fails.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a URL's host may hold (besides non-ASCII bytes and the escapes checked below).
bool hostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view s) {
  ParsedURL u;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    s = s.substr(0, h);
  }
  // Scheme.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits and signs may not come first: "h2" passes, "2h" doesn't.
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  u.scheme = str::ToLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    // "mailto:ann" is opaque; "file:/x" and a bare "x:" are not.
    if (!rest.starts_with("/")) u.opaque = !rest.empty();
    if (!validEscapes(rest)) return std::nullopt;
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  std::size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!validEscapes(path)) return std::nullopt;
  u.path = std::string(path);
  // The last '@' counts: "a@b@host" names the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Colons within brackets belong to the address: "[::1]:80" gives host "::1" and port "80".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    // A colon isn't a host character, so "a:b:80", split at its last colon, fails here on "a:b".
    for (unsigned char ch : host)
      if (!hostChar(ch) && ch != '%') return std::nullopt;
  } else {
    for (unsigned char ch : host)
      if (!hostChar(ch) && ch != '%') return std::nullopt;
  }
  // An empty port is accepted, so "host:" reads like "host".
  if (!port.empty() && !str::IsDigits(port)) return std::nullopt;
  // Escapes in a host name only stand for non-ASCII bytes.
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return std::nullopt;
    // A first digit below 8 means an ASCII byte: "%41" is refused and "%C3" passes. The escaped
    // percent sign is the one exception.
    if (*codec::HexDigit(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return std::nullopt;
    i += 2;
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

}  // namespace veq::config
