#include "platform/sidlookup.h"

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/machine.h"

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

struct DirectoryAccount {
  std::string sid, name;
  bool admin = false;
};

// Cloud-directory accounts known to the machine: <root>/directory-accounts.json.
std::string directoryFile() { return MachineRoot() + "/directory-accounts.json"; }

std::vector<DirectoryAccount> directoryAccounts() {
  std::vector<DirectoryAccount> out;
  auto text = ReadFile(WinPathOf(directoryFile()));
  if (!text) return out;
  auto j = jsonx::Parse(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j)
    if (e.is_object()) out.push_back({e.value("sid", ""), e.value("name", ""), e.value("admin", false)});
  return out;
}

Error noneMapped() { return Error("No mapping between account names and security IDs was done.", kErrorNoneMapped); }

}  // namespace

Result<AccountName> LookupAccountSid(std::string_view sid) {
  for (const auto& b : kBuiltins)
    if (str::EqualFold(b.sid, sid)) return AccountName{std::string(b.domain), std::string(b.name), b.use};
  for (const auto& a : Accounts())
    if (str::EqualFold(a.sid, sid)) return AccountName{a.domain, a.name, SidNameUse::User};
  for (const auto& a : directoryAccounts())
    if (str::EqualFold(a.sid, sid)) return AccountName{"AzureAD", a.name, SidNameUse::User};
  return Fail(noneMapped());
}

Result<AccountSid> LookupAccountName(std::string_view name) {
  std::string_view domain, bare = name;
  if (auto pos = name.find('\\'); pos != std::string_view::npos) {
    domain = name.substr(0, pos);
    bare = name.substr(pos + 1);
  }
  auto fits = [&](std::string_view d, std::string_view n) {
    return str::EqualFold(n, bare) && (domain.empty() || str::EqualFold(d, domain));
  };
  for (const auto& b : kBuiltins)
    if (fits(b.domain, b.name)) return AccountSid{std::string(b.sid), std::string(b.domain), std::string(b.name), b.use};
  for (const auto& a : Accounts())
    if (fits(a.domain, a.name)) return AccountSid{a.sid, a.domain, a.name, SidNameUse::User};
  for (const auto& a : directoryAccounts())
    if (fits("AzureAD", a.name)) return AccountSid{a.sid, "AzureAD", a.name, SidNameUse::User};
  return Fail(noneMapped());
}

Status AddDirectoryAccount(std::string_view name, std::string_view sid, bool admin) {
  if (!IsWellFormedSid(sid) || !sid.starts_with("S-1-12-1-"))
    return Fail("not a cloud-directory account SID: " + std::string(sid), codes::kInvalidSid);
  if (auto s = EnsureMachine(); !s) return s;
  jsonx::Json list = jsonx::Json::array();
  for (const auto& a : directoryAccounts()) {
    if (str::EqualFold(a.sid, sid)) return Fail("account " + std::string(sid) + " already exists", codes::kAlreadyExists);
    list.push_back(jsonx::Json{{"sid", a.sid}, {"name", a.name}, {"admin", a.admin}});
  }
  list.push_back(jsonx::Json{{"sid", std::string(sid)}, {"name", std::string(name)}, {"admin", admin}});
  return WriteFileAtomic(WinPathOf(directoryFile()), list.dump(1));
}

Result<std::vector<std::string>> AuthzGroupSids(std::string_view sid) {
  std::string s = str::ToUpper(sid);
  const std::string everyone(kEveryoneSid), users(kUsersSid), admins(kAdministratorsSid);
  const std::string authUsers = "S-1-5-11", interactive = "S-1-5-4";
  if (s == kLocalSystemSid) return std::vector<std::string>{everyone, authUsers, admins};
  if (s == kLocalServiceSid || s == kNetworkServiceSid)
    return std::vector<std::string>{everyone, authUsers, users};
  auto groupsOf = [&](bool admin) {
    std::vector<std::string> g{everyone, users, interactive, authUsers};
    if (admin) g.push_back(admins);
    return g;
  };
  for (const auto& a : Accounts())
    if (str::EqualFold(a.sid, s)) return groupsOf(a.admin);
  for (const auto& a : directoryAccounts())
    if (str::EqualFold(a.sid, s)) return groupsOf(a.admin);
  return Fail(noneMapped());
}

}  // namespace veq::platform
