// The registry model: one JSON file per hive under <root>/registry, each change made under a lock
// file and written atomically, so that processes see whole changes only.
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
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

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

struct KeyPath {
  std::string hive;  // "HKLM" or "HKU"
  std::vector<std::string> parts;
  std::string text;  // as given, for messages
};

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
    clean.insert(clean.begin(), CurrentToken().userSid.str());
  } else if (h == "HKCR" || h == "HKEY_CLASSES_ROOT") {
    kp.hive = "HKLM";
    clean.insert(clean.begin(), {"SOFTWARE", "Classes"});
  } else {
    return Fail("unknown registry hive in " + std::string(key), codes::kInvalidParameter);
  }
  kp.parts = std::move(clean);
  return kp;
}

std::string hiveFile(const std::string& hive) { return MachineRoot() + "/registry/" + hive + ".json"; }

// Reads of a hive are cached per process by file identity, size and change time. The cache
// keeps the file open, so its inode can't be freed and handed to a later version of the hive
// (which could then pass for the cached one).
struct Cached {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  off_t size = 0;
  std::shared_ptr<const Json> doc;
};
std::mutex g_cacheMu;
std::map<std::string, Cached> g_cache;

Json emptyKey(std::string name) {
  return Json{{"name", std::move(name)}, {"values", Json::array()}, {"keys", Json::array()}};
}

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
  if (depth > kMaxKeyDepth || !k.is_object()) return false;
  auto name = k.find("name");
  auto values = k.find("values");
  auto keys = k.find("keys");
  if (name == k.end() || !name->is_string() || values == k.end() || !values->is_array() || keys == k.end() ||
      !keys->is_array())
    return false;
  if (auto sd = k.find("sd"); sd != k.end() && !sd->is_string()) return false;
  for (const auto& v : *values) {
    if (!v.is_object()) return false;
    auto vn = v.find("name");
    auto vt = v.find("type");
    if (vn == v.end() || !vn->is_string() || (vt != v.end() && !vt->is_number_unsigned())) return false;
  }
  for (const auto& c : *keys)
    if (!wellFormedKey(c, depth + 1)) return false;
  return true;
}

Result<std::string> readAll(int fd, const std::string& file) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0) {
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
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::make_shared<const Json>(emptyKey(""));
    return Fail(OsError("read registry hive", file));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Error e = OsError("read registry hive", file);
    close(fd);
    return Fail(e);
  }
  {
    std::lock_guard lock(g_cacheMu);
    auto it = g_cache.find(file);
    if (it != g_cache.end() && sameFile(it->second, st)) {
      close(fd);
      return it->second.doc;
    }
  }
  auto text = readAll(fd, file);
  if (!text) {
    close(fd);
    return Fail(text.error());
  }
  auto doc = jsonx::Parse(*text, kHiveJsonDepth);
  if (!doc || !wellFormedKey(*doc, 0)) {
    close(fd);
    return Fail("registry hive " + file + " is damaged", codes::kInvalidData);
  }
  auto shared = std::make_shared<const Json>(std::move(*doc));
  std::string current = MachineRoot() + "/registry/";
  std::lock_guard lock(g_cacheMu);
  // Hives of machine roots no longer in use (tests switch roots) give back their files.
  for (auto i = g_cache.begin(); i != g_cache.end();) {
    if (i->first != file && !i->first.starts_with(current)) {
      if (i->second.fd >= 0) close(i->second.fd);
      i = g_cache.erase(i);
    } else {
      ++i;
    }
  }
  Cached& c = g_cache[file];
  if (c.fd >= 0) close(c.fd);
  c = Cached{fd, st.st_dev, st.st_ino, st.st_mtim, st.st_size, shared};
  return shared;
}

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

const Json* findKey(const Json& root, const KeyPath& kp) {
  const Json* node = &root;
  for (const auto& p : kp.parts) {
    node = child(*node, p);
    if (!node) return nullptr;
  }
  return node;
}

Result<const Json*> openKey(const Json& root, const KeyPath& kp) {
  const Json* k = findKey(root, kp);
  if (!k) return Fail("registry key " + kp.text + " not found", codes::kFileNotFound);
  return k;
}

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

RegValue valueFromJson(const Json& j) {
  RegValue v;
  v.name = j.value("name", "");
  v.type = static_cast<RegType>(j.value("type", 0u));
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
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          v.bin.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
      }
  }
  return v;
}

// Runs a change of one hive under its lock and writes the hive back when `fn` succeeds.
template <class F>
Status changeHive(const std::string& hive, F fn) {
  if (auto s = EnsureMachine(); !s) return s;
  std::string dir = MachineRoot() + "/registry";
  linux_impl::FileLock lock(dir + "/" + hive + ".lock", 0644);
  if (!lock.ok()) return Fail(OsError("lock registry hive", hive));
  auto doc = loadHive(hiveFile(hive));
  if (!doc) return Fail(doc.error());
  Json root = **doc;
  bool changed = false;
  Status result = fn(root, changed);
  // Text that is not valid UTF-8 is stored with U+FFFD in its place rather than failing the write.
  if (result && changed) result = WriteFileAtomic(WinPathOf(hiveFile(hive)), jsonx::Dump(root, 1));
  return result;
}

// Keys it has to make are volatile when asked: they are gone after the machine restarts.
Json& ensurePath(Json& root, const KeyPath& kp, bool& changed, bool isVolatile = false) {
  Json* node = &root;
  for (const auto& p : kp.parts) {
    Json* next = child(*node, p);
    if (!next) {
      auto& keys = (*node)["keys"];
      Json k = emptyKey(p);
      if (isVolatile) k["volatile"] = true;
      // Keep subkeys sorted by name, ignoring case: the enumeration order.
      auto pos = std::find_if(keys.begin(), keys.end(), [&](const Json& e) {
        return str::FoldCase(e["name"].get_ref<const std::string&>()) > str::FoldCase(p);
      });
      auto idx = pos - keys.begin();
      keys.insert(pos, std::move(k));
      next = &keys[static_cast<std::size_t>(idx)];
      changed = true;
    }
    node = next;
  }
  return *node;
}

}  // namespace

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

Result<std::string> RegGetString(std::string_view key, std::string_view name) {
  auto v = RegGetValue(key, name);
  if (!v) return Fail(v.error());
  if (v->type != RegType::Sz && v->type != RegType::ExpandSz)
    return Fail(fmt::format("registry value {}\\{} is not text", key, name), codes::kInvalidData);
  return v->str;
}

Result<std::uint64_t> RegGetNumber(std::string_view key, std::string_view name) {
  auto v = RegGetValue(key, name);
  if (!v) return Fail(v.error());
  if (v->type != RegType::Dword && v->type != RegType::Qword)
    return Fail(fmt::format("registry value {}\\{} is not a number", key, name), codes::kInvalidData);
  return v->num;
}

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

Result<std::vector<std::string>> RegSubkeys(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto doc = loadHive(hiveFile(kp->hive));
  if (!doc) return Fail(doc.error());
  auto k = openKey(**doc, *kp);
  if (!k) return Fail(k.error());
  std::vector<std::string> out;
  for (const auto& c : (**k)["keys"]) out.push_back(c["name"].get<std::string>());
  return out;
}

bool RegKeyExists(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp || !EnsureMachine()) return false;
  auto doc = loadHive(hiveFile(kp->hive));
  return doc && findKey(**doc, *kp) != nullptr;
}

Status RegCreateKey(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    ensurePath(root, *kp, changed);
    return {};
  });
}

Status RegCreateVolatileKey(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    ensurePath(root, *kp, changed, true);
    return {};
  });
}

Status RegSetValue(std::string_view key, const RegValue& value) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json& node = ensurePath(root, *kp, changed);
    auto& values = node["values"];
    Json j = valueToJson(value);
    for (auto& v : values) {
      if (str::EqualFold(v["name"].get_ref<const std::string&>(), value.name)) {
        j["name"] = v["name"];  // keep the case it was created with
        v = std::move(j);
        changed = true;
        return {};
      }
    }
    auto pos = std::find_if(values.begin(), values.end(), [&](const Json& e) {
      return str::FoldCase(e["name"].get_ref<const std::string&>()) > str::FoldCase(value.name);
    });
    values.insert(pos, std::move(j));
    changed = true;
    return {};
  });
}

Status RegDeleteValue(std::string_view key, std::string_view name) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json* node = &root;
    for (const auto& p : kp->parts) {
      node = child(*node, p);
      if (!node) return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
    }
    auto& values = (*node)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (str::EqualFold((*it)["name"].get_ref<const std::string&>(), name)) {
        values.erase(it);
        changed = true;
        return {};
      }
    }
    return Fail(fmt::format("registry value {}\\{} not found", kp->text, name), codes::kFileNotFound);
  });
}

Status RegDeleteTree(std::string_view key) {
  auto kp = parseKey(key);
  if (!kp) return Fail(kp.error());
  if (kp->parts.empty()) return Fail("cannot delete a hive", codes::kAccessDenied);
  return changeHive(kp->hive, [&](Json& root, bool& changed) -> Status {
    Json* node = &root;
    for (std::size_t i = 0; i + 1 < kp->parts.size(); ++i) {
      node = child(*node, kp->parts[i]);
      if (!node) return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
    }
    auto& keys = (*node)["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (str::EqualFold((*it)["name"].get_ref<const std::string&>(), kp->parts.back())) {
        keys.erase(it);
        changed = true;
        return {};
      }
    }
    return Fail("registry key " + kp->text + " not found", codes::kFileNotFound);
  });
}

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
      it = keys.erase(it);
      dropped = true;
    } else {
      dropped = dropVolatile(*it) || dropped;
      ++it;
    }
  }
  return dropped;
}
}  // namespace

Status RestartMachineForTests() {
  for (const char* hive : {"HKLM", "HKU"}) {
    auto st = changeHive(hive, [](Json& root, bool& changed) -> Status {
      changed = dropVolatile(root);
      return {};
    });
    if (!st) return st;
  }
  return {};
}

}  // namespace veq::platform
