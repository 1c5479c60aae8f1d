// The install flow's interactive road: the wizard on a console and the safe-test offer after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/testing/captured.h"
#include "config/config.h"
#include "platform/linux/model.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "ui/style.h"
#include "ui/testing/fake_terminal.h"
#include "ui/text.h"

namespace veq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SetupWizard : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ui::SetProfile({ui::ColorDepth::kNone, true});
    opts.Version = "v1.0.0";
    opts.Elevated = [] { return true; };
    opts.Terminal = [] { return true; };
    opts.Console = &term;
  }
  Options opts;
  ui::testing::FakeTerminal term;
};

TEST_F(SetupWizard, EndingTheWizardChangesNothing) {
  for (const char* cmd : {"install", "configure"}) {
    SCOPED_TRACE(cmd);
    term.Type("\x1b[B");
    term.Type("\x03");
    auto r = testing::runCaptured({"veq", cmd}, opts);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("Cancelled. Nothing was changed."));
    EXPECT_FALSE(config::LoadConfig()) << "nothing was installed";
  }
}

// From a root shell (the system account) the wizard can't guess whom to protect: it offers the
// machine's people, the one who asked through sudo first, and goes on for the one chosen.
TEST_F(SetupWizard, FromTheSystemAccountOffersThePeople) {
  if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "the system account is root";
  unsetenv("SUDO_USER");
  cli::Run run;
  run.opts = &opts;
  auto pick = [&] { return detail::personToProtect(run, true).value_or("(failed)"); };
  EXPECT_EQ(pick(), "") << "no person: the system account stays protected";
  ASSERT_TRUE(platform::AddAccount("ann", 1000, false));
  ASSERT_TRUE(platform::AddAccount("bob", 1001, false));
  // --yes asks nothing: the one who asked through sudo, else the first person.
  EXPECT_EQ(pick(), "ann");
  setenv("SUDO_USER", "bob", 1);
  EXPECT_EQ(pick(), "bob");
  struct Case {
    const char* name;
    const char* sudoUser;  // nullptr: none
    std::vector<std::string> keys;
    std::string protecting;  // empty: cancelled at the choice
  } cases[] = {
      {"the first person", nullptr, {"\r"}, "ann"},
      {"the one who asked through sudo", "bob", {"\r"}, "bob"},
      {"another", "bob", {"\x1b[B", "\r"}, "ann"},
      {"ctrl+c at the choice", nullptr, {"\x03"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sudoUser) setenv("SUDO_USER", c.sudoUser, 1);
    else unsetenv("SUDO_USER");
    ui::testing::FakeTerminal console;
    for (const auto& k : c.keys) console.Type(k);
    opts.Console = &console;
    auto r = testing::runCaptured({"veq", "install"}, opts);
    const std::string shown = ui::StripEscapes(console.Written());
    EXPECT_THAT(shown, HasSubstr("Whom should Vequell protect?"));
    EXPECT_THAT(shown, HasSubstr(R"(ann  C:\Users\ann)"));
    EXPECT_THAT(shown, HasSubstr(R"(bob  C:\Users\bob)"));
    if (c.protecting.empty()) {
      EXPECT_EQ(r.code, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("Cancelled. Nothing was changed."));
      EXPECT_THAT(shown, Not(HasSubstr("Protecting ")));
    } else {
      // The wizard goes on for the one chosen (named with the machine's name), then its keys run out.
      EXPECT_THAT(shown, HasSubstr("\\" + c.protecting + "  ·  C:\\Users\\" + c.protecting));
      EXPECT_THAT(shown, HasSubstr("Protecting "));
    }
    EXPECT_FALSE(config::LoadConfig()) << "nothing was installed";
  }
  unsetenv("SUDO_USER");
}

TEST_F(SetupWizard, SafeTestOffer) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool ran;
  } cases[] = {
      {"starts at yes", {"\r"}, true},
      {"not now", {"n"}, false},
      {"ctrl+c", {"\x03"}, false},
      {"the console ends", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::testing::FakeTerminal console;
    for (const auto& k : c.keys) console.Type(k);
    opts.Console = &console;
    cli::Run run;
    run.opts = &opts;
    int ran = 0;
    ::testing::internal::CaptureStdout();
    Status st = detail::safeTestOffer(run, [&] {
      ran++;
      return Status(Fail("the copy wasn't frozen"));
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, c.ran ? 1 : 0);
    EXPECT_THAT(ui::StripEscapes(console.Written()), HasSubstr("Want to see it catch something?"));
    if (c.ran) {
      // The test's failure is the command's, although the install itself succeeded.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "the copy wasn't frozen");
      EXPECT_THAT(out, Not(HasSubstr("Any time:")));
    } else {
      EXPECT_TRUE(st);
      EXPECT_THAT(ui::StripEscapes(out), HasSubstr("Any time: veq test"));
    }
  }
}

}  // namespace
}  // namespace veq::cli
