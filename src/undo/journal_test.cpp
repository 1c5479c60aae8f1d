// The copy journal, the retrying state edits and the undo lock, on a temporary machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "undo/internal.h"
#include "undo/journal.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::FakeStore;
using testing::FakeSystem;

config::UndoCopy copyOf(std::string id, std::string vol = "vol") {
  return {std::move(id), std::move(vol), "", Time::FromUnix(1'800'000'000), {}, {}};
}

// The map is sorted by key, so the tests can compare against a fixed order.
std::vector<std::string> keys(const std::map<std::string, config::UndoCopy>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Replay, LaterLinesWinAndIdsIgnoreCase) {
  auto line = [](const char* op, const char* id) { return detail::journalLine(op, copyOf(id), Time()) + "\n"; };
  EXPECT_THAT(keys(detail::replay(line("made", "A") + line("made", "B") + line("deleted", "A")).Copies), ElementsAre("b"));
  EXPECT_THAT(keys(detail::replay(line("made", "a") + line("gone", "A")).Copies), IsEmpty());
  // Both middle lines are passed over, one for not being JSON and one for having no ID, yet they
  // count: four lines, two copies.
  auto r = detail::replay(line("made", "A") + "not json\n{\"op\":\"made\",\"copy\":{}}\n" + line("made", "C"));
  EXPECT_THAT(keys(r.Copies), ElementsAre("a", "c"));
  EXPECT_EQ(r.Lines, 4u);
  EXPECT_TRUE(r.Complete);
  // 70 KiB is 71680 bytes, over the limit of 65536, so B behind it is never reached.
  auto cut = detail::replay(line("made", "A") + std::string(70 * 1024, 'x') + "\n" + line("made", "B"));
  EXPECT_FALSE(cut.Complete) << "a line over 64 KiB ends the reading";
  EXPECT_THAT(keys(cut.Copies), ElementsAre("a"));
}

class Journal : public veq::testing::MachineRootFixture {
 protected:
  std::string text() { return platform::ReadFile(journalFile()).value_or("<missing>"); }
  // Makes the folder first, since no note has run to do it. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void write(const std::string& t) {
    ASSERT_TRUE(platform::MkdirAll(journalFile().substr(0, journalFile().rfind('\\'))));
    ASSERT_TRUE(platform::WriteFile(journalFile(), t));
  }
  // Gives n lines: IDs {0} to {n-2}, then `made` as the last. Passing an ID from that range makes
  // a repeat.
  static std::string lines(int n, const std::string& made) {
    std::string t;
    for (int i = 0; i < n - 1; ++i) t += detail::journalLine("made", copyOf("{" + std::to_string(i) + "}"), Time()) + "\n";
    return t + detail::journalLine("made", copyOf(made), Time()) + "\n";
  }
};

TEST_F(Journal, NoteAppendsAndJournaledReplays) {
  note("made", copyOf("{A}"));
  note("made", copyOf("{B}"));
  // The other case in the ID checks that a deletion finds the copy however it was spelled.
  note("deleted", copyOf("{a}"));
  EXPECT_THAT(keys(journaled()), ElementsAre("{b}"));
  auto l = str::Split(str::TrimSpace(text()), "\n");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_THAT(l[0], ::testing::MatchesRegex(R"(\{"op":"made","copy":\{"id":"\{A\}","volume":"vol","created":"[^"]+"\},"at":"[^"]+Z"\})"));
}

TEST_F(Journal, CompactsOnlyPastAThousandLinesAndOnlyAfterACompleteRead) {
  // Exactly at the threshold, which must be exceeded before the journal is rewritten, so the text
  // has to stay identical.
  std::string exactly = lines(1000, "{last}");
  write(exactly);
  EXPECT_EQ(journaled().size(), 1000u);
  EXPECT_EQ(text(), exactly);

  write(lines(1001, "{0}"));  // the last line repeats an id: 1000 copies in 1001 lines
  EXPECT_EQ(journaled().size(), 1000u);
  EXPECT_EQ(str::Split(str::TrimSpace(text()), "\n").size(), 1000u);
  EXPECT_EQ(journaled().size(), 1000u) << "the compacted journal lists the same copies";

  // None of these lines yields a copy, but all 1001 count and the read is complete, so the rewrite
  // leaves an empty file.
  std::string junk;
  for (int i = 0; i < 1001; ++i) junk += "{broken\n";
  write(junk);
  EXPECT_THAT(journaled(), IsEmpty());
  EXPECT_EQ(text(), "");

  // The last line is one byte over the limit. The 1001 good lines before it are enough to trigger
  // compaction, so only the incomplete read holds it back.
  std::string longLine = lines(1001, "{x}") + std::string(65 * 1024 + 1, 'x') + "\n";
  write(longLine);
  (void)journaled();
  EXPECT_EQ(text(), longLine) << "a read that stopped early never rewrites the journal";
}

TEST_F(Journal, OverEightMiBIsIgnoredAndUntouched) {
  // The valid first line matters: replaying this text would list {A} before stopping at the long
  // line, so an empty result shows that the size check came first.
  std::string big = lines(1, "{A}") + std::string(9 << 20, 'x');
  write(big);
  EXPECT_THAT(journaled(), IsEmpty());
  EXPECT_EQ(text().size(), big.size());
}

TEST_F(Journal, ANonRegularJournalIsNeitherReadNorWritten) {
  // A journal that is a link leads nowhere: neither its target is written nor what it holds read.
  std::string elsewhere = "C:\\ProgramData\\elsewhere.txt";
  // The target holds a valid line, so following the link would show up as {A} in the result, and
  // writing through it would change the text compared at the end.
  std::string listed = detail::journalLine("made", copyOf("{A}"), Time()) + "\n";
  ASSERT_TRUE(platform::WriteFile(elsewhere, listed));
  ASSERT_TRUE(platform::MkdirAll(journalFile().substr(0, journalFile().rfind('\\'))));
  ASSERT_TRUE(platform::CreateSymlink(elsewhere, journalFile()));
  note("made", copyOf("{B}"));
  EXPECT_THAT(journaled(), IsEmpty());
  EXPECT_EQ(platform::ReadFile(elsewhere).value_or(""), listed);
}

// Covers the three outcomes for a journaled copy: already in the state under another case, missing
// there but listed by the system, and found in neither.
TEST_F(Journal, ReconcilePutsBackWhatTheSystemStillHas) {
  FakeStore store;
  FakeSystem sys;
  note("made", copyOf("{KEPT}"));
  note("made", copyOf("{BACK}"));
  note("made", copyOf("{GONE}"));
  store.undo().Copies.push_back(copyOf("{kept}"));
  sys.listed["vol"] = {{"{back}", "vol", "", {}, false, ""}};
  auto lock = Lock(std::chrono::milliseconds(0));
  ASSERT_TRUE(lock);
  EXPECT_THAT(Reconcile(*lock, sys), ElementsAre("{BACK}"));
  ASSERT_EQ(store.undo().Copies.size(), 2u);
  // The ID keeps the journal's spelling; the lower-case form serves only for comparing.
  EXPECT_EQ(store.undo().Copies[1].ID, "{BACK}");
  EXPECT_THAT(store.logged, ElementsAre("ransomware undo: back on VEQ's record (from its journal): {BACK}"));
  EXPECT_THAT(keys(journaled()), UnorderedElementsAre("{kept}", "{back}")) << "{GONE} has its gone line";

  // A system that cannot list changes nothing.
  note("made", copyOf("{NEW}"));
  // {NEW} is the only copy the state lacks now, so the volume has to be listed, and the failure
  // must not be taken for the copy being gone.
  sys.listError = Error("VSS down");
  EXPECT_THAT(Reconcile(*lock, sys), IsEmpty());
  EXPECT_TRUE(journaled().contains("{new}"));
}

TEST_F(Journal, UpdateRetriesTheStoreButNotTheEdit) {
  FakeStore store;
  // Four failures leave the fifth and last try to succeed; with five, further down, the store's
  // own error comes back.
  store.failing = 4;
  EXPECT_TRUE(update([](config::UndoState& u) { u.LastSkip = "x"; }));
  EXPECT_EQ(store.calls, 5);
  EXPECT_EQ(store.undo().LastSkip, "x");

  store.calls = 0;
  store.failing = 5;
  auto s = update([](config::UndoState& u) { u.LastSkip = "y"; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "state.json: the disk is full");
  EXPECT_EQ(store.calls, 5);

  store.calls = 0;
  // The error comes from the edit, so a single call to the store is expected.
  auto e = updateErr([](config::UndoState&) -> Status { return Fail("no such copy"); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no such copy");
  EXPECT_EQ(store.calls, 1);
}

// A forked child holds the lock, so the refusal really comes from another process. The signal
// makes sure the lock is taken before the parent tries.
TEST_F(Journal, LockIsHeldAcrossProcessesUntilTheHolderGoes) {
  auto child = veq::testing::ForkedChild::Fork([](veq::testing::ForkedChild& self) {
    auto held = Lock(std::chrono::milliseconds(0));
    if (!held) return 1;
    self.Signal();
    (void)self.WaitGo(std::chrono::seconds(60));
    return 0;
  });
  ASSERT_TRUE(child.WaitSignal(std::chrono::seconds(20)));
  auto busy = Lock(std::chrono::milliseconds(0));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), kBusy);
  // The child is killed while waiting, so it never gets to unlock; the system has to release the
  // lock as the process ends.
  child.Kill();
  auto mine = Lock(std::chrono::milliseconds(0));
  ASSERT_TRUE(mine) << "a holder that died frees the lock";
  // Two opens in one process exclude each other too; unlocking lets the next one in at once.
  EXPECT_FALSE(Lock(std::chrono::milliseconds(0)));
  // mine is still in scope here, so the next Lock succeeds because of this call and not because
  // the holder was destroyed.
  mine->Unlock();
  EXPECT_TRUE(Lock(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace veq::undo
