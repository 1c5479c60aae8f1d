#include "baits/content.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "baits/catalog.h"
#include "baits/random.h"
#include "base/strings.h"
#include "base/timex.h"
#include "base/utf.h"

namespace veq::baits {
namespace {

using nlohmann::ordered_json;

Gen Persona() {
  Gen g;
  g.First = "Jordan";
  g.Last = "Marsh";
  g.Email = "jordan.marsh1990@gmail.com";
  g.User = "jmarsh90";
  g.Year = 1990;
  return g;
}

std::string Unbase64(std::string_view s) {
  // Tokens carry unpadded Base64, the rest padded.
  auto out = codec::Base64Decode(s, s.size() % 4 == 0 ? codec::Base64Form::kStd : codec::Base64Form::kRaw);
  return out ? *out : "<bad>";
}

std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

ordered_json ParseJSON(const std::string& text) { return ordered_json::parse(text, nullptr, false); }

bool IsPassword(const std::string& p) {
  static const RE2 word("[A-Z][a-z]+(?:201[5-9]|202[0-4])[!#$%&*]");
  static const RE2 groups("[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}");
  static const RE2 words("[A-Z][a-z]+#[A-Z][a-z]+(?:0|[1-9][0-9]?)");
  return RE2::FullMatch(p, word) || RE2::FullMatch(p, groups) || RE2::FullMatch(p, words);
}

TEST(Passwords, ThreeShapes) {
  Gen g = Persona();
  std::set<int> shapes;
  for (int i = 0; i < 300; ++i) {
    std::string p = g.password();
    ASSERT_TRUE(IsPassword(p)) << p;
    shapes.insert(p.find('-') != std::string::npos ? 1 : p.find('#') != std::string::npos && p.back() != '#' ? 2 : 0);
  }
  EXPECT_EQ(shapes.size(), 3u);
}

TEST(Content, PasswordList) {
  Gen g = Persona();
  for (bool withCanary : {false, true}) {
    SCOPED_TRACE(withCanary ? "with a web canary" : "without canary");
    // A web entry without a link adds no backup line.
    g.Canary["web"]["url"] = withCanary ? "https://canary.example/abc" : "";
    std::string t = genPasswordsTxt(g);
    // Every line ends with CR LF, and no line feed stands alone.
    EXPECT_EQ(str::ReplaceAll(t, "\r\n", "").find('\n'), std::string::npos);
    EXPECT_TRUE(t.ends_with("\r\ncrypto wallet seed is in the other file\r\n"));
    auto lines = str::Split(t, "\r\n");
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[0], "# keep this private!!");
    EXPECT_EQ(lines[1], "");
    const std::pair<std::string, std::string> rows[] = {
        {"email", g.Email}, {"bank", g.User},       {"amazon", g.Email},       {"paypal", g.Email},
        {"router admin", "admin"}, {"work vpn", "jmarsh"}, {"steam", "jmarsh90_gg"},
    };
    for (std::size_t i = 0; i < 7; ++i) {
      const std::string& line = lines[2 + i];
      std::string prefix = fmt::format("{:<14} {:<36} / ", rows[i].first, rows[i].second);
      ASSERT_TRUE(line.starts_with(prefix)) << line;
      EXPECT_TRUE(IsPassword(line.substr(prefix.size()))) << line;
    }
    std::vector<std::string> tail(lines.begin() + 9, lines.end());
    std::vector<std::string> want = {"", "crypto wallet seed is in the other file", ""};
    if (withCanary) want.insert(want.begin(), {"", "password manager backup: https://canary.example/abc"});
    EXPECT_EQ(tail, want);
  }
}

TEST(Content, PasswordListKeepsAStoredNameWhole) {
  // A first name stored with a letter beyond ASCII: the "work vpn" account takes the whole letter,
  // so the list stays valid UTF-8.
  Gen g = Persona();
  g.First = "\xC3\x89lise";
  std::string t = genPasswordsTxt(g);
  EXPECT_TRUE(utf::Valid(t));
  EXPECT_NE(t.find(fmt::format("{:<14} {:<36} / ", "work vpn", "\xC3\x89marsh")), std::string::npos) << t;
}

TEST(Content, RecoveryPhraseAndBackupCodes) {
  Gen g = Persona();
  std::string seed = genSeedTxt(g);
  std::string w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, addr;
  static const RE2 shape(
      "MetaMask recovery phrase - DO NOT LOSE\r\n\r\n"
      "([a-z]+) ([a-z]+) ([a-z]+) ([a-z]+)\r\n([a-z]+) ([a-z]+) ([a-z]+) ([a-z]+)\r\n([a-z]+) ([a-z]+) ([a-z]+) ([a-z]+)\r\n"
      "\r\nwallet address: 0x([0-9a-f]{40})\r\n");
  ASSERT_TRUE(RE2::FullMatch(seed, shape, &w1, &w2, &w3, &w4, &w5, &w6, &w7, &w8, &w9, &w10, &w11, &w12, &addr)) << seed;
  const auto& words = seedWords();
  for (const auto& w : {w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12})
    EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w;

  std::string codes = genBackupCodes(g);
  static const RE2 codeShape(
      "BACKUP VERIFICATION CODES\r\njordan\\.marsh1990@gmail\\.com\r\n\r\n"
      "1\\. \\d{4} \\d{4}\r\n2\\. \\d{4} \\d{4}\r\n3\\. \\d{4} \\d{4}\r\n4\\. \\d{4} \\d{4}\r\n5\\. \\d{4} \\d{4}\r\n"
      "6\\. \\d{4} \\d{4}\r\n7\\. \\d{4} \\d{4}\r\n8\\. \\d{4} \\d{4}\r\n9\\. \\d{4} \\d{4}\r\n10\\. \\d{4} \\d{4}\r\n"
      "\r\n\\(Each code can be used once\\)\r\n");
  EXPECT_TRUE(RE2::FullMatch(codes, codeShape)) << codes;
}

TEST(Content, BinaryHeadersAndLengths) {
  Gen g = Persona();
  struct Case {
    const char* name;
    std::string (*gen)(const Gen&);
    std::string prefix;
    std::size_t minLen, maxLen;
  } cases[] = {
      {"kdbx", genKdbx, std::string("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5\x01\x00\x04\x00", 12), 3012, 7011},
      {"seco", genSeco, std::string("SECO\0\0\0\0", 8), 908, 1507},
      {"tdf", genTDF, std::string("TDF$\x8a\x5c\x3f\x00", 8), 308, 807},
  };
  for (const auto& c : cases) {
    std::set<std::size_t> lengths;
    for (int i = 0; i < 20; ++i) {
      std::string b = c.gen(g);
      EXPECT_EQ(Hex(b.substr(0, c.prefix.size())), Hex(c.prefix)) << c.name;
      EXPECT_GE(b.size(), c.minLen) << c.name;
      EXPECT_LE(b.size(), c.maxLen) << c.name;
      lengths.insert(b.size());
    }
    EXPECT_GT(lengths.size(), 1u) << c.name << ": the length is drawn";
  }
  EXPECT_EQ(Hex(genLevelDBManifest(g)), "568a2e1b1c0001011a" + Hex("leveldb.BytewiseComparator"));
  EXPECT_EQ(genLevelDBManifest(g).size(), 35u);
}

TEST(Content, ChromiumProfileFiles) {
  Gen g = Persona();
  EXPECT_EQ(genPreferences(g),
            R"({"account_info":[{"email":"jordan.marsh1990@gmail.com","full_name":"Jordan Marsh"}],"profile":{"name":"Jordan"}})");

  std::string text = genLocalState(g);
  auto j = ParseJSON(text);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"browser", "os_crypt", "profile"}));
  EXPECT_EQ(j["browser"].dump(), R"({"enabled_labs_experiments":[],"last_redirect_origin":""})");
  EXPECT_EQ(Keys(j["os_crypt"]), (std::vector<std::string>{"audit_enabled", "encrypted_key"}));
  EXPECT_EQ(j["os_crypt"]["audit_enabled"], true);
  std::string key = j["os_crypt"]["encrypted_key"];
  EXPECT_EQ(key.size(), 308u);
  std::string raw = Unbase64(key);
  EXPECT_EQ(raw.size(), 231u);
  EXPECT_EQ(raw.substr(0, 5), "DPAPI");
  auto& info = j["profile"]["info_cache"]["Default"];
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"active_time", "name", "user_name"}));
  EXPECT_EQ(info["name"], "Jordan");
  EXPECT_EQ(info["user_name"], g.Email);
  EXPECT_EQ(j["profile"]["last_used"], "Default");
  std::int64_t active = 0;
  ASSERT_TRUE(RE2::PartialMatch(text, R"re("active_time":(\d+)\.0,)re", &active)) << text;
  EXPECT_NEAR(static_cast<double>(active), static_cast<double>(Now().Unix() - 2 * 86400), 5.0);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Content, FirefoxLogins) {
  auto j = ParseJSON(genFirefoxLogins(Persona()));
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"nextId", "logins", "version"}));
  EXPECT_EQ(j["nextId"], 3);
  EXPECT_EQ(j["version"], 3);
  ASSERT_EQ(j["logins"].size(), 2u);
  std::set<std::string> values;
  int n = 0;
  for (const auto& login : j["logins"]) {
    ++n;
    EXPECT_EQ(Keys(login), (std::vector<std::string>{"id", "hostname", "encryptedUsername", "encryptedPassword", "encType",
                                                      "timesUsed"}));
    EXPECT_EQ(login["id"], n);
    EXPECT_TRUE(login["hostname"].get<std::string>().starts_with("https://"));
    EXPECT_EQ(login["encType"], 1);
    for (const char* k : {"encryptedUsername", "encryptedPassword"}) {
      std::string v = login[k];
      EXPECT_EQ(v.size(), 164u);
      EXPECT_EQ(Hex(Unbase64(v).substr(0, 4)), "307a0410");
      values.insert(v);
    }
  }
  EXPECT_EQ(j["logins"][0]["timesUsed"], 14);
  EXPECT_EQ(j["logins"][1]["timesUsed"], 3);
  EXPECT_EQ(values.size(), 4u);
}

TEST(Content, WalletFiles) {
  Gen g = Persona();
  {
    SCOPED_TRACE("wallet extension log");
    std::string b = genMetamaskLog(g);
    auto start = b.find("{\"KeyringController\"", 7);
    ASSERT_EQ(start, 7u);
    std::string json = b.substr(7, b.size() - 7 - 64);
    auto j = ParseJSON(json);
    ASSERT_FALSE(j.is_discarded()) << json;
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"KeyringController", "MetaMetricsController"}));
    EXPECT_EQ(j["MetaMetricsController"].dump(), R"({"participateInMetaMetrics":false})");
    EXPECT_NE(json.find(R"("vault":"{\"data\":\")"), std::string::npos);
    auto vault = ParseJSON(j["KeyringController"]["vault"].get<std::string>());
    ASSERT_FALSE(vault.is_discarded());
    EXPECT_EQ(Keys(vault), (std::vector<std::string>{"data", "iv", "keyMetadata", "salt"}));
    EXPECT_EQ(vault["data"].get<std::string>().size(), 560u);
    EXPECT_EQ(vault["iv"].get<std::string>().size(), 24u);
    EXPECT_EQ(vault["salt"].get<std::string>().size(), 44u);
    EXPECT_EQ(vault["keyMetadata"].dump(), R"({"algorithm":"PBKDF2","params":{"iterations":600000}})");
  }
  {
    SCOPED_TRACE("wallet app local storage");
    std::string b = genAtomicLog(g);
    ASSERT_EQ(b.size(), 308u);
    EXPECT_EQ(b.substr(7, 28), std::string("_file://\0\x01general_mnemonic\x01\"", 28));
    std::string value = b.substr(35, 240);
    EXPECT_EQ(value.find_first_not_of(std::string(kBase64Set) + "="), std::string::npos);
    EXPECT_EQ(Unbase64(value).size(), 180u);
    EXPECT_EQ(b[275], '"');
  }
  {
    SCOPED_TRACE("passphrase");
    auto j = ParseJSON(genExodusPassphrase(g));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"passphrase"}));
    std::string p = j["passphrase"];
    EXPECT_EQ(p.size(), 64u);
    EXPECT_TRUE(str::IsHex(p));
  }
  {
    SCOPED_TRACE("wallet file");
    auto j = ParseJSON(genElectrumWallet(g));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"addr_history", "keystore", "seed_type", "seed_version", "use_encryption",
                                                  "wallet_type"}));
    EXPECT_EQ(j["addr_history"].dump(), "{}");
    EXPECT_EQ(Keys(j["keystore"]), (std::vector<std::string>{"seed", "type", "xprv", "xpub"}));
    EXPECT_EQ(str::Fields(j["keystore"]["seed"].get<std::string>()).size(), 12u);
    EXPECT_EQ(j["keystore"]["type"], "bip32");
    std::string xprv = j["keystore"]["xprv"], xpub = j["keystore"]["xpub"];
    EXPECT_EQ(xprv.size(), 111u);
    EXPECT_EQ(xpub.size(), 111u);
    EXPECT_TRUE(xprv.starts_with("xprv9s21ZrQH143K"));
    EXPECT_TRUE(xpub.starts_with("xpub661MyMwAqRbc"));
    EXPECT_EQ(xprv.find_first_not_of(kBase58), std::string::npos);
    EXPECT_EQ(j["seed_type"], "segwit");
    EXPECT_EQ(j["seed_version"], 18);
    EXPECT_EQ(j["use_encryption"], false);
    EXPECT_EQ(j["wallet_type"], "standard");
  }
}

TEST(Content, ChatToken) {
  std::string b = genDiscordLdb(Persona());
  std::string head = std::string("_https://discord.com") + '\0' + '\x01' + "token" + '\x01' + '"';
  ASSERT_EQ(b.substr(40, head.size()), head);
  ASSERT_EQ(b.size(), 40 + head.size() + 70 + 1 + 120);
  std::string token = b.substr(40 + head.size(), 70);
  EXPECT_EQ(b[40 + head.size() + 70], '"');
  static const RE2 shape("([A-Za-z0-9+/]{24})\\.[A-Za-z0-9]{6}\\.[A-Za-z0-9_-]{38}");
  std::string id;
  ASSERT_TRUE(RE2::FullMatch(token, shape, &id)) << token;
  std::string account = Unbase64(id);
  EXPECT_EQ(account.size(), 18u);
  EXPECT_TRUE(str::IsDigits(account)) << account;
  EXPECT_NE(account[0], '0');
}

TEST(Content, FtpClientFiles) {
  Gen g = Persona();
  static const RE2 pass(R"re(<Pass encoding="base64">([A-Za-z0-9+/=]+)</Pass>)re");
  std::string site = genSiteManager(g);
  std::string p;
  ASSERT_TRUE(RE2::PartialMatch(site, pass, &p));
  EXPECT_TRUE(IsPassword(Unbase64(p))) << Unbase64(p);
  RE2::Replace(&site, pass, R"(<Pass encoding="base64">*</Pass>)");
  EXPECT_EQ(site,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<FileZilla3 version=\"3.67.1\" platform=\"windows\">\n"
            "\t<Servers>\n"
            "\t\t<Server>\n"
            "\t\t\t<Host>ftp.marsh-studio.com</Host>\n"
            "\t\t\t<Port>21</Port>\n"
            "\t\t\t<Protocol>0</Protocol>\n"
            "\t\t\t<Type>0</Type>\n"
            "\t\t\t<User>jmarsh90</User>\n"
            "\t\t\t<Pass encoding=\"base64\">*</Pass>\n"
            "\t\t\t<Logontype>1</Logontype>\n"
            "\t\t\t<Name>website</Name>\n"
            "\t\t</Server>\n"
            "\t</Servers>\n"
            "</FileZilla3>\n");

  // Markup in a stored persona stays text.
  Gen odd = g;
  odd.User = "a<b&c";
  EXPECT_NE(genSiteManager(odd).find("<User>a&lt;b&amp;c</User>"), std::string::npos);

  for (int i = 0; i < 20; ++i) {
    std::string recent = genRecentServers(g);
    ASSERT_TRUE(RE2::PartialMatch(recent, pass, &p));
    EXPECT_TRUE(IsPassword(Unbase64(p)));
    RE2::Replace(&recent, pass, R"(<Pass encoding="base64">*</Pass>)");
    int a, b, c, d;
    static const RE2 shape(
        "<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?>\n"
        "<FileZilla3 version=\"3.67.1\" platform=\"windows\">\n"
        "\t<RecentServers>\n\t\t<Server>\n"
        "\t\t\t<Host>(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)</Host>\n"
        "\t\t\t<Port>22</Port>\n\t\t\t<Protocol>1</Protocol>\n\t\t\t<User>root</User>\n"
        "\t\t\t<Pass encoding=\"base64\">\\*</Pass>\n"
        "\t\t</Server>\n\t</RecentServers>\n</FileZilla3>\n");
    ASSERT_TRUE(RE2::FullMatch(recent, shape, &a, &b, &c, &d)) << recent;
    EXPECT_TRUE(a >= 45 && a <= 144 && b <= 254 && c <= 254 && d >= 1 && d <= 250) << a << "." << b << "." << c << "." << d;
  }
}

TEST(Content, CloudCredentials) {
  Gen g = Persona();
  std::string creds = genAWSCredentials(g);
  static const RE2 shape("\\[default\\]\r\naws_access_key_id = (AKIA[A-Z2-7]{16})\r\naws_secret_access_key = ([A-Za-z0-9+/]{40})\r\n");
  EXPECT_TRUE(RE2::FullMatch(creds, shape)) << creds;
  EXPECT_EQ(genAWSConfig(g), "[default]\r\nregion = us-east-1\r\noutput = json\r\n");

  g.Canary["aws_keys"] = {{"id", "AKIAEXAMPLEEXAMPLE12"}, {"secret", "s3cr3t/value"}, {"region", "eu-west-2"}};
  EXPECT_EQ(genAWSCredentials(g),
            "[default]\r\naws_access_key_id = AKIAEXAMPLEEXAMPLE12\r\naws_secret_access_key = s3cr3t/value\r\n");
  EXPECT_EQ(genAWSConfig(g), "[default]\r\nregion = eu-west-2\r\noutput = json\r\n");

  // An entry whose values are empty gives the fake keys and the default region.
  g.Canary["aws_keys"] = {{"id", ""}, {"secret", ""}, {"region", ""}};
  EXPECT_TRUE(RE2::FullMatch(genAWSCredentials(g), shape)) << genAWSCredentials(g);
  EXPECT_EQ(genAWSConfig(g), "[default]\r\nregion = us-east-1\r\noutput = json\r\n");
}

TEST(Content, GitCredentialsAndSSHKey) {
  std::string git = genGitCredentials(Persona());
  static const RE2 shape(
      "https://jmarsh90:glpat-[A-Za-z0-9]{20}@gitlab\\.marsh-consulting\\.internal\n"
      "https://deploy:[0-9a-f]{40}@git\\.marsh-consulting\\.internal\n");
  EXPECT_TRUE(RE2::FullMatch(git, shape)) << git;

  std::string key = genSSHKey(Persona());
  ASSERT_TRUE(key.ends_with("\n"));
  auto lines = str::Split(key.substr(0, key.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  std::string b64;
  for (std::size_t i = 1; i <= 32; ++i) {
    EXPECT_EQ(lines[i].size(), i < 32 ? 70u : 50u) << i;
    b64 += lines[i];
  }
  EXPECT_EQ(Unbase64(b64).substr(0, 15), std::string("openssh-key-v1\0", 15));
  EXPECT_EQ(Unbase64(b64).size(), 1665u);
}

TEST(Content, EachCallDrawsAnew) {
  Gen g = Persona();
  std::string (*gens[])(const Gen&) = {
      genPasswordsTxt, genSeedTxt,     genBackupCodes,    genKdbx,          genLocalState,     genFirefoxLogins,
      genMetamaskLog,  genAtomicLog,   genSeco,           genExodusPassphrase, genElectrumWallet, genTDF,
      genDiscordLdb,   genSiteManager, genRecentServers,  genAWSCredentials, genGitCredentials, genSSHKey,
  };
  for (auto gen : gens) EXPECT_NE(gen(g), gen(g));
  EXPECT_EQ(genLevelDBManifest(g), genLevelDBManifest(g));
}

}  // namespace
}  // namespace veq::baits
