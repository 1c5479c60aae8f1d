// Trust rules: the ignore rule that trusting a caught program adds (or why none may be made), the
// one-line wording of any rule, and the suggestions of learning mode. Pure logic over alert and
// settings records: no files, no locks.
//   auto made = trust::Rules(alert);
//   if (!made.reason.empty()) say(made.reason); else add(made.rule);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/alerts.h"
#include "base/timex.h"
#include "classify/classify.h"
#include "config/config.h"

namespace veq::trust {

// The rule trusting an alert's program would add, or the reason none can be made (rule empty)
// and whether a fingerprint taken later could still make one.
struct Made {
  std::string reason;
  bool couldFingerprint = false;
  config::IgnoreRule rule;
};

// `now` dates the rule's note; `env` tells a program of the Windows folder.
Made Rules(const alerts::Alert& a, const Time& now, const classify::Env& env);
Made Rules(const alerts::Alert& a);

// Whether "trust" can trust the program for good, now or once its fingerprint is taken.
bool ForGood(const alerts::Alert& a, const classify::Env& env);
bool ForGood(const alerts::Alert& a);
// Whether trusting may be offered with one click: a rule can be made, validly signed, no script host.
bool OneClick(const alerts::Alert& a, const classify::Env& env);
bool OneClick(const alerts::Alert& a);

using BaitNames = std::map<std::string, std::string>;
// One line saying what a rule covers; a bait id without a name is shown as the id.
std::string Describe(const BaitNames& names, const config::IgnoreRule& r);

// One program learning mode proposes to trust.
struct Suggestion {
  std::string ID;  // shortHash of the grouping key: stable for the same rule fields
  config::IgnoreRule Rule;
  int Count = 0;
  config::Tier Tier;
  Time Last;
  std::vector<std::string> Alerts;  // in the order they were read

  bool Recommended() const;
};

// Suggestions from alerts (newest first), leaving out what the current rules cover; most alerts
// first, ties in order of first appearance.
std::vector<Suggestion> Suggest(const std::vector<alerts::Alert>& list, const std::vector<config::IgnoreRule>& current,
                                const Time& now, const classify::Env& env);
std::vector<Suggestion> Suggest(const std::vector<alerts::Alert>& list, const std::vector<config::IgnoreRule>& current);

// Some current rule names the same program and covers every bait the new one lists (a rule for
// every bait only by a rule for every bait).
bool Covered(const std::vector<config::IgnoreRule>& current, const config::IgnoreRule& r);

// SHA-256 of the key, first 6 bytes as 12 lower-case hexadecimal digits.
std::string ShortHash(std::string_view key);
// Path, signer, SHA-256, command line and folder joined by "|", lower-cased.
std::string GroupKey(const config::IgnoreRule& r);

// The records of `veq learn --json`: id, rule, tier, count, last, recommended, says, alerts.
nlohmann::ordered_json SuggestionDetails(const std::vector<Suggestion>& list, const BaitNames& names);

}  // namespace veq::trust
