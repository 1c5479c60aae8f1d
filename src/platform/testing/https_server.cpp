/*
 * Runs a TLS server on loopback with certificates made for each instance, answers from registered
 * handlers and records the requests. The constructor works in order through folder, certificates,
 * server, socket and thread; the first step that fails leaves its message in error and ends the
 * setup, so ok() has to be checked before use. The server's threads run Serve, which shares the
 * handlers, the request log and the release flag with the test under one mutex.
 */
#include "platform/testing/https_server.h"
#include "platform/testing/test_certs.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace veq::testing {
namespace {

bool WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // Buffered data may reach the disk only at fclose, so its result counts too.
  return std::fclose(f) == 0 && ok;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veq-https-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the string itself.
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

}  // namespace

std::string HttpsServer::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (str::EqualFold(k, name)) return v;
  return {};
}

struct HttpsServer::Impl {
  std::string host;
  std::string dir;
  std::string caFile;
  std::string error;
  int port = -1;
  KeyCert ca, leaf;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Set once the accept loop has returned, so that the destructor doesn't wait forever for a loop
  // that ended early.
  std::atomic<bool> finished{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<Request> requests;

  void Serve(const httplib::Request& in, httplib::Response& out) {
    Request r;
    r.Method = in.method;
    r.Path = in.path;
    r.Target = in.target;
    r.Body = in.body;
    for (const auto& [k, v] : in.headers) r.Headers.emplace_back(k, v);
    Handler h;
    {
      // The handler is copied under the lock but called without it, so it may itself call Requests
      // or Handle, and a slow one doesn't block other requests. A request without a handler is
      // recorded as well.
      std::lock_guard lock(mu);
      requests.push_back(r);
      auto it = handlers.find({r.Method, r.Path});
      if (it != handlers.end()) h = it->second;
    }
    if (!h) {
      out.status = 404;
      out.set_content("not found", "text/plain");
      return;
    }
    Reply reply = h(r);
    if (reply.Hold) {
      std::unique_lock lock(mu);
      // The lock is given up while waiting. The flag is never reset, so after Release later held
      // replies go out at once.
      cv.wait(lock, [&] { return released; });
    }
    out.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) out.set_header(k.c_str(), v.c_str());
    if (reply.Chunked) {
      // The provider runs after Serve has returned, so it keeps its own copy of the body.
      out.set_chunked_content_provider(reply.ContentType, [body = reply.Body](std::size_t, httplib::DataSink& sink) {
        if (!body.empty()) sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
      return;
    }
    out.set_content(reply.Body, reply.ContentType.c_str());
  }
};

HttpsServer::HttpsServer(std::string hostName, int port) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.host = std::move(hostName);
  m.dir = TempDir();
  if (m.dir.empty()) {
    m.error = "cannot make a temporary folder";
    return;
  }
  m.caFile = m.dir + "/ca.pem";
  if (!MakeCert(m.ca, "veq test CA", nullptr, "") ||
      !MakeCert(m.leaf, m.host, &m.ca, "DNS:" + m.host + ",IP:127.0.0.1") || !WritePem(m.caFile, m.ca.cert)) {
    m.error = "cannot make the test certificates";
    return;
  }
  m.server = std::make_unique<httplib::SSLServer>(m.leaf.cert, m.leaf.key);
  if (!m.server->is_valid()) {
    m.error = "cannot set up TLS for the test server";
    return;
  }
  auto serve = [this](const httplib::Request& in, httplib::Response& out) { impl_->Serve(in, out); };
  // Each path leads to Serve, which looks up the handler per request; this lets Handle add one
  // while the server is running.
  m.server->Get(".*", serve);
  m.server->Post(".*", serve);
  m.server->Put(".*", serve);
  m.server->Delete(".*", serve);
  // Port 0 lets the system choose a free port; a given port is either bound or turned into -1.
  m.port = port == 0 ? m.server->bind_to_any_port("127.0.0.1") : (m.server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (m.port <= 0) {
    m.error = "cannot listen on 127.0.0.1";
    return;
  }
  // The socket listens already: connections made before the loop runs wait in its backlog.
  m.thread = std::thread([this] {
    impl_->server->listen_after_bind();
    impl_->finished = true;
  });
}

HttpsServer::~HttpsServer() {
  // A reply still held would keep its server thread waiting, and the join below would not return.
  Release();
  // There is no thread when the constructor gave up early, and then nothing to stop.
  if (impl_->thread.joinable()) {
    // stop() does nothing until the accept loop has started, so wait for the loop first.
    while (!impl_->server->is_running() && !impl_->finished) std::this_thread::yield();
    impl_->server->stop();
    impl_->thread.join();
  }
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

bool HttpsServer::ok() const { return impl_->error.empty(); }
const std::string& HttpsServer::error() const { return impl_->error; }

void HttpsServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{method, path}] = std::move(h);
}

int HttpsServer::port() const { return impl_->port; }
const std::string& HttpsServer::host() const { return impl_->host; }
std::string HttpsServer::BaseURL() const { return "https://" + impl_->host + ":" + std::to_string(impl_->port); }

platform::HttpTrust HttpsServer::Trust() const {
  platform::HttpTrust t;
  t.CAFile = impl_->caFile;
  t.Resolve.push_back(impl_->host + ":" + std::to_string(impl_->port) + ":127.0.0.1");
  return t;
}

std::string HttpsServer::CAPem() const {
  std::ifstream in(impl_->caFile);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a CA certificate that has no part in the server's own, for checking that a client refuses
// the server. It lies in the server's folder and goes with it; a second call overwrites the first,
// and a failure gives an empty path.
std::string HttpsServer::OtherCAFile() {
  KeyCert other;
  std::string path = impl_->dir + "/other-ca.pem";
  if (!MakeCert(other, "veq other CA", nullptr, "") || !WritePem(path, other.cert)) return {};
  return path;
}

std::vector<HttpsServer::Request> HttpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, as Serve may add to the log while the caller reads.
  return impl_->requests;
}

void HttpsServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a waiter between its check and its sleep can't miss the wake-up.
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

}  // namespace veq::testing
