// The never-block guard: services the filter never blocks whatever a list says (system updates
// and sign-in, certificate checks, time, connectivity checks, this system's own hosts, the list
// mirrors, the phone-alert servers), and the cleaning of a site name a person types.
//
//   if (auto hit = razariraz::Guard().Protected("ctldl.windowsupdate.com")) { /* *hit names the entry */ }
#pragma once

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::razariraz {

// The name equals the entry or lies under it ("." + entry at its end).
bool Under(std::string_view name, std::string_view entry);

class NeverBlock {
 public:
  // The never-block entry that covers the name (the fixed list first, in its order, then the
  // extra hosts); none when the name is not protected. Names are compared byte for byte.
  std::optional<std::string> Protected(std::string_view name) const;
  // Replaces the extra hosts: each text a host, a host and port, or a web address; addresses,
  // single labels and repeats are dropped. An empty list clears them.
  void Protect(const std::vector<std::string>& texts);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> extra_;
  std::atomic<bool> hasExtra_{false};  // lets the lookup skip the lock while there are none
};

// The process's guard, which the service feeds with the phone-alert hosts.
NeverBlock& Guard();

// The fixed never-block names, in order.
const std::vector<std::string_view>& neverBlockNames();

// The host a text names, or "" when it names none that could be listed.
std::string hostOf(std::string_view text);

// A typed site as the allow list keeps it ("https://www.example.com:8443/a?b" gives
// "www.example.com"); an error quoting the cleaned text when it isn't a site's name.
Result<std::string> ParseSite(std::string_view text);

}  // namespace veq::razariraz
