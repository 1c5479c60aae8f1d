/*
 * Starts programs in the sessions of signed-in people from a service, and counts the windows they
 * can see there. A start takes a token, either the person's, its elevated twin or a copy of the
 * service's own, and passes it to CreateProcessAsUser with the interactive desktop named. One-way
 * starts feed input from background writers, while helper starts hand both pipe ends and the
 * process handle to the caller, who ends them with Stop. Launches over several sessions carry on
 * past a failing one and report it beside the successes.
 */
#include "session/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "appsec/appsec.h"
#include "base/codec.h"
#include "base/jsonx.h"
#include "base/no_destructor.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/privilege.h"
#include "platform/signing.h"
#include "platform/window.h"
#include "sysenv/sysenv.h"

namespace veq::session {
namespace {

namespace p = veq::platform;

// The extended flag belongs to starts that pass a handle list; the two starts without one spell
// out their own flags.
constexpr std::uint32_t kStartFlags = p::kCreateNoWindow | p::kExtendedStartupInfoPresent | p::kCreateUnicodeEnvironment;

// Feeding a child its input must not hold up the caller, and a child that never reads must not
// hold up the program's exit: the writers live for the process.
GuardedRunner& writers() {
  // At the limit of 64 running writers Go refuses the job, which startAsPerson reports as kBusy
  // instead of queueing it.
  static NoDestructor<GuardedRunner> runner(GuardedRunner::Options{.limit = 64, .log = {}});
  return *runner;
}

// Enables the privilege that lets the service hand a token to another session; failures are
// ignored (the start that needs it says so).
void enableTcb() {
  auto luid = p::LookupPrivilegeValue("SeTcbPrivilege");
  if (luid) (void)p::AdjustTokenPrivilege(*luid);  // the start fails on its own when it is missing
}

Error wrapf(const Error& e, std::string_view context) { return e.Wrap(std::string(context)); }

// A child with both pipes kept by the caller.
Result<Helper> startHelper(const p::UserToken* token, std::uint32_t session, const std::string& program,
                           const std::vector<std::string>& args) {
  auto in = p::CreatePipe(0);
  if (!in) return Fail(in.error());
  auto out = p::CreatePipe(0);
  if (!out) return Fail(out.error());
  p::StartupInfo si;
  si.desktop = std::string(kDesktop);
  // The child reads from one pipe and writes both output and errors to the other, so error text
  // arrives mixed into the stream the caller reads.
  si.stdInput = &in->read;
  si.stdOutput = &out->write;
  si.stdError = &out->write;
  // Inheritance is on for this start, and the list narrows it to these two ends. A child that also
  // held the caller's write end would keep its own input open and never see it end.
  si.handleList = {&in->read, &out->write};
  auto pi = p::CreateProcessAsUser(token, program, CommandLine(program, args), true, kStartFlags, std::nullopt, "", si);
  if (!pi) return Fail(pi.error());  // the four ends close with the pipes
  Helper h;
  h.Session = session;
  h.PID = pi->pid;
  h.Process = std::move(pi->process);
  // Only the caller's ends move out. The child's ends close with the local pipes on return, so the
  // caller's read ends once the child's side is closed.
  h.In = std::move(in->write);
  h.Out = std::move(out->read);
  return h;
}

// The person's own start, given the token and the environment.
Status startAsPerson(const p::UserToken& token, const std::vector<std::string>& env, const std::string& program,
                     const std::vector<std::string>& args, const std::optional<std::string>& input) {
  const std::string cmd = CommandLine(program, args);
  if (!input) {
    p::StartupInfo si;
    si.desktop = std::string(kDesktop);
    auto pi = p::CreateProcessAsUser(&token, program, cmd, false, p::kCreateNoWindow | p::kCreateUnicodeEnvironment, env,
                                     "", si);
    if (!pi) return Fail(pi.error().Wrap(fmt::format("start {}", program)));
    return {};
  }
  // The buffer asked for exceeds the input, so 10000 bytes ask for 14096 and the write can usually
  // finish before the child reads. Windows takes the size as a hint, so the write still runs on a
  // background writer.
  auto pipe = p::CreatePipe(input->size() + 4096);
  if (!pipe) return Fail(pipe.error().Wrap("make the input pipe"));
  p::StartupInfo si;
  si.desktop = std::string(kDesktop);
  si.stdInput = &pipe->read;
  si.handleList = {&pipe->read};
  auto pi = p::CreateProcessAsUser(&token, program, cmd, true, kStartFlags, env, "", si);
  if (!pi) return Fail(pi.error().Wrap(fmt::format("start {}", program)));
  // The child has its own copy by now. If this one stayed open, writing to a child that has ended
  // could block instead of failing.
  pipe->read.Close();
  auto writer = std::make_shared<p::PipeEnd>(std::move(pipe->write));
  // The job outlives this call, so it shares ownership of the pipe end and of a copy of the input,
  // not a reference to the caller's string.
  auto bytes = std::make_shared<std::string>(*input);
  bool started = writers().Go("helper input", [writer, bytes](std::stop_token) {
    (void)writer->Write(*bytes);  // a child that ended without reading leaves nothing to tell
    // Closing the end is what tells the child that its input is complete.
    writer->Close();
  });
  if (!started) return Fail("too many helpers are still being fed their input", codes::kBusy);
  return {};
}

}  // namespace

// ---- token picks ----

std::string String(TokenPick pick) {
  switch (pick) {
    case TokenPick::Linked: return "linked (elevated) token";
    case TokenPick::OwnFullAdmin: return "own token (already full admin)";
    case TokenPick::OwnStandard: return "own token (standard user: locked view)";
  }
  return "unknown token";
}

// Tests for the one unelevated pick, so a value added to TokenPick later would count as elevated
// until this line is changed.
bool Elevated(TokenPick pick) { return pick != TokenPick::OwnStandard; }

// ---- started processes ----

ExitState AppLaunch::Exited() const {
  if (!Process) return {};
  // A zero wait only polls; a failed wait is reported like an app that is still running.
  auto ended = p::WaitForProcess(*Process, std::chrono::milliseconds(0));
  if (!ended || !*ended) return {};
  auto code = p::GetExitCodeProcess(*Process);
  // The wait has already proved the end, so an unreadable code, or an app that itself returned the
  // still-active value, is reported as ended with 1.
  if (!code || *code == p::kStillActive) return {true, 1};
  return {true, *code};
}

void AppLaunch::Terminate() {
  if (Process) (void)p::TerminateProcess(*Process, 1);  // an app that already ended needs nothing
}

// Lets go of the handle without ending the app. Afterwards Exited gives its default state and
// Terminate does nothing.
void AppLaunch::Close() { Process.reset(); }

void Helper::Stop(std::chrono::milliseconds wait) {
  // Input closes first so that a helper reading it sees the end and can leave by itself within the
  // wait. Only then is it killed, and its output is closed last.
  In.Close();
  if (Process) {
    auto ended = p::WaitForProcess(*Process, wait);
    if (!ended || !*ended) (void)p::TerminateProcess(*Process, 1);  // gone already when it fails
  }
  Out.Close();
  Process.reset();
}

bool Helper::Exited() const {
  // Unlike AppLaunch::Exited, a missing handle or a failed wait counts as ended here, so a caller
  // polling for the end does not wait forever.
  if (!Process) return true;
  auto ended = p::WaitForProcess(*Process, std::chrono::milliseconds(0));
  return !ended || *ended;
}

// Neither waits nor drops the handle, so Stop can still follow to wait and release everything.
void Helper::Terminate(std::uint32_t code) {
  if (Process) (void)p::TerminateProcess(*Process, code);  // gone already when it fails
}

// ---- sessions ----

Result<std::vector<std::uint32_t>> ActiveSessions() {
  auto list = p::WTSEnumerateSessions();
  if (!list) return Fail(list.error());
  std::vector<std::uint32_t> out;
  // Session 0 belongs to services and has no person at it; disconnected sessions fail the Active
  // test.
  for (const auto& s : *list)
    if (s.State == p::WtsConnectState::Active && s.SessionId != 0) out.push_back(s.SessionId);
  return out;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = codec::QuoteCommandArg(program);
  for (const auto& a : args) {
    out += ' ';
    out += codec::QuoteCommandArg(a);
  }
  return out;
}

Status LaunchWithInputIn(std::uint32_t session, const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::string>& input) {
  auto token = p::WTSQueryUserToken(session);
  if (!token) return Fail(token.error());
  // Built from the person's token, so the program sees that person's variables and not the
  // service's.
  auto env = p::CreateEnvironmentBlock(*token);
  if (!env) return Fail(env.error());
  return startAsPerson(*token, *env, program, args, input);
}

Launched LaunchWithInput(const std::string& program, const std::optional<std::string>& input,
                         const std::vector<std::string>& args) {
  Launched out;
  auto sessions = ActiveSessions();
  if (!sessions) {
    out.Err = sessions.error();
    return out;
  }
  for (auto id : *sessions) {
    if (auto s = LaunchWithInputIn(id, program, args, input); !s) {
      // Keeps the first failure only. With three sessions and the second failing, Started is 2 and
      // Err names the second, so a set Err does not mean that nothing started.
      if (!out.Err) out.Err = wrapf(s.error(), fmt::format("session {}", id));
      continue;
    }
    ++out.Started;
  }
  return out;
}

// ---- the companion app ----

namespace detail {

Result<Choice> chooseToken(const p::UserToken& person) {
  auto type = p::GetTokenElevationType(person);
  if (!type) return Fail(type.error().Wrap("token elevation type"));
  auto groups = p::GetTokenGroups(person);
  if (!groups) return Fail(groups.error().Wrap("token groups"));
  // A limited token of an administrator still lists the Administrators group, but as deny-only, so
  // presence alone proves nothing: the group must be enabled and not deny-only.
  bool adminEnabled = false;
  for (const auto& g : *groups)
    if (g.Sid == p::kAdministratorsSid && (g.Attributes & p::kSeGroupEnabled) && !(g.Attributes & p::kSeGroupUseForDenyOnly))
      adminEnabled = true;
  if (*type == p::TokenElevationType::Full) return Choice{person, TokenPick::OwnFullAdmin};
  if (*type == p::TokenElevationType::Limited) {
    auto linked = p::GetTokenLinkedToken(person);
    if (!linked) return Fail(linked.error().Wrap("linked token"));
    // Pick would report Linked, which Elevated counts as elevated, so a twin without the rights is
    // an error and not a silent downgrade.
    if (!linked->token.elevated) return Fail("linked token is not elevated");
    return Choice{*linked, TokenPick::Linked};
  }
  // What remains is a token without a twin, as for a standard user or with UAC off; here the group
  // test decides.
  return Choice{person, adminEnabled ? TokenPick::OwnFullAdmin : TokenPick::OwnStandard};
}

std::vector<std::string> environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // Windows reads the block as strings that each end in a NUL, so an entry holding one would
  // split: "A=1", NUL, "B=2" would turn into two variables.
  for (const auto& e : env)
    if (e.find('\0') == std::string::npos) out.push_back(e);
  return out;
}

}  // namespace detail

namespace {

std::string folderOf(const std::string& program) {
  auto slash = program.find_last_of('\\');
  // The slash is kept for files in a drive's root: "C:\app.exe" passes on "C:\", whereas "C:"
  // would mean the current folder of that drive.
  return slash == std::string::npos ? std::string() : winpath::Clean(program.substr(0, slash + 1));
}

Result<AppLaunch> startApp(std::uint32_t session, const std::string& program, const std::vector<std::string>& args) {
  auto person = p::WTSQueryUserToken(session);
  if (!person) return Fail(person.error().Wrap("WTSQueryUserToken"));
  auto choice = detail::chooseToken(*person);
  if (!choice) return Fail(choice.error());
  // Uses the chosen token, not the person's, so that environment and process belong to the same
  // token.
  auto raw = p::CreateEnvironmentBlock(choice->Token);
  if (!raw) return Fail(raw.error().Wrap("environment"));
  // The person can set variables of their own while the app may run elevated, so the block is
  // scrubbed and cleaned before the start.
  auto env = sysenv::Clean(appsec::ScrubWebView2Env(*raw).kept, sysenv::TokenProfile(choice->Token.token),
                           sysenv::Defaults(sysenv::Machine()));
  p::StartupInfo si;
  si.desktop = std::string(kDesktop);
  auto pi = p::CreateProcessAsUser(&choice->Token, program, CommandLine(program, args), false,
                                   p::kCreateUnicodeEnvironment, detail::environmentBlock(env),
                                   folderOf(program), si);
  if (!pi) return Fail(pi.error().Wrap("CreateProcessAsUser"));
  AppLaunch a;
  a.Session = session;
  a.PID = pi->pid;
  a.Pick = choice->Pick;
  a.Process = std::move(pi->process);
  return a;
}

}  // namespace

AppLaunches LaunchApp(const std::string& program, const std::vector<std::string>& args) {
  AppLaunches out;
  if (!winpath::IsAbs(program)) {
    out.Err = Error(fmt::format("app path must be absolute: {}", program));
    return out;
  }
  // The app runs with the person's elevated token: only VEQ's own, admin-only install folder may
  // give it, and a file whose signature is known must carry a valid one.
  if (!paths::Under(program, paths::InstallDir())) {
    out.Err = Error(fmt::format("app {} is not in VEQ's install folder {}", program, paths::InstallDir()));
    return out;
  }
  // A file that cannot be read gives a system error, not a verdict: its start fails on its own.
  if (auto trust = p::VerifyEmbeddedSignature(program, nullptr);
      trust.status != 0 && trust.status != p::kTrustNoSignature && (trust.status & 0xFFFF0000u) != 0x80070000u) {
    // Refusal needs a real verdict: 0x80070002 masks to 0x80070000, a system error, and passes,
    // while 0x80096010 masks to 0x80090000 and stops here. A file with no signature passes too.
    out.Err = Error(fmt::format("app {} does not carry a valid signature (0x{:08X})", program, trust.status));
    return out;
  }
  auto sessions = ActiveSessions();
  if (!sessions) {
    out.Err = sessions.error();
    return out;
  }
  // Must come before the loop, since WTSQueryUserToken in startApp needs this privilege.
  enableTcb();
  std::vector<std::string> failures;
  for (auto id : *sessions) {
    auto a = startApp(id, program, args);
    if (!a) {
      // Every failing session gets its own line in Err, and Launches still holds the apps that did
      // start.
      failures.push_back(fmt::format("session {}: {}", id, a.error().message()));
      continue;
    }
    out.Launches.push_back(std::move(*a));
  }
  if (!failures.empty()) out.Err = Error(str::Join(failures, "\n"));
  return out;
}

// ---- helpers with pipes ----

Result<Helper> StartSystem(std::uint32_t session, const std::string& program, const std::vector<std::string>& args) {
  // A copy is moved to the other session, leaving the service's own token as it is. The helper
  // thus keeps the service's account but runs on the person's desktop.
  auto token = p::DuplicateOwnToken();
  if (!token) return Fail(token.error());
  enableTcb();
  if (auto s = p::SetTokenSessionId(*token, session); !s) return Fail(s.error());
  return startHelper(&*token, session, program, args);
}

Result<Helper> StartAsUser(const std::string& program, const std::vector<std::string>& args) {
  // Targets the session of the calling process, not each active one as LaunchWithInput does.
  auto session = p::ProcessIdToSessionId(p::CurrentProcessId());
  if (!session) return Fail(session.error());
  enableTcb();
  auto token = p::WTSQueryUserToken(*session);
  if (!token) return Fail(token.error());
  return startHelper(&*token, *session, program, args);
}

// ---- sign-ins and windows ----

namespace detail {

std::int64_t logonTicks(std::string_view record) {
  // A short record yields 0, which SignIns skips as having no time.
  if (record.size() < p::kWtsInfoSize) return 0;
  std::uint64_t v = 0;
  // The time is stored lowest byte first, so the loop starts at the highest: bytes 01 02 followed
  // by six zeros give 0x0201, or 513.
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(record[p::kWtsInfoLogonTimeOffset + static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

}  // namespace detail

Result<std::vector<SignIn>> SignIns() {
  auto sessions = ActiveSessions();
  if (!sessions) return Fail(sessions.error());
  std::vector<SignIn> out;
  for (auto id : *sessions) {
    auto rec = p::WTSQuerySessionInfoRecord(id);
    // A session may end after it was listed, so a missing record drops that one and keeps the
    // rest.
    if (!rec || rec->empty()) continue;
    std::int64_t ticks = detail::logonTicks(*rec);
    if (ticks <= 0) continue;
    out.push_back({id, FromFiletime(ticks).Local()});
  }
  return out;
}

WindowCount VisibleWindows(const std::vector<std::uint32_t>& pids) {
  WindowCount out;
  auto walked = p::EnumWindows([&](p::Hwnd w) {
    auto pid = p::GetWindowThreadProcessId(w);
    // Returning true means go on to the next window; the callback never stops the walk early.
    if (!pid || std::find(pids.begin(), pids.end(), *pid) == pids.end()) return true;
    if (!p::IsWindowVisible(w)) return true;
    // Tested before the rectangle because Windows parks minimized windows far off screen, where
    // the monitor test would miss them.
    if (p::IsIconic(w)) {
      ++out.Count;
      return true;
    }
    auto r = p::GetWindowRect(w);
    if (!r || r->left >= r->right || r->top >= r->bottom) return true;
    // A window with a real area but lying outside every monitor is not counted.
    if (p::MonitorFromRect(*r)) ++out.Count;
    return true;
  });
  if (!walked) out.Err = walked.error();
  return out;
}

std::string WindowCheckAnswer(const std::vector<std::string>& args) {
  std::vector<std::uint32_t> pids;
  // Arguments that are not numbers are dropped without an error.
  for (const auto& a : args)
    if (auto pid = codec::ParseNumber<std::uint32_t>(a)) pids.push_back(*pid);
  auto counted = VisibleWindows(pids);
  jsonx::OJson j = jsonx::OJson::object();
  if (counted.Err) {
    // With "visible" left out, VisibleWindow takes the line as no answer, whereas a count of 0
    // sends false, which is a valid one.
    j["error"] = counted.Err->message();
  } else {
    j["visible"] = counted.Count >= 1;
    j["windows"] = counted.Count;
  }
  return jsonx::Dump(j);
}

}  // namespace veq::session
