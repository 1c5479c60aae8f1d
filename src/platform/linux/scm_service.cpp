// The service manager model, service side: the dispatcher reads controls from the service's FIFO
// and hands them to the registered handler; status reports go into the service's record.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/linux/scm_internal.h"
#include "platform/scm.h"

namespace veq::platform {
namespace {

using namespace scm_impl;

// What the process knows of itself as a service. There is one dispatcher per process, as on
// Windows; the handler is set from the service's main function and called by the dispatcher.
struct ServiceSelf {
  // Guards name and handler, which the dispatcher and the service's main thread both touch. The
  // stopped flag is atomic because the dispatch loop reads it without this lock.
  std::mutex mu;
  std::string name;  // set while the dispatcher runs
  ServiceControlHandler handler;
  std::atomic<bool> stopped{false};
};
ServiceSelf& self() {
  static ServiceSelf s;
  return s;
}

std::string startedAs() {
  const char* v = std::getenv("VEQ_SCM_SERVICE");
  return v ? std::string(v) : std::string();
}

void deliver(std::string_view line) {
  auto c = ParseControlLine(line);
  if (!c) return;  // not written by the manager
  // The handler is copied under the lock and called after its release, so a handler that registers
  // another one does not deadlock on the same mutex.
  ServiceControlHandler h;
  {
    std::lock_guard g(self().mu);
    h = self().handler;
  }
  if (h) (void)h(c->control, c->event);  // the answer is not carried back in the model
}

// A decimal number that fits exactly, nothing before or after it.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and only the
  // end pointer check rejects it; 4294967296 fails for 32 bits through r.ec.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void scm_impl::ControlLines::Feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    // Checked before appending, so pending_ stays within the limit: 60 bytes held plus 10 new ones
    // make 70, over 64, and the line is discarded up to its newline, even if that comes in a later
    // call.
    if (!dropping_ && pending_.size() + part.size() > kMaxControlLine) {
      pending_.clear();
      dropping_ = true;
    }
    if (!dropping_) pending_.append(part);
    // An unfinished line waits for the next call: "1 0\n4" delivers "1 0" and keeps "4".
    if (nl == std::string_view::npos) return;
    if (!dropping_) line(pending_);
    pending_.clear();
    dropping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<ControlLine> scm_impl::ParseControlLine(std::string_view line) {
  auto words = str::Fields(line);
  if (words.empty() || words.size() > 2) return std::nullopt;
  auto control = number<std::uint32_t>(words[0]);
  if (!control || *control == 0 || *control > 255) return std::nullopt;
  // The event may be left out and then counts as 0, so "4" gives control 4, event 0.
  ControlLine c{*control, 0};
  if (words.size() == 2) {
    auto event = number<std::uint32_t>(words[1]);
    if (!event) return std::nullopt;
    c.event = *event;
  }
  return c;
}

Status StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
  std::string name = startedAs();
  if (name.empty())
    return Fail(Error("the service process could not connect to the service controller",
                      kErrorFailedServiceControllerConnect));
  const ServiceTableEntry* entry = nullptr;
  for (const auto& e : table)
    if (str::EqualFold(e.name, name)) entry = &e;
  if (!entry) return Fail(Error(fmt::format("this process does not run the service {}", name), kErrorServiceDoesNotExist));

  // Opening the FIFO for writing too keeps a writer on it, so poll does not report a hangup
  // whenever a sender closes its end. It is opened before the record says connected, so a reader
  // exists by then.
  int fd = open(FifoPath(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(linux_impl::OsError("open", FifoPath(name)));
  std::vector<std::string> args{entry->name};
  {
    // Connected: the starter's StartService returns now.
    Lock l;
    auto rec = Load(name);
    if (rec && *rec) {
      args.insert(args.end(), (*rec)->startArgs.begin(), (*rec)->startArgs.end());
      (*rec)->connected = true;
      if (auto s = Save(**rec); !s) {
        close(fd);
        return Fail(s.error());
      }
    }
  }
  {
    // Must come before the main thread starts, because RegisterServiceCtrlHandlerEx refuses while
    // the name is empty.
    std::lock_guard g(self().mu);
    self().name = name;
    self().stopped = false;
  }
  std::atomic<bool> mainDone{false};
  {
    ServiceMainFunction main = entry->main;
    // The thread joins at the end of this block, so mainDone is declared outside it and outlives
    // the thread.
    std::jthread mainThread([&mainDone, main, args]() {
      main(args);
      mainDone = true;
    });
    ControlLines lines;
    while (!self().stopped && !mainDone) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stopped or mainDone when no control arrives.
      int n = poll(&p, 1, 100);
      if (n <= 0) continue;
      char buf[256];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) continue;
      lines.Feed(std::string_view(buf, static_cast<std::size_t>(got)), deliver);
    }
  }  // waits for the main function
  close(fd);
  std::lock_guard g(self().mu);
  self().name.clear();
  self().handler = nullptr;
  return {};
}

Result<ServiceStatusHandle> RegisterServiceCtrlHandlerEx(std::string_view name, ServiceControlHandler handler) {
  std::lock_guard g(self().mu);
  if (self().name.empty() || !str::EqualFold(self().name, name))
    return Fail(Error(fmt::format("this process does not run the service {}", name), kErrorServiceDoesNotExist));
  self().handler = std::move(handler);
  // The handle carries the name the process was started under, not the caller's spelling, which
  // may differ in case.
  return ServiceStatusHandle{self().name};
}

Status SetServiceStatus(const ServiceStatusHandle& h, const ServiceStatus& status) {
  if (h.name.empty()) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  // Held from Load to Save, so a change made by another process in between is not overwritten.
  Lock l;
  if (!l.ok()) return Fail(linux_impl::OsError("lock", Dir() + "/.lock"));
  auto rec = Load(h.name);
  if (!rec) return Fail(rec.error());
  if (!*rec) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  Record r = std::move(**rec);
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  r.status = status;
  // The caller's processId is ignored: a stopped service has 0, any other state this process.
  r.status.processId = status.currentState == kServiceStopped ? 0 : pid;
  r.startTicks = 0;
  if (status.currentState != kServiceStopped)
    if (auto st = linux_impl::ReadProcStat(pid)) r.startTicks = st->startTicks;
  Status saved;
  // A deletion that was pending while the service ran is completed here, once it reports stopped.
  if (status.currentState == kServiceStopped && r.deletePending) {
    Remove(r.name);
  } else {
    saved = Save(r);
  }
  // Set after the record is written, and even when saving failed, so the dispatch loop ends either
  // way.
  if (status.currentState == kServiceStopped) self().stopped = true;
  return saved;
}

}  // namespace veq::platform
