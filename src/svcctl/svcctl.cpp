/*
 * Installs, secures, starts, stops and removes the service through the Windows service manager,
 * and tells how it stands. Each operation opens its own handles and keeps no state between calls;
 * starting and stopping send the request and then poll in waitFor until the state is reached or
 * the time is up. InstallOrUpdate ends with Harden, which can also be called alone and writes only
 * what differs. Signals travel through Send to Control as service control codes. A copy running in
 * a console is recognised by a named mutex, since the service manager knows nothing of it.
 */
#include "svcctl/svcctl.h"

#include <thread>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/account.h"
#include "platform/mutex.h"
#include "platform/scm.h"
#include "platform/secdesc.h"
#include "winsec/winsec.h"

namespace veq::svcctl {
namespace {

namespace pf = veq::platform;

// The pause between two looks at the service, also added to a wait hint so that one more look fits
// in after the hinted time.
constexpr auto kPoll = std::chrono::milliseconds(250);

// Full manager and service access: what starting, stopping and sending codes need.
Result<pf::ScHandle> openFull() {
  auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
  if (!scm) return Fail(scm.error());  // a failed open goes up as the system said it
  return pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
}

// Start, Stop, Send and StateOrConsole compare these words as text, so a changed word must be
// changed there too. States without a word, such as paused, come out as unknown.
std::string stateWord(std::uint32_t state) {
  switch (state) {
    case pf::kServiceStopped: return "stopped";
    case pf::kServiceStartPending: return "starting";
    case pf::kServiceStopPending: return "stopping";
    case pf::kServiceRunning: return "running";
    default: return "unknown";
  }
}

// Waits for the state, at most the limit; a starting service that says its start takes longer
// (its wait hint, counted from each new report) is given that long.
veq::Status waitFor(std::uint32_t wanted, std::chrono::milliseconds limit) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto begun = std::chrono::steady_clock::now();
  auto deadline = begun + limit;
  // What the starting service said last: how long it may take, and its progress mark.
  struct Said {
    std::uint32_t waitHint, checkPoint;
    bool operator==(const Said&) const = default;
  };
  std::optional<Said> said;
  while (std::chrono::steady_clock::now() < deadline) {
    auto svc = openFull();
    if (!svc) return Fail(svc.error());
    auto st = pf::QueryServiceStatus(*svc);
    if (!st) return Fail(st.error().Wrap("query the service"));
    if (st->currentState == wanted) return {};
    // A started service that is stopped again ended (or gave up) on its own: it will not run.
    if (wanted == pf::kServiceRunning && st->currentState == pf::kServiceStopped)
      return Fail(fmt::format("the service stopped while it was starting (exit code {}; see {})", st->win32ExitCode,
                              paths::LogFile()));
    if (wanted == pf::kServiceRunning && st->currentState == pf::kServiceStartPending && st->waitHint > 0) {
      const Said now{st->waitHint, st->checkPoint};
      // Only a new report moves the deadline, and never to an earlier time. With a limit of 10 s,
      // a hint of 20000 ms first seen after 4 s moves it to 24.25 s; the same hint and checkpoint
      // seen again add nothing, so a start that is stuck still runs out of time.
      if (said != now)
        deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(st->waitHint) + kPoll);
      said = now;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The time named is the one really allowed, including what wait hints added to the limit.
  return Fail(fmt::format("service did not reach the expected state within {} (see {})",
                          FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - begun)),
                          paths::LogFile()));
}

// Gives the entries of the access list as text, from the first bracket on: D:P(A;;GA;;;SY) becomes
// (A;;GA;;;SY). The list's flags stay out of the comparison in Harden, and a list without entries
// gives an empty text.
std::string daclText(const pf::SecurityDescriptor& sd) {
  pf::SecurityDescriptor only;
  only.dacl = sd.dacl;
  only.control = sd.control;
  std::string text = pf::FormatSddl(only);
  auto open = text.find('(');
  return open == std::string::npos ? std::string() : text.substr(open);
}

Result<pf::SecurityDescriptor> readDacl() {
  auto scm = pf::OpenSCManager(pf::kScManagerConnect);
  if (!scm) return Fail(scm.error().Wrap("open the service manager"));
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceReadControl);
  if (!svc) return Fail(svc.error().Wrap("open the service"));
  return pf::QueryServiceObjectSecurity(*svc, pf::kDaclSecurityInformation);
}

// Sets the list; refused with access denied, takes ownership first and tries once more.
veq::Status setDacl(const pf::SecurityDescriptor& wanted) {
  auto scm = pf::OpenSCManager(pf::kScManagerConnect);
  if (!scm) return Fail(scm.error().Wrap("open the service manager"));
  // Windows checks access when the service is opened, so each try opens it afresh; the second one
  // can then profit from the new owner.
  auto set = [&]() -> veq::Status {
    auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceWriteDac);
    if (!svc) return Fail(svc.error().Wrap("open the service"));
    return pf::SetServiceObjectSecurity(*svc, pf::kDaclSecurityInformation, wanted);
  };
  auto st = set();
  if (st || !Is(st.error(), codes::kAccessDenied)) return st;
  // The privilege lets the service be opened for a change of owner even where its list does not
  // grant that.
  if (auto p = winsec::EnablePrivilege("SeTakeOwnershipPrivilege"); !p) return p;
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceWriteOwner);
  if (!svc) return Fail(svc.error().Wrap("open the service to take it over"));
  pf::SecurityDescriptor owner;
  // An owner may rewrite an object's access list whatever the list says, which is what makes the
  // second try work.
  owner.owner = pf::CurrentToken().userSid;
  if (auto o = pf::SetServiceObjectSecurity(*svc, pf::kOwnerSecurityInformation, owner); !o)
    return Fail(o.error().Wrap("take over the service"));
  return set();
}

}  // namespace

// Takes the program out of a command line: "C:\a b\x.exe" service run gives C:\a b\x.exe. Without
// quotes it ends at the first blank or tab, and a quote that is never closed takes the rest.
// Backslashes are left as they are, since a Windows path cannot hold a quote.
std::string FirstArgument(std::string_view commandLine) {
  std::string_view s = str::TrimSpace(commandLine);
  if (s.starts_with('"')) {
    s.remove_prefix(1);
    auto close = s.find('"');
    return std::string(close == std::string_view::npos ? s : s.substr(0, close));
  }
  auto blank = s.find_first_of(" \t");
  return std::string(blank == std::string_view::npos ? s : s.substr(0, blank));
}

// Quotes one argument so that Windows programs read it back unchanged. Backslashes matter only in
// front of a quote, so an argument without blanks, tabs or quotes goes out as it is, even with a
// backslash at its end.
std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      out += c;
      continue;
    }
    // The backslashes counted so far are already written; as many again double them and one more
    // escapes the quote. Two before a quote thus become five.
    if (c == '"') out.append(slashes + 1, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes, '\\');  // so the closing quote stays a quote
  out += '"';
  return out;
}

// Just one error means not installed; other failures give unknown together with their error.
// Callers that look at the state alone go on after unknown and meet the error at their own open.
StateReport Status() {
  auto scm = pf::OpenSCManager(pf::kScManagerConnect);
  if (!scm) return {"unknown", scm.error()};
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceQueryStatus);
  if (!svc) {
    if (Is(svc.error(), pf::kErrorServiceDoesNotExist)) return {"not installed", std::nullopt};
    return {"unknown", svc.error()};
  }
  auto st = pf::QueryServiceStatus(*svc);
  if (!st) return {"unknown", st.error()};
  return {stateWord(st->currentState), std::nullopt};
}

veq::Status InstallOrUpdate(std::string_view programPath) {
  auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
  if (!scm) return Fail(scm.error().Wrap("open the service manager"));
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
  if (!svc) {
    pf::ServiceConfig c;
    c.serviceType = pf::kServiceWin32OwnProcess;
    c.startType = pf::kServiceAutoStart;
    c.errorControl = pf::kServiceErrorIgnore;
    c.binaryPathName = EscapeArg(programPath) + " service run";
    c.displayName = std::string(kDisplayName);
    // The new handle takes the place of the failed one, so the steps after both branches work on
    // an open service.
    svc = pf::CreateService(*scm, kServiceName, c, pf::kServiceAllAccess);
    if (!svc) return Fail(svc.error().Wrap("register the service"));
    if (auto d = pf::ChangeServiceDescription(*svc, kDescription); !d)
      return Fail(d.error().Wrap("describe the service"));
  } else {
    // The present settings are read first and three of them replaced, so the others are written
    // back as they were.
    auto c = pf::QueryServiceConfig(*svc);
    if (!c) return Fail(c.error().Wrap("read the service's settings"));
    c->binaryPathName = fmt::format("\"{}\" service run", programPath);
    c->displayName = std::string(kDisplayName);
    c->startType = pf::kServiceAutoStart;
    if (auto st = pf::ChangeServiceConfig(*svc, *c); !st) return Fail(st.error().Wrap("change the service's settings"));
    if (auto d = pf::ChangeServiceDescription(*svc, kDescription); !d)
      return Fail(d.error().Wrap("describe the service"));
  }
  // Restarts after 2, 5 and 30 seconds; later failures repeat the last step, and an hour without
  // one sets the count back to zero.
  pf::FailureActions fa{3600, {{pf::kScActionRestart, 2000}, {pf::kScActionRestart, 5000}, {pf::kScActionRestart, 30000}}};
  if (auto st = pf::ChangeServiceFailureActions(*svc, fa); !st)
    return Fail(st.error().Wrap("set the service's restarts"));
  // Comes last because it opens the service by name, which must exist by then.
  auto h = Harden();
  if (h.err) return Fail(*h.err);
  return {};
}

// Brings the access list and the description to their wanted values. A second run finds both equal
// and reports no change. When a later step fails, changed still tells whether the list had already
// been rewritten.
HardenReport Harden() {
  HardenReport out;
  auto wanted = pf::ParseSddl(kSddl);
  if (!wanted) return {false, wanted.error()};
  // Windows takes a missing list as full access for everyone, so rules without one must not be
  // applied.
  if (!wanted->dacl) return {false, Error("the service's access rules hold no list")};
  auto cur = readDacl();
  if (!cur) return {false, cur.error().Wrap("read the service's permissions")};
  if (daclText(*cur) != daclText(*wanted)) {
    if (auto st = setDacl(*wanted); !st) return {false, st.error().Wrap("restrict the service's permissions")};
    out.changed = true;
  }
  auto scm = pf::OpenSCManager(pf::kScManagerConnect);
  if (!scm) return {out.changed, scm.error()};
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceQueryConfig | pf::kServiceChangeConfig);
  if (!svc) return {out.changed, svc.error().Wrap("open the service to set its description")};
  // A description that cannot be read counts as different and is written anew.
  if (auto d = pf::QueryServiceDescription(*svc); d && *d == kDescription) return out;
  if (auto st = pf::ChangeServiceDescription(*svc, kDescription); !st)
    return {out.changed, st.error().Wrap("set the service's description")};
  out.changed = true;
  return out;
}

veq::Status Start(const Options& opts) {
  if (Status().state == "running") return {};
  auto svc = openFull();
  if (!svc) return Fail(svc.error());
  if (auto st = pf::StartService(*svc); !st) return Fail(st.error().Wrap("start the service"));
  return waitFor(pf::kServiceRunning, opts.startLimit);
}

// A service that is not there counts as stopped, also when it disappears between the look at its
// state and the open.
veq::Status Stop(const Options& opts) {
  auto s = Status().state;
  if (s == "stopped" || s == "not installed") return {};
  auto svc = openFull();
  if (!svc) {
    if (Is(svc.error(), pf::kErrorServiceDoesNotExist)) return {};
    return Fail(svc.error());
  }
  if (auto st = pf::ControlService(*svc, pf::kServiceControlStop); !st)
    return Fail(st.error().Wrap("stop the service"));
  return waitFor(pf::kServiceStopped, opts.stopLimit);
}

veq::Status Delete(const Options& opts) {
  (void)Stop(opts);  // a service that will not stop is still deleted: it goes when it ends
  auto svc = openFull();
  if (!svc) {
    // Already gone is the wanted end, so deleting twice succeeds.
    if (Is(svc.error(), pf::kErrorServiceDoesNotExist)) return {};
    return Fail(svc.error());
  }
  return pf::DeleteService(*svc);
}

// Tries the console's mutex without waiting: a timeout means another holder, hence a running
// console. A mutex that cannot be opened or waited on counts as no console.
bool ConsoleRunning() {
  auto m = pf::OpenNamedMutex(kConsoleMutex, kConsoleMutexSDDL);
  if (!m) return false;
  auto w = (*m)->Wait(std::chrono::milliseconds(0));
  if (!w) return false;
  if (*w == pf::WaitResult::Timeout) return true;
  (void)(*m)->Release();  // had it: nobody holds it
  return false;
}

std::string StateOrConsole() {
  auto s = Status().state;
  return s != "running" && ConsoleRunning() ? std::string("running") : s;
}

// When the service is not running but a console is, the three known signals succeed without
// anything being sent, as the service manager could not deliver them. An unknown signal is an
// error in either case.
veq::Status Send(Signal s) {
  if ((s == kReload || s == kTestPending || s == kHoldsChanged) && Status().state != "running" && ConsoleRunning())
    return {};
  switch (s) {
    case kReload: return Control(pf::kServiceControlParamChange);
    // Windows leaves the codes from 128 to 255 to the service itself, so the receiving side has to
    // use the same numbers.
    case kTestPending: return Control(128);
    case kHoldsChanged: return Control(129);
    default: return Failf("unknown signal {}", s);
  }
}

// The service manager refuses codes for a stopped service; the error then names the code that was
// not delivered.
veq::Status Control(std::uint32_t code) {
  auto svc = openFull();
  if (!svc) return Fail(svc.error());
  if (auto st = pf::ControlService(*svc, code); !st)
    return Fail(st.error().Wrap(fmt::format("send control {} to the service", code)));
  return {};
}

// The registered command line also holds the words service run, so it is cut down to the bare
// program path without its quotes.
Result<std::string> Program() {
  auto scm = pf::OpenSCManager(pf::kScManagerConnect);
  if (!scm) return Fail(scm.error().Wrap("open the service manager"));
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceQueryConfig);
  if (!svc) return Fail(svc.error().Wrap("open the service"));
  auto c = pf::QueryServiceConfig(*svc);
  if (!c) return Fail(c.error().Wrap("read the service's settings"));
  return FirstArgument(c->binaryPathName);
}

}  // namespace veq::svcctl
