// Event Tracing for Windows, real-time sessions: start a named session, enable providers on it
// (level, keywords, an event-ID filter), read its events through callbacks, flush, query its
// loss counters and stop it. Shaped like advapi32's StartTraceW, ControlTraceW, EnableTraceEx2,
// OpenTraceW, ProcessTrace and CloseTrace, with the structures they take.
//
//   platform::TraceHandle h = 0;
//   platform::TracePropertiesBuffer props{};  // filled as the caller wants
//   if (auto st = platform::StartTrace(&h, "My Session", &props); !st) ...
//
// Linux stand-in, in this process: a session name is a lock file in <root>/etw/ (StopByName of a
// name held elsewhere asks its holder to end it; a name left by a dead process is free again).
// Kernel-Process starts and exits come from the netlink process connector (fork = a start with
// the parent's image, exec = the same life again with its new image, exit = a stop; sequence
// numbers count lives in birth order; an overflow is a lost-event report). Kernel-Network comes
// from polling sock_diag every 250 ms: a new socket with a remote end is a connect (TCP, unless
// accepted) or a send of unknown size (connected UDP), growth of a TCP socket's sent bytes is a
// send, the destroy broadcast gives a closing socket's last bytes; the owner is found by socket
// inode in /proc/<pid>/fd. A socket that came and went with no owner found, or a poll more than
// two intervals late, is a lost-event report. Unconnected UDP sends are not seen. Both kernel
// providers need root (otherwise enabling them is "not supported"). Every other provider is a
// model: an append-only feed file per provider in <root>/etw/feeds/, written by tests and models
// (platform/linux/model.h) and tailed through inotify; a damaged record counts as a lost event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// A GUID, written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  // Braced or bare, any case.
  static std::optional<Guid> Parse(std::string_view text);
  // Braced, upper case.
  std::string String() const;
  bool IsZero() const { return *this == Guid{}; }
  friend bool operator==(const Guid&, const Guid&) = default;
};

using TraceHandle = std::uint64_t;
// What OpenTrace answers when it fails (INVALID_PROCESSTRACE_HANDLE).
inline constexpr TraceHandle kInvalidProcessTraceHandle = ~TraceHandle{0};

namespace etwcodes {
inline constexpr ErrorCode kWmiInstanceNotFound = 4201;  // no session of that name
}  // namespace etwcodes

// ---- session properties (EVENT_TRACE_PROPERTIES and the room for its two names) ----

struct WnodeHeader {
  std::uint32_t BufferSize = 0;
  std::uint32_t ProviderId = 0;
  std::uint64_t HistoricalContext = 0;
  std::int64_t TimeStamp = 0;
  platform::Guid Guid;
  std::uint32_t ClientContext = 0;  // 1 performance counter, 2 system time, 3 CPU cycles
  std::uint32_t Flags = 0;
};
inline constexpr std::uint32_t kWnodeFlagTracedGuid = 0x20000;

struct EventTraceProperties {
  WnodeHeader Wnode;
  std::uint32_t BufferSize = 0;  // KiB
  std::uint32_t MinimumBuffers = 0;
  std::uint32_t MaximumBuffers = 0;
  std::uint32_t MaximumFileSize = 0;
  std::uint32_t LogFileMode = 0;
  std::uint32_t FlushTimer = 0;  // seconds
  std::uint32_t EnableFlags = 0;
  std::int32_t AgeLimit = 0;
  // Filled by a query: buffers in use and the loss counters since the session started.
  std::uint32_t NumberOfBuffers = 0;
  std::uint32_t FreeBuffers = 0;
  std::uint32_t EventsLost = 0;
  std::uint32_t BuffersWritten = 0;
  std::uint32_t LogBuffersLost = 0;
  std::uint32_t RealTimeBuffersLost = 0;
  std::uint64_t LoggerThreadId = 0;
  std::uint32_t LogFileNameOffset = 0;
  std::uint32_t LoggerNameOffset = 0;
};
static_assert(sizeof(EventTraceProperties) == 120);

// The properties followed by room for the session's name and its log file's name.
struct TracePropertiesBuffer {
  EventTraceProperties Props;
  std::array<char16_t, 1024> LoggerName{};
  std::array<char16_t, 1024> LogFileName{};
};
static_assert(sizeof(TracePropertiesBuffer) == 4216);

inline constexpr std::uint32_t kEventTraceRealTimeMode = 0x100;
inline constexpr std::uint32_t kEventTraceControlQuery = 0;
inline constexpr std::uint32_t kEventTraceControlStop = 1;
inline constexpr std::uint32_t kEventTraceControlFlush = 3;

// StartTraceW: starts the session; its handle goes to *handle.
Status StartTrace(TraceHandle* handle, std::string_view name, TracePropertiesBuffer* props);
// ControlTraceW: by handle, or by name when the handle is 0. A query fills the loss counters.
Status ControlTrace(TraceHandle handle, std::string_view name, TracePropertiesBuffer* props, std::uint32_t code);

// ---- enabling a provider ----

struct EventFilterDescriptor {
  const void* Ptr = nullptr;
  std::uint32_t Size = 0;
  std::uint32_t Type = 0;
};
// EVENT_FILTER_EVENT_ID: FilterIn (1 byte), Reserved (1), Count (2, little-endian), the ids
// (2 bytes each, little-endian); at most 64 ids.
inline constexpr std::uint32_t kEventFilterTypeEventId = 0x80000200;
inline constexpr std::size_t kMaxEventFilterEventIdCount = 64;

struct EnableTraceParameters {
  std::uint32_t Version = 0;  // 2
  std::uint32_t EnableProperty = 0;
  std::uint32_t ControlFlags = 0;
  Guid SourceId;
  const EventFilterDescriptor* EnableFilterDesc = nullptr;
  std::uint32_t FilterDescCount = 0;
};
inline constexpr std::uint32_t kEventControlCodeDisableProvider = 0;
inline constexpr std::uint32_t kEventControlCodeEnableProvider = 1;

// EnableTraceEx2.
Status EnableTraceEx2(TraceHandle session, const Guid& provider, std::uint32_t controlCode, std::uint8_t level,
                      std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword, std::uint32_t timeoutMs,
                      const EnableTraceParameters* params);

// ---- reading ----

// EVENT_HEADER with its descriptor laid in.
struct EventHeader {
  std::uint16_t Size = 0;
  std::uint16_t HeaderType = 0;
  std::uint16_t Flags = 0;
  std::uint16_t EventProperty = 0;
  std::uint32_t ThreadID = 0;
  std::uint32_t ProcessID = 0;
  std::int64_t TimeStamp = 0;  // FILETIME ticks when the session asked for system time
  Guid ProviderID;
  std::uint16_t ID = 0;
  std::uint8_t Version = 0;
  std::uint8_t Channel = 0;
  std::uint8_t Level = 0;
  std::uint8_t Opcode = 0;
  std::uint16_t Task = 0;
  std::uint64_t Keyword = 0;
  std::uint64_t ProcessorTime = 0;
  Guid ActivityID;
};
static_assert(sizeof(EventHeader) == 80);

// EVENT_RECORD. It lives in the session's buffer and is valid only during the callback.
struct EventRecord {
  EventHeader Header;
  std::uint8_t ProcessorNumber = 0;
  std::uint8_t Alignment = 0;
  std::uint16_t LoggerID = 0;
  std::uint16_t ExtendedDataCount = 0;
  std::uint16_t UserDataLength = 0;
  const void* ExtendedData = nullptr;
  const void* UserData = nullptr;
  void* UserContext = nullptr;
};

struct EventTraceLogfile;
using EventRecordCallbackFn = void (*)(EventRecord* record);
// Called after each buffer delivered; answering 0 ends ProcessTrace.
using BufferCallbackFn = std::uint32_t (*)(EventTraceLogfile* logfile);

// EVENT_TRACE_LOGFILEW, the fields a real-time reader sets.
struct EventTraceLogfile {
  std::string LoggerName;
  std::uint32_t ProcessTraceMode = 0;
  EventRecordCallbackFn EventRecordCallback = nullptr;
  BufferCallbackFn BufferCallback = nullptr;
  void* Context = nullptr;
};
inline constexpr std::uint32_t kProcessTraceModeRealTime = 0x100;
inline constexpr std::uint32_t kProcessTraceModeEventRecord = 0x10000000;

// OpenTraceW: a processing handle for a real-time session.
Result<TraceHandle> OpenTrace(EventTraceLogfile* logfile);
// ProcessTrace on one processing handle without a time window: calls the callbacks on the
// calling thread until the session stops (ERROR_CANCELLED) or CloseTrace is called.
Status ProcessTrace(TraceHandle trace);
Status CloseTrace(TraceHandle trace);

// ---- providers ----

// The real-time lost-event provider: its events say that reports were dropped.
inline constexpr Guid kLostEventProvider{0x6A399AE0, 0x4BC6, 0x4DE9, {0x87, 0x0B, 0x36, 0x57, 0xF8, 0x94, 0x7E, 0x7E}};
inline constexpr Guid kKernelNetworkProvider{
    0x7DD42A49, 0x5329, 0x4832, {0x8D, 0xFD, 0x43, 0xD9, 0x79, 0x15, 0x3A, 0x88}};
inline constexpr Guid kKernelProcessProvider{
    0x22FB2CD6, 0x0E7B, 0x422B, {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
inline constexpr Guid kDnsClientProvider{0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
inline constexpr Guid kWmiActivityProvider{
    0x1418EF04, 0xB0B4, 0x4623, {0xBF, 0x7E, 0xD7, 0x4A, 0xB4, 0x7B, 0xBD, 0xAA}};

}  // namespace veq::platform
