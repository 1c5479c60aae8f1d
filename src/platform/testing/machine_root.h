// A fresh stand-in machine per test: a temporary machine root that VEQ_MACHINE_ROOT points at,
// removed when the test ends, and the test's own machine object in place meanwhile. The model's controls (platform/linux/model.h) come with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/account.h"
#include "platform/linux/model.h"

namespace veq::platform::linux_impl {
class ScopedMachine;
}  // namespace veq::platform::linux_impl

namespace veq::testing {

class MachineRootFixture : public ::testing::Test {
 public:
  MachineRootFixture();
  ~MachineRootFixture() override;

 protected:
  void SetUp() override;
  void TearDown() override;

  // The host folder of the machine root.
  const std::string& root() const { return root_; }
  // Adds a person (a standard user unless admin) with a profile; fails the test on error.
  platform::ModelAccount AddPerson(const std::string& name, std::uint32_t uid = 1000, bool admin = false);
  // Host path of a Windows path in this machine.
  std::string Host(const std::string& winPath) const;

 private:
  std::unique_ptr<platform::linux_impl::ScopedMachine> machine_;  // the test's own machine
  std::string root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Makes and removes a temporary machine root outside a fixture (for helpers and benchmarks).
std::string MakeTempMachineRoot();
void RemoveTree(const std::string& hostPath);
// Points VEQ_MACHINE_ROOT at a fresh temporary machine root with an empty image and makes the
// machine there, as the fixture does; gives the root's host folder (the caller removes it).
Result<std::string> UseTempMachine();

}  // namespace veq::testing
