/*
 * Runs six reader threads against one engine while another thread keeps reloading its settings.
 * Each reader uses a pid and image of its own but the same bait path, so the threads meet in the
 * engine's shared tables. The answers are mostly ignored; what counts is that no host call was
 * made under the engine's lock.
 */
#include <thread>

#include <gtest/gtest.h>

#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;

// Several processes read baits at once while the settings are reloaded; the host fails the test
// if any operation is called with the engine's lock held, and the sanitizers watch the maps.
TEST_F(EngineFixture, AccessesOfManyProcessesWhileTheClassifierIsSwapped) {
  addBait("brave", "Brave browser profile", R"(C:\Users\alex\AppData\Local\BraveSoftware\Login Data)");
  addBait("exodus", "Exodus wallet", R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)");
  addBait("seed-phrase", "seed", R"(C:\Users\alex\Documents\seed.txt)");
  configure();
  constexpr int kReaders = 6;
  constexpr int kRounds = 40;
  for (int i = 0; i < kReaders; i++)
    host.Add({.pid = static_cast<std::uint32_t>(500 + i), .created = 1000 + i,
              .image = "C:\\Users\\alex\\Downloads\\r" + std::to_string(i) + ".exe", .parent = 100});
  host.Add({.pid = 100, .created = 10, .image = R"(C:\Windows\explorer.exe)"});

  std::atomic<bool> stop{false};
  std::jthread reloads([&] {
    for (int i = 0; !stop; i++) {
      auto c = cfg;
      // Flips on every pass, so that successive reloads carry different settings.
      c.NoAgentTrust = i % 2 == 0;
      eng->Configure(c, state);
    }
  });
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      std::uint32_t pid = 500 + i;
      const std::string image = "C:\\Users\\alex\\Downloads\\r" + std::to_string(i) + ".exe";
      for (int r = 0; r < kRounds; r++) {
        Time t = clock.Now();
        detect::Access a;
        a.Op = detect::Op::Read;
        a.PID = pid;
        a.Path = R"(C:\Users\alex\Documents\seed.txt)";
        eng->HandleAccess(a);
        // Only the interleaving is under test here; what each call answers is checked elsewhere.
        (void)eng->IsBait(a.Path);
        (void)eng->PartsForTesting().patterns.Touch(pid, r % 2 ? "brave" : "exodus", t);
        (void)eng->PartsForTesting().patterns.JoinTeam(pid, "seed-phrase", image, t);
        (void)eng->PartsForTesting().patterns.Wreck(pid, "seed-phrase", a.Path, t);
        (void)eng->PartsForTesting().patterns.Repeat(image, "seed-phrase", t);
        (void)eng->SweepSuspect(a.Path, {pid});
        // A finish that was handed out has to be called, or the pid would stay pending for the
        // remaining rounds; rounds 0, 3, 6 and so on also claim it.
        if (auto finish = eng->PartsForTesting().claims.Begin(pid)) finish(r % 3 == 0);
        (void)eng->PartsForTesting().claims.OwnFreeze(pid);
        // Fetched anew in each round, so that judging overlaps with the reloads.
        if (auto c = eng->PartsForTesting().setup.Judge()) {
          auto v = c->Final(image, pid, eng->PartsForTesting().setup.BaitRef("seed-phrase"), provenance::Result{});
          (void)v;
        }
      }
    });
  }
  // Joined before the reloads are told to stop, so the settings keep changing for as long as any
  // reader runs.
  readers.clear();  // joins
  // The reload loop watches this flag and not the thread's own stop token, so the join below would
  // never return without it.
  stop = true;
  reloads.join();
  EXPECT_EQ(host.LockViolations(), 0);
  EXPECT_GT(host.Count("Ancestors"), 0) << "the classifier's hooks reached the host";
}

}  // namespace
}  // namespace veq::engine
