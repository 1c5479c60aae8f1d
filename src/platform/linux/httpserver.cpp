// The loopback server over cpp-httplib.
#include "platform/httpserver.h"

#include <httplib.h>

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

}  // namespace

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Handler handler) {
  auto s = std::make_unique<Server>(std::move(handler));
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<LoopbackServer>(std::move(s));
}

}  // namespace veq::platform
