// Canary tokens: asks the canary-token service for a token whose use, anywhere, e-mails the person.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/secrets.h"
#include "platform/http.h"

namespace veq::canary {

// The service's site (manage links start with it) and the host name that begins error texts.
inline constexpr std::string_view kSite = "https://canarytokens.org";
inline constexpr std::string_view kHost = "canarytokens.org";

// The service's API base: the site and its fixed API path.
inline constexpr std::string_view kAPIBase = "https://canarytokens.org/d3aece8093b71007b5ccfedad91ebb11";

// Where the service is and whom the client trusts; the defaults are the product's. Tests point it
// at a server of their own.
struct Service {
  std::string apiBase{kAPIBase};
  platform::HttpTrust trust{};
};

// Asks the service for one new token of the kind ("aws_keys" or "web") that alerts the address,
// with the memo in its alerts; the bait ID is recorded in the result. The context bounds the whole
// exchange, within the client's own 30 s. The token's values are secrets: nothing here logs them.
Result<config::CanaryToken> Create(const platform::HttpContext& ctx, std::string_view kind, std::string_view email,
                                   std::string_view memo, std::string_view baitID, const Service& service = {});

}  // namespace veq::canary
