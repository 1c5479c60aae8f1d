// The chat client's start-up file: judging its bytes, finding every copy of it in a person's
// folders, putting the client's own line back with the found code kept as evidence, the texts
// that tell the person about it, and the watch that looks at the files over time.
//   auto files = clientfix::Find("windows", nullptr, person);
//   auto seen = clientfix::Look(files[0], io);
//   if (seen.judgement.Kind == "injected") fix = clientfix::Restore(seen, io);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"

namespace veq::clientfix {

using alerts::ClientFix;
using config::UserInfo;

// The one line of a clean start-up file.
inline constexpr std::string_view kStockLine = "module.exports = require('./core.asar');";
// The most of a start-up file that is ever read.
inline constexpr std::int64_t kReadLimit = 4 * 1024 * 1024;
// The chat service's main web domain, where a reinstall comes from.
inline constexpr std::string_view kMainDomain = "discord.com";

// ---- judging ----

struct Judgement {
  std::string Kind;  // "empty", "stock", "mod", "loader", "injected"; "" when nothing was judged
  std::string Mod;   // "BetterDiscord" for "mod"
  std::vector<std::string> Loads;
  std::vector<std::string> Links;
  friend bool operator==(const Judgement&, const Judgement&) = default;
};

// The verdict on a start-up file's bytes; mods are the person's known client-mod files.
Judgement JudgeFor(std::string_view data, const std::vector<std::string>& mods);
// JudgeFor without mod files: a mod's loader judges "loader".
Judgement Judge(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sum(std::string_view data);

// ---- finding ----

struct Entry {
  std::string Name;
  bool Dir = false;
  bool Link = false;
  bool Regular = false;  // a plain file: no folder, link, device, pipe or socket
};
using ReadDir = std::function<Result<std::vector<Entry>>(std::string_view folder)>;

struct File {
  std::string Client;
  std::string Path;
  std::string Modules;
  std::vector<std::string> Mods;
  friend bool operator==(const File&, const File&) = default;
};

// goos: "windows", "darwin", or another Unix-like system.
std::map<std::string, std::string> Roots(std::string_view goos, const UserInfo& person);
std::vector<std::string> ModFiles(std::string_view goos, const UserInfo& person);
// Every start-up file of the person's clients; lister unset: the system's own folder listing.
std::vector<File> Find(std::string_view goos, const ReadDir& lister, const UserInfo& person);

// ---- looking, putting back, telling ----

inline constexpr ErrorCode kTooBigCode = 0xE0000205;
// "bigger than VEQ reads".
Error ErrTooBig();

// What the check may do to one person's files; unset hooks are absent.
struct IO {
  std::string GOOS;
  ReadDir List;
  std::function<Result<std::string>(std::string_view path, std::int64_t limit)> Read;
  std::function<Status(std::string_view path, std::string_view data)> Rewrite;
  std::function<std::optional<Time>(std::string_view path)> Changed;
  std::function<Result<std::string>(std::string_view path)> Hash;
  // Streams the whole file (up to the hashing limit) to a new file at `to`; the bytes copied.
  std::function<Result<std::int64_t>(std::string_view path, std::string_view to)> Copy;
  std::function<bool(const Error&)> Blocked;
  std::function<std::string(const Error&)> Why;
  std::string Evidence;
  std::function<Time()> Now;
  Time now() const;
};

// One look at one start-up file.
struct Seen {
  File file;
  Judgement judgement;
  std::string Data;  // empty when the file was too big or unreadable
  Time Changed;
  std::string Hash;  // set only when the file was too big to read
  bool TooBig = false;
  std::optional<Error> Err;  // why reading failed (other than too big)
  // The content's digest: Hash, else the digest of Data; empty when neither gave one.
  std::string Sum() const;
};

Seen Look(const File& file, const IO& io);
ClientFix Fix(Time at, const Seen& seen);
ClientFix Restore(const Seen& seen, const IO& io);
std::string StockFor(std::string_view goos);
// An evidence folder's about.txt tells of this content (digest) of this start-up file.
bool AboutNames(std::string_view about, std::string_view path, std::string_view digest);
// One sentence on one file.
std::string Line(const ClientFix& fix);
// The file had been changed by someone: "injected" or "loader".
bool Changed(const ClientFix& fix);
std::vector<std::string> Steps(const std::vector<ClientFix>& fixes);
// Folds the findings into a catch's autopsy; nothing without one or without findings.
void Apply(alerts::Autopsy* autopsy, const std::vector<ClientFix>& fixes);

// ---- the watch over time ----

struct Person {
  std::vector<File> Files;
  IO io;
};

struct Tally {
  int Files = 0, Injected = 0, Loaders = 0, Unreadable = 0;
  std::vector<ClientFix> InjectedFixes, LoaderFixes, UnreadableFixes;
};

struct WrittenResult {
  bool found = false;
  Seen seen;
  ClientFix fix;
};

struct AfterCatchResult {
  std::vector<ClientFix> autopsy;
  std::vector<ClientFix> alert;
};

// Put-backs of one content are given up after this many failures.
inline constexpr int kTries = 3;

// Memory of the looks: what was put back and by whom, what was told, what keeps failing. Every
// method holds the lock for its whole run; the hooks run under it and must not call back in.
class Watch {
 public:
  std::function<bool(const std::string& path)> Busy;
  // Code found by the health check in a file changed a moment ago: handed to a look of its own,
  // which waits for the write's event and names its writer (the event may not be in yet). False:
  // not taken, and the check puts the file back itself.
  std::function<bool(const File& file)> LookSoon;
  std::function<Time()> Now;
  std::function<void(const std::string&)> Logf;

  Tally Health(const std::vector<Person>& people);
  WrittenResult Written(const File& file, const IO& io);
  AfterCatchResult AfterCatch(const std::vector<Person>& people, Time at, const std::vector<std::uint32_t>& pids);
  void Note(std::uint32_t pid, const ClientFix& fix);
  void Told(const std::string& path, const std::string& digest);

  // The record of a file that can't be read.
  ClientFix unreadable(const File& f, const std::string& problem);
  Time now() const;

 private:
  struct recentFix {
    ClientFix fix;
    std::uint32_t pid = 0;
  };
  void logf(const std::string& line) const;
  void init();
  void note(std::uint32_t pid, const ClientFix& fix);
  // What a put-back gave, and whether it was tried at all (not after the tries ran out).
  struct Restoring {
    ClientFix fix;
    bool attempted = false;
  };
  Restoring restore(std::uint32_t pid, const Seen& seen, const IO& io);
  bool tellOnce(const std::string& key);
  void tellAgain(const std::string& key);

  std::mutex mu;
  std::vector<recentFix> recent;
  std::set<std::string> told;
  std::map<std::string, int> misses;
  std::map<std::string, int> tries;
};

// Words for a read error: the IO's own when it has them.
std::string why(const IO& io, const Error& err);

}  // namespace veq::clientfix
