// The one-shot server: the page at a random path, for the first GET that names the server by its
// address; 410 afterwards, 404 for anything else.
#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "platform/httpserver.h"
#include "platform/random.h"
#include "platform/shell.h"
#include "report/report.h"

namespace veq::report {

namespace {

// Outside the Win32 range, beside the system's own sentinels.
constexpr ErrorCode kNotFetched = 0xE0000050;
constexpr auto kHeaderLimit = std::chrono::seconds(10);

// Sent with every answer, refusals included. The policy repeats kPolicy from layout.cpp and adds
// frame-ancestors, which works only as a header; change the two together.
const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
     "frame-ancestors 'none'"},
};

// Requests arrive through the callback while the owner may be blocked in Wait. served_ is what the
// two sides share, so it is read and written under mu_.
class Server final : public Once {
 public:
  explicit Server(std::string page) : page_(std::move(page)) {}
  ~Server() override { Close(); }

  // Sixteen random bytes become 32 hex digits, so the path is 33 characters with its slash. Fewer
  // bytes than asked for is an error, since a shorter path would be easier to guess. The path is
  // complete before the server starts because the callback compares requests with it.
  Status start() {
    std::string random = platform::RandomBytes(16);
    if (random.size() != 16) return Fail("the system's random source gave nothing");
    path_ = '/';
    path_ += str::HexEncode(random);
    auto srv = platform::RequestServer::Start([this](const platform::ServedRequest& r) { return answer(r); },
                                              kHeaderLimit);
    if (!srv) return Fail(srv.error().Wrap("start the report's page server"));
    address_ = (*srv)->Address();
    url_ = "http://" + address_ + path_;
    srv_ = std::move(*srv);
    return {};
  }

  const std::string& URL() const override { return url_; }

  // The predicate is tested before sleeping, so a page fetched before this call returns success at
  // once, and a spurious wake-up goes back to waiting.
  Status Wait(std::chrono::nanoseconds limit) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return served_; })) return Fail(ErrNotOpened());
    return {};
  }

  // srv_ is null when start failed. Show calls this and the destructor calls it again, so it runs
  // more than once on the same object.
  void Close() override {
    if (srv_) srv_->Close();
  }

 private:
  // Starts from the 404 and returns it unchanged for each mismatch, so a caller cannot tell a
  // wrong path from a wrong method or host.
  platform::HttpAnswer answer(const platform::ServedRequest& r) {
    platform::HttpAnswer a{.Status = 404, .Headers = kHeaders, .ContentType = "text/plain; charset=utf-8",
                           .Body = "404 page not found"};
    // Another host name for the loopback address (a rebinding DNS name) is refused like a wrong path.
    if (r.Path != path_ || r.Host != address_ || r.Method != "GET") return a;
    {
      // The test and the set share one lock, so of several simultaneous requests exactly one gets
      // past it.
      std::lock_guard lock(mu_);
      if (served_) {
        a.Status = 410;
        a.Body = "This report was already shown once and isn't kept here. To see it again, open it from VEQ again.";
        return a;
      }
      served_ = true;
    }
    // Notified after the lock is released, so the woken waiter can take it straight away.
    cv_.notify_all();
    a.Status = 200;
    a.ContentType = "text/html; charset=utf-8";
    a.Body = page_;
    return a;
  }

  std::string page_, path_, address_, url_;
  std::unique_ptr<platform::RequestServer> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool served_ = false;
};

}  // namespace

Error ErrNotOpened() { return Error("the page wasn't opened in time", kNotFetched); }
// Goes by the code, not the message, so the wording can change freely.
bool IsNotOpened(const Error& e) { return Is(e, kNotFetched); }

Status Open(std::string_view url, bool elevated) {
  return elevated ? platform::OpenWithExplorer(url) : platform::ShellOpen(url);
}

Result<std::unique_ptr<Once>> Serve(std::string page) {
  auto s = std::make_unique<Server>(std::move(page));
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<Once>(std::move(s));
}

// The server is already listening when the opener gets the address, because the browser may ask
// for the page before the opener returns.
Status Show(std::string page, const Opener& open, std::chrono::nanoseconds wait) {
  auto once = Serve(std::move(page));
  if (!once) return Fail(once.error());
  if (auto st = open((*once)->URL()); !st) {
    (*once)->Close();
    return st;
  }
  auto st = (*once)->Wait(wait);
  (*once)->Close();
  return st;
}

}  // namespace veq::report
