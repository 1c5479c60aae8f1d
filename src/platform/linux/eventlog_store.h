// Inside the event-log model: the channel files, their records, the query evaluator and the
// rendering of records as event XML. Used by eventlog.cpp, the object-access source and tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/eventlog.h"

namespace veq::platform::linux_impl {

// One stored record.
struct StoredEvent {
  std::uint64_t RecordID = 0;
  std::string Channel;
  std::string Computer;
  EventRecordData Record;  // TimeCreated always set
};

// The host path of a channel's file ("Microsoft-Windows-X/Operational" → ".../Microsoft-Windows-X%4Operational.log").
std::string ChannelFile(std::string_view channel);
std::string EventLogDir();

// A record line is at most this long: a longer one is refused at write and passed over at read.
inline constexpr std::size_t kMaxRecordLine = 1 << 20;
// Record ids run from 1 to this; a line with another id is no record.
inline constexpr std::uint64_t kMaxRecordID = 0x7FFFFFFFFFFFFFFFull;

// Appends under the channel's lock: the record id given.
Result<std::uint64_t> AppendRecord(std::string_view channel, const EventRecordData& rec);
Status ClearChannel(std::string_view channel);

// The event XML of a record as Windows renders it.
std::string RenderEventXml(const StoredEvent& e);
// A record line of a channel file; nullopt when damaged.
std::optional<StoredEvent> ParseRecordLine(std::string_view line, std::string_view channel);

// A compiled query ("*", "*[System[...]]" ...).
class EventQuery {
 public:
  struct Node;
  // ERROR_EVT_INVALID_QUERY for text it does not understand.
  static Result<EventQuery> Compile(std::string_view xpath);
  bool Matches(const StoredEvent& e) const;
  EventQuery();
  ~EventQuery();
  EventQuery(EventQuery&&) noexcept;
  EventQuery& operator=(EventQuery&&) noexcept;

 private:
  std::shared_ptr<const Node> root_;  // null: every event
};

// A reader's place in one generation of a channel file.
class ChannelReader {
 public:
  // Opens the channel's file as it is now (a missing file is created empty with its header).
  static Result<ChannelReader> Open(std::string_view channel);
  ChannelReader(ChannelReader&&) noexcept;
  ChannelReader& operator=(ChannelReader&&) noexcept;
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;
  ~ChannelReader();

  // Places: before the first record, at the end, after the record with id `id` (or the end).
  void ToOldest();
  Status ToEnd();
  Status AfterRecord(std::uint64_t id);
  // Up to `max` records matching `q` from the place on, the place moved past what was read.
  // ERROR_EVT_QUERY_RESULT_STALE when the file was cleared, replaced or cut short.
  Result<std::vector<StoredEvent>> Next(const EventQuery& q, std::size_t max);

 private:
  ChannelReader() = default;
  Status checkFresh() const;
  // The line at the place when longer than a chunk: whether it ended (the place then moved past
  // it) and its text when within the limit.
  struct LongLine {
    bool ended = false;
    std::optional<std::string> kept;
  };
  Result<LongLine> longLine();
  std::string channel_;
  std::string path_;
  int fd_ = -1;
  std::string generation_;
  std::int64_t start_ = 0;   // where records begin
  std::int64_t offset_ = 0;  // where the next read begins
};

}  // namespace veq::platform::linux_impl
