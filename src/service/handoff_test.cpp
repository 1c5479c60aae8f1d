/*
 * Drives a real hand-off against one in-memory fake that plays the engine, the claims, the freeze,
 * the process facts, the alerts and the log. A test sets the fake's fields, calls the hand-off as
 * the watcher would, then compares the text lines the fake recorded. The hand-off finishes part of
 * its work in tasks, so tests that look at a task's calls end its scope first, which joins them.
 * The tests about two opens at once hold the first decision on a condition variable, so the order
 * of the two threads does not hang on timing.
 */
#include "service/handoff.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/child_process.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Mixed case matters here: the Blocked test reports the same path again in lower case and expects
// it to count as the same bait.
constexpr char kBait[] = "C:\\Users\\alex\\Documents\\passwords.txt";

// A steerable engine and host: answers come from the fields, calls are recorded.
struct Fake final : InstantDecisions,
                    FullDecisions,
                    InstantClaims,
                    TreeFreeze,
                    OpenerStop,
                    OpenerFacts,
                    HeldOpenAlerts,
                    OpenSeen,
                    HandoffService {
  // Guards calls and logs, which tasks and test threads add to while a test reads them. The other
  // fields are not covered: set them before the hand-off runs, or while the decision that reads
  // them is held. A test may read calls directly once nothing can add to it any more.
  std::mutex mu;
  std::vector<std::string> calls, logs;
  engine::InstantAnswer answer{true, "test.exe is critical"};
  engine::rootList roots_;
  // Three meanings: no pids and no error means the root alone was frozen, no pids with an error is
  // a freeze that failed, and pids with an error is one that failed part way.
  procinfo::TreeResult tree;
  std::uint32_t sweep = 0, host = 0;
  std::optional<config::State> state;
  std::optional<std::string> baitID;
  // Called inside decide; lets a test hold the first decision.
  std::function<void(std::uint32_t pid)> deciding;
  std::map<std::string, int> onceSeen;
  bool holds = false;             // a stop at the break is sent
  bool stops = true;              // a process asked about is stopped
  bool owned = false;             // a decision owns the process: letGo leaves it
  // Ten times the pid, so pid 7 was created at 70. The two numbers differ, so a mix-up of pid and
  // creation time shows in the recorded text.
  std::function<std::int64_t(std::uint32_t)> created = [](std::uint32_t pid) { return std::int64_t(pid) * 10; };

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Matches by prefix, so "decide 7" counts decisions on pid 7 whatever the operation. It would
  // count pid 70 as well, so keep the pids of one test from being prefixes of each other.
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }

  engine::InstantAnswer decide(std::uint32_t pid, std::string_view, detect::Op op) override {
    // Operations are recorded as numbers: read 1, delete 2, write 4. "decide 7 4" is a write by
    // pid 7.
    note(fmt::format("decide {} {}", pid, static_cast<int>(op)));
    // Runs before the answer is read, so a test that blocks in here can still change what this
    // decision returns. The lock in note is already released, so other threads can record
    // meanwhile.
    if (deciding) deciding(pid);
    return answer;
  }
  engine::rootList roots(std::uint32_t pid, std::int64_t ct) override {
    // With no roots set, the plan is the opener itself with the creation time it was asked about.
    // That time then reaches suspendTree, where the tests check it.
    if (roots_.procs.empty()) return engine::rootList{{{pid, ct}}, false};
    return roots_;
  }
  void handleOpen(std::uint32_t pid, std::string, detect::Op op, Time, std::vector<std::uint32_t> f) override {
    note(fmt::format("handleOpen {} {} [{}]", pid, static_cast<int>(op), fmt::join(f, ",")));
  }
  void noteEvasion(std::uint32_t pid, const std::string&) override { note(fmt::format("evasion {}", pid)); }
  void handleAccess(detect::Access a) override {
    note(fmt::format("handleAccess {} {} {}", a.PID, static_cast<int>(a.Op), a.Path));
  }
  void claimAll(const std::vector<std::uint32_t>& p) override { note(fmt::format("claimAll {}", fmt::join(p, ","))); }
  void unclaim(std::uint32_t pid) override { note(fmt::format("unclaim {}", pid)); }
  void letGo(std::uint32_t, const std::function<void()>& resume) override {
    // The caller's resume runs here or not at all. An owned process therefore leaves no "resume"
    // line in the record.
    if (!owned) resume();
  }
  std::uint32_t sweepSuspect(std::string_view, const std::vector<std::uint32_t>&) override { return sweep; }
  std::uint32_t hostSuspect(std::string_view, const std::vector<std::uint32_t>&) override { return host; }
  procinfo::TreeResult suspendTree(std::uint32_t root, std::int64_t createTime, Timeline* timing) override {
    if (timing) timing->Mark("frozen");  // as the host's freeze stamps it
    // An unknown creation time is recorded without its "created" part, so a hand-off that lost the
    // time on the way fails a test expecting "suspendTree 7 created 70".
    note(createTime == 0 ? fmt::format("suspendTree {}", root)
                         : fmt::format("suspendTree {} created {}", root, createTime));
    if (tree.PIDs.empty() && !tree.Err) return procinfo::TreeResult{{root}, std::nullopt};
    return tree;
  }
  std::vector<std::uint32_t> suspendMore(std::uint32_t root, std::int64_t createTime,
                                         const std::vector<std::uint32_t>& f) override {
    note(fmt::format("suspendMore {} created {} [{}]", root, createTime, fmt::join(f, ",")));
    // Returns just what this call added, not the whole list. The hand-off has to join it to what
    // was frozen before: 20,21 and then 30 gives 20,21,30.
    return std::vector<std::uint32_t>{root};
  }
  bool hold(std::uint32_t pid) override {
    if (holds) note(fmt::format("hold {}", pid));
    return holds;
  }
  void holdStopped(std::uint32_t pid, std::int64_t ct) override { note(fmt::format("holdStopped {} created {}", pid, ct)); }
  void resume(std::uint32_t pid, std::int64_t ct) override { note(fmt::format("resume {} created {}", pid, ct)); }
  bool stopped(std::uint32_t) override { return stops; }
  std::int64_t createTime(std::uint32_t pid) override { return created(pid); }
  std::string imagePath(std::uint32_t pid) override { return fmt::format("C:\\x\\p{}.exe", pid); }
  std::optional<config::State> loadState() override { return state; }
  std::optional<std::string> baitOf(std::string_view) override { return baitID; }
  // The window is ignored: a key passes the first time and is refused from then on. Keys are
  // compared exactly, so two spellings of one path would count as two.
  bool once(const std::string& key, std::chrono::nanoseconds) override { return onceSeen[key]++ == 0; }
  Result<alerts::Alert> systemAlert(std::string_view kind, std::string_view tier, std::string_view title,
                                    std::string_view summary, std::vector<alerts::BaitHit> hits) override {
    // at(0) throws when an alert comes without a bait hit, so such an alert fails the test instead
    // of being recorded.
    note(fmt::format("alert {} {} {} | {} | {} {}", kind, tier, title, summary, hits.at(0).Name, hits.at(0).Access));
    return alerts::Alert{};
  }
  void sawOpen(std::uint32_t pid, const std::string&) override { note(fmt::format("sawOpen {}", pid)); }
  void log(const std::string& line) override {
    std::lock_guard lock(mu);
    logs.push_back(line);
  }
  // Catches nothing, so an exception out of fn goes on to whoever called safe and is not turned
  // into a log line.
  void safe(std::string_view, const std::function<void()>& fn) override { fn(); }

  // All nine references point at this one object, so the Fake must be declared before the Handoff
  // and outlive it: the destructor joins tasks that may still call in here. Upkeep stays null and
  // the waits keep their defaults unless a test changes them.
  HandoffDeps deps() {
    return {.decisions = *this,
            .full = *this,
            .claims = *this,
            .freeze = *this,
            .stop = *this,
            .facts = *this,
            .heldOpen = *this,
            .seen = *this,
            .service = *this};
  }
};

TEST(Handoff, OpOfIntent) {
  struct Case {
    std::string name;
    std::uint8_t intent;
    detect::Op op;
  };
  const Case cases[] = {{"read", 0, detect::Op::Read},
                        {"write", 1, detect::Op::Write},
                        {"delete", 2, detect::Op::Delete},
                        {"anything else is a read", 7, detect::Op::Read}};
  // The cast from a raw number lets the table try 7, which stands for none of the three handled
  // intents and must come out as a read.
  for (const auto& c : cases) EXPECT_EQ(opOf(static_cast<instant::Intent>(c.intent)), c.op) << c.name;
}

TEST(Handoff, DecideOneOpen) {
  struct Case {
    std::string name;
    engine::InstantAnswer answer;
    std::vector<engine::liveProc> roots;  // empty: the reader alone, not planned
    procinfo::TreeResult tree;         // empty: the root alone frozen
    detect::Op op;
    bool frozen;
    std::vector<std::string> calls;  // in order, among the recorded ones
    std::vector<std::string> logs;   // each found in some line
  };
  // The planned case, traced: the plan names 20 and 30 for opener 7. suspendTree on 20 gives
  // 20,21, then suspendMore on 30 is told of those two and adds 30. The claims and the full
  // decision both get 20,21,30, while the decision is still about pid 7, which is not among the
  // frozen.
  const Case cases[] = {
      {"declined", {false, "p7.exe is ignored or the real app"}, {}, {}, detect::Op::Read, false,
       {"decide 7 1"}, {"instant: pid 7 let through: p7.exe is ignored or the real app"}},
      {"a read frozen", {true, "p7.exe is critical"}, {}, {}, detect::Op::Read, true,
       {"decide 7 1", "suspendTree 7 created 70", "handleOpen 7 1 [7]"},
       {"instant freeze: C:\\x\\p7.exe (pid 7) opened C:\\Users\\alex\\Documents\\passwords.txt; frozen "}},
      {"a write frozen", {true, "w"}, {}, {}, detect::Op::Write, true, {"suspendTree 7 created 70", "handleOpen 7 4 [7]"},
       {"passwords.txt to change it; frozen "}},
      {"a delete frozen", {true, "d"}, {}, {}, detect::Op::Delete, true, {"handleOpen 7 2 [7]"},
       {"passwords.txt to delete it; frozen "}},
      {"planned roots, each frozen as the process the plan found", {true, "a browser that isn't yours"},
       {{20, 200}, {30, 300}}, {{20, 21}, std::nullopt}, detect::Op::Read, true,
       {"suspendTree 20 created 200", "suspendMore 30 created 300 [20,21]", "claimAll 20,21,30",
        "handleOpen 7 1 [20,21,30]"},
       {"instant: a browser that isn't yours"}},
      {"freeze failed, nothing frozen", {true, "x"}, {}, {{}, Error("access denied")}, detect::Op::Read, false,
       {"suspendTree 7 created 70", "unclaim 7"}, {"instant freeze of pid 7 failed: access denied"}},
      {"freeze failed part way counts", {true, "x"}, {}, {{7, 8}, Error("one went away")}, detect::Op::Read, true,
       {"suspendTree 7 created 70", "handleOpen 7 1 [7,8]"}, {"instant freeze: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.answer = c.answer;
    // The flag marks the roots as planned. It is false for an empty list, where roots() falls back
    // to the opener alone.
    f.roots_ = {c.roots, !c.roots.empty()};
    f.tree = c.tree;
    bool frozen = false;
    {
      Handoff h(f.deps());
      frozen = h.decideOpenOp(kBait, c.op, Now(), 7);
      // The size counts held marks as well as decisions, so zero means that neither is left over.
      EXPECT_EQ(h.holds().size(), 0u) << "a decision left behind";
    }  // the alert task has ended
    EXPECT_EQ(frozen, c.frozen);
    std::vector<std::string> got;
    // Keeps the calls the case lists, in the order they were recorded. A listed call that is
    // missing, repeated or out of order fails the comparison, but an unlisted one goes unnoticed,
    // which is why handleOpen and claimAll are checked separately below.
    for (const auto& call : f.calls)
      if (std::find(c.calls.begin(), c.calls.end(), call) != c.calls.end()) got.push_back(call);
    EXPECT_EQ(got, c.calls);
    if (!c.frozen) {
      EXPECT_EQ(f.count("handleOpen"), 0u);
    }
    if (c.roots.empty()) {
      EXPECT_EQ(f.count("claimAll"), 0u);
    }
    for (const auto& l : c.logs) EXPECT_TRUE(f.logged(l)) << l;
  }
}

// The first decision of a process is held until the test lets it go; a second open of the same
// process arrives meanwhile.
class HeldOpen : public ::testing::Test {
 protected:
  Fake f;
  // Guards firstIn and letGo, and the change of f.answer in release. It is separate from the
  // Fake's own mutex, which must stay free for recording while a decision is held.
  std::mutex mu;
  std::condition_variable cv;
  bool firstIn = false, letGo = false;
  void SetUp() override {
    f.deciding = [this](std::uint32_t) {
      std::unique_lock lock(mu);
      if (firstIn) return;  // only the first decision waits
      firstIn = true;
      cv.notify_all();
      // The wait gives up the mutex, so a second decision can come in and return at the firstIn
      // check, and release can get the lock.
      cv.wait(lock, [this] { return letGo; });
    };
  }
  void waitFirst() {
    std::unique_lock lock(mu);
    // A timeout marks the test failed, but ASSERT returns from this helper only and the calling
    // test goes on.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [this] { return firstIn; }));
  }
  void release(bool freeze) {
    std::lock_guard lock(mu);
    // The answer is changed before letGo is set, under the same lock, and the held decision reads
    // it after waking. So release(false) turns a decision that began with a freezing answer into
    // one that lets the process through.
    f.answer = {freeze, freeze ? "p7.exe is critical" : "p7.exe is ignored or the real app"};
    letGo = true;
    cv.notify_all();
  }
};

TEST_F(HeldOpen, ASecondOpenKeptPausedFollowsTheFirstDecision) {
  struct Case {
    std::string name;
    bool firstFreezes;
    bool markedBySuspect;
    bool secondFrozen;
    std::size_t decisions;  // how many times the engine was asked
    bool heldLine;
  };
  const Case cases[] = {
      {"first froze: held until it was frozen", true, true, true, 1, true},
      {"first let it through: decided on its own", false, true, false, 2, false},
      {"not kept paused: decided beside the first", true, false, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. By now the previous round's threads are joined and its hand-off
    // is gone, so nothing else touches these fields.
    f.calls.clear();
    f.logs.clear();
    firstIn = letGo = false;
    f.answer = {true, "p7.exe is critical"};
    Handoff h(f.deps());
    std::jthread first([&] { (void)h.decideOpenOp(kBait, detect::Op::Read, Now(), 7); });
    waitFirst();
    if (c.markedBySuspect) {
      EXPECT_EQ(h.suspect("C:\\other.txt", {7}), 7u) << "the one paused process with a decision under way";
    }
    bool second = false;
    std::jthread later([&] { second = h.decideOpenOp("C:\\other.txt", detect::Op::Read, Now(), 7); });
    if (c.markedBySuspect) {
      // After suspect the size is 2: the first decision and the held mark. It falls to 1 when the
      // second open takes its mark. Releasing before that could end the first decision too early,
      // leaving the second open nothing to follow.
      ASSERT_TRUE(WaitFor([&] { return h.holds().size() == 1; })) << "the second open took its mark and waits";
    } else {
      // Joining before the release is itself the check: this open has to finish while the first is
      // still blocked. It gets the freezing answer set at the top of the loop.
      later.join();  // decided beside the first, which is still held
    }
    release(c.firstFreezes);
    first.join();
    if (later.joinable()) later.join();
    EXPECT_EQ(second, c.secondFrozen);
    // When the first decision freezes, the second open uses its result, so the engine is asked
    // once. When the first lets the process through, the second asks again and gets the same
    // refusal, which makes two.
    EXPECT_EQ(f.count("decide 7"), c.decisions);
    EXPECT_EQ(f.logged("instant: pid 7 opened C:\\other.txt while its first bait open was being decided: held until "
                       "it was frozen"),
              c.heldLine);
    EXPECT_EQ(h.holds().size(), 0u);
  }
}

TEST_F(HeldOpen, AWaitingOpenStopsWaitingAfterItsLimit) {
  HandoffDeps d = f.deps();
  d.heldWait = 50ms;
  Handoff h(d);
  std::jthread first([&] { (void)h.decideOpenOp(kBait, detect::Op::Read, Now(), 7); });
  waitFirst();
  ASSERT_EQ(h.suspect("C:\\other.txt", {7}), 7u);
  EXPECT_TRUE(h.decideOpenOp("C:\\other.txt", detect::Op::Read, Now(), 7)) << "decided on its own after the wait";
  EXPECT_EQ(f.count("decide 7"), 2u);
  // The first thread is still blocked inside its decision. Without this its jthread would wait for
  // it forever at the end of the test.
  release(true);
}

TEST(Handoff, ACrashInTheFirstDecisionLetsTheWaitersGo) {
  Fake f;
  f.deciding = [](std::uint32_t) { throw std::runtime_error("boom"); };
  Handoff h(f.deps());
  EXPECT_THROW((void)h.decideOpenOp(kBait, detect::Op::Read, Now(), 7), std::runtime_error);
  EXPECT_EQ(h.holds().size(), 0u);
  // The key must carry the creation time the Fake reports, 70 for pid 7. With another time the
  // check would pass even if the hold had been left behind.
  EXPECT_FALSE(h.holds().pending({7, 70}));
}

TEST(Handoff, Suspect) {
  struct Case {
    std::string name;
    std::uint32_t sweep, host;
    std::vector<std::uint32_t> deciding;  // processes with a decision under way
    std::vector<std::uint32_t> paused;
    std::uint32_t chosen;
  };
  // The rows follow the order of preference: a sweeper wins over a host, and a host over a process
  // being decided. The last rule needs exactly one candidate, so with both 5 and 6 under decision
  // the answer is 0.
  const Case cases[] = {
      {"a sweeper", 5, 6, {}, {5, 6}, 5},
      {"a browser host", 0, 6, {}, {5, 6}, 6},
      {"the one paused process with a decision", 0, 0, {6}, {5, 6}, 6},
      {"two with decisions: none", 0, 0, {5, 6}, {5, 6}, 0},
      {"nobody known", 0, 0, {}, {5, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.sweep = c.sweep;
    f.host = c.host;
    Handoff h(f.deps());
    std::vector<openHolds::Begun> begun;
    // Begun directly on the holds, with no engine involved. The creation time has to equal what
    // createTime returns for the pid, or suspect would look up a different key.
    for (auto pid : c.deciding) begun.push_back(h.holds().begin({pid, std::int64_t(pid) * 10}));
    std::size_t before = h.holds().size();
    EXPECT_EQ(h.suspect(kBait, c.paused), c.chosen);
    // Naming a process also marks it held, which adds one to the size. Choosing nobody must leave
    // no mark, or a later open would wait although the watcher never kept it paused.
    EXPECT_EQ(h.holds().size(), before + (c.chosen != 0 ? 1 : 0));
    if (c.chosen != 0) {
      EXPECT_TRUE(h.holds().takeHeld({c.chosen, std::int64_t(c.chosen) * 10})) << "marked held";
    } else {
      for (auto pid : c.paused) EXPECT_FALSE(h.holds().takeHeld({pid, std::int64_t(pid) * 10})) << "marked nothing";
    }
    // finish is set only for the first decision of a key. The pids in a row differ, so it can be
    // called on all of them here.
    for (auto& b : begun) b.finish(false);
  }
}

TEST(Handoff, Ghosts) {
  struct Case {
    std::string name;
    instant::Intent intent;
    bool freeze;
    bool evasion;
    bool accessTask;
  };
  const Case cases[] = {
      {"a ghost read let through is an evasion and still reaches the engine", instant::Intent::Read, false, true, true},
      {"a ghost read frozen", instant::Intent::Read, true, true, false},
      {"a ghost write is decided like an open", instant::Intent::Write, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.answer = {c.freeze, "why"};
    {
      Handoff h(f.deps());
      h.onGhost(kBait, Now(), c.intent, {7});
    }
    EXPECT_TRUE(f.has("sawOpen 7"));
    // A ghost read counts as an evasion whether or not it was frozen. Only the one let through
    // also goes to handleAccess, since a frozen one already has its full decision from the freeze.
    EXPECT_EQ(f.has("evasion 7"), c.evasion);
    EXPECT_EQ(f.count("decide 7"), 1u);
    EXPECT_EQ(f.has(std::string("handleAccess 7 1 ") + kBait), c.accessTask);
  }
}

TEST(Handoff, AnOpenerStoppedAtItsBreakIsLetGoUnlessADecisionFrozeIt) {
  struct Case {
    std::string name;
    bool freeze;           // the instant decision's answer
    bool owned;            // a decision elsewhere owns the process (the engine's claims)
    int breaks;            // breaks of the one process, each let go in turn
    std::string after;     // the calls once every break was let go
  };
  // Two breaks, traced: two holds leave two breaks open, the first onLet brings them to one and
  // resumes nothing, and the second brings them to zero and resumes pid 7. An empty expectation
  // means no resume at all.
  const Case cases[] = {
      {"let through: resumed", false, false, 1, "resume 7 created 70"},
      {"let through while another decision owns it: left to that one", false, true, 1, ""},
      {"frozen: stays stopped", true, false, 1, ""},
      {"two breaks: resumed once, after the last, as the process first stopped", false, false, 2,
       "resume 7 created 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.answer = {c.freeze, "p7.exe"};
    f.holds = true;
    // The pid names another process after the first read: the resume is for the one stopped.
    int reads = 0;
    // The first read gives 70 and later ones 99. A resume recorded with 70 shows that the time
    // read at the first stop was kept, not read again when letting go.
    f.created = [&](std::uint32_t) { return reads++ == 0 ? std::int64_t(70) : std::int64_t(99); };
    f.owned = c.owned;
    Handoff h(f.deps());
    for (int i = 0; i < c.breaks; ++i) EXPECT_TRUE(h.onHold(kBait, 7));
    for (int i = 0; i < c.breaks; ++i) {
      h.onOpen(kBait, Now(), instant::Intent::Read, {7});
      EXPECT_EQ(f.count("resume"), 0u) << "resumed before its last break was let go";
      h.onLet(kBait, 7);
    }
    EXPECT_EQ(f.count("resume"), c.after.empty() ? 0u : 1u);
    // Its hold is begun once, at its first stop, for the process that stop took.
    EXPECT_EQ(f.count("holdStopped"), 1u);
    EXPECT_TRUE(f.has("holdStopped 7 created 70"));
    if (!c.after.empty()) {
      EXPECT_TRUE(f.has(c.after));
    }
    EXPECT_TRUE(f.logged("instant timing of pid 7 on " + std::string(kBait) + ": event +0.000 ms, stopped +"));
    // The "frozen" mark is stamped in the Fake's suspendTree, so it appears in the timing line
    // only if the hand-off passed this opener's timeline on to the freeze.
    EXPECT_EQ(f.logged(", frozen +"), c.freeze);
  }
  // An opener that was not stopped at its break is not the hold's to let go.
  Fake f;
  f.holds = false;
  Handoff h(f.deps());
  EXPECT_FALSE(h.onHold(kBait, 8));
  // Letting go of a pid that was never held must change nothing: the watcher may have seen it
  // running all along, and there is no stop to undo.
  h.onLet(kBait, 8);
  EXPECT_EQ(f.count("resume"), 0u);
}

TEST(Handoff, OpenDecidesEveryPidInOrder) {
  Fake f;
  f.answer = {false, "no"};
  Handoff h(f.deps());
  h.onOpen(kBait, Now(), instant::Intent::Write, {7, 8});
  // Compares the whole record, so a declined open may add nothing beyond these lines. Pid 7 is
  // reported and decided before pid 8 is reported.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"sawOpen 7", "decide 7 4", "sawOpen 8", "decide 8 4"}));
}

TEST(Handoff, Blocked) {
  config::State st;
  config::FrozenProcess fp;
  fp.PID = 7;
  // Agrees with the time the Fake gives for pid 7, so the record describes the process that holds
  // the bait.
  fp.CreateTime = 70;
  st.Frozen.push_back(fp);
  config::BaitState b;
  b.Name = "Passwords list";
  st.Baits["passwords"] = b;
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint32_t>> rounds;  // holders of each report
    std::vector<std::string> paths;                  // the path of each report
    std::optional<std::string> baitID;
    std::size_t alerts;
    std::string title;
  };
  // The limiter compares keys exactly, so one alert for both spellings requires the hand-off to
  // build the same key from either.
  const std::string lower = "c:\\users\\alex\\documents\\passwords.txt";
  const Case cases[] = {
      {"only frozen holders: nothing", {{7}}, {kBait}, "passwords", 0, ""},
      {"twice within the hour, in another case: one alert", {{8}, {8, 7}}, {kBait, lower}, "passwords", 1,
       "A bait is being held open: Passwords list"},
      {"a bait the engine doesn't know: its file name", {{8}}, {kBait}, std::nullopt, 1,
       "A bait is being held open: passwords.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.state = st;
    f.baitID = c.baitID;
    Handoff h(f.deps());
    // One hand-off and one Fake serve all reports of a case, so the limiter remembers the first
    // report when the second arrives.
    for (std::size_t i = 0; i < c.rounds.size(); ++i) h.onBlocked(c.paths[i], c.rounds[i]);
    EXPECT_EQ(f.count("alert "), c.alerts);
    if (c.alerts > 0) {
      // The record reads: kind, tier and title, then the summary, then the hit's name and access.
      // The bait's name is cut from the expected title, so "Passwords list" must appear in the
      // title and again in the hit as "Passwords list held open".
      EXPECT_EQ(f.calls.at(0),
                "alert tamper warn " + c.title +
                    " | C:\\x\\p8.exe (pid 8) keeps this bait open, so VEQ can't guard it for instant freeze. "
                    "Reading it is still caught through Windows' event log, a moment later. Holding a bait open "
                    "like this is one way to weaken VEQ. | " +
                    c.title.substr(std::string("A bait is being held open: ").size()) + " held open");
    }
  }
}

TEST(Handoff, BlockedByTheBrowserOrTheRealAppRaisesNothing) {
  struct Case {
    std::string name;
    bool took, retiring;
    std::string log;
  };
  const Case cases[] = {
      {"the browser took the fake profile", true, false, "held open by the browser that made its folder a profile"},
      {"the decoy's real app", false, true, "is held open by its real app; the decoy goes once the app has closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    // Bait upkeep's part, the only seam this test steers.
    struct Upkeep final : HeldOpenUpkeep {
      const Case& c;
      bool moved = false;
      explicit Upkeep(const Case& c) : c(c) {}
      bool tookProfile(const std::string&, const config::State*) override { return c.took; }
      void moveCrowdedProfiles() override { moved = true; }
      bool retiringFor(const std::string&, const std::vector<std::uint32_t>&) override { return c.retiring; }
    } upkeep(c);
    bool& moved = upkeep.moved;
    {
      // The hand-off keeps a plain pointer to upkeep, which is declared outside this scope and so
      // outlives it. The scope ends before the checks, so tasks are joined by the time moved is
      // read.
      HandoffDeps d = f.deps();
      d.upkeep = &upkeep;
      Handoff h(d);
      h.onBlocked(kBait, {8});
    }
    EXPECT_EQ(f.count("alert "), 0u);
    // Profiles are moved when the browser took one as its own, and left alone when a real app
    // merely holds a retiring decoy.
    EXPECT_EQ(moved, c.took);
    EXPECT_TRUE(f.logged(c.log));
  }
}

}  // namespace
}  // namespace veq::service
