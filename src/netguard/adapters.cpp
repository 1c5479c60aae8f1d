// Network adapters switched off and on through PowerShell's adapter commands.
#include <fmt/format.h>

#include "base/strings.h"
#include "netguard/netguard.h"
#include "platform/runhidden.h"

namespace veq::netguard {
namespace {

constexpr std::string_view kListScript = "Get-NetAdapter | Where-Object Status -ne 'Disabled' | ForEach-Object { $_.Name }";

// 'name' with every ' doubled.
std::string quoted(std::string_view name) {
  std::string out(1, '\'');
  out += str::ReplaceAll(name, "'", "''");
  out += '\'';
  return out;
}

}  // namespace

// No time limit: switching adapters may take Windows a while, and giving up halfway helps nobody.
Guard::Run Guard::powershell(const std::string& script) {
  auto run = run_("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
  if (!run) return {"", run.error().WithMessage(fmt::format("{}: ", run.error().message()))};
  if (run->exitCode != 0)
    return {run->output, Error(fmt::format("exit status {}: {}", run->exitCode, str::TrimSpace(run->output)))};
  return {run->output, std::nullopt};
}

AdapterResult Guard::DisableAdapters() {
  auto list = powershell(std::string(kListScript));
  if (list.err) return {{}, list.err};
  AdapterResult out;
  for (const auto& line : str::Split(str::TrimSpace(list.output), "\n")) {
    auto name = str::TrimSpace(line);
    if (!name.empty()) out.Names.emplace_back(name);
  }
  if (out.Names.empty()) return out;
  // Exactly the adapters listed: one that came up in between is neither switched off nor missing
  // from what the caller records.
  std::vector<std::string> names;
  for (const auto& n : out.Names) names.push_back(quoted(n));
  out.Err = powershell(fmt::format("Disable-NetAdapter -Name {} -Confirm:$false", str::Join(names, ","))).err;
  return out;
}

Status Guard::EnableAdapters(const std::vector<std::string>& names) {
  std::optional<Error> first;
  for (const auto& name : names) {
    auto run = powershell(fmt::format("Enable-NetAdapter -Name {} -Confirm:$false", quoted(name)));
    if (run.err && !first) first = run.err->WithMessage(fmt::format("{}: {}", name, run.err->message()));
  }
  if (first) return Fail(*first);
  return {};
}

}  // namespace veq::netguard
