/*
 * Runs the answers against real stopped child processes and the real state and alert functions,
 * with network changes, the service signal and time replaced by fakes. A test freezes children,
 * records them in the state, saves matching alerts and calls an answer. It then compares the
 * report with what is left: the recorded entries, the stored alert and whether the child is
 * stopped, running or gone. The fakes log their calls in the fixture, so tests can also check
 * which network steps were tried and in what order.
 */
#include "respond/respond.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"

#include <fmt/format.h>

namespace veq::respond {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ChildProcess;
using ::veq::testing::IsOk;

// Alert ids are made of a letter here: "A" is the alert 20270101-000000-0041.
std::string idOf(const std::string& letter) {
  // Only a one-character name is turned into an id, as "K" into 20270101-000000-004b. Anything
  // longer is taken as a complete id and returned unchanged.
  return letter.size() == 1 ? fmt::format("20270101-000000-{:04x}", letter[0]) : letter;
}

// A stopped child as a frozen entry.
struct Frozen {
  ChildProcess child;
  config::FrozenProcess entry;
};

// The fakes read the fixture's members when they are called, not when they are set up, so a test
// can switch a failure on at any point before the answer.
class RespondTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ops = SystemOps();
    ops.unisolate = [this] {
      calls.push_back("unisolate");
      return failUnisolate ? Status(Fail("wfp down")) : Status{};
    };
    ops.unblockProgram = [this](const std::string& path) {
      // Logged before the outcome is chosen, so a failed attempt shows up in calls as well.
      calls.push_back("unblock " + path);
      return path == failUnblock ? Status(Fail("boom")) : Status{};
    };
    ops.enableAdapters = [this](const std::vector<std::string>& names) {
      // Logs the first name only. front() needs a list that isn't empty, which Release ensures by
      // checking before the call.
      calls.push_back("enable " + names.front());
      return Status{};
    };
    ops.released = [this] { ++released; };
    ops.now = [this] { return clock; };
    ops.sleep = [this](std::chrono::nanoseconds d) {
      ++sleeps;
      // Sleeping moves the fake clock, which lets Wait reach its limit without real time passing.
      clock = clock.Add(d);
    };
  }

  // A child of the helper program, stopped, recorded for the alert.
  Frozen& freeze(const std::string& alertID) {
    // Held by pointer so that the reference returned here stays valid when later calls make
    // frozen_ grow.
    auto f = std::make_unique<Frozen>();
    EXPECT_TRUE(f->child.Start({VEQ_PROC_CHILD, "sleep"}));
    // Waits for the child's first output, so that it is stopped only once it is really running.
    EXPECT_TRUE(f->child.ReadLine());
    EXPECT_TRUE(procinfo::Suspend(f->child.pid()));
    // The pid and creation time are the child's real ones, which the liveness check needs. The
    // image path is invented, which is why reports speak of reader.exe.
    f->entry = {f->child.pid(), *procinfo::CreateTime(f->child.pid()), "C:\\Temp\\reader.exe", idOf(alertID), clock};
    frozen_.push_back(std::move(f));
    return *frozen_.back();
  }
  alerts::Alert alert(const std::string& id) {
    alerts::Alert a;
    a.ID = idOf(id);
    // A new alert has no age, so Preserve would wait for the service. Tests that don't want this
    // move the time back an hour.
    a.Time = clock;
    a.Status = std::string(alerts::kOpen);
    a.Process = alerts::Process{};
    a.Process->Image = "C:\\Temp\\reader.exe";
    // A recorded freeze makes the alert count as contained, so releasing everything settles it.
    a.AddAction(config::ActFreeze, std::nullopt, "");
    return a;
  }
  void save(const alerts::Alert& a) {
    auto st = alerts::Save(a);
    ASSERT_THAT(st, IsOk());
  }
  void state(const std::function<void(config::State&)>& edit) {
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      edit(s);
      return Status{};
    }));
  }
  config::State current() { return *config::LoadState(); }
  alerts::Alert stored(const std::string& id) { return *alerts::Load(idOf(id)); }

  Ops ops;
  std::vector<std::string> calls;
  bool failUnisolate = false;
  std::string failUnblock;
  int released = 0;
  int sleeps = 0;
  // The fixture's "now". It moves only when the fake sleep is called.
  Time clock = Time::FromUnix(1'800'000'000);
  std::vector<std::unique_ptr<Frozen>> frozen_;
};

// Alert A isolated the PC and switched an adapter off; A and B each froze a reader and blocked a
// program.
class ReleaseTest : public RespondTest {
 protected:
  void SetUp() override {
    RespondTest::SetUp();
    // The order matters: Scoping finds A's child at frozen_[0] and B's at frozen_[1].
    auto& fa = freeze("A");
    auto& fb = freeze("B");
    state([&](config::State& s) {
      s.Isolation = config::Isolation{clock, idOf("A"), "wfp"};
      // Adapters are recorded without an alert id, so Release treats them as belonging to whoever
      // isolated the PC, here A.
      s.DisabledAdapters = {"Ethernet"};
      s.Frozen = {fa.entry, fb.entry};
      s.Blocked = {{"C:\\a.exe", idOf("A"), clock}, {"C:\\b.exe", idOf("B"), clock}};
    });
    save(alert("A"));
    save(alert("B"));
  }
};

// Checks how far each form of release reaches, by running every case from the same recorded state.
TEST_F(ReleaseTest, Scoping) {
  struct Case {
    std::string name;
    std::string id;
    // Makes only loadState fail. The update still works, so frozen and blocked entries are found
    // all the same.
    bool noState;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    bool isolationStays;
    // Letters of the alerts that the release must leave open, with their readers still stopped.
    std::vector<std::string> openAfter;
    bool notIsolated = false;  // the state records no isolation and no adapters turned off
  };
  const Case cases[] = {
      {"an alert that did not isolate", "B", false, {"unblock C:\\b.exe"},
       {"resumed reader.exe (pid B)", "internet restored for C:\\b.exe"}, true, {"A"}},
      {"the alert that isolated", "A", false, {"unisolate", "enable Ethernet", "unblock C:\\a.exe"},
       {"network isolation removed", "re-enabled adapters: Ethernet", "resumed reader.exe (pid A)",
        "internet restored for C:\\a.exe"},
       false, {"B"}},
      {"everything", "", false, {"unisolate", "enable Ethernet", "unblock C:\\a.exe", "unblock C:\\b.exe"},
       {"network isolation removed", "re-enabled adapters: Ethernet", "resumed reader.exe (pid A)",
        "resumed reader.exe (pid B)", "internet restored for C:\\a.exe", "internet restored for C:\\b.exe"},
       false, {}},
      {"everything, no state readable", "", true, {"unisolate", "unblock C:\\a.exe", "unblock C:\\b.exe"},
       {"network isolation removed", "resumed reader.exe (pid A)", "resumed reader.exe (pid B)",
        "internet restored for C:\\a.exe", "internet restored for C:\\b.exe"},
       false, {}},
      {"everything, nothing isolated", "", false, {"unisolate", "unblock C:\\a.exe", "unblock C:\\b.exe"},
       {"resumed reader.exe (pid A)", "resumed reader.exe (pid B)", "internet restored for C:\\a.exe",
        "internet restored for C:\\b.exe"},
       false, {}, true},
      {"an alert, no state readable", "A", true, {"unblock C:\\a.exe"},
       {"resumed reader.exe (pid A)", "internet restored for C:\\a.exe"}, true, {"B"}},
  };
  const config::State before = current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the start: the same frozen children, stopped again.
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      // Puts back the entries that the previous case released, before its own variation is
      // applied.
      s = before;
      if (c.notIsolated) {
        s.Isolation.reset();
        s.DisabledAdapters.clear();
      }
      return Status{};
    }));
    // A child that the last case left stopped is suspended a second time here. The next case may
    // still expect one release to let it run, as with A in the second case.
    for (auto& f : frozen_) ASSERT_TRUE(procinfo::Suspend(f->child.pid()));
    save(alert("A"));
    save(alert("B"));
    calls.clear();
    // A copy, so that the failing loadState does not carry over into later cases. Its fakes still
    // write to the same fixture.
    Ops o = ops;
    if (c.noState) o.loadState = [] { return Result<config::State>(Fail("unreadable")); };

    auto ans = Release(c.id.empty() ? "" : idOf(c.id), o);
    EXPECT_EQ(calls, c.calls);
    std::vector<std::string> want;
    for (auto line : c.lines) {
      // The table can't know the pids, so it uses a letter. The letter sits just before the
      // closing bracket, at size - 2: with pid 1234, "(pid A)" becomes "(pid 1234)".
      line = line.ends_with("(pid A)") ? line.replace(line.size() - 2, 1, std::to_string(frozen_[0]->child.pid()))
                                       : line;
      line = line.ends_with("(pid B)") ? line.replace(line.size() - 2, 1, std::to_string(frozen_[1]->child.pid()))
                                       : line;
      want.push_back(line);
    }
    EXPECT_EQ(ans.Report.Lines, want);
    EXPECT_TRUE(ans.Report.Errors.empty());
    auto s = current();
    EXPECT_EQ(s.Isolation.has_value(), c.isolationStays);
    for (const auto& id : {"A", "B"}) {
      bool open = std::find(c.openAfter.begin(), c.openAfter.end(), id) != c.openAfter.end();
      EXPECT_EQ(stored(id).Status, open ? "open" : "resolved") << id;
      if (!open) {
        EXPECT_EQ(stored(id).Note, "released");
      }
      // The letter gives the index, A being 0 and B being 1. An alert that stays open must still
      // have its reader stopped.
      EXPECT_EQ(testing::ProcessStopped(frozen_[id[0] - 'A']->child.pid()), open) << id;
    }
  }
}

TEST_F(ReleaseTest, FailuresKeepTheAlertOpenAndTheirEntries) {
  failUnblock = "C:\\a.exe";
  failUnisolate = true;
  auto ans = Release(idOf("A"), ops);
  // The network steps run before the frozen and blocked entries are handled, hence this order.
  EXPECT_THAT(ans.Report.Errors, ElementsAre("remove isolation: wfp down", "unblock C:\\a.exe: boom"));
  auto a = stored("A");
  EXPECT_EQ(a.Status, "open");
  ASSERT_FALSE(a.Actions.empty());
  EXPECT_EQ(a.Actions.back().Action, "release");
  EXPECT_FALSE(a.Actions.back().OK);
  // Both failures are joined into the detail of a single action; this checks for the second one.
  EXPECT_THAT(a.Actions.back().Detail, HasSubstr("unblock C:\\a.exe: boom"));
  auto s = current();
  EXPECT_TRUE(s.Isolation);  // the next release tries again
  // A's block stays because lifting it failed, B's because it was not part of this release.
  EXPECT_EQ(s.Blocked.size(), 2u);
  // The service is told even if some steps failed, since others may have changed what is held.
  EXPECT_EQ(released, 1);
}

TEST_F(ReleaseTest, FailedStateUpdateStillRestores) {
  // The callback is not run at all, so whatever is restored below comes from Release's fallback on
  // its own copy of the state.
  ops.updateState = [](const std::function<Status(config::State&)>&) { return Status(Fail("lock timed out")); };
  auto ans = Release(idOf("B"), ops);
  EXPECT_THAT(ans.Report.Lines, ElementsAre(HasSubstr("resumed reader.exe"), "internet restored for C:\\b.exe"));
  EXPECT_THAT(ans.Report.Errors,
              ElementsAre("couldn't update VEQ's records (lock timed out); the network was restored anyway"));
  EXPECT_FALSE(testing::ProcessStopped(frozen_[1]->child.pid()));
  // This path returns before the service is signalled and before the alert is settled.
  EXPECT_EQ(released, 0);
  EXPECT_EQ(stored("B").Status, "open");
}

TEST_F(ReleaseTest, AReusedPidIsDroppedNotResumed) {
  // The same pid with another creation time stands for a process that took over the pid.
  state([&](config::State& s) { s.Frozen[1].CreateTime += 1; });
  auto ans = Release(idOf("B"), ops);
  EXPECT_THAT(ans.Report.Lines, ElementsAre("internet restored for C:\\b.exe"));
  EXPECT_TRUE(testing::ProcessStopped(frozen_[1]->child.pid()));
  // Only A's entry is left: B's was dropped although nothing was resumed.
  EXPECT_EQ(current().Frozen.size(), 1u);
}

// Kill and resume name one alert: the other alert's frozen reader stays frozen and on record.
TEST_F(ReleaseTest, KillAndResumeTouchOnlyTheAlertNamed) {
  struct Case {
    std::string name;
    std::function<Answer(std::string_view, const Ops&)> answer;
    bool ends;  // the named alert's reader is ended (else it runs again)
  };
  const Case cases[] = {
      {"resume", [](std::string_view id, const Ops& o) { return Resume(id, o); }, false},
      {"kill", [](std::string_view id, const Ops& o) { return Kill(id, o); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs new children, because the kill case ends one for good. The state below is
    // pointed at these, not at the pair from SetUp.
    auto& a = freeze("A");
    auto& b = freeze("B");
    state([&](config::State& s) {
      s.Frozen = {a.entry, b.entry};
      s.Blocked = {{"C:\\a.exe", idOf("A"), clock}, {"C:\\b.exe", idOf("B"), clock}};
    });
    // Saved with the current fake time, so the kill case goes through Preserve's whole wait on the
    // fake clock.
    save(alert("A"));
    save(alert("B"));
    calls.clear();
    auto ans = c.answer(idOf("A"), ops);
    ASSERT_FALSE(ans.Err);
    if (c.ends) {
      EXPECT_TRUE(a.child.Wait().has_value());
    } else {
      EXPECT_FALSE(testing::ProcessStopped(a.child.pid()));
    }
    EXPECT_TRUE(testing::ProcessStopped(b.child.pid())) << "the other alert's reader was let go or ended";
    EXPECT_TRUE(testing::ProcessRunning(b.child.pid()));
    auto s = current();
    ASSERT_EQ(s.Frozen.size(), 1u);
    EXPECT_EQ(s.Frozen[0].AlertID, idOf("B"));
    EXPECT_EQ(stored("B").Status, "open");
    // Resume must lift A's block only. Kill lifts none, so there the list is empty.
    for (const auto& call : calls) EXPECT_EQ(call.find("b.exe"), std::string::npos) << call;
  }
}

TEST_F(RespondTest, KillRecordsWhatReallyHappened) {
  auto& live = freeze("K");
  auto& stubborn = freeze("K");
  state([&](config::State& s) { s.Frozen = {live.entry, stubborn.entry}; });
  auto a = alert("K");
  // Old enough for Preserve to skip the wait for the service's autopsy.
  a.Time = clock.Add(-std::chrono::hours(1));
  save(a);
  ops.kill = [&](std::uint32_t pid, std::int64_t ct) {
    // Only one of the alert's two processes refuses to die, so a single answer has both a success
    // and a failure to report.
    return pid == stubborn.child.pid() ? Status(Fail("denied")) : procinfo::Kill(pid, ct);
  };

  auto ans = Kill(idOf("K"), ops);
  ASSERT_FALSE(ans.Err);
  EXPECT_THAT(ans.Report.Lines, ElementsAre(fmt::format("killed reader.exe (pid {})", live.child.pid())));
  EXPECT_THAT(ans.Report.Errors, ElementsAre(fmt::format("kill pid {}: denied", stubborn.child.pid())));
  EXPECT_TRUE(live.child.Wait().has_value());
  auto k = stored("K");
  EXPECT_EQ(k.Actions.back().Action, "kill");
  EXPECT_FALSE(k.Actions.back().OK);
  EXPECT_EQ(k.Status, "open");
  EXPECT_EQ(current().Frozen.size(), 1u);  // the one still running stays for the next answer

  // Once nothing runs any more, the kill is done.
  ops.kill = [](std::uint32_t pid, std::int64_t ct) { return procinfo::Kill(pid, ct); };
  // Ended behind the answer's back, so the second Kill finds a dead entry, drops it and has
  // nothing to report but the fallback line.
  ASSERT_TRUE(procinfo::Kill(stubborn.child.pid()));
  stubborn.child.Wait();
  ans = Kill(idOf("K"), ops);
  EXPECT_THAT(ans.Report.Lines, ElementsAre("nothing frozen for this alert (already exited or released)"));
  k = stored("K");
  EXPECT_TRUE(k.Actions.back().OK);
  EXPECT_EQ(k.Actions.back().Detail, "by you");
  EXPECT_EQ(k.Status, "resolved");
  EXPECT_EQ(k.Note, "killed");
  // Both kills signalled the service, the partly failed one too.
  EXPECT_EQ(released, 2);
}

TEST_F(RespondTest, KeptBrowserKillThenResume) {
  auto& injector = freeze("W");
  auto a = alert("W");
  a.Time = clock.Add(-std::chrono::hours(1));
  a.Process->Image = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  a.Verdict.KeepRunning = true;
  a.Actions.clear();
  a.AddAction(config::ActFreeze, std::nullopt, "the program that put its code in: evil.exe; frozen");
  save(a);
  state([&](config::State& s) {
    s.Frozen = {injector.entry};
    // Two blocks for the same alert: the first matches the alert's own program and is the
    // browser's, the second is the injector's.
    s.Blocked = {{a.Process->Image, idOf("W"), clock}, {"C:\\Temp\\evil.exe", idOf("W"), clock}};
  });

  ASSERT_FALSE(Kill(idOf("W"), ops).Err);
  auto k = stored("W");
  // The kill itself went through; the alert stays open because the browser is still cut off.
  EXPECT_EQ(k.Status, "open");
  EXPECT_EQ(k.Note, "killed the program that put its code into Chrome; Chrome's internet stays cut until you give it back");

  calls.clear();
  auto ans = Resume(idOf("W"), ops);
  ASSERT_FALSE(ans.Err);
  EXPECT_THAT(calls, ElementsAre("unblock " + a.Process->Image));
  // The injector's block is the one that remains.
  EXPECT_EQ(current().Blocked.size(), 1u);
  auto r = stored("W");
  EXPECT_EQ(r.Status, "resolved");
  // No injector is said to run again, because the kill is already on the alert.
  EXPECT_EQ(r.Note, "you gave Chrome its internet back (nothing trusted)");
}

TEST_F(RespondTest, FailedResumeLeavesTheAlertOpen) {
  auto& f = freeze("R");
  state([&](config::State& s) { s.Frozen = {f.entry}; });
  save(alert("R"));
  // The entry has to survive this failure, or the second Resume below would find nothing to thaw.
  ops.resume = [](std::uint32_t, std::int64_t) { return Status(Fail("no access")); };
  auto ans = Resume(idOf("R"), ops);
  EXPECT_THAT(ans.Report.Errors, ElementsAre(fmt::format("resume pid {}: no access", f.child.pid())));
  auto r = stored("R");
  EXPECT_EQ(r.Status, "open");
  EXPECT_EQ(r.Actions.back().Action, "resume");
  EXPECT_FALSE(r.Actions.back().OK);

  ops.resume = [](std::uint32_t pid, std::int64_t ct) { return procinfo::Resume(pid, ct); };
  ans = Resume(idOf("R"), ops);
  EXPECT_TRUE(ans.Report.Errors.empty());
  EXPECT_FALSE(testing::ProcessStopped(f.child.pid()));
  EXPECT_EQ(stored("R").Note, "let run again by you (nothing trusted)");
}

TEST_F(RespondTest, PreserveWaitsForTheServiceOnlyWhileTheAlertIsYoung) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    int sleeps;  // 500 ms polls over the 90 s wait, or none
  };
  const Case cases[] = {{"179 s old", std::chrono::seconds(179), 180}, {"180 s old", std::chrono::seconds(180), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& f = freeze("P");
    state([&](config::State& s) { s.Frozen = {f.entry}; });
    auto a = alert("P");
    // Counted back from the moving clock: the first case's wait has already pushed it on by 90 s.
    a.Time = clock.Add(-c.age);
    save(a);
    sleeps = 0;
    int runs = 0;
    ops.autopsy = [&](const alerts::Alert&, const config::Config*, const config::State&) -> Result<alerts::Autopsy> {
      ++runs;
      alerts::Autopsy au;
      au.Finished = clock;
      au.Evidence = "C:\\ProgramData\\Tessivar\\evidence\\P";
      return au;
    };
    Report r;
    Preserve(a, r, ops);
    EXPECT_EQ(sleeps, c.sleeps);
    // The saved alert gains no autopsy during the wait, so the command runs its own in both cases.
    EXPECT_EQ(runs, 1);
    EXPECT_THAT(r.Lines, ElementsAre("evidence saved to C:\\ProgramData\\Tessivar\\evidence\\P"));
    EXPECT_EQ(stored("P").Autopsy->Evidence, "C:\\ProgramData\\Tessivar\\evidence\\P");
  }
  // Without an autopsy of its own the command adds no line.
  auto& q = freeze("Q");
  state([&](config::State& s) { s.Frozen = {q.entry}; });
  auto old = alert("Q");
  old.Time = clock.Add(-std::chrono::hours(1));
  save(old);
  // The stub above refers to a counter local to the loop, which no longer exists, so it must be
  // replaced before Preserve is called again.
  ops.autopsy = SystemOps().autopsy;
  Report r;
  Preserve(old, r, ops);
  EXPECT_TRUE(r.Lines.empty());
}

}  // namespace
}  // namespace veq::respond
