// The phone and canary commands on a stand-in machine: what reaches the stored settings and
// secrets, what is printed, and that no secret is ever shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/testing/setup_fixture.h"

#include "platform/testing/matchers.h"

namespace veq::cli::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetupCmds;
using ::veq::testing::IsOk;

// Stored, sent and echoed in failures by the tests below, which then search the whole printed
// output for it, so one place that forgets to hide it fails them.
constexpr std::string_view kTopic = "t1-secret-topic";

// Calls the decoder directly, with no fixture, so each refusal is matched on its full message
// rather than on a part of it.
TEST(StdinJSON, OneDocumentOfKnownKeys) {
  const std::string doc = R"({"kind":"ntfy","ntfy":{"topic":"t1"}})";
  struct Case {
    std::string name, bytes, err;  // err "" when read
  };
  // The two size cases differ by a single blank, and blanks after a document are valid JSON, so
  // only the length can decide between them: kStdinLimit bytes pass and kStdinLimit + 1 are
  // refused. The nested typo must be reported with its parent key, "ntfy: ", so that the user can
  // find it.
  const std::vector<Case> cases = {
      {"empty", "", "standard input isn't the settings this takes: unexpected end of JSON input"},
      {"exactly the most", doc + std::string(kStdinLimit - doc.size(), ' '), ""},
      {"one byte over", doc + std::string(kStdinLimit + 1 - doc.size(), ' '), "too much on standard input"},
      {"two documents", doc + "\n" + doc, "standard input has more than one set of settings"},
      {"two glued", doc + doc, "standard input has more than one set of settings"},
      {"trailing blanks", doc + " \r\n\t\n", ""},
      {"unknown nested key", R"({"kind":"ntfy","ntfy":{"topic":"t1","tpoic":"x"}})",
       "standard input isn't the settings this takes: ntfy: unknown field \"tpoic\""},
      {"keys in other case", R"({"KIND":"ntfy","Ntfy":{"TOPIC":"t1"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::PhoneSetting s;
    auto st = decodeStdinJSON(c.bytes, s);
    // An empty err marks a case that must be read. Both the outer and the nested value are then
    // checked, since a key in another case that was silently skipped would leave them empty.
    if (c.err.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(s.Kind, "ntfy");
      EXPECT_EQ(s.Ntfy.Topic, "t1");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // The canary overload follows the same rules: the key is found whatever its case, and a key the
  // record doesn't have, here "name", refuses the whole document.
  CanaryAddress a;
  EXPECT_TRUE(decodeStdinJSON(R"({"Email":"a@example.com"})", a));
  EXPECT_EQ(a.Email, "a@example.com");
  EXPECT_FALSE(decodeStdinJSON(R"({"email":"a@example.com","name":"x"})", a));
}

// The text breaks off inside the topic string, so the secret is the last thing the parser saw,
// which is just what a parser's own message tends to quote. The fixed opening words must still be
// there, so an empty message wouldn't pass.
TEST(StdinJSON, ABrokenDocumentNeverEchoesItsText) {
  config::PhoneSetting s;
  auto st = decodeStdinJSON(R"({"kind":"ntfy","ntfy":{"topic":"t1-secret-topic)", s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("standard input isn't the settings this takes: "));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("secret")));
}

// Three refusals in a row, with the count of reads checked once at the end: none of them may have
// touched standard input, neither the console one nor the two for missing rights.
TEST_F(SetupCmds, ConsoleAndRightsAreRefusedBeforeReading) {
  console = true;
  auto r = set(R"({"kind":"ntfy","ntfy":{"topic":"t1"}})");
  EXPECT_FALSE(r["ok"]);
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("this reads its settings as JSON on standard input, e.g.\n  echo"));
  console = false;
  elevated = false;
  r = set(R"({"kind":"ntfy","ntfy":{"topic":"t1"}})");
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("run it from an administrator terminal"));
  // Without --email the address would come from standard input, so this shows that canary on
  // checks rights before it reads, just as phone set does.
  input = R"({"email":"a@example.com"})";
  r = run({"canary", "on"});
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("run it from an administrator terminal"));
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(secrets().Phone.Enabled());
}

// Every case must leave the stored channel off and send no test, so a refusal has to come before
// both the save and the send.
TEST_F(SetupCmds, PhoneSetRefusesAndSavesNothing) {
  struct Case {
    std::string doc, err;
  };
  // A tier in the document has to be in lower case: "Critical" is refused here, though `phone tier
  // Critical` is accepted further down. The mail case lacks a password and nothing is stored to
  // take one from, so it fails as well.
  const std::vector<Case> cases = {
      {R"({"kind":"ntfy","ntfy":{"topic":"t1"},"discord":{"webhookUrl":"https://discord.com/api/webhooks/1/x"}})",
       "these settings are for ntfy alerts but hold another kind's too"},
      {R"({"kind":"ntfy","ntfy":{"topic":"t1"},"minTier":"Critical"})", "minTier is info, warn or critical"},
      {R"({"kind":"ntfy","ntfy":{"topic":"t1"},"color":"red"})", "unknown field \"color\""},
      {R"({"kind":"ntfy","ntfy":{"topic":"t1"}} {"kind":"ntfy","ntfy":{"topic":"t2"}})", "more than one set"},
      {R"({"kind":"email","email":{"host":"smtp.example.com","port":587,"username":"u","to":"a@example.com"}})",
       "password"},
  };
  // The cases share one fixture and rely on each refusal saving nothing; a channel left behind by
  // one case would show up in the next one's checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = set(c.doc);
    EXPECT_FALSE(r["ok"]);
    EXPECT_THAT(r["message"].get<std::string>(), HasSubstr(c.err));
    EXPECT_FALSE(secrets().Phone.Enabled());
    EXPECT_TRUE(sent.empty());
  }
}

// One story told in steps, where each call builds on what the one before stored, so the order
// matters. The size of sent is the running count of tests: 1 after the first channel, 2 after the
// server with a token, still 2 for the same settings again, 3 for the other server, and still 3
// with --no-test.
TEST_F(SetupCmds, PhoneSetTidiesMergesAndTestsOnlyAChange) {
  // No server: the public one; the test goes to the new channel.
  auto r = set(R"({"kind":"ntfy","ntfy":{"topic":"t1-secret-topic"}})");
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_EQ(secrets().Phone.Ntfy.Server, config::DefaultNtfyServer);
  // Compared as a whole object, so an extra key such as testError would fail this too.
  EXPECT_EQ(r["details"], nlohmann::json({{"tested", true}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(last.out, Not(HasSubstr(kTopic)));
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("Phone alerts: "));
  EXPECT_EQ(reloads, 1);

  // A server with blanks and a trailing "/", and a token.
  r = set(R"({"kind":"ntfy","ntfy":{"server":" https://ntfy.example.com/ ","topic":"t1","token":"tk_secret"}})");
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_EQ(secrets().Phone.Ntfy.Server, "https://ntfy.example.com");
  // The same server without the token keeps it; the same settings again send no test.
  r = set(R"({"kind":"ntfy","ntfy":{"server":"https://ntfy.example.com","topic":"t1"}})");
  // The token was left out of the document, yet it stays because server and topic match what is
  // stored. The merge comes before the comparison with the old settings, or the missing token
  // would count as a change and send a test.
  EXPECT_EQ(secrets().Phone.Ntfy.Token, "tk_secret");
  EXPECT_EQ(r["details"], nlohmann::json({{"tested", false}}));
  EXPECT_EQ(sent.size(), 2u);
  // Another server: no token kept.
  r = set(R"({"kind":"ntfy","ntfy":{"server":"https://ntfy2.example.com","topic":"t1"}})");
  // A token belongs to the server it was given for; carried over to ntfy2.example.com it would be
  // shown to a different host.
  EXPECT_EQ(secrets().Phone.Ntfy.Token, "");
  // New settings with --no-test: saved, not tested.
  r = set(R"({"kind":"ntfy","ntfy":{"topic":"t9"},"minTier":"critical"})", {"--no-test"});
  EXPECT_EQ(r["details"], nlohmann::json({{"tested", false}}));
  EXPECT_EQ(sent.size(), 3u);
  // The tier arrives in the same document as the channel but is kept in the settings, while the
  // channel itself goes to the secrets.
  EXPECT_EQ(settings().PhoneMinTier, "critical");
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("(critical alerts only)"));
}

// The host is compared without outer blanks and in lower case, so " SMTP.Example.COM " still
// matches smtp.example.com and the password is kept. With another user the password isn't reused,
// so the document is incomplete and refused, and the stored user stays "me".
TEST_F(SetupCmds, PhoneSetKeepsTheMailPasswordForTheSameHostAndUser) {
  config::PhoneConfig stored;
  stored.Kind = "email";
  stored.Email = {.Host = "smtp.example.com", .Port = 587, .Username = "me", .Password = "pw-secret", .To = "a@example.com"};
  storePhone(stored);
  auto r = set(
      R"({"kind":"email","email":{"host":" SMTP.Example.COM ","port":587,"username":"me","to":"a@example.com"}})");
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_EQ(secrets().Phone.Email.Password, "pw-secret");
  r = set(R"({"kind":"email","email":{"host":"smtp.example.com","port":587,"username":"you","to":"a@example.com"}})");
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(secrets().Phone.Email.Username, "me");
}

TEST_F(SetupCmds, AFailedTestOrSignalIsAWarningWithoutTheSecret) {
  // The sender's error holds the topic twice, once in the address and once in the server's words,
  // so hiding only the first one would still fail the check on the output.
  testResult = Fail(fmt::format("POST https://ntfy.sh/{}: 500 ({} refused)", kTopic, kTopic));
  failReload = true;
  // The doubled braces are fmt's way to write single ones; the result is
  // {"kind":"ntfy","ntfy":{"topic":"t1-secret-topic"}}.
  auto r = set(fmt::format(R"({{"kind":"ntfy","ntfy":{{"topic":"{}"}}}})", kTopic));
  // Both the test and the signal fail, yet the command succeeds, because the settings are already
  // saved by then. The two failures are told as separate warnings, and the stored topic is checked
  // last.
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_EQ(r["details"]["tested"], false);
  const std::string why = r["details"]["testError"];
  EXPECT_THAT(why, HasSubstr("[hidden]"));
  EXPECT_THAT(last.out, Not(HasSubstr(kTopic)));
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("Saved, but the test didn't get through: "));
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("Saved, but the service didn't pick it up yet (the service didn't answer)."));
  EXPECT_EQ(secrets().Phone.Ntfy.Topic, kTopic);
}

// Runs through the tier, the weekly summary and switching off on one fixture, so later steps rely
// on the tier "critical" and on the channel stored on the way.
TEST_F(SetupCmds, TierWeeklyAndOff) {
  auto r = run({"phone"});
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("veq phone weekly   A short summary on your phone once a week"));
  r = run({"phone", "tier"});
  EXPECT_EQ(r["message"], "Your phone gets suspicious and critical alerts.  Change: veq phone tier info|warn|critical");
  // On the command line the tier is taken in any case and stored in lower case; an unknown word
  // leaves the stored one alone.
  r = run({"phone", "tier", "Critical"});
  EXPECT_TRUE(r["ok"]);
  EXPECT_EQ(settings().PhoneMinTier, "critical");
  r = run({"phone", "tier", "loud"});
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(settings().PhoneMinTier, "critical");

  // The weekly summary needs a channel to switch on, not to switch off.
  r = run({"phone", "weekly", "on"});
  EXPECT_FALSE(r["ok"]);
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("phone alerts aren't set up"));
  EXPECT_TRUE(run({"phone", "weekly", "off"})["ok"]);
  config::PhoneConfig p;
  p.Kind = "ntfy";
  p.Ntfy = {.Server = std::string(config::DefaultNtfyServer), .Topic = "t1"};
  storePhone(p);
  r = run({"phone", "weekly", "ON"});
  EXPECT_EQ(r["details"], nlohmann::json({{"on", true}}));
  // The start time doubles as the switch: a zero WeeklySince means that the summary is off.
  const Time since = settings().WeeklySince;
  EXPECT_FALSE(since.IsZero());
  // Moves the clock, so that a second "on" which stamped the time again would be caught. The first
  // start must stay, though the service is signalled once more.
  ops.now = [] { return Time::FromUnix(1766000000); };
  const int before = reloads;
  run({"phone", "weekly", "on"});
  EXPECT_EQ(settings().WeeklySince, since);
  EXPECT_EQ(reloads, before + 1);
  run({"phone", "weekly", "off"});
  EXPECT_TRUE(settings().WeeklySince.IsZero());

  // Off forgets the channel and keeps the tier; a second off changes nothing.
  r = run({"phone", "off"});
  EXPECT_TRUE(r["ok"]);
  EXPECT_FALSE(secrets().Phone.Enabled());
  // Compared with a default PhoneConfig, so a token or password left behind by "off" would be
  // caught even when the kind is cleared.
  EXPECT_EQ(secrets().Phone, config::PhoneConfig{});
  EXPECT_EQ(settings().PhoneMinTier, "critical");
  r = run({"phone", "off"});
  EXPECT_EQ(r["message"], "Phone alerts were already off.");
  r = run({"phone", "test"});
  EXPECT_EQ(r["message"], "phone alerts are off; set them up with `veq configure`");
}

// Each step relies on the tokens the earlier ones made: first only aws_keys, then web as well once
// failKind is cleared.
TEST_F(SetupCmds, CanaryOn) {
  auto r = run({"canary", "on", "--email", "not an address"});
  EXPECT_EQ(r["message"], "\"not an address\" isn't an email address");
  input = R"({"email":"  "})";
  r = run({"canary", "on"});
  // The address is trimmed before it is checked and quoted, so two blanks are reported as "".
  EXPECT_EQ(r["message"], "\"\" isn't an email address");

  // One kind refused: the other is made and the failure is a warning.
  failKind = "web";
  input = R"({"email":" me@example.com "})";
  r = run({"canary", "on"});
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("1 canary token(s), alerts go to me@example.com"));
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("web: the canary service refused"));
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("Baits planted from now on carry them"));
  EXPECT_EQ(secrets().Canary.Email, "me@example.com");

  // Nothing made at all and a failure: the command fails.
  r = run({"canary", "on", "--email", "you@example.com"});
  EXPECT_FALSE(r["ok"]);
  // Both made: a new address, no new token, no line about baits.
  failKind.clear();
  // This run makes the missing web token. The next one then finds both kinds there and only
  // changes the address, which is why its message has no line about baits.
  run({"canary", "on", "--email", "you@example.com"});
  r = run({"canary", "on", "--email", "other@example.com"});
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("2 canary token(s), alerts go to other@example.com"));
  EXPECT_THAT(r["message"].get<std::string>(), Not(HasSubstr("Baits planted")));
  r = run({"canary"});
  EXPECT_EQ(r["message"], "Canary tokens are on: aws_keys, web, emailing other@example.com");
}

}  // namespace
}  // namespace veq::cli::detail
