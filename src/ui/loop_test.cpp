// The event loop on a console of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "platform/testing/child_process.h"
#include "platform/testing/matchers.h"
#include "ui/loop.h"
#include "ui/testing/fake_terminal.h"

namespace veq::ui {
namespace {

using ::veq::testing::IsOk;

struct Ran {
  int n;
};

// Starts one long command; quits on "q"; counts what came back.
class Waiter : public Model {
 public:
  explicit Waiter(std::latch& release) : release_(release) {}
  Command Init() override {
    return Do([this](const CommandContext&) -> Msg {
      started.store(true);
      release_.wait();  // ignores the stop request, as a step's action does
      return Ran{1};
    });
  }
  Command Update(const Msg& m) override {
    if (auto* k = std::any_cast<KeyMsg>(&m)) {
      keys.push_back(k->key.name);
      if (k->key.name == "q") return Quit();
    }
    if (std::any_cast<Ran>(&m)) {
      returned = true;
      return Do([](const CommandContext&) -> Msg { return Ran{2}; });  // after the quit: never run
    }
    return {};
  }
  std::string View() const override { return returned ? "returned\n" : "waiting\n"; }

  std::atomic<bool> started{false};
  bool returned = false;
  std::vector<std::string> keys;

 private:
  std::latch& release_;
};

TEST(Program, QuitWaitsForRunningCommandsAndStillDrawsTheirOutcome) {
  testing::FakeTerminal term(/*endWhenEmpty=*/false);
  std::latch release(1);
  Waiter model(release);
  std::atomic<bool> done{false};
  Status st;
  std::thread run([&] {
    st = Program({.terminal = &term}).Run(model);
    done.store(true);
  });
  ASSERT_TRUE(veq::testing::WaitFor([&] { return model.started.load(); }));
  term.Type("x\x1b[Aq");
  ASSERT_TRUE(veq::testing::WaitFor([&] { return term.Written().find("waiting") != std::string::npos; }));
  // Quit is asked; the command is still running, so the loop must not have ended.
  term.Type("z");
  EXPECT_FALSE(veq::testing::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(100)));
  release.count_down();
  run.join();
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(model.returned);
  EXPECT_EQ(model.keys, (std::vector<std::string>{"x", "up", "q"}));  // no key after the quit
  const std::string out = term.Written();
  EXPECT_EQ(out.rfind("\x1b[?25l\x1b[?2004h", 0), 0u);  // cursor hidden, paste marked
  EXPECT_NE(out.find("returned"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 14), "\x1b[?2004l\x1b[?25h");
}

class Still : public Model {
 public:
  Command Init() override { return Quit(); }
  Command Update(const Msg&) override { return {}; }
  std::string View() const override { return "x\n"; }
};

TEST(Program, FullScreenUsesTheAlternateScreenAndLeavesIt) {
  testing::FakeTerminal term;
  Still m;
  ASSERT_TRUE(Program({.fullScreen = true, .terminal = &term}).Run(m));
  const std::string out = term.Written();
  EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 8), "\x1b[?1049l");
}

}  // namespace
}  // namespace veq::ui
