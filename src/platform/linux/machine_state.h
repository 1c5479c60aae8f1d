// What this process keeps about the stand-in machine it works on, in one object: the layer uses
// the current one, and a test puts a fresh one in place for its own scope.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/account.h"
#include "platform/linux/launch_record.h"

namespace veq::platform::linux_impl {

// A registry hive as last read, with its file kept open so its inode can't be freed and handed
// to a later version of the hive (which could then pass for the cached one).
struct CachedHive {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  off_t size = 0;
  std::shared_ptr<const nlohmann::json> doc;
};

// The caches hold what was read for one machine root and are asked again when the root changes.
// Tables of this process's own descriptors and windows (share locks, parent names, message-only
// windows, the open clipboard) and the kernel objects (fanotify groups, the audit source, trace
// sessions, the crash descriptor) are not kept here: they belong to the process, whatever machine
// it looks at.
class Machine {
 public:
  Machine() = default;
  ~Machine();  // gives back the cached hives' files
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The root last asked for and whether its image was checked. buildMu is held while an image is
  // made.
  struct Root {
    std::mutex mu;
    std::string path;
    bool ready = false;
    std::mutex buildMu;
  } root;

  // The machine SID read from the root's machine file.
  struct MachineSid {
    std::mutex mu;
    std::string root;
    Sid sid;  // empty: not read yet
  } machineSid;

  // Hives by host file.
  struct Hives {
    std::mutex mu;
    std::map<std::string, CachedHive> byFile;
  } hives;

  // This process's own launch record, read once per root.
  struct OwnLaunch {
    std::mutex mu;
    std::string root;
    std::optional<LaunchRecord> record;
  } ownLaunch;

  // The boot time every process of a root uses.
  struct BootTimes {
    std::mutex mu;
    std::map<std::string, std::int64_t> byRoot;
  } bootTimes;

  // The token a test pretends this process runs under (none: the real one).
  std::shared_ptr<const Token> TokenOverride() const { return token_.load(); }
  void OverrideToken(std::optional<Token> t);

  // The privileges this process's token has enabled.
  struct Privileges {
    static constexpr std::uint64_t kOnInEveryToken = 23;  // SeChangeNotifyPrivilege
    std::mutex mu;
    std::set<std::uint64_t> enabled{kOnInEveryToken};
  } privileges;

  // Test fault: the next n clipboard sets fail.
  std::atomic<int> failClipboardSets{0};

 private:
  std::atomic<std::shared_ptr<const Token>> token_;
};

// The machine the layer works on now. Held by the caller for the length of its call, so a machine
// put out of place by a test's scope stays whole for a call still under way.
std::shared_ptr<Machine> CurrentMachine();

// Puts a fresh machine in place for its scope (tests make their own), and the one before back at
// its end.
class ScopedMachine {
 public:
  ScopedMachine();
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;
  Machine& operator*() const { return *mine_; }
  Machine* operator->() const { return mine_.get(); }

 private:
  std::shared_ptr<Machine> mine_;
  std::shared_ptr<Machine> previous_;
};

}  // namespace veq::platform::linux_impl
