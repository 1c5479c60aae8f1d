/*
 * Answers three questions about accounts on the Linux model: the name of a SID, the SID of a name,
 * and the groups a SID belongs to. The two name lookups search the constant table, then the
 * machine's accounts, then the directory accounts of a JSON file, and the first match wins. That
 * file is parsed again for each question, with nothing cached, so an account that
 * AddDirectoryAccount has written is found by the next lookup. Group lists are not stored but
 * derived from the SID and the account's admin flag.
 */
#include "platform/sidlookup.h"

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

struct Builtin {
  Sid sid;
  std::string_view domain;
  std::string_view name;
  SidNameUse use;
};

// An empty domain is part of the answer: "Everyone" has none, so a name given with a domain does
// not match that row.
constexpr Builtin kBuiltins[] = {
    {Sid::WellKnown("S-1-1-0"), "", "Everyone", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-3-0"), "", "CREATOR OWNER", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-3-1"), "", "CREATOR GROUP", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-3-4"), "", "OWNER RIGHTS", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-5-4"), "NT AUTHORITY", "INTERACTIVE", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-5-11"), "NT AUTHORITY", "Authenticated Users", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-5-18"), "NT AUTHORITY", "SYSTEM", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-5-19"), "NT AUTHORITY", "LOCAL SERVICE", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-5-20"), "NT AUTHORITY", "NETWORK SERVICE", SidNameUse::WellKnownGroup},
    {Sid::WellKnown("S-1-5-32-544"), "BUILTIN", "Administrators", SidNameUse::Alias},
    {Sid::WellKnown("S-1-5-32-545"), "BUILTIN", "Users", SidNameUse::Alias},
    {Sid::WellKnown("S-1-5-32-546"), "BUILTIN", "Guests", SidNameUse::Alias},
    {kTrustedInstallerSid, "NT SERVICE", "TrustedInstaller", SidNameUse::WellKnownGroup},
};

struct DirectoryAccount {
  Sid sid;
  std::string name;
  bool admin = false;
};

// Cloud-directory accounts known to the machine: <root>/directory-accounts.json.
std::string directoryFile() { return MachineRoot() + "/directory-accounts.json"; }

// A missing, unreadable or malformed file gives an empty list, so the lookups end in "none mapped"
// and not in a read error.
std::vector<DirectoryAccount> directoryAccounts() {
  std::vector<DirectoryAccount> out;
  auto text = ReadFile(WinPathOf(directoryFile()));
  if (!text) return out;
  auto j = jsonx::Parse(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    auto sid = Sid::Parse(e.value("sid", ""));
    if (!sid) continue;  // as an entry that is not an object
    out.push_back({*sid, e.value("name", ""), e.value("admin", false)});
  }
  return out;
}

Error noneMapped() { return Error("No mapping between account names and security IDs was done.", kErrorNoneMapped); }

}  // namespace

Result<AccountName> LookupAccountSid(const Sid& sid) {
  for (const auto& b : kBuiltins)
    if (b.sid == sid) return AccountName{std::string(b.domain), std::string(b.name), b.use};
  for (const auto& a : Accounts())
    if (a.sid == sid) return AccountName{a.domain, a.name, SidNameUse::User};
  for (const auto& a : directoryAccounts())
    if (a.sid == sid) return AccountName{"AzureAD", a.name, SidNameUse::User};
  return Fail(noneMapped());
}

// Splits at the first backslash: "BUILTIN\Users" gives domain "BUILTIN" and bare name "Users".
// Without a backslash the whole text is the bare name and the domain stays empty.
Result<AccountSid> LookupAccountName(std::string_view name) {
  std::string_view domain, bare = name;
  if (auto pos = name.find('\\'); pos != std::string_view::npos) {
    domain = name.substr(0, pos);
    bare = name.substr(pos + 1);
  }
  // An empty domain matches any domain, and case is ignored, so "users" finds the same row as
  // "BUILTIN\Users".
  auto fits = [&](std::string_view d, std::string_view n) {
    return str::EqualFold(n, bare) && (domain.empty() || str::EqualFold(d, domain));
  };
  // A bare name shared by a built-in and an account resolves to the built-in; the account is then
  // reached only with its domain in front.
  for (const auto& b : kBuiltins)
    if (fits(b.domain, b.name)) return AccountSid{b.sid, std::string(b.domain), std::string(b.name), b.use};
  for (const auto& a : Accounts())
    if (fits(a.domain, a.name)) return AccountSid{a.sid, a.domain, a.name, SidNameUse::User};
  for (const auto& a : directoryAccounts())
    if (fits("AzureAD", a.name)) return AccountSid{a.sid, "AzureAD", a.name, SidNameUse::User};
  return Fail(noneMapped());
}

// The file is rewritten whole: the known accounts are copied to a new list, the new one is
// appended, and a SID already present ends the call before anything is written.
Status AddDirectoryAccount(std::string_view name, const Sid& sid, bool admin) {
  if (!sid.view().starts_with("S-1-12-1-"))
    return Fail("not a cloud-directory account SID: " + sid.str(), codes::kInvalidSid);
  if (auto s = EnsureMachine(); !s) return s;
  jsonx::Json list = jsonx::Json::array();
  for (const auto& a : directoryAccounts()) {
    if (a.sid == sid) return Fail("account " + sid.str() + " already exists", codes::kAlreadyExists);
    list.push_back(jsonx::Json{{"sid", a.sid.str()}, {"name", a.name}, {"admin", a.admin}});
  }
  list.push_back(jsonx::Json{{"sid", sid.str()}, {"name", std::string(name)}, {"admin", admin}});
  return WriteFileAtomic(WinPathOf(directoryFile()), list.dump(1));
}

// The table of built-ins is not consulted here, so a SID that only it knows, such as the
// Administrators group, gets the "none mapped" error.
Result<std::vector<Sid>> AuthzGroupSids(const Sid& sid) {
  constexpr Sid authUsers = Sid::WellKnown("S-1-5-11"), interactive = Sid::WellKnown("S-1-5-4");
  if (sid == kLocalSystemSid) return std::vector<Sid>{kEveryoneSid, authUsers, kAdministratorsSid};
  if (sid == kLocalServiceSid || sid == kNetworkServiceSid)
    return std::vector<Sid>{kEveryoneSid, authUsers, kUsersSid};
  // An ordinary account gets four groups, an admin the same four with Administrators added as the
  // fifth.
  auto groupsOf = [&](bool admin) {
    std::vector<Sid> g{kEveryoneSid, kUsersSid, interactive, authUsers};
    if (admin) g.push_back(kAdministratorsSid);
    return g;
  };
  for (const auto& a : Accounts())
    if (a.sid == sid) return groupsOf(a.admin);
  for (const auto& a : directoryAccounts())
    if (a.sid == sid) return groupsOf(a.admin);
  return Fail(noneMapped());
}

}  // namespace veq::platform
