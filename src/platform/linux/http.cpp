// HTTP client over libcurl.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/fmtx.h"
#include "base/scope.h"

namespace veq::platform {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme, host and port of an address: error texts leave out the path and query, which may
// carry secrets (webhook tokens, keys), and any user name and password.
std::string Origin(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, start)) + std::string(authority);
}

struct Transfer {
  const HttpContext* ctx = nullptr;
  std::size_t maxBody = 0;
  HttpResponse resp;
  bool cancelled = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->maxBody > 0 && t->resp.Body.size() + n > t->maxBody) {
    t->resp.Body.append(data, t->maxBody - t->resp.Body.size());
    t->resp.Truncated = true;
    return 0;  // stop reading here
  }
  t->resp.Body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.Headers.clear();  // a new answer (after a redirect or an interim one)
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->resp.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpContext& ctx, const HttpRequest& req, const HttpOptions& opts) {
  using namespace std::chrono;
  auto failure = [&](std::string_view reason, ErrorCode code = codes::kNone) {
    return Fail(fmt::format("{} {}: {}", req.Method, Quote(Origin(req.URL)), reason), code);
  };
  if (ctx.Stop.stop_requested()) return failure("cancelled", codes::kCancelled);

  // The tighter of the exchange's own limit and the caller's deadline.
  milliseconds limit = opts.Timeout;
  if (ctx.Deadline != steady_clock::time_point::max()) {
    auto left = duration_cast<milliseconds>(ctx.Deadline - steady_clock::now());
    if (left <= milliseconds(0)) return failure("the time allowed ran out before it was sent", codes::kTimeout);
    limit = std::min(limit, left);
  }
  if (limit <= milliseconds(0)) limit = milliseconds(1);
  milliseconds connectLimit = std::min(opts.ConnectTimeout > milliseconds(0) ? opts.ConnectTimeout : limit, limit);

  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failure("could not start an HTTP client", codes::kNotEnoughMemory);
  // What the handle points at (callback data, error buffer) is declared first, so it outlives
  // the handle's cleanup.
  Transfer t;
  t.ctx = &ctx;
  t.maxBody = opts.MaxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ScopeExit cleanup([&] {
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  });

  curl_easy_setopt(curl, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.Trust.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opts.Trust.CAFile.c_str());
  for (const auto& r : opts.Trust.Resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (opts.FollowRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(opts.MaxRedirects));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  }

  if (req.Method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method == "POST" || !req.Body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.data());
    }
    if (req.Method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  // No "Expect: 100-continue" round trip, and only the headers the caller gives.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.Headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_WRITE_ERROR && t.resp.Truncated) rc = CURLE_OK;  // the cap ended the reading
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return failure("cancelled", codes::kCancelled);
    if (rc == CURLE_OPERATION_TIMEDOUT) return failure(reason, codes::kTimeout);
    return failure(reason);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  t.resp.Status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace veq::platform
