// HTTP client and SMTP sender over libcurl. Redirects are followed here, one exchange at a time,
// so that each is judged by the caller's rule and each host is looked up in the machine's hosts
// file.
#include "platform/http.h"
#include "platform/mail.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/fmtx.h"
#include "base/scope.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/library.h"
#include "platform/linux/model.h"
#include "platform/linux/name_lookup.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

std::string rootsFile() { return MachineRoot() + "/trust/roots.pem"; }

std::string readRoots() {
  std::ifstream in(rootsFile());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// libcurl, and what it needs in turn (TLS, Kerberos, LDAP, SSH and name libraries, each started as
// it loads), is loaded with the first exchange: a process that sends nothing, such as a service
// left alone, keeps none of it resident.
struct CurlLibrary : LibraryTable {
  LibraryFunction<decltype(::curl_global_init)> global_init{*this, "curl_global_init"};
  LibraryFunction<decltype(::curl_easy_init)> easy_init{*this, "curl_easy_init"};
  LibraryFunction<decltype(::curl_easy_cleanup)> easy_cleanup{*this, "curl_easy_cleanup"};
  LibraryFunction<decltype(::curl_easy_setopt)> easy_setopt{*this, "curl_easy_setopt"};
  LibraryFunction<decltype(::curl_easy_perform)> easy_perform{*this, "curl_easy_perform"};
  LibraryFunction<decltype(::curl_easy_getinfo)> easy_getinfo{*this, "curl_easy_getinfo"};
  LibraryFunction<decltype(::curl_easy_strerror)> easy_strerror{*this, "curl_easy_strerror"};
  LibraryFunction<decltype(::curl_slist_append)> slist_append{*this, "curl_slist_append"};
  LibraryFunction<decltype(::curl_slist_free_all)> slist_free_all{*this, "curl_slist_free_all"};
  LibraryFunction<decltype(::curl_free)> free{*this, "curl_free"};
  LibraryFunction<decltype(::curl_url)> url{*this, "curl_url"};
  LibraryFunction<decltype(::curl_url_set)> url_set{*this, "curl_url_set"};
  LibraryFunction<decltype(::curl_url_get)> url_get{*this, "curl_url_get"};
  LibraryFunction<decltype(::curl_url_cleanup)> url_cleanup{*this, "curl_url_cleanup"};
};
CurlLibrary libcurl;  // its functions, once LoadCurl succeeded

// Loads and starts libcurl once; later calls give the first one's outcome.
Status LoadCurl() {
  return libcurl.Load("libcurl.so.4", [] {
    return libcurl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? Status{} : Fail("libcurl.so.4 did not start");
  });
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
  const HttpOptions* opts = nullptr;
  HttpResponse resp;
  std::size_t taken = 0;  // body bytes of the current answer, kept or handed to the sink
  bool cancelled = false;
  std::optional<Error> sinkError;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::size_t maxBody = t->opts->MaxBody;
  std::size_t keep = n;
  if (maxBody > 0 && t->taken + n > maxBody) {
    keep = maxBody - t->taken;
    t->resp.Truncated = true;
  }
  t->taken += keep;
  bool sunk = t->opts->Sink && t->resp.Status >= 200 && t->resp.Status < 300;
  if (sunk && keep > 0) {
    if (auto st = t->opts->Sink(std::string_view(data, keep)); !st) {
      t->sinkError = st.error();
      return 0;
    }
  } else if (!sunk) {
    t->resp.Body.append(data, keep);
  }
  return t->resp.Truncated ? 0 : n;  // stop reading at the cap
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one): its own status, headers and body.
    t->resp.Headers.clear();
    t->resp.Body.clear();
    t->resp.Truncated = false;
    t->taken = 0;
    t->resp.Status = 0;
    t->resp.StatusText.clear();
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      (void)std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t->resp.Status);
      t->resp.StatusText = std::string(str::TrimSpace(line.substr(sp + 1)));
    }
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

// Adds the machine's extra trusted roots to the store of each TLS connection.
CURLcode AddRoots(CURL*, void* sslctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio || store == nullptr) return CURLE_OK;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a certificate already there is no failure
    X509_free(cert);
  }
  return CURLE_OK;
}

// "host:port:address,..." for the address's host when the hosts file lists it.
std::optional<std::string> HostsEntry(const std::string& url, const std::string& hostsText) {
  if (hostsText.empty()) return std::nullopt;
  CURLU* u = libcurl.url();
  if (u == nullptr) return std::nullopt;
  ScopeExit done([&] { libcurl.url_cleanup(u); });
  char* host = nullptr;
  char* port = nullptr;
  if (libcurl.url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      libcurl.url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      libcurl.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    libcurl.free(host);
    return std::nullopt;
  }
  std::string h(host), p(port);
  libcurl.free(host);
  libcurl.free(port);
  if (h.starts_with('[') || IpAddr::Parse(h)) return std::nullopt;
  auto addrs = linux_impl::HostsLookup(hostsText, h);
  if (addrs.empty()) return std::nullopt;
  std::string entry = h + ":" + p + ":";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) entry += ',';
    if (addrs[i].Is6()) entry += '[';
    entry += addrs[i].String();
    if (addrs[i].Is6()) entry += ']';
  }
  return entry;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The tighter of the exchange's own limit and the caller's deadline, for every hop together;
// none when the deadline has passed already.
std::optional<std::chrono::milliseconds> exchangeLimit(const HttpContext& ctx, const HttpOptions& opts) {
  using namespace std::chrono;
  milliseconds limit = opts.Timeout;
  if (ctx.Deadline != steady_clock::time_point::max()) {
    auto left = duration_cast<milliseconds>(ctx.Deadline - steady_clock::now());
    if (left <= milliseconds(0)) return std::nullopt;
    limit = std::min(limit, left);
  }
  if (limit <= milliseconds(0)) limit = milliseconds(1);
  return limit;
}

// Verified TLS to the caller's trust (its CA file, added roots, fixed addresses); no redirect
// followed by libcurl itself.
void setTransport(CURL* curl, const HttpOptions& opts, char* errbuf, curl_slist*& connectTo, std::string& roots) {
  libcurl.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  libcurl.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  libcurl.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  libcurl.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  libcurl.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  libcurl.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (opts.MinTLS12) libcurl.easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opts.Trust.CAFile.empty()) libcurl.easy_setopt(curl, CURLOPT_CAINFO, opts.Trust.CAFile.c_str());
  for (const auto& c : opts.Trust.ConnectTo) connectTo = libcurl.slist_append(connectTo, c.c_str());
  if (connectTo != nullptr) libcurl.easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  if (!roots.empty()) {
    libcurl.easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the roots join this exchange's store only
    libcurl.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
    libcurl.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &roots);
  }
}

// The request's header list: only the headers the caller gives.
curl_slist* requestHeaders(const HttpRequest& req) {
  // No "Expect: 100-continue" round trip.
  curl_slist* headers = libcurl.slist_append(nullptr, "Expect:");
  // libcurl would label a body as a form by itself.
  if (std::none_of(req.Headers.begin(), req.Headers.end(), [](const auto& h) { return str::EqualFold(h.first, "Content-Type"); }))
    headers = libcurl.slist_append(headers, "Content-Type:");
  for (const auto& [name, value] : req.Headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = libcurl.slist_append(headers, line.c_str());
  }
  return headers;
}

void setMethod(CURL* curl, const std::string& method, const HttpRequest& req) {
  libcurl.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (method == "GET") {
    libcurl.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    libcurl.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || !req.Body.empty()) {
      libcurl.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      libcurl.easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.data());
    }
    if (method != "POST") libcurl.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The body, the headers and the progress go to the transfer.
void setCallbacks(CURL* curl, Transfer& t) {
  libcurl.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  libcurl.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  libcurl.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  libcurl.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  libcurl.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  libcurl.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  libcurl.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

// The addresses a hop uses without asking the resolver: the caller's, and this machine's hosts file.
curl_slist* hopAddresses(const std::string& url, const HttpOptions& opts, const std::string& hostsText) {
  curl_slist* resolve = nullptr;
  for (const auto& r : opts.Trust.Resolve) resolve = libcurl.slist_append(resolve, r.c_str());
  if (auto entry = HostsEntry(url, hostsText)) resolve = libcurl.slist_append(resolve, entry->c_str());
  return resolve;
}

// The hop's limits: what is left of the exchange's time, its connect within it; false when none is left.
bool setHopLimits(CURL* curl, const HttpOptions& opts, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0)) return false;
  milliseconds connectLimit = std::min(opts.ConnectTimeout > milliseconds(0) ? opts.ConnectTimeout : left, left);
  libcurl.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  libcurl.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  return true;
}

// Why a hop failed, and its code.
struct HopFailure {
  std::string reason;
  ErrorCode code;
};
HopFailure hopFailure(CURLcode rc, const char* errbuf, const Transfer& t) {
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(libcurl.easy_strerror(rc));
  if (t.sinkError) return {t.sinkError->message(), t.sinkError->code()};
  if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return {"cancelled", codes::kCancelled};
  if (rc == CURLE_OPERATION_TIMEDOUT) return {reason, codes::kTimeout};
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) return {reason, kErrorNameNotResolved};
  return {reason, codes::kNone};
}

}  // namespace

Result<HttpResponse> HttpDo(const HttpContext& ctx, const HttpRequest& req, const HttpOptions& opts) {
  using namespace std::chrono;
  auto failure = [&](std::string_view reason, ErrorCode code = codes::kNone) {
    return Fail(fmt::format("{} {}: {}", req.Method, Quote(Origin(req.URL)), reason), code);
  };
  if (ctx.Stop.stop_requested()) return failure("cancelled", codes::kCancelled);

  auto limit = exchangeLimit(ctx, opts);
  if (!limit) return failure("the time allowed ran out before it was sent", codes::kTimeout);
  auto deadline = steady_clock::now() + *limit;

  auto redirects = opts.CheckRedirect;
  if (!redirects && opts.FollowRedirects) redirects = HttpsOnlyRedirects(opts.MaxRedirects);
  std::string hostsText = linux_impl::ReadHostsFile();
  std::string roots = readRoots();

  if (auto loaded = LoadCurl(); !loaded) return failure(loaded.error().message());
  CURL* curl = libcurl.easy_init();
  if (curl == nullptr) return failure("could not start an HTTP client", codes::kNotEnoughMemory);
  // What the handle points at (callback data, error buffer, lists) is declared first, so it
  // outlives the handle's cleanup.
  Transfer t;
  t.ctx = &ctx;
  t.opts = &opts;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  std::vector<curl_slist*> resolves;
  curl_slist* connectTo = nullptr;
  ScopeExit cleanup([&] {
    libcurl.easy_cleanup(curl);
    libcurl.slist_free_all(headers);
    libcurl.slist_free_all(connectTo);
    for (auto* r : resolves) libcurl.slist_free_all(r);
  });

  setTransport(curl, opts, errbuf, connectTo, roots);
  headers = requestHeaders(req);
  libcurl.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  setCallbacks(curl, t);

  std::string url = req.URL;
  std::string method = req.Method;
  for (int hop = 0;; ++hop) {
    libcurl.easy_setopt(curl, CURLOPT_URL, url.c_str());
    resolves.push_back(hopAddresses(url, opts, hostsText));
    libcurl.easy_setopt(curl, CURLOPT_RESOLVE, resolves.back());
    if (!setHopLimits(curl, opts, deadline)) return failure("the time allowed ran out", codes::kTimeout);

    setMethod(curl, method, req);

    errbuf[0] = '\0';
    CURLcode rc = libcurl.easy_perform(curl);
    if (rc == CURLE_WRITE_ERROR && t.resp.Truncated && !t.sinkError) rc = CURLE_OK;  // the cap ended the reading
    if (rc != CURLE_OK) {
      auto [reason, code] = hopFailure(rc, errbuf, t);
      return failure(reason, code);
    }
    long status = 0;
    libcurl.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t.resp.Status = static_cast<int>(status);
    char* next = nullptr;
    if (!redirects || !IsRedirect(t.resp.Status) ||
        libcurl.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
      break;
    if (auto st = redirects(hop + 1, next); !st) return failure(st.error().message(), st.error().code());
    url = next;
    // As browsers do: a 303, and a 301 or 302 after a POST, go on as a GET without the body.
    if (t.resp.Status == 303 || ((t.resp.Status == 301 || t.resp.Status == 302) && method == "POST")) {
      method = "GET";
      libcurl.easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    }
  }
  return std::move(t.resp);
}

namespace {

struct Upload {
  std::string_view rest;
};

std::size_t OnRead(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, u->rest.size());
  std::memcpy(buf, u->rest.data(), n);
  u->rest.remove_prefix(n);
  return n;
}

}  // namespace

Status SendMail(const HttpContext& ctx, const MailRequest& m) {
  using namespace std::chrono;
  auto failure = [&](std::string_view reason, ErrorCode code = codes::kNone) {
    return Fail(fmt::format("smtp {}: {}", m.Host, reason), code);
  };
  if (ctx.Stop.stop_requested()) return failure("cancelled", codes::kCancelled);
  milliseconds limit = m.Timeout;
  if (ctx.Deadline != steady_clock::time_point::max()) {
    auto left = duration_cast<milliseconds>(ctx.Deadline - steady_clock::now());
    if (left <= milliseconds(0)) return failure("the time allowed ran out before it was sent", codes::kTimeout);
    limit = std::min(m.Timeout, left);
  }
  if (limit <= milliseconds(0)) limit = milliseconds(1);
  std::string roots = readRoots();

  if (auto loaded = LoadCurl(); !loaded) return failure(loaded.error().message());
  CURL* curl = libcurl.easy_init();
  if (curl == nullptr) return failure("could not start an SMTP client", codes::kNotEnoughMemory);
  Transfer t;  // for the stop request
  HttpOptions none;
  t.ctx = &ctx;
  t.opts = &none;
  Upload up{m.Message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* rcpt = nullptr;
  curl_slist* resolve = nullptr;
  ScopeExit cleanup([&] {
    libcurl.easy_cleanup(curl);
    libcurl.slist_free_all(rcpt);
    libcurl.slist_free_all(resolve);
  });
  const bool v6 = m.Host.find(':') != std::string::npos;
  // The path of an SMTP address is the name the client greets with.
  std::string url = fmt::format("{}://{}:{}/localhost", m.ImplicitTLS ? "smtps" : "smtp",
                                v6 ? "[" + m.Host + "]" : m.Host, m.Port);
  libcurl.easy_setopt(curl, CURLOPT_URL, url.c_str());
  libcurl.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  libcurl.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  libcurl.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  libcurl.easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  libcurl.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  libcurl.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!roots.empty()) {
    libcurl.easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    libcurl.easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
    libcurl.easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &roots);
  }
  for (const auto& r : m.Resolve) resolve = libcurl.slist_append(resolve, r.c_str());
  if (resolve != nullptr) libcurl.easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (!m.Username.empty()) {
    libcurl.easy_setopt(curl, CURLOPT_USERNAME, m.Username.c_str());
    libcurl.easy_setopt(curl, CURLOPT_PASSWORD, m.Password.c_str());
    libcurl.easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  std::string from = "<" + m.From + ">";
  libcurl.easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  for (const auto& to : m.To) rcpt = libcurl.slist_append(rcpt, ("<" + to + ">").c_str());
  libcurl.easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  libcurl.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  libcurl.easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
  libcurl.easy_setopt(curl, CURLOPT_READDATA, &up);
  libcurl.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.Message.size()));
  libcurl.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  libcurl.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  libcurl.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  libcurl.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  libcurl.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limit, milliseconds(10000)).count()));

  CURLcode rc = libcurl.easy_perform(curl);
  if (rc == CURLE_OK) return {};
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(libcurl.easy_strerror(rc));
  if (rc == CURLE_USE_SSL_FAILED)
    return Fail(fmt::format("{} doesn't offer STARTTLS; refusing to send credentials in clear text", m.Host));
  if (t.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return failure("cancelled", codes::kCancelled);
  if (rc == CURLE_OPERATION_TIMEDOUT) return failure(reason, codes::kTimeout);
  return failure(reason);
}

Status AddTrustedRootForTests(std::string_view pem) {
  if (auto st = EnsureMachine(); !st) return st;
  if (auto st = MkdirAll(WinPathOf(MachineRoot() + "/trust")); !st) return st;
  std::string text(pem);
  if (!text.ends_with('\n')) text += '\n';
  return AppendFile(WinPathOf(rootsFile()), text);
}

}  // namespace veq::platform
