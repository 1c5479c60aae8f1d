// Alert titles and summaries, and the small list operations on actions and adapter names.
#include <algorithm>

#include "base/strings.h"
#include "engine/internal.h"

namespace veq::engine {

namespace {

struct words {
  std::string noun;
  std::string verb;
};

// Kinds other than write and delete get the read wording. An instant catch says "went to
// overwrite" or "went to delete", since the program was caught at the open, before the change
// could be reported as done.
words wordsFor(const alerts::Alert& a) {
  if (a.Kind == "write") return {"Possible ransomware", a.Instant ? "went to overwrite" : "changed"};
  if (a.Kind == "delete") return {"Possible wiper or ransomware", a.Instant ? "went to delete" : "deleted"};
  return {"Possible stealer", a.Instant ? "opened" : "read"};
}

// The first matching line wins, so the order is the rule. The self-test lines for swap and mine
// stand before the clipper and miner kinds, or a test would be titled as a real catch. An elevate
// alert below critical is taken before the look-alike line, even when its ID is windows-lookalike.
std::string title(const alerts::Alert& a, const classify::Verdict& v) {
  const std::string name = a.ExeName();
  const std::string browser = alerts::BrowserName(name);
  const auto [noun, verb] = wordsFor(a);
  // Only the first bait counts. Without one, access is false for every word, which is what keeps
  // the reads of first->ID below from touching a null pointer.
  const alerts::BaitHit* first = a.Baits.empty() ? nullptr : &a.Baits.front();
  auto access = [&](std::string_view word) { return first != nullptr && first->Access == word; };

  if (a.Test && access("swap")) return "Test detection: " + name + " was caught swapping a wallet address on the clipboard";
  if (a.Kind == "clipper") return "Clipper caught: " + name + " swapped a wallet address on your clipboard";
  if (a.Test && access("mine")) return "Test detection: " + name + " was caught trying to mine at VEQ's fake pool";
  if (a.Kind == "miner") return "Crypto miner caught: " + name + " tried to mine on your PC";
  if (a.Kind == "password") return passwordTitle(a, v);
  if (access("inject-hide")) return "Stealer caught: " + name + " hid what it wrote into Discord";
  if (access("inject")) return "Stealer caught: " + name + " changed Discord to steal your Discord login";
  if (access("inject-load")) return name + " changed Discord to load something VEQ doesn't know";
  if (access("elevate") && v.Tier != config::TierCritical) return name + " made itself the program your folders open in";
  if (access("elevate") && first->ID == "windows-lookalike")
    return "Admin prompt trick caught: " + name + " tried to make a look-alike Windows folder";
  if (access("elevate"))
    return "Admin prompt trick caught: " + name + " went to run a program as administrator without asking you";
  if (a.Test && a.Instant) return "Test detection: " + name + " was frozen the moment it opened a bait";
  if (a.Test) return "Test detection: " + name + " read a bait";
  if (v.DecoyOwner && v.Host) return browser + " made a fake profile's folder its own: VEQ moved the fake profile";
  if (v.DecoyOwner) return name + " is installed: retiring its decoy";
  // Stands before the critical host line, so a browser that is kept running isn't described as "a
  // copy of it", whatever the tier. The internet part is added only when Did confirms the block.
  if (v.KeepRunning) {
    std::string t = "Something inside your " + browser + " " + verb + " a bait";
    if (a.Did(config::ActBlockProgram)) t += ": its internet is cut";
    return t;
  }
  if (v.Host && v.Tier == config::TierCritical) {
    // An alert without a process counts as not exited and gets the shorter phrase.
    bool exited = a.Process && a.Process->Exited;
    return noun + " inside " + browser + (exited ? ": a copy of it that exited at once " : ": a copy of it ") + verb +
           " your bait";
  }
  if (v.Tier == config::TierCritical) return noun + ": " + name + " " + verb + " your bait";
  if (v.Tier == config::TierWarn) return name + " " + verb + " a bait";
  return name + " " + verb + " a bait (looks legitimate)";
}

}  // namespace

// The first reason replaces the summary before the instant sentence goes in front; the other way
// round, the assignment would wipe that sentence. With no reasons the summary already on the alert
// is kept.
void describe(alerts::Alert& a, const classify::Verdict& v) {
  a.Title = title(a, v);
  if (!v.Reasons.empty()) a.Summary = v.Reasons.front();
  if (a.Instant) a.Summary = "Caught the moment it opened the bait (instant freeze). " + a.Summary;
}

// Under NoStop, the actions that freeze, end or cut off something are dropped and the rest keep
// their order. A new action of that sort must be added to this list, or it would still run.
std::vector<config::Action> keepGoing(const std::vector<config::Action>& actions, const classify::Verdict& v) {
  if (!v.NoStop) return actions;
  return without(actions, {config::ActFreeze, config::ActKill, config::ActBlockProgram, config::ActIsolate,
                           config::ActDisableAdapters});
}

// Compares exactly, case included, and drops every occurrence of a name: {"freeze", "Kill",
// "kill"} without "kill" leaves "freeze" and "Kill".
std::vector<config::Action> without(const std::vector<config::Action>& actions,
                                    const std::vector<std::string_view>& names) {
  std::vector<config::Action> out;
  for (const auto& a : actions)
    if (std::find(names.begin(), names.end(), a) == names.end()) out.push_back(a);
  return out;
}

// Compares without regard to case and keeps the spelling that came first. The list grows inside
// the loop, so repeats within more are dropped as well; repeats already in list stay.
std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& more) {
  for (const auto& m : more) {
    std::string folded = str::FoldCase(m);
    bool held = std::any_of(list.begin(), list.end(), [&](const std::string& l) { return str::FoldCase(l) == folded; });
    if (!held) list.push_back(m);
  }
  return list;
}

}  // namespace veq::engine
