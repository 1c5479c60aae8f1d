#include "cli/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "platform/console.h"
#include "cli/testing/captured.h"
#include "platform/testing/machine_root.h"

namespace veq::cli {
namespace {

using testing::runCaptured;

Options fakeOptions(std::vector<bool>* consoles = nullptr) {
  Options o;
  o.Version = "v1.2.3";
  o.RunService = [consoles](bool console) -> Status {
    if (consoles) consoles->push_back(console);
    return {};
  };
  o.Dashboard = [](Run&, bool once) -> Status {
    fmt::print("✓ dashboard {}\n", once ? "once" : "live");
    return {};
  };
  o.LoadSettings = []() -> Status { return {}; };
  o.Extras.push_back({"fails", "", [](cli::Run&) -> Status { return Fail("it broke"); }});
  o.Extras.push_back({"elevates", "", [](cli::Run&) -> Status { return Fail(errContinuedElevated()); }});
  o.Extras.push_back({"wraps-elevated", "", [](cli::Run&) -> Status {
                        return Fail(errContinuedElevated().Wrap("trust"));
                      }});
  o.Extras.push_back({"says-and-fails", "", [](cli::Run&) -> Status {
                        fmt::print("working\n✗ step: it broke\n");
                        return Fail(Error("it broke").Wrap("step"));
                      }});
  o.Extras.push_back({"detailed", "", [](cli::Run& r) -> Status {
                        fmt::print("\x1b[1m! ✓ saved\x1b[0m\n██▀▄ VEQ\nPress Enter to close this window…\n");
                        r.setDetails({{"b", 1}, {"a", "<x&y>"}});
                        return {};
                      }});
  return o;
}

TEST(Execute, ExitCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"version", {"veq", "--version"}, 0},
      {"status once", {"veq", "status", "--once"}, 0},
      {"service run", {"veq", "service", "run", "--console"}, 0},
      {"unknown command", {"veq", "nonsense"}, 1},
      {"unknown flag", {"veq", "status", "--bogus"}, 1},
      {"command fails", {"veq", "fails"}, 1},
      {"elevated copy did the work", {"veq", "elevates"}, 0},
      {"wrapped elevated copy", {"veq", "wraps-elevated"}, 0},
      {"fails in json mode", {"veq", "fails", "--json"}, 1},
  };
  for (const auto& c : cases) {
    auto r = runCaptured(c.args, fakeOptions());
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out;
  }
}

TEST(Execute, VersionAndServiceFlag) {
  auto r = runCaptured({"veq", "--version"}, fakeOptions());
  EXPECT_EQ(r.out, "Vequell v1.2.3\n");
  std::vector<bool> consoles;
  (void)runCaptured({"veq", "service", "run", "--console"}, fakeOptions(&consoles));
  (void)runCaptured({"veq", "service", "run"}, fakeOptions(&consoles));
  EXPECT_EQ(consoles, (std::vector<bool>{true, false}));
}

TEST(Execute, JsonModeGivesOneResultLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"failure with nothing printed", {"veq", "--json", "fails"}, R"({"ok":false,"message":"it broke"})"},
      {"printed text, then the error once", {"veq", "--json", "says-and-fails"},
       R"({"ok":false,"message":"working\nstep: it broke"})"},
      {"marks, banner and pause stripped, details kept",
       {"veq", "detailed", "--json"},
       R"({"ok":true,"message":"saved","details":{"a":"\u003cx\u0026y\u003e","b":1}})"},
      {"printed text becomes the message", {"veq", "--json", "status", "--once"},
       R"({"ok":true,"message":"dashboard once"})"},
      {"after -- the switch is not seen", {"veq", "status", "--once", "--", "--json"}, ""},
  };
  for (const auto& c : cases) {
    auto r = runCaptured(c.args, fakeOptions());
    if (c.line.empty()) {
      EXPECT_EQ(r.out.find("\"ok\""), std::string::npos) << c.name << ": " << r.out;
      continue;
    }
    EXPECT_EQ(r.out, c.line + "\n") << c.name;
  }
}

TEST(Execute, NeedsAdminWithoutPromptInJsonMode) {
  Options o = fakeOptions();
  bool relaunched = false;
  o.Elevated = [] { return false; };
  o.Elevate = [&](const std::string&, const std::string&, const std::string&, int)
      -> Result<std::optional<std::uint32_t>> {
    relaunched = true;
    return std::optional<std::uint32_t>(0);
  };
  o.Extras.push_back({"admin", "", [](cli::Run& r) -> Status {
                        if (auto e = r.requireAdmin()) return Fail(*e);
                        return {};
                      }});
  auto r = runCaptured({"veq", "admin", "--json"}, o);
  EXPECT_EQ(r.out, R"({"ok":false,"message":"this needs administrator rights: run it as administrator"})" "\n");
  EXPECT_FALSE(relaunched);
}

TEST(Relaunch, Elevation) {
  struct Case {
    std::string name;
    Result<std::optional<std::uint32_t>> answer;
    int code;
  };
  const Case cases[] = {
      {"copy succeeded", std::optional<std::uint32_t>(0), 0},
      {"no process handle", std::optional<std::uint32_t>(), 0},
      {"copy failed", std::optional<std::uint32_t>(3), 1},
      {"declined", Fail("The operation was canceled by the user.", 1223), 1},
  };
  for (const auto& c : cases) {
    Options o = fakeOptions();
    std::string params;
    o.Elevated = [] { return false; };
    o.Elevate = [&](const std::string&, const std::string& p, const std::string&, int) { params = p; return c.answer; };
    o.Extras.push_back({"admin", "", [](cli::Run& r) -> Status {
                          if (auto e = r.requireAdmin()) return Fail(*e);
                          return {};
                        }});
    auto r = runCaptured({"veq", "admin", "C:\\Program Files\\x", "--elevated-pause"}, o);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(params, "admin \"C:\\Program Files\\x\" --elevated-pause") << c.name;
  }
}

TEST(Relaunch, QuoteArg) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\a dir\\", "\"C:\\a dir\\\\\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::QuoteCommandArg(c.in), c.out) << c.in;
}

TEST(PlainMessage, Cleanup) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"marks both orders", "! ✓ one\n✓ ! two\n", "one\ntwo"},
      {"escapes and blanks", "\x1b[31m  red \x1b[0m\n\n   \n", "red"},
      {"pause and banner", "█▀▄ VEQ subtitle\nPress Enter to close\nkept", "kept"},
      {"a mark without a blank stays", "!important", "!important"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainMessage(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace veq::cli

namespace veq::cli {
namespace {

class Helpers : public veq::testing::MachineRootFixture {};

TEST_F(Helpers, HiddenHelpersAnswerInTheirOwnWords) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of the failure's words
  };
  const Case cases[] = {
      {{"veq", "--json", "signed-by-microsoft", "C:\\nope.exe"}, "C:\\\\nope.exe isn't signed by Microsoft: "},
      {{"veq", "--json", "notify", "20990101-000000-beef"}, "no alert "},
      {{"veq", "--json", "notify", "a", "b"}, ""},
  };
  for (const auto& c : cases) {
    auto r = testing::runCaptured(c.args, fakeOptions());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(R"("ok":false,"message":")" + c.message), std::string::npos) << r.out;
  }
  // Hidden from the root's help.
  auto help = testing::runCaptured({"veq", "--help"}, fakeOptions());
  EXPECT_EQ(help.out.find("notify"), std::string::npos);
}

}  // namespace
}  // namespace veq::cli
