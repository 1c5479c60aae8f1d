// The takedown commands and `alerts done` through the command line, against made-up alerts and a
// made-up Discord on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/texts.h"
#include "base/jsonx.h"
#include "cli/internal.h"
#include "cli/testing/world.h"
#include "platform/testing/https_server.h"

namespace veq::cli::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::kID;
using testing::World;
using veq::testing::HttpsServer;

// Runs whole command lines against an alert kept in memory and a loopback HTTPS server that plays
// Discord. Each test makes its own Takedowns, whose alert, clock, state and server answer it can
// change between runs; what one run saves, the next one finds. The checks then look at three
// things: the text and exit code, the stored alert, and how many deletions reached the server.
const std::string kToken = "abcdefghijklmnopqrstuvwxyz_-0123";
const std::string kHookID = "123456789012345678";
// Made from the same ID and token as the path the fake server handles, so a deletion is counted
// only if the client carries both over unchanged.
const std::string kHook = "https://discord.com/api/webhooks/" + kHookID + "/" + kToken;
const std::string kBot = "1234567890:" + std::string(35, 'B');

// The order of the addresses sets the numbers the tests type: 1 is the webhook, 2 the bot and 3
// the domain.
alerts::Alert caught() {
  auto a = testing::alertOf(R"(C:\Users\p\stealer.exe)");
  a.Tier = "critical";
  a.Process->SHA256 = "ab12cd";
  // This is 4 March 2025, 14:07 UTC, the time the bot report is expected to print.
  a.Time = Time::FromUnix(1741097220);
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Steps = {"Change your passwords", "Log out everywhere", "Check your bank"};
  a.Autopsy->Addresses = {{"discord-webhook", kHook, "memory"},
                          {"telegram-bot", kBot, "strings"},
                          {"domain", "evil.example", "connections"}};
  return a;
}

// The world of the answer commands, plus its state and a client pointed at the fake Discord.
struct Takedowns {
  World w;
  HttpsServer discord{"discord.test"};
  // Emptied by a test to play a state that can't be read; with Isolation set it plays a PC that is
  // cut off.
  std::optional<config::State> state = config::NewState();
  bool failUpdate = false;
  int deletes = 0;
  // Read when a request comes in, so a test can change the answer between two runs.
  HttpsServer::Reply answer = HttpsServer::Answer(204, "");

  Takedowns() {
    w.alerts[kID] = caught();
    // The handler keeps a pointer to this object, which therefore has to stay where it was made.
    discord.Handle("DELETE", "/api/v10/webhooks/" + kHookID + "/" + kToken, [this](const HttpsServer::Request&) {
      ++deletes;
      return answer;
    });
  }
  // The operations are built anew for each run but work on the same world. They are locals that
  // the options and lambdas only point to, which holds because the command ends before this
  // function does.
  testing::Ran run(std::vector<std::string> args) {
    auto answers = w.ops();
    IocOps o;
    o.load = answers.load;
    // Fails before the stored alert is touched, as a folder that can't be written would.
    o.update = [&](std::string_view id, const std::function<void(alerts::Alert&)>& edit) -> Result<alerts::Alert> {
      if (failUpdate) return Fail("the alerts folder is read-only");
      return answers.update(id, edit);
    };
    o.loadState = [&]() -> Result<config::State> {
      if (!state) return Fail("state is locked");
      return *state;
    };
    o.now = [&] { return w.clock; };
    // Sends the request to the loopback server although the alert holds a discord.com address; the
    // client puts the webhook's ID and token after this base.
    o.client.Base = discord.BaseURL() + "/api/v10/webhooks/";
    platform::HttpOptions h;
    h.Timeout = 60s;
    // The client has to accept the fake server's certificate, or the HTTPS connection would fail.
    h.Trust = discord.Trust();
    o.client.Http = h;
    // The answer commands get the same operations the takedown ones were made from, so both see
    // one set of alerts.
    auto opts = w.options(answers);
    opts.Ioc = &o;
    args.insert(args.begin(), "veq");
    return testing::runCaptured(args, opts);
  }
  alerts::Alert& alert() { return w.alerts.at(kID); }
};

TEST(Ioc, ListNumbersTheAddresses) {
  Takedowns t;
  // A failed takedown isn't done, so the list must show its words and still offer the deletion.
  t.alert().Takedowns = {{"discord-webhook", kHook, "failed", "Discord had a problem.", Time::FromUnix(1741097220)}};
  auto r = t.run({"ioc", "list", "ab12"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The kind is padded to 16 cells and followed by a blank: "discord-webhook" has 15 letters,
  // hence two blanks here, and "telegram-bot" has 12, hence five below.
  EXPECT_THAT(r.out, HasSubstr("  1. discord-webhook  " + kHook + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Discord had a problem. ("));
  EXPECT_THAT(r.out, HasSubstr("veq ioc webhook-delete ab12 1"));
  EXPECT_THAT(r.out, HasSubstr("  2. telegram-bot     " + kBot + "\n"));
  EXPECT_THAT(r.out, HasSubstr("veq ioc bot-report ab12 2"));
  EXPECT_THAT(r.out, HasSubstr("  3. domain           evil.example\n"));

  // Once the record is done the hint has to go.
  t.alert().Takedowns[0].State = "deleted";
  r = t.run({"ioc", "list", "ab12"});
  EXPECT_THAT(r.out, Not(HasSubstr("webhook-delete")));

  r = t.run({"--json", "ioc", "list", "ab12"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Parses from the last result object on, since other text may stand before it in the captured
  // output.
  auto line = jsonx::Parse(r.out.substr(r.out.rfind("{\"ok\"")));
  ASSERT_TRUE(line) << r.out;
  const auto& rows = (*line)["details"]["addresses"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["n"], 1);
  EXPECT_EQ(rows[0]["where"], "memory");
  EXPECT_EQ(rows[0]["takedown"]["state"], "deleted");
  // An address nothing was done about has no takedown field at all, not an empty one.
  EXPECT_FALSE(rows[1].contains("takedown"));

  // No addresses is still a success, with an empty array for programs that read the JSON.
  t.alert().Autopsy->Addresses.clear();
  r = t.run({"--json", "ioc", "list", "ab12"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("\"addresses\":[]"));
}

TEST(Ioc, WebhookDeleteKeepsTheOutcome) {
  Takedowns t;
  // Without a running server the deletion would fail for a reason that has nothing to do with the
  // command.
  ASSERT_TRUE(t.discord.ok()) << t.discord.error();
  auto r = t.run({"ioc", "webhook-delete", "ab12", "1"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ Deleted. Discord took the webhook down"));
  ASSERT_EQ(t.alert().Takedowns.size(), 1u);
  EXPECT_EQ(t.alert().Takedowns[0].State, "deleted");
  EXPECT_EQ(t.deletes, 1);
  // Done: shown again, nothing sent, also while isolated.
  t.state->Isolation = config::Isolation{};
  // "01" is the same address as "1". The run succeeds from the stored record alone, so the count
  // of deletions stays at 1.
  r = t.run({"ioc", "webhook-delete", "ab12", "01"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ Deleted."));
  EXPECT_EQ(t.deletes, 1);
}

TEST(Ioc, RateLimitedWaitsForItsTime) {
  Takedowns t;
  t.answer = HttpsServer::Answer(429, R"({"retry_after": 60})");
  auto r = t.run({"--json", "ioc", "webhook-delete", "ab12", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("Discord asked to wait before trying again (about 1 minutes)"));
  ASSERT_EQ(t.alert().Takedowns.size(), 1u);
  // The clock moves only when the test moves it, so the retry time can be compared exactly: now
  // plus the 60 seconds in the answer.
  EXPECT_TRUE(t.alert().Takedowns[0].RetryAt.Equal(t.w.clock.Add(60s)));

  // One second too early: the command refuses by itself, and the server sees no second request.
  t.w.clock = t.w.clock.Add(59s);
  r = t.run({"--json", "ioc", "webhook-delete", "ab12", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("Discord asked to wait: try again after " +
                               FormatClock(t.alert().Takedowns[0].RetryAt.Local(), "%H:%M:%S")));
  EXPECT_EQ(t.deletes, 1);

  // Now exactly at the retry time, which is late enough.
  t.w.clock = t.w.clock.Add(1s);
  // A webhook Discord no longer knows counts as done, so the command succeeds, and the new record
  // takes the place of the old one instead of being added.
  t.answer = HttpsServer::Answer(404, "{}");
  r = t.run({"ioc", "webhook-delete", "ab12", "1"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(t.deletes, 2);
  ASSERT_EQ(t.alert().Takedowns.size(), 1u);
  EXPECT_EQ(t.alert().Takedowns[0].State, "already-gone");
}

// Goes through the reasons to refuse, next to cases that look alike but must send: a state that
// can't be read and the number "0001", which just fits the limit of four characters.
TEST(Ioc, WebhookDeleteRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Takedowns&)> setup;
    std::string says;
    int deletes;
  };
  // The quotes in the expected texts are escaped because these runs print JSON.
  const Case cases[] = {
      {"isolated", {"1"}, [](Takedowns& t) { t.state->Isolation = config::Isolation{}; },
       "this PC is offline: VEQ cut it off from the internet after a catch, so it can't reach Discord. Reconnect it "
       "first (once the caught program is killed: veq release), then try again",
       0},
      {"state unreadable: not isolated", {"1"}, [](Takedowns& t) { t.state.reset(); }, "", 1},
      {"a bot", {"2"}, nullptr,
       "address 2 is a Telegram bot: nobody but Telegram can shut one down. veq ioc bot-report ab12 2 writes the "
       "report",
       0},
      {"a domain", {"3"}, nullptr, "address 3 isn't a Discord webhook: VEQ only deletes those", 0},
      {"0001", {"0001"}, nullptr, "", 1},
      {"00001", {"00001"}, nullptr, "no address \\\"00001\\\": the numbers are 1 to 3 (veq ioc list ab12)", 0},
      {"0", {"0"}, nullptr, "no address \\\"0\\\": the numbers are 1 to 3", 0},
      {"no addresses", {"1"}, [](Takedowns& t) { t.alert().Autopsy.reset(); },
       "VEQ found no address this program was sending to (alert " + kID + ")", 0},
      {"the save fails", {"1"}, [](Takedowns& t) { t.failUpdate = true; },
       "Deleted. Discord took the webhook down: the thief's program can't send anything there any more, from any "
       "computer.; and it couldn't be noted in the alert: the alerts folder is read-only",
       1},
  };
  // A fresh world for each case keeps one case's records and counts out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Takedowns t;
    if (c.setup) c.setup(t);
    std::vector<std::string> args = {"--json", "ioc", "webhook-delete", "ab12"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto before = t.alert().Takedowns;
    auto r = t.run(args);
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_EQ(t.deletes, c.deletes);
    // A refusal must exit with 1 and leave the takedowns as they were. Where a request went out,
    // only the text and the count are checked.
    if (c.deletes == 0) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_EQ(t.alert().Takedowns.size(), before.size());  // untouched
    }
  }
}

TEST(Ioc, BotReportPrintsAndSendsNothing) {
  Takedowns t;
  auto r = t.run({"ioc", "bot-report", "ab12", "2"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("To\n  abuse@telegram.org\n"));
  EXPECT_THAT(r.out, HasSubstr("Subject\n  Malware is sending stolen data to Telegram bot 1234567890\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  Bot ID: 1234567890\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  The program's SHA-256: ab12cd\n  Seen: 4 March 2025, 14:07 UTC\n"));
  EXPECT_THAT(r.out, HasSubstr("  Thank you.\n\nSend it from your own email"));
  EXPECT_EQ(t.deletes, 0);
  EXPECT_TRUE(t.alert().Takedowns.empty());

  r = t.run({"--json", "ioc", "bot-report", "ab12", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("address 1 isn't a Telegram bot"));
  // Too short for a bot's token: the address still counts as a bot by its kind, so the refusal
  // comes from the making of the report.
  t.alert().Autopsy->Addresses[1].Value = "12345:short";
  r = t.run({"--json", "ioc", "bot-report", "ab12", "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("not a Telegram bot token"));
}

TEST(AlertsDone, TicksByNumberOrKey) {
  Takedowns t;
  const auto steps = alerts::Todo(t.alert()).Steps;
  ASSERT_GE(steps.size(), 3u);
  const std::string of = fmt::format(" of {} done.", steps.size());
  auto r = t.run({"alerts", "done", "ab12", "2"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Number 2 is steps[1], and it is the first tick, hence "1 of" the total.
  EXPECT_THAT(r.out, HasSubstr("✓ Done: " + steps[1] + "\n1" + of));
  EXPECT_TRUE(t.alert().Ticked(alerts::StepKey(steps[1])));

  r = t.run({"--json", "alerts", "done", "ab12", alerts::StepKey(steps[0])});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"step\":\"" + alerts::StepKey(steps[0]) + "\",\"done\":true,\"doneCount\":2,\"total\":" + std::to_string(steps.size())));
  // Ticks are kept in the order they were set, not in the order of the steps.
  EXPECT_EQ(t.alert().Ticks, (std::vector<std::string>{alerts::StepKey(steps[1]), alerts::StepKey(steps[0])}));

  // Takes away only the named tick; the one set by key stays, so the count goes back to 1.
  r = t.run({"alerts", "done", "ab12", "2", "--undo"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ Not done: " + steps[1] + "\n1" + of));
  EXPECT_EQ(t.alert().Ticks, (std::vector<std::string>{alerts::StepKey(steps[0])}));

  struct Case {
    std::string step, says;
  };
  // "12" and "0" are read as numbers and get the range. "0002" is a character too long for a
  // number, so it is looked up as a key and gets the other message.
  const Case refused[] = {
      {"12", fmt::format("no step 12: the steps are 1 to {}", steps.size())},
      {"0", fmt::format("no step 0: the steps are 1 to {}", steps.size())},
      {"0002", "alert ab12 has no step \\\"0002\\\" (the list may have changed: look again)"},
      {"abcdefabcdef", "alert ab12 has no step \\\"abcdefabcdef\\\" (the list may have changed: look again)"},
  };
  for (const auto& c : refused) {
    auto before = t.alert().Ticks;
    r = t.run({"--json", "alerts", "done", "ab12", c.step});
    EXPECT_EQ(r.code, 1) << c.step;
    EXPECT_THAT(r.out, HasSubstr(c.says)) << c.step;
    // A refused step must leave the ticks as they were.
    EXPECT_EQ(t.alert().Ticks, before) << c.step;
  }
}

}  // namespace
}  // namespace veq::cli::detail
