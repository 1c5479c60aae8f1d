// The clipboard bait's hidden helpers.
#include "cli/clipboard_cmds.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/cli11.h"
#include <fmt/format.h>

#include "base/channel.h"
#include "base/jsonx.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/secrets.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "session/session.h"
#include "svcctl/svcctl.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

using namespace std::chrono_literals;
// Counted in bytes: a line of exactly 65536 still passes, one byte more makes the guard's
// `readLine` return none, which ends the guard like closed input does.
constexpr std::size_t kMaxInputLine = 64 * 1024;

}  // namespace

std::vector<std::uint32_t> pidArgs(const std::vector<std::string>& args) {
  std::vector<std::uint32_t> out;
  for (const auto& a : args) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    // The whole word has to be a number. "12abc" parses as 12 but stops before the "a" and is
    // dropped; "-1" fails because an unsigned parse takes no sign; 4294967296 is one past 32 bits
    // and gives a range error. Zero and duplicates are kept.
    if (ec == std::errc() && end == a.data() + a.size() && !a.empty()) out.push_back(v);
  }
  return out;
}

// Two threads share the work: a reader turns input lines into messages on a channel, and the
// calling thread waits on that channel with a timeout. A message is a command or the end of the
// input; a timeout is the moment to check the schedule.
Status runClipGuard(ClipGuardIO io) {
  const auto idleNeed = io.idleNeed > 0ns ? io.idleNeed : std::chrono::nanoseconds(10min);
  const auto spacing = io.spacing > 0ns ? io.spacing : std::chrono::nanoseconds(20min);
  const auto period = io.period > 0ns ? io.period : std::chrono::nanoseconds(30s);
  std::mutex outMu;
  auto emit = [&](const clipbait::HelperLine& l) {
    std::lock_guard lock(outMu);
    io.write(jsonx::Marshal(l));
  };
  auto logf = [&](const std::string& m) { emit({m, std::nullopt, std::nullopt}); };
  // The empty first field is the log text, so the line carries only the test result. Used only for
  // baits forced by a "bait" line; scheduled ones have nobody waiting for a verdict.
  auto test = [&](std::string result, std::string reason) {
    emit({"", clipbait::TestResult{Now(), std::move(result), std::move(reason)}, std::nullopt});
  };

  // A failed start returns before `Stopper` exists, so `io.stop` isn't called for a guard that
  // never started, and no reader thread is left to end.
  if (auto s = io.start(); !s) return s;
  // Declared before the channel and the reader, so it is destroyed after them: the reader is
  // stopped and joined first, then `io.stop` runs. It also runs when `io.cycle` throws.
  struct Stopper {
    ClipGuardIO& io;
    ~Stopper() { io.stop(); }  // puts the person's clipboard back
  } stopper{io};

  // Lines, and the end of the input as none. The reader ends with the guard: its read ends on the
  // stop the guard asks for on the way out.
  Channel<std::optional<std::string>> lines;
  // Must stay below `lines`, which it uses by reference: the jthread's destructor asks for the
  // stop and joins before the channel goes away. It works on its own copy of `readLine`.
  std::jthread reader([&lines, read = io.readLine](std::stop_token stop) {
    while (auto l = read(stop)) lines.Send(std::move(*l));
    lines.Send(std::nullopt);
  });

  // The first bait waits one period plus up to half of it: with the default 30 s, somewhere from
  // 30 to 45 s after the start.
  auto next = io.now() + period + io.share(period / 2);
  for (std::uint64_t attempts = 0;;) {
    // Two layers of optional: an empty `got` means no line came in time, while a `got` holding
    // none means the input has ended.
    auto got = lines.ReceiveFor(io.tick > 0ns ? io.tick : period);
    bool forced = false;
    if (got) {
      if (!*got) return {};
      // Other words are dropped here, such as a word about a finding that arrives after the wait
      // for it ran out.
      if (**got != "bait") continue;
      forced = true;
    } else {
      const auto away = io.idle();
      // A scheduled bait needs both its time and a person away long enough. With the default 10
      // min, an idle time of 599 s goes back to waiting. A "bait" line skips both conditions.
      if (io.now() < next || away == 0ms || away < idleNeed) continue;
    }
    // The coin follows the number of attempts, not of successes, so a skipped or failed bait still
    // moves on to the next coin and the list starts over at its end.
    const clipbait::Coin coin = clipbait::BaitCoins[attempts % clipbait::BaitCoins.size()];
    ++attempts;
    auto r = io.cycle(coin);
    // Counted from the end of the cycle, and for forced baits too: by default the next scheduled
    // one comes 20 to 30 min later.
    next = io.now() + spacing + io.share(spacing / 2);
    if (!r) {
      // A skip means the bait never went out, so it isn't treated as a fault: a scheduled skip
      // writes nothing, whereas a real error is logged whether or not the bait was forced.
      if (clipbait::IsSkipped(r.error())) {
        if (forced) {
          logf(fmt::format("clipboard bait: test: {}", r.error().message()));
          test("skipped", clipbait::SkipReason(r.error()));
        }
        // Replaces the full spacing with a quarter of it plus up to an eighth: by default a retry
        // after 5 to 7.5 min.
        next = io.now() + spacing / 4 + io.share(spacing / 8);
      } else {
        logf(fmt::format("clipboard bait: {}", r.error().message()));
        if (forced) test("error", r.error().message());
      }
      continue;
    }
    // The cycle worked but found no swap. Only a forced bait reports that; a scheduled one ends
    // silently and waits for its next time.
    if (!*r) {
      if (forced) {
        logf("clipboard bait: test: the bait went out and nothing swapped it");
        test("untouched", "");
      }
      continue;
    }
    const clipbait::Finding& f = **r;
    emit({"", std::nullopt, f});
    // A finding with a pid gets no test line, because the finding itself is the answer. Without a
    // pid nothing was proven, and the reason stays empty unless input interrupted the cycle.
    if (forced && !f.PID) test("unproven", f.Interrupted ? "the mouse or keyboard was used midway" : "");
    // Any line counts as the word, whatever it says, even "bait", which then starts no new bait.
    // Commands sent meanwhile stay queued behind it.
    auto word = lines.ReceiveFor(io.word);
    if (!word) logf("clipboard bait: no word from the service about the clipper; letting it go");
    else if (!*word) return {};
    io.finish();
  }
}

// The pid alone isn't enough, since Windows gives the pids of ended processes to new ones. The
// creation time has to match exactly.
bool engineFroze(const config::State& st, std::uint32_t pid, std::int64_t created) {
  for (const auto& f : st.Frozen)
    if (f.PID == pid && f.CreateTime == created) return true;
  return false;
}

ClipTestOps SystemClipTestOps() {
  ClipTestOps o;
  o.signal = [] { return svcctl::Send(svcctl::kTestPending); };
  // Reads the file anew on each call. A missing or unreadable file gives none, which the polling
  // loop takes as no result yet.
  o.result = []() -> std::optional<std::string> {
    auto text = platform::ReadFile(paths::ClipboardTestFile());
    if (!text) return std::nullopt;
    return *text;
  };
  o.removeResult = [] { (void)platform::RemoveFile(paths::ClipboardTestFile()); };  // a missing one is fine
  return o;
}

// The result picks the first line; for a skip, the words within the reason pick the advice. It
// returns an error in every case, so callers can return its status directly.
Status clipboardTestFailed(const clipbait::TestResult& r, const std::string& logPath) {
  const std::string logSays = "The log says more: " + logPath;
  std::string first, second;
  if (r.Result == "skipped") {
    first = "No bait went out: " + r.Reason + ".";
    // The advice hangs on phrases in the reason, so rewording a skip reason can change it. "what's
    // on the clipboard is very large" leads to copying a few words; a reason with none of these
    // phrases leads to trying again in a moment.
    if (r.Reason.find("using the PC") != std::string::npos)
      second = "Run it again, and keep your hands off the mouse and keyboard until it's done.";
    else if (r.Reason.find("the clipboard holds") == std::string::npos &&
             r.Reason.find("couldn't be read") == std::string::npos && r.Reason.find("very large") == std::string::npos)
      second = "Run it again in a moment.";
    else
      second = "VEQ only puts a bait over text it can put back exactly. Copy a few words of text and run it again.";
  } else if (r.Result == "unproven") {
    first = "VEQ saw the fake clipper swap the bait, but couldn't prove which program did it.";
    second = r.Reason.empty() ? logSays
                              : "It stopped because " + r.Reason + ". Run it again, and keep your hands off the mouse and keyboard.";
  } else if (r.Result == "untouched") {
    first = "The bait went out, but the fake clipper didn't swap it.";
    second = logSays;
  } else {
    // Takes "error" and also any result word not handled above.
    first = "The bait couldn't go out: " + r.Reason + ".";
    second = logSays;
  }
  fmt::print(" {} {}\n", ui::CriticalStyle.Bold().Render("✗"), ui::InkStyle.Render(first));
  fmt::print("   {}\n", ui::MutedStyle.Render(second));
  return Fail("test failed");
}

namespace {

std::string clipRow(bool failed, std::string_view label, std::string_view detail) {
  std::string mark = failed ? ui::CriticalStyle.Bold().Render("✗") : ui::OKStyle.Bold().Render("✓");
  std::string padded(label);
  // Padded before styling, because colour codes would count towards the size. "Frozen" has 6
  // letters and gets 5 spaces, so the details of all rows line up.
  if (padded.size() < 11) padded.append(11 - padded.size(), ' ');
  return fmt::format(" {} {} {}\n", mark, ui::InkStyle.Render(padded), detail);
}

}  // namespace

// Everything that can refuse the test is checked before the fake clipper starts or a file changes.
// After that the order matters: start the copy, clear the old result, write the request naming its
// pid, then signal the service.
Status runClipboardTest(Run& run, const SelfTestOps& ops, const ClipTestOps& clip) {
  if (auto state = ops.serviceState(); state != "running")
    return Fail(fmt::format("the service isn't running ({}); try `veq doctor --fix`", state));
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  if (!cfg->ClipboardBait) return Fail("the clipboard bait is off: switch it on with `veq clipboard on`");
  auto program = ops.ownProgram();
  if (!program) return Fail(program.error());

  fmt::print("\n{}\n\n", ui::Banner("safe test"));
  fmt::print(" {}\n", ui::InkStyle.Render("A harmless fake clipper in your Temp folder is about to swap the fake wallet address"));
  fmt::print(" {}{}\n\n", ui::InkStyle.Render("VEQ puts on the clipboard. "),
             ui::TitleStyle.Render("Don't touch the mouse or keyboard for a few seconds."));
  auto copy = ops.start(*program, {"test-clipper"});
  if (!copy) return Fail(copy.error());
  TestReader& r = **copy;  // killed and deleted on every way out
  // Cleared before the request is written, so what the loop below finds is less likely to be left
  // over from an earlier test.
  clip.removeResult();
  config::PendingTest req;
  req.PID = r.PID;
  req.Nonce = std::to_string(r.PID);
  req.Since = ops.now();
  req.CreateTime = r.CreateTime;
  req.Clipboard = true;
  if (auto s = ops.writeRequest(req); !s) return Fail(s.error());
  ops.sleep(clip.settle);
  // Nobody is going to serve the request now, so it is taken back rather than left for a later
  // signal.
  if (auto s = clip.signal(); !s) {
    (void)ops.removeRequest();
    return Fail(s.error());
  }
  fmt::print(" {}{}\n", ui::OKStyle.Render("›"), ui::MutedStyle.Render(" Bait out…"));

  // A result older than the wait is an earlier test's.
  const Time since = ops.now().Add(-std::chrono::seconds(5));
  std::optional<alerts::Alert> alert;
  std::optional<clipbait::TestResult> result;
  // The deadline runs on `ops.clock`, while result times are compared on `ops.now`, so a change of
  // the wall clock can't stretch or cut the wait.
  for (const auto deadline = ops.clock() + clip.wait; ops.clock() < deadline && !alert && !result;) {
    ops.sleep(std::chrono::milliseconds(200));
    // The alert is looked for first, so it wins over a result that shows up in the same round. A
    // list that can't be read is simply tried again 200 ms later.
    if (auto list = ops.listAlerts(5)) alert = testAlertOf(*list, r.PID);
    if (alert) break;
    clipbait::TestResult got;
    // Text that doesn't parse, or whose time isn't after `since`, is passed over and read again in
    // the next round.
    if (auto text = clip.result(); text && jsonx::Unmarshal(*text, got) && got.Time.After(since)) result = got;
  }
  // Closed here rather than at the end of the scope, before the outcome is printed and the phone
  // is tested.
  r.Close();
  fmt::print("\n");
  if (result) {
    (void)ops.removeRequest();
    clip.removeResult();
    return clipboardTestFailed(*result, ops.logPath);
  }
  if (!alert) {
    (void)ops.removeRequest();
    fmt::print(" {} {}\n", ui::CriticalStyle.Bold().Render("✗"), ui::InkStyle.Render("VEQ didn't catch it within 30 seconds."));
    fmt::print("   {}\n", ui::MutedStyle.Render("A bait only goes out while the clipboard holds text or nothing (copy some text and try"));
    fmt::print("   {}\n", ui::MutedStyle.Render("again), and stops the moment the mouse or keyboard is used. The log says what happened: " +
                                               ops.logPath));
    return Fail("test failed");
  }
  std::map<std::string, std::string> phone;
  // A phone that fails shows as a crossed row and in the details, but the command still succeeds:
  // the bait was caught.
  auto [failed, text] = testPhone(run, ops, alert->ID, phone);
  nlohmann::ordered_json d;
  d["alertId"] = alert->ID;
  for (const char* k : {"phone", "phoneVia", "phoneError"})
    if (auto it = phone.find(k); it != phone.end()) d[k] = it->second;
  run.setOrderedDetails(d);
  std::string out = clipRow(false, "Caught", ui::TierWord(alert->Tier) + ui::MutedStyle.Render(": it swapped the fake wallet address"));
  bool froze = false;
  // The row needs a freeze that worked; an attempt with `OK` false doesn't count.
  for (const auto& a : alert->Actions) froze = froze || (a.Action == config::ActFreeze && a.OK);
  if (froze) out += clipRow(false, "Frozen", ui::MutedStyle.Render("while VEQ proved it was the one"));
  out += clipRow(false, "Cleaned up", ui::MutedStyle.Render("the fake clipper was killed and deleted, your clipboard put back"));
  out += clipRow(failed, "Phone", text);
  // The part after the last dash: "20251215-101010-cd34" becomes "cd34". An ID without a dash is
  // used whole.
  const std::string shortID = alert->ID.substr(alert->ID.rfind('-') == std::string::npos ? 0 : alert->ID.rfind('-') + 1);
  out += fmt::format("\n {}{}{}\n", ui::InkStyle.Render("That's what happens to a real one."),
                     ui::MutedStyle.Render(" Everything VEQ saw: "), ui::CmdStyle.Render("veq alerts show " + shortID));
  fmt::print("{}", out);
  return {};
}

void clipboardHelpers(const AddCommand& add, Run& run) {
  add("", "clipboard-guard", "", "", [] {
    // The callbacks below hold references to `g` and `keys`, which is sound because both live in
    // this frame until `runClipGuard` has returned.
    clipbait::Guard g;
    g.Candidates = clipbait::Suspects;
    ClipGuardIO io;
    // One lock for the lines of the guard's thread and of the loop, so they never interleave.
    auto write = [mu = std::make_shared<std::mutex>()](const std::string& line) {
      std::lock_guard lock(*mu);
      platform::WriteStdout(line + "\n");
    };
    io.write = write;
    // Its own copy of the writer: `io` moves into the loop below, and the guard logs from then on.
    auto logf = [write](std::string_view m) {
      clipbait::HelperLine l;
      l.Log = std::string(m);
      write(jsonx::Marshal(l));
    };
    g.Logf = logf;
    if (auto self = platform::ExecutablePath())
      g.AsUser = [exe = *self](const std::vector<std::string>& args) { return session::StartAsUser(exe, args); };
    // Loads the state on each call, as the service can freeze something at any time. A state that
    // can't be loaded counts as not frozen.
    g.EngineFroze = [](std::uint32_t pid, std::int64_t created) {
      auto st = config::LoadState();
      return st && engineFroze(*st, pid, created);
    };
    std::optional<clipbait::Keys> keys;
    // Unreadable secrets and a seed that gives no keys end the same way: `NewBait` stays unset and
    // the log says that lookalikes are used.
    if (auto sec = config::LoadSecrets()) keys = clipbait::KeysFromSeed(sec->ClipboardSeed, paths::DataDir(), logf);
    if (keys) g.NewBait = [&keys](const clipbait::Coin& c) { return keys->Bait(c); };
    else logf("clipboard bait: no seed for real addresses yet; using lookalikes (invalid addresses)");
    io.start = [&g] { return g.Start(); };
    io.cycle = [&g](const clipbait::Coin& c) { return g.Cycle(c); };
    io.finish = [&g] { g.Finish(); };
    io.stop = [&g] { g.Stop(); };
    io.readLine = [](std::stop_token stop) -> std::optional<std::string> {
      auto l = platform::ReadStdinLine(std::move(stop));
      if (!l || l->size() > kMaxInputLine) return std::nullopt;
      return l;
    };
    io.now = [] { return std::chrono::steady_clock::now(); };
    io.share = [](std::chrono::nanoseconds most) {
      // The added 1 makes `most` itself a possible result and keeps the bound above zero when
      // `most` is 0.
      return std::chrono::nanoseconds(platform::RandomBelow(static_cast<std::uint64_t>(most.count()) + 1));
    };
    io.idle = [] { return clipbait::IdleTime(); };
    return runClipGuard(std::move(io));
  });
  add("", "clipboard-free", " <pid>...", "", [&run]() -> Status {
    if (run.positionals.empty()) return Fail("usage: clipboard-free <pid>...");
    // Words that are no pids are dropped first, so the call can get an empty list even though
    // arguments were given.
    auto line = clipbait::FreeFromFrozen(pidArgs(run.positionals));
    if (!line) return Fail(line.error());
    if (!line->empty()) platform::WriteStdout(*line + "\n");
    return {};
  })->add_option("args", run.positionals);
  add("", "clipboard-keeper", " save|restore", "", [&run]() -> Status {
    if (run.positionals.size() != 1) return Fail("usage: clipboard-keeper save|restore");
    // Returns what arrived, up to `most` bytes; a shorter string means the input ended or failed
    // before that.
    auto read = [](std::size_t most) {
      std::string in(most, '\0');
      in.resize(std::fread(in.data(), 1, most, stdin));
      return in;
    };
    return clipbait::RunKeeper(run.positionals[0], read, [](std::string_view out) { platform::WriteStdout(out); });
  })->add_option("args", run.positionals);
  add("", "test-clipper", "", "", [] {
    // Longer than the test needs: `runClipboardTest` settles for 1.5 s and waits 30 s by default.
    clipbait::RunFakeClipper(std::chrono::seconds(120));
    return Status{};
  });
}

}  // namespace veq::cli::detail
