// The watch on a stand-in machine with the models and real child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "base/winpath.h"
#include "config/state.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"
#include "evtlog/evtlog.h"
#include "netrec/netrec.h"
#include "platform/etw.h"
#include "paths/paths.h"
#include "platform/audit.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/registry.h"
#include "platform/signing.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "winsec/winsec.h"

namespace veq::defblind {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr const char* kChrome = "C:\\Program Files\\Google\\Chrome\\Application";
constexpr const char* kRTPKey = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection";

// Each test gets a fresh machine root and one Watcher whose callbacks write into this fixture.
// SetUp builds the Watcher but does not run it, so a test can first prepare files, registry
// values, `verify` or the clock, and then call Run.
class Watch : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // SeSecurityPrivilege is what Windows asks for before audit entries on an object may be read
    // or set, which EnsureAudit and the AuditRule checks depend on.
    ASSERT_TRUE(winsec::EnablePrivilege("SeSecurityPrivilege"));
    ASSERT_TRUE(platform::RegCreateKey("HKLM\\SOFTWARE\\Policies"));
    Start();
  }
  void TearDown() override {
    // The watch must end before the base class takes the machine root down, because its loops
    // still work on that machine and call back into this fixture.
    Stop();
    MachineRootFixture::TearDown();
  }
  void Start() {
    w = std::make_unique<Watcher>();
    // The watch calls these from its own threads while the test body polls, so both lists are
    // touched only under `mu`.
    w->OnFound = [this](const Found& f) {
      std::lock_guard lock(mu);
      found.push_back(f);
    };
    w->Logf = [this](std::string_view l) {
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    };
    w->Verify = [this](const std::string& p, std::stop_token st) {
      // Counted before the choice between `verify` and the cache, so a test's replacement check is
      // counted as well.
      calls[p]++;
      return verify ? verify(p, st) : cache.Verify(p);
    };
  }
  // A clock that a test moves on (the watch otherwise runs on the real one).
  void JumpingClock() {
    // The offset is read anew on each call, so a test can move time forward while the watch runs.
    // This has to be called before Run.
    w->Clock = [this] { return Now().Add(std::chrono::seconds(offset.load())); };
  }
  // Ends the watch and leaves the fixture ready for another Start and Run. TearDown calls it again
  // after a test's own Stop, which is harmless since resetting an empty pointer does nothing.
  void Stop() {
    stop.request_stop();
    w.reset();
    // A stop source cannot be taken back once a stop was requested. Without a new one, the next
    // Run would receive a token that is already stopped.
    stop = std::stop_source();
  }
  void Run() { w->Run(stop.get_token()); }
  bool Logged(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<Found> Founds() {
    std::lock_guard lock(mu);
    return found;
  }
  // A key the watch has not reported yet does not match, so waiting for an empty text waits until
  // that part has reported and has no problem to tell.
  bool StatusIs(const std::string& key, const std::string& text) {
    auto s = w->Status();
    return s.count(key) && s[key] == text;
  }
  // The 4657 events the registry model left, fed to the watch as the service does.
  void FeedRegistryWrites() {
    auto q = platform::EvtQuery("Security", "*[System[(EventID=4657)]]", platform::kEvtQueryChannelPath);
    ASSERT_TRUE(q);
    for (;;) {
      // The timeout is 0, so the loop reads what the log holds now and ends on the first empty
      // batch or error instead of waiting for more events.
      auto batch = platform::EvtNext(*q, 16, 0);
      if (!batch || batch->empty()) break;
      for (const auto& h : *batch) {
        std::u16string buf(1 << 16, u'\0');
        ASSERT_TRUE(platform::EvtRender(h, platform::kEvtRenderEventXml, buf));
        // The view is built from the bare pointer and so ends at the first NUL. The unused rest of
        // the 65536-unit buffer never reaches the parser.
        auto e = evtlog::Parse(utf::FromUtf16(std::u16string_view(buf.data())));
        ASSERT_TRUE(e);
        w->NoteRegistry(e->Time, e->Data);
      }
    }
  }

  // Guards `found` and `logs`.
  std::mutex mu;
  std::vector<Found> found;
  std::vector<std::string> logs;
  std::map<std::string, int> calls;  // Verify runs on the folder loop only
  // Replaces the cache's signature check when set. Tests assign it before Run, since the folder
  // loop reads it without a lock.
  std::function<provenance::Result(const std::string&, std::stop_token)> verify;
  provenance::VerifyCache cache;
  // Seconds added to the real time by JumpingClock; atomic because the test writes it while the
  // watch reads it.
  std::atomic<int> offset{0};
  std::stop_source stop;
  // Declared last and so destroyed first, before the lists, the mutex and the cache its callbacks
  // use.
  std::unique_ptr<Watcher> w;
};

TEST_F(Watch, ExclusionAddedByAChildIsFoundNamedAndUndone) {
  // The child's call reaches the watch as the service hears it: through the network record's
  // trace session, on a tap of its own.
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the network record's trace session needs root";
  netrec::Record rec;
  // A jthread, so an ASSERT that leaves the test early still requests the stop and joins while
  // `rec` exists.
  std::jthread session([&](std::stop_token st) {
    (void)netrec::Watch(st, rec, {},
                        {netrec::Tap{{platform::kWmiActivityProvider, 4, 0, {11}},
                                     [&](const etw::EventRecord& e) { w->NoteWMI(e.Time(), e.Data()); }}});
  });
  // The session has to be running before the child makes its call, or the call would go unrecorded
  // and the finding would have no writer.
  ASSERT_TRUE(WaitFor([&] { return rec.Status().Running; }, 20s));
  Run();
  // The child may act only once the Defender part has reported; a change made earlier could count
  // as already in place instead of as news.
  ASSERT_TRUE(WaitFor([&] { return StatusIs("defender", ""); }));
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_MP_CALLER, "Add", "ExclusionPath", "C:\\Tools"}));
  ASSERT_EQ(child.ReadLine(), "ok");
  ASSERT_TRUE(WaitFor([&] { return Founds().size() == 1; }));
  session.request_stop();
  session.join();
  auto f = Founds()[0];
  // The key holds the path in lower case, while the undo text below keeps the spelling the child
  // used.
  EXPECT_EQ(f.Change.Key, "exclusion paths c:\\tools");
  EXPECT_TRUE(f.Known);
  // Ties the finding to this very child, not just to some program that called the same method.
  EXPECT_EQ(f.Writer.PID, child.pid());
  EXPECT_EQ(f.Writer.Object, "MSFT_MpPreference::Add");
  ASSERT_TRUE(f.Undo);
  auto [text, err] = f.Undo();
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(text, "took the exclusion for C:\\Tools off Defender's list");
  EXPECT_TRUE(platform::DefenderPreferencesForTests()->ExclusionPath.empty());
}

TEST_F(Watch, PolicyWrittenByAChildIsFoundAndDeleted) {
  // Auditing has to be on before the child writes, because the 4657 events that name the writer
  // come from it.
  ASSERT_EQ(w->EnsureAudit(true).Problems, "");
  Run();
  ASSERT_TRUE(WaitFor([&] { return StatusIs("policies", ""); }));
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_REG_WRITER, kRTPKey, "DisableRealtimeMonitoring", "1"}));
  ASSERT_EQ(child.ReadLine(), "ok");
  // Nothing routes the Security log to the watch in this test, so the events are handed over once
  // the child has said it is done.
  FeedRegistryWrites();
  ASSERT_TRUE(WaitFor([&] { return Founds().size() == 1; }));
  auto f = Founds()[0];
  EXPECT_EQ(f.Change.Kind, "protection");
  EXPECT_TRUE(f.Change.Policy);
  EXPECT_TRUE(f.Known);
  EXPECT_EQ(f.Writer.PID, child.pid());
  auto [text, err] = f.Undo();
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(text, std::string("deleted the policy value it set (") + kRTPKey + "\\DisableRealtimeMonitoring)");
  EXPECT_FALSE(platform::RegGetValue(kRTPKey, "DisableRealtimeMonitoring"));
  // Three paths the delete must refuse: one outside the policies key, the policies key itself with
  // no value below it, and one whose hive is spelled in lower case.
  for (const char* p : {"HKLM\\SOFTWARE\\Other\\v", "HKLM\\SOFTWARE\\Policies", "hklm\\SOFTWARE\\Policies\\x\\v"})
    EXPECT_EQ(detail::deletePolicyValue(p).error().message(), fmt::format("not a policy value: {}", p));
}

// Three files, three outcomes: a.dll is signed by Google and stays unreported, b.dll is unsigned
// and is found, and c.dll can never be checked and is found after repeated tries.
TEST_F(Watch, ForeignProgramsInABrowserFolderAreJudgedAfterTheyQuietDown) {
  ASSERT_TRUE(platform::MkdirAll(kChrome));
  std::string signedDll = std::string(kChrome) + "\\a.dll", unsignedDll = std::string(kChrome) + "\\b.dll",
              busyDll = std::string(kChrome) + "\\c.dll";
  platform::SignerEntry google;
  google.Path = signedDll;
  google.Signer = "Google LLC";
  ASSERT_TRUE(platform::AddSigner(google));
  // Only c.dll gets the made-up answer, an unknown result with a reason; the other two go through
  // the real cache.
  verify = [&](const std::string& p, std::stop_token) {
    if (p != busyDll) return cache.Verify(p);
    provenance::Result r;
    r.Unknown = true;
    r.Unchecked = "busy";
    return r;
  };
  Run();
  ASSERT_TRUE(WaitFor([&] { return Logged("watching Chrome's install folder"); }));
  // A child writes all three, and then an updater writes elsewhere in the folder.
  auto host = [&](const std::string& p) { return Host(p); };
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c",
                           fmt::format("printf MZ > '{}'; printf MZ > '{}'; printf MZ > '{}'; echo ok", host(signedDll),
                                       host(unsignedDll), host(busyDll))}));
  ASSERT_EQ(child.ReadLine(), "ok");
  Time at = Now();
  // The writer records are fed by hand here, all with the same time, so the choice among them
  // cannot rest on time alone.
  for (const auto& p : {signedDll, unsignedDll, busyDll}) w->NoteFile(at, p, "C:\\sh.exe", child.pid(), 0x2);
  // This record names the folder, not a file in it, and comes last. It must not displace the child
  // as the writer of the files.
  w->NoteFile(at, kChrome, "C:\\updater.exe", 4242, 0x2);
  // The wait is long because a file is judged only after it has been quiet for a while, and c.dll
  // is tried several times over.
  ASSERT_TRUE(WaitFor([&] { return Founds().size() == 2; }, 30s));
  auto f = Founds();
  // The findings may arrive in either order; sorted by target, b.dll is at 0 and c.dll at 1.
  std::sort(f.begin(), f.end(), [](const Found& a, const Found& b) { return a.Change.Target < b.Change.Target; });
  EXPECT_EQ(f[0].Change.Key, str::ToLower("file " + unsignedDll));
  EXPECT_EQ(f[1].Change.Target, busyDll);
  // An unknown result is tried again, and the file is reported once the sixth check has also
  // brought no answer.
  EXPECT_EQ(calls[busyDll], 6);
  for (const auto& x : f) EXPECT_EQ(x.Writer.PID, child.pid()) << x.Change.Target;  // the nearest writer

  // Undo for a file moves it into the evidence folder instead of deleting it, so the text has to
  // say where it went.
  auto [text, err] = f[0].Undo();
  ASSERT_THAT(err, IsOk());
  EXPECT_FALSE(platform::Exists(unsignedDll));
  EXPECT_TRUE(text.starts_with("moved b.dll out of the browser's folder, to " +
                               winpath::Join({paths::EvidenceDir(), "moved"})))
      << text;
  EXPECT_TRUE(text.ends_with("-b.dll.removed")) << text;
}

// Changes lost to a full change buffer: the folder is read again whole, and a program installed
// before the watch began is no news; one written since is judged.
TEST_F(Watch, AfterLostChangesOnlyProgramsWrittenSinceTheWatchBeganAreJudged) {
  ASSERT_TRUE(platform::MkdirAll(kChrome));
  std::string installed = std::string(kChrome) + "\\installed.dll", written = std::string(kChrome) + "\\written.dll";
  ASSERT_TRUE(platform::WriteFile(installed, "MZ"));
  // Dated a day back, so that the file's write time lies clearly before the start of the watch.
  std::filesystem::last_write_time(Host(installed), std::filesystem::file_time_type::clock::now() - 24h);
  std::mutex vm;
  std::set<std::string> verified;
  // Records which files were checked. It runs on the watch's thread, hence the lock of its own.
  verify = [&](const std::string& p, std::stop_token) {
    std::lock_guard lock(vm);
    verified.insert(p);
    return cache.Verify(p);
  };
  Run();
  ASSERT_TRUE(WaitFor([&] { return Logged("watching Chrome's install folder"); }));
  ASSERT_TRUE(platform::WriteFile(written, "MZ"));
  // Written after the watch began, whatever the file system's coarse clock says.
  std::filesystem::last_write_time(Host(written), std::filesystem::file_time_type::clock::now());
  platform::LoseDirChangesForTests();
  ASSERT_TRUE(WaitFor([&] { return Founds().size() == 1; }, 30s));
  EXPECT_EQ(Founds()[0].Change.Target, written);
  // The watch is still running here and may be adding to the set.
  std::lock_guard lock(vm);
  EXPECT_FALSE(verified.count(installed)) << "a program already there was judged as new";
}

// The writer as the service hears it: the folder entry makes the Security log record the child's
// write, here in a folder made after the entry was put on the browser's tree.
TEST_F(Watch, TheSecurityLogNamesTheWriterOfAFileInABrowsersTree) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the Security log's object-access source needs root";
  // Windows writes object-access events only when the subcategory's policy is on and the object
  // carries an audit entry; this is the first half, and EnsureAudit below adds the second.
  ASSERT_TRUE(platform::AuditSetSystemPolicy(winsec::kFileSystemSubcategory, platform::kPolicyAuditEventSuccess));
  // The browser folder must exist before EnsureAudit, which puts its entry on the folders it
  // finds.
  ASSERT_TRUE(platform::MkdirAll(kChrome));
  ASSERT_EQ(w->EnsureAudit(true).Problems, "");
  auto sub = evtlog::Subscription::Subscribe("Security", "*[System[EventID=4663]]", "");
  ASSERT_THAT(sub, IsOk());
  // Plays the service's part: each 4663 event is parsed, read as an object access and passed to
  // NoteFile. Events that do not parse are skipped.
  std::jthread routing([&](std::stop_token st) {
    (void)(*sub)->Run(st, [&](const std::string& xml) {
      auto e = evtlog::Parse(xml);
      if (!e) return;
      if (auto a = evtlog::AsObjectAccess(*e)) w->NoteFile(a->Time, a->ObjectName, a->ProcessName, a->ProcessID, a->AccessMask);
    });
  });
  Run();
  ASSERT_TRUE(WaitFor([&] { return Logged("watching Chrome's install folder"); }, 60s));
  const std::string version = std::string(kChrome) + "\\120.0.1", dll = version + "\\evil.dll";
  ASSERT_TRUE(platform::MkdirAll(version));
  platform::DrainObjectAccessSourceForTests();
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", fmt::format("printf MZ > '{}'; echo ok", Host(dll))}));
  ASSERT_EQ(child.ReadLine(), "ok");
  platform::DrainObjectAccessSourceForTests();
  ASSERT_TRUE(WaitFor([&] { return Founds().size() == 1; }, 60s));
  routing.request_stop();
  routing.join();
  auto f = Founds()[0];
  EXPECT_EQ(f.Change.Target, dll);
  EXPECT_EQ(f.Writer.PID, child.pid());
}

// A signature check under way is handed the watch's stop, and ends with it.
TEST_F(Watch, ASignatureCheckUnderWayEndsOnTheWatchsStop) {
  ASSERT_TRUE(platform::MkdirAll(kChrome));
  std::atomic<bool> entered{false}, stopped{false};
  verify = [&](const std::string&, std::stop_token st) {
    entered = true;
    // The mutex and condition variable are local and never notified. They serve only to sleep in a
    // way that a stop token can interrupt.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    (void)cv.wait_for(l, st, 20s, [] { return false; });  // nothing to wait for: the stop or 20 s; `stopped` tells which
    stopped = st.stop_requested();
    return provenance::Result{};
  };
  Run();
  ASSERT_TRUE(WaitFor([&] { return Logged("watching Chrome's install folder"); }, 60s));
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", fmt::format("printf MZ > '{}'; echo ok", Host(std::string(kChrome) + "\\held.dll"))}));
  ASSERT_EQ(child.ReadLine(), "ok");
  // Without this wait the stop could come before the check begins, and the test would prove
  // nothing about a check under way.
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }, 60s));
  Stop();
  EXPECT_TRUE(stopped) << "the check went on after the watch stopped";
}

// The policy loop waits for a change with no wake of its own; the watch's stop still ends it at
// once (the service's stop waits for the watch).
TEST_F(Watch, AStopEndsThePolicyWaitAtRest) {
  Run();
  ASSERT_TRUE(WaitFor([&] { return StatusIs("policies", ""); }));
  std::atomic<bool> stopped{false};
  // Stop runs on a second thread because it would block this one if the policy wait did not end,
  // and the time limit below could then never be tested.
  std::jthread stopper([&] {
    Stop();
    stopped = true;
  });
  const bool ended = WaitFor([&] { return stopped.load(); }, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the stop did not end the policy watch's wait";
  // A watch the stop did not end is woken by a change, so that the test ends red rather than hung
  // (a wake that fails leaves it to the test's time limit: red all the same).
  if (!ended) (void)platform::RegSetValue("HKLM\\SOFTWARE\\Policies\\Wake", platform::RegValue::Dword("Wake", 1));
}

TEST_F(Watch, ABrowserInstalledLaterIsWatchedAtTheNextLook) {
  JumpingClock();
  Run();
  // The first look at the folders must be over before Chrome's folder is made, or that look would
  // find it and the later one would go untested.
  ASSERT_TRUE(WaitFor([&] { return StatusIs("folders", ""); }));
  ASSERT_TRUE(platform::MkdirAll(kChrome));
  // Moves the watch's clock just over five minutes on, which makes the next look due without
  // waiting for it.
  offset = 301;
  ASSERT_TRUE(WaitFor([&] { return Logged("watching Chrome's install folder"); }));
}

TEST_F(Watch, TamperingAlreadyThereIsLoggedAndTamperingWhileStoppedReported) {
  constexpr const char* kChromeABE = "HKLM\\SOFTWARE\\Policies\\Google\\Chrome";
  constexpr const char* kEdgeABE = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge";
  // Set before the first Run, so it is logged as already in place and not reported as a finding.
  ASSERT_TRUE(platform::RegSetValue(kChromeABE, platform::RegValue::Dword("ApplicationBoundEncryptionEnabled", 0)));
  Run();
  ASSERT_TRUE(WaitFor([&] { return Logged("already in place when the watch began: switched off Chrome's"); }));
  Stop();
  // Written while no Watcher exists. The next one can tell it is new only by comparing with what
  // the first left behind.
  ASSERT_TRUE(platform::RegSetValue(kEdgeABE, platform::RegValue::Dword("ApplicationBoundEncryptionEnabled", 0)));
  Start();
  Run();
  ASSERT_TRUE(WaitFor([&] { return Founds().size() == 1; }));
  // Stop and Start do not clear `found`, so Edge in first place also shows that Chrome's older
  // setting was not reported by either watch.
  EXPECT_EQ(Founds()[0].Change.Browser, "Edge");
  EXPECT_TRUE(Founds()[0].Change.Strong());
}

TEST_F(Watch, EnsureAuditAndRemoveRoundTrip) {
  ASSERT_TRUE(platform::MkdirAll(kChrome));
  // Starts from failure auditing alone, to show that EnsureAudit adds success to it and that
  // Remove brings back exactly this value.
  ASSERT_TRUE(winsec::SetSubcategoryAudit(winsec::kAuditFailure, winsec::kRegistrySubcategory));
  auto [problems, on] = w->EnsureAudit(false);
  EXPECT_EQ(problems, "");
  EXPECT_TRUE(on);
  EXPECT_EQ(*winsec::SubcategoryAudit(winsec::kRegistrySubcategory), winsec::kAuditFailure | winsec::kAuditSuccess);
  winsec::AuditRule folderRule{winsec::kSeFileObject, 6, 3}, keyRule{winsec::kSeRegistryKey, 6, 2};
  EXPECT_TRUE(*folderRule.Has(kChrome));
  // Windows' security functions name the local machine hive MACHINE, not HKLM.
  EXPECT_TRUE(*keyRule.Has("MACHINE\\SOFTWARE\\Policies"));
  // The setting found beforehand is kept in the saved state, which is where Remove can learn what
  // to restore.
  EXPECT_EQ(config::LoadState()->RegistryAuditOriginal, winsec::kAuditFailure);
  EXPECT_FALSE(w->EnsureAudit(false).TurnedBackOn);  // all in place: nothing turned back on

  // No watch has run in this test, so the file is put there by hand to give Remove one to delete.
  ASSERT_TRUE(platform::WriteFile(winpath::Join({paths::DataDir(), "defender-watch.json"}), "{}"));
  auto [text, err] = w->Remove();
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(text, "the policies key and 1 browser folder(s)");
  EXPECT_EQ(*winsec::SubcategoryAudit(winsec::kRegistrySubcategory), winsec::kAuditFailure);
  EXPECT_FALSE(*folderRule.Has(kChrome));
  EXPECT_FALSE(*keyRule.Has("MACHINE\\SOFTWARE\\Policies"));
  EXPECT_FALSE(platform::Exists(winpath::Join({paths::DataDir(), "defender-watch.json"})));
}

}  // namespace
}  // namespace veq::defblind
