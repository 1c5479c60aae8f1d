// Processes and threads: the process list, process handles and their facts, suspend and resume,
// termination, job objects that freeze and kill on close, another process's address space,
// handle tables, connection tables and the kernel's thread list.
//
// Linux stand-in: facts come from /proc; a process handle is a pidfd (its number is the handle
// value); images and folders show through the drive map (C: = <root>/drive_c, Z: = the rest of
// the host). The token of a process is the account model's token of its effective uid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/account.h"
#include "platform/ntfile.h"
#include "platform/ntstatus.h"

namespace veq::platform {

// ---- process access rights ----
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessCreateThread = 0x0002;
inline constexpr std::uint32_t kProcessVmOperation = 0x0008;
inline constexpr std::uint32_t kProcessVmRead = 0x0010;
inline constexpr std::uint32_t kProcessVmWrite = 0x0020;
inline constexpr std::uint32_t kProcessDupHandle = 0x0040;
inline constexpr std::uint32_t kProcessSetQuota = 0x0100;
inline constexpr std::uint32_t kProcessQueryInformation = 0x0400;
inline constexpr std::uint32_t kProcessSuspendResume = 0x0800;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kProcessAllAccess = 0x1FFFFF;

inline constexpr std::uint32_t kStillActive = 259;


std::uint32_t CurrentProcessId();

namespace linux_impl {
struct StartedProcess;
}

// An open process. Move-only; closed when destroyed.
class ProcessHandle {
 public:
  // The platform's own handle value, wide enough for a HANDLE; only the platform layer uses it.
  using Native = std::intptr_t;

  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  std::uint32_t pid() const { return pid_; }
  std::uint32_t access() const { return access_; }
  // The handle's value in this process's handle table.
  std::uint64_t value() const { return static_cast<std::uint64_t>(native_); }
  // Identity of the process the handle was opened on (start ticks since boot on Linux).
  std::uint64_t startTicks() const { return start_; }
  Native native() const { return native_; }

 private:
  friend Result<ProcessHandle> OpenProcess(std::uint32_t access, std::uint32_t pid);
  friend struct linux_impl::StartedProcess;  // a start that opens its child before the child runs
  static constexpr Native kNone = -1;
  Native native_ = kNone;
  std::uint32_t pid_ = 0;
  std::uint32_t access_ = 0;
  std::uint64_t start_ = 0;
};

// Opens a process with the given rights, no inheritance. Rights beyond querying need the same
// user or an elevated caller (kAccessDenied); a pid that does not run gives kInvalidParameter.
Result<ProcessHandle> OpenProcess(std::uint32_t access, std::uint32_t pid);

// One row of the process list (ToolHelp snapshot). The creation time comes with the row (0 when
// it could not be read) so that a snapshot reads each process once.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string exeFile;  // file name only, at most 260 UTF-16 units
  std::int64_t createTime = 0;
};
Result<std::vector<ProcessEntry>> ProcessSnapshot();
// The same list without names (exeFile empty): what a walk of the process tree needs, at a
// fraction of the cost, since no program file is looked up.
Result<std::vector<ProcessEntry>> ProcessLineage();

// Creation FILETIME ticks (GetProcessTimes).
Result<std::int64_t> GetProcessCreationTime(const ProcessHandle& h);
// The creation time of the process the handle was opened on, as the open saw it: no second look
// at the process (which GetProcessCreationTime takes, to fail for one that has ended).
std::int64_t CreationTimeAtOpen(const ProcessHandle& h);
// Full Win32 image path (QueryFullProcessImageNameW).
Result<std::string> QueryFullProcessImageName(const ProcessHandle& h);
// The command line as Windows keeps it; on Linux the argument vector quoted the way Windows
// quotes one (the program path shown through the drive map).
Result<std::string> QueryProcessCommandLine(const ProcessHandle& h);
// kStillActive while the process runs.
Result<std::uint32_t> GetExitCodeProcess(const ProcessHandle& h);
// The process token (user, integrity, session, elevation) as the account model gives it.
Result<Token> OpenProcessToken(const ProcessHandle& h);
Result<std::uint32_t> ProcessIdToSessionId(std::uint32_t pid);
// The parent pid the process itself records (InheritedFromUniqueProcessId).
Result<std::uint32_t> QueryInheritedFromPid(const ProcessHandle& h);
// The environment block as UTF-16LE bytes: strings ended by a zero unit, an empty string last.
// Linux: the environment the process was started with. Needs kProcessVmRead.
Result<std::string> ReadEnvironmentBlock(const ProcessHandle& h);
// The current directory from the process parameters. Needs kProcessVmRead.
Result<std::string> QueryCurrentDirectory(const ProcessHandle& h);

// The main-window instructions a process was started with (STARTUPINFO). On Linux these are a
// record per process that whatever starts processes in the model writes; a process without one
// gives kInvalidData (unknown).
inline constexpr std::uint32_t kStartfUseShowWindow = 0x1;
struct StartupWindowFacts {
  std::uint32_t windowFlags = 0;
  std::uint16_t showWindow = 0;
  std::string desktop;
};
Result<StartupWindowFacts> QueryStartupWindow(const ProcessHandle& h);
Status RecordStartupWindow(std::uint32_t pid, const StartupWindowFacts& facts);

// NtSuspendProcess / NtResumeProcess: the NTSTATUS, success or why not.
// Linux: SIGSTOP / SIGCONT. Unlike Windows there is no suspend count: one resume undoes any
// number of suspends, and a resume also undoes a stop that somebody else sent.
NtStatus NtSuspendProcess(const ProcessHandle& h);
// The same stop for a process held inside an open of ours: sent, not waited for. The process
// can't return to its own code before that open is answered, and it stops as it does; so the
// caller answers the open only after this returned success.
NtStatus NtSuspendHeldProcess(const ProcessHandle& h);
NtStatus NtResumeProcess(const ProcessHandle& h);
// TerminateProcess. Linux: SIGKILL; the exit code cannot be chosen (a parent sees "killed by
// signal 9"), so the code is remembered only by this layer's answers for this process's own
// children that have not been reaped.
Status TerminateProcess(const ProcessHandle& h, std::uint32_t exitCode);

// ---- job objects ----
//
// A job freezes the processes put into it and, with kill on close, ends them when its last handle
// closes, also when the process that holds the handle dies. Linux: a cgroup2 folder per job
// ("cgroup.freeze", "cgroup.kill") where the machine offers one we may create, else SIGSTOP /
// SIGCONT of the assigned processes (then a release resumes also what was suspended). A small
// keeper process per job notices when its holder goes away and carries out kill on close.
class JobObject {
 public:
  JobObject();
  JobObject(JobObject&& o) noexcept;
  JobObject& operator=(JobObject&& o) noexcept;
  JobObject(const JobObject&) = delete;
  JobObject& operator=(const JobObject&) = delete;
  ~JobObject();  // CloseHandle: kill on close applies

  bool valid() const { return impl_ != nullptr; }
  struct Impl;

 private:
  friend Result<JobObject> CreateJobObject();
  friend Status AssignProcessToJobObject(JobObject& job, const ProcessHandle& h);
  friend NtStatus SetJobFreeze(JobObject& job, bool freeze);
  friend Status SetJobKillOnClose(JobObject& job, bool on);
  std::unique_ptr<Impl> impl_;
};

Result<JobObject> CreateJobObject();
Status AssignProcessToJobObject(JobObject& job, const ProcessHandle& h);
// NtSetInformationJobObject with the freeze record: the NTSTATUS.
NtStatus SetJobFreeze(JobObject& job, bool freeze);
// The extended limit "kill on job close".
Status SetJobKillOnClose(JobObject& job, bool on);
// Ends the processes of jobs whose holder and keeper have both died and removes those jobs
// (what Windows does when it closes a dead holder's handles). Called once by the first job
// creation of a process; the service may call it at start. Returns how many were cleaned.
std::size_t CleanStaleJobs();

// ---- address space ----

inline constexpr std::uint32_t kMemCommit = 0x1000;
inline constexpr std::uint32_t kMemFree = 0x10000;
inline constexpr std::uint32_t kMemPrivate = 0x20000;
inline constexpr std::uint32_t kMemMapped = 0x40000;
inline constexpr std::uint32_t kMemImage = 0x1000000;
inline constexpr std::uint32_t kPageNoAccess = 0x01;
inline constexpr std::uint32_t kPageReadOnly = 0x02;
inline constexpr std::uint32_t kPageReadWrite = 0x04;
inline constexpr std::uint32_t kPageExecute = 0x10;
inline constexpr std::uint32_t kPageExecuteRead = 0x20;
inline constexpr std::uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr std::uint32_t kPageGuard = 0x100;

struct MemoryBasicInformation {
  std::uint64_t BaseAddress = 0;
  std::uint64_t AllocationBase = 0;
  std::uint64_t RegionSize = 0;
  std::uint32_t State = 0;
  std::uint32_t Protect = 0;
  std::uint32_t Type = 0;
};

struct ModuleInfo {
  std::uint64_t base = 0;
  std::string baseName;  // GetModuleBaseNameW
};

// Another process's address space, opened with query information + read memory. Tests of the
// rules above it give their own source.
class AddressSpace {
 public:
  virtual ~AddressSpace() = default;
  // VirtualQueryEx: the region that holds the address; nullopt past the end of the space.
  virtual std::optional<MemoryBasicInformation> Query(std::uint64_t address) = 0;
  // ReadProcessMemory: bytes copied (0 on failure).
  virtual std::size_t Read(std::uint64_t address, std::span<std::uint8_t> out) = 0;
  // The main image's base address as the process environment block records it.
  virtual Result<std::uint64_t> ImageBase() = 0;
  // EnumProcessModulesEx (all modules) with each module's base name.
  virtual Result<std::vector<ModuleInfo>> Modules() = 0;
  // GetMappedFileNameW: the kernel device path of the file mapped at the address.
  virtual Result<std::string> MappedFileName(std::uint64_t address) = 0;
};
// Linux: regions from /proc/<pid>/maps, reads with process_vm_readv. A file mapping that has an
// executable part counts as an image (from its lowest mapping, the allocation base); anonymous
// memory is private; the gaps are free.
Result<std::unique_ptr<AddressSpace>> OpenAddressSpace(const ProcessHandle& h);

// Drive devices (QueryDosDevice, GetDriveType) are in ntfile.h.

// ---- handles ----

// One entry of the system handle table.
struct HandleEntry {
  std::uint64_t Object = 0;  // identity of the kernel object
  std::uint32_t UniqueProcessID = 0;
  std::uint64_t HandleValue = 0;
  std::uint32_t GrantedAccess = 0;
  std::uint16_t ObjectTypeIndex = 0;
};
// Linux model of the table: every descriptor of every process we may look at (file descriptors:
// the object is the file; pidfds and /proc/<pid>/mem descriptors: the object is that process,
// with query rights, resp. the memory rights the descriptor was opened with), plus, for each
// traced process, an entry of its tracer with all rights (a tracer can write the memory of the
// process and run code in it). Processes that could attach but have not are not holders.
Result<std::vector<HandleEntry>> SystemHandles();

// DuplicateHandle of another process's handle into this process (same access); GetFileType; the
// final path (GetFinalPathNameByHandleW, drive-letter form). A duplicated handle closes when the
// object is destroyed.
class DupHandle {
 public:
  // The platform's own handle value, wide enough for a HANDLE; only the platform layer uses it.
  using Native = std::intptr_t;

  DupHandle() = default;
  // Takes over a handle the platform layer duplicated; it is closed with this object.
  static DupHandle Adopt(Native native) {
    DupHandle h;
    h.native_ = native;
    return h;
  }
  DupHandle(DupHandle&& o) noexcept : native_(o.native_) { o.native_ = kNone; }
  DupHandle& operator=(DupHandle&& o) noexcept;
  DupHandle(const DupHandle&) = delete;
  DupHandle& operator=(const DupHandle&) = delete;
  ~DupHandle();
  Native native() const { return native_; }

 private:
  static constexpr Native kNone = -1;
  Native native_ = kNone;
};
Result<DupHandle> DuplicateHandleFrom(const ProcessHandle& h, std::uint64_t value);
// GetFileType: the kFileType* answers of ntfile.h.
std::uint32_t GetFileType(const DupHandle& h);
Result<std::string> GetFinalPathName(const DupHandle& h);

// ---- connection tables (IP Helper owner-pid tables) ----

struct TcpRow {
  std::uint32_t state = 0;  // 1..12 as the tables number them
  std::string localAddr;    // 4 or 16 bytes, network order
  std::uint16_t localPort = 0;
  std::uint32_t localScope = 0;
  std::string remoteAddr;
  std::uint16_t remotePort = 0;
  std::uint32_t remoteScope = 0;
  std::uint32_t pid = 0;
};
struct UdpRow {
  std::string localAddr;
  std::uint16_t localPort = 0;
  std::uint32_t localScope = 0;
  std::uint32_t pid = 0;
};
// AF_INET 2 or AF_INET6 23. Linux: /proc/net/{tcp,tcp6,udp,udp6}, owners by socket inode.
Result<std::vector<TcpRow>> GetExtendedTcpTable(int family);
Result<std::vector<UdpRow>> GetExtendedUdpTable(int family);
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 23;

// ---- the kernel's process and thread list ----

struct SystemThreadInfo {
  std::uint32_t tid = 0;
  std::int64_t kernelTime = 0;  // 100-ns units
  std::int64_t userTime = 0;
  std::int64_t createTime = 0;  // FILETIME ticks
  std::uint32_t waitTime = 0;    // interrupt tick at which the current wait began (oplock.h)
  std::uint32_t contextSwitches = 0;
  std::uint32_t state = 0;       // KTHREAD_STATE: 2 running, 5 waiting, 4 terminated, 1 ready
  std::uint32_t waitReason = 0;  // KWAIT_REASON: 5 suspended, 6 user request, 0 executive
};
struct SystemProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t inheritedFromPid = 0;
  std::int64_t createTime = 0;
  std::vector<SystemThreadInfo> threads;
};
// NtQuerySystemInformation(SystemProcessInformation). The filter (may be empty) runs per pid
// before threads are read. Linux: /proc/<pid>/task/*/stat; R → 2, S → 5/6, D → 5/0,
// T and t (stopped) → 5/5, Z and X → 4; the wait start is known for D threads only (0 for
// the others), from the scheduler's clock, which may stray from the tick count by some ticks.
Result<std::vector<SystemProcessInfo>> QuerySystemProcesses(
    const std::function<bool(std::uint32_t)>& filter);
// Whether a thread stands at the thread start routine (GetThreadContext's instruction pointer
// compared with RtlUserThreadStart); nullopt when that can't be told. Linux: always nullopt, as
// there is no such routine to compare with.
std::optional<bool> ThreadAtStart(std::uint32_t pid, std::uint32_t tid);

}  // namespace veq::platform
