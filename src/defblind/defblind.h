// The Defender and browser tamper watch: which observations count as switching the machine's
// protection off (a Defender exclusion, a protection turned off, a browser's App-Bound Encryption
// turned off by policy, a foreign program in a browser's install folder), the recent writers that
// name who did it, and the watch that finds each change, names its writer and can undo it.
//   defblind::Watcher w;
//   w.OnFound = [](const defblind::Found& f) { ... f.Undo() ... };
//   auto [problems, _] = w.EnsureAudit(true);
//   w.Run(stop);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "provenance/provenance.h"

namespace veq::defblind {

// ---- changes ----

inline constexpr std::string_view kExclusion = "exclusion";
inline constexpr std::string_view kProtection = "protection";
inline constexpr std::string_view kABE = "abe";
inline constexpr std::string_view kBrowserFile = "browser-file";

// One tampering.
struct Change {
  std::string Kind;
  Time At;
  std::string Key;     // the same tampering seen in Defender's log and the registry has one key
  std::string Target;
  std::string What;    // a clause without subject, lower case at the start
  std::string Setting; // full path of the setting, value or file
  bool Blocked = false;
  bool Policy = false;
  std::string ExclusionType;  // "Path", "Process", "Extension", "IpAddress"
  std::string Browser;
  std::string Signature;

  bool Strong() const { return Kind == kABE || Kind == kBrowserFile; }
  friend bool operator==(const Change&, const Change&) = default;
};

// Event XML of Defender's log (5007, 5013): none or one change.
std::vector<Change> ParseDefender(std::string_view xml);

// A policy value's full path ("HKLM\" + key + "\" + value name) → its data as text.
using Values = std::map<std::string, std::string>;

// Whether a registry value's full path is one the watch looks at.
bool Watched(std::string_view path);
// The tamperings that appeared or changed kind between two reads of the policies; deletions never
// count.
std::vector<Change> Diff(const Values& old, const Values& now, Time at);
// Every tampering present.
std::vector<Change> Bad(const Values& values, Time now);

// ---- browsers ----

struct Browser {
  std::string Name;
  std::string Policy;  // policy key under HKLM
  std::string Signer;
  std::vector<std::string> Also;
  std::vector<std::string> Dirs;  // install folder patterns

  // A valid signature by the browser's own signer, one it accepts, or Microsoft's.
  bool Vouched(const provenance::Result& r) const;
  friend bool operator==(const Browser&, const Browser&) = default;
};
const std::vector<Browser>& Browsers();

// A folder pattern with %ProgramFiles% and %ProgramFiles(x86)% taken from the machine's values;
// empty when the pattern names a folder this machine does not have.
std::string expand(std::string_view pattern);
// The browser whose install folder holds the path, with that folder.
struct InBrowser {
  std::string Folder;
  Browser Row;
};
std::optional<InBrowser> BrowserOf(std::string_view path,
                                   const std::function<std::string(std::string_view)>& expandFn);
// Whether the file begins with "MZ" (read without following a link or waiting on another's hold).
bool IsProgram(std::string_view path);
Change BrowserFile(std::string_view path, Time at, const Browser& b, const provenance::Result& sig);

// ---- writers ----

struct Writer {
  Time At;
  std::uint32_t PID = 0;
  std::int64_t Created = 0;  // FILETIME of the process's start; 0 when unknown
  std::string Image;
  std::string Object;  // registry value, file or folder, or the preference method
  std::string How;
  friend bool operator==(const Writer&, const Writer&) = default;
};

// The recent writers: at most 512, none older than 120 s at the front when one is added.
class Writers {
 public:
  using Clock = std::function<Time()>;
  using Match = std::function<bool(std::string_view object)>;
  explicit Writers(Clock now = {});
  void Add(Writer w);
  // The newest writer within [at - before, at + after] whose object matches.
  std::optional<Writer> Find(Time at, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                             const Match& match) const;
  // Find, again at each Add until `longest` has passed or the stop comes.
  std::optional<Writer> Wait(Time at, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                             std::chrono::nanoseconds longest, const Match& match,
                             std::stop_token stop = {}) const;
  std::size_t Size() const;

 private:
  std::optional<Writer> findLocked(Time at, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                                   const Match& match) const;

  Clock now_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any added_;
  std::deque<Writer> list_;
};

// The writer a Security-log 4657 names (its named data); none for a deletion or no process.
std::optional<Writer> RegistryWrite(Time at, const std::map<std::string, std::string>& data);
// "\REGISTRY\MACHINE\..." → "HKLM\...", "\REGISTRY\USER\..." → "HKU\...".
std::string NativeKey(std::string_view name);
// The user data of a WMI-Activity event 11: the writer when it is a Defender preference Add or Set.
std::optional<Writer> ParseWMICall(Time at, std::string_view data);

// ---- Defender preferences ----

// One parameter of a preference method: `boolean` wins, then `byteVal`, else `strings`.
struct mpValue {
  std::vector<std::string> strings;
  std::optional<bool> boolean;
  std::optional<std::uint8_t> byteVal;
};
// Calls a static method of the preference class ("Set", "Remove", ...), waiting at most `limit`.
Status mpCall(std::string_view method, const std::map<std::string, mpValue>& params,
              std::chrono::nanoseconds limit = std::chrono::seconds(30));
// Switches one protection back on by its setting name.
Status protectionOn(std::string_view setting);

// ---- the watch ----

struct Found {
  defblind::Change Change;
  defblind::Writer Writer;
  bool Known = false;
  // Puts the change right: the result text, or the error with an empty text.
  std::function<std::pair<std::string, Status>()> Undo;
};

class Watcher {
 public:
  // Set before Run.
  std::function<void(const Found&)> OnFound;
  // A program's signature; the watcher's stop is handed on, and ends a check under way.
  std::function<provenance::Result(const std::string& path, std::stop_token stop)> Verify;
  std::function<void(std::string_view line)> Logf;
  // Injected clock (tests); empty: the system clock.
  std::function<Time()> Clock;

  Watcher();
  ~Watcher();  // stops and joins everything Run started
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the three loops; they end when `stop` is asked for or the watcher goes.
  void Run(std::stop_token stop);
  bool NoteRegistry(Time at, const std::map<std::string, std::string>& data);
  bool NoteFile(Time at, std::string_view path, std::string_view image, std::uint32_t pid, std::uint32_t mask);
  void NoteWMI(Time at, std::string_view data);
  std::map<std::string, std::string> Status() const;
  struct AuditSetup {
    std::string Problems;       // "; "-joined, empty when none
    bool TurnedBackOn = false;  // something that had been switched off was switched back on
  };
  // Puts the audit settings the watch needs in place.
  AuditSetup EnsureAudit(bool quiet);
  struct Removal {
    std::string What;  // what the audit settings were taken off
    veq::Status Done;  // the first failure, if any
  };
  // Takes the watch's audit settings back and deletes its baseline.
  Removal Remove();

  // Writers heard of (tests and the service read it).
  Writers& writers();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::vector<std::string> BrowserDirs();
std::string QuarantineDir();
Values ReadPolicies();

}  // namespace veq::defblind
