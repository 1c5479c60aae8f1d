/*
 * Runs a real-time trace session through the platform's tracing calls. Start clears a leftover of
 * the same name, starts the session and enables the providers one by one; Read then blocks in
 * ProcessTrace, which calls the functions in Native on the same thread. Those find their Session
 * through one process-wide atomic slot, which Read claims and gives back, so a second reader is
 * turned away. Flush, Losses and Stop go through control with the session's own handle, so another
 * thread can call them during the read, and Stop is what ends it.
 */
#include "etw/etw.h"

#include <cstring>

#include <fmt/format.h>

#include "etw/internal.h"
#include "platform/random.h"

namespace veq::etw {

using namespace detail;

namespace {

// The session being read in this process; Windows calls back into it from ProcessTrace.
std::atomic<Session*>& readingSlot() {
  // The callbacks are plain functions and look their Session up here. A non-null slot means that a
  // read is under way.
  static std::atomic<Session*> slot{nullptr};
  return slot;
}

// Each call gets a fresh property block, because Windows writes its answer into it: Losses takes
// its counts from there, while Flush and Stop drop it. With handle 0 the session is found by its
// name.
Result<platform::TracePropertiesBuffer> control(platform::TraceHandle handle, std::string_view name,
                                                std::uint32_t code) {
  auto props = PropertyBlock();
  if (auto st = platform::ControlTrace(handle, name, &props, code); !st) return Fail(st.error());
  return props;
}

Status enable(platform::TraceHandle session, const Provider& p) {
  // params points to desc, and desc points into filter, so all three are declared out here to
  // outlive the if block and the call.
  std::string filter;
  platform::EventFilterDescriptor desc;
  platform::EnableTraceParameters params;
  params.Version = 2;
  if (!p.EventIDs.empty()) {
    filter = EventIdFilter(p.EventIDs);
    desc.Ptr = filter.data();
    desc.Size = static_cast<std::uint32_t>(filter.size());
    desc.Type = platform::kEventFilterTypeEventId;
    params.EnableFilterDesc = &desc;
    params.FilterDescCount = 1;
  }
  // The two zeros are the match-all keywords, which ask for nothing more, and a timeout of zero,
  // which returns without waiting for the provider.
  auto st = platform::EnableTraceEx2(session, p.GUID, platform::kEventControlCodeEnableProvider, p.Level, p.Keywords, 0,
                                     0, &params);
  if (!st) return Fail(st.error().Wrap(fmt::format("enabling provider {}", p.GUID.String())));
  return {};
}

}  // namespace

// The two callbacks Windows calls on the reading thread.
struct Native {
  static void onEvent(platform::EventRecord* raw) {
    Session* s = readingSlot().load();
    if (!s || !raw) return;
    EventRecord e(*raw);
    // Reports of lost events come in as records under a provider ID of their own. They end here
    // even when OnLost is empty, so OnEvent never sees one.
    if (raw->Header.ProviderID == platform::kLostEventProvider) {
      if (s->OnLost) s->OnLost(e.Time(), kDroppedWhy);
      return;
    }
    if (s->OnEvent) s->OnEvent(e);
  }
  static std::uint32_t onBuffer(platform::EventTraceLogfile*) {
    if (Session* s = readingSlot().load()) s->buffers_.fetch_add(1);
    // A nonzero result lets ProcessTrace go on; zero would end the read.
    return 1;
  }
};

// Lays out a flag byte, a reserved byte, a 16-bit count and then the IDs, low byte first. One ID
// 0x1234 gives 01 00 01 00 34 12.
std::string detail::EventIdFilter(const std::vector<std::uint16_t>& ids) {
  std::string out;
  out.push_back(1);  // filter in
  out.push_back(0);
  auto n = static_cast<std::uint16_t>(ids.size());
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(n >> 8));
  for (auto id : ids) {
    out.push_back(static_cast<char>(id & 0xFF));
    out.push_back(static_cast<char>(id >> 8));
  }
  return out;
}

platform::TracePropertiesBuffer detail::PropertyBlock() {
  platform::TracePropertiesBuffer b{};
  // The size covers the whole buffer, names included, and the offsets count from its start, so
  // Windows finds room behind the properties for both names.
  b.Props.Wnode.BufferSize = sizeof(platform::TracePropertiesBuffer);
  b.Props.LoggerNameOffset = offsetof(platform::TracePropertiesBuffer, LoggerName);
  b.Props.LogFileNameOffset = offsetof(platform::TracePropertiesBuffer, LogFileName);
  return b;
}

platform::TracePropertiesBuffer detail::StartProperties() {
  auto b = PropertyBlock();
  // A fresh GUID for the session; left zero when none could be made.
  std::string r = platform::RandomBytes(16);
  if (r.size() == 16) std::memcpy(&b.Props.Wnode.Guid, r.data(), 16);
  b.Props.Wnode.ClientContext = 2;  // system time: stamps in 100-ns units since 1601
  b.Props.Wnode.Flags = platform::kWnodeFlagTracedGuid;
  // Buffer sizes are in KB and the flush timer in seconds: up to 64 buffers of 64 KB, 4 MB in all,
  // with part-filled buffers handed over about once a second.
  b.Props.BufferSize = 64;
  b.Props.MinimumBuffers = 4;
  b.Props.MaximumBuffers = 64;
  b.Props.LogFileMode = platform::kEventTraceRealTimeMode;
  b.Props.FlushTimer = 1;
  return b;
}

std::string_view EventRecord::Data() const {
  if (raw_->UserDataLength == 0 || !raw_->UserData) return {};
  return {static_cast<const char*>(raw_->UserData), raw_->UserDataLength};
}

veq::Time EventRecord::Time() const {
  if (raw_->Header.TimeStamp <= 0) return {};
  return FromFiletime(raw_->Header.TimeStamp).Local();
}

Session::~Session() {
  Session* self = this;
  // Clears the slot only if it still holds this session, so destroying one that isn't being read
  // leaves another's read alone. The trace session itself ends through Stop, not here.
  readingSlot().compare_exchange_strong(self, nullptr);
}

Status Session::Read() {
  Session* none = nullptr;
  // Check and claim are one atomic step, so of two reads started together only one gets in.
  if (!readingSlot().compare_exchange_strong(none, this)) return Fail(std::string(kBusyReading));
  // The callbacks run on this thread, the one that runs ProcessTrace; it is an operating-system
  // thread of its own for the whole read.
  auto release = [this] {
    Session* self = this;
    readingSlot().compare_exchange_strong(self, nullptr);
  };
  platform::EventTraceLogfile lf;
  lf.LoggerName = name_;
  lf.ProcessTraceMode = platform::kProcessTraceModeEventRecord | platform::kProcessTraceModeRealTime;
  lf.EventRecordCallback = &Native::onEvent;
  lf.BufferCallback = &Native::onBuffer;
  auto trace = platform::OpenTrace(&lf);
  if (!trace) {
    release();
    return Fail(trace.error().Wrap("opening the trace session"));
  }
  trace_ = *trace;
  auto st = platform::ProcessTrace(*trace);
  (void)platform::CloseTrace(*trace);  // the read is over either way
  release();
  // A cancelled read counts as a normal end; other failures are passed on.
  if (!st && !Is(st.error(), codes::kCancelled)) return Fail(st.error().Wrap("reading the trace session"));
  return {};
}

Status Session::Flush() {
  auto r = control(handle_, name_, platform::kEventTraceControlFlush);
  if (!r) return Fail(r.error());
  return {};
}

Result<Losses> Session::Losses() {
  auto r = control(handle_, name_, platform::kEventTraceControlQuery);
  if (!r) return Fail(r.error());
  // Real-time and log buffer losses are added into one count. The etw:: is needed because Losses
  // alone means this method here.
  return etw::Losses{r->Props.EventsLost, r->Props.RealTimeBuffersLost + r->Props.LogBuffersLost};
}

Status Session::Stop() {
  auto r = control(handle_, name_, platform::kEventTraceControlStop);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::unique_ptr<Session>> Start(std::string_view name, const std::vector<Provider>& providers) {
  // Checked before StopByName, so a refused Start can't end the session that is being read under
  // the same name.
  if (readingSlot().load()) return Fail(std::string(kBusyReading));
  (void)StopByName(name);  // a leftover of an earlier run; not there is fine
  auto props = StartProperties();
  platform::TraceHandle h = 0;
  if (auto st = platform::StartTrace(&h, name, &props); !st) return Fail(st.error().Wrap("starting the trace session"));
  for (const auto& p : providers) {
    if (auto st = enable(h, p); !st) {
      (void)control(h, name, platform::kEventTraceControlStop);  // leave nothing behind; the enable error is the news
      return Fail(st.error());
    }
  }
  // The constructor is private and open to Start as a friend, which std::make_unique is not.
  return std::unique_ptr<Session>(new Session(std::string(name), h));
}

Status StopByName(std::string_view name) {
  auto r = control(0, name, platform::kEventTraceControlStop);
  if (!r && !Is(r.error(), platform::etwcodes::kWmiInstanceNotFound)) return Fail(r.error());
  return {};
}

}  // namespace veq::etw
