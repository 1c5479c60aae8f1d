// Copies on a real btrfs machine root: snapshots, their storage figures and evictions, and a plan
// made after a program scrambled, deleted and added files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/btrfs_machine.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/matchers.h"
#include "undo/plan.h"
#include "undo/system.h"

namespace veq::undo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::veq::testing::IsOk;

constexpr std::int64_t MiB = 1 << 20;

// Each test gets an account ann with uid 1000, her profile path and the volume that path lies on.
// Copies are made and listed for that volume.
class Snapshots : public veq::testing::BtrfsMachineFixture {
 protected:
  void SetUp() override {
    BtrfsMachineFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this line the rest
    // would run on a machine that was never set up.
    if (IsSkipped()) return;
    auto a = platform::AddAccount("ann", 1000, false);
    ASSERT_THAT(a, IsOk());
    profile = "C:\\Users\\ann";
    auto v = sys.VolumeOf(profile);
    ASSERT_THAT(v, IsOk());
    volume = *v;
  }
  // ASSERT can't be used in a function that returns a value. A failed creation is recorded, and
  // the test goes on with an empty Copy.
  Copy create() {
    auto c = sys.Create(volume);
    EXPECT_THAT(c, IsOk());
    return c ? *c : Copy{};
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    // A listing that fails counts as an empty one.
    for (const auto& c : sys.List(volume).value_or(std::vector<Copy>{})) ids.push_back(c.ID);
    return ids;
  }
  static std::string bytes(std::int64_t n, char fill) { return std::string(static_cast<std::size_t>(n), fill); }

  System& sys = WindowsSystem();
  std::string profile, volume;
};

TEST_F(Snapshots, ACopyKeepsTheOldBytesUntilDeleted) {
  ASSERT_TRUE(sys.Supported());
  std::string file = profile + "\\a.txt";
  ASSERT_TRUE(platform::WriteFile(file, "before"));
  Copy c = create();
  EXPECT_TRUE(c.Ours);
  ASSERT_TRUE(platform::WriteFile(file, "after, and longer"));
  auto r = sys.Open(c);
  ASSERT_THAT(r, IsOk());
  // Path turns the live path into the one inside the copy, so this reads the file as it was before
  // the second write.
  EXPECT_EQ(platform::ReadFile((*r)->Path(file)).value_or("?"), "before");
  EXPECT_EQ((*r)->Path("Z:\\etc\\hosts"), "") << "another volume";
  EXPECT_EQ(DiskName(volume), "C:");
  auto drives = ShadowDrives();
  ASSERT_TRUE(drives);
  // The map's keys are looked up in lower case by the last part of the device path: a device
  // ending in \HarddiskVolumeShadowCopy3 becomes harddiskvolumeshadowcopy3.
  std::string device = str::ToLower(c.Device.substr(c.Device.rfind('\\') + 1));
  EXPECT_EQ((*drives)[device], "C:");

  EXPECT_THAT(listed(), ElementsAre(c.ID));
  EXPECT_FALSE(sys.Gone(c));
  ASSERT_TRUE(sys.Delete(c));
  EXPECT_TRUE(sys.Delete(c)) << "a copy already gone is no error";
  EXPECT_TRUE(sys.Gone(c));
  EXPECT_THAT(listed(), IsEmpty());

  // One deleted by other means is gone from the list and its device too.
  Copy d = create();
  // The subvolume folder is named by the number after "Copy" in the device, so ShadowCopy3 is
  // shadows/3. Deleting it with the btrfs tool goes round sys, which must notice by itself.
  std::string n = d.Device.substr(d.Device.find("Copy") + 4);
  ASSERT_EQ(std::system(fmt::format("btrfs subvolume delete '{}/shadows/{}' >/dev/null", root(), n).c_str()), 0);
  EXPECT_TRUE(sys.Gone(d));
  EXPECT_THAT(listed(), IsEmpty());
}

TEST_F(Snapshots, StorageGrowsWithRewritesAndALowerLimitEvictsTheOldest) {
  std::string file = profile + "\\big.bin";
  ASSERT_TRUE(platform::WriteFile(file, bytes(64 * MiB, 'a')));
  // Taken before the first copy, so the same moment serves both Evicted calls: false before the
  // limit is lowered, true after.
  Time since = Now();
  Copy older = create();
  auto fresh = sys.Space(volume);
  ASSERT_FALSE(fresh.Err) << fresh.Err->message();
  EXPECT_TRUE(fresh.Space.Known);
  EXPECT_GT(fresh.Space.Max, 0);
  EXPECT_LT(fresh.Space.Used, 8 * MiB) << "a snapshot takes nothing at first";
  ASSERT_TRUE(platform::WriteFile(file, bytes(64 * MiB, 'b')));
  auto grown = sys.Space(volume);
  // The rewrite leaves the old 64 MiB held by the snapshot alone. The bounds, under 8 and at least
  // 60, leave room for metadata and blocks not counted.
  EXPECT_GE(grown.Space.Used, 60 * MiB);
  Copy newer = create();
  EXPECT_FALSE(sys.Evicted(since));
  // The older copy alone holds about 64 MiB, far over the new limit. The newer one still shares
  // its blocks with the live file, so dropping the older is enough.
  ASSERT_TRUE(sys.Resize(volume, 16 * MiB));
  EXPECT_THAT(listed(), ElementsAre(newer.ID));
  EXPECT_TRUE(sys.Evicted(since));
  EXPECT_TRUE(sys.Gone(older));
}

TEST_F(Snapshots, PlanAfterAProgramScrambledDeletedAndAddedFiles) {
  std::string docs = profile + "\\Documents";
  ASSERT_TRUE(platform::MkdirAll(docs));
  // doc3.txt is never touched afterwards, so it must turn up in none of the lists.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(platform::WriteFile(fmt::format("{}\\doc{}.txt", docs, i), fmt::format("minutes of meeting {} ", i) + bytes(3000, 'm')));
  ASSERT_TRUE(platform::WriteFile(docs + "\\bait.docx", "bait"));
  ASSERT_TRUE(platform::WriteFile(profile + "\\top.txt", "top"));
  auto host = platform::HostPath(profile);
  ASSERT_TRUE(host);
  // The test process made these files; the child runs as uid 1000 and must own them to change
  // them.
  ASSERT_EQ(std::system(fmt::format("chown -R 1000:1000 '{}'", *host).c_str()), 0);
  Copy c = create();
  // The copy comes first, then the start of the time window, then the child's changes, so the copy
  // holds the old state and the window covers every change.
  Time from = Now();

  std::string docsHost = *host + "/Documents", profileHost = *host;
  // The change of user happens in a forked process, so the test itself keeps its rights. Exit code
  // 2 means the user couldn't be changed, 1 that a file step failed.
  auto child = veq::testing::ForkedChild::Fork([&](veq::testing::ForkedChild&) {
    if (!veq::testing::BecomeUid(1000)) return 2;
    std::string noise;
    // Unsigned multiplication wraps, and the cast keeps the low eight bits after the shift: i = 0
    // gives 0x00, i = 1 gives 0xBB. The bytes look random but are the same on each run.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
    auto put = [](const std::string& path, const std::string& data) {
      return static_cast<bool>(platform::WriteFile(platform::WinPathOf(path), data));
    };
    bool ok = put(docsHost + "/doc0.txt", noise) && put(docsHost + "/doc1.txt", noise) &&
              put(docsHost + "/bait.docx", noise) && put(docsHost + "/README-DECRYPT.txt", "pay") &&
              std::remove((docsHost + "/doc2.txt").c_str()) == 0 && std::remove((profileHost + "/top.txt").c_str()) == 0;
    return ok ? 0 : 1;
  });
  ASSERT_EQ(child.Wait(), 0);
  Time to = Now();

  auto reader = sys.Open(c);
  ASSERT_TRUE(reader);
  PlanInput in;
  in.Roots = {profile};
  in.From = from;
  in.To = to;
  in.BaitFiles = {docs + "\\bait.docx"};
  in.IsBaitPath = [&](std::string_view p) { return str::EqualFold(p, docs + "\\bait.docx"); };
  // The plan gets a bare pointer, so reader has to outlive MakePlan.
  in.OpenCopy = [&](std::string_view) { return CopyFor{reader->get(), c}; };
  Plan plan;
  MakePlan(plan, in);
  // Cuts the profile and its backslash off and adds the kind, giving for example
  // "Documents\doc0.txt damaged".
  auto paths = [&](const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Path.substr(profile.size() + 1) + " " + i.Kind);
    return out;
  };
  // ElementsAre checks the order as well. bait.docx was scrambled like doc0.txt, yet as bait it
  // must appear in none of these lists.
  EXPECT_THAT(paths(plan.Restore), ElementsAre("Documents\\doc0.txt damaged", "Documents\\doc1.txt damaged",
                                               "Documents\\doc2.txt missing", "top.txt missing"));
  EXPECT_THAT(paths(plan.New), ElementsAre("Documents\\README-DECRYPT.txt new"));
  EXPECT_THAT(plan.Kept, IsEmpty());
  EXPECT_THAT(plan.Unsure, IsEmpty());
  EXPECT_THAT(plan.Skipped, IsEmpty());
  EXPECT_THAT(plan.Notes, IsEmpty());
}

}  // namespace
}  // namespace veq::undo
