// Phone alerts: an alert or a finished autopsy as a short message, sent through the one channel
// the person set up (an ntfy topic, Pushover, a Discord webhook or e-mail). Every send dials
// through the dial cache, and every error that leaves Send has the channel's credentials
// replaced by "[hidden]": callers log it and show it.
//
//   notify::Sender s(secrets.Phone, dial);
//   if (auto st = s.Send(platform::HttpContext::WithTimeout(30s), notify::FromAlert(a)); !st) log(...)
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "config/secrets.h"
#include "notify/dial.h"
#include "platform/http.h"

namespace veq::notify {

struct Message {
  std::string Title;  // one line
  std::string Body;   // lines ended by "\n"
  int Priority = 3;   // 1 to 5: 3 normal, 4 high, 5 urgent
  friend bool operator==(const Message&, const Message&) = default;
};

Message FromAlert(const alerts::Alert& a);
Message FromAutopsy(const alerts::Alert& a);

// The PC's name with everything but ASCII letters, digits, "-", "." and "_" removed.
std::string MachineName();
std::string cleanName(std::string_view name);

// Where the services with a fixed address live.
struct Sites {
  std::string NtfyServer = std::string(config::DefaultNtfyServer);  // when the setting is empty
  std::string PushoverAPI = "https://api.pushover.net/1/messages.json";
};

class Sender {
 public:
  // No dial cache: a new empty one.
  explicit Sender(config::PhoneConfig phone, std::shared_ptr<DialCache> dial = nullptr, Sites sites = {});
  // Nothing configured sends nothing and succeeds.
  Status Send(const platform::HttpContext& ctx, const Message& m) const;
  // The host names this channel's messages go to.
  std::vector<std::string> Hosts() const;

 private:
  Status send(const platform::HttpContext& ctx, const Message& m) const;
  Status post(const platform::HttpContext& ctx, platform::HttpRequest req, bool sameHostOnly) const;
  Status ntfy(const platform::HttpContext& ctx, const Message& m) const;
  Status pushover(const platform::HttpContext& ctx, const Message& m) const;
  Status discord(const platform::HttpContext& ctx, const Message& m) const;
  Status email(const platform::HttpContext& ctx, const Message& m) const;
  std::string ntfyServer() const;

  config::PhoneConfig phone_;
  std::shared_ptr<DialCache> dial_;
  Sites sites_;
};

// The text with every credential of the channel (raw, path- and query-escaped, longer than 3
// characters) replaced by "[hidden]".
std::string hidden(const config::PhoneConfig& phone, std::string_view text);

// The host of an address, without port and brackets; "" when it doesn't parse.
std::string hostOf(std::string_view url);

}  // namespace veq::notify
