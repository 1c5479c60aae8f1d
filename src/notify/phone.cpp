/*
 * Turns an alert or an autopsy into a short message and sends it over the one channel the settings
 * name: ntfy, Pushover, Discord or email. The private send picks the channel by its kind. The
 * three web channels build a request and share post, which fixes the addresses, limits time and
 * redirects and turns a bad status into an error; email goes to the mail client with addresses
 * from the same dial cache. Failures return through Send, which runs their text through hidden so
 * that configured credentials don't end up in it.
 */
#include "notify/phone.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/texts.h"
#include "base/fmtx.h"
#include "base/strings.h"
#include "origin/origin.h"
#include "platform/machine.h"
#include "platform/mail.h"
#include "report/report.h"

namespace veq::notify {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 20s;
constexpr auto kConnectLimit = 10s;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kErrorBodyLimit = 512;

// Takes an unsigned char so that bytes of 128 and up compare as large numbers: they match no range
// and get escaped.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9".
std::string percent(unsigned char c) { return fmt::format("%{:02X}", c); }

// One path segment: "/", "?", ";" and "," are escaped; ":", "@", "&", "=", "+" and "$" stay.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    out += unreserved(c) || std::string_view("$&+=:@").find(static_cast<char>(c)) != std::string_view::npos
               ? std::string(1, static_cast<char>(c))
               : percent(c);
  return out;
}

// A form or query value: a blank is "+".
std::string queryEscape(std::string_view s) {
  // A real plus sign has to be escaped, because a bare one means a blank: "a b+c" becomes
  // "a+b%2Bc".
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += percent(c);
  }
  return out;
}

// A header value: nothing that could end the header or start another.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Bytes outside ASCII are dropped, not replaced: "Café" becomes "Caf", and a title without any
// ASCII becomes empty.
std::string asciiHeader(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (c < 128) out += static_cast<char>(c);
  return oneLine(out);
}

struct Where {
  std::string scheme, host;
  int port = 0;
};

// scheme://[user@]host[:port][/...]; none when it doesn't parse.
std::optional<Where> parse(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Where w;
  w.scheme = str::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" counts, so a user part that holds one itself is still skipped whole.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
  // Brackets are handled first, because the colons inside an IPv6 address would otherwise be taken
  // for the start of a port.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    w.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    w.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (w.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // Digits only, and five at most, so stoi below can neither throw nor overflow.
    if (!str::IsDigits(port) || port.size() > 5) return std::nullopt;
    w.port = std::stoi(std::string(port));
  } else {
    // A scheme other than http and https has no default here and gets port 0.
    w.port = w.scheme == "https" ? 443 : w.scheme == "http" ? 80 : 0;
  }
  return w;
}

// The address's host with its port when it names one, for error texts.
std::string hostPort(std::string_view url) {
  // Only an address that parses is cut up, so "://" is known to be there. The path and the user
  // part are left out of error texts, as they can carry credentials.
  if (!parse(url)) return "the address";
  std::string_view a = url.substr(url.find("://") + 3);
  a = a.substr(0, a.find_first_of("/?#"));
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  return std::string(a);
}

std::string withMachine(std::string title) {
  if (auto name = MachineName(); !name.empty()) title += " (" + name + ")";
  return title;
}

}  // namespace

// An address that doesn't parse gives an empty name, which DialCache::Refresh skips.
std::string hostOf(std::string_view url) {
  auto w = parse(url);
  return w ? w->host : std::string();
}

// The result can be empty when no character passes; withMachine then adds no brackets to the
// title.
std::string cleanName(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
  return out;
}

std::string MachineName() { return cleanName(platform::ComputerName()); }

Message FromAlert(const alerts::Alert& a) {
  Message m;
  m.Title = withMachine(a.Title);
  std::string& b = m.Body;
  if (!a.Summary.empty()) b += a.Summary + "\n";
  for (const auto& h : a.Baits) b += fmt::format("• {} {}\n", h.Access, h.Name);
  if (a.Mine)
    for (const auto& line : a.Mine->Lines()) b += line + "\n";
  if (a.Process) {
    const auto& p = *a.Process;
    b += fmt::format("Process: {} (pid {})\n", alerts::Visible(a.ExeName()), p.PID);
    if (!p.Image.empty()) b += fmt::format("Path: {}\n", alerts::Visible(p.Image));
    b += fmt::format("Signature: {}\n", p.Signature.String());
    if (p.Origin) b += alerts::Visible(origin::Line(p.Origin, a.ExeName())) + "\n";
    if (p.Hosted) b += p.Hosted->Short() + "\n";
  }
  for (const auto& act : a.Actions) b += fmt::format("{} {}\n", act.OK ? "✓" : "✗", act.Action);
  if (a.Learning) b += "(learning mode: no action taken)\n";
  b += "Alert " + a.ID;
  // A warning gets 4, a critical alert 5 and the rest 3. The channels read these numbers: Pushover
  // and Discord treat 5 and up as urgent.
  m.Priority = a.Tier == config::TierWarn ? 4 : a.Tier == config::TierCritical ? 5 : 3;
  if (a.Test) {
    m.Title = "[TEST] " + m.Title;
    // Has to come after the tier: a critical test alert drops from 5 to 3, so trying out the phone
    // doesn't send an urgent message.
    m.Priority = 3;
  }
  return m;
}

Message FromAutopsy(const alerts::Alert& a) {
  Message m;
  const std::string program = a.ExeName();
  // An alert without an autopsy takes the other branch and goes out as urgent, since nothing shows
  // that the data stayed on the PC.
  if (a.Autopsy && a.Autopsy->Sent == "nothing") {
    m.Title = program + " was stopped before it sent anything";
    m.Priority = 3;
  } else {
    m.Title = "What " + program + " had already opened";
    m.Priority = 5;
  }
  m.Title = withMachine(m.Title);
  if (a.Autopsy) {
    m.Body += a.Autopsy->Headline + "\n";
    for (std::size_t i = 0; i < a.Autopsy->Steps.size(); ++i)
      m.Body += fmt::format("{}. {}\n", i + 1, a.Autopsy->Steps[i]);
  }
  m.Body += "Full report, on the PC: " + report::Where();
  return m;
}

// ---- sending ----

Sender::Sender(config::PhoneConfig phone, std::shared_ptr<DialCache> dial, Sites sites)
    : phone_(std::move(phone)), dial_(dial ? std::move(dial) : std::make_shared<DialCache>()), sites_(std::move(sites)) {}

Status Sender::Send(const platform::HttpContext& ctx, const Message& m) const {
  auto st = send(ctx, m);
  if (!st) return Fail(st.error().WithMessage(hidden(phone_, st.error().message())));
  return st;
}

Status Sender::send(const platform::HttpContext& ctx, const Message& m) const {
  const std::string& k = phone_.Kind;
  // No channel set up is a success with nothing sent, not an error.
  if (k.empty()) return {};
  if (k == "ntfy") return ntfy(ctx, m);
  if (k == "pushover") return pushover(ctx, m);
  if (k == "discord") return discord(ctx, m);
  if (k == "email") return email(ctx, m);
  return Fail(fmt::format("unknown phone channel {}", Quote(k)));
}

// The names whose addresses are worth refreshing ahead of a send. Each branch has to name the host
// its channel connects to, or the cache would be filled for the wrong one.
std::vector<std::string> Sender::Hosts() const {
  const std::string& k = phone_.Kind;
  if (k == "ntfy") return {hostOf(ntfyServer())};
  if (k == "pushover") return {hostOf(sites_.PushoverAPI)};
  if (k == "discord") return {hostOf(phone_.Discord.WebhookURL)};
  if (k == "email") return {phone_.Email.Host};
  return {};
}

std::string Sender::ntfyServer() const {
  std::string s = phone_.Ntfy.Server.empty() ? sites_.NtfyServer : phone_.Ntfy.Server;
  // The topic is joined with a "/" of its own, so a trailing one would double it.
  if (s.ends_with('/')) s.pop_back();
  return s;
}

Status Sender::post(const platform::HttpContext& ctx, platform::HttpRequest req, bool sameHostOnly) const {
  auto w = parse(req.URL);
  if (!w) return Fail("the address: not a web address");
  const std::string where = hostPort(req.URL);
  platform::HttpOptions o;
  o.Timeout = kRequestLimit;
  o.ConnectTimeout = kConnectLimit;
  // The body is used for the error text alone, so there is no need to read more of it.
  o.MaxBody = kErrorBodyLimit;
  auto https = platform::HttpsOnlyRedirects(kMaxRedirects);
  const std::string origin = str::ToLower(w->host);
  // The https and count rule is asked first, then the host. Hosts are compared in lower case and
  // without the port, and the values are captured by copy.
  o.CheckRedirect = [https, sameHostOnly, origin](int n, std::string_view url) -> Status {
    if (auto st = https(n, url); !st) return st;
    // A credential in a header stays with the host it was set up for.
    if (sameHostOnly && str::ToLower(hostOf(url)) != origin)
      return Fail("refusing a redirect to another host with the access token");
    return {};
  };
  auto fixed = dial_->Resolve(ctx, w->host, w->port);
  if (!fixed) return Fail(fixed.error());
  // An address literal has no entry, and the client then connects to it directly.
  if (*fixed) o.Trust.Resolve.push_back(**fixed);
  req.Method = "POST";
  auto r = platform::HttpDo(ctx, req, o);
  if (!r) {
    // The client names the method and the address's origin first: the host is enough.
    const std::string& msg = r.error().message();
    auto cut = msg.find("\": ");
    std::string inner = cut == std::string::npos ? msg : msg.substr(cut + 3);
    return Fail(r.error().WithMessage(where + ": " + inner));
  }
  // A redirect status that comes back as the final answer counts as a failure, since the message
  // wasn't accepted.
  if (r->Status < 300) return {};
  std::string text(str::TrimSpace(r->Body.substr(0, kErrorBodyLimit)));
  return Fail(fmt::format("{}: HTTP {}: {}", where, r->Status, text));
}

Status Sender::ntfy(const platform::HttpContext& ctx, const Message& m) const {
  const std::string server = ntfyServer();
  // The server is checked before a request is built, so neither the message nor the token goes to
  // an address that fails the check.
  if (auto st = config::CheckNtfyServer(server); !st)
    return Fail(fmt::format("not sent: {}; change it with `veq phone` (or the app's Settings)", st.error().message()));
  platform::HttpRequest req;
  req.URL = server + "/" + pathEscape(phone_.Ntfy.Topic);
  req.Body = m.Body;
  // The title travels in a header and so loses its non-ASCII characters; the body is sent as it
  // is.
  req.Headers = {{"Title", asciiHeader(m.Title)}, {"Priority", std::to_string(m.Priority)}, {"Tags", "rotating_light"}};
  const bool token = !phone_.Ntfy.Token.empty();
  if (token) req.Headers.emplace_back("Authorization", "Bearer " + oneLine(phone_.Ntfy.Token));
  // With a token set, redirects must stay on the same host; without one there is no credential to
  // carry along.
  return post(ctx, std::move(req), token);
}

Status Sender::pushover(const platform::HttpContext& ctx, const Message& m) const {
  platform::HttpRequest req;
  req.URL = sites_.PushoverAPI;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The app token and user key go in the form body, not in the address. Priorities 3 and 4 both
  // become "0", and 5 becomes "1".
  req.Body = fmt::format("message={}&priority={}&title={}&token={}&user={}", queryEscape(m.Body),
                         m.Priority >= 5 ? "1" : "0", queryEscape(m.Title), queryEscape(phone_.Pushover.AppToken),
                         queryEscape(phone_.Pushover.UserKey));
  return post(ctx, std::move(req), false);
}

Status Sender::discord(const platform::HttpContext& ctx, const Message& m) const {
  const std::string& url = phone_.Discord.WebhookURL;
  if (!str::HasPrefixFold(url, "https://"))
    return Fail("not sent: the Discord webhook address has to start with https://; change it with `veq phone` (or the "
                "app's Settings)");
  nlohmann::json embed = {{"title", m.Title}, {"description", m.Body}, {"color", m.Priority >= 5 ? 0xE5484D : 0xF5A623}};
  nlohmann::json body = {{"username", "Vequell"}, {"embeds", nlohmann::json::array({embed})}};
  platform::HttpRequest req;
  req.URL = url;
  req.Headers = {{"Content-Type", "application/json"}};
  // By default dump throws on invalid UTF-8. With this handler a file name with broken bytes gets
  // replacement characters and the alert still goes out.
  req.Body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return post(ctx, std::move(req), false);
}

Status Sender::email(const platform::HttpContext& ctx, const Message& m) const {
  const auto& e = phone_.Email;
  platform::MailRequest r;
  r.Host = e.Host;
  // The brackets come off because the host is given to the mail client as a plain name or address,
  // with the port kept apart.
  if (r.Host.size() >= 2 && r.Host.front() == '[' && r.Host.back() == ']') r.Host = r.Host.substr(1, r.Host.size() - 2);
  // A port that was set wins; otherwise 465 is the usual port for TLS from the start and 587 the
  // one for mail submission.
  r.Port = e.Port != 0 ? e.Port : e.ImplicitTLS ? 465 : 587;
  r.ImplicitTLS = e.ImplicitTLS;
  r.Username = e.Username;
  r.Password = e.Password;
  r.From = oneLine(e.From.empty() ? e.Username : e.From);
  for (const auto& part : str::Split(e.To, ","))
    if (auto to = str::TrimSpace(part); !to.empty()) r.To.push_back(oneLine(to));
  // Mail lines end in CRLF. Existing pairs are reduced to "\n" first, otherwise "\r\n" would turn
  // into "\r\r\n".
  std::string body = str::ReplaceAll(str::ReplaceAll(m.Body, "\r\n", "\n"), "\n", "\r\n");
  // The blank line ends the headers. The values above it go through oneLine, because a line break
  // in a title or an address would start a header of its own.
  r.Message = fmt::format(
      "From: VEQ <{}>\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n{}",
      r.From, oneLine(e.To), oneLine(m.Title), body);
  auto fixed = dial_->Resolve(ctx, r.Host, r.Port);
  if (!fixed) return Fail(fixed.error());
  if (*fixed) r.Resolve.push_back(**fixed);
  return platform::SendMail(ctx, r);
}

// ---- scrubbing ----

std::string hidden(const config::PhoneConfig& phone, std::string_view text) {
  std::vector<std::string> values;
  // Each value is kept raw and in both escaped forms, since an error may quote the address or form
  // it was sent in.
  auto add = [&](std::string_view v) {
    v = str::TrimSpace(v);
    if (v.empty()) return;
    values.emplace_back(v);
    values.push_back(pathEscape(v));
    values.push_back(queryEscape(v));
  };
  const std::string& k = phone.Kind;
  if (k == "ntfy") {
    add(phone.Ntfy.Topic);
    add(phone.Ntfy.Token);
  } else if (k == "pushover") {
    add(phone.Pushover.AppToken);
    add(phone.Pushover.UserKey);
  } else if (k == "discord") {
    const std::string& url = phone.Discord.WebhookURL;
    add(url);
    std::string_view rest = url;
    if (auto s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      std::string_view path = rest.substr(slash);
      std::size_t start = 0;
      // Runs one step past the end so that the last piece is closed too. For
      // "/api/webhooks/1234567890/abcdefghij", "api" is too short and "webhooks" is excepted by
      // name, which leaves the number and the last piece to hide.
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && std::string_view("/?&=").find(path[i]) == std::string_view::npos) continue;
        std::string_view piece = path.substr(start, i - start);
        if (piece.size() > 7 && piece != "webhooks") add(piece);
        start = i + 1;
      }
    }
  } else if (k == "email") {
    add(phone.Email.Password);
  }
  // Every occurrence is found in the text as given and each run of them becomes one "[hidden]":
  // replacing one value after another could join pieces (or a "[hidden]") into another value.
  std::vector<bool> covered(text.size(), false);
  for (const auto& v : values) {
    // Values of three characters or fewer would match inside ordinary words and leave the error
    // unreadable.
    if (v.size() <= 3) continue;
    std::size_t done = 0;  // covered already by this value's earlier occurrences
    // Searching on from at + 1 also finds overlapping matches: "abab" in "ababab" is found at 0
    // and at 2. The second fill starts at 4, where the first ended, so no position is filled twice
    // for one value.
    for (auto at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(std::max(at, done)),
                covered.begin() + static_cast<std::ptrdiff_t>(at + v.size()), true);
      done = at + v.size();
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) out += text[i];
    else if (i == 0 || !covered[i - 1]) out += "[hidden]";
  }
  return out;
}

}  // namespace veq::notify
