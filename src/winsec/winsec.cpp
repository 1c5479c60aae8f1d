/*
 * Wraps privileges, the process token, bait-file audit entries, the audit policy and audit rules.
 * Operations on a SACL or the policy first enable SeSecurityPrivilege, either here or through
 * detail::ReadSacl. Bait entries are written through an open file handle and replace the file's
 * whole list, whereas AuditRule merges into or removes from a named object's list through the
 * detail helpers. Policy changes read the current bits first, so that a setting can be extended or
 * narrowed.
 */
#include "winsec/winsec.h"

#include <fmt/format.h>

#include "platform/account.h"
#include "platform/audit.h"
#include "platform/privilege.h"
#include "platform/secinfo.h"
#include "platform/sidlookup.h"
#include "winsec/entries.h"

namespace veq::winsec {

using platform::Ace;
using platform::Acl;

// ---- privileges and the process token ----

Status EnablePrivilege(std::string_view name) {
  // Fails in three ways: an unknown name, a failed adjustment, and an adjustment that succeeds
  // although the token doesn't hold the privilege. Windows reports the last one as not all
  // assigned, so it needs its own check.
  auto luid = platform::LookupPrivilegeValue(name);
  if (!luid) return Fail(luid.error());
  auto assigned = platform::AdjustTokenPrivilege(*luid);
  if (!assigned) return Fail(assigned.error().Wrap("AdjustTokenPrivileges"));
  if (!*assigned) return Fail(Error(fmt::format("privilege {} not held (run as administrator)", name), codes::kNotAllAssigned));
  return {};
}

Result<TokenUser> CurrentUserSID() {
  TokenUser u;
  u.SID = platform::CurrentToken().userSid;
  if (u.SID.empty()) return Fail("The token has no user.", codes::kNoData);
  // The name is a convenience: if the lookup fails, the SID is still returned without it. An empty
  // domain gives the bare name, without a leading backslash.
  if (auto acct = platform::LookupAccountSid(u.SID)) u.Name = acct->domain.empty() ? acct->name : acct->domain + "\\" + acct->name;
  return u;
}

bool IsElevated() { return platform::CurrentToken().elevated; }

// Any one of the bits is enough, and one mask can pass several of these tests: 0x10021 counts as
// read and delete but not as write.
bool AccessMaskIsRead(std::uint32_t mask) { return (mask & 0x21) != 0; }
bool AccessMaskIsWrite(std::uint32_t mask) { return (mask & 0x6) != 0; }
bool AccessMaskIsDelete(std::uint32_t mask) { return (mask & 0x10000) != 0; }

// ---- the bait entry ----

Status SetBaitAuditHandle(const platform::FileHandle& h) {
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) return s;
  platform::SecurityDescriptor sd;
  // Starting from no SACL makes the bait entry the only one, with no inheritance flags; the
  // protection below keeps the parent's entries out as well.
  sd.sacl = detail::WithEntry(std::nullopt, kBaitAuditMask, 0);
  return platform::SetSecurityInfo(
      h, platform::kProtectedSaclSecurityInformation | platform::kSaclSecurityInformation, sd);
}

Status ClearAuditHandle(const platform::FileHandle& h) {
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) return s;
  platform::SecurityDescriptor sd;
  // An empty list drops the file's own entries, and lifting the protection lets the parent's apply
  // again, which undoes SetBaitAuditHandle.
  sd.sacl = Acl{};
  return platform::SetSecurityInfo(
      h, platform::kUnprotectedSaclSecurityInformation | platform::kSaclSecurityInformation, sd);
}

namespace {
bool holdsBaitEntry(const platform::SecurityDescriptor& sd) {
  if (!sd.sacl) return false;
  for (const Ace& a : sd.sacl->aces) {
    // Only an entry that logs successful opens by anybody, on the file itself, makes a read of
    // the bait visible: failure-only entries, other trustees and inherit-only entries do not.
    if (a.type != platform::kSystemAuditAceType) continue;
    if (!(a.flags & platform::kSuccessfulAccessAceFlag) || (a.flags & platform::kInheritOnlyAce)) continue;
    if (a.sid != platform::kEveryoneSid) continue;
    // A wider mask also counts, and so does an inherited entry, because the question is whether
    // reads get logged, not whose entry does it. OwnEntries is stricter on both points.
    if ((a.mask & kBaitAuditMask) == kBaitAuditMask) return true;
  }
  return false;
}
}  // namespace

Result<bool> HasBaitAudit(std::string_view path) {
  auto sd = detail::ReadSacl(path, platform::SeObjectType::FileObject);
  if (!sd) return Fail(sd.error());
  return holdsBaitEntry(*sd);
}

Result<bool> HasBaitAuditHandle(const platform::FileHandle& h) {
  // Reading through a handle bypasses ReadSacl, so the privilege has to be enabled here.
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) return Fail(s.error());
  auto sd = platform::GetSecurityInfo(h, platform::kSaclSecurityInformation);
  if (!sd) return Fail(sd.error().Wrap("read the file's audit entries"));
  return holdsBaitEntry(*sd);
}

// ---- audit policy by subcategory ----

Result<std::uint32_t> SubcategoryAudit(std::string_view guid) {
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) return Fail(s.error());
  auto bits = platform::AuditQuerySystemPolicy(guid);
  if (!bits) return Fail(bits.error().Wrap("AuditQuerySystemPolicy"));
  // Keeps the success and failure bits; other values the system may report, such as the one for no
  // auditing, come out as 0.
  return *bits & 3u;
}

namespace {
Status writePolicy(std::string_view guid, std::uint32_t value) {
  if (auto s = platform::AuditSetSystemPolicy(guid, value); !s) return Fail(s.error().Wrap("AuditSetSystemPolicy"));
  return {};
}
}  // namespace

Status SetSubcategoryAudit(std::uint32_t bits, std::string_view guid) {
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) return s;
  bits &= 3u;
  // Writing success or failure only adds; dropping a bit needs a clear first. A failed read does
  // not stop the write.
  if (auto current = SubcategoryAudit(guid); current && bits != 0 && (*current & ~bits) != 0) {
    // Going from 3 to 1 leaves 3 & ~1 = 2 to drop, so the policy is cleared first. Going from 1 to
    // 3 drops nothing and needs just the write below.
    if (auto s = writePolicy(guid, platform::kPolicyAuditEventNone); !s) return s;
  }
  // Windows takes a plain 0 as "unchanged", so turning auditing off needs the explicit none value.
  return writePolicy(guid, bits == 0 ? platform::kPolicyAuditEventNone : bits);
}

Result<bool> EnsureSubcategoryAudit(std::uint32_t bits, std::string_view guid) {
  auto current = SubcategoryAudit(guid);
  if (!current) return Fail(current.error());
  // Returns false when all the wanted bits are already on, so true tells the caller that the
  // policy was changed.
  if ((*current & bits) == bits) return false;
  // Adding the current bits keeps what was already audited: asking for success while failure is on
  // ends with both.
  if (auto s = SetSubcategoryAudit(*current | bits, guid); !s) return Fail(s.error());
  return true;
}

Result<std::uint32_t> FileSystemAudit() { return SubcategoryAudit(kFileSystemSubcategory); }
Status SetFileSystemAudit(std::uint32_t bits) { return SetSubcategoryAudit(bits, kFileSystemSubcategory); }
Result<bool> EnsureFileSystemAudit() { return EnsureSubcategoryAudit(kAuditSuccess, kFileSystemSubcategory); }
Result<bool> EnsureFileSystemFailures() { return EnsureSubcategoryAudit(kAuditFailure, kFileSystemSubcategory); }

// ---- AuditRule ----

namespace {
detail::FlagTest ruleTest(std::uint32_t inheritance) {
  // All the inheritance flags must match exactly, so a rule doesn't recognise an entry that
  // differs in a single one, such as an added NP.
  return [inheritance](std::uint8_t flags) { return (flags & platform::kInheritanceFlags) == (inheritance & 0xF); };
}
platform::SeObjectType typeOf(std::uint32_t t) { return static_cast<platform::SeObjectType>(t); }
}  // namespace

Result<bool> AuditRule::Has(std::string_view name) const {
  return detail::HasOwn(name, typeOf(ObjectType), Mask, ruleTest(Inheritance));
}

Status AuditRule::Set(std::string_view name) const {
  // The same low four bits go into the entry and into the test, so that Has and Clear find what
  // Set wrote.
  return detail::SetOwn(name, typeOf(ObjectType), Mask, static_cast<std::uint8_t>(Inheritance & 0xF),
                        ruleTest(Inheritance));
}

Status AuditRule::Clear(std::string_view name) const {
  // With true, an object that no longer exists counts as cleared.
  return detail::ClearOwn(name, typeOf(ObjectType), Mask, ruleTest(Inheritance), true);
}

}  // namespace veq::winsec
