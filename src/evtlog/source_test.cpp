// The Security channel's object-access source, with a real child acting on audited files.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "evtlog/evtlog.h"
#include "platform/account.h"
#include "platform/audit.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/privilege.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::evtlog {
namespace {

using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr std::string_view kFileSystem = "{0CCE921D-69AE-11D9-BED3-505054503030}";
// Matches four event IDs outright, while 4656 passes only if the single bit 2^52
// (4503599627370496) is set in its Keywords.
constexpr std::string_view kQuery = "*[System[EventID=4663 or EventID=4657 or EventID=4698 or EventID=4699 or "
                                    "(EventID=4656 and band(Keywords,4503599627370496))]]";

// The defaulted comparison covers all three fields and also supplies the equality that std::find
// uses in has(), so an event matches only if object, process and mask all agree.
struct Seen {
  std::string object;
  std::uint32_t pid;
  std::uint32_t mask;
  auto operator<=>(const Seen&) const = default;
};

class ObjectAccessSource : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!platform::CurrentToken().localSystem) GTEST_SKIP() << "fanotify needs root";
    auto luid = platform::LookupPrivilegeValue("SeSecurityPrivilege");
    ASSERT_TRUE(luid && *platform::AdjustTokenPrivilege(*luid));
    ASSERT_TRUE(platform::AuditSetSystemPolicy(kFileSystem, platform::kPolicyAuditEventSuccess));
    ASSERT_TRUE(platform::MkdirAll("C:\\ProgramData\\t"));
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed, and then no task was ever started, hence
    // the joinable check. The join must come before sub_ is reset, because Run works on that
    // object until it returns.
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    sub_.reset();
    MachineRootFixture::TearDown();
  }

  std::string file(const std::string& name, bool audited) {
    std::string p = "C:\\ProgramData\\t\\" + name;
    EXPECT_TRUE(platform::WriteFile(p, "secret\n"));
    if (audited) {
      platform::SecurityDescriptor sd;
      // The mask 0x10027 includes the bits 0x1, 0x2 and 0x10000 that the tests expect to see for
      // reads, writes and renames or deletes. An access whose bit is left out here would not be
      // audited.
      sd.sacl = platform::Acl{{platform::Ace{platform::kSystemAuditAceType, platform::kSuccessfulAccessAceFlag,
                                             0x10027, platform::kEveryoneSid}}};
      EXPECT_TRUE(platform::SetNamedSecurityInfo(
          p, platform::SeObjectType::FileObject,
          platform::kSaclSecurityInformation | platform::kProtectedSaclSecurityInformation, sd));
    }
    return p;
  }

  // The empty bookmark asks for future events only, so this has to be called before the child
  // acts. Files made beforehand leave no events in the list.
  void subscribe() {
    auto s = Subscription::Subscribe("Security", kQuery, "");
    ASSERT_THAT(s, IsOk());
    sub_ = std::move(*s);
    task_ = std::jthread([this](std::stop_token st) {
      (void)sub_->Run(st, [this](const std::string& xml) {  // ends with the test
        auto e = Parse(xml);
        if (!e) return;
        auto a = AsObjectAccess(*e);
        if (!a) return;
        // The callback runs on the subscription's task while the test body polls, so each access
        // to seen_ takes mu_.
        std::lock_guard lock(mu_);
        seen_.push_back({a->ObjectName, a->ProcessID, a->AccessMask});
      });
    });
  }

  // Waits for the child's answer before returning, so that commands run one after another and a
  // refused one fails at the line that sent it.
  void act(ChildProcess& child, const std::string& line) {
    ASSERT_TRUE(child.WriteLine(line));
    ASSERT_EQ(child.ReadLine().value_or("(none)"), "ok") << line;
  }

  std::vector<Seen> seen() {
    // Hands out a copy, so callers can walk the list without the lock while the task keeps
    // appending.
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool has(const Seen& s) {
    auto all = seen();
    return std::find(all.begin(), all.end(), s) != all.end();
  }

  std::unique_ptr<Subscription> sub_;
  // Members are destroyed in reverse order, so mu_ and seen_ go before this thread does.
  // TearDown's join is what keeps the callback from using them after that.
  std::jthread task_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(ObjectAccessSource, ChildAccessesBecomeEvents) {
  std::string a = file("a.txt", true), b = file("b.txt", true), plain = file("plain.txt", false);
  subscribe();
  ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_FILE_ACTOR}));
  ASSERT_EQ(child.ReadLine().value_or(""), "ready");
  const std::uint32_t pid = child.pid();

  act(child, "read " + Host(plain));
  act(child, "read " + Host(a));
  act(child, "write " + Host(a));
  act(child, "rename " + Host(a) + " " + Host("C:\\ProgramData\\t\\a2.txt"));
  act(child, "delete " + Host(b));
  platform::DrainObjectAccessSourceForTests();

  // A rename is expected as the delete bit 0x10000 on the old name, the same mask that the real
  // delete gives for b.
  const std::vector<Seen> want = {
      {a, pid, 0x1}, {a, pid, 0x2}, {a, pid, 0x10000}, {b, pid, 0x10000}};
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& w : want)
      if (!has(w)) return false;
    return true;
  })) << seen().size();
  // Runs once the wanted events are in, and rejects extra ones too: an event from the test process
  // itself would show a different pid.
  for (const auto& s : seen()) {
    EXPECT_NE(s.object, plain) << "an unaudited file gave an event";
    EXPECT_EQ(s.pid, pid) << s.object;
  }
  EXPECT_EQ(Operation(0x1), kOpRead);

  // The renamed file is still watched under its new name; the deleted one is off the list.
  act(child, "read " + Host("C:\\ProgramData\\t\\a2.txt"));
  platform::DrainObjectAccessSourceForTests();
  EXPECT_TRUE(WaitFor([&] { return has({"C:\\ProgramData\\t\\a2.txt", pid, 0x1}); }));
  // Turns the host path into one on drive Z, so a root of /tmp/x is read as
  // Z:\tmp\x\eventlog\audited.json.
  auto listed = platform::ReadFile("Z:" + str::ReplaceAll(root(), "/", "\\") + "\\eventlog\\audited.json");
  ASSERT_THAT(listed, IsOk());
  EXPECT_NE(listed->find("a2.txt"), std::string::npos);
  EXPECT_EQ(listed->find("b.txt"), std::string::npos);
}

TEST_F(ObjectAccessSource, NothingWhileAuditingIsOff) {
  std::string c = file("c.txt", true);
  subscribe();
  ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_FILE_ACTOR}));
  ASSERT_EQ(child.ReadLine().value_or(""), "ready");

  ASSERT_TRUE(platform::AuditSetSystemPolicy(kFileSystem, platform::kPolicyAuditEventNone));
  act(child, "read " + Host(c));
  // Drains while the policy is still off. Otherwise the read could be handled after auditing is
  // back on, and the test would prove nothing.
  platform::DrainObjectAccessSourceForTests();
  ASSERT_TRUE(platform::AuditSetSystemPolicy(kFileSystem, platform::kPolicyAuditEventSuccess));
  act(child, "write " + Host(c));
  platform::DrainObjectAccessSourceForTests();

  // The later write serves as a marker: once it has arrived, the missing read was really left out
  // and is not merely late.
  ASSERT_TRUE(WaitFor([&] { return has({c, child.pid(), 0x2}); }));
  EXPECT_FALSE(has({c, child.pid(), 0x1}));
}

}  // namespace
}  // namespace veq::evtlog
