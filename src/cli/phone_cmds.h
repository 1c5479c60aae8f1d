// The phone and canary commands, the reading of settings that come as JSON on standard input
// (secrets never pass on the command line), and what these and the RazAriraz commands reach outside.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/sync.h"
#include "platform/http.h"
#include "razariraz/engage.h"
#include "razariraz/store.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::cli::detail {

// What these setup commands reach outside, so tests can set each outcome.
struct SetupOps {
  // Whether standard input is a console; its bytes, at most `limit`.
  std::function<bool()> stdinTerminal;
  std::function<Result<std::string>(std::size_t limit)> readStdin;
  // The set-up test of `phone set`.
  std::function<Status(const config::PhoneConfig& phone)> sendTest;
  // Asks for the canary tokens not made yet, and saves settings and secrets.
  std::function<install::TokensMade(config::Config& settings, config::Secrets& secrets, std::string_view email)>
      makeTokens;
  // RazAriraz's policy rule, taking it out, and what stands in the filter's way.
  std::function<razariraz::RuleState()> engaged;
  std::function<Status()> disengage;
  std::function<std::string()> conflict;
  // Fetches the lists of the categories, every source now.
  std::function<razariraz::Store::Updated(const platform::HttpContext& ctx, const std::vector<std::string>& categories)>
      update;
  // RazAriraz's files.
  razariraz::Store::Options store;
  std::function<Time()> now;
};
SetupOps SystemSetupOps();
// The run's injected operations, else the system's (made once).
const SetupOps& setupOps(const Run& run);

// The most standard input may hold.
inline constexpr std::size_t kStdinLimit = 65536;

// The canary document: the address the canary-token service writes to.
struct CanaryAddress {
  std::string Email;
};

// One JSON document of the record, every key known to it, from what standard input held.
Status decodeStdinJSON(std::string_view bytes, config::PhoneSetting& into);
Status decodeStdinJSON(std::string_view bytes, CanaryAddress& into);
// Refuses a console, then reads at most kStdinLimit bytes and decodes them; `example` is how the
// command is run.
Status readStdinJSON(const Run& run, config::PhoneSetting& into, std::string_view example);
Status readStdinJSON(const Run& run, CanaryAddress& into, std::string_view example);

// Nothing when elevated; never starts an elevated copy (standard input can't follow it).
Status requireAdminHere(const Run& run);
// The words for the lowest tier that reaches the phone.
std::string tierWords(std::string_view tier);

// A subcommand of a setup family, its help ours.
CLI::App* setupSub(CLI::App& parent, std::string name, std::string shortText);

std::function<Status()> phoneCmd(CLI::App& cmd, Run& run);
std::function<Status()> canaryCmd(CLI::App& cmd, Run& run);

}  // namespace veq::cli::detail
