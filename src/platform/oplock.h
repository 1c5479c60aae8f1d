// Oplocks on single files and the processes that use a file: a read-handle-write oplock is
// granted only while nobody else has the file open; an open by anybody else breaks it and waits
// inside that open until the oplock's owner acknowledges the break by closing its handle.
//   auto lock = RequestOplock("C:\\Users\\alex\\Documents\\passwords.txt");
//   auto brk = lock->WaitForBreak(stop);   // the opener now waits inside its open
//   ...; lock->Release();                  // acknowledges: the open goes on
//
// Linux stand-in: fanotify FAN_OPEN_PERM (and FAN_OPEN_EXEC_PERM) on an inode mark, one
// notification group per oplock. The permission event names the opening process, so a break
// carries the opener (Windows leaves it unnamed); what it asked for is read from its thread held
// in openat(2), and is left unknown when none is found there. The owner never opens the file itself: it
// marks the path and answers each event with the descriptor the event brings, closed unread
// (the kernel refuses file identifiers instead of descriptors for permission events). A
// process whose handle closes, also by dying, lets every pending open through. Users come from
// /proc/*/fd (stat of each link, never an open). A file that leaves its path while guarded
// breaks the oplock as a delete would. While a break waits for its acknowledgement, the file
// carries the "oplock break in progress" marker of ntfile.h, so opens that must not wait fail
// at once, as on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  // nullopt when stopped. After a break the opener stays held until Release.
  Result<std::optional<OplockBreak>> WaitForBreak(std::stop_token stop);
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
  friend Result<Oplock> RequestOplock(std::string_view path);
  std::unique_ptr<Impl> impl_;
};

// Opens the file for reading with full sharing and asks FSCTL_REQUEST_OPLOCK for a
// read-handle-write oplock. Only a request that pends is a grant; any other answer gives
// codes::kOplockNotGranted. A failed open gives the open's error.
Result<Oplock> RequestOplock(std::string_view path);

// The processes that have the file open, from a query on a handle opened for attributes only
// (which breaks no oplock); empty when the file can't be opened. Includes the caller (the
// query's own handle).
std::vector<std::uint32_t> FileUsers(std::string_view path);

// The interrupt tick count of the shared user data page (KUSER_SHARED_DATA.TickCount), low 32
// bits: ticks of 15.625 ms, the clock of a thread's WaitTime in the process list. Linux: the
// monotonic clock, which is also the clock of the wait starts the process list gives.
std::uint32_t InterruptTickCount();

}  // namespace veq::platform
