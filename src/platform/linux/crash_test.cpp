#include "platform/crash.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"

namespace veq::platform {
namespace {

// A store to an unmapped page: a real hardware fault, out of the sanitizers' sight.
__attribute__((noinline, no_sanitize("address", "undefined"))) void FaultNow() {
  *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(8)) = 1;
}

class CrashTest : public veq::testing::MachineRootFixture {};

TEST_F(CrashTest, AFaultingChildWritesItsStack) {
  const std::string path = "C:\\ProgramData\\crash.log";
  ASSERT_TRUE(WriteFile(path, "earlier run\n"));
  auto child = veq::testing::ForkedChild::Fork([&](veq::testing::ForkedChild&) {
    if (!RouteCrashReport(path, "--- started\n")) return 3;
    FaultNow();
    return 0;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 128 + SIGSEGV);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("earlier run\n--- started\nfatal error: SIGSEGV (access violation) at address 0x8"))
      << *text;
  EXPECT_NE(text->find("stack of the faulting thread:\n"), std::string::npos) << *text;
  // A frame of ours: "<program>(+offset) [address]", or "<program>[address]" where the program is
  // linked at a fixed address (the sanitizer build).
  EXPECT_TRUE(text->find("veq_platform_test(") != std::string::npos ||
              text->find("veq_platform_test[0x") != std::string::npos)
      << *text;
  EXPECT_TRUE(text->ends_with("--- end of report\n")) << *text;
}

TEST_F(CrashTest, AFileThatCannotOpenRoutesNothing) {
  EXPECT_FALSE(RouteCrashReport("C:\\no such folder\\crash.log", "x\n"));
}

}  // namespace
}  // namespace veq::platform
