// The addresses phone alerts connect to, remembered so that a send still gets out when name
// lookups fail (an isolated PC, a filtered or broken DNS). A dial looks the host up live for a
// short while and falls back to the last addresses it got; the chosen addresses go to the HTTP
// client as the host's fixed addresses, so TLS still checks the certificate against the name.
//
//   auto dial = std::make_shared<notify::DialCache>(state.DialCache);
//   dial->Refresh(ctx, sender.Hosts());
//   auto fixed = dial->Resolve(ctx, "ntfy.sh", 443);  // "ntfy.sh:443:1.2.3.4,..."
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http.h"
#include "platform/net.h"

namespace veq::notify {

using AddressMap = std::map<std::string, std::vector<std::string>>;
// A timed name lookup; the system's by default.
using Lookup = std::function<Result<std::vector<platform::IpAddr>>(std::string_view host, std::chrono::milliseconds limit)>;

inline constexpr std::chrono::seconds kDialLookupLimit{2};
inline constexpr std::chrono::seconds kRefreshLookupLimit{5};

class DialCache {
 public:
  explicit DialCache(AddressMap known = {}, Lookup lookup = {});

  // Looks each name up again, one after another; a failed or empty answer keeps the old entry.
  void Refresh(const platform::HttpContext& ctx, const std::vector<std::string>& hosts);
  AddressMap Snapshot() const;
  // The addresses to try for the host, in order: a live answer (which replaces the entry), else
  // the cached one. An address literal is its own answer and touches neither.
  Result<std::vector<std::string>> Addresses(const platform::HttpContext& ctx, std::string_view host);
  // The fixed-address entry for the HTTP client, "host:port:addr,[v6addr]"; none for a literal.
  Result<std::optional<std::string>> Resolve(const platform::HttpContext& ctx, std::string_view host, int port);

 private:
  std::chrono::milliseconds within(const platform::HttpContext& ctx, std::chrono::milliseconds limit) const;
  Lookup lookup_;
  mutable std::mutex mu_;  // guards known_ only: never held over a lookup
  AddressMap known_;
};

// The host of "host", "[v6]" or "host:port" without brackets; a literal when it parses as one.
bool IsLiteral(std::string_view host);

}  // namespace veq::notify
