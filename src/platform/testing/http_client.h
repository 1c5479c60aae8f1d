// A plain HTTP client for tests of loopback servers: any method, any Host header, the answer whole.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::testing {

struct RawAnswer {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // the last value of each name
  std::string Body;
};

// Sends one request to "127.0.0.1:<port>"; host empty: the address itself.
Result<RawAnswer> RawRequest(std::string_view address, std::string_view method, std::string_view path,
                             std::string_view host = "");
// The "127.0.0.1:<port>" and the path of an http URL.
std::pair<std::string, std::string> SplitURL(std::string_view url);

}  // namespace veq::testing
