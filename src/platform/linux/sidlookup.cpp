#include "platform/sidlookup.h"

#include "base/strings.h"
#include "platform/account.h"

namespace veq::platform {
namespace {

struct Builtin {
  std::string_view sid;
  std::string_view domain;
  std::string_view name;
  SidNameUse use;
};

constexpr Builtin kBuiltins[] = {
    {"S-1-1-0", "", "Everyone", SidNameUse::WellKnownGroup},
    {"S-1-3-0", "", "CREATOR OWNER", SidNameUse::WellKnownGroup},
    {"S-1-3-1", "", "CREATOR GROUP", SidNameUse::WellKnownGroup},
    {"S-1-3-4", "", "OWNER RIGHTS", SidNameUse::WellKnownGroup},
    {"S-1-5-4", "NT AUTHORITY", "INTERACTIVE", SidNameUse::WellKnownGroup},
    {"S-1-5-11", "NT AUTHORITY", "Authenticated Users", SidNameUse::WellKnownGroup},
    {"S-1-5-18", "NT AUTHORITY", "SYSTEM", SidNameUse::WellKnownGroup},
    {"S-1-5-19", "NT AUTHORITY", "LOCAL SERVICE", SidNameUse::WellKnownGroup},
    {"S-1-5-20", "NT AUTHORITY", "NETWORK SERVICE", SidNameUse::WellKnownGroup},
    {"S-1-5-32-544", "BUILTIN", "Administrators", SidNameUse::Alias},
    {"S-1-5-32-545", "BUILTIN", "Users", SidNameUse::Alias},
    {"S-1-5-32-546", "BUILTIN", "Guests", SidNameUse::Alias},
    {kTrustedInstallerSid, "NT SERVICE", "TrustedInstaller", SidNameUse::WellKnownGroup},
};

Error noneMapped() { return Error("No mapping between account names and security IDs was done.", kErrorNoneMapped); }

}  // namespace

Result<AccountName> LookupAccountSid(std::string_view sid) {
  for (const auto& b : kBuiltins)
    if (str::EqualFold(b.sid, sid)) return AccountName{std::string(b.domain), std::string(b.name), b.use};
  for (const auto& a : Accounts())
    if (str::EqualFold(a.sid, sid)) return AccountName{a.domain, a.name, SidNameUse::User};
  return Fail(noneMapped());
}

Result<std::vector<std::string>> AuthzGroupSids(std::string_view sid) {
  std::string s = str::ToUpper(sid);
  const std::string everyone(kEveryoneSid), users(kUsersSid), admins(kAdministratorsSid);
  const std::string authUsers = "S-1-5-11", interactive = "S-1-5-4";
  if (s == kLocalSystemSid) return std::vector<std::string>{everyone, authUsers, admins};
  if (s == kLocalServiceSid || s == kNetworkServiceSid)
    return std::vector<std::string>{everyone, authUsers, users};
  for (const auto& a : Accounts()) {
    if (str::EqualFold(a.sid, s)) {
      std::vector<std::string> g{everyone, users, interactive, authUsers};
      if (a.admin) g.push_back(admins);
      return g;
    }
  }
  return Fail(noneMapped());
}

}  // namespace veq::platform
