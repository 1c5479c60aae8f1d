/*
 * Turns a host name into the addresses a send connects to, asking the lookup first and falling
 * back to remembered addresses when it gives none. Refresh fills the map ahead of time, Addresses
 * reads and updates it during a dial, and Resolve puts the result into the client's entry format.
 * Map keys are always lower case, while the lookup gets the name as the caller spelled it. The
 * lock is taken only after a lookup has returned, so a slow one doesn't hold up other callers.
 */
#include "notify/dial.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/dnsclient.h"

namespace veq::notify {

namespace {

std::string_view bare(std::string_view host) {
  // The size test comes first because front and back need a non-empty view; "[::1]" gives "::1",
  // and "[::1" stays as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool IsLiteral(std::string_view host) { return platform::IpAddr::Parse(bare(host)).has_value(); }

DialCache::DialCache(AddressMap known, Lookup lookup) : lookup_(std::move(lookup)) {
  if (!lookup_) lookup_ = [](std::string_view host, std::chrono::milliseconds limit) {
    return platform::LookupHost(host, limit);
  };
  for (auto& [host, addrs] : known) known_[str::ToLower(host)] = std::move(addrs);
}

std::chrono::milliseconds DialCache::within(const platform::HttpContext& ctx, std::chrono::milliseconds limit) const {
  if (ctx.Deadline == std::chrono::steady_clock::time_point::max()) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline - std::chrono::steady_clock::now());
  // A deadline already passed still leaves 1 ms, never zero or less: with a 2000 ms limit, 500 ms
  // left gives 500 and -30 gives 1.
  return std::clamp(left, std::chrono::milliseconds(1), limit);
}

void DialCache::Refresh(const platform::HttpContext& ctx, const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    // Stop is seen between names only; a lookup already running ends by its own limit.
    if (ctx.Stop.stop_requested()) return;
    if (host.empty() || IsLiteral(host)) continue;
    auto got = lookup_(host, within(ctx, kRefreshLookupLimit));
    if (!got || got->empty()) continue;
    std::vector<std::string> addrs;
    for (const auto& a : *got) addrs.push_back(a.String());
    std::lock_guard lock(mu_);
    known_[str::ToLower(host)] = std::move(addrs);
  }
}

AddressMap DialCache::Snapshot() const {
  std::lock_guard lock(mu_);
  return known_;
}

Result<std::vector<std::string>> DialCache::Addresses(const platform::HttpContext& ctx, std::string_view host) {
  if (IsLiteral(host)) return std::vector<std::string>{std::string(bare(host))};
  const std::string key = str::ToLower(host);
  auto got = lookup_(host, within(ctx, kDialLookupLimit));
  if (got && !got->empty()) {
    std::vector<std::string> addrs;
    for (const auto& a : *got) addrs.push_back(a.String());
    std::lock_guard lock(mu_);
    known_[key] = addrs;
    return addrs;
  }
  std::string why = got ? "no address" : got.error().message();
  std::lock_guard lock(mu_);
  // An entry with an empty list counts as no entry, so a success always carries at least one
  // address.
  if (auto it = known_.find(key); it != known_.end() && !it->second.empty()) return it->second;
  return Fail(fmt::format("resolve {}: {} (and no cached address)", host, why));
}

Result<std::optional<std::string>> DialCache::Resolve(const platform::HttpContext& ctx, std::string_view host,
                                                      int port) {
  if (IsLiteral(host)) return std::optional<std::string>();
  auto addrs = Addresses(ctx, host);
  if (!addrs) return Fail(addrs.error());
  std::string entry = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    const auto& a = (*addrs)[i];
    if (i > 0) entry += ",";
    // Colons separate the entry's fields, so an IPv6 address needs brackets.
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return std::optional<std::string>(std::move(entry));
}

}  // namespace veq::notify
