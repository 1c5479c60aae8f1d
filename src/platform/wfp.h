// The filtering platform: engine sessions, providers, sublayers and filters (a layer, a weight, an
// action and conditions), listed, added and deleted by key.
//   auto engine = FwpmEngineOpen({"Vequell", "Vequell network response"});
//   if (auto st = FwpmFilterAdd(*engine, f); !st && !Is(st.error(), kFwpEAlreadyExists)) ...
//
// Linux stand-in: the objects are a model in <root>/wfp/ (kept across processes and restarts,
// changed under one lock), and filters on the four ALE authorize layers are enforced for real:
// after every change of the filters the model is rendered into one nftables table ("vequell") of
// the calling thread's network namespace, in one transaction. Connect layers are the output hook,
// receive/accept layers the input hook; filters are decided in weight order (higher first), a
// permit accepts and a block rejects. The loopback flag matches the "lo" interface; an application
// id matches the sockets of the processes running that program file (matched by the NT path of
// their executable): a process held in a job keeps its job's cgroup, any other moves into a cgroup
// of the program's own, and moves back when no filter names its program any more. Processes
// started after a change are matched at the next change, or when a job is made or closed.
// Adding a filter that can't be enforced (no root, no cgroup v2 where an application id is named,
// no nftables) fails with access denied and leaves the model as it was. A block with no condition
// cuts the whole namespace off: it is refused in the machine's initial network namespace unless
// the file <root>/wfp/allow-host-isolation exists, and never rendered there otherwise.
// Sessions are never dynamic here: what a session adds stays in the model, but program blocks are
// in force only while the process that took them over lives (FwpmKeepProgramBlocksWithProcess).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/guid.h"

namespace veq::platform {

// Errors of the filtering platform (their codes are HRESULT-shaped).
inline constexpr HResult kFwpEFilterNotFound{0x80320003};
inline constexpr HResult kFwpELayerNotFound{0x80320004};
inline constexpr HResult kFwpEProviderNotFound{0x80320005};
inline constexpr HResult kFwpESubLayerNotFound{0x80320007};
inline constexpr HResult kFwpEAlreadyExists{0x80320009};
inline constexpr HResult kFwpEInUse{0x8032000A};
inline constexpr HResult kFwpEConditionNotFound{0x80320002};

// Layers.
inline constexpr Guid kFwpmLayerAleAuthConnectV4{0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
inline constexpr Guid kFwpmLayerAleAuthConnectV6{0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4}};
inline constexpr Guid kFwpmLayerAleAuthRecvAcceptV4{0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50}};
inline constexpr Guid kFwpmLayerAleAuthRecvAcceptV6{0xA3B42C97, 0x9F04, 0x4672, {0xB8, 0x7E, 0xCE, 0xE9, 0xC4, 0x83, 0x25, 0x7F}};
// Condition fields.
inline constexpr Guid kFwpmConditionFlags{0x632CE23B, 0x5167, 0x435C, {0x86, 0xD7, 0xE9, 0x03, 0x68, 0x4A, 0xA8, 0x0C}};
inline constexpr Guid kFwpmConditionAleAppId{0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
inline constexpr std::uint32_t kFwpConditionFlagIsLoopback = 0x1;
// Match types.
inline constexpr std::uint32_t kFwpMatchEqual = 0;
inline constexpr std::uint32_t kFwpMatchFlagsAllSet = 6;
// Actions.
inline constexpr std::uint32_t kFwpActionBlock = 0x1001;
inline constexpr std::uint32_t kFwpActionPermit = 0x1002;
// Object flags.
inline constexpr std::uint32_t kFwpmProviderFlagPersistent = 0x1;
inline constexpr std::uint32_t kFwpmSubLayerFlagPersistent = 0x1;
inline constexpr std::uint32_t kFwpmFilterFlagPersistent = 0x1;

struct FwpmDisplayData {
  std::string name;
  std::string description;
  friend bool operator==(const FwpmDisplayData&, const FwpmDisplayData&) = default;
};

struct FwpmSession {
  FwpmDisplayData displayData;
  std::uint32_t flags = 0;
};

struct FwpmProvider {
  Guid providerKey;
  FwpmDisplayData displayData;
  std::uint32_t flags = 0;
  friend bool operator==(const FwpmProvider&, const FwpmProvider&) = default;
};

struct FwpmSubLayer {
  Guid subLayerKey;
  FwpmDisplayData displayData;
  std::uint32_t flags = 0;
  std::optional<Guid> providerKey;
  std::uint16_t weight = 0;
  friend bool operator==(const FwpmSubLayer&, const FwpmSubLayer&) = default;
};

// A condition's value: a 32-bit number (flags) or a byte blob (an application id: UTF-16LE text
// with its terminating zero).
struct FwpConditionValue {
  enum class Type : std::uint8_t { kUint32, kByteBlob };
  Type type = Type::kUint32;
  std::uint32_t uint32 = 0;
  std::string byteBlob;
  friend bool operator==(const FwpConditionValue&, const FwpConditionValue&) = default;
};

struct FwpmFilterCondition {
  Guid fieldKey;
  std::uint32_t matchType = kFwpMatchEqual;
  FwpConditionValue conditionValue;
  friend bool operator==(const FwpmFilterCondition&, const FwpmFilterCondition&) = default;
};

struct FwpmFilter {
  Guid filterKey;  // all zero: the platform makes one
  FwpmDisplayData displayData;
  std::uint32_t flags = 0;
  std::optional<Guid> providerKey;
  Guid layerKey;
  Guid subLayerKey;
  std::uint64_t weight = 0;  // an FWP_UINT64 weight
  std::vector<FwpmFilterCondition> filterCondition;
  std::uint32_t actionType = kFwpActionBlock;
  std::uint64_t filterId = 0;  // given by the platform
  friend bool operator==(const FwpmFilter&, const FwpmFilter&) = default;
};

// An open engine session; closed when destroyed.
class FwpEngine {
 public:
  FwpEngine();
  ~FwpEngine();
  FwpEngine(FwpEngine&&) noexcept;
  FwpEngine& operator=(FwpEngine&&) noexcept;
  FwpEngine(const FwpEngine&) = delete;
  FwpEngine& operator=(const FwpEngine&) = delete;
  struct Impl;

 private:
  friend class FwpAccess;
  std::unique_ptr<Impl> impl_;
};

// FwpmEngineOpen: administrators and the system account only (kAccessDenied otherwise).
Result<FwpEngine> FwpmEngineOpen(const FwpmSession& session);

Status FwpmProviderAdd(const FwpEngine& engine, const FwpmProvider& provider);
Result<std::vector<FwpmProvider>> FwpmProviderEnum(const FwpEngine& engine);
// kFwpEInUse while a sublayer or filter names it.
Status FwpmProviderDeleteByKey(const FwpEngine& engine, const Guid& key);

Status FwpmSubLayerAdd(const FwpEngine& engine, const FwpmSubLayer& subLayer);
// With a provider key only that provider's sublayers.
Result<std::vector<FwpmSubLayer>> FwpmSubLayerEnum(const FwpEngine& engine, const std::optional<Guid>& providerKey);
// kFwpEInUse while a filter lies in it.
Status FwpmSubLayerDeleteByKey(const FwpEngine& engine, const Guid& key);

// The new filter's id. kFwpEAlreadyExists when a filter has its key.
Result<std::uint64_t> FwpmFilterAdd(const FwpEngine& engine, const FwpmFilter& filter);
// Every filter, in the order they were added.
Result<std::vector<FwpmFilter>> FwpmFilterEnum(const FwpEngine& engine);
Status FwpmFilterDeleteByKey(const FwpEngine& engine, const Guid& key);

// The program blocks of this machine belong to the calling process (the service, as it starts):
// the blocks the model holds are put in force, and once the process ends, however it ends, a
// keeper that outlives it lets the blocked programs go (the filters stay in the model for the next
// process that calls this). Calling it again does no more than put them in force again.
// Needs administrators (kAccessDenied).
Status FwpmKeepProgramBlocksWithProcess();

}  // namespace veq::platform
