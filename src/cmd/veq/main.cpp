// The veq command.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/timex.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace {

int showMachine() {
  using namespace veq;
  if (auto s = platform::EnsureMachine(); !s) {
    fmt::print(stderr, "✗ {}\n", s.error().message());
    return 1;
  }
  auto tok = platform::CurrentToken();
  fmt::print("Machine root    {}\n", platform::MachineRoot());
  fmt::print("Computer name   {}\n", platform::ComputerName());
  fmt::print("Machine SID     {}\n", platform::MachineSid());
  fmt::print("Running as      {}{}{}\n", tok.userSid, tok.elevated ? " (elevated)" : "",
             tok.localSystem ? " (local system)" : "");
  auto root = platform::RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot");
  fmt::print("Windows folder  {}\n", root ? *root : "(unknown)");
  auto people = platform::Accounts();
  fmt::print("People          {}\n", people.size());
  for (const auto& a : people)
    fmt::print("  {:<12} {}  {}{}\n", a.name, a.sid, a.profile, a.admin ? "  (administrator)" : "");
  fmt::print("Time            {}\n", FormatRFC3339(Now()));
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
