// `veq doctor`: the doctor's rows printed with their marks and hints, and its repairs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "doctor/doctor.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::cli::detail {

// Builds the command's flag under `cmd` and gives its run.
std::function<Status()> doctorCmd(CLI::App& cmd, Run& run);
// The rows as printed: mark, name padded to 17, detail; a hint line under a warning or problem
// that has a fix.
std::string renderDoctor(const std::vector<doctor::Result>& rows);
// The repairs as printed: "✓" before what was done, "✗" before a "could not …" line.
std::string renderFixed(const std::vector<std::string>& lines);
// The command's outcome: an error when a row is a problem (protection is off or incomplete) or a
// repair failed, so that the exit code tells.
Status doctorVerdict(const std::vector<doctor::Result>& rows, const std::vector<std::string>& fixed);
// The JSON details: "checks", and "fixed" when fixed is given.
nlohmann::ordered_json doctorDetails(const std::vector<doctor::Result>& rows, const std::vector<std::string>* fixed);

}  // namespace veq::cli::detail
