// Sending one e-mail over SMTP with TLS: TLS from the first byte (implicit) or STARTTLS, which
// the server must offer (credentials and mail never go in clear text), AUTH PLAIN when a user
// name is given, one RCPT per recipient. The certificate is checked against Host, with the same
// trusted roots as the HTTP client; Resolve fixes the addresses Host connects to.
// Linux: libcurl SMTP.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/http.h"

namespace veq::platform {

struct MailRequest {
  std::string Host;  // a name or an address, without brackets
  int Port = 0;
  bool ImplicitTLS = false;
  std::string Username;  // empty: no AUTH
  std::string Password;
  std::string From;
  std::vector<std::string> To;
  std::string Message;  // headers, a blank line and the body, lines ended by CRLF; dots are stuffed here
  std::vector<std::string> Resolve;  // fixed addresses, "host:port:address,..."
  std::chrono::milliseconds Timeout{20000};  // connect to QUIT, besides the caller's deadline
};

// Failures: "Host doesn't offer STARTTLS; refusing to send credentials in clear text", or the
// failing step's reason; a time limit carries codes::kTimeout.
Status SendMail(const HttpContext& ctx, const MailRequest& m);

}  // namespace veq::platform
