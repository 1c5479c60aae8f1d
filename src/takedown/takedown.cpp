/*
 * Takes down a webhook with one DELETE request and writes the text of a report about a bot.
 * DeleteWebhook has Webhook check and split the address first, so an address that fails causes no
 * request; the request is then put together from the two captured parts and a base of its own, and
 * OutcomeOf turns the answer's status into a state and a sentence. The report side shares no state
 * with this and makes no request: BotReport checks the token through BotID and fills in strings.
 */
#include "takedown/takedown.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "config/secrets.h"
#include "config/weburl.h"

namespace veq::takedown {
namespace {

using namespace std::chrono_literals;

// The two groups are the id and the token, in the order Webhook passes its pointers. The version
// part is optional and holds one or two digits: /api/v10/webhooks/ matches, /api/v100/webhooks/
// doesn't.
const RE2& webhookPathRE() {
  static const RE2 re("^/api/(?:v[0-9]{1,2}/)?webhooks/([0-9]{15,25})/([A-Za-z0-9_-]{20,120})$");
  return re;
}
// BotID passes one pointer for two groups, which RE2 allows: only the digits before the colon are
// copied out.
const RE2& botTokenRE() {
  static const RE2 re("^([0-9]{5,12}):([A-Za-z0-9_-]{30,64})$");
  return re;
}

constexpr auto kMaxWait = 24h;
constexpr auto kDefaultWait = 60s;

// What Discord's error answers carry; a body that doesn't decode leaves them empty.
struct Answer {
  std::string message;
  double retryAfter = 0;
};

// A field is read only when its JSON type fits, because get throws on a wrong one. {"retry_after":
// "5"} holds a string and so leaves retryAfter at 0.
Answer readAnswer(std::string_view body) {
  Answer a;
  auto j = jsonx::Parse(body);
  if (!j || !j->is_object()) return a;
  if (auto m = j->find("message"); m != j->end() && m->is_string()) a.message = m->get<std::string>();
  if (auto r = j->find("retry_after"); r != j->end() && r->is_number()) a.retryAfter = r->get<double>();
  return a;
}

// The body's retry_after comes first, then the Retry-After header, then kDefaultWait. The result
// is above zero and at most 24 hours.
std::chrono::nanoseconds waitOf(const Answer& a, const platform::HttpHeaders& headers) {
  std::chrono::nanoseconds wait{0};
  // The limit is compared as a double before the conversion, since a huge number of seconds times
  // 1e9 wouldn't fit an int64 and that cast is undefined. 0.5 becomes 500,000,000 ns.
  if (a.retryAfter > 0)
    wait = a.retryAfter >= std::chrono::duration<double>(kMaxWait).count()
               ? std::chrono::nanoseconds(kMaxWait)
               : std::chrono::nanoseconds(static_cast<std::int64_t>(a.retryAfter * 1e9));
  if (wait <= 0ns) {
    for (const auto& [name, value] : headers) {
      if (!str::EqualFold(name, "Retry-After")) continue;
      auto v = str::TrimSpace(value);
      // Nine digits at most keep stoll from throwing and the nanoseconds from overflowing:
      // 999,999,999 s is about 1e18 ns, and an int64 holds about 9.2e18. A Retry-After given as a
      // date isn't all digits and leaves the wait at zero.
      if (!v.empty() && v.size() <= 9 && str::IsDigits(v)) wait = std::chrono::seconds(std::stoll(std::string(v)));
      break;
    }
  }
  if (wait <= 0ns) wait = kDefaultWait;
  return std::min<std::chrono::nanoseconds>(wait, kMaxWait);
}

// The reason inside a transport error: our errors read `METHOD "origin": reason`.
std::string plainError(const Error& err) {
  std::string_view m = err.message();
  // Cuts only when a blank and a quote come before the first `": `, so a message of another shape
  // stays whole. The 3 skips quote, colon and blank.
  if (auto at = m.find("\": "); at != std::string_view::npos && m.find(" \"") < at) m.remove_prefix(at + 3);
  return clip(m, 160);
}

std::string seenText(const Time& t) {
  static constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",
                                                            "May",     "June",     "July",      "August",
                                                            "September", "October", "November", "December"};
  Time u = t.UTC();
  int month = std::stoi(FormatClock(u, "%m"));
  // stoi drops the leading zero of the day, so "04" is shown as 4.
  return fmt::format("{} {} {}, {} UTC", std::stoi(FormatClock(u, "%d")), kMonths[static_cast<std::size_t>(month - 1)],
                     FormatClock(u, "%Y"), FormatClock(u, "%H:%M"));
}

}  // namespace

Result<WebhookParts> Webhook(std::string_view address) {
  auto u = config::ParseURL(str::TrimSpace(address));
  if (!u) return Fail("not a web address");
  // A part that doesn't belong is refused, not dropped. The opaque check catches an address
  // without the two slashes, such as https:discord.com/api.
  if (u->scheme != "https" || u->hasUser || !u->port.empty() || u->hasQuery || u->hasFragment || u->opaque)
    return Fail("not a plain Discord webhook address");
  // The whole host is compared, in lower case: DISCORD.com passes, while a longer name that merely
  // begins with discord.com doesn't.
  const std::string host = str::ToLower(u->host);
  if (std::find(config::DiscordWebhookHosts.begin(), config::DiscordWebhookHosts.end(), host) ==
      config::DiscordWebhookHosts.end())
    return Fail("not a Discord address");
  WebhookParts p;
  // The pattern's character sets also keep slashes, dots and percent signs out of the two parts
  // that DeleteWebhook later joins into a path.
  if (!RE2::FullMatch(u->path, webhookPathRE(), &p.ID, &p.Token)) return Fail("not a Discord webhook's address");
  return p;
}

Outcome Client::DeleteWebhook(const platform::HttpContext& ctx, std::string_view address) const {
  auto hook = Webhook(address);
  if (!hook) return {std::string(kFailed), "VEQ didn't try: " + hook.error().message() + ".", {}};
  // The host of the given address is checked but not contacted: the request goes to this base. A
  // Base set by the caller must end in a slash, as the id is appended directly.
  const std::string base = Base.empty() ? "https://" + APIHost + "/api/v10/webhooks/" : Base;

  platform::HttpOptions opts;
  if (Http) {
    opts = *Http;
  } else {
    opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    opts.MinTLS12 = true;
  }
  // The first answer is the answer: a redirect could lead the key anywhere.
  opts.FollowRedirects = false;
  opts.CheckRedirect = nullptr;
  opts.MaxBody = kMaxAnswer;
  opts.Sink = nullptr;

  platform::HttpRequest req{"DELETE", base + hook->ID + "/" + hook->Token, {}, {}};
  auto resp = platform::HttpDo(ctx, req, opts);
  if (!resp) {
    // The deadline is looked at as well as the error code, so a failure with another code once
    // ctx's time is up is still told as a timeout.
    if (Is(resp.error(), codes::kTimeout) || std::chrono::steady_clock::now() >= ctx.Deadline)
      return {std::string(kFailed), "Discord didn't answer in time. The webhook may still work: try again in a while.", {}};
    return {std::string(kFailed),
            "VEQ couldn't reach Discord (" + plainError(resp.error()) +
                "). The webhook may still work: try again once this computer is online.",
            {}};
  }
  return OutcomeOf(*resp);
}

// The status alone picks the state; the body adds only the wait for 429 and the detail in the last
// case. A body that was cut off or isn't JSON therefore never changes the state.
Outcome OutcomeOf(const platform::HttpResponse& resp) {
  const Answer a = readAnswer(resp.Body);
  const int status = resp.Status;
  if (status == 200 || status == 204)
    return {std::string(kDeleted),
            "Deleted. Discord took the webhook down: the thief's program can't send anything there any more, from any "
            "computer.",
            {}};
  if (status == 404)
    return {std::string(kAlreadyGone),
            "It was already gone: Discord says this webhook doesn't exist any more (someone deleted it, maybe Discord "
            "itself).",
            {}};
  if (status == 401)
    return {std::string(kFailed),
            "Discord refused the key VEQ found for it. VEQ may have read it wrong from the program's memory: the webhook "
            "may still work. Copy the address and report it to Discord if you can.",
            {}};
  if (status == 429) {
    auto wait = waitOf(a, resp.Headers);
    return {std::string(kRateLimited),
            "Discord asked to wait before trying again (" + waitWords(wait) + "). Nothing was deleted yet.", wait};
  }
  if (status >= 500)
    return {std::string(kFailed),
            fmt::format("Discord had a problem ({}). The webhook may still work: try again in a while.", resp.StatusText),
            {}};
  // A status not handled above ends here, an unfollowed redirect included. The message is the
  // server's text, so clip bounds it and blanks its control characters.
  std::string detail = resp.StatusText;
  if (!a.message.empty()) detail += ": " + clip(a.message, 120);
  return {std::string(kFailed), "Discord refused (" + detail + "). The webhook may still work.", {}};
}

std::string BotID(std::string_view token) {
  std::string id;
  auto t = str::TrimSpace(token);
  if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), botTokenRE(), &id)) return "";
  return id;
}

Result<Report> BotReport(std::string_view token, std::string_view sha256, const Time& seen, std::string_view abuseDesk) {
  // Trimmed here because the token itself goes into the body; BotID trims again for its other
  // callers.
  const std::string_view trimmed = str::TrimSpace(token);
  const std::string id = BotID(trimmed);
  if (id.empty()) return Fail("not a Telegram bot token");
  Report r;
  r.To = std::string(abuseDesk);
  r.Subject = "Malware is sending stolen data to Telegram bot " + id;
  r.Body =
      "Hello,\n\n"
      "A malicious program (an information stealer) that ran on my computer was set up to send what it steals to a "
      "Telegram bot. It was stopped before it could, but it is still out there and sends other people's passwords and "
      "files to this bot.\n\n";
  r.Body += "Bot ID: " + id + "\n";
  r.Body += "Bot token, as found in the program: " + std::string(trimmed) + "\n";
  if (!sha256.empty()) r.Body += "The program's SHA-256: " + std::string(sha256) + "\n";
  if (!seen.IsZero()) r.Body += "Seen: " + seenText(seen) + "\n";
  r.Body += "\nPlease shut this bot down.\n\nThank you.\n";
  r.BotID = id;
  r.Notes = {
      "Send it from your own email, from any device. VEQ doesn't send it for you.",
      "It holds the bot's ID and key, and the program's fingerprint: nothing of yours.",
      "Only Telegram can take a bot down: an outsider can't delete it, the way a Discord webhook can be deleted.",
  };
  return r;
}

// n counts bytes, and the "…" comes on top of it. For "ab✓" and n = 3, byte 3 lies inside the
// three-byte check mark, so the cut moves back to 2 and "ab…" results.
std::string clip(std::string_view text, std::size_t n) {
  std::string out(text);
  // Without the cast, bytes of 128 and up would be negative where char is signed, and every
  // non-ASCII character would turn into blanks.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (out.size() <= n) return out;
  std::size_t cut = n;
  // Never half a character: back to the start of the one the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

// Half a unit is added before duration_cast cuts off the rest: 90 s + 30 s gives 2 minutes. The
// unit is chosen by the unrounded wait, so 59.6 s reads "60 seconds".
std::string waitWords(std::chrono::nanoseconds wait) {
  using namespace std::chrono;
  if (wait < 1min) return fmt::format("{} seconds", duration_cast<seconds>(wait + 500ms).count());
  if (wait >= 2h) return fmt::format("about {} hours", duration_cast<hours>(wait + 30min).count());
  return fmt::format("about {} minutes", duration_cast<minutes>(wait + 30s).count());
}

}  // namespace veq::takedown
