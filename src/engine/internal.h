// The engine's own helpers: pure functions shared by its files and tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/names.h"
#include "classify/classify.h"
#include "config/config.h"
#include "config/state.h"
#include "detect/detect.h"
#include "engine/browser_records.h"
#include "engine/ops.h"
#include "provenance/provenance.h"
#include "safefile/pool.h"

namespace veq::engine {

// The bait catalog's answers about a fake profile and its real app, used as the engine's own.
using baits::Adopted;
using baits::OwnerDirs;
using baits::ProfileFolder;
using baits::ProfilesIndex;
using baits::SnapshotCopies;
using baits::SnapshotCopy;
using baits::TakenOver;

// The program part of a command line: the first quoted token, else the text up to ".exe" when
// a blank or the end follows it, else the first word.
std::string CommandProgram(std::string_view commandLine);

// ---- wording and action lists ----

void describe(alerts::Alert& a, const classify::Verdict& v);
std::vector<config::Action> keepGoing(const std::vector<config::Action>& actions, const classify::Verdict& v);
std::vector<config::Action> without(const std::vector<config::Action>& actions,
                                    const std::vector<std::string_view>& names);
std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& more);
// The alert is filed quietly ("noted").
bool quietly(const alerts::Alert& a, const classify::Verdict& v);

// ---- trap verdicts ----

classify::Verdict swapVerdict(const detect::Swap* s);
classify::Verdict mineVerdict(const detect::Mine* m, std::string_view image, bool windowsProgram);
std::string clientTrapName(const detect::Inject* in);
classify::Verdict injectVerdict(const detect::Inject* in, std::string_view image, std::string_view file);
classify::Verdict passwordVerdict(const detect::Password* p);
std::string passwordTitle(const alerts::Alert& a, const classify::Verdict& v);
classify::Verdict elevateVerdict(const detect::Elevate* e);

// ---- processes ----

// The script a script host was started on inside a Desktop, Downloads or Temp folder; "".
std::string droppedScript(const alerts::Process* p);

// ---- reads through a browser ----

// ---- follow-up after an alert ----

// Adds a hit to an alert and escalates a read alert on a write or delete; the caller holds the
// engine lock. No copy when the hit was already there.
hitAdded did(alerts::Alert& a, const alerts::BaitHit& hit);
bool hasPID(const std::vector<std::uint32_t>& pids, std::uint32_t pid);
// An autopsy follows the alert: a process to look at, not the owner's own or an ignored or kept
// one, a kind that has one, and critical, something frozen or a test.
bool wantsAutopsy(const alerts::Alert& a, const std::vector<std::uint32_t>& frozen, const classify::Verdict& v);
// The bait's owner app from a folder the person writes whose signature check did not finish.
bool ownerSlow(const classify::Classifier& c, const std::string& image, const classify::Bait& bait,
               const provenance::Result& sig);

// Both non-empty and the same file, or equal once cleaned (letter case ignored).
bool sameImage(const std::string& a, const std::string& b);
classify::Verdict goneVerdict(const std::string& image, const classify::Verdict& old);
// Appends a hit not already there (same path and access word); the caller holds the engine lock.
hitAdded addHit(alerts::Alert& a, const alerts::BaitHit& hit);
// The time is set and earlier than the alert's.
bool oldNews(const Time& t, const alerts::Alert& a);
// Valid, and signed by the signer of one of the entries (letter case ignored).
bool signedBy(const std::vector<baits::Spec>& entries, const provenance::Result& sig);
// A read at most 5 s before a process's start and at most 120 s after it.
bool freshStart(const Time& start, const Time& at);
std::string snapshotWhy(const std::string& image, const std::string& path, const std::string& copy);
// The snapshot copy key: the copy's path key and its creation time.
std::string snapshotKey(const std::string& path, const Time& born);

// ---- what both decision roads record ----

// What an alert's responses changed, in one state update: the frozen processes, the blocked
// programs (each listed once), isolation and the disabled adapters; a failure is logged.
void recordChanges(ProcessFacts& facts, Storage& storage, Telling& telling, const std::string& alertID, const Time& at,
                   const std::vector<std::uint32_t>& frozenPIDs, const std::vector<std::string>& blocked, bool isolated,
                   const std::vector<std::string>& adapters);

// ---- the instant decision and the tamper road ----

// The critical verdict of a reader caught at a trick: the why first, then the old reasons; only
// the sweep and the elevation route survive.
classify::Verdict evasionVerdict(const std::string& why, const classify::Verdict& old);
// The reason lines that open a tamper alert; advice only below "critical".
std::vector<std::string> blindReasons(const detect::Blind& b, const std::string& image, std::string_view tier);
// Sets a tamper alert's title and summary.
void describeBlind(alerts::Alert& a, const detect::Blind& b, bool withProgram, const classify::Verdict& v);
// "Chrome", "Edge", "Brave" or "the browser", from a path inside its install folder.
std::string browserOfFile(std::string_view path);

// ---- bounded steps ----

// The engine's bounded steps pass this gate: they run only while it is open, and closing it
// waits for those under way. Their waits end on the engine's stop.
struct LookGate {
  explicit LookGate(std::stop_token s) : stop(std::move(s)) {}
  std::shared_mutex mu;
  bool open = true;
  const std::stop_token stop;
};

// Runs the step in the file-look pool and waits at most the limit; none when the pool was full,
// the time ran out or the engine stops (a late result is dropped; a late step runs only while the
// gate is open).
template <class T, class F>
std::optional<T> withinValue(const std::shared_ptr<LookGate>& gate, std::chrono::nanoseconds limit, F&& step) {
  auto value = safefile::Bounded<std::optional<T>>(
      limit, gate->stop, [gate, s = std::forward<F>(step)]() mutable -> std::optional<T> {
        std::shared_lock lock(gate->mu);
        if (!gate->open) return std::nullopt;
        return s();
      });
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace veq::engine
