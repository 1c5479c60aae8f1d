// The autopsy's report text: which sections, in what order, what each caps and marks, and that no
// stored line reaches the terminal with a control character in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "autopsy/report.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::autopsy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reduces a report to its keys, so one comparison checks both which sections exist and their
// order.
std::vector<std::string> keys(const std::vector<Section>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.Key);
  return out;
}

// Points into the vector it was given. With find(Render(a), ...) that vector is gone at the end of
// the statement, so the tests copy Lines or compare in the same statement. A missing section gives
// null.
const Section* find(const std::vector<Section>& ss, std::string_view key) {
  for (const auto& s : ss)
    if (s.Key == key) return &s;
  return nullptr;
}

// The smallest alert with an autopsy: it renders as "answer" alone, so whatever else a test finds
// comes from the fields it set itself. The last part of the ID, "ab12", is what the hints print.
alerts::Alert withAutopsy() {
  alerts::Alert a;
  a.ID = "20250304-090507-ab12";
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Headline = "It read your Chrome passwords.";
  return a;
}

// Covers both ends: no autopsy gives no sections at all, and a bare headline gives one section
// with one line, since the empty lists are dropped.
TEST(Render, NoAutopsyNoSectionsAndAHeadlineAlone) {
  EXPECT_THAT(Render(alerts::Alert{}), IsEmpty());
  auto a = withAutopsy();
  auto ss = Render(a);
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].Key, "answer");
  EXPECT_THAT(ss[0].Lines, ElementsAre("It read your Chrome passwords."));
}

// Sets about the least each section needs to appear, so the full list of keys shows the fixed
// order.
TEST(Render, SectionsComeInTheirOrder) {
  auto a = withAutopsy();
  auto& au = *a.Autopsy;
  // Enough by itself for the "did" section, through its "Caught on" line.
  a.Time = Time::FromUnix(1741079107);
  a.Process = alerts::Process{.PID = 7, .Image = R"(C:\x\grab.exe)"};
  au.Answer = "read";
  au.Steps = {"Change your passwords"};
  au.Unsure = {"u"};
  au.Leads = {"l"};
  // No sends are stored; the verdict line alone brings the "sent" section.
  au.Sent = "nothing";
  au.Reads = {{.Name = "Chrome", .Path = "p", .How = "h"}};
  // The start time alone brings "watched", without any watched stores.
  au.ProcessStart = Time::FromUnix(1741079000);
  au.OpenFiles = {{"f", 7, ""}};
  // With no staged files, a place that was looked in is enough for the "Nothing new" line.
  au.StagedWhere = {"C:\\Temp"};
  au.Left = {"left"};
  // No addresses are stored, so the note on memory looked through is what makes "addresses"
  // appear.
  au.MemoryScanned = 2048;
  au.Evidence = R"(C:\ProgramData\Tessivar\evidence\x)";
  au.Notes = {"n"};
  EXPECT_THAT(keys(Render(a)), ElementsAre("answer", "steps", "unsure", "leads", "sent", "reads", "watched", "open",
                                           "staged", "left", "addresses", "program", "did", "evidence", "notes"));
  EXPECT_EQ(find(Render(a), "steps")->Title, "Do this now, from another device");
  // Any answer but "read" takes the milder title; the key stays "steps" either way.
  au.Answer = "no-sign";
  EXPECT_EQ(find(Render(a), "steps")->Title, "To be safe");
}

// Only the second step is ticked, which shows that the mark follows the step's text and leaves the
// numbering alone.
TEST(Render, StepsShowTheirTicks) {
  auto a = withAutopsy();
  a.Autopsy->Steps = {"Change passwords", "Sign out"};
  a.SetTick(alerts::StepKey("Sign out"), true);
  EXPECT_THAT(find(Render(a), "steps")->Lines, ElementsAre("1. Change passwords", "2. (done) Sign out"));
}

// The cases go from the barest send to the fullest: no name and no amounts, then a name with one
// connection, then a child process on the local network that sent before any read. The first is
// After with the answer "no-sign" and so must carry no remark about data.
TEST(Render, SendLines) {
  struct {
    alerts::NetSend send;
    std::string answer, want;
  } cases[] = {
      {{.PID = 7, .To = "203.0.113.9:443", .Bytes = 0, .Conns = 0, .After = true}, "no-sign", "203.0.113.9  pid 7"},
      {{.PID = 7, .To = "203.0.113.9:443", .Name = "exfil.example", .Bytes = 2048, .Conns = 1, .After = true},
       "read", "exfil.example (203.0.113.9:443)  about 2 KB, 1 connection  pid 7  - after it opened your data"},
      {{.PID = 8, .Image = "curl.exe", .Via = "started by pid 7", .To = "10.0.0.5:445", .LAN = true, .Bytes = 10,
        .Conns = 3},
       "read", "10.0.0.5  about 10 bytes, 3 connections  pid 8 (curl.exe, started by pid 7)  on your local network  - "
               "before it opened anything of yours"},
  };
  for (const auto& c : cases) {
    auto a = withAutopsy();
    a.Autopsy->Answer = c.answer;
    a.Autopsy->Sends = {c.send};
    auto lines = find(Render(a), "sent")->Lines;
    ASSERT_EQ(lines.size(), 1u);
    // The clock takes eight characters, so 8 + 2 = 10 are cut off and the time itself isn't
    // checked.
    EXPECT_EQ(lines[0].substr(10), c.want);  // after the clock and two blanks
  }
  auto a = withAutopsy();
  a.Autopsy->Sent = "nothing";
  EXPECT_THAT(find(Render(a), "sent")->Lines, ElementsAre(HasSubstr("Nothing left this PC")));
  a.Autopsy->Sent = "cannot-tell";
  a.Autopsy->SentWhy = {"VEQ's network record wasn't running.", "It ended early."};
  EXPECT_THAT(find(Render(a), "sent")->Lines,
              ElementsAre("VEQ can't tell: VEQ's network record wasn't running.", "VEQ can't tell: it ended early."));
  // With no sends listed, a Sent that has no sentence of its own leaves the section empty, so it
  // must be missing, not blank.
  a.Autopsy->Sent = "sent";
  EXPECT_EQ(find(Render(a), "sent"), nullptr);
}

// Four entries give three lines, because the second Chrome equals the first in name, state and
// reason; the start line makes it four again.
TEST(Render, WatchedSkipsRepeatsAndNeedsABaitTimeToNameIt) {
  auto a = withAutopsy();
  auto& au = *a.Autopsy;
  au.ProcessStart = Time::FromUnix(1741079000);
  au.Watched = {{.Name = "Chrome", .Watched = true},
                {.Name = "Chrome", .Watched = true},
                {.Name = "Exodus", .Absent = true},
                {.Name = "Firefox", .Why = "its folder can't be audited"}};
  auto lines = find(Render(a), "watched")->Lines;
  ASSERT_EQ(lines.size(), 4u);
  // Checks only the shape of the time, not its digits.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("It started at [0-9:]{8}\\."));
  EXPECT_EQ(lines[1], "watched   Chrome");
  EXPECT_EQ(lines[2], "not here  Exodus");
  EXPECT_EQ(lines[3], "NOT SEEN  Firefox: its folder can't be audited");
  au.BaitAt = Time::FromUnix(1741079107);
  EXPECT_THAT(find(Render(a), "watched")->Lines[0],
              ::testing::MatchesRegex("It started at [0-9:]{8}; it opened the bait at [0-9:]{8}\\."));
}

// Twenty-five plain entries run into the cap of 20. "Login Data" comes after them and is still
// listed, because it has a remark.
TEST(Render, StagedListsTwentyPlainEntriesAndMarksHiddenNames) {
  auto a = withAutopsy();
  // The literal is split after the escape because a hex escape takes every hex digit that follows,
  // and the "b" would become part of it.
  alerts::Staged s{.Path = "C:\\Temp\\a\xE2\x80\x8B" "b\\x.zip", .Size = 2048, .What = "an archive"};
  for (int i = 0; i < 25; ++i) s.Entries.push_back({.Name = fmt::format("f{}.txt", i)});
  s.Entries.push_back({.Name = "Login Data", .What = "a copy of your Chrome passwords"});
  s.More = 3;
  a.Autopsy->Staged = {s};
  auto lines = find(Render(a), "staged")->Lines;
  // The path, 20 plain entries, the one with a remark, the "more" line and two notes: 25 lines.
  ASSERT_EQ(lines.size(), 1u + 20 + 1 + 1 + 2);
  EXPECT_THAT(lines[0], HasSubstr("  2 KB  C:\\Temp\\\"a\xE2\x80\xB9U+200B\xE2\x80\xBA" "b\"\\x.zip  an archive"));
  EXPECT_EQ(lines[1], "    f0.txt");
  EXPECT_EQ(lines[20], "    f19.txt");
  EXPECT_EQ(lines[21], "    Login Data  - a copy of your Chrome passwords");
  // Five plain entries over the cap plus the three in More.
  EXPECT_EQ(lines[22], "    … and 8 more");
  EXPECT_THAT(lines[23], HasSubstr("marks characters that don't show on screen"));
  EXPECT_THAT(lines[24], HasSubstr("Unless it has one open"));

  auto empty = withAutopsy();
  empty.Autopsy->StagedWhere = {"C:\\Temp"};
  EXPECT_THAT(find(Render(empty), "staged")->Lines,
              ElementsAre("Nothing new in the places stealers usually put what they collect."));
}

// Mixes firm and doubtful addresses so that both caps apply in one list: ten doubtful ones against
// eight shown, five bots against four hints.
TEST(Render, AddressesCapDoubtfulOnesAndHints) {
  auto a = withAutopsy();
  auto& au = *a.Autopsy;
  for (int i = 0; i < 5; ++i)
    au.Addresses.push_back({"telegram-bot", fmt::format("https://api.telegram.org/bot{}:x", i), "memory"});
  au.Addresses.push_back({"discord-webhook", "https://discord.com/api/webhooks/1/x", "file"});
  // A web address seen only in memory, like the ten below, but with a bare IP as its host; it must
  // not be marked or counted as doubtful.
  au.Addresses.push_back({"url", "http://198.51.100.7/up", "memory"});
  for (int i = 0; i < 10; ++i) au.Addresses.push_back({"url", fmt::format("https://site{}.example/", i), "memory"});
  // Any text here will do: it only has to be non-empty for the "more" line to mention the evidence
  // folder.
  au.Evidence = "E";
  a.SetTakedown({.Kind = "discord-webhook", .Value = "https://discord.com/api/webhooks/1/x", .State = "deleted",
                 .Time = Time::FromUnix(1741079107)});
  auto lines = find(Render(a), "addresses")->Lines;
  // 5 bots, the webhook, the IP address, 8 doubtful, the more line, 4 hints.
  ASSERT_EQ(lines.size(), 5u + 1 + 1 + 8 + 1 + 4);
  EXPECT_EQ(lines[0], "Telegram bot     https://api.telegram.org/bot0:x  (seen in its memory)");
  EXPECT_THAT(lines[5], ::testing::StartsWith("Discord webhook  https://discord.com/api/webhooks/1/x  (seen in its file)  "
                                              "[shut down by you, "));
  EXPECT_EQ(lines[6], "web address      http://198.51.100.7/up  (seen in its memory)");
  EXPECT_EQ(lines[7], "web address      https://site0.example/  (seen in its memory), may be from your own data it collected");
  // Index 15 follows 5 bots, 1 webhook, 1 IP address and 8 doubtful ones; 10 - 8 = 2 are hidden.
  EXPECT_THAT(lines[15], ::testing::StartsWith("… and 2 more web addresses found only in its memory"));
  EXPECT_THAT(lines[15], HasSubstr("(all of them are in autopsy.json in the evidence folder)."));
  EXPECT_THAT(lines[16], HasSubstr("veq ioc bot-report ab12 1 writes"));
  // The last line: the fifth bot gets no hint, because the cap is reached after the fourth.
  EXPECT_THAT(lines[19], HasSubstr("veq ioc bot-report ab12 4 writes"));
}

// Plants control characters in the headline, a note and an address, plus a stray byte and a
// direction override, then goes through every line of every section instead of only those it
// filled.
TEST(Render, EveryLineIsSafeForATerminal) {
  auto a = withAutopsy();
  a.Autopsy->Headline = "read \x1b[2J it";
  a.Autopsy->Notes = {"Couldn't open C:\\x\\\x1b]0;pwned\x07: gone", "bad \xff byte"};
  a.Autopsy->Addresses = {{"url", "https://e.example/\x1b[31m", "file"}};
  a.Process = alerts::Process{.PID = 7, .Image = "C:\\x\\a.exe", .CommandLine = "a.exe\t-x \xE2\x80\xAE"};
  for (const auto& s : Render(a)) {
    for (const auto& l : s.Lines) {
      // Read as unsigned char so that bytes of 0x80 and up don't turn negative and count as
      // controls. Tabs are let through because visibleText keeps them.
      for (unsigned char ch : l) EXPECT_FALSE(ch < 0x20 && ch != '\t') << s.Key << ": " << l;
      // The byte 0xFF cannot occur in valid UTF-8, so its absence shows that the bad byte was
      // replaced.
      EXPECT_EQ(l.find('\xff'), std::string::npos) << l;
    }
  }
  EXPECT_EQ(find(Render(a), "answer")->Lines[0], "read \xE2\x80\xB9U+001B\xE2\x80\xBA[2J it");
  // U+202E is made of bytes above 0x20, so the loop would miss it and it needs a check of its own.
  EXPECT_THAT(find(Render(a), "program")->Lines, ::testing::Contains("Command line: a.exe\t-x \xE2\x80\xB9U+202E\xE2\x80\xBA"));
}

TEST(Render, ProgramParentsAndTone) {
  auto a = withAutopsy();
  a.Process = alerts::Process{.PID = 7, .Image = "C:\\x\\a.exe"};
  a.Process->Parents = {{.PID = 3, .Image = "C:\\Windows\\explorer.exe"}};
  EXPECT_THAT(find(Render(a), "program")->Lines, ::testing::Contains("Started by: explorer.exe (pid 3)"));
  // The image is still known here, yet the line must not name it once the parent has ended.
  a.Process->Parents = {{.PID = 3, .Image = "C:\\Windows\\explorer.exe", .Exited = true}};
  EXPECT_THAT(find(Render(a), "program")->Lines,
              ::testing::Contains("Started by: a program that has ended since (pid 3)"));
  // The last two rows show that Sent matters only for "read": a send with "no-sign" stays "good",
  // and "nothing" doesn't lift "cannot-tell" above "warn".
  struct {
    const char *answer, *sent, *tone;
  } tones[] = {{"read", "sent", "bad"}, {"read", "cannot-tell", "bad"}, {"read", "nothing", "warn"},
               {"no-sign", "sent", "good"}, {"cannot-tell", "nothing", "warn"}};
  for (const auto& t : tones) {
    alerts::Autopsy au;
    au.Answer = t.answer;
    au.Sent = t.sent;
    EXPECT_EQ(Tone(au), t.tone) << t.answer << " " << t.sent;
  }
}

}  // namespace
}  // namespace veq::autopsy
