// The record one bait access decision fills as it goes: what intake found, the verdict, what was
// frozen, the responses and the alert. Each phase reads what the earlier ones left in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/scope.h"
#include "base/timex.h"
#include "classify/classify.h"
#include "config/config.h"
#include "detect/detect.h"
#include "engine/engine.h"
#include "engine/browser_records.h"
#include "provenance/provenance.h"

namespace veq::engine {

struct Decision {
  detect::Access access;
  std::vector<std::uint32_t> frozenIn;  // what the instant path froze for it
  std::vector<std::uint32_t> frozen;    // grows with each freeze, emptied by a resume or a kill

  // ---- intake ----
  Time start;  // after the instant-claim step: delivery is measured to it
  Time at;     // the decision time: the alert's time and id, every state record
  bool gone = false;
  std::string baitID;
  detect::Op op = detect::Op::None;  // a kind the engine acts on, once named
  bool trap = false;
  bool hostRead = false;
  quietAnswer quiet;
  std::vector<std::string> swept;
  std::vector<std::string> wrecked;
  bool scriptDelete = false;
  alerts::BaitHit hit;
  std::string image;
  std::string startedAs;
  bool test = false;
  bool masquerade = false;
  std::int64_t createTime = 0;
  classify::Bait bait;
  bool learning = false;
  std::shared_ptr<const config::Config> settings;
  std::shared_ptr<const classify::Classifier> judge;

  // ---- verdict ----
  classify::Verdict verdict;
  provenance::Result sig;
  bool evasive = false;
  bool tricksAllowed = false;
  bool disguise = false;
  bool touchable = false;
  bool ownerCandidate = false;
  std::chrono::nanoseconds latency{0};
  bool stillUnsure = false;
  std::vector<teamRead> mates;
  std::shared_ptr<const procinfo::BrowserInstance> inst;
  std::optional<instancePlan> plan;

  // The look after the alert, run when the decision ends normally.
  std::function<void()> afterAlertStep;
  // What the decision holds, given back in this order when it ends; a decision that throws
  // gives them back as it unwinds, so no later decision waits on them.
  Release unlockHost;
  Release releaseSlot;
  Release releasePending;

  // ---- freeze and its reach ----
  std::vector<config::Action> actions;
  bool keptRunning = false;
  bool goneInstance = false;
  bool stop = false;
  std::uint32_t target = 0;
  std::int64_t targetCT = 0;  // the target as the decision found it (0: unknown)
  std::vector<std::string> alsoFrozen;
  std::set<std::string> blockSet;
  std::vector<std::string> starters;
  std::map<std::string, std::string> starterRuns;  // a starter's image -> its command line
  // The process list the reach's steps share, taken at the first that needs it.
  std::optional<procinfo::Snap> procs;
  // The account and session the reach keeps to, read at the first step that needs it.
  std::optional<Owner> owner;

  // ---- the alert and its responses ----
  std::shared_ptr<alerts::Alert> alert;
  bool killLater = false;
  bool isolated = false;
  bool programBlocked = false;
  std::vector<std::string> blockedPaths;
  std::vector<std::string> adapters;
  std::vector<std::string> injectorNotes;
  std::vector<std::string> starterNotes;
  std::vector<std::uint32_t> injectorFrozen;
  std::optional<injector> firstInjector;

  // ---- wording, saving, telling ----
  bool quietAlert = false;
  bool own = false;

  bool has(std::string_view action) const;
  void drop(const std::vector<std::string_view>& names);
};

}  // namespace veq::engine
