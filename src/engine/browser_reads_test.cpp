/*
 * These tests run the decisions about browsers that touch fake profiles, and the joining of later
 * hits to an open browser alert, against a fake host and a clock the tests move by hand. A helper
 * lays out a browser and its starter in the host's tables. The engine's parts are then called
 * directly and their plans, verdicts and counted host calls compared with what is expected. The
 * table tests on plans and wording build a new host and engine for each case, while the alert
 * tests share one engine and clear its incidents between cases. Two tests use real threads, and
 * one of those also moves the clock for a waiting call.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"
#include "platform/fs.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::kChromeExe;

// The instance is known by pid and creation time together; the lock test below spells this pair
// "500-3e8", the pid in decimal and 1000 in hex.
constexpr std::uint32_t kMain = 500;
constexpr std::int64_t kMainCT = 1000;
// These three starters differ in signature and folder, which is what sets their tier: unsigned in
// Downloads is critical, signed under AppData is a warning, signed in Program Files is harmless.
const std::string kUnsigned = R"(C:\Users\alex\Downloads\x.exe)";
const std::string kSignedTool = R"(C:\Users\alex\AppData\Local\Tools\run.exe)";
const std::string kInstalled = R"(C:\Program Files\Helper\helper.exe)";

// Reused means that pid 400 is alive but was created at another time than the instance recorded,
// so it must not be taken for the starter.
enum class Starter { None, Harmless, Warn, Critical, Reused };

class Hosts : public EngineFixture {
 protected:
  // The base goes first because it provides the engine used here; the catalog and the person are
  // set before configure() so that the configuration is built with both in place.
  void SetUp() override {
    EngineFixture::SetUp();
    cat = testing::BrowserCatalog();
    eng->PartsForTesting().setup.UseCatalogForTesting(&cat);
    cfg.User = testing::Person();
    configure();
  }
  // A Chrome instance whose starter is pid 400, laid out in the host's tables.
  static procinfo::BrowserInstance chrome(testing::FakeHost& h, Starter s, bool suspended = false,
                                          std::vector<std::string> hidden = {}, std::vector<std::string> flags = {},
                                          std::string image = kChromeExe) {
    // The main process goes into the process table as well as into the browser facts, since an
    // instance is checked against the creation time of the process that holds its pid.
    h.Add({.pid = kMain, .created = kMainCT, .image = image});
    procinfo::BrowserInstance b;
    b.Main = kMain;
    b.MainCreate = kMainCT;
    b.Image = image;
    b.PIDs = {kMain};
    b.CreatedSuspended = suspended;
    b.Hidden = std::move(hidden);
    b.Flags = std::move(flags);
    // Critical and Reused both fall through to the unsigned image, so a reused pid would count as
    // a critical starter if its creation time were ignored.
    std::string starter = s == Starter::Harmless ? kInstalled : s == Starter::Warn ? kSignedTool : kUnsigned;
    // With None the starter fields stay at their defaults and pid 400 is never added, which stands
    // for a starter that has exited.
    if (s != Starter::None) {
      h.Add({.pid = 400, .created = 900, .image = starter});
      b.Starter = 400;
      b.StarterImage = starter;
      // The process table says 900 for pid 400. Recording 800 here makes the two disagree, and the
      // plan must then report starterNone.
      b.StarterCreate = s == Starter::Reused ? 800 : 900;
    }
    // kUnsigned is left out on purpose: the missing signature is what makes it critical.
    h.Sign(kInstalled, "Helper Co").Sign(kSignedTool, "Tool Co").Sign(kChromeExe, "Google LLC");
    h.Browsers[kMain] = b;
    return b;
  }

  std::vector<baits::Spec> cat;
};

// The table fixes the order of the evidence. Suspended, hidden or started by a critical program
// stops the browser without a look at the screen; otherwise the window answer decides, and
// headless flags tip the balance only when that look was allowed but got no answer. The starter is
// frozen too only if it is still there, is warn or critical, and the stop came without the window
// look: a warn starter whose browser merely has no window is left running.
TEST_F(Hosts, PlanTable) {
  struct Case {
    std::string name;
    Starter starter;
    bool suspended;
    std::vector<std::string> hidden;
    std::vector<std::string> flags;
    bool windowAllowed;
    WindowAnswer window;
    bool stop;
    bool freezeStarter;
    windowCheck visible;
    starterKind kind;
  };
  const std::vector<std::string> headless{"--headless=new"};
  // The first value says whether a window is visible and the second whether the host could tell,
  // so {false, true} is a firm no while {} is no answer at all.
  const WindowAnswer unanswered{}, shown{true, true}, none{false, true};
  const Case cases[] = {
      {"suspended by a warn starter", Starter::Warn, true, {}, {}, true, shown, true, true, windowUnchecked,
       starterWarn},
      {"suspended by a harmless starter", Starter::Harmless, true, {}, {}, true, shown, true, false, windowUnchecked,
       starterHarmless},
      {"hidden by a critical starter", Starter::Critical, false, {"no window"}, {}, true, shown, true, true,
       windowUnchecked, starterCritical},
      {"hidden, starter gone", Starter::None, false, {"no window"}, {}, true, shown, true, false, windowUnchecked,
       starterNone},
      {"normal start by a critical starter", Starter::Critical, false, {}, {}, true, shown, true, true,
       windowUnchecked, starterCritical},
      {"no window on screen", Starter::Warn, false, {}, {}, true, none, true, false, windowNone, starterWarn},
      {"headless, window unanswered", Starter::None, false, {}, headless, true, unanswered, true, false,
       windowUnanswered, starterNone},
      {"no flags, window unanswered", Starter::None, false, {}, {}, true, unanswered, false, false, windowUnanswered,
       starterNone},
      {"headless with a window shown", Starter::Warn, false, {}, headless, true, shown, false, false, windowShown,
       starterWarn},
      {"headless on the instant path", Starter::None, false, {}, headless, false, none, false, false,
       windowUnchecked, starterNone},
      {"starter pid reused", Starter::Reused, true, {}, {}, true, shown, true, false, windowUnchecked, starterNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same pid and creation time and the clock stands still, so a shared
    // engine would answer from the instance look it kept for the first case.
    testing::FakeHost h(clock);
    testing::TestEngine e(h, clock);
    e.PartsForTesting().setup.UseCatalogForTesting(&cat);
    e.Configure(cfg, state);
    chrome(h, c.starter, c.suspended, c.hidden, c.flags);
    h.Window = c.window;
    auto p = e.PartsForTesting().browsers.PlanFor(*e.PartsForTesting().setup.Judge(), kMain, kChromeExe, c.windowAllowed);
    EXPECT_FALSE(p.gone);
    EXPECT_EQ(p.starter, c.kind);
    EXPECT_EQ(p.visible, c.visible);
    EXPECT_EQ(p.stop, c.stop);
    EXPECT_EQ(p.freezeStarter, c.freezeStarter);
    // An unanswered look still counts as one call; only windowUnchecked means that the host was
    // never asked.
    EXPECT_EQ(h.Count("VisibleWindow"), c.visible == windowUnchecked ? 0 : 1);
    // The engine's lock must not be held across a host call, and the fake host counts each time it
    // is.
    EXPECT_EQ(h.LockViolations(), 0);
  }
}

// Two failures must stay apart: a host that can't describe browsers gives unsupported, a process
// that isn't there gives gone. Neither half adds a process, so the error set on the host makes the
// difference.
TEST_F(Hosts, FailedLooks) {
  host.Fail("Browser", Error("no browser facts here", codes::kNotSupported));
  auto p = eng->PartsForTesting().browsers.PlanFor(*eng->PartsForTesting().setup.Judge(), kMain, kChromeExe, true);
  EXPECT_TRUE(p.unsupported);
  EXPECT_FALSE(p.gone);

  testing::FakeHost h(clock);
  testing::TestEngine e(h, clock);
  e.Configure(cfg, state);
  auto q = e.PartsForTesting().browsers.PlanFor(*e.PartsForTesting().setup.Judge(), kMain, kChromeExe, true);  // no such process
  EXPECT_TRUE(q.gone);
  EXPECT_FALSE(q.unsupported);
  EXPECT_FALSE(q.stop);
}

// A look is kept per pid but is good only for the creation time it was made for, and its age runs
// from the look itself, not from its last use.
TEST_F(Hosts, InstanceLookIsCachedPerCreationTime) {
  chrome(host, Starter::None);
  ASSERT_TRUE(eng->PartsForTesting().browsers.HostFacts(kMain, kChromeExe));
  clock.Advance(119s);
  ASSERT_TRUE(eng->PartsForTesting().browsers.HostFacts(kMain, kChromeExe));
  EXPECT_EQ(host.Count("Browser"), 1) << "a look counts for 120 s";
  // This makes 120 s since the first look. The hit at 119 s did not renew it, so the host is asked
  // again.
  clock.Advance(1s);
  ASSERT_TRUE(eng->PartsForTesting().browsers.HostFacts(kMain, kChromeExe));
  EXPECT_EQ(host.Count("Browser"), 2) << "expired";
  // The clock doesn't move after the second look, so only the changed creation time can cause the
  // third.
  host.Add({.pid = kMain, .created = 5000, .image = kChromeExe});
  ASSERT_TRUE(eng->PartsForTesting().browsers.HostFacts(kMain, kChromeExe));
  EXPECT_EQ(host.Count("Browser"), 3) << "the pid now names another process";
}

// Each case reaches a stop by another road (suspended, headless, no window), and the wording must
// name that road. The flag text "--headless --disable-gpu" is cut down to "--headless" for the
// person.
TEST_F(Hosts, Wording) {
  const std::string edge = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  struct Case {
    std::string name;
    Starter starter;
    bool suspended;
    std::vector<std::string> flags;
    WindowAnswer window;
    std::string image;
    std::string which;
    std::string firstReason;
  };
  const Case cases[] = {
      {"Edge suspended", Starter::Critical, true, {}, {}, edge, "an Edge started suspended by x.exe",
       "Edge was started suspended by x.exe and never ran as a browser, then went through a fake profile only a "
       "stealer would open: that's a stealer running its own code inside a genuine Edge, to get at the passwords "
       "and cookies it protects"},
      {"Chrome headless", Starter::None, false, {"--headless --disable-gpu"}, {}, kChromeExe,
       "a Chrome started with --headless",
       "Chrome was started by a program that has since exited, then went through a fake profile only a stealer "
       "would open: that's a stealer running its own code inside a genuine Chrome, to get at the passwords and "
       "cookies it protects"},
      {"Chrome with no window", Starter::Warn, false, {}, {false, true}, kChromeExe,
       "a Chrome with no window on your screen",
       "Chrome was started by run.exe and has no window on your screen, then went through a fake profile only a "
       "stealer would open: that's a stealer running its own code inside a genuine Chrome, to get at the passwords "
       "and cookies it protects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost h(clock);
    testing::TestEngine e(h, clock);
    e.Configure(cfg, state);
    chrome(h, c.starter, c.suspended, {}, c.flags, c.image);
    h.Window = c.window;
    auto p = e.PartsForTesting().browsers.PlanFor(*e.PartsForTesting().setup.Judge(), kMain, c.image, true);
    ASSERT_TRUE(p.stop);
    EXPECT_EQ(p.which(), c.which);
    // The earlier verdict has values that must survive (Swept and its reason) and one that must
    // not: DecoyOwner is cleared, since a browser run by a stealer is no longer the profile's
    // rightful owner.
    classify::Verdict old;
    old.Reasons = {"old reason"};
    old.Swept = {"brave"};
    old.DecoyOwner = true;
    auto v = p.stopVerdict(old);
    EXPECT_EQ(v.Tier, config::TierCritical);
    EXPECT_TRUE(v.Host);
    EXPECT_FALSE(v.DecoyOwner);
    EXPECT_EQ(v.Swept, old.Swept);
    // There is at least the reason for the stop, the one before last checked below, and the old
    // reason, which stays at the end.
    ASSERT_GE(v.Reasons.size(), 3u);
    EXPECT_EQ(v.Reasons.front(), c.firstReason);
    EXPECT_EQ(v.Reasons.back(), "old reason");
    // The sentence before the old reason mentions the starter exactly when the plan freezes it:
    // true for the suspended Edge, false for the other two cases.
    EXPECT_EQ(v.Reasons[v.Reasons.size() - 2].ends_with(", and what started it"), p.freezeStarter);
  }
}

// No flags, no starter and no answer about the window are too little to stop a browser, so the
// verdict keeps it running and must admit that the window could not be checked.
TEST_F(Hosts, KeptBrowserSaysWhyItRuns) {
  chrome(host, Starter::None);
  auto p = eng->PartsForTesting().browsers.PlanFor(*eng->PartsForTesting().setup.Judge(), kMain, kChromeExe, true);
  ASSERT_FALSE(p.stop);
  classify::Verdict old;
  old.Reasons = {"old"};
  auto v = p.keepVerdict(old);
  EXPECT_TRUE(v.KeepRunning);
  ASSERT_EQ(v.Reasons.size(), 3u);
  EXPECT_TRUE(v.Reasons[1].starts_with("VEQ couldn't check whether it has a window on your screen")) << v.Reasons[1];
  EXPECT_EQ(v.Reasons[2], "old");
  EXPECT_EQ(p.which(), "a Chrome that isn't the one you're using");
}

// The verdict needs no running process: it comes from the image and the bait id alone, and it
// keeps DecoyOwner set, where a stop verdict clears it.
TEST_F(Hosts, TookVerdictNamesTheFolder) {
  auto v = eng->PartsForTesting().browsers.TookVerdict(kChromeExe, "chrome-profile");
  EXPECT_EQ(v.Tier, config::TierInfo);
  EXPECT_TRUE(v.DecoyOwner && v.Host);
  ASSERT_EQ(v.Reasons.size(), 1u);
  EXPECT_TRUE(v.Reasons[0].starts_with("Chrome used the name of VEQ's fake profile (Profile 23) for a profile"))
      << v.Reasons[0];
}

// ---- the browser's open alert ----

class Joins : public Hosts {
 protected:
  // Pid 501 is a child of the browser found only in the process table; inst.PIDs still lists just
  // the main process.
  void SetUp() override {
    Hosts::SetUp();
    inst = chrome(host, Starter::None);
    host.Add({.pid = 501, .created = 1100, .image = kChromeExe, .parent = kMain});
  }
  // The host alert raised about the browser now, holding one hit.
  std::shared_ptr<alerts::Alert> raise(std::vector<config::Action> acted = {}) {
    // The alert is shared with the stored incident, so hits joined later show up in the pointer
    // returned to the test.
    auto a = std::make_shared<alerts::Alert>();
    a->ID = "a1";
    a->Time = clock.Now();
    a->Verdict.Host = true;
    a->Baits.push_back(hit("read"));
    for (const auto& act : acted) a->Actions.push_back({act, true, "", clock.Now()});
    // The incident holds the main process's creation time beside the alert, so that a later
    // process with the same pid can't inherit it.
    current = std::make_shared<incident>(incident{a, kMainCT, clock.Now()});
    eng->PartsForTesting().incidents.Put(kMain, current);
    return a;
  }
  // The default file is the one raise() already recorded, so a repeat needs the same path and the
  // same access.
  alerts::BaitHit hit(std::string access, std::string file = "Login Data") {
    return {"chrome-profile", "Chrome profile", testing::kFakeProfile + "\\" + file, std::move(access), clock.Now()};
  }
  procinfo::BrowserInstance inst;
  // This is the very object stored in the engine, which lets a test change the incident after it
  // was put there.
  std::shared_ptr<incident> current;
};

// A hit joins while the alert is recent: 100 s is still in time, 130 s is not. A repeat is the
// same path, compared without regard to case, with the same access; it joins but is neither added
// nor saved again, so "LOGIN DATA" leaves one hit and no save.
TEST_F(Joins, WindowAndRepeats) {
  struct Case {
    std::string name;
    std::chrono::seconds later;
    std::string access;
    std::string file;
    bool joined;
    std::size_t hits;
    int saves;
  };
  const Case cases[] = {
      {"new hit after 100 s", 100s, "read", "Web Data", true, 2, 1},
      {"same path and access again", 100s, "read", "LOGIN DATA", true, 1, 0},
      {"same path, another access", 100s, "delete", "Login Data", true, 2, 1},
      {"130 s after", 130s, "read", "Web Data", false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, pid 501 would still belong to the incident it joined in the case before.
    eng->PartsForTesting().incidents.Clear();
    auto a = raise();
    // The host is shared by the cases, so only the saves made after this point are compared.
    int saved = host.Count("SaveAlert");
    clock.Advance(c.later);
    EXPECT_EQ(eng->PartsForTesting().incidents.JoinHost(inst, 501, hit(c.access, c.file)), c.joined);
    EXPECT_EQ(a->Baits.size(), c.hits);
    EXPECT_EQ(host.Count("SaveAlert") - saved, c.saves);
    EXPECT_EQ(eng->PartsForTesting().incidents.Has(501), c.joined) << "the reader joins the browser's incident";
  }
}

TEST_F(Joins, NotJoined) {
  struct Case {
    std::string name;
    std::function<void(incident&)> change;
  };
  // Time stands still here, so the alert is recent enough to join and only the change made to it
  // can explain the refusal. The second case sets 42 where the instance says 1000.
  const Case cases[] = {
      {"not a browser alert", [](incident& i) { i.alert->Verdict.Host = false; }},
      {"the main pid was reused", [](incident& i) { i.createTime = 42; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eng->PartsForTesting().incidents.Clear();
    raise();
    c.change(*current);
    EXPECT_FALSE(eng->PartsForTesting().incidents.JoinHost(inst, 501, hit("read", "Web Data")));
  }
}

// An alert that froze its browser takes new hits only while the state still lists that process as
// frozen for it; once the person lets it go, the next hit has to raise its own alert.
TEST_F(Joins, ReleasedAlertStartsAnew) {
  auto a = raise({std::string(config::ActFreeze)});
  // Still frozen for this alert: joined.
  config::State s = host.State();
  // Pid, creation time and alert id all match the open incident, which makes this entry the proof
  // that the freeze still stands.
  config::FrozenProcess f;
  f.PID = kMain;
  f.CreateTime = kMainCT;
  f.AlertID = "a1";
  s.Frozen.push_back(f);
  host.SetState(s);
  clock.Advance(10s);
  EXPECT_TRUE(eng->PartsForTesting().incidents.JoinHost(inst, kMain, hit("read", "Web Data")));
  // The person released it: not joined, the incident is forgotten, the state left alone.
  host.SetState(config::NewState());
  // Counted after the test's own SetState, so any increase would come from the engine.
  int writes = host.StateWrites();
  EXPECT_FALSE(eng->PartsForTesting().incidents.JoinHost(inst, kMain, hit("read", "History")));
  EXPECT_FALSE(eng->PartsForTesting().incidents.Has(kMain));
  EXPECT_EQ(host.StateWrites(), writes);
  // The first hit and the joined "Web Data" make two; the refused "History" was not added to the
  // old alert.
  EXPECT_EQ(a->Baits.size(), 2u);
}

// Decisions queue per instance, by pid and creation time. The two instances share the creation
// time 1000, so the pid alone keeps them apart.
TEST_F(Hosts, OneDecisionPerInstance) {
  procinfo::BrowserInstance one, other;
  one.Main = 500;
  one.MainCreate = 1000;
  other.Main = 600;
  other.MainCreate = 1000;
  auto holders = [&](const std::string& key) { return eng->PartsForTesting().browsers.LockHolders(key); };
  auto release = eng->PartsForTesting().browsers.LockHost(one);
  std::atomic<bool> secondIn{false};
  // The release it gets goes at the end of the lambda, so the future is ready only after the lock
  // has been given back.
  auto second = std::async(std::launch::async, [&] {
    auto r = eng->PartsForTesting().browsers.LockHost(one);
    secondIn = true;
  });
  // The second decision on the same instance queues behind the first.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (holders("500-3e8") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The count includes those waiting, so 2 proves that the second thread has reached the lock;
  // without this, secondIn could be false merely because the thread had not started.
  ASSERT_EQ(holders("500-3e8"), 2);
  EXPECT_FALSE(secondIn);
  // Another instance goes ahead at once.
  auto third = std::async(std::launch::async, [&] {
    auto r = eng->PartsForTesting().browsers.LockHost(other);
  });
  EXPECT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(secondIn);
  release.Run();
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(secondIn);
  // An instance's lock is dropped with its last user, so the map doesn't grow with every browser
  // seen.
  EXPECT_EQ(eng->PartsForTesting().browsers.LockedHosts(), 0u);
}

TEST_F(Hosts, Adoption) {
  ASSERT_TRUE(platform::MkdirAll(testing::kFakeProfile));
  // Only one of these four counts as the browser's own file, and TakenOver wants two.
  for (const char* f : {"Login Data", "Preferences", "Login Data-journal", "Cookies"}) {
    ASSERT_TRUE(platform::WriteFile(testing::kFakeProfile + "\\" + f, "x"));
  }
  // Only the adoption wait becomes zero, as the other waits keep their defaults. The next call can
  // then return although nobody moves the clock.
  eng->PartsForTesting().browsers.SetWaitsForTesting({.adopt = 0ns});
  EXPECT_TRUE(eng->PartsForTesting().browsers.StillUnadopted("chrome-profile", false)) << "the profile index doesn't list it";
  EXPECT_FALSE(eng->PartsForTesting().browsers.TakenOver("chrome-profile")) << "one file of its own is not enough";
  // A delete waits up to 15 s for the browser to take the folder over.
  Time start = clock.Now();
  // The call blocks on the test clock, so it runs on another thread while this one moves the time.
  auto wait = std::async(std::launch::async, [&] { return eng->PartsForTesting().browsers.StillUnadopted("chrome-profile", true); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (wait.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    // Time moves only while someone waits on the clock, so no step is spent before the wait
    // begins. Covering 15 s in steps of 301 ms takes at least 50 of them.
    if (clock.Waiting() > 0) clock.Advance(301ms);
    std::this_thread::yield();
  }
  ASSERT_EQ(wait.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(wait.get());
  EXPECT_GE(clock.Now().Sub(start), 15s);
  // Two files of the browser's own: taken over, and the delete is its doing.
  ASSERT_TRUE(platform::WriteFile(testing::kFakeProfile + "\\Network", "x"));
  EXPECT_TRUE(eng->PartsForTesting().browsers.TakenOver("chrome-profile"));
  // The clock no longer moves, so this also shows that a profile already taken over is answered
  // without waiting.
  EXPECT_FALSE(eng->PartsForTesting().browsers.StillUnadopted("chrome-profile", true));
  EXPECT_FALSE(eng->PartsForTesting().browsers.TakenOver("brave")) << "only fake profiles inside a real browser";
}

TEST_F(Hosts, InstantRoots) {
  auto procs = [](const rootList& r) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> out;
    for (const auto& p : r.procs) out.emplace_back(p.pid, p.ct);
    return out;
  };
  // Pids 1000 to 1256 make 257 entries. The limit is checked before storing, so the next call
  // finds more than 256, empties the map and leaves only its own entry.
  for (std::uint32_t pid = 1000; pid < 1257; pid++) eng->PartsForTesting().browsers.SetRoots(pid, {{pid, 1}});
  eng->PartsForTesting().browsers.SetRoots(42, {{kMain, kMainCT}, {400, 40}});
  EXPECT_EQ(eng->PartsForTesting().browsers.StoredRoots(), 1u) << "more than 256 entries: the map starts afresh";
  auto r = eng->InstantRoots(42, 420);
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(procs(r), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{kMain, kMainCT}, {400, 40}}));
  // The first call took the stored list away, so this one falls back to the reader itself with the
  // creation time passed in.
  r = eng->InstantRoots(42, 420);
  EXPECT_FALSE(r.stored) << "taken once";
  EXPECT_EQ(procs(r), (std::vector<std::pair<std::uint32_t, std::int64_t>>{{42, 420}}));
}

TEST_F(Hosts, SuspectAmongWaitingOpeners) {
  addBait("chrome-profile", "Chrome profile", testing::kFakeProfile + "\\Login Data");
  configure();
  // Each pid becomes the main process of its own instance, so that several suspended browsers can
  // wait on the same bait.
  auto suspended = [&](std::uint32_t pid, bool s) {
    host.Add({.pid = pid, .created = 3000, .image = kChromeExe});
    procinfo::BrowserInstance b;
    b.Main = pid;
    b.MainCreate = 3000;
    b.Image = kChromeExe;
    b.CreatedSuspended = s;
    host.Browsers[pid] = b;
  };
  suspended(800, true);
  suspended(801, false);
  suspended(802, true);
  host.Add({.pid = 803, .created = 3000, .image = kUnsigned});
  const std::string bait = testing::kFakeProfile + "\\Login Data";
  // 801 was not created suspended, 803 is no browser and 7 doesn't exist; none of them hides the
  // one real suspect.
  EXPECT_EQ(eng->HostSuspect(bait, {801, 800, 803, 7}), 800u);
  // With two candidates there is no telling which one to name, so the answer is 0 rather than the
  // first.
  EXPECT_EQ(eng->HostSuspect(bait, {800, 802}), 0u) << "two suspended browsers";
  EXPECT_EQ(eng->HostSuspect(bait, {801}), 0u);
  EXPECT_EQ(eng->HostSuspect(R"(C:\elsewhere\x.txt)", {800}), 0u) << "not a bait";
}

// A browser counts as the owner only if its signature is genuine and the bait is a profile inside
// a real browser. The copy in Downloads has the right file name but no signature.
TEST_F(Hosts, GenuineOwnerBrowser) {
  host.Add({.pid = 510, .created = 1000, .image = kChromeExe}).Sign(kChromeExe, "Google LLC");
  host.Add({.pid = 511, .created = 1000, .image = R"(C:\Users\alex\Downloads\chrome.exe)"});
  host.Add({.pid = 512, .created = 1000, .image = kUnsigned});
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::string bait;
    bool hostRead;
  };
  const Case cases[] = {
      {"signed Chrome through its fake profile", 510, "chrome-profile", true},
      {"unsigned program named chrome.exe", 511, "chrome-profile", false},
      {"another program", 512, "chrome-profile", false},
      {"a whole fake browser folder", 510, "brave", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detect::Access a;
    // Only the pid is given, so the image and its signature have to come from the host's tables.
    a.PID = c.pid;
    EXPECT_EQ(eng->PartsForTesting().browsers.HostRead(a, c.bait), c.hostRead);
  }
  // Pid 9999 names no process and must be skipped without spoiling the answer for the others.
  auto own = eng->PartsForTesting().browsers.OwnApps(*eng->PartsForTesting().setup.Judge(), {511, 510, 512, 9999});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (std::map<std::uint32_t, std::string>{{510, "chrome-profile"}}));
  // When no pid qualifies the result is an empty optional, not an empty map, so callers can test
  // it directly.
  EXPECT_FALSE(eng->PartsForTesting().browsers.OwnApps(*eng->PartsForTesting().setup.Judge(), {511, 512}));
}

}  // namespace
}  // namespace veq::engine
