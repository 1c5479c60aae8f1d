// A small HTTP server on the loopback address (plain http, 127.0.0.1 only, a port the system
// picks), answering GET requests from a function, for pages shown in a browser on this PC.
//   auto srv = LoopbackServer::Start([&](std::string_view path) -> std::optional<HttpPage> { ... });
//   std::string url = fmt::format("http://127.0.0.1:{}/", (*srv)->Port());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veq::platform {

struct HttpPage {
  std::string ContentType;
  std::string Body;
};

class LoopbackServer {
 public:
  // The page for a request's path (without its query); none answers 404. Called on the server's
  // own threads.
  using Handler = std::function<std::optional<HttpPage>(std::string_view path)>;
  static Result<std::unique_ptr<LoopbackServer>> Start(Handler handler);

  virtual ~LoopbackServer() = default;  // stops the server and waits for its threads
  virtual std::uint16_t Port() const = 0;
};

// One request as it came: HEAD stays HEAD, and nothing is answered for the handler.
struct ServedRequest {
  std::string Method;
  std::string Path;  // without the query
  std::string Host;  // the Host header as sent
};

struct HttpAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string ContentType;
  std::string Body;
};

// A loopback server that hands every request, whatever its method and path, to one handler:
// the caller decides everything. One request per connection; a client gets `headerLimit` to send
// its request's headers.
//   auto srv = RequestServer::Start([&](const ServedRequest& r) { ... }, std::chrono::seconds(10));
//   std::string url = "http://" + (*srv)->Address() + "/page";
class RequestServer {
 public:
  using Handler = std::function<HttpAnswer(const ServedRequest& req)>;
  static Result<std::unique_ptr<RequestServer>> Start(Handler handler, std::chrono::seconds headerLimit);

  virtual ~RequestServer() = default;  // stops the server and waits for its threads
  // "127.0.0.1:<port>", the listening address as a browser names it.
  virtual std::string Address() const = 0;
  // Stops accepting and ends the open requests; safe to call twice.
  virtual void Close() = 0;
};

}  // namespace veq::platform
