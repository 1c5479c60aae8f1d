// The registry model: one JSON file per hive under <root>/registry, each change made under a lock
// file and written atomically, so that processes see whole changes only. A key is an object with
// its name, values, subkeys, optional security descriptor ("sd", SDDL) and last-write time
// ("written", FILETIME ticks).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/jsonx.h"
#include "base/strings.h"
#include "base/timex.h"
#include "platform/account.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/audit_policy.h"
#include "platform/linux/filelock.h"
#include "platform/linux/machine_state.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/secdesc.h"

namespace veq::platform {

// Each of these makers fills the one data field that belongs to its type and leaves the others at
// their defaults; valueToJson picks the field by type in the same way.
RegValue RegValue::String(std::string name, std::string v, bool expand) {
  RegValue r;
  r.name = std::move(name);
  r.type = expand ? RegType::ExpandSz : RegType::Sz;
  r.str = std::move(v);
  return r;
}
RegValue RegValue::Dword(std::string name, std::uint32_t v) {
  RegValue r;
  r.name = std::move(name);
  r.type = RegType::Dword;
  r.num = v;
  return r;
}
// Shares the field `num` with Dword, so only the type tells the two widths apart.
RegValue RegValue::Qword(std::string name, std::uint64_t v) {
  RegValue r;
  r.name = std::move(name);
  r.type = RegType::Qword;
  r.num = v;
  return r;
}
RegValue RegValue::Multi(std::string name, std::vector<std::string> v) {
  RegValue r;
  r.name = std::move(name);
  r.type = RegType::MultiSz;
  r.multi = std::move(v);
  return r;
}
RegValue RegValue::Binary(std::string name, std::string v) {
  RegValue r;
  r.name = std::move(name);
  r.type = RegType::Binary;
  r.bin = std::move(v);
  return r;
}

namespace {

using jsonx::Json;
using linux_impl::OsError;

// At the top of HKU a person has two keys side by side, "<SID>" and "<SID>_Classes"; this suffix
// leads from the first to the second.
constexpr std::string_view kClassesSuffix = "_Classes";

// A key name after aliases are resolved: the hive picks the file and the lock, the parts are the
// steps down from that file's root.
struct KeyPath {
  std::string hive;  // "HKLM" or "HKU"
  // Empty when the name is just a hive; the lookups then end at the root itself.
  std::vector<std::string> parts;
  std::string text;  // as given, for messages
  // Named through "<SID>\\Software\\Classes": that person's Software key holds the link.
  std::vector<std::string> linkedFrom;
};

// Turns the spellings of a key into one place in one of two hives. Empty parts are dropped, so
// doubled or trailing backslashes make no difference. For example "HKCU\Software\Classes\x" first
// becomes HKU with <SID>, Software, Classes, x, and then HKU with <SID>_Classes, x.
Result<KeyPath> parseKey(std::string_view key) {
  KeyPath kp;
  kp.text = std::string(key);
  auto parts = str::Split(key, "\\");
  std::vector<std::string> clean;
  for (auto& p : parts)
    if (!p.empty()) clean.push_back(p);
  if (clean.empty()) return Fail("empty registry key", codes::kInvalidParameter);
  std::string h = str::ToUpper(clean[0]);
  clean.erase(clean.begin());
  if (h == "HKLM" || h == "HKEY_LOCAL_MACHINE") {
    kp.hive = "HKLM";
  } else if (h == "HKU" || h == "HKEY_USERS") {
    kp.hive = "HKU";
  } else if (h == "HKCU" || h == "HKEY_CURRENT_USER") {
    kp.hive = "HKU";
    // The caller's SID is looked up on each parse, so the same HKCU text leads to another key when
    // the current token is another person's.
    clean.insert(clean.begin(), CurrentToken().userSid.str());
  } else if (h == "HKCR" || h == "HKEY_CLASSES_ROOT") {
    kp.hive = "HKLM";
    clean.insert(clean.begin(), {"SOFTWARE", "Classes"});
  } else {
    return Fail("unknown registry hive in " + std::string(key), codes::kInvalidParameter);
  }
  // A person's class hive is also reached through the person's own hive.
  if (kp.hive == "HKU" && clean.size() >= 3 && !str::HasSuffixFold(clean[0], kClassesSuffix) &&
      str::EqualFold(clean[1], "Software") && str::EqualFold(clean[2], "Classes")) {
    // Taken before the next two lines change the parts: the link needs the plain "<SID>", not the
    // one with the suffix.
    kp.linkedFrom = {clean[0], clean[1]};
    clean[0] += kClassesSuffix;
    // Takes out "Software" and "Classes", which the suffix now stands for; whatever followed them
    // moves up to sit right below "<SID>_Classes".
    clean.erase(clean.begin() + 1, clean.begin() + 3);
  }
  kp.parts = std::move(clean);
  return kp;
}

std::string hiveFile(const std::string& hive) { return MachineRoot() + "/registry/" + hive + ".json"; }

// Reads of a hive are cached on the current machine by file identity, size and change time (the
// cache keeps the file open: machine_state.h).
using Cached = linux_impl::CachedHive;

// The least that wellFormedKey accepts. The walks index "values" and "keys" without looking first,
// so a new key must start with both lists.
Json emptyKey(std::string name) {
  return Json{{"name", std::move(name)}, {"values", Json::array()}, {"keys", Json::array()}};
}

// An atomic write puts a new file in place, which shows as another inode; size and change time
// also catch a file altered in place. The inode number can't be given to a new file while the
// cache holds the old one open.
bool sameFile(const Cached& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec &&
         c.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// How deep keys nest below a hive's root.
constexpr int kMaxKeyDepth = 512;
// The JSON nesting that allows: a key at depth k is an object at level 2k + 1 (each key below
// the root adds itself and its list of subkeys), its list of values, a value and a value's data
// list take three more.
constexpr int kHiveJsonDepth = 2 * kMaxKeyDepth + 4;

// A hive read back must have the shape the functions below walk: every key an object with a
// text name and lists of values and subkeys, every value an object with a text name.
bool wellFormedKey(const Json& k, int depth) {
  // The depth is tested before anything else, which bounds the recursion. The root counts as 0, so
  // keys down to depth 512 pass and one at 513 makes the whole hive count as damaged.
  if (depth > kMaxKeyDepth || !k.is_object()) return false;
  auto name = k.find("name");
  auto values = k.find("values");
  auto keys = k.find("keys");
  if (name == k.end() || !name->is_string() || values == k.end() || !values->is_array() || keys == k.end() ||
      !keys->is_array())
    return false;
  // A descriptor and a write time may be absent, but one of the wrong kind fails the check.
  if (auto sd = k.find("sd"); sd != k.end() && !sd->is_string()) return false;
  if (auto w = k.find("written"); w != k.end() && !w->is_number_integer()) return false;
  for (const auto& v : *values) {
    if (!v.is_object()) return false;
    auto vn = v.find("name");
    auto vt = v.find("type");
    // The type may be missing, and valueFromJson then reads it as 0; if present it must be an
    // unsigned number, since it is cast to RegType.
    if (vn == v.end() || !vn->is_string() || (vt != v.end() && !vt->is_number_unsigned())) return false;
  }
  for (const auto& c : *keys)
    if (!wellFormedKey(c, depth + 1)) return false;
  return true;
}

// Reads from offset 0 until pread returns 0, keeping its own position, so it depends neither on
// the descriptor's offset nor on a size taken earlier. The descriptor stays open and stays the
// caller's.
Result<std::string> readAll(int fd, const std::string& file) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      // A signal cut the call short before any data came; the same offset is asked for again.
      if (errno == EINTR) continue;
      return Fail(OsError("read registry hive", file));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Readers share the cached document; a change works on its own copy.
Result<std::shared_ptr<const Json>> loadHive(const std::string& file) {
  // Opens the file, compares it with the cached entry, and parses only when they differ. The
  // descriptor is either closed on the way out or handed to the cache at the end, so each new
  // return path has to settle it too.
  auto machine = linux_impl::CurrentMachine();
  auto& cache = machine->hives;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A hive that was never written reads as an empty root. That lets the first change create the
    // file, and nothing is cached for it.
    if (errno == ENOENT) return std::make_shared<const Json>(emptyKey(""));
    return Fail(OsError("read registry hive", file));
  }
  struct stat st;
  // Asked of the open descriptor, not of the path: the identity then belongs to the very file read
  // below, even if another process replaces the path in between.
  if (fstat(fd, &st) != 0) {
    Error e = OsError("read registry hive", file);
    close(fd);
    return Fail(e);
  }
  {
    // The lock covers only the lookup and is let go before reading and parsing. Two threads may
    // therefore parse the same file at once; the later one replaces the other's entry below.
    std::lock_guard lock(cache.mu);
    auto it = cache.byFile.find(file);
    if (it != cache.byFile.end() && sameFile(it->second, st)) {
      close(fd);
      return it->second.doc;
    }
  }
  auto text = readAll(fd, file);
  if (!text) {
    close(fd);
    return Fail(text.error());
  }
  // The nesting limit follows from the key depth: 2 * 512 + 4 = 1028 levels. The shape is checked
  // once here, so the other functions can walk the tree without testing it again.
  auto doc = jsonx::Parse(*text, kHiveJsonDepth);
  if (!doc || !wellFormedKey(*doc, 0)) {
    close(fd);
    return Fail("registry hive " + file + " is damaged", codes::kInvalidData);
  }
  // Shared and const: a reader keeps its document alive even after the cache drops or replaces the
  // entry.
  auto shared = std::make_shared<const Json>(std::move(*doc));
  std::string current = MachineRoot() + "/registry/";
  std::lock_guard lock(cache.mu);
  // Hives of machine roots no longer in use (tests switch roots) give back their files.
  for (auto i = cache.byFile.begin(); i != cache.byFile.end();) {
    if (i->first != file && !i->first.starts_with(current)) {
      // The entry owns its descriptor, so it is closed before the entry goes.
      if (i->second.fd >= 0) close(i->second.fd);
      i = cache.byFile.erase(i);
    } else {
      ++i;
    }
  }
  Cached& c = cache.byFile[file];
  // Closes the descriptor of the entry about to be overwritten; without this each reload of a
  // changed hive would leak one.
  if (c.fd >= 0) close(c.fd);
  c = Cached{fd, st.st_dev, st.st_ino, st.st_mtim, st.st_size, shared};
  return shared;
}

// Drops the cached copy and closes its file. Readers that already hold the document keep it
// through their own shared pointer.
void forgetHive(const std::string& file) {
  auto machine = linux_impl::CurrentMachine();
  auto& cache = machine->hives;
  std::lock_guard lock(cache.mu);
  if (auto it = cache.byFile.find(file); it != cache.byFile.end()) {
    if (it->second.fd >= 0) close(it->second.fd);
    cache.byFile.erase(it);
  }
}

// Finds a direct subkey, ignoring case, or gives null. The pointer goes into the "keys" array, so
// adding or erasing a subkey of this node makes it invalid.
Json* child(Json& node, std::string_view name) {
  for (auto& k : node["keys"])
    if (str::EqualFold(k["name"].get_ref<const std::string&>(), name)) return &k;
  return nullptr;
}
const Json* child(const Json& node, std::string_view name) {
  for (const auto& k : node["keys"])
    if (str::EqualFold(k["name"].get_ref<const std::string&>(), name)) return &k;
  return nullptr;
}

// Walks one part at a time and stops at the first missing one. With no parts it returns the root,
// so a bare hive name is found in any loaded document.
const Json* findKey(const Json& root, const KeyPath& kp) {
  const Json* node = &root;
  for (const auto& p : kp.parts) {
    node = child(*node, p);
    if (!node) return nullptr;
  }
  return node;
}

// As findKey, but with an error for the caller. The result points into `root`, whose document must
// outlive it.
Result<const Json*> openKey(const Json& root, const KeyPath& kp) {
  const Json* k = findKey(root, kp);
  if (!k) return Fail("registry key " + kp.text + " not found", codes::kFileNotFound);
  return k;
}

// The stored form: text as a string, a list as an array, both number types as a JSON number. Any
// other type goes in as hex, because raw bytes need not be valid JSON text: the bytes 0x01 0x23
// become "0123".
Json valueToJson(const RegValue& v) {
  Json j{{"name", v.name}, {"type", static_cast<std::uint32_t>(v.type)}};
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: j["data"] = v.str; break;
    case RegType::MultiSz: j["data"] = v.multi; break;
    case RegType::Dword:
    case RegType::Qword: j["data"] = v.num; break;
    default: j["data"] = str::HexEncode(v.bin); break;
  }
  return j;
}

// The way back from valueToJson, and a lenient one: data that is missing or of the wrong kind
// leaves the field at its default instead of failing the read.
RegValue valueFromJson(const Json& j) {
  RegValue v;
  v.name = j.value("name", "");
  v.type = static_cast<RegType>(j.value("type", 0u));
  // Stands in for missing "data". It is static so that the reference `d` can bind to it, and being
  // null it fails each of the kind tests below.
  static const Json kNone;
  auto it = j.find("data");
  const Json& d = it != j.end() ? *it : kNone;
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      if (d.is_string()) v.str = d.get<std::string>();
      break;
    case RegType::MultiSz:
      if (d.is_array())
        for (auto& s : d)
          if (s.is_string()) v.multi.push_back(s.get<std::string>());
      break;
    case RegType::Dword:
    case RegType::Qword:
      // Both number types are read as 64 bits wide; a Dword isn't cut down to 32 here.
      if (d.is_number_unsigned() || d.is_number_integer()) v.num = d.get<std::uint64_t>();
      break;
    default:
      if (d.is_string()) {
        const auto& hex = d.get_ref<const std::string&>();
        auto nibble = [](char c) {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return 0;
        };
        // Takes two digits per byte: "4f" gives 4 << 4 | 15 = 0x4f. A last digit without a partner
        // is left out, and a character that is no hex digit counts as 0.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          v.bin.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
      }
  }
  return v;
}

// Runs a change of one hive under its lock and writes the hive back when `fn` succeeds.
template <class F>
Status changeHive(const std::string& hive, F fn) {
  // Comes before the lock, whose file lies under the machine's root.
  if (auto s = EnsureMachine(); !s) return s;
  std::string dir = MachineRoot() + "/registry";
  // Held until this function returns, so loading, changing and writing are one step to other
  // processes. Loading before taking it could lose a change written in between.
  linux_impl::FileLock lock(dir + "/" + hive + ".lock");
  if (!lock.ok()) return Fail(lock.failure("lock registry hive " + hive));
  auto doc = loadHive(hiveFile(hive));
  if (!doc) return Fail(doc.error());
  // A deep copy, as the loaded document may be shared with readers. If `fn` fails halfway, the
  // copy is thrown away and neither the file nor the cache has seen the partial change.
  Json root = **doc;
  bool changed = false;
  // `fn` must set `changed` itself: a success that leaves it false writes nothing.
  Status result = fn(root, changed);
  // Text that is not valid UTF-8 is stored with U+FFFD in its place rather than failing the write.
  if (result && changed) {
    result = WriteFileAtomic(WinPathOf(hiveFile(hive)), jsonx::Dump(root, 1));
    // The cached copy was replaced: its file, kept open, would hold its room on the disk until the
    // next read. The next read takes the new one.
    if (result) forgetHive(hiveFile(hive));
  }
  return result;
}

// Gives 0 for a key without a recorded time.
std::int64_t writtenOf(const Json& k) {
  auto w = k.find("written");
  return w != k.end() && w->is_number_integer() ? w->get<std::int64_t>() : 0;
}
// Stamps this one key; its parents keep their times unless the caller touches them as well.
void touch(Json& k) { k["written"] = ToFiletime(Now()); }

// The subkeys as listed: a person's own hive shows its class hive as "Software\Classes".
std::vector<RegSubkey> listed(const Json& root, const KeyPath& kp, const Json& node) {
  // Starts with the keys as stored, then adds the link for "<SID>\Software" when the top of the
  // hive holds "<SID>_Classes". RegSubkeys, RegEnumKeys and RegQueryInfoKey all go through here,
  // which keeps names and counts in agreement.
  std::vector<RegSubkey> out;
  for (const auto& c : node["keys"]) out.push_back({c["name"].get<std::string>(), writtenOf(c)});
  if (kp.hive == "HKU" && kp.parts.size() == 2 && str::EqualFold(kp.parts[1], "Software")) {
    if (const Json* classes = child(root, kp.parts[0] + std::string(kClassesSuffix))) {
      RegSubkey link{"Classes", writtenOf(*classes)};
      // Finds where "Classes" belongs in the sorted list: between "AppEvents" and "Microsoft",
      // say.
      auto pos = std::find_if(out.begin(), out.end(),
                              [&](const RegSubkey& e) { return str::FoldCase(e.Name) >= str::FoldCase(link.Name); });
      // A stored subkey of that name is kept as it is, so "Classes" isn't listed twice.
      if (pos == out.end() || !str::EqualFold(pos->Name, link.Name)) out.insert(pos, std::move(link));
    }
  }
  return out;
}

// Keys it has to make are volatile when asked: they are gone after the machine restarts.
Json& ensurePath(Json& root, const KeyPath& kp, bool& changed, bool isVolatile = false) {
  // For a key reached through the class link, the person's own "<SID>\Software" is made first,
  // since that is where the link is listed. The copy has its `linkedFrom` cleared, so this goes
  // one call deep. It also has to precede the walk: inserting at the root could move nodes that
  // the walk points to.
  if (!kp.linkedFrom.empty()) {
    KeyPath link = kp;
    link.parts = kp.linkedFrom;
    link.linkedFrom.clear();
    ensurePath(root, link, changed, isVolatile);
  }
  Json* node = &root;
  for (const auto& p : kp.parts) {
    Json* next = child(*node, p);
    if (!next) {
      auto& keys = (*node)["keys"];
      Json k = emptyKey(p);
      // Only keys made here get the mark; one that already exists stays as permanent or as
      // volatile as it was.
      if (isVolatile) k["volatile"] = true;
      // Keep subkeys sorted by name, ignoring case: the enumeration order.
      auto pos = std::find_if(keys.begin(), keys.end(), [&](const Json& e) {
        return str::FoldCase(e["name"].get_ref<const std::string&>()) > str::FoldCase(p);
      });
      // The insertion makes `pos` invalid, so the place is kept as an index. With "A" and "C"
      // present, "B" goes in at index 1 and is found again at keys[1].
      auto idx = pos - keys.begin();
      touch(k);
      keys.insert(pos, std::move(k));
      // A new subkey counts as a write to its parent too.
      touch(*node);
      next = &keys[static_cast<std::size_t>(idx)];
      changed = true;
    }
    node = next;
  }
  return *node;
}

// ---- the Security log's record of audited value writes (event 4657) ----

constexpr std::string_view kRegistrySubcategory = "{0CCE921E-69AE-11D9-BED3-505054503030}";
// A value write is audited when an entry's mask holds at least one of these three bits.
constexpr std::uint32_t kKeySetValue = 0x2;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericAll = 0x10000000;

// The key's system access list as it applies to the key: the list it holds, or what it inherits
// from the keys above it. A hive's root has no parent to inherit from.
std::optional<Acl> effectiveSacl(const Json& root, const KeyPath& kp) {
  // Works down from the top, carrying the list that applies at each level. A key's own list
  // replaces the carried one entirely; otherwise the carried one is cut to what is inheritable. An
  // entry therefore reaches a deep key only if it passes on at each level between.
  std::optional<Acl> sacl;
  const Json* node = &root;
  for (const auto& p : kp.parts) {
    node = child(*node, p);
    // A key that doesn't exist has no list, whatever its parents hold.
    if (!node) return std::nullopt;
    std::optional<SecurityDescriptor> sd;
    // Empty or unparsable SDDL counts as no descriptor, so the key then just inherits.
    if (auto it = node->find("sd"); it != node->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      if (auto parsed = ParseSddl(it->get_ref<const std::string&>())) sd = std::move(*parsed);
    if (sd && sd->sacl) sacl = sd->sacl;
    else if (sacl) sacl = Acl{InheritedAces(*sacl, true, sd ? sd->owner : Sid{}, sd ? sd->group : Sid{})};
  }
  return sacl;
}

// True when one entry passes every test: an audit entry for success, in force on the key itself
// and not just on its children, covering a value write, and naming Everyone or the caller's own
// SID.
bool auditsSetValue(const std::optional<Acl>& sacl, const Sid& caller) {
  if (!sacl) return false;
  for (const auto& a : sacl->aces) {
    if (a.type != kSystemAuditAceType || !(a.flags & kSuccessfulAccessAceFlag) || (a.flags & kInheritOnlyAce)) continue;
    if (!(a.mask & (kKeySetValue | kGenericWrite | kGenericAll))) continue;
    if (a.sid == kEveryoneSid || a.sid == caller) return true;
  }
  return false;
}

// The key's kernel name with the names as stored: "\REGISTRY\USER\<SID>_Classes\ms-settings".
std::string objectName(const Json& root, const KeyPath& kp) {
  // Takes each name in its stored case, so the record reads the same however the caller typed the
  // key. From the first missing key on, the names are used as given.
  std::string out = kp.hive == "HKLM" ? "\\REGISTRY\\MACHINE" : "\\REGISTRY\\USER";
  const Json* node = &root;
  for (const auto& p : kp.parts) {
    node = node ? child(*node, p) : nullptr;
    out += "\\" + (node ? node->value("name", p) : p);
  }
  return out;
}

// The "%%" numbers are references into a message table, which a log viewer replaces with text; a
// type without one shows as "-".
std::string typeText(RegType t) {
  switch (t) {
    case RegType::Sz: return "%%1873";
    case RegType::ExpandSz: return "%%1874";
    case RegType::Binary: return "%%1875";
    case RegType::Dword: return "%%1876";
    case RegType::MultiSz: return "%%1879";
    case RegType::Qword: return "%%1882";
    default: return "-";
  }
}

// The value as one line of text: a list of "a" and "b" becomes "a b", the number 16 becomes "16"
// in decimal, and other types are shown as hex.
std::string dataText(const RegValue& v) {
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz: return v.str;
    case RegType::MultiSz: return str::Join(v.multi, " ");
    case RegType::Dword:
    case RegType::Qword: return std::to_string(v.num);
    default: return str::HexEncode(v.bin);
  }
}

// What a value write leaves for its 4657 record, noted under the hive's lock.
struct AuditNote {
  // While this is false the other fields stay unfilled, and report returns at once.
  bool audited = false;
  std::string object;
  std::string valueName;
  // Empty when the value didn't exist before, which is how report tells a new value from a changed
  // one.
  std::optional<RegValue> before;
};

// Must run before the value is overwritten or erased, because `before` points into the tree; what
// the record needs is copied out here. For an existing value the stored name is noted, not the
// caller's spelling.
AuditNote noteWrite(const Json& root, const KeyPath& kp, std::string_view valueName, const Json* before) {
  AuditNote n;
  n.audited = auditsSetValue(effectiveSacl(root, kp), CurrentToken().userSid);
  if (!n.audited) return n;
  n.object = objectName(root, kp);
  n.valueName = before ? before->value("name", std::string(valueName)) : std::string(valueName);
  if (before) n.before = valueFromJson(*before);
  return n;
}

// readlink doesn't end the text with a zero, so its return value gives the length. On failure the
// name is left empty and the record is still written.
std::string ownImage() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return {};
  return WinPathOf(std::string_view(buf, static_cast<std::size_t>(n)));
}

// Written by the writing process itself, after the change: the record of a write that is seen.
void report(const AuditNote& n, const RegValue* after) {
  // Two conditions must both hold: the key's audit list matched the write, and the lowest bit of
  // the subcategory's policy is set.
  if (!n.audited || !(linux_impl::PolicyBits(kRegistrySubcategory) & 1u)) return;
  const Sid sid = CurrentToken().userSid;
  std::string name, domain;
  // An account that can't be looked up leaves name and domain empty; the record still carries the
  // SID.
  if (auto a = LookupSid(sid)) {
    name = a->name;
    domain = a->domain;
  }
  // The deletion test comes first, since a deleted value has a `before` just as a changed one
  // does. What remains is a change if there was an old value and a creation if not.
  const char* operation = !after ? "%%1906" : n.before ? "%%1905" : "%%1904";
  EventRecordData e;
  e.Provider = "Microsoft-Windows-Security-Auditing";
  e.EventID = 4657;
  e.Task = 12801;
  e.Keywords = 0x8000000000000000ull | kKeywordAuditSuccess;
  e.ProcessID = 4;
  e.Data = {{"SubjectUserSid", sid.str()},
            {"SubjectUserName", name},
            {"SubjectDomainName", domain},
            {"SubjectLogonId", "0x3e7"},
            {"ObjectName", n.object},
            {"ObjectValueName", n.valueName},
            {"HandleId", "0x0"},
            {"OperationType", operation},
            {"OldValueType", n.before ? typeText(n.before->type) : "-"},
            {"OldValue", n.before ? dataText(*n.before) : "-"},
            {"NewValueType", after ? typeText(after->type) : "-"},
            {"NewValue", after ? dataText(*after) : "-"},
            {"ProcessId", fmt::format("0x{:x}", static_cast<unsigned>(getpid()))},
            {"ProcessName", ownImage()}};
  (void)WriteEventRecord("Security", e);  // a full disk loses the record, as a full log would
}

// An existing key of a hive as read now, with the document that holds it.
struct ReadKey {
  // `node` points into the document held by `doc`, so the two have to be kept together: a copied
  // pointer alone could outlive the tree.
  KeyPath kp;
  std::shared_ptr<const Json> doc;
  const Json* node = nullptr;
};
Result<ReadKey> readKey(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto doc = loadHive(hiveFile(kp->hive));
  if (!doc) return Fail(doc.error());
  auto node = openKey(**doc, *kp);
  if (!node) return Fail(node.error());
  // Moving the shared pointer doesn't move the document itself, so the node found above stays
  // valid.
  return ReadKey{std::move(*kp), std::move(*doc), *node};
}

// The pointer is good until a value is added to or erased from this node.
Json* findValue(Json& node, std::string_view name) {
  for (auto& v : node["values"])
    if (str::EqualFold(v["name"].get_ref<const std::string&>(), name)) return &v;
  return nullptr;
}

}  // namespace

// Reads through the shared document without taking the hive's lock. A missing key and a missing
// value both fail with kFileNotFound, so only the message tells them apart. The result is a copy.
Result<RegValue> RegGetValue(std::string_view key, std::string_view name) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto doc = loadHive(hiveFile(kp->hive));
  if (!doc) return Fail(doc.error());
  auto k = openKey(**doc, *kp);
  if (!k) return Fail(k.error());
  for (const auto& v : (**k)["values"])
    if (str::EqualFold(v["name"].get_ref<const std::string&>(), name)) return valueFromJson(v);
  return Fail(fmt::format("registry value {}\\{} not found", key, name), codes::kFileNotFound);
}

// Text of type ExpandSz comes back as stored, with its variables not filled in. Any other type
// fails with kInvalidData, which callers can tell from a missing value.
Result<std::string> RegGetString(std::string_view key, std::string_view name) {
  auto v = RegGetValue(key, name);
  if (!v) return Fail(v.error());
  if (v->type != RegType::Sz && v->type != RegType::ExpandSz)
    return Fail(fmt::format("registry value {}\\{} is not text", key, name), codes::kInvalidData);
  return v->str;
}

// Accepts either width and does no conversion: the text "5" is an error, not 5.
Result<std::uint64_t> RegGetNumber(std::string_view key, std::string_view name) {
  auto v = RegGetValue(key, name);
  if (!v) return Fail(v.error());
  if (v->type != RegType::Dword && v->type != RegType::Qword)
    return Fail(fmt::format("registry value {}\\{} is not a number", key, name), codes::kInvalidData);
  return v->num;
}

// Values come in stored order, which RegSetValue keeps sorted by name, ignoring case.
Result<std::vector<RegValue>> RegValues(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto doc = loadHive(hiveFile(kp->hive));
  if (!doc) return Fail(doc.error());
  auto k = openKey(**doc, *kp);
  if (!k) return Fail(k.error());
  std::vector<RegValue> out;
  for (const auto& v : (**k)["values"]) out.push_back(valueFromJson(v));
  return out;
}

// Includes "Classes" for a person's Software key when it exists only as a link.
Result<std::vector<std::string>> RegSubkeys(std::string_view key) {
  auto k = readKey(key);
  if (!k) return Fail(k.error());
  std::vector<std::string> out;
  for (auto& c : listed(*k->doc, k->kp, *k->node)) out.push_back(std::move(c.Name));
  return out;
}

Result<std::vector<RegSubkey>> RegEnumKeys(std::string_view key) {
  auto k = readKey(key);
  if (!k) return Fail(k.error());
  return listed(*k->doc, k->kp, *k->node);
}

// The subkey count is taken from the listing rather than the stored array: with two stored subkeys
// and a class link it is 3, as many as RegEnumKeys returns.
Result<RegKeyInfo> RegQueryInfoKey(std::string_view key) {
  auto k = readKey(key);
  if (!k) return Fail(k.error());
  RegKeyInfo info;
  info.SubKeys = static_cast<std::uint32_t>(listed(*k->doc, k->kp, *k->node).size());
  info.Values = static_cast<std::uint32_t>((*k->node)["values"].size());
  info.LastWriteTime = writtenOf(*k->node);
  return info;
}

// Any failure gives false too, so false can also mean a bad name or an unreadable hive.
bool RegKeyExists(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp || !EnsureMachine()) return false;
  auto doc = loadHive(hiveFile(kp->hive));
  return doc && findKey(**doc, *kp) != nullptr;
}

// Makes missing parents as well. If the whole path is already there, `changed` stays false and the
// file isn't rewritten.
Status RegCreateKey(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    ensurePath(root, *kp, changed);
    return {};
  });
}

// Missing parents made on the way become volatile along with the key.
Status RegCreateVolatileKey(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    ensurePath(root, *kp, changed, true);
    return {};
  });
}

// Makes the key if needed, then replaces the value or inserts it in sorted order. The note is kept
// outside the lambda because the record is written after the change has finished.
Status RegSetValue(std::string_view key, const RegValue& value) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  AuditNote note;
  auto s = changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json& node = ensurePath(root, *kp, changed);
    Json j = valueToJson(value);
    Json* existing = findValue(node, value.name);
    // Taken after ensurePath, so a key just made is judged by what it inherits, and before the old
    // data is overwritten below.
    note = noteWrite(root, *kp, value.name, existing);
    touch(node);
    // Set even if the new data equals the old: each set writes the hive and renews the key's time.
    changed = true;
    if (existing) {
      j["name"] = (*existing)["name"];  // keep the case it was created with
      *existing = std::move(j);
      return {};
    }
    auto& values = node["values"];
    auto pos = std::find_if(values.begin(), values.end(), [&](const Json& e) {
      return str::FoldCase(e["name"].get_ref<const std::string&>()) > str::FoldCase(value.name);
    });
    values.insert(pos, std::move(j));
    return {};
  });
  // Reported only once the hive is written, with its lock released; a failed change leaves no
  // record.
  if (s) report(note, &value);
  return s;
}

// Unlike RegSetValue it makes no keys: a missing key or value is an error, and the hive stays as
// it was.
Status RegDeleteValue(std::string_view key, std::string_view name) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  AuditNote note;
  auto s = changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json* node = &root;
    for (const auto& p : kp->parts) {
      node = child(*node, p);
      if (!node) return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
    }
    auto& values = (*node)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (str::EqualFold((*it)["name"].get_ref<const std::string&>(), name)) {
        // The record's old value is copied here, as the next line destroys it.
        note = noteWrite(root, *kp, name, &*it);
        values.erase(it);
        touch(*node);
        changed = true;
        // Returns at once, because the erase has made the iterator invalid.
        return {};
      }
    }
    return Fail(fmt::format("registry value {}\\{} not found", kp->text, name), codes::kFileNotFound);
  });
  if (s) report(note, nullptr);
  return s;
}

// Removes a key and everything below it by erasing its one entry from the parent's list. Given a
// person's "Software\Classes", it removes "<SID>_Classes" at the top of the hive, and the listed
// link goes with it.
Status RegDeleteTree(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  // Without parts there is no parent to erase from, and back() below needs at least one.
  if (kp->parts.empty()) return Fail("cannot delete a hive", codes::kAccessDenied);
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json* node = &root;
    // Stops one part short, at the parent: for SOFTWARE, A, B it takes two steps and ends at A.
    // With a single part it takes none and the parent is the root.
    for (std::size_t i = 0; i + 1 < kp->parts.size(); ++i) {
      node = child(*node, kp->parts[i]);
      if (!node) return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
    }
    auto& keys = (*node)["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (str::EqualFold((*it)["name"].get_ref<const std::string&>(), kp->parts.back())) {
        keys.erase(it);
        touch(*node);
        changed = true;
        return {};
      }
    }
    return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
  });
}

// Returns the key's own SDDL, or empty text when it has none; what the key would inherit isn't
// included.
Result<std::string> RegGetSecurity(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto doc = loadHive(hiveFile(kp->hive));
  if (!doc) return Fail(doc.error());
  auto k = openKey(**doc, *kp);
  if (!k) return Fail(k.error());
  return (*k)->value("sd", "");
}

// Stores the text as given, without parsing it. The key must already exist, and its last-write
// time isn't changed.
Status RegSetSecurity(std::string_view key, std::string_view sddl) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json* node = &root;
    for (const auto& p : kp->parts) {
      node = child(*node, p);
      if (!node) return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
    }
    (*node)["sd"] = std::string(sddl);
    changed = true;
    return {};
  });
}

namespace {
// Takes every volatile key (with what lies below it) out of the tree; true when any went.
bool dropVolatile(Json& node) {
  bool dropped = false;
  auto& keys = node["keys"];
  for (auto it = keys.begin(); it != keys.end();) {
    auto flag = it->find("volatile");
    if (flag != it->end() && flag->is_boolean() && flag->get<bool>()) {
      // erase returns the next entry, so the iterator isn't advanced here; everything below the
      // key goes with it.
      it = keys.erase(it);
      dropped = true;
    } else {
      // The call has to stand on the left of ||: the other way round, one dropped key would stop
      // the search below all later siblings.
      dropped = dropVolatile(*it) || dropped;
      ++it;
    }
  }
  return dropped;
}
}  // namespace

// Plays a restart by dropping the volatile keys from both hives. The first failure ends it, so HKU
// is left alone if HKLM can't be changed.
Status RestartMachineForTests() {
  for (const char* hive : {"HKLM", "HKU"}) {
    auto st = changeHive(hive, [](Json& root, bool& changed) -> Status {
      // A hive that held no volatile keys isn't written back.
      changed = dropVolatile(root);
      return {};
    });
    if (!st) return st;
  }
  return {};
}

}  // namespace veq::platform
