// Accounts by SID as LookupAccountSid and the Authz functions answer (name, kind of account,
// groups). Linux stand-in: the account model of account.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sid.h"

namespace veq::platform {

enum class SidNameUse : std::uint32_t {
  User = 1,
  Group = 2,
  Domain = 3,
  Alias = 4,
  WellKnownGroup = 5,
  DeletedAccount = 6,
  Invalid = 7,
  Unknown = 8,
  Computer = 9,
  Label = 10,
};

inline constexpr ErrorCode kErrorNoneMapped = 1332;
inline constexpr Sid kTrustedInstallerSid =
    Sid::WellKnown("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");

struct AccountName {
  std::string domain;  // "" for accounts without one (Everyone)
  std::string name;
  SidNameUse use = SidNameUse::Unknown;
};

// ERROR_NONE_MAPPED for a SID no account has (a deleted one, say).
Result<AccountName> LookupAccountSid(const Sid& sid);

// LookupAccountName on the local system: a bare name or "DOMAIN\\name", ignoring case.
// ERROR_NONE_MAPPED when no account has it.
struct AccountSid {
  Sid sid;
  std::string domain;
  std::string name;
  SidNameUse use = SidNameUse::Unknown;
};
Result<AccountSid> LookupAccountName(std::string_view name);

// Machine image support (tests and demos): an account of a cloud directory that has signed in
// on this machine ("AzureAD\\<name>", a SID "S-1-12-1-..."), a local administrator or not.
Status AddDirectoryAccount(std::string_view name, const Sid& sid, bool admin);

// The group SIDs an access check for the account would see (AuthzInitializeContextFromSid and
// AuthzGetInformationFromContext with AuthzContextInfoGroupsSids); ERROR_NONE_MAPPED for an
// unknown account.
Result<std::vector<Sid>> AuthzGroupSids(const Sid& sid);

}  // namespace veq::platform
