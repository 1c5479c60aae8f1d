// The chat-client watch in the service: the people whose client start-up files are watched, the
// audit rules on the clients' modules folders, the looks at a written start-up file that hand its
// writer to the engine, the health line with its alerts, and the pass after a catch.
//   ClientWatch cw(deps);
//   routeDeps.clientAudit = [&](const evtlog::ObjectAccess& a) { return cw.audit(a); };
//   cw.health(cfg, add);                                  // every health check
//   auto fixes = cw.afterCatch(cfg, started, pids);       // into the catch's autopsy
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "base/workers.h"
#include "clientfix/clientfix.h"
#include "config/config.h"
#include "detect/detect.h"
#include "evtlog/evtlog.h"

namespace veq::service {

struct ClientDeps {
  std::function<void(const std::string& line)> log;
  // Runs fn guarded under the job's name; unset: fn as it is.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  // The engine's HandleAccess.
  std::function<void(detect::Access)> handle;
  // The engine's alerts found by the service itself.
  std::function<void(std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary,
                     std::vector<alerts::BaitHit> hits, std::optional<alerts::Autopsy> autopsy)>
      alert;
  // The engine's SystemAlert: the can't-check alert goes there.
  std::function<void(std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary,
                     std::vector<alerts::BaitHit> hits)>
      systemAlert;
  // When the live process started (FILETIME); unset: procinfo.
  std::function<Result<std::int64_t>(std::uint32_t pid)> createTime;
  // The service's own process id.
  std::uint32_t self = 0;
  // The person's start-up files; unset: clientfix::Find for "windows" with the system's listing.
  std::function<std::vector<clientfix::File>(const config::UserInfo&)> find;
  // The IO of a person; unset: the guarded file layer's app-file calls.
  std::function<clientfix::IO(const config::UserInfo&)> io;
  // The rule on a folder, held open for the person; unset: winsec through baits::OnHeldDir.
  std::function<Result<bool>(std::string_view folder, const config::UserInfo&)> hasRule;
  std::function<Status(std::string_view folder, const config::UserInfo&)> setRule, clearRule;
  // The looks after the first write of a burst, and the wait for the writer's last events.
  std::vector<std::chrono::milliseconds> looks{std::chrono::milliseconds(400), std::chrono::milliseconds(1500),
                                               std::chrono::milliseconds(4000)};
  std::chrono::milliseconds writerWait{1500};
  // A look the health check started waits this much longer for its write's event.
  std::chrono::milliseconds writerLate{15000};
  // Looks at written files under way at once (one per file at most), and written files waiting
  // for a look; a file written past that is not looked at, and the log says so.
  std::size_t lookers = 4;
  std::size_t looksWaiting = 64;
};

// A write event as the intake took it, with what it learnt of the writer then.
struct ClientWrite {
  evtlog::ObjectAccess event;
  std::int64_t created = 0;  // the writer's creation time (FILETIME); 0 when it couldn't be had
  bool gone = false;         // no process of that pid was the writer any more
};

// The write that wrote last at or before the moment; the first when every one is later.
ClientWrite lastWriter(const std::vector<ClientWrite>& events, const Time& moment);

class ClientWatch {
 public:
  explicit ClientWatch(ClientDeps deps);
  // Ends the looks and waits for them.
  ~ClientWatch();
  // Ends the looks (they hand writers to the engine); the after-catch pass still answers.
  void stop();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // The router's hook: true when the event is the watch's (consumed).
  bool audit(const evtlog::ObjectAccess& a);
  // The health check's item "Discord", with its alerts.
  void health(const config::Config& cfg, const std::function<void(const std::string&, bool, const std::string&)>& add);
  // The findings for a catch's autopsy; what the caught program did not do is alerted apart.
  std::vector<clientfix::ClientFix> afterCatch(const config::Config& cfg, const Time& started,
                                               const std::vector<std::uint32_t>& pids);

  clientfix::Watch& watch();
  std::vector<config::UserInfo> people(const config::Config& cfg);
  clientfix::IO io(const config::UserInfo& person);
  std::vector<clientfix::Person> files(const config::Config& cfg);
  void arm(const std::string& folder, const config::UserInfo& person);
  void prune(const std::set<std::string>& found, const std::vector<config::UserInfo>& people);
  bool busy(const std::string& path);
  std::string clientName(const std::string& path, const config::UserInfo& person);
  // True while any look task runs (tests).
  bool looking();

 private:
  void written(std::stop_token stop, const std::string& path, const std::string& key, const config::UserInfo& person,
               bool awaitWriter);
  // A look that found code in the file: it is put back and the writer caught; a file that could
  // not be put back gets one more look at once.
  void putBack(const clientfix::File& file, const clientfix::IO& fio, const clientfix::WrittenResult& last,
               const ClientWrite& who);
  // What the last look saw when it found no code to put back: said, and a loader or a file that
  // can't be read the safe way caught.
  void settled(const clientfix::File& file, const clientfix::Seen& seen, bool refused, const ClientWrite& who);
  // The person whose armed folder holds the (lower-cased) name; clientMu held.
  const config::UserInfo* armedFor(const std::string& lowerName);
  // A look at a start-up file, unless one is under way, with the write event (if any) that asks
  // for it; clientMu held. False when no look will come.
  bool lookAt(const std::string& path, const config::UserInfo& person, std::optional<ClientWrite> w, bool awaitWriter);
  // The health check's hand-over of a file changed a moment ago.
  bool lookSoon(const clientfix::File& file);
  void caught(const ClientWrite& w, const clientfix::ClientFix& fix, const clientfix::Seen& seen);
  void raise(const std::vector<clientfix::ClientFix>& fixes, std::string_view tier);
  void raiseUnread(const std::vector<clientfix::ClientFix>& fixes);
  std::vector<clientfix::File> findFor(const config::UserInfo& person);
  void say(const std::string& line);

  ClientDeps d;
  clientfix::Watch watch_;
  std::once_flag hooked_;

  std::mutex clientMu;  // armedDirs, pendingWrites
  std::map<std::string, config::UserInfo> armedDirs;
  std::map<std::string, std::vector<ClientWrite>> pendingWrites;

  std::mutex looksMu;  // looks_, until stop takes it
  // The looks at written files, keyed by file: those of one file run one after another.
  std::unique_ptr<Workers> looks_;
};

}  // namespace veq::service
