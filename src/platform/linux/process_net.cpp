// Handle tables, handle duplication and the owner-pid connection tables over /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/linux/oserror.h"
#include "platform/iphlp.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace veq::platform {

using namespace linux_impl;

namespace {

// Rebuilds Windows-style handle lists, duplicated handles and connection tables from /proc.
// SystemHandles turns the link behind each descriptor into a handle entry and adds one for a
// process's tracer. DuplicateHandleFrom brings a descriptor of another process into this one as a
// DupHandle, which GetFileType and GetFinalPathName then examine through /proc/self/fd. The TCP
// and UDP tables join the rows of /proc/net with a map from socket inode to pid, built by scanning
// descriptors. Processes and descriptors can vanish during a scan, so links that can't be read are
// skipped and don't fail the call.
constexpr std::uint16_t kTypeFile = 37;
constexpr std::uint16_t kTypeProcess = 7;

// A stable stand-in for the kernel address of a process object: pid and start time.
std::uint64_t processObject(std::uint32_t pid) {
  auto st = ReadProcStat(pid);
  // A process that is already gone still gets a value, with start time 0.
  std::uint64_t start = st ? st->startTicks : 0;
  // The pid fills the low 22 bits and the start time the 26 above them: pid 5 with start 1 gives
  // 0xFFFF800000400005. Including the start time keeps a reused pid from looking like the old
  // process.
  return 0xFFFF800000000000ull | ((start & 0x3FFFFFFull) << 22) | (pid & 0x3FFFFFull);
}

// Returns the pid that a pidfd refers to, from the "Pid:" line of its fdinfo. The newline in the
// search text ties the match to the start of a line.
std::optional<std::uint32_t> fdinfoPid(std::uint32_t pid, std::uint32_t fd) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/fdinfo/{}", pid, fd), 8192);
  if (!text) return std::nullopt;
  auto pos = text->find("\nPid:");
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(pos + 5);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  // Signed, because the kernel writes -1 once the target has been reaped and 0 when it lies
  // outside the pid namespace; both give no pid.
  std::int64_t v = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (r.ec != std::errc() || v <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The flags are printed in octal: "0100002" masked with O_ACCMODE gives 2, which is O_RDWR.
// Failure returns 0, which the caller sees as O_RDONLY and so grants no write rights.
std::uint32_t fdinfoFlags(std::uint32_t pid, std::uint32_t fd) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/fdinfo/{}", pid, fd), 8192);
  if (!text) return 0;
  auto pos = text->find("flags:");
  if (pos == std::string::npos) return 0;
  std::string_view rest(*text);
  rest.remove_prefix(pos + 6);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  std::uint32_t v = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), v, 8);
  return v;
}

// The kernel writes 0 when nobody traces the process, and that becomes an empty result like an
// unreadable status file.
std::optional<std::uint32_t> tracerOf(std::uint32_t pid) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  auto pos = text->find("\nTracerPid:");
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest(*text);
  rest.remove_prefix(pos + 11);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  std::uint32_t v = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<HandleEntry>> SystemHandles() {
  std::vector<HandleEntry> out;
  for (std::uint32_t pid : NumericEntries("/proc")) {
    for (std::uint32_t fd : NumericEntries(fmt::format("/proc/{}/fd", pid))) {
      auto link = ReadLink(fmt::format("/proc/{}/fd/{}", pid, fd));
      if (!link) continue;
      HandleEntry e;
      e.UniqueProcessID = pid;
      e.HandleValue = fd;
      if (*link == "anon_inode:[pidfd]") {
        // A process handle: lets its holder query and signal the process, never touch its memory.
        auto target = fdinfoPid(pid, fd);
        // Without a target there is no object to name, so the descriptor gets no entry at all.
        if (!target) continue;
        e.Object = processObject(*target);
        e.GrantedAccess = kProcessQueryLimitedInformation;
        e.ObjectTypeIndex = kTypeProcess;
      } else if (link->starts_with("/proc/") && link->ends_with("/mem")) {
        // An open memory file of another process: its read or write rights.
        std::uint32_t target = 0;
        // Parsing starts behind "/proc/" and the text after the number must be exactly "/mem".
        // "/proc/12/mem" gives 12, while "/proc/12/task/12/mem" is skipped.
        auto r = std::from_chars(link->data() + 6, link->data() + link->size(), target);
        if (r.ec != std::errc() || std::string_view(r.ptr) != "/mem") continue;
        std::uint32_t flags = fdinfoFlags(pid, fd) & O_ACCMODE;
        e.Object = processObject(target);
        // Read access is granted in each mode, and a mode other than read-only adds the write and
        // operation rights.
        e.GrantedAccess = kProcessVmRead | (flags != O_RDONLY ? kProcessVmWrite | kProcessVmOperation : 0);
        e.ObjectTypeIndex = kTypeProcess;
      } else {
        // Hashing the link text gives equal links equal objects, so a "socket:[42]" held by two
        // processes shows the same value in both. std::hash promises this only within one run, so
        // the values must not be stored.
        e.Object = 0xFFFF900000000000ull | (std::hash<std::string>{}(*link) & 0x0000FFFFFFFFFFFFull);
        e.GrantedAccess = 0x120089;  // generic read
        e.ObjectTypeIndex = kTypeFile;
      }
      out.push_back(e);
    }
    // A tracer can read and write the process's memory and start code in it.
    if (auto tracer = tracerOf(pid)) {
      HandleEntry e;
      // The entry is filed under the tracer, though the loop is at the traced process. No
      // descriptor lies behind it, so the value is made from the traced pid: 100 gives 0x100064.
      e.UniqueProcessID = *tracer;
      e.HandleValue = 0x100000 + pid;
      e.Object = processObject(pid);
      e.GrantedAccess = kProcessAllAccess;
      e.ObjectTypeIndex = kTypeProcess;
      out.push_back(e);
    }
  }
  return out;
}

// Closes the descriptor held so far, then takes over the other one. The self check keeps an object
// from closing what it is about to keep, and the source is set to kNone, which must be negative
// for its destructor to leave the descriptor alone.
DupHandle& DupHandle::operator=(DupHandle&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) close(static_cast<int>(native_));
    native_ = o.native_;
    o.native_ = kNone;
  }
  return *this;
}

// This object is the sole owner of its descriptor, so a number taken from native() is invalid once
// the object is gone.
DupHandle::~DupHandle() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

// The value is a descriptor number in the target process, as SystemHandles reports for real
// descriptors. On success the returned DupHandle owns a new descriptor in this process.
Result<DupHandle> DuplicateHandleFrom(const ProcessHandle& h, std::uint64_t value) {
  if ((h.access() & kProcessDupHandle) == 0)
    return Fail(fmt::format("duplicate handle of process {}: access denied", h.pid()), codes::kAccessDenied);
  // Larger values would be cut by the cast to int: 0x100000003 would silently become descriptor 3.
  if (value > 0x7fffffff) return Fail("duplicate handle: invalid handle", codes::kInvalidHandle);
  // The handle's native value serves as the pidfd. The copy shares the open file with the target,
  // so seeking or reading through it also moves the target's file position.
  int fd = static_cast<int>(syscall(SYS_pidfd_getfd, static_cast<int>(h.native()), static_cast<int>(value), 0));
  if (fd < 0) return Fail(OsError("duplicate handle of process", std::to_string(h.pid())));
  return DupHandle::Adopt(fd);
}

// Sorts by the mode that fstat reports, with sockets counted as pipes, as Windows does. A handle
// that is empty or can't be examined is of unknown type.
std::uint32_t GetFileType(const DupHandle& h) {
  struct stat st;
  if (h.native() < 0 || fstat(static_cast<int>(h.native()), &st) != 0) return kFileTypeUnknown;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return kFileTypePipe;
  if (S_ISCHR(st.st_mode)) return kFileTypeChar;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
    // The mode alone isn't enough here: a memory file is a regular file to fstat, and only its
    // "/memfd:" link shows that it isn't on a disk.
    auto link = ReadLink(fmt::format("/proc/self/fd/{}", h.native()));
    if (!link || !link->starts_with("/") || link->starts_with("/memfd:")) return kFileTypeUnknown;
    return kFileTypeDisk;
  }
  return kFileTypeUnknown;
}

Result<std::string> GetFinalPathName(const DupHandle& h) {
  auto link = ReadLink(fmt::format("/proc/self/fd/{}", h.native()));
  if (!link) return Fail(OsError("final path of handle", std::to_string(h.native())));
  // Pipes, sockets and the like have links such as "pipe:[7]", which are no paths and can't be
  // converted.
  if (!link->starts_with("/")) return Fail("final path of handle: not a file", codes::kInvalidParameter);
  return "\\\\?\\" + WinPathOf(*link);
}

// ---- connection tables ----

namespace {

// Socket inode → owning pid (the lowest pid that holds it), among the given processes or, without
// a list, every process.
std::unordered_map<std::uint64_t, std::uint32_t> socketOwners(const std::vector<std::uint32_t>* only) {
  std::vector<std::uint32_t> pids;
  if (only) {
    pids = *only;
    // The first pid to claim an inode keeps it, so ascending order is what makes the lowest pid
    // the owner. The other branch relies on NumericEntries for that order.
    std::sort(pids.begin(), pids.end());
  } else {
    pids = NumericEntries("/proc");
  }
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  for (std::uint32_t pid : pids) {
    for (std::uint32_t fd : NumericEntries(fmt::format("/proc/{}/fd", pid))) {
      auto link = ReadLink(fmt::format("/proc/{}/fd/{}", pid, fd));
      if (!link || !link->starts_with("socket:[")) continue;
      std::uint64_t ino = 0;
      // Parsing starts behind "socket:[" and stops at the closing bracket.
      std::from_chars(link->data() + 8, link->data() + link->size(), ino);
      owners.try_emplace(ino, pid);
    }
  }
  return owners;
}

// "0100007F:1F90" → network-order address bytes and the port.
bool parseEndpoint(std::string_view s, std::string& addr, std::uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  // Eight hex digits are an IPv4 address and 32 an IPv6 address. This check also keeps the loop
  // below, which takes eight digits at a time, inside the text.
  if (hex.size() != 8 && hex.size() != 32) return false;
  addr.clear();
  for (std::size_t w = 0; w < hex.size(); w += 8) {
    // "0100007F" is read as 0x0100007F and taken apart from the low byte up, giving 7F 00 00 01,
    // that is 127.0.0.1. An IPv6 address goes through this four times, and its words keep their
    // order.
    std::uint32_t v = 0;
    if (std::from_chars(hex.data() + w, hex.data() + w + 8, v, 16).ec != std::errc()) return false;
    // Each 32-bit word is printed as the host (little-endian) reads the network bytes.
    for (int b = 0; b < 4; ++b) addr += static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  // The port is printed as a plain number and needs no byte swap: "1F90" is 8080.
  std::uint32_t p = 0;
  if (std::from_chars(s.data() + colon + 1, s.data() + s.size(), p, 16).ec != std::errc()) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// Translates the kernel's TCP state numbers to those of the Windows MIB tables. The two numberings
// differ in order, so each needs its own case: 10 (LISTEN) becomes 2. Both SYN_RECV states share
// 4, and an unknown state gives 0.
std::uint32_t mibState(unsigned linuxState) {
  switch (linuxState) {
    case 1: return 5;    // ESTABLISHED
    case 2: return 3;    // SYN_SENT
    case 3: return 4;    // SYN_RECV
    case 4: return 6;    // FIN_WAIT1
    case 5: return 7;    // FIN_WAIT2
    case 6: return 11;   // TIME_WAIT
    case 7: return 1;    // CLOSE
    case 8: return 8;    // CLOSE_WAIT
    case 9: return 10;   // LAST_ACK
    case 10: return 2;   // LISTEN
    case 11: return 9;   // CLOSING
    case 12: return 4;   // NEW_SYN_RECV
    default: return 0;
  }
}

// One parsed row of a /proc/net table. The addresses are raw bytes in network order, 4 or 16 of
// them, not printable text; the ports are in host order.
struct NetLine {
  std::string local, remote;
  std::uint16_t lport = 0, rport = 0;
  unsigned state = 0;
  std::uint64_t inode = 0;
};

// Serves the TCP and UDP files alike, since the columns used here sit in the same places. Only an
// unreadable file is an error; malformed rows are left out.
Result<std::vector<NetLine>> readNet(const std::string& file) {
  auto text = ReadSmallFile(file, 256 << 20);
  if (!text) return Fail(OsError("read", file));
  std::vector<NetLine> out;
  auto lines = str::Split(*text, "\n");
  // Row 0 is the column heading.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = str::Fields(lines[i]);
    // The inode is the tenth column, f[9], so a shorter row can't be used. This also drops the
    // empty piece after the last newline.
    if (f.size() < 10) continue;
    NetLine n;
    if (!parseEndpoint(f[1], n.local, n.lport) || !parseEndpoint(f[2], n.remote, n.rport)) continue;
    // The state is hexadecimal but the inode is decimal: "0A" is state 10, LISTEN.
    std::from_chars(f[3].data(), f[3].data() + f[3].size(), n.state, 16);
    std::from_chars(f[9].data(), f[9].data() + f[9].size(), n.inode);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

namespace {

// A table's rows with their owners; with a list of processes, only the rows those own.
Result<std::vector<TcpRow>> tcpTable(int family, const std::vector<std::uint32_t>* only) {
  if (family != kAfInet && family != kAfInet6)
    return Fail(fmt::format("GetExtendedTcpTable: error {}", codes::kInvalidParameter), codes::kInvalidParameter);
  auto lines = readNet(family == kAfInet ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!lines) return Fail(lines.error());
  // Owners are collected after the rows, so a socket closed in between has a row but no owner.
  // Without a list such a row is kept with the default pid.
  auto owners = socketOwners(only);
  std::vector<TcpRow> out;
  for (auto& n : *lines) {
    // Connections that no process holds any more, such as those in TIME_WAIT, are listed with
    // inode 0 and must not be looked up.
    auto it = n.inode != 0 ? owners.find(n.inode) : owners.end();
    if (only && it == owners.end()) continue;
    TcpRow r;
    r.state = mibState(n.state);
    r.localAddr = std::move(n.local);
    r.localPort = n.lport;
    r.remoteAddr = std::move(n.remote);
    r.remotePort = n.rport;
    if (it != owners.end()) r.pid = it->second;
    out.push_back(std::move(r));
  }
  return out;
}

// Joins rows and owners as tcpTable does, but drops the state and the remote endpoint. readNet
// still needs the remote column to parse, or the row is lost.
Result<std::vector<UdpRow>> udpTable(int family, const std::vector<std::uint32_t>* only) {
  if (family != kAfInet && family != kAfInet6)
    return Fail(fmt::format("GetExtendedUdpTable: error {}", codes::kInvalidParameter), codes::kInvalidParameter);
  auto lines = readNet(family == kAfInet ? "/proc/net/udp" : "/proc/net/udp6");
  if (!lines) return Fail(lines.error());
  auto owners = socketOwners(only);
  std::vector<UdpRow> out;
  for (auto& n : *lines) {
    auto it = n.inode != 0 ? owners.find(n.inode) : owners.end();
    if (only && it == owners.end()) continue;
    UdpRow r;
    r.localAddr = std::move(n.local);
    r.localPort = n.lport;
    if (it != owners.end()) r.pid = it->second;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// The null list means every process, and rows without a known owner are kept.
Result<std::vector<TcpRow>> GetExtendedTcpTable(int family) { return tcpTable(family, nullptr); }
Result<std::vector<UdpRow>> GetExtendedUdpTable(int family) { return udpTable(family, nullptr); }

// An empty list isn't the same as no list: it matches no owner, so the result has no rows. The
// list is only borrowed for the call, and its order doesn't matter because socketOwners sorts a
// copy.
Result<std::vector<TcpRow>> GetExtendedTcpTableOf(int family, const std::vector<std::uint32_t>& pids) {
  return tcpTable(family, &pids);
}
Result<std::vector<UdpRow>> GetExtendedUdpTableOf(int family, const std::vector<std::uint32_t>& pids) {
  return udpTable(family, &pids);
}

}  // namespace veq::platform
