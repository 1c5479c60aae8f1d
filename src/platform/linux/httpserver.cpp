// The loopback servers: one small HTTP/1.1 server of our own, one request per connection.
//
// Each connection has one deadline for its whole request (the headers, and a small body), not a
// limit per read: a client that sends a byte now and then gets no more time than one that sends
// nothing. The number of open connections is capped, and Close shuts every connection still
// reading its request down, so neither a stalled client nor a crowd of them holds the server's
// owner. A request already read is answered to its end (within the write limit): its handler may
// be what told the owner to close, and the client would otherwise get nothing.
#include "platform/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/linux/httpserver_internal.h"

namespace veq::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 << 10;
constexpr std::size_t kMaxConnections = 16;
constexpr auto kWriteLimit = std::chrono::seconds(10);

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60));
}

// Waits for the descriptor until the deadline; false when it passed or the wait failed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = msLeft(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<Head> ParseHead(std::string_view text) {
  auto eol = text.find("\r\n");
  std::string_view first = text.substr(0, eol);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  if (!first.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  Head h;
  h.method = std::string(first.substr(0, sp1));
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  h.path = std::string(target.substr(0, target.find('?')));
  bool hostSeen = false;
  std::size_t at = eol == std::string_view::npos ? text.size() : eol + 2;
  while (at < text.size()) {
    auto end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = str::TrimSpace(line.substr(colon + 1));
    if (str::EqualFold(name, "Host")) {
      if (hostSeen) return std::nullopt;  // two names for one request: neither is believed
      hostSeen = true;
      h.host = std::string(value);
    } else if (str::EqualFold(name, "Content-Length")) {
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > kMaxRequestBody) return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      h.length = n;
    } else if (str::EqualFold(name, "Transfer-Encoding")) {
      return std::nullopt;  // no chunked bodies here
    }
  }
  return h;
}

namespace {

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

class Core {
 public:
  using Handler = RequestServer::Handler;
  Core(Handler handler, std::chrono::seconds limit) : handler_(std::move(handler)), limit_(limit) {}
  ~Core() { Close(); }

  Status start() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error("could not listen on 127.0.0.1", 10048));  // WSAEADDRINUSE
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(fd);
      return Fail(Error("could not listen on 127.0.0.1", 10048));
    }
    listen_ = fd;
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Close() {
    std::list<Conn> ending;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Every request still being read ends now: its reads return at once.
      for (auto& c : conns_)
        if (!c.answering) ::shutdown(c.fd, SHUT_RDWR);
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lock(mu_);
      ending.splice(ending.end(), conns_);
      ending.splice(ending.end(), done_);
    }
    for (auto& c : ending)
      if (c.thread.joinable()) c.thread.join();
    for (int* fd : {&listen_, &wake_[0], &wake_[1]})
      if (*fd >= 0) ::close(*fd), *fd = -1;
  }

 private:
  struct Conn {
    int fd = -1;
    bool answering = false;  // its request is read; guarded by mu_
    std::thread thread;
  };

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(p, 2, 1000);
      reap();
      if (n < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // A crowd of connections is turned away rather than queued behind the ones that stall.
      if (closed_ || conns_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      auto it = conns_.emplace(conns_.end());
      it->fd = fd;
      it->thread = std::thread([this, it] { serve(it); });
    }
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::list<Conn> ended;
    {
      std::lock_guard lock(mu_);
      ended.splice(ended.end(), done_);
    }
    for (auto& c : ended)
      if (c.thread.joinable()) c.thread.join();
  }

  void serve(std::list<Conn>::iterator it) {
    const int fd = it->fd;
    answerOne(*it);
    std::lock_guard lock(mu_);
    ::close(fd);
    if (!closed_) done_.splice(done_.end(), conns_, it);  // once closed, Close joins it where it is
  }

  void answerOne(Conn& c) {
    const int fd = c.fd;
    const auto deadline = Clock::now() + limit_;
    std::string in;
    std::size_t headEnd = std::string::npos;
    char buf[4096];
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead) return reply(fd, "", {431, {}, "", ""});
      if (!waitFor(fd, POLLIN, deadline)) return;  // out of time: nothing is owed to a stalled client
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    auto head = ParseHead(std::string_view(in).substr(0, headEnd));
    if (!head) return reply(fd, "", {400, {}, "", ""});
    // The body is read (and dropped) before the answer, so that closing never resets a client
    // that is still sending it.
    std::size_t have = in.size() - headEnd - 4;
    while (have < head->length) {
      if (!waitFor(fd, POLLIN, deadline)) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return;  // Close came first and has already ended this connection
      c.answering = true;
    }
    HttpAnswer a = handler_({head->method, head->path, head->host});
    reply(fd, head->method, a);
  }

  static void reply(int fd, std::string_view method, const HttpAnswer& a) {
    std::string out = "HTTP/1.1 " + std::to_string(a.Status) + " " + std::string(reason(a.Status)) + "\r\n";
    for (const auto& [k, v] : a.Headers) out += k + ": " + v + "\r\n";
    out += "Content-Type: " + (a.ContentType.empty() ? std::string("text/plain; charset=utf-8") : a.ContentType) +
           "\r\nContent-Length: " + std::to_string(a.Body.size()) + "\r\nConnection: close\r\n\r\n";
    if (method != "HEAD") out += a.Body;
    if (sendAll(fd, out, Clock::now() + kWriteLimit)) ::shutdown(fd, SHUT_WR);
  }

  Handler handler_;
  std::chrono::seconds limit_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<Conn> conns_, done_;
};

class Requests final : public RequestServer {
 public:
  Requests(Handler handler, std::chrono::seconds limit) : core_(std::move(handler), limit) {}
  Status start() { return core_.start(); }
  std::string Address() const override { return core_.address(); }
  void Close() override { core_.Close(); }

 private:
  Core core_;
};

constexpr auto kPageHeaderLimit = std::chrono::seconds(10);

class Pages final : public LoopbackServer {
 public:
  explicit Pages(Handler handler)
      : handler_(std::move(handler)), core_([this](const ServedRequest& r) { return answer(r); }, kPageHeaderLimit) {}
  Status start() { return core_.start(); }
  std::uint16_t Port() const override { return core_.port(); }

 private:
  HttpAnswer answer(const ServedRequest& r) {
    HttpAnswer a{.Status = 404, .Headers = {{"Cache-Control", "no-store"}}, .ContentType = "", .Body = ""};
    // Only a browser of this PC that names the server by its address gets a page: a DNS name that
    // leads to the loopback address (a page of some web site rebinding its name) gets nothing.
    if (r.Host != core_.address() || (r.Method != "GET" && r.Method != "HEAD")) return a;
    auto page = handler_(r.Path);
    if (!page) return a;
    a.Status = 200;
    a.ContentType = page->ContentType;
    a.Body = std::move(page->Body);
    return a;
  }

  Handler handler_;
  Core core_;
};

}  // namespace

Result<std::unique_ptr<RequestServer>> RequestServer::Start(Handler handler, std::chrono::seconds headerLimit) {
  auto s = std::make_unique<Requests>(std::move(handler), headerLimit);
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<RequestServer>(std::move(s));
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Handler handler) {
  auto s = std::make_unique<Pages>(std::move(handler));
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<LoopbackServer>(std::move(s));
}

}  // namespace veq::platform
