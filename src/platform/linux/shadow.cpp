// The shadow-copy service model: read-only btrfs snapshots listed in <root>/shadows/index.json.
#include "platform/shadow.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/linux/scm_internal.h"
#include "platform/linux/shadow_store.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/volume.h"

namespace veq::platform {
namespace {

// The inode of a subvolume's root folder (btrfs_tree.h, not installed with the ioctl header).
constexpr std::uint64_t kFirstFreeObjectId = 256;

// One copy as the index stores it. Number names both the snapshot folder and the device path, so
// it must stay unique within the index. Volume keeps the caller's spelling and is compared without
// regard to case.
struct Entry {
  std::string ID;
  std::uint32_t Number = 0;
  std::string Volume;
  Time Created;
};
// These names are the JSON keys of index.json, so renaming one cuts the code off from indexes
// already written.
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
std::string snapshotDir(std::uint32_t n) { return fmt::format("{}/{}", dir(), n); }

// Files of the model are read and written by host path: the snapshot folders beside them have
// Windows paths of their own.
Result<std::string> readHost(const std::string& host) {
  // ReadFile gets a Windows path, so the host root is addressed as drive Z:
  // /srv/shadows/index.json becomes Z:\srv\shadows\index.json.
  auto text = ReadFile(fmt::format("Z:{}", str::ReplaceAll(host, "/", "\\")));
  return text;
}
Status writeHost(const std::string& host, std::string_view text) {
  return WriteFileAtomic(fmt::format("Z:{}", str::ReplaceAll(host, "/", "\\")), text);
}

Result<Index> readIndex() {
  Index idx;
  auto text = readHost(dir() + "/index.json");
  if (!text) {
    // No index yet means no copies. Other read failures are passed on, since taking them for an
    // empty index would let the next write drop the existing entries.
    if (Is(text.error(), codes::kFileNotFound) || Is(text.error(), codes::kPathNotFound)) return idx;
    return Fail(text.error());
  }
  if (auto s = jsonx::Unmarshal(*text, idx); !s)
    return Fail(Error(fmt::format("the shadow-copy index is damaged: {}", s.error().message()), codes::kDamaged));
  return idx;
}
Status writeIndex(const Index& idx) { return writeHost(dir() + "/index.json", jsonx::Marshal(idx)); }

// An entry can outlive its snapshot when the folder went but the index was not rewritten, so
// listing and deleting ask the disk as well.
bool present(const Entry& e) {
  struct stat st;
  return ::stat(snapshotDir(e.Number).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ShadowCopy toCopy(const Entry& e) {
  return {e.ID, fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}", e.Number), e.Volume, e.Created};
}

// ---- storage areas: volume (lower case) to its limit ----
std::map<std::string, std::int64_t> readAreas() {
  std::map<std::string, std::int64_t> m;
  auto text = readHost(dir() + "/storage.json");
  if (!text) return m;
  auto j = jsonx::Parse(*text);
  if (!j || !j->is_object()) return m;
  for (auto& [k, v] : j->items())
    if (v.is_number_integer()) m[k] = v.get<std::int64_t>();
  return m;
}
Status writeAreas(const std::map<std::string, std::int64_t>& m) {
  return writeHost(dir() + "/storage.json", jsonx::Dump(jsonx::Json(m), 1));
}

// ---- btrfs ----
bool isSubvolume(const std::string& host) {
  struct statfs sf {};
  struct stat st {};
  // Inode 256 alone proves nothing on another file system, so the btrfs magic is tested with it.
  // An ordinary folder inside btrfs has another inode number and fails.
  return ::statfs(host.c_str(), &sf) == 0 && sf.f_type == BTRFS_SUPER_MAGIC && ::stat(host.c_str(), &st) == 0 &&
         st.st_ino == kFirstFreeObjectId;
}

std::optional<std::string> fsidOf(int fd) {
  btrfs_ioctl_fs_info_args info{};
  if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return std::nullopt;
  // The 16 bytes give 32 hex digits, cut 8-4-4-4-12 to match the lower-case folder names under
  // /sys/fs/btrfs.
  std::string h = str::ToLower(str::HexEncode(std::string_view(reinterpret_cast<const char*>(info.fsid), 16)));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::optional<std::uint64_t> subvolumeIdOf(int fd) {
  btrfs_ioctl_ino_lookup_args args{};
  // With treeid 0 the kernel looks in the subvolume the descriptor belongs to and writes that
  // subvolume's id back into treeid.
  args.treeid = 0;
  args.objectid = kFirstFreeObjectId;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) return std::nullopt;
  return args.treeid;
}

// Owns one descriptor and closes it at the end of the scope. Copying is barred because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(const std::string& path, int flags = O_RDONLY | O_DIRECTORY) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Error hr(std::string what, HResult code) { return Error(std::move(what), code); }
Error hrOfErrno(std::string_view what) {
  // Saved first, because the formatting below may itself change errno.
  int e = errno;
  if (e == EPERM || e == EACCES) return hr(fmt::format("{}: {}", what, std::strerror(e)), vss::kAccessDenied);
  if (e == ENOSPC) return hr(fmt::format("{}: {}", what, std::strerror(e)), vss::kInsufficientStorage);
  return hr(fmt::format("{}: {}", what, std::strerror(e)), vss::kUnexpected);
}

// The drive folder of a volume GUID path.
std::optional<std::string> hostOfVolume(std::string_view volume) {
  auto mounts = GetVolumePathNamesForVolumeName(volume);
  if (!mounts || mounts->empty()) return std::nullopt;
  auto host = HostPath((*mounts)[0]);
  if (!host) return std::nullopt;
  return *host;
}

Status serviceRunnable() {
  // Only a stored start type of disabled refuses the call; a service record that is absent or
  // fails to load lets it through.
  auto rec = scm_impl::Load("VSS");
  if (rec && *rec && (*rec)->config.startType == kServiceDisabled)
    return Fail(hr("the Volume Shadow Copy service is disabled", vss::kServiceDisabled));
  return {};
}

// A btrfs snapshot can't cross file systems, and the copies live under the machine root, so the
// volume must be a subvolume on the same file system as that root. The fsids decide it.
bool supportedHost(const std::string& host) {
  if (!isSubvolume(host)) return false;
  Fd a(host), b(MachineRoot());
  if (!a.ok() || !b.ok()) return false;
  auto fa = fsidOf(a.get()), fb = fsidOf(b.get());
  return fa && fb && *fa == *fb;
}

// Bytes held by the snapshot alone (its quota group's exclusive bytes), after a commit.
std::int64_t exclusiveBytes(std::uint32_t number) {
  Fd snap(snapshotDir(number));
  // Zero also stands for a size that can't be read, so such a copy adds nothing to the used total.
  if (!snap.ok()) return 0;
  ::syncfs(snap.get());
  auto fsid = fsidOf(snap.get());
  auto id = subvolumeIdOf(snap.get());
  if (!fsid || !id) return 0;
  // A level 0 quota group belongs to a single subvolume: id 260 is read from
  // qgroups/0_260/exclusive.
  auto text = readHost(fmt::format("/sys/fs/btrfs/{}/qgroups/0_{}/exclusive", *fsid, *id));
  if (!text) return 0;
  return codec::ParseNumber<std::int64_t>(str::TrimSpace(*text)).value_or(0);
}

// Runs before a snapshot is made, so that the kernel keeps a quota group for it and exclusiveBytes
// has a figure to read. The enabled entry in sysfs shows that quotas are on already and saves the
// ioctl.
Status quotaOn(int fd) {
  auto fsid = fsidOf(fd);
  if (!fsid) return Fail(hrOfErrno("read the file system"));
  std::string enabled = fmt::format("/sys/fs/btrfs/{}/qgroups/enabled", *fsid);
  if (access(enabled.c_str(), F_OK) == 0) return {};
  btrfs_ioctl_quota_ctl_args q{};
  q.cmd = BTRFS_QUOTA_CTL_ENABLE;
  if (::ioctl(fd, BTRFS_IOC_QUOTA_CTL, &q) != 0 && errno != EEXIST) return Fail(hrOfErrno("switch on quota groups"));
  btrfs_ioctl_quota_rescan_args r{};
  (void)::ioctl(fd, BTRFS_IOC_QUOTA_RESCAN_WAIT, &r);  // nothing to wait for unless a rescan runs
  return {};
}

// Returns copies of the entries, oldest first. enforceLimit relies on both: it walks this list
// while destroy erases from the index.
std::vector<Entry> copiesOf(const Index& idx, std::string_view volume) {
  std::vector<Entry> out;
  for (const auto& e : idx.Copies)
    if (str::EqualFold(e.Volume, volume) && present(e)) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Created.Before(b.Created); });
  return out;
}

std::int64_t usedOf(const Index& idx, std::string_view volume) {
  std::int64_t used = 0;
  for (const auto& e : copiesOf(idx, volume)) used += exclusiveBytes(e.Number);
  return used;
}

// Removes the snapshot, then its entry, in memory only; the caller has to write the index. If the
// kernel refuses, the entry stays. Pass an entry that lies outside idx.Copies, because erase_if
// moves elements while the lambda still reads e.
Status destroy(Index& idx, const Entry& e) {
  Fd parent(dir());
  if (!parent.ok()) return Fail(hrOfErrno("open the shadow-copy folder"));
  if (present(e)) {
    btrfs_ioctl_vol_args args{};
    std::string name = std::to_string(e.Number);
    // args is zeroed and one byte is held back, so the name stays terminated. It is relative to
    // the parent descriptor: copy 7 is just "7".
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    if (::ioctl(parent.get(), BTRFS_IOC_SNAP_DESTROY, &args) != 0) return Fail(hrOfErrno("delete the snapshot"));
  }
  std::erase_if(idx.Copies, [&](const Entry& c) { return c.Number == e.Number; });
  return {};
}

// A volume over its storage limit loses its oldest copies, as Windows keeps the area within it.
void enforceLimit(Index& idx, std::string_view volume) {
  auto areas = readAreas();
  auto it = areas.find(str::ToLower(volume));
  // A volume without a record and one with a negative limit are both left alone.
  if (it == areas.end() || it->second < 0) return;
  std::int64_t used = usedOf(idx, volume);
  auto copies = copiesOf(idx, volume);
  for (const auto& oldest : copies) {
    // With a limit of 100 and copies of 60, 50 and 30 bytes, oldest first, 140 are used; dropping
    // the 60 leaves 80 and ends the loop.
    if (used <= it->second) break;
    // Measured before destroy, since afterwards there is no folder to measure.
    std::int64_t freed = exclusiveBytes(oldest.Number);
    if (!destroy(idx, oldest)) break;
    used -= freed;
    EventRecordData ev;
    ev.Provider = "volsnap";
    ev.EventID = 33;
    ev.Level = 4;
    ev.Data = {{"Volume", std::string(volume)}, {"DiffAreaVolume", std::string(volume)}};
    (void)WriteEventRecord("System", ev);  // the copy is gone whether or not the log took the line
  }
  (void)writeIndex(idx);  // a failed write leaves entries whose snapshots are gone: they are not listed
}

// Taken before the index or the storage file is read and held until the function returns, so that
// another holder's change isn't lost between read and write. The lock file lies in the shadows
// folder, so ensureDir comes first.
struct Locked {
  linux_impl::FileLock lock;
  // A copy is made or dropped under it, which a busy volume takes a while for.
  Locked() : lock(dir() + "/index.lock", std::chrono::minutes(2)) {}
};

Status ensureDir() {
  if (auto s = EnsureMachine(); !s) return s;
  if (::mkdir(dir().c_str(), 0755) != 0 && errno != EEXIST) return Fail(hrOfErrno("make the shadow-copy folder"));
  return {};
}

}  // namespace

namespace linux_impl {
std::optional<char> ShadowDriveOfHost(const std::string& host) {
  // The trailing slash keeps a sibling such as shadows2 from matching.
  std::string prefix = dir() + "/";
  if (!host.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(host).substr(prefix.size());
  // For shadows/7/Users under the root, the rest is 7/Users and the number 7. A path that ends at
  // the number works too, as find then gives npos.
  auto n = codec::ParseNumber<std::uint32_t>(rest.substr(0, rest.find('/')));
  if (!n) return std::nullopt;
  auto idx = readIndex();
  if (!idx) return std::nullopt;
  for (const auto& e : idx->Copies) {
    if (e.Number != *n) continue;
    auto mounts = GetVolumePathNamesForVolumeName(e.Volume);
    if (mounts && !mounts->empty()) return (*mounts)[0][0];
  }
  return std::nullopt;
}
}  // namespace linux_impl

bool VssAvailable() {
  if (!EnsureMachine()) return false;
  return supportedHost(MachineRoot() + "/drive_c");
}

// Reads the index without taking the lock, so a slow snapshot elsewhere doesn't hold up a listing.
Result<std::vector<ShadowCopy>> QueryShadowCopies() {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (auto s = serviceRunnable(); !s) return Fail(s.error());
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  std::vector<ShadowCopy> out;
  for (const auto& e : idx->Copies)
    if (present(e)) out.push_back(toCopy(e));
  return out;
}

Result<bool> VssIsVolumeSupported(std::string_view volume) {
  if (auto s = serviceRunnable(); !s) return Fail(s.error());
  auto host = hostOfVolume(volume);
  if (!host) return Fail(hr(fmt::format("no such volume: {}", volume), vss::kObjectNotFound));
  return supportedHost(*host);
}

// Makes the snapshot first and records it second. If the index can't be written, the new snapshot
// is destroyed again, because one without an entry would be neither listed nor trimmed.
Result<ShadowCopy> VssCreateSnapshot(std::string_view volume) {
  if (auto s = ensureDir(); !s) return Fail(s.error());
  if (auto s = serviceRunnable(); !s) return Fail(s.error());
  auto host = hostOfVolume(volume);
  if (!host || !supportedHost(*host))
    return Fail(hr(fmt::format("the volume {} can't have shadow copies", volume), vss::kVolumeNotSupported));
  Locked locked;
  if (!locked.lock.ok()) return Fail(hr("another shadow copy is being made", vss::kSnapshotSetInProgress));
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  Fd source(*host);
  Fd parent(dir());
  if (!source.ok() || !parent.ok()) return Fail(hrOfErrno("open the volume"));
  if (auto s = quotaOn(parent.get()); !s) return Fail(s.error());
  Entry e;
  // Starts above the highest listed number, then skips folders the index doesn't know: with copies
  // 3 and 5 listed and a folder 6 on disk, the new copy is 7.
  for (const auto& c : idx->Copies) e.Number = std::max(e.Number, c.Number);
  do ++e.Number;
  while (::access(snapshotDir(e.Number).c_str(), F_OK) == 0);
  btrfs_ioctl_vol_args_v2 args{};
  // The ioctl runs on the parent folder and takes the source subvolume by descriptor, so both must
  // stay open until it returns.
  args.fd = source.get();
  args.flags = BTRFS_SUBVOL_RDONLY;
  std::string name = std::to_string(e.Number);
  std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
  if (::ioctl(parent.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) return Fail(hrOfErrno("make the snapshot"));
  // Random bytes in groups of 4, 2, 2, 2 and 6 give the 8-4-4-4-12 digits of a braced GUID.
  e.ID = "{" + str::ToUpper(str::HexEncode(RandomBytes(4))) + "-" + str::ToUpper(str::HexEncode(RandomBytes(2))) + "-" +
         str::ToUpper(str::HexEncode(RandomBytes(2))) + "-" + str::ToUpper(str::HexEncode(RandomBytes(2))) + "-" +
         str::ToUpper(str::HexEncode(RandomBytes(6))) + "}";
  e.Volume = std::string(volume);
  e.Created = Now();
  idx->Copies.push_back(e);
  auto areas = readAreas();
  std::string key = str::ToLower(volume);
  if (!areas.contains(key)) {
    auto space = GetDiskFreeSpaceEx(volume);
    // Dividing first keeps a large total from overflowing and loses less than one hundredth's
    // rounding: 1,050 bytes become 10 before the percentage is applied. An unknown disk size gives
    // an unbounded area.
    areas[key] = space ? space->Total / 100 * vss::kDefaultAreaPercent : vss::kUnbounded;
    (void)writeAreas(areas);  // without its record the area reads as none and is made again next time
  }
  if (auto s = writeIndex(*idx); !s) {
    (void)destroy(*idx, e);
    return Fail(hr(fmt::format("record the copy: {}", s.error().message()), vss::kUnexpected));
  }
  // The index in memory already lists the new copy, so its size counts toward the limit here.
  enforceLimit(*idx, volume);
  return toCopy(e);
}

Status VssDeleteSnapshot(std::string_view id) {
  if (auto s = ensureDir(); !s) return s;
  if (auto s = serviceRunnable(); !s) return s;
  Locked locked;
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  for (const auto& e : idx->Copies) {
    if (!str::EqualFold(e.ID, id) || !present(e)) continue;
    // destroy erases from the vector that e refers into, so it gets a copy. Returning straight
    // after also keeps the loop off its invalidated iterators.
    Entry gone = e;
    if (auto s = destroy(*idx, gone); !s) return s;
    return writeIndex(*idx);
  }
  return Fail(hr(fmt::format("no shadow copy {}", id), vss::kObjectNotFound));
}

Result<std::vector<DiffArea>> QueryDiffAreasForVolume(std::string_view volume) {
  if (auto s = ensureDir(); !s) return Fail(s.error());
  if (auto s = serviceRunnable(); !s) return Fail(s.error());
  if (!hostOfVolume(volume)) return Fail(hr(fmt::format("no such volume: {}", volume), vss::kObjectNotFound));
  Locked locked;
  auto areas = readAreas();
  auto it = areas.find(str::ToLower(volume));
  if (it == areas.end()) return std::vector<DiffArea>{};
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  // Trimming first makes the usage below describe what is left. The iterator stays valid, because
  // enforceLimit reads a map of its own.
  enforceLimit(*idx, volume);
  std::int64_t used = usedOf(*idx, volume);
  return std::vector<DiffArea>{{std::string(volume), std::string(volume), it->second, used, used}};
}

Status ChangeDiffAreaMaximumSize(std::string_view volume, std::string_view diffAreaVolume, std::int64_t maximum) {
  if (auto s = ensureDir(); !s) return s;
  if (auto s = serviceRunnable(); !s) return s;
  if (!str::EqualFold(volume, diffAreaVolume))
    return Fail(hr("the storage of a volume's copies lies on the volume itself", vss::kObjectNotFound));
  Locked locked;
  auto areas = readAreas();
  auto it = areas.find(str::ToLower(volume));
  if (it == areas.end()) return Fail(hr(fmt::format("the volume {} has no shadow storage", volume), vss::kObjectNotFound));
  // Stored before trimming, since enforceLimit reads the limit back from storage.json. A negative
  // maximum turns trimming off.
  it->second = maximum;
  if (auto s = writeAreas(areas); !s) return Fail(hr(s.error().message(), vss::kUnexpected));
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  enforceLimit(*idx, volume);
  return {};
}

// Uses a plain folder in place of a snapshot, so it needs neither btrfs nor the service check. It
// records no storage area and enforces no limit.
Result<ShadowCopy> AddShadowCopyForTests(std::string_view drive) {
  if (auto s = ensureDir(); !s) return Fail(s.error());
  auto volume = GetVolumeNameForVolumeMountPoint(drive);
  if (!volume) return Fail(volume.error());
  Locked locked;
  auto idx = readIndex();
  if (!idx) return Fail(idx.error());
  Entry e;
  for (const auto& c : idx->Copies) e.Number = std::max(e.Number, c.Number);
  ++e.Number;
  e.ID = "{" + str::ToUpper(str::HexEncode(RandomBytes(16))) + "}";
  e.Volume = *volume;
  e.Created = Now();
  if (::mkdir(snapshotDir(e.Number).c_str(), 0755) != 0) return Fail(hrOfErrno("make the snapshot folder"));
  idx->Copies.push_back(e);
  if (auto s = writeIndex(*idx); !s) return Fail(s.error());
  return toCopy(e);
}

bool ShadowCopyInterfaceAvailable() { return true; }

}  // namespace veq::platform
