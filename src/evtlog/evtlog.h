// The system's thin layer over the event log: pull subscriptions that resume after a saved
// bookmark, parsing of rendered event XML into an Event, the object-access view of a Security
// event 4663, and bounded counts of matching events.
//   auto sub = evtlog::Subscribe("Security", query, savedBookmark);
//   auto err = (*sub)->Run(stop, [&](const std::string& xml) { queue.Put(xml); });
//   state.Bookmark = (*sub)->BookmarkXML();
// Event XML is outside input (file names are chosen by whoever names a file): it is parsed with
// expat, a document with a DTD is refused and no entity is ever expanded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timex.h"
#include "detect/detect.h"
#include "platform/eventlog.h"
#include "platform/eventobject.h"

namespace veq::evtlog {

// One rendered event.
struct Event {
  int ID = 0;
  std::uint64_t RecordID = 0;
  veq::Time Time;
  std::string Channel;
  std::map<std::string, std::string> Data;  // named data items, values trimmed
};

// A Security event 4663.
struct ObjectAccess {
  std::uint64_t RecordID = 0;
  veq::Time Time;
  std::string ObjectName;
  std::string ObjectType;
  std::uint32_t ProcessID = 0;
  std::string ProcessName;
  std::string User;     // "DOMAIN\name", "name", or "" when the name is empty
  std::string UserSID;
  std::uint32_t AccessMask = 0;
  std::string Alias;    // another name of the object; never set here
};

// Operations an access mask stands for, as the engine numbers them.
inline constexpr int kOpNone = 0;
inline constexpr int kOpRead = 1;
inline constexpr int kOpDelete = 2;
inline constexpr int kOpWrite = 4;

// An event field's number: trimmed, "0x" (any case) then hexadecimal, else decimal; 0 when it
// does not read or does not fit 32 bits.
std::uint32_t Num(std::string_view text);

// Parses rendered event XML. Errors: text that is not well-formed, carries a DTD, or whose
// EventID or EventRecordID is not a number.
Result<Event> Parse(std::string_view xml);
// The object-access view of event 4663; nullopt for any other event id.
std::optional<ObjectAccess> AsObjectAccess(const Event& e);
// The operation of an access mask: read (0x21) wins over write (0x6), write over delete
// (0x10000); kOpNone for none of them.
int Operation(std::uint32_t accessMask);
// The engine's access record of an object access; nullopt when the mask names no operation.
std::optional<detect::Access> Access(const ObjectAccess& a);
// Whether a rendered bookmark names a position (holds "RecordId") and so may replace a saved one.
bool HasPosition(std::string_view bookmarkXml);

// A pull subscription to one log. Run on one task; BookmarkXML from any.
class Subscription {
 public:
  // An empty bookmark XML means "from now on"; one that does not load is dropped likewise.
  static Result<std::unique_ptr<Subscription>> Subscribe(std::string_view channelPath, std::string_view query,
                                                         std::string_view bookmarkXml);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Calls `callback` with each event's XML, in log order, until `stop` is requested (an error
  // with code ERROR_CANCELLED) or the subscription fails. May be called once.
  Status Run(std::stop_token stop, const std::function<void(const std::string&)>& callback);
  // The bookmark rendered after the last batch taken (at first the one given, or "").
  std::string BookmarkXML() const;
  // Closes the handles; call after Run has returned.
  void Close();

 private:
  Subscription() = default;
  platform::EvtHandle sub_;
  std::optional<platform::EventObject> signal_;
  platform::EvtHandle bookmark_;
  mutable std::mutex mu_;
  std::string lastBM_;
};

// The number of events of a log that match a query, counted in batches of 16 until it reaches
// `limit` (so it can exceed the limit by up to 15). On a failing read, the count so far and the
// error.
struct Counted {
  std::int64_t N = 0;
  Status Err;
};
Counted Count(std::string_view channelPath, std::string_view query, std::int64_t limit);

}  // namespace veq::evtlog
