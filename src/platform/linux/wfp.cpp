// The filtering-platform model: providers, sublayers and filters in <root>/wfp/store.json, changed
// under one lock file; every change of the filters is put in force before it is stored.
#include "platform/wfp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/linux/wfp_internal.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform {

using linux_impl::WfpMoved;
using linux_impl::WfpRule;
using nlohmann::json;

// The engine's state is just the session it was opened with. The model itself lives in the store
// file, so every open engine works on the same providers, sublayers and filters.
struct FwpEngine::Impl {
  FwpmSession session;
};

// These members are defaulted here and not in the header because destroying or moving the owned
// Impl needs its complete type.
FwpEngine::FwpEngine() = default;
FwpEngine::~FwpEngine() = default;
FwpEngine::FwpEngine(FwpEngine&&) noexcept = default;
FwpEngine& FwpEngine::operator=(FwpEngine&&) noexcept = default;

// Reaches the engine's impl_ for the free functions below. An engine that was moved from has no
// Impl and counts as not open.
class FwpAccess {
 public:
  static bool Open(const FwpEngine& e) { return e.impl_ != nullptr; }
  static FwpEngine Make(const FwpmSession& s) {
    FwpEngine e;
    e.impl_ = std::make_unique<FwpEngine::Impl>();
    e.impl_->session = s;
    return e;
  }
};

namespace {

// Host paths; the file calls take their Windows form.
std::string dir() { return MachineRoot() + "/wfp"; }
std::string storeFile() { return dir() + "/store.json"; }

// The whole model in memory. withStore loads it, hands it to a change and writes it back, so
// nothing here outlives one call. The default value is the model before anything was added.
struct Store {
  std::vector<FwpmProvider> providers;
  std::vector<FwpmSubLayer> subLayers;
  std::vector<FwpmFilter> filters;
  // The id the next filter gets. It is stored with the model and only grows, so the id of a
  // deleted filter is not given out again.
  std::uint64_t nextId = 1;
  // Kept with the filters because a later rendering, perhaps in another process, needs to know
  // which processes were moved and where they came from.
  std::vector<WfpMoved> moved;
};

Error fwpError(HResult code, std::string_view text) { return Error(std::string(text), code); }
Error notOpen() { return Error("the engine handle is not valid", codes::kInvalidHandle); }

std::string keyText(const Guid& g) { return g.String(); }
// A missing, non-string or malformed key gives a default Guid, not an error.
Guid keyOf(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return Guid{};
  return Guid::Parse(it->get<std::string>()).value_or(Guid{});
}
// Unlike keyOf, this keeps "no key" apart from a key, which matters for objects that belong to no
// provider.
std::optional<Guid> optKeyOf(const json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_string()) return std::nullopt;
  return Guid::Parse(j[name].get<std::string>());
}

json displayJson(const FwpmDisplayData& d) { return json{{"name", d.name}, {"description", d.description}}; }
FwpmDisplayData displayOf(const json& j) { return {j.value("name", ""), j.value("description", "")}; }

// The member names written here are the ones fromJson reads, so the two must change together.
// GUIDs are stored as text and blobs as hex.
json toJson(const Store& s) {
  json out = json::object();
  out["nextId"] = s.nextId;
  json providers = json::array();
  for (const auto& p : s.providers) {
    json j = displayJson(p.displayData);
    j["key"] = keyText(p.providerKey);
    j["flags"] = p.flags;
    providers.push_back(j);
  }
  out["providers"] = providers;
  json subLayers = json::array();
  for (const auto& l : s.subLayers) {
    json j = displayJson(l.displayData);
    j["key"] = keyText(l.subLayerKey);
    j["flags"] = l.flags;
    // Left out when there is no provider, which optKeyOf reads back as an empty optional.
    if (l.providerKey) j["provider"] = keyText(*l.providerKey);
    j["weight"] = l.weight;
    subLayers.push_back(j);
  }
  out["subLayers"] = subLayers;
  json filters = json::array();
  for (const auto& f : s.filters) {
    json j = displayJson(f.displayData);
    j["key"] = keyText(f.filterKey);
    j["id"] = f.filterId;
    j["flags"] = f.flags;
    if (f.providerKey) j["provider"] = keyText(*f.providerKey);
    j["layer"] = keyText(f.layerKey);
    j["subLayer"] = keyText(f.subLayerKey);
    j["weight"] = f.weight;
    j["action"] = f.actionType;
    json conds = json::array();
    for (const auto& c : f.filterCondition) {
      json cj{{"field", keyText(c.fieldKey)}, {"match", c.matchType}};
      // The type of the value isn't stored by itself: the presence of "blob" or "uint32" tells it
      // on reading.
      if (c.conditionValue.type == FwpConditionValue::Type::kUint32) cj["uint32"] = c.conditionValue.uint32;
      else cj["blob"] = str::HexEncode(c.conditionValue.byteBlob);
      conds.push_back(cj);
    }
    j["conditions"] = conds;
    filters.push_back(j);
  }
  out["filters"] = filters;
  json moved = json::array();
  for (const auto& m : s.moved) moved.push_back(json{{"pid", m.pid}, {"start", m.start}, {"from", m.from}});
  out["moved"] = moved;
  return out;
}

// Undoes str::HexEncode in either letter case. A last digit without a partner is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  // Setting bit 0x20 makes a letter lower case, so 'F' and 'f' both give 15. "4f" becomes 4 << 4 |
  // 15, which is 79.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// A missing member takes its default, but one of the wrong type makes value() throw a json
// exception, which load turns into an error.
Store fromJson(const json& j) {
  Store s;
  s.nextId = j.value("nextId", std::uint64_t{1});
  for (const auto& p : j.value("providers", json::array()))
    s.providers.push_back({keyOf(p, "key"), displayOf(p), p.value("flags", 0u)});
  for (const auto& l : j.value("subLayers", json::array()))
    s.subLayers.push_back({keyOf(l, "key"), displayOf(l), l.value("flags", 0u), optKeyOf(l, "provider"),
                           l.value("weight", std::uint16_t{0})});
  for (const auto& fj : j.value("filters", json::array())) {
    FwpmFilter f;
    f.filterKey = keyOf(fj, "key");
    f.displayData = displayOf(fj);
    f.filterId = fj.value("id", std::uint64_t{0});
    f.flags = fj.value("flags", 0u);
    f.providerKey = optKeyOf(fj, "provider");
    f.layerKey = keyOf(fj, "layer");
    f.subLayerKey = keyOf(fj, "subLayer");
    f.weight = fj.value("weight", std::uint64_t{0});
    f.actionType = fj.value("action", kFwpActionBlock);
    for (const auto& cj : fj.value("conditions", json::array())) {
      FwpmFilterCondition c;
      c.fieldKey = keyOf(cj, "field");
      c.matchType = cj.value("match", 0u);
      // The value type is set only for a blob; otherwise the condition keeps the default type of
      // FwpConditionValue and takes the number.
      if (cj.contains("blob")) {
        c.conditionValue.type = FwpConditionValue::Type::kByteBlob;
        c.conditionValue.byteBlob = unhex(cj.value("blob", ""));
      } else {
        c.conditionValue.uint32 = cj.value("uint32", 0u);
      }
      f.filterCondition.push_back(std::move(c));
    }
    s.filters.push_back(std::move(f));
  }
  for (const auto& m : j.value("moved", json::array()))
    s.moved.push_back({m.value("pid", 0u), m.value("start", std::uint64_t{0}), m.value("from", std::string("/"))});
  return s;
}

// Only a store that does not exist counts as empty. Any other read failure is returned, because
// going on with an empty model would let the next save wipe the stored filters.
Result<Store> load() {
  auto text = ReadFile(WinPathOf(storeFile()));
  if (!text) {
    if (Is(text.error(), codes::kFileNotFound) || Is(text.error(), codes::kPathNotFound)) return Store{};
    return Fail(text.error());
  }
  // With exceptions off, bad syntax gives a discarded value. Members of the wrong type show up
  // only in fromJson, hence the try block as well.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Fail(fmt::format("the filtering platform's store {} is damaged", storeFile()), codes::kDamaged);
  try {
    return fromJson(j);
  } catch (const json::exception&) {
    return Fail(fmt::format("the filtering platform's store {} is damaged", storeFile()), codes::kDamaged);
  }
}

Status save(const Store& s) { return WriteFileAtomic(WinPathOf(storeFile()), toJson(s).dump(1)); }

// Runs a change of the store under its lock; the change says whether anything is to be saved.
Status withStore(const std::function<Result<bool>(Store&)>& change) {
  // The folder has to exist before the lock file can be made in it.
  if (auto st = MkdirAll(WinPathOf(dir())); !st) return st;
  linux_impl::FileLock lock(dir() + "/.lock");
  if (!lock.ok()) return Fail(linux_impl::OsError("lock", dir() + "/.lock"));
  // Loading comes after the lock, so the change works on the latest model and no other writer can
  // come between this read and the save.
  auto s = load();
  if (!s) return Fail(s.error());
  auto changed = change(*s);
  // A failed change leaves the file as it was; whatever it did to the loaded copy is dropped.
  if (!changed) return Fail(changed.error());
  // Enumerations return false here, so they take the lock but never rewrite the file.
  if (*changed) return save(*s);
  return {};
}

// Translates a layer into direction and address family. An unknown layer returns false and leaves
// the rule untouched.
bool knownLayer(const Guid& g, WfpRule& r) {
  if (g == kFwpmLayerAleAuthConnectV4) r.connect = true, r.v6 = false;
  else if (g == kFwpmLayerAleAuthConnectV6) r.connect = true, r.v6 = true;
  else if (g == kFwpmLayerAleAuthRecvAcceptV4) r.connect = false, r.v6 = false;
  else if (g == kFwpmLayerAleAuthRecvAcceptV6) r.connect = false, r.v6 = true;
  else return false;
  return true;
}

// The application id text of a blob: UTF-16LE up to its terminating zero.
std::string appIdOf(const std::string& blob) {
  // Stepping by two bytes keeps the test on whole UTF-16 units. "A" with its terminator is 41 00
  // 00 00: the pair at 0 is not zero, the pair at 2 is, so two bytes are kept. Without a
  // terminator the whole blob is used.
  std::string_view b = blob;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    if (b[i] == 0 && b[i + 1] == 0) {
      b = b.substr(0, i);
      break;
    }
  // Lower case, as WfpRule::appId requires, so that the case a caller used makes no difference.
  return str::ToLower(utf::FromUtf16LE(b));
}

// Translates a stored filter for the renderer. It also serves as the check in FwpmFilterAdd: what
// cannot be translated is refused there and so never stored by it.
Result<WfpRule> ruleOf(const Store& s, const FwpmFilter& f) {
  WfpRule r;
  if (!knownLayer(f.layerKey, r)) return Fail(fwpError(kFwpELayerNotFound, "The layer does not exist."));
  r.weight = f.weight;
  // Anything but the permit action is treated as a block.
  r.permit = f.actionType == kFwpActionPermit;
  r.id = f.filterId;
  // The rule carries its sublayer's weight, looked up by key; if no sublayer matches, the weight
  // stays 0.
  for (const auto& l : s.subLayers)
    if (l.subLayerKey == f.subLayerKey) r.subLayerWeight = l.weight;
  // WfpRule has room for one match, so a second condition would overwrite the first and change
  // what the filter covers.
  if (f.filterCondition.size() > 1)
    return Fail(Error("the model keeps at most one condition per filter", codes::kNotSupported));
  for (const auto& c : f.filterCondition) {
    const auto& v = c.conditionValue;
    // Field, match type, value type and value must all agree. A filter with no condition skips the
    // loop and keeps kAll, which covers every connection of its layer.
    if (c.fieldKey == kFwpmConditionFlags && c.matchType == kFwpMatchFlagsAllSet &&
        v.type == FwpConditionValue::Type::kUint32 && v.uint32 == kFwpConditionFlagIsLoopback) {
      r.match = WfpRule::Match::kLoopback;
    } else if (c.fieldKey == kFwpmConditionAleAppId && c.matchType == kFwpMatchEqual &&
               v.type == FwpConditionValue::Type::kByteBlob) {
      r.match = WfpRule::Match::kAppId;
      r.appId = appIdOf(v.byteBlob);
    } else {
      return Fail(fwpError(kFwpEConditionNotFound, "The condition is not known to the model."));
    }
  }
  return r;
}

// A stored filter that cannot be translated is left out, and the others are still rendered.
std::vector<WfpRule> rulesOf(const Store& s) {
  std::vector<WfpRule> out;
  for (const auto& f : s.filters)
    if (auto r = ruleOf(s, f)) out.push_back(*r);
  return out;
}

// Puts the store's filters in force; on failure the filters of `before` are put back in force
// (best effort) and the error returned.
Status enforce(Store& s, const Store& before) {
  // Rendering also updates s.moved, so on success the new list is saved along with the filters.
  auto st = linux_impl::RenderWfp(rulesOf(s), s.moved);
  if (st) return {};
  // Rendering changes the moved list it is given, and `before` is const, so the way back works on
  // a copy.
  Store old = before;
  (void)linux_impl::RenderWfp(rulesOf(old), old.moved);  // the rules in force stay those stored
  s.moved = old.moved;
  return st;
}

// Either an elevated token or the system account is enough.
bool callerIsAdmin() {
  Token t = CurrentToken();
  return t.elevated || t.localSystem;
}

}  // namespace

Result<FwpEngine> FwpmEngineOpen(const FwpmSession& session) {
  // Rights are checked only when the engine is opened; the calls below ask just whether the engine
  // is open.
  if (!callerIsAdmin()) return Fail(Error("Access is denied.", codes::kAccessDenied));
  if (auto st = EnsureMachine(); !st) return Fail(st.error());
  return FwpAccess::Make(session);
}

// Providers and sublayers are only recorded. They don't filter anything themselves, so adding or
// deleting one renders nothing.
Status FwpmProviderAdd(const FwpEngine& engine, const FwpmProvider& provider) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  return withStore([&](Store& s) -> Result<bool> {
    for (const auto& p : s.providers)
      if (p.providerKey == provider.providerKey)
        return Fail(fwpError(kFwpEAlreadyExists, "An object with that GUID or LUID already exists."));
    s.providers.push_back(provider);
    return true;
  });
}

// The list is copied out while the lock is held, so it is one consistent state of the model.
Result<std::vector<FwpmProvider>> FwpmProviderEnum(const FwpEngine& engine) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  std::vector<FwpmProvider> out;
  auto st = withStore([&](Store& s) -> Result<bool> {
    out = s.providers;
    return false;
  });
  if (!st) return Fail(st.error());
  return out;
}

Status FwpmProviderDeleteByKey(const FwpEngine& engine, const Guid& key) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  return withStore([&](Store& s) -> Result<bool> {
    auto it = std::find_if(s.providers.begin(), s.providers.end(), [&](const auto& p) { return p.providerKey == key; });
    if (it == s.providers.end()) return Fail(fwpError(kFwpEProviderNotFound, "The provider does not exist."));
    // An empty providerKey never equals the key, so objects without a provider don't hold it.
    // Objects therefore have to go in the order filters, sublayers, providers, the reverse of the
    // order they are added in.
    bool used = std::any_of(s.subLayers.begin(), s.subLayers.end(), [&](const auto& l) { return l.providerKey == key; }) ||
                std::any_of(s.filters.begin(), s.filters.end(), [&](const auto& f) { return f.providerKey == key; });
    if (used) return Fail(fwpError(kFwpEInUse, "The object is referenced by other objects so cannot be deleted."));
    s.providers.erase(it);
    return true;
  });
}

Status FwpmSubLayerAdd(const FwpEngine& engine, const FwpmSubLayer& subLayer) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  return withStore([&](Store& s) -> Result<bool> {
    for (const auto& l : s.subLayers)
      if (l.subLayerKey == subLayer.subLayerKey)
        return Fail(fwpError(kFwpEAlreadyExists, "An object with that GUID or LUID already exists."));
    // A sublayer may have no provider, but one it names must already be in the store.
    if (subLayer.providerKey &&
        std::none_of(s.providers.begin(), s.providers.end(), [&](const auto& p) { return p.providerKey == *subLayer.providerKey; }))
      return Fail(fwpError(kFwpEProviderNotFound, "The provider does not exist."));
    s.subLayers.push_back(subLayer);
    return true;
  });
}

// Without a provider key every sublayer is listed. With one, sublayers that have no provider are
// left out, since an empty optional differs from a set one.
Result<std::vector<FwpmSubLayer>> FwpmSubLayerEnum(const FwpEngine& engine, const std::optional<Guid>& providerKey) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  std::vector<FwpmSubLayer> out;
  auto st = withStore([&](Store& s) -> Result<bool> {
    for (const auto& l : s.subLayers)
      if (!providerKey || l.providerKey == providerKey) out.push_back(l);
    return false;
  });
  if (!st) return Fail(st.error());
  return out;
}

Status FwpmSubLayerDeleteByKey(const FwpEngine& engine, const Guid& key) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  return withStore([&](Store& s) -> Result<bool> {
    auto it = std::find_if(s.subLayers.begin(), s.subLayers.end(), [&](const auto& l) { return l.subLayerKey == key; });
    if (it == s.subLayers.end()) return Fail(fwpError(kFwpESubLayerNotFound, "The sublayer does not exist."));
    // Filters find their sublayer by key, and its weight goes into their rules, so it must stay
    // while one of them uses it.
    if (std::any_of(s.filters.begin(), s.filters.end(), [&](const auto& f) { return f.subLayerKey == key; }))
      return Fail(fwpError(kFwpEInUse, "The object is referenced by other objects so cannot be deleted."));
    s.subLayers.erase(it);
    return true;
  });
}

// Adds a filter in a fixed order: complete the key, check duplicates and references, translate,
// refuse a total block, render, and only then let withStore save. A refusal at any step before the
// rendering leaves both the rules in force and the file alone.
Result<std::uint64_t> FwpmFilterAdd(const FwpEngine& engine, const FwpmFilter& filter) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  std::uint64_t id = 0;
  auto st = withStore([&](Store& s) -> Result<bool> {
    // Works on a copy, because the key and the id are filled in here.
    FwpmFilter f = filter;
    // A default key asks for a generated one. The first random number fills Data1 from its low 32
    // bits, then Data2 and Data3 with 16 bits each; the second fills Data4 byte by byte from the
    // lowest.
    if (f.filterKey == Guid{}) {
      std::uint64_t a = RandomU64(), b = RandomU64();
      f.filterKey.Data1 = static_cast<std::uint32_t>(a);
      f.filterKey.Data2 = static_cast<std::uint16_t>(a >> 32);
      f.filterKey.Data3 = static_cast<std::uint16_t>(a >> 48);
      for (std::size_t i = 0; i < 8; ++i) f.filterKey.Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    for (const auto& g : s.filters)
      if (g.filterKey == f.filterKey)
        return Fail(fwpError(kFwpEAlreadyExists, "An object with that GUID or LUID already exists."));
    if (std::none_of(s.subLayers.begin(), s.subLayers.end(), [&](const auto& l) { return l.subLayerKey == f.subLayerKey; }))
      return Fail(fwpError(kFwpESubLayerNotFound, "The sublayer does not exist."));
    if (f.providerKey &&
        std::none_of(s.providers.begin(), s.providers.end(), [&](const auto& p) { return p.providerKey == *f.providerKey; }))
      return Fail(fwpError(kFwpEProviderNotFound, "The provider does not exist."));
    // Set before the translation because the rule carries the id. With nextId 7 the filter becomes
    // 7 and the counter 8; a refused filter uses up no id.
    f.filterId = s.nextId;
    auto rule = ruleOf(s, f);
    if (!rule) return Fail(rule.error());
    // Only a block without a condition is held back, in whichever layer; loopback and program
    // blocks pass.
    if (!rule->permit && rule->match == WfpRule::Match::kAll && !linux_impl::WfpMayCutAll())
      return Fail(Error(fmt::format("blocking every connection is refused in the machine's own network namespace "
                                    "(it would cut this computer off; {}/allow-host-isolation allows it)",
                                    dir()),
                        codes::kAccessDenied));
    // Taken before the filter is appended, as enforce needs the earlier filters and moved list to
    // go back to.
    Store before = s;
    s.filters.push_back(f);
    ++s.nextId;
    // An error here makes withStore skip the save, so the file doesn't name a filter that could
    // not be put in force.
    if (auto en = enforce(s, before); !en) return Fail(en.error());
    id = f.filterId;
    return true;
  });
  if (!st) return Fail(st.error());
  return id;
}

Result<std::vector<FwpmFilter>> FwpmFilterEnum(const FwpEngine& engine) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  std::vector<FwpmFilter> out;
  auto st = withStore([&](Store& s) -> Result<bool> {
    out = s.filters;
    return false;
  });
  if (!st) return Fail(st.error());
  return out;
}

Status FwpmFilterDeleteByKey(const FwpEngine& engine, const Guid& key) {
  if (!FwpAccess::Open(engine)) return Fail(notOpen());
  return withStore([&](Store& s) -> Result<bool> {
    auto it = std::find_if(s.filters.begin(), s.filters.end(), [&](const auto& f) { return f.filterKey == key; });
    if (it == s.filters.end()) return Fail(fwpError(kFwpEFilterNotFound, "The filter does not exist."));
    // The copy must come before the erase: if rendering without the filter fails, enforce puts the
    // earlier rules back and the filter stays stored.
    Store before = s;
    s.filters.erase(it);
    if (auto en = enforce(s, before); !en) return Fail(en.error());
    return true;
  });
}

namespace linux_impl {

namespace {

// Renders the stored model again when `follows` says its program filters have processes to follow.
void rerenderWhen(const std::function<bool(const std::vector<WfpRule>&, const std::vector<WfpMoved>&)>& follows) {
  // Rendering here is left to root. Stopping when there is no store also keeps withStore from
  // creating the folder for a model nobody has used.
  if (geteuid() != 0 || access(storeFile().c_str(), F_OK) != 0) return;
  // Whether there is anything to follow is told from the model as stored (it is replaced whole),
  // without waiting for its lock: a change under way holds it through a rendering, and the hold
  // of a reader that no filter names must not wait for a block of another program.
  if (auto now = load(); now && !follows(rulesOf(*now), now->moved)) return;
  (void)withStore([&](Store& s) -> Result<bool> {  // failures wait for the next change
    // Asked again under the lock, since the model may have changed after the look without it.
    auto rules = rulesOf(s);
    if (!follows(rules, s.moved)) return false;
    // Rendering updates the list in place, so a copy is kept; the store is written only if the
    // list really differs.
    auto before = s.moved;
    // After a failed rendering nothing is saved, so the moved list in the file stays as it was.
    if (!RenderWfp(rules, s.moved)) return false;
    return before != s.moved;
  });
}

}  // namespace

// Processes already moved count even when no program filter is left, because the renderer still
// has their entries to bring up to date.
void RerenderWfpForJobs() {
  rerenderWhen([](const std::vector<WfpRule>& rules, const std::vector<WfpMoved>& moved) {
    return !moved.empty() ||
           std::any_of(rules.begin(), rules.end(), [](const WfpRule& r) { return r.match == WfpRule::Match::kAppId; });
  });
}

// Narrower than RerenderWfpForJobs: program filters alone are not enough, one of these processes
// must be followed. Capturing by reference works because the callback runs before this call
// returns.
void RerenderWfpForJobOf(const std::vector<std::uint32_t>& pids) {
  rerenderWhen([&](const std::vector<WfpRule>& rules, const std::vector<WfpMoved>& moved) {
    return FiltersFollowAny(rules, moved, pids);
  });
}

}  // namespace linux_impl

Status FwpmKeepProgramBlocksWithProcess() {
  // The keeper has to be started first; if that fails, nothing is rendered. A failure of the
  // rendering itself is not reported to the caller.
  if (auto st = linux_impl::KeepProgramGroupsWithProcess(); !st) return st;
  // What the model holds is this process's now: in force again after its maker's keeper let go.
  linux_impl::RerenderWfpForJobs();
  return {};
}

std::string WfpTableForTests() { return linux_impl::WfpListTable(); }

}  // namespace veq::platform
