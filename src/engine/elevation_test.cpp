/*
 * Exercises the admin-prompt judgements against a fake host filled with processes, files and
 * signatures. The fixture configures the engine before each test, and the tests then call the
 * judgement methods directly and compare verdicts, reasons and process lists. Several tests depend
 * on what was added to the host earlier in the same test, so the order of their statements
 * matters.
 */
#include <gtest/gtest.h>

#include "engine/internal.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

class Elevation : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // WindowsFront, TaskMadeBy and StartedByTrick give empty or false answers without a
    // classifier, so the tests expecting more need this call.
    configure();
  }
};

TEST_F(Elevation, FolderCommands) {
  const std::string fm = R"(C:\Tools\fm.exe)";
  safefile::Facts there;
  // A non-empty ID is what makes the file count as present. No signature is registered for it, so
  // the rows naming fm.exe by its full path end in the remark and not in a refusal.
  there.ID = "0001";
  host.File(fm, there);
  struct Case {
    std::string name;
    std::string command;
    bool bad;
    std::string why;
  };
  const Case cases[] = {
      {"plain explorer", "explorer.exe", false, ""},
      {"no program", "   ", true, "the command names no program"},
      {"unknown variable", R"(%EVIL%\x.exe /a)", true,
       R"(the command names %EVIL%\x.exe, by a variable that isn't one of Windows' own)"},
      {"script host", R"(powershell.exe -c "calc")", true, "the command runs powershell.exe, which runs whatever it's given"},
      {"missing file", R"("C:\Tools\gone.exe" %1)", true, R"(the command names C:\Tools\gone.exe, which isn't there)"},
      {"unsigned file manager", R"("C:\Tools\fm.exe" "%1")", false, "fm.exe isn't signed by anyone Windows vouches for"},
      {"bare name", "fm.exe %1", true, "the command names fm.exe without saying where it is"},
      {"expanded to the file manager", R"(%TOOLS%\fm.exe)", false, "fm.exe isn't signed by anyone Windows vouches for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TOOLS is the only variable passed in, so %EVIL% can't be expanded and is refused before a
    // file is looked for.
    auto j = eng->FolderCommandBad(c.command, {{"TOOLS", R"(C:\Tools)"}});
    EXPECT_EQ(j.bad, c.bad);
    EXPECT_EQ(j.why, c.why);
  }
}

TEST_F(Elevation, Verdicts) {
  detect::Elevate folder;
  folder.Point = "mock-folder";
  folder.Where = R"(C:\Windows \System32)";
  // The same folder as Where, apart from letter case and the trailing backslash.
  folder.Data = R"(c:\windows \system32\)";
  folder.Refused = true;
  auto v = elevateVerdict(&folder);
  EXPECT_EQ(v.Tier, "critical");
  EXPECT_EQ(v.Elevation, "mock-folder");
  EXPECT_TRUE(v.Evasion);
  ASSERT_EQ(v.Reasons.size(), 2u) << "no what-it-went-for line for the folder itself";
  EXPECT_EQ(v.Reasons[1], "Windows refused it: nothing was made there");

  // This point has a single host, which calls for the singular "looks"; the ms-settings case below
  // has two and takes "look".
  detect::Elevate windir;
  windir.Point = "windir";
  windir.Where = R"(HKCU\Environment [windir])";
  windir.Writer = "reg.exe";
  windir.Removed = true;
  v = elevateVerdict(&windir);
  EXPECT_NE(v.Reasons[0].find("where the SilentCleanup task (part of Windows, run as administrator without asking "
                              "you) looks for what to run"),
            std::string::npos);
  EXPECT_EQ(v.Reasons.back(), "VEQ took it out again");
  // Data and Why are empty, so the writer's line directly follows the opening reason.
  EXPECT_EQ(v.Reasons[1], "it did it through reg.exe");

  detect::Elevate ms;
  ms.Point = "ms-settings";
  ms.Data = "x.exe";
  v = elevateVerdict(&ms);
  EXPECT_NE(v.Reasons[0].find("fodhelper.exe and ComputerDefaults.exe (part of Windows, run as administrator "
                              "without asking you) look for"),
            std::string::npos);

  detect::Elevate warn;
  warn.Point = "folder";
  warn.Warn = true;
  warn.Data = "explorer.exe";
  v = elevateVerdict(&warn);
  EXPECT_EQ(v.Tier, "warn");
  EXPECT_FALSE(v.Evasion);
  EXPECT_TRUE(v.Elevation.empty());
  EXPECT_EQ(v.Reasons[1], "the command it put there: explorer.exe");
}

TEST_F(Elevation, WhatTheTrickStarted) {
  const std::string prog = R"(C:\Users\alex\AppData\Local\Temp\p.exe)";
  std::int64_t at = ToFiletime(clock.Now());
  // These times count 100 ns units, so 10'000'000 is one second. With a cut-off two seconds before
  // the write, 401 is too old, while 403 and 402 come one and two seconds after it.
  host.Add({.pid = 401, .created = at - 30'000'000, .image = prog, .elevated = true});  // 3 s before
  host.Add({.pid = 402, .created = at + 20'000'000, .image = prog, .elevated = true});
  host.Add({.pid = 403, .created = at + 10'000'000, .image = prog, .elevated = true});
  host.Add({.pid = 404, .created = at, .image = prog, .elevated = false});
  host.Add({.pid = 405, .created = at, .image = prog, .elevated = true});
  // Process 405 is elevated and recent enough; its entry in the frozen list, with the same PID and
  // creation time, is what keeps it out.
  auto st = config::NewState();
  config::FrozenProcess f;
  f.PID = 405;
  f.CreateTime = at;
  st.Frozen.push_back(f);
  host.SetState(st);

  detect::Access a;
  a.Time = clock.Now();
  auto e = std::make_shared<detect::Elevate>();
  e->Point = "ms-settings";
  e->Data = "\"" + prog + "\" /x";
  a.Elevate = e;
  auto started = eng->PartsForTesting().readers.StartedByTrick(a);
  EXPECT_EQ(started.program, prog);
  // Ordered by creation time: 403 was added after 402 but started a second earlier.
  EXPECT_EQ(started.pids, (std::vector<std::uint32_t>{403, 402}));
  EXPECT_EQ(host.StateWrites(), 0);

  // The access shares this object, so the new command is seen by the next call without setting
  // a.Elevate again.
  e->Data = R"(C:\Windows\System32\cmd.exe /c x)";
  auto none = eng->PartsForTesting().readers.StartedByTrick(a);
  EXPECT_TRUE(none.pids.empty());
}

TEST_F(Elevation, ChainsAndTaskMakers) {
  host.Add({.pid = 100, .created = 10, .image = R"(C:\Windows\explorer.exe)"});
  host.Add({.pid = 300, .created = 1000, .image = R"(C:\x\s.exe)", .parent = 100});
  auto live = eng->Chain(300, 1000, R"(C:\x\s.exe)");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_FALSE(live[0].Exited);
  EXPECT_EQ(live[1].PID, 100u);

  // A lineage remembered for an earlier holder of PID 300, created at 900, while the running one
  // was created at 1000.
  host.Remember(300, 900, {{100, R"(C:\Windows\explorer.exe)", 10, false, ""}});
  auto gone = eng->Chain(300, 900, R"(C:\x\old.exe)");
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_TRUE(gone[0].Exited) << "the pid now has another creation time";
  // Process 100 still runs with the remembered creation time of 10.
  EXPECT_FALSE(gone[1].Exited);

  // Explorer is the parent here and not the maker itself, which shows that a match further up the
  // chain is enough.
  host.SelfPath = R"(C:\Windows\explorer.exe)";
  EXPECT_FALSE(eng->TaskMadeBy(300, 1000, R"(C:\x\s.exe)", true).found) << "chain holds the system's own program";
}

TEST_F(Elevation, WindowsFront) {
  const std::string sys = R"(C:\Windows\System32\sdclt.exe)";
  EXPECT_FALSE(eng->WindowsFront(sys)) << "unsigned";
  host.Sign(sys, "Microsoft Windows");
  EXPECT_TRUE(eng->WindowsFront(sys));
  // The signature is the same as for sdclt.exe and so is the folder, leaving only the script host
  // test to refuse it.
  host.Sign(R"(C:\Windows\System32\cmd.exe)", "Microsoft Windows");
  EXPECT_FALSE(eng->WindowsFront(R"(C:\Windows\System32\cmd.exe)")) << "a script host";
  // Signed under the same name again, but outside the Windows folder.
  host.Sign(R"(C:\Tools\x.exe)", "Microsoft Windows");
  EXPECT_FALSE(eng->WindowsFront(R"(C:\Tools\x.exe)"));
}

}  // namespace
}  // namespace veq::engine
