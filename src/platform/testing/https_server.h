// An HTTPS server on 127.0.0.1 for tests of the outside-service clients: a throwaway CA and a
// certificate for one host name, made when the server starts; handlers per method and path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace veq::testing {

class HttpsServer {
 public:
  struct Request {
    std::string Method;
    std::string Path;
    std::string Target;  // the request target as sent, escapes kept
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // The first value of a header, name matched without regard to case.
    std::string Header(std::string_view name) const;
  };
  struct Reply {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
    // Hold the answer back until the server is released or stopped (for time-limit tests).
    bool Hold = false;
    // Send the body in chunks, with no declared length.
    bool Chunked = false;
  };
  using Handler = std::function<Reply(const Request&)>;
  static Reply Answer(int status, std::string body, std::string contentType = "application/json") {
    Reply r;
    r.Status = status;
    r.Body = std::move(body);
    r.ContentType = std::move(contentType);
    return r;
  }

  // Listens on 127.0.0.1 at the port (0: a free one); the certificate names hostName and
  // 127.0.0.1.
  explicit HttpsServer(std::string hostName = "localhost", int port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when the CA, the certificate or the socket could not be made; see error().
  bool ok() const;
  const std::string& error() const;

  void Handle(const std::string& method, const std::string& path, Handler h);
  int port() const;
  const std::string& host() const;
  // "https://host:port".
  std::string BaseURL() const;
  // The CA file and the fixed address that send the host name here.
  platform::HttpTrust Trust() const;
  // The test CA's certificate as PEM text.
  std::string CAPem() const;
  // A CA file of another, unrelated CA (for tests that the certificate is checked).
  std::string OtherCAFile();
  std::vector<Request> Requests() const;
  // Lets held answers go.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veq::testing
