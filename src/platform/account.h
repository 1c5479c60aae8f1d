// Accounts, SIDs, profiles, sessions and the process token.
// Linux stand-in: uid 0 is the local system account (S-1-5-18, session 0); other accounts come
// from the machine's account list (built from the host's people at first use, and extended by
// tests), each with a user SID under the machine's domain SID and an interactive session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sid.h"

namespace veq::platform {

inline constexpr Sid kLocalSystemSid = Sid::WellKnown("S-1-5-18");
inline constexpr Sid kLocalServiceSid = Sid::WellKnown("S-1-5-19");
inline constexpr Sid kNetworkServiceSid = Sid::WellKnown("S-1-5-20");
inline constexpr Sid kAdministratorsSid = Sid::WellKnown("S-1-5-32-544");
inline constexpr Sid kUsersSid = Sid::WellKnown("S-1-5-32-545");
inline constexpr Sid kEveryoneSid = Sid::WellKnown("S-1-1-0");

struct Account {
  Sid sid;
  std::string name;
  std::string domain;   // the computer name, or "NT AUTHORITY" for built-in accounts
  bool admin = false;   // member of the Administrators group
  std::string profile;  // profile folder, e.g. "C:\\Users\\alex" ("" for built-in accounts)
  std::uint32_t session = 0;
};

// The machine's domain SID, the prefix of its people's SIDs: "S-1-5-21-a-b-c".
Sid MachineSid();
Result<Account> LookupSid(const Sid& sid);
Result<Account> LookupName(std::string_view name);  // name or DOMAIN\name, ignoring case
std::vector<Account> Accounts();                    // people, not built-in accounts (stand-in: in uid order)

// Known folders of the calling user (SHGetKnownFolderPath with no token and KF_FLAG_DONT_VERIFY).
// Linux stand-in: the profile folder from the machine's profile list for the token's SID; the
// others from the user's "User Shell Folders" key (USERPROFILE, SystemDrive and SystemRoot
// expanded), else the profile's default subfolder. kFileNotFound when the user has no profile.
enum class KnownFolder { Profile, Desktop, Documents, Downloads, LocalAppData, RoamingAppData };
Result<std::string> SHGetKnownFolderPath(KnownFolder id);

// WTSQuerySessionInformation on this server. Linux stand-in: every person of the account list
// is signed in to their own session; session 0 and a session nobody has give empty texts.
enum class WtsInfoClass : std::uint32_t { UserName = 5, DomainName = 7 };
Result<std::string> WTSQuerySessionInformation(std::uint32_t session, WtsInfoClass what);

// Integrity levels as Windows numbers them.
inline constexpr std::uint32_t kIntegrityLow = 0x1000;
inline constexpr std::uint32_t kIntegrityMedium = 0x2000;
inline constexpr std::uint32_t kIntegrityHigh = 0x3000;
inline constexpr std::uint32_t kIntegritySystem = 0x4000;

struct Token {
  Sid userSid;
  bool elevated = false;
  bool localSystem = false;
  std::uint32_t integrity = kIntegrityMedium;
  std::uint32_t session = 0;
};

// The token of this process (Linux stand-in: of its effective uid, see platform/linux/model.h;
// euid 0 is elevated, system integrity, the local system account).
Token CurrentToken();

}  // namespace veq::platform
