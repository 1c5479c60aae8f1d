/*
 * Exercises the saved state against real files in a data folder: tests write or damage the main
 * and backup files directly, change them through UpdateState, then read back what a later caller
 * would see. Lock rules are tested across processes with forked children that signal once they
 * hold a lock, and across threads with a condition variable. Time rules run on clocks the test
 * moves by hand, so nothing sleeps for minutes. The StateRecords tests at the end touch no files
 * and work on a State in memory.
 */
#include "config/state.h"

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <re2/re2.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/jsonx.h"
#include "base/scope.h"
#include "base/timex.h"
#include "config/fields.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::config {
namespace {

using namespace std::chrono_literals;
using testing::ForkedChild;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Also sets how many set-aside names the rename-failure test blocks, so a larger value makes that
// test create more folders.
constexpr auto kDeadline = 60s;  // generous bound for conditions that normally hold at once

// Gives a test an existing data folder, since several tests write state files there before they
// call any config function, and clears the global callbacks afterwards.
class StateTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll(paths::DataDir()));
  }
  // The callbacks outlive a test, while the lambdas set here capture its local variables by
  // reference. One left in place would write into dead variables when a later test triggers it.
  void TearDown() override {
    OnSlowLock.Clear();
    OnDamagedState.Clear();
    MachineRootFixture::TearDown();
  }
  // Returns bare names. A folder that can't be read gives an empty list, so callers must check
  // that they found what they looked for.
  std::vector<std::string> dataFiles() {
    std::vector<std::string> out;
    auto entries = platform::ReadDir(paths::DataDir());
    if (entries)
      for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
};

// The name a damaged copy set aside at instant t gets: the UTC time of the recovery.
std::string damagedNameAt(const Time& t) {
  // Fields are zero-padded and run from year to second, so names sort as text in time order. Unix
  // time 100 gives state.json.damaged-19700101-000140.
  return fmt::format("state.json.damaged-{:%Y%m%d-%H%M%S}", fmt::gmtime(static_cast<std::time_t>(t.UTC().Unix())));
}

// Returns success so that an update lambda can be a single return statement; a failed Status would
// stop the write.
Status setBookmark(State& s, std::string_view b) {
  s.Bookmark = std::string(b);
  return {};
}

TEST_F(StateTest, NoFileGivesFreshStateAndFirstUpdateCreatesFileAndBackup) {
  auto s = LoadState();
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->Baits.empty());
  EXPECT_TRUE(s->DialCache.empty());
  // Loading alone must not create the file; only the update below does.
  EXPECT_FALSE(platform::Exists(paths::StateFile()));

  ASSERT_TRUE(UpdateState([](State& st) { return setBookmark(st, "b1"); }));
  EXPECT_EQ(LoadState()->Bookmark, "b1");
  auto bak = readState(stateBackup(), false);
  ASSERT_TRUE(bak);
  EXPECT_EQ(bak->Bookmark, "b1");
  auto text = platform::ReadFile(paths::StateFile());
  auto j = jsonx::Parse(*text);
  ASSERT_TRUE(j);
  // Pins the written form: an empty baits map still appears as {}, and an unset heartbeat as the
  // first instant of year 1, while unset dialCache and isolation have no key at all.
  EXPECT_EQ((*j)["baits"], jsonx::Json::object());
  EXPECT_EQ((*j)["heartbeat"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j->contains("dialCache"));
  EXPECT_FALSE(j->contains("isolation"));
}

TEST_F(StateTest, ReadingToleratesNullsAndKeyCase) {
  // One input covers several tolerances: null where a map belongs, keys in another case than the
  // writer uses, and an unknown key, none of which may fail the load.
  ASSERT_TRUE(platform::WriteFile(paths::StateFile(),
                                  R"({"baits": null, "DIALCACHE": null, "Bookmark": "x", "clientRules": [{"path": "C:\\c"}],
                                      "formerFileIds": {"a": "b"}, "auditOriginal": 0, "mystery": [1,2]})"));
  auto s = LoadState();
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->Baits.empty());
  EXPECT_EQ(s->Bookmark, "x");
  ASSERT_EQ(s->ClientDirs.size(), 1u);
  EXPECT_EQ(s->FormerFileIDs.at("a"), "b");
  // A stored 0 must stay distinct from an absent value, hence the check for presence before the
  // check of the number.
  ASSERT_TRUE(s->AuditOriginal.has_value());
  EXPECT_EQ(*s->AuditOriginal, 0u);
}

TEST_F(StateTest, DamagedFileIsSetAsideAndBackupUsed) {
  // The two files carry different bookmarks, so the value read back tells which of them was used.
  State good = NewState();
  good.Bookmark = "from-backup";
  good.Baits["b"].Status = "ok";
  ASSERT_TRUE(platform::WriteFile(stateBackup(), jsonx::Marshal(good)));
  std::string truncated = R"({"bookmark": "from-main", "baits": {"b": {"id")";
  ASSERT_TRUE(platform::WriteFile(paths::StateFile(), truncated));

  // A plain load falls back to the backup but leaves the damaged file where it is: the update
  // below still finds it, reports it and sets it aside.
  auto read = LoadState();
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->Bookmark, "from-backup");

  std::vector<std::string> notes;
  OnDamagedState.Set([&](const std::string& note) { notes.push_back(note); });
  // The recovery happens between two readings of the clock, so its name must lie between the names
  // made from them. Both bounds are inclusive because names only resolve whole seconds.
  const std::string earliest = damagedNameAt(Now());
  ASSERT_TRUE(UpdateState([](State& s) {
    EXPECT_EQ(s.Bookmark, "from-backup");
    return setBookmark(s, "after");
  }));
  const std::string latest = damagedNameAt(Now());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("parse " + paths::StateFile() + ": ")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with("; read the backup copy instead")) << notes[0];

  std::string damagedName;
  for (const auto& name : dataFiles())
    if (name.starts_with("state.json.damaged-")) damagedName = name;
  // The full match also fails on an empty name, which is what the loop leaves when no set-aside
  // copy exists.
  EXPECT_TRUE(RE2::FullMatch(damagedName, R"(state\.json\.damaged-\d{8}-\d{6})")) << damagedName;
  EXPECT_GE(damagedName, earliest);
  EXPECT_LE(damagedName, latest);
  // The copy must hold the damaged bytes unchanged, so that whatever is left in them can still be
  // recovered by hand.
  EXPECT_EQ(*platform::ReadFile(paths::DataDir() + "\\" + damagedName), truncated);
  EXPECT_EQ(LoadState()->Bookmark, "after");
  EXPECT_EQ(LoadState()->Baits.count("b"), 1u);
}

TEST_F(StateTest, DamagedFileThatCantBeSetAsideIsNeverWrittenOver) {
  std::string truncated = R"({"bookmark": "from-main", "baits": {"b": {"id")";
  ASSERT_TRUE(platform::WriteFile(paths::StateFile(), truncated));
  // Folders hold every name the set-aside copy could get while this test runs: the rename fails.
  const Time start = Now();
  // Runs from -1 to 60, which blocks 62 one-second names, from the second before the start to the
  // end of the deadline.
  for (int s = -1; s <= static_cast<int>(kDeadline.count()); ++s) {
    std::string name = damagedNameAt(start.Add(std::chrono::seconds(s)));
    ASSERT_TRUE(platform::MkdirAll(paths::DataDir() + "\\" + name + "\\inside"));
  }
  std::vector<std::string> notes;
  OnDamagedState.Set([&](const std::string& note) { notes.push_back(note); });
  bool edited = false;
  auto s = UpdateState([&](State& st) {
    edited = true;
    return setBookmark(st, "after");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("set aside the damaged state: ")) << s.error().message();
  // Setting aside comes before the edit and before the report. When it fails, the callback hasn't
  // run, no note has gone out and the main file still has its old bytes.
  EXPECT_FALSE(edited);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(*platform::ReadFile(paths::StateFile()), truncated);
}

TEST_F(StateTest, BothFilesDamagedStartFresh) {
  ASSERT_TRUE(platform::WriteFile(paths::StateFile(), "{\"bookmark\": "));
  ASSERT_TRUE(platform::WriteFile(stateBackup(), "not json"));
  // The internal loadState is called here because it returns the note beside the state.
  auto l = loadState();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->state, NewState());
  EXPECT_TRUE(l->note.ends_with("; no usable backup copy, started fresh")) << l->note;

  // Damaged main file and no backup at all: the same.
  ASSERT_TRUE(platform::RemoveFile(stateBackup()));
  l = loadState();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->note.ends_with("; no usable backup copy, started fresh")) << l->note;
  // Only content that can't be parsed counts as damage. A denied read says nothing about the
  // content, so it must not lead to a fresh start over a file that may be intact.
  EXPECT_TRUE(damaged(Error("x: unexpected end of JSON input")));
  EXPECT_FALSE(damaged(Error("access denied", codes::kAccessDenied)));
}

TEST_F(StateTest, ErrorFromFnWritesNothingAndReleasesTheLock) {
  ASSERT_TRUE(UpdateState([](State& s) { return setBookmark(s, "kept"); }));
  // Kept as raw bytes, so the comparison after the failed update would catch even a rewrite with
  // equal values.
  auto before = platform::ReadFile(paths::StateFile());
  auto r = UpdateState([](State& s) -> Status {
    s.Bookmark = "lost";
    return Fail("no thanks");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no thanks");
  EXPECT_EQ(*platform::ReadFile(paths::StateFile()), *before);
  // The lock was released: another process gets it within a short wait.
  auto child = ForkedChild::Fork([](ForkedChild&) {
    // A failed expectation in the child wouldn't show in this process, so the result travels back
    // as the exit code.
    return updateState({.wait = 2s}, [](State& s) { return setBookmark(s, "child"); }) ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(LoadState()->Bookmark, "child");
}

TEST_F(StateTest, BackupFollowsUndoChangesAtOnceOtherwiseEveryTenMinutes) {
  // Far from any backup an earlier test of this process made.
  auto now = std::chrono::steady_clock::now() + 24h;
  // Captures now by reference: each step below moves the clock just by adding to that variable.
  const MonoClock clock = [&] { return now; };
  std::string bak = paths::DataDir() + "\\rule.bak";
  State s = NewState();
  s.Heartbeat = Time::FromUnix(100);
  backupStateAt(bak, s, clock);
  EXPECT_EQ(readState(bak, false)->Heartbeat, Time::FromUnix(100));

  now += 9min;
  s.Heartbeat = Time::FromUnix(200);  // heartbeat only: not yet
  backupStateAt(bak, s, clock);
  EXPECT_EQ(readState(bak, false)->Heartbeat, Time::FromUnix(100));

  // The limit is inclusive: 9 + 1 minutes is exactly ten and already enough. The state is the same
  // as in the call before, so only the passing of time causes this backup.
  now += 1min;  // ten minutes since the last backup
  backupStateAt(bak, s, clock);
  EXPECT_EQ(readState(bak, false)->Heartbeat, Time::FromUnix(200));

  now += 1min;
  s.Frozen.push_back({.PID = 7, .CreateTime = 1, .Image = "C:\\x.exe", .AlertID = "a1", .Since = {}});
  backupStateAt(bak, s, clock);  // a minute old, but what must be undone changed
  EXPECT_EQ(readState(bak, false)->Frozen.size(), 1u);
  EXPECT_NE(undoKey(s), undoKey(NewState()));
}

TEST_F(StateTest, SlowLockIsReportedAfterReleaseWithTheCallersPlace) {
  auto now = std::chrono::steady_clock::now();
  // The lock's held time is measured with this clock, so the callbacks below can make it look slow
  // without waiting.
  const LockOptions opts{.now = [&] { return now; }};
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> calls;
  OnSlowLock.Set([&](std::chrono::nanoseconds held, const std::string& place) { calls.emplace_back(held, place); });

  ASSERT_TRUE(updateState(opts, [&](State&) {
    now += 2s;  // exactly 2 s: not slow
    return Status{};
  }));
  EXPECT_TRUE(calls.empty());

  // The reported place is the line where the call starts. Keep this statement directly above the
  // call, or the expected number no longer matches.
  int line = __LINE__ + 1;
  ASSERT_TRUE(updateState(opts, [&](State&) {
    now += 2001ms;
    return Status{};
  }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 2001ms);
  EXPECT_EQ(calls[0].second, "state_test.cpp:" + std::to_string(line));
}

TEST_F(StateTest, TwoProcessesUpdatingAtOnceLoseNothing) {
  // Gives 3 * 2 * 25 = 150 updates, the total both checks at the end expect.
  constexpr int kProcs = 3, kThreads = 2, kEach = 25;
  std::vector<ForkedChild> children;
  for (int p = 0; p < kProcs; ++p) {
    children.push_back(ForkedChild::Fork([p](ForkedChild& self) {
      self.Signal();
      if (!self.WaitGo(kDeadline)) return 2;
      std::atomic<int> failures = 0;
      {
        // The inner scope joins the threads before failures is read for the exit code.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
              auto r = UpdateState([&](State& s) {
                // Read and write-back happen inside one update. If two updates ever overlapped,
                // both would read the same n and the final count would fall below 150.
                int n = s.Persona.count("count") ? std::stoi(s.Persona["count"]) : 0;
                s.Persona["count"] = std::to_string(n + 1);
                // Each update also adds a key of its own, such as p0-t1-7, so an overwritten state
                // shows as missing entries too.
                s.Baits[fmt::format("p{}-t{}-{}", p, t, i)].Status = "ok";
                return Status{};
              });
              if (!r) ++failures;
            }
          });
        }
      }
      return failures == 0 ? 0 : 1;
    }));
    ASSERT_TRUE(children.back().Started());
  }
  // Waits until each child is ready before releasing the first, so that their updates really
  // compete.
  for (auto& c : children) ASSERT_TRUE(c.WaitSignal(kDeadline));
  for (auto& c : children) c.Go();  // all start at once
  for (auto& c : children) EXPECT_EQ(c.Wait(), 0);

  auto s = LoadState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Persona["count"], std::to_string(kProcs * kThreads * kEach));
  EXPECT_EQ(s->Baits.size(), static_cast<std::size_t>(kProcs * kThreads * kEach));
}

TEST_F(StateTest, SecondProcessTimesOutWhileTheFirstHolds) {
  // The holder lets go on its own well inside the default wait: a waiter that ignored its short
  // wait would then get the lock instead of timing out.
  constexpr auto kHold = kLockWait / 3;
  auto holder = ForkedChild::Fork([kHold](ForkedChild& self) {
    auto r = UpdateState([&](State& s) {
      // Signalled from inside the update, when the state lock is certainly held.
      self.Signal();
      self.WaitGo(kHold);
      return setBookmark(s, "holder");
    });
    // The handle lives until the lambda returns, so the alerts lock stays held through the second
    // wait.
    auto alerts = LockAlerts();
    self.Signal();
    self.WaitGo(kHold);
    return r && alerts ? 0 : 1;
  });
  ASSERT_TRUE(holder.WaitSignal(kDeadline));
  auto r = updateState({.wait = 200ms}, [](State& s) { return setBookmark(s, "second"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "state lock: timed out");
  EXPECT_THAT(r, HasCode(codes::kLockTimeout));
  EXPECT_FALSE(platform::Exists(paths::StateFile()));  // nothing read or written

  // Ends the first wait: the holder writes its state, releases that lock and takes the other one
  // before it signals again.
  holder.Go();
  ASSERT_TRUE(holder.WaitSignal(kDeadline));  // now it holds the alerts lock
  auto a = lockAlerts(200ms);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "alerts lock: timed out");
  holder.Go();
  EXPECT_EQ(holder.Wait(), 0);
  // The holder's own write went through, and the update that timed out left no trace.
  EXPECT_EQ(LoadState()->Bookmark, "holder");
}

TEST_F(StateTest, HolderThatDiesReleasesTheLock) {
  ASSERT_TRUE(UpdateState([](State& s) { return setBookmark(s, "before"); }));
  auto holder = ForkedChild::Fork([](ForkedChild& self) {
    (void)UpdateState([&](State& s) {
      s.Bookmark = "never written";
      self.Signal();
      self.WaitGo(kDeadline);  // killed while it waits here
      return Status{};
    });
    return 0;
  });
  ASSERT_TRUE(holder.WaitSignal(kDeadline));
  // This process waits for the lock while the holder dies.
  Status waited = Fail("not run");
  // The waiter writes waited and this thread reads it only after the join. It starts as a failure,
  // so an update that never ran can't pass.
  std::jthread waiter([&] {
    waited = UpdateState([](State& s) {
      EXPECT_EQ(s.Bookmark, "before");  // the dead holder's change was never written
      return setBookmark(s, "after");
    });
  });
  // 137 is the usual exit status for a process ended by signal 9, which gives it no chance to
  // clean up. The lock must come free without the holder's help.
  EXPECT_EQ(holder.Kill(), 128 + 9);
  waiter.join();
  ASSERT_THAT(waited, IsOk());
  EXPECT_EQ(LoadState()->Bookmark, "after");

  // The same for the alerts lock.
  auto alertsHolder = ForkedChild::Fork([](ForkedChild& self) {
    auto u = LockAlerts();
    self.Signal();
    self.WaitGo(kDeadline);
    return u ? 0 : 1;
  });
  ASSERT_TRUE(alertsHolder.WaitSignal(kDeadline));
  alertsHolder.Kill();
  auto u = LockAlerts();
  ASSERT_THAT(u, IsOk());
  (*u)();
  // The handle was released by hand above and must report that at once, before it goes out of
  // scope.
  EXPECT_FALSE(u->held());
}

TEST_F(StateTest, ThreadsOfOneProcessTakeTurns) {
  // One thread takes the lock and keeps it until told; the test goes on only once it holds it.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::jthread holder([&] {
    // Declared before lk, so it is destroyed after it: the alerts lock is given up only once the
    // wait for release has ended.
    auto first = LockAlerts();
    std::unique_lock lk(mu);
    held = first.has_value();
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kDeadline, [&] { return held; })) << "the first thread never held the lock";
  }
  // A second thread must wait while the first holds it: give it a while to take it wrongly.
  std::atomic<bool> got = false;
  std::jthread other([&] {
    auto second = LockAlerts();
    got = second.has_value();
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // The predicate is checked once more when the time runs out, so a missed wake-up can't hide
    // that the second thread got in.
    EXPECT_FALSE(cv.wait_for(lk, 300ms, [&] { return got.load(); })) << "two threads held the lock at once";
    // Set under mu, the mutex the first thread waits with, so the change can't slip in between its
    // check and its sleep.
    release = true;
    cv.notify_all();
  }
  holder.join();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(StateRecords, OwnerOfAndRecordOwner) {
  UserInfo person;
  person.SID = "S-1-5-21-1";
  person.Name = "ann";
  person.Profile = "C:\\Users\\ann";
  person.DecoyBrowser = "edge";
  person.Variant = "00ff";
  person.Embedded = {{"b", "p"}};
  person.Names = {{"n", "m"}};
  State s = NewState();
  BaitState mine, theirs;
  theirs.Owner = "S-1-5-21-2";
  // No bait, or a bait with no owner recorded, belongs to the person passed in.
  EXPECT_EQ(s.OwnerOf(nullptr, person), person);
  EXPECT_EQ(s.OwnerOf(&mine, person), person);

  // For an owner with no record, only the SID comes from the bait. The bait settings are borrowed
  // from the person passed in, but name and profile stay empty so that nobody else's are shown as
  // the owner's.
  UserInfo unknown = s.OwnerOf(&theirs, person);
  EXPECT_EQ(unknown.SID, "S-1-5-21-2");
  EXPECT_EQ(unknown.Variant, "00ff");
  EXPECT_EQ(unknown.Embedded, person.Embedded);
  EXPECT_EQ(unknown.Names, person.Names);
  EXPECT_EQ(unknown.DecoyBrowser, "edge");
  EXPECT_TRUE(unknown.Name.empty());
  EXPECT_TRUE(unknown.Profile.empty());

  UserInfo bob;
  bob.SID = "S-1-5-21-2";
  bob.Name = "bob";
  s.Baits["x"] = theirs;
  s.RecordOwner(bob);
  EXPECT_EQ(s.OwnerOf(&theirs, person).Name, "bob");
  // Recording another person forgets owners no bait refers to.
  s.Baits.clear();
  UserInfo carl;
  carl.SID = "S-1-5-21-3";
  s.RecordOwner(carl);
  // Carl stays although no bait names him, because he is the one being recorded; Bob lost his last
  // bait and goes.
  EXPECT_EQ(s.BaitOwners.size(), 1u);
  EXPECT_EQ(s.BaitOwners.count("S-1-5-21-3"), 1u);
  // A person without a SID is not recorded, so the count stays at one.
  s.RecordOwner(UserInfo{});
  EXPECT_EQ(s.BaitOwners.size(), 1u);
}

TEST(StateRecords, FormerIDsFrozenBlocked) {
  State s = NewState();
  // The ids are padded to 24 hex digits. With the one added below there are 301, so 45 must go to
  // reach the limit of 256, and the newest must not be among them.
  for (int i = 0; i < 300; ++i) s.FormerFileIDs[fmt::format("{:024x}", i)] = "b";
  s.KeepFormerID("ffffffffffffffffffffffff", "new");
  EXPECT_EQ(s.FormerFileIDs.size(), 256u);
  EXPECT_EQ(s.FormerFileIDs.at("ffffffffffffffffffffffff"), "new");

  s.Frozen.emplace_back().AlertID = "a1";
  s.Pending.emplace_back().AlertID = "a2";
  EXPECT_TRUE(s.IsFrozen("a1"));
  // A pending entry alone doesn't make an alert frozen.
  EXPECT_FALSE(s.IsFrozen("a2"));
  s.Blocked.emplace_back().Path = "C:\\Users\\Ann\\..\\ann\\x.exe";
  EXPECT_TRUE(s.IsBlocked("c:/users/ann/X.EXE"));
  EXPECT_FALSE(s.IsBlocked("c:/users/ann/y.exe"));
}

}  // namespace
}  // namespace veq::config
