// One reader of web addresses for every check of an address the person or a caught program gives
// (phone settings, webhook takedowns): the parts as written, escapes kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veq::config {

struct ParsedURL {
  std::string scheme;  // lower-cased
  bool opaque = false;
  bool hasUser = false;
  bool hasQuery = false;
  bool hasFragment = false;
  std::string host;  // without port and brackets
  std::string port;  // "" when none named
  std::string path;  // escapes kept
};

// None when the text is not a URL (a bad scheme, bad escapes, a host or port with characters a
// URL can't hold).
std::optional<ParsedURL> ParseURL(std::string_view s);

}  // namespace veq::config
