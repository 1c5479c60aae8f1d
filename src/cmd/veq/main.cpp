// The veq command.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/timex.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "cli/status_json.h"
#include "cmd/veq/demo.h"
#include "config/config.h"
#include "service/service.h"
#include "session/session.h"
#include "paths/paths.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "sysenv/sysenv.h"
#include "ui/status.h"

namespace {

// The machine's facts, printed as rows and kept as the JSON mode's details.
int showMachine(veq::cli::Run& run) {
  using namespace veq;
  // Comes first because the facts below are read from the machine. On failure nothing is printed
  // as a row and no details are set.
  if (auto s = platform::EnsureMachine(); !s) {
    fmt::print(stderr, "✗ {}\n", s.error().message());
    return 1;
  }
  // The token, the folders and the accounts are read once, so the details and the rows agree on
  // them.
  auto tok = platform::CurrentToken();
  const auto& m = sysenv::Machine();
  auto people = platform::Accounts();
  // The ordered kind keeps the fields in the order they are added here, where the plain json type
  // would sort them by name.
  nlohmann::ordered_json d;
  d["machineRoot"] = platform::MachineRoot();
  d["computerName"] = platform::ComputerName();
  d["machineSid"] = platform::MachineSid().str();
  d["runningAs"] = {{"sid", tok.userSid.str()}, {"elevated", tok.elevated}, {"localSystem", tok.localSystem}};
  d["windowsFolder"] = m.SystemRoot;
  d["programData"] = m.ProgramData;
  d["programFiles"] = m.ProgramFiles;
  d["installFolder"] = paths::InstallDir();
  d["dataFolder"] = paths::DataDir();
  d["smartAppControl"] = sysenv::SmartAppControl();
  // Set to an array before the loop, so a machine without accounts gives [] and not null.
  d["people"] = nlohmann::ordered_json::array();
  for (const auto& a : people)
    d["people"].push_back({{"name", a.name}, {"sid", a.sid.str()}, {"profile", a.profile}, {"admin", a.admin}});
  d["time"] = FormatRFC3339(Now());
  // Details and rows are both made on every run: nothing here looks at the JSON mode.
  run.setOrderedDetails(d);

  // Labels are padded to 18 columns. "Smart App Control" has 17 characters, so a label longer than
  // that would touch its value.
  fmt::print("{:<18}{}\n", "Machine root", platform::MachineRoot());
  fmt::print("{:<18}{}\n", "Computer name", platform::ComputerName());
  fmt::print("{:<18}{}\n", "Machine SID", platform::MachineSid().str());
  fmt::print("{:<18}{}{}{}\n", "Running as", tok.userSid.str(), tok.elevated ? " (elevated)" : "",
             tok.localSystem ? " (local system)" : "");
  // Only the row says "(unknown)"; the details keep the empty string, so a program can test for
  // it.
  fmt::print("{:<18}{}\n", "Windows folder", m.SystemRoot.empty() ? "(unknown)" : m.SystemRoot);
  fmt::print("{:<18}{}\n", "ProgramData", m.ProgramData);
  fmt::print("{:<18}{}\n", "Program Files", m.ProgramFiles);
  fmt::print("{:<18}{}\n", "Install folder", paths::InstallDir());
  fmt::print("{:<18}{}\n", "Data folder", paths::DataDir());
  fmt::print("{:<18}{}\n", "Smart App Control", sysenv::SmartAppControl());
  fmt::print("{:<18}{}\n", "People", people.size());
  for (const auto& a : people)
    fmt::print("  {:<12} {}  {}{}\n", a.name, a.sid.str(), a.profile, a.admin ? "  (administrator)" : "");
  fmt::print("{:<18}{}\n", "Time", FormatRFC3339(Now()));
  return 0;
}

}  // namespace

// Hands the command line's code the parts it can't reach itself, as callbacks. Nothing in them
// runs before cli::Execute calls it, and what Execute returns is the exit code.
int main(int argc, char** argv) {
  using namespace veq;
  cli::Options opts;
  opts.Version = veq::buildinfo::Current().Version;
  opts.Dashboard = [](cli::Run& run, bool once) -> Status {
    // A program gets the record as fields, and one plain line instead of the page.
    if (run.jsonMode) {
      // The fields and the plain line come from the same loaded status, so they can't disagree.
      // The once flag has no effect on this path.
      const auto d = ui::LoadStatus();
      run.setOrderedDetails(cli::StatusDetails(d));
      fmt::print("{}\n", cli::StatusLine(d));
      return {};
    }
    return ui::RunDashboard(once);
  };
  // Answers only whether the settings load: the settings themselves are dropped, and a failure is
  // passed on as it is.
  opts.LoadSettings = []() -> Status {
    if (auto c = config::LoadConfig(); !c) return Fail(c.error());
    return {};
  };
  // The version is captured as a copy, so the callback doesn't refer back to the options object it
  // is stored in.
  opts.RunService = [version = opts.Version](bool console) -> Status {
    service::Options so;
    so.Version = version;
    return service::Run(console, std::move(so));
  };
  opts.Extras.push_back({"machine", "Show the facts of this machine as VEQ sees them",
                         [](cli::Run& run) -> Status {
                           // The cause has gone to standard error already; this turns the non-zero
                           // result into a failed status.
                           if (showMachine(run) != 0) return Fail("the machine could not be read");
                           return {};
                         },
                         "machine"});
  // Run by the service inside a person's session: counts the pids' windows on screen.
  opts.Extras.push_back({"window-check", "Count the windows of the given processes on this desktop",
                         [](cli::Run& run) -> Status {
                           // The pids are the command's positional arguments. Whatever the answer
                           // says, the command itself succeeds.
                           fmt::print("{}\n", session::WindowCheckAnswer(run.positionals));
                           return {};
                         }});
  opts.Extras.push_back({"demo", "Plant the baits for a person of this machine and run the service in the console",
                         [version = opts.Version](cli::Run&) { return demo::Run(version); }, "machine"});
  // The whole argv is passed on, the program's own name included as the first element.
  return cli::Execute(std::vector<std::string>(argv, argv + argc), opts);
}
