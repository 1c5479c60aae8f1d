// The alert list, one alert, and the report pages served to a browser that is a test client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/testing/world.h"
#include "platform/testing/http_client.h"

namespace veq::cli::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::kID;
using testing::signedApp;
using testing::World;

// For i = 1 this gives 20250304-120001-a001. With the small numbers used here the IDs sort as text
// in the order of i, and the last part alone tells them apart, so a test can also ask for `report
// a001`.
std::string idOf(int i) { return fmt::format("20250304-12{:04}-{:04x}", i, 0xa000 + i); }

// Starts from the signed sample alert and changes the ID, title and time. Time grows by a second
// with i, so a higher number is a newer alert, in step with the order of the IDs.
alerts::Alert numbered(int i) {
  auto a = signedApp();
  a.ID = idOf(i);
  a.Title = fmt::format("Froze app number {}", i);
  a.Baits.clear();  // the list shows the title in place of a bait
  a.Time = Time::FromUnix(1741089600 + i);
  return a;
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Alerts, ListsTheNewestOrAll) {
  World w;
  for (int i = 0; i < 40; ++i) w.alerts[idOf(i)] = numbered(i);
  auto r = w.run({"alerts"});
  EXPECT_EQ(r.code, 0);
  // Of the numbers 0 to 39 the 25 newest are 15 to 39, so 14 is the newest one that must be left
  // out.
  EXPECT_EQ(count(r.out, "Froze app number"), 25u);
  EXPECT_THAT(r.out, HasSubstr("Froze app number 39"));
  EXPECT_THAT(r.out, Not(HasSubstr("Froze app number 14 ")));
  EXPECT_THAT(r.out, HasSubstr("Details: veq alerts show <id>  (the last part of the ID is enough)"));
  EXPECT_THAT(r.out, HasSubstr("Full reports, in your web browser: veq reports  (also: Start menu > VEQ"));
  EXPECT_EQ(count(w.run({"alerts", "--all"}).out, "Froze app number"), 40u);

  World none;
  // Having no alerts is not a failure: the code is 0 and the hint is the whole output, so this
  // compares for equality and not for a part.
  r = none.run({"alerts"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No alerts yet. Try veq test\n");
}

TEST(Alerts, ShowAndJson) {
  World w;
  w.alerts[kID] = signedApp();
  w.alerts[kID].Title = "Froze app.exe";
  auto r = w.run({"alerts", "show", "ab12"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Froze app.exe"));
  EXPECT_THAT(r.out, HasSubstr("alert ab12"));
  // Without --json the command prints the alert itself as the document; with it, the alert sits
  // under "details".
  r = w.run({"alerts", "json", "ab12"});
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["id"], kID);
  EXPECT_EQ(j["process"]["image"], R"(C:\Program Files\App\2.0\app.exe)");
  r = w.run({"alerts", "json", "ab12", "--json"});
  auto line = nlohmann::json::parse(r.out);
  EXPECT_EQ(line["details"]["id"], kID);
  EXPECT_EQ(w.run({"alerts", "show"}).code, 1);
}

// An alert from numbered alone has no report; filling Autopsy gives it one.
alerts::Alert withReport(int i, std::string headline) {
  auto a = numbered(i);
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Answer = "read";
  a.Autopsy->Headline = std::move(headline);
  return a;
}

// A browser that fetches the page twice: the second time it is gone.
struct Browser {
  // Grows by two with a successful call and isn't reset here, so a test that runs a second command
  // clears it first.
  std::vector<int> statuses;
  std::string page;
  Status operator()(std::string_view url) {
    auto [address, path] = veq::testing::SplitURL(url);
    for (int i = 0; i < 2; ++i) {
      auto r = veq::testing::RawRequest(address, "GET", path);
      if (!r) return Fail(r.error());
      statuses.push_back(r->Status);
      if (i == 0) page = r->Body;
    }
    return {};
  }
};

TEST(Report, ServedOnceToTheBrowser) {
  World w;
  // The angle brackets check that text from an alert is escaped on the page.
  w.alerts[idOf(1)] = withReport(1, "It read your <passwords>");
  // Shared, so that the test can read what was fetched after the command has returned, while the
  // callback holds the same object.
  auto b = std::make_shared<Browser>();
  w.browser = [b](std::string_view url) { return (*b)(url); };
  auto r = w.run({"report", idOf(1)});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Opening it in your web browser…"));
  EXPECT_EQ(b->statuses, (std::vector<int>{200, 410}));
  EXPECT_THAT(b->page, HasSubstr("It read your &lt;passwords&gt;"));

  // Number 2 has no autopsy and must stay off the joint page, while 1 and 3 are linked there by
  // their full IDs.
  w.alerts[idOf(2)] = numbered(2);
  w.alerts[idOf(3)] = withReport(3, "Nothing left");
  b->statuses.clear();
  r = w.run({"reports"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(b->statuses, (std::vector<int>{200, 410}));
  EXPECT_THAT(b->page, HasSubstr("href=\"#r-" + idOf(1) + "\""));
  EXPECT_THAT(b->page, HasSubstr("href=\"#r-" + idOf(3) + "\""));
  EXPECT_THAT(b->page, Not(HasSubstr(idOf(2))));
}

TEST(Report, FailuresSayWhatToDo) {
  World w;
  w.alerts[idOf(1)] = numbered(1);
  auto r = w.run({"report", "a001", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("alert a001 has no report: VEQ writes one when it catches a program and looks into "
                               "what it did (see `veq alerts show a001`)"));

  // Nobody fetches the page: the command fails and the address is dead.
  w.alerts[idOf(2)] = withReport(2, "x");
  // Shortens the real wait to keep the test quick; the printed text still speaks of 3 minutes. It
  // stays in force for the cases below.
  w.pageWait = std::chrono::milliseconds(50);
  r = w.run({"report", idOf(2), "--no-browser"});
  EXPECT_EQ(r.code, 1);
  auto url = r.out.substr(0, r.out.find('\n'));
  EXPECT_THAT(r.out, HasSubstr(url + "\nOpen it in your web browser within 3 minutes. It works once, on this PC only.\n"));
  auto [address, path] = veq::testing::SplitURL(url);
  // The request must get no answer at all, unlike the 410 of a second fetch while the command
  // still runs.
  EXPECT_FALSE(veq::testing::RawRequest(address, "GET", path)) << url;
  r = w.run({"report", idOf(2), "--no-browser", "--json"});
  EXPECT_THAT(r.out, HasSubstr("the browser didn't pick the page up in 3 minutes; it's no longer served. Run this "
                               "again to open it"));

  // Whether the browser can't be started or starts and never comes, the person is told at once
  // where the page is and how to open it, before the wait.
  const std::string howTo = "\nOpen it in your web browser within 3 minutes. It works once, on this PC only.\n";
  struct Case {
    std::string name;
    std::function<Status(std::string_view)> browser;
    // Ends right before the address, so that the rest of the output starts with the URL.
    std::string says;
  } cases[] = {
      {"can't start", [](std::string_view) -> Status { return Fail("no browser here"); },
       "Couldn't open the browser (no browser here). Open this address in it yourself:\n"},
      {"never comes", [](std::string_view) -> Status { return {}; },
       "Opening it in your web browser… If nothing opens, use this address:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.browser = c.browser;
    r = w.run({"report", idOf(2)});
    EXPECT_EQ(r.code, 1);
    auto says = r.out.find(c.says);
    // Has to stop the test here: with npos the sum below would wrap round and cut the output in
    // the wrong place.
    ASSERT_NE(says, std::string::npos) << r.out;
    auto printed = r.out.substr(says + c.says.size());
    EXPECT_TRUE(printed.starts_with("http://127.0.0.1:")) << r.out;
    // howTo begins with a line break, so equal positions mean that it follows the address
    // directly.
    EXPECT_EQ(printed.find(howTo), printed.find('\n')) << r.out;
  }
}

}  // namespace
}  // namespace veq::cli::detail
