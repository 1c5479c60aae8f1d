/*
 * Makes a temporary machine root, points the process environment at it and builds the machine
 * there, either for a caller or as the set-up of a gtest fixture. The fixture saves the earlier
 * root variable first and puts it back at the end. The environment is process-wide, so tests using
 * it cannot run side by side in one process.
 */
#include "platform/testing/machine_root.h"

#include <cstdlib>
#include <filesystem>

#include "platform/linux/machine_state.h"
#include "platform/machine.h"

namespace veq::testing {

std::string MakeTempMachineRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veq-machine-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the buffer; an empty string tells the caller it
  // failed.
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

void RemoveTree(const std::string& hostPath) {
  std::error_code ec;
  std::filesystem::remove_all(hostPath, ec);
}

Result<std::string> UseTempMachine() {
  std::string root = MakeTempMachineRoot();
  if (root.empty()) return Fail("cannot make a temporary machine root");
  setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
  setenv("VEQ_EMPTY_IMAGE", "1", 1);
  platform::ResetMachineCache();
  platform::OverrideCurrentTokenForTests(std::nullopt);
  if (auto s = platform::EnsureMachine(); !s) {
    RemoveTree(root);
    return Fail(s.error().Wrap("make the machine in " + root));
  }
  return root;
}

MachineRootFixture::MachineRootFixture() = default;
MachineRootFixture::~MachineRootFixture() = default;

void MachineRootFixture::SetUp() {
  if (const char* prev = std::getenv("VEQ_MACHINE_ROOT")) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  // Goes in before UseTempMachine, whose cache reset and machine set-up should act on the test's
  // own object.
  machine_ = std::make_unique<platform::linux_impl::ScopedMachine>();
  auto root = UseTempMachine();
  ASSERT_TRUE(root) << root.error().message();
  root_ = *root;
}

void MachineRootFixture::TearDown() {
  if (hadPrevious_) {
    setenv("VEQ_MACHINE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("VEQ_MACHINE_ROOT");
  }
  machine_.reset();  // the machine before the test is back, as it was
  if (!std::getenv("VEQ_KEEP_MACHINE")) RemoveTree(root_);
}

platform::ModelAccount MachineRootFixture::AddPerson(const std::string& name, std::uint32_t uid, bool admin) {
  // A non-fatal check, so after a failure the test goes on with a default account.
  auto a = platform::AddAccount(name, uid, admin);
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  return a ? *a : platform::ModelAccount{};
}

std::string MachineRootFixture::Host(const std::string& winPath) const {
  auto h = platform::HostPath(winPath);
  return h ? *h : std::string();
}

}  // namespace veq::testing
