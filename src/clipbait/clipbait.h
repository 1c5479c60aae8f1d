// The clipboard bait: a clipper swaps a wallet address the person copied for its own. The guard
// now and then puts a bait address on the clipboard of its desktop session, watches whether
// something swaps or wipes it, and proves which program did it by pausing the candidates one at
// a time. Also: what looks like a wallet address, invalid look-alike addresses, and a harmless
// test clipper for the self-test.
//   clipbait::Guard g;
//   if (auto s = g.Start(); !s) ...;
//   auto found = g.Cycle("bitcoin");   // a finding, none, a skip (IsSkipped) or an error
//   g.Finish();                        // once the finding has been acted on
//   g.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/eventobject.h"
#include "platform/window.h"
#include "session/session.h"

namespace veq::clipbait {

// ---- wallet addresses ----

// "bitcoin", "bitcoin-segwit", "bitcoin-script", "ethereum", "tron".
using Coin = std::string;
// The coins baits are made for, in the order the guard takes them.
extern const std::vector<Coin> BaitCoins;

// The text, trimmed, is an address of a known coin, or any bech32 bitcoin address in either case.
bool Looks(std::string_view text);
// A random address of the coin's shape with a wrong checksum, so that no wallet takes it; "" for
// an unknown coin.
std::string Lookalike(const Coin& coin);

// Keccak-256 as Ethereum uses it (padding byte 0x01, not SHA3-256's): 32 bytes.
std::string keccak256(std::string_view data);
// A segregated-witness address: bech32 for version 0, bech32m for later versions.
std::string bech32Segwit(std::string_view hrp, int version, std::string_view program);

// RIPEMD-160: 20 bytes.
std::string ripemd160(std::string_view data);

// ---- bait addresses VEQ holds the keys to ----

// printf-style messages already formatted; the guard helper turns them into log lines.
using LogFunc = std::function<void(std::string_view)>;

// The key source of one guard: every key comes from the seed, the coin and an index.
struct Keys {
  std::string Seed;  // at least 16 bytes
  // Called with each bait address handed out; may be empty.
  std::function<void(const Coin&, std::uint64_t, const std::string&)> Record;

  // A fresh address of the coin at a random index below 2^63, recorded; "" for a coin without
  // an address form, then nothing is recorded.
  std::string Bait(const Coin& coin) const;
  // The private key as 32 big-endian bytes.
  std::string Private(const Coin& coin, std::uint64_t index) const;
  // "" for a coin without an address form.
  std::string Address(const Coin& coin, std::uint64_t index) const;
  // As the person's wallet takes it: compressed-key WIF for bitcoin, else 64 hexadecimal digits.
  std::string PrivateText(const Coin& coin, std::uint64_t index) const;
};

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string NewSeed();
// None for a seed that is not hexadecimal or shorter than 16 bytes. The keys record each bait in
// the data folder's record file, and report a failure to record through `log`.
std::optional<Keys> KeysFromSeed(std::string_view seed, std::string_view dataDir, LogFunc log);
std::string RecordFile(std::string_view dataDir);

struct Recorded {
  clipbait::Coin Coin;
  std::uint64_t Index = 0;
  veq::Time Time;        // the zero time when the line's time didn't parse
  std::string Address;   // as recorded, in its own letter case
  bool Found = false;
};
// The first record of the address, matched without regard to letter case; never fails.
Recorded Lookup(std::string_view dataDir, std::string_view address);

// ---- the guard's records ----

// An error that is a skip: a cycle that did nothing and is no failure. Its text is
// "no bait this time: " and the reason.
inline constexpr ErrorCode kSkipped = 0xE0000042;
Error Skipped(std::string_view reason);
bool IsSkipped(const Error& e);
// The bare reason of a skip.
std::string SkipReason(const Error& e);

// jsonx::kOmitEmpty, without pulling the JSON library into this header.
inline constexpr unsigned kOmitEmpty = 1;

// One caught swap.
struct Finding {
  veq::Time Time;
  clipbait::Coin Coin;
  std::string Bait;
  std::string Replacement;  // the wallet-address text found in its place; "" when it was wiped
  std::int64_t Latency = 0;  // nanoseconds from the bait going out to the change being seen
  std::uint32_t PID = 0;     // the process proven to be the clipper
  std::string How;
  std::vector<std::uint32_t> Suspects;  // seen taking or holding the clipboard at the swap
  bool Held = false;         // the proven process is left paused until Finish
  bool Interrupted = false;  // a pause test was cut short by the person's input
  bool Keyed = false;        // the bait came from the guard's NewBait
};
template <class V>
void VisitFields(V& v, Finding& r) {
  v("time", r.Time);
  v("coin", r.Coin);
  v("bait", r.Bait);
  v("replacement", r.Replacement);
  v("latency", r.Latency);
  v("pid", r.PID, kOmitEmpty);
  v("how", r.How, kOmitEmpty);
  v("suspects", r.Suspects, kOmitEmpty);
  v("held", r.Held, kOmitEmpty);
  v("interrupted", r.Interrupted, kOmitEmpty);
  v("keyed", r.Keyed, kOmitEmpty);
}

// The outcome of a clipboard self-test as the guard helper reports it.
struct TestResult {
  veq::Time Time;
  std::string Result;  // "skipped", "error", "untouched" or "unproven"
  std::string Reason;
};
template <class V>
void VisitFields(V& v, TestResult& r) {
  v("time", r.Time);
  v("result", r.Result);
  v("reason", r.Reason, kOmitEmpty);
}

// One line of the guard helper's output: a log message, a self-test result or a finding.
struct HelperLine {
  std::string Log;
  std::optional<TestResult> Test;
  std::optional<clipbait::Finding> Finding;
};
template <class V>
void VisitFields(V& v, HelperLine& r) {
  v("log", r.Log, kOmitEmpty);
  v("test", r.Test, kOmitEmpty);
  v("finding", r.Finding, kOmitEmpty);
}

// ---- the guard ----

namespace detail {
struct KeeperMsg;
struct Saved;
}  // namespace detail

// One per desktop session, at most one running per process. Its clipboard work runs on one
// thread of its own that owns a hidden window; Cycle, Finish and Stop may be called from any
// task and return once their work has run there.
class Guard {
 public:
  // Set before Start.
  // Further processes worth a pause test, most likely first; none: no further candidates.
  std::function<std::vector<std::uint32_t>()> Candidates;
  // The session's last-input tick; default the system's.
  std::function<std::uint32_t()> LastInput;
  LogFunc Logf;
  std::chrono::milliseconds Window{2500};   // how long a bait is watched
  std::chrono::milliseconds Confirm{1500};  // how long each watch of a pause test lasts
  // Makes a bait address for a coin; none, or an empty answer: a look-alike.
  std::function<std::string(const Coin&)> NewBait;
  // Where a paused process is noted until it is resumed; default the data folder.
  std::string NoteDir;
  // Starts this program with the arguments as the person signed in to the guard's session, for
  // the keeper that saves and puts back the person's clipboard; none: the guard does it itself.
  std::function<Result<session::Helper>(const std::vector<std::string>& args)> AsUser;
  std::chrono::milliseconds KeeperWait{10000};  // how long a keeper may take to answer
  // Whether the engine froze the process (pid, creation time): such a one is never resumed.
  std::function<bool(std::uint32_t pid, std::int64_t created)> EngineFroze;

  Guard() = default;
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Starts the guard's thread and waits for its window; first resumes any process that a guard
  // which died left paused.
  Status Start();
  // One bait round: a finding, none (left alone, or nobody could be pinned down), a skip or an
  // error. After Stop: none, doing nothing.
  Result<std::optional<Finding>> Cycle(const Coin& coin);
  // Resumes the held process and puts the person's clipboard back.
  void Finish();
  void Stop();

  // A saved clipboard format.
  struct ClipFormat {
    std::uint32_t id = 0;
    std::string name;  // "" for predefined formats
    std::string data;
  };

 private:
  struct Watched;
  struct Job;

  void loop(std::stop_token st);
  void run(const std::function<void()>& f);
  Result<std::optional<Finding>> cycle(const Coin& coin);
  void finish();
  Result<detail::Saved> snapshot();
  void restore();
  Result<detail::Saved> keeperSave();
  Status keeperRestore();
  Status runKeeper(std::string_view job, const std::string& input, detail::KeeperMsg& answer);
  Result<std::uint32_t> setBait(const std::string& bait, std::uint32_t seq);
  Watched watch(const std::string& bait, std::uint32_t seq, std::chrono::milliseconds span);
  void identify(Finding& f, const Watched& w);
  struct Tested {
    bool proven = false;
    bool interrupted = false;
  };
  Tested pauseTest(std::uint32_t pid);
  std::optional<std::uint32_t> takeOver(const std::string& text, std::uint32_t pid);
  void resume(std::uint32_t pid, std::int64_t created);
  std::string newBait(const Coin& coin);
  std::string inputNote();
  bool isBait(std::string_view text) const;
  void log(std::string_view message) const;
  std::string noteFile() const;

  std::jthread thread_;
  std::mutex jobsMu_;
  std::deque<Job*> jobs_;
  std::optional<platform::EventObject> wake_;
  std::atomic<bool> done_{false};
  bool started_ = false;
  platform::Hwnd hwnd_;
  std::uint32_t self_ = 0;
  std::vector<ClipFormat> saved_;
  bool have_ = false;
  std::vector<std::string> baits_;
  std::uint32_t held_ = 0;
  std::int64_t heldCreated_ = 0;
  std::int64_t pausedCreated_ = 0;  // of the process last paused
  std::uint32_t input_ = 0;
  std::size_t coin_ = 0;

 public:
  // Written by the window procedure on the guard's thread.
  std::uint32_t destroyedBy = 0;
};

// ---- finding the clipper, and the clipboard after a freeze ----

// Programs of this session worth a pause test, most likely first.
std::vector<std::uint32_t> Suspects();
// Since the last keyboard or mouse input in this session; zero when unknown.
std::chrono::milliseconds IdleTime();
// Takes the clipboard from whichever of the processes owns it: a wallet address it held is
// wiped, other text kept as plain text. The line says what was done; "" when none owned it.
Result<std::string> FreeFromFrozen(const std::vector<std::uint32_t>& pids);
// The same, after `prepare` ran on the same thread (its error stops it).
Result<std::string> freeFromFrozen(const std::vector<std::uint32_t>& pids, const std::function<Status()>& prepare);

// ---- the keeper ----

// Runs one keeper job in this process: "save" answers with what is on the clipboard, "restore"
// puts back what `read` (at most the given number of bytes of standard input) asks for. The
// answer is one JSON line given to `write`; an unknown job is an error and writes nothing.
Status RunKeeper(std::string_view job, const std::function<std::string(std::size_t most)>& read,
                 const std::function<void(std::string_view)>& write);

// ---- the test clipper ----

// Runs the harmless test clipper in this process: it swaps any wallet address of a known coin
// put on the clipboard for an invalid look-alike of the same coin, and ends the process with exit
// code 0 when the time is up. Returns early only when its window can't be made.
void RunFakeClipper(std::chrono::milliseconds duration);

}  // namespace veq::clipbait
