// One real-time event-tracing session of the service: started by name with a list of providers
// (level, keywords, an event-ID filter each), read on a thread of its own with a callback per
// event and one per lost-event report, flushed, asked for its losses and stopped.
//
//   auto s = etw::Start("VEQ Network Record", providers);
//   (*s)->OnEvent = [](const etw::EventRecord& e) { use(e.Header().ID, e.Data()); };
//   std::jthread reader([&] { (void)(*s)->Read(); });   // returns after Stop
//   ... (*s)->Flush(); (*s)->Stop();
//
// Only one session per process can be read at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/etw.h"

namespace veq::etw {

// One provider to enable: the highest level wanted, match-any keywords (0: all), and the event
// IDs wanted (empty: all).
struct Provider {
  platform::Guid GUID;
  std::uint8_t Level = 0;
  std::uint64_t Keywords = 0;
  std::vector<std::uint16_t> EventIDs;
};

// One event as the session hands it over; valid only during the callback.
class EventRecord {
 public:
  explicit EventRecord(const platform::EventRecord& raw) : raw_(&raw) {}
  const platform::EventHeader& Header() const { return raw_->Header; }
  const platform::EventRecord& Raw() const { return *raw_; }
  // The user data; empty when its length or its pointer is zero.
  std::string_view Data() const;
  // The header's time stamp (100-ns units since 1601) as a local time; zero when not positive.
  veq::Time Time() const;

 private:
  const platform::EventRecord* raw_;
};

struct Losses {
  std::uint32_t Events = 0;   // events lost since the session started
  std::uint32_t Buffers = 0;  // buffers lost since the session started
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set before Read; called on the reading thread, one event at a time.
  std::function<void(const EventRecord&)> OnEvent;
  std::function<void(veq::Time, std::string_view why)> OnLost;

  // Blocks until the session ends (no error after Stop).
  [[nodiscard]] Status Read();
  // Buffers delivered to the reader so far.
  std::uint64_t Delivered() const { return buffers_.load(); }
  // Makes the session hand over what it holds at once.
  [[nodiscard]] Status Flush();
  [[nodiscard]] Result<etw::Losses> Losses();
  [[nodiscard]] Status Stop();
  const std::string& Name() const { return name_; }

 private:
  friend Result<std::unique_ptr<Session>> Start(std::string_view, const std::vector<Provider>&);
  friend struct Native;
  Session(std::string name, platform::TraceHandle handle) : name_(std::move(name)), handle_(handle) {}

  const std::string name_;
  const platform::TraceHandle handle_;
  std::atomic<platform::TraceHandle> trace_{platform::kInvalidProcessTraceHandle};
  std::atomic<std::uint64_t> buffers_{0};
};

// Starts the session after stopping a leftover of the same name, and enables the providers in
// order; a provider that fails stops the new session again.
Result<std::unique_ptr<Session>> Start(std::string_view name, const std::vector<Provider>& providers);
// Stops a session by name; one that is not running is no error.
Status StopByName(std::string_view name);

}  // namespace veq::etw
