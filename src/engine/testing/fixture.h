// The engine test fixture: a fresh machine root, a fake clock and host, and an engine watched by
// the host, configured with the settings and state the test sets up.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "engine/testing/fake_host.h"
#include "platform/testing/machine_root.h"

namespace veq::engine::testing {

class EngineFixture : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    eng = std::make_unique<TestEngine>(host, clock);
    state = config::NewState();
  }
  void TearDown() override {
    EXPECT_EQ(host.LockViolations(), 0);
    eng.reset();
    MachineRootFixture::TearDown();
  }
  void configure() { eng->Configure(cfg, state); }
  // A bait with one audited file.
  void addBait(const std::string& id, const std::string& name, const std::string& path, bool audit = true,
               const std::string& status = "ok") {
    config::BaitState b;
    b.ID = id;
    b.Name = name;
    b.Status = status;
    config::BaitFile f;
    f.Path = path;
    f.Audit = audit;
    b.Files.push_back(f);
    state.Baits[id] = b;
  }

  FakeClock clock;
  FakeHost host{clock};
  std::unique_ptr<TestEngine> eng;
  config::Config cfg;
  config::State state;
};

}  // namespace veq::engine::testing
