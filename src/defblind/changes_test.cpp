#include <gtest/gtest.h>

#include "defblind/defblind.h"
#include "defblind/internal.h"

namespace veq::defblind {
namespace {
TEST(Smoke, Builds) { EXPECT_TRUE(Watched("HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Paths\\C:\\x")); }
}  // namespace
}  // namespace veq::defblind
