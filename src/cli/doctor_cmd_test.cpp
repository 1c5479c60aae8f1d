#include "cli/doctor_cmd.h"

#include <gtest/gtest.h>

#include "ui/style.h"

namespace veq::cli::detail {
namespace {

TEST(DoctorCommand, AFailedRepairIsNeverMarkedDone) {
  ui::SetProfile({ui::ColorDepth::kNone, true});
  EXPECT_EQ(renderFixed({"service started", "could not start the service: access denied"}),
            "✓ service started\n✗ could not start the service: access denied\n");
}

// The exit code tells whether VEQ protects the PC: a problem row (the service stopped) or a
// failed repair is an error; warnings and notes are not.
TEST(DoctorCommand, AProblemOrAFailedRepairIsAnError) {
  auto row = [](doctor::Level level) { return doctor::Result{level, "Service", "detail", ""}; };
  struct Case {
    std::string name;
    std::vector<doctor::Result> rows;
    std::vector<std::string> fixed;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"all fine", {row(doctor::kOK), row(doctor::kNote), row(doctor::kWarning)}, {"service started"}, ""},
      {"the service stopped", {row(doctor::kOK), row(doctor::kProblem)}, {}, "1 problem(s): VEQ isn't fully protecting this PC"},
      {"a repair failed", {row(doctor::kOK)}, {"file auditing is on", "could not start the service: denied"},
       "1 repair(s) failed"},
      {"both", {row(doctor::kProblem)}, {"could not start the service: denied"},
       "1 repair(s) failed and 1 problem(s) remain: VEQ isn't fully protecting this PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = doctorVerdict(c.rows, c.fixed);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace veq::cli::detail
