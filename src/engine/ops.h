// The engine's host, by role: who a process is, where it stands among the others, what runs
// inside it, the evidence an alert keeps of it; file facts; process control; defences; storage
// and telling. The service gives each role its own object (HostRoles); the table-driven fake
// host in engine/testing plays them all (Ops).
//
// Operations may be called from many threads at once. The engine never holds its own lock across
// an operation, except the quick CreateTime, which a host must answer without calling back in.
// An operation that waits takes the engine's stop token and ends its wait when a stop is asked
// for, answering as if its time had run out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "alerts/caught.h"
#include "base/error.h"
#include "base/timeline.h"
#include "base/timex.h"
#include "config/state.h"
#include "hosted/hosted.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"
#include "safefile/safefile.h"

namespace veq::engine {

using procinfo::Ancestor;

// A self-test the person started from the command line (pending-test.json); it counts for 120 s
// after Since.
struct TestRequest {
  std::uint32_t PID = 0;
  std::string Nonce{};
  Time Since{};
  bool Clipboard = false;
  bool Miner = false;
  std::int64_t CreateTime = 0;  // the reader's; a pid alone may have been reused

  // Whether the request names this very process.
  bool Names(std::uint32_t pid, std::int64_t createTime) const {
    return pid == PID && CreateTime != 0 && createTime == CreateTime;
  }
};

// The input of one autopsy; the engine fills what it knows, the host the rest.
struct Case : alerts::Caught {
  bool Own = false;
  bool Running = false;
  bool Hijacked = false;
};

// The adapters switched off, and the error met (both may be set).
struct AdapterResult {
  std::vector<std::string> Names;
  std::optional<Error> Err;
};

// A library loaded from the program's own folder that nothing vouches for; Path empty when none.
struct SideLoad {
  std::string Path;
  std::string Why;
  std::string Unchecked;  // what could not be checked in time
};

// Whether a window of the processes is on screen; Answered false when the check got no answer.
struct WindowAnswer {
  bool Visible = false;
  bool Answered = false;
};

// The account and desktop session a process runs in; SID empty when they could not be read.
struct Owner {
  std::string SID;
  std::uint32_t Session = 0;
  friend bool operator==(const Owner&, const Owner&) = default;
};

// A change of the shared state, run inside its locked read-modify-write.
using StateChange = std::function<Status(config::State&)>;

// Who a process is: its image, command line, account and rights, each read from the live process.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;

  // "" when unreadable.
  virtual std::string CommandLine(std::uint32_t pid) = 0;
  // 0 when the process is gone or cannot be opened. May be asked under the engine's lock.
  virtual std::int64_t CreateTime(std::uint32_t pid) = 0;
  virtual Result<std::string> ImagePath(std::uint32_t pid) = 0;
  // High integrity or above; an unreadable level counts as elevated.
  virtual bool Elevated(std::uint32_t pid) = 0;
  virtual bool UserSession(std::uint32_t pid) = 0;
  virtual Owner OwnerOf(std::uint32_t pid) = 0;
  // The environment block as NAME=value lines; empty when unreadable.
  virtual std::vector<std::string> Environ(std::uint32_t pid) = 0;
};

// Where a process stands among the others: its parents, its siblings, the copies of its program,
// read live or from one list taken for several steps.
class ProcessTree {
 public:
  virtual ~ProcessTree() = default;

  // The live parent chain, nearest first, at most 8; empty when unreadable.
  virtual std::vector<Ancestor> Ancestors(std::uint32_t pid) = 0;
  // The ancestors the network record remembers; empty without one or for creation time 0.
  virtual std::vector<Ancestor> Lineage(std::uint32_t pid, std::int64_t createTime) = 0;
  virtual std::vector<Ancestor> Siblings(std::uint32_t pid) = 0;
  virtual std::vector<std::uint32_t> RunningImage(const std::string& path) = 0;
  // The machine's process list, taken once and read by the several steps of one freeze (its
  // start chain, the copies, what runs beside it); empty when unreadable. The forms below read
  // it instead of taking a list of their own.
  virtual procinfo::Snap Processes() = 0;
  virtual std::vector<Ancestor> AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) = 0;
  virtual std::vector<Ancestor> SiblingsIn(const procinfo::Snap& list, std::uint32_t pid) = 0;
  virtual std::vector<std::uint32_t> RunningImageIn(const procinfo::Snap& list, const std::string& path) = 0;
};

// What runs inside a process and what it shows: the browser it belongs to, the script a host
// runs, code put into it, its modules and its windows.
class ProcessInsight {
 public:
  virtual ~ProcessInsight() = default;

  virtual Result<procinfo::BrowserInstance> Browser(std::uint32_t pid, const std::string& image) = 0;
  virtual std::optional<hosted::Target> Resolve(const std::string& image, const std::string& commandLine,
                                                const std::string& cwd, const std::string& sid) = 0;
  // Holders of create-thread or memory-write handles (0x2A) into the pids; empty on failure.
  virtual std::vector<procinfo::Holder> HandleHolders(const std::vector<std::uint32_t>& pids) = 0;
  virtual procinfo::Injection InjectedCode(std::uint32_t pid) = 0;
  // Within 2 s, or until the stop: an incomplete list then.
  virtual procinfo::ModuleList Modules(std::uint32_t pid, std::stop_token stop) = 0;
  virtual SideLoad SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds limit,
                              std::stop_token stop) = 0;
  virtual WindowAnswer VisibleWindow(const std::vector<std::uint32_t>& pids, std::stop_token stop) = 0;
};

// The record an alert keeps of a caught process: its details, and the autopsy that follows.
class ProcessEvidence {
 public:
  virtual ~ProcessEvidence() = default;

  // Fills the alert's process record in place; the parent chain and tree from a list of its own.
  virtual void Forensics(std::uint32_t pid, alerts::Process& p) = 0;
  // The same with the parent chain and tree read from a list already taken (a freeze's list).
  virtual void ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) = 0;
  // The autopsy of a caught program; none when there is nothing to store.
  virtual std::optional<alerts::Autopsy> Autopsy(const Case& c) = 0;
};

// What the engine reads about files: identity, times, contents and signatures.
class FileFacts {
 public:
  virtual ~FileFacts() = default;

  // A bounded look at a file; never reads a bait the options' callback names. Its hashing ends on
  // the stop as at the options' deadline.
  virtual safefile::Facts Examine(const std::string& path, const safefile::Options& opts, std::stop_token stop) = 0;
  // A file's ID, size, last-write and creation times; none when it can't be opened.
  virtual std::optional<safefile::Attrs> FileAttrs(const std::string& path) = 0;
  // A folder's creation time; none when it can't be opened.
  virtual std::optional<Time> DirCreated(const std::string& path) = 0;
  // The file ID; for a bait path that can no longer be opened, the one remembered for it.
  virtual std::optional<std::string> FileID(const std::string& path) = 0;
  // SHA-256 in hex; "" for an empty path or an unreadable file.
  virtual std::string Hash(const std::string& path) = 0;
  // The system's own program (same file or same contents); false for "".
  virtual bool IsSelf(const std::string& path) = 0;
  // Within 5 s; Unchecked says why when it could not finish ("slow", "busy", "error", ...).
  virtual provenance::Result Verify(const std::string& path, std::stop_token stop) = 0;
  virtual provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit,
                                          std::stop_token stop) = 0;
  // The product name of the file's version resource; "" when none.
  virtual std::string Product(const std::string& path) = 0;
};

// How the engine stops processes: freezing, thawing, holding and ending them.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // What was frozen, also when the error is set. The root's creation time (0: unknown) keeps a
  // pid that another process took from being frozen in its place. The road's timeline, when
  // given, is stamped "frozen" once the tree is stopped and "held" once what was frozen is held.
  virtual procinfo::TreeResult SuspendTree(std::uint32_t root, std::int64_t createTime = 0,
                                           Timeline* timing = nullptr) = 0;
  // Freezes the root's tree except the pids given and those the host spares; the newly frozen.
  // The root's creation time (0: unknown) as for SuspendTree.
  virtual std::vector<std::uint32_t> SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                                 std::int64_t createTime = 0) = 0;
  // Freezes the root's tree except those spare or the host spares; the newly frozen. The root's
  // creation time (0: unknown) as for SuspendTree.
  virtual std::vector<std::uint32_t> SuspendTreeSparing(
      std::uint32_t root, std::int64_t createTime,
      const std::function<bool(std::uint32_t pid, const std::string& image)>& spare) = 0;
  virtual void Resume(const std::vector<std::uint32_t>& pids) = 0;
  virtual void Hold(const std::vector<std::uint32_t>& pids) = 0;
  // The root's creation time (0: unknown) as for SuspendTree: a pid another process took is not ended.
  virtual Status KillTree(std::uint32_t pid, std::int64_t createTime = 0) = 0;
};

// Machine-wide answers to a catch: a program blocked, the network cut, a decoy retired.
class Defences {
 public:
  virtual ~Defences() = default;

  virtual Status BlockProgram(const std::string& path) = 0;
  virtual Status Isolate() = 0;
  virtual AdapterResult DisableAdapters() = 0;
  // May reload the settings and so call Configure: never called under the engine's lock.
  virtual void RetireDecoy(const std::string& baitID, const std::string& reason) = 0;
};

// What the engine keeps: alerts, the shared state, the pending self-test.
class Storage {
 public:
  virtual ~Storage() = default;

  virtual Status SaveAlert(const alerts::Alert& a) = 0;
  virtual Status UpdateState(const StateChange& change) = 0;
  // The pending self-test when the request exists, parses and is at most 120 s old.
  virtual std::optional<TestRequest> PendingTest() = 0;
  virtual void ClearTest() = 0;
};

// How the engine tells: the log, the desktop and the phone.
class Telling {
 public:
  virtual ~Telling() = default;

  // One line of the service log.
  virtual void Logf(const std::string& line) = 0;
  // Returns at once, without waiting for the person.
  virtual void NotifyDesktop(const alerts::Alert& a) = 0;
  virtual void NotifyPhone(const alerts::Alert& a) = 0;
  virtual void NotifyAutopsy(const alerts::Alert& a) = 0;
};

// Every way the engine reaches the machine, one object per role (the service's are each their
// own class). The engine and its parts take only the roles they use.
struct HostRoles {
  ProcessFacts& facts;
  ProcessTree& tree;
  ProcessInsight& insight;
  ProcessEvidence& forensics;
  FileFacts& files;
  ProcessControl& control;
  Defences& defences;
  Storage& storage;
  Telling& telling;
};

// Every role in one object: the engine's table-driven test host.
class Ops : public ProcessFacts,
            public ProcessTree,
            public ProcessInsight,
            public ProcessEvidence,
            public FileFacts,
            public ProcessControl,
            public Defences,
            public Storage,
            public Telling {
 public:
  HostRoles Roles() { return {*this, *this, *this, *this, *this, *this, *this, *this, *this}; }
};

}  // namespace veq::engine
