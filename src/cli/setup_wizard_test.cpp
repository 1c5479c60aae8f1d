// The install flow's interactive road: the wizard on a console and the safe-test offer after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/testing/captured.h"
#include "config/config.h"
#include "platform/testing/machine_root.h"
#include "ui/style.h"
#include "ui/testing/fake_terminal.h"
#include "ui/text.h"

namespace veq::cli {
namespace {

using ::testing::HasSubstr;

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
