/*
 * Checks the tiers and sentences that the trap verdict functions build from filled-in detection
 * records: a swapped wallet address, a mining connection, a changed Discord startup file, a
 * password prompt. The tests fill a plain record, call the verdict function directly and compare
 * entries of Reasons, often by index, so the order of the reasons is part of what is pinned.
 * Records are changed and reused between calls, so a later expectation can rest on a field set
 * earlier. Two tests carry the verdict on into an alert's title.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/internal.h"

namespace veq::engine {
namespace {

TEST(TrapVerdicts, Swap) {
  detect::Swap wiped;
  wiped.Bait = "bc1qbait";
  auto v = swapVerdict(&wiped);
  EXPECT_EQ(v.Tier, "critical");
  ASSERT_EQ(v.Reasons.size(), 2u);
  EXPECT_TRUE(v.Reasons[0].starts_with("it wiped the wallet address"));
  EXPECT_EQ(v.Reasons[1], "the bait address: bc1qbait (invalid on purpose: no wallet accepts it)");

  // The copy keeps Bait, so the new lines come from the fields set here: How and Replacement add
  // one reason each, taking the count from 2 to 4, and Keyed changes the note in brackets at the
  // end.
  detect::Swap swapped = wiped;
  swapped.Replacement = "bc1qthief";
  swapped.How = "it owned the clipboard";
  swapped.Keyed = true;
  v = swapVerdict(&swapped);
  ASSERT_EQ(v.Reasons.size(), 4u);
  EXPECT_EQ(v.Reasons[1], "how VEQ knows it was this program: it owned the clipboard");
  EXPECT_EQ(v.Reasons[2], "the address it swapped in (the attacker's): bc1qthief");
  EXPECT_TRUE(v.Reasons[3].ends_with("(a real one, whose key VEQ holds: anything sent to it isn't lost, see `veq "
                                     "clipboard key`)"));
}

TEST(TrapVerdicts, MinePlaceAndPoolLines) {
  detect::Mine m;
  EXPECT_EQ(MinePlace(nullptr), "a mining pool");
  m.Port = 3333;
  EXPECT_EQ(MinePlace(&m), "a mining pool (port 3333)");
  auto v = mineVerdict(&m, "", false);
  EXPECT_TRUE(v.Reasons[0].find("connected to a mining pool, which") != std::string::npos);
  // "the pool it" opens both the asked-for line and the most-likely line, so this one prefix
  // proves that neither appears while Pool is empty.
  for (const auto& r : v.Reasons) EXPECT_FALSE(r.starts_with("the pool it")) << r;

  m.Pool = "pool.example";
  EXPECT_EQ(MinePlace(&m), "pool.example:3333");
  m.PoolSure = true;
  m.TLS = true;
  v = mineVerdict(&m, "", false);
  EXPECT_NE(std::find(v.Reasons.begin(), v.Reasons.end(), "the pool it asked for: pool.example (port 3333, encrypted)"),
            v.Reasons.end());
  // TLS stays true here, so the expected text also pins that the guessed pool line leaves
  // "encrypted" out.
  m.PoolSure = false;
  v = mineVerdict(&m, "", false);
  EXPECT_NE(std::find(v.Reasons.begin(), v.Reasons.end(),
                      "the pool it most likely wanted: pool.example, looked up just before (port 3333)"),
            v.Reasons.end());
}

// The password check is case-sensitive: "x" counts as no password and gets no line, while "X" is
// shown. The Windows line needs both the flag and an image, so the last row, with the flag alone,
// expects none.
TEST(TrapVerdicts, MinerPasswordAndWindowsProgram) {
  struct Case {
    std::string name;
    std::string pass;
    std::string image;
    bool windows;
    bool passLine;
    bool windowsLine;
  };
  const Case cases[] = {
      {"x is the usual blank", "x", "", false, false, false},
      {"X is a real password", "X", "", false, true, false},
      {"windows program", "", R"(C:\Windows\System32\svchost.exe)", true, false, true},
      {"flag without an image", "", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detect::Mine m;
    m.Pass = c.pass;
    auto v = mineVerdict(&m, c.image, c.windows);
    // Gathered over all reasons, so a case doesn't depend on where a line stands, and an unwanted
    // line fails it at any index.
    bool pass = false, windows = false;
    for (const auto& r : v.Reasons) {
      pass |= r.starts_with("the password it gave the pool: ");
      windows |= r.starts_with("svchost.exe is part of Windows");
    }
    EXPECT_EQ(pass, c.passLine);
    EXPECT_EQ(windows, c.windowsLine);
  }
}

TEST(TrapVerdicts, ChatClientStartupCode) {
  detect::Inject in;
  in.Hidden = "gave the file to another owner";
  in.Code = true;
  auto v = injectVerdict(&in, R"(C:\x\s.exe)", R"(C:\d\index.js)");
  EXPECT_EQ(v.Tier, "critical");
  ASSERT_EQ(v.Reasons.size(), 4u) << "the hidden case decides";
  EXPECT_EQ(v.Reasons[2], R"(the file: C:\d\index.js)");

  // Code is still true from above, so clearing Hidden leaves the plain code case. The image only
  // supplies a name: its last part gives "s.exe", and an empty image gives "it".
  in.Hidden.clear();
  in.Restored = true;
  in.Evidence = R"(C:\ev\index.js)";
  v = injectVerdict(&in, R"(C:\x\s.exe)", "f");
  EXPECT_EQ(v.Reasons[1], R"(VEQ put Discord's own file back; what s.exe wrote is kept as evidence: C:\ev\index.js)");
  v = injectVerdict(&in, "", "f");
  EXPECT_EQ(v.Reasons[1], R"(VEQ put Discord's own file back; what it wrote is kept as evidence: C:\ev\index.js)");

  detect::Inject load;
  load.Loads = {"a.js", "b.js"};
  v = injectVerdict(&load, "", "f");
  EXPECT_EQ(v.Tier, "warn");
  EXPECT_TRUE(v.Reasons[0].starts_with("it changed Discord's startup file to load a.js, b.js, which"));
  EXPECT_EQ(clientTrapName(nullptr), "Discord (the file it starts from)");
}

TEST(TrapVerdicts, PasswordPrompts) {
  detect::Password p;
  p.What = "window";
  p.Sure = true;
  p.Agent = "helper-agent";
  p.Window = "Password Required";
  p.Reasons = {"extra"};
  auto v = passwordVerdict(&p);
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_TRUE(v.NoStop);
  EXPECT_EQ(v.Agent, "helper-agent");
  ASSERT_EQ(v.Reasons.size(), 4u);
  EXPECT_EQ(v.Reasons[2], "extra");
  EXPECT_TRUE(v.Reasons[3].starts_with("the window stays on the screen"));

  EXPECT_EQ(PasswordTrapName(nullptr), "Your Mac's password (a window asking for it)");
  alerts::Alert a;
  a.Baits.push_back({.Name = PasswordTrapName(&p)});
  // The freeze carries no error, which lets the title say "frozen". Once the tier drops to warn,
  // the same alert with the same freeze gets the milder wording.
  a.AddAction("freeze", std::nullopt, "");
  EXPECT_EQ(passwordTitle(a, v), "Fake password window frozen: don't type your password in it");
  v.Tier = "warn";
  EXPECT_EQ(passwordTitle(a, v), "A command opened a window asking for your password");
}

}  // namespace
}  // namespace veq::engine

namespace veq::engine {
namespace {

// Characters that are invisible or turn the reading direction must come out as their code point
// between angle quotes, so U+202E is shown as text and can't reorder the line. The verdict's
// reason and the alert's title are both checked.
TEST(TrapVerdicts, OutsideTextIsShownVisibly) {
  detect::Swap s;
  s.Replacement = "bc1q\u202Eevil";
  auto v = swapVerdict(&s);
  EXPECT_EQ(v.Reasons[1], "the address it swapped in (the attacker's): bc1q\u2039U+202E\u203Aevil");
  alerts::Alert a;
  a.Kind = "miner";
  a.Process = alerts::Process{};
  a.Process->Image = "C:\\x\\mi\u200Bner.exe";
  describe(a, v);
  EXPECT_EQ(a.Title, "Crypto miner caught: mi\u2039U+200B\u203Aner.exe tried to mine on your PC");
}

}  // namespace
}  // namespace veq::engine
