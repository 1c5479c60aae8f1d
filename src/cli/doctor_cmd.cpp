/*
 * Runs the health check and turns its rows into console text, JSON details and an exit status.
 * doctorCmd binds the flag and hands back a closure, which calls runDoctor once the command line
 * is parsed. With --fix the repairs come first, so the rows printed, the details and the verdict
 * all describe the machine after them. Repair lines are plain text, and both renderFixed and
 * doctorVerdict tell a failure by its opening words.
 */
#include "cli/doctor_cmd.h"

#include <algorithm>
#include <memory>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "svcctl/svcctl.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

std::string mark(doctor::Level level) {
  switch (level) {
    case doctor::kOK:
      return ui::OKStyle.Render("✓");
    case doctor::kNote:
      return ui::AccentStyle.Render("i");
    case doctor::kWarning:
      return ui::WarnStyle.Render("!");
    default:
      return ui::CriticalStyle.Render("✗");
  }
}

Status runDoctor(Run& run, bool fix) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const doctor::Env env = doctor::SystemEnv();
  std::vector<std::string> fixed;
  if (fix) {
    fixed = doctor::Fix(env);
    fmt::print("{}", renderFixed(fixed));
    (void)svcctl::Send(svcctl::kTestPending);  // the service answers with a fresh health check
    fmt::print("\n");
  }
  fmt::print("{}\n\n", ui::Banner("doctor"));
  const auto rows = doctor::Run(env);
  // The null pointer without --fix leaves "fixed" out of the JSON, while a --fix run that repaired
  // nothing still gives an empty array.
  run.setOrderedDetails(doctorDetails(rows, fix ? &fixed : nullptr));
  fmt::print("{}", renderDoctor(rows));
  return doctorVerdict(rows, fixed);
}

}  // namespace

std::string renderDoctor(const std::vector<doctor::Result>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += fmt::format(" {} {:<17} {}\n", mark(r.Level), r.Name, r.Detail);
    // The 21 spaces are one before the mark, one for the mark, one after it, 17 for the name and
    // one more, so the hint starts under the detail. The comparison relies on the levels rising
    // with severity.
    if (r.Level >= doctor::kWarning && !r.Fix.empty()) out += std::string(21, ' ') + ui::Hint("→", r.Fix) + "\n";
  }
  return out;
}

Status doctorVerdict(const std::vector<doctor::Result>& rows, const std::vector<std::string>& fixed) {
  // The prefix is the only sign of a failed repair, so the wording here, in renderFixed and in the
  // lines from doctor::Fix must change together.
  const auto failed = std::count_if(fixed.begin(), fixed.end(), [](const std::string& l) { return l.starts_with("could not "); });
  const auto problems =
      std::count_if(rows.begin(), rows.end(), [](const doctor::Result& r) { return r.Level >= doctor::kProblem; });
  // A script or the person's next step goes by the exit code: it must not read "fine" here.
  if (failed > 0 && problems > 0)
    return Fail(fmt::format("{} repair(s) failed and {} problem(s) remain: VEQ isn't fully protecting this PC", failed,
                            problems));
  if (failed > 0) return Fail(fmt::format("{} repair(s) failed", failed));
  if (problems > 0) return Fail(fmt::format("{} problem(s): VEQ isn't fully protecting this PC", problems));
  return {};
}

std::string renderFixed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    const bool failed = line.starts_with("could not ");
    out += fmt::format("{} {}\n", failed ? ui::CriticalStyle.Render("✗") : ui::OKStyle.Render("✓"), line);
  }
  return out;
}

nlohmann::ordered_json doctorDetails(const std::vector<doctor::Result>& rows, const std::vector<std::string>* fixed) {
  auto checks = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json c{{"level", doctor::LevelWord(r.Level)}, {"name", r.Name}, {"detail", r.Detail}};
    if (!r.Fix.empty()) c["fix"] = r.Fix;
    checks.push_back(std::move(c));
  }
  nlohmann::ordered_json out{{"checks", std::move(checks)}};
  if (fixed) out["fixed"] = *fixed;
  return out;
}

std::function<Status()> doctorCmd(CLI::App& cmd, Run& run) {
  // The parser writes into this bool after doctorCmd has returned, so the closure shares ownership
  // to keep it alive.
  auto fix = std::make_shared<bool>(false);
  cmd.add_flag("--fix", *fix, "repair what can be repaired (admin)");
  return [&run, fix]() -> Status { return runDoctor(run, *fix); };
}

}  // namespace veq::cli::detail
