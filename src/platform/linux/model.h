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

// ---- jobs ----

// Which freezing the jobs of this machine use: "cgroup2" or "signals".
std::string JobFreezerKind();

// ---- signatures, event log and shadow copies ----

// Number of WinVerifyTrust verifications run in this process (tests count them).
std::uint64_t TrustVerificationsForTests();
// Returns once the object-access source of this process has taken in every file access made
// before the call (at once when none runs).
void DrainObjectAccessSourceForTests();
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
