// Controls of the Linux machine model, for tests, demos and the Linux implementation itself: what
// a Windows machine has no call for. Portable code never includes this header.
//   OverrideCurrentTokenForTests(TokenOfUid(1000));  // act as the person of uid 1000
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/account.h"
#include "platform/etw.h"
#include "platform/shadow.h"

namespace veq::platform {

// ---- accounts: each person of the model is a Linux uid ----

// A person's account with the uid behind it.
struct ModelAccount : Account {
  std::uint32_t uid = 0;
};

// uid 0 is the local system account; any other is the machine's domain SID + "-" + uid.
Sid SidOfUid(std::uint32_t uid);
// The uid behind a person's SID (nullopt for built-in accounts and SIDs of nobody in the list).
std::optional<std::uint32_t> UidOfSid(const Sid& sid);
// The people of the account list with their uids, in uid order.
std::vector<ModelAccount> ModelAccounts();
// Machine image support (tests and demos): adds a person with a profile folder and its registry
// entries; uid must not be 0.
Result<ModelAccount> AddAccount(std::string_view name, std::uint32_t uid, bool admin);

// ---- the process token ----

// The token of the account that owns a uid (what a process of that uid would carry).
Token TokenOfUid(std::uint32_t uid);
// This process pretends to run under another token until nullopt restores the real one. The
// pretence belongs to the current machine (machine_state.h): it ends with a test's own machine.
void OverrideCurrentTokenForTests(std::optional<Token> token);

// Every audit-policy write made on this machine root, oldest first: the GUID as given and the
// value written.
struct AuditPolicyWrite {
  std::string guid;
  std::uint32_t value = 0;
  friend bool operator==(const AuditPolicyWrite&, const AuditPolicyWrite&) = default;
};
std::vector<AuditPolicyWrite> AuditPolicyWrites();

// ---- a restart of the machine ----

// What Windows keeps in memory only is gone: the registry's volatile keys.
Status RestartMachineForTests();

// ---- network adapters: the IP Helper model, <root>/net/adapters.json ----

// One adapter as the model file holds it. Addresses are text ("192.0.2.10", "fe80::1").
struct ModelAdapter {
  std::string Name;  // the adapter's GUID text
  std::string FriendlyName;
  std::string Description;
  std::uint32_t Type = 6;  // IF_TYPE_ETHERNET_CSMACD; 24 is the software loopback
  bool Up = true;          // operational status
  bool Enabled = true;     // a disabled adapter is not listed at all
  std::uint32_t Index = 0;
  std::uint32_t Ipv6Index = 0;
  std::uint32_t Ipv4Metric = 0;
  std::uint32_t Ipv6Metric = 0;
  std::vector<std::string> Addresses;
  std::vector<std::string> DnsServers;
  std::vector<std::string> Gateways;
  std::string DnsSuffix;
  std::vector<std::string> DnsSuffixSearch;
};
struct AdapterModel {
  std::vector<ModelAdapter> Adapters;
  // The answer to a best-route question; 0: the up adapter with a gateway of the address's
  // family and the lowest metric.
  std::uint32_t BestInterface = 0;
};
// The model; without its file, one adapter "Ethernet" carrying the host's own DNS servers and
// search list (/etc/resolv.conf), so a machine root lets lookups out as its host does.
Result<AdapterModel> LoadAdapterModel();
Status SaveAdapterModel(const AdapterModel& m);

// ---- the DNS client ----

// What was asked of the DNS client on this machine root, oldest first: "flush" (the resolver
// cache) and "policy machine force" (a forced machine policy refresh; "user" and no "force"
// for the other forms).
std::vector<std::string> DnsClientEvents();
// The controls sent to a built-in system service of the model ("Dnscache"), oldest first.
std::vector<std::uint32_t> SystemServiceControls(std::string_view name);

// ---- trusted root certificates ----

// Adds the PEM certificates to the machine's trusted roots, which HTTPS trusts beside the
// system's own (<root>/trust/roots.pem).
Status AddTrustedRootForTests(std::string_view pem);

// ---- jobs ----

// Which freezing the jobs of this machine use: "cgroup2" or "signals".
std::string JobFreezerKind();

// ---- filtering platform ----

// The nftables table that the filtering-platform model put in force in the calling thread's
// network namespace, as nftables lists it; "" when there is none.
std::string WfpTableForTests();

// ---- signatures, event log and shadow copies ----

// Number of WinVerifyTrust verifications run in this process (tests count them).
std::uint64_t TrustVerificationsForTests();
// Returns once the object-access source of this process has taken in every file access made
// before the call (at once when none runs).
void DrainObjectAccessSourceForTests();
// While err is not 0, every fanotify group this process asks for (oplocks, the object-access
// source) fails with that errno, as when the kernel's per-user limit of groups is reached.
void FailFanotifyGroupsForTests(int err);
// Every folder-change reader open in this process loses the changes it holds: its next read
// returns 0, as when the change buffer overflowed.
void LoseDirChangesForTests();
// Machine image support (tests and demos): enters a copy of the drive's volume (given by its root,
// "C:\") with the next device number and makes its (empty) snapshot folder.
Result<ShadowCopy> AddShadowCopyForTests(std::string_view volume);

// ---- Defender's preferences (platform/wmi.h) ----

struct DefenderPreferences {
  std::vector<std::string> ExclusionPath, ExclusionProcess, ExclusionExtension, ExclusionIpAddress;
  // Protection switches by preference name ("DisableRealtimeMonitoring", ...); absent is false.
  std::vector<std::string> Disabled;
  std::uint8_t MAPSReporting = 2;
  bool TamperProtection = false;
  friend bool operator==(const DefenderPreferences&, const DefenderPreferences&) = default;
};
Result<DefenderPreferences> DefenderPreferencesForTests();
Status SetDefenderPreferencesForTests(const DefenderPreferences& p);
// Faults the preference class shows to every process of this machine root until cleared: a
// method without in-parameters, a nonzero return value, calls that hang until the fault goes.
struct WmiFaults {
  bool NoInParameters = false;
  std::uint32_t ReturnValue = 0;
  bool Hang = false;
};
Status SetWmiFaultsForTests(const WmiFaults& f);

// ---- event tracing: the model providers' feeds ----

// One event of a model provider (every provider but Kernel-Process and Kernel-Network), as a test
// or a model writes it: the header's fields and the user data in the provider's own layout.
struct TraceFeedEvent {
  std::uint16_t ID = 0;
  std::uint8_t Version = 0;
  std::uint8_t Level = 4;
  std::uint64_t Keyword = 0;
  std::uint32_t ProcessID = 0;
  std::uint32_t ThreadID = 0;
  std::int64_t TimeStamp = 0;  // FILETIME ticks; 0: now
  std::string Data;
};
// Appends the event to the provider's feed; sessions that enabled the provider read it.
Status WriteTraceFeedEvent(const Guid& provider, const TraceFeedEvent& e);
// Appends raw bytes to the provider's feed (tests of damaged feeds).
Status WriteTraceFeedBytes(const Guid& provider, std::string_view bytes);

}  // namespace veq::platform
