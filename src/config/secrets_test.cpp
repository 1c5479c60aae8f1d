/*
 * Checks that the settings files survive a save and a load, and that damaged or foreign content is
 * refused. The fixture tests write real files under the fixture's machine root, and some alter the
 * stored bytes before loading again to reach the error paths. The other tests stay in memory and
 * compare exact results for masking, JSON form and counting. Counts are limited on loading because
 * the dashboard view builds one placeholder entry for each bait and frozen process.
 */
#include "config/secrets.h"

#include <gtest/gtest.h>

#include "base/jsonx.h"
#include "config/fields.h"
#include "paths/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::config {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class SecretsTest : public testing::MachineRootFixture {
 protected:
  // The base set-up comes first because DataDir depends on the machine root. The directory must
  // exist before a test writes the secrets file into it directly.
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  }
};

// Fills the e-mail record although Kind names ntfy, so the round trip also proves that a
// sub-record not in use is kept. The password holds a non-ASCII character.
Secrets fullSecrets() {
  Secrets s;
  s.Phone.Kind = "ntfy";
  s.Phone.Ntfy = {.Server = "https://ntfy.example.org", .Topic = "veq-alerts-42", .Token = "tk_secret"};
  s.Phone.Email = {.Host = "smtp.example.com", .Port = 587, .Username = "u", .Password = "p€ss", .From = "", .To = "a@b.co", .ImplicitTLS = true};
  s.Canary.Email = "me@example.com";
  s.Canary.Tokens.push_back({.Kind = "aws", .Token = "t1", .AuthToken = "a1", .ManageURL = "https://c/manage", .BaitID = "aws-creds",
                             .Data = {{"access_key_id", "AKIA"}}});
  s.ClipboardSeed = std::string(64, 'a');
  return s;
}

TEST_F(SecretsTest, MissingFileIsEmpty) {
  auto s = LoadSecrets();
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, Secrets{});
}

TEST_F(SecretsTest, RoundTripAndFileForm) {
  ASSERT_TRUE(SaveSecrets(Secrets{}));
  auto empty = LoadSecrets();
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, Secrets{});

  Secrets full = fullSecrets();
  ASSERT_TRUE(SaveSecrets(full));
  auto back = LoadSecrets();
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, full);

  // Base64 text without line breaks; the secrets never appear in clear.
  auto text = platform::ReadFile(paths::SecretsFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(text->find("tk_secret"), std::string::npos);
  // White space around the text reads the same.
  ASSERT_TRUE(platform::WriteFile(paths::SecretsFile(), "\r\n  " + *text + "\n\t"));
  auto spaced = LoadSecrets();
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(*spaced, full);
}

TEST_F(SecretsTest, DamagedFileFailsAndIsLeftAlone) {
  struct Case {
    std::string text;
    ErrorCode code;
    std::string step;  // what the message says was being done
  } cases[] = {
      {"not base64 at all!", codes::kInvalidData, "decode the secrets: "},
      {"QUJD", codes::kInvalidData, "unseal the secrets: "},  // Base64 of "ABC": not a protected blob
  };
  // The first text fails at decoding. The second decodes to three bytes and so gets one step
  // further, to unsealing. Both carry the same code, so the start of the message tells them apart.
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteFile(paths::SecretsFile(), c.text));
    auto s = LoadSecrets();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().code(), c.code) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with(c.step)) << s.error().message();
    EXPECT_EQ(*platform::ReadFile(paths::SecretsFile()), c.text);
  }
}

TEST_F(SecretsTest, AnotherMachineCannotRead) {
  ASSERT_TRUE(SaveSecrets(fullSecrets()));
  // Read before the switch, because SecretsFile resolves to another path once the machine root
  // changes.
  std::string copied = platform::ReadFile(paths::SecretsFile()).value();

  // The same file on a machine with its own key.
  std::string first = *platform::GetEnvironmentVariable("VEQ_MACHINE_ROOT");
  std::string other = testing::MakeTempMachineRoot();
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(platform::SetEnvironmentVariable("VEQ_MACHINE_ROOT", other));
  // Changing the variable alone would leave the first machine cached, so each switch of root is
  // followed by a reset.
  platform::ResetMachineCache();
  ASSERT_TRUE(platform::EnsureMachine());
  ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  ASSERT_TRUE(SaveSecrets(Secrets{}));  // this machine now has a key of its own
  // Puts the first machine's blob over this machine's own file, so the failure comes from the
  // foreign key and not from a missing one.
  ASSERT_TRUE(platform::WriteFile(paths::SecretsFile(), copied));
  auto s = LoadSecrets();
  EXPECT_FALSE(s);
  if (!s) {
    EXPECT_THAT(s, HasCode(codes::kInvalidData));
  }

  ASSERT_TRUE(platform::SetEnvironmentVariable("VEQ_MACHINE_ROOT", first));
  platform::ResetMachineCache();
  testing::RemoveTree(other);
  EXPECT_TRUE(LoadSecrets());  // still fine at home
}

TEST(PhoneDescribe, NeverShowsCredentials) {
  auto ntfy = [](std::string server, std::string topic) {
    PhoneConfig p;
    p.Kind = "ntfy";
    p.Ntfy.Server = std::move(server);
    p.Ntfy.Topic = std::move(topic);
    p.Ntfy.Token = "tok";
    return p;
  };
  // A topic of ten characters shows its last two behind the stars. One of nine shows none, and its
  // eight stars don't match its length. An empty server appears as the default one, and a trailing
  // slash isn't doubled.
  EXPECT_EQ(ntfy("", "abcdefgh42").Describe(), "ntfy (https://ntfy.sh/********42)");
  EXPECT_EQ(ntfy("", "abcdefg42").Describe(), "ntfy (https://ntfy.sh/********)");
  EXPECT_EQ(ntfy("http://nas.lan:8080/", "abcdefgh42").Describe(), "ntfy (http://nas.lan:8080/********42)");
  PhoneConfig p;
  EXPECT_EQ(p.Describe(), "off");
  EXPECT_FALSE(p.Enabled());
  p.Kind = "email";
  p.Email.To = "me@example.com";
  p.Email.Password = "hunter2";
  EXPECT_EQ(p.Describe(), "Email to me@example.com");
  p.Kind = "discord";
  EXPECT_EQ(p.Describe(), "Discord webhook");
  p.Kind = "pushover";
  EXPECT_EQ(p.Describe(), "Pushover");
  p.Kind = "pager";
  // An unknown kind is described as off, yet Enabled only asks whether Kind is empty, so the two
  // can differ.
  EXPECT_EQ(p.Describe(), "off");
  EXPECT_TRUE(p.Enabled());
}

TEST(PhoneSettingJSON, FieldsAtTopLevelWithMinTier) {
  PhoneSetting s;
  // Kind has a capital here, so this also checks that keys match regardless of case.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"Kind": "ntfy", "ntfy": {"topic": "t"}, "minTier": "critical"})", s));
  EXPECT_EQ(s.Kind, "ntfy");
  EXPECT_EQ(s.Ntfy.Topic, "t");
  EXPECT_EQ(s.MinTier, "critical");
  EXPECT_TRUE(s.Check(false));
  // An empty token and an empty minTier leave no key, while the other empty fields are still
  // written.
  EXPECT_EQ(jsonx::Marshal(PhoneSetting{}),
            R"({"kind":"","ntfy":{"server":"","topic":""},"pushover":{"appToken":"","userKey":""},)"
            R"("discord":{"webhookUrl":""},"email":{"host":"","port":0,"username":"","password":"","from":"","to":"","implicitTls":false}})");
}

TEST(PublicStatus, MakePublicCounts) {
  Config c;
  c.AutoUpdate = true;
  c.UpdateChannel = "  Beta ";
  State s = NewState();
  s.Baits["a"].Status = "retired";
  s.Baits["b"].Status = "ok";
  s.Baits["c"].Status = "error";
  s.Frozen.resize(2);
  s.Blocked.resize(1);
  s.Isolation = Isolation{.Since = Time::FromUnix(1700000000, 0, 3600), .AlertID = "x", .Method = "wfp"};
  s.Heartbeat = Time::FromUnix(1700000001);
  // Three baits give a count of 2 because the retired one is left out, and 1 healthy because only
  // b is ok. The channel setting is trimmed and lower-cased.
  Public p = MakePublic(c, &s, "1.2.3", 5, 2);
  EXPECT_EQ(p.Baits, 2);
  EXPECT_EQ(p.BaitsHealthy, 1);
  EXPECT_EQ(p.Frozen, 2);
  EXPECT_EQ(p.Blocked, 1);
  EXPECT_EQ(p.UpdateChannel, "beta");
  EXPECT_EQ(p.Alerts, 5);
  EXPECT_EQ(p.OpenAlerts, 2);
  ASSERT_TRUE(p.IsolatedSince);
  EXPECT_EQ(*p.IsolatedSince, s.Isolation->Since);
  EXPECT_EQ(p.Heartbeat, s.Heartbeat);

  Public bare = MakePublic(Config{}, nullptr, "1", 0, 0);
  EXPECT_EQ(bare.UpdateChannel, "stable");
  EXPECT_EQ(bare.Baits, 0);
  EXPECT_FALSE(bare.IsolatedSince);
}

TEST(PublicStatus, ViewMakesPlaceholders) {
  Public p;
  p.Version = "2.0";
  p.Baits = 28;
  p.BaitsHealthy = 3;
  p.Frozen = 2;
  p.UpdateChannel = "beta";
  p.AutoUpdate = true;
  p.IsolatedSince = Time::FromUnix(5);
  auto [c, s] = p.View();
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.UpdateChannel, "beta");
  EXPECT_TRUE(c.Responses.empty());
  EXPECT_EQ(s.ServiceVersion, "2.0");
  EXPECT_EQ(s.Frozen.size(), 2u);
  ASSERT_TRUE(s.Isolation);
  EXPECT_EQ(s.Isolation->Since, Time::FromUnix(5));
  // Ids run through the letters before the number goes up: index 0 is a0, 25 is z0, 26 is a1 and
  // 27 is b1. With 3 healthy baits, a0 to c0 are ok and the other 25 are error.
  ASSERT_EQ(s.Baits.size(), 28u);
  EXPECT_EQ(s.Baits.at("a0").Status, "ok");
  EXPECT_EQ(s.Baits.at("c0").Status, "ok");
  EXPECT_EQ(s.Baits.at("d0").Status, "error");
  EXPECT_EQ(s.Baits.at("z0").Status, "error");
  EXPECT_EQ(s.Baits.at("a1").Status, "error");
  EXPECT_EQ(s.Baits.at("b1").Status, "error");
}

TEST_F(SecretsTest, PublicAndTestPhoneFiles) {
  EXPECT_FALSE(LoadPublic());
  Public p = MakePublic(Default(), nullptr, "1.0", 1, 1);
  p.CutOff = 0;
  p.Latest = PublicAlert{.Time = Time::FromUnix(10), .Test = true, .Open = false};
  ASSERT_TRUE(SavePublic(p));
  auto back = LoadPublic();
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, p);
  auto j = jsonx::Parse(*platform::ReadFile(paths::PublicStatusFile()));
  EXPECT_EQ((*j)["cutOff"], 0);  // set, so written even at 0
  EXPECT_FALSE(j->contains("waiting"));
  EXPECT_FALSE((*j)["latest"].contains("open"));
  // A damaged count is refused rather than handed to the dashboard; only counts that size what
  // it builds are bounded.
  struct CountCase {
    std::string text;
    bool ok;
  } counts[] = {
      {R"({"frozen":2000000000})", false},
      {R"({"baits":-1})", false},
      {R"({"blocked":100001})", false},
      {R"({"baitsHealthy":100001})", false},
      {R"({"baits":100000})", true},
      {R"({"alerts":250000,"openAlerts":150000})", true},
      {R"({"alerts":2000000000})", true},
      {R"({"openAlerts":-1})", false},
  };
  // The limit shows at 100000, accepted for baits, and 100001, refused for blocked and healthy
  // baits. Alert totals may go past it, but a negative one is still refused.
  for (const auto& c : counts) {
    ASSERT_TRUE(platform::WriteFile(paths::PublicStatusFile(), c.text));
    auto loaded = LoadPublic();
    ASSERT_EQ(loaded.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_THAT(loaded, HasCode(codes::kDamaged)) << c.text;
    }
  }

  EXPECT_FALSE(LoadTestPhone("a1"));
  ASSERT_TRUE(SaveTestPhone("a1", false, "no route", true));
  auto t = LoadTestPhone("a1");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Sent);
  EXPECT_EQ(t->Error, "no route");
  EXPECT_TRUE(t->Retrying);
  // The id is compared with case, so a record answers only for its own alert.
  EXPECT_FALSE(LoadTestPhone("A1"));
  // A truncated file gives no record rather than an error, as a missing one does.
  ASSERT_TRUE(platform::WriteFile(paths::TestPhoneFile(), "{"));
  EXPECT_FALSE(LoadTestPhone("a1"));
}

}  // namespace
}  // namespace veq::config
