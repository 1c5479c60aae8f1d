// The guard helper's loop with a made-up guard, clock and input: when baits go out, what each
// outcome writes, and the service's word after a finding; the clipboard self-test over made-up
// operations, and the clipboard key of a bait address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "base/channel.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "cli/clipboard_cmds.h"
#include "cli/testing/captured.h"
#include "config/secrets.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::cli::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using veq::testing::WaitFor;
using Clock = std::chrono::steady_clock;
using ::veq::testing::IsOk;

// Runs `runClipGuard` on its own thread over a scripted guard. Tests queue `outcomes`, move
// `clock` and `idle` by hand and send lines; the loop's callbacks record what it did.
class GuardLoop {
 public:
  GuardLoop() {
    io.start = [] { return Status{}; };
    // Hands out the queued outcomes in order. Once they are used up, each further cycle reports
    // that nothing swapped the bait, so a test only scripts the rounds it cares about.
    io.cycle = [this](const clipbait::Coin& c) -> Result<std::optional<clipbait::Finding>> {
      std::lock_guard lock(mu);
      coins.push_back(c);
      if (outcomes.empty()) return std::optional<clipbait::Finding>{};
      auto r = outcomes.front();
      outcomes.erase(outcomes.begin());
      return r;
    };
    io.finish = [this] { ++finished; };
    io.stop = [this] { ++stopped; };
    // Holds its own share of the channel. A requested stop and a sent none both come out as none
    // and are counted, which shows that the reader was let go.
    io.readLine = [in = in, this](std::stop_token stop) {
      auto l = in->Receive(stop).value_or(std::nullopt);
      if (!l) ++readsEnded;
      return l;
    };
    io.write = [this](const std::string& l) {
      std::lock_guard lock(mu);
      out.push_back(l);
    };
    // Time stands still until a test changes `clock`. The count of reads tells `Run` how far the
    // loop has come.
    io.now = [this] {
      ++nows;
      return start + std::chrono::seconds(clock.load());
    };
    // Only the two ends of the random range are used, so the times in the tests are exact.
    io.share = [this](std::chrono::nanoseconds most) { return shareMax ? most : 0ns; };
    io.idle = [this] { return std::chrono::milliseconds(idle.load()); };
    // A real 5 ms between schedule checks, while the schedule itself runs on the made-up clock. A
    // period of 30 s thus passes as soon as `clock` is set.
    io.tick = 5ms;
    io.word = 2s;
  }
  // Also covers a test that left early on a failed assertion: a std::thread destroyed while
  // joinable ends the whole program. After `End` the extra none is simply never read.
  ~GuardLoop() {
    in->Send(std::nullopt);
    if (t.joinable()) t.join();
  }
  // Starts the loop and waits until it has read the clock for its first allowed bait time.
  void Run() {
    // The loop gets a copy of `io`, so changes to its fields have to come before `Run`. `clock`
    // and `idle` still act later, because the callbacks reach them through `this`.
    t = std::thread([this] { result = runClipGuard(io); });
    // Without this wait a test could move the clock before the loop has set its first time: a
    // start read at 30 s would allow the first bait only at 60 s.
    ASSERT_TRUE(WaitFor([this] { return nows > 0; }, 10s));
  }
  void Line(const std::string& l) { in->Send(l); }
  // Once the thread is joined, `result` can be read without a lock and no more output is written.
  void End() {
    in->Send(std::nullopt);
    t.join();
  }
  std::vector<std::string> Coins() {
    std::lock_guard lock(mu);
    return coins;
  }
  std::vector<std::string> Out() {
    std::lock_guard lock(mu);
    return out;
  }

  ClipGuardIO io;
  std::shared_ptr<Channel<std::optional<std::string>>> in = std::make_shared<Channel<std::optional<std::string>>>();
  // Guards `coins`, `out` and `outcomes`, which the loop's thread touches while the test looks at
  // them through `Coins` and `Out`.
  std::mutex mu;
  std::vector<std::string> coins, out;
  std::vector<Result<std::optional<clipbait::Finding>>> outcomes;
  std::atomic<int> finished{0}, stopped{0};
  std::atomic<int> readsEnded{0};  // reads of the input that gave no line
  std::atomic<int> nows{0};
  std::atomic<long> clock{0};          // seconds since the start
  std::atomic<long> idle{0};           // milliseconds
  // Not atomic, unlike `clock` and `idle`, so it is set before `Run`.
  bool shareMax = false;
  Clock::time_point start = Clock::now();
  std::thread t;
  Status result;
};

// Default times apply. With no share the first bait is due at 30 s; with the whole share at 30 +
// 15 = 45 s, which is why 44 s must stay quiet. The last two rows are past their time and fail
// only on the idle time: 599 s is one short of 10 min, and zero means unknown.
TEST(ClipGuard, TheScheduleWaitsForItsTimeAndAnIdlePerson) {
  struct Case {
    std::string name;
    long at;           // seconds after the start
    long idleMs;
    bool shareMax;     // the random share at its largest
    bool bait;
  } cases[] = {
      {"before 30 s", 29, 3600'000, false, false},
      {"at 30 s", 30, 3600'000, false, true},
      {"at 44 s with the whole share", 44, 3600'000, true, false},
      {"at 45 s with the whole share", 45, 3600'000, true, true},
      {"idle under 10 min", 60, 599'000, false, false},
      {"no input information", 60, 0, false, false},
  };
  for (const auto& c : cases) {
    GuardLoop g;
    g.shareMax = c.shareMax;
    g.idle = c.idleMs;
    g.Run();
    // Set after `Run`, so the first bait time was worked out from second 0.
    g.clock = c.at;
    if (c.bait) {
      EXPECT_TRUE(WaitFor([&] { return !g.Coins().empty(); }, 10s)) << c.name;
    } else {
      std::this_thread::sleep_for(100ms);  // some twenty check periods; none may bait
      EXPECT_TRUE(g.Coins().empty()) << c.name;
    }
    g.End();
    EXPECT_TRUE(g.result) << c.name;
    // The guard is stopped exactly once, whether or not a bait went out.
    EXPECT_EQ(g.stopped, 1) << c.name;
  }
}

// Forced baits ignore the clock and the idle time, which both stay at zero here. Each queued
// outcome drives one branch of the loop: a skip, an error, no swap and a finding without a pid.
TEST(ClipGuard, ForcedBaitsAndWhatEachOutcomeWrites) {
  GuardLoop g;
  clipbait::Finding unproven;
  unproven.Coin = "tron";
  unproven.Interrupted = true;
  // Four outcomes for five attempts: the fifth finds the queue empty and counts as untouched.
  g.outcomes = {Fail(clipbait::Skipped("the clipboard holds more than text (format 8)")), Fail("clipbait: broken"),
                std::optional<clipbait::Finding>{}, std::optional<clipbait::Finding>{unproven}};
  g.Run();
  g.Line("done");  // no finding waits for a word: ignored
  // The fifth line is the service's word about the finding; the sixth the fifth attempt.
  for (int i = 0; i < 6; ++i) g.Line("bait");
  // Six "bait" lines make five attempts, because the one after the finding is used up as the
  // service's word.
  ASSERT_TRUE(WaitFor([&] { return g.Coins().size() == 5; }, 10s));
  g.End();
  // The coin moves on after a skip and an error too, and the fifth attempt starts the list over.
  EXPECT_THAT(g.Coins(), ElementsAre("bitcoin", "ethereum", "tron", "bitcoin-segwit", "bitcoin"));
  const auto out = g.Out();
  const std::string all = str::Join(out, "\n");
  EXPECT_THAT(all, HasSubstr(R"x("result":"skipped","reason":"the clipboard holds more than text (format 8)")x"));
  // The brace right before "log" shows that a log line begins with its text, with no other field
  // ahead of it.
  EXPECT_THAT(all, HasSubstr(R"({"log":"clipboard bait: clipbait: broken"})"));
  EXPECT_THAT(all, HasSubstr(R"("result":"error","reason":"clipbait: broken")"));
  EXPECT_THAT(all, HasSubstr(R"("result":"untouched"})"));
  EXPECT_THAT(all, HasSubstr(R"({"finding":{)"));
  EXPECT_THAT(all, HasSubstr(R"("result":"unproven","reason":"the mouse or keyboard was used midway")"));
  EXPECT_EQ(g.finished, 1) << "the finding's round ended once the word came";
}

// After a bait at 30 s a skip allows the next at 30 + 300 = 330 s, while a bait that went out
// waits until 30 + 1200 = 1230 s. The random share is zero in both rounds.
TEST(ClipGuard, ASkipBacksTheScheduleOff) {
  for (bool skip : {true, false}) {
    GuardLoop g;
    // An hour, well over the 10 min needed, so only the clock decides.
    g.idle = 3600'000;
    if (skip) g.outcomes = {Fail(clipbait::Skipped("someone started using the PC"))};
    g.Run();
    g.clock = 30;
    ASSERT_TRUE(WaitFor([&] { return g.Coins().size() == 1; }, 10s));
    g.clock = 30 + 5 * 60;  // a quarter of the spacing later
    if (skip) {
      EXPECT_TRUE(WaitFor([&] { return g.Coins().size() == 2; }, 10s));
    } else {
      // The quiet half: at 330 s many checks pass in real time and none may bait.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(g.Coins().size(), 1u);
      g.clock = 30 + 20 * 60;
      EXPECT_TRUE(WaitFor([&] { return g.Coins().size() == 2; }, 10s));
    }
    g.End();
  }
}

TEST(ClipGuard, AFindingWaitsForTheServicesWord) {
  GuardLoop g;
  // Shortened so the wait for a word runs out quickly; no line follows the "bait", so the timeout
  // is what leads to `finish`.
  g.io.word = 50ms;
  clipbait::Finding f;
  // A pid makes the finding a proven one, which keeps the "unproven" test line away.
  f.PID = 42;
  g.outcomes = {std::optional<clipbait::Finding>{f}};
  g.Run();
  g.Line("bait");
  ASSERT_TRUE(WaitFor([&] { return g.finished == 1; }, 10s));
  g.End();
  const std::string all = str::Join(g.Out(), "\n");
  EXPECT_THAT(all, HasSubstr("no word from the service about the clipper; letting it go"));
  EXPECT_THAT(all, Not(HasSubstr("\"test\""))) << "a proven finding is no test result";
}

// Called directly on the test's thread, since a failed start returns before the loop or the reader
// begins. The error has to come back unchanged.
TEST(ClipGuard, AFailedStartEndsIt) {
  GuardLoop g;
  g.io.start = [] { return Status(Fail("clipbait: could not create the guard's window")); };
  auto s = runClipGuard(g.io);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "clipbait: could not create the guard's window");
}

// The guard's reader of its input ends with it, also when the guard ends with the input still open.
TEST(ClipGuard, ItsInputReaderEndsWithIt) {
  GuardLoop g;
  // A throw leaves the loop without the input having ended, so only the stop asked for by the
  // reader's destructor can free the pending read.
  g.io.cycle = [](const clipbait::Coin&) -> Result<std::optional<clipbait::Finding>> {
    throw std::runtime_error("the guard's window went away");
  };
  g.Line("bait");
  // The guard runs beside the test: a guard that waits for its reader's end never returns, and the
  // test ends the input to let them both go.
  std::atomic<bool> threw{false}, ended{false};
  // Catches on this thread, because an exception that leaves a std::thread's function ends the
  // program.
  std::thread guard([&] {
    try {
      (void)runClipGuard(g.io);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    ended = true;
  });
  const bool inTime = WaitFor([&] { return ended.load(); }, 10s);
  // Only for a failing run: ending the input frees the stuck reader, so the join below returns and
  // the failure is reported instead of a hang.
  if (!inTime) g.in->Send(std::nullopt);
  guard.join();
  EXPECT_TRUE(inTime) << "the guard did not end within 10 s: its reader still waits for a line";
  EXPECT_TRUE(threw);
  // The first read took the "bait" line; the second was waiting and came back with none on the
  // stop.
  EXPECT_EQ(g.readsEnded, 1) << "the reader still waits for a line";
}

TEST(PidArgs, WordsArePassedOver) {
  // The last word is one more than a 32-bit number can hold, so it has to be dropped and not
  // wrapped round to 0.
  EXPECT_THAT(pidArgs({"12", "abc", "34", "", "-1", "4294967296"}), ElementsAre(12u, 34u));
}

// Both halves of the identity are varied in turn: the same pid with another creation time, then
// another pid with the same time.
TEST(ClipGuard, OnlyWhatTheEngineFrozeCountsAsFrozen) {
  config::State st;
  config::FrozenProcess f;
  f.PID = 42;
  f.CreateTime = 1000;
  st.Frozen = {f};
  EXPECT_TRUE(engineFroze(st, 42, 1000));
  EXPECT_FALSE(engineFroze(st, 42, 2000)) << "the pid was used again";
  EXPECT_FALSE(engineFroze(st, 43, 1000));
}

// ---- the clipboard test ----

std::string plainText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Runs f with standard output captured; what it printed, made plain.
template <class F>
std::string Printed(F&& f) {
  auto cap = platform::CaptureStdout(1 << 20);
  EXPECT_TRUE(cap.has_value());
  if (!cap) return {};
  f();
  // The text printed through stdio may still sit in its buffer, and would be missing from the
  // capture if it were finished first.
  std::fflush(stdout);
  return plainText((*cap)->Finish());
}

// Each skip row holds a phrase that `clipboardTestFailed` looks for, or none in the case of the
// open clipboard. The two "unproven" rows differ only in the reason, which switches between advice
// and the log's path.
TEST(ClipboardTest, AdviceForEachResult) {
  const std::string log = R"(C:\ProgramData\VEQ\service.log)";
  struct Case {
    std::string result, reason, first, second;
  } cases[] = {
      {"skipped", "someone started using the PC", "No bait went out: someone started using the PC.",
       "Run it again, and keep your hands off the mouse and keyboard until it's done."},
      {"skipped", "another program has the clipboard open", "No bait went out: another program has the clipboard open.",
       "Run it again in a moment."},
      {"skipped", "what's on the clipboard is very large", "No bait went out: what's on the clipboard is very large.",
       "VEQ only puts a bait over text it can put back exactly. Copy a few words of text and run it again."},
      {"skipped", "part of the clipboard couldn't be read (HTML Format)",
       "No bait went out: part of the clipboard couldn't be read (HTML Format).",
       "VEQ only puts a bait over text it can put back exactly. Copy a few words of text and run it again."},
      {"unproven", "the mouse or keyboard was used midway",
       "VEQ saw the fake clipper swap the bait, but couldn't prove which program did it.",
       "It stopped because the mouse or keyboard was used midway. Run it again, and keep your hands off the mouse and keyboard."},
      {"unproven", "", "VEQ saw the fake clipper swap the bait, but couldn't prove which program did it.",
       "The log says more: " + log},
      {"untouched", "", "The bait went out, but the fake clipper didn't swap it.", "The log says more: " + log},
      {"error", "clipbait: could not put the bait on the clipboard",
       "The bait couldn't go out: clipbait: could not put the bait on the clipboard.", "The log says more: " + log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result + " " + c.reason);
    Status s;
    const std::string out = Printed([&] { s = clipboardTestFailed({Now(), c.result, c.reason}, log); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "test failed");
    // Compares the whole output, so a changed mark, indent or line end fails too.
    EXPECT_EQ(out, " ✗ " + c.first + "\n   " + c.second + "\n");
  }
}

class ClipboardTestRun : public veq::testing::MachineRootFixture {
 protected:
  // What one run sees and leaves behind. `Ops` and `Clip` hold references to the same world, so a
  // signal in one makes the alert or the result appear in the other.
  struct World {
    bool on = true;
    bool signals = true;
    bool alertArrives = false;
    std::optional<std::chrono::seconds> resultAge;  // a result file written this long before the signal
    Time signalledAt;
    std::optional<config::PendingTest> request;
    std::vector<std::string> args;
    int signalled = 0, removedRequest = 0, removedResult = 0;
    std::chrono::steady_clock::time_point t{};
    std::chrono::milliseconds slept{0};
    Time now = Time::FromUnix(1'765'000'000);
  };

  static SelfTestOps Ops(World& w) {
    SelfTestOps o;
    o.serviceState = [] { return std::string("running"); };
    o.loadConfig = [&w] {
      config::Config c;
      c.ClipboardBait = w.on;
      return Result<config::Config>(c);
    };
    o.loadSecrets = [] { return Result<config::Secrets>(config::Secrets{}); };
    o.ownProgram = [] { return Result<std::string>("program bytes"); };
    o.start = [&w](std::string_view, const std::vector<std::string>& args) -> Result<std::unique_ptr<TestReader>> {
      w.args = args;
      auto r = std::make_unique<TestReader>();
      // A real child process, so that the reader has a real process handle to close. Its creation
      // time is made up; only the pid ties the alert to the request.
      auto pi = platform::CreateProcessAsUser(nullptr, platform::WinPathOf(VEQ_PROC_CHILD), "child sleep", false,
                                              platform::kCreateNoWindow, std::nullopt, "", {});
      if (!pi) return Fail(pi.error());
      r->PID = pi->pid;
      r->CreateTime = 1234;
      r->proc = std::move(pi->process);
      return r;
    };
    o.writeRequest = [&w](const config::PendingTest& t) -> Status {
      w.request = t;
      return {};
    };
    o.removeRequest = [&w]() -> Status {
      ++w.removedRequest;
      return {};
    };
    o.listAlerts = [&w](int) -> Result<std::vector<alerts::Alert>> {
      // Nothing shows up before the signal, as the service acts on it. That also makes the use of
      // `w.request` below sound, since the request is written before the signal.
      if (!w.alertArrives || !w.signalled) return std::vector<alerts::Alert>{};
      alerts::Alert a;
      a.ID = "20251215-101010-cd34";
      a.Kind = "clipper";
      a.Tier = "critical";
      a.Test = true;
      a.Process = alerts::Process{};
      a.Process->PID = w.request->PID;
      // A freeze that worked, which is what brings the "Frozen" row into the output.
      a.Actions = {{.Action = "freeze", .OK = true}};
      return std::vector<alerts::Alert>{a};
    };
    o.loadTestPhone = [](std::string_view) { return std::nullopt; };
    o.appInstalled = [] { return false; };
    o.now = [&w] { return w.now; };
    o.clock = [&w] { return w.t; };
    // Moves both clocks and returns at once, so the 30 s wait takes no real time and the two stay
    // in step.
    o.sleep = [&w](std::chrono::milliseconds d) {
      w.t += d;
      w.slept += d;
      w.now = w.now.Add(d);
    };
    o.logPath = R"(C:\ProgramData\VEQ\service.log)";
    return o;
  }

  static ClipTestOps Clip(World& w) {
    ClipTestOps c;
    c.signal = [&w]() -> Status {
      // Counted even when the signal is set to fail, so the "no signal" case also expects one.
      ++w.signalled;
      w.signalledAt = w.now;
      if (!w.signals) return Fail("the service didn't answer");
      return {};
    };
    c.result = [&w]() -> std::optional<std::string> {
      if (!w.resultAge || !w.signalled) return std::nullopt;
      // Dated from the signal. The command accepts times from 5 s before it began to wait: an age
      // of 0 s is fresh, an age of 30 s belongs to an earlier test.
      clipbait::TestResult r{w.signalledAt.Add(-*w.resultAge), "skipped", "someone started using the PC"};
      return jsonx::Marshal(r);
    };
    c.removeResult = [&w] { ++w.removedResult; };
    return c;
  }
};

// The removal counts show how far each run got. The result file is cleared once before the request
// and again after a fresh result was read; the request is taken back only on the failing ways out.
TEST_F(ClipboardTestRun, Outcomes) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    bool on = true, signals = true, alertArrives = false;
    std::optional<seconds> resultAge;
    std::string error;  // "" for success
    std::string says;
    int removedRequest = 0, removedResult = 1;
  } cases[] = {
      {"caught", true, true, true, std::nullopt, "", "✓ Frozen      while VEQ proved it was the one"},
      {"a fresh result", true, true, false, seconds(0), "test failed", "No bait went out: someone started using the PC.", 1, 2},
      {"an earlier test's result", true, true, false, seconds(30), "test failed",
       "VEQ didn't catch it within 30 seconds.", 1, 1},
      {"bait off", false, true, false, std::nullopt,
       "the clipboard bait is off: switch it on with `veq clipboard on`", "", 0, 0},
      {"no signal", true, false, false, std::nullopt, "the service didn't answer", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.on = c.on;
    w.signals = c.signals;
    w.alertArrives = c.alertArrives;
    w.resultAge = c.resultAge;
    auto ops = Ops(w);
    auto clip = Clip(w);
    cli::Run run;
    Status s;
    const std::string out = Printed([&] { s = runClipboardTest(run, ops, clip); });
    if (c.error.empty()) {
      EXPECT_THAT(s, IsOk());
      // The short form of the made-up alert's ID, the part after its last dash.
      EXPECT_THAT(out, HasSubstr("veq alerts show cd34"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    // An empty `says` matches any output, so for those cases only the error and the counts are
    // checked.
    EXPECT_THAT(out, HasSubstr(c.says)) << out;
    EXPECT_EQ(w.removedRequest, c.removedRequest);
    EXPECT_EQ(w.removedResult, c.removedResult);
    // With the bait off the command refuses before it starts a program or writes a request, so
    // there is nothing to look at.
    if (c.on) {
      EXPECT_EQ(w.args, std::vector<std::string>{"test-clipper"});
      ASSERT_TRUE(w.request);
      EXPECT_TRUE(w.request->Clipboard);
      EXPECT_EQ(w.request->Nonce, std::to_string(w.request->PID));
      EXPECT_EQ(w.signalled, 1);
    }
  }
}

// ---- the key of a bait address ----

class ClipboardKey : public veq::testing::MachineRootFixture {};

// A key isn't stored with the address but worked out again from the saved seed. The rows cover an
// address of this seed, one recorded under another seed and one that was never put out.
TEST_F(ClipboardKey, TheKeyIsMadeAgainForTheAddressAsRecorded) {
  const std::string seed(64, '7');
  config::Secrets sec;
  sec.ClipboardSeed = seed;
  // The command loads the seed from the saved secrets, so it has to be the one the expected key is
  // made from.
  ASSERT_TRUE(config::SaveSecrets(sec));
  auto keys = clipbait::KeysFromSeed(seed, paths::DataDir(), nullptr);
  ASSERT_TRUE(keys);
  const std::string eth = keys->Bait("ethereum");
  // Makes sure that the lower-case row really types something other than the recorded form;
  // otherwise it would prove nothing.
  ASSERT_NE(eth, str::ToLower(eth)) << "the checksum form has capitals";
  // A line the seed never made (another install's).
  auto other = clipbait::KeysFromSeed(std::string(64, '8'), paths::DataDir(), nullptr);
  const std::string foreign = other->Bait("bitcoin");

  Options opts;
  // Elevation is answered by the test, so the outcome doesn't depend on the rights it runs with.
  opts.Elevated = [] { return true; };
  opts.Terminal = [] { return false; };
  struct Case {
    std::string typed;
    int code;
    std::string says;
  } cases[] = {
      {str::ToLower(eth), 0, "\"coin\":\"ethereum\""},
      {foreign, 1, "VEQ put " + foreign + " out, but its key can't be made again (was VEQ reinstalled since?)"},
      {"1BoatSLRHtKNngkdXEeobR76b53LETtpyT", 1, "1BoatSLRHtKNngkdXEeobR76b53LETtpyT isn't an address VEQ put out as a bait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = testing::runCaptured({"veq", "--json", "clipboard", "key", c.typed}, opts);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    if (c.code == 0) {
      // The expected key is made from the index recorded for the original spelling, so the
      // lower-case input has to lead to the same record.
      EXPECT_THAT(r.out, HasSubstr("\"key\":\"" + keys->PrivateText("ethereum", clipbait::Lookup(paths::DataDir(), eth).Index) + "\""));
      // The answer repeats the address as it was typed, not in its recorded spelling.
      EXPECT_THAT(r.out, HasSubstr("\"address\":\"" + c.typed + "\""));
    }
  }
}

}  // namespace
}  // namespace veq::cli::detail
