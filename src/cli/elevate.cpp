// Elevation by relaunch: the same command line again through the run-as-administrator prompt.
#include <fmt/format.h>

#include "base/codec.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "platform/account.h"
#include "platform/console.h"
#include "platform/shell.h"

namespace veq::cli {

namespace {
constexpr int kShowNormal = 1;
constexpr int kShowMinNoActive = 7;
// The code relaunchElevated matches to tell a declined prompt from other failures.
constexpr ErrorCode kCancelled = 1223;
}  // namespace

// Starts at 1 because args[0] is the program itself. An --elevated-pause already present is
// dropped and added back only if asked for, so a relaunch never carries it twice; with no other
// arguments the line is just that switch, without a leading space.
std::string ArgLine(const std::vector<std::string>& args, bool pause) {
  std::string line;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--elevated-pause") continue;
    if (!line.empty()) line += ' ';
    line += codec::QuoteCommandArg(args[i]);
  }
  if (pause) line += line.empty() ? "--elevated-pause" : " --elevated-pause";
  return line;
}

std::optional<Error> Run::relaunchElevated(int show, bool pause) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Error(fmt::format("could not elevate: {}", exe.error().message()), exe.error().code());
  auto dir = platform::CurrentDirectory();
  std::string params = ArgLine(args, pause);
  auto res = (opts && opts->Elevate) ? opts->Elevate(*exe, params, dir, show)
                                     : platform::ShellExecuteRunAs(*exe, params, dir, show);
  if (!res) {
    if (Is(res.error(), kCancelled)) return Error("administrator permission was declined", kCancelled);
    return Error(fmt::format("could not elevate: {}", res.error().message()), res.error().code());
  }
  // A missing exit code counts as success, as does 0; only a known non-zero code becomes an error.
  if (!*res || **res == 0) return std::nullopt;
  return Error(fmt::format("the administrator window reported an error (exit code {})", **res));
}

namespace detail {
// The hook in opts, when set, decides in place of the process token.
bool elevatedNow(const Run& run) {
  if (run.opts && run.opts->Elevated) return run.opts->Elevated();
  return platform::CurrentToken().elevated;
}
}  // namespace detail
using detail::elevatedNow;

// An empty result means carry on in this process. After a successful relaunch it still returns an
// error, errContinuedElevated, so that the caller stops and the work isn't done a second time
// here.
std::optional<Error> Run::requireAdmin() {
  if (elevatedNow(*this)) return std::nullopt;
  // Under assumeYes no prompt is raised; the caller gets a plain error.
  if (assumeYes) return Error("this needs administrator rights: run it as administrator");
  fmt::print("\n \x1b[1;33m!\x1b[0m This needs administrator rights.\x1b[2m Approve the Windows prompt and it "
             "carries on in a new window.\x1b[0m\n");
  if (auto err = relaunchElevated(kShowNormal, true)) return err;
  fmt::print(" \x1b[32m✓\x1b[0m Done\x1b[2m (in the administrator window).\x1b[0m\n");
  return errContinuedElevated();
}

std::optional<Error> Run::requireAdminQuietly(std::string_view title) {
  if (elevatedNow(*this)) return std::nullopt;
  if (assumeYes) return Error("this needs administrator rights: run it as administrator");
  fmt::print("\n {}\n \x1b[2mApprove the Windows prompt. This window closes by itself.\x1b[0m\n", title);
  if (auto err = relaunchElevated(kShowMinNoActive, false)) return err;
  // Set only once the relaunch has succeeded, so a declined or failed one leaves the flag as it
  // was.
  noPauseOnSuccess = true;
  return errContinuedElevated();
}

}  // namespace veq::cli
