// Desktop sessions and starting programs into them: the terminal services' session list and
// session record, a session's user token and the token facts the system reads, anonymous pipes,
// and CreateProcessAsUser with a handle list.
//   auto tok = WTSQueryUserToken(session);   // as the local system account
//   auto p = CreatePipe(0);  StartupInfo si{.desktop = "winsta0\\default", .stdInput = &p->read};
//   auto pi = CreateProcessAsUser(&*tok, app, cmdline, true, kCreateNoWindow, env, "", si);
//
// Linux stand-in: the sessions are a model in the machine root (sessions.json; without it the
// services' session 0 and, for every person of the account list, an active session of their own
// signed in when the account list was written). A person who is an administrator gets a split
// token (limited, with an elevated linked token) unless the model says otherwise. A started
// program is a real process: forked, put in the token's account (uid, primary group and the
// account's groups), given exactly the pipe ends of the handle list, then executed (a person's
// elevated token also brings the Administrators group's access to files: the program keeps the
// file-access capabilities of root); its session and elevation are recorded beside it in the
// machine root, so OpenProcessToken and
// ProcessIdToSessionId give what Windows would. The child is not the caller's child (it is
// started the way the service manager starts services), so no zombie is left behind; an exit code
// other than one set by TerminateProcess cannot be read once it has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/account.h"
#include "platform/process.h"

namespace veq::platform {

inline constexpr ErrorCode kErrorNoToken = 1008;
inline constexpr ErrorCode kErrorNoSuchLogonSession = 1312;
inline constexpr ErrorCode kErrorDiskFull = 112;  // what a start writes found no room

// ---- sessions ----

// WTS_CONNECTSTATE_CLASS.
enum class WtsConnectState : std::uint32_t {
  Active = 0, Connected = 1, ConnectQuery = 2, Shadow = 3, Disconnected = 4,
  Idle = 5, Listen = 6, Reset = 7, Down = 8, Init = 9,
};

// WTS_SESSION_INFO.
struct WtsSessionInfo {
  std::uint32_t SessionId = 0;
  std::string WinStationName;
  WtsConnectState State = WtsConnectState::Disconnected;
};
// WTSEnumerateSessions on this server, in the server's order.
Result<std::vector<WtsSessionInfo>> WTSEnumerateSessions();

// WTSQuerySessionInformation with the class WTSSessionInfo (24): the WTSINFO record's bytes
// (216 on success; empty for a session nobody has signed in to).
inline constexpr std::size_t kWtsInfoSize = 216;
inline constexpr std::size_t kWtsInfoLogonTimeOffset = 200;
Result<std::string> WTSQuerySessionInfoRecord(std::uint32_t session);

// ---- tokens ----

enum class TokenElevationType : std::uint32_t { Default = 1, Full = 2, Limited = 3 };
inline constexpr std::uint32_t kSeGroupEnabled = 0x4;
inline constexpr std::uint32_t kSeGroupUseForDenyOnly = 0x10;
struct TokenGroup {
  platform::Sid Sid;
  std::uint32_t Attributes = 0;
};

// A primary token. On Windows a handle; here a value holding what the token says.
struct UserToken {
  // The platform's own value behind the token, wide enough for a HANDLE; only the platform layer
  // uses it (Linux stand-in: the uid a process started with this token runs as).
  using Native = std::intptr_t;

  Token token;                   // user, elevation, integrity, session
  Native native = 0;
  TokenElevationType elevationType = TokenElevationType::Default;
  std::vector<TokenGroup> groups;
  bool linkedElevated = true;    // what the linked token of a limited token is
};

// WTSQueryUserToken: the token of the person signed in to a session. Needs the local system
// account (codes::kPrivilegeNotHeld); kErrorNoToken when nobody is signed in there.
Result<UserToken> WTSQueryUserToken(std::uint32_t session);
// OpenProcessToken of this process followed by DuplicateTokenEx into a primary token.
Result<UserToken> DuplicateOwnToken();
// SetTokenInformation(TokenSessionId): needs SeTcbPrivilege enabled (codes::kPrivilegeNotHeld).
Status SetTokenSessionId(UserToken& token, std::uint32_t session);
// GetTokenInformation: TokenElevationType, TokenGroups, TokenLinkedToken (a default token has no
// linked token: kErrorNoSuchLogonSession).
Result<TokenElevationType> GetTokenElevationType(const UserToken& token);
Result<std::vector<TokenGroup>> GetTokenGroups(const UserToken& token);
Result<UserToken> GetTokenLinkedToken(const UserToken& token);
// CreateEnvironmentBlock without inheriting the caller's variables: the machine's variables and
// the token user's own, as "NAME=value".
Result<std::vector<std::string>> CreateEnvironmentBlock(const UserToken& token);

// ---- pipes ----

// One end of an anonymous pipe. Move-only; closed when destroyed.
class PipeEnd {
 public:
  // The platform's own handle value, wide enough for a HANDLE; only the platform layer uses it.
  using Native = std::intptr_t;

  PipeEnd() = default;
  // Takes over a pipe end the platform layer opened; it is closed with this object.
  static PipeEnd Adopt(Native native) {
    PipeEnd p;
    p.native_ = native;
    return p;
  }
  PipeEnd(PipeEnd&& o) noexcept : native_(o.native_) { o.native_ = kNone; }
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }

  bool valid() const { return native_ >= 0; }
  Native native() const { return native_; }
  // WriteFile: every byte, or the error.
  Status Write(std::string_view bytes);
  // ReadFile: some bytes; empty at the end of the pipe (ERROR_BROKEN_PIPE is the end, not an error).
  Result<std::string> Read(std::size_t most = 4096);
  // The same, waiting at most `wait` for bytes (PeekNamedPipe in a loop): kWaitTimeout when none came.
  Result<std::string> ReadWithin(std::size_t most, std::chrono::milliseconds wait);
  void Close();

 private:
  static constexpr Native kNone = -1;
  Native native_ = kNone;
};

struct Pipe {
  PipeEnd read;
  PipeEnd write;
};
// CreatePipe with the buffer size asked for (0: the default). Neither end is handed to a child
// unless it is named in a start's handle list.
Result<Pipe> CreatePipe(std::size_t bufferSize);

// ---- starting a program ----

inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x00000400;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kExtendedStartupInfoPresent = 0x00080000;

// STARTUPINFOEX as the system fills it: the desktop, the standard handles (STARTF_USESTDHANDLES
// when any is set) and the handle-list attribute (only these ends are inherited).
struct StartupInfo {
  std::string desktop;
  const PipeEnd* stdInput = nullptr;
  const PipeEnd* stdOutput = nullptr;
  const PipeEnd* stdError = nullptr;
  std::vector<const PipeEnd*> handleList;
};

struct ProcessInformation {
  ProcessHandle process;
  std::uint32_t pid = 0;
};

// CreateProcessAsUser (token null: CreateProcess as the caller). The program runs from
// `application` (no search path) with `commandLine` as its arguments; environment none: the
// caller's; folder empty: the caller's. Without inheritHandles the child gets no handle at all.
// Starting with another account's token needs the local system account (codes::kPrivilegeNotHeld);
// a program that is not there gives kFileNotFound, no room on the disk for what the start writes
// kErrorDiskFull.
Result<ProcessInformation> CreateProcessAsUser(const UserToken* token, const std::string& application,
                                               const std::string& commandLine, bool inheritHandles,
                                               std::uint32_t flags,
                                               const std::optional<std::vector<std::string>>& environment,
                                               const std::string& currentDirectory, const StartupInfo& si);

// WaitForSingleObject on a process: true when it has ended, false when the wait ran out.
Result<bool> WaitForProcess(const ProcessHandle& h, std::chrono::milliseconds wait);

// ---- machine image support (tests and demos) ----

struct SessionModel {
  std::uint32_t id = 0;
  std::optional<Sid> userSid;  // none for a session nobody has signed in to
  WtsConnectState state = WtsConnectState::Active;
  std::int64_t logonTime = 0;  // FILETIME ticks
  // 0: by the account (an administrator gets a split token); else the type given.
  std::uint32_t elevationType = 0;
  bool linkedElevated = true;
};
// Replaces the machine's session list (an empty list: nobody at all, not even session 0).
Status SetSessions(const std::vector<SessionModel>& sessions);
// The machine's session list as the model holds it.
std::vector<SessionModel> Sessions();

}  // namespace veq::platform
