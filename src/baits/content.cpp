#include "baits/content.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "baits/random.h"
#include "base/strings.h"
#include "base/timex.h"
#include "base/utf.h"

namespace veq::baits {
namespace {

// A JSON string literal (quotes and escapes); invalid UTF-8 is replaced, never fatal.
std::string J(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CRLF(std::string_view s) { return str::ReplaceAll(s, "\n", "\r\n"); }

std::string Lower(std::string_view s) { return str::ToLower(s); }

// The first character of a name, all of its bytes: a stored persona may hold letters beyond ASCII.
std::string FirstLetter(const std::string& s) {
  return s.empty() ? std::string() : s.substr(0, utf::DecodeRune(s, 0).size);
}

const std::string* CanaryValue(const Gen& g, const char* kind, const char* key) {
  auto k = g.Canary.find(kind);
  if (k == g.Canary.end()) return nullptr;
  // An empty value counts as none: a bait line with an empty link, key or region is no use.
  auto v = k->second.find(key);
  return v == k->second.end() || v->second.empty() ? nullptr : &v->second;
}


std::string LE32(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
  return b;
}

std::string FileZillaXml(std::string_view body) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FileZilla3 version=\"3.67.1\" platform=\"windows\">\n{}"
                     "</FileZilla3>\n",
                     body);
}

}  // namespace

std::string genPasswordsTxt(const Gen& g) {
  std::string t = "# keep this private!!\n\n";
  const std::pair<const char*, std::string> rows[] = {
      {"email", g.Email},
      {"bank", g.User},
      {"amazon", g.Email},
      {"paypal", g.Email},
      {"router admin", "admin"},
      {"work vpn", Lower(FirstLetter(g.First) + g.Last)},
      {"steam", g.User + "_gg"},
  };
  for (const auto& [label, account] : rows) t += fmt::format("{:<14} {:<36} / {}\n", label, account, g.password());
  if (const std::string* url = CanaryValue(g, "web", "url")) t += fmt::format("\npassword manager backup: {}\n", *url);
  t += "\ncrypto wallet seed is in the other file\n";
  return CRLF(t);
}

std::string genSeedTxt(const Gen& g) {
  auto w = g.seed(12);
  auto line = [&](std::size_t from) { return fmt::format("{} {} {} {}", w[from], w[from + 1], w[from + 2], w[from + 3]); };
  return fmt::format("MetaMask recovery phrase - DO NOT LOSE\r\n\r\n{}\r\n{}\r\n{}\r\n\r\nwallet address: 0x{}\r\n", line(0),
                     line(4), line(8), Hex(randBytes(20)));
}

std::string genBackupCodes(const Gen& g) {
  std::string t = fmt::format("BACKUP VERIFICATION CODES\r\n{}\r\n\r\n", g.Email);
  for (int i = 1; i <= 10; ++i) {
    auto a = rint(10000);
    auto b = rint(10000);
    t += fmt::format("{}. {:04d} {:04d}\r\n", i, a, b);
  }
  t += "\r\n(Each code can be used once)\r\n";
  return t;
}

std::string genKdbx(const Gen&) {
  // The KDBX signatures and file version 4.1; the rest carries no structure.
  std::string t = LE32(0x9AA2D903) + LE32(0xB54BFB67) + LE32(0x00040001);
  t += randBytes(static_cast<std::size_t>(3000 + rint(4000)));
  return t;
}

std::string genLocalState(const Gen& g) {
  auto activeTime = Now().Unix() - 2 * 24 * 3600;
  std::string key = Base64("DPAPI" + randBytes(226));
  return fmt::format(
      R"({{"browser":{{"enabled_labs_experiments":[],"last_redirect_origin":""}},"os_crypt":{{"audit_enabled":true,"encrypted_key":{}}},"profile":{{"info_cache":{{"Default":{{"active_time":{}.0,"name":{},"user_name":{}}}}},"last_used":"Default"}}}})",
      J(key), activeTime, J(g.First), J(g.Email));
}

std::string genPreferences(const Gen& g) {
  return fmt::format(R"({{"account_info":[{{"email":{},"full_name":{}}}],"profile":{{"name":{}}}}})", J(g.Email),
                     J(g.First + " " + g.Last), J(g.First));
}

std::string genFirefoxLogins(const Gen&) {
  // DER-encoded values as Firefox writes them begin with these four bytes.
  auto enc = [] { return J(Base64(std::string("\x30\x7A\x04\x10", 4) + randBytes(118))); };
  std::string first = enc(), second = enc(), third = enc(), fourth = enc();
  return fmt::format(
      R"({{"nextId":3,"logins":[{{"id":1,"hostname":"https://accounts.google.com","encryptedUsername":{},"encryptedPassword":{},"encType":1,"timesUsed":14}},{{"id":2,"hostname":"https://www.paypal.com","encryptedUsername":{},"encryptedPassword":{},"encType":1,"timesUsed":3}}],"version":3}})",
      first, second, third, fourth);
}

std::string genMetamaskLog(const Gen&) {
  std::string vault = fmt::format(
      R"({{"data":{},"iv":{},"keyMetadata":{{"algorithm":"PBKDF2","params":{{"iterations":600000}}}},"salt":{}}})",
      J(Base64(randBytes(420))), J(Base64(randBytes(16))), J(Base64(randBytes(32))));
  std::string t = randBytes(7);
  t += fmt::format(R"({{"KeyringController":{{"vault":{}}},"MetaMetricsController":{{"participateInMetaMetrics":false}}}})",
                   J(vault));
  t += randBytes(64);
  return t;
}

std::string genLevelDBManifest(const Gen&) {
  static constexpr unsigned char kHead[] = {0x56, 0x8A, 0x2E, 0x1B, 0x1C, 0x00, 0x01, 0x01, 0x1A};
  return std::string(reinterpret_cast<const char*>(kHead), sizeof kHead) + "leveldb.BytewiseComparator";
}

std::string genAtomicLog(const Gen&) {
  std::string t = randBytes(7);
  t += std::string("_file://") + '\0' + '\x01' + "general_mnemonic" + '\x01' + '"';
  t += Base64(randBytes(180));
  t += '"';
  t += randBytes(32);
  return t;
}

std::string genSeco(const Gen&) {
  return std::string("SECO\0\0\0\0", 8) + randBytes(static_cast<std::size_t>(900 + rint(600)));
}

std::string genExodusPassphrase(const Gen&) { return fmt::format(R"({{"passphrase":"{}"}})", Hex(randBytes(32))); }

std::string genElectrumWallet(const Gen& g) {
  std::string seed = str::Join(g.seed(12), " ");
  // The Base58 prefixes of BIP-32 mainnet master extended keys.
  std::string xprv = "xprv9s21ZrQH143K" + randAlnum(95, kBase58);
  std::string xpub = "xpub661MyMwAqRbc" + randAlnum(95, kBase58);
  return fmt::format(
      R"({{"addr_history":{{}},"keystore":{{"seed":{},"type":"bip32","xprv":"{}","xpub":"{}"}},"seed_type":"segwit","seed_version":18,"use_encryption":false,"wallet_type":"standard"}})",
      J(seed), xprv, xpub);
}

std::string genTDF(const Gen&) {
  return "TDF$" + LE32(4152458) + randBytes(static_cast<std::size_t>(300 + rint(500)));
}

std::string genDiscordLdb(const Gen&) {
  std::string account = std::to_string(100000000000000000LL + rint(899999999999999999LL));
  std::string token = Base64Raw(account) + "." + randAlnum(6, kAlphanumeric) + "." + randAlnum(38, kURLSafe);
  std::string t = randBytes(40);
  t += std::string("_https://discord.com") + '\0' + '\x01' + "token" + '\x01' + '"';
  t += token;
  t += '"';
  t += randBytes(120);
  return t;
}

std::string genSiteManager(const Gen& g) {
  std::string body = fmt::format(
      "\t<Servers>\n\t\t<Server>\n"
      "\t\t\t<Host>ftp.{}-studio.com</Host>\n"
      "\t\t\t<Port>21</Port>\n"
      "\t\t\t<Protocol>0</Protocol>\n"
      "\t\t\t<Type>0</Type>\n"
      "\t\t\t<User>{}</User>\n"
      "\t\t\t<Pass encoding=\"base64\">{}</Pass>\n"
      "\t\t\t<Logontype>1</Logontype>\n"
      "\t\t\t<Name>website</Name>\n"
      "\t\t</Server>\n\t</Servers>\n",
      str::XmlEscape(Lower(g.Last)), str::XmlEscape(g.User), Base64(g.password()));
  return FileZillaXml(body);
}

std::string genRecentServers(const Gen& g) {
  auto a = 45 + rint(100);
  auto b = rint(255);
  auto c = rint(255);
  auto d = 1 + rint(250);
  std::string body = fmt::format(
      "\t<RecentServers>\n\t\t<Server>\n"
      "\t\t\t<Host>{}.{}.{}.{}</Host>\n"
      "\t\t\t<Port>22</Port>\n"
      "\t\t\t<Protocol>1</Protocol>\n"
      "\t\t\t<User>root</User>\n"
      "\t\t\t<Pass encoding=\"base64\">{}</Pass>\n"
      "\t\t</Server>\n\t</RecentServers>\n",
      a, b, c, d, Base64(g.password()));
  return FileZillaXml(body);
}

std::string genAWSCredentials(const Gen& g) {
  std::string id, secret;
  if (const std::string* canaryID = CanaryValue(g, "aws_keys", "id")) {
    id = *canaryID;
    const std::string* s = CanaryValue(g, "aws_keys", "secret");
    secret = s ? *s : std::string();
  } else {
    id = "AKIA" + randAlnum(16, kBase32Capitals);
    secret = randAlnum(40, kBase64Set);
  }
  return fmt::format("[default]\r\naws_access_key_id = {}\r\naws_secret_access_key = {}\r\n", id, secret);
}

std::string genAWSConfig(const Gen& g) {
  const std::string* region = CanaryValue(g, "aws_keys", "region");
  return fmt::format("[default]\r\nregion = {}\r\noutput = json\r\n", region ? *region : std::string("us-east-1"));
}

std::string genGitCredentials(const Gen& g) {
  std::string company = Lower(g.Last) + "-consulting";
  return fmt::format("https://{}:glpat-{}@gitlab.{}.internal\nhttps://deploy:{}@git.{}.internal\n", g.User,
                     randAlnum(20, kAlphanumeric), company, Hex(randBytes(20)), company);
}

std::string genSSHKey(const Gen&) {
  std::string b64 = Base64(std::string("openssh-key-v1\0", 15) + randBytes(1650));
  std::string t = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    t += b64.substr(i, 70);
    t += '\n';
  }
  t += "-----END OPENSSH PRIVATE KEY-----\n";
  return t;
}

}  // namespace veq::baits
