/*
 * Sends one request through httplib and copies the answer into plain types; a failed transfer
 * becomes an Error, while a status such as 404 is an ordinary answer.
 */
#include "platform/testing/http_client.h"

#include <httplib.h>

namespace veq::testing {

Result<RawAnswer> RawRequest(std::string_view address, std::string_view method, std::string_view path,
                             std::string_view host) {
  httplib::Client c("http://" + std::string(address));
  c.set_connection_timeout(60);
  c.set_read_timeout(60);
  httplib::Headers h;
  // A Host header given here takes the place of the one httplib would derive from the address.
  if (!host.empty()) h.emplace("Host", std::string(host));
  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.headers = h;
  if (method == "POST") req.body = "x=1";
  auto res = c.send(req);
  if (!res) return Fail(Error("request failed: " + httplib::to_string(res.error())));
  RawAnswer a;
  a.Status = res->status;
  for (const auto& [k, v] : res->headers) a.Headers[k] = v;
  a.Body = res->body;
  return a;
}

std::pair<std::string, std::string> SplitURL(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

}  // namespace veq::testing
