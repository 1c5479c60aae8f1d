// The redirect of pool names to the fake pool: name-resolution policy rules for every name of
// the pool list (in the local location, and in the Group-Policy one while others keep rules
// there), and the DNS answer that sends a pool name to the trap's address.
//
//   auto done = minertrap::Apply();      // every reconciliation; writes only what differs
//   auto gone = minertrap::Remove();     // the trap switched off
//   auto a = minertrap::Answer(query, minertrap::TrapAddr());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net.h"

namespace veq::minertrap {

// The trap's loopback address, which the rules name as their server and the pool binds.
const platform::IpAddr& TrapAddr();

// The trap's rule keys are "{D1E0A0A0-4D49-4E45-5254-524150" followed by "0000NN}".
inline constexpr std::string_view kRuleKeyPrefix = "{D1E0A0A0-4D49-4E45-5254-524150";
inline constexpr std::size_t kNamesPerRule = 50;
inline constexpr std::string_view kRuleComment =
    "Vequell: miner trap. Sends the names of crypto-mining pools to VEQ's fake pool on this PC. Removed by `veq "
    "miners off` and `veq uninstall`.";
inline constexpr std::string_view kRuleDisplayName = "Vequell miner trap";

// The key name of rule number n (from 1).
std::string RuleKeyName(std::size_t n);
// A subkey that is one of the trap's rules.
bool IsOurs(std::string_view keyName);

// The rules for a list of pools: each pool, then "." and the pool, cut into rules of 50 names.
std::vector<std::vector<std::string>> RulesFor(const std::vector<std::string>& pools);
// The same for the loaded list, and how many they are.
std::vector<std::vector<std::string>> Rules();
std::size_t Expected();

// The DNS client's refresh: re-read the rules, with a machine policy refresh when asked.
using Refresher = std::function<void(bool policy)>;

struct Applied {
  bool changed = false;
  std::optional<Error> err;
};
// Writes the rules of the loaded list where they differ.
Applied Apply(const Refresher& refresh);
Applied Apply();

struct Removed {
  std::size_t removed = 0;
  std::optional<Error> err;
};
// Takes every rule of the trap away from both locations.
Removed Remove(const Refresher& refresh);
Removed Remove();

// The trap's rules installed: each key name counted once, whether it stands in one location or both.
Result<std::size_t> Installed();

// The pool names that the trap's rules in the location name (the full key path).
std::vector<std::string> InstalledAt(std::string_view location);

// One DNS question that was answered.
struct Query {
  std::string Name;  // lower case, no trailing dot
  std::uint16_t Type = 0;
  std::string Pool;  // the list entry it matched; empty when none
};

struct Answered {
  std::string Reply;
  Query Q;
};
// The reply to one DNS message: pool names get the address (A or AAAA as it fits), other names
// REFUSED, malformed questions FORMERR, other opcodes NOTIMP. Fails on what isn't a query.
Result<Answered> Answer(std::string_view msg, const platform::IpAddr& addr);

}  // namespace veq::minertrap
