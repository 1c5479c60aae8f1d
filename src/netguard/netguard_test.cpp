#include "netguard/netguard.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf.h"
#include "paths/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/netns.h"
#include "safefile/pool.h"

namespace veq::netguard {
namespace {

namespace fs = std::filesystem;
namespace p = platform;
using ::testing::HasSubstr;
using ::veq::testing::IsOk;

TEST(RuleIDTest, GoldenVectors) {
  struct Case {
    std::vector<std::string> parts;
    std::string id;
  };
  // Worked out apart from the code: SHA-1 of "veq/" + parts, version 5 and variant bits set.
  const Case cases[] = {
      {{"isolate", "ALE_AUTH_CONNECT_V4", "block"}, "{3E871A6E-62D7-5F3E-BB7A-A388F0D711DF}"},
      {{"isolate", "ALE_AUTH_RECV_ACCEPT_V6", "self"}, "{F9104A8D-C486-5F50-A8A5-BA47652FD21C}"},
      {{"block", "c:\\users\\alex\\downloads\\x.exe", "ALE_AUTH_CONNECT_V6"}, "{34068910-141D-5850-BB72-B032871BBCB2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleID(c.parts).String(), c.id) << c.parts[1];
}

// Holds every look task of the file-look pool until released.
class LookGate {
 public:
  ~LookGate() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
    testing::WaitFor([] { return safefile::detail::LooksUnderWay() == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  safefile::ScopedPool pool_{safefile::PoolOptions{.gate = [this] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }}};
};

class AppIDTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    fs::create_directories(Host("C:\\Temp"));
    std::ofstream(Host("C:\\Temp") + "/x.exe") << "MZ";
  }
};

TEST_F(AppIDTest, NamesByTextOrFinalPath) {
  struct Case {
    std::string path;
    std::string id;  // "" when it fails
  };
  const Case cases[] = {
      {"\\\\server\\share\\x.exe", "\\device\\mup\\server\\share\\x.exe"},
      {"\\\\?\\UNC\\Server\\Share\\X.exe", "\\device\\mup\\server\\share\\x.exe"},
      {"\\Device\\Mup\\srv\\s\\y.exe", "\\device\\mup\\srv\\s\\y.exe"},
      // Not mapped by text: they go to the final-path look, which finds no such file.
      {"\\\\", ""},
      {"\\\\?\\UNC\\\\srv\\x.exe", ""},
      {"C:\\Temp\\X.EXE", "\\device\\harddiskvolume3\\temp\\x.exe"},
      {"C:\\Temp\\missing.exe", ""},
  };
  for (const auto& c : cases) {
    auto id = AppID(c.path);
    if (c.id.empty()) {
      EXPECT_FALSE(id) << c.path << " gave " << *id;
    } else {
      ASSERT_THAT(id, IsOk()) << c.path;
      EXPECT_EQ(*id, c.id) << c.path;
    }
  }
}

TEST_F(AppIDTest, FullLookPoolFallsBackToTheDrive) {
  LookGate gate;
  // Fill the pool with looks that wait at the gate.
  for (int i = 0; i < safefile::kPoolSize; ++i) ASSERT_TRUE(safefile::Go([] {}));
  auto id = AppID("C:\\Nowhere\\Y.exe");
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, "\\device\\harddiskvolume3\\nowhere\\y.exe");
  auto none = AppID("relative\\y.exe");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "finding the program's name: VEQ had too many other files to look at just then");
}

TEST_F(AppIDTest, SlowLookSaysSo) {
  LookGate gate;
  auto id = AppID("C:\\Temp\\x.exe");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "finding the program's name took too long");
}

// Everything below adds rules, which the platform puts in force: each test gets a network
// namespace of its own.
class GuardTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    auto ns = testing::NetNamespace::Enter();
    if (!ns) GTEST_SKIP() << "rules are put in force for real: " << ns.error().message();
    ns_ = std::move(*ns);
    fs::create_directories(Host("C:\\Temp"));
  }
  void TearDown() override {
    if (ns_) (void)guard.RemoveAll();
    ns_.reset();
    MachineRootFixture::TearDown();
  }

  std::vector<p::FwpmFilter> filters() {
    auto e = p::FwpmEngineOpen({});
    EXPECT_TRUE(e);
    auto f = p::FwpmFilterEnum(*e);
    EXPECT_TRUE(f);
    return f ? *f : std::vector<p::FwpmFilter>{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& f : filters()) out.push_back(f.displayData.name);
    return out;
  }
  std::string file(const std::string& winPath) {
    std::string host = Host(winPath);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host) << "MZ";
    return winPath;
  }

  Guard guard;
  std::unique_ptr<testing::NetNamespace> ns_;
};

TEST_F(GuardTest, IsolationPutsPermitsFirst) {
  struct Case {
    std::string name;
    bool ownKnown;
    std::vector<std::string> order;
  };
  const std::string L = "VEQ: isolate (allow loopback)", S = "VEQ: isolate (allow VEQ alerts)",
                    B = "VEQ: isolate (block all)";
  const Case cases[] = {
      {"own id known", true, {L, S, L, S, L, S, L, S, B, B, B, B}},
      {"own id unknown", false, {L, L, L, L, B, B, B, B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guard g;
    std::string self = c.ownKnown ? file("C:\\Program Files\\Tessivar\\tevsvc.exe") : "C:\\Gone\\tevsvc.exe";
    ASSERT_THAT(g.Isolate(self), IsOk());
    EXPECT_EQ(names(), c.order);
    auto why = g.SelfPermitted();
    EXPECT_EQ(why.has_value(), !c.ownKnown);
    if (c.ownKnown) {
      auto f = filters()[1];
      ASSERT_EQ(f.filterCondition.size(), 1u);
      EXPECT_EQ(f.filterCondition[0].conditionValue.byteBlob,
                utf::ToUtf16LE("\\device\\harddiskvolume3\\program files\\tessivar\\tevsvc.exe") + std::string(2, '\0'));
      EXPECT_EQ(f.weight, 20u);
    }
    auto st = g.GetStatus();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Isolated);
    EXPECT_EQ(st->Rules, static_cast<int>(c.order.size()));
    ASSERT_THAT(g.Unisolate(), IsOk());
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(GuardTest, RepeatsAndUndoingNothingSucceed) {
  // Nothing isolated yet.
  ASSERT_THAT(guard.Unisolate(), IsOk());
  auto st = guard.GetStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Isolated);

  // The same program twice, the second time in other letter case: same ids, nothing new.
  file("C:\\Temp\\Reader.exe");
  ASSERT_THAT(guard.BlockProgram("C:\\Temp\\Reader.exe"), IsOk());
  ASSERT_THAT(guard.BlockProgram("c:\\temp\\READER.exe"), IsOk());
  auto f = filters();
  ASSERT_EQ(f.size(), 4u);
  for (const auto& r : f) EXPECT_EQ(r.displayData.name, "VEQ: block C:\\Temp\\Reader.exe");
  EXPECT_EQ(f[0].filterKey, RuleID({"block", "c:\\temp\\reader.exe", "ALE_AUTH_CONNECT_V4"}));
  EXPECT_EQ(f[3].filterKey, RuleID({"block", "c:\\temp\\reader.exe", "ALE_AUTH_RECV_ACCEPT_V6"}));

  ASSERT_THAT(guard.UnblockProgram("C:\\TEMP\\reader.EXE"), IsOk());
  EXPECT_TRUE(filters().empty());
  ASSERT_THAT(guard.RemoveAll(), IsOk());
  ASSERT_THAT(guard.RemoveAll(), IsOk());
  auto e = p::FwpmEngineOpen({});
  ASSERT_TRUE(e);
  EXPECT_TRUE(p::FwpmProviderEnum(*e)->empty());
  EXPECT_TRUE(p::FwpmSubLayerEnum(*e, std::nullopt)->empty());
  EXPECT_EQ(p::WfpTableForTests(), "");
}

// Blocks no record names (a service died between blocking and recording, or the record went) are
// let go; the recorded ones and the isolation stay.
TEST_F(GuardTest, BlocksNoRecordNamesAreLetGo) {
  file("C:\\Temp\\kept.exe");
  file("C:\\Temp\\stray.exe");
  ASSERT_THAT(guard.BlockProgram("C:\\Temp\\kept.exe"), IsOk());
  ASSERT_THAT(guard.BlockProgram("C:\\Temp\\stray.exe"), IsOk());
  ASSERT_THAT(guard.Isolate(file("C:\\Program Files\\Tessivar\\tevsvc.exe")), IsOk());
  auto gone = guard.UnblockUnrecorded([](const std::string& path) { return path == "C:\\Temp\\kept.exe"; });
  ASSERT_THAT(gone, IsOk());
  EXPECT_EQ(*gone, std::vector<std::string>{"C:\\Temp\\stray.exe"});
  std::set<std::string> left;
  for (const auto& n : names()) left.insert(n);
  EXPECT_TRUE(left.contains("VEQ: block C:\\Temp\\kept.exe"));
  EXPECT_FALSE(left.contains("VEQ: block C:\\Temp\\stray.exe"));
  EXPECT_TRUE(left.contains("VEQ: isolate (block all)"));
}

TEST_F(GuardTest, BlockingAMissingProgramSaysWhich) {
  auto st = guard.BlockProgram("C:\\Temp\\gone.exe");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("app id for C:\\Temp\\gone.exe: "));
  EXPECT_TRUE(filters().empty());
}

TEST_F(GuardTest, StatusCountsOnlyItsOwnProvider) {
  auto e = p::FwpmEngineOpen({});
  ASSERT_TRUE(e);
  const p::Guid other{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_THAT(p::FwpmProviderAdd(*e, {other, {"Other", ""}, 0}), IsOk());
  ASSERT_THAT(p::FwpmSubLayerAdd(*e, {other, {"Other", ""}, 0, other, 10}), IsOk());
  p::FwpmFilter theirs;
  theirs.displayData.name = "theirs";
  theirs.providerKey = other;
  theirs.subLayerKey = other;
  theirs.layerKey = p::kFwpmLayerAleAuthConnectV4;
  theirs.actionType = p::kFwpActionPermit;
  ASSERT_THAT(p::FwpmFilterAdd(*e, theirs), IsOk());

  ASSERT_THAT(guard.BlockProgram(file("C:\\Temp\\a.exe")), IsOk());
  auto st = guard.GetStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Rules, 4);
  EXPECT_FALSE(st->Isolated);
  ASSERT_THAT(guard.RemoveAll(), IsOk());
  EXPECT_EQ(filters().size(), 1u);  // theirs stays
}

// A private copy of the helper child, dialing on command.
class Dialer {
 public:
  bool Start(const std::string& hostExe) {
    if (!child_.Start({hostExe, "dialer"})) return false;
    auto line = child_.ReadLine();
    return line && line->starts_with("ready ");
  }
  std::uint32_t pid() const { return child_.pid(); }
  // The errno of a fresh connection to the port; 0 when it connected.
  // Starts the program (a copy of the helper) in sleep mode as its child; its pid, 0 on failure.
  std::uint32_t StartChild(const std::string& program) {
    child_.WriteLine("start " + program);
    auto line = child_.ReadLine();
    if (!line || !line->starts_with("started ")) return 0;
    return static_cast<std::uint32_t>(std::stoul(line->substr(8)));
  }
  std::string Dial(int port) {
    child_.WriteLine("dial " + std::to_string(port));
    auto line = child_.ReadLine();
    return line ? line->substr(line->find(' ') + 1) : "no answer";
  }

 private:
  testing::ChildProcess child_;
};

class EnforcementTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    if (IsSkipped()) return;
    std::string host = Host("C:\\Temp") + "/reader.exe";
    fs::copy_file(VEQ_PROC_CHILD, host, fs::copy_options::overwrite_existing);
    fs::permissions(host, fs::perms::owner_all);
    ASSERT_TRUE(listener_.Start({VEQ_PROC_CHILD, "listen"}));
    auto line = listener_.ReadLine();
    ASSERT_TRUE(line && line->starts_with("port "));
    port_ = std::stoi(line->substr(5));
    ASSERT_TRUE(reader_.Start(host));
  }

  const std::string reader = "C:\\Temp\\reader.exe";
  testing::ChildProcess listener_;
  Dialer reader_;
  int port_ = 0;
};

constexpr std::string_view kRefused = "111";  // ECONNREFUSED: the block rejects at once

TEST_F(EnforcementTest, BlockIsolateAndUndo) {
  EXPECT_EQ(reader_.Dial(port_), "0");
  ASSERT_THAT(guard.BlockProgram(reader), IsOk());
  EXPECT_EQ(reader_.Dial(port_), kRefused);
  // Loopback (10) outranks the program's block (5) while the PC is isolated.
  ASSERT_THAT(guard.Isolate("C:\\Gone\\tevsvc.exe"), IsOk());
  EXPECT_EQ(reader_.Dial(port_), "0");
  ASSERT_THAT(guard.Unisolate(), IsOk());
  EXPECT_EQ(reader_.Dial(port_), kRefused);
  ASSERT_THAT(guard.UnblockProgram(reader), IsOk());
  EXPECT_EQ(reader_.Dial(port_), "0");
}

// A block is the program's: what the blocked program starts later runs another program and is
// sent out of the program's cgroup at the next rendering, to where the blocked one came from.
TEST_F(EnforcementTest, WhatABlockedProgramStartsIsNotBlocked) {
  ASSERT_THAT(guard.BlockProgram(reader), IsOk());
  EXPECT_EQ(reader_.Dial(port_), kRefused);
  auto cgroup = [](std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string before = cgroup(reader_.pid());
  ASSERT_NE(before.find("veq-wfp"), std::string::npos) << before;
  std::uint32_t child = reader_.StartChild(VEQ_PROC_CHILD);
  ASSERT_NE(child, 0u);
  ASSERT_NE(cgroup(child).find("veq-wfp"), std::string::npos) << "started inside its parent's cgroup";
  // Any change renders the rules again.
  file("C:\\Temp\\other.exe");
  ASSERT_THAT(guard.BlockProgram("C:\\Temp\\other.exe"), IsOk());
  EXPECT_EQ(cgroup(child).find("veq-wfp"), std::string::npos) << cgroup(child);
  EXPECT_EQ(reader_.Dial(port_), kRefused) << "the blocked program itself stays blocked";
}

TEST_F(EnforcementTest, HeldCopyIsMatchedInItsJob) {
  if (p::JobFreezerKind() != "cgroup2") GTEST_SKIP() << "jobs here are stop signals, not cgroups";
  auto job = p::CreateJobObject();
  ASSERT_TRUE(job);
  auto h = p::OpenProcess(p::kProcessTerminate | p::kProcessSetQuota, reader_.pid());
  ASSERT_TRUE(h);
  ASSERT_THAT(p::AssignProcessToJobObject(*job, *h), IsOk());

  ASSERT_THAT(guard.BlockProgram(reader), IsOk());
  EXPECT_EQ(reader_.Dial(port_), kRefused);
  EXPECT_THAT(p::WfpTableForTests(), HasSubstr("veq-holds/"));
  // Released from its job, it is matched where it went.
  *job = p::JobObject();
  EXPECT_EQ(reader_.Dial(port_), kRefused);
  EXPECT_THAT(p::WfpTableForTests(), ::testing::Not(HasSubstr("veq-holds/")));

  ASSERT_THAT(guard.RemoveAll(), IsOk());
  EXPECT_EQ(p::WfpTableForTests(), "");
  EXPECT_EQ(reader_.Dial(port_), "0");
}

// A copy of a blocked program that started after the rules were last put in force is followed into
// its job as the first copy is.
TEST_F(EnforcementTest, ABlockedProgramsLaterCopyIsFollowedIntoItsJob) {
  if (p::JobFreezerKind() != "cgroup2") GTEST_SKIP() << "jobs here are stop signals, not cgroups";
  ASSERT_THAT(guard.BlockProgram(reader), IsOk());
  const std::uint32_t copy = reader_.StartChild(Host("C:\\Temp") + "/reader.exe");
  ASSERT_NE(copy, 0u);
  auto h = p::OpenProcess(p::kProcessTerminate | p::kProcessSetQuota, copy);
  ASSERT_TRUE(h);
  auto job = p::CreateJobObject();
  ASSERT_TRUE(job);
  ASSERT_THAT(p::AssignProcessToJobObject(*job, *h), IsOk());
  EXPECT_THAT(p::WfpTableForTests(), HasSubstr("veq-holds/"));
  EXPECT_THAT(p::TerminateProcess(*h, 1), IsOk());
}

// Holding or letting go of a process that runs no blocked program changes nothing in force, so it
// neither renders the rules again nor waits for a change of them under way (a block of another
// program holds the rules' lock for as long as its rendering takes): the freeze road never waits
// on the firewall.
TEST_F(EnforcementTest, AHoldOfAProgramNoFilterNamesWaitsForNoRendering) {
  if (p::JobFreezerKind() != "cgroup2") GTEST_SKIP() << "jobs here are stop signals, not cgroups";
  ASSERT_THAT(guard.BlockProgram(reader), IsOk());
  auto h = p::OpenProcess(p::kProcessTerminate | p::kProcessSetQuota, listener_.pid());
  ASSERT_TRUE(h);
  {
    p::linux_impl::FileLock busy(root() + "/wfp/.lock");  // a change under way
    ASSERT_TRUE(busy.ok());
    const auto start = std::chrono::steady_clock::now();
    auto made = p::CreateJobObject();
    ASSERT_TRUE(made);
    ASSERT_THAT(p::AssignProcessToJobObject(*made, *h), IsOk());
    made = p::JobObject();  // let go again
    EXPECT_LT(std::chrono::steady_clock::now() - start, p::linux_impl::kLockBound / 2)
        << "the hold waited for the rules' lock";
  }
  EXPECT_THAT(p::WfpTableForTests(), ::testing::Not(HasSubstr("veq-holds/")));
  EXPECT_EQ(reader_.Dial(port_), kRefused) << "the blocked program stays blocked";
}

// A program blocked, then held, leaves its program's cgroup empty while it sits in the job; the job
// puts it back there when it closes, so no one else may remove that cgroup meanwhile.
TEST_F(EnforcementTest, AnotherRootsTidyingLeavesOurProgramsAlone) {
  if (p::JobFreezerKind() != "cgroup2") GTEST_SKIP() << "jobs here are stop signals, not cgroups";
  ASSERT_THAT(guard.BlockProgram(reader), IsOk());
  auto job = p::CreateJobObject();
  ASSERT_TRUE(job);
  auto h = p::OpenProcess(p::kProcessTerminate | p::kProcessSetQuota, reader_.pid());
  ASSERT_TRUE(h);
  ASSERT_THAT(p::AssignProcessToJobObject(*job, *h), IsOk());
  EXPECT_EQ(reader_.Dial(port_), kRefused);

  // Meanwhile another machine root (a second service, a test beside this one) blocks and unblocks
  // a program of its own, in a namespace of its own, and tidies its folders.
  std::thread([&] {
    auto ns = testing::NetNamespace::Enter();
    ASSERT_THAT(ns, IsOk());
    const std::string mine = root();
    auto other = testing::UseTempMachine();
    ASSERT_THAT(other, IsOk());
    ASSERT_TRUE(p::MkdirAll("C:\\Temp"));
    Guard theirs;
    ASSERT_TRUE(p::WriteFile("C:\\Temp\\reader.exe", "MZ"));
    EXPECT_THAT(theirs.BlockProgram(reader), IsOk());
    EXPECT_THAT(theirs.RemoveAll(), IsOk());
    EXPECT_THAT(p::SetEnvironmentVariable("VEQ_MACHINE_ROOT", mine), IsOk());
    p::ResetMachineCache();
    testing::RemoveTree(*other);
  }).join();
  *job = p::JobObject();
  EXPECT_EQ(reader_.Dial(port_), kRefused);
  EXPECT_THAT(p::WfpTableForTests(), ::testing::Not(HasSubstr("veq-holds/")));
}

}  // namespace
}  // namespace veq::netguard

namespace veq::netguard {
namespace {

// The adapters model of the machine root, switched through the PowerShell runner as the system
// account.
class AdaptersTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    p::OverrideCurrentTokenForTests(p::TokenOfUid(0));
  }
  void TearDown() override {
    p::OverrideCurrentTokenForTests(std::nullopt);
    MachineRootFixture::TearDown();
  }
  void setAdapters(const std::string& json) {
    fs::create_directories(root() + "/net");
    std::ofstream(root() + "/net/adapters.json") << json;
  }
  std::string statusOf(const std::string& name) {
    std::ifstream in(root() + "/net/adapters.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto at = text.find("\"" + name + "\"");
    if (at == std::string::npos) return "missing";
    auto s = text.find("\"status\"", at);
    auto q = text.find('"', text.find(':', s) + 1);
    return text.substr(q + 1, text.find('"', q + 1) - q - 1);
  }
};

TEST_F(AdaptersTest, OffExactlyTheListedAndBackOn) {
  setAdapters(R"({"adapters": [{"name": "Ethernet", "status": "Up"}, {"name": "Bob's Wi-Fi", "status": "Disconnected"},
                               {"name": "Spare", "status": "Disabled"}]})");
  std::vector<std::vector<std::string>> scripts;
  // Between listing and switching off, the spare adapter comes up.
  Guard g([&](std::string_view program, const std::vector<std::string>& args) {
    scripts.push_back(args);
    auto run = p::RunHidden(program, args);
    if (scripts.size() == 1)
      setAdapters(R"({"adapters": [{"name": "Ethernet", "status": "Up"}, {"name": "Bob's Wi-Fi", "status": "Disconnected"},
                                   {"name": "Spare", "status": "Up"}]})");
    return run;
  });
  auto off = g.DisableAdapters();
  ASSERT_FALSE(off.Err) << off.Err->message();
  EXPECT_EQ(off.Names, (std::vector<std::string>{"Ethernet", "Bob's Wi-Fi"}));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1].back(), "Disable-NetAdapter -Name 'Ethernet','Bob''s Wi-Fi' -Confirm:$false");
  EXPECT_EQ(statusOf("Ethernet"), "Disabled");
  EXPECT_EQ(statusOf("Bob's Wi-Fi"), "Disabled");
  EXPECT_EQ(statusOf("Spare"), "Up");

  ASSERT_TRUE(g.EnableAdapters(off.Names));
  EXPECT_EQ(statusOf("Ethernet"), "Up");
  EXPECT_EQ(statusOf("Bob's Wi-Fi"), "Up");
}

TEST_F(AdaptersTest, NothingOnRunsNoSecondScript) {
  setAdapters(R"({"adapters": [{"name": "Ethernet", "status": "Disabled"}]})");
  int runs = 0;
  Guard g([&](std::string_view program, const std::vector<std::string>& args) {
    ++runs;
    return p::RunHidden(program, args);
  });
  auto off = g.DisableAdapters();
  EXPECT_TRUE(off.Names.empty());
  EXPECT_FALSE(off.Err);
  EXPECT_EQ(runs, 1);
}

TEST_F(AdaptersTest, FailuresSayWhich) {
  setAdapters(R"({"adapters": [{"name": "Ethernet", "status": "Disabled"}]})");
  Guard g;
  auto st = g.EnableAdapters({"Gone", "Ethernet"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("Gone: exit status 1: Enable-NetAdapter : No MSFT_NetAdapter"));
  EXPECT_EQ(statusOf("Ethernet"), "Up");  // the others still go on

  p::OverrideCurrentTokenForTests(p::TokenOfUid(1000));
  auto off = g.DisableAdapters();
  ASSERT_TRUE(off.Err);
  EXPECT_EQ(off.Names, std::vector<std::string>{"Ethernet"});
  EXPECT_EQ(off.Err->message(), "exit status 1: Disable-NetAdapter : Access is denied.");
}

}  // namespace
}  // namespace veq::netguard
