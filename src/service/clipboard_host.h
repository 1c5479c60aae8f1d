// The clipboard bait in the service: one guard helper per active desktop session, started as the
// system account in that session and kept matched to the sessions and the setting; each helper's
// lines read (its log, its self-test result, a caught clipper handed to the engine or raised as
// an alert of its own); a bait asked at once for the self-test, of the helper in the fake
// clipper's session; the seed the
// helpers' real addresses come from; and the clipboard taken from frozen programs after a hold.
//
//   ClipboardHost clip(deps);
//   clip.start(stop);              // the service's stop, once it runs
//   clip.set(cfg.ClipboardBait);   // every reload and every minute
//   clip.stop();                   // at the service's stop
//   clip.baitNow();                // a clipboard self-test is pending
//   clip.freeClipboard(pids);      // after the engine held processes
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "clipbait/clipbait.h"
#include "config/secrets.h"
#include "detect/detect.h"
#include "engine/ops.h"
#include "session/session.h"

namespace veq::service {

struct ClipboardDeps {
  std::function<void(const std::string&)> log;
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  std::function<Result<std::vector<std::uint32_t>>()> sessions;
  // Starts the command program with the arguments as the system account in the session.
  std::function<Result<session::Helper>(std::uint32_t session, const std::vector<std::string>& args)> start;
  std::function<void(detect::Access)> handleAccess;
  std::function<void(const std::string& kind, const std::string& tier, const std::string& title,
                     const std::string& summary, std::vector<alerts::BaitHit> hits)>
      alert;
  std::function<std::optional<engine::TestRequest>()> pendingTest;
  // The desktop session a process runs in.
  std::function<Result<std::uint32_t>(std::uint32_t pid)> sessionOf;
  std::function<std::string(std::uint32_t pid)> image;
  std::function<std::string(std::uint32_t pid)> userID;
  // FILETIME ticks of the process's start; an error when it is gone.
  std::function<Result<std::int64_t>(std::uint32_t pid)> createTime;
  std::function<Result<config::Secrets>()> loadSecrets;
  std::function<Status(const config::Secrets&)> saveSecrets;
  // Runs a job guarded: a panic is caught and logged.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  std::string testFile;  // clipboard-test.json
  std::chrono::milliseconds stopWait{5000};
};

class ClipboardHost {
 public:
  explicit ClipboardHost(ClipboardDeps d);
  // Stops every helper.
  ~ClipboardHost();
  ClipboardHost(const ClipboardHost&) = delete;
  ClipboardHost& operator=(const ClipboardHost&) = delete;

  // From the service's start on, a pass's wait for a helper to end, and a freeing's waits for its
  // helper's words and end, give way to the service's stop: the helper, told to end, is left to
  // the orderly stop.
  void start(std::stop_token stop);
  // One pass: a helper for every active session when on, none when off.
  void set(bool on);
  // Stops every helper, each given the stop wait to end on its own: the guards, and the freeing
  // helpers the service's stop left running.
  void stop();
  // A bait now, for the pending self-test: from the guard of the session its fake clipper runs in,
  // or from every guard when that session has none or can't be told.
  void baitNow();
  void freeClipboard(const std::vector<std::uint32_t>& pids);
  void ensureSeed();
  // A caught clipper, as a helper reported it.
  void onClipper(const clipbait::Finding& f);
  // The sessions with a helper, and their pids (tests).
  std::map<std::uint32_t, std::uint32_t> helpers();

 private:
  struct Running;
  void listen(const std::shared_ptr<Running>& r);
  void handleLine(Running& r, std::string_view line);
  void match(bool on, const std::stop_token& stop);
  // False when the stop came before the helper ended: it is told to end and still runs.
  bool stopHelper(Running& r, const std::stop_token& stop);
  // Waits up to the stop wait for a helper told to end; false when the stop came first.
  bool awaitEnd(const session::Helper& h, const std::stop_token& stop) const;
  std::stop_token stopping();
  void log(const std::string& line) const;

  ClipboardDeps d_;
  std::mutex mu_;  // the table; held for a whole pass
  std::map<std::uint32_t, std::shared_ptr<Running>> table_;
  std::mutex sideMu_;  // the two below; never held for a wait
  std::stop_token stopping_;
  std::vector<session::Helper> freeing_;  // freeing helpers the service's stop left running
};

namespace detail {
// The "clipper" alert's summary for a swap no program could be pinned on.
std::string clipperSummary(std::string_view replacement, const std::vector<std::pair<std::string, std::uint32_t>>& suspects);
}  // namespace detail

}  // namespace veq::service
