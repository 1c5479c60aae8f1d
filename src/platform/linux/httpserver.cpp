// The loopback server over cpp-httplib.
#include "platform/httpserver.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace veq::platform {
namespace {

class Server final : public LoopbackServer {
 public:
  explicit Server(Handler handler) : handler_(std::move(handler)) {}
  ~Server() override {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status start() {
    srv_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto page = handler_(req.path);
      if (!page) {
        res.status = 404;
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(page->Body, page->ContentType);
    });
    int port = srv_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Fail(Error("could not listen on 127.0.0.1", 10048));  // WSAEADDRINUSE
    port_ = static_cast<std::uint16_t>(port);
    // Bound and listening already: a browser may connect before the accept loop runs.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    return {};
  }

  std::uint16_t Port() const override { return port_; }

 private:
  Handler handler_;
  httplib::Server srv_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class Requests final : public RequestServer {
 public:
  explicit Requests(Handler handler) : handler_(std::move(handler)) {}
  ~Requests() override { Close(); }

  Status start(std::chrono::seconds headerLimit) {
    // Taken before routing: the library would answer HEAD as GET and read bodies first.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      HttpAnswer a = handler_({req.method, req.path, req.get_header_value("Host")});
      res.status = a.Status;
      for (const auto& [k, v] : a.Headers) res.set_header(k, v);
      res.set_content(a.Body, a.ContentType.empty() ? "text/plain; charset=utf-8" : a.ContentType);
      return httplib::Server::HandlerResponse::Handled;
    });
    srv_.set_read_timeout(static_cast<time_t>(headerLimit.count()), 0);
    srv_.set_keep_alive_max_count(1);
    int port = srv_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Fail(Error("could not listen on 127.0.0.1", 10048));  // WSAEADDRINUSE
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] {
      srv_.listen_after_bind();
      done_ = true;
    });
    return {};
  }

  std::string Address() const override { return "127.0.0.1:" + std::to_string(port_); }

  void Close() override {
    if (!thread_.joinable()) return;
    // A stop before the accept loop has started is lost: repeat it until the loop has ended.
    while (!done_) {
      srv_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }

 private:
  Handler handler_;
  httplib::Server srv_;
  std::thread thread_;
  std::atomic<bool> done_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace

Result<std::unique_ptr<RequestServer>> RequestServer::Start(Handler handler, std::chrono::seconds headerLimit) {
  auto s = std::make_unique<Requests>(std::move(handler));
  if (auto st = s->start(headerLimit); !st) return Fail(st.error());
  return std::unique_ptr<RequestServer>(std::move(s));
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Handler handler) {
  auto s = std::make_unique<Server>(std::move(handler));
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<LoopbackServer>(std::move(s));
}

}  // namespace veq::platform
