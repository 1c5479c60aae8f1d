// The trap's work on the registry: the audit policy its events need, the audit entries on the
// hijack points of every loaded hive, keeping them off unrelated class keys, and taking a
// planted command out again.
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "elevtrap/elevtrap.h"
#include "elevtrap/internal.h"
#include "platform/registry.h"
#include "winsec/winsec.h"

namespace veq::elevtrap {

// EnsureAudit and RestoreAudit both walk this table in order. The GUID is the key under which the
// store remembers the earlier setting, the bit is the outcome that must be audited, and the name
// serves for reports and errors.
const Subcategory kSubcategories[3] = {
    {"Registry", "{0CCE921E-69AE-11D9-BED3-505054503030}", winsec::kAuditSuccess},
    {"Other Object Access Events", "{0CCE9227-69AE-11D9-BED3-505054503030}", winsec::kAuditSuccess},
    {"Handle Manipulation", "{0CCE9223-69AE-11D9-BED3-505054503030}", winsec::kAuditFailure},
};

namespace {

std::string users(std::string_view keyBelowUsers) { return "HKU\\" + std::string(keyBelowUsers); }

bool gone(const Error& e) { return Is(e, codes::kFileNotFound); }

// Windows' "file not found" and "key deleted" mean the work is done.
Status ignoreGone(Status s) {
  if (!s && (gone(s.error()) || Is(s.error(), 1018))) return {};
  return s;
}

std::size_t partsOf(std::string_view key) { return str::Split(key, "\\").size(); }

// A value that can't be read is taken as absent.
Result<bool> deleteValue(const std::string& key, std::string_view name) {
  if (!platform::RegGetValue(key, name)) return false;
  auto s = ignoreGone(platform::RegDeleteValue(key, name));
  if (!s) return Fail(s.error());
  return true;
}

// False means there was no such key. A key that vanishes between the check and the delete still
// counts as removed.
Result<bool> deleteTree(const std::string& key) {
  if (!platform::RegKeyExists(key)) return false;
  auto s = ignoreGone(platform::RegDeleteTree(key));
  if (!s) return Fail(s.error());
  return true;
}

// Deletes the key and the keys above it while each is left empty, for at most `levels` keys.
void pruneEmpty(std::string key, std::size_t levels) {
  // A name without a backslash ends the loop, so the hive root is never deleted. Running into a
  // key that holds something, or can't be read or deleted, quietly ends the pruning, as the
  // caller's own removal is already done.
  for (; levels > 0 && key.find('\\') != std::string::npos; --levels) {
    auto info = platform::RegQueryInfoKey(key);
    if (!info || info->SubKeys > 0 || info->Values > 0) return;
    if (!platform::RegDeleteTree(key)) return;
    key.resize(key.find_last_of('\\'));
  }
}

std::string parentOf(const std::string& key) { return key.substr(0, key.find_last_of('\\')); }

}  // namespace

namespace detail {

std::vector<std::pair<std::string, bool>> watchKeys(std::string_view hive) {
  std::vector<std::pair<std::string, bool>> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& key, bool subkeys) {
    // Registry key names ignore case, so duplicates are found in lower case while the first
    // spelling and its subkeys flag are kept. Rows that share leading parts add those once.
    if (seen.insert(str::ToLower(key)).second) out.emplace_back(key, subkeys);
  };
  if (UserHive(hive).Classes) {
    // The root's entry reaches every class key made later; the parts that exist now get their own.
    add(std::string(hive), true);
    for (const auto& row : classify::HijackPoints) {
      if (!row.Classes) continue;
      std::string key(hive);
      // Adds every existing prefix of the row's key and stops at the first missing part, since
      // nothing can exist below it. With just exefile\shell present, a row that goes deeper yields
      // exefile and exefile\shell.
      for (const auto& part : str::Split(row.Key, "\\")) {
        key += "\\" + part;
        if (!platform::RegKeyExists(users(key))) break;
        add(key, true);
      }
    }
    return out;
  }
  for (const auto& row : classify::HijackPoints)
    if (!row.Classes) add(std::string(hive) + "\\" + row.Key, false);
  return out;
}

}  // namespace detail

Turned EnsureAudit(Store& store) {
  Turned out;
  detail::Failures failures;
  for (const auto& row : kSubcategories) {
    auto now = winsec::SubcategoryAudit(row.GUID);
    if (!now) {
      failures.Add(row.Name, now.error());
      continue;
    }
    if (*now & row.Bit) continue;
    if (!store.Read().Audit.contains(std::string(row.GUID))) {
      // Only the setting found the first time is what the uninstall goes back to.
      (void)store.Update([&](State& s) { s.Audit.emplace(std::string(row.GUID), *now); });
    }
    // The bit is added to what is set already: a subcategory auditing failures alone ends up
    // auditing both outcomes when success is needed.
    if (auto s = winsec::SetSubcategoryAudit(*now | row.Bit, row.GUID); !s) {
      failures.Add(row.Name, s.error());
      continue;
    }
    out.Names.emplace_back(row.Name);
  }
  if (auto fsOn = winsec::EnsureFileSystemFailures(); !fsOn) failures.Add("File System failures", fsOn.error());
  out.Err = failures.Joined();
  return out;
}

Status RestoreAudit(Store& store) {
  const State st = store.Read();
  detail::Failures failures;
  for (const auto& row : kSubcategories) {
    auto it = st.Audit.find(std::string(row.GUID));
    // Without a recorded setting there is nothing to go back to, so the subcategory stays as it
    // is.
    if (it == st.Audit.end()) continue;
    if (auto s = winsec::SetSubcategoryAudit(it->second, row.GUID); !s) failures.Add(row.Name, s.error());
  }
  return failures.AsStatus();
}

Result<std::vector<std::string>> Hives() {
  auto names = platform::RegSubkeys("HKU");
  if (!names) return Fail(names.error().Wrap("list the loaded user hives"));
  std::vector<std::string> out;
  for (auto& n : *names)
    if (UserHive(n).Real) out.push_back(std::move(n));
  return out;
}

ArmOutcome Arm(Store& store) {
  ArmOutcome out;
  auto hives = Hives();
  if (!hives) {
    out.Err = hives.error();
    return out;
  }
  detail::Failures failures;
  std::set<std::string> people, failed;
  std::map<std::string, bool> armed;
  for (const auto& hive : *hives) {
    // A person's main hive and class hive give the same SID, so the two count as one person below.
    const std::string person = UserHive(hive).SID;
    people.insert(person);
    for (const auto& [key, subkeys] : detail::watchKeys(hive)) {
      auto s = winsec::SetKeyAudit(key, kSetValueMask, subkeys);
      if (s) {
        // A key that is gone is neither armed nor a failure. Any other error on one key takes the
        // whole person out of the count, even if their other keys were armed.
        armed[key] = subkeys;
      } else if (!gone(s.error())) {
        failures.Add(key, s.error());
        failed.insert(person);
      }
    }
  }
  const State st = store.Read();
  // The store is written only when a key is not on record yet. Keys recorded earlier stay, because
  // Disarm works from that record.
  const bool news = std::any_of(armed.begin(), armed.end(), [&](const auto& k) { return !st.Keys.contains(k.first); });
  if (news) {
    if (auto s = store.Update([&](State& x) {
          for (const auto& [key, subkeys] : armed) x.Keys[key] = subkeys;
        });
        !s)
      failures.Add(s.error());
  }
  out.People = static_cast<int>(people.size() - failed.size());
  out.Err = failures.Joined();
  return out;
}

// The caller hands This back as `last` on the next call. If the subkeys can't be listed, the old
// look is returned unchanged, so nothing is forgotten.
Contained Contain(std::string_view classHive, const Look& last) {
  Contained out;
  auto subkeys = platform::RegEnumKeys(users(classHive));
  if (!subkeys) {
    out.This = last;
    out.Err = subkeys.error();
    return out;
  }
  detail::Failures failures;
  for (const auto& sub : *subkeys) {
    const std::string name = str::ToLower(sub.Name);
    out.This[name] = sub.LastWriteTime;
    if (auto it = last.find(name); it != last.end() && it->second == sub.LastWriteTime) continue;
    // These keep the entry inherited from the root, so that hijack keys created below them later
    // are still heard.
    if (HijackTop(sub.Name)) continue;
    auto stripped = winsec::StripInheritedKeyAudit(std::string(classHive) + "\\" + sub.Name, kSetValueMask);
    if (!stripped) failures.Add(sub.Name, stripped.error());
    else if (*stripped) ++out.Stripped;
  }
  out.Err = failures.Joined();
  return out;
}

Status Disarm(Store& store) {
  const State st = store.Read();
  detail::Failures failures;
  for (const auto& [key, subkeys] : st.Keys)
    if (auto s = winsec::ClearKeyAudit(key, kSetValueMask, subkeys); !s) failures.Add(key, s.error());
  // This has to follow the clearing above: once unprotected, the subkeys inherit again and would
  // take the root's entry back if it were still there. Unprotecting starts from class hive roots,
  // which are the recorded names without a backslash.
  for (const auto& [key, subkeys] : st.Keys) {
    if (!subkeys || key.find('\\') != std::string::npos || !UserHive(key).Classes) continue;
    if (auto u = winsec::UnprotectKeyAudits(key); u.Err) failures.Add(key, *u.Err);
  }
  return failures.AsStatus();
}

Result<bool> Remove(const Hit& hit) {
  const std::string key = users(hit.Key);
  // One less than the parts in the point's key. Folder\shell\open\command gives 3, so command,
  // open and shell may go while Folder stays. In the class branch pruning starts one key higher,
  // so the same count reaches the top class key but not the hive.
  const std::size_t levels = partsOf(hit.Point.Key) - 1;
  if (hit.Point.Folder) {
    if (!platform::RegKeyExists(key)) return false;
    auto removed = deleteValue(key, hit.Value);
    if (!removed) return removed;
    // Windows pairs the folder command with an empty DelegateExecute; it goes with it.
    auto delegate = platform::RegGetString(key, "DelegateExecute");
    // A DelegateExecute with real content is kept, and being a value it also stops the pruning at
    // this key.
    if (delegate && str::TrimSpace(*delegate).empty()) {
      if (auto d = deleteValue(key, "DelegateExecute"); !d) return Fail(d.error());
    }
    pruneEmpty(key, levels);
    return removed;
  }
  if (hit.Point.Classes) {
    auto removed = deleteTree(key);
    // The test is for success, not for the bool inside: empty parents are pruned even when the
    // command key was already missing.
    if (removed) pruneEmpty(parentOf(key), levels);
    return removed;
  }
  if (!platform::RegKeyExists(key)) return false;
  return deleteValue(key, hit.Value);
}

}  // namespace veq::elevtrap
