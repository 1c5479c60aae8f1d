// HTTP client with TLS for the outside services (canary tokens, notifications, updates).
//
// Every exchange is bounded: a total time limit, a connect time limit and the caller's context
// (deadline and stop request), whichever ends first. TLS certificates are always verified, and
// redirects are not followed unless the request allows them. The machine's hosts file decides
// where a host name it lists connects (for every redirect too), and the machine's extra trusted
// root certificates are trusted beside the system's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// The error code of an exchange whose host name could not be resolved (no such name, or no name
// service to ask): WinHTTP's ERROR_WINHTTP_NAME_NOT_RESOLVED.
inline constexpr ErrorCode kErrorNameNotResolved = 12007;

// What bounds a caller's whole piece of work, shared by the exchanges it makes.
struct HttpContext {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token Stop;

  static HttpContext WithTimeout(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return HttpContext{std::chrono::steady_clock::now() + d, std::move(stop)};
  }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  HttpHeaders Headers;
  std::string Body;
};

// Where to trust and where to connect, for tests that run a server of their own.
struct HttpTrust {
  std::string CAFile;                // PEM bundle trusted instead of the system's
  std::vector<std::string> Resolve;  // fixed addresses, "host:port:address"
  // Where to connect instead, "host:port:connect-host:connect-port": the address keeps its own
  // host and port (a server on another port stands in for port 443).
  std::vector<std::string> ConnectTo;
};

struct HttpOptions {
  std::chrono::milliseconds Timeout{30000};         // the whole exchange, redirects included
  std::chrono::milliseconds ConnectTimeout{10000};  // up to an established connection
  bool FollowRedirects = false;  // to https addresses only
  int MaxRedirects = 5;         // when redirects are followed
  // Decides every redirect when set (FollowRedirects then has no say): its number (1 for the
  // first) and the address it leads to; an error ends the exchange with it.
  std::function<Status(int n, std::string_view url)> CheckRedirect;
  std::size_t MaxBody = 0;      // read at most this many answer bytes (0: no cap)
  bool MinTLS12 = false;        // refuse a TLS version older than 1.2
  // Takes the body of a 2xx answer as it arrives, in place of HttpResponse::Body (MaxBody still
  // caps it); an error ends the exchange with it. Other answers keep their body in Body.
  std::function<Status(std::string_view chunk)> Sink;
  HttpTrust Trust;
};

// A redirect rule: at most `max` redirects ("too many redirects" past them), each to an https
// address ("refusing a redirect away from HTTPS").
std::function<Status(int n, std::string_view url)> HttpsOnlyRedirects(int max);

struct HttpResponse {
  int Status = 0;
  std::string StatusText;  // the status line's code and reason ("404 Not Found"); the code alone without one
  HttpHeaders Headers;  // names as the server sent them
  std::string Body;
  bool Truncated = false;  // the body went past MaxBody and the rest was not read
};

// Sends one request. Transport failures come back as errors "METHOD "origin": reason", where the
// origin is the address's scheme, host and port only (paths and queries may hold secrets); a time
// limit carries codes::kTimeout and a stop request codes::kCancelled. Any HTTP status is an answer.
Result<HttpResponse> HttpDo(const HttpContext& ctx, const HttpRequest& req, const HttpOptions& opts = {});

}  // namespace veq::platform
