// The veq command.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/timex.h"
#include "paths/paths.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "sysenv/sysenv.h"

namespace {

int showMachine() {
  using namespace veq;
  if (auto s = platform::EnsureMachine(); !s) {
    fmt::print(stderr, "✗ {}\n", s.error().message());
    return 1;
  }
  auto tok = platform::CurrentToken();
  fmt::print("{:<18}{}\n", "Machine root", platform::MachineRoot());
  fmt::print("{:<18}{}\n", "Computer name", platform::ComputerName());
  fmt::print("{:<18}{}\n", "Machine SID", platform::MachineSid());
  fmt::print("{:<18}{}{}{}\n", "Running as", tok.userSid, tok.elevated ? " (elevated)" : "",
             tok.localSystem ? " (local system)" : "");
  const auto& m = sysenv::Machine();
  fmt::print("{:<18}{}\n", "Windows folder", m.SystemRoot.empty() ? "(unknown)" : m.SystemRoot);
  fmt::print("{:<18}{}\n", "ProgramData", m.ProgramData);
  fmt::print("{:<18}{}\n", "Program Files", m.ProgramFiles);
  fmt::print("{:<18}{}\n", "Install folder", paths::InstallDir());
  fmt::print("{:<18}{}\n", "Data folder", paths::DataDir());
  fmt::print("{:<18}{}\n", "Smart App Control", sysenv::SmartAppControl());
  auto people = platform::Accounts();
  fmt::print("{:<18}{}\n", "People", people.size());
  for (const auto& a : people)
    fmt::print("  {:<12} {}  {}{}\n", a.name, a.sid, a.profile, a.admin ? "  (administrator)" : "");
  fmt::print("{:<18}{}\n", "Time", FormatRFC3339(Now()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Vequell: a tripwire against information-stealing malware", "veq"};
  app.set_version_flag("--version", std::string("veq ") + VEQ_VERSION);
  auto* machine = app.add_subcommand("machine", "Show the facts of this machine as VEQ sees them");
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (machine->parsed()) return showMachine();
  fmt::print("{}", app.help());
  return 0;
}
