// Open handles, files and connections of a process.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/codec.h"
#include "base/no_destructor.h"
#include "base/runner.h"
#include "base/strings.h"
#include "platform/iphlp.h"
#include "procinfo/internal.h"
#include "procinfo/procinfo.h"

namespace veq::procinfo {

using namespace platform;
using namespace detail;

namespace {

// Finds the disk files a process has open, the processes holding handles that can write into given
// targets, and the TCP and UDP endpoints of processes. Both handle questions start from the
// system-wide handle table: OpenFiles duplicates one process's handles and resolves the disk files
// among them on a bounded runner, while HandleHolders opens the targets itself and lets match
// recognise their kernel objects by address. Connections and ConnOwner read the socket tables
// instead and match rows by pid or by raw address bytes. Only the path runner outlives a call.
constexpr std::uint32_t kWriteInto = kProcessCreateThread | kProcessVmOperation | kProcessVmWrite;  // 0x2A
constexpr std::chrono::milliseconds kFinalPathWait{500};

Result<std::vector<HandleEntry>> systemHandles(const std::function<bool(const HandleEntry&)>& filter) {
  auto all = SystemHandles();
  if (!all) return Fail(all.error().Wrap("list the system's handles"));
  if (!filter) return all;
  std::vector<HandleEntry> out;
  for (const auto& e : *all)
    if (filter(e)) out.push_back(e);
  return out;
}

Result<std::vector<std::uint64_t>> handlesOf(std::uint32_t pid) {
  auto entries = systemHandles([pid](const HandleEntry& e) { return e.UniqueProcessID == pid; });
  if (!entries) return Fail(entries.error());
  std::vector<std::uint64_t> out;
  for (const auto& e : *entries) out.push_back(e.HandleValue);
  return out;
}

// The final path of a duplicated file handle, waited for at most 500 ms. The look-up runs as a
// job that owns the handle; one that runs late finishes alone and then closes it. A look-up can
// hang in the system call, so the runner lives for the process and holds at most
// kPathLooks of them: with all of them stuck, paths are given up at once.
constexpr std::size_t kPathLooks = 16;

// Shared by finalPath and its job through a shared_ptr, so whichever ends last frees it and a late
// job still has somewhere to write. mu guards done and path.
struct PathSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string path;
};

GuardedRunner& pathRunner() {
  static NoDestructor<GuardedRunner> r(GuardedRunner::Options{.limit = kPathLooks});  // never destroyed, see above
  return *r;
}

// The bool says whether the look-up finished, not whether it found a path. An empty path with true
// means there is no usable name, and OpenFiles skips it; false means the job didn't start or the
// wait ran out, and OpenFiles stops there.
std::pair<std::string, bool> finalPath(DupHandle handle) {
  auto slot = std::make_shared<PathSlot>();
  auto h = std::make_shared<DupHandle>(std::move(handle));
  bool started = pathRunner().Go("a handle's path look", [slot, h](std::stop_token) {
    std::string p;
    if (auto r = GetFinalPathName(*h)) {
      p = *r;
      // An overlong path is emptied but still counts as finished.
      if (p.size() > 32768) p.clear();
      // Drops the four-character prefix, so \\?\C:\a.txt becomes C:\a.txt.
      if (p.size() > 3 && p.starts_with("\\\\?\\")) p = p.substr(4);
    }
    std::lock_guard lock(slot->mu);
    slot->path = std::move(p);
    slot->done = true;
    slot->cv.notify_all();
  });
  if (!started) return {"", false};
  std::unique_lock lock(slot->mu);
  // The predicate covers a job that finished before the wait began as well as spurious wake-ups.
  if (!slot->cv.wait_for(lock, kFinalPathWait, [&] { return slot->done; })) return {"", false};
  return {slot->path, true};
}

// Opens each target so that this process has a handle of its own to it; match then finds those
// handles in the system list to learn the targets' object addresses. Targets that can't be opened
// are left out, and it fails only when none could be.
Result<std::vector<Holder>> holders(const std::vector<std::uint32_t>& targets, std::uint32_t mask, bool skipOwn) {
  const std::uint32_t self = CurrentProcessId();
  // These handles must stay open until the handle list has been taken. Closing one earlier would
  // remove its entry, and match couldn't learn that target's object.
  std::vector<ProcessHandle> open_;
  std::map<std::uint64_t, std::uint32_t> own;
  for (std::uint32_t pid : targets) {
    auto h = open(pid, kProcessQueryLimitedInformation);
    if (!h) continue;
    own[h->value()] = pid;
    open_.push_back(std::move(*h));
  }
  if (open_.empty()) return Fail("none of the processes could be opened");
  // This process's entries are kept whatever their access: the handles opened above carry only a
  // query right, which the mask would filter out.
  auto entries = systemHandles(
      [&](const HandleEntry& e) { return e.UniqueProcessID == self || (e.GrantedAccess & mask) != 0; });
  if (!entries) return Fail(entries.error());
  return match(*entries, own, self, mask, skipOwn);
}

}  // namespace

namespace detail {

// Works in two passes. The first maps object addresses to target pids through this process's own
// handles; the second looks for other entries with the same objects. With mask 0x2A, if pid 7
// holds two handles to target 40 with access 0x20 and 0x08, the result is one Holder for that pair
// with access 0x28.
Result<std::vector<Holder>> match(const std::vector<HandleEntry>& entries,
                                  const std::map<std::uint64_t, std::uint32_t>& ownHandles, std::uint32_t self,
                                  std::uint32_t mask, bool skipOwn) {
  std::map<std::uint64_t, std::uint32_t> objects;  // object → target pid
  for (const auto& e : entries) {
    // A zero address identifies nothing: if hidden addresses were let in, unrelated entries would
    // all seem to share one object.
    if (e.UniqueProcessID != self || e.Object == 0) continue;
    if (auto it = ownHandles.find(e.HandleValue); it != ownHandles.end()) objects[e.Object] = it->second;
  }
  if (objects.empty()) return Fail("the processes' own entries aren't in the handle list (or their addresses are hidden)");
  std::vector<Holder> out;
  // Maps a pair of holder and target pid to its position in out, so further handles of the same
  // pair are merged while the order of first appearance is kept.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> index;
  for (const auto& e : entries) {
    auto t = objects.find(e.Object);
    if (t == objects.end()) continue;
    if (skipOwn && e.UniqueProcessID == self) continue;
    // A process's handles to itself don't make it a holder.
    if (e.UniqueProcessID == t->second) continue;
    if ((e.GrantedAccess & mask) == 0) continue;
    auto key = std::make_pair(e.UniqueProcessID, t->second);
    if (auto it = index.find(key); it != index.end()) {
      // Only handles that passed the mask are merged, but with all their access bits, so Access
      // may hold bits outside the mask.
      out[it->second].Access |= e.GrantedAccess;
    } else {
      index[key] = out.size();
      out.push_back(Holder{e.UniqueProcessID, t->second, e.GrantedAccess});
    }
  }
  return out;
}

// States count from 1, hence the shift by one: 2 gives LISTEN and 12 gives DELETE_TCB, while 0 and
// 13 give an empty string.
std::string tcpStateName(std::uint32_t state) {
  static constexpr std::string_view kNames[] = {"CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",
                                                "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT",
                                                "CLOSING",    "LAST_ACK", "TIME_WAIT", "DELETE_TCB"};
  if (state < 1 || state > 12) return "";
  return std::string(kNames[state - 1]);
}

std::string endpointText(std::string_view addr, std::uint16_t port) {
  // The cast through unsigned char keeps bytes of 0x80 and above from turning into huge values
  // where char is signed.
  auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(addr[i])); };
  if (addr.size() == 4) return fmt::format("{}.{}.{}.{}:{}", b(0), b(1), b(2), b(3), port);
  // Bytes of any other length give the port alone, such as ":80".
  if (addr.size() != 16) return fmt::format(":{}", port);
  // RFC 5952: lower case, leading zeros dropped, the longest run of two or more zero groups as
  // "::" (the first such run on a tie); an IPv4-mapped address ends in dotted decimal.
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b(2 * i) << 8 | b(2 * i + 1));
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  // A mapped address has only its first six groups written in hex; the last four bytes follow as
  // dotted decimal.
  int groups = mapped ? 6 : 8;
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie. Groups 1,0,0,2,0,0,0,3 have runs of two
    // at index 1 and three at index 4, so the second wins and the text is 1:0:0:2::3.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < groups; ++i) {
    if (i == bestStart) {
      s += "::";
      // The loop's own increment adds the last step. For ::1 the run starts at 0 with length 7, so
      // i becomes 6 here and 7 on the next round, where the 1 is written.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && !s.ends_with(":")) s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  if (mapped) {
    if (!s.ends_with(":")) s += ':';
    s += fmt::format("{}.{}.{}.{}", b(12), b(13), b(14), b(15));
  }
  return fmt::format("[{}]:{}", s, port);
}

}  // namespace detail

// The handle values come from a snapshot, so a handle may be closed before it is duplicated; such
// failures are skipped. The handles are listed before the process is opened, and failure of either
// step fails the call.
Result<std::vector<std::string>> OpenFiles(std::uint32_t pid) {
  auto handles = handlesOf(pid);
  if (!handles) return Fail(handles.error());
  auto h = open(pid, kProcessDupHandle);
  if (!h) return Fail(h.error());
  std::vector<std::string> out;
  for (std::uint64_t v : *handles) {
    auto dup = DuplicateHandleFrom(*h, v);
    if (!dup) continue;
    // Pipes, consoles and other non-disk handles are dropped before the path look-up, so they
    // never take a slot of the runner.
    if (GetFileType(*dup) != kFileTypeDisk) continue;
    auto [path, finished] = finalPath(std::move(*dup));
    // One look-up that is stuck or can't start ends the search, which bounds the total wait; the
    // paths found so far are still returned as a success.
    if (!finished) break;
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// A handle counts when it has any one of the three rights in kWriteInto. This process is left out
// of the holders.
Result<std::vector<Holder>> HandleHolders(const std::vector<std::uint32_t>& pids) {
  return holders(pids, kWriteInto, true);
}

// Duplicate pids collapse in the set. A table that can't be read is passed over, so the result may
// lack one family or protocol without an error. UDP rows have no remote end or state.
std::vector<Conn> Connections(const std::vector<std::uint32_t>& pids) {
  std::set<std::uint32_t> want(pids.begin(), pids.end());
  std::vector<Conn> out;
  if (want.empty()) return out;
  // Only the asked processes' descriptors are looked through, not every process's.
  const std::vector<std::uint32_t> asked(want.begin(), want.end());
  for (auto [family, proto] : {std::pair{kAfInet, "tcp"}, std::pair{kAfInet6, "tcp6"}}) {
    auto rows = platform::GetExtendedTcpTableOf(family, asked);
    if (!rows) continue;
    for (const auto& r : *rows) {
      if (!want.count(r.pid)) continue;
      out.push_back(Conn{r.pid, proto, endpointText(r.localAddr, r.localPort),
                         endpointText(r.remoteAddr, r.remotePort), tcpStateName(r.state)});
    }
  }
  for (auto [family, proto] : {std::pair{kAfInet, "udp"}, std::pair{kAfInet6, "udp6"}}) {
    auto rows = platform::GetExtendedUdpTableOf(family, asked);
    if (!rows) continue;
    for (const auto& r : *rows) {
      if (!want.count(r.pid)) continue;
      out.push_back(Conn{r.pid, proto, endpointText(r.localAddr, r.localPort), "", ""});
    }
  }
  return out;
}

namespace {

// Text address → network-order bytes (4 or 16); nullopt for anything else, a zone included.
std::optional<std::string> addrBytes(std::string_view text, bool v6) {
  auto bytes = [](const auto& a) { return std::string(a.begin(), a.end()); };
  if (!v6) {
    auto a = codec::ParseIPv4(text);
    return a ? std::optional(bytes(*a)) : std::nullopt;
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  auto a = codec::ParseIPv6(text);
  return a ? std::optional(bytes(*a)) : std::nullopt;
}

bool plainV4(std::string_view s) { return addrBytes(s, false).has_value(); }

}  // namespace

// Returns 0 when no row fits or the addresses can't be used; an error means only that the table
// couldn't be read. The local address picks the family, and the remote one must parse in that same
// family. Comparing bytes rather than text lets different spellings of one IPv6 address match.
Result<std::uint32_t> ConnOwner(const AddrPort& local, const AddrPort& remote) {
  if (plainV4(local.Addr)) {
    auto rows = GetExtendedTcpTable(kAfInet);
    if (!rows) return Fail(rows.error().Wrap("list the TCP connections"));
    // Dereferencing l below needs no check, since plainV4 has already parsed the same text.
    auto l = addrBytes(local.Addr, false);
    auto r = addrBytes(remote.Addr, false);
    if (!r) return 0u;
    for (const auto& row : *rows)
      if (row.localAddr == *l && row.localPort == local.Port && row.remoteAddr == *r && row.remotePort == remote.Port)
        return row.pid;
    return 0u;
  }
  auto rows = GetExtendedTcpTable(kAfInet6);
  if (!rows) return Fail(rows.error().Wrap("list the TCP connections"));
  auto l = addrBytes(local.Addr, true);
  auto r = addrBytes(remote.Addr, true);
  if (!l || !r) return 0u;
  for (const auto& row : *rows)
    if (row.localAddr == *l && row.localPort == local.Port && row.remoteAddr == *r && row.remotePort == remote.Port)
      return row.pid;
  return 0u;
}

}  // namespace veq::procinfo
