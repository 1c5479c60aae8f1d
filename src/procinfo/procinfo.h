// Processes of the machine: the process list and process facts, freezing, holding and killing
// process trees, reading another process (memory, environment, modules, injected code), its open
// files and connections, browser instances, and the kernel's thread view.
//
// A process is named by its pid plus its creation time (FILETIME ticks, 0 = unknown); a pid
// whose creation time now differs belongs to another process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/sid.h"

namespace veq::procinfo {

// ---- process list and facts ----

// One process of a snapshot.
struct Entry {
  std::uint32_t PID = 0;
  std::uint32_t PPID = 0;   // as the list records it: may name an exited or newer process
  std::string Exe;          // file name only
  std::int64_t CreateTime = 0;  // 0 when it could not be read
};

// A snapshot: pid → entry, no order.
using Snap = std::map<std::uint32_t, Entry>;

// A process on a parent line or beside it; never stored.
struct Ancestor {
  std::uint32_t PID = 0;
  std::string Image;             // full image path, "" when unreadable
  std::int64_t CreateTime = 0;
  bool Exited = false;           // set by other producers (the network record's lineage)
  std::string CmdLine;           // set by other producers
};

// One parent in an alert's start chain (stored as JSON in the alert's process record).
struct Parent {
  std::uint32_t PID = 0;
  std::string Image;
  std::string CommandLine;
  bool Exited = false;
  std::string Signer;  // filled in by the engine
};

// jsonx::kOmitEmpty, without pulling the JSON library into this header.
inline constexpr unsigned kOmitEmpty = 1;

template <class V>
void VisitFields(V& v, Parent& r) {
  v("pid", r.PID);
  v("image", r.Image, kOmitEmpty);
  v("commandLine", r.CommandLine, kOmitEmpty);
  v("exited", r.Exited, kOmitEmpty);
  v("signer", r.Signer, kOmitEmpty);
}

Result<Snap> Snapshot();
Result<std::int64_t> CreateTime(std::uint32_t pid);
Result<std::string> ImagePath(std::uint32_t pid);
Result<std::string> CommandLine(std::uint32_t pid);
// True when the pid runs now and, for a non-zero creation time, still has exactly that one.
bool Alive(std::uint32_t pid, std::int64_t createTime);
std::string BaseName(std::string_view path);
Result<std::uint32_t> IntegrityLevel(std::uint32_t pid);
bool Elevated(std::uint32_t pid);
bool SelfElevated();
Result<platform::Sid> UserID(std::uint32_t pid);
bool ServiceAccount(std::string_view sid);
bool UserSession(std::uint32_t pid);
// The desktop session the process runs in (0 for services).
Result<std::uint32_t> SessionOf(std::uint32_t pid);
// Always "" here; the working folder is read by CurrentDir.
std::string WorkingDir(std::uint32_t pid);
std::vector<Parent> ParentChain(const Snap& snap, std::uint32_t pid, int n);
std::vector<Ancestor> Ancestors(std::uint32_t pid, int n);
std::vector<std::uint32_t> Tree(const Snap& snap, std::uint32_t pid);
std::vector<Ancestor> Siblings(std::uint32_t pid, std::chrono::nanoseconds window);
// The same walks over a list already taken, for several steps that share one list.
std::vector<Ancestor> Ancestors(const Snap& snap, std::uint32_t pid, int n);
std::vector<Ancestor> Siblings(const Snap& snap, std::uint32_t pid, std::chrono::nanoseconds window);

// ---- freezing, holding and killing ----

// What a tree suspension reached, and the root's (or a snapshot's) error.
struct TreeResult {
  std::vector<std::uint32_t> PIDs;
  std::optional<Error> Err;
};

Status Suspend(std::uint32_t pid);
// Suspend for a process held inside an open of ours, which can't run before that open is
// answered: the stop is sent, not waited for. Answer the open only after it succeeded. This
// process and its ancestors (OwnLine) are never stopped: access denied.
Status SuspendHeld(std::uint32_t pid);
Status Resume(std::uint32_t pid);
TreeResult SuspendTree(std::uint32_t root);
std::vector<std::uint32_t> SuspendTreeExcept(std::uint32_t root, const std::set<std::uint32_t>* skip,
                                             const std::function<bool(std::uint32_t)>& filter);
inline constexpr std::uint32_t kKillExitCode = 241;
Status Kill(std::uint32_t pid);
Status KillTree(std::uint32_t root);
// "%d-%x": pid in decimal, creation time as unsigned 64-bit lower-case hexadecimal.
std::string HoldName(std::uint32_t pid, std::int64_t createTime);
// The process a hold's name names; nothing for a name HoldName did not make.
struct HeldProcess {
  std::uint32_t pid = 0;
  std::int64_t createTime = 0;
};
std::optional<HeldProcess> ParseHoldName(std::string_view name);
Status Hold(std::uint32_t pid, std::int64_t createTime);
std::size_t Held();
// Releases every hold taken strictly before `instant` for which keep answers false.
// keep runs under the hold table's lock and must not call back into it. A hold whose kill on
// close can't be switched off stays (closing it would end the process) and the first such
// error is returned.
Status DropHolds(const Time& instant, const std::function<bool(const std::string&)>& keep);
std::vector<std::uint32_t> RunningImage(std::string_view image);
std::vector<std::uint32_t> RunningImage(const Snap& snap, std::string_view image);

// ---- reading another process ----

Result<Time> StartedAt(std::uint32_t pid);
std::uint32_t ParentPID(std::uint32_t pid);
std::vector<std::string> Environ(std::uint32_t pid);
std::string CurrentDir(std::uint32_t pid);
// visit gets each chunk (at most 1 MiB) of committed private memory; it must copy what it keeps
// and answers false to stop.
using MemoryVisit = std::function<bool(std::uint64_t address, std::span<const std::uint8_t> bytes)>;
Result<std::int64_t> ReadMemory(std::uint32_t pid, std::int64_t limit, const MemoryVisit& visit);
Result<std::vector<std::string>> CodeFiles(std::uint32_t pid);

struct ModuleList {
  std::vector<std::string> Paths;
  bool Complete = false;
};
ModuleList ModulesWithin(std::uint32_t pid, std::chrono::nanoseconds budget);
ModuleList Modules(std::uint32_t pid);

struct Injection {
  std::string Reason;
  bool Injected = false;
};
Injection InjectedCode(std::uint32_t pid);
// Kernel device path → drive-letter or UNC path; "" when no drive matches.
std::string DrivePath(std::string_view devicePath);

// ---- handles and connections ----

struct Holder {
  std::uint32_t PID = 0;     // the process holding the handle
  std::uint32_t Target = 0;  // the watched process
  std::uint32_t Access = 0;  // OR of the granted rights of all its matching handles
};

// One network endpoint of a process, as stored in an alert and in the autopsy.
struct Conn {
  std::uint32_t PID = 0;
  std::string Proto;   // "tcp", "tcp6", "udp", "udp6"
  std::string Local;   // "1.2.3.4:80", "[::1]:80"
  std::string Remote;  // TCP only
  std::string State;   // TCP only, e.g. "LISTEN"
};

template <class V>
void VisitFields(V& v, Conn& r) {
  v("pid", r.PID);
  v("proto", r.Proto);
  v("local", r.Local);
  v("remote", r.Remote, kOmitEmpty);
  v("state", r.State, kOmitEmpty);
}

// An address (IPv4 dotted or IPv6 text) and a port.
struct AddrPort {
  std::string Addr;
  std::uint16_t Port = 0;
};

Result<std::vector<std::string>> OpenFiles(std::uint32_t pid);
Result<std::vector<Holder>> HandleHolders(const std::vector<std::uint32_t>& pids);
std::vector<Conn> Connections(const std::vector<std::uint32_t>& pids);
// The pid owning the TCP connection with exactly these endpoints; 0 when none.
Result<std::uint32_t> ConnOwner(const AddrPort& local, const AddrPort& remote);

// ---- browser instances ----

struct BrowserInstance {
  std::uint32_t Main = 0;
  std::int64_t MainCreate = 0;
  std::string Image;
  std::string CommandLine;
  std::vector<std::uint32_t> PIDs;
  bool CreatedSuspended = false;
  std::vector<std::string> Hidden;
  std::vector<std::string> Flags;
  std::uint32_t Starter = 0;
  std::string StarterImage;
  std::int64_t StarterCreate = 0;
  bool StarterGone = false;

  bool Has(std::uint32_t pid) const;
};
// Membership for an instance that may be absent.
bool Has(const BrowserInstance* b, std::uint32_t pid);

Result<BrowserInstance> Browser(std::uint32_t pid, std::string_view image);
bool BrowserChild(std::string_view commandLine);
std::vector<std::string> BrowserFlags(std::string_view commandLine);

struct StartupWindow {
  bool ShowFlag = false;     // the show-window flag was set
  std::uint16_t Show = 0;    // the show-window value
  std::string Desktop;
};
Result<StartupWindow> StartupWindowOf(std::uint32_t pid);
std::vector<std::string> HiddenStart(bool showFlag, std::uint16_t show, std::string_view desktop);

// ---- the kernel's process and thread list ----

struct SysThread {
  std::uint32_t PID = 0;
  std::uint32_t TID = 0;
  std::int64_t KernelTime = 0;
  std::int64_t UserTime = 0;
  std::int64_t CreateTime = 0;
  std::uint32_t WaitTime = 0;
  std::uint32_t CtxSwitches = 0;
  std::uint32_t State = 0;       // 5 = waiting
  std::uint32_t WaitReason = 0;  // 5 = suspended

  // Waits suspended and never ran a user-mode instruction.
  bool NeverRan() const;
};

struct SysProcess {
  std::uint32_t PID = 0;
  std::uint32_t PPID = 0;
  std::int64_t CreateTime = 0;
  std::vector<SysThread> Threads;

  // The earliest-created thread (the first in the list among ties); nullopt without threads.
  std::optional<SysThread> FirstThread() const;
};

Result<std::vector<SysProcess>> SystemProcesses(const std::function<bool(std::uint32_t)>& filter);
Result<bool> CreatedSuspended(std::uint32_t pid);

}  // namespace veq::procinfo
