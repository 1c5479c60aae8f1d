/*
 * Drives FileChecks, the Flights through which callers share a look, and judgeDLLs with replaced
 * looks, clocks and pools, so that slowness, refusal and change happen on demand. Most tests take
 * the looks of a Fake, override some of them and hand the set to a FileChecks; a Hold keeps a look
 * blocked until the test opens it. A look can outlive the call that asked for it, so a test that
 * gives up on one opens the Hold and waits for the look to finish before its Fake goes out of
 * scope. The on-disk tests use real files under a machine root instead.
 */
#include "service/filesafety.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <stop_token>
#include <thread>

#include "base/scope.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// A look that waits until the test lets it go.
class Hold {
 public:
  void Wait() {
    // Once opened, a Hold stays open: a look that arrives after Open() finds the flag set and
    // passes without waiting.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // All are woken, since several looks can be blocked on one Hold.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The file's identity and change time are fixed, so two stamps differ only in size and journal
// number. A usn of 0 plays a file that has no change journal.
safefile::Stamp stamp(std::int64_t size, std::int64_t usn = 7) { return {"0000000100000000000000aa", size, 99, usn}; }

// Fake looks: a fixed stamp, and a signature look that counts its calls.
struct Fake {
  // Atomic, because looks run on other threads while the test polls the count.
  std::atomic<int> looks{0};
  std::atomic<int> finished{0};  // looks past their last use of this record
  safefile::Stamp st = stamp(100);
  std::function<void()> before;  // runs inside each signature look
  // The returned functions point back at this Fake, so it must outlive every look started through
  // them. Sets taken from the same Fake share its counters, stamp and hook.
  FileLooks Looks() {
    FileLooks l;
    l.Stat = [this](std::string_view) { return safefile::StatResult{st, ""}; };
    l.Look = [this](std::string_view, const safefile::Options&) {
      // Counted before the hook runs, so a test can see that a look is under way while a Hold
      // still blocks it.
      ++looks;
      if (before) before();
      safefile::Facts f;
      // The facts repeat the stamp the stat gives, so by default the file looks unchanged between
      // the two.
      f.ID = st.ID;
      f.Size = st.Size;
      f.Changed = st.Changed;
      f.USN = st.USN;
      f.SHA256 = std::string(64, 'a');
      provenance::Result r;
      r.Signed = r.Valid = true;
      r.Signer = "Maker";
      f.Signature = r;
      ++finished;
      return f;
    };
    return l;
  }
};

TEST(SingleFlight, ConcurrentQuestionsShareOneLook) {
  Fake fake;
  Hold hold;
  ScopeExit letGo([&] { hold.Open(); });
  fake.before = [&] { hold.Wait(); };
  FileChecks checks(fake.Looks());
  std::string a, b;
  std::jthread t1([&] { a = checks.hashFile("C:\\x.exe"); });
  ASSERT_TRUE(WaitFor([&] { return fake.looks == 1; }));
  std::jthread t2([&] { b = checks.hashFile("C:\\X.EXE"); });
  // A flight is named by the question, the file's stamp and the path in lower case, which is why
  // C:\x.exe and C:\X.EXE meet on the same one.
  const std::string key = "hash|" + fake.st.Ident() + "|c:\\x.exe";
  // Both callers must be on the flight before the hold opens. Otherwise the second could arrive
  // after the look ended, and the test would not show two callers sharing it.
  ASSERT_TRUE(WaitFor([&] { return checks.flights().waitingOn(key) == 2; }));
  hold.Open();
  t1.join();
  t2.join();
  EXPECT_EQ(fake.looks, 1);
  EXPECT_EQ(a, std::string(64, 'a'));
  EXPECT_EQ(a, b);
}

TEST(SingleFlight, LookThatNeverReturnsIsSlow) {
  Fake fake;
  Hold hold;
  ScopeExit letGo([&] { hold.Open(); });
  fake.before = [&] { hold.Wait(); };
  FileChecks checks(fake.Looks());
  auto r = checks.verifyWithin("C:\\x.exe", 50ms);
  EXPECT_TRUE(r.Result.Unknown);
  EXPECT_EQ(r.Result.Unchecked, "slow");
  EXPECT_EQ(r.Result.Error, "not checked: checking it took too long");
  // Only the signature look is held, so the stamp from the stat is still known when the caller
  // gives up.
  EXPECT_EQ(r.Stamp, fake.st);
  // The abandoned look still reads the fake: let it finish before the fake goes.
  hold.Open();
  ASSERT_TRUE(WaitFor([&] { return fake.finished == 1; }));
}

TEST(SingleFlight, LateCallersWaitOnlyWithinTheirPatience) {
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  // The flights' clock moves only when the test sets the seconds; the callers read it from their
  // own threads, hence the atomic.
  Flights flights(safefile::Go, [&] { return t0 + std::chrono::seconds(seconds.load()); });
  Hold hold;
  std::atomic<int> looks{0};
  auto look = [&] {
    ++looks;
    hold.Wait();
    return 42;
  };
  // The flights' clock stands still here, so these 50 ms pass in real time.
  std::jthread first([&] { (void)flights.once<int>("k", 50ms, look); });  // gives up; the look goes on
  first.join();
  ASSERT_EQ(looks, 1);
  // Long after the look began (on the flights' clock): a caller whose patience is shorter than
  // the look's age answers at once; a more patient one waits on the same look.
  seconds = 3000;
  std::atomic<bool> shortDone{false};
  Flights::Answer<int> shortAns, longAns;
  std::jthread shortCaller([&] {
    shortAns = flights.once<int>("k", 60s, look);
    shortDone = true;
  });
  std::jthread longCaller([&] { longAns = flights.once<int>("k", 5000s, look); });
  ScopeExit letGo([&] { hold.Open(); });  // before the callers are joined
  // The one caller counted is the patient one: the first caller and the short one dropped out of
  // the count when they gave up.
  ASSERT_TRUE(WaitFor([&] { return shortDone && flights.waitingOn("k") == 1; }));
  hold.Open();
  shortCaller.join();
  longCaller.join();
  EXPECT_EQ(shortAns.why, "reading it took too long");
  EXPECT_EQ(longAns.why, "");
  EXPECT_EQ(longAns.value, 42);
  // Still one look: the late callers joined the one begun for the first caller, which had long
  // stopped waiting for it.
  EXPECT_EQ(looks, 1);
}

TEST(SingleFlight, FullPoolIsBusy) {
  Fake fake;
  int refusals = 2;
  auto looks = fake.Looks();
  // Plays a full pool: false means the function was not run and never will be. After two refusals
  // the real pool takes over.
  looks.Go = [&](std::function<void()> fn) {
    if (refusals > 0) {
      --refusals;
      return false;
    }
    return safefile::Go(std::move(fn));
  };
  FileChecks checks(looks);
  auto r = checks.verifyWithin("C:\\x.exe", 1s);  // the stat is refused
  EXPECT_EQ(r.Result.Unchecked, "busy");
  EXPECT_EQ(r.Result.Error, "not checked: VEQ had too many other files to look at just then");
  refusals = 2;
  auto patient = checks.verifyLong("C:\\x.exe", 3s);  // tries again until a look slot frees
  EXPECT_TRUE(patient.Valid);
  // Each refused try takes one off, so reaching 0 shows that verifyLong kept asking until the pool
  // accepted.
  EXPECT_EQ(refusals, 0);
}

TEST(SingleFlight, VerdictsCachedOnlyForAStampWithAJournalNumber) {
  struct Case {
    std::string name;
    // With 0 there is no journal number to show a later change, so the verdict is not kept and the
    // second call looks again.
    std::int64_t usn;
    bool changesUnderLook;
    // The same question is asked twice: 1 means the second answer came from the cache, 2 that the
    // file was looked at again.
    int wantLooks;
  };
  const std::vector<Case> cases = {
      {"cached", 7, false, 1},
      {"no change journal", 0, false, 2},
      {"changed between the stat and the look", 7, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    fake.st = stamp(100, c.usn);
    auto looks = fake.Looks();
    if (c.changesUnderLook) {
      // Copied out before it is replaced, so the wrapper calls the fake's look and not itself.
      auto inner = looks.Look;
      looks.Look = [inner](std::string_view p, const safefile::Options& o) {
        auto f = inner(p, o);
        // The stat says 100 bytes and the look 101, so what was verified is not what the stamp
        // describes, and the verdict must not be cached under it.
        ++f.Size;
        return f;
      };
    }
    FileChecks checks(looks);
    EXPECT_TRUE(checks.verifyWithin("C:\\x.exe", 1s).Result.Valid);
    EXPECT_TRUE(checks.verifyWithin("C:\\x.exe", 1s).Result.Valid);
    EXPECT_EQ(fake.looks, c.wantLooks);
  }
}

class FileChecksOnDisk : public testing::MachineRootFixture {};

TEST_F(FileChecksOnDisk, BigFileBoundary) {
  FileChecks checks;
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool big;
  };
  // The limit is inclusive: 512 * 1048576 = 536870912 bytes is still checked, and one byte more is
  // refused for its size.
  const std::vector<Case> cases = {
      {"exactly 512 MiB", 536870912, false},
      {"one byte more", 536870913, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string win = "C:\\Users\\Public\\sparse.bin";
    ASSERT_TRUE(platform::WriteFile(win, ""));
    std::filesystem::resize_file(Host(win), c.size);  // sparse: no data blocks
    auto r = checks.verifyWithin(win, 5s);
    // Only the reason "big" is compared. The smaller file may end in some other way, such as
    // running out of its 5 s, without failing the test.
    EXPECT_EQ(r.Result.Unchecked == "big", c.big) << r.Result.Error;
    if (c.big) {
      EXPECT_EQ(r.Result.Error, "not checked: too big to check before the alert");
    }
  }
}

TEST_F(FileChecksOnDisk, IsSelfOnARenamedCopy) {
  const std::string svc = "C:\\Program Files\\Tessivar\\tevsvc.exe";
  ASSERT_TRUE(platform::MkdirAll("C:\\Program Files\\Tessivar"));
  ASSERT_TRUE(platform::WriteFile(svc, "the service program"));
  ASSERT_TRUE(platform::CopyFile(svc, "C:\\Users\\Public\\renamed.exe"));
  // Same length as the service program, 19 bytes, and differing only in letter case: a match on
  // size alone would wrongly take it for the service.
  ASSERT_TRUE(platform::WriteFile("C:\\Users\\Public\\same-size.exe", "the service PROGRAM"));
  FileLooks looks;
  looks.ServicePath = svc;
  looks.CommandPath = svc;
  FileChecks checks(looks);
  struct Case {
    std::string path;
    bool want;
  };
  // What counts is the contents, not the name or folder. A missing file and an empty path answer
  // false.
  const std::vector<Case> cases = {
      {svc, true},
      {"C:\\Users\\Public\\renamed.exe", true},
      {"C:\\Users\\Public\\same-size.exe", false},
      {"C:\\Users\\Public\\missing.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checks.isSelf(c.path), c.want);
  }
}

// ---- judging DLLs ----

struct DLL {
  std::string path;
  // In the tables: whether the file carries a signature of its own, a size by which signed DLLs
  // are ordered, and an error text that is empty when the look worked.
  PEFacts pe;
  provenance::Result sig;
  // Handed back in the verify answer's stamp; only the "too big" case sets it, where 600 * 1048576
  // + 5 bytes reads as 600 MB.
  std::int64_t size = 0;
};

provenance::Result valid() {
  provenance::Result r;
  r.Signed = r.Valid = true;
  return r;
}
// A default result means the look finished and found no signature, unlike NotChecked(), where the
// question stays open.
provenance::Result unsignedFile() { return provenance::Result{}; }
provenance::Result badSig() {
  provenance::Result r;
  // Signed but not valid: judged apart from a file with no signature, and the reason given does
  // not quote this error text.
  r.Signed = true;
  r.Error = "the signature does not match";
  return r;
}

TEST(JudgeDLLs, Table) {
  // Only modules in this image's folder or below it are judged, and the image's own entry in the
  // module list is passed over.
  const std::string image = "C:\\Apps\\Tool\\tool.exe";
  struct Case {
    std::string name;
    std::vector<DLL> dlls;
    bool complete;
    // The first two name the DLL held against the program and the reason; the notes tell what
    // stayed unchecked without being held against it. In the busy case the sizes run from 50 down
    // to 10 for a to e, and the notes name e, d and c: smallest first, and no more than three.
    std::string wantDLL, wantWhy, wantNotes;
  };
  // A failed PE look counts against a DLL even where the verify answer would be valid, as the
  // cloud and unreadable cases show. A busy pool leaves only a note for a DLL that carries a
  // signature.
  const std::vector<Case> cases = {
      {"unsigned DLL from a subfolder",
       {{"C:\\Apps\\Tool\\plugins\\evil.dll", {false, 10, ""}, unsignedFile()}},
       true, "C:\\Apps\\Tool\\plugins\\evil.dll", "it isn't signed", ""},
      {"DLLs of other folders are never judged",
       {{"C:\\Windows\\System32\\evil.dll", {false, 10, ""}, unsignedFile()},
        {"C:\\Apps\\Tool\\tool.exe", {false, 10, ""}, unsignedFile()}},
       true, "", "", ""},
      {"incomplete module list, all check out",
       {{"C:\\Apps\\Tool\\a.dll", {true, 10, ""}, valid()}}, false, "", "",
       "it couldn't finish listing what it had loaded"},
      {"bad signature", {{"C:\\Apps\\Tool\\a.dll", {true, 10, ""}, badSig()}}, true, "C:\\Apps\\Tool\\a.dll",
       "its signature doesn't check out", ""},
      {"cloud file at the PE look",
       {{"C:\\Apps\\Tool\\a.dll", {false, 0, std::string(safefile::kCloudText)}, valid()}}, true,
       "C:\\Apps\\Tool\\a.dll", "its contents aren't on this PC, which a DLL that's loaded can't really be", ""},
      {"unreadable at the PE look",
       {{"C:\\Apps\\Tool\\a.dll", {false, 0, "it isn't there"}, valid()}}, true, "C:\\Apps\\Tool\\a.dll",
       "VEQ couldn't check it: it isn't there", ""},
      {"too big", {{"C:\\Apps\\Tool\\a.dll", {true, 0, ""}, TooBig(), 600 * 1048576LL + 5}}, true,
       "C:\\Apps\\Tool\\a.dll", "it's padded to 600 MB, too big to check before the alert", ""},
      {"unsigned and not checkable",
       {{"C:\\Apps\\Tool\\a.dll", {false, 10, ""}, NotChecked(safefile::kTooSlowText)}}, true, "C:\\Apps\\Tool\\a.dll",
       "it carries no signature of its own, and VEQ couldn't check it any further (checking it took too long)", ""},
      {"five busy signed DLLs: three notes",
       {{"C:\\Apps\\Tool\\a.dll", {true, 50, ""}, NotChecked(safefile::kBusyText)},
        {"C:\\Apps\\Tool\\b.dll", {true, 40, ""}, NotChecked(safefile::kBusyText)},
        {"C:\\Apps\\Tool\\c.dll", {true, 30, ""}, NotChecked(safefile::kBusyText)},
        {"C:\\Apps\\Tool\\d.dll", {true, 20, ""}, NotChecked(safefile::kBusyText)},
        {"C:\\Apps\\Tool\\e.dll", {true, 10, ""}, NotChecked(safefile::kBusyText)}},
       true, "", "",
       "it couldn't check e.dll (VEQ had too many other files to look at just then); it couldn't check d.dll (VEQ "
       "had too many other files to look at just then); it couldn't check c.dll (VEQ had too many other files to "
       "look at just then)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> mods;
    for (const auto& d : c.dlls) mods.push_back(d.path);
    std::vector<std::string> peAsked;
    // The return type is spelled out so that the lambda gives a reference into the case and not a
    // copy.
    auto find = [&](const std::string& p) -> const DLL& {
      for (const auto& d : c.dlls)
        if (d.path == p) return d;
      // judgeDLLs may ask only about paths it was given; any other ends the test with an
      // exception.
      throw std::logic_error("unknown DLL " + p);
    };
    auto got = judgeDLLs(
        mods, c.complete, image, std::chrono::steady_clock::now() + 30s,
        [&](const std::string& p, std::chrono::nanoseconds) {
          peAsked.push_back(p);
          return find(p).pe;
        },
        [&](const std::string& p, std::chrono::nanoseconds) {
          return VerifyAnswer{safefile::Stamp{"id", find(p).size, 0, 0}, find(p).sig};
        });
    EXPECT_EQ(got.DLL, c.wantDLL);
    EXPECT_EQ(got.Why, c.wantWhy);
    EXPECT_EQ(got.Incomplete, c.wantNotes);
    // The verdict alone would not reveal a needless look outside the program's folder, so the
    // paths asked about are checked too.
    for (const auto& p : peAsked) EXPECT_TRUE(p.starts_with("C:\\Apps\\Tool\\")) << p;
  }
}

TEST(JudgeDLLs, UnsignedFirstThenSmallestSignedUntilTimeRunsOut) {
  const std::string image = "C:\\Apps\\Tool\\tool.exe";
  const std::vector<std::string> mods = {"C:\\Apps\\Tool\\big.dll", "C:\\Apps\\Tool\\small.dll",
                                         "C:\\Apps\\Tool\\u.dll"};
  auto t0 = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    // Three PE looks at 3 s each bring the clock to 9 s, past the 7 s deadline, so nothing is
    // verified and the unsigned DLL is reported as not checked further.
    std::chrono::seconds peCost, deadline;
    std::vector<std::string> wantVerified;
    std::string wantDLL, wantWhy;
  };
  const std::vector<Case> cases = {
      {"all checked: unsigned first, then signed by size", 0s, 30s,
       {"C:\\Apps\\Tool\\u.dll", "C:\\Apps\\Tool\\small.dll", "C:\\Apps\\Tool\\big.dll"}, "", ""},
      {"time runs out before the unsigned one is checked", 3s, 7s, {}, "C:\\Apps\\Tool\\u.dll",
       "it carries no signature of its own, and VEQ ran out of time before it could check it any further"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::seconds clock{0};
    std::vector<std::string> verified;
    auto pe = [&](const std::string& p, std::chrono::nanoseconds) {
      // Time passes only in the PE looks; verifying costs nothing on this clock.
      clock += c.peCost;
      if (p.ends_with("u.dll")) return PEFacts{false, 5, ""};
      // big.dll is listed before small.dll but is larger, 900 against 100, so the expected order
      // can't come from the list.
      return PEFacts{true, p.ends_with("big.dll") ? 900 : 100, ""};
    };
    auto verify = [&](const std::string& p, std::chrono::nanoseconds) {
      verified.push_back(p);
      // A valid answer clears u.dll although it carries no signature of its own, so the first case
      // names no DLL.
      return VerifyAnswer{{}, valid()};
    };
    auto got = judgeDLLs(mods, true, image, t0 + c.deadline, pe, verify, [&] { return t0 + clock; });
    EXPECT_EQ(verified, c.wantVerified);
    EXPECT_EQ(got.DLL, c.wantDLL);
    EXPECT_EQ(got.Why, c.wantWhy);
  }
}

TEST(SideLoaded, AsksTheModulesAndJudgesTheOwnFolder) {
  Fake fake;
  auto looks = fake.Looks();
  int listed = 0;
  looks.Modules = [&](std::uint32_t pid, std::chrono::nanoseconds) {
    ++listed;
    EXPECT_EQ(pid, 77u);
    // Of the three modules only the one under lib is a candidate: the first is the image itself
    // and the last lies in another folder.
    return procinfo::ModuleList{{"C:\\Apps\\Tool\\tool.exe", "C:\\Apps\\Tool\\lib\\x.dll",
                                 "C:\\Windows\\System32\\k.dll"},
                                true};
  };
  looks.EmbeddedSignature = [](std::string_view) { return PEFacts{false, 10, ""}; };
  // The signature look finds no signature at all.
  looks.Look = [&](std::string_view p, const safefile::Options& o) {
    auto f = fake.Looks().Look(p, o);
    f.Signature = provenance::Result{};
    return f;
  };
  FileChecks checks(looks);
  auto got = checks.sideLoaded(77, "C:\\Apps\\Tool\\tool.exe", 5s);
  EXPECT_EQ(got.DLL, "C:\\Apps\\Tool\\lib\\x.dll");
  EXPECT_EQ(got.Why, "it isn't signed");
  // An image without a folder is not looked into.
  auto none = checks.sideLoaded(77, "tool.exe", 5s);
  EXPECT_EQ(none.DLL, "");
  // Still 1: with no folder to compare against, the module list isn't even asked for.
  EXPECT_EQ(listed, 1);
}

// Each wait of the checks ends on a stop, answering as a look that ran out of time does.
TEST(StopRequest, EndsEveryWaitOfTheChecks) {
  struct Case {
    std::string name;
    bool poolFull;  // the pool refuses every look until the end of the case
    // Each call is given an hour, so only the stop can end it while the test is waiting.
    std::function<std::string(FileChecks&, std::stop_token)> call;
    std::string want;
  } cases[] = {
      {"a signature look under way", false,
       [](FileChecks& c, std::stop_token st) { return c.verifyWithin("C:\\x.exe", 1h, st).Result.Unchecked; }, "slow"},
      {"a full pool tried again", true,
       [](FileChecks& c, std::stop_token st) { return c.verifyLong("C:\\x.exe", 1h, st).Unchecked; }, "busy"},
      {"a library's look under way", false,
       [](FileChecks& c, std::stop_token st) { return c.sideLoaded(77, "C:\\Apps\\Tool\\tool.exe", 1h, st).DLL; }, ""},
  };
  // Pool tasks of the checks still running: a case ends (and its checks and fakes go) only once
  // none is left, however late the looks it gave up on come back.
  std::atomic<int> running{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    Hold hold;
    std::atomic<bool> full{c.poolFull};
    std::atomic<int> refused{0}, held{0}, inside{0};  // inside: held looks not yet past the hold
    auto holdHere = [&] {
      // Raised before held, so whoever sees held above 0 also finds this look counted as inside.
      ++inside;
      ++held;
      hold.Wait();
      --inside;
    };
    fake.before = holdHere;
    auto looks = fake.Looks();
    looks.Go = [&](std::function<void()> fn) {
      if (full) {
        ++refused;
        return false;
      }
      // Counted before the start, because the task may finish before Go returns; a refused start
      // takes the count back below.
      ++running;
      bool started = safefile::Go([&running, fn = std::move(fn)] {
        fn();
        // The task's own last step. The counter lives outside the loop because the case may end as
        // soon as it reaches 0.
        --running;
      });
      if (!started) --running;
      return started;
    };
    looks.Modules = [](std::uint32_t, std::chrono::nanoseconds) {
      return procinfo::ModuleList{{"C:\\Apps\\Tool\\tool.exe", "C:\\Apps\\Tool\\x.dll"}, true};
    };
    // The module list answers at once, so in the library case this is the look the caller is left
    // waiting on.
    looks.EmbeddedSignature = [&](std::string_view) {
      holdHere();
      return PEFacts{false, 10, ""};
    };
    FileChecks checks(looks);
    std::stop_source stop;
    std::atomic<bool> done{false};
    // Not atomic: the caller's thread writes it, and the test reads it only after the join.
    std::string got;
    std::jthread caller([&] {
      got = c.call(checks, stop.get_token());
      done = true;
    });
    // A single refusal could be the first try; a second shows that the caller is already going
    // round again.
    ASSERT_TRUE(WaitFor([&] { return held > 0 || refused > 1; }));  // the caller waits
    stop.request_stop();
    // An EXPECT, so that a failure still goes on to the steps below that release the looks and the
    // caller; returning here would leave the join waiting on them.
    EXPECT_TRUE(WaitFor([&] { return done.load(); })) << "the wait went on after the stop";
    // Let the looks (and a caller that missed the stop) go before the fakes do.
    full = false;
    hold.Open();
    caller.join();
    ASSERT_TRUE(WaitFor([&] { return inside == 0 && fake.finished == fake.looks && running == 0; }));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace veq::service
