/*
 * Pins down which phone-alert settings are accepted and the exact error texts for those that
 * aren't. Most tests walk a table of inputs and expected results and compare a whole message, so a
 * reworded error has to be changed here as well. The helpers being tested build on each other: the
 * text and network checks come into the server check, which in turn decides what is reported as a
 * sending problem. The remaining tests follow stored secrets into new settings and look for
 * leftovers of other kinds.
 */
#include <gtest/gtest.h>

#include "config/secrets.h"

namespace veq::config {
namespace {

// Starts with a blank because the tests put the name of the checked setting in front of it.
const std::string kOwnNetworkTail =
    " has to start with https:// (http:// only works for a server on your own network: localhost, an address like "
    "192.168.x.x or 10.x.x.x, or a name like ntfy.lan)";
// A webhook that passes: 18 digits, then 32 characters that include both _ and -.
const std::string kHook = "https://discord.com/api/webhooks/123456789012345678/abcdefghijklmnopqrstuvwxyz_-0123";
const std::string kNotHook =
    "that isn't a Discord webhook address (in Discord: Server settings › Integrations › Webhooks › Copy URL)";
// Exactly 30 characters, 26 letters and 4 digits; the Pushover cases drop one to get a value that
// is too short.
const std::string kToken30 = "abcdefghijklmnopqrstuvwxyz0123";

// Success becomes the empty text, so a single comparison covers both the outcome and the wording.
std::string message(const Status& s) { return s ? "" : s.error().message(); }

TEST(PhoneChecks, NtfyServer) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"https://ntfy.sh", ""},
      {"https://ntfy.sh/", ""},
      {"https://ntfy.example.org:8443", ""},
      {"https://ntfy.sh/mytopic", "the ntfy server is just its address (https://ntfy.sh), without a topic"},
      {"http://192.168.1.20", ""},
      {"http://10.0.0.5:2586/", ""},
      {"http://127.0.0.1", ""},
      {"http://169.254.3.4", ""},
      {"http://nas", ""},
      {"http://box.home.arpa", ""},
      {"http://ntfy.lan.", "the ntfy server has a bad host name"},
      {"http://ntfy.example.com", "the ntfy server" + kOwnNetworkTail},
      {"http://8.8.8.8", "the ntfy server" + kOwnNetworkTail},
      {"http://172.32.0.1", "the ntfy server" + kOwnNetworkTail},
      {"http://1nas", "the ntfy server" + kOwnNetworkTail},
      {"ftp://ntfy.sh", "the ntfy server has to start with https://"},
      {"https://[fd00::1]", "the ntfy server has a bad host name"},
      {"https://-bad.example", "the ntfy server has a bad host name"},
      {"https://ntfy.sh?x=1", "the ntfy server isn't a web address (https://…)"},
      {"https://ntfy.sh#top", "the ntfy server isn't a web address (https://…)"},
      {"https://user:pw@ntfy.sh", "the ntfy server isn't a web address (https://…)"},
      {"ntfy.sh", "the ntfy server isn't a web address (https://…)"},
      {"https:ntfy.sh", "the ntfy server isn't a web address (https://…)"},
      {"https://ntfy.sh:http", "the ntfy server isn't a web address (https://…)"},
      {"https://ntfy.sh/\n", "the ntfy server has a character that can't be in it"},
      {"https://" + std::string(510, 'a'), "the ntfy server is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(CheckNtfyServer(c.server)), c.want) << c.server;
}

TEST(PhoneChecks, OwnNetwork) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"localhost", true},   {"LOCALHOST.", true},   {"printer.local", true}, {"a.internal", true},
      {"x.localdomain", true}, {"nas", true},        {"9nas", false},         {"", false},
      {"example.com", false}, {"local", true},        {"10.1.2.3", true},      {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.169.0.1", false}, {"::1", true},        {"fd12::1", true},
      {"fe80::1", true},      {"2001:db8::1", false}, {"::ffff:192.168.0.1", true}, {"010.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(onOwnNetwork(c.host), c.want) << c.host;
}

TEST(PhoneChecks, ChannelRecords) {
  auto ntfy = [](std::string server, std::string topic, std::string token) {
    PhoneConfig p;
    p.Kind = "ntfy";
    p.Ntfy = {std::move(server), std::move(topic), std::move(token)};
    return p;
  };
  // The parameters are in another order than the fields: To comes before From here, so that From
  // can be left out, and they are swapped back when the record is filled.
  auto email = [](std::string host, int port, std::string user, std::string pass, std::string to, std::string from = "") {
    PhoneConfig p;
    p.Kind = "email";
    p.Email = {std::move(host), port, std::move(user), std::move(pass), std::move(from), std::move(to), false};
    return p;
  };
  auto discord = [](std::string url) {
    PhoneConfig p;
    p.Kind = "discord";
    p.Discord.WebhookURL = std::move(url);
    return p;
  };
  auto pushover = [](std::string app, std::string user) {
    PhoneConfig p;
    p.Kind = "pushover";
    p.Pushover = {std::move(app), std::move(user)};
    return p;
  };
  // Each kind is tried with keep on and off where a secret may be missing. The ntfy case with an
  // empty topic has keep set and still fails, since a topic isn't carried over. Ports 0 and 65536
  // are the first values outside the range on either side. The Discord case with :443 fails
  // although that is the usual https port, and the one with 1234 has one digit too few.
  struct Case {
    PhoneConfig p;
    bool keep;
    std::string want;
  } cases[] = {
      {PhoneConfig{}, false, "say which way phone alerts go (ntfy, discord, pushover or email)"},
      {[] { PhoneConfig p; p.Kind = "sms"; return p; }(), false, "no phone alerts by \"sms\" (ntfy, discord, pushover or email)"},
      // ntfy
      {ntfy("", "veq_alerts-1", ""), false, ""},
      {ntfy("", "", ""), true, "an ntfy topic is 1 to 64 letters, digits, - or _"},
      {ntfy("", std::string(65, 'a'), ""), false, "an ntfy topic is 1 to 64 letters, digits, - or _"},
      {ntfy("https://ntfy.sh/t", "t", ""), false, "the ntfy server is just its address (https://ntfy.sh), without a topic"},
      {ntfy("", "t", "tk_abc"), false, ""},
      {ntfy("", "t", "tk abc"), false, "the ntfy token has a character that can't be in it"},
      {ntfy("", "t", std::string(257, 'x')), false, "the ntfy token has a character that can't be in it"},
      // email
      {email("smtp.example.com", 587, "me", "pw", "me@example.com"), false, ""},
      {email("smtp.example.com", 587, "me", "", "me@example.com"), true, ""},
      {email("smtp.example.com", 587, "me", "", "me@example.com"), false, "the password is missing"},
      {email("smtp.example.com", 587, "", "", "me@example.com"), false, ""},
      {email("smtp_example.com", 587, "", "", "me@example.com"), false, "the SMTP server isn't a host name (smtp.example.com)"},
      {email("smtp.example.com", 0, "", "", "me@example.com"), false, "the SMTP port is a number from 1 to 65535 (587 or 465)"},
      {email("smtp.example.com", 65536, "", "", "me@example.com"), false, "the SMTP port is a number from 1 to 65535 (587 or 465)"},
      {email("smtp.example.com", 465, "me\t", "pw", "me@example.com"), false, "the user name has a character that can't be in it"},
      {email("smtp.example.com", 465, "me", "p\u2028w", "me@example.com"), false, "the password has a character that can't be in it"},
      {email("smtp.example.com", 465, "me", std::string(257, 'p'), "me@example.com"), false, "the password is too long"},
      {email("smtp.example.com", 465, "", "", "Me <me@example.com>"), false, "\"send alerts to\" isn't an email address"},
      {email("smtp.example.com", 465, "", "", "me@example.com", "nobody"), false, "\"from\" isn't an email address"},
      // discord
      {discord(kHook), false, ""},
      {discord("https://ptb.discord.com/api/webhooks/12345/abcdefghijklmnopqrst"), false, ""},
      {discord(""), true, ""},
      {discord(""), false, "the Discord webhook is missing"},
      {discord("https://discord.com:443/api/webhooks/123456789012345678/abcdefghijklmnopqrstuvwxyz"), false, kNotHook},
      {discord("http://discord.com/api/webhooks/123456789012345678/abcdefghijklmnopqrstuvwxyz"), false,
       "the Discord webhook has to start with https://"},
      {discord(kHook + "?wait=true"), false, "the Discord webhook isn't a web address (https://…)"},
      {discord("https://discord.com/api/webhooks/1234/abcdefghijklmnopqrstuvwxyz"), false, kNotHook},
      {discord("https://evil.example/api/webhooks/123456789012345678/abcdefghijklmnopqrstuvwxyz"), false, kNotHook},
      // pushover
      {pushover(kToken30, kToken30), false, ""},
      {pushover(kToken30.substr(1), kToken30), false, "the Pushover application token is 30 letters and digits"},
      {pushover("", kToken30), true, ""},
      {pushover("", kToken30), false, "the Pushover application token is missing"},
      {pushover(kToken30, "not-a-key"), false, "the Pushover user key is 30 letters and digits"},
      {pushover(kToken30, ""), false, "the Pushover user key is missing"},
  };
  // A failure prints Describe, which masks the topic and names no token or password.
  for (const auto& c : cases)
    EXPECT_EQ(message(c.p.Check(c.keep)), c.want) << c.p.Kind << " keep=" << c.keep << " " << c.p.Describe();
}

TEST(PhoneChecks, ValidEmail) {
  // The two long addresses sit on either side of the limit: "@example.com" is 12 bytes, so 243
  // letters make 255 and 242 make 254. The one with umlauts passes because bytes above ASCII are
  // let through.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"me@example.com", true},
      {"first.last+tag@mail.example.org", true},
      {"jörg@bücher.example", true},
      {"Me <me@example.com>", false},
      {"me @example.com", false},
      {"me@localhost", false},
      {"me@@example.com", false},
      {".me@example.com", false},
      {"me..x@example.com", false},
      {"me@example.com.", false},
      {"\"me\"@example.com", false},
      {"a,b@example.com", false},
      {"", false},
      {std::string(243, 'a') + "@example.com", false},  // 255 bytes
      {std::string(242, 'a') + "@example.com", true},   // 254 bytes
  };
  // The reason for a refusal isn't visible here, as ValidEmail returns only yes or no.
  for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.text), c.want) << c.text;
}

TEST(PhoneChecks, KeepSecrets) {
  PhoneConfig stored;
  stored.Kind = "email";
  stored.Email = {.Host = "SMTP.example.com", .Port = 587, .Username = "me", .Password = "old", .From = "", .To = "", .ImplicitTLS = false};
  // Each block starts from new settings with the secret left blank, the state in which KeepSecrets
  // may fill it in.
  PhoneConfig fresh = stored;
  fresh.Email.Password = "";
  // The two hosts differ only in letter case, which has to count as the same server.
  fresh.Email.Host = "smtp.EXAMPLE.com";
  EXPECT_EQ(fresh.KeepSecrets(stored).Email.Password, "old");
  // User names are compared exactly, so "Me" is another account and the password stays empty.
  fresh.Email.Username = "Me";
  EXPECT_EQ(fresh.KeepSecrets(stored).Email.Password, "");

  stored = {};
  stored.Kind = "ntfy";
  stored.Ntfy = {.Server = "https://ntfy.example.org/", .Topic = "t", .Token = "tok"};
  fresh = stored;
  fresh.Ntfy.Token = "";
  // Only the trailing slash differs from the stored server, so the token is kept.
  fresh.Ntfy.Server = "https://ntfy.example.org";
  EXPECT_EQ(fresh.KeepSecrets(stored).Ntfy.Token, "tok");
  fresh.Ntfy.Server = "https://NTFY.example.org";  // case kept in the comparison
  EXPECT_EQ(fresh.KeepSecrets(stored).Ntfy.Token, "");

  stored = {};
  stored.Kind = "pushover";
  stored.Pushover = {"app", "user"};
  fresh = {};
  fresh.Kind = "pushover";
  // One value is given and one is blank: the blank one comes from the stored settings, and the
  // given one must not be overwritten.
  fresh.Pushover.UserKey = "mine";
  auto merged = fresh.KeepSecrets(stored);
  EXPECT_EQ(merged.Pushover.AppToken, "app");
  EXPECT_EQ(merged.Pushover.UserKey, "mine");

  stored = {};
  stored.Kind = "discord";
  stored.Discord.WebhookURL = kHook;
  // With no webhook given there is nothing to compare, so the matching kind is enough.
  fresh = {};
  fresh.Kind = "discord";
  EXPECT_EQ(fresh.KeepSecrets(stored).Discord.WebhookURL, kHook);
  fresh.Kind = "ntfy";  // another kind: unchanged
  EXPECT_EQ(fresh.KeepSecrets(stored), fresh);
}

TEST(PhoneChecks, OnlyAndSendProblem) {
  // This record is used in both halves of the test; the Pushover key added below stays in it and
  // must not affect SendProblem.
  PhoneConfig p;
  p.Kind = "ntfy";
  p.Ntfy.Topic = "t";
  EXPECT_TRUE(p.Only());
  // A leftover value in the section of a kind that isn't chosen is what Only has to notice.
  p.Pushover.UserKey = kToken30;
  EXPECT_FALSE(p.Only());
  PhoneConfig off;
  EXPECT_TRUE(off.Only());
  // With no kind chosen, one field away from its default is enough to fail.
  off.Email.Port = 587;
  EXPECT_FALSE(off.Only());

  // No server is set yet, so there is nothing to report.
  EXPECT_EQ(p.SendProblem(), "");
  p.Ntfy.Server = "https://ntfy.example.org/";
  EXPECT_EQ(p.SendProblem(), "");
  p.Ntfy.Server = "http://ntfy.example.org";
  EXPECT_EQ(p.SendProblem(), "alerts aren't sent: the ntfy server" + kOwnNetworkTail);
  // Dropping the last slash still leaves "/topic", so the path is reported.
  p.Ntfy.Server = "https://ntfy.example.org/topic/";
  EXPECT_EQ(p.SendProblem(), "alerts aren't sent: the ntfy server is just its address (https://ntfy.sh), without a topic");
  // The bad ntfy server is still in the record, but it no longer matters once another kind is
  // chosen.
  p.Kind = "discord";
  EXPECT_EQ(p.SendProblem(), "");
}

TEST(PhoneChecks, PlainText) {
  // Four characters but five bytes, which just fits a limit counted in bytes.
  EXPECT_TRUE(plain("x", "caf\xC3\xA9", 5));
  EXPECT_TRUE(plain("x", "\xFF\xFE", 5));  // bytes that aren't UTF-8 are not refused
  EXPECT_EQ(message(plain("the x", "abcdef", 5)), "the x is too long");
  // DEL, U+0085 written as its two UTF-8 bytes, the paragraph separator and a low control
  // character: one from each refused group except the line separator.
  for (std::string bad : {"a\x7F", "a\xC2\x85", "a\u2029", "\x01"})
    EXPECT_EQ(message(plain("the x", bad, 50)), "the x has a character that can't be in it") << bad;
}

}  // namespace
}  // namespace veq::config
