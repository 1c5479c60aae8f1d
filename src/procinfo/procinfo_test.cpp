// The package on real processes: a helper program forks, sleeps, opens files, listens and holds a
// marker in memory; the tests freeze, hold, read and kill it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <charconv>
#include <set>
#include <stop_token>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "procinfo/internal.h"
#include "procinfo/modules.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "procinfo/tree.h"

namespace veq::procinfo {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using veq::testing::ChildProcess;
using veq::testing::ProcessRunning;
using veq::testing::ProcessStopped;
using veq::testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

std::uint32_t numberAfter(const std::string& line, std::string_view word) {
  std::string_view s(line);
  if (!s.starts_with(word)) return 0;
  s.remove_prefix(word.size());
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

class ProcTest : public testing::MachineRootFixture {
 protected:
  // Starts the helper and waits for its first line.
  std::string start(ChildProcess& c, std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), VEQ_PROC_CHILD);
    EXPECT_TRUE(c.Start(args, env));
    auto line = c.ReadLine();
    EXPECT_TRUE(line.has_value()) << "the helper did not get ready";
    return line.value_or("");
  }
  // Reads n "node <pid> <ppid>" lines.
  std::set<std::uint32_t> nodes(ChildProcess& c, int n) {
    std::set<std::uint32_t> out;
    for (int i = 0; i < n; ++i) {
      auto line = c.ReadLine();
      if (!line) break;
      out.insert(numberAfter(*line, "node"));
    }
    return out;
  }
};

TEST_F(ProcTest, FactsOfAChild) {
  ChildProcess c;
  start(c, {"marker", "a b\"c"});
  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->count(c.pid()));
  const Entry& e = snap->at(c.pid());
  EXPECT_EQ(e.PPID, platform::CurrentProcessId());
  EXPECT_EQ(e.Exe, "veq_proc_child");
  auto ct = CreateTime(c.pid());
  ASSERT_TRUE(ct);
  EXPECT_EQ(*ct, e.CreateTime);
  EXPECT_GT(*ct, 116444736000000000LL);

  auto img = ImagePath(c.pid());
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, platform::WinPathOf(VEQ_PROC_CHILD));
  EXPECT_TRUE(img->starts_with("Z:\\"));
  auto cl = CommandLine(c.pid());
  ASSERT_TRUE(cl);
  EXPECT_EQ(*cl, *img + R"( marker "a b\"c")");

  EXPECT_TRUE(Alive(c.pid(), 0));
  EXPECT_TRUE(Alive(c.pid(), *ct));
  EXPECT_FALSE(Alive(c.pid(), *ct + 1));

  // Tokens follow the account model: a root child is the local system account in session 0.
  auto me = platform::CurrentToken();
  auto sid = UserID(c.pid());
  ASSERT_TRUE(sid);
  if (me.localSystem) {
    EXPECT_EQ(*sid, platform::kLocalSystemSid);
    EXPECT_EQ(*IntegrityLevel(c.pid()), platform::kIntegritySystem);
    EXPECT_TRUE(Elevated(c.pid()));
    EXPECT_FALSE(UserSession(c.pid()));
  }

  auto started = StartedAt(c.pid());
  ASSERT_TRUE(started);
  EXPECT_LT(std::chrono::abs(Now().Sub(*started)), std::chrono::minutes(5));
  EXPECT_EQ(ParentPID(c.pid()), platform::CurrentProcessId());

  c.KillGroup();
  EXPECT_FALSE(Alive(c.pid(), *ct));
  EXPECT_FALSE(CreateTime(c.pid()));
  EXPECT_FALSE(ImagePath(c.pid()));
  EXPECT_TRUE(Elevated(c.pid()));  // unreadable counts as elevated
  EXPECT_FALSE(UserSession(c.pid()));
  EXPECT_EQ(ParentPID(c.pid()), 0u);
}

TEST_F(ProcTest, ADeletedProgramKeepsThePathItRanFrom) {
  // Stealers often delete their own file once running; the image path must still name it.
  std::string dropper = Host("C:\\Users\\Public") + "/dropper.exe";
  std::filesystem::copy_file(VEQ_PROC_CHILD, dropper);
  std::filesystem::permissions(dropper, std::filesystem::perms::owner_all);
  ChildProcess c;
  ASSERT_TRUE(c.Start({dropper, "marker", "x"}));
  ASSERT_TRUE(c.ReadLine().has_value());
  std::filesystem::remove(dropper);
  EXPECT_EQ(ImagePath(c.pid()).value_or(""), "C:\\Users\\Public\\dropper.exe");
  auto snap = Snapshot();
  ASSERT_TRUE(snap && snap->count(c.pid()));
  EXPECT_EQ(snap->at(c.pid()).Exe, "dropper.exe");
}

TEST_F(ProcTest, CommandLineQuotesAsWindowsWould) {
  ChildProcess c;
  start(c, {"marker", "x", "", "a\\", "b\\\"c", "d e\\", "tab\there"});
  auto cl = CommandLine(c.pid());
  ASSERT_TRUE(cl);
  EXPECT_EQ(*cl, platform::WinPathOf(VEQ_PROC_CHILD) + R"( marker x "" a\ "b\\\"c" "d e\\" "tab)" + "\t" + R"(here")");
}

TEST_F(ProcTest, TreeAncestorsAndSiblingsOfRealProcesses) {
  ChildProcess c;
  ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "tree", "2", "2"}));
  auto all = nodes(c, 7);
  ASSERT_EQ(all.size(), 7u);
  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  auto tree = Tree(*snap, c.pid());
  EXPECT_EQ(std::set<std::uint32_t>(tree.begin(), tree.end()), all);
  EXPECT_EQ(tree.front(), c.pid());

  std::uint32_t leaf = tree.back();
  auto anc = Ancestors(leaf, 8);
  ASSERT_GE(anc.size(), 3u);
  EXPECT_EQ(anc[1].PID, c.pid());
  EXPECT_EQ(anc[2].PID, platform::CurrentProcessId());
  EXPECT_EQ(anc[1].Image, platform::WinPathOf(VEQ_PROC_CHILD));
  EXPECT_EQ(Ancestors(leaf, 1).size(), 1u);
  // Read upwards process by process, the chain is the one the list gives, creation times included.
  auto listed = Ancestors(*snap, leaf, 8);
  ASSERT_EQ(anc.size(), listed.size());
  for (std::size_t i = 0; i < anc.size(); ++i) {
    EXPECT_EQ(anc[i].PID, listed[i].PID) << i;
    EXPECT_EQ(anc[i].CreateTime, listed[i].CreateTime) << i;
    EXPECT_EQ(anc[i].Image, listed[i].Image) << i;
  }

  auto chain = ParentChain(*snap, leaf, 2);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].PID, c.pid());
  EXPECT_EQ(chain[1].CommandLine, platform::WinPathOf(VEQ_PROC_CHILD) + " tree 2 2");

  // The parents still run: no sibling search.
  EXPECT_TRUE(Siblings(leaf, 60s).empty());
}

TEST_F(ProcTest, SuspendTreeFreezesThreeLevelsAndLateChildren) {
  ChildProcess c;
  ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "tree3", "300"}));
  auto first = nodes(c, 4);
  ASSERT_EQ(first.size(), 4u);
  auto r = SuspendTree(c.pid());
  EXPECT_FALSE(r.Err.has_value());
  ASSERT_FALSE(r.PIDs.empty());
  EXPECT_EQ(r.PIDs.front(), c.pid());
  EXPECT_THAT(r.PIDs, Not(Contains(platform::CurrentProcessId())));
  // Everything in the tree now, children the forker started during the passes included, is stopped.
  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  std::set<std::uint32_t> got(r.PIDs.begin(), r.PIDs.end());
  for (std::uint32_t p : Tree(*snap, c.pid())) {
    EXPECT_TRUE(got.count(p)) << p;
    EXPECT_TRUE(WaitFor([&] { return ProcessStopped(p); }, 5s)) << p;
  }
  for (std::uint32_t p : first) EXPECT_TRUE(got.count(p));
  for (std::uint32_t p : r.PIDs) EXPECT_TRUE(Resume(p));
  for (std::uint32_t p : first) EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(p); }, 5s)) << p;
}

TEST_F(ProcTest, SuspendTreeOfThisProcessSparesIt) {
  ChildProcess c;
  start(c, {"sleep"});
  auto r = SuspendTree(platform::CurrentProcessId());
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_THAT(r.PIDs, Not(Contains(platform::CurrentProcessId())));
  EXPECT_THAT(r.PIDs, Contains(c.pid()));
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(c.pid()); }));
  for (std::uint32_t p : r.PIDs) (void)Resume(p);

  // A root that has gone: its error, and no descendants.
  c.KillGroup();
  auto gone = SuspendTree(c.pid());
  EXPECT_TRUE(gone.Err.has_value());
  EXPECT_TRUE(gone.PIDs.empty());
}

// The service's own line (itself and the chain that started it) is told apart from its children.
TEST_F(ProcTest, OwnLineIsThisProcessAndItsAncestors) {
  ChildProcess c;
  start(c, {"sleep"});
  EXPECT_TRUE(OwnLine(platform::CurrentProcessId()));
  auto self = Ancestors(platform::CurrentProcessId(), 1);
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(OwnLine(self.front().PID));
  EXPECT_FALSE(OwnLine(c.pid()));
}

// The tree's actions stop or end a pid only while it is the process the list saw: one whose pid
// another process took meanwhile is left alone. This process's parent chain is what is spared.
TEST_F(ProcTest, TreeActionsLeaveAPidTakenByAnotherProcessAlone) {
  ChildProcess c;
  ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "tree", "1", "1"}));
  auto all = nodes(c, 2);
  ASSERT_EQ(all.size(), 2u);
  auto created = CreateTime(c.pid());
  ASSERT_TRUE(created);
  auto ops = detail::realOps();
  EXPECT_FALSE(ops.suspend(c.pid(), *created + 1));
  EXPECT_FALSE(ops.kill(c.pid(), *created - 1));
  // A root whose pid names another process: neither it nor what that process started.
  auto other = SuspendTree(c.pid(), *created + 1);
  EXPECT_TRUE(other.Err.has_value());
  EXPECT_THAT(other.PIDs, IsEmpty());
  EXPECT_THAT(SuspendTreeExcept(c.pid(), nullptr, nullptr, *created + 1), IsEmpty());
  for (std::uint32_t p : all) EXPECT_FALSE(ProcessStopped(p)) << p;
  EXPECT_FALSE(ProcessStopped(c.pid()));
  EXPECT_TRUE(ProcessRunning(c.pid()));
  EXPECT_TRUE(ops.suspend(c.pid(), *created));
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(c.pid()); }));
  EXPECT_TRUE(Resume(c.pid()));

  // One process named by pid and creation time: a stop, a resume or a kill of another creation
  // time leaves it as it is; its own goes through.
  struct Case {
    const char* name;
    std::function<Status(std::uint32_t, std::int64_t)> act;
    std::function<bool()> done;
  };
  const std::vector<Case> named{
      {"suspend", [](std::uint32_t p, std::int64_t t) { return Suspend(p, t); },
       [&] { return ProcessStopped(c.pid()); }},
      {"resume", [](std::uint32_t p, std::int64_t t) { return Resume(p, t); }, [&] { return !ProcessStopped(c.pid()); }},
      {"kill", [](std::uint32_t p, std::int64_t t) { return Kill(p, t); }, [&] { return !ProcessRunning(c.pid()); }},
  };
  for (const auto& k : named) {
    auto refused = k.act(c.pid(), *created + 1);
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().message(), fmt::format("pid {} is no longer the process listed", c.pid())) << k.name;
    EXPECT_FALSE(k.done()) << k.name << " reached another process";
    ASSERT_TRUE(k.act(c.pid(), *created)) << k.name;
    EXPECT_TRUE(WaitFor(k.done)) << k.name;
  }

  auto spared = ops.spared();
  auto chain = Ancestors(platform::CurrentProcessId(), 64);
  ASSERT_FALSE(chain.empty());
  EXPECT_THAT(spared, Contains(platform::CurrentProcessId()));
  for (const auto& a : chain) EXPECT_THAT(spared, Contains(a.PID)) << a.Image;
  EXPECT_THAT(spared, Not(Contains(c.pid())));
}

TEST_F(ProcTest, SuspendTreeExceptLeavesFilteredRootRunning) {
  ChildProcess c;
  ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "tree", "1", "2"}));
  auto all = nodes(c, 3);
  ASSERT_EQ(all.size(), 3u);
  auto out = SuspendTreeExcept(c.pid(), nullptr, [&](std::uint32_t p) { return p != c.pid(); });
  EXPECT_EQ(out.size(), 2u);
  EXPECT_THAT(out, Not(Contains(c.pid())));
  for (std::uint32_t p : out) EXPECT_TRUE(WaitFor([&] { return ProcessStopped(p); })) << p;
  EXPECT_FALSE(ProcessStopped(c.pid()));
}

// The suspend of an opener held in our own open sends the stop without waiting on it: the stop
// still takes, and a resume undoes it.
TEST_F(ProcTest, SuspendHeldStopsWithoutWaiting) {
  ChildProcess c;
  start(c, {"spin", "200"});
  ASSERT_TRUE(SuspendHeld(c.pid()));
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(c.pid()); }));
  ASSERT_TRUE(Resume(c.pid()));
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(c.pid()); }));
  c.KillGroup();
  EXPECT_FALSE(SuspendHeld(c.pid()));
}

// Every stop is noted with the process's creation time before it is sent, a tree's too; a line a
// kill cut short is no entry, nor the zeros after the notes; pruning keeps only what the test
// keeps; a fresh start carries over only what it is given.
TEST_F(ProcTest, StopsAreNotedBeforeTheyAreSent) {
  const std::string file = "C:\\ProgramData\\stopped.txt";
  // An earlier run's, its last line cut short, then the file's unused end.
  ASSERT_TRUE(platform::WriteFile(file, std::string_view("1 2\n3 4\n5\0\0\0\0", 12)));
  auto earlier = NotedStops(file);
  ASSERT_TRUE(earlier);
  ASSERT_EQ(earlier->size(), 2u);
  EXPECT_EQ((*earlier)[1].PID, 3u);
  EXPECT_EQ((*earlier)[1].CreateTime, 4);
  ASSERT_TRUE(NoteStopsIn(file, {(*earlier)[0]}));

  ChildProcess one, tree;
  start(one, {"sleep"});
  ASSERT_TRUE(tree.Start({VEQ_PROC_CHILD, "tree", "1", "1"}));
  auto all = nodes(tree, 2);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(SuspendHeld(one.pid()));
  auto r = SuspendTree(tree.pid(), CreateTime(tree.pid()).value_or(0));
  ASSERT_EQ(r.PIDs.size(), 2u);
  ASSERT_TRUE(Resume(one.pid()));  // a resume is no stop

  auto noted = NotedStops(file);
  ASSERT_TRUE(noted);
  std::vector<std::string> got;
  for (const auto& p : *noted) got.push_back(HoldName(p.PID, p.CreateTime));
  std::vector<std::string> want{HoldName(1, 2), HoldName(one.pid(), *CreateTime(one.pid()))};
  for (std::uint32_t p : r.PIDs) want.push_back(HoldName(p, *CreateTime(p)));
  EXPECT_EQ(got, want);

  ASSERT_TRUE(PruneStops([&](const StoppedProcess& p) { return p.PID != 1; }));
  ASSERT_TRUE(Suspend(one.pid()));  // noted after the prune too
  noted = NotedStops(file);
  ASSERT_TRUE(noted);
  ASSERT_EQ(noted->size(), 4u);
  EXPECT_EQ(noted->front().PID, one.pid());
  EXPECT_EQ(noted->back().PID, one.pid());
  ASSERT_TRUE(NoteStopsIn(file));
  EXPECT_TRUE(NotedStops(file)->empty());
  EXPECT_TRUE(NotedStops("C:\\ProgramData\\none.txt")->empty());
  tree.KillGroup();
  one.KillGroup();
}

// Stops noted past the size the file was made with are all kept, in order: the notes move to a
// larger file as they outgrow it.
TEST_F(ProcTest, StopsNotedPastTheFilesSizeAreKept) {
  const std::string file = "C:\\ProgramData\\stopped.txt";
  ASSERT_TRUE(NoteStopsIn(file, {{1, 2}}));
  ChildProcess one;
  start(one, {"sleep"});
  const std::int64_t created = CreateTime(one.pid()).value_or(0);
  constexpr std::size_t kStops = 600;  // about 16 KB of notes
  for (std::size_t i = 0; i < kStops; ++i) ASSERT_TRUE(Suspend(one.pid()));
  auto noted = NotedStops(file);
  ASSERT_TRUE(noted);
  ASSERT_EQ(noted->size(), kStops + 1);
  EXPECT_EQ(noted->front().PID, 1u);
  for (std::size_t i = 1; i <= kStops; ++i) {
    EXPECT_EQ((*noted)[i].PID, one.pid()) << i;
    EXPECT_EQ((*noted)[i].CreateTime, created) << i;
  }
  one.KillGroup();
}

TEST_F(ProcTest, KillTreeEndsEveryone) {
  ChildProcess c;
  ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "tree", "2", "2"}));
  auto all = nodes(c, 7);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_TRUE(KillTree(c.pid()));
  EXPECT_EQ(c.Wait(), 9);  // killed by SIGKILL
  for (std::uint32_t p : all) EXPECT_TRUE(WaitFor([&] { return !ProcessRunning(p); })) << p;
  EXPECT_FALSE(KillTree(c.pid()));  // the root's error once it is gone
}

TEST_F(ProcTest, KillRemembersItsExitCode) {
  ChildProcess c;
  start(c, {"sleep"});
  auto h = platform::OpenProcess(platform::kProcessQueryLimitedInformation, c.pid());
  ASSERT_TRUE(h);
  ASSERT_TRUE(Kill(c.pid()));
  ASSERT_TRUE(WaitFor([&] { return !ProcessRunning(c.pid()); }));
  auto code = platform::GetExitCodeProcess(*h);  // the zombie is not reaped yet
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kKillExitCode);
}

TEST_F(ProcTest, HoldFreezesOnceAndReleaseRespectsTheInstant) {
  ChildProcess c;
  start(c, {"sleep"});
  auto ct = CreateTime(c.pid());
  ASSERT_TRUE(ct);
  const Time before = Now();
  const std::size_t held0 = Held();
  ASSERT_TRUE(Hold(c.pid(), *ct)) << platform::JobFreezerKind();
  ASSERT_TRUE(Hold(c.pid(), *ct));
  EXPECT_EQ(Held(), held0 + 1);
  EXPECT_TRUE(WaitFor([&] { return ProcessStopped(c.pid()); }));
  // The same pid with another creation time is another key.
  ASSERT_TRUE(Hold(c.pid(), *ct + 1));
  EXPECT_EQ(Held(), held0 + 2);

  std::vector<std::string> asked;
  (void)DropHolds(before, [&](const std::string& k) {
    asked.push_back(k);
    return false;
  });
  EXPECT_EQ(Held(), held0 + 2);  // taken at or after the instant: kept whatever keep says
  const std::string key = HoldName(c.pid(), *ct);
  EXPECT_TRUE(DropHolds(Now().Add(1h), [&](const std::string& k) { return k != key; }));
  EXPECT_EQ(Held(), held0 + 1);
  (void)DropHolds(Now().Add(1h), [&](const std::string& k) { return k.starts_with(std::to_string(c.pid()) + "-") ? false : true; });
  EXPECT_EQ(Held(), held0);
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(c.pid()); }));
  EXPECT_TRUE(ProcessRunning(c.pid()));
}

TEST_F(ProcTest, HoldWithoutKillOnCloseIsNotClaimed) {
  ChildProcess c;
  start(c, {"sleep"});
  auto ct = CreateTime(c.pid());
  ASSERT_TRUE(ct);
  const std::size_t held0 = Held();
  detail::HoldSteps broken{[](platform::JobObject& job, bool on) -> Status {
    if (!on) return platform::SetJobKillOnClose(job, on);
    return Fail("set job limits: refused");
  }};
  auto s = detail::holdWith(c.pid(), *ct, broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("hold pid {}: set job limits: refused", c.pid()));
  EXPECT_EQ(Held(), held0);
  // Thawed again, and a later hold is made afresh.
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(c.pid()); }));
  EXPECT_TRUE(ProcessRunning(c.pid()));
  ASSERT_TRUE(Hold(c.pid(), *ct));
  EXPECT_EQ(Held(), held0 + 1);

  // A release whose kill on close can't be switched off keeps the hold: closing its job would
  // end the process it is meant to let go.
  detail::HoldSteps stuck{[](platform::JobObject&, bool) -> Status { return Fail("set job limits: refused"); }};
  const std::string key = HoldName(c.pid(), *ct);
  auto kept = detail::dropHoldsWith(Now().Add(1h), [&](const std::string& k) { return k != key; }, stuck);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), fmt::format("let go of hold {}: set job limits: refused", key));
  EXPECT_EQ(Held(), held0 + 1);
  EXPECT_TRUE(ProcessStopped(c.pid()));
  EXPECT_TRUE(DropHolds(Now().Add(1h), [&](const std::string& k) { return k != key; }));
  EXPECT_EQ(Held(), held0);
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(c.pid()); }));
  EXPECT_TRUE(ProcessRunning(c.pid()));
}

TEST_F(ProcTest, HeldProcessDiesWithItsHolderReleasedOneLives) {
  ChildProcess victim, keptAlive, holder;
  start(victim, {"sleep"});
  start(keptAlive, {"sleep"});
  ASSERT_TRUE(holder.Start({VEQ_PROC_HOLDER}, {"VEQ_MACHINE_ROOT=" + root()}));
  for (auto* c : {&victim, &keptAlive}) {
    auto ct = CreateTime(c->pid());
    ASSERT_TRUE(ct);
    ASSERT_TRUE(holder.WriteLine(fmt::format("hold {} {}", c->pid(), *ct)));
    auto answer = holder.ReadLine();
    ASSERT_EQ(answer.value_or("none"), "ok");
    EXPECT_TRUE(WaitFor([&] { return ProcessStopped(c->pid()); }));
  }
  // Hand one back, then let the holder die without releasing the other.
  ASSERT_TRUE(holder.WriteLine("drop"));
  ASSERT_EQ(holder.ReadLine().value_or("none"), "ok");
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(keptAlive.pid()); }));
  // Hold only the victim again, then kill the holder.
  auto ct = CreateTime(victim.pid());
  ASSERT_TRUE(holder.WriteLine(fmt::format("hold {} {}", victim.pid(), *ct)));
  ASSERT_EQ(holder.ReadLine().value_or("none"), "ok");
  holder.KillGroup();
  EXPECT_EQ(victim.Wait(), 9) << "the held process outlived its holder";
  EXPECT_TRUE(ProcessRunning(keptAlive.pid()));
  EXPECT_FALSE(ProcessStopped(keptAlive.pid()));
}

// A hold made before its process is on record lets it go, still suspended, when its holder dies;
// held again once on record, it ends with its holder.
TEST_F(ProcTest, AHoldNotOnRecordYetOutlivesItsHolderSuspended) {
  ChildProcess kept, armed, holder;
  start(kept, {"sleep"});
  start(armed, {"sleep"});
  ASSERT_TRUE(holder.Start({VEQ_PROC_HOLDER}, {"VEQ_MACHINE_ROOT=" + root()}));
  for (auto* c : {&kept, &armed}) {
    auto ct = CreateTime(c->pid());
    ASSERT_TRUE(ct);
    ASSERT_TRUE(Suspend(c->pid()));  // as a road stops what it holds
    ASSERT_TRUE(holder.WriteLine(fmt::format("unrecorded {} {}", c->pid(), *ct)));
    ASSERT_EQ(holder.ReadLine().value_or("none"), "ok");
  }
  auto ct = CreateTime(armed.pid());
  ASSERT_TRUE(holder.WriteLine(fmt::format("hold {} {}", armed.pid(), *ct)));
  ASSERT_EQ(holder.ReadLine().value_or("none"), "ok");
  ASSERT_TRUE(holder.WriteLine("held"));
  ASSERT_EQ(holder.ReadLine().value_or("none"), "2");
  // The holds' keepers, forked by the holder's keeper starter: once they are all gone, every hold
  // has done what it does when its holder dies, whichever keeper came first.
  std::set<std::uint32_t> starters, keepers;
  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  for (const auto& [pid, e] : *snap)
    if (e.PPID == holder.pid()) starters.insert(pid);
  for (const auto& [pid, e] : *snap)
    if (starters.count(e.PPID)) keepers.insert(pid);
  ASSERT_FALSE(keepers.empty()) << "no keeper found under the holder";
  holder.KillGroup();
  EXPECT_EQ(armed.Wait(), 9) << "the hold on record outlived its holder";
  ASSERT_TRUE(WaitFor([&] { return std::none_of(keepers.begin(), keepers.end(), ProcessRunning); }))
      << "a keeper outlived its holder";
  EXPECT_TRUE(ProcessRunning(kept.pid())) << "the hold not on record ended its process";
  EXPECT_TRUE(ProcessStopped(kept.pid()));
  ASSERT_TRUE(Resume(kept.pid()));
  EXPECT_TRUE(WaitFor([&] { return !ProcessStopped(kept.pid()); })) << "still frozen by the hold of a holder gone";
}

TEST_F(ProcTest, ReadMemoryFindsTheMarker) {
  ChildProcess c;
  const std::string marker = "VEQ-MARKER-" + str::HexEncode(platform::RandomBytes(8));
  start(c, {"marker", marker});
  bool found = false;
  std::string carry;
  auto n = ReadMemory(c.pid(), std::int64_t{1} << 34, [&](std::uint64_t, std::span<const std::uint8_t> b) {
    std::string chunk = carry + std::string(reinterpret_cast<const char*>(b.data()), b.size());
    if (chunk.find(marker) != std::string::npos) found = true;
    carry = chunk.substr(chunk.size() > marker.size() ? chunk.size() - marker.size() : 0);
    return !found;
  });
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0);
  EXPECT_TRUE(found);

  auto files = CodeFiles(c.pid());
  ASSERT_TRUE(files);
  EXPECT_THAT(*files, Contains(platform::WinPathOf(VEQ_PROC_CHILD)));
  auto mods = Modules(c.pid());
  EXPECT_TRUE(mods.Complete);
  EXPECT_THAT(mods.Paths, Contains(platform::WinPathOf(VEQ_PROC_CHILD)));
  std::stop_source stop;  // a stop cuts the listing short, as its time budget does
  stop.request_stop();
  EXPECT_FALSE(ModulesWithinOrStop(c.pid(), std::chrono::hours(1), stop.get_token()).Complete);
  auto inj = InjectedCode(c.pid());
  EXPECT_FALSE(inj.Injected) << inj.Reason;

  c.KillGroup();
  EXPECT_FALSE(ReadMemory(c.pid(), 1 << 20, [](std::uint64_t, std::span<const std::uint8_t>) { return true; }));
  EXPECT_FALSE(CodeFiles(c.pid()));
  EXPECT_FALSE(Modules(c.pid()).Complete);
}

TEST_F(ProcTest, EnvironmentAndFolder) {
  ChildProcess c;
  start(c, {"sleep"}, {"VEQ_PROBE=a=b c", "=C:=C:\\hidden"});
  auto env = Environ(c.pid());
  EXPECT_THAT(env, Contains("VEQ_PROBE=a=b c"));
  EXPECT_THAT(env, Not(Contains("=C:=C:\\hidden")));
  auto dir = CurrentDir(c.pid());
  EXPECT_TRUE(dir.ends_with("\\")) << dir;
  EXPECT_EQ(WorkingDir(c.pid()), "");
  c.KillGroup();
  EXPECT_TRUE(Environ(c.pid()).empty());
  EXPECT_EQ(CurrentDir(c.pid()), "");
}

TEST_F(ProcTest, OpenFilesListsFilesNotPipes) {
  const std::string win = "C:\\ProgramData\\probe.txt";
  ASSERT_TRUE(platform::WriteFile(win, "x"));
  auto host = platform::HostPath(win);
  ASSERT_TRUE(host);
  ChildProcess c;
  start(c, {"files", *host});
  auto files = OpenFiles(c.pid());
  ASSERT_THAT(files, IsOk());
  EXPECT_EQ(std::count(files->begin(), files->end(), win), 2) << str::Join(*files, ", ");
  for (const auto& f : *files) EXPECT_FALSE(f.starts_with("pipe:")) << f;
  // Every listed path is a drive path.
  for (const auto& f : *files) EXPECT_EQ(f[1], ':') << f;
}

TEST_F(ProcTest, ConnectionsAndTheirOwner) {
  ChildProcess server, client;
  std::uint16_t port = static_cast<std::uint16_t>(numberAfter(start(server, {"listen"}), "port"));
  ASSERT_NE(port, 0);
  auto conns = Connections({server.pid()});
  bool listening = false;
  for (const auto& c : conns)
    if (c.Proto == "tcp" && c.Local == fmt::format("127.0.0.1:{}", port) && c.Remote == "0.0.0.0:0" &&
        c.State == "LISTEN" && c.PID == server.pid())
      listening = true;
  EXPECT_TRUE(listening);
  EXPECT_TRUE(Connections({}).empty());

  std::uint16_t local = static_cast<std::uint16_t>(numberAfter(start(client, {"connect", std::to_string(port)}), "local"));
  ASSERT_NE(local, 0);
  auto owner = ConnOwner({"127.0.0.1", local}, {"127.0.0.1", port});
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, client.pid());
  auto none = ConnOwner({"127.0.0.1", local}, {"127.0.0.1", static_cast<std::uint16_t>(port + 1)});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(ProcTest, HandleHoldersLeavesOutThisProcess) {
  ChildProcess c;
  start(c, {"sleep"});
  auto h = HandleHolders({c.pid()});
  ASSERT_THAT(h, IsOk());
  for (const auto& x : *h) EXPECT_NE(x.PID, platform::CurrentProcessId());
  // A process with the target's memory open for writing holds it; one that can only read does not.
  if (platform::CurrentToken().elevated) {
    ChildProcess writer, reader;
    start(writer, {"mem", std::to_string(c.pid()), "rw"});
    start(reader, {"mem", std::to_string(c.pid()), "ro"});
    auto got = HandleHolders({c.pid()});
    ASSERT_THAT(got, IsOk());
    bool writerListed = false;
    for (const auto& x : *got) {
      EXPECT_NE(x.PID, reader.pid());
      if (x.PID == writer.pid()) {
        writerListed = true;
        EXPECT_EQ(x.Target, c.pid());
        EXPECT_EQ(x.Access & 0x2A, 0x28u);
      }
    }
    EXPECT_TRUE(writerListed);
  }
  c.KillGroup();
  auto none = HandleHolders({c.pid()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "none of the processes could be opened");
}

TEST_F(ProcTest, StartupWindowRecordsAndBrowser) {
  ChildProcess c;
  start(c, {"sleep"});
  auto none = StartupWindowOf(c.pid());
  ASSERT_FALSE(none);  // no record: unknown
  EXPECT_THAT(none, HasCode(codes::kInvalidData));
  ASSERT_TRUE(platform::RecordStartupWindow(c.pid(), {platform::kStartfUseShowWindow, 0, "WinSta0\\Hidden"}));
  auto w = StartupWindowOf(c.pid());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->ShowFlag);
  EXPECT_EQ(w->Show, 0);
  EXPECT_EQ(w->Desktop, "WinSta0\\Hidden");

  auto b = Browser(c.pid(), "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Main, c.pid());
  EXPECT_EQ(b->Starter, platform::CurrentProcessId());
  EXPECT_FALSE(b->StarterGone);
  EXPECT_EQ(b->Hidden.size(), 2u);
  EXPECT_FALSE(b->CreatedSuspended);
  c.KillGroup();
  auto gone = Browser(c.pid(), "");
  ASSERT_THAT(gone, HasCode(codes::kExited));
}

TEST_F(ProcTest, RunningImageFoldsAsciiOnly) {
  ChildProcess c;
  start(c, {"sleep"});
  std::string img = platform::WinPathOf(VEQ_PROC_CHILD);
  EXPECT_THAT(RunningImage(img), Contains(c.pid()));
  EXPECT_THAT(RunningImage(str::ToUpper(img)), Contains(c.pid()));
  EXPECT_THAT(RunningImage(img + "x"), Not(Contains(c.pid())));
}

TEST_F(ProcTest, KernelListAndCreatedSuspended) {
  ChildProcess c;
  start(c, {"spin", "200"});
  auto none = SystemProcesses([](std::uint32_t) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(Suspend(c.pid()));
  ASSERT_TRUE(WaitFor([&] { return ProcessStopped(c.pid()); }));
  auto list = SystemProcesses([&](std::uint32_t p) { return p == c.pid(); });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto first = (*list)[0].FirstThread();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, 5u);
  EXPECT_EQ(first->WaitReason, 5u);
  EXPECT_GT(first->UserTime, 0);
  auto cs = CreatedSuspended(c.pid());
  ASSERT_TRUE(cs);
  EXPECT_FALSE(*cs);  // it ran before it was stopped
  c.KillGroup();
  auto gone = CreatedSuspended(c.pid());
  ASSERT_THAT(gone, HasCode(codes::kExited));

  // An idle process that ran only briefly before we stopped it did run: not created suspended.
  ChildProcess idle;
  start(idle, {"sleep"});
  ASSERT_TRUE(Suspend(idle.pid()));
  ASSERT_TRUE(WaitFor([&] { return ProcessStopped(idle.pid()); }));
  auto idleList = SystemProcesses([&](std::uint32_t p) { return p == idle.pid(); });
  ASSERT_TRUE(idleList);
  ASSERT_EQ(idleList->size(), 1u);
  auto idleFirst = (*idleList)[0].FirstThread();
  ASSERT_TRUE(idleFirst);
  EXPECT_GT(idleFirst->UserTime, 0);
  auto idleSuspended = CreatedSuspended(idle.pid());
  ASSERT_TRUE(idleSuspended);
  EXPECT_FALSE(*idleSuspended);
}

}  // namespace
}  // namespace veq::procinfo
