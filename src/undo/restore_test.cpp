// Restoring on real folders: one file put back beside its damaged copy or under a free name, the
// checks that leave a changed file alone, races against the folder, the whole restore with its
// room and folder checks, the record file, and a restore killed midway and run again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/rooted.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "undo/internal.h"
#include "undo/plan.h"
#include "undo/restore.h"
#include "undo/root.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using platform::FileHandle;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::veq::testing::IsOk;

// The same relative path names one file in both trees: kLive holds it as it stands now, kView as
// the shadow copy has it. kCopyID ties an Item to its reader, so an item's Copy must be a key of
// readers.
const std::string kLive = "C:\\Users\\ann";
const std::string kView = "C:\\snap\\Users\\ann";
const std::string kCopyID = "{c1}";

// The least free room a restore leaves, low enough that the test machine's own disk never refuses.
constexpr int kLeastFree = 1;

// Builds a person's folder and its copy as two real trees, so that a test sets up both sides with
// live() and was(), describes a file with item(), then restores it either alone through
// restoreOne() or as a plan through planOf() and Restore. An item records the live file at the
// moment of the call, so changes meant to look like later ones must come after it.
class Restoring : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    person = AddPerson("ann");
    ASSERT_TRUE(platform::MkdirAll(kLive + "\\Documents"));
    ASSERT_TRUE(platform::MkdirAll(kView + "\\Documents"));
    readers[kCopyID] = std::make_unique<testing::FakeReader>(kLive, kView);
  }
  // The two hooks are global and the tests' lambdas capture their own locals by reference. Left
  // set, they would be called by the next test's restore after those locals are gone.
  void TearDown() override {
    detail::RestoreStepForTesting.Clear();
    detail::FlushDiskForTesting.Clear();
    MachineRootFixture::TearDown();
  }

  // Static and void because ASSERT_TRUE leaves only the function it stands in: a failure here
  // marks the test as failed but doesn't stop its body. The path needs a backslash, since
  // everything before the last one is made as the folder.
  static void put(const std::string& path, const std::string& data) {
    ASSERT_TRUE(platform::MkdirAll(path.substr(0, path.rfind('\\'))));
    ASSERT_TRUE(platform::WriteFile(path, data));
  }
  void live(const std::string& rel, const std::string& data) { put(kLive + "\\" + rel, data); }
  void was(const std::string& rel, const std::string& data) { put(kView + "\\" + rel, data); }
  std::string read(const std::string& rel) { return platform::ReadFile(kLive + "\\" + rel).value_or("<none>"); }
  bool exists(const std::string& rel) { return platform::Exists(kLive + "\\" + rel); }

  // The plan's item for the file as it stands now.
  Item item(const std::string& rel, std::string kind) {
    Item it;
    it.Path = kLive + "\\" + rel;
    it.Kind = std::move(kind);
    it.Copy = kCopyID;
    // Size is the copy's, not the live file's. It is 0 when the copy's file can't be read, which
    // lets a test make an item for a name that is absent from the copy.
    it.Size = static_cast<std::int64_t>(platform::ReadFile(kView + "\\" + rel).value_or("").size());
    auto st = platform::Stat(it.Path);
    // Now and NowSize are what the restore later compares the live file with. A "missing" item
    // leaves them unset even if something stands at the name.
    if (st && it.Kind != "missing") {
      it.Now = st->modified;
      it.NowSize = static_cast<std::int64_t>(st->size);
    }
    return it;
  }

  struct One {
    Result<std::int64_t> got;
    Done done;
  };
  // Calls the single-file step directly, so the plan's bait, room and folder checks aren't run
  // here; Restore's own tests cover those. Both roots are opened afresh on each call, and the
  // names chosen come back in done.
  One restoreOne(const Item& it, std::string_view label = "damaged copy") {
    auto p = platform::OpenRootedFolder(kLive);
    auto c = platform::OpenRootedFolder(kView);
    EXPECT_TRUE(p && c);
    One o{Fail("not run"), {}};
    o.done.Path = it.Path;
    // relIn's result is used unchecked, so the item's Path has to lie under kLive.
    o.got = detail::restoreOne(*p, *c, *relIn(kLive, it.Path), label, person.sid.str(), o.done, it);
    return o;
  }

  // Every name left behind by a restore's temporary files.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Host(kLive)))
      if (e.path().filename().string().find(".veq-restore-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  // Takes each root's identity as it is at the time of the call. A folder replaced after planOf is
  // therefore a different one to Restore, which the replaced-folder test relies on. Unsure stays
  // empty, and a test that needs it fills it in.
  Plan planOf(std::vector<Item> items, std::vector<std::string> roots = {kLive}) {
    Plan p;
    p.Alert = "20270115-080000-abcd";
    for (const auto& r : roots) {
      auto id = checkRoot(r, person.sid.str(), false);
      EXPECT_TRUE(id) << r;
      p.Roots.push_back({r, id.value_or(""), false});
    }
    p.Restore = std::move(items);
    return p;
  }

  platform::ModelAccount person;
  // Owns the readers by copy ID; Restore and the planner's OpenCopy only borrow them.
  Readers readers;
};

// Both "(damaged copy)" and "(damaged copy 2)" are taken, so the search for a free name has to go
// on to 3 and leave the older two alone. The 10 returned is the length of "the report", the bytes
// restored and not those moved aside.
TEST_F(Restoring, ADamagedFileComesBackBesideItsDamagedCopy) {
  was("Documents\\report.docx", "the report");
  live("Documents\\report.docx", "SCRAMBLED!!");
  live("Documents\\report (damaged copy).docx", "older damage");
  live("Documents\\report (damaged copy 2).docx", "older damage");
  auto o = restoreOne(item("Documents\\report.docx", "damaged"));
  ASSERT_THAT(o.got, IsOk());
  EXPECT_EQ(*o.got, 10);
  EXPECT_EQ(read("Documents\\report.docx"), "the report");
  EXPECT_EQ(read("Documents\\report (damaged copy 3).docx"), "SCRAMBLED!!");
  EXPECT_EQ(o.done.Kept, kLive + "\\Documents\\report (damaged copy 3).docx");
  EXPECT_EQ(o.done.As, "");
  auto st = platform::Lstat(kLive + "\\Documents\\report.docx");
  ASSERT_TRUE(st);
  EXPECT_EQ(ToFiletime(st->modified), ToFiletime(platform::Lstat(kView + "\\Documents\\report.docx")->modified))
      << "the copy's last write comes back";
  EXPECT_THAT(temporaries(), IsEmpty());
}

// The label goes before the extension, but a name that begins with its only dot has none:
// ".profile" becomes ".profile (damaged copy)", not " (damaged copy).profile". An empty keptName
// or asName means that the case doesn't check that side.
TEST_F(Restoring, LabelsAndNames) {
  struct Case {
    const char* name;
    std::string rel, kind, label;
    bool takenAfter;  // a new file stands at the name
    std::string keptName, asName;
  } cases[] = {
      {"chosen copy", "Documents\\a.txt", "differs", "before undo", false, "a (before undo).txt", ""},
      {"a name beginning with its dot", ".profile", "damaged", "damaged copy", false, ".profile (damaged copy)", ""},
      {"no extension", "Documents\\notes", "damaged", "damaged copy", false, "notes (damaged copy)", ""},
      {"missing, a new file at its name", "Documents\\b.txt", "missing", "damaged copy", true, "",
       "b (restored).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    was(c.rel, "old bytes");
    if (c.kind != "missing") live(c.rel, "damage");
    // The item is taken before the new file is made, as a preview would be, so the "missing" case
    // meets a file that the plan knew nothing of.
    Item it = item(c.rel, c.kind);
    if (c.takenAfter) live(c.rel, "something new");
    auto o = restoreOne(it, c.label);
    ASSERT_THAT(o.got, IsOk());
    // The .profile case sits directly in kLive and gets no folder prefix; the other cases are in
    // Documents.
    std::string folder = c.rel.find('\\') == std::string::npos ? "" : "Documents\\";
    if (!c.keptName.empty()) {
      EXPECT_EQ(o.done.Kept, kLive + "\\" + folder + c.keptName);
      EXPECT_EQ(read(folder + c.keptName), "damage");
      EXPECT_EQ(read(c.rel), "old bytes");
    }
    if (!c.asName.empty()) {
      EXPECT_EQ(o.done.As, kLive + "\\" + folder + c.asName);
      EXPECT_EQ(read(c.rel), "something new") << "the new file is left as it is";
      EXPECT_EQ(read(folder + c.asName), "old bytes");
    }
  }
  EXPECT_THAT(temporaries(), IsEmpty());
}

// The live file must still match the item in size and, within one second, in write time. Moving
// Now back by 2 s makes the file look written 2 s after the preview and it is refused; exactly 1 s
// is still accepted. In the size case "damage" grows from 6 to 16 bytes, which refuses it however
// close the times are.
TEST_F(Restoring, AFileThatChangedAgainIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(Item&)> change;
    bool restored;
  } cases[] = {
      {"deleted since", [&](Item& it) { ASSERT_TRUE(platform::RemoveFile(it.Path)); }, false},
      {"size changed", [&](Item& it) { live("Documents\\r.txt", "damage, and more"), (void)it; }, false},
      {"written 2 s later", [&](Item& it) { it.Now = it.Now.Add(-seconds(2)); }, false},
      {"written exactly 1 s later", [&](Item& it) { it.Now = it.Now.Add(-seconds(1)); }, true},
      {"a folder now", [&](Item& it) {
         ASSERT_TRUE(platform::RemoveFile(it.Path));
         ASSERT_TRUE(platform::MkdirAll(it.Path));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(kLive + "\\Documents");
    // Each case starts from an empty folder. The 1 s case really restores and leaves "r (damaged
    // copy).txt" behind, which would otherwise fail the check in the folder case after it.
    ASSERT_TRUE(platform::MkdirAll(kLive + "\\Documents"));
    was("Documents\\r.txt", "report");
    live("Documents\\r.txt", "damage");
    Item it = item("Documents\\r.txt", "damaged");
    c.change(it);
    auto o = restoreOne(it);
    if (c.restored) {
      ASSERT_THAT(o.got, IsOk());
      continue;
    }
    ASSERT_FALSE(o.got);
    EXPECT_EQ(o.got.error().message(), kChangedAgain);
    EXPECT_FALSE(exists("Documents\\r (damaged copy).txt"));
    EXPECT_THAT(temporaries(), IsEmpty());
  }
}

// Neither Deep nor Er exists on the live side, so both have to be made on the way to the file. The
// second half puts a plain file where a folder is needed: the restore must fail there and not move
// that file aside, since the plan never listed it.
TEST_F(Restoring, FoldersMadeAgain) {
  was("Documents\\Deep\\Er\\f.txt", "deep");
  ASSERT_TRUE(platform::MkdirAll(kView + "\\Documents\\Deep\\Er"));
  // The copy's folders are the person's, as they were before the program came.
  for (const char* f : {"Documents\\Deep", "Documents\\Deep\\Er"})
    ASSERT_TRUE(veq::testing::HostChown(Host(kView + "\\" + f), person.uid));
  auto o = restoreOne(item("Documents\\Deep\\Er\\f.txt", "missing"));
  ASSERT_THAT(o.got, IsOk());
  EXPECT_EQ(read("Documents\\Deep\\Er\\f.txt"), "deep");
  auto made = platform::OpenRootedFolder(kLive + "\\Documents\\Deep");
  ASSERT_TRUE(made);
  EXPECT_TRUE(ownedBy(*made, person.sid.str())) << "the folder made again is the person's";

  was("Documents\\Gone\\g.txt", "g");
  live("Documents\\Gone", "a file where the folder was");
  o = restoreOne(item("Documents\\Gone\\g.txt", "missing"));
  ASSERT_FALSE(o.got);
  EXPECT_EQ(o.got.error().message(), "making its folder again: something else is where the folder was");
  EXPECT_EQ(read("Documents\\Gone"), "a file where the folder was");
}

// What comes back has the copy's owner, group and permission bits, not those of the administrator
// who wrote it; set-ID bits are never given out.
TEST_F(Restoring, TheCopysOwnerGroupAndModeComeBack) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "giving files to another account needs root";
  was("Documents\\Shared\\notes.txt", "notes");
  was("Documents\\Shared\\tool", "#!/bin/sh\n");
  // The folder row is never restored as an item: Shared is made again on the way to notes.txt and
  // must still get the copy's owner and mode. For tool, 04755 loses the set-user-ID bit 04000 and
  // comes back as 0755.
  struct Case {
    std::string rel;
    std::uint32_t inCopy, back;
  } cases[] = {
      {"Documents\\Shared", 0755, 0755},
      {"Documents\\Shared\\notes.txt", 0644, 0644},
      {"Documents\\Shared\\tool", 04755, 0755},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(veq::testing::HostChown(Host(kView + "\\" + c.rel), person.uid));
    ASSERT_TRUE(veq::testing::HostChmod(Host(kView + "\\" + c.rel), c.inCopy));
  }
  // Order matters little to the files but decides who makes the folder: notes.txt finds Shared
  // gone and makes it, tool finds it already there.
  for (const char* rel : {"Documents\\Shared\\notes.txt", "Documents\\Shared\\tool"}) {
    auto o = restoreOne(item(rel, "missing"));
    ASSERT_THAT(o.got, IsOk());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string at = Host(kLive + "\\" + c.rel);
    EXPECT_EQ(veq::testing::HostOwner(at), person.uid);
    // The group is compared with the uid, so this relies on HostChown giving the file a group of
    // the same number.
    EXPECT_EQ(veq::testing::HostGroup(at), person.uid);
    EXPECT_EQ(veq::testing::HostMode(at), c.back);
  }
}

TEST_F(Restoring, AttributesAndNotAPlainFileInTheCopy) {
  was("Documents\\ro.txt", "hidden");
  ASSERT_TRUE(platform::SetExtraAttributes(kView + "\\Documents\\ro.txt", platform::kAttrHidden));
  auto o = restoreOne(item("Documents\\ro.txt", "missing"));
  ASSERT_THAT(o.got, IsOk());
  auto f = platform::OpenRootedFolder(kLive);
  auto facts = platform::RootedLstat(*f, "Documents\\ro.txt");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->Attrs & platform::kAttrHidden);

  // A folder with a file's name in the copy can be opened but has no bytes to bring back, so it is
  // refused by its type. A name absent from the copy fails earlier, while reading the copy.
  ASSERT_TRUE(platform::MkdirAll(kView + "\\Documents\\dir.txt"));
  Item it = item("Documents\\dir.txt", "missing");
  o = restoreOne(it);
  ASSERT_FALSE(o.got);
  EXPECT_EQ(o.got.error().message(), "in the copy, it isn't a plain file");
  EXPECT_THAT(restoreOne(item("Documents\\absent.txt", "missing")).got.error().message(), HasSubstr("reading the copy"));
}

// The swap happens at "written", when the restored bytes are already in their temporary file, so a
// check made only at the start would miss it. The file must be checked again right before it is
// moved aside.
TEST_F(Restoring, AFileReplacedBeforeTheMoveAsideStaysAsItIs) {
  was("Documents\\r.txt", "report");
  live("Documents\\r.txt", "damage");
  Item it = item("Documents\\r.txt", "damaged");
  detail::RestoreStepForTesting.Set([&](std::string_view step, std::string_view) {
    if (step != "written") return;
    // Same size and time, but another file: the person saved over it.
    // Made while the old one still exists, so that it can't get the old one's file ID.
    auto mod = platform::Stat(it.Path)->modified;
    // "person" has six bytes like "damage", and the old write time is set on it below, so size and
    // time still match the item and only the file's identity tells the two apart.
    live("Documents\\r.new", "person");
    ASSERT_TRUE(platform::RemoveFile(it.Path));
    ASSERT_TRUE(platform::Rename(kLive + "\\Documents\\r.new", it.Path));
    auto folder = platform::OpenRootedFolder(kLive);
    ASSERT_TRUE(folder && platform::RootedSetTimes(*folder, "Documents\\r.txt", mod, mod));
  });
  auto o = restoreOne(it);
  ASSERT_FALSE(o.got);
  EXPECT_EQ(o.got.error().message(), kChangedAgain);
  EXPECT_EQ(read("Documents\\r.txt"), "person");
  EXPECT_FALSE(exists("Documents\\r (damaged copy).txt"));
  EXPECT_THAT(temporaries(), IsEmpty());
}

// A copy that gives fewer bytes than it holds (cut short under the read) fails its file: a
// shortened file never takes the person's file's place.
TEST_F(Restoring, ACopyThatReadsShortFailsItsFile) {
  was("Documents\\r.txt", "the whole report");
  live("Documents\\r.txt", "damage");
  // The cut is made after the copy has been opened, so the expected 16 bytes of "the whole report"
  // are already known when the read ends after 4.
  detail::RestoreStepForTesting.Set([&](std::string_view step, std::string_view) {
    if (step == "opened") std::filesystem::resize_file(Host(kView + "\\Documents\\r.txt"), 4);
  });
  auto o = restoreOne(item("Documents\\r.txt", "damaged"));
  ASSERT_FALSE(o.got);
  EXPECT_THAT(o.got.error().message(), HasSubstr("the copy gave 4 bytes, not 16"));
  EXPECT_EQ(read("Documents\\r.txt"), "damage");
  // No damaged copy exists because the byte count is checked before anything of the person's is
  // moved.
  EXPECT_FALSE(exists("Documents\\r (damaged copy).txt"));
  EXPECT_THAT(temporaries(), IsEmpty());
}

// At "placing" the damaged file has already been moved aside and its name is free for a moment. A
// file saved there in that gap must win: the restored one then looks for a "(restored)" name,
// finds the first taken and ends at "(restored 2)".
TEST_F(Restoring, ANameTakenWhilePlacingGivesARestoredName) {
  was("Documents\\r.txt", "report");
  live("Documents\\r.txt", "damage");
  live("Documents\\r (restored).txt", "taken before");
  detail::RestoreStepForTesting.Set([&](std::string_view step, std::string_view) {
    if (step == "placing") live("Documents\\r.txt", "saved meanwhile");
  });
  auto o = restoreOne(item("Documents\\r.txt", "damaged"));
  ASSERT_THAT(o.got, IsOk());
  EXPECT_EQ(read("Documents\\r.txt"), "saved meanwhile");
  EXPECT_EQ(read("Documents\\r (damaged copy).txt"), "damage");
  EXPECT_EQ(read("Documents\\r (restored 2).txt"), "report");
  EXPECT_EQ(o.done.As, kLive + "\\Documents\\r (restored 2).txt");
  EXPECT_THAT(temporaries(), IsEmpty());
}

// Reads the number that ends the bracketed label, and gives 1 when there is none, when it is 0,
// when it has other characters in it as in "7a", or when it is too large, as 99999999999 is for a
// 32-bit int.
TEST(NameNumbers, FromTheLabelledName) {
  EXPECT_EQ(detail::nfIndex("C:\\d\\report (damaged copy 7).docx"), 7);
  EXPECT_EQ(detail::nfIndex("report (damaged copy).docx"), 1);
  EXPECT_EQ(detail::nfIndex("report (damaged copy 0).docx"), 1);
  EXPECT_EQ(detail::nfIndex("report (x 7a).docx"), 1);
  EXPECT_EQ(detail::nfIndex("report"), 1);
  EXPECT_EQ(detail::nfIndex("report (restored 99999999999).docx"), 1);
}

// Runs four files with four fates: a damaged one, a bait, a missing one under a nested root, and
// one outside the roots. A failure stops only its own file, and the order of the plan is kept in
// both lists.
TEST_F(Restoring, TheWholePlan) {
  was("Documents\\a.txt", "a");
  was("Documents\\Sub\\b.txt", "b");
  was("Documents\\bait.txt", "bait");
  live("Documents\\a.txt", "AA");
  ASSERT_TRUE(platform::MkdirAll(kLive + "\\Documents\\Sub"));
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto progress = [&](std::int64_t d, std::int64_t n) { calls.emplace_back(d, n); };
  Plan p = planOf({item("Documents\\a.txt", "damaged"), item("Documents\\bait.txt", "missing"),
                   item("Documents\\Sub\\b.txt", "missing"), item("C:\\Elsewhere\\x.txt", "missing")},
                  {kLive, kLive + "\\Documents\\Sub"});
  // item() puts kLive in front of whatever it is given, so the path outside the roots has to be
  // set by hand.
  p.Restore[3].Path = "C:\\Elsewhere\\x.txt";
  p.Unsure = {item("Documents\\a.txt", "unsure")};
  auto isBait = [](std::string_view path) { return str::HasSuffixFold(path, "bait.txt"); };
  auto out = Restore(p, readers, isBait, person.sid.str(), false, kLeastFree, progress);
  std::vector<std::string> restored, failed;
  for (const auto& d : out.Restored) restored.push_back(d.Path);
  for (const auto& d : out.Failed) failed.push_back(d.Path + ": " + d.Err);
  EXPECT_THAT(restored, ElementsAre(kLive + "\\Documents\\a.txt", kLive + "\\Documents\\Sub\\b.txt"));
  EXPECT_THAT(failed, ElementsAre(kLive + "\\Documents\\bait.txt: it's one of VEQ's baits",
                                  "C:\\Elsewhere\\x.txt: it's outside the folders VEQ restores"));
  EXPECT_FALSE(exists("Documents\\bait.txt")) << "a bait is never written";
  EXPECT_EQ(out.Bytes, 2);
  EXPECT_EQ(out.Alert, p.Alert);
  // One call comes before the first file and one after each, failed ones included, so the count
  // reaches 4 of 4 although only two were restored. The unsure item isn't counted, as the flag is
  // off.
  EXPECT_THAT(calls, ElementsAre(std::make_pair(0, 4), std::make_pair(1, 4), std::make_pair(2, 4),
                                 std::make_pair(3, 4), std::make_pair(4, 4)));
  // The deepest root that holds the path is chosen. SubX begins with the text of the Sub root but
  // isn't inside it, so a match has to end at a folder boundary and kLive is the answer.
  EXPECT_EQ(detail::rootFor(p, kLive + "\\Documents\\Sub\\b.txt")->Path, kLive + "\\Documents\\Sub");
  EXPECT_EQ(detail::rootFor(p, kLive + "\\Documents\\SubX")->Path, kLive);

  // With --unsure the unsure files follow, and the progress counts them.
  calls.clear();
  // Both lists are empty here, so even with the flag on the total is 0 and progress is called just
  // once.
  out = Restore(planOf({}), readers, nullptr, person.sid.str(), true, kLeastFree, progress);
  EXPECT_THAT(calls, ElementsAre(std::make_pair(0, 0))) << "nothing to restore";
  Plan u = planOf({});
  u.Unsure = {item("Documents\\a.txt", "unsure")};
  out = Restore(u, readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
  EXPECT_THAT(out.Restored, IsEmpty()) << "unsure files only with the flag";
}

// The files of a restore are on the disk, in one flush, before any of them takes a name or moves
// a file of the person aside; when that flush fails, every file stays as it was and no temporary
// name is left.
TEST_F(Restoring, FilesAreOnTheDiskBeforeAnyTakesItsName) {
  was("Documents\\a.txt", "a");
  was("Documents\\b.txt", "b");
  live("Documents\\a.txt", "AA");
  std::vector<std::string> steps;
  // The hook stands in for the flush; this one notes its place in the order and then does the real
  // flush, so the restore goes on as usual.
  detail::FlushDiskForTesting.Set([&](const platform::FileHandle& folder) {
    steps.push_back("flush");
    return platform::FlushVolumeOf(folder);
  });
  detail::RestoreStepForTesting.Set(
      [&](std::string_view step, std::string_view rel) { steps.push_back(fmt::format("{} {}", step, rel)); });
  auto out = Restore(planOf({item("Documents\\a.txt", "damaged"), item("Documents\\b.txt", "missing")}), readers, nullptr,
                     person.sid.str(), false, kLeastFree, nullptr);
  EXPECT_THAT(out.Failed, IsEmpty());
  // "opened" comes for the whole batch before the flush, while "written" and "placing" come for
  // each file after it. A file is thus finished one at a time, and a stop between two files leaves
  // at most one of them half placed.
  EXPECT_THAT(steps, ElementsAre("opened Documents\\a.txt", "opened Documents\\b.txt", "flush",
                                 "written Documents\\a.txt", "placing Documents\\a.txt", "written Documents\\b.txt",
                                 "placing Documents\\b.txt"));
  EXPECT_EQ(read("Documents\\a.txt"), "a");
  EXPECT_EQ(read("Documents\\b.txt"), "b");

  was("Documents\\c.txt", "c");
  was("Documents\\d.txt", "d");
  live("Documents\\c.txt", "CC");
  steps.clear();
  detail::FlushDiskForTesting.Set([&](const platform::FileHandle&) -> Status {
    steps.push_back("flush");
    return Fail("the disk went away", ErrorCode{21});
  });
  out = Restore(planOf({item("Documents\\c.txt", "damaged"), item("Documents\\d.txt", "missing")}), readers, nullptr,
                person.sid.str(), false, kLeastFree, nullptr);
  EXPECT_THAT(out.Restored, IsEmpty());
  ASSERT_EQ(out.Failed.size(), 2u);
  EXPECT_THAT(out.Failed[0].Err, HasSubstr("the disk went away"));
  EXPECT_THAT(steps, ElementsAre("opened Documents\\c.txt", "opened Documents\\d.txt", "flush"))
      << "nothing is moved or placed after a failed flush";
  EXPECT_EQ(read("Documents\\c.txt"), "CC");
  EXPECT_FALSE(exists("Documents\\c (damaged copy).txt"));
  EXPECT_FALSE(exists("Documents\\d.txt"));
  EXPECT_THAT(temporaries(), IsEmpty());
}

// A batch goes to the disk while the next one is written; none of its files takes its name before
// its own flush has ended, and a flush that fails fails its own batch only.
TEST_F(Restoring, ABatchGoesToTheDiskWhileTheNextIsWritten) {
  auto rel = [](std::size_t i) { return fmt::format("Documents\\f{}.txt", i); };
  std::vector<Item> items;
  // Two files more than a batch holds make a second batch of two, enough to tell the failure of
  // the first from the success of the second.
  for (std::size_t i = 0; i < detail::kBatchFiles + 2; ++i) {
    was(rel(i), "report");
    items.push_back(item(rel(i), "missing"));
  }
  // The flush hook waits for a step of the writing, so the two have to run on different threads;
  // the mutex guards nextOpened and flushes between them.
  std::mutex mu;
  std::condition_variable cv;
  bool nextOpened = false;
  int flushes = 0;
  detail::RestoreStepForTesting.Set([&](std::string_view step, std::string_view r) {
    std::lock_guard lock(mu);
    // Counting from 0, the file numbered kBatchFiles is the first of the second batch, so opening
    // it shows that writing has moved on.
    if (step == "opened" && r == rel(detail::kBatchFiles)) nextOpened = true;
    cv.notify_all();
  });
  detail::FlushDiskForTesting.Set([&](const platform::FileHandle& folder) -> Status {
    std::unique_lock lock(mu);
    if (++flushes > 1) return platform::FlushVolumeOf(folder);
    // The wait gives up the mutex while it sleeps, which lets the step hook set nextOpened. If the
    // flush held up the writing, this would run into the 30 s limit and fail the test instead of
    // hanging it.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return nextOpened; }))
        << "the next batch is written while this one goes to the disk";
    return Fail("the disk went away", ErrorCode{21});
  });
  auto out = Restore(planOf(items), readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
  EXPECT_EQ(flushes, 2);
  // All of the first batch fails and in plan order, so the front is file 0; the two files of the
  // second batch are restored by their own flush.
  ASSERT_EQ(out.Failed.size(), detail::kBatchFiles);
  EXPECT_EQ(out.Failed.front().Path, kLive + "\\" + rel(0));
  EXPECT_THAT(out.Failed.back().Err, HasSubstr("the disk went away"));
  EXPECT_FALSE(exists(rel(0)));
  EXPECT_FALSE(exists(rel(detail::kBatchFiles - 1)));
  ASSERT_EQ(out.Restored.size(), 2u);
  EXPECT_EQ(read(rel(detail::kBatchFiles + 1)), "report");
  EXPECT_THAT(temporaries(), IsEmpty());
}

TEST_F(Restoring, NoRoomRefusesTheWholeRestore) {
  was("Documents\\a.txt", "a");
  was("Documents\\b.txt", "b");
  bool called = false;
  Plan p = planOf({item("Documents\\a.txt", "missing"), item("Documents\\b.txt", "missing")});
  // Asking for 100 percent to stay free leaves no room for any file. The check covers the whole
  // plan and comes before the first progress call, so called stays false and each file gets the
  // same error.
  auto out = Restore(p, readers, nullptr, person.sid.str(), false, 100, [&](auto, auto) { called = true; });
  ASSERT_EQ(out.Failed.size(), 2u);
  EXPECT_EQ(out.Failed[1].Err, kNoRoom);
  EXPECT_FALSE(called);
  EXPECT_FALSE(exists("Documents\\a.txt"));
}

// Each file is checked against its own deepest root. Documents is a new folder under the old name,
// so its two files fail with one shared error, while top.txt belongs to kLive, whose identity
// hasn't changed, and is restored.
TEST_F(Restoring, AFolderReplacedSincePreviewFailsEveryFileUnderIt) {
  was("Documents\\a.txt", "a");
  was("Documents\\b.txt", "b");
  was("top.txt", "top");
  Plan p = planOf({item("Documents\\a.txt", "missing"), item("Documents\\b.txt", "missing"), item("top.txt", "missing")},
                  {kLive, kLive + "\\Documents"});
  // Made anew while the old one still exists, so that it can't get the old one's file ID.
  ASSERT_TRUE(platform::Rename(kLive + "\\Documents", kLive + "\\Documents.old"));
  ASSERT_TRUE(platform::MkdirAll(kLive + "\\Documents"));
  auto out = Restore(p, readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
  ASSERT_EQ(out.Failed.size(), 2u);
  EXPECT_THAT(out.Failed[0].Err, HasSubstr("isn't the folder the preview looked at"));
  EXPECT_EQ(out.Failed[0].Err, out.Failed[1].Err);
  ASSERT_EQ(out.Restored.size(), 1u);
  EXPECT_EQ(read("top.txt"), "top");
  EXPECT_FALSE(exists("Documents\\a.txt"));
}

TEST_F(Restoring, RecordFiles) {
  Outcome o;
  o.Alert = "20270115-080000-abcd";
  o.At = Time::FromUnix(1'800'000'000).Local();
  o.Restored = {{"C:\\x", "", "C:\\x (damaged copy)", ""}};
  std::string stamp = FormatClock(o.At.Local(), "%Y%m%d-%H%M%S");
  Record(o);
  EXPECT_EQ(o.Record, paths::DataDir() + "\\undo\\restore-20270115-080000-abcd-" + stamp + ".json");
  auto text = platform::ReadFile(o.Record);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_FALSE(j.contains("record"));
  EXPECT_EQ(j["failed"], nlohmann::json::array());
  EXPECT_EQ(j["restored"][0]["kept"], "C:\\x (damaged copy)");

  // Same alert and same second give the same name, so the second record takes "-2". Its Bytes of 5
  // differ from the first one's 0, which shows below that the first file wasn't written over.
  Outcome again = o;
  again.Bytes = 5;
  Record(again);
  EXPECT_EQ(again.Record, paths::DataDir() + "\\undo\\restore-20270115-080000-abcd-" + stamp + "-2.json");
  EXPECT_EQ(nlohmann::json::parse(*platform::ReadFile(o.Record))["bytes"], 0) << "never over another record";

  // An alert that isn't fit for a file name is left out of it, which keeps the record inside the
  // undo folder. The name without an alert is still free, so it gets no number.
  Outcome odd = o;
  odd.Alert = "..\\..\\evil";
  Record(odd);
  EXPECT_EQ(odd.Record, paths::DataDir() + "\\undo\\restore-" + stamp + ".json");
  Outcome none;
  none.At = o.At;
  // Starts with a value so that the check proves Record clears it on failure; a caller would
  // otherwise point to a file that doesn't exist.
  none.Record = "stale";
  ASSERT_TRUE(platform::RemoveAll(paths::DataDir() + "\\undo"));
  ASSERT_TRUE(platform::WriteFile(paths::DataDir() + "\\undo", "a file where the folder goes"));
  Record(none);
  EXPECT_EQ(none.Record, "") << "a record that can't be written is none";
}

TEST_F(Restoring, KilledMidwayAndRunAgainLosesNothing) {
  was("Documents\\a.txt", "report a");
  was("Documents\\b.txt", "report b");
  live("Documents\\a.txt", "damage a");
  live("Documents\\b.txt", "damage b");
  Plan p = planOf({item("Documents\\a.txt", "damaged"), item("Documents\\b.txt", "damaged")});
  // Restore runs in a forked child because it has to die in the middle; the plan and the folders
  // are made before the fork, so the parent can look at what was left.
  auto child = veq::testing::ForkedChild::Fork([&](veq::testing::ForkedChild&) {
    // Killed with b.txt moved aside and its restored bytes not yet in place.
    detail::RestoreStepForTesting.Set([](std::string_view step, std::string_view rel) {
      // quick_exit runs no destructors, so no cleanup of Restore's gets a chance, much as in a
      // real kill. Exit code 9 also proves that the step was reached, since a restore that ran to
      // its end returns 0.
      if (step == "placing" && rel == "Documents\\b.txt") std::quick_exit(9);
    });
    (void)Restore(p, readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
    return 0;
  });
  ASSERT_EQ(child.Wait(), 9);
  EXPECT_EQ(read("Documents\\a.txt"), "report a");
  EXPECT_EQ(read("Documents\\b (damaged copy).txt"), "damage b");
  EXPECT_FALSE(exists("Documents\\b.txt"));
  EXPECT_EQ(temporaries().size(), 1u) << "b's restored bytes wait under their temporary name";

  // What the killed restore left is finished first (the commands do it under the lock, before
  // planning): b's restored file takes its name.
  FinishInterrupted(person.sid.str());
  EXPECT_EQ(read("Documents\\b.txt"), "report b");
  EXPECT_THAT(temporaries(), IsEmpty());

  // Run again from the copy: what is missing comes back, nothing present is touched.
  Plan again;
  PlanInput in;
  in.Roots = {kLive};
  in.SID = person.sid.str();
  in.Manual = true;
  Copy c{kCopyID, "v", "", Time::FromUnix(0), false, ""};
  // Lends the planner the reader that the fixture owns, so readers has to outlive the planning.
  in.OpenCopy = [&](std::string_view) { return CopyFor{readers[kCopyID].get(), c}; };
  MakePlan(again, in);
  auto out = Restore(again, readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
  EXPECT_THAT(out.Failed, IsEmpty());
  EXPECT_EQ(read("Documents\\b.txt"), "report b");
  EXPECT_EQ(read("Documents\\b (damaged copy).txt"), "damage b");
  EXPECT_EQ(read("Documents\\a.txt"), "report a");
  // Both live files hold the copy's bytes by now. A "(before undo)" name would mean that one was
  // taken for a file that differs and was moved aside.
  EXPECT_FALSE(exists("Documents\\a (before undo).txt")) << "a file already back is not touched again";
  EXPECT_FALSE(exists("Documents\\b (before undo).txt"));
}

// Killed with a whole batch written under temporary names and nothing of the person's moved: the
// same plan run again restores every file and leaves no temporary name but one that holds a file
// of the person's own now.
TEST_F(Restoring, KilledWithABatchWrittenLeavesNoTemporaryName) {
  for (const char* f : {"a", "b", "c"}) was(fmt::format("Documents\\{}.txt", f), fmt::format("report {}", f));
  live("Documents\\a.txt", "damage a");
  live("Documents\\b.txt", "damage b");
  Plan p = planOf({item("Documents\\a.txt", "damaged"), item("Documents\\b.txt", "damaged"),
                   item("Documents\\c.txt", "missing")});
  auto child = veq::testing::ForkedChild::Fork([&](veq::testing::ForkedChild&) {
    // Ends at the first "written", which comes after the flush and before any move, so all three
    // temporary files exist and a and b still stand damaged under their own names.
    detail::RestoreStepForTesting.Set([](std::string_view step, std::string_view) {
      if (step == "written") std::quick_exit(9);
    });
    (void)Restore(p, readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
    return 0;
  });
  ASSERT_EQ(child.Wait(), 9);
  ASSERT_EQ(temporaries().size(), 3u);
  // The person puts a file of their own under b's temporary name (a new file, not the one made).
  const std::string mine = Host(kLive) + "/Documents/.b.txt.veq-restore-1";
  ASSERT_TRUE(std::filesystem::exists(mine));
  put(kLive + "\\Documents\\mine.tmp", "mine");
  // Renaming over the temporary name leaves the name the same but puts another file there, so a
  // cleanup that went by name alone would delete the person's file.
  std::filesystem::rename(Host(kLive) + "/Documents/mine.tmp", mine);

  // No FinishInterrupted is called here: Restore does it itself first. The old plan still fits,
  // because nothing it describes was touched before the kill.
  auto out = Restore(p, readers, nullptr, person.sid.str(), false, kLeastFree, nullptr);
  EXPECT_THAT(out.Failed, IsEmpty());
  for (const char* f : {"a", "b", "c"}) EXPECT_EQ(read(fmt::format("Documents\\{}.txt", f)), fmt::format("report {}", f));
  EXPECT_EQ(read("Documents\\a (damaged copy).txt"), "damage a");
  EXPECT_EQ(read("Documents\\b (damaged copy).txt"), "damage b");
  // Only the person's file is left. The name ending in 1 was taken, so b had to be written under
  // another temporary name, and it was restored all the same.
  EXPECT_THAT(temporaries(), ElementsAre(mine));
  EXPECT_EQ(read("Documents\\.b.txt.veq-restore-1"), "mine");
  // The log is removed at the end even though one name from it was left alone; a later run won't
  // look at that file again.
  EXPECT_FALSE(platform::Exists(detail::restoreLogFile()));
}

}  // namespace
}  // namespace veq::undo
