/*
 * Checks the self test from its small decisions up to the whole `veq test` command, with the
 * outside world replaced by functions in a SelfTestOps. The small tests call one function each
 * with a table of inputs and compare exact text. The command tests build a World, let ops() wire
 * the fakes to it by reference, and read it back after the run. A fake clock ties the two
 * together: time passes only when the code sleeps, so a wait of 20 seconds costs none and its
 * length can be checked exactly.
 */
#include "cli/selftest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/testing/captured.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/wts.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::cli::detail {
namespace {

using namespace std::chrono_literals;

// The text without its terminal styles.
std::string plain(std::string_view s) {
  // On an escape byte the inner loop stops at the closing 'm', and the outer ++i then steps over
  // it, so "\x1b[1mHi\x1b[0m" gives "Hi". A sequence with no 'm' swallows the rest of the text.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

config::BaitState bait(std::string name, std::string status, std::vector<config::BaitFile> files) {
  config::BaitState b;
  b.Name = std::move(name);
  b.Status = std::move(status);
  b.Files = std::move(files);
  return b;
}

// The password baits in this table are picked although their files have no Audit mark, while a
// bait such as "wallet" serves only through an audited file. Retired baits and baits without files
// are passed over in both groups.
TEST(SelfTest, BaitChoice) {
  struct Case {
    const char* name;
    std::map<std::string, config::BaitState> baits;
    const char* want;  // the path, or the error
  };
  // In the audited case "plain" sorts before "wallet" in the map and w1 comes before w2, yet w2 is
  // wanted. Neither map order nor file order may therefore outrank the Audit mark.
  const Case cases[] = {
      {"retired first choice skipped",
       {{"desktop-passwords", bait("Desktop", "retired", {{.Path = R"(C:\d.txt)"}})},
        {"documents-passwords", bait("Documents", "ok", {{.Path = R"(C:\doc.txt)"}, {.Path = R"(C:\doc2.txt)"}})}},
       R"(C:\doc.txt)"},
      {"preferred without files skipped",
       {{"desktop-passwords", bait("Desktop", "ok", {})},
        {"home-passwords", bait("Home", "ok", {{.Path = R"(C:\h.txt)"}})}},
       R"(C:\h.txt)"},
      {"audited file of another bait",
       {{"wallet", bait("Wallet", "ok", {{.Path = R"(C:\w1)"}, {.Path = R"(C:\w2)", .Audit = true}})},
        {"plain", bait("Plain", "ok", {{.Path = R"(C:\p)"}})}},
       R"(C:\w2)"},
      {"files without audit never used", {{"plain", bait("Plain", "ok", {{.Path = R"(C:\p)"}})}},
       "no active baits to test with"},
      {"only retired",
       {{"desktop-passwords", bait("Desktop", "retired", {{.Path = R"(C:\d.txt)", .Audit = true}})},
        {"wallet", bait("Wallet", "retired", {{.Path = R"(C:\w)", .Audit = true}})}},
       "no active baits to test with"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::State st;
    st.Baits = k.baits;
    auto got = chooseBait(st);
    // A Result holds either the path or an error, so one want column covers both outcomes.
    EXPECT_EQ(got ? *got : got.error().message(), k.want);
  }
  // The path is matched without regard to case, so c:\DOC.txt still finds the Documents bait. A
  // path that belongs to no bait falls back to its file name.
  config::State st;
  st.Baits = cases[0].baits;
  EXPECT_EQ(baitDisplayName(st, R"(c:\DOC.txt)"), "Documents");
  EXPECT_EQ(baitDisplayName(st, R"(C:\x\other.txt)"), "other.txt");
}

// Sets only the fields that testAlertOf is checked on here: the id, the test mark and the pid.
alerts::Alert alertOf(std::string id, bool test, std::uint32_t pid) {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Test = test;
  a.Process = alerts::Process{.PID = pid};
  return a;
}

TEST(SelfTest, TheTestAlertIsTheCopysOwn) {
  // Each of the first two entries fails one half of the match: a-older has the test mark but pid
  // 77, a-real has pid 42 but no test mark. The last two match fully, which shows that the later
  // one wins.
  std::vector<alerts::Alert> list = {alertOf("a-older", true, 77), alertOf("a-real", false, 42),
                                     alertOf("a-mine", true, 42), alertOf("a-mine2", true, 42)};
  auto a = testAlertOf(list, 42);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, "a-mine2") << "the last match";
  EXPECT_FALSE(testAlertOf({alertOf("a-older", true, 77), alertOf("a-real", false, 42)}, 42))
      << "an older test's alert and a real alert of the pid are not this test's";
}

// The remark in brackets is dropped from the first reason, or from the summary when there are no
// reasons. Only the first remark goes, so "First (a) then (b)" keeps "(b)". Text that begins with
// the remark, or whose bracket never closes, stays as it is.
TEST(SelfTest, Reason) {
  struct Case {
    std::vector<std::string> reasons;
    const char* summary;
    const char* want;
  };
  const Case cases[] = {
      {{"Read a bait (Chrome passwords) from Temp"}, "", "Read a bait from Temp"},
      {{"First (a) then (b)"}, "", "First then (b)"},
      {{" (leading) remark"}, "", " (leading) remark"},
      {{"never (closed"}, "", "never (closed"},
      {{}, "A summary (with a remark)", "A summary"},
  };
  for (const auto& k : cases) {
    alerts::Alert a;
    a.Verdict.Reasons = k.reasons;
    a.Summary = k.summary;
    EXPECT_EQ(testReason(a), k.want);
  }
}

// A clock that moves only when slept on.
struct FakeTime {
  // The functions stored by into() capture this, so a FakeTime has to stay in place and outlive
  // the SelfTestOps it was put into.
  std::chrono::steady_clock::time_point t{};
  std::chrono::milliseconds slept{0};
  void into(SelfTestOps& o) {
    o.clock = [this] { return t; };
    o.sleep = [this](std::chrono::milliseconds d) {
      t += d;
      slept += d;
    };
    // The wall clock is fixed and doesn't follow the sleeps. Only the steady clock moves, so waits
    // have to be measured with that one.
    o.now = [] { return Time::FromUnix(1765800000); };
  }
};

// Runs testPhone until the phone record shows up or 12 seconds pass. The "failed" result and the
// text are separate answers: a phone that is still being sent to isn't a failure, while one that
// was never set up is.
TEST(SelfTest, Phone) {
  struct Case {
    const char* name;
    const char* kind;
    std::optional<config::TestPhone> record;
    int recordAfter;  // polls before the record shows
    bool failed;
    const char* phone;
    const char* text;
  };
  const Case cases[] = {
      {"off", "", std::nullopt, 0, true, "off",
       "not set up, so your phone didn't get it. Set them up: veq configure"},
      {"sent by ntfy", "ntfy", config::TestPhone{.AlertID = "id", .Sent = true}, 3, false, "sent",
       "sent (ntfy). Nothing on your phone? Check that its ntfy app follows the same topic"},
      {"sent by pushover", "pushover", config::TestPhone{.AlertID = "id", .Sent = true}, 0, false, "sent",
       "sent (pushover)"},
      {"failed, retrying", "discord",
       config::TestPhone{.AlertID = "id", .Sent = false, .Error = "HTTP 500", .Retrying = true}, 0, true, "failed",
       "didn't get through (discord): HTTP 500. VEQ tries twice more. Check the settings: veq configure"},
      {"nothing within 12 s", "ntfy", std::nullopt, 0, false, "sending",
       "still being sent (ntfy): no answer from ntfy yet"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SelfTestOps o;
    FakeTime ft;
    ft.into(o);
    int polls = 0;
    o.loadSecrets = [&]() -> Result<config::Secrets> {
      config::Secrets s;
      s.Phone.Kind = k.kind;
      return s;
    };
    o.loadTestPhone = [&](std::string_view id) -> std::optional<config::TestPhone> {
      EXPECT_EQ(id, "id");
      // The count goes up before it is compared, so recordAfter 3 answers the first three polls
      // with nothing and the fourth with the record. With 0 the first poll already gets it.
      return ++polls > k.recordAfter ? k.record : std::nullopt;
    };
    veq::cli::Run run;
    std::map<std::string, std::string> d;
    auto [failed, text] = testPhone(run, o, "id", d);
    EXPECT_EQ(failed, k.failed);
    // Styles are stripped first, so the expected texts stay readable and don't depend on the
    // theme.
    EXPECT_EQ(plain(text), k.text);
    EXPECT_EQ(d["phone"], k.phone);
    // An empty kind means phone alerts are off, and then there is no channel name to check.
    if (*k.kind) {
      EXPECT_EQ(d["phoneVia"], k.kind);
    }
    // The fake clock adds up every sleep, so this pins the whole wait to exactly 12 seconds, not
    // just to some wait.
    if (std::string(k.phone) == "sending") {
      EXPECT_EQ(ft.slept, 12s);
    }
    if (std::string(k.phone) == "failed") {
      EXPECT_EQ(d["phoneError"], "HTTP 500");
    }
  }
}

// Returns only the lines that end in a newline: "a\nb" gives just "a". In ResultRows, back() is
// therefore the last finished line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i; (i = s.find('\n', start)) != std::string::npos; start = i + 1) out.push_back(s.substr(start, i - start));
  return out;
}

// The same alert is rendered for the bait test and the miner test, with only Instant, the freeze
// result and the kind of test changing. The last line must name the alert by the end of its ID,
// ab12, not by the whole ID.
TEST(SelfTest, ResultRows) {
  alerts::Alert a;
  a.ID = "20251215-101010-ab12";
  a.Tier = "critical";
  a.Summary = "Read a bait";
  a.LatencyMS = 7;
  a.Actions = {{.Action = "freeze", .OK = true}};
  struct Case {
    const char* name;
    bool instant, froze, miner;
    const char* frozenRow;  // "" for none
  };
  const Case cases[] = {
      {"instant", true, true, false,
       " ✓ Frozen      7 ms after it opened the bait, before it could read a byte"},
      {"after the read", false, true, false, " ✓ Frozen      7 ms after the read"},
      {"not frozen", true, false, false, " ✗ Not frozen  see the alert for why"},
      {"miner frozen", false, true, true, " ✓ Frozen      7 ms after it logged in"},
      {"miner not frozen: no row", false, false, true, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    a.Instant = k.instant;
    a.Actions = {{.Action = "freeze", .OK = k.froze}};
    // The boolean before the phone text says whether the phone part failed. The miner cases pass
    // true and expect a ✗ row further down.
    auto out = plain(k.miner ? renderMinerResult(a, true, "phone text") : renderTestResult(a, false, "sent", true));
    auto ls = lines(out);
    bool found = false;
    for (const auto& l : ls) {
      // The search is case sensitive, so "Frozen" doesn't match inside "Not frozen" and both have
      // to be looked for.
      if (l.find("Frozen") != std::string::npos || l.find("Not frozen") != std::string::npos) {
        EXPECT_EQ(l, k.frozenRow);
        found = true;
      }
    }
    // Without this check a missing row would pass unnoticed, because the comparison in the loop
    // would never run. It also holds the miner that wasn't frozen to having no such row.
    EXPECT_EQ(found, *k.frozenRow != 0);
    EXPECT_EQ(ls.front(), k.miner ? " ✓ Caught      critical: it logged in to mine at the fake pool"
                                   : " ✓ Caught      critical: Read a bait");
    EXPECT_EQ(ls.back(), " That's what happens to a real one. Everything VEQ saw: veq alerts show ab12");
    if (k.miner) {
      EXPECT_NE(out.find(" ✗ Phone       phone text\n"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(" ✓ Alerted     the VEQ app, on your desktop\n"), std::string::npos) << out;
    }
  }
}

// The name has to lead to the trap address and nowhere else: a second address beside it counts as
// a failure. The IPv4-mapped IPv6 form counts as the same address.
TEST(SelfTest, TrapLookup) {
  struct Case {
    const char* name;
    std::vector<Result<std::vector<std::string>>> answers;  // one per lookup, the last repeats
    bool leads;
    const char* reason;
    int lookups;
  };
  using Addrs = std::vector<std::string>;
  const Case cases[] = {
      {"only the trap", {Addrs{"127.118.101.113"}}, true, "", 1},
      {"IPv4-mapped", {Addrs{"::ffff:127.118.101.113"}}, true, "", 1},
      {"two addresses", {Addrs{"127.118.101.113", "1.2.3.4"}}, false, "it leads to 127.118.101.113, 1.2.3.4", 5},
      {"fails, then leads", {Fail("no such host"), Addrs{"127.118.101.113"}}, true, "", 2},
      {"keeps failing to the limit", {Fail("no such host")}, false, "no such host", 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SelfTestOps o;
    FakeTime ft;
    ft.into(o);
    int n = 0;
    o.resolve = [&](std::string_view name, std::chrono::milliseconds limit) -> Result<std::vector<std::string>> {
      EXPECT_EQ(name, "pool.x.org");
      EXPECT_EQ(limit, 5s);
      // Once the answers run out, the last one repeats: with two answers, lookups 0, 1, 2 use
      // entries 0, 1, 1. Each case needs at least one answer, because size() - 1 would wrap around
      // on an empty list.
      auto& a = k.answers[std::min<std::size_t>(n++, k.answers.size() - 1)];
      return a;
    };
    // The 3 s bound the whole retry loop, while the 5 s checked in the fake is the limit handed to
    // a single lookup. A wrong answer is retried just like a failed one, hence 5 lookups in both
    // cases.
    auto [leads, reason] = trapLookup(o, "pool.x.org", 3s);
    EXPECT_EQ(leads, k.leads);
    EXPECT_EQ(reason, k.reason);
    EXPECT_EQ(n, k.lookups) << "one lookup a second until past the limit (0 s to 4 s)";
  }
}

// Compares the exact bytes, including the key order and the closing newline that ends the message,
// so a change in how the JSON is written shows up here too.
TEST(SelfTest, MinerLoginLine) {
  EXPECT_EQ(minerLogin(),
            R"j({"id":1,"jsonrpc":"2.0","method":"login","params":{"agent":"VEQ test miner (harmless)","algo":["rx/0"],)j"
            R"j("login":"VEQ-TEST-not-a-real-wallet","pass":"x"}})j"
            "\n");
}

// The whole command against a made-up service: the copy is a real small program.
class RunTest : public veq::testing::MachineRootFixture {
 protected:
  // What one run is told to do and what it did. The fakes hold references into it, so it must
  // outlive the SelfTestOps made from it.
  struct World {
    std::string state = "running";
    std::vector<alerts::Alert> alerts;
    bool alertArrives = true;
    bool copyEnds = false;  // the copy is gone before the wait ends
    std::optional<config::PendingTest> request;
    int removed = 0;
    bool started = false;
    std::vector<std::string> args;
    FakeTime ft;
    std::unique_ptr<platform::ProcessInformation> child;
  };

  // The fakes work together through the World: writeRequest stores the request, and listAlerts
  // answers with an alert for the PID in it. An alert can therefore only arrive if the command
  // really announced its copy.
  SelfTestOps ops(World& w) {
    SelfTestOps o;
    w.ft.into(o);
    o.serviceState = [&w] { return w.state; };
    o.loadState = [] {
      config::State st;
      st.Baits["desktop-passwords"] = bait("Chrome passwords", "ok", {{.Path = R"(C:\Users\alex\Desktop\p.txt)"}});
      return Result<config::State>(st);
    };
    o.loadSecrets = [] { return Result<config::Secrets>(config::Secrets{}); };
    o.ownProgram = [] { return Result<std::string>("program bytes"); };
    o.start = [&w](std::string_view, const std::vector<std::string>& args) -> Result<std::unique_ptr<TestReader>> {
      w.started = true;
      w.args = args;
      auto r = std::make_unique<TestReader>();
      // A real child process gives the command a real PID and handle to work with. The creation
      // time is made up instead, so that Outcomes can compare it with a fixed number.
      auto pi = platform::CreateProcessAsUser(nullptr, platform::WinPathOf(VEQ_PROC_CHILD), "child sleep", false,
                                              platform::kCreateNoWindow, std::nullopt, "", {});
      if (!pi) return Fail(pi.error());
      r->PID = pi->pid;
      r->CreateTime = 1234;
      r->As = "with the desktop's token";
      r->proc = std::move(pi->process);
      // Waiting for the end matters: termination isn't immediate, and the command must find the
      // copy already gone when start returns.
      if (w.copyEnds) {
        (void)platform::TerminateProcess(r->proc, 0);
        (void)platform::WaitForProcess(r->proc, 60s);
      }
      return r;
    };
    o.writeRequest = [&w](const config::PendingTest& t) -> Status {
      w.request = t;
      return {};
    };
    o.removeRequest = [&w]() -> Status {
      ++w.removed;
      return {};
    };
    o.listAlerts = [&w](int n) -> Result<std::vector<alerts::Alert>> {
      EXPECT_EQ(n, 5);
      // The alert shows only after the request was written and a second was slept, so the command
      // has to poll more than once. The alert with pid 1 is in the list all along and must not be
      // taken for this test's.
      if (w.alertArrives && w.request && w.ft.slept >= 1s) {
        auto a = alertOf("20251215-101010-cd34", true, w.request->PID);
        a.Tier = "critical";
        a.LatencyMS = 3;
        a.Instant = true;
        a.Actions = {{.Action = "freeze", .OK = true}};
        return std::vector<alerts::Alert>{alertOf("old", true, 1), a};
      }
      return std::vector<alerts::Alert>{alertOf("old", true, 1)};
    };
    o.loadTestPhone = [](std::string_view) { return std::nullopt; };
    o.appInstalled = [] { return false; };
    o.logPath = R"(C:\ProgramData\VEQ\service.log)";
    return o;
  }

  // Goes through the real command line parser. The options point at the local o, which is fine
  // because runCaptured finishes before o goes away.
  testing::Ran run(World& w, std::vector<std::string> args) {
    auto o = ops(w);
    Options opts;
    opts.Elevated = [] { return true; };
    opts.Terminal = [] { return false; };
    opts.SelfTest = &o;
    args.insert(args.begin(), "veq");
    return testing::runCaptured(args, opts);
  }
};

// A case names only the fields that differ from a normal run. The request is left alone by the
// command when the alert came and removed once when it didn't.
TEST_F(RunTest, Outcomes) {
  struct Case {
    const char* name;
    std::string state = "running";
    bool alertArrives = true, copyEnds = false;
    int code = 0;
    const char* says;
    bool started = true;
    int removed = 0;
  };
  const Case cases[] = {
      {.name = "caught", .says = "\"alertId\":\"20251215-101010-cd34\",\"latencyMs\":3,\"instant\":true,\"phone\":\"off\""},
      {.name = "service stopped", .state = "stopped", .code = 1,
       .says = "the service isn't running (stopped); try `veq doctor --fix`", .started = false},
      {.name = "no alert, copy still running", .alertArrives = false, .code = 1, .says = "test failed", .removed = 1},
      {.name = "copy gone before its read", .alertArrives = false, .copyEnds = true, .code = 1,
       .says = "test could not run", .removed = 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    World w;
    w.state = k.state;
    w.alertArrives = k.alertArrives;
    w.copyEnds = k.copyEnds;
    auto r = run(w, {"--json", "test"});
    EXPECT_EQ(r.code, k.code);
    EXPECT_NE(r.out.find(k.says), std::string::npos) << r.out;
    EXPECT_EQ(w.started, k.started);
    // The request exists exactly when the copy was started, so a stopped service leaves nothing
    // behind.
    EXPECT_EQ(w.request.has_value(), k.started) << "nothing written unless the copy runs";
    EXPECT_EQ(w.removed, k.removed);
    if (w.request) {
      EXPECT_EQ(w.request->Nonce, std::to_string(w.request->PID));
      EXPECT_EQ(w.request->CreateTime, 1234);
      EXPECT_FALSE(w.request->Miner);
      EXPECT_EQ(w.args, (std::vector<std::string>{"test-reader", R"(C:\Users\alex\Desktop\p.txt)"}));
    }
    // The full 20 seconds are waited even if the copy ended early. Its end changes the message
    // from "test failed" to "test could not run", not the length of the wait.
    if (!k.alertArrives && k.state == "running") {
      EXPECT_EQ(w.ft.slept, 20s);
    }
  }
}

// The text form must give the wait, the log's path and the bait's display name, which comes from
// the state's Name and not from the id desktop-passwords.
TEST_F(RunTest, TextOfAFailureWhileTheCopyRuns) {
  World w;
  w.alertArrives = false;
  auto r = run(w, {"test"});
  EXPECT_NE(r.out.find("✗ VEQ didn't react within 20 seconds."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("and the log at C:\\ProgramData\\VEQ\\service.log"), std::string::npos) << r.out;
  EXPECT_NE(plain(r.out).find("read Chrome passwords,"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace veq::cli::detail
