/*
 * Checks the takedown code from the parsing of an address to the sentence the person reads. The
 * first three tests call the text functions directly and need no network. The DeleteTest cases
 * send real requests to an HTTPS server on loopback: client() points Base at that server, and
 * hook() registers a reply under an id and returns a discord.com address with the same id and
 * token. DeleteWebhook must carry both over to the server's path, or the registered reply isn't
 * found. The server's list of requests then shows how many were sent.
 */
#include "takedown/takedown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/testing/https_server.h"
#include "platform/testing/matchers.h"

namespace veq::takedown {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using ::veq::testing::IsOk;

// 18 digits and, below, 32 characters: well inside the 15 to 25 and 20 to 120 that Webhook
// accepts, so a row that fails does so for the part it changes.
const std::string kID = "123456789012345678";
const std::string kToken = "abcdefghijklmnopqrstuvwxyz_-0123";
// Built from the two constants above, which must stay above it: globals of one source file are
// initialised in the order they are defined.
const std::string kHook = "https://discord.com/api/webhooks/" + kID + "/" + kToken;

TEST(TakedownTest, WebhookAcceptsOnlyPlainDiscordAddresses) {
  // The error text is compared whole, so a row also pins which of Webhook's checks refuses the
  // address, and with it the order of the checks.
  struct Case {
    std::string address;
    std::string err;  // empty: accepted
  };
  const std::string tail = "/api/webhooks/" + kID + "/" + kToken;
  // Several rows sit just past a limit: v100 has three digits where two are allowed,
  // 12345678901234 has 14 where 15 are needed, and substr(0, 19) is one character short of 20. The
  // %zz row fails while the address is parsed, before the path pattern is tried, hence its
  // different error.
  const Case cases[] = {
      {kHook, ""},
      {"  " + kHook + "\n", ""},
      {"https://DISCORD.com" + tail, ""},
      {"https://discordapp.com" + tail, ""},
      {"https://ptb.discord.com/api/v10/webhooks/" + kID + "/" + kToken, ""},
      {"https://canary.discord.com/api/v9/webhooks/" + kID + "/" + kToken, ""},
      {"https://discord.com/api/v100/webhooks/" + kID + "/" + kToken, "not a Discord webhook's address"},
      {"http://discord.com" + tail, "not a plain Discord webhook address"},
      {"https://discord.com:443" + tail, "not a plain Discord webhook address"},
      {"https://me@discord.com" + tail, "not a plain Discord webhook address"},
      {"https://discord.com" + tail + "?wait=true", "not a plain Discord webhook address"},
      {"https://discord.com" + tail + "#x", "not a plain Discord webhook address"},
      {"https:discord.com" + tail, "not a plain Discord webhook address"},
      {"https://discord.com.evil.example" + tail, "not a Discord address"},
      {"https://discord.com/api/webhooks/12345678901234/" + kToken, "not a Discord webhook's address"},
      {"https://discord.com/api/webhooks/" + kID + "/" + kToken.substr(0, 19), "not a Discord webhook's address"},
      {"https://discord.com/api/webhooks/" + kID + "/" + kToken + "/slack", "not a Discord webhook's address"},
      {"discord webhook", "not a web address"},
      {"https://discord.com/api/webhooks/%zz", "not a web address"},
  };
  for (const auto& c : cases) {
    auto got = Webhook(c.address);
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk()) << c.address;
      EXPECT_EQ(got->ID, kID);
      EXPECT_EQ(got->Token, kToken);
    } else {
      // ASSERT rather than EXPECT, since the next line asks for an error that an accepted address
      // doesn't have.
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().message(), c.err) << c.address;
    }
  }
}

TEST(TakedownTest, WaitWordsAndClip) {
  // The values lie around the rounding and the change of unit. 59.4 s + 0.5 s is cut to 59; 2h -
  // 1s is 7,199 s, which with 30 s added makes 120 whole minutes, and it stays in minutes because
  // hours begin at exactly 2h.
  const std::pair<std::chrono::nanoseconds, const char*> waits[] = {
      {500ms, "1 seconds"},           {59400ms, "59 seconds"},      {60s, "about 1 minutes"},
      {90s, "about 2 minutes"},       {120s, "about 2 minutes"},    {2h - 1s, "about 120 minutes"},
      {2h, "about 2 hours"},          {24h, "about 24 hours"},
  };
  for (auto [w, text] : waits) EXPECT_EQ(waitWords(w), text) << w.count();

  // 11 bytes and 189 more make 200. A cut at 120 keeps the 11, with the line feed now a blank, and
  // 109 of the x's.
  std::string message = "first line\n" + std::string(189, 'x');
  std::string clipped = clip(message, 120);
  EXPECT_EQ(clipped, "first line " + std::string(109, 'x') + "…");
  // Nine bytes, so nothing is cut: the tab and the 0x7f both become blanks, and the blank at the
  // end stays.
  EXPECT_EQ(clip("tab\there\x7f", 20), "tab here ");
  EXPECT_EQ(clip("ab✓", 3), "ab…");  // never half a character
  // A text of exactly n bytes is not cut and gets no "…".
  EXPECT_EQ(clip("short", 5), "short");
}

TEST(TakedownTest, BotReport) {
  // Ten digits and 35 characters, inside the 5 to 12 and 30 to 64 of the pattern. The refused
  // tokens below are one short on either side: 29 characters after the colon, or four digits
  // before it.
  const std::string token = "1234567890:" + std::string(35, 'A');
  EXPECT_EQ(BotID(token), "1234567890");
  EXPECT_EQ(BotID("  " + token + " "), "1234567890");
  EXPECT_EQ(BotID("1234567890:" + std::string(29, 'A')), "");
  EXPECT_EQ(BotID("1234:" + std::string(35, 'A')), "");
  auto bad = BotReport("1234567890:" + std::string(29, 'A'), "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not a Telegram bot token");

  // The wording is written out again here, so a change to the report's text has to be made in both
  // places. The optional lines belong between lead and end.
  const std::string lead =
      "Hello,\n\nA malicious program (an information stealer) that ran on my computer was set up to send what it "
      "steals to a Telegram bot. It was stopped before it could, but it is still out there and sends other people's "
      "passwords and files to this bot.\n\nBot ID: 1234567890\nBot token, as found in the program: " +
      token + "\n";
  const std::string end = "\nPlease shut this bot down.\n\nThank you.\n";
  // The token comes with a blank and a tab around it, yet lead holds it bare: the body must carry
  // the trimmed token.
  auto plain = BotReport(" " + token + "\t", "", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Body, lead + end);
  EXPECT_EQ(plain->To, std::string(kDefaultAbuseDesk));
  EXPECT_EQ(plain->Subject, "Malware is sending stolen data to Telegram bot 1234567890");
  EXPECT_EQ(plain->BotID, "1234567890");
  // ASSERT, because Notes[1] is read next and would be out of range in a shorter list.
  ASSERT_EQ(plain->Notes.size(), 3u);
  EXPECT_EQ(plain->Notes[1], "It holds the bot's ID and key, and the program's fingerprint: nothing of yours.");

  // The time has an offset of 3600 s, 15:07 on its own clock, so the expected 14:07 shows the
  // conversion to UTC. The day is expected as 4, not 04.
  auto full = BotReport(token, "ab12", Time::FromUnix(1741097220, 0, 3600), "desk@example.org");  // 14:07 UTC
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Body, lead + "The program's SHA-256: ab12\nSeen: 4 March 2025, 14:07 UTC\n" + end);
  EXPECT_EQ(full->To, "desk@example.org");
}

// Discord on loopback: answers by the webhook's id.
class DeleteTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
  // server.
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }
  // Setting Http replaces DeleteWebhook's own defaults, so limit applies and not the 20 seconds.
  // Trust comes from the server so that the TLS connection to it is accepted.
  Client client(std::chrono::milliseconds limit = 60s) {
    Client c;
    c.Base = server.BaseURL() + "/api/v10/webhooks/";
    platform::HttpOptions o;
    o.Timeout = limit;
    o.MinTLS12 = true;
    o.Trust = server.Trust();
    c.Http = o;
    return c;
  }
  // A webhook whose id is the given number (15 digits), answered with reply.
  std::string hook(int n, HttpsServer::Reply reply) {
    // Padding with zeros makes 1 into 000000000000001, the shortest id that Webhook accepts.
    std::string id = fmt::format("{:015}", n);
    // The lambda holds its own copy of reply, since it runs after hook() has returned. The path
    // registered has /v10/ while the address returned has no version, so a match proves that the
    // path was built from Base.
    server.Handle("DELETE", "/api/v10/webhooks/" + id + "/" + kToken, [reply](const HttpsServer::Request&) { return reply; });
    return "https://discord.com/api/webhooks/" + id + "/" + kToken;
  }
  // Works on a copy and returns it, so it can be used inside the table of cases.
  static HttpsServer::Reply withHeader(HttpsServer::Reply r, std::string name, std::string value) {
    r.Headers.emplace_back(std::move(name), std::move(value));
    return r;
  }
  // googletest builds a new fixture for each test, so each starts with its own server and an empty
  // list of requests.
  HttpsServer server{"discord.test"};
};

TEST_F(DeleteTest, OutcomeByAnswer) {
  // The same text as the message in the 400 row once its JSON is decoded: the \\n there is a JSON
  // escape that becomes this line feed. It has 150 + 1 + 49 = 200 bytes, more than the 120 that
  // OutcomeOf lets through.
  const std::string refusedLong = std::string(150, 'm') + "\n" + std::string(49, 'n');
  struct Case {
    std::string name;
    HttpsServer::Reply reply;
    std::string state;
    std::string words;
    // Stays zero in the rows that aren't rate-limited, which checks that Wait is set for those
    // alone.
    std::chrono::nanoseconds wait{0};
  };
  // The 429 rows walk through the sources of the wait. 0.5 s reads as "1 seconds" but is returned
  // as 500 ms; a body that isn't JSON leaves it to the header, whose blanks are trimmed; 259,200 s
  // is held to a day of 86,400 s. With 70,000 bytes of padding the JSON breaks off inside a
  // string, so even the retry_after at its start is lost and the default of 60 s applies.
  const Case cases[] = {
      {"200", HttpsServer::Answer(200, "{}"), "deleted",
       "Deleted. Discord took the webhook down: the thief's program can't send anything there any more, from any "
       "computer."},
      {"204", HttpsServer::Answer(204, ""), "deleted",
       "Deleted. Discord took the webhook down: the thief's program can't send anything there any more, from any "
       "computer."},
      {"404", HttpsServer::Answer(404, R"({"message": "Unknown Webhook", "code": 10015})"), "already-gone",
       "It was already gone: Discord says this webhook doesn't exist any more (someone deleted it, maybe Discord "
       "itself)."},
      {"401", HttpsServer::Answer(401, R"({"message": "Invalid Webhook Token", "code": 50027})"), "failed",
       "Discord refused the key VEQ found for it. VEQ may have read it wrong from the program's memory: the webhook "
       "may still work. Copy the address and report it to Discord if you can."},
      {"429 body", HttpsServer::Answer(429, R"({"retry_after": 0.5, "global": false})"), "rate-limited",
       "Discord asked to wait before trying again (1 seconds). Nothing was deleted yet.", 500ms},
      {"429 header", withHeader(HttpsServer::Answer(429, "not json"), "Retry-After", " 120 "), "rate-limited",
       "Discord asked to wait before trying again (about 2 minutes). Nothing was deleted yet.", 120s},
      {"429 neither", HttpsServer::Answer(429, "{}"), "rate-limited",
       "Discord asked to wait before trying again (about 1 minutes). Nothing was deleted yet.", 60s},
      {"429 three days", HttpsServer::Answer(429, R"({"retry_after": 259200})"), "rate-limited",
       "Discord asked to wait before trying again (about 24 hours). Nothing was deleted yet.", 24h},
      // Only 64 KiB of an answer is read: past that the body isn't JSON any more.
      {"429 past 64 KiB", HttpsServer::Answer(429, R"({"retry_after": 5, "pad": ")" + std::string(70000, 'x') + R"("})"),
       "rate-limited", "Discord asked to wait before trying again (about 1 minutes). Nothing was deleted yet.", 60s},
      {"503", HttpsServer::Answer(503, "down"), "failed",
       "Discord had a problem (503 Service Unavailable). The webhook may still work: try again in a while."},
      {"400 with a long message", HttpsServer::Answer(400, R"({"message": ")" + std::string(150, 'm') + "\\n" +
                                                               std::string(49, 'n') + R"("})"),
       "failed",
       "Discord refused (400 Bad Request: " + clip(refusedLong, 120) + "). The webhook may still work."},
  };
  // Each row gets its own id and so its own path, which keeps the replies apart on the one server.
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = client().DeleteWebhook(platform::HttpContext::WithTimeout(60s), hook(n++, c.reply));
    EXPECT_EQ(out.State, c.state);
    EXPECT_EQ(out.Words, c.words);
    EXPECT_EQ(out.Wait, c.wait);
  }
  auto seen = server.Requests();
  // One request for each row: nothing is tried a second time, not even after 429 or 503. ASSERT
  // guards the reads of seen[0] below.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].Method, "DELETE");
  EXPECT_EQ(seen[0].Target, "/api/v10/webhooks/000000000000001/" + kToken);
  EXPECT_EQ(seen[0].Body, "");
}

TEST_F(DeleteTest, RedirectIsNotFollowed) {
  auto moved = HttpsServer::Answer(302, "");
  moved.Headers.emplace_back("Location", server.BaseURL() + "/elsewhere");
  bool followed = false;
  // The target is registered for DELETE and for GET, because a client that follows a 302 may keep
  // the method or change to GET.
  server.Handle("DELETE", "/elsewhere", [&](const HttpsServer::Request&) {
    followed = true;
    return HttpsServer::Answer(204, "");
  });
  server.Handle("GET", "/elsewhere", [&](const HttpsServer::Request&) {
    followed = true;
    return HttpsServer::Answer(204, "");
  });
  Client c = client();
  c.Http->FollowRedirects = true;  // a client that would follow is held back all the same
  auto out = c.DeleteWebhook(platform::HttpContext::WithTimeout(60s), hook(1, moved));
  EXPECT_EQ(out.State, "failed");
  // The 302 has an empty body, so no message follows the status text.
  EXPECT_EQ(out.Words, "Discord refused (302 Found). The webhook may still work.");
  EXPECT_FALSE(followed);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DeleteTest, NoAnswerOrNoServer) {
  HttpsServer::Reply held = HttpsServer::Answer(204, "");
  held.Hold = true;
  // The 300 ms of the client run out long before the 60 s of the context, so the sentence about
  // time must come from the error's timeout code, not from the deadline check.
  auto out = client(300ms).DeleteWebhook(platform::HttpContext::WithTimeout(60s), hook(1, held));
  // Released only after the call has returned; earlier, the reply could arrive within the limit.
  server.Release();
  EXPECT_EQ(out.State, "failed");
  EXPECT_EQ(out.Words, "Discord didn't answer in time. The webhook may still work: try again in a while.");

  Client nobody = client();
  // Port 1 on loopback stands for a server that isn't there: the connection is expected to fail at
  // once, not to time out.
  nobody.Base = "https://127.0.0.1:1/api/v10/webhooks/";
  out = nobody.DeleteWebhook(platform::HttpContext::WithTimeout(60s), kHook);
  EXPECT_EQ(out.State, "failed");
  // Only the start and the end are compared, since the reason between them comes from the
  // transport and can vary.
  EXPECT_THAT(out.Words, ::testing::StartsWith("VEQ couldn't reach Discord ("));
  EXPECT_THAT(out.Words, ::testing::EndsWith("). The webhook may still work: try again once this computer is online."));
  // The token is part of the request's path, so an error that quoted the full address would show
  // it to the person.
  EXPECT_THAT(out.Words, ::testing::Not(::testing::HasSubstr(kToken)));

  out = client().DeleteWebhook(platform::HttpContext::WithTimeout(60s), "http://discord.com/api/webhooks/1/2");
  EXPECT_EQ(out.State, "failed");
  EXPECT_EQ(out.Words, "VEQ didn't try: not a plain Discord webhook address.");
  // Just the held request arrived here: the second client went to another port, and the http
  // address was refused before anything was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace veq::takedown
