// Controls of the Linux machine model, for tests, demos and the Linux implementation itself: what
// a Windows machine has no call for. Portable code never includes this header.
//   OverrideCurrentTokenForTests(TokenOfUid(1000));  // act as the person of uid 1000
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/account.h"

namespace veq::platform {

// This process pretends to run under another token until nullopt restores the real one.
void OverrideCurrentTokenForTests(std::optional<Token> token);

// Every audit-policy write made on this machine root, oldest first: the GUID as given and the
// value written.
struct AuditPolicyWrite {
  std::string guid;
  std::uint32_t value = 0;
  friend bool operator==(const AuditPolicyWrite&, const AuditPolicyWrite&) = default;
};
std::vector<AuditPolicyWrite> AuditPolicyWrites();

}  // namespace veq::platform
