/*
 * Plants different things at the data folder's path, runs the claim on them and checks what then
 * stands there: its owner, its access lists, what was moved aside and what was logged. The fixture
 * holds the path, the claim's options and a clock that moves only when a test moves it, so the
 * stamp in a moved-aside name is known beforehand. Most checks go through ExpectPrivate, which
 * describes the one end state a successful claim may leave. The cases run from owners whose folder
 * is kept, through things that are moved aside, to claims that must fail.
 */
#include "config/claim.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/strings.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/sidlookup.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::config {
namespace {

using platform::SeObjectType;
using ::veq::testing::IsOk;

class ClaimTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    data = paths::DataDir();
    // Reads `clock` afresh at each call, so a test that moves the clock on also changes the stamp
    // of the next move.
    opts.now = [this] { return clock; };
  }
  // The claim with this test's clock.
  Status Claim() { return lockDataDir(opts); }

  // A failed read is recorded as a test failure, but the test goes on with an empty Sid: ASSERT
  // can't be used in a function that returns a value.
  static platform::Sid Owner(std::string_view path) {
    auto sd = platform::GetNamedSecurityInfo(path, SeObjectType::FileObject, platform::kOwnerSecurityInformation);
    EXPECT_THAT(sd, IsOk());
    return sd ? sd->owner : platform::Sid{};
  }
  static void SetOwner(std::string_view path, const platform::Sid& sid) {
    platform::SecurityDescriptor sd;
    sd.owner = sid;
    auto s = platform::SetNamedSecurityInfo(path, SeObjectType::FileObject, platform::kOwnerSecurityInformation, sd);
    ASSERT_THAT(s, IsOk());
  }
  // On failure the error's text is returned in place of the list, so a comparison with an expected
  // list fails and shows the reason.
  static std::string Dacl(std::string_view path) {
    auto sd = platform::GetNamedSecurityInfo(path, SeObjectType::FileObject, platform::kDaclSecurityInformation);
    return sd ? platform::FormatSddl(*sd) : sd.error().message();
  }
  // A data folder with some content, owned by `sid`.
  void MakeDataDir(const platform::Sid& sid) {
    // The owner is set last, on the folder alone; the "keep" in config.json is what later checks
    // look for to see that the content survived.
    ASSERT_TRUE(platform::MkdirAll(data));
    ASSERT_TRUE(platform::WriteFile(data + "\\config.json", "keep"));
    SetOwner(data, sid);
  }
  // The claimed folder as it must end up.
  void ExpectPrivate(const platform::Sid& owner = platform::kAdministratorsSid) {
    // Lstat looks at the path itself, so a link left there would show up as a link and not as the
    // folder it points to.
    auto info = platform::Lstat(data);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDir);
    EXPECT_FALSE(info->isLink);
    EXPECT_EQ(Owner(data), owner);
    // Both lists are written out here and not taken from the constants in claim.h, so an
    // accidental edit of those constants fails the tests.
    EXPECT_EQ(Dacl(data), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(Dacl(paths::PublicDir()), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    EXPECT_TRUE(platform::Stat(paths::AlertsDir()));
  }

  std::string data;
  ClaimOptions opts;
  // 2025-12-14 09:13:20 in a zone one hour east of UTC.
  Time clock = Time::FromUnix(1765700000, 0, 3600);
  // The stamp follows the clock's own zone: 1765700000 is 08:13:20 UTC, and the 3600 seconds of
  // offset make it 09:13:20, hence 091320.
  const std::string stamp = "20251214-091320";
};

// What was written before the claim is closed with it, and what is made after it is private from
// the start: files readable by their owner only, folders only passable; the public folder stays
// readable for everybody.
TEST_F(ClaimTest, WhatWasWrittenBeforeTheClaimIsClosedWithIt) {
  ASSERT_TRUE(platform::MkdirAll(paths::AlertsDir()));
  ASSERT_TRUE(platform::WriteFile(data + "\\config.json", "{}"));
  ASSERT_TRUE(platform::WriteFile(paths::AlertsDir() + "\\a.json", "{}"));
  // Checked before the claim, so that the 0600 expected for this same file below is shown to be
  // the claim's doing.
  ASSERT_EQ(testing::HostMode(Host(data + "\\config.json")), 0644u);
  ASSERT_TRUE(Claim());
  ASSERT_TRUE(platform::WriteFile(data + "\\state.json", "{}"));
  ASSERT_TRUE(platform::MkdirAll(data + "\\later\\deeper"));
  ASSERT_TRUE(platform::WriteFile(paths::PublicDir() + "\\status.json", "{}"));
  struct Case {
    std::string path;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {data, 0711},
      {data + "\\config.json", 0600},
      {paths::AlertsDir(), 0711},
      {paths::AlertsDir() + "\\a.json", 0600},
      {data + "\\state.json", 0600},
      {data + "\\later", 0711},
      {data + "\\later\\deeper", 0711},
      {paths::PublicDir(), 0755},
      {paths::PublicDir() + "\\status.json", 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::HostMode(Host(c.path)), c.mode) << c.path;
}

TEST_F(ClaimTest, AbsentFolderIsMadePrivateWithoutANote) {
  ASSERT_TRUE(LockDataDir());
  ExpectPrivate();
  EXPECT_FALSE(platform::Exists(paths::LogFile()));
  EXPECT_TRUE(MovedAside().empty());
  // Files made inside later inherit the protected list.
  ASSERT_TRUE(platform::WriteFile(data + "\\state.json", "{}"));
  // Unlike the folder's list this one has no P, and its entries carry ID: they came down from the
  // folder. OICI is gone because a file has nothing below it to pass them on to.
  EXPECT_EQ(Dacl(data + "\\state.json"), "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  // Claiming again keeps what is there.
  ASSERT_TRUE(LockDataDir());
  // The second claim meets a folder that already belongs to Administrators; the file still being
  // there shows that it was kept and not made anew.
  EXPECT_EQ(*platform::ReadFile(data + "\\state.json"), "{}");
  EXPECT_TRUE(MovedAside().empty());
}

// Each case gives the folder one trusted owner and expects it kept, content and all, with no note
// in the log. `after` is the owner once claimed: Administrators, except that Local System stays as
// it is.
TEST_F(ClaimTest, TrustedOwnersAreKept) {
  struct Case {
    const char* what;
    platform::Sid owner;
    platform::Sid after;
    std::optional<platform::Token> token;
  };
  auto admin = AddPerson("root-like", 1001, true);
  auto runner = AddPerson("runner", 1002, false);
  platform::Token runnerToken = platform::TokenOfUid(1002);
  // The runner isn't an administrator by account; its folder is trusted because the claim itself
  // runs under this elevated token.
  runnerToken.elevated = true;
  const platform::Sid BA = platform::kAdministratorsSid, SY = platform::kLocalSystemSid;
  const platform::Sid cloudAdmin = *platform::Sid::Parse("S-1-12-1-11-22-33-44");
  ASSERT_TRUE(platform::AddDirectoryAccount("kim", cloudAdmin, true));
  const std::vector<Case> cases = {
      {"Administrators", BA, BA, std::nullopt},
      {"a work account that is a local administrator", cloudAdmin, BA, std::nullopt},
      {"Local System keeps its folder", SY, SY, std::nullopt},
      {"TrustedInstaller", platform::kTrustedInstallerSid, BA, std::nullopt},
      {"an administrator", admin.sid, BA, std::nullopt},
      {"the account running the claim", runner.sid, BA, runnerToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::RemoveAll(data));
    MakeDataDir(c.owner);
    // Makes sure the planted owner took hold; otherwise a case expecting Administrators afterwards
    // could pass without testing its owner.
    ASSERT_EQ(Owner(data), c.owner);
    platform::OverrideCurrentTokenForTests(c.token);
    auto s = Claim();
    // The override is taken off before the result is asserted, since a failing ASSERT leaves the
    // test at once and would carry the token into later tests.
    platform::OverrideCurrentTokenForTests(std::nullopt);
    ASSERT_THAT(s, IsOk());
    ExpectPrivate(c.after);
    EXPECT_EQ(*platform::ReadFile(data + "\\config.json"), "keep");
    EXPECT_TRUE(MovedAside().empty());
    EXPECT_FALSE(platform::Exists(paths::LogFile()));
  }
}

TEST_F(ClaimTest, UntrustedThingsAreMovedAsideUnread) {
  auto alex = AddPerson("alex", 1000, false);
  // No account is added for this uid, so looking up its name fails, which gives the longer
  // "couldn't be looked up" reason below.
  const platform::Sid deleted = platform::SidOfUid(4242);
  const platform::Sid cloud = *platform::Sid::Parse("S-1-12-1-55-66-77-88");
  ASSERT_TRUE(platform::AddDirectoryAccount("lee", cloud, false));
  // `plant` is a function and not a ready-made folder because it must run inside the loop, after
  // the case before has been cleared away.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a standard user's folder", [&] { MakeDataDir(alex.sid); },
       "was made by " + alex.domain + "\\alex, who isn't an administrator"},
      {"network service", [&] { MakeDataDir(platform::kNetworkServiceSid); },
       "was made by NT AUTHORITY\\NETWORK SERVICE, who isn't an administrator"},
      {"local service", [&] { MakeDataDir(platform::kLocalServiceSid); },
       "was made by NT AUTHORITY\\LOCAL SERVICE, who isn't an administrator"},
      {"a deleted account", [&] { MakeDataDir(deleted); },
       "was made by " + deleted.str() +
           ", an account that couldn't be looked up (No mapping between account names and security IDs was done.; "
           "deleted since, or its domain can't be reached)"},
      {"a work account", [&] { MakeDataDir(cloud); },
       "was made by AzureAD\\lee, a work or school account that may be an administrator by its organisation's say"},
      {"a group", [&] { MakeDataDir(platform::kUsersSid); },
       "is owned by BUILTIN\\Users, which isn't a person's account"},
      {"a file", [&] { ASSERT_TRUE(platform::WriteFile(data, "keep")); }, "isn't a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::RemoveAll(data));
    // The clock stands still here, so every case moves to the same name; a folder left from the
    // case before would make the next move fail.
    for (const auto& old : MovedAside()) ASSERT_TRUE(platform::RemoveAll(old));
    c.plant();
    auto s = Claim();
    ASSERT_THAT(s, IsOk());
    ExpectPrivate();
    const std::string movedTo = data + ".moved-aside-" + stamp;
    EXPECT_EQ(MovedAside(), std::vector<std::string>{movedTo});
    // What was there is kept as it was.
    auto kept = platform::ReadFile(platform::Lstat(movedTo)->isDir ? movedTo + "\\config.json" : movedTo);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "keep");
    auto log = platform::ReadFile(paths::LogFile());
    ASSERT_TRUE(log);
    auto lines = str::Split(str::TrimSpace(*log), "\n");
    ASSERT_EQ(lines.size(), 1u);
    const std::string note = "The data folder " + data + " " + c.reason + ": it was moved aside to " + movedTo +
                             " (nothing in it was read or deleted), and VEQ started again in a new one, with its "
                             "default settings. If it was yours, an administrator can look at what's in it; delete "
                             "it once you have.";
    // Only the end of the line is compared, so whatever the log puts before the note doesn't
    // matter.
    EXPECT_TRUE(lines[0].ends_with(" " + note)) << lines[0];
  }
}

TEST_F(ClaimTest, ALinkIsMovedAsideAndItsTargetUntouched) {
  auto alex = AddPerson("alex", 1000, false);
  const std::string target = "C:\\Users\\alex\\Planted";
  ASSERT_TRUE(platform::MkdirAll(target));
  ASSERT_TRUE(platform::WriteFile(target + "\\config.json", "{\"user\":\"attacker\"}"));
  SetOwner(target, alex.sid);
  // Taken before the claim, to compare with afterwards: a claim that followed the link would set
  // its own list on the target.
  const std::string dacl = Dacl(target);
  ASSERT_TRUE(platform::CreateSymlink(Host(target), data));

  ASSERT_TRUE(Claim());
  ExpectPrivate();
  const std::string movedTo = data + ".moved-aside-" + stamp;
  auto moved = platform::Lstat(movedTo);
  ASSERT_TRUE(moved);
  // The link itself was renamed, which is why the target's owner, list and content can all be as
  // before.
  EXPECT_TRUE(moved->isLink);
  EXPECT_EQ(Owner(target), alex.sid);
  EXPECT_EQ(Dacl(target), dacl);
  EXPECT_EQ(*platform::ReadFile(target + "\\config.json"), "{\"user\":\"attacker\"}");
  // Still just config.json: the claim made nothing through the link.
  EXPECT_EQ(platform::ReadDir(target)->size(), 1u);
  auto log = platform::ReadFile(paths::LogFile());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(data + " is a junction or link (VEQ never makes one): it was moved aside to " + movedTo),
            std::string::npos);
}

// The hook plants the untrusted folder again after each move, so the path is never free for the
// claim. After three moves the claim must fail and not loop on.
TEST_F(ClaimTest, GivesUpWhenTheFolderKeepsComingBack) {
  auto alex = AddPerson("alex", 1000, false);
  MakeDataDir(alex.sid);
  int moves = 0;
  opts.afterMoveAside = [&] {
    ++moves;
    // A second passes per move, giving the names 091320, 091321 and 091322; with a standing clock
    // the second move would find its name taken.
    clock = clock.Add(std::chrono::seconds(1));
    MakeDataDir(alex.sid);
  };
  auto s = Claim();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), data + " was made by " + alex.domain +
                                     "\\alex, who isn't an administrator, and keeps being made again: VEQ won't use it");
  EXPECT_EQ(moves, 3);
  // Oldest first.
  EXPECT_EQ(MovedAside(), (std::vector<std::string>{data + ".moved-aside-20251214-091320",
                                                    data + ".moved-aside-20251214-091321",
                                                    data + ".moved-aside-20251214-091322"}));
}

// The name the move would use is already taken. The claim must fail there, without overwriting or
// merging into the older folder and without using the untrusted one.
TEST_F(ClaimTest, TwoMovesInOneSecondFailWithoutTouchingEither) {
  auto alex = AddPerson("alex", 1000, false);
  const std::string taken = data + ".moved-aside-" + stamp;
  ASSERT_TRUE(platform::MkdirAll(taken));
  ASSERT_TRUE(platform::WriteFile(taken + "\\config.json", "first"));
  MakeDataDir(alex.sid);
  auto s = Claim();
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_TRUE(msg.starts_with(data + " was made by " + alex.domain + "\\alex, who isn't an administrator, and "
                                     "couldn't be moved aside ("))
      << msg;
  // The text between the brackets is the reason the move failed; it is left out of the comparison.
  EXPECT_TRUE(msg.ends_with("): VEQ won't use it; an administrator can delete it")) << msg;
  // The owner is unchanged too: the claim doesn't take over a folder that it failed to move.
  EXPECT_EQ(Owner(data), alex.sid);
  EXPECT_EQ(*platform::ReadFile(data + "\\config.json"), "keep");
  EXPECT_EQ(*platform::ReadFile(taken + "\\config.json"), "first");
}

}  // namespace
}  // namespace veq::config
