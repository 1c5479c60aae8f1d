// The alert list and one alert in full, drawn without colours (the filter test draws with them),
// in UTC so the clock columns are fixed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "ui/alertview.h"
#include "ui/style.h"
#include "ui/text.h"

namespace veq::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp runs before each test of the fixture, so the test that switches to true colour cannot
// leave colours behind for the ones after it.
class AlertView : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library may keep the zone it read earlier, so the changed TZ is read again here,
    // before anything formats a time.
    tzset();
    SetProfile({ColorDepth::kNone, true});
  }
};

// The common starting alert: open, critical, one bait, and a process of which only PID and image
// are filled in, so a test adds just the part it is about. The default id ends in "ab12", which
// the expected rows and hints rely on. The bait's time is 250 ms after the alert's, which the
// detail shows as 12:00:00.250.
alerts::Alert alertOf(std::string image, std::string id = "20250304-120000-ab12") {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Time = Time::FromUnix(1741089600);  // Tue Mar 4 2025 12:00:00 UTC
  a.Kind = "read";
  a.Tier = "critical";
  a.Title = "Something read your saved passwords";
  a.Status = "open";
  a.Baits = {{.ID = "b1", .Name = "Chrome passwords", .Path = R"(C:\Users\ann\AppData\Local\Login Data)",
              .Access = "read", .Time = Time::FromUnix(1741089600, 250'000'000)}};
  a.Process = alerts::Process{.PID = 4242, .Image = std::move(image)};
  return a;
}

// AlertTable puts no break after its last row, so the number of pieces equals the number of rows:
// the header, the alert and, where there is one, its second line.
std::vector<std::string> lines(const std::string& s) { return SplitLines(s); }

// An empty remote stands for a socket with no other end and gets a wildcard local address; with a
// remote the local side is an ordinary client port.
procinfo::Conn conn(std::string proto, std::string remote, std::string state = "") {
  procinfo::Conn c;
  c.Proto = std::move(proto);
  c.Remote = std::move(remote);
  c.State = std::move(state);
  c.Local = c.Remote.empty() ? "0.0.0.0:80" : "10.0.0.2:50000";
  return c;
}

// An empty image or signer is a case of its own: the detail then leaves out that part of the
// parent's line.
procinfo::Parent parent(std::uint32_t pid, std::string image, bool exited, std::string signer) {
  procinfo::Parent p;
  p.PID = pid;
  p.Image = std::move(image);
  p.Exited = exited;
  p.Signer = std::move(signer);
  return p;
}

// A finished autopsy.
alerts::Autopsy autopsy(std::string answer, std::string headline, std::vector<std::string> steps) {
  alerts::Autopsy au;
  // The finish time lies 400 seconds after the alert's own time in alertOf.
  au.Finished = Time::FromUnix(1741090000);
  au.Answer = std::move(answer);
  au.Headline = std::move(headline);
  au.Steps = std::move(steps);
  return au;
}

// Two columns of margin, 12 for the time, 12 for the severity, 4 for the id and four gaps of 2
// make 38. Program and bait columns share the rest: 38 + 8 + 34 = 80, and 38 + 22 + 40 = 100. A
// change to one width in a case must be balanced by the other.
TEST_F(AlertView, TableColumnsFollowTheProgramNamesAndTheWidth) {
  struct Case {
    const char* name;
    std::string image;
    int width;
    int program, what;  // column widths
  } cases[] = {
      {"short names keep 8", R"(C:\a\x.exe)", 80, 8, 34},
      {"a 30-column name is cut to 22", std::string(R"(C:\a\)") + std::string(26, 'n') + ".exe", 100, 22, 40},
      {"a 12-column name", R"(C:\a\abcdefgh.exe)", 100, 12, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lines(AlertTable({alertOf(c.image)}, c.width));
    ASSERT_EQ(got.size(), 2u);
    // The header does not pad its last column, so it is compared as text, while the full width is
    // measured on the row below it.
    const std::string header = fmt::format("  {:<12}  {:<12}  {:<{}}  {:<{}}  ID", "WHEN", "SEVERITY", "PROGRAM",
                                           c.program, "WHAT IT READ", c.what);
    EXPECT_EQ(got[0], header);
    EXPECT_EQ(StringWidth(got[1]), c.width);
    EXPECT_TRUE(got[1].starts_with("  Mar 04 12:00  ● critical    ")) << got[1];
    EXPECT_TRUE(got[1].ends_with("  ab12"));
  }
  // A 30-column name in a 22-column field keeps 21 characters, and the ellipsis takes the last
  // column.
  auto cut = lines(AlertTable({alertOf(std::string(R"(C:\a\)") + std::string(26, 'n') + ".exe")}, 100));
  EXPECT_THAT(cut[1], HasSubstr(std::string(21, 'n') + "…  Chrome passwords"));
}

// Each case draws one alert at 80 columns. The second line starts under PROGRAM, 2 + 12 + 2 + 12 +
// 2 = 30 columns in, which leaves 50 for its text.
TEST_F(AlertView, TableSecondLineTellsWhatWasDoneAndHowItEnded) {
  auto base = [] { return alertOf(R"(C:\a\x.exe)"); };
  struct Case {
    const char* name;
    alerts::Alert a;
    std::string second;  // "" : no second line
  };
  std::vector<Case> cases;
  cases.push_back({"open, nothing done", base(), ""});
  {
    auto a = base();
    a.Test = true;
    a.Learning = true;
    a.Verdict.Swept = {"Chrome", "Edge"};
    cases.push_back({"test, sweep, learning in that order", a, "test · sweep · learning"});
  }
  {
    auto a = base();
    a.Verdict.Swept = {"Chrome"};
    cases.push_back({"one swept app is no sweep", a, ""});
  }
  {
    auto a = base();
    // The failed freeze gets no tag and neither does the beep, which succeeded but has no
    // past-tense word, so two of the four actions remain, in their given order.
    a.Actions = {{.Action = "freeze", .OK = false}, {.Action = "block-program", .OK = true},
                 {.Action = "isolate", .OK = true}, {.Action = "beep", .OK = true}};
    cases.push_back({"only successful actions with a word", a, "internet cut · PC isolated"});
  }
  {
    auto a = base();
    a.Status = "resolved";
    cases.push_back({"resolved without a note", a, "✓ resolved"});
  }
  {
    auto a = base();
    a.Status = "resolved";
    a.Note = "mine";
    a.Actions = {{.Action = "kill", .OK = true}};
    cases.push_back({"tags and status", a, "killed  ·  ✓ mine"});
  }
  {
    auto a = base();
    a.Status = "noted";
    cases.push_back({"noted", a, "noted quietly: looks legitimate"});
  }
  {
    // Too long for 80 columns: cut with an ellipsis, never broken by the console inside a word.
    auto a = base();
    a.Status = "resolved";
    a.Note = "released: reconnected, unfrozen and unblocked everything this alert did";
    a.Actions = {{.Action = "kill", .OK = true}};
    // "killed", the separator and the note up to "and " take 49 columns; the ellipsis is the 50th.
    cases.push_back({"cut to the width", a, "killed  ·  ✓ released: reconnected, unfrozen and …"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lines(AlertTable({c.a}, 80));
    if (c.second.empty()) {
      EXPECT_EQ(got.size(), 2u);
    } else {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[2], std::string(30, ' ') + c.second);
    }
  }
}

// The title has 35 columns. At width 80 the column holds 34, so 33 characters and an ellipsis
// remain; at width 100 it holds 54 and the title fits whole.
TEST_F(AlertView, TableNamesTheFirstBaitOrTheTitle) {
  auto three = alertOf(R"(C:\a\x.exe)");
  // Copies of the first bait fill the list up to three, so one is named and two are counted.
  three.Baits.resize(3, three.Baits[0]);
  EXPECT_THAT(AlertTable({three}, 80), HasSubstr("Chrome passwords +2 more"));
  auto none = alertOf(R"(C:\a\x.exe)");
  none.Baits.clear();
  EXPECT_THAT(AlertTable({none}, 100), HasSubstr("Something read your saved passwords  "));
  EXPECT_THAT(AlertTable({none}, 80), HasSubstr("Something read your saved passwor…"));
}

// A dash in first place does not split the id, while a dash at the end leaves an empty short id.
TEST_F(AlertView, ShortIDs) {
  struct Case {
    std::string id, want;
  } cases[] = {{"20250304-120000-ab12", "ab12"}, {"nodash", "nodash"}, {"-lead", "-lead"}, {"tail-", ""}};
  for (const auto& c : cases) EXPECT_EQ(shortID(c.id), c.want) << c.id;
}

// The detail's sections over small fixtures: each case names what must show and what must not.
TEST_F(AlertView, DetailSections) {
  // The strings in has and hasNot are plain substrings of the whole drawing, so the line breaks
  // and leading blanks in them also pin indentation and the order of neighbouring lines.
  struct Case {
    const char* name;
    alerts::Alert a;
    std::vector<std::string> has, hasNot;
  };
  std::vector<Case> cases;
  auto base = [] { return alertOf(R"(C:\Users\ann\Downloads\x.exe)"); };
  {
    auto a = base();
    a.Test = true;
    a.Tier = "warn";
    cases.push_back({"test", a,
                     {"Tue Mar 4 2025, 12:00:00  ·  alert ab12", "This was a test run by `veq test`.",
                      "  12:00:00.250 read Chrome passwords\n    C:\\Users\\ann\\AppData\\Local\\Login Data\n"},
                     {"Learning mode"}});
  }
  {
    auto a = base();
    a.Learning = true;
    cases.push_back({"learning", a, {"Learning mode: no action was taken. Review with veq learn"}, {"a test run"}});
  }
  {
    auto a = base();
    // The fourth step shows where the two lists differ: the answer's own list stops at three and
    // counts the rest, while the to-do list counts all four. Four blanks before "4. Scan" would
    // mean that the short list had grown.
    a.Autopsy = autopsy("read", "It read them.", {"Change passwords", "Log out", "Call bank", "Scan"});
    cases.push_back({"autopsy of four steps", a,
                     {"Did it take your real data?\n  It read them.\n    1. Change passwords\n    2. Log out\n"
                      "    3. Call bank\n    + 1 more\n  The full report, in your browser: veq report ab12\n",
                      "Do these now\n  1. Change passwords\n", "  0 of 4 done. Tick one off: veq alerts done ab12 <number>"},
                     {"    4. Scan\n", "If you didn't cause this"}});
  }
  {
    auto a = base();
    // Nine different destinations, the first of them met three times in total, and one listener.
    // Equal destinations merge into one row with ×3, eight rows are shown, the ninth is counted,
    // and the listener is counted apart.
    for (int i = 1; i <= 9; ++i)
      a.Process->Connections.push_back(conn("tcp", fmt::format("203.0.113.{}:443", i)));
    a.Process->Connections.push_back(conn("tcp", "203.0.113.1:443"));
    a.Process->Connections.push_back(conn("tcp", "203.0.113.1:443"));
    a.Process->Connections.push_back(conn("tcp", "", "LISTEN"));
    cases.push_back({"nine destinations", a,
                     {"  tcp  → 203.0.113.1:443  ×3\n", "  tcp  → 203.0.113.8:443\n  + 1 more destinations\n"
                                                        "  + 1 local or listening\n"},
                     {"203.0.113.9", "no open connections"}});
  }
  {
    auto a = base();
    // The established connection to the machine's own loopback address counts as local too, which
    // makes three and leaves no arrow row.
    a.Process->Connections = {conn("tcp", "", "LISTEN"), conn("udp", ""), conn("tcp6", "[::1]:9000", "ESTABLISHED")};
    cases.push_back({"only listeners", a,
                     {"  no open connections to other machines  (3 local; ones it had already closed aren't known)\n"},
                     {"→"}});
  }
  {
    auto a = base();
    // Three generations show the growing indent. The middle one has exited and has no image, so
    // only its pid is printed; the last has no signer, so the signature text is left out.
    a.Process->Parents = {parent(10, R"(C:\Windows\explorer.exe)", false, "Microsoft Windows"), parent(11, "", true, ""),
                          parent(12, R"(C:\Windows\winlogon.exe)", false, "")};
    cases.push_back({"three parents", a,
                     {"  Parent        C:\\Windows\\explorer.exe (pid 10), signed by Microsoft Windows\n",
                      "    └ parent    pid 11 (exited)\n", "      └ parent  C:\\Windows\\winlogon.exe (pid 12)\n"},
                     {}});
  }
  {
    auto a = base();
    a.Actions = {{.Action = "freeze", .OK = false, .Detail = "access denied"}, {.Action = "beep", .OK = true}};
    a.LatencyMS = 40;
    cases.push_back({"failed freeze", a,
                     {"Response\n  ✗ " + config::Describe("freeze") + "\n    access denied\n  ✓ beep\n",
                      "  40 ms after the read was logged\n"},
                     {}});
  }
  {
    auto a = base();
    // Instant changes only the sentence around the latency: counted from the opening of the bait,
    // not from the log entry.
    a.Instant = true;
    a.LatencyMS = 7;
    a.Actions = {{.Action = "freeze", .OK = true}};
    cases.push_back({"instant read", a, {"  7 ms after it opened the bait\n"}, {"after the read was logged"}});
  }
  {
    auto a = base();
    a.Status = "resolved";
    a.Note = "it was mine";
    a.Autopsy = autopsy("no-sign", "No sign.", {"Check A", "Check B"});
    // A tick is stored under a key made from the step's text, not under its number, so the mark
    // must turn up at step 2, where "Check B" stands.
    a.SetTick(alerts::StepKey("Check B"), true);
    cases.push_back({"resolved with ticks", a,
                     {"✓ Resolved: it was mine\n", "  1. Check A\n  2. (done) Check B\n", "  1 of 2 done."},
                     {"What now"}});
  }
  {
    auto a = base();
    a.Status = "noted";
    a.Tier = "info";
    cases.push_back({"noted", a, {"Noted quietly: it looks legitimate"}, {"Resolved"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload with a width is used, so the result does not depend on the console the test
    // runs in.
    const std::string got = alertDetail(c.a, 100);
    EXPECT_TRUE(got.starts_with("\n")) << got;
    EXPECT_TRUE(got.ends_with("\n")) << got;
    for (const auto& h : c.has) EXPECT_THAT(got, HasSubstr(h));
    for (const auto& h : c.hasNot) EXPECT_THAT(got, Not(HasSubstr(h)));
  }
}

// The to-do list: heading by autopsy state, wrapped steps under their text, hidden when resolved
// with nothing ticked.
TEST_F(AlertView, DetailTodoList) {
  auto a = alertOf(R"(C:\a\x.exe)");
  // Forty columns are narrow enough that the first step needs a second row, which the check on
  // rest[2] depends on.
  const std::string got = alertDetail(a, 40);
  EXPECT_THAT(got, HasSubstr("If you didn't cause this\n  1. "));
  // The steps are wrapped to the width; a wrapped step goes on five columns in.
  const auto pos = got.find("If you didn't cause this");
  ASSERT_NE(pos, std::string::npos);
  auto rest = lines(got.substr(pos));
  // The heading and the last two pieces are left out; the rows between them must end two columns
  // before the layout's edge.
  for (std::size_t i = 1; i + 2 < rest.size(); ++i) EXPECT_LE(StringWidth(rest[i]), 38) << rest[i];
  ASSERT_GT(rest.size(), 3u);
  // Exactly five blanks: the width of "  1. ", so wrapped text lines up under the step's first
  // word.
  EXPECT_TRUE(rest[2].starts_with("     ") && rest[2][5] != ' ') << rest[2];
  a.Status = "resolved";
  EXPECT_THAT(alertDetail(a, 80), Not(HasSubstr("If you didn't cause this")));
  // An open alert of tier "warn" without an autopsy gets no list either, so both tier and status
  // decide.
  a.Tier = "warn";
  a.Status = "open";
  EXPECT_THAT(alertDetail(a, 80), Not(HasSubstr("If you didn't cause this")));
}

// Every text from outside is made harmless: no escape but the drawing's own colour sequences, no
// direction overrides, no line separators.
TEST_F(AlertView, OutsideTextIsShownVisibly) {
  // Colours are switched on so that the drawing has escapes of its own and the check below tells
  // them from those in the data.
  SetProfile({ColorDepth::kTrue, true});
  // Holds a window title sequence, a clear-screen sequence, a right-to-left override, a line
  // separator and a CR LF, with letters between them.
  const std::string evil = "a\x1b]0;pwned\x07\x1b[2Jb\u202Ec\u2028d\r\n";
  auto a = alertOf(R"(C:\Users\ann\)" + evil + ".exe", "20250304-120000-" + evil);
  // The same string goes into the text fields from here on; a new field that is drawn from outside
  // text belongs in this list as well.
  a.Title = a.Summary = a.Note = evil;
  a.Baits[0].Name = a.Baits[0].Path = a.Baits[0].Access = evil;
  a.Verdict.Reasons = {evil};
  a.Actions = {{.Action = evil, .OK = true, .Detail = evil}};
  a.Process->CommandLine = a.Process->User = a.Process->SHA256 = evil;
  a.Process->Parents = {parent(3, evil, false, evil)};
  // Two modules, because one with a skip reason and one with only a hash carry their outside text
  // in different fields.
  alerts::Module skipped, unsigned_;
  skipped.Path = unsigned_.Path = evil;
  skipped.Skip = evil;
  unsigned_.SHA256 = evil;
  a.Process->Modules = {skipped, unsigned_};
  a.Process->Origin = origin::Origin{.File = evil, .URL = "https://x/" + evil, .Referrer = evil, .Via = evil};
  a.Process->Connections = {conn(evil, evil)};
  a.Autopsy = autopsy("read", evil, {evil, evil});
  a.Status = "resolved";
  for (const auto& text : {AlertTable({a}, 100), alertDetail(a, 100)}) {
    EXPECT_THAT(text, Not(HasSubstr("\u202E")));
    EXPECT_THAT(text, Not(HasSubstr("\u2028")));
    EXPECT_THAT(text, Not(HasSubstr("\r")));
    EXPECT_THAT(text, Not(HasSubstr("\x07")));
    // Every escape left opens a colour sequence: ESC [ digits and semicolons, then m.
    for (std::size_t i = text.find('\x1b'); i != std::string::npos; i = text.find('\x1b', i + 1)) {
      // Searching from i + 2 skips ESC and the bracket. For ESC [2J it would stop at J, which is
      // not m, and the test fails.
      auto end = text.find_first_not_of("0123456789;", i + 2);
      ASSERT_TRUE(text[i + 1] == '[' && end != std::string::npos && text[end] == 'm') << text.substr(i, 12);
    }
  }
}

}  // namespace
}  // namespace veq::ui
