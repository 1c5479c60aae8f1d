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

}  // namespace
}  // namespace veq::cli::detail
