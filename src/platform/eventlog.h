// The event log (wevtapi): pull subscriptions to a channel with an XPath query that resume after
// a bookmark, event and bookmark rendering, queries for counting, and writing records.
//   auto sub = platform::EvtSubscribe(signal, "Security", query, &bookmark,
//                                     platform::kEvtSubscribeStartAfterBookmark);
//   auto batch = platform::EvtNext(*sub, 64, 0);
//
// Linux stand-in: one append-only file per channel in <root>/eventlog/ (a "/" in a channel name
// is written "%4"), one record per line with increasing record ids that go on across clears. A
// subscription's signal is set through inotify when the channel's file changes. Clearing a log
// starts a new generation of its file; a subscription or query that was reading the old one gets
// ERROR_EVT_QUERY_RESULT_STALE. Queries understand "*", and "*[System[...]]" and
// "*[EventData[...]]" joined by "and"/"or", with EventID, Level, Task, Version, band(Keywords,N),
// Provider[@Name], TimeCreated[@SystemTime] and Data[@Name] tests inside.
// While a process holds a subscription to "Security", the platform's object-access source runs
// in it and writes event 4663 for each access to a file carrying an audit entry for Everyone,
// as long as success auditing of the File System subcategory is on; nothing is logged while no
// subscriber runs. A source that can't start fails the subscription (as Windows refuses the
// Security log to a caller without the privilege); one that stops working sets the signal and
// fails the subscription's next pull.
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
#include "base/process_value.h"
#include "base/timex.h"
#include "platform/eventobject.h"

namespace veq::platform {

namespace evtcodes {
inline constexpr ErrorCode kInvalidQuery = 15001;
inline constexpr ErrorCode kChannelNotFound = 15007;
inline constexpr ErrorCode kQueryResultStale = 15011;
inline constexpr ErrorCode kQueryResultInvalidPosition = 15012;
inline constexpr ErrorCode kLogFileFull = 1502;
}  // namespace evtcodes

inline constexpr std::uint32_t kEvtSubscribeToFutureEvents = 1;
inline constexpr std::uint32_t kEvtSubscribeStartAtOldestRecord = 2;
inline constexpr std::uint32_t kEvtSubscribeStartAfterBookmark = 3;
inline constexpr std::uint32_t kEvtQueryChannelPath = 1;
inline constexpr std::uint32_t kEvtRenderEventXml = 1;
inline constexpr std::uint32_t kEvtRenderBookmark = 2;

// The audit-success keyword (bit 52) that Security events carry, as the service's query expects.
inline constexpr std::uint64_t kKeywordAuditSuccess = 0x0010000000000000ull;

namespace detail {
struct EvtObject;  // each platform's own
}

// A handle of the event log API: a subscription, a query, an event or a bookmark. Closed
// (EvtClose) when the object goes; an empty handle is 0 and closing it does nothing.
class EvtHandle {
 public:
  EvtHandle() = default;
  explicit EvtHandle(std::shared_ptr<detail::EvtObject> o) : obj_(std::move(o)) {}
  EvtHandle(EvtHandle&&) noexcept = default;
  EvtHandle& operator=(EvtHandle&&) noexcept = default;
  EvtHandle(const EvtHandle&) = delete;
  EvtHandle& operator=(const EvtHandle&) = delete;
  ~EvtHandle();

  explicit operator bool() const { return obj_ != nullptr; }
  void Close();
  // The platform's own object; only the platform layer uses it.
  detail::EvtObject* native() const { return obj_.get(); }

 private:
  std::shared_ptr<detail::EvtObject> obj_;
};

// EvtSubscribe on the local computer, pulled through EvtNext; `signal` is set when new events
// may be ready. `bookmark` is used with kEvtSubscribeStartAfterBookmark and may be null otherwise.
Result<EvtHandle> EvtSubscribe(const EventObject& signal, std::string_view channelPath, std::string_view query,
                               const EvtHandle* bookmark, std::uint32_t flags);
// Up to `max` events of a subscription or query. ERROR_NO_MORE_ITEMS when there are none now
// (a query at its end); ERROR_TIMEOUT when a query's wait ran out; the stale errors above.
Result<std::vector<EvtHandle>> EvtNext(const EvtHandle& resultSet, std::size_t max, std::uint32_t timeoutMs);

struct EvtRenderAnswer {
  std::uint32_t bufferUsed = 0;  // bytes the whole rendering takes, the final zero included
  std::uint32_t propertyCount = 0;
};
// Renders an event (kEvtRenderEventXml) or a bookmark (kEvtRenderBookmark) as UTF-16 XML text
// ending in a zero. A buffer smaller than the rendering gets ERROR_INSUFFICIENT_BUFFER and
// nothing written; EvtRenderNeeded then gives the bytes needed, as Windows reports them.
Result<EvtRenderAnswer> EvtRender(const EvtHandle& h, std::uint32_t flags, std::span<char16_t> buffer);
// The bytes a rendering takes (what Windows reports with ERROR_INSUFFICIENT_BUFFER).
Result<std::uint32_t> EvtRenderNeeded(const EvtHandle& h, std::uint32_t flags);

// A bookmark from its XML ("" for an empty one); ERROR_INVALID_PARAMETER when the XML is not a
// bookmark this API wrote.
Result<EvtHandle> EvtCreateBookmark(std::string_view bookmarkXml);
Status EvtUpdateBookmark(const EvtHandle& bookmark, const EvtHandle& event);

// EvtQuery on the local computer; `flags` kEvtQueryChannelPath.
Result<EvtHandle> EvtQuery(std::string_view channelPath, std::string_view query, std::uint32_t flags);

// ---- writing (ReportEvent, and what Windows itself writes) ----

struct EventDataItem {
  std::string Name;
  std::string Value;
};

struct EventRecordData {
  std::string Provider;
  std::uint32_t EventID = 0;
  std::uint8_t Version = 0;
  std::uint8_t Level = 0;
  std::uint16_t Task = 0;
  std::uint64_t Keywords = 0;
  Time TimeCreated;              // zero: now
  std::uint32_t ProcessID = 0;   // of the writer, in the record's Execution element
  std::vector<EventDataItem> Data;
};

// When the platform's object-access source read the access behind a record it wrote, when it had
// named the process and account, and when it wrote the record (monotonic clock, ns), for the
// record ids it wrote lately in this process; nullopt for any other record (and always where
// Windows writes the log). For timing the road.
struct AccessTiming {
  std::int64_t Seen = 0;
  std::int64_t Named = 0;  // the accessing process and its account looked up, the record not yet written
  std::int64_t Written = 0;
};
std::optional<AccessTiming> ObjectAccessTiming(std::uint64_t recordId);

// Appends one record to the channel, with the next record id: that id.
Result<std::uint64_t> WriteEventRecord(std::string_view channel, const EventRecordData& record);
// EvtClearLog: the channel starts a new generation; readers of the old one go stale.
Status EvtClearLog(std::string_view channel);

// Linux stand-in: what the channel files' model had to do about a damaged file (a record passed
// over as too big, a line or a file set aside) is told here, when set (the service logs it).
inline ProcessValue<std::function<void(const std::string& note)>> OnEventLogNote;

}  // namespace veq::platform
