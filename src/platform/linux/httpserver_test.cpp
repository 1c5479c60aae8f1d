// The loopback servers against clients that stall, trickle, crowd in or name another host.
#include "platform/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/http_client.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// A raw client connection to 127.0.0.1:port, closed with the object.
class Raw {
 public:
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::close(fd_), fd_ = -1;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Whether the server has ended the connection (its end read, or reset).
  bool ended() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
};

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

HttpAnswer ok(const ServedRequest&) { return {200, {}, "text/plain", "fine"}; }

// A client that sends its request a byte at a time, each well inside the header limit, gets no
// more than the limit for the whole request: the server ends it while it is still sending.
TEST(RequestServer, ATricklingClientIsCutOffAtItsDeadline) {
  auto srv = RequestServer::Start(ok, 1s);
  ASSERT_TRUE(srv);
  Raw c(portOf((*srv)->Address()));
  ASSERT_TRUE(c.ok());
  const std::string head = "GET / HTTP/1.1\r\nHost: " + (*srv)->Address() + "\r\nX-Slow: " + std::string(4000, 'a');
  std::size_t sent = 0;
  const bool cut = testing::WaitFor(
      [&] {
        if (sent < head.size() && c.send(head.substr(sent, 1))) ++sent;
        return c.ended();
      },
      60s);
  EXPECT_TRUE(cut) << "still reading after " << sent << " bytes";
  EXPECT_LT(sent, head.size());
}

// Connections that send nothing, more than the server takes at once: a request that comes
// beside them is answered or turned away (never queued behind them), and Close ends them all and
// returns although their own limit is an hour away.
TEST(RequestServer, StalledConnectionsHoldNeitherTheServerNorItsClose) {
  auto srv = RequestServer::Start(ok, 3600s);
  ASSERT_TRUE(srv);
  const auto port = portOf((*srv)->Address());
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(stalled.back()->ok());
  }
  // The ones past the cap are closed at once.
  EXPECT_TRUE(testing::WaitFor([&] {
    int ended = 0;
    for (auto& s : stalled) ended += s->ended() ? 1 : 0;
    return ended >= 8;
  }, 60s));
  auto closing = std::async(std::launch::async, [&] { (*srv)->Close(); });
  const bool closed = closing.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(closed) << "Close waits on stalled clients";
  if (closed) {
    for (auto& s : stalled) EXPECT_TRUE(s->ended());
  }
  stalled.clear();  // a Close that waits on them ends now, and the test with it
}

// An owner that closes the server as soon as its handler has run (a page served once) still lets
// that answer reach the client whole.
TEST(RequestServer, CloseLetsTheAnswerItsHandlerGaveReachTheClient) {
  std::promise<void> handled;
  const std::string body(8 << 20, 'p');
  auto srv = RequestServer::Start(
      [&](const ServedRequest&) {
        handled.set_value();
        return HttpAnswer{200, {}, "text/plain", body};
      },
      60s);
  ASSERT_TRUE(srv);
  auto got = std::async(std::launch::async, [&] { return testing::RawRequest((*srv)->Address(), "GET", "/"); });
  ASSERT_EQ(handled.get_future().wait_for(60s), std::future_status::ready);
  (*srv)->Close();
  auto r = got.get();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body.size(), body.size());
}

// The page server answers only a request that names it by its own address.
TEST(LoopbackServer, OnlyItsOwnAddressGetsThePage) {
  auto srv = LoopbackServer::Start([](std::string_view path) -> std::optional<HttpPage> {
    if (path != "/") return std::nullopt;
    return HttpPage{"text/html", "<title>secret title</title>"};
  });
  ASSERT_TRUE(srv);
  const std::string address = "127.0.0.1:" + std::to_string((*srv)->Port());
  struct Case {
    std::string name, host;
    int status;
  };
  const std::vector<Case> cases = {
      {"its address", address, 200},
      {"localhost", "localhost:" + std::to_string((*srv)->Port()), 404},
      {"a rebinding name", "attacker.example", 404},
      {"the address without its port", "127.0.0.1", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::RawRequest(address, "GET", "/", c.host);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Body.find("secret title") != std::string::npos, c.status == 200);
  }
}

}  // namespace
}  // namespace veq::platform
