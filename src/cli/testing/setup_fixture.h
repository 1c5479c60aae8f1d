// A stand-in machine for the setup commands that read standard input, send tests, make canary
// tokens and switch RazAriraz: each outside step recorded, its outcome set by the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/phone_cmds.h"
#include "cli/testing/captured.h"
#include "config/config.h"
#include "config/secrets.h"
#include "platform/testing/machine_root.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::cli::testing {

using detail::SetupOps;

class SetupCmds : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(config::SaveConfig(config::Default()));
    // Filled with the system's own operations first, so one that isn't replaced below keeps its
    // real behaviour.
    ops = detail::SystemSetupOps();
    ops.stdinTerminal = [this] { return console; };
    ops.readStdin = [this](std::size_t limit) -> Result<std::string> {
      ++reads;
      // Input past the limit is cut off; the rest isn't kept for a later read, which starts at the
      // beginning again.
      return input.substr(0, limit);
    };
    ops.sendTest = [this](const config::PhoneConfig& p) -> Status {
      sent.push_back(p);
      return testResult;
    };
    // Adds only the kinds not stored yet. With nothing stored and failKind set to "web", aws_keys
    // is stored, made goes up by one and err names web: a partial success that is still saved.
    ops.makeTokens = [this](config::Config& c, config::Secrets& s, std::string_view email) {
      s.Canary.Email = std::string(email);
      install::TokensMade out;
      for (const auto& kind : {"aws_keys", "web"}) {
        bool have = false;
        for (const auto& t : s.Canary.Tokens) have |= t.Kind == kind;
        if (have) continue;
        if (kind == failKind) continue;
        s.Canary.Tokens.push_back({.Kind = kind, .Token = "tok"});
        ++out.made;
      }
      // Follows the stored tokens, so one from an earlier run keeps canaries on even if this call
      // fails.
      c.CanaryEnabled = !s.Canary.Tokens.empty();
      EXPECT_TRUE(config::SaveSecrets(s));
      EXPECT_TRUE(config::SaveConfig(c));
      if (!failKind.empty()) out.err = Fail(failKind + ": the canary service refused");
      return out;
    };
    ops.now = [] { return Time::FromUnix(1765000000); };
    ops.engaged = [this] { return rule; };
    ops.disengage = [this]() -> Status {
      ++disengaged;
      rule = {};
      return {};
    };
    ops.conflict = [this] { return conflictWhy; };
    ops.update = [this](const platform::HttpContext&, const std::vector<std::string>& cats) {
      updates.push_back(cats);
      return updated;
    };
  }

  // The command's JSON result line.
  nlohmann::json run(std::vector<std::string> args) {
    Options o;
    o.Elevated = [this] { return elevated; };
    o.Terminal = [] { return false; };
    o.ReloadService = [this]() -> Status {
      ++reloads;
      if (failReload) return Fail("the service didn't answer");
      return {};
    };
    o.Setup = &ops;
    args.insert(args.begin(), {"veq", "--json"});
    last = runCaptured(args, o);
    // Trimming removes the final newline, which would otherwise make the last line empty. Parsing
    // without exceptions turns text that isn't JSON into a discarded value.
    auto lines = str::Split(str::TrimSpace(last.out), "\n");
    return nlohmann::json::parse(lines.back(), nullptr, false);
  }
  nlohmann::json set(std::string doc, std::vector<std::string> extra = {}) {
    input = std::move(doc);
    std::vector<std::string> args = {"phone", "set"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  config::Secrets secrets() {
    auto s = config::LoadSecrets();
    EXPECT_TRUE(s);
    return s ? *s : config::Secrets{};
  }
  config::Config settings() {
    auto c = config::LoadConfig();
    EXPECT_TRUE(c);
    return c ? *c : config::Config{};
  }
  // Saves secrets built from nothing but the phone, so call it before storing any tokens.
  void storePhone(const config::PhoneConfig& p) {
    config::Secrets s;
    s.Phone = p;
    ASSERT_TRUE(config::SaveSecrets(s));
  }

  SetupOps ops;
  bool console = false, elevated = true, failReload = false;
  int reads = 0, reloads = 0;
  std::string input;
  std::vector<config::PhoneConfig> sent;
  Status testResult;
  std::string failKind;
  Ran last;
  razariraz::RuleState rule;
  int disengaged = 0;
  std::string conflictWhy;
  razariraz::Store::Updated updated;
  std::vector<std::vector<std::string>> updates;
};

}  // namespace veq::cli::testing
