// The RazAriraz commands on a stand-in machine: what they store, the status and lists views from
// fixture files, and the rewrite of the statistics file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/razariraz_cmds.h"
#include "cli/testing/setup_fixture.h"
#include "platform/fs.h"
#include "platform/testing/host_files.h"
#include "razariraz/catalog.h"

namespace veq::cli::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetupCmds;

using Shield = SetupCmds;

// A message that isn't a string throws here and fails the test, rather than comparing as empty
// text.
std::string msg(const nlohmann::json& r) { return r["message"].get<std::string>(); }

TEST_F(Shield, OnOffAndTheListsComeBack) {
  auto r = run({"razariraz", "on", "--lists", "off"});
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_TRUE(settings().RazAriraz.On);
  // `off` as the value of `--lists` isn't refused as an unknown id, the way \"nope\" is below: the
  // reply is ok and these two lists are stored.
  EXPECT_THAT(settings().RazAriraz.Categories, ElementsAre("malware", "ads"));
  EXPECT_THAT(msg(r), HasSubstr("RazAriraz on: blocking "));

  // An unknown id changes nothing.
  r = run({"razariraz", "on", "--lists", "ads,nope"});
  EXPECT_FALSE(r["ok"]);
  EXPECT_THAT(msg(r), HasSubstr("no RazAriraz list called \"nope\""));
  // The good id beside the bad one isn't stored either. Had the command saved what it could, `ads`
  // would stand here alone.
  EXPECT_THAT(settings().RazAriraz.Categories, ElementsAre("malware", "ads"));

  run({"razariraz", "on", "--lists", "gambling,ads"});
  r = run({"razariraz", "OFF"});
  ASSERT_TRUE(r["ok"]) << last.out;
  // `OFF` in capitals works like `off`, and the command itself disengages, once, without leaving
  // that for later.
  EXPECT_EQ(disengaged, 1);
  EXPECT_FALSE(settings().RazAriraz.On);
  // Typed as `gambling,ads`, stored the other way round: the order typed isn't kept. Switching off
  // leaves the choice in the settings, which is what lets the plain `on` below bring the same
  // lists back.
  EXPECT_THAT(settings().RazAriraz.Categories, ElementsAre("ads", "gambling"));
  run({"razariraz", "on"});
  EXPECT_THAT(settings().RazAriraz.Categories, ElementsAre("ads", "gambling"));

  // A list switched on while off switches RazAriraz on with the earlier ones.
  run({"razariraz", "off"});
  r = run({"razariraz", "lists", "Telemetry", "ON"});
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_TRUE(settings().RazAriraz.On);
  // The new list lands between the two earlier ones instead of at the end, so adding a list has to
  // put the whole choice in order again.
  EXPECT_THAT(settings().RazAriraz.Categories, ElementsAre("ads", "telemetry", "gambling"));

  // `all` gets no special meaning; it is looked up as an id like others and refused.
  EXPECT_THAT(msg(run({"razariraz", "lists", "all", "on"})), HasSubstr("no RazAriraz list called \"all\""));
  EXPECT_EQ(msg(run({"razariraz", "lists", "ads"})), "use `veq razariraz lists <list> on` or `off`");
  // Once a list is named, the usage line repeats it in place of the `<list>` placeholder.
  EXPECT_EQ(msg(run({"razariraz", "lists", "ads", "maybe"})), "use `veq razariraz lists ads on` or `off`");
  EXPECT_EQ(msg(run({"razariraz", "maybe"})), "use `veq razariraz on`, `off` or `status`");

  // The last list off switches RazAriraz off and takes the rule out at once.
  run({"razariraz", "lists", "ads", "off"});
  run({"razariraz", "lists", "telemetry", "off"});
  rule = {.present = true, .servers = "127.118.101.113;192.0.2.1"};
  // The counter already holds the earlier switch-off, so the check below compares with this
  // reading and not with a fixed number.
  const int before = disengaged;
  r = run({"razariraz", "lists", "gambling", "off"});
  EXPECT_THAT(msg(r), HasSubstr("Gambling off: no list is on, so RazAriraz is off"));
  EXPECT_FALSE(settings().RazAriraz.On);
  EXPECT_EQ(disengaged, before + 1);
}

TEST_F(Shield, AllowAndUnallow) {
  // Scheme, capitals, port and path all go: what is stored is the bare host name in lower case.
  auto r = run({"razariraz", "allow", "HTTPS://Ads.Example.com:8443/some/path"});
  ASSERT_TRUE(r["ok"]) << last.out;
  EXPECT_THAT(settings().RazAriraz.Allow, ElementsAre("ads.example.com"));
  EXPECT_EQ(msg(r), "ads.example.com unblocked, and everything under it. Give it up to a minute.");

  // Removing a site that isn't on the list must not signal the service, as nothing changed; the
  // reload count shows whether it did.
  const int before = reloads;
  r = run({"razariraz", "unallow", "other.example.com"});
  EXPECT_EQ(msg(r), "other.example.com wasn't unblocked: nothing to do");
  EXPECT_EQ(reloads, before);
  r = run({"razariraz", "unallow", "ads.example.com"});
  EXPECT_TRUE(settings().RazAriraz.Allow.empty());

  auto cfg = settings();
  // The list was emptied just above, so s000 to s499 fill it to exactly 500. Saving the settings
  // directly avoids 500 command runs.
  for (int i = 0; i < 500; ++i) cfg.RazAriraz.Allow.push_back(fmt::format("s{:03}.example.com", i));
  ASSERT_TRUE(config::SaveConfig(cfg));
  r = run({"razariraz", "allow", "new.example.com"});
  EXPECT_EQ(msg(r),
            "RazAriraz already lets 500 sites through, the most it keeps. Take some off first (veq razariraz unallow "
            "<site>)");
  // A site already on the full list is accepted and the size stays 500, so a duplicate has to be
  // recognised before the limit is applied.
  r = run({"razariraz", "allow", "s007.example.com"});
  EXPECT_TRUE(r["ok"]);
  EXPECT_EQ(settings().RazAriraz.Allow.size(), 500u);
}

TEST_F(Shield, Pause) {
  EXPECT_EQ(msg(run({"razariraz", "pause"})), "RazAriraz is off: nothing to pause");
  run({"razariraz", "on"});
  // One above the top of the range, a fraction, a word and a negative number. `-5` has to reach
  // the command as a value, not be rejected as an unknown option, to get this message.
  for (const char* bad : {"1441", "0.5", "ten", "-5"})
    EXPECT_EQ(msg(run({"razariraz", "pause", bad})), "pause takes a number of minutes, 1 to 1440, or off") << bad;
  // None of the refused values left a pause behind.
  EXPECT_TRUE(settings().RazAriraz.PausedUntil.IsZero());
  run({"razariraz", "pause"});
  // With no number the pause is an hour: 60 × 60 = 3600 seconds from now.
  EXPECT_EQ(settings().RazAriraz.PausedUntil.Unix(), ops.now().Unix() + 3600);
  run({"razariraz", "pause", "1440"});
  // The largest pause allowed, a full day: 1440 × 60 = 86400 seconds. It replaces the running hour
  // instead of adding to it.
  EXPECT_EQ(settings().RazAriraz.PausedUntil.Unix(), ops.now().Unix() + 86400);
  for (const char* end : {"0", "OFF", "resume"}) {
    // A fresh pause each round gives the end word something to clear; otherwise the second and
    // third words would pass on the work of the first.
    run({"razariraz", "pause", "5"});
    run({"razariraz", "pause", end});
    EXPECT_TRUE(settings().RazAriraz.PausedUntil.IsZero()) << end;
  }
}

class ShieldStatus : public SetupCmds {
 protected:
  // Returns void because the ASSERT_ macros leave a function without a value; a failure ends this
  // helper, not the test calling it.
  void writeStats(const razariraz::StatsView& v) {
    razariraz::Store store(ops.store);
    ASSERT_TRUE(platform::MkdirAll(store.Dir()));
    ASSERT_TRUE(platform::WriteFile(store.StatsFile(), razariraz::MarshalStats(v)));
  }
  // Stamped with the machine's current time whatever day the view carries, so the view dated 2001
  // below still holds blocks from now.
  razariraz::Block block(std::string name, std::string cat) {
    return {.Time = ops.now(), .Name = std::move(name), .Category = std::move(cat), .Count = 1};
  }
};

TEST_F(ShieldStatus, FromFixtures) {
  auto r = run({"razariraz", "status"});
  EXPECT_EQ(msg(r), "RazAriraz is off.  Turn it on: veq razariraz on");
  // Lists are never null.
  EXPECT_EQ(r["details"]["categories"], nlohmann::json::array());
  EXPECT_EQ(r["details"]["allow"], nlohmann::json::array());
  EXPECT_EQ(r["details"]["today"]["recent"], nlohmann::json::array());

  // No statistics: nothing yet, no DNS row, no recent blocks.
  run({"razariraz", "on"});
  r = run({"razariraz"});
  EXPECT_THAT(msg(r), HasSubstr("Blocked today  nothing yet"));
  // Being on in the settings isn't the same as filtering: this test hasn't given the machine a
  // rule yet, and the status says so.
  EXPECT_THAT(msg(r), HasSubstr("not filtered yet  ·  see `veq doctor`"));
  EXPECT_THAT(msg(r), Not(HasSubstr("Your DNS")));
  EXPECT_THAT(msg(r), Not(HasSubstr("Lately blocked")));

  // Today's statistics; only the listener among the servers.
  razariraz::StatsView v;
  // The counts are shown as today's only when this matches the local date; the 2001 case below
  // relies on that.
  v.Day = razariraz::LocalDate(ops.now());
  v.Blocked = {{"ads", 3}, {"malware", 2}};
  v.BlockedTotal = 5;
  v.Answered = 40;
  v.UpstreamAvgMs = 12.4;
  // Ten names and the odd one after them make eleven. The view keeps the last eight, n3 to n9 and
  // the odd one, which is why n2 must be missing.
  for (int i = 0; i < 10; ++i) v.Recent.push_back(block(fmt::format("n{}.example.com", i), "ads"));
  // The control character must come out as `?` and the capitals in lower case. The catalog doesn't
  // know \"odd\", so the id itself stands as the label.
  v.Recent.push_back(block("Bad\x01Name.example", "odd"));
  writeStats(v);
  rule = {.present = true, .servers = "127.118.101.113"};
  r = run({"razariraz", "status"});
  const std::string out = msg(r);
  EXPECT_THAT(out, HasSubstr("Lookups        go through RazAriraz\n"));
  // Malware comes first with 2 although ads has 3, so the parts aren't sorted by count.
  EXPECT_THAT(out, HasSubstr("Blocked today  5  ·  malware, phishing & scams 2, ads & trackers 3"));
  // The average of 12.4 is shown as whole milliseconds.
  EXPECT_THAT(out, HasSubstr("Your DNS       40 lookups answered today, 12 ms on average"));
  EXPECT_THAT(out, Not(HasSubstr("n2.example.com")));
  EXPECT_THAT(out, HasSubstr("n3.example.com (ads & trackers)"));
  EXPECT_THAT(out, HasSubstr("bad?name.example (odd)"));
  EXPECT_EQ(r["details"]["servers"], "127.118.101.113");
  EXPECT_EQ(r["details"]["filtering"], true);

  // An earlier day: nothing counted today, the recent blocks still listed.
  v.Day = "2001-01-01";
  writeStats(v);
  r = run({"razariraz", "status"});
  EXPECT_THAT(msg(r), HasSubstr("Blocked today  nothing yet"));
  EXPECT_THAT(msg(r), Not(HasSubstr("Your DNS")));
  EXPECT_THAT(msg(r), HasSubstr("n9.example.com"));

  // A pause that has passed is no pause.
  auto cfg = settings();
  cfg.RazAriraz.PausedUntil = ops.now().Add(-std::chrono::minutes(1));
  ASSERT_TRUE(config::SaveConfig(cfg));
  r = run({"razariraz", "status"});
  // The saved time is past but not zero, so the status has to compare it with the clock. The key
  // is left out altogether, not set to null.
  EXPECT_FALSE(r["details"].contains("pausedUntil"));
  EXPECT_THAT(msg(r), HasSubstr("RazAriraz is on."));
}

TEST(ShieldStats, ArbitraryBytesNeverFail) {
  struct Case {
    std::string bytes;
    std::int64_t total;
    std::size_t recent;
  };
  // The last case has a wrong type in the middle: `answered` is dropped, while the total before it
  // and the block after it both survive.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"not json", 0, 0},
      {"[1,2]", 0, 0},
      {R"({"blockedTotal":7,"recent":null})", 7, 0},
      {R"({"blockedTotal":7,"answered":"x","recent":[{"name":"A.B"}]})", 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto v = shieldStatsOf(c.bytes);
    EXPECT_EQ(v.BlockedTotal, c.total);
    EXPECT_EQ(v.Recent.size(), c.recent);
  }
  EXPECT_EQ(shieldStatsOf(R"({"recent":[{"name":"A.B"}]})").Recent[0].Name, "a.b");
  // The semicolon at the end adds no empty entry, and the listener alone, in the next line, leaves
  // an empty string.
  EXPECT_EQ(upstreamWords("127.118.101.113;192.0.2.1;192.0.2.2;"), "192.0.2.1, 192.0.2.2");
  EXPECT_EQ(upstreamWords("127.118.101.113 ; "), "");
}

TEST_F(ShieldStatus, ForgetRewritesTheStatisticsBesideAndRenames) {
  // Before RazAriraz ever ran: the folder and the marker are made.
  auto r = run({"razariraz", "forget"});
  ASSERT_TRUE(r["ok"]) << last.out;
  razariraz::Store store(ops.store);
  EXPECT_TRUE(platform::Exists(store.ForgetFile()));
  EXPECT_FALSE(platform::Exists(store.StatsFile()));

  razariraz::StatsView v;
  v.Day = "2001-01-01";
  v.BlockedTotal = 4;
  v.Recent.push_back(block("a.example.com", "ads"));
  writeStats(v);
  // A second name for the old file: a rewrite in place would show through it.
  const std::string old = root() + "/old-stats";
  ASSERT_TRUE(veq::testing::HostLink(Host(store.StatsFile()), old));
  r = run({"razariraz", "forget"});
  ASSERT_TRUE(r["ok"]) << last.out;
  auto now = platform::ReadFile(store.StatsFile());
  ASSERT_TRUE(now);
  auto after = shieldStatsOf(*now);
  EXPECT_TRUE(after.Recent.empty());
  // Forgetting drops the names of the blocked sites but keeps the counts.
  EXPECT_EQ(after.BlockedTotal, 4);
  // Checked in the raw bytes because shieldStatsOf reads a null list as empty too, so the decoded
  // view couldn't tell the two apart.
  EXPECT_THAT(*now, HasSubstr("\"recent\":[]"));
  std::ifstream kept(old);
  const std::string was((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  // The old name still leads to the old content, so the statistics file was replaced by a new one.
  EXPECT_THAT(was, HasSubstr("a.example.com"));
}

TEST_F(Shield, UpdateSignalsEvenWhenSomeFail) {
  run({"razariraz", "on", "--lists", "ads"});
  const int before = reloads;
  updated = {.written = 1, .err = Error("ostrel-ads: 503")};
  auto r = run({"razariraz", "update"});
  EXPECT_EQ(msg(r), "some lists couldn't be fetched (the copies in use stay): ostrel-ads: 503");
  // The list that was written still has to reach the service, so the error doesn't hold back the
  // signal.
  EXPECT_EQ(reloads, before + 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_THAT(updates[0], ElementsAre("ads"));
  // Assigning a whole new value also clears the earlier error.
  updated = {.written = 2};
  r = run({"razariraz", "update"});
  EXPECT_EQ(msg(r), "Block lists up to date: 0 names (2 changed)");
}

}  // namespace
}  // namespace veq::cli::detail
