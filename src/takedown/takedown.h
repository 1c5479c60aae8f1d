// Takedowns of the channels a caught program sends to: the one DELETE request that removes a
// Discord webhook (anyone holding its address may make it), and the abuse report about a Telegram
// bot that the person sends themselves (the bot's token is never used). Nothing of the person's
// goes into either.
//
//   auto out = takedown::Client{}.DeleteWebhook(platform::HttpContext::WithTimeout(30s), address);
//   if (out.State == "rate-limited") retryAt = now.Add(out.Wait);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/http.h"

namespace veq::takedown {

inline constexpr std::string_view kDefaultAPIHost = "discord.com";
inline constexpr std::string_view kDefaultAbuseDesk = "abuse@telegram.org";
inline constexpr std::size_t kMaxAnswer = 64 * 1024;
inline constexpr std::chrono::seconds kRequestLimit{20};

inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kAlreadyGone = "already-gone";
inline constexpr std::string_view kRateLimited = "rate-limited";
inline constexpr std::string_view kFailed = "failed";

struct Outcome {
  std::string State;  // kDeleted, kAlreadyGone, kRateLimited or kFailed
  std::string Words;  // the sentence for the person
  std::chrono::nanoseconds Wait{0};  // rate-limited only
};

struct WebhookParts {
  std::string ID;
  std::string Token;
};

// A plain Discord webhook address: https, one of Discord's hosts, no port, user, query or fragment.
Result<WebhookParts> Webhook(std::string_view address);

class Client {
 public:
  // Empty: "https://" + APIHost + "/api/v10/webhooks/".
  std::string Base;
  std::string APIHost = std::string(kDefaultAPIHost);
  // Unset: 20 s for the whole request, TLS 1.2 or newer. Whichever is used, redirects are never
  // followed and at most 64 KiB of the answer is read.
  std::optional<platform::HttpOptions> Http;

  // Never an error: every failure is kFailed with its sentence.
  Outcome DeleteWebhook(const platform::HttpContext& ctx, std::string_view address) const;
};

// What Discord's answer to a deletion means (a body past 64 KiB is read in part).
Outcome OutcomeOf(const platform::HttpResponse& resp);

// An abuse report for a bot, for the person to send.
struct Report {
  std::string To;
  std::string Subject;
  std::string Body;  // lines ended by "\n"
  std::string BotID;
  std::vector<std::string> Notes;
};

template <class V>
void VisitFields(V& v, Report& r) {
  v("to", r.To);
  v("subject", r.Subject);
  v("body", r.Body);
  v("botId", r.BotID);
  v("notes", r.Notes);
}

// The bot id of a bot token, or "" when the text isn't one.
std::string BotID(std::string_view token);
// sha256 may be empty and seen unset (zero): their lines are left out.
Result<Report> BotReport(std::string_view token, std::string_view sha256, const Time& seen,
                         std::string_view abuseDesk = kDefaultAbuseDesk);

// Control characters become blanks; past n bytes the text is cut (at a character's start) and
// "…" follows.
std::string clip(std::string_view text, std::size_t n);
// "30 seconds", "about 5 minutes", "about 24 hours".
std::string waitWords(std::chrono::nanoseconds wait);

}  // namespace veq::takedown
