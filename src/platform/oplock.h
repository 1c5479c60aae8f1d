// Oplocks on single files and the processes that use a file: a read-handle-write oplock is
// granted only while nobody else has the file open; an open by anybody else breaks it and waits
// inside that open until the oplock's owner acknowledges the break.
//   auto lock = RequestOplock("C:\\Users\\alex\\Documents\\passwords.txt", id);
//   auto brk = lock->WaitForBreak(stop);   // the opener now waits inside its open
//   ...; lock->Acknowledge();              // the open goes on; the oplock keeps guarding
//   ...; lock->Release();                  // ends the oplock
// One thread can wait for the breaks of many oplocks at once (WaitForAnyBreak), as through a
// completion port.
//
// Linux stand-in: fanotify FAN_OPEN_PERM (and FAN_OPEN_EXEC_PERM) on inode marks, all oplocks of
// a process in one notification group; the event's descriptor tells which file it is for. The
// mark is made through a descriptor opened without following a link on any step below the
// drive's folder, on the file the caller names by its ID (or, named by path alone, a file with one
// name), so a link at the path or on the way, or another file put there, is never guarded. The
// permission event names the opening process, so a break carries the opener (Windows leaves it
// unnamed); what it asked for is read from its thread held in openat(2), and is left unknown
// when none is found there. Each opening process is a break of its own: openers that come while
// a break waits for its acknowledgement wait inside their opens for breaks of their own. An
// acknowledged oplock keeps its level and goes on guarding whoever holds the file open since
// (Windows would lower it). The owner never opens the file itself: it answers each event with
// the descriptor the event brings, closed unread (the kernel refuses file identifiers instead
// of descriptors for permission events). A process whose oplocks all close, also by dying, lets
// every pending open through. Users come from /proc/*/fd (stat of each link, never an open). A
// file that leaves its path while guarded breaks the oplock as a delete would. While a break
// waits for its acknowledgement, the file carries the "oplock break in progress" marker of
// ntfile.h, so opens that must not wait fail at once, as on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::platform {

// OPLOCK_LEVEL_CACHE_* of REQUEST_OPLOCK_INPUT_BUFFER.
inline constexpr std::uint32_t kOplockLevelCacheRead = 0x1;
inline constexpr std::uint32_t kOplockLevelCacheHandle = 0x2;
inline constexpr std::uint32_t kOplockLevelCacheWrite = 0x4;
// REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED: AccessMode and ShareMode are filled.
inline constexpr std::uint32_t kOplockOutputModesProvided = 0x2;

// Access rights a breaking open may ask for.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kMaximumAllowed = 0x02000000;
inline constexpr std::uint32_t kAccessDelete = 0x00010000;
inline constexpr std::uint32_t kFileExecute = 0x20;  // kFileWriteData and kFileAppendData: ntfile.h

// What REQUEST_OPLOCK_OUTPUT_BUFFER tells about the open that broke the oplock.
struct OplockBreak {
  std::uint32_t Flags = 0;       // kOplockOutputModesProvided when the modes below are known
  std::uint32_t AccessMode = 0;  // the access mask the breaking open asked for
  std::uint16_t ShareMode = 0;
  // The process and thread held inside the breaking open, when the system names them (0 when
  // not: always on Windows, and on Linux for a file that left its path).
  std::uint32_t Opener = 0;
  std::uint32_t OpenerThread = 0;
};

// The file an oplock must be on, as GetFileInformationByHandle names it.
struct OplockFileId {
  std::uint32_t VolumeSerialNumber = 0;
  std::uint64_t FileIndex = 0;  // FileIndexHigh and FileIndexLow
  friend bool operator==(const OplockFileId&, const OplockFileId&) = default;
};

struct OplockRequest;

// One granted read-handle-write oplock. Move-only; released when destroyed.
class Oplock {
 public:
  Oplock();
  Oplock(Oplock&& o) noexcept;
  Oplock& operator=(Oplock&& o) noexcept;
  Oplock(const Oplock&) = delete;
  Oplock& operator=(const Oplock&) = delete;
  ~Oplock();

  // Waits until the oplock breaks (the request completes) or stop is requested: the break, or
  // nullopt when stopped. After a break the opener stays held until Acknowledge or Release; a
  // break not yet acknowledged is an error here.
  Result<std::optional<OplockBreak>> WaitForBreak(std::stop_token stop);
  // Lets the opener of the pending break go on and keeps the oplock for the next break. An error
  // when no break is pending or the oplock is closed.
  Status Acknowledge();
  // The processes that have the file open (FileProcessIdsUsingFileInformation), the owner
  // included (its own handle), ascending; empty once released.
  std::vector<std::uint32_t> Users() const;
  // Whether the process is one of Users (cheaper than listing them all on Linux).
  bool UsedBy(std::uint32_t pid) const;
  // Closes the handle: ends the oplock and acknowledges a pending break. A second call does
  // nothing.
  void Release();
  bool Released() const;

  struct Impl;

 private:
  friend std::vector<Result<Oplock>> RequestOplocks(std::span<const OplockRequest> requests);
  friend struct OplockAccess;
  std::unique_ptr<Impl> impl_;
};

// Opens the file for reading with full sharing, without following a link anywhere on its path, and asks
// FSCTL_REQUEST_OPLOCK for a read-handle-write oplock. Only a request that pends is a grant; any
// other answer gives codes::kOplockNotGranted. A failed open gives the open's error; a link at
// the path or on the way to it gives codes::kStopLoopingReparse; another file than `expect`
// names, or without `expect` a file with more than one name, gives codes::kCantAccessFile.
Result<Oplock> RequestOplock(std::string_view path, const std::optional<OplockFileId>& expect = std::nullopt);

// One file of RequestOplocks.
struct OplockRequest {
  std::string_view Path;
  std::optional<OplockFileId> Expect;
};
// Asks for several oplocks at once, each answered as RequestOplock answers it. Whether anybody
// else has the files open is looked at once for all of them: asking one at a time costs a look at
// every process's handles per file.
std::vector<Result<Oplock>> RequestOplocks(std::span<const OplockRequest> requests);

// A break among several oplocks: which one (its index in the list given) and the break.
struct AnyBreak {
  std::size_t Index = 0;
  OplockBreak Break;
};
// Called on the waiting thread the moment a break names its opener, before the rest of the
// break is read: the index of the oplock and the opener. On Linux the waiting thread is still at
// real-time priority then (it waits at it, so that an open wakes it first): keep it to the stop.
using OpenerNamedFunc = std::function<void(std::size_t index, std::uint32_t opener)>;
// Waits until one of the oplocks breaks, stop is requested or the timeout passes (nullopt for
// both). Oplocks that are closed or whose break waits for its acknowledgement are passed over.
Result<std::optional<AnyBreak>> WaitForAnyBreak(std::span<Oplock* const> locks, std::stop_token stop,
                                                std::chrono::milliseconds timeout,
                                                const OpenerNamedFunc& named = nullptr);

// The processes that have the file open, from a query on a handle opened for attributes only
// (which breaks no oplock); empty when the file can't be opened. Includes the caller (the
// query's own handle).
std::vector<std::uint32_t> FileUsers(std::string_view path);

// The interrupt tick count of the shared user data page (KUSER_SHARED_DATA.TickCount), low 32
// bits: ticks of 15.625 ms, the clock of a thread's WaitTime in the process list. Linux: the
// monotonic clock, which is also the clock of the wait starts the process list gives.
std::uint32_t InterruptTickCount();

}  // namespace veq::platform
