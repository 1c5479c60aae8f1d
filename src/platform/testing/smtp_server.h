// An SMTP server on 127.0.0.1 for tests of the mail sender: TLS from the first byte or by
// STARTTLS, with a throwaway CA and a certificate for one host name; it accepts any AUTH PLAIN,
// sender and recipient, and keeps every line the client sent. It can leave STARTTLS out of its
// offer, or stall after the greeting until released.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veq::testing {

class SmtpServer {
 public:
  struct Options {
    std::string Host = "mail.test";
    bool ImplicitTLS = false;
    bool OfferStartTLS = true;
    bool Stall = false;  // no answer to EHLO until Release or the end
  };
  explicit SmtpServer(Options o);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  bool ok() const;
  const std::string& error() const;
  int port() const;
  std::string CAPem() const;
  // The client's lines in order, without their CRLF (the message's lines too, as sent).
  std::vector<std::string> Transcript() const;
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veq::testing
