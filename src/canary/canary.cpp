/*
 * Gets one token with a single POST and turns the JSON answer into a config::CanaryToken. The two
 * VisitFields map the request and the answer to their JSON names. Create then tests the answer in
 * a fixed order: undecodable text, a reported error, a missing token, a missing AWS key. The HTTP
 * status appears in error texts but decides nothing.
 */
#include "canary/canary.h"

#include <chrono>

#include "base/jsonx.h"
#include "base/strings.h"

namespace veq::canary {

namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;

struct Request {
  std::string TokenType;
  std::string Email;
  std::string Memo;
};

template <class V>
void VisitFields(V& v, Request& r) {
  v("token_type", r.TokenType);
  v("email", r.Email);
  v("memo", r.Memo);
}

struct Response {
  std::string Token;
  std::string AuthToken;
  std::string TokenURL;
  std::string Hostname;
  std::string AWSAccessKeyID;
  std::string AWSSecretAccessKey;
  std::string Region;
  // Kept as raw JSON because the error may be a string, a number or an object; a typed member
  // would make the whole decode fail and lose the report.
  jsonx::Json Error;
  std::string ErrorMessage;
};

template <class V>
void VisitFields(V& v, Response& r) {
  v("token", r.Token);
  v("auth_token", r.AuthToken);
  v("token_url", r.TokenURL);
  v("hostname", r.Hostname);
  v("aws_access_key_id", r.AWSAccessKeyID);
  v("aws_secret_access_key", r.AWSSecretAccessKey);
  v("region", r.Region);
  v("error", r.Error);
  v("error_message", r.ErrorMessage);
}

// The service's error report as plain text: a string as it stands, anything else as JSON.
std::string Printed(const jsonx::Json& j) { return j.is_string() ? j.get<std::string>() : jsonx::Dump(j); }

}  // namespace

Result<config::CanaryToken> Create(const platform::HttpContext& ctx, std::string_view kind, std::string_view email,
                                   std::string_view memo, std::string_view baitID, const Service& service) {
  Request body{std::string(kind), std::string(email), std::string(memo)};
  std::string base = service.apiBase;
  // The path added below begins with a slash, so a base ending in one would give "//generate".
  if (base.ends_with("/")) base.pop_back();

  platform::HttpRequest req;
  req.Method = "POST";
  req.URL = base + "/generate";
  req.Headers = {{"Content-Type", "application/json"}, {"User-Agent", "vequell"}};
  req.Body = jsonx::Marshal(body);
  platform::HttpOptions opts;
  opts.Timeout = std::chrono::seconds(30);
  opts.ConnectTimeout = std::chrono::seconds(30);
  opts.MaxBody = kMaxAnswer;
  opts.Trust = service.trust;

  auto answer = platform::HttpDo(ctx, req, opts);
  if (!answer) return Fail(answer.error());

  Response resp;
  if (auto s = jsonx::Unmarshal(answer->Body, resp); !s) {
    return Failf("{}: HTTP {}: {}", kHost, answer->Status, str::TrimSpace(answer->Body));
  }
  // Null, a missing member and "" mean no error; other values count as a report, even 0 or false.
  bool reported = !resp.Error.is_null() && !(resp.Error.is_string() && resp.Error.get<std::string>().empty());
  // This comes before the token check because an answer can hold both a token and an error; the
  // message wins over the error value.
  if (!resp.ErrorMessage.empty() || reported) {
    return Failf("{}: {}", kHost, !resp.ErrorMessage.empty() ? resp.ErrorMessage : Printed(resp.Error));
  }
  // A JSON null also ends here: it decodes without failing and leaves the members empty.
  if (resp.Token.empty()) return Failf("{}: unexpected response (HTTP {})", kHost, answer->Status);
  if (kind == "aws_keys" && resp.AWSAccessKeyID.empty()) return Failf("{} returned no AWS key", kHost);

  config::CanaryToken t;
  t.Kind = std::string(kind);
  t.Token = resp.Token;
  t.AuthToken = resp.AuthToken;
  t.ManageURL = fmt::format("{}/nest/manage/{}/{}", kSite, resp.AuthToken, resp.Token);
  t.BaitID = std::string(baitID);
  // Another kind is no error; its Data stays empty.
  if (kind == "web") {
    t.Data = {{"url", resp.TokenURL}};
  } else if (kind == "aws_keys") {
    t.Data = {{"id", resp.AWSAccessKeyID}, {"secret", resp.AWSSecretAccessKey}, {"region", resp.Region}};
  }
  return t;
}

}  // namespace veq::canary
