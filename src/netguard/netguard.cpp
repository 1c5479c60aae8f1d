/*
 * Cuts one program or the whole PC off from the network with persistent Windows Filtering Platform
 * filters, takes them out again and counts them. Blocking and isolating open a session that puts
 * the provider and sublayer in place, build filters for each connection layer and add them one by
 * one. Filter keys are hashes of fixed texts, so undoing recomputes the keys instead of storing
 * them. Between calls a Guard remembers its own program's id, under a mutex, and why the latest
 * isolation lacked that program's exception, in an atomic pointer.
 */
#include "netguard/netguard.h"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "paths/paths.h"
#include "platform/ntfile.h"

namespace veq::netguard {
namespace p = platform;
namespace {

// The name is hashed into every rule id. Changing one would leave filters already installed under
// keys that Unisolate and UnblockProgram no longer compute.
struct Layer {
  p::Guid key;
  std::string_view name;
};
// Always used in this order.
constexpr std::array<Layer, 4> kLayers{{
    {p::kFwpmLayerAleAuthConnectV4, "ALE_AUTH_CONNECT_V4"},
    {p::kFwpmLayerAleAuthConnectV6, "ALE_AUTH_CONNECT_V6"},
    {p::kFwpmLayerAleAuthRecvAcceptV4, "ALE_AUTH_RECV_ACCEPT_V4"},
    {p::kFwpmLayerAleAuthRecvAcceptV6, "ALE_AUTH_RECV_ACCEPT_V6"},
}};

constexpr std::string_view kName = "Vequell";
constexpr std::string_view kDescription = "Vequell bait response";

// The higher weight decides within the sublayer. VEQ's own permit (20) therefore beats a program
// block (5) as well as the isolation's block (0).
constexpr std::uint64_t kWeightSelf = 20;
constexpr std::uint64_t kWeightLoopback = 10;
constexpr std::uint64_t kWeightBlockProgram = 5;
constexpr std::uint64_t kWeightBlockAll = 0;

p::FwpmFilterCondition appIdCondition(std::string_view appId) {
  p::FwpmFilterCondition c;
  c.fieldKey = p::kFwpmConditionAleAppId;
  c.matchType = p::kFwpMatchEqual;
  c.conditionValue.type = p::FwpConditionValue::Type::kByteBlob;
  // The blob is compared byte for byte and includes the UTF-16 terminator, hence the two zero
  // bytes: an id of 10 ASCII characters becomes 22 bytes.
  c.conditionValue.byteBlob = utf::ToUtf16LE(appId) + std::string(2, '\0');
  return c;
}

// The result is not ready to add: addRules still fills in the sublayer, the provider and the
// persistent flag.
p::FwpmFilter rule(const std::vector<std::string>& idParts, std::string name, const Layer& layer,
                   std::uint64_t weight, std::uint32_t action, std::optional<p::FwpmFilterCondition> cond) {
  p::FwpmFilter f;
  f.filterKey = RuleID(idParts);
  f.displayData.name = std::move(name);
  f.layerKey = layer.key;
  f.weight = weight;
  f.actionType = action;
  // A filter without a condition matches all traffic of its layer, which is what blockAllRule
  // relies on.
  if (cond) f.filterCondition.push_back(std::move(*cond));
  return f;
}

p::FwpmFilter loopbackRule(const Layer& l) {
  p::FwpmFilterCondition c;
  c.fieldKey = p::kFwpmConditionFlags;
  // Tests the loopback bit alone, so connections that carry further flags match too; an equality
  // match would miss them.
  c.matchType = p::kFwpMatchFlagsAllSet;
  c.conditionValue.uint32 = p::kFwpConditionFlagIsLoopback;
  return rule({"isolate", std::string(l.name), "loopback"}, "VEQ: isolate (allow loopback)", l, kWeightLoopback,
              p::kFwpActionPermit, c);
}
p::FwpmFilter selfRule(const Layer& l, std::string_view ownId) {
  return rule({"isolate", std::string(l.name), "self"}, "VEQ: isolate (allow VEQ alerts)", l, kWeightSelf,
              p::kFwpActionPermit, appIdCondition(ownId));
}
p::FwpmFilter blockAllRule(const Layer& l) {
  return rule({"isolate", std::string(l.name), "block"}, "VEQ: isolate (block all)", l, kWeightBlockAll,
              p::kFwpActionBlock, std::nullopt);
}

// The texts must stay the same as in loopbackRule, selfRule and blockAllRule. Four layers times
// three kinds gives twelve ids, the "self" ones included even if Isolate had to leave those rules
// out.
std::vector<p::Guid> isolationIDs() {
  std::vector<p::Guid> out;
  for (const auto& l : kLayers)
    for (const char* what : {"block", "loopback", "self"}) out.push_back(RuleID({"isolate", std::string(l.name), what}));
  return out;
}
// Must build the same parts in the same order as BlockProgram, or unblocking would miss its
// filters.
std::vector<p::Guid> programIDs(std::string_view path) {
  std::vector<p::Guid> out;
  std::string key = paths::Key(path);
  for (const auto& l : kLayers) out.push_back(RuleID({"block", key, std::string(l.name)}));
  return out;
}

// A session of the given name with the provider and sublayer in place.
Result<p::FwpEngine> openSession() {
  auto engine = p::FwpmEngineOpen({{"Vequell", "Vequell network response"}, 0});
  if (!engine) return Fail(engine.error().Wrap("open Windows Filtering Platform"));
  auto providers = p::FwpmProviderEnum(*engine);
  if (!providers) return Fail(providers.error().Wrap("add WFP provider"));
  bool have = false;
  for (const auto& pr : *providers) have = have || pr.providerKey == kProviderKey;
  if (!have) {
    auto st = p::FwpmProviderAdd(*engine, {kProviderKey, {std::string(kName), std::string(kDescription)},
                                           p::kFwpmProviderFlagPersistent});
    // Another process (the service or the command) may have added it meanwhile.
    if (!st && !Is(st.error(), p::kFwpEAlreadyExists)) return Fail(st.error().Wrap("add WFP provider"));
  }
  // The provider has to be there by now, because the sublayer refers to it by key.
  auto subLayers = p::FwpmSubLayerEnum(*engine, kProviderKey);
  if (!subLayers) return Fail(subLayers.error().Wrap("add WFP sublayer"));
  have = false;
  for (const auto& l : *subLayers) have = have || l.subLayerKey == kSubLayerKey;
  if (!have) {
    auto st = p::FwpmSubLayerAdd(*engine, {kSubLayerKey,
                                           {std::string(kName), std::string(kDescription)},
                                           p::kFwpmSubLayerFlagPersistent,
                                           kProviderKey,
                                           0xFFFF});
    if (!st && !Is(st.error(), p::kFwpEAlreadyExists)) return Fail(st.error().Wrap("add WFP sublayer"));
  }
  return engine;
}

// One at a time, without a transaction: what was added before a failure stays, and the fixed ids
// let a repeated call or the matching removal handle it.
Status addRules(const p::FwpEngine& engine, std::vector<p::FwpmFilter> rules) {
  for (auto& r : rules) {
    r.subLayerKey = kSubLayerKey;
    r.providerKey = kProviderKey;
    r.flags = p::kFwpmFilterFlagPersistent;
    auto st = p::FwpmFilterAdd(engine, r);
    // An existing key counts as success, and the filter in place keeps its old name and condition.
    // Blocking the same path again in other letter case changes nothing.
    if (!st && !Is(st.error(), p::kFwpEAlreadyExists))
      return Fail(st.error().WithMessage(
          fmt::format("add rule {}: {}", Quote(r.displayData.name), st.error().message())));
  }
  return {};
}

void deleteRules(const p::FwpEngine& engine, const std::vector<p::Guid>& ids) {
  for (const auto& id : ids) (void)p::FwpmFilterDeleteByKey(engine, id);  // gone already is the usual case
}

// The own program's id: its final path in NT form, lower-cased.
Result<std::string> computeOwnID(const std::string& selfExe) {
  // Asking for attributes only and sharing everything lets the file be opened while it is running
  // or in use. Unlike in AppID, this look has no time limit.
  auto h = p::CreateFileExisting(paths::Long(selfExe), p::kFileReadAttributes,
                                 p::kFileShareRead | p::kFileShareWrite | p::kFileShareDelete,
                                 p::kFileFlagBackupSemantics);
  if (!h) return Fail(h.error());
  auto fp = p::GetFinalPathNameByHandle(*h, p::kVolumeNameNt);
  if (!fp) return Fail(fp.error());
  return str::ToLower(*fp);
}

}  // namespace

p::Guid RuleID(const std::vector<std::string>& parts) {
  std::string text = "veq/" + str::Join(parts, "/");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  p::Guid g;
  // The first digest bytes go in from the highest down, so digest bytes 3E 87 1A 6E give Data1
  // 0x3E871A6E and print in digest order.
  g.Data1 = static_cast<std::uint32_t>(md[0]) << 24 | static_cast<std::uint32_t>(md[1]) << 16 |
            static_cast<std::uint32_t>(md[2]) << 8 | md[3];
  g.Data2 = static_cast<std::uint16_t>(md[4] << 8 | md[5]);
  // Keeps the low 12 bits and sets the top four to version 5, as in 5F3E, where F3E comes from the
  // digest.
  g.Data3 = static_cast<std::uint16_t>(((md[6] << 8 | md[7]) & 0x0FFF) | 0x5000);
  // Forces the top two bits to binary 10, the UUID variant, so this byte lies between 80 and BF.
  // The last four of SHA-1's twenty bytes go unused.
  g.Data4[0] = static_cast<std::uint8_t>((md[8] & 0x3F) | 0x80);
  for (std::size_t i = 1; i < 8; ++i) g.Data4[i] = md[8 + i];
  return g;
}

// selfErr_ starts out pointing at an empty optional, so SelfPermitted can dereference it before
// the first Isolate.
Guard::Guard(Runner run)
    : run_(run ? std::move(run) : Runner(platform::RunHidden)), selfErr_(std::make_shared<const std::optional<Error>>()) {}

Result<std::string> Guard::ownID(const std::string& selfExe) {
  {
    std::lock_guard lock(mu_);
    if (!selfID_.empty() && selfPath_ == selfExe) return selfID_;
  }
  // The lock is released by now because PrepareSelf takes mu_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  if (auto st = PrepareSelf(selfExe); !st) return Fail(st.error());
  std::lock_guard lock(mu_);
  return selfID_;
}

Status Guard::PrepareSelf(const std::string& selfExe) {
  auto id = computeOwnID(selfExe);
  if (!id) return Fail(id.error());
  // The file was looked at before locking, so a slow disk holds up no other caller. A failed look
  // leaves the earlier path and id in place.
  std::lock_guard lock(mu_);
  selfPath_ = selfExe;
  selfID_ = *id;
  return {};
}

Status Guard::Isolate(const std::string& selfExe) {
  auto engine = openSession();
  if (!engine) return Fail(engine.error());
  auto own = ownID(selfExe);
  // An unknown own id does not stop the isolation: the error is kept for SelfPermitted and eight
  // rules are added instead of twelve.
  selfErr_.store(std::make_shared<const std::optional<Error>>(own ? std::nullopt : std::optional(own.error())));
  // The PC is never cut off while its exceptions are still missing: permits first.
  std::vector<p::FwpmFilter> rules;
  for (const auto& l : kLayers) {
    rules.push_back(loopbackRule(l));
    if (own) rules.push_back(selfRule(l, *own));
  }
  // A loop of its own, so the permits of all four layers precede the first block. If a permit
  // cannot be added, addRules returns before any block is in force.
  for (const auto& l : kLayers) rules.push_back(blockAllRule(l));
  return addRules(*engine, std::move(rules));
}

std::optional<Error> Guard::SelfPermitted() const { return *selfErr_.load(); }

Status Guard::Unisolate() {
  auto engine = openSession();
  if (!engine) return Fail(engine.error());
  deleteRules(*engine, isolationIDs());
  return {};
}

Status Guard::BlockProgram(const std::string& path) {
  auto engine = openSession();
  if (!engine) return Fail(engine.error());
  // Resolved before any rule is built, so a program that cannot be found leaves no filters behind.
  auto id = AppID(path);
  if (!id) return Fail(id.error().WithMessage(fmt::format("app id for {}: {}", path, id.error().message())));
  std::string key = paths::Key(path);
  std::vector<p::FwpmFilter> rules;
  // UnblockUnrecorded reads the path back out of the rule's name, so this prefix and its
  // kBlockName must change together.
  for (const auto& l : kLayers)
    rules.push_back(rule({"block", key, std::string(l.name)}, "VEQ: block " + path, l, kWeightBlockProgram,
                         p::kFwpActionBlock, appIdCondition(*id)));
  return addRules(*engine, std::move(rules));
}

Status Guard::UnblockProgram(const std::string& path) {
  auto engine = openSession();
  if (!engine) return Fail(engine.error());
  deleteRules(*engine, programIDs(path));
  return {};
}

Result<std::vector<std::string>> Guard::UnblockUnrecorded(
    const std::function<bool(const std::string& path)>& recorded) {
  auto engine = openSession();
  if (!engine) return Fail(engine.error());
  auto filters = p::FwpmFilterEnum(*engine);
  if (!filters) return Fail(filters.error().Wrap("reading firewall rules"));
  // A program block's rule is named after the program's path as it was given.
  constexpr std::string_view kBlockName = "VEQ: block ";
  // Each blocked program has four filters, so `recorded` may be asked about one path several
  // times; the set reduces the answers to one entry.
  std::set<std::string> gone;
  for (const auto& f : *filters) {
    if (f.providerKey != kProviderKey || !f.displayData.name.starts_with(kBlockName)) continue;
    std::string path = f.displayData.name.substr(kBlockName.size());
    // The path arrives in the letter case BlockProgram was given, so `recorded` has to allow for
    // other spellings itself.
    if (!recorded(path)) gone.insert(std::move(path));
  }
  for (const auto& path : gone) deleteRules(*engine, programIDs(path));
  return std::vector<std::string>(gone.begin(), gone.end());
}

Result<GuardStatus> Guard::GetStatus() {
  try {
    // Opened directly, not through openSession, so that asking for the status does not create the
    // provider and sublayer.
    auto engine = p::FwpmEngineOpen({{"VEQ status", ""}, 0});
    if (!engine) return Fail(engine.error());
    auto filters = p::FwpmFilterEnum(*engine);
    if (!filters) return Fail(filters.error().Wrap("reading firewall rules"));
    auto ids = isolationIDs();
    std::set<p::Guid> isolation(ids.begin(), ids.end());
    GuardStatus out;
    for (const auto& f : *filters) {
      if (f.providerKey != kProviderKey) continue;
      ++out.Rules;
      // Permits left by an Isolate that failed early cut nothing off, so only a block rule counts;
      // one layer is enough.
      if (isolation.count(f.filterKey) && f.actionType == p::kFwpActionBlock) out.Isolated = true;
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(fmt::format("reading firewall rules: {}", e.what()));
  }
}

Status Guard::RemoveAll() {
  auto engine = p::FwpmEngineOpen({{"VEQ uninstall", ""}, 0});
  if (!engine) return Fail(engine.error());
  auto filters = p::FwpmFilterEnum(*engine);
  if (!filters) return Fail(filters.error());
  // Goes by provider, not by computed ids, so program blocks go without their paths being known.
  // Filters go first, then the sublayer, then the provider, since the platform refuses to delete
  // an object still referred to.
  for (const auto& f : *filters)
    if (f.providerKey == kProviderKey) (void)p::FwpmFilterDeleteByKey(*engine, f.filterKey);  // best effort
  (void)p::FwpmSubLayerDeleteByKey(*engine, kSubLayerKey);  // best effort, as the filters: one may be gone
  (void)p::FwpmProviderDeleteByKey(*engine, kProviderKey);
  return {};
}

}  // namespace veq::netguard
