/*
 * Runs a small SMTP server on a loopback port, with one background thread that accepts and serves
 * one client at a time, over plain TCP, STARTTLS or TLS from the start. Lines received are
 * recorded for the test to read while the server runs. The mutex guards that record, the current
 * connection and the two flags; the other fields are set before the thread starts. Destruction
 * wakes the thread from whatever it is blocked on and joins it before freeing what it uses.
 */
#include "platform/testing/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testing/test_certs.h"

namespace veq::testing {

struct SmtpServer::Impl {
  Options o;
  std::string error;
  int port = -1;
  int listener = -1;
  KeyCert ca, leaf;
  SSL_CTX* ctx = nullptr;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool stopping = false;
  // The client being served, or -1 between clients; the destructor shuts it down to end a blocked
  // read.
  int conn = -1;
  std::vector<std::string> lines;

  // One client connection, plain or TLS.
  struct Conn {
    // Not owned: loop closes it after serve has returned and the destructor below has freed the
    // TLS state.
    int fd;
    SSL* ssl = nullptr;
    std::string buf;
    ~Conn() {
      if (ssl) SSL_free(ssl);
    }
    bool write(const std::string& s) {
      if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
      // A client that has gone gives an error here instead of a SIGPIPE that would end the test
      // process.
      return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    bool readLine(std::string& line) {
      for (;;) {
        // Bytes past the line stay in buf, so "RSET\r\nNOOP\r\n" arriving in one read yields two
        // lines, the second without reading again.
        if (auto nl = buf.find("\r\n"); nl != std::string::npos) {
          line = buf.substr(0, nl);
          buf.erase(0, nl + 2);
          return true;
        }
        char tmp[4096];
        long n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
    }
    bool startTLS(SSL_CTX* ctx) {
      ssl = SSL_new(ctx);
      return ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    }
  };

  void record(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }

  void serve(int fd) {
    Conn c{fd, nullptr, {}};
    if (o.ImplicitTLS && !c.startTLS(ctx)) return;
    if (!c.write("220 " + o.Host + " ESMTP test\r\n")) return;
    std::string line;
    while (c.readLine(line)) {
      record(line);
      // Without a space find gives npos, and the whole line is the verb.
      std::string verb = line.substr(0, line.find(' '));
      for (auto& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      bool ok = true;
      if (verb == "EHLO") {
        if (o.Stall) {
          // The client gets no EHLO reply: the wait ends on Release or destruction, and returning
          // then drops the connection.
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return released || stopping; });
          return;
        }
        std::string offer = "250-" + o.Host + "\r\n";
        if (!o.ImplicitTLS && o.OfferStartTLS && c.ssl == nullptr) offer += "250-STARTTLS\r\n";
        ok = c.write(offer + "250-AUTH PLAIN\r\n250 8BITMIME\r\n");
      } else if (verb == "STARTTLS") {
        // The reply goes out in plain text before the handshake. The session then continues over
        // TLS without a new greeting, and the next EHLO no longer offers STARTTLS.
        ok = c.write("220 go ahead\r\n") && c.startTLS(ctx);
      } else if (verb == "AUTH") {
        // Searches from just after "AUTH ": "AUTH PLAIN" has no further space, so the credentials
        // are asked for, while "AUTH PLAIN abc" has one at index 10.
        if (line.find(' ', 5) == std::string::npos) {  // no initial response: ask for it
          ok = c.write("334 \r\n") && c.readLine(line);
          record(line);
        }
        ok = ok && c.write("235 accepted\r\n");
      } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
        ok = c.write("250 ok\r\n");
      } else if (verb == "DATA") {
        ok = c.write("354 go on\r\n");
        while (ok && (ok = c.readLine(line)) && line != ".") record(line);
        // Records the closing dot, at which the loop above stops with ok still true; a lost
        // connection leaves ok false.
        if (ok) record(line);
        ok = ok && c.write("250 queued\r\n");
      } else if (verb == "QUIT") {
        (void)c.write("221 bye\r\n");
        return;
      } else {
        ok = c.write("502 not here\r\n");
      }
      if (!ok) return;
    }
  }

  void loop() {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;  // the listener was shut down
      {
        std::lock_guard lock(mu);
        // Checked under the same lock that publishes conn, so either the destructor sees this
        // client and shuts it down, or the thread sees stopping and leaves.
        if (stopping) {
          ::close(fd);
          return;
        }
        conn = fd;
      }
      serve(fd);
      {
        std::lock_guard lock(mu);
        // Cleared before the close, so the destructor cannot shut down a descriptor number that
        // has since been reused.
        conn = -1;
      }
      ::close(fd);
    }
  }
};

SmtpServer::SmtpServer(Options o) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.o = std::move(o);
  if (!MakeCert(m.ca, "veq test mail CA", nullptr, "") ||
      !MakeCert(m.leaf, m.o.Host, &m.ca, "DNS:" + m.o.Host + ",IP:127.0.0.1")) {
    m.error = "cannot make the test certificates";
    return;
  }
  m.ctx = SSL_CTX_new(TLS_server_method());
  if (m.ctx == nullptr || SSL_CTX_use_certificate(m.ctx, m.leaf.cert) != 1 ||
      SSL_CTX_use_PrivateKey(m.ctx, m.leaf.key) != 1) {
    m.error = "cannot set up TLS for the test server";
    return;
  }
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reports it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (m.listener < 0 || ::bind(m.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m.listener, 8) != 0 || ::getsockname(m.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    m.error = "cannot listen on 127.0.0.1";
    return;
  }
  m.port = ntohs(a.sin_port);
  // Started last, once the fields it reads are set; after an earlier return there is no thread to
  // join.
  m.thread = std::thread([this] { impl_->loop(); });
}

SmtpServer::~SmtpServer() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    if (m.conn >= 0) ::shutdown(m.conn, SHUT_RDWR);
  }
  m.cv.notify_all();
  // On Linux this makes a blocked accept fail, which ends the loop; the descriptor is closed only
  // after the join.
  if (m.listener >= 0) ::shutdown(m.listener, SHUT_RDWR);
  if (m.thread.joinable()) m.thread.join();
  if (m.listener >= 0) ::close(m.listener);
  if (m.ctx) SSL_CTX_free(m.ctx);
}

bool SmtpServer::ok() const { return impl_->error.empty(); }
const std::string& SmtpServer::error() const { return impl_->error; }
int SmtpServer::port() const { return impl_->port; }
std::string SmtpServer::CAPem() const { return PemOf(impl_->ca.cert); }

std::vector<std::string> SmtpServer::Transcript() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

void SmtpServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // Stays set, so later stalled sessions end without waiting.
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

}  // namespace veq::testing
