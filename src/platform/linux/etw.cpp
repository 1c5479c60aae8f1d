// Real-time trace sessions of this process: a thread per provider runs its source and queues the
// events (bounded by the session's buffers; an overflow is a lost-event report); ProcessTrace
// hands the queue to the reader's callbacks. Names are lock files in <root>/etw/sessions, so a
// name held by another process can be asked to stop.
#include "platform/etw.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/utf.h"
#include "platform/fs.h"
#include "platform/linux/etw_internal.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

using namespace linux_impl;

namespace {

constexpr std::uint16_t kLostEventId = 32;

std::string sessionsDir() { return MachineRoot() + "/etw/sessions"; }

// A name as a file name: letters, digits, '.', '-' and '_' stay, the rest is %XX.
std::string fileNameOf(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct ProviderFilter {
  std::uint8_t level = 0;
  std::uint64_t any = 0, all = 0;
  bool filterIn = true;
  std::vector<std::uint16_t> ids;  // empty: every id

  bool passes(const TraceEvent& e) const {
    if (level != 0 && e.Level > level) return false;
    if (any != 0 && (e.Keyword & any) == 0) return false;
    if ((e.Keyword & all) != all) return false;
    if (ids.empty()) return true;
    bool listed = std::find(ids.begin(), ids.end(), e.ID) != ids.end();
    return listed == filterIn;
  }
};

// What a source found in one turn of its thread, in the order found: handed on together, under
// one lock and with one wake-up of the reader.
class Gathered final : public EventSink {
 public:
  struct Item {
    TraceEvent e;
    bool lost = false;  // a lost-event report up to e.TimeStamp
    std::uint32_t dropped = 0;
  };
  void Deliver(TraceEvent e) override { items.push_back({std::move(e)}); }
  void Lost(std::int64_t at, std::uint32_t dropped) override {
    TraceEvent e;
    e.TimeStamp = at;
    items.push_back({std::move(e), true, dropped});
  }
  std::vector<Item> items;
};

// Where a source's thread hands on what it found.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void HandOn(std::vector<Gathered::Item>& items) = 0;
};

// One source on a thread of its own, so that a slow poll of one (a socket dump) never holds up
// another's reports (a process that starts and ends at once).
class Runner {
 public:
  Runner(std::unique_ptr<TraceSource> src, Collector& sink) : src_(std::move(src)), sink_(sink) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~Runner() {
    thread_.request_stop();
    kick();
    thread_.join();
    if (wake_ >= 0) close(wake_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Polls the source now; returns when that is done (bounded).
  void flush() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(mu_);
    std::uint64_t want = ++want_;
    kick();
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return done_ >= want; });
  }

 private:
  void kick() {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void loop(std::stop_token st) {
    using Clock = std::chrono::steady_clock;
    const auto gather = src_->Gather();
    std::optional<Clock::time_point> gathering;  // the source's fd is left to fill until then
    Gathered found;
    while (!st.stop_requested()) {
      auto wakeAt = src_->Due();
      if (gathering && (!wakeAt || *gathering < *wakeAt)) wakeAt = gathering;
      int timeout = -1;
      if (wakeAt) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
      }
      // While reports gather the fd is not watched at all: a socket with an error stays ready.
      const bool watch = src_->fd() >= 0 && !gathering;
      pollfd fds[2] = {{wake_, POLLIN, 0}, {src_->fd(), POLLIN, 0}};
      if (poll(fds, watch ? 2 : 1, timeout) < 0 && errno != EINTR) return;
      if (st.stop_requested()) return;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
      auto now = Clock::now();
      const bool readNow = watch ? (fds[1].revents & (POLLIN | POLLERR)) != 0 : gathering && *gathering <= now;
      if (readNow) src_->Readable(found);
      std::uint64_t want = 0;
      {
        std::lock_guard lock(mu_);
        want = want_;
      }
      auto due = src_->Due();
      if (want > done_) src_->Flush(found);
      else if (due && *due <= now) src_->Poll(found);
      // A read that found nothing ends the gathering: the next report wakes the source again.
      if (readNow) gathering = gather.count() > 0 && !found.items.empty() ? std::optional(now + gather) : std::nullopt;
      if (!found.items.empty()) {
        sink_.HandOn(found.items);
        found.items.clear();
      }
      if (want > done_) {
        std::lock_guard lock(mu_);
        done_ = want;
        cv_.notify_all();
      }
    }
  }

  std::unique_ptr<TraceSource> src_;
  Collector& sink_;
  int wake_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t want_ = 0, done_ = 0;
  std::jthread thread_;  // last: it goes first
};

class Session final : public Collector {
 public:
  Session(std::string name, TraceHandle handle, int lockFd, std::string lockPath, const EventTraceProperties& p)
      : name_(std::move(name)), handle_(handle), lockFd_(lockFd), lockPath_(std::move(lockPath)), props_(p) {
    std::size_t kb = p.BufferSize ? p.BufferSize : 64;
    std::size_t n = p.MaximumBuffers ? p.MaximumBuffers : 64;
    buffer_ = kb * 1024;
    cap_ = buffer_ * n;
  }
  ~Session() override {
    stopControl();
    {
      std::lock_guard lock(srcMu_);
      runners_.clear();
    }
    releaseName();
    for (int fd : {wake_, inotify_})
      if (fd >= 0) close(fd);
  }

  Status begin() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (wake_ < 0 || inotify_ < 0) return Fail(OsError("start trace", name_));
    // A stop request from another process arrives as a file beside the lock.
    if (inotify_add_watch(inotify_, sessionsDir().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
      return Fail(OsError("start trace", name_));
    control_ = std::jthread([this](std::stop_token st) { watchForStop(st); });
    return {};
  }

  const std::string& name() const { return name_; }
  TraceHandle handle() const { return handle_; }

  Status enable(const Guid& provider, std::uint32_t code, ProviderFilter filter) {
    std::string key = provider.String();
    if (code == kEventControlCodeDisableProvider) {
      std::unique_ptr<Runner> gone;
      std::scoped_lock lock(srcMu_, mu_);
      filters_.erase(key);
      if (auto it = runners_.find(key); it != runners_.end()) {
        gone = std::move(it->second);
        runners_.erase(it);
      }
      return {};
    }
    bool have = false;
    {
      std::lock_guard lock(mu_);
      have = filters_.contains(key);
    }
    std::unique_ptr<TraceSource> src;
    if (!have) {
      Result<std::unique_ptr<TraceSource>> made = provider == kKernelProcessProvider   ? ProcessSource()
                                                  : provider == kKernelNetworkProvider ? NetworkSource()
                                                                                       : FeedSource(provider);
      if (!made) return Fail(made.error());
      src = std::move(*made);
    }
    std::scoped_lock lock(srcMu_, mu_);
    filters_[key] = std::move(filter);
    if (src) runners_[key] = std::make_unique<Runner>(std::move(src), *this);
    return {};
  }

  // Every source polls at once; returns when they are done (bounded).
  void flush() {
    if (stopped()) return;
    std::lock_guard lock(srcMu_);
    for (auto& [key, r] : runners_) r->flush();
  }

  void fill(EventTraceProperties* out) {
    std::lock_guard lock(mu_);
    *out = props_;
    out->EventsLost = eventsLost_;
    out->RealTimeBuffersLost = buffersLost_;
    out->LogBuffersLost = 0;
    out->BuffersWritten = buffersWritten_;
    out->NumberOfBuffers = static_cast<std::uint32_t>((queued_ + buffer_ - 1) / buffer_);
  }

  // Ends the session: the sources stop, the reader gets what is queued and then returns.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    stopControl();
    std::map<std::string, std::unique_ptr<Runner>> gone;
    {
      std::lock_guard lock(srcMu_);
      gone.swap(runners_);
    }
    gone.clear();  // joins their threads, none of our locks held
    releaseName();
  }

  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // ---- the reader's side ----

  // Waits for events; empty with `ended` set when the session stopped and its queue is empty, or
  // the reader was closed.
  std::vector<TraceEvent> take(const std::atomic<bool>& closed, bool& ended) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || stopped_ || closed.load(); });
    std::vector<TraceEvent> batch;
    std::size_t bytes = 0;
    while (!queue_.empty() && !closed.load() && (batch.empty() || bytes < buffer_)) {
      bytes += queue_.front().Data.size() + sizeof(EventRecord);
      queued_ -= std::min(queued_, queue_.front().Data.size() + sizeof(EventRecord));
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (!batch.empty()) ++buffersWritten_;
    ended = batch.empty();
    return batch;
  }
  void wakeReaders() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  // ---- on the sources' threads ----

  // What one source found, queued in its order; the reader is woken once for all of it.
  void HandOn(std::vector<Gathered::Item>& items) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::optional<Guid> provider;  // the last event's, its filter looked up once for a run of them
    const ProviderFilter* filter = nullptr;
    for (auto& it : items) {
      if (it.lost) {
        eventsLost_ += it.dropped;
        lostLocked(it.e.TimeStamp);
        continue;
      }
      if (!provider || !(*provider == it.e.Provider)) {
        auto f = filters_.find(it.e.Provider.String());
        provider = it.e.Provider;
        filter = f == filters_.end() ? nullptr : &f->second;
      }
      if (filter && filter->passes(it.e)) deliverLocked(std::move(it.e));
    }
    cv_.notify_all();
  }

 private:
  void deliverLocked(TraceEvent e) {
    std::size_t size = e.Data.size() + sizeof(EventRecord);
    if (queued_ + size > cap_) {
      ++eventsLost_;
      ++buffersLost_;
      lostLocked(e.TimeStamp);
      return;
    }
    queued_ += size;
    queue_.push_back(std::move(e));
  }

  // One lost-event report; a report still waiting at the queue's end only moves on in time.
  void lostLocked(std::int64_t at) {
    if (!queue_.empty() && queue_.back().Provider == kLostEventProvider) {
      queue_.back().TimeStamp = std::max(queue_.back().TimeStamp, at);
    } else {
      TraceEvent lost;
      lost.Provider = kLostEventProvider;
      lost.ID = kLostEventId;
      lost.TimeStamp = at;
      queue_.push_back(std::move(lost));
    }
    cv_.notify_all();
  }

  void stopControl() {
    if (!control_.joinable() || std::this_thread::get_id() == control_.get_id()) return;
    control_.request_stop();
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    control_.join();
  }

  void releaseName() {
    std::lock_guard lock(nameMu_);
    if (lockFd_ < 0) return;
    (void)unlink(lockPath_.c_str());
    close(lockFd_);
    lockFd_ = -1;
  }

  bool stopAsked() {
    alignas(inotify_event) char buf[4096];
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
    std::string stopFile = sessionsDir() + "/" + fileNameOf(name_) + ".stop";
    if (access(stopFile.c_str(), F_OK) != 0) return false;
    (void)unlink(stopFile.c_str());
    return true;
  }

  // Another process may ask for the name: the session then ends here, the name is free at once,
  // and the handle is let go by the next call that looks at the session table.
  void watchForStop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (st.stop_requested()) return;
      if ((fds[1].revents & POLLIN) && stopAsked()) {
        {
          std::lock_guard lock(mu_);
          stopped_ = true;
        }
        cv_.notify_all();
        releaseName();
        return;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
    }
  }

  const std::string name_;
  const TraceHandle handle_;
  std::mutex nameMu_;
  int lockFd_ = -1;
  const std::string lockPath_;
  const EventTraceProperties props_;
  std::size_t buffer_ = 0, cap_ = 0;
  int wake_ = -1, inotify_ = -1;

  std::mutex srcMu_;  // taken before mu_
  std::map<std::string, std::unique_ptr<Runner>> runners_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ProviderFilter> filters_;
  std::deque<TraceEvent> queue_;
  std::size_t queued_ = 0;
  bool stopped_ = false;
  std::uint32_t eventsLost_ = 0, buffersLost_ = 0, buffersWritten_ = 0;

  std::jthread control_;  // last: it goes first
};

struct Reader {
  std::shared_ptr<Session> session;
  EventTraceLogfile logfile;
  std::atomic<bool> closed{false};
  std::atomic<bool> running{false};
};

struct Registry {
  std::mutex mu;
  TraceHandle next = 0x1000;
  std::map<TraceHandle, std::shared_ptr<Session>> sessions;
  std::map<TraceHandle, std::shared_ptr<Reader>> readers;

  std::shared_ptr<Session> byName(std::string_view name) {
    for (auto& [h, s] : sessions)
      if (s->name() == name && !s->stopped()) return s;
    return nullptr;
  }
};
Registry& registry() {
  static NoDestructor<Registry> r;  // lives for the process: readers may still run at exit
  return *r;
}

// Asks the process that holds a name to end its session and waits (bounded) for the name to
// come free. A name left by a process that died is free already.
Status stopElsewhere(std::string_view name) {
  std::string lock = sessionsDir() + "/" + fileNameOf(name) + ".lock";
  int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error(fmt::format("no trace session named {}", name), etwcodes::kWmiInstanceNotFound));
  auto freed = [&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; };
  if (freed()) {
    (void)unlink(lock.c_str());
    close(fd);
    return Fail(Error(fmt::format("no trace session named {}", name), etwcodes::kWmiInstanceNotFound));
  }
  std::string stop = sessionsDir() + "/" + fileNameOf(name) + ".stop";
  int s = open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s >= 0) close(s);
  bool ok = false;
  for (int i = 0; i < 300 && !(ok = freed()); ++i) usleep(10'000);
  close(fd);
  (void)unlink(stop.c_str());
  if (!ok) return Fail(Error(fmt::format("the trace session {} did not stop", name), codes::kTimeout));
  return {};
}

}  // namespace

std::int64_t linux_impl::NowFiletime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kFiletimeUnixEpoch + static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

Status StartTrace(TraceHandle* handle, std::string_view name, TracePropertiesBuffer* props) {
  if (!handle || !props || name.empty() || name.size() >= props->LoggerName.size())
    return Fail("start trace: invalid parameter", codes::kInvalidParameter);
  if ((props->Props.LogFileMode & kEventTraceRealTimeMode) == 0)
    return Fail(fmt::format("start trace {}: only real-time sessions are offered here", name), codes::kNotSupported);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.byName(name)) return Fail(Error(fmt::format("start trace {}: the name is in use", name), codes::kAlreadyExists));
  if (auto made = MkdirAll(WinPathOf(sessionsDir())); !made) return Fail(made.error().Wrap("start trace"));
  std::string lockPath = sessionsDir() + "/" + fileNameOf(name) + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("start trace", name));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Fail(Error(fmt::format("start trace {}: the name is in use", name), codes::kAlreadyExists));
  }
  (void)unlink((sessionsDir() + "/" + fileNameOf(name) + ".stop").c_str());  // an old request is not for us
  TraceHandle h = r.next++;
  auto s = std::make_shared<Session>(std::string(name), h, fd, lockPath, props->Props);
  if (auto st = s->begin(); !st) return st;
  r.sessions[h] = s;
  *handle = h;
  return {};
}

Status ControlTrace(TraceHandle handle, std::string_view name, TracePropertiesBuffer* props, std::uint32_t code) {
  auto& r = registry();
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(r.mu);
    if (handle != 0) {
      if (auto it = r.sessions.find(handle); it != r.sessions.end() && !it->second->stopped()) s = it->second;
    } else {
      s = r.byName(name);
    }
    if (s && code == kEventTraceControlStop) r.sessions.erase(s->handle());
    // Sessions that ended by a request from elsewhere are let go here.
    std::erase_if(r.sessions, [](auto& kv) { return kv.second->stopped(); });
  }
  if (!s) {
    if (handle == 0 && code == kEventTraceControlStop) return stopElsewhere(name);
    return Fail(Error(fmt::format("no trace session named {}", name.empty() ? std::to_string(handle) : std::string(name)),
                      etwcodes::kWmiInstanceNotFound));
  }
  switch (code) {
    case kEventTraceControlQuery:
      if (props) s->fill(&props->Props);
      return {};
    case kEventTraceControlFlush:
      s->flush();
      if (props) s->fill(&props->Props);
      return {};
    case kEventTraceControlStop:
      if (props) s->fill(&props->Props);
      s->stop();
      return {};
    default:
      return Fail(fmt::format("control trace: code {} is not offered here", code), codes::kNotSupported);
  }
}

Status EnableTraceEx2(TraceHandle session, const Guid& provider, std::uint32_t controlCode, std::uint8_t level,
                      std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword, std::uint32_t,
                      const EnableTraceParameters* params) {
  std::shared_ptr<Session> s;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.sessions.find(session); it != r.sessions.end() && !it->second->stopped()) s = it->second;
  }
  if (!s) return Fail("enable trace: invalid handle", codes::kInvalidHandle);
  if (controlCode != kEventControlCodeEnableProvider && controlCode != kEventControlCodeDisableProvider)
    return Fail(fmt::format("enable trace: control code {} is not offered here", controlCode), codes::kNotSupported);
  ProviderFilter f;
  f.level = level;
  f.any = matchAnyKeyword;
  f.all = matchAllKeyword;
  if (params) {
    if (params->Version != 2) return Fail("enable trace: parameters of an unknown version", codes::kInvalidParameter);
    if (params->FilterDescCount > 0 && !params->EnableFilterDesc)
      return Fail("enable trace: filters missing", codes::kInvalidParameter);
    for (std::uint32_t i = 0; i < params->FilterDescCount; ++i) {
      const auto& d = params->EnableFilterDesc[i];
      if (d.Type != kEventFilterTypeEventId) return Fail("enable trace: filter type not offered here", codes::kNotSupported);
      const auto* b = static_cast<const std::uint8_t*>(d.Ptr);
      if (!b || d.Size < 4) return Fail("enable trace: event-id filter too short", codes::kInvalidParameter);
      std::size_t n = b[2] | (b[3] << 8);
      if (n == 0 || n > kMaxEventFilterEventIdCount || d.Size != 4 + 2 * n)
        return Fail("enable trace: event-id filter of the wrong size", codes::kInvalidParameter);
      f.filterIn = b[0] != 0;
      for (std::size_t k = 0; k < n; ++k) f.ids.push_back(static_cast<std::uint16_t>(b[4 + 2 * k] | (b[5 + 2 * k] << 8)));
    }
  }
  return s->enable(provider, controlCode, std::move(f));
}

Result<TraceHandle> OpenTrace(EventTraceLogfile* logfile) {
  if (!logfile || (logfile->ProcessTraceMode & kProcessTraceModeRealTime) == 0 ||
      (logfile->ProcessTraceMode & kProcessTraceModeEventRecord) == 0)
    return Fail("open trace: only real-time event-record reading is offered here", codes::kInvalidParameter);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto s = r.byName(logfile->LoggerName);
  if (!s) return Fail(Error(fmt::format("no trace session named {}", logfile->LoggerName), etwcodes::kWmiInstanceNotFound));
  auto reader = std::make_shared<Reader>();
  reader->session = s;
  reader->logfile = *logfile;
  TraceHandle h = r.next++;
  r.readers[h] = reader;
  return h;
}

Status ProcessTrace(TraceHandle trace) {
  std::shared_ptr<Reader> reader;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.readers.find(trace); it != r.readers.end()) reader = it->second;
  }
  if (!reader) return Fail("process trace: invalid handle", codes::kInvalidHandle);
  if (reader->running.exchange(true)) return Fail("process trace: already being read", codes::kInvalidParameter);
  auto& lf = reader->logfile;
  for (;;) {
    bool ended = false;
    auto batch = reader->session->take(reader->closed, ended);
    if (ended) break;
    for (auto& e : batch) {
      EventRecord rec;
      rec.Header.Size = sizeof(EventHeader);
      rec.Header.ProcessID = e.ProcessID;
      rec.Header.ThreadID = e.ThreadID;
      rec.Header.TimeStamp = e.TimeStamp;
      rec.Header.ProviderID = e.Provider;
      rec.Header.ID = e.ID;
      rec.Header.Version = e.Version;
      rec.Header.Level = e.Level;
      rec.Header.Keyword = e.Keyword;
      rec.UserDataLength = static_cast<std::uint16_t>(std::min<std::size_t>(e.Data.size(), 0xFFFF));
      rec.UserData = e.Data.empty() ? nullptr : e.Data.data();
      rec.UserContext = lf.Context;
      if (lf.EventRecordCallback) lf.EventRecordCallback(&rec);
    }
    if (lf.BufferCallback && lf.BufferCallback(&lf) == 0) {
      reader->running = false;
      return {};
    }
  }
  reader->running = false;
  return Fail("process trace: the session ended", codes::kCancelled);
}

Status CloseTrace(TraceHandle trace) {
  std::shared_ptr<Reader> reader;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.readers.find(trace);
    if (it == r.readers.end()) return Fail("close trace: invalid handle", codes::kInvalidHandle);
    reader = it->second;
    r.readers.erase(it);
  }
  reader->closed = true;
  reader->session->wakeReaders();
  return {};
}

}  // namespace veq::platform
