// The package's own steps, shared between its files and reachable by its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "procinfo/procinfo.h"

namespace veq::procinfo::detail {

// Opens a process with the given right and no handle inheritance.
Result<platform::ProcessHandle> open(std::uint32_t pid, std::uint32_t access);
// Notes the process in the file of stops (NoteStopsIn) before it is stopped.
void noteStop(std::uint32_t pid, std::int64_t createTime);
// The idle and system processes.
bool systemPID(std::uint32_t pid);
// Byte-wise equality with only ASCII A-Z folded.
bool samePath(std::string_view a, std::string_view b);

using ImageFn = std::function<Result<std::string>(std::uint32_t)>;

// The process list without names (Entry::Exe empty), for walks of the tree.
Result<Snap> lineage();
// Whether a process the list names exe may run image: exe is image's last part (ASCII folded),
// or unknown.
bool mayBeNamed(std::string_view image, std::string_view exe);
// The processes of snap running image; imageOf is asked only of those whose name fits.
std::vector<std::uint32_t> runningImageIn(const Snap& snap, std::string_view image, const ImageFn& imageOf);

// A process's parent pid and creation time (0 when unknown); none when it can't be read.
struct Link {
  std::uint32_t PPID = 0;
  std::int64_t CreateTime = 0;
};
using LinkFn = std::function<std::optional<Link>(std::uint32_t)>;

// The parent chain, nearest first, at most n: it ends at a pid without a parent, a parent that
// can't be read, or one younger than its child (a reused pid).
std::vector<Ancestor> ancestorsBy(std::uint32_t pid, int n, const LinkFn& linkOf, const ImageFn& image);
// The link read from the process itself (the pid's process now).
std::optional<Link> liveLink(std::uint32_t pid);
std::vector<Ancestor> ancestorsIn(const Snap& snap, std::uint32_t pid, int n, const ImageFn& image);
std::vector<Ancestor> siblingsIn(const Snap& snap, std::uint32_t pid, std::chrono::nanoseconds window,
                                 const ImageFn& image);

// Environment block (UTF-16LE) → NAME=value strings, with the block size rules.
std::vector<std::string> environFromBlock(std::string_view block);
std::vector<std::string> splitEnvBlock(std::string_view block);

// The address-space walks, over any source.
std::int64_t readMemoryIn(platform::AddressSpace& as, std::int64_t limit, const MemoryVisit& visit);
// timedOut(i) is asked before region i when i is a multiple of 1,024.
Injection injectedIn(platform::AddressSpace& as, const std::function<bool(std::uint64_t)>& timedOut);

// Device path ↔ drive maps: lower-case device → "C:".
using DeviceMap = std::map<std::string, std::string>;
DeviceMap dosDevices();
DeviceMap localDrives();
std::string dosPath(std::string_view path, const DeviceMap& map);
std::string localPath(std::string_view path, const DeviceMap& map);
std::string drivePathWith(std::string_view path, const std::function<DeviceMap()>& build);

// Handles: the holders among handle-table entries, given this process's own handles to the
// targets (handle value → target pid).
Result<std::vector<Holder>> match(const std::vector<platform::HandleEntry>& entries,
                                  const std::map<std::uint64_t, std::uint32_t>& ownHandles, std::uint32_t self,
                                  std::uint32_t mask, bool skipOwn);

// Connections.
std::string tcpStateName(std::uint32_t state);
// Address bytes (4 or 16, network order) and port → "1.2.3.4:80" or "[::1]:80".
std::string endpointText(std::string_view addr, std::uint16_t port);

// Browsers.
bool offScreen(std::string_view value);
struct BrowserLookups {
  ImageFn image;
  std::function<std::string(std::uint32_t)> commandLine;
  std::function<bool(std::uint32_t)> createdSuspended;
  std::function<std::vector<std::string>(std::uint32_t)> hidden;
};
Result<BrowserInstance> browserIn(const Snap& snap, std::uint32_t pid, std::string_view image,
                                  const BrowserLookups& look);

// Tree operations over a given process list and actions (the real ones or a test's). The
// actions take the process the list saw (its creation time; 0: whatever runs under the pid now)
// and refuse a pid that another process has taken meanwhile.
struct TreeOps {
  std::function<Result<Snap>()> snapshot;
  std::function<Status(std::uint32_t pid, std::int64_t createTime)> suspend;
  std::function<Status(std::uint32_t pid, std::int64_t createTime)> kill;
  // This process and its ancestors: a freeze or kill of a tree never reaches them.
  std::function<std::set<std::uint32_t>()> spared;
};
TreeOps realOps();
TreeResult suspendTreeWith(std::uint32_t root, const TreeOps& ops, std::int64_t createTime = 0);
std::vector<std::uint32_t> suspendTreeExceptWith(std::uint32_t root, const std::set<std::uint32_t>* skip,
                                                 const std::function<bool(std::uint32_t)>& filter,
                                                 const TreeOps& ops, std::int64_t createTime = 0);
Status killTreeWith(std::uint32_t root, const TreeOps& ops, std::int64_t createTime = 0);

// The step of a hold that can fail after the process is frozen, the real one or a test's.
struct HoldSteps {
  std::function<Status(platform::JobObject&, bool on)> killOnClose;
};
HoldSteps realHoldSteps();
Status holdWith(std::uint32_t pid, std::int64_t createTime, const HoldSteps& steps, bool killOnClose = true);
Status dropHoldsWith(const Time& instant, const std::function<bool(const std::string&)>& keep,
                     const HoldSteps& steps);

// Kernel list.
Result<bool> createdSuspendedFrom(const std::vector<SysProcess>& list,
                                  const std::function<std::optional<bool>(const SysThread&)>& atStart);

}  // namespace veq::procinfo::detail
