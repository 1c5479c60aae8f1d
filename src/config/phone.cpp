// Checks of phone-alert settings before they are stored or used.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/codec.h"
#include "base/fmtx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "config/secrets.h"
#include "config/weburl.h"

namespace veq::config {

namespace {

// Compiled on the first call and kept for later ones, as the other patterns here are; C++ makes
// the first use of a static local thread-safe. An empty topic fails, since at least one character
// is needed.
const RE2& topicRE() {
  static const RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}
const RE2& pushoverRE() {
  static const RE2 re("^[A-Za-z0-9]{30}$");
  return re;
}
// Each dot-separated label starts and ends with a letter or digit, with hyphens only inside.
// Underscores, a trailing dot and bracketed IPv6 addresses therefore fail, while a dotted IPv4
// address passes.
const RE2& hostRE() {
  static const RE2 re(
      "^[A-Za-z0-9]([A-Za-z0-9-]{0,62}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}[A-Za-z0-9])?)*$");
  return re;
}
// The whole path has to fit, so a trailing slash or a further segment after the last part is
// refused.
const RE2& discordPathRE() {
  static const RE2 re("^/api/webhooks/[0-9]{5,25}/[A-Za-z0-9_-]{20,120}$");
  return re;
}

// The view's length is passed along, so the text needs no terminating zero.
bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

// The leading dot makes an ending match whole labels only: "box.lan" fits, "box.mylan" doesn't.
constexpr std::array<std::string_view, 7> kOwnNetworkEndings{".localhost", ".local",    ".lan",        ".home",
                                                            ".home.arpa", ".internal", ".localdomain"};

// These two only fill in error texts and are compared with nothing. The tests spell those texts
// out, so a change here has to be made there too.
constexpr std::string_view kExampleSMTPHost = "smtp.example.com";
constexpr std::string_view kExampleLocalHost = "ntfy.lan";

// ---- IP addresses ----

struct IP {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 in the last four bytes
};

// No value means the text is no address, and onOwnNetwork then goes on to treat it as a name.
std::optional<IP> parseIP(std::string_view s) {
  IP ip;
  if (auto v4 = codec::ParseIPv4(s)) {
    ip.v4 = true;
    std::copy(v4->begin(), v4->end(), ip.b.begin() + 12);
    return ip;
  }
  auto v6 = codec::ParseIPv6(s);
  if (!v6) return std::nullopt;
  ip.b = *v6;
  return ip;
}

bool ownIP(const IP& ip) {
  const auto& b = ip.b;
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
  if (ip.v4 || mapped) {
    std::uint8_t a = b[12], c = b[13];
    // The mask keeps the upper four bits, which makes 172.16 to 172.31 match: 31 & 0xF0 is 16, but
    // 32 & 0xF0 is 32.
    return a == 127 || a == 10 || (a == 172 && (c & 0xF0) == 16) || (a == 192 && c == 168) ||
           (a == 169 && c == 254);
  }
  bool loopback = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; }) && b[15] == 1;
  bool unique = (b[0] & 0xFE) == 0xFC;                    // fc00::/7
  bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;  // fe80::/10
  return loopback || unique || linkLocal;
}

Error missing(std::string_view name) { return Error(fmt::format("{} is missing", name)); }

}  // namespace

// ---- text checks ----

Status plain(std::string_view name, std::string_view text, std::size_t longest) {
  // The limit counts bytes, not characters, and a text of exactly that many bytes passes.
  if (text.size() > longest) return Fail(Error(fmt::format("{} is too long", name)));
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf::DecodeRune(text, i);
    i += d.size;
    // The size tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8.
    if (d.rune == utf::kReplacement && d.size == 1) continue;  // invalid UTF-8 is not refused
    char32_t r = d.rune;
    // Refuses the control characters, tab and newline among them, DEL to U+009F, and the Unicode
    // line and paragraph separators. Testing the decoded rune finds U+0085 too, which is two bytes
    // in the text.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029)
      return Fail(Error(fmt::format("{} has a character that can't be in it", name)));
  }
  return {};
}

bool ValidNtfyTopic(std::string_view topic) { return matches(topicRE(), topic); }

bool ValidEmail(std::string_view text) {
  if (!plain("the address", text, 254)) return false;
  if (text.find_first_of("<>\" ,;") != std::string_view::npos) return false;
  // Needed besides plain(), which lets invalid UTF-8 through.
  if (!utf::Valid(text)) return false;
  // Without blanks, quotes and angle brackets the only RFC 5322 form left is a bare addr-spec:
  // a dot-atom local part "@" a dot-atom domain, which reads back as the same text.
  auto at = text.rfind('@');
  // Splitting at the last @ leaves any earlier one in the local part, where dotAtom refuses it:
  // "me@@example.com" gives "me@".
  if (at == std::string_view::npos) return false;
  auto dotAtom = [](std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s) {
      // Bytes of non-ASCII letters pass, so "jörg" is accepted. The loop variable has to be
      // unsigned, or these bytes could be negative and miss the comparison.
      if (c >= 0x80 || c == '.') continue;
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) == std::string_view::npos)
        return false;
    }
    return true;
  };
  std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (!dotAtom(local) || !dotAtom(domain)) return false;
  // A domain without a dot is refused, such as the one in "me@localhost".
  return domain.find('.') != std::string_view::npos;
}

bool onOwnNetwork(std::string_view host) {
  // The fully qualified form "localhost." counts like "localhost". webAddress refuses a trailing
  // dot earlier, so this matters to direct callers.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string h = str::ToLower(host);
  // An address is settled here either way; only names go on to the rules below.
  if (auto ip = parseIP(h)) return ownIP(*ip);
  if (h == "localhost") return true;
  if (h.find('.') != std::string::npos)
    return std::any_of(kOwnNetworkEndings.begin(), kOwnNetworkEndings.end(),
                       [&](std::string_view e) { return h.ends_with(e); });
  return !h.empty() && h[0] >= 'a' && h[0] <= 'z';
}

Result<WebAddress> webAddress(std::string_view name, std::string_view text, bool httpsOnly) {
  // The checks run from the general to the particular, and the first failure decides the message
  // the user sees.
  if (auto s = plain(name, text, 512); !s) return Fail(s.error());
  auto u = ParseURL(text);
  // A scheme without // ("https:ntfy.sh") is refused as well. Looking for # in the text itself
  // also catches one with nothing after it.
  if (!u || u->host.empty() || u->hasUser || u->opaque || u->hasQuery || u->hasFragment ||
      text.find('#') != std::string_view::npos)
    return Fail(Error(fmt::format("{} isn't a web address (https://…)", name)));
  if (!(u->scheme == "https" || (u->scheme == "http" && !httpsOnly)))
    return Fail(Error(fmt::format("{} has to start with https://", name)));
  if (!matches(hostRE(), u->host)) return Fail(Error(fmt::format("{} has a bad host name", name)));
  // Runs after the host pattern, so onOwnNetwork gets a well-formed host. Plain http passes only
  // for a host it accepts.
  if (u->scheme == "http" && !onOwnNetwork(u->host))
    return Fail(Error(fmt::format("{} has to start with https:// (http:// only works for a server on your own "
                                  "network: localhost, an address like 192.168.x.x or 10.x.x.x, or a name like {})",
                                  name, kExampleLocalHost)));
  return WebAddress{u->scheme, u->host, u->port, u->path};
}

Status CheckNtfyServer(std::string_view text) {
  auto u = webAddress("the ntfy server", text, false);
  if (!u) return Fail(u.error());
  if (!u->Path.empty() && u->Path != "/")
    return Fail(Error(fmt::format("the ntfy server is just its address ({}), without a topic", DefaultNtfyServer)));
  return {};
}

// ---- PhoneConfig ----

Status PhoneConfig::Check(bool keep) const {
  // With keep set, an empty secret is no error, because KeepSecrets can fill it from the stored
  // settings. A secret that is given is checked in either case.
  if (Kind.empty()) return Fail(Error("say which way phone alerts go (ntfy, discord, pushover or email)"));
  if (Kind == "ntfy") {
    // An empty server is allowed and stands for DefaultNtfyServer, as Describe shows it.
    if (!Ntfy.Server.empty())
      if (auto s = CheckNtfyServer(Ntfy.Server); !s) return s;
    if (!ValidNtfyTopic(Ntfy.Topic)) return Fail(Error("an ntfy topic is 1 to 64 letters, digits, - or _"));
    if (!Ntfy.Token.empty() &&
        (!plain("the ntfy token", Ntfy.Token, 256) || Ntfy.Token.find(' ') != std::string::npos))
      return Fail(Error("the ntfy token has a character that can't be in it"));
    return {};
  }
  if (Kind == "email") {
    // The pattern doesn't limit the number of labels, so the total length is tested separately.
    if (Email.Host.size() > 253 || !matches(hostRE(), Email.Host))
      return Fail(Error(fmt::format("the SMTP server isn't a host name ({})", kExampleSMTPHost)));
    if (Email.Port < 1 || Email.Port > 65535)
      return Fail(Error("the SMTP port is a number from 1 to 65535 (587 or 465)"));
    if (auto s = plain("the user name", Email.Username, 256); !s) return s;
    if (auto s = plain("the password", Email.Password, 256); !s) return s;
    // A password is required only along with a user name; a server without a login needs neither.
    if (!Email.Username.empty() && Email.Password.empty() && !keep) return Fail(missing("the password"));
    if (!ValidEmail(Email.To)) return Fail(Error("\"send alerts to\" isn't an email address"));
    if (!Email.From.empty() && !ValidEmail(Email.From)) return Fail(Error("\"from\" isn't an email address"));
    return {};
  }
  if (Kind == "discord") {
    if (Discord.WebhookURL.empty()) {
      if (keep) return {};
      return Fail(missing("the Discord webhook"));
    }
    auto u = webAddress("the Discord webhook", Discord.WebhookURL, true);
    if (!u) return Fail(u.error());
    // The list is compared exactly, so the host is lower-cased first. A port is refused even if it
    // is 443.
    std::string host = str::ToLower(u->Host);
    bool known = std::find(DiscordWebhookHosts.begin(), DiscordWebhookHosts.end(), host) != DiscordWebhookHosts.end();
    if (!known || !u->Port.empty() || !matches(discordPathRE(), u->Path))
      return Fail(Error(
          "that isn't a Discord webhook address (in Discord: Server settings › Integrations › Webhooks › Copy URL)"));
    return {};
  }
  if (Kind == "pushover") {
    auto field = [&](std::string_view name, const std::string& value) -> Status {
      if (value.empty()) {
        if (keep) return {};
        return Fail(missing(name));
      }
      if (!matches(pushoverRE(), value)) return Fail(Error(fmt::format("{} is 30 letters and digits", name)));
      return {};
    };
    if (auto s = field("the Pushover application token", Pushover.AppToken); !s) return s;
    return field("the Pushover user key", Pushover.UserKey);
  }
  return Fail(Error(fmt::format("no phone alerts by {} (ntfy, discord, pushover or email)", Quote(Kind))));
}

PhoneConfig PhoneConfig::KeepSecrets(const PhoneConfig& stored) const {
  PhoneConfig out = *this;
  // Secrets of one kind mean nothing to another, so the new settings stay as they are.
  if (Kind != stored.Kind) return out;
  auto trimSlash = [](std::string_view s) {
    if (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
  };
  if (Kind == "ntfy") {
    // The stored token is carried over only to the same server; otherwise it would go to one it
    // wasn't entered for. One trailing slash makes no difference, but letter case does.
    if (out.Ntfy.Token.empty() && trimSlash(Ntfy.Server) == trimSlash(stored.Ntfy.Server))
      out.Ntfy.Token = stored.Ntfy.Token;
  } else if (Kind == "email") {
    // Host names ignore case, user names don't. A changed port keeps the password.
    if (out.Email.Password.empty() && str::EqualFold(Email.Host, stored.Email.Host) &&
        Email.Username == stored.Email.Username)
      out.Email.Password = stored.Email.Password;
  } else if (Kind == "discord") {
    if (out.Discord.WebhookURL.empty()) out.Discord.WebhookURL = stored.Discord.WebhookURL;
  } else if (Kind == "pushover") {
    // The two values are filled in separately, so a new user key can go with the stored
    // application token.
    if (out.Pushover.AppToken.empty()) out.Pushover.AppToken = stored.Pushover.AppToken;
    if (out.Pushover.UserKey.empty()) out.Pushover.UserKey = stored.Pushover.UserKey;
  }
  return out;
}

bool PhoneConfig::Only() const {
  // Copies just the chosen kind's section into an empty record. Anything left over in another
  // section then makes the comparison fail; with no kind set, every section has to be at its
  // defaults.
  PhoneConfig c;
  c.Kind = Kind;
  if (Kind == "ntfy") c.Ntfy = Ntfy;
  if (Kind == "email") c.Email = Email;
  if (Kind == "discord") c.Discord = Discord;
  if (Kind == "pushover") c.Pushover = Pushover;
  return c == *this;
}

std::string PhoneConfig::SendProblem() const {
  // An empty result means nothing is in the way. Only an ntfy server that was set explicitly is
  // looked at.
  if (Kind != "ntfy" || Ntfy.Server.empty()) return {};
  std::string_view server = Ntfy.Server;
  if (server.ends_with('/')) server.remove_suffix(1);
  if (auto s = CheckNtfyServer(server); !s) return "alerts aren't sent: " + s.error().message();
  return {};
}

}  // namespace veq::config
