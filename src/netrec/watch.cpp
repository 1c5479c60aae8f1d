// The watcher: one event-tracing session keeps the record fed, the processes already running seed
// it, lost reports become lapses, and a marker datagram proves that the record has caught up.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/runner.h"
#include "base/scope.h"
#include "base/strings.h"
#include "netrec/internal.h"
#include "platform/net.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"

namespace veq::netrec {

using namespace detail;
using namespace std::chrono_literals;

namespace {

const std::vector<etw::Provider>& ownProviders() {
  static const std::vector<etw::Provider> p = {
      {platform::kKernelNetworkProvider, 5, 0x30, {10, 12, 26, 28, 42, 58}},
      {platform::kKernelProcessProvider, 5, 0x10, {1, 2}},
      {platform::kDnsClientProvider, 5, 0, {3008}},
  };
  return p;
}

bool loopback(const IpAddr& a) {
  IpAddr u = a.Unmap();
  auto b = u.Bytes();
  if (u.Is4()) return b[0] == 127;
  return u.Is6() && std::all_of(b.begin(), b.begin() + 15, [](auto c) { return c == 0; }) && b[15] == 1;
}

std::string_view fileNameOf(std::string_view image) {
  auto at = image.find_last_of("\\/");
  return at == std::string_view::npos ? image : image.substr(at + 1);
}

}  // namespace

std::string detail::liveCommandLine(std::uint32_t pid, const Time& created) {
  auto cmd = procinfo::CommandLine(pid);
  if (!cmd || cmd->empty()) return "";
  auto ct = procinfo::CreateTime(pid);
  if (!ct || !FromFiletime(*ct).Equal(created)) return "";  // the pid went to another process
  return *cmd;
}

std::string detail::drivePath(std::string_view image) {
  std::string p = procinfo::DrivePath(image);
  return p.empty() ? std::string(fileNameOf(image)) : p;
}

void Watcher::event(const etw::EventRecord& e) {
  const auto& h = e.Header();
  Time t = h.TimeStamp > 0 ? FromFiletime(h.TimeStamp) : Time{};
  if (!t.IsZero()) {
    std::int64_t ns = t.UnixNano(), seen = last_.load();
    while (ns > seen && !last_.compare_exchange_weak(seen, ns)) {
    }
  }
  std::string_view data = e.Data();
  if (h.ProviderID == platform::kKernelNetworkProvider) {
    auto n = network(h.ID, data);
    if (!n) return;
    if (n->UDP && n->PID == self_ && loopback(n->Remote.Addr)) {
      std::uint32_t mark = markPort_.load();
      if (mark != 0 && n->Remote.Port == mark) seen_ = true;
      return;  // our own catch-up marker, or other talk of ours on this machine
    }
    r_.Send(t, n->PID, n->Remote, n->Size, n->Connect, n->UDP);
    return;
  }
  if (h.ProviderID == platform::kKernelProcessProvider) {
    if (h.ID == 1) {
      if (auto p = procStart(t, h.Version, data)) {
        r_.StartedSeq(p->PID, p->PPID, p->Created, drivePath(p->Image), p->Seq, p->ParentSeq);
        keepCommandLine(p->PID, p->Created, p->Image);
      }
    } else if (h.ID == 2) {
      if (auto p = procStop(t, data)) r_.Exited(p->PID, p->Created, p->Exited);
    }
    return;
  }
  if (h.ProviderID != platform::kDnsClientProvider) {
    for (const auto& tap : taps_)
      if (tap.Provider.GUID == h.ProviderID && tap.On) tap.On(e);
    return;
  }
  if (h.ID != 3008) return;
  if (auto a = dnsAnswer(data)) r_.Resolved(t, h.ProcessID, std::move(a->Name), a->Addrs);
}

// The command lines kept: dllhost.exe's, every service host's that starts a process, and those of
// what the Task Scheduler's host starts.
void Watcher::keepCommandLine(std::uint32_t pid, const Time& created, std::string_view image) {
  if (!str::EqualFold(fileNameOf(image), "dllhost.exe")) {
    auto host = r_.ServiceHostOf(pid, created);
    if (!host) return;
    std::string cmd = host->CmdLine;
    if (cmd.empty()) {
      cmd = liveCommandLine(host->PID, host->Start);
      if (cmd.empty()) return;
      r_.SawCommandLine(host->PID, host->Start, cmd);
    }
    if (!TaskScheduler(cmd)) return;
  }
  if (std::string cmd = liveCommandLine(pid, created); !cmd.empty()) r_.SawCommandLine(pid, created, std::move(cmd));
}

bool Watcher::catchUp(std::chrono::nanoseconds wait, std::stop_token stop) {
  auto begin = std::chrono::steady_clock::now();
  Time start = r_.now();
  seen_ = false;
  // A datagram from us to us: its send report proves every report before it has been taken in.
  std::optional<platform::Socket> marker;
  ScopeExit clearMark([&] { markPort_ = 0; });
  if (auto sock = platform::UdpBind(*platform::AddrPort::Parse("127.0.0.1:0"))) {
    if (auto local = sock->LocalAddr(); local && platform::UdpSetPeer(*sock, *local)) {
      markPort_ = local->Port;
      static constexpr std::uint8_t kMark[3] = {'v', 'e', 'q'};
      (void)platform::Send(*sock, kMark);  // a lost datagram still shows as a send report
      marker = std::move(*sock);
    }
  }
  auto deadline = begin + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (flush_) flush_();
    bool done = seen_.load() ||
                (std::chrono::steady_clock::now() - begin > 1s && last_.load() >= start.UnixNano());
    if (done) {
      if (StopWithin(stop, 100ms)) return false;
      if (flush_) flush_();
      return !StopWithin(stop, 100ms);
    }
    if (StopWithin(stop, 50ms)) return false;
  }
  return false;
}

namespace {

// The session with the taps riding along, or with our own providers alone when it won't start
// with them (`riding` then emptied).
veq::Result<std::unique_ptr<etw::Session>> startSession(std::vector<Tap>& riding,
                                                        const std::function<void(std::string)>& say) {
  std::vector<etw::Provider> providers = ownProviders();
  for (const auto& t : riding) providers.push_back(t.Provider);
  auto started = etw::Start(kSessionName, providers);
  if (!started && !riding.empty()) {
    say(fmt::format("network record: {}; starting without the other parts of VEQ in it", started.error().message()));
    riding.clear();
    started = etw::Start(kSessionName, ownProviders());
  }
  return started;
}

// What runs already: without it a child's parent would be unknown until it started again.
void seedRunning(Record& record, Watcher& w) {
  auto snap = procinfo::Snapshot();
  if (!snap) return;
  for (const auto& [pid, entry] : *snap) {
    if (entry.CreateTime == 0) continue;
    Time created = FromFiletime(entry.CreateTime);
    std::string image = entry.Exe;
    auto path = procinfo::ImagePath(pid);
    auto ct = procinfo::CreateTime(pid);
    if (path && !path->empty() && ct && *ct == entry.CreateTime) image = *path;
    record.StartedSeq(pid, entry.PPID, created, image, 0, 0);
    w.keepCommandLine(pid, created, image);
  }
}

// The session's reports dropped since the last look, as a lapse of the record from a little
// before that look.
class LossCheck {
 public:
  explicit LossCheck(Time began) : checked_(began) {}
  void look(Record& record, etw::Session& s, const std::function<void(std::string)>& say) {
    Time t = record.now();
    auto l = s.Losses();
    if (l && (l->Events > seenEvents_ || l->Buffers > seenBuffers_)) {
      std::uint32_t events = l->Events - std::min(l->Events, seenEvents_);
      std::uint32_t buffers = l->Buffers - std::min(l->Buffers, seenBuffers_);
      record.Lost(checked_.Add(-2s), t,
                  fmt::format("Windows dropped {} of its reports (it was too busy)", events + buffers));
      say(fmt::format("network record: Windows dropped {} events, {} buffers", events, buffers));
      seenEvents_ = l->Events;
      seenBuffers_ = l->Buffers;
    }
    checked_ = t;
  }

 private:
  Time checked_;
  std::uint32_t seenEvents_ = 0, seenBuffers_ = 0;
};

// Reads the session on a thread of its own until the stop (no error) or until the session ends
// by itself (why); `reading` runs once that thread is on. Meanwhile drops are looked for every
// 5 s and the record is pruned every 10 min.
veq::Status readUntilStopped(std::stop_token stop, Record& record, etw::Session& s, Time began,
                             const std::function<void()>& reading, const std::function<void(std::string)>& say) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool readDone = false;
  veq::Status readResult;
  std::jthread reader([&] {
    auto st = s.Read();
    std::lock_guard lock(mu);
    readResult = std::move(st);
    readDone = true;
    cv.notify_all();
  });
  reading();
  using Steady = std::chrono::steady_clock;
  auto nextLoss = Steady::now() + 5s, nextPrune = Steady::now() + 10min;
  LossCheck losses(began);
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_until(lock, stop, std::min(nextLoss, nextPrune), [&] { return readDone; });
    if (stop.stop_requested() && !readDone) {
      lock.unlock();
      (void)s.Stop();  // Read returns once the session ends
      reader.join();
      record.Stopped(record.now(), "the service stopped");
      return {};
    }
    if (readDone) {
      Error why = readResult ? Error("Windows stopped it") : readResult.error();
      lock.unlock();
      reader.join();
      record.Stopped(record.now(), why.message());
      (void)etw::StopByName(kSessionName);  // nothing may be left of it; gone already is fine
      return Fail(why);
    }
    lock.unlock();
    auto now = Steady::now();
    if (now >= nextPrune) {
      record.Prune();
      nextPrune = now + 10min;
    }
    if (now >= nextLoss) {
      losses.look(record, s, say);
      nextLoss = now + 5s;
    }
    lock.lock();
  }
}

}  // namespace

veq::Status Watch(std::stop_token stop, Record& record, const std::function<void(std::string_view)>& log,
                  const std::vector<Tap>& taps) {
  std::function<void(std::string)> say = [&](std::string line) {
    if (log) log(line);
  };
  std::vector<Tap> riding = taps;
  auto started = startSession(riding, say);
  if (!started) {
    record.Stopped(record.now(), "it couldn't start: " + started.error().message());
    return Fail(started.error());
  }
  // The session and the watcher outlive this call while a question still holds the catch-up.
  std::shared_ptr<etw::Session> s = std::move(*started);
  auto w = std::make_shared<Watcher>(record, platform::CurrentProcessId(),
                                     [weak = std::weak_ptr<etw::Session>(s)] {
                                       if (auto live = weak.lock()) (void)live->Flush();  // a stopped one has nothing
                                     },
                                     std::move(riding));
  s->OnEvent = [w](const etw::EventRecord& e) { w->event(e); };
  s->OnLost = [&record](Time at, std::string_view why) { record.Lost(at.Add(-2s), at, std::string(why)); };

  Time began = record.now();
  seedRunning(record, *w);
  auto reading = [&] {
    record.Began(began, [w, stop](std::chrono::nanoseconds wait) { return w->catchUp(wait, stop); });
    say("network record: on (Windows event tracing)");
  };
  return readUntilStopped(stop, record, *s, began, reading, say);
}

}  // namespace veq::netrec
