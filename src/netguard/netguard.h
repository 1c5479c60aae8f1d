// Network containment: a caught program blocked on every connection layer, the whole PC isolated
// (loopback and this system's own program still let through), or the network adapters switched
// off; and each undone. Everything lives in the filtering platform under the system's own provider
// and sublayer, persistent, with rule ids derived from fixed texts so that any later process finds
// the same rules again.
//   netguard::Guard g;
//   if (auto st = g.BlockProgram("C:\\Users\\alex\\AppData\\Local\\Temp\\x.exe"); !st) ...
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/runhidden.h"
#include "platform/wfp.h"

namespace veq::netguard {

inline constexpr platform::Guid kProviderKey{0x7A3C2F1E, 0x5B1D, 0x4C8E, {0x9F, 0x2A, 0x46, 0xB1, 0xD0, 0xC3, 0xE9, 0xA1}};
inline constexpr platform::Guid kSubLayerKey{0x7A3C2F1E, 0x5B1D, 0x4C8E, {0x9F, 0x2A, 0x46, 0xB1, 0xD0, 0xC3, 0xE9, 0xA2}};

// The id of a rule: SHA-1 of "veq/" + the parts joined with "/", laid out as a name-based
// (version 5) UUID.
platform::Guid RuleID(const std::vector<std::string>& parts);

// The application id the platform compares for a program: its NT device path in lower case.
// Errors: "finding the program's name: VEQ had too many other files to look at just then",
// "finding the program's name took too long", or the look's own error.
Result<std::string> AppID(std::string_view path);

// What the health check shows.
struct GuardStatus {
  bool Isolated = false;  // an isolation block rule is in place
  int Rules = 0;          // every rule of the system's provider
};

// The adapters switched off, and the error of switching them.
struct AdapterResult {
  std::vector<std::string> Names;
  std::optional<Error> Err;
};

class Guard {
 public:
  // How the adapter scripts run: platform::RunHidden unless given (tests wrap it).
  using Runner = std::function<Result<platform::HiddenRun>(std::string_view program, const std::vector<std::string>& args)>;
  explicit Guard(Runner run = nullptr);

  // Works out the own executable's application id now and keeps it with the path.
  Status PrepareSelf(const std::string& selfExe);
  // Isolation rules: loopback and (when its id is known) the own program permitted, then
  // everything else blocked. The own program's exception is best effort (see SelfPermitted).
  Status Isolate(const std::string& selfExe);
  // Why the latest Isolate went without the own program's exception; none when it had it.
  std::optional<Error> SelfPermitted() const;
  // Deletes the twelve isolation rules; missing rules and deletion errors are ignored.
  Status Unisolate();
  Status BlockProgram(const std::string& path);
  // Deletes the program's four rules; deletion errors are ignored.
  Status UnblockProgram(const std::string& path);
  // Deletes the rules of every blocked program that `recorded` does not name (a block left by a
  // service that died before it put the block on record, or whose record is gone); the paths.
  Result<std::vector<std::string>> UnblockUnrecorded(const std::function<bool(const std::string& path)>& recorded);
  // "reading firewall rules: %v" when the rules could not be counted.
  Result<GuardStatus> GetStatus();
  // Every rule of the provider, then the sublayer and the provider; deletion errors are ignored.
  Status RemoveAll();

  // Switches off exactly the adapters that were on, and names them.
  AdapterResult DisableAdapters();
  // Switches each named adapter on; the first failure is returned.
  Status EnableAdapters(const std::vector<std::string>& names);

 private:
  Result<std::string> ownID(const std::string& selfExe);
  struct Run {
    std::string output;
    std::optional<Error> err;  // "%v: %s": the run's error and its output, trimmed
  };
  Run powershell(const std::string& script);

  Runner run_;

  std::mutex mu_;  // guards selfPath_ and selfID_
  std::string selfPath_;
  std::string selfID_;
  std::atomic<std::shared_ptr<const std::optional<Error>>> selfErr_;
};

}  // namespace veq::netguard
