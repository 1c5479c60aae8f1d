/*
 * Models the privileges of a Windows token with a fixed table of names and numeric ids plus a set
 * of enabled ids kept in the current machine's state. A caller turns a name into an id, then asks
 * for that id to be enabled; a later query by name reports whether it is on. Holding a privilege
 * is worked out afresh from the current token on each call, while the enabled set is shared
 * machine state guarded by its mutex.
 */
#include "platform/privilege.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/linux/machine_state.h"

namespace veq::platform {
namespace {

struct Privilege {
  std::string_view name;
  std::uint64_t luid;
  bool standard;  // held also by a token that is not elevated
};

// The privilege names and their locally unique ids as Windows numbers them.
constexpr Privilege kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2, false},         {"SeAssignPrimaryTokenPrivilege", 3, false},
    {"SeLockMemoryPrivilege", 4, false},          {"SeIncreaseQuotaPrivilege", 5, false},
    {"SeMachineAccountPrivilege", 6, false},      {"SeTcbPrivilege", 7, false},
    {"SeSecurityPrivilege", 8, false},            {"SeTakeOwnershipPrivilege", 9, false},
    {"SeLoadDriverPrivilege", 10, false},         {"SeSystemProfilePrivilege", 11, false},
    {"SeSystemtimePrivilege", 12, false},         {"SeProfileSingleProcessPrivilege", 13, false},
    {"SeIncreaseBasePriorityPrivilege", 14, false}, {"SeCreatePagefilePrivilege", 15, false},
    {"SeCreatePermanentPrivilege", 16, false},    {"SeBackupPrivilege", 17, false},
    {"SeRestorePrivilege", 18, false},            {"SeShutdownPrivilege", 19, true},
    {"SeDebugPrivilege", 20, false},              {"SeAuditPrivilege", 21, false},
    {"SeSystemEnvironmentPrivilege", 22, false},  {"SeChangeNotifyPrivilege", 23, true},
    {"SeRemoteShutdownPrivilege", 24, false},     {"SeUndockPrivilege", 25, true},
    {"SeSyncAgentPrivilege", 26, false},          {"SeEnableDelegationPrivilege", 27, false},
    {"SeManageVolumePrivilege", 28, false},       {"SeImpersonatePrivilege", 29, false},
    {"SeCreateGlobalPrivilege", 30, false},       {"SeTrustedCredManAccessPrivilege", 31, false},
    {"SeRelabelPrivilege", 32, false},            {"SeIncreaseWorkingSetPrivilege", 33, true},
    {"SeTimeZonePrivilege", 34, true},            {"SeCreateSymbolicLinkPrivilege", 35, false},
    {"SeDelegateSessionUserImpersonatePrivilege", 36, false},
};

constexpr std::uint64_t kChangeNotify = 23;

// Ties the id in the table above to the machine state's own constant, so that a change to just one
// of them stops the build.
static_assert(kChangeNotify == linux_impl::Machine::Privileges::kOnInEveryToken);

const Privilege* byLuid(std::uint64_t luid) {
  for (const auto& p : kPrivileges)
    if (p.luid == luid) return &p;
  return nullptr;
}

// A standard privilege needs no look at the token: id 19 is held without elevation, id 20 only
// with it.
bool held(const Privilege& p) { return p.standard || CurrentToken().elevated; }

}  // namespace

// Names match without regard to case, and the id returned is the one the other functions search
// the table by.
Result<std::uint64_t> LookupPrivilegeValue(std::string_view name) {
  for (const auto& p : kPrivileges)
    if (str::EqualFold(p.name, name)) return p.luid;
  return Fail("A specified privilege does not exist.", kErrorNoSuchPrivilege);
}

Result<bool> AdjustTokenPrivilege(std::uint64_t luid) {
  const Privilege* p = byLuid(luid);
  if (!p) return Fail("A specified privilege does not exist.", kErrorNoSuchPrivilege);
  // Known but not held is a plain false, not an error; the enabled set stays as it was.
  if (!held(*p)) return false;
  auto machine = linux_impl::CurrentMachine();
  std::lock_guard lock(machine->privileges.mu);
  machine->privileges.enabled.insert(luid);
  return true;
}

bool PrivilegeEnabled(std::string_view name) {
  auto luid = LookupPrivilegeValue(name);
  if (!luid) return false;
  const Privilege* p = byLuid(*luid);
  // Checked again although enabling did so: the set isn't kept per token, so an id in it may have
  // been enabled under an elevated token that is no longer the current one.
  if (!p || !held(*p)) return false;
  auto machine = linux_impl::CurrentMachine();
  std::lock_guard lock(machine->privileges.mu);
  return machine->privileges.enabled.contains(*luid);
}

}  // namespace veq::platform
