// The engine's own helpers: pure functions shared by its files and tests.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "baits/catalog.h"
#include "classify/classify.h"
#include "config/config.h"
#include "config/state.h"
#include "detect/detect.h"
#include "safefile/pool.h"

namespace veq::engine {

// ---- neighbours not built yet: small stand-ins behind the functions the engine calls ----

// The real app's program folders for the person (none known yet: any folder).
std::vector<std::string> OwnerDirs(const baits::Spec& entry, const config::UserInfo& person);
// The real browser's profile index for an entry that lives inside its folder; "" otherwise.
std::string ProfilesIndex(const baits::Spec& entry, const config::UserInfo& person);
// Whether the real browser registered the fake profile's folder as one of its own.
bool Adopted(const baits::Spec& entry, const config::UserInfo& person);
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

// ---- bounded steps ----

// Runs the step in the file-look pool and waits at most the limit; none when the pool was full
// or the time ran out (a late result is dropped).
template <class T, class F>
std::optional<T> withinValue(std::chrono::nanoseconds limit, F&& step) {
  auto [value, ok] = safefile::Bounded<std::optional<T>>(
      limit, [s = std::forward<F>(step)]() mutable -> std::optional<T> { return s(); });
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace veq::engine
