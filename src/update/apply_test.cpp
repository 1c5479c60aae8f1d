/*
 * Runs Download, Apply and Cleanup against a test release site and a test machine root, with
 * program copies and service control replaced by hooks that log their calls. The tests judge error
 * texts, file contents and the order of entries in calls_. Failures are injected by changing what
 * the site serves, by altering downloaded files, or through fixture fields that the hooks consult.
 * The table tests run their cases in one fixture, so each round clears the folder, the site and
 * the injected failures before it arranges its own.
 */
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "update/internal.h"
#include "update/testing/release_site.h"

namespace veq::update {
namespace {

using namespace update::testing;
using ::veq::testing::IsOk;

const std::string kDir = "C:\\veq\\updates";
const std::string kCLI = "C:\\veq\\veq.exe";
const std::string kSvc = "C:\\veq\\tevsvc.exe";
const std::string kPools = "C:\\veq\\pools.txt";
const std::string kRollback = kDir + "\\rollback.exe";
const std::string kApp = "C:\\veq\\rod-uda.exe";

// A failed read gives "<absent>", so a missing file can be compared like contents. The app table
// uses that text as an expected value.
std::string Read(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? *text : "<absent>";
}

// With no backslash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string comes
// back.
std::string Leaf(std::string_view path) { return std::string(path.substr(path.find_last_of('\\') + 1)); }

// A test starts with "old program" as both the command and the service, "old pools" as the list,
// and no updates folder. Because SetUp leaves kDir out, its absence after a refused Download shows
// that nothing was written there.
class Install : public ::veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    WriteSettings(root(), keys_);
    site_ = std::make_unique<Site>();
    ASSERT_TRUE(site_->ok()) << site_->server().error();
    // Operations() lasts as long as the process while the hooks capture this fixture, so SetUp has
    // to assign them anew for each test.
    auto& ops = Operations();
    ops.UpdatesDir = [] { return kDir; };
    ops.InstalledCLI = [] { return kCLI; };
    ops.InstalledService = [] { return kSvc; };
    ops.PoolsFile = [] { return kPools; };
    ops.CopyFile = [this](std::string_view from, std::string_view to) -> Status {
      // Logged before the failure check, so a copy that is made to fail appears in calls_ too.
      calls_.push_back("copy " + Leaf(from) + " " + Leaf(to));
      if (failCopy_ && failCopy_(from, to)) return Fail("disk full");
      return platform::CopyFile(from, to);
    };
    ops.InstalledApp = [] { return kApp; };
    ops.AppWanted = [this] { return appWanted_; };
    ops.InstallAppFile = [this](std::string_view file) -> Status {
      calls_.push_back("install app " + Leaf(file));
      if (!appErr_.empty()) return Fail(appErr_);
      // Copies directly and not through ops.CopyFile, so an app install shows up as one "install
      // app" entry without an extra copy.
      return platform::CopyFile(file, kApp);
    };
    ops.StopService = [this]() -> Status {
      calls_.push_back("stop");
      if (!stopErr_.empty()) return Fail(stopErr_);
      return {};
    };
    ops.StartService = [this]() -> Status {
      calls_.push_back("start");
      // Each start takes one entry from the front. An empty entry or an exhausted queue means
      // success: {"timed out"} fails the new version's start and lets the one after the rollback
      // work.
      if (startErrs_.empty()) return {};
      std::string e = startErrs_.front();
      startErrs_.pop_front();
      if (e.empty()) return {};
      return Fail(e);
    };
    ASSERT_TRUE(platform::MkdirAll("C:\\veq"));
    ASSERT_TRUE(platform::WriteFile(kCLI, "old program"));
    ASSERT_TRUE(platform::WriteFile(kSvc, "old program"));
    ASSERT_TRUE(platform::WriteFile(kPools, "old pools"));
  }
  void TearDown() override {
    site_.reset();
    MachineRootFixture::TearDown();
  }
  Context Ctx() { return Context::WithTimeout(std::chrono::seconds(60)); }

  // Publishes the release on the stable channel and downloads it as v1.0.0 would.
  Result<std::string> Fetch(const std::string& tag, const std::map<std::string, std::string>& files,
                            std::string running = "v1.0.0", const Progress& progress = {}) {
    site_->Publish("stable", tag, files, keys_.Trusted[0]);
    auto rel = Find(Ctx(), "stable");
    if (!rel) return Fail(rel.error());
    return Download(Ctx(), *rel, kDir, "stable", running, progress);
  }
  std::string Program(const std::string& tag) { return "program " + tag; }
  std::map<std::string, std::string> Files(const std::string& tag, bool pools = true) {
    std::map<std::string, std::string> f{{AssetName(tag), Program(tag)}};
    if (pools) f["miner-pools.txt"] = "pool.example\n";
    return f;
  }

  Keys keys_;
  std::unique_ptr<Site> site_;
  std::vector<std::string> calls_;
  // Returns true for a copy that should fail; while unset, copies go through.
  std::function<bool(std::string_view from, std::string_view to)> failCopy_;
  std::string stopErr_;
  std::deque<std::string> startErrs_;
  bool appWanted_ = true;
  std::string appErr_;
};

TEST_F(Install, DownloadWritesOnlyVerifiedFiles) {
  std::uint64_t seen = 0;
  auto path = Fetch("v1.1.0", Files("v1.1.0"), "v1.0.0", [&](std::uint64_t n) { seen = n; });
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, kDir + "\\veq-v1.1.0.exe");
  EXPECT_EQ(Read(*path), Program("v1.1.0"));
  // seen keeps the last value reported, 14 for "program v1.1.0". The pool list is 13 bytes long,
  // so passing progress to its fetch as well would show up here.
  EXPECT_EQ(seen, Program("v1.1.0").size());
  EXPECT_EQ(Read(PoolsBeside(*path)), "pool.example\n");
  EXPECT_NE(Read(SumsBeside(*path)).find(AssetName("v1.1.0")), std::string::npos);
  EXPECT_TRUE(platform::Exists(SigBeside(*path)));

  // The same tag again, now without a pool list: the stale one goes, the rest is replaced.
  site_.reset();
  site_ = std::make_unique<Site>();
  path = Fetch("v1.1.0", Files("v1.1.0", false));
  ASSERT_THAT(path, IsOk());
  EXPECT_FALSE(platform::Exists(PoolsBeside(*path)));
  EXPECT_FALSE(platform::Exists(*path + ".part"));
}

TEST_F(Install, DownloadRefusalsWriteNothing) {
  // A program whose bytes differ from its signed digest.
  site_->Publish("stable", "v1.1.0", Files("v1.1.0"), keys_.Trusted[0]);
  // Serve swaps the bytes after publishing, so the signed list still holds the digest of "program
  // v1.1.0".
  site_->Serve("/releases/v1.1.0/" + AssetName("v1.1.0"), "program v1.1.1");
  auto rel = Find(Ctx(), "stable");
  ASSERT_TRUE(rel);
  auto got = Download(Ctx(), *rel, kDir, "stable", "v1.0.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), AssetName("v1.1.0") + ": checksum mismatch, not installing");
  EXPECT_FALSE(platform::Exists(kDir));

  // A pool list that does not match fails the whole download.
  site_->Serve("/releases/v1.1.0/" + AssetName("v1.1.0"), Program("v1.1.0"));
  // The right program is served again, so the pool list is the sole mismatch. It is fetched after
  // the program has been accepted, and still nothing may be written.
  site_->Serve("/releases/v1.1.0/miner-pools.txt", "evil.example\n");
  got = Download(Ctx(), *rel, kDir, "stable", "v1.0.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "miner-pools.txt: checksum mismatch, not installing");
  EXPECT_FALSE(platform::Exists(kDir));

  // Refusals settled by version and channel alone. The beta row uses a Release that was not
  // published: Allowed turns it down before the signed list is fetched.
  struct Refusal {
    std::string running;
    std::string channel;
    Release rel;
    std::string err;
  } refusals[] = {
      {"v1.1.0", "stable", *rel, "refusing v1.1.0: it is not newer than the running v1.1.0"},
      {"v1.2.0", "stable", *rel, "refusing v1.1.0: it is not newer than the running v1.2.0"},
      {"dev", "stable", *rel, "refusing v1.1.0: it is not newer than the running dev"},
      {"v1.0.0", "stable", Release{"v1.1.0-beta.1", {}, {}, {}}, "refusing v1.1.0-beta.1: a beta, and this PC is on the stable channel"},
  };
  for (const auto& r : refusals) {
    got = Download(Ctx(), r.rel, kDir, r.channel, r.running);
    ASSERT_FALSE(got) << r.err;
    EXPECT_EQ(got.error().message(), r.err);
  }
  // The program must be listed.
  site_->PublishFiles("v1.3.0", {{"other.exe", "x"}}, keys_.Trusted[1]);
  // The list is signed with the second trusted key, so getting as far as the missing asset shows
  // that this key is accepted too.
  got = Download(Ctx(), Release{"v1.3.0", {}, {}, {}}, kDir, "stable", "v1.0.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "release v1.3.0 has no " + AssetName("v1.3.0"));
  EXPECT_FALSE(platform::Exists(kDir));
}

TEST_F(Install, ApplySwapsAndKeepsABackup) {
  auto path = Fetch("v1.1.0", Files("v1.1.0"));
  ASSERT_THAT(path, IsOk());
  ASSERT_TRUE(platform::WriteFile(kRollback, "stale backup"));
  std::vector<std::string> logged;
  auto st = Apply(*path, "v1.0.0", [&](std::string_view l) { logged.emplace_back(l); });
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(Read(kCLI), Program("v1.1.0"));
  EXPECT_EQ(Read(kSvc), Program("v1.1.0"));
  EXPECT_EQ(Read(kRollback), "old program");
  EXPECT_EQ(Read(kPools), "pool.example\n");
  // The order matters: the backup is taken before the stop, so a failed backup costs no downtime,
  // and the pool list is in place before the start.
  EXPECT_EQ(calls_, (std::vector<std::string>{"copy tevsvc.exe rollback.exe", "stop", "copy veq-v1.1.0.exe veq.exe",
                                              "copy veq-v1.1.0.exe tevsvc.exe", "copy veq-v1.1.0.pools.txt pools.txt",
                                              "start"}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(Install, ApplyTable) {
  // arrange may rewrite file and installed, which are then passed to Apply. err is compared as a
  // prefix, which leaves room for the system's own text after "read its signature". installedAfter
  // is checked on the command. An empty calls list means that Apply refused before it made a
  // backup or stopped the service.
  struct Case {
    std::string name;
    std::function<void(std::string& file, std::string& installed)> arrange;
    std::string err;  // "" for success
    std::string installedAfter;
    std::vector<std::string> calls;
  } cases[] = {
      {"outside the folder",
       [&](std::string& file, std::string&) {
         // An exact copy of the good program, so its place is what gets it refused. The folder
         // check runs before Reverify, which is why the companions missing beside the copy don't
         // change the message.
         file = "C:\\Users\\alex\\Desktop\\veq-v1.1.0.exe";
         ASSERT_TRUE(platform::MkdirAll("C:\\Users\\alex\\Desktop"));
         ASSERT_TRUE(platform::CopyFile(kDir + "\\veq-v1.1.0.exe", file));
       },
       "refusing to install C:\\Users\\alex\\Desktop\\veq-v1.1.0.exe: updates must come from C:\\veq\\updates",
       "old program", {}},
      {"flipped byte",
       [&](std::string& file, std::string&) { ASSERT_TRUE(platform::WriteFile(file, "program v1.1.1")); },
       "refusing to install C:\\veq\\updates\\veq-v1.1.0.exe: " + AssetName("v1.1.0") +
           ": checksum mismatch, not installing",
       "old program", {}},
      {"signature by an unknown key",
       [&](std::string& file, std::string&) {
         // The new signature is made over the unchanged list, so just the key is wrong.
         ASSERT_TRUE(platform::WriteFile(SigBeside(file), SigText(Read(SumsBeside(file)), keys_.Unknown)));
       },
       "refusing to install C:\\veq\\updates\\veq-v1.1.0.exe: release signature is INVALID: not installing",
       "old program", {}},
      {"no signature",
       [&](std::string& file, std::string&) { ASSERT_TRUE(platform::RemoveFile(SigBeside(file))); },
       "refusing to install C:\\veq\\updates\\veq-v1.1.0.exe: read its signature", "old program", {}},
      {"not newer than installed", [&](std::string&, std::string& installed) { installed = "v1.1.0"; },
       "refusing to install C:\\veq\\updates\\veq-v1.1.0.exe: v1.1.0 is not newer than the installed v1.1.0",
       "old program", {}},
      {"stop fails", [&](std::string&, std::string&) { stopErr_ = "access denied"; },
       "stop the service: access denied", "old program", {"copy tevsvc.exe rollback.exe", "stop"}},
      {"copy fails, restored",
       [&](std::string&, std::string&) {
         // The command already holds the new program when this fails. Testing the source too lets
         // the copy from rollback.exe to the same target through, so the restore succeeds and the
         // copy error comes back without an addition.
         failCopy_ = [](std::string_view from, std::string_view to) {
           return Leaf(from) == "veq-v1.1.0.exe" && Leaf(to) == "tevsvc.exe";
         };
       },
       "C:\\veq\\tevsvc.exe: disk full", "old program",
       {"copy tevsvc.exe rollback.exe", "stop", "copy veq-v1.1.0.exe veq.exe", "copy veq-v1.1.0.exe tevsvc.exe",
        "copy rollback.exe veq.exe", "copy rollback.exe tevsvc.exe", "start"}},
      {"copy fails, restore fails",
       [&](std::string&, std::string&) {
         // Matches on the target alone, so the restore fails at the service program as well.
         // CopyOverPrograms does the command first, so that one is already back: hence "old
         // program" along with a message that the restore failed.
         failCopy_ = [](std::string_view, std::string_view to) { return Leaf(to) == "tevsvc.exe"; };
       },
       "C:\\veq\\tevsvc.exe: disk full; the previous version could not be restored", "old program",
       {"copy tevsvc.exe rollback.exe", "stop", "copy veq-v1.1.0.exe veq.exe", "copy veq-v1.1.0.exe tevsvc.exe",
        "copy rollback.exe veq.exe", "copy rollback.exe tevsvc.exe", "start"}},
      {"new version does not start",
       [&](std::string&, std::string&) { startErrs_ = {"timed out"}; },
       "the new version failed to start, so the previous one was restored: timed out", "old program",
       {"copy tevsvc.exe rollback.exe", "stop", "copy veq-v1.1.0.exe veq.exe", "copy veq-v1.1.0.exe tevsvc.exe",
        "copy veq-v1.1.0.pools.txt pools.txt", "start", "copy rollback.exe veq.exe", "copy rollback.exe tevsvc.exe",
        "start"}},
      {"neither starts",
       [&](std::string&, std::string&) { startErrs_ = {"timed out", "still broken"}; },
       "the new version failed to start, and the previous version could not be restored: timed out", "old program",
       {"copy tevsvc.exe rollback.exe", "stop", "copy veq-v1.1.0.exe veq.exe", "copy veq-v1.1.0.exe tevsvc.exe",
        "copy veq-v1.1.0.pools.txt pools.txt", "start", "copy rollback.exe veq.exe", "copy rollback.exe tevsvc.exe",
        "start"}},
      {"no service before, a stale backup",
       [&](std::string&, std::string&) {
         // With no service there is nothing to back up, and the planted backup must be deleted,
         // not used. The one queued error lets the second start succeed, yet the result is "could
         // not be restored", because the command still holds v1.1.0.
         ASSERT_TRUE(platform::RemoveFile(kSvc));
         ASSERT_TRUE(platform::WriteFile(kRollback, "stale backup"));
         startErrs_ = {"timed out"};
       },
       "the new version failed to start, and the previous version could not be restored: timed out",
       "program v1.1.0",
       {"stop", "copy veq-v1.1.0.exe veq.exe", "copy veq-v1.1.0.exe tevsvc.exe", "copy veq-v1.1.0.pools.txt pools.txt",
        "start", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(kDir);
    ASSERT_TRUE(platform::WriteFile(kCLI, "old program"));
    ASSERT_TRUE(platform::WriteFile(kSvc, "old program"));
    (void)platform::RemoveFile(kRollback);
    site_.reset();
    site_ = std::make_unique<Site>();
    auto path = Fetch("v1.1.0", Files("v1.1.0"));
    ASSERT_THAT(path, IsOk());
    std::string file = *path, installed = "v1.0.0";
    // Cleared after the download and before arrange: calls_ then holds Apply's work alone, and
    // failures of the previous case are gone while those arrange sets survive.
    calls_.clear();
    failCopy_ = nullptr;
    stopErr_.clear();
    startErrs_.clear();
    c.arrange(file, installed);
    auto st = Apply(file, installed);
    if (c.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
    EXPECT_EQ(Read(kCLI), c.installedAfter);
    EXPECT_EQ(calls_, c.calls);
    // A stale backup never survives an apply that got past the checks.
    if (!c.calls.empty()) {
      // Read gives "<absent>" when no backup was made, which passes as well. Refused cases are
      // left out because they return before the old backup is deleted.
      EXPECT_NE(Read(kRollback), "stale backup");
    }
  }
}

// A release with the app: fetched only while it is wanted, checked again, installed after the
// programs, and on a failed start put back (or moved aside when the update brought the first one).
TEST_F(Install, TheAppTravelsWithTheUpdate) {
  const std::string appName = AppAssetName("v1.1.0");
  auto files = Files("v1.1.0");
  files[appName] = "app v1.1.0";
  // The steps from the stop to the first start, shared by the cases that get that far. Backups are
  // put in front and a rollback behind.
  const std::vector<std::string> swap = {"stop", "copy veq-v1.1.0.exe veq.exe", "copy veq-v1.1.0.exe tevsvc.exe",
                                         "copy veq-v1.1.0.pools.txt pools.txt", "install app veq-v1.1.0.app.exe",
                                         "start"};
  // head is taken by value, so the shared lists stay unchanged and the calls can be nested.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::string> rollback = {"copy rollback.exe veq.exe", "copy rollback.exe tevsvc.exe"};
  // An empty logged is not checked. With an empty appBefore there is no app to save, so the
  // expected calls have no copy to rollback-app.exe, and a rollback has none from it.
  struct Case {
    std::string name;
    std::string appBefore;  // "" for none
    std::function<void(const std::string& file)> arrange;
    std::string err;
    std::string logged;
    std::string appAfter;  // "<absent>" for none
    std::vector<std::string> calls;
  } cases[] = {
      {"first app", "", nullptr, "", "", "app v1.1.0", with({"copy tevsvc.exe rollback.exe"}, swap)},
      {"app replaced", "app v1.0.0", nullptr, "", "", "app v1.1.0",
       with({"copy tevsvc.exe rollback.exe", "copy rod-uda.exe rollback-app.exe"}, swap)},
      {"install fails, the update stands", "", [&](const std::string&) { appErr_ = "in use"; }, "",
       "update: the VEQ app wasn't installed: in use", "<absent>", with({"copy tevsvc.exe rollback.exe"}, swap)},
      {"no start: the previous app back", "app v1.0.0", [&](const std::string&) { startErrs_ = {"timed out"}; },
       "the new version failed to start, so the previous one was restored", "", "app v1.0.0",
       with(with({"copy tevsvc.exe rollback.exe", "copy rod-uda.exe rollback-app.exe"}, swap),
            with(rollback, {"copy rollback-app.exe rod-uda.exe", "start"}))},
      {"no start: the first app moved away", "", [&](const std::string&) { startErrs_ = {"timed out"}; },
       "the new version failed to start, so the previous one was restored", "", "<absent>",
       with(with({"copy tevsvc.exe rollback.exe"}, swap), with(rollback, {"start"}))},
      {"app not as signed", "app v1.0.0",
       [&](const std::string& file) { ASSERT_TRUE(platform::WriteFile(AppBeside(file), "app v1.1.1")); },
       "refusing to install C:\\veq\\updates\\veq-v1.1.0.exe: " + appName + ": checksum mismatch, not installing", "",
       "app v1.0.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(kDir);
    (void)platform::RemoveFile(kApp);
    if (!c.appBefore.empty()) {
      ASSERT_TRUE(platform::WriteFile(kApp, c.appBefore));
    }
    site_.reset();
    site_ = std::make_unique<Site>();
    appErr_.clear();
    startErrs_.clear();
    auto path = Fetch("v1.1.0", files);
    ASSERT_THAT(path, IsOk());
    ASSERT_EQ(Read(AppBeside(*path)), "app v1.1.0");
    calls_.clear();
    if (c.arrange) c.arrange(*path);
    std::vector<std::string> logged;
    auto st = Apply(*path, "v1.0.0", [&](std::string_view l) { logged.emplace_back(l); });
    if (c.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
    if (!c.logged.empty()) {
      EXPECT_NE(std::find(logged.begin(), logged.end(), c.logged), logged.end());
    }
    EXPECT_EQ(Read(kApp), c.appAfter);
    EXPECT_EQ(calls_, c.calls);
    // Looks for an app renamed next to its former place, which the check of kApp can't see.
    auto left = platform::ReadDir("C:\\veq");
    ASSERT_TRUE(left);
    for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("rod-uda.exe.old-")) << e.name;
  }

  // Switched off: the download takes no app, even a damaged one.
  appWanted_ = false;
  (void)platform::RemoveAll(kDir);
  site_.reset();
  site_ = std::make_unique<Site>();
  site_->Publish("stable", "v1.1.0", files, keys_.Trusted[0]);
  // The altered app would fail its checksum if it were fetched, so a successful download shows
  // that AppWanted is asked first.
  site_->Serve("/releases/v1.1.0/" + appName, "app v1.1.1");
  auto rel = Find(Ctx(), "stable");
  ASSERT_TRUE(rel);
  auto path = Download(Ctx(), *rel, kDir, "stable", "v1.0.0");
  ASSERT_THAT(path, IsOk());
  EXPECT_FALSE(platform::Exists(AppBeside(*path)));
  // Wanted, a damaged app fails the whole download.
  appWanted_ = true;
  (void)platform::RemoveAll(kDir);
  // Site and release are the same as above, so appWanted_ makes the difference. The app is fetched
  // last, and its failure must still leave no folder behind.
  path = Download(Ctx(), *rel, kDir, "stable", "v1.0.0");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), appName + ": checksum mismatch, not installing");
  EXPECT_FALSE(platform::Exists(kDir));
}

TEST_F(Install, CleanupKeepsTheDownloadAndTheBackups) {
  ASSERT_TRUE(platform::MkdirAll(kDir));
  const std::vector<std::string> all = {"veq-v1.0.0.exe", "veq-v1.0.0.exe.part", "veq-v1.0.0.pools.txt",
                                        "veq-v1.0.0.sums.txt", "veq-v1.0.0.app.exe", "veq-v1.1.0.exe",
                                        "veq-v1.1.0.pools.txt", "veq-v1.1.0.app.exe", "veq-v1.1.0.sums.txt",
                                        "veq-v1.1.0.sums.txt.sig", "rollback.exe", "rollback-app.exe", "notes.txt"};
  for (const auto& n : all) ASSERT_TRUE(platform::WriteFile(kDir + "\\" + n, n));
  auto left = [&] {
    std::vector<std::string> names;
    auto entries = platform::ReadDir(kDir);
    if (!entries) return names;
    for (const auto& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  };
  // The upper-case "VEQ" checks that the kept program and the companions derived from its path are
  // matched without regard to case.
  Cleanup(kDir + "\\VEQ-v1.1.0.exe");
  EXPECT_EQ(left(), (std::vector<std::string>{"notes.txt", "rollback-app.exe", "rollback.exe", "veq-v1.1.0.app.exe",
                                              "veq-v1.1.0.exe", "veq-v1.1.0.pools.txt", "veq-v1.1.0.sums.txt",
                                              "veq-v1.1.0.sums.txt.sig"}));
  // With nothing kept, the remaining "veq-" files go too. The backups and notes.txt stay because
  // they lack that prefix.
  Cleanup("");
  EXPECT_EQ(left(), (std::vector<std::string>{"notes.txt", "rollback-app.exe", "rollback.exe"}));
}

}  // namespace
}  // namespace veq::update
