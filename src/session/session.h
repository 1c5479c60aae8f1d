// Starting programs inside a person's desktop session: the companion app with the person's
// best token, helpers fed on their standard input, helpers with both pipes kept (as the system
// account moved into the session, or as the person of the caller's own session); the list of
// active sessions and their sign-in times; and the count of on-screen windows, which runs inside
// the session. The service runs in session 0 and can show nothing itself.
//   auto started = session::LaunchWithInput(cliExe, envelope, {"notify"});
//   auto h = session::StartSystem(id, cliExe, {"window-check", "1234"});  ...  h->Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/process.h"
#include "platform/wts.h"

namespace veq::session {

inline constexpr std::string_view kDesktop = "winsta0\\default";

// Which token the companion app got.
enum class TokenPick : int { Linked = 0, OwnFullAdmin = 1, OwnStandard = 2 };
std::string String(TokenPick p);
bool Elevated(TokenPick p);

// How a started process stands: ended (with its exit code) or not.
struct ExitState {
  bool Ended = false;
  std::uint32_t Code = 0;
};

// One start of the companion app; the process handle stays open until Close.
class AppLaunch {
 public:
  std::uint32_t Session = 0;
  std::uint32_t PID = 0;
  TokenPick Pick = TokenPick::OwnStandard;
  std::optional<platform::ProcessHandle> Process;

  // (false, 0) without a handle, while it runs or when the wait fails; (true, code) once ended,
  // (true, 1) when its code cannot be read. Never waits.
  ExitState Exited() const;
  // Ends it with exit code 1 (nothing without a handle).
  void Terminate();
  void Close();
};

// A child with pipes on its standard input and output.
class Helper {
 public:
  std::uint32_t Session = 0;
  std::uint32_t PID = 0;
  platform::PipeEnd In;   // "helper stdin": what the child reads
  platform::PipeEnd Out;  // "helper stdout": what the child writes (and its errors)
  std::optional<platform::ProcessHandle> Process;

  // Closes In, waits up to `wait` for the child to end, ends it with exit code 1 when it has
  // not, then closes Out and the handle.
  void Stop(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // True when a wait of no time on the process succeeds or fails.
  bool Exited() const;
  // Ends the process with the given exit code now (nothing without a handle).
  void Terminate(std::uint32_t code);
};

struct SignIn {
  std::uint32_t Session = 0;
  Time At;
};

// The sessions whose state is active, session 0 never, in the order listed.
Result<std::vector<std::uint32_t>> ActiveSessions();

// Starts in every active session; the count of successful starts and the first failure
// ("session %d: ...").
struct Launched {
  int Started = 0;
  std::optional<Error> Err;
};
Launched LaunchWithInput(const std::string& program, const std::optional<std::string>& input,
                         const std::vector<std::string>& args);
// Starts the program as the session's person with that person's own environment; with input,
// the bytes reach its standard input (the call does not wait for the child to read them).
Status LaunchWithInputIn(std::uint32_t session, const std::string& program, const std::vector<std::string>& args,
                         const std::optional<std::string>& input);

// Starts the companion app in every active session with the person's best token. Only a program
// in the install folder is started, and one the signer table knows only with a valid signature.
struct AppLaunches {
  std::vector<AppLaunch> Launches;  // in session order
  std::optional<Error> Err;         // the failures, "session %d: ..." one per line
};
AppLaunches LaunchApp(const std::string& program, const std::vector<std::string>& args);

// Starts a helper as the system account moved into the session.
Result<Helper> StartSystem(std::uint32_t session, const std::string& program, const std::vector<std::string>& args);
// Starts a helper as the person signed in to the caller's own session.
Result<Helper> StartAsUser(const std::string& program, const std::vector<std::string>& args);

// The active sessions' sign-in times (sessions whose time reads as 0 are left out).
Result<std::vector<SignIn>> SignIns();

// Counts the on-screen top-level windows of the pids on the caller's desktop (minimised ones
// count); the count, and the walk's own error if any.
struct WindowCount {
  int Count = 0;
  std::optional<Error> Err;
};
WindowCount VisibleWindows(const std::vector<std::uint32_t>& pids);

// The `window-check` helper's one answer line for its arguments (each that reads as a decimal
// 32-bit number is a pid; others are skipped): {"visible": ..., "windows": n} or {"error": ...}.
std::string WindowCheckAnswer(const std::vector<std::string>& args);

// The command line of a start: the program and each argument quoted by the Windows rules.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

namespace detail {
struct Choice {
  platform::UserToken Token;
  TokenPick Pick = TokenPick::OwnStandard;
};
// The token the companion app gets, given the person's token.
Result<Choice> chooseToken(const platform::UserToken& person);
// The logon time of a session-information record: 0 unless the whole record is there.
std::int64_t logonTicks(std::string_view record);
// The app's environment block: the list with entries holding a zero character left out.
std::vector<std::string> environmentBlock(const std::vector<std::string>& env);
}  // namespace detail

}  // namespace veq::session
