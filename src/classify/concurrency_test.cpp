#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classify/classify.h"
#include "classify/testing/fakes.h"

namespace veq::classify {
namespace {

using testing::Fakes;
using testing::Signed;

// The engine's pattern: a reload swaps in a whole new Classifier while readers keep asking the
// one they loaded. Run under the sanitizer preset, this shows verdicts need no lock.
TEST(Concurrency, VerdictsWhileRebuilding) {
  const std::string sys = "C:\\Windows\\System32\\";
  const std::string claude = "C:\\Users\\bob\\.local\\bin\\claude.exe";
  Fakes f;
  f.proc(1, "C:\\Program Files\\WindowsApps\\WindowsTerminal.exe").sign("C:\\Program Files\\WindowsApps\\WindowsTerminal.exe", "Microsoft Corporation");
  f.proc(2, sys + "cmd.exe", "cmd.exe", 1).sign(sys + "cmd.exe", "Microsoft Windows");
  f.proc(3, claude, "claude.exe", 2).sign(claude, "Anthropic, PBC").product(claude, "Claude Code");
  f.proc(10, sys + "findstr.exe", "findstr x", 3).sign(sys + "findstr.exe", "Microsoft Windows");
  f.proc(20, "C:\\Users\\bob\\Downloads\\game-0.exe", "game.exe", 2);

  auto build = [&](int version) {
    config::IgnoreRule r;
    r.Path = "C:\\Users\\*\\Downloads\\game-" + std::to_string(version) + ".exe";
    Classifier c = f.build({r});
    c.TrustAgents = version % 2 == 0;
    return std::make_shared<const Classifier>(std::move(c));
  };
  // Only the pointer swap is guarded; verdicts run on the copy without any lock. (libstdc++ 12's
  // atomic<shared_ptr> hides its lock from ThreadSanitizer, hence a plain mutex here.)
  std::mutex mu;
  std::shared_ptr<const Classifier> shared = build(0);
  auto load = [&] {
    std::lock_guard lock(mu);
    return shared;
  };
  auto store = [&](std::shared_ptr<const Classifier> next) {
    std::lock_guard lock(mu);
    shared.swap(next);
  };
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<long> verdicts{0};

  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int round = 0;
      while (!done.load() || round < 50) {
        std::shared_ptr<const Classifier> c = load();
        // The rule of the classifier this reader holds matches its own program...
        const std::string ruled = c->Ignore[0].Path;
        const std::string game = "C:\\Users\\bob\\Downloads\\" + ruled.substr(ruled.rfind('\\') + 1);
        if (!c->Final(game, 20, Bait{}, Signed("Game Ltd", false)).ByRule) ++mismatches;
        // ... and the other rules every other pattern compiled meanwhile.
        if (c->Prelim("C:\\Users\\bob\\Downloads\\game-x.exe", 20, Bait{}).Tier != "critical") ++mismatches;
        Verdict agent = c->Final(sys + "findstr.exe", 10, Bait{}, Signed("Microsoft Windows"));
        if (agent.Tier != "info" && agent.Tier != "critical") ++mismatches;
        c->SweepExempt(claude, 3, std::nullopt);
        c->Changer(sys + "cmd.exe", 2, Signed("Microsoft Windows"), f.ancestorsOf(2), t % 2 == 0);
        verdicts += 5;
        ++round;
      }
    });
  }
  std::jthread writer([&] {
    for (int v = 1; v <= 200; ++v) {
      store(build(v));
    }
    done.store(true);
  });
  writer.join();
  readers.clear();  // joins
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(verdicts.load(), 0);
}

}  // namespace
}  // namespace veq::classify
