// A small HTTP server on the loopback address (plain http, 127.0.0.1 only, a port the system
// picks), answering GET requests from a function, for pages shown in a browser on this PC.
//   auto srv = LoopbackServer::Start([&](std::string_view path) -> std::optional<HttpPage> { ... });
//   std::string url = fmt::format("http://127.0.0.1:{}/", (*srv)->Port());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace veq::platform
