// Reading another process: start time, recorded parent, environment, working folder, memory,
// mapped program files, modules, code that comes from no file, and device paths.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf.h"
#include "procinfo/internal.h"
#include "procinfo/modules.h"
#include "procinfo/procinfo.h"

namespace veq::procinfo {

using namespace platform;
using namespace detail;

namespace {

// Reads other processes from outside: their memory, environment, folder, start time, parent,
// mapped files and signs of injected code. ReadMemory, CodeFiles, the module lists and
// InjectedCode open the process with kReadAccess and walk its regions from address 0, each step
// going to the end of the region just queried. They stop when a query fails or the next address
// doesn't grow, which also ends the walk on an empty region or a wrapped address. Kernel device
// paths become drive paths through maps built from the drive letters.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::int64_t kMaxEnvBytes = 1 << 20;
constexpr std::size_t kMaxModules = 1024;
constexpr std::uint32_t kReadAccess = kProcessQueryInformation | kProcessVmRead;

// Budgets, set once for the package.
constexpr std::chrono::seconds kInjectedBudget{1};
constexpr std::chrono::seconds kModulesBudget{2};

// Lower-case module names of just-in-time compiler hosts: executable private memory is expected
// in a process that has one loaded.
const std::set<std::string, std::less<>>& jitHosts() {
  static const std::set<std::string, std::less<>> s = {
      "clr.dll",   "coreclr.dll",   "clrjit.dll", "mscorwks.dll",  "mscorjit.dll", "jvm.dll",    "mono-2.0-bdwgc.dll",
      "mono.dll",  "libcef.dll",    "v8.dll",     "chakra.dll",    "jscript9.dll", "edgehtml.dll", "luajit.dll"};
  return s;
}

// Only committed private memory counts, so mapped files and program images are passed over.
// No-access and guard pages are left out as well.
bool readable(const MemoryBasicInformation& m) {
  return m.State == kMemCommit && m.Type == kMemPrivate && m.Protect != 0 &&
         (m.Protect & (kPageNoAccess | kPageGuard)) == 0;
}

// A program started normally has its image base in image memory, mapped from its file. Committed
// private memory there means that the content was put in place by other means. An unknown or zero
// base counts as not hollowed.
bool hollowed(AddressSpace& as) {
  auto base = as.ImageBase();
  if (!base || *base == 0) return false;
  auto m = as.Query(*base);
  return m && m->State == kMemCommit && m->Type == kMemPrivate;
}

// Only the first kMaxModules modules are compared, by lower-cased base name. If the modules can't
// be listed the answer is false, so injectedIn goes on to its walk.
bool hostsJIT(AddressSpace& as) {
  auto mods = as.Modules();
  if (!mods) return false;
  std::size_t n = std::min(mods->size(), kMaxModules);
  for (std::size_t i = 0; i < n; ++i)
    if (jitHosts().count(str::ToLower((*mods)[i].baseName))) return true;
  return false;
}

}  // namespace

namespace detail {

// Walks the block in steps of two bytes, one UTF-16 unit at a time, to each zero unit. A last
// string without a terminator is still taken. Strings without "=" are dropped, as are those
// starting with it, which Windows uses for entries such as the per-drive folders.
std::vector<std::string> splitEnvBlock(std::string_view block) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i + 1 < block.size()) {
    std::size_t j = i;
    while (j + 1 < block.size() && (block[j] != 0 || block[j + 1] != 0)) j += 2;
    if (j == i) break;  // an empty string ends the block
    std::string s = utf::FromUtf16LE(block.substr(i, j - i));
    if (s.find('=') != std::string::npos && !s.starts_with("=")) out.push_back(std::move(s));
    i = j + 2;
  }
  return out;
}

// Blocks under 4 bytes or over 1 MiB give an empty list. An odd last byte is cut off, so 101 bytes
// are read as 100.
std::vector<std::string> environFromBlock(std::string_view block) {
  auto size = static_cast<std::int64_t>(block.size());
  if (size < 4 || size > kMaxEnvBytes) return {};
  return splitEnvBlock(block.substr(0, block.size() & ~std::size_t{1}));
}

// Returns the number of bytes given to visit. The buffer is reused for each chunk, so visit must
// copy whatever it wants to keep.
std::int64_t readMemoryIn(AddressSpace& as, std::int64_t limit, const MemoryVisit& visit) {
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t total = 0;
  std::uint64_t addr = 0;
  for (;;) {
    auto m = as.Query(addr);
    if (!m) break;
    if (readable(*m)) {
      std::uint64_t off = 0;
      while (off < m->RegionSize) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m->RegionSize - off));
        // Checked before reading and for the whole chunk, so the total never passes the limit but
        // may stay below it: with a limit of 1.5 MiB and a region of 2 MiB, the first 1 MiB is
        // visited and the second isn't read.
        if (total + static_cast<std::int64_t>(want) > limit) return total;
        std::size_t got = as.Read(m->BaseAddress + off, std::span(buf.data(), want));
        if (got == 0) break;
        // The chunk at which visit asks to stop is counted too, as it has been seen.
        if (!visit(m->BaseAddress + off, std::span<const std::uint8_t>(buf.data(), got))) return total + static_cast<std::int64_t>(got);
        total += static_cast<std::int64_t>(got);
        off += kChunk;
      }
    }
    std::uint64_t next = m->BaseAddress + m->RegionSize;
    if (next <= addr) break;
    addr = next;
  }
  return total;
}

// Checks run from cheap to costly: a replaced main image settles it at once, a JIT host ends it
// with nothing reported, and only then is the address space walked. A program header in executable
// private memory outweighs the size test.
Injection injectedIn(AddressSpace& as, const std::function<bool(std::uint64_t)>& timedOut) {
  if (hollowed(as))
    return {"the program running in it isn't its file on disk (it was hollowed out): something else runs inside it", true};
  if (hostsJIT(as)) return {};
  std::unordered_map<std::uint64_t, std::uint64_t> perBase;
  std::uint64_t headers = 0;
  std::uint64_t addr = 0;
  for (std::uint64_t i = 0;; ++i) {
    // Caps the walk at 1,048,576 regions even if timedOut never fires.
    if (i >= 1'048'576)
      return {"it has its memory mapped in so many pieces that VEQ couldn't look through it all: code could be hiding in it", true};
    if (i % 1024 == 0 && timedOut(i)) {
      // Running out of time early says little about the process, so the flag is false. From
      // 100,000 regions on, the fragmentation itself is held against it. The clock is asked at
      // multiples of 1,024, so the first such case is i = 100,352, reported as over 100000.
      if (i < 100'000) return {"VEQ ran out of time looking through its memory for code that isn't from a file", false};
      return {fmt::format("it has its memory mapped in so many pieces (over {}) that VEQ couldn't look through it all "
                          "in time: code could be hiding in it",
                          i / 1000 * 1000),
              true};
    }
    auto m = as.Query(addr);
    if (!m) break;
    // The mask 0xF0 covers the Windows execute protections, so plain data pages are passed over.
    if (m->State == kMemCommit && m->Type == kMemPrivate && (m->Protect & 0xF0) != 0 &&
        (m->Protect & kPageGuard) == 0) {
      // Sizes are added up per allocation, because changing the protection of some pages splits
      // one allocation into several regions.
      perBase[m->AllocationBase] += m->RegionSize;
      std::uint8_t two[2] = {};
      if (as.Read(m->BaseAddress, std::span(two, 2)) == 2 && two[0] == 'M' && two[1] == 'Z') ++headers;
    }
    std::uint64_t next = m->BaseAddress + m->RegionSize;
    if (next <= addr) break;
    addr = next;
  }
  std::uint64_t largest = 0;
  for (const auto& [_, size] : perBase) largest = std::max(largest, size);
  if (headers > 0)
    return {fmt::format("it's running a whole program from memory that isn't backed by any file on disk ({} KB): code "
                        "was injected into it",
                        largest / 1024),
            true};
  // The threshold is 256 KiB for a single allocation: executable regions of 200 and 60 KiB in one
  // allocation are reported, but in two separate allocations they aren't.
  if (largest >= 262'144)
    return {fmt::format("it's running {} KB of code that isn't from any file on disk: code was injected into it",
                        largest / 1024),
            true};
  return {};
}

// Two letters for the same device share one key, so the later letter wins.
DeviceMap dosDevices() {
  DeviceMap m;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string drive{c, ':'};
    if (auto dev = QueryDosDevice(c)) m[str::ToLower(*dev)] = drive;
  }
  return m;
}

// Unlike dosDevices, keeps only removable, fixed and CD-ROM drives; network and RAM drives stay
// out.
DeviceMap localDrives() {
  DeviceMap m;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string drive{c, ':'};
    std::uint32_t type = GetDriveType(drive + "\\");
    if (type != kDriveRemovable && type != kDriveFixed && type != kDriveCdrom) continue;
    if (auto dev = QueryDosDevice(c)) m[str::ToLower(*dev)] = drive;
  }
  return m;
}

std::string dosPath(std::string_view path, const DeviceMap& map) {
  // The devices are kept lower-cased; the path is compared as lower-cased, without a copy.
  auto under = [&](std::string_view dev) {
    // The device name must be followed by a backslash. Without this, a device ending in volume1
    // would also match a path on volume10.
    if (path.size() <= dev.size() || path[dev.size()] != '\\') return false;
    for (std::size_t i = 0; i < dev.size(); ++i) {
      char c = path[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != dev[i]) return false;
    }
    return true;
  };
  for (const auto& [dev, drive] : map)
    if (under(dev)) return drive + std::string(path.substr(dev.size()));
  return "";
}

// A path on no known drive comes back unchanged, as a device path, rather than empty.
std::string localPath(std::string_view path, const DeviceMap& map) {
  std::string p = dosPath(path, map);
  return p.empty() ? std::string(path) : p;
}

// The cache is shared by all callers, whichever build they pass, and mu guards it. A hit is
// returned however old the map is. A miss rebuilds the map only when it is over 5 seconds old, so
// repeated unknown devices don't query every drive letter each time.
std::string drivePathWith(std::string_view path, const std::function<DeviceMap()>& build) {
  static std::mutex mu;
  static DeviceMap cache;
  static std::optional<std::chrono::steady_clock::time_point> built;
  // The prefix is 12 characters long, so \device\mup\server\share becomes \\server\share.
  if (str::HasPrefixFold(path, "\\device\\mup\\")) return "\\\\" + std::string(path.substr(12));
  if (!str::HasPrefixFold(path, "\\device\\")) return "";
  std::lock_guard lock(mu);
  if (built) {
    std::string p = dosPath(path, cache);
    if (!p.empty()) return p;
    if (std::chrono::steady_clock::now() - *built <= std::chrono::seconds(5)) return "";
  }
  cache = build();
  built = std::chrono::steady_clock::now();
  return dosPath(path, cache);
}

}  // namespace detail

Result<Time> StartedAt(std::uint32_t pid) {
  auto ct = CreateTime(pid);
  if (!ct) return Fail(ct.error());
  return FromFiletime(*ct).Local();
}

std::uint32_t ParentPID(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return 0;
  auto p = QueryInheritedFromPid(*h);
  return p ? *p : 0;
}

std::vector<std::string> Environ(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation | kProcessVmRead);
  if (!h) return {};
  auto block = ReadEnvironmentBlock(*h);
  if (!block) return {};
  return environFromBlock(*block);
}

std::string CurrentDir(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation | kProcessVmRead);
  if (!h) return "";
  auto d = QueryCurrentDirectory(*h);
  return d ? *d : "";
}

Result<std::int64_t> ReadMemory(std::uint32_t pid, std::int64_t limit, const MemoryVisit& visit) {
  auto h = open(pid, kReadAccess);
  if (!h) return Fail(h.error());
  auto as = OpenAddressSpace(*h);
  if (!as) return Fail(as.error());
  return readMemoryIn(**as, limit, visit);
}

Result<std::vector<std::string>> CodeFiles(std::uint32_t pid) {
  auto h = open(pid, kReadAccess);
  if (!h) return Fail(h.error());
  auto as = OpenAddressSpace(*h);
  if (!as) return Fail(as.error());
  DeviceMap devices = dosDevices();
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::uint64_t addr = 0;
  for (;;) {
    auto m = (*as)->Query(addr);
    if (!m) break;
    // An image is split into several regions; only the one at its allocation base is looked up, so
    // each mapping is asked for its name once.
    if (m->Type == kMemImage && m->BaseAddress == m->AllocationBase) {
      auto dev = (*as)->MappedFileName(m->BaseAddress);
      if (dev && !dev->empty() && dev->size() < 32768) {
        std::string p = dosPath(*dev, devices);
        // Duplicates are told apart by lower-cased path, while the spelling first met is the one
        // returned.
        if (!p.empty() && seen.insert(str::ToLower(p)).second) out.push_back(std::move(p));
      }
    }
    std::uint64_t next = m->BaseAddress + m->RegionSize;
    if (next <= addr) break;
    addr = next;
  }
  return out;
}

ModuleList ModulesWithin(std::uint32_t pid, std::chrono::nanoseconds budget) {
  return ModulesWithinOrStop(pid, budget, std::stop_token());
}

// Combines the loader's module list with a walk of the address space, which also finds images the
// list doesn't name. On timeout or stop, the paths found so far are returned with Complete false.
ModuleList ModulesWithinOrStop(std::uint32_t pid, std::chrono::nanoseconds budget, std::stop_token stop) {
  ModuleList r;
  auto h = open(pid, kReadAccess);
  if (!h) return r;
  auto asr = OpenAddressSpace(*h);
  if (!asr) return r;
  AddressSpace& as = **asr;
  DeviceMap drives = localDrives();
  // The budget starts only after the process is open and the drives are mapped. It is checked in
  // the region walk, not while the module list is gone through.
  auto deadline = std::chrono::steady_clock::now() + budget;
  r.Complete = true;
  std::set<std::uint64_t> bases;
  std::set<std::string> seen;
  auto add = [&](std::uint64_t base) {
    // Both passes usually meet the same images, and the base check spares a second name query.
    if (!bases.insert(base).second) return;
    if (r.Paths.size() >= kMaxModules) {
      r.Complete = false;
      return;
    }
    auto dev = as.MappedFileName(base);
    if (!dev || dev->empty()) return;
    std::string p = localPath(*dev, drives);
    if (seen.insert(str::ToLower(p)).second) r.Paths.push_back(std::move(p));
  };
  if (auto mods = as.Modules()) {
    std::size_t n = std::min(mods->size(), kMaxModules);
    for (std::size_t i = 0; i < n; ++i) {
      auto m = as.Query((*mods)[i].base);
      // A listed base counts only if image memory is really allocated at that address, so a stale
      // or altered list entry is dropped.
      if (m && m->Type == kMemImage && m->AllocationBase == (*mods)[i].base) add((*mods)[i].base);
    }
  }
  std::uint64_t addr = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline || stop.stop_requested()) {
      r.Complete = false;
      break;
    }
    auto m = as.Query(addr);
    if (!m) break;
    if (m->Type == kMemImage && m->BaseAddress == m->AllocationBase) add(m->BaseAddress);
    std::uint64_t next = m->BaseAddress + m->RegionSize;
    if (next <= addr) break;
    addr = next;
  }
  return r;
}

ModuleList Modules(std::uint32_t pid) { return ModulesWithin(pid, kModulesBudget); }

// A process that can't be opened gives an empty Injection, the same as one in which nothing was
// found.
Injection InjectedCode(std::uint32_t pid) {
  auto h = open(pid, kReadAccess);
  if (!h) return {};
  auto as = OpenAddressSpace(*h);
  if (!as) return {};
  auto deadline = std::chrono::steady_clock::now() + kInjectedBudget;
  return injectedIn(**as, [&](std::uint64_t) { return std::chrono::steady_clock::now() > deadline; });
}

std::string DrivePath(std::string_view devicePath) { return drivePathWith(devicePath, dosDevices); }

}  // namespace veq::procinfo
