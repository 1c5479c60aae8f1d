// Phone messages and their sending, against real HTTPS servers on the loopback address.
#include "notify/phone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/smtp_server.h"

namespace veq::notify {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using ::veq::testing::IsOk;

// ---- messages ----

TEST(PhoneMessage, FromAlert) {
  // The title ends in the machine name, which differs from PC to PC, so the test builds the
  // expected suffix from MachineName itself. An empty name must leave out the parentheses as well.
  const std::string pc = MachineName();
  const std::string suffix = pc.empty() ? "" : " (" + pc + ")";
  alerts::Alert a;
  a.ID = "20260101-101010-ab12";
  a.Title = "Bait read";
  a.Summary = "A program read a bait.";
  a.Tier = std::string(config::TierCritical);
  // The name and the access of a bait make up its line: "read" and "passwords.txt" become "• read
  // passwords.txt".
  a.Baits = {{"b1", "passwords.txt", "", "read", {}}};
  a.Process = alerts::Process{};
  a.Process->PID = 42;
  a.Process->Image = "C:\\Users\\x\\thief.exe";
  a.Actions = {{"freeze", true, "", {}}, {"kill", false, "", {}}};
  // The expected body is split in two because the signature text between the parts isn't pinned
  // down. The first part fixes the order (summary, baits, process, path, signature), the second
  // that the actions and the alert's ID come last, with no line break after the ID. The process
  // line shows only the file name, the path line the whole path.
  Message m = FromAlert(a);
  EXPECT_EQ(m.Title, "Bait read" + suffix);
  EXPECT_EQ(m.Priority, 5);
  EXPECT_TRUE(m.Body.starts_with("A program read a bait.\n• read passwords.txt\nProcess: thief.exe (pid 42)\n"
                                 "Path: C:\\Users\\x\\thief.exe\nSignature: "))
      << m.Body;
  EXPECT_TRUE(m.Body.ends_with("\n✓ freeze\n✗ kill\nAlert 20260101-101010-ab12")) << m.Body;

  struct Case {
    std::string tier;
    bool test, learning;
    int priority;
    std::string titlePrefix;
  };
  // Critical gave 5 above and warn gives 4, while info gives 3. The last row is critical and still
  // expects 3: the test flag outranks the tier, so trying out the channel doesn't ring like a real
  // emergency.
  for (const auto& c : std::vector<Case>{{"warn", false, false, 4, ""},
                                          {"info", false, true, 3, ""},
                                          {"critical", true, false, 3, "[TEST] "}}) {
    alerts::Alert b;
    b.ID = "x";
    b.Title = "T";
    b.Tier = c.tier;
    b.Test = c.test;
    b.Learning = c.learning;
    Message got = FromAlert(b);
    EXPECT_EQ(got.Priority, c.priority) << c.tier;
    EXPECT_EQ(got.Title, c.titlePrefix + "T" + suffix) << c.tier;
    // These alerts have no summary, bait, process or action, so each of those parts has to vanish
    // without leaving an empty line. What remains is the ID, after the learning note where it
    // applies.
    EXPECT_EQ(got.Body, std::string(c.learning ? "(learning mode: no action taken)\n" : "") + "Alert x") << c.tier;
  }
}

TEST(PhoneMessage, FromAutopsy) {
  const std::string pc = MachineName();
  const std::string suffix = pc.empty() ? "" : " (" + pc + ")";
  alerts::Alert a;
  a.Process = alerts::Process{};
  a.Process->Image = "C:\\x\\thief.exe";
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Headline = "It read your browser's passwords.";
  a.Autopsy->Steps = {"Change passwords", "Check the bank"};
  // Sent is still at its default here, which has to be read as the bad case: the title speaks of
  // what was already opened and the priority is 5. Only the explicit "nothing" further down turns
  // it into the calmer title with priority 3.
  Message m = FromAutopsy(a);
  EXPECT_EQ(m.Title, "What thief.exe had already opened" + suffix);
  EXPECT_EQ(m.Priority, 5);
  // Steps are numbered from 1 in the order they are stored. The check stops before the place of
  // the report, which depends on the PC.
  EXPECT_TRUE(m.Body.starts_with("It read your browser's passwords.\n1. Change passwords\n2. Check the bank\n"
                                 "Full report, on the PC: "))
      << m.Body;
  a.Autopsy->Sent = "nothing";
  m = FromAutopsy(a);
  EXPECT_EQ(m.Title, "thief.exe was stopped before it sent anything" + suffix);
  EXPECT_EQ(m.Priority, 3);
}

TEST(PhoneMessage, CleanNameAndHosts) {
  // The space, the "!" and both UTF-8 bytes of "é" go, and the rest closes up without a
  // replacement character.
  EXPECT_EQ(cleanName("My PC!é-1.home_x"), "MyPC-1.home_x");
  EXPECT_EQ(hostOf("https://[::1]:8443/x"), "::1");
  // User name, password and port are dropped, but the case of the host stays as written.
  EXPECT_EQ(hostOf("https://User:pw@Ntfy.Example:81"), "Ntfy.Example");
  EXPECT_EQ(hostOf("not an address"), "");

  struct Case {
    config::PhoneConfig phone;
    std::vector<std::string> hosts;
  };
  // "none" keeps its default Kind and "odd" gets one that no channel has. Both yield an empty host
  // list, although Send treats the two differently.
  config::PhoneConfig ntfy, own, push, disc, mail, none, odd;
  ntfy.Kind = "ntfy";
  own.Kind = "ntfy";
  // Hosts doesn't ask for https: a plain http server with a port and a trailing slash still gives
  // its bare address.
  own.Ntfy.Server = "http://192.168.1.5:8080/";
  push.Kind = "pushover";
  disc.Kind = "discord";
  disc.Discord.WebhookURL = "https://discord.com/api/webhooks/1/abc";
  mail.Kind = "email";
  mail.Email.Host = "Mail.Example.org";
  odd.Kind = "pager";
  // The Sender gets no Sites here, so the ntfy row without a server and the Pushover row also
  // check the default addresses.
  for (const auto& c : std::vector<Case>{{ntfy, {"ntfy.sh"}},
                                          {own, {"192.168.1.5"}},
                                          {push, {"api.pushover.net"}},
                                          {disc, {"discord.com"}},
                                          {mail, {"Mail.Example.org"}},
                                          {none, {}},
                                          {odd, {}}})
    EXPECT_EQ(Sender(c.phone).Hosts(), c.hosts) << c.phone.Kind;
}

// ---- scrubbing ----

TEST(PhoneScrub, EveryCredentialInEveryForm) {
  config::PhoneConfig ntfy;
  ntfy.Kind = "ntfy";
  // The space and the slash make the three forms of the topic differ: "my topic/1" raw,
  // "my%20topic%2F1" escaped for a path and "my+topic%2F1" escaped for a query.
  ntfy.Ntfy.Topic = "my topic/1";
  ntfy.Ntfy.Token = "tk_secret";
  config::PhoneConfig push;
  push.Kind = "pushover";
  push.Pushover.AppToken = "app+token";
  push.Pushover.UserKey = "abc";  // 3 characters: too short to scrub
  config::PhoneConfig disc;
  disc.Kind = "discord";
  // The address as a whole and its two secret segments are separate credentials. Given the full
  // address, one "[hidden]" must cover all of it, query included, so the whole has to be replaced
  // before its parts: once a part is gone, the whole no longer matches. The plain word "webhooks"
  // stays readable.
  disc.Discord.WebhookURL = "https://discord.com/api/webhooks/123456789012/tokenpart_XYZ?wait=true";
  config::PhoneConfig mail;
  mail.Kind = "email";
  // The blanks around the password aren't part of what gets hidden. In "535 bad p@ss word / ..."
  // the spaces on both sides of the password survive, so it's the trimmed form that is searched
  // for.
  mail.Email.Password = " p@ss word ";
  struct Case {
    const config::PhoneConfig& phone;
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {ntfy, "POST my topic/1 my%20topic%2F1 my+topic%2F1 tk_secret", "POST [hidden] [hidden] [hidden] [hidden]"},
           {push, "token=app%2Btoken&user=abc app+token", "token=[hidden]&user=abc [hidden]"},
           {disc, "https://discord.com/api/webhooks/123456789012/tokenpart_XYZ?wait=true failed", "[hidden] failed"},
           {disc, "id 123456789012 token tokenpart_XYZ webhooks", "id [hidden] token [hidden] webhooks"},
           {mail, "535 bad p@ss word / p@ss%20word / p%40ss+word", "535 bad [hidden] / [hidden] / [hidden]"},
           {mail, "nothing secret", "nothing secret"},
       })
    EXPECT_EQ(hidden(c.phone, c.in), c.out) << c.in;
}

// ---- sending over HTTPS ----

class PhoneSend : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(platform::AddTrustedRootForTests(server.CAPem()));
    dial = std::make_shared<DialCache>(AddressMap{}, [](std::string_view, std::chrono::milliseconds) {
      return Result<std::vector<platform::IpAddr>>(std::vector{*platform::IpAddr::Parse("127.0.0.1")});
    });
  }
  std::string base() const { return "https://phone.example:" + std::to_string(server.port()); }
  // Only Pushover needs its address swapped through Sites. For ntfy and Discord the test writes
  // the local address into the config. The limit covers the whole send.
  Status send(const config::PhoneConfig& phone, const Message& m, std::chrono::seconds limit = 60s) {
    Sites sites;
    sites.PushoverAPI = base() + "/1/messages.json";
    return Sender(phone, dial, sites).Send(platform::HttpContext::WithTimeout(limit), m);
  }
  // The handler runs after this call has returned, so it captures status and body by value.
  void answer(const std::string& path, int status, std::string body = "") {
    server.Handle("POST", path, [=](const HttpsServer::Request&) { return HttpsServer::Answer(status, body); });
  }

  HttpsServer server{"phone.example"};
  std::shared_ptr<DialCache> dial;
  // The title has characters outside ASCII and the body has line breaks, so that each channel's
  // way of encoding them shows. Priority 5 is the top of the scale.
  Message msg{"Caught ✓é!", "line 1\nline ✓ 2\n", 5};
};

TEST_F(PhoneSend, Ntfy) {
  // The handler is registered under the decoded path, while the Target checked below is the path
  // as it was sent. The slash in the topic must travel as %2F, or it would split the topic into
  // two segments.
  answer("/a/b c", 200);
  config::PhoneConfig p;
  p.Kind = "ntfy";
  // The trailing slash must not lead to a double slash in the target, which is still expected to
  // be "/a%2Fb%20c".
  p.Ntfy.Server = base() + "/";
  p.Ntfy.Topic = "a/b c";
  ASSERT_TRUE(send(p, msg));
  p.Ntfy.Token = "tk_1234";
  ASSERT_TRUE(send(p, msg));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/a%2Fb%20c");
    EXPECT_EQ(r.Body, msg.Body);
    // The title travels in a header, so its non-ASCII characters are dropped: "Caught ✓é!" arrives
    // as "Caught !". The body keeps its UTF-8 text unchanged.
    EXPECT_EQ(r.Header("Title"), "Caught !");
    EXPECT_EQ(r.Header("Priority"), "5");
    EXPECT_EQ(r.Header("Tags"), "rotating_light");
    EXPECT_EQ(r.Header("Content-Type"), "");
  }
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer tk_1234");

  // A server address with a path of its own is refused before a request leaves: the error starts
  // with "not sent: " and the server still counts 2 requests.
  p.Ntfy.Server = base() + "/sub/topic";
  auto st = send(p, msg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("not sent: ")) << st.error().message();
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(PhoneSend, PushoverAndDiscord) {
  answer("/1/messages.json", 200);
  // Discord's answer here is 204 and Pushover's is 200, so success can't be tied to 200 alone.
  answer("/api/webhooks/1/tok", 204);
  config::PhoneConfig push;
  push.Kind = "pushover";
  push.Pushover.AppToken = "app token";
  // An unescaped "&" in the key would end the user field early. It has to arrive as "user%26key".
  push.Pushover.UserKey = "user&key";
  ASSERT_TRUE(send(push, msg));
  Message four = msg;
  four.Priority = 4;
  ASSERT_TRUE(send(push, four));

  config::PhoneConfig disc;
  disc.Kind = "discord";
  disc.Discord.WebhookURL = base() + "/api/webhooks/1/tok";
  ASSERT_TRUE(send(disc, msg));
  ASSERT_TRUE(send(disc, four));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The fields come in alphabetical order and are form-encoded: a space becomes "+", a line break
  // "%0A" and "✓" its three UTF-8 bytes. Message priority 5 is sent as 1, and the second request
  // shows that 4 is sent as 0.
  EXPECT_EQ(seen[0].Body,
            "message=line+1%0Aline+%E2%9C%93+2%0A&priority=1&title=Caught+%E2%9C%93%C3%A9%21&token=app+token&user=user%26key");
  EXPECT_NE(seen[1].Body.find("&priority=0&"), std::string::npos);
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
  // Comparing parsed JSON leaves key order and the style of escaping free.
  auto j = nlohmann::json::parse(seen[2].Body);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"username":"Vequell","embeds":[{"title":"Caught ✓é!",
            "description":"line 1\nline ✓ 2\n","color":15026253}]})"));
  // The colour follows the priority: the same message with 4 instead of 5 gets a different number.
  EXPECT_EQ(nlohmann::json::parse(seen[3].Body)["embeds"][0]["color"], 16098851);

  // Not https: nothing goes out.
  disc.Discord.WebhookURL = "http://phone.example:" + std::to_string(server.port()) + "/api/webhooks/1/secret-token-1";
  // The address itself holds the token, so the refusal may not quote it. The count of 4 at the end
  // is the two Pushover and two Discord requests from before.
  auto st = send(disc, msg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("not sent: ")) << st.error().message();
  EXPECT_EQ(st.error().message().find("secret-token-1"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(PhoneSend, FailuresNameTheHostAndHideSecrets) {
  const std::string token = "tokenpart_1234567";
  const std::string path = "/api/webhooks/99887766/" + token;
  // This server repeats the requested path, secrets included, and adds 600 characters. That covers
  // two rules at once: text from the server is scrubbed like our own, and a long reply is cut.
  server.Handle("POST", path + "/missing", [&](const HttpsServer::Request& r) {
    return HttpsServer::Answer(404, "no webhook " + r.Target + " " + std::string(600, 'x'));
  });
  // The blanks before the text must be gone in the error, which reads "HTTP 502: upstream down".
  answer(path + "/broken", 502, "  upstream down  ");
  server.Handle("POST", path + "/slow", [](const HttpsServer::Request&) {
    HttpsServer::Reply r;
    r.Hold = true;
    return r;
  });
  config::PhoneConfig disc;
  disc.Kind = "discord";
  const std::string where = "phone.example:" + std::to_string(server.port());
  struct Case {
    std::string tail;
    std::chrono::seconds limit;
    std::string prefix;
  };
  // The wording of the timeout isn't fixed, so the "/slow" row checks only that the host and port
  // lead the message. Its limit of 1 s keeps the test short.
  for (const auto& c : std::vector<Case>{{"/missing", 60s, where + ": HTTP 404: no webhook /api/webhooks/[hidden]/"},
                                         {"/broken", 60s, where + ": HTTP 502: upstream down"},
                                         {"/slow", 1s, where + ": "}}) {
    disc.Discord.WebhookURL = "https://" + where + path + c.tail;
    auto st = send(disc, msg, c.limit);
    ASSERT_FALSE(st) << c.tail;
    const std::string& text = st.error().message();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find("99887766"), std::string::npos) << text;
    // The quoted reply may add at most 512 bytes, with 40 to spare for what surrounds it. The 600
    // "x" of "/missing" alone would break this bound if they weren't cut.
    EXPECT_LE(text.size(), c.prefix.size() + 512 + 40) << text;
  }
  server.Release();

  // A channel name nobody knows is an error, while an empty config succeeds: the first is a
  // setting that can't work, the second means that no alerts are wanted.
  config::PhoneConfig odd;
  odd.Kind = "pager";
  auto st = send(odd, msg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown phone channel \"pager\"");
  EXPECT_TRUE(send(config::PhoneConfig{}, msg));
}

TEST_F(PhoneSend, RedirectsStayOnHttpsAndTheTokenStaysHome) {
  HttpsServer other{"other.example"};
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(platform::AddTrustedRootForTests(other.CAPem()));
  ASSERT_TRUE(platform::MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
  ASSERT_TRUE(platform::WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 other.example\n"));
  // A 307 makes the client repeat the same method and body at the new address, so the second
  // server needs a POST handler.
  other.Handle("POST", "/t", [](const HttpsServer::Request&) { return HttpsServer::Answer(200, ""); });
  const std::string away = "https://other.example:" + std::to_string(other.port()) + "/t";
  // The inner handler outlives this call, so it keeps its own copy of the target address.
  auto redirect = [&](const std::string& from, const std::string& to) {
    server.Handle("POST", from, [to](const HttpsServer::Request&) {
      HttpsServer::Reply r = HttpsServer::Answer(307, "");
      r.Headers = {{"Location", to}};
      return r;
    });
  };
  // The first target leaves HTTPS and must be refused even without a token. The second stays on
  // HTTPS but changes the host, which is allowed only as long as no token is set.
  redirect("/plain", "http://phone.example:" + std::to_string(server.port()) + "/t");
  redirect("/away", away);
  config::PhoneConfig p;
  p.Kind = "ntfy";
  p.Ntfy.Server = base();
  p.Ntfy.Topic = "plain";
  auto st = send(p, msg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("away from HTTPS"), std::string::npos) << st.error().message();

  p.Ntfy.Topic = "away";
  ASSERT_TRUE(send(p, msg));  // no token: another host may take it
  p.Ntfy.Token = "tk_secret_1";
  st = send(p, msg);
  ASSERT_FALSE(st);
  // One request is the send without a token. A count of 2 would mean that the send with the token
  // had followed the redirect to a foreign host.
  auto got = other.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "");
}

}  // namespace
}  // namespace veq::notify

// ---- sending by e-mail ----

namespace veq::notify {
namespace {

using testing::SmtpServer;

// The fixture holds only the dial cache, not a server, because each test starts SMTP servers with
// different options. The config for a server comes from phone(), and send() then mails through it.
class MailSend : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    dial = std::make_shared<DialCache>(AddressMap{}, [](std::string_view, std::chrono::milliseconds) {
      return Result<std::vector<platform::IpAddr>>(std::vector{*platform::IpAddr::Parse("127.0.0.1")});
    });
  }
  // This also makes the server's CA trusted, so a test has to call it before sending. It uses
  // EXPECT because ASSERT can't be used in a function that returns a value.
  config::PhoneConfig phone(const SmtpServer& s, bool implicit) {
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(platform::AddTrustedRootForTests(s.CAPem()));
    config::PhoneConfig p;
    p.Kind = "email";
    p.Email.Host = "mail.test";
    p.Email.Port = s.port();
    p.Email.ImplicitTLS = implicit;
    p.Email.Username = "me@example.org";
    p.Email.Password = "pw-secret-1";
    // One setting holds both recipients. It goes into the To header as a whole but has to become
    // two RCPT commands.
    p.Email.To = "a@example.org, b@example.org";
    return p;
  }
  Status send(const config::PhoneConfig& p, const Message& m, std::chrono::seconds limit = 60s) {
    return Sender(p, dial).Send(platform::HttpContext::WithTimeout(limit), m);
  }
  std::shared_ptr<DialCache> dial;
};

std::vector<std::string> commands(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& l : transcript) {
    if (l.starts_with("AUTH PLAIN")) out.push_back("AUTH PLAIN");
    else if (l.starts_with("EHLO") || l.starts_with("STARTTLS") || l.starts_with("MAIL") || l.starts_with("RCPT") ||
             l == "DATA" || l == "QUIT")
      out.push_back(l.substr(0, l.find(' ', 10)));
  }
  return out;
}

TEST_F(MailSend, StartTlsAndImplicitTls) {
  // A line break in the title would begin a new header, so it must be removed and "Bcc:" end up as
  // harmless text in the subject. The body has a lone "." because SMTP takes that as the end of
  // the mail: lines that start with a dot must be sent with a second one.
  const Message m{"Caught\r\nBcc: x@evil.test", "first\n.\n.dot\nlast", 5};
  for (bool implicit : {false, true}) {
    SmtpServer server({.ImplicitTLS = implicit});
    auto p = phone(server, implicit);
    auto st = send(p, m);
    ASSERT_THAT(st, IsOk());
    auto t = server.Transcript();
    std::vector<std::string> want{"EHLO localhost"};
    // What a server said before TLS no longer counts after it, so the client has to greet again.
    // With implicit TLS the connection is encrypted from the start and one EHLO is enough.
    if (!implicit) want.insert(want.end(), {"STARTTLS", "EHLO localhost"});
    want.insert(want.end(), {"AUTH PLAIN", "MAIL FROM:<me@example.org>", "RCPT TO:<a@example.org>",
                             "RCPT TO:<b@example.org>", "DATA", "QUIT"});
    EXPECT_EQ(commands(t), want) << implicit;
    // Compares whole transcript lines, so the "Bcc:" inside the subject line doesn't count as a
    // header.
    auto has = [&](const std::string& line) { return std::find(t.begin(), t.end(), line) != t.end(); };
    EXPECT_TRUE(has("Subject: CaughtBcc: x@evil.test"));
    EXPECT_TRUE(has("To: a@example.org, b@example.org"));
    EXPECT_TRUE(has("From: VEQ <me@example.org>"));
    EXPECT_FALSE(has("Bcc: x@evil.test"));
    EXPECT_TRUE(has("..") && has("..dot") && has("last"));
  }
}

TEST_F(MailSend, NoStartTlsOfferAndAStallEndInTime) {
  SmtpServer plain({.OfferStartTLS = false});
  auto st = send(phone(plain, false), Message{"T", "B", 3});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mail.test doesn't offer STARTTLS; refusing to send credentials in clear text");
  EXPECT_EQ(commands(plain.Transcript()), (std::vector<std::string>{"EHLO localhost"}));  // no AUTH, no mail

  SmtpServer stall({.ImplicitTLS = true, .Stall = true});
  st = send(phone(stall, true), Message{"T", "B", 3}, 2s);
  // The server is let go before the checks, because a failing ASSERT leaves the test at once.
  stall.Release();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), codes::kTimeout) << st.error().message();
  // The limit that ended it is the caller's 2 s, not the 10 s connect or 20 s exchange limits.
  auto after = st.error().message().find(" after ");
  ASSERT_NE(after, std::string::npos) << st.error().message();
  // " after " is 7 characters long, so the number starts at after + 7, and stol stops at the first
  // character that isn't a digit. The value is in milliseconds, so anything from 10000 up would
  // mean that another limit had ended the send.
  EXPECT_LT(std::stol(st.error().message().substr(after + 7)), 10000) << st.error().message();
  EXPECT_EQ(st.error().message().find("pw-secret-1"), std::string::npos);
}

}  // namespace
}  // namespace veq::notify
