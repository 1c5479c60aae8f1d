// Security descriptors as Windows shapes them: owner, group, discretionary and system access
// lists of access-control entries, and the control bits; converted from and to SDDL text, and the
// inheritance rules by which a child's inherited entries are worked out from its parent's.
// Pure data and rules: no system calls here (secinfo.h reads and writes them on objects).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sid.h"

namespace veq::platform {

// Entry types.
inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kAccessDeniedAceType = 1;
inline constexpr std::uint8_t kSystemAuditAceType = 2;
inline constexpr std::uint8_t kSystemAlarmAceType = 3;

// Entry flags.
inline constexpr std::uint8_t kObjectInheritAce = 0x1;       // OI
inline constexpr std::uint8_t kContainerInheritAce = 0x2;    // CI
inline constexpr std::uint8_t kNoPropagateInheritAce = 0x4;  // NP
inline constexpr std::uint8_t kInheritOnlyAce = 0x8;         // IO
inline constexpr std::uint8_t kInheritedAce = 0x10;          // ID
inline constexpr std::uint8_t kInheritanceFlags = 0xF;
inline constexpr std::uint8_t kSuccessfulAccessAceFlag = 0x40;  // SA
inline constexpr std::uint8_t kFailedAccessAceFlag = 0x80;      // FA

// Descriptor control bits.
inline constexpr std::uint16_t kSeDaclPresent = 0x0004;
inline constexpr std::uint16_t kSeSaclPresent = 0x0010;
inline constexpr std::uint16_t kSeDaclAutoInheritReq = 0x0100;
inline constexpr std::uint16_t kSeSaclAutoInheritReq = 0x0200;
inline constexpr std::uint16_t kSeDaclAutoInherited = 0x0400;
inline constexpr std::uint16_t kSeSaclAutoInherited = 0x0800;
inline constexpr std::uint16_t kSeDaclProtected = 0x1000;
inline constexpr std::uint16_t kSeSaclProtected = 0x2000;

// Access rights of security descriptors and audit entries (ntfile.h holds those of opens).
namespace rights {
inline constexpr std::uint32_t kFileReadData = 0x1;
inline constexpr std::uint32_t kFileWriteData = 0x2;
inline constexpr std::uint32_t kFileAppendData = 0x4;
inline constexpr std::uint32_t kFileExecute = 0x20;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kSynchronize = 0x100000;
inline constexpr std::uint32_t kAccessSystemSecurity = 0x1000000;
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kKeySetValue = 0x2;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x8;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
}  // namespace rights

struct Ace {
  std::uint8_t type = kAccessAllowedAceType;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  Sid sid;  // the trustee

  friend bool operator==(const Ace&, const Ace&) = default;
};

// An access list. An absent list (std::nullopt where one is held) differs from an empty one:
// an absent DACL grants everything, an empty one nothing.
struct Acl {
  std::vector<Ace> aces;
  friend bool operator==(const Acl&, const Acl&) = default;
};

struct SecurityDescriptor {
  Sid owner;  // empty when not set
  Sid group;
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;
  std::uint16_t control = 0;  // protection and auto-inherit bits; "present" bits follow dacl/sacl

  bool DaclProtected() const { return (control & kSeDaclProtected) != 0; }
  bool SaclProtected() const { return (control & kSeSaclProtected) != 0; }
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// SDDL: "O:", "G:", "D:" and "S:" parts; list flags P, AI, AR; entry types A, D, AU, AL; entry
// flags OI CI NP IO ID SA FA; rights as hexadecimal or decimal numbers or the file, registry and
// generic aliases (FA, FR, FW, FX, KA, KR, KW, KX, GA, GR, GW, GX, RC, SD, WD, WO); SIDs as
// "S-1-..." or the two-letter aliases of well-known accounts (WD, BA, BU, SY, LS, NS, OW, CO, CG,
// AU, IU, AN, ...). Anything else is ERROR_INVALID_PARAMETER, as the conversion would answer.
Result<SecurityDescriptor> ParseSddl(std::string_view sddl);
// The inverse, in Windows' own order and spelling: parts O, G, D, S; SIDs by alias where one
// exists; rights by alias when one fits exactly, else "0x" and lower-case hexadecimal.
std::string FormatSddl(const SecurityDescriptor& sd);
// The SID a two-letter alias stands for, or none when it is not one.
std::optional<Sid> SidOfAlias(std::string_view alias);

inline constexpr Sid kCreatorOwnerSid = Sid::WellKnown("S-1-3-0");
inline constexpr Sid kCreatorGroupSid = Sid::WellKnown("S-1-3-1");

// The entries a child inherits from its parent's list: each inheritable entry of the parent as
// it lands on the child (a file, or a folder or key when `container`), marked inherited (ID),
// with NP ending propagation, IO set on copies that only pass on, and CREATOR OWNER / CREATOR
// GROUP replaced by the child's owner and group where the entry takes effect.
std::vector<Ace> InheritedAces(const Acl& parent, bool container, const Sid& owner, const Sid& group);

// A list made of the explicit entries of `own` (those without ID) followed by `inherited` (the
// caller passes none for a protected list).
Acl MergeInherited(const Acl& own, const std::vector<Ace>& inherited);

}  // namespace veq::platform
