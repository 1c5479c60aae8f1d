// The shadow-copy store model: <root>/shadows/index.json.
#include "platform/shadow.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform {
namespace {

struct Entry {
  std::string ID;
  std::uint32_t Number = 0;
  std::string Volume;
  Time Created;
};
template <class V>
void VisitFields(V& v, Entry& e) {
  v("id", e.ID);
  v("number", e.Number);
  v("volume", e.Volume);
  v("created", e.Created);
}
struct Index {
  std::vector<Entry> Copies;
};
template <class V>
void VisitFields(V& v, Index& i) {
  v("copies", i.Copies);
}

std::string dir() { return MachineRoot() + "/shadows"; }

Result<Index> readIndex() {
  Index idx;
  auto text = ReadFile(WinPathOf(dir() + "/index.json"));
  if (!text) {
    if (Is(text.error(), codes::kFileNotFound) || Is(text.error(), codes::kPathNotFound)) return idx;
    return Fail(text.error());
  }
  if (auto s = jsonx::Unmarshal(*text, idx); !s)
    return Fail(Error(fmt::format("the shadow-copy index is damaged: {}", s.error().message()), codes::kDamaged));
  return idx;
}

ShadowCopy toCopy(const Entry& e) {
  return {e.ID, fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}", e.Number), e.Volume, e.Created};
}

}  // namespace

Result<std::vector<ShadowCopy>> QueryShadowCopies() {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  std::vector<ShadowCopy> out;
  for (const auto& e : idx->Copies) out.push_back(toCopy(e));
  return out;
}

Result<ShadowCopy> AddShadowCopyForTests(std::string_view volume) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (auto s = MkdirAll(WinPathOf(dir())); !s) return Fail(s.error());
  linux_impl::FileLock lock(dir() + "/index.lock");
  if (!lock.ok()) return Fail("lock the shadow-copy index", codes::kAccessDenied);
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  Entry e;
  for (const auto& c : idx->Copies) e.Number = std::max(e.Number, c.Number);
  ++e.Number;
  e.ID = "{" + str::HexEncode(RandomBytes(16)) + "}";
  e.Volume = std::string(volume);
  e.Created = Now();
  if (auto s = MkdirAll(WinPathOf(fmt::format("{}/{}", dir(), e.Number))); !s) return Fail(s.error());
  idx->Copies.push_back(e);
  if (auto s = WriteFileAtomic(WinPathOf(dir() + "/index.json"), jsonx::Marshal(*idx)); !s) return Fail(s.error());
  return toCopy(e);
}

bool ShadowCopyInterfaceAvailable() { return true; }

}  // namespace veq::platform
