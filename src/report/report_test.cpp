// The report view, the page and the one-shot server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/testing/http_client.h"
#include "platform/testing/matchers.h"
#include "report/report.h"

namespace veq::report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::veq::testing::IsOk;

// Flattens each cell to "text|class", so a whole line compares in one expectation and a cell
// without a class ends in a bare bar.
std::vector<std::string> classes(const Line& l) {
  std::vector<std::string> out;
  for (const auto& c : l.Cells) out.push_back(c.Text + "|" + c.Class);
  return out;
}

// Many rows come in pairs, one just inside a rule and one just outside it, so a shifted limit
// shows up as a failing row.
TEST(LinesOf, CellsAndClasses) {
  struct Case {
    std::string key, line;
    std::vector<std::string> cells;
    std::string label;
  };
  const std::string hash(64, 'a');
  // Where the near misses fail: 123:07 has three leading digits; "veq " is trimmed to "veq" before
  // it is classed; "Chrome saved passwords" has three words where a tag allows two;
  // seventeen-chars-x has 17 characters where 16 are allowed; the upper-case hash is not
  // lower-case hex; ". " and ": " mark prose rather than a path; the long label has its colon at
  // index 33, past the limit of 31. The last row shows that labels are split off in the program
  // section alone.
  const std::vector<Case> cases = {
      {"reads", "  09:07:31   Chrome passwords   C:\\Users\\p\\Login Data  ",
       {"09:07:31|time", "Chrome passwords|", "C:\\Users\\p\\Login Data|path"}, ""},
      {"reads", "9:07  later", {"9:07|time", "later|"}, ""},
      {"reads", "123:07  x", {"123:07|", "x|"}, ""},
      {"steps", "Run  veq kill 1234", {"Run|", "veq kill 1234|cmd"}, ""},
      {"steps", "veq ", {"veq|"}, ""},
      {"watched", "Chrome passwords  watched since Tue", {"Chrome passwords|tag", "watched since Tue|"}, ""},
      {"watched", "Chrome saved passwords  x", {"Chrome saved passwords|", "x|"}, ""},
      {"addresses", "bitcoin  bc1qxyz", {"bitcoin|tag", "bc1qxyz|"}, ""},
      {"addresses", "seventeen-chars-x  y", {"seventeen-chars-x|", "y|"}, ""},
      {"sent", "https://evil.example/up  \\\\srv\\share  ~/x  /tmp/y", {"https://evil.example/up|path", "\\\\srv\\share|path", "~/x|path", "/tmp/y|path"}, ""},
      {"sent", "\"C:\\a b\\c.exe\" --x  C:\\a. Then  C:\\a: b", {"\"C:\\a b\\c.exe\" --x|path", "C:\\a. Then|", "C:\\a: b|"}, ""},
      {"left", hash + "  " + std::string(64, 'A'), {hash + "|path", std::string(64, 'A') + "|"}, ""},
      {"program", "Signed by: Example Ltd", {"Example Ltd|"}, "Signed by"},
      {"program", "Started (by a task): C:\\t.exe", {"C:\\t.exe|path"}, "Started (by a task)"},
      {"program", "A label that is far too long here: x", {"A label that is far too long here: x|"}, ""},
      {"program", "lower: x", {"lower: x|"}, ""},
      {"reads", "Signed by: Example Ltd", {"Signed by: Example Ltd|"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto lines = LinesOf(c.key, {c.line});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(classes(lines[0]), c.cells);
    EXPECT_EQ(lines[0].Label, c.label);
  }
}

// The second id ends in three underscores: one for the blank and two for é, which is two bytes in
// UTF-8 and is replaced byte by byte.
TEST(Anchor, Table) {
  EXPECT_EQ(Anchor("20250304-120000-ab12"), "r-20250304-120000-ab12");
  EXPECT_EQ(Anchor("a\"b<c>d é"), "r-a_b_c_d___");
}

// Returns a fresh alert on each call, so a test can change its copy freely. The Unix time is noon
// UTC on 4 March 2025, matching the id, and "read" with "some" sent gives the tone "bad".
alerts::Alert caught() {
  alerts::Alert a;
  a.ID = "20250304-120000-ab12";
  a.Title = "Froze stealer.exe";
  a.Time = Time::FromUnix(1741089600);
  a.Process = alerts::Process{.PID = 1, .Image = "C:\\Users\\p\\stealer.exe"};
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Answer = "read";
  a.Autopsy->Sent = "some";
  return a;
}

// The sections come in deliberately jumbled, with one key used twice and two keys that the fixed
// order does not know.
TEST(ViewOf, OrderToneAndHeadline) {
  std::vector<Section> sections = {
      {"notes", "Notes", {"n"}},          {"answer", "Answer", {"It read your passwords", "  a  b"}},
      {"zeta", "Zeta", {"z"}},            {"program", "Program", {"Signed by: X"}},
      {"steps", "What to do", {"1. Change passwords", "2. (done) Sign out", "10. veq kill 1"}}, {"reads", "Reads", {"first"}},
      {"reads", "Reads again", {"second"}}, {"alpha", "Alpha", {"a"}},
  };
  auto v = ViewOf(caught(), sections);
  EXPECT_EQ(v.Anchor, "r-20250304-120000-ab12");
  EXPECT_EQ(v.Program, "stealer.exe");
  EXPECT_EQ(v.Tone, "bad");
  EXPECT_EQ(v.Headline, "It read your passwords");
  ASSERT_EQ(v.Summary.size(), 1u);
  // The first line of the answer became the headline; the second, "  a  b", is trimmed and cut
  // into two cells.
  EXPECT_EQ(classes(v.Summary[0]), (std::vector<std::string>{"a|", "b|"}));
  EXPECT_EQ(v.StepsTitle, "What to do");
  // The page's list numbers the steps: the numbers the terminal shows are not repeated.
  std::vector<std::string> steps;
  for (const auto& l : v.Steps) steps.push_back(l.Cells.empty() ? "" : l.Cells[0].Text);
  // Just the leading number goes: "(done)" stays, and "10." shows that numbers of more than one
  // digit are removed too.
  EXPECT_THAT(steps, ElementsAre("Change passwords", "(done) Sign out", "veq kill 1"));
  std::vector<std::string> keys;
  for (const auto& s : v.Sections) keys.push_back(s.Key + ":" + s.Title);
  // "reads" holds the content of its later section. The unknown keys follow the known ones in
  // order of first appearance, which is why zeta comes before alpha.
  EXPECT_THAT(keys, ElementsAre("reads:Reads again", "program:Program", "notes:Notes", "zeta:Zeta", "alpha:Alpha"));
  // The expectation is formatted in local time as well, so it holds in whichever time zone the
  // test runs.
  EXPECT_EQ(v.When, FormatClock(caught().Time.Local(), "%a %b %e %Y, %H:%M:%S"));

  struct Tone {
    std::string answer, sent, want;
  };
  // An empty Sent is not the word "nothing", so "read" with an empty Sent counts as bad; only an
  // explicit "nothing" softens it to a warning.
  for (const auto& t : std::vector<Tone>{{"read", "nothing", "warn"}, {"no-sign", "", "good"}, {"cannot-tell", "", "warn"}, {"read", "", "bad"}}) {
    auto a = caught();
    a.Autopsy->Answer = t.answer;
    a.Autopsy->Sent = t.sent;
    EXPECT_EQ(ViewOf(a, {}).Tone, t.want) << t.answer << "/" << t.sent;
  }
  auto bare = caught();
  // Without an autopsy the tone stays empty, and a zero time gives an empty string instead of a
  // made-up date. Layout turns the empty tone into "warn".
  bare.Autopsy.reset();
  bare.Time = {};
  EXPECT_EQ(ViewOf(bare, {}).Tone, "");
  EXPECT_EQ(ViewOf(bare, {}).When, "");
}

// Every section of a report, with text that would break out of the page if any went unescaped.
Pager fixture() {
  Pager p;
  p.Render = [](const alerts::Alert& a) -> Result<std::vector<Section>> {
    // An alert without an autopsy yields no sections rather than an error, so Page lays it out
    // with an empty answer card.
    if (!a.Autopsy) return std::vector<Section>{};
    return std::vector<Section>{{"answer", "Answer", {"It <b>read</b> & sent", "Sent to  https://x.example/<u>"}},
                                {"steps", "Do this", {"veq kill " + a.ID}},
                                {"program", "Program", {"Signed by: \"Q\" <Ltd>"}},
                                {"reads", "<script>alert(1)</script>", {"09:07  C:\\x'y"}}};
  };
  // A fixed clock and a given Where keep the page independent of the time of the run and of what
  // is installed on the machine.
  p.Now = [] { return Time::FromUnix(1741089600); };
  p.Where = "Start menu > VEQ";
  return p;
}

TEST(Page, EscapedLaidOutAndIndexed) {
  auto a = caught();
  a.Title = "Froze <stealer>.exe";
  std::string page = Page(a, fixture());
  EXPECT_THAT(page, HasSubstr("<title>VEQ report: stealer.exe</title>"));
  EXPECT_THAT(page, HasSubstr("It &lt;b&gt;read&lt;/b&gt; &amp; sent"));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  // The class is chosen from the raw text and the escaping happens at layout, so the apostrophe
  // neither stops this from being a path nor reaches the page as it is.
  EXPECT_THAT(page, HasSubstr("<span class=\"cell path\">C:\\x&#39;y</span>"));
  EXPECT_THAT(page, HasSubstr("<dt>Signed by</dt><dd><span class=\"cell\">&quot;Q&quot; &lt;Ltd&gt;</span>"));
  EXPECT_THAT(page, HasSubstr("<section class=\"card answer bad\">"));
  EXPECT_THAT(page, HasSubstr("Shown " + FormatClock(Time::FromUnix(1741089600).Local(), "%a %b %e %Y, %H:%M")));
  EXPECT_THAT(page, HasSubstr("To see a report again: Start menu &gt; VEQ."));
  // The template has no script element of its own, so this text could come only from the section
  // title in the fixture.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("All reports")));

  auto none = caught();
  none.ID = "20250304-110000-cd34";
  none.Autopsy.reset();
  std::string empty = Page(none, fixture());
  // With no sections the article ends right after the answer card: no summary, no steps, and the
  // tone falls back to "warn".
  EXPECT_THAT(empty, HasSubstr("<section class=\"card answer warn\"><p class=\"headline\"></p></section></article>"));
  EXPECT_THAT(empty, HasSubstr(" · alert 20250304-110000-cd34"));

  std::string index = Index({a, none}, fixture());
  EXPECT_THAT(index, HasSubstr("<a href=\"#r-20250304-120000-ab12\">"));
  // Index passes over alerts without an autopsy, so not even the id of this one may appear.
  EXPECT_THAT(index, Not(HasSubstr("cd34")));
  EXPECT_THAT(index, HasSubstr("← All reports"));
  // The list given is not empty, but its one alert is skipped, which leaves the page with no
  // reports.
  EXPECT_THAT(Index({none}, fixture()), HasSubstr("No reports yet."));

  // A renderer that fails: the fallback page, its error escaped.
  Pager failing;
  failing.Render = [](const alerts::Alert&) -> Result<std::vector<Section>> { return Fail("no <sections>"); };
  // Compared whole, because the fallback does not go through Layout and has to escape the error
  // message itself.
  EXPECT_EQ(Page(a, failing),
            "<!doctype html><meta charset=utf-8><title>VEQ report</title><p>VEQ couldn't lay out this report: "
            "no &lt;sections&gt;</p>");
  // By default the page holds the autopsy's own sections.
  a.Autopsy->Headline = "It read the <passwords>";
  Pager plain;
  // Render keeps its default here. Where is set so the page does not look for the installed app.
  plain.Where = "x";
  EXPECT_THAT(Page(a, plain), HasSubstr("It read the &lt;passwords&gt;"));
  EXPECT_THAT(Page(a, plain), Not(HasSubstr("couldn't lay out")));
}

// Run on refusals as well as on the page, since every answer starts from the same headers. at()
// throws on a missing header, which fails the test. frame-ancestors is checked because the policy
// inside the page cannot carry it.
void expectSecurityHeaders(const testing::RawAnswer& a) {
  EXPECT_EQ(a.Headers.at("Cache-Control"), "no-store");
  EXPECT_EQ(a.Headers.at("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.Headers.at("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.Headers.at("X-Frame-Options"), "DENY");
  EXPECT_THAT(a.Headers.at("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
}

// The order matters: the refusals come first and must not use up the one serving, then the page is
// fetched, then the same request is repeated.
TEST(Serve, OnceThenGoneAndNothingElse) {
  auto once = Serve("<p>page</p>");
  ASSERT_THAT(once, IsOk());
  const auto [address, path] = testing::SplitURL((*once)->URL());
  // A slash and 32 hex digits, from 16 random bytes.
  EXPECT_EQ(path.size(), 33u);
  auto other = Serve("x");  // every page gets a path of its own
  ASSERT_TRUE(other);
  EXPECT_NE(testing::SplitURL((*other)->URL()).second, path);
  // Keeps the colon, so it can be appended directly to another host name.
  const std::string port = address.substr(address.find(':'));
  struct Case {
    std::string name, method, path, host;
    int status;
  };
  // Each row changes one part of the request that would be accepted, so a failure points to the
  // check that broke.
  const std::vector<Case> refused = {
      {"localhost names it", "GET", path, "localhost" + port, 404},
      {"POST", "POST", path, "", 404},
      {"HEAD", "HEAD", path, "", 404},
      {"another path", "GET", "/" + std::string(32, '0'), "", 404},
      {"a longer path", "GET", path + "/x", "", 404},
  };
  for (const auto& c : refused) {
    auto r = testing::RawRequest(address, c.method, c.path, c.host);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    // An answer to HEAD carries no body.
    if (c.method != "HEAD") {
      EXPECT_EQ(r->Body, "404 page not found") << c.name;
    }
    expectSecurityHeaders(*r);
  }
  // The refused requests must not have counted as the fetch, so even a very short wait has to run
  // out.
  EXPECT_TRUE(IsNotOpened((*once)->Wait(std::chrono::milliseconds(1)).error()));
  auto first = testing::RawRequest(address, "GET", path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Body, "<p>page</p>");
  EXPECT_EQ(first->Headers.at("Content-Type"), "text/html; charset=utf-8");
  expectSecurityHeaders(*first);
  // The page is already fetched, so this returns at once; the 60 seconds are just an upper bound.
  EXPECT_TRUE((*once)->Wait(std::chrono::seconds(60)));
  auto second = testing::RawRequest(address, "GET", path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, 410);
  EXPECT_THAT(second->Body, HasSubstr("This report was already shown once"));
  expectSecurityHeaders(*second);
  (*once)->Close();
  // After Close nothing answers at all, not even with 410.
  EXPECT_FALSE(testing::RawRequest(address, "GET", path));
}

// Four threads ask for the same path at once. Exactly one may get the page, and the others must
// see 410 rather than 404 or a second copy. The rounds give the threads more chances to collide.
TEST(Serve, SimultaneousFirstRequestsServeOnce) {
  for (int round = 0; round < 5; ++round) {
    auto once = Serve("page");
    ASSERT_TRUE(once);
    const auto [address, path] = testing::SplitURL((*once)->URL());
    std::vector<std::future<int>> got;
    for (int i = 0; i < 4; ++i)
      got.push_back(std::async(std::launch::async, [&, a = address, p = path] {
        auto r = testing::RawRequest(a, "GET", p);
        // A request that failed outright becomes -1, which fits neither count below and so fails
        // the test.
        return r ? r->Status : -1;
      }));
    std::vector<int> codes;
    for (auto& f : got) codes.push_back(f.get());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 410), 3);
  }
}

}  // namespace
}  // namespace veq::report
