// Audited folders in the Security channel's object-access source, with a real child opening and
// writing files inside them: a folder's entry for the files directly inside, and a tree's entry
// for every folder below, new ones included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "evtlog/evtlog.h"
#include "platform/account.h"
#include "platform/audit.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::evtlog {
namespace {

using testing::ChildProcess;
using testing::WaitFor;
using namespace std::chrono_literals;
using ::veq::testing::IsOk;

constexpr std::string_view kFileSystem = "{0CCE921D-69AE-11D9-BED3-505054503030}";
constexpr std::uint8_t kOI = platform::kObjectInheritAce, kCI = 0x2, kNP = platform::kNoPropagateInheritAce,
                       kIO = platform::kInheritOnlyAce;

struct Seen {
  std::string object;
  std::uint32_t pid;
  std::uint32_t mask;
  auto operator<=>(const Seen&) const = default;
};

class FolderAccess : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!platform::CurrentToken().localSystem) GTEST_SKIP() << "fanotify needs root";
    auto luid = platform::LookupPrivilegeValue("SeSecurityPrivilege");
    ASSERT_TRUE(luid && *platform::AdjustTokenPrivilege(*luid));
    ASSERT_TRUE(platform::AuditSetSystemPolicy(kFileSystem, platform::kPolicyAuditEventSuccess));
  }
  void TearDown() override {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    sub_.reset();
    MachineRootFixture::TearDown();
  }

  static std::string dir(const std::string& p) {
    EXPECT_TRUE(platform::MkdirAll(p));
    return p;
  }
  static std::string file(const std::string& p) {
    EXPECT_TRUE(platform::WriteFile(p, "secret\n"));
    return p;
  }
  // The folder's own audit entry for Everyone; no entry when mask is 0.
  static void audit(const std::string& folder, std::uint32_t mask, std::uint8_t inherit) {
    platform::SecurityDescriptor sd;
    sd.sacl = platform::Acl{};
    if (mask)
      sd.sacl->aces.push_back(platform::Ace{platform::kSystemAuditAceType,
                                            static_cast<std::uint8_t>(platform::kSuccessfulAccessAceFlag | inherit),
                                            mask, platform::kEveryoneSid});
    ASSERT_TRUE(platform::SetNamedSecurityInfo(folder, platform::SeObjectType::FileObject,
                                               platform::kSaclSecurityInformation, sd));
  }

  void subscribe() {
    auto s = Subscription::Subscribe("Security", "*[System[EventID=4663]]", "");
    ASSERT_THAT(s, IsOk());
    sub_ = std::move(*s);
    task_ = std::jthread([this](std::stop_token st) {
      (void)sub_->Run(st, [this](const std::string& xml) {  // ends with the test
        auto e = Parse(xml);
        if (!e) return;
        auto a = AsObjectAccess(*e);
        if (!a) return;
        std::lock_guard lock(mu_);
        seen_.push_back({a->ObjectName, a->ProcessID, a->AccessMask});
        ids_.push_back(a->RecordID);
      });
    });
  }

  void act(ChildProcess& child, const std::string& verb, const std::string& path) {
    ASSERT_TRUE(child.WriteLine(verb + " " + Host(path)));
    ASSERT_EQ(child.ReadLine().value_or("(none)"), "ok") << verb << " " << path;
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::unique_ptr<Subscription> sub_;
  std::jthread task_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::uint64_t> ids_;  // the records' ids, in the order heard
};

TEST_F(FolderAccess, AccessesInsideAuditedFoldersBecomeEvents) {
  // The flight recorder's entry: reads of the files directly inside.
  const std::string store = dir("C:\\Users\\p\\Store");
  const std::string login = file(store + "\\LoginData"), deeper = file(dir(store + "\\Sub") + "\\Deep");
  audit(store, 0x1, kOI | kNP | kIO);
  // The tamper watch's entry: writes anywhere below.
  const std::string tree = dir("C:\\ProgramData\\Browser");
  const std::string top = file(tree + "\\top.dll"), nested = file(dir(tree + "\\App\\1.0") + "\\old.dll");
  audit(tree, 0x6, kOI | kCI | kIO);
  const std::string plain = file(dir("C:\\Users\\p\\Plain") + "\\f");
  subscribe();
  const std::string later = dir(tree + "\\App\\2.0");  // made after the source started
  platform::DrainObjectAccessSourceForTests();

  ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_FILE_ACTOR}));
  ASSERT_EQ(child.ReadLine().value_or(""), "ready");
  const std::uint32_t pid = child.pid();
  struct Case {
    std::string verb, path;
    std::uint32_t mask;  // the record wanted; 0: none
  };
  const std::vector<Case> cases = {
      {"read", login, 0x1},          {"write", login, 0},       // reads only
      {"read", deeper, 0},                                      // not directly inside
      {"read", plain, 0},            {"write", plain, 0},       // no entry
      {"write", top, 0x2},           {"read", top, 0},          // writes only
      {"write", nested, 0x2},                                   // a folder further down
      {"write", later + "\\new.dll", 0x2},                      // a folder made later, a new file
  };
  for (const auto& c : cases) act(child, c.verb, c.path);
  platform::DrainObjectAccessSourceForTests();

  std::vector<Seen> want;
  for (const auto& c : cases)
    if (c.mask) want.push_back({c.path, pid, c.mask});
  // Entries made inside the tree write to their folder: a file adds data, a folder appends.
  want.push_back({later, pid, 0x2});
  want.push_back({tree + "\\App", platform::CurrentProcessId(), 0x4});
  ASSERT_TRUE(WaitFor([&] {
    auto s = seen();
    return std::all_of(want.begin(), want.end(), [&](const Seen& w) { return std::find(s.begin(), s.end(), w) != s.end(); });
  }, 60s)) << seen().size();
  for (const auto& s : seen()) {
    EXPECT_NE(std::find(want.begin(), want.end(), s), want.end()) << "unwanted record: " << s.object << " " << s.mask;
  }

  // The entry taken off the folder: its files are no longer reported.
  audit(store, 0, 0);
  platform::DrainObjectAccessSourceForTests();
  act(child, "read", login);
  act(child, "write", top);
  platform::DrainObjectAccessSourceForTests();
  ASSERT_TRUE(WaitFor([&] {
    auto s = seen();
    return std::count(s.begin(), s.end(), Seen{top, pid, 0x2}) == 2;
  }, 60s));
  auto s = seen();
  EXPECT_EQ(std::count(s.begin(), s.end(), Seen{login, pid, 0x1}), 1) << "a read after the entry went";
}

// An entry is in force once it is set: a file written at once after is reported, however soon,
// also while other readers of the channel ask the source for what it has seen so far.
TEST_F(FolderAccess, AWriteTheMomentAfterTheEntryIsSetIsRecorded) {
  subscribe();
  std::atomic<bool> done = false;
  std::jthread others([&] {
    while (!done) platform::DrainObjectAccessSourceForTests();
  });
  std::vector<std::string> written;
  for (int i = 0; i < 40; ++i) {
    const std::string folder = dir(fmt::format("C:\\Users\\p\\Fresh{}", i));
    audit(folder, 0x6, kOI | kCI | kIO);
    written.push_back(file(folder + "\\index.js"));
  }
  done = true;
  others.join();
  platform::DrainObjectAccessSourceForTests();
  const std::uint32_t self = platform::CurrentProcessId();
  auto missing = [&] {
    auto s = seen();
    return std::count_if(written.begin(), written.end(),
                         [&](const std::string& w) { return std::find(s.begin(), s.end(), Seen{w, self, 0x2}) == s.end(); });
  };
  EXPECT_TRUE(WaitFor([&] { return missing() == 0; }, 30s)) << missing() << " of 40 writes without a record";
}

// The source keeps when it read, named and wrote each of its newest thousand records, found by
// the record's id; the oldest go first.
TEST_F(FolderAccess, TheNewestRecordsTimingsAreKeptByTheirIds) {
  const std::string store = dir("C:\\Users\\p\\Store");
  constexpr std::size_t kReads = 1100;
  std::vector<std::string> files;  // one a read: the kernel merges reads of one file waiting to be told
  for (std::size_t i = 0; i < kReads; ++i) files.push_back(file(fmt::format("{}\\f{}", store, i)));
  audit(store, 0x1, kOI | kNP | kIO);
  subscribe();
  platform::DrainObjectAccessSourceForTests();
  ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_FILE_ACTOR}));
  ASSERT_EQ(child.ReadLine().value_or(""), "ready");
  for (const auto& f : files) act(child, "read", f);
  platform::DrainObjectAccessSourceForTests();
  std::vector<std::uint64_t> ids;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu_);
    ids = ids_;
    return ids.size() >= kReads;
  }, 60s)) << ids.size();
  for (std::size_t back : {std::size_t{1}, std::size_t{2}, std::size_t{1024}}) {
    SCOPED_TRACE(back);
    auto t = platform::ObjectAccessTiming(ids[ids.size() - back]);
    ASSERT_TRUE(t);
    EXPECT_GT(t->Seen, 0);
    EXPECT_LE(t->Seen, t->Named);
    EXPECT_LE(t->Named, t->Written);
  }
  EXPECT_FALSE(platform::ObjectAccessTiming(ids.front())) << "the oldest are forgotten";
  EXPECT_FALSE(platform::ObjectAccessTiming(0));
}

}  // namespace
}  // namespace veq::evtlog
