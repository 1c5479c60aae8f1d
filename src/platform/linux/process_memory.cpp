// Another process's address space over /proc/<pid>/maps and process_vm_readv, and the drive
// devices of the stand-in machine.
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace veq::platform {

using namespace linux_impl;

namespace {

// Answers Windows-style memory queries about a Linux process. OpenAddressSpace checks the handle's
// rights, reads the maps text once, confirms that the pid still means the same process and hands
// the parsed regions to a ProcAddressSpace. Region, module and file name queries are answered from
// that snapshot, so later mapping changes don't show in them, while Read and ImageBase ask the
// live process. The lookups are binary searches and rely on the kernel listing mappings in
// ascending address order.
constexpr std::uint32_t kMemReserve = 0x2000;


// One line of the maps text. The range is half-open, so end is the first address behind it; info
// is filled only by the second half of parseMaps.
struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  std::string perms;
  std::string path;
  MemoryBasicInformation info;
};

// Execute is tested first and write implies read, so "rwxp" gives kPageExecuteReadWrite and "-w-p"
// gives kPageReadWrite. A result of 0 ("---p") is what parseMaps takes as reserved memory.
std::uint32_t protectOf(const std::string& perms) {
  bool r = perms.size() > 0 && perms[0] == 'r';
  bool w = perms.size() > 1 && perms[1] == 'w';
  bool x = perms.size() > 2 && perms[2] == 'x';
  if (x) return w ? kPageExecuteReadWrite : (r ? kPageExecuteRead : kPageExecute);
  if (w) return kPageReadWrite;
  if (r) return kPageReadOnly;
  return 0;
}

// Replaces the "X:" of the converted path with that drive's device name and keeps the rest from
// the backslash on. An empty result means the path has no drive letter or the drive has no device.
std::string devicePathOf(const std::string& hostPath) {
  std::string win = WinPathOf(hostPath);
  if (win.size() < 3 || win[1] != ':') return "";
  auto dev = QueryDosDevice(win[0]);
  return dev ? *dev + win.substr(2) : "";
}

class ProcAddressSpace final : public AddressSpace {
 public:
  ProcAddressSpace(std::uint32_t pid, std::vector<Mapping> maps) : pid_(pid), maps_(std::move(maps)) {}

  std::optional<MemoryBasicInformation> Query(std::uint64_t address) override {
    // Finds the first mapping that ends above the address. With 0x1000-0x2000 and 0x5000-0x6000,
    // address 0x2000 already selects the second one, because ends are exclusive.
    auto it = std::upper_bound(maps_.begin(), maps_.end(), address,
                               [](std::uint64_t a, const Mapping& m) { return a < m.end; });
    if (it == maps_.end()) return std::nullopt;
    if (address >= it->start) return it->info;
    MemoryBasicInformation free;
    // The address lies in a gap. The free region starts at the page of the address, not at the
    // start of the gap: 0x3210 below a mapping at 0x5000 gives base 0x3000 and size 0x2000.
    free.BaseAddress = address & ~std::uint64_t{0xFFF};
    free.RegionSize = it->start - free.BaseAddress;
    free.State = kMemFree;
    free.Protect = kPageNoAccess;
    return free;
  }

  std::size_t Read(std::uint64_t address, std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    iovec local{out.data(), out.size()};
    iovec remote{reinterpret_cast<void*>(address), out.size()};
    ssize_t n = process_vm_readv(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
    // The count can be smaller than the buffer, so callers must go by it and not by out.size(). An
    // error comes back as 0 bytes.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  Result<std::uint64_t> ImageBase() override {
    struct stat st;
    if (stat(fmt::format("/proc/{}/exe", pid_).c_str(), &st) != 0)
      return Fail(fmt::format("process {}: no image", pid_), codes::kPartialCopy);
    // The program is recognised by the inode behind its exe link, and its base is the lowest
    // mapping of offset 0.
    for (const auto& m : maps_)
      if (m.inode == st.st_ino && m.offset == 0) return m.start;
    // Zero is a successful result meaning that no such mapping was found; only a failed stat is an
    // error.
    return std::uint64_t{0};
  }

  Result<std::vector<ModuleInfo>> Modules() override {
    std::vector<ModuleInfo> out;
    for (const auto& m : maps_) {
      // Lists an image once, at the mapping that starts its allocation; its later segments carry a
      // lower AllocationBase and are skipped.
      if (m.info.Type != kMemImage || m.info.BaseAddress != m.info.AllocationBase || m.path.empty()) continue;
      auto slash = m.path.rfind('/');
      out.push_back({m.start, slash == std::string::npos ? m.path : m.path.substr(slash + 1)});
    }
    return out;
  }

  Result<std::string> MappedFileName(std::uint64_t address) override {
    auto it = std::upper_bound(maps_.begin(), maps_.end(), address,
                               [](std::uint64_t a, const Mapping& m) { return a < m.end; });
    // In a gap the search lands on the next mapping, hence the check against start. Inode 0 rules
    // out anonymous memory and names such as "[heap]".
    if (it == maps_.end() || address < it->start || it->inode == 0 || !it->path.starts_with("/"))
      return Fail("no file is mapped there", codes::kInvalidParameter);
    std::string dev = devicePathOf(it->path);
    if (dev.empty()) return Fail("no file is mapped there", codes::kInvalidParameter);
    return dev;
  }

 private:
  std::uint32_t pid_;
  std::vector<Mapping> maps_;
};

std::vector<Mapping> parseMaps(const std::string& text) {
  std::vector<Mapping> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    Mapping m;
    auto dash = line.find('-');
    auto sp = line.find(' ');
    // A line without a "start-end " prefix is dropped, which also keeps the pointer ranges below
    // valid.
    if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp) continue;
    std::from_chars(line.data(), line.data() + dash, m.start, 16);
    std::from_chars(line.data() + dash + 1, line.data() + sp, m.end, 16);
    auto f = str::Fields(line.substr(sp + 1));
    if (f.size() < 4) continue;
    m.perms = f[0];
    std::from_chars(f[1].data(), f[1].data() + f[1].size(), m.offset, 16);
    std::from_chars(f[3].data(), f[3].data() + f[3].size(), m.inode);
    // The path is the rest of the line after the inode column (it may hold blanks).
    auto inodeAt = line.find(f[3], line.find(f[2], sp + 1) + f[2].size());
    // The search for the inode began behind the device column, so an inode of 0 isn't matched
    // inside the offset or "00:00". Anonymous mappings end up with an empty path.
    if (inodeAt != std::string_view::npos) {
      std::string_view rest = str::TrimSpace(line.substr(inodeAt + f[3].size()));
      m.path = std::string(rest);
    }
    out.push_back(std::move(m));
  }
  // Classify: a file with an executable part is a program image; its allocation starts at its
  // mapping of offset 0. Anonymous memory and memory files are private.
  std::map<std::uint64_t, bool> executable;  // inode → has an executable mapping
  // This pass must finish before types are assigned: a file's read-only first segment often
  // precedes its executable one and would otherwise be classed as mapped data.
  for (const auto& m : out)
    if (m.inode != 0 && m.perms.size() > 2 && m.perms[2] == 'x') executable[m.inode] = true;
  std::map<std::uint64_t, std::uint64_t> allocation;  // inode → base of its latest offset-0 mapping
  for (auto& m : out) {
    auto& i = m.info;
    i.BaseAddress = m.start;
    i.RegionSize = m.end - m.start;
    i.Protect = protectOf(m.perms);
    i.State = i.Protect == 0 ? kMemReserve : kMemCommit;
    bool memfd = m.path.starts_with("/memfd:");
    if (m.path == "[vdso]" || m.path == "[vsyscall]") {
      i.Type = kMemImage;
      i.AllocationBase = m.start;
    } else if (m.inode != 0 && !memfd && executable.count(m.inode)) {
      i.Type = kMemImage;
      // Each offset-0 mapping opens a new allocation, so a file mapped twice gets two bases.
      // Offset 0 at 0x1000 followed by offset 0x1000 at 0x2000 gives both segments the base
      // 0x1000.
      if (m.offset == 0 || !allocation.count(m.inode)) allocation[m.inode] = m.start;
      i.AllocationBase = allocation[m.inode];
    } else if (m.inode != 0 && !memfd) {
      i.Type = kMemMapped;
      // A data mapping with no earlier offset-0 mapping of its file is its own allocation and,
      // unlike in the image branch, isn't remembered for later ones.
      i.AllocationBase = m.offset == 0 ? m.start : (allocation.count(m.inode) ? allocation[m.inode] : m.start);
      if (m.offset == 0) allocation[m.inode] = m.start;
    } else {
      i.Type = kMemPrivate;
      i.AllocationBase = m.start;
    }
    if (i.State == kMemReserve) i.Protect = 0;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<AddressSpace>> OpenAddressSpace(const ProcessHandle& h) {
  // Both rights are required; holding just one is refused.
  constexpr std::uint32_t kNeed = kProcessQueryInformation | kProcessVmRead;
  if ((h.access() & kNeed) != kNeed)
    return Fail(fmt::format("process {}: access denied", h.pid()), codes::kAccessDenied);
  auto text = ReadSmallFile(fmt::format("/proc/{}/maps", h.pid()), 256 << 20);
  if (!text) return Fail(fmt::format("process {}: its memory can't be read", h.pid()), codes::kAccessDenied);
  // The start time is compared after the maps are read. Checked earlier, the pid could be reused
  // before the read and the regions would belong to another process.
  auto st = ReadProcStat(h.pid());
  if (!st || st->startTicks != h.startTicks())
    return Fail(fmt::format("process {}: the process has exited", h.pid()), codes::kInvalidParameter);
  return std::unique_ptr<AddressSpace>(new ProcAddressSpace(h.pid(), parseMaps(*text)));
}

}  // namespace veq::platform
