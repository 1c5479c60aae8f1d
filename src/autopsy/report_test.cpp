// What the person reads and shares: hidden characters spelt out, home folders hidden, the shared
// record's exact bytes.
#include <gtest/gtest.h>

#include "autopsy/report.h"

namespace veq::autopsy {
namespace {

// Only the part that needs it is quoted, and separators come back exactly as given, doubled or
// mixed ones included. A blank inside a name is ordinary; at its start or end it can't be seen, so
// the part is quoted without any code being spelt out.
TEST(Visible, PathPartsWithHiddenCharactersAreQuotedAndSpelt) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\Users\Ann\x.exe)", R"(C:\Users\Ann\x.exe)"},
      {"C:\\Temp\\a\xE2\x80\x8B" "b\\x.zip", "C:\\Temp\\\"a\xE2\x80\xB9U+200B\xE2\x80\xBA" "b\"\\x.zip"},
      {"C:\\Temp\\ lead\\x", "C:\\Temp\\\" lead\"\\x"},
      {"C:\\Temp\\trail \\x", "C:\\Temp\\\"trail \"\\x"},
      {"C:\\Temp\\mid dle\\x", "C:\\Temp\\mid dle\\x"},
      {"//srv\\\\share/a\x1b[31m", "//srv\\\\share/\"a\xE2\x80\xB9U+001B\xE2\x80\xBA[31m\""},
      {"C:\\a\\\xE2\x80\xAEgpj.exe", "C:\\a\\\"\xE2\x80\xB9U+202E\xE2\x80\xBAgpj.exe\""},
      // Not UTF-8 but nothing hidden: kept byte for byte; with a hidden one: U+FFFD.
      {"C:\\\xff\\x", "C:\\\xff\\x"},
      {"C:\\\xff\t", "C:\\\"\xEF\xBF\xBD\xE2\x80\xB9U+0009\xE2\x80\xBA\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visible(c.in), c.want) << c.in;
}

// Line breaks are spelt out too, since one inside a stored text could otherwise fake a line of the
// report. Tabs are the one control that stays, unlike in a path, where U+0009 is spelt out.
TEST(Visible, TextKeepsTabsAndNeverPassesAControl) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb", "a\tb"},
      {"run \xE2\x80\xAE" "exe", "run \xE2\x80\xB9U+202E\xE2\x80\xBA" "exe"},
      {"\x1b]0;title\x07", "\xE2\x80\xB9U+001B\xE2\x80\xBA]0;title\xE2\x80\xB9U+0007\xE2\x80\xBA"},
      {"line\nbreak\r", "line\xE2\x80\xB9U+000A\xE2\x80\xBA" "break\xE2\x80\xB9U+000D\xE2\x80\xBA"},
      // A lone C1 byte is no UTF-8; a terminal could still take it for a control.
      {"a\x9b" "31m", "a\xEF\xBF\xBD" "31m"},
      {"nbsp\xC2\xA0here", "nbsp\xE2\x80\xB9U+00A0\xE2\x80\xBAhere"},
      {"\xE3\x85\xA4", "\xE2\x80\xB9U+3164\xE2\x80\xBA"},
      {"tag \xF3\xA0\x80\x81", "tag \xE2\x80\xB9U+E0001\xE2\x80\xBA"},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleText(c.in), c.want) << c.in;
}

// Calls the predicate directly, so a wrong range shows up here by its code point rather than as a
// garbled string in the tests above.
TEST(Visible, HiddenRunes) {
  // Goes beyond controls and spaces: U+115F and U+FFA0 are Hangul fillers and U+2800 is the empty
  // Braille pattern, which look blank on screen though they are not white space.
  for (char32_t r : {0x00u, 0x09u, 0x1Fu, 0x7Fu, 0x85u, 0x9Fu, 0xA0u, 0xADu, 0x61Cu, 0x115Fu, 0x1680u, 0x200Bu,
                     0x2028u, 0x202Fu, 0x2066u, 0x2800u, 0x3000u, 0xFEFFu, 0xFFA0u, 0x13430u, 0xE007Fu})
    EXPECT_TRUE(hiddenRune(r)) << std::hex << static_cast<unsigned>(r);
  // The sum 0x200A + 0x10 is U+201A, a low quotation mark: visible, though it lies between the
  // hidden U+200B and U+2028. The plain blank U+0020 must also count as visible.
  for (char32_t r : {0x20u, 0x41u, 0xE9u, 0x200Au + 0x10u, 0x4E2Du, 0xFFFDu, 0x1F600u})
    EXPECT_FALSE(hiddenRune(r)) << std::hex << static_cast<unsigned>(r);
}

// Two rules are covered: the given home folder in any letter case, and any profile folder when
// home is empty or another person's. A folder whose name merely begins with the home folder's name
// must be replaced whole, not cut in the middle. The match holds only at the start of the path, so
// the one under D:\old stays as it is.
TEST(IOC, RedactHome) {
  struct {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {R"(C:\Users\Ann\AppData\Local\x.exe)", R"(C:\Users\Ann)", R"(~\AppData\Local\x.exe)"},
      {R"(C:\Users\Ann\AppData\Local\x.exe)", "", R"(~\AppData\Local\x.exe)"},
      {R"(c:\users\ann\AppData\x.exe)", R"(C:\Users\Ann)", R"(~\AppData\x.exe)"},
      {R"(C:\Users\Bob\x.exe)", R"(C:\Users\Ann)", R"(~\x.exe)"},
      {R"(C:\Users\Ann)", R"(C:\Users\Ann)", R"(~\)"},
      {R"(C:\ProgramData\x.exe)", R"(C:\Users\Ann)", R"(C:\ProgramData\x.exe)"},
      {"/home/ann/bin/x", "", "~/bin/x"},
      {R"(C:\Users\Annex\x.exe)", R"(C:\Users\Ann)", R"(~\x.exe)"},
      {"/USERS/Ann/x", "", "~/x"},
      {"C:\\Users\\\xff\xfe\\x.exe", "", R"(~\x.exe)"},  // a name that isn't UTF-8
      {R"(D:\old\C:\Users\Ann\x.exe)", "", R"(D:\old\C:\Users\Ann\x.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactHome(c.path, c.home), c.want) << c.path << " / " << c.home;
  // A name as long as a path can be (the matcher must not recurse per character).
  EXPECT_EQ(redactHome("C:\\Users\\" + std::string(40'000, 'a') + "\\x.exe", ""), "~\\x.exe");
}

// An alert without an autopsy, which the tests below change as they need. The file name holds <, >
// and & to exercise the JSON escaping, and the image lies under a profile folder to exercise the
// redaction.
alerts::Alert sample() {
  alerts::Alert a;
  a.ID = "20250304-090507-ab12";
  // Given with an offset on purpose: 09:05:07 at +01:00 must come out as 08:05:07Z.
  a.Time = *ParseRFC3339("2025-03-04T09:05:07+01:00");
  a.Kind = "read";
  alerts::Process p;
  p.PID = 4242;
  p.Image = R"(C:\Users\Ann\AppData\Local\Temp\grab<1>&.exe)";
  p.SHA256 = "ab12";
  // Signed is set but Valid is not, so the record says "signed": false while it still gives the
  // signer's name.
  p.Signature.Signed = true;
  p.Signature.Signer = "Fake Corp";
  // Two connections with a remote end, one of them on the same machine, and a listener without
  // one. Only the first two can say where something was sent.
  p.Connections = {{4242, "tcp", "10.0.0.2:5000", "203.0.113.9:443", "ESTABLISHED"},
                   {4242, "tcp", "127.0.0.1:5001", "127.0.0.1:9222", "ESTABLISHED"},
                   {4242, "tcp", "0.0.0.0:7000", "", "LISTEN"}};
  a.Process = p;
  return a;
}

// A fixed stamp keeps the expected bytes the same on every run. Its .250 seconds are written as
// .25, without the closing zero.
const Time kNow = *ParseRFC3339("2025-03-05T10:00:00.250Z");

// Compares whole bytes, so the order of fields, the indent, the escapes and the final newline are
// all pinned. Any change to the format fails here, even one that parses the same.
TEST(IOC, GoldenBytesWithoutAnAutopsyListEveryConnection) {
  auto out = MarshalIOC(MakeIOC(sample(), R"(C:\Users\Ann)", kNow));
  ASSERT_TRUE(out);
  // Empty fields are left out rather than written as blanks: there is no payload, wallet or pool.
  // The alert's kind "read" is written as "stealer".
  EXPECT_EQ(*out, R"({
  "format": "veq-ioc/1",
  "generated": "2025-03-05T10:00:00.25Z",
  "detected": "2025-03-04T08:05:07Z",
  "kind": "stealer",
  "file": {
    "sha256": "ab12",
    "name": "grab\u003c1\u003e\u0026.exe",
    "path": "~\\AppData\\Local\\Temp\\grab\u003c1\u003e\u0026.exe",
    "signed": false,
    "signer": "Fake Corp",
    "virustotal": "https://www.virustotal.com/gui/file/ab12"
  },
  "sendingTo": [
    {
      "kind": "connection",
      "value": "203.0.113.9:443",
      "seenIn": "connection"
    },
    {
      "kind": "connection",
      "value": "127.0.0.1:9222",
      "seenIn": "connection"
    }
  ],
  "note": "Written by Vequell for you to share if you choose. It holds the program's fingerprint and where it was sending, and nothing of yours: no file contents, no memory, no user name, no addresses that could be your own data. VEQ never uploads it."
}
)");
}

// With an autopsy the addresses come from it and not from the process, so the local connection to
// port 9222 that sample() holds is gone from the record.
TEST(IOC, GoldenBytesWithAnAutopsyListOnlyWhatIsShareable) {
  auto a = sample();
  a.Kind = "clipper";
  // Without a fingerprint the file keeps its name and path but loses both "sha256" and the lookup
  // link built from it.
  a.Process->SHA256.clear();
  a.Process->Image = R"(C:\ProgramData\x.exe)";
  a.Process->Hosted = alerts::Hosted{};
  a.Process->Hosted->Kind = "script";
  a.Process->Hosted->Path = R"(C:\Users\Ann\Downloads\run.js)";
  a.Process->Hosted->SHA256 = "cd34";
  alerts::Autopsy au;
  au.AttackerWallet = "bc1qattacker";
  // The second address was seen only in memory and could be the person's own browsing, so it is
  // left out. The third was also in the file, and the fourth has a bare IP as its host; both are
  // kept.
  au.Addresses = {{"telegram-bot", "https://api.telegram.org/bot1:x", "memory"},
                  {"url", "https://mybank.example/login", "memory"},
                  {"url", "https://c2.example/up", "memory+file"},
                  {"url", "http://198.51.100.7/up", "memory"},
                  {"connection", "203.0.113.9:443", "connection"}};
  a.Autopsy = au;
  // Home is passed empty, and the script's path still loses its profile folder.
  auto out = MarshalIOC(MakeIOC(a, "", kNow));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({
  "format": "veq-ioc/1",
  "generated": "2025-03-05T10:00:00.25Z",
  "detected": "2025-03-04T08:05:07Z",
  "kind": "clipper",
  "file": {
    "name": "x.exe",
    "path": "C:\\ProgramData\\x.exe",
    "signed": false,
    "signer": "Fake Corp"
  },
  "payload": {
    "sha256": "cd34",
    "name": "run.js",
    "path": "~\\Downloads\\run.js",
    "signed": false,
    "virustotal": "https://www.virustotal.com/gui/file/cd34"
  },
  "sendingTo": [
    {
      "kind": "telegram-bot",
      "value": "https://api.telegram.org/bot1:x",
      "seenIn": "memory"
    },
    {
      "kind": "url",
      "value": "https://c2.example/up",
      "seenIn": "memory+file"
    },
    {
      "kind": "url",
      "value": "http://198.51.100.7/up",
      "seenIn": "memory"
    },
    {
      "kind": "connection",
      "value": "203.0.113.9:443",
      "seenIn": "connection"
    }
  ],
  "attackerWallet": "bc1qattacker",
  "note": "Written by Vequell for you to share if you choose. It holds the program's fingerprint and where it was sending, and nothing of yours: no file contents, no memory, no user name, no addresses that could be your own data. VEQ never uploads it."
}
)");
}

TEST(IOC, KindsPoolAndPayloadsLeftOut) {
  alerts::Alert m;
  m.Kind = "miner";
  // The first pool bait has no value, so the pool must come from the second.
  m.Baits = {{"p1", "pool", "", "mine", {}}, {"p2", "pool", "stratum+tcp://pool.example:3333", "mine", {}}};
  auto ioc = MakeIOC(m, "", kNow);
  EXPECT_EQ(ioc.Kind, "miner");
  EXPECT_EQ(ioc.Pool, "stratum+tcp://pool.example:3333");
  // No process, so there is no file to describe.
  EXPECT_FALSE(ioc.File);
  alerts::Alert d;
  d.Kind = "defender";
  EXPECT_EQ(MakeIOC(d, "", kNow).Kind, "defender-blinder");

  // Starts from a hosted script that qualifies as a payload, lets the caller change it, and tells
  // whether a payload was still written.
  auto withHosted = [](auto change) {
    auto a = sample();
    alerts::Hosted h;
    h.Kind = "script";
    h.Path = R"(C:\x\run.js)";
    h.SHA256 = "ef";
    change(h);
    a.Process->Hosted = h;
    return MakeIOC(a, "", kNow).Payload.has_value();
  };
  // The unchanged script must give a payload; without this check the refusals below could pass for
  // some other reason.
  EXPECT_TRUE(withHosted([](alerts::Hosted&) {}));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Kind = "url"; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Kind = "code"; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Missing = true; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Remote = true; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Bait = "b1"; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Unchecked = true; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.Skip = "too big"; }));
  EXPECT_FALSE(withHosted([](alerts::Hosted& h) { h.SHA256.clear(); }));
  // Signed only with a valid signature, and then its signer.
  auto a = sample();
  alerts::Hosted h;
  h.Kind = "dll";
  h.Path = R"(C:\x\a.dll)";
  h.SHA256 = "ef";
  // Created first because the two lines after it write through it. Valid is the only flag set, the
  // reverse of sample(), and it is enough for the payload to count as signed.
  h.Signature = provenance::Result{};
  h.Signature->Valid = true;
  h.Signature->Signer = "Good Co";
  a.Process->Hosted = h;
  auto p = MakeIOC(a, "", kNow).Payload;
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Signed);
  EXPECT_EQ(p->Signer, "Good Co");
}

}  // namespace
}  // namespace veq::autopsy
