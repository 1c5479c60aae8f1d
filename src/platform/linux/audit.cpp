// The audit-policy model: <root>/auditpolicy.json maps subcategory GUIDs (upper case, braces) to
// their success and failure bits; each change is made under a lock file and written atomically,
// then recorded as one JSON line in <root>/auditpolicy.writes for the model's controls.
#include "platform/audit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/audit_policy.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/privilege.h"

namespace veq::platform {
namespace {

using linux_impl::FileLock;

using jsonx::Json;

std::string policyFile() { return MachineRoot() + "/auditpolicy.json"; }
std::string writesFile() { return MachineRoot() + "/auditpolicy.writes"; }

// Gives the one spelling used as a key in the policy file, so lower case, outer spaces or absent
// braces still reach the same entry. Braces come as a pair: when the opening one is missing both
// are added, so text that has only one of them is refused.
Result<std::string> canonicalGuid(std::string_view guid) {
  std::string g = str::ToUpper(str::TrimSpace(guid));
  if (!g.starts_with("{")) g = "{" + g + "}";
  // {8-4-4-4-12}
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::string_view body = std::string_view(g).substr(1);
  if (!body.ends_with("}")) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  body.remove_suffix(1);
  auto parts = str::Split(body, "-");
  if (parts.size() != 5) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  for (int i = 0; i < 5; ++i)
    if (static_cast<int>(parts[i].size()) != kGroups[i] || !str::IsHex(parts[i]))
      return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  return g;
}

// Guards the public query and set calls; PolicyBits() reads the policy without it.
Status needSecurityPrivilege() {
  if (!PrivilegeEnabled("SeSecurityPrivilege"))
    return Fail("A required privilege is not held by the client.", codes::kPrivilegeNotHeld);
  return {};
}

// A missing file means that nothing is audited yet. A damaged one is an error, which keeps
// AuditSetSystemPolicy() from replacing it with a nearly empty policy.
Result<Json> readPolicy() {
  auto text = ReadFile(WinPathOf(policyFile()));
  if (!text) {
    if (Is(text.error(), codes::kFileNotFound)) return Json::object();
    return Fail(text.error());
  }
  auto j = jsonx::Parse(*text);
  if (!j || !j->is_object()) return Fail("the audit policy file is damaged", codes::kInvalidData);
  return *j;
}

}  // namespace

Result<std::uint32_t> AuditQuerySystemPolicy(std::string_view subcategoryGuid) {
  if (auto s = needSecurityPrivilege(); !s) return Fail(s.error());
  auto g = canonicalGuid(subcategoryGuid);
  if (!g) return Fail(g.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto j = readPolicy();
  if (!j) return Fail(j.error());
  auto it = j->find(*g);
  // A subcategory that was never set is a valid question with the answer 0.
  if (it == j->end() || !it->is_number_unsigned()) return 0u;
  return it->get<std::uint32_t>() & 3u;
}

Status AuditSetSystemPolicy(std::string_view subcategoryGuid, std::uint32_t auditingInformation) {
  if (auto s = needSecurityPrivilege(); !s) return s;
  auto g = canonicalGuid(subcategoryGuid);
  if (!g) return Fail(g.error());
  // Only the lowest three bits are accepted: 7 passes, 8 is refused.
  if (auditingInformation & ~7u) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  if (auto s = EnsureMachine(); !s) return s;
  {
    // Held from the read to the write so that two changes to different subcategories both survive.
    // Queries go without it, since the atomic write shows them either the old file or the new one.
    FileLock lock(policyFile() + ".lock");
    if (!lock.ok()) return Fail(linux_impl::OsError("lock", policyFile()));
    auto j = readPolicy();
    if (!j) return Fail(j.error());
    std::uint32_t bits = 0;
    if (auto it = j->find(*g); it != j->end() && it->is_number_unsigned()) bits = it->get<std::uint32_t>() & 3u;
    // New bits are added to the stored ones unless the none bit clears those first. Stored 1 and
    // given 2 makes 3; stored 3 and given the none bit with 1 makes 1; given 0 leaves the stored
    // bits as they are.
    if (auditingInformation & kPolicyAuditEventNone) bits = 0;
    bits |= auditingInformation & 3u;
    (*j)[*g] = bits;
    if (auto s = WriteFileAtomic(WinPathOf(policyFile()), j->dump(1)); !s) return s;
    // Records the arguments as the caller passed them, not the canonical GUID or the merged bits.
    Json record{{"guid", std::string(subcategoryGuid)}, {"value", auditingInformation}};
    // The record is the model's own bookkeeping: the policy itself is written already.
    (void)AppendFile(WinPathOf(writesFile()), record.dump() + "\n");
  }
  return {};
}

namespace linux_impl {

// Every failure, from a malformed GUID to a damaged file, reads as 0, so callers cannot tell it
// from a subcategory without auditing.
std::uint32_t PolicyBits(std::string_view subcategoryGuid) {
  auto g = canonicalGuid(subcategoryGuid);
  if (!g) return 0;
  auto j = readPolicy();
  if (!j) return 0;
  auto it = j->find(*g);
  return it != j->end() && it->is_number_unsigned() ? it->get<std::uint32_t>() & 3u : 0u;
}

}  // namespace linux_impl

std::vector<AuditPolicyWrite> AuditPolicyWrites() {
  std::vector<AuditPolicyWrite> out;
  auto text = ReadFile(WinPathOf(writesFile()));
  if (!text) return out;
  for (const auto& line : str::Split(*text, "\n")) {
    auto j = jsonx::Parse(line);
    // An empty or incomplete line is passed over, and the records around it still count.
    if (!j || !j->is_object()) continue;
    out.push_back({j->value("guid", ""), j->value("value", 0u)});
  }
  return out;
}

}  // namespace veq::platform
