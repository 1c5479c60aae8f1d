// The address scanner on made-up memory: chunk borders, the readers' rules, the address list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "autopsy/autopsy.h"
#include "autopsy/internal.h"
#include "base/utf.h"

namespace veq::autopsy {
namespace {

using detail::reading;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

const std::string kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw0";  // 9 digits, 35 after ":"
// 100 characters in all, 50 of them the token: under the scanner's limit of 68, so it isn't
// shortened.
const std::string kHook = "https://discord.com/api/webhooks/1100220033004400/abcdefghijklmnopqrstuvwxyz0123456789_-ABCDEFGHIJKL";

// A view, not a copy: the string must live as long as the span is used.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One Feed and then Found, which also settles a value that runs up to the very end of the text.
std::map<std::string, std::string> scanWhole(std::string_view s) {
  Scanner sc;
  sc.Feed(s);
  return sc.Found();
}

// Memory with text around it: binary noise, zeros, and the text in the middle.
std::string inMemory(std::string_view text) {
  // Explicit lengths keep the zero bytes; the 10 takes in the literal's closing zero. Two zeros
  // follow the text because a UTF-16LE character needs two bytes, so the text ends there in either
  // width.
  std::string s = std::string("\x01\x02\xff\x00 pad ", 10) + std::string(text) + std::string("\x00\x00\x91 tail", 8);
  return s;
}

TEST(Scanner, FindsEachValueOnceWhateverTheChunkBorder) {
  const std::string url = "https://exfil.example.net/upload?id=7";
  const std::string text = "x " + url + " y " + kToken + " z " + kHook + " w";
  for (bool wide : {false, true}) {
    std::string mem = inMemory(wide ? utf::ToUtf16LE(text) : text);
    // Both ends are included: cut 0 makes the first chunk empty, cut mem.size() the second. The
    // UTF-16LE memory is 402 bytes, less than the 728 the scanner carries, so the first chunk is
    // joined to the second in full.
    for (std::size_t cut = 0; cut <= mem.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << (wide ? "UTF-16LE" : "8-bit") << " cut at " << cut);
      Scanner sc;
      sc.Feed(std::string_view(mem).substr(0, cut));
      sc.Feed(std::string_view(mem).substr(cut));
      EXPECT_THAT(sc.Found(), UnorderedElementsAre(Pair(url, "url"), Pair(kToken, "telegram-bot"),
                                                   Pair(kHook, "discord-webhook")));
    }
  }
}

TEST(Scanner, TinyChunks) {
  const std::string url = "http://203.0.113.9:8080/gate.php";
  for (std::size_t size : {1, 2, 3, 7}) {
    // The UTF-16LE token starts at byte 43, after 10 of padding, 32 of address and a space: an odd
    // offset must not matter.
    std::string mem = inMemory(url + " " + utf::ToUtf16LE(kToken));
    Scanner sc;
    for (std::size_t i = 0; i < mem.size(); i += size) sc.Feed(std::string_view(mem).substr(i, size));
    EXPECT_THAT(sc.Found(), UnorderedElementsAre(Pair(url, "url"), Pair(kToken, "telegram-bot"))) << size;
  }
}

TEST(Scanner, BreakEndsTheTextAndFoundSettlesIt) {
  Scanner sc;
  sc.Feed(std::string_view("..http://a.example.com/x"));
  EXPECT_THAT(sc.Found(), ElementsAre(Pair("http://a.example.com/x", "url")));
  // Found empties edge_ but leaves the tail. Without Break the next Feed would join yz to it and
  // add /xyz as a second value.
  sc.Break();
  sc.Feed(std::string_view("yz more"));  // not the same text: nothing joins
  EXPECT_THAT(sc.Found(), ElementsAre(Pair("http://a.example.com/x", "url")));

  // Without the break the text goes on.
  Scanner joined;
  // No Found in between this time, so /x is still waiting in edge_ and gets replaced; it must not
  // remain beside /xyz.
  joined.Feed(std::string_view("..http://a.example.com/x"));
  joined.Feed(std::string_view("yz more"));
  EXPECT_THAT(joined.Found(), ElementsAre(Pair("http://a.example.com/xyz", "url")));
}

TEST(Scanner, AtMostAHundredValuesOfAKind) {
  std::string text;
  // Hosts h0 to h100 are read in text order, so h99 is the hundredth and h100 is turned away. The
  // token and the webhook still get in because each kind has its own count.
  for (int i = 0; i < 101; ++i) text += "http://h" + std::to_string(i) + ".example.org/ ";
  text += kToken + " " + kHook + " ";
  auto found = scanWhole(text);
  int urls = 0;
  for (const auto& [v, k] : found) urls += k == "url";
  EXPECT_EQ(urls, 100);
  EXPECT_FALSE(found.count("http://h100.example.org/"));
  EXPECT_EQ(found.at(kToken), "telegram-bot");
  EXPECT_EQ(found.at(kHook), "discord-webhook");
}

// The kind is compared just where a value is wanted; in rows with an empty want it has no effect.
struct URLCase {
  const char* name;
  std::string text;
  std::string want;  // "" for no match
  std::string kind = "url";
};

TEST(Readers, WebAddresses) {
  // 24 characters of scheme, host and slash plus 276. narrowURL collects up to 301, one more than
  // urlAt accepts, so that a text of 300 can be told from a longer one.
  const std::string long300 = "http://long.example.com/" + std::string(276, 'a');  // 300 characters
  const URLCase cases[] = {
      {"plain", "http://example.com/a/b", "http://example.com/a/b"},
      {"scheme in capitals", "HTTP://example.com/", ""},
      {"closing parenthesis and full stop", "(see http://example.com/x).", "http://example.com/x"},
      {"bare machine name", "http://intranet/", ""},
      {"underscore in host", "http://bad_host.example.com/", ""},
      {"numeric last label", "http://host.123/", ""},
      {"one-letter last label", "http://host.x/", ""},
      {"IPv4 host", "http://198.51.100.7/p", "http://198.51.100.7/p"},
      {"IPv6 host", "http://[2001:db8::1]:8443/p", "http://[2001:db8::1]:8443/p"},
      {"ignored host", "http://www.w3.org/2000/svg", ""},
      {"ignored host with port", "http://crl3.digicert.com:80/x.crl", ""},
      {"subdomain of an ignored host", "http://evil.www.w3.org/x", "http://evil.www.w3.org/x"},
      {"glued: the first keeps scheme, host and /", "http://a.example.com/xhttp://b.example.com/",
       "http://a.example.com/"},
      {"http inside the first 8 characters", "http://http.example.com/", "http://http.example.com/"},
      {"300 characters", long300, long300},
      {"301 characters", long300 + "a", ""},
      {"webhook id with a letter", "https://discord.com/api/webhooks/12a4/abcdefghijklmnopqrstuvwxyz", "",
       "discord-webhook"},
      {"webhook token of 19", "https://discord.com/api/webhooks/1234/abcdefghijklmnopqrs", "", "discord-webhook"},
      {"webhook token of 80 cut to 68", "https://ptb.discord.com/api/webhooks/99/" + std::string(80, 'k'),
       "https://ptb.discord.com/api/webhooks/99/" + std::string(68, 'k'), "discord-webhook"},
      {"webhook host in capitals", "https://DiscordApp.com/api/webhooks/5/" + std::string(20, 'z') + "?wait=true",
       "https://discordapp.com/api/webhooks/5/" + std::string(20, 'z'), "discord-webhook"},
      {"bot address", "https://api.telegram.org/bot" + kToken + "/sendDocument", kToken, "telegram-bot"},
      {"bad percent escape", "http://example.com/%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool wide : {false, true}) {
      // The leading 0x7F puts the text at offset 1, odd for UTF-16LE. The closing zero, two bytes
      // when wide, ends the text before the buffer does.
      std::string buf = "\x7f" + (wide ? utf::ToUtf16LE(c.text) : c.text) + std::string(wide ? 2 : 1, '\0');
      std::size_t at = 1 + c.text.find("http") * (wide ? 2 : 1);
      reading r = detail::urlAt(bytesOf(buf), at, wide);
      EXPECT_EQ(r.value, c.want) << (wide ? "UTF-16LE" : "8-bit");
      if (!c.want.empty()) {
        EXPECT_EQ(r.kind, c.kind);
      }
    }
  }
}

// urlAt recognises webhooks and bot addresses before it applies the 300-character limit. The first
// text has 367 characters, of which 301 are collected, and the webhook with its 30-character token
// lies within the first 66.
TEST(Readers, LongTextStillGivesWebhooksAndTokens) {
  std::string hook = "https://discord.com/api/webhooks/42/" + std::string(30, 't') + "/" + std::string(300, 'p');
  EXPECT_EQ(detail::urlAt(bytesOf(hook + " "), 0, false).value,
            "https://discord.com/api/webhooks/42/" + std::string(30, 't'));
  std::string bot = "https://api.telegram.org/bot" + kToken + "/" + std::string(300, 'p');
  EXPECT_EQ(detail::urlAt(bytesOf(bot + " "), 0, false).value, kToken);
}

TEST(Readers, BotTokens) {
  const std::string secret = kToken.substr(kToken.find(':') + 1);
  // tokenAt takes up to 11 digits and 40 characters, more than a token may have. So 11 digits are
  // refused as too long and not read as their last 10, and a secret of 36 isn't cut to a valid 35.
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {kToken, true},
      {"1234567:" + secret, false},                 // 7 digits
      {"12345678901:" + secret, false},             // 11 digits
      {"12345678:" + secret, true},                 // 8 digits
      {"1234567890:" + secret, true},               // 10 digits
      {"123456789:" + secret.substr(0, 34), false},  // 34 after ":"
      {"123456789:" + secret + "x", false},          // 36 after ":"
      {"123456789:AB" + secret.substr(2), false},    // not "AA"
      {"123456789" + secret, false},                 // no ":"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::botToken(c.text), c.ok) << c.text;
    // The reader stands on the ":" and walks back over the digits.
    std::string buf = "x" + c.text + " ";
    auto colon = buf.find(':');
    // The scanner calls tokenAt where it has found :AA, so rows without that needle are left to
    // botToken.
    if (colon == std::string::npos || buf.substr(colon + 1, 2) != "AA") continue;
    EXPECT_EQ(!detail::tokenAt(bytesOf(buf), colon, false).value.empty(), c.ok) << c.text;
  }
}

TEST(Readers, Hosts) {
  // The IPv6 address has no dot; it passes because IP literals are accepted before the label
  // rules.
  for (std::string_view h : {"example.com", "a-b.example.co", "10.0.0.1", "2001:db8::1", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(detail::plausibleHost(h)) << h;
  }
  // Refused, in turn, for no dot, an underscore, a last label under two characters (twice), an
  // empty label, a zone suffix and an empty last label.
  for (std::string_view h : {"localhost", "a_b.example.com", "example.1", "example.c", "example..com",
                             "fe80::1%eth0", "a."})
    EXPECT_FALSE(detail::plausibleHost(h)) << h;
  // Pins the size of the ignored list, so adding or removing a host there means changing this
  // number too.
  EXPECT_EQ(detail::ignoredHostCount(), 38u);
}

TEST(Addresses, MergesDropsFragmentsAndSorts) {
  const std::string shortHook = "https://discord.com/api/webhooks/1/abcdefghijklmnopqrst";
  const std::string longHook = shortHook + "uvw";
  const std::string otherHook = "https://discord.com/api/webhooks/2/" + std::string(25, 'q');
  // Three kinds of fragment go. xnext continues /x with a letter, so it counts as glued. The
  // address ending in :80 stops inside the port of the one with :8080, so it is a cut copy and the
  // longer one stays. shortHook is a start of longHook and gives way to it.
  std::map<std::string, std::string> memory = {
      {"https://both.example.com/", "url"},
      {"https://mem.example.com/", "url"},
      {"https://glue.example.com/xnext", "url"},  // a glued read of glue.example.com/x
      {"https://glue.example.com/x", "url"},
      // A 32-byte copy of the start of a longer address: the copy goes, the address stays.
      {"https://exfil-346bc7352600.examp", "url"},
      {"https://exfil-346bc7352600.example.net/upload", "url"},
      {"https://port.example.com:80", "url"},
      {"https://port.example.com:8080/p", "url"},
      {shortHook, "discord-webhook"},
      {longHook, "discord-webhook"},
      {kToken, "telegram-bot"},
  };
  std::map<std::string, std::string> file = {
      {"https://both.example.com/", "url"},
      {"https://file.example.com/", "url"},
      {otherHook, "discord-webhook"},
  };
  auto got = Addresses(memory, file);
  std::vector<std::string> lines;
  for (const auto& a : got) lines.push_back(a.Kind + " " + a.Where + " " + a.Value);
  // Webhooks sort longest first, 60 characters before 58, then the token, then the web addresses.
  // Among those, the ones the file holds come before those from memory alone, and within each
  // group the value decides.
  EXPECT_THAT(lines, ElementsAre("discord-webhook file " + otherHook, "discord-webhook memory " + longHook,
                                 "telegram-bot memory " + kToken, "url memory+file https://both.example.com/",
                                 "url file https://file.example.com/",
                                 "url memory https://exfil-346bc7352600.example.net/upload",
                                 "url memory https://glue.example.com/x", "url memory https://mem.example.com/",
                                 "url memory https://port.example.com:8080/p"));
}

// For a web address the place decides: one from the file passes, one seen in memory alone needs an
// IP address as its host. An unknown kind is refused even from the file.
TEST(Shareable, Cases) {
  struct {
    std::string kind, value, where;
    bool ok;
  } cases[] = {
      {"connection", "203.0.113.1:443", "connection", true},
      {"telegram-bot", kToken, "memory", true},
      {"discord-webhook", kHook, "memory", true},
      {"url", "https://x.example.com/", "file", true},
      {"url", "https://x.example.com/", "memory+file", true},
      {"url", "https://x.example.com/", "memory", false},
      {"url", "http://203.0.113.5:8080/p", "memory", true},
      {"url", "http://[2001:db8::5]/p", "memory", true},
      {"other", "x", "file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Shareable(c.kind, c.value, c.where), c.ok) << c.kind << " " << c.value;
}

TEST(Scanner, NothingInNoise) {
  std::string noise;
  // Each byte is 17 less than the one before, modulo 256, so all byte values turn up but no needle
  // can form.
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919) & 0xff));
  // Needles with too little around them: no host, no digits before the colon, no scheme separator,
  // a host without a dot.
  noise += "http:// :AA http http://x :AAAA";
  EXPECT_THAT(scanWhole(noise), IsEmpty());
}

}  // namespace
}  // namespace veq::autopsy
