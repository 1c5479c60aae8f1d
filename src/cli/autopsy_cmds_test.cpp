// export-ioc: where the record goes (a planted link replaced, never written through; a new name in
// Downloads), what it refuses; the autopsy printout's wrapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/autopsy_cmds.h"
#include "cli/testing/world.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"

namespace veq::cli::detail {
namespace {

using ::testing::HasSubstr;
using testing::kID;
using testing::World;

// Takes a path of the host, so callers pass Windows paths through Host() first. A file that can't
// be opened reads as an empty string, which makes a JSON parse of it throw.
std::string readHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Takes the place of the guarded file layer and leaves the person unused. The numbering test
// depends on it failing with a name-taken error when the file exists.
Status createNew(const std::string& path, std::string_view bytes, const config::UserInfo&) {
  auto w = platform::FileWriter::Create(path, platform::FileKind::Data, true);
  if (!w) return Fail(w.error());
  if (auto s = w->Write(bytes); !s) return s;
  // The status of closing is the result, so a write that fails only at the end still counts as
  // failed.
  return w->Close();
}

// Every test starts with one alert under kID: a program in ann's Temp folder with one connection
// and no autopsy. Tests change w first and then call run().
class ExportIOC : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    auto a = testing::alertOf(R"(C:\Users\ann\AppData\Local\Temp\grab.exe)");
    a.Process->SHA256 = "ab12";
    a.Process->Connections = {{9, "tcp", "10.0.0.2:5000", "203.0.113.9:443", "ESTABLISHED"}};
    w.alerts[kID] = a;
    // This is the front part of the program's path, which is why the record is expected to show
    // that path with ~ in its place.
    w.cfg.User.Profile = R"(C:\Users\ann)";
    w.cfg.User.Downloads = downloads;
    ASSERT_TRUE(platform::MkdirAll(downloads));
  }
  // The JSON result line of the command.
  nlohmann::json run(std::vector<std::string> args) {
    // The operations are built from w on each call, so changes a test made to the alert or the
    // settings are in effect.
    auto o = w.ops();
    auto opts = w.options(o);
    opts.CreateNew = createNew;
    // Callers give only the subcommand and its arguments. The parse below throws if anything but
    // JSON reaches the output, so each use also checks that no plain text leaks in.
    args.insert(args.begin(), "veq");
    args.push_back("--json");
    auto r = testing::runCaptured(args, opts);
    return nlohmann::json::parse(r.out);
  }
  World w;
  const std::string downloads = R"(C:\Users\ann\Downloads)";
};

TEST_F(ExportIOC, ALinkAtTheNameIsReplacedAndItsTargetUntouched) {
  ASSERT_TRUE(platform::MkdirAll(R"(C:\out)"));
  // The first write is allowed to fail because its folder may not exist yet; the right side then
  // makes the folder and writes again.
  ASSERT_TRUE(platform::WriteFile(R"(C:\keep\target.txt)", "precious") ||
              (platform::MkdirAll(R"(C:\keep)") && platform::WriteFile(R"(C:\keep\target.txt)", "precious")));
  ASSERT_TRUE(platform::CreateSymlink(R"(C:\keep\target.txt)", R"(C:\out\ioc.json)"));
  auto j = run({"export-ioc", "ab12", "-o", R"(C:\out\ioc.json)"});
  ASSERT_TRUE(j["ok"]) << j.dump();
  // Had the export followed the link, the record would now stand here instead of the old content.
  EXPECT_EQ(readHost(Host(R"(C:\keep\target.txt)")), "precious");
  // Lstat reports on the name itself; a check that followed links could not tell a replaced link
  // from one that was written through.
  auto info = platform::Lstat(R"(C:\out\ioc.json)");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->isLink);
  auto written = nlohmann::json::parse(readHost(Host(R"(C:\out\ioc.json)")));
  EXPECT_EQ(written["format"], "veq-ioc/1");
  EXPECT_EQ(written["file"]["path"], R"(~\AppData\Local\Temp\grab.exe)");
  EXPECT_EQ(j["details"]["path"], R"(C:\out\ioc.json)");
  // The details carry the same record as the file, so a JSON caller needn't read it back.
  EXPECT_EQ(j["details"]["ioc"], written);
  // The fixture's alert has no autopsy, so the command adds its closing remark, which in JSON mode
  // arrives inside the message.
  EXPECT_THAT(j["message"].get<std::string>(), HasSubstr("only its connections are in it"));
}

TEST_F(ExportIOC, APathFromTheRootIsWrittenThereNotUnderTheCurrentFolder) {
  ASSERT_TRUE(platform::MkdirAll(R"(C:\out)"));
  const std::string typed = Host(R"(C:\out)") + "/rooted.json";  // "/..." as typed in a shell
  auto j = run({"export-ioc", "ab12", "-o", typed});
  ASSERT_TRUE(j["ok"]) << j.dump();
  // If the path had been joined to the current folder, nothing would be found here, and parsing
  // the empty string would throw.
  EXPECT_EQ(nlohmann::json::parse(readHost(typed))["format"], "veq-ioc/1");
}

TEST_F(ExportIOC, DownloadsGetsANewNameNeverOverAFile) {
  const std::string first = downloads + R"(\veq-ioc-)" + kID + ".json";
  const std::string second = downloads + R"(\veq-ioc-)" + kID + " (2).json";
  // With the plain name and number 2 both taken, writeNew has to pass two failures and succeed on
  // its third try.
  ASSERT_TRUE(platform::WriteFile(first, "mine"));
  ASSERT_TRUE(platform::WriteFile(second, "mine too"));
  auto j = run({"export-ioc", "ab12", "--downloads"});
  ASSERT_TRUE(j["ok"]) << j.dump();
  EXPECT_EQ(j["details"]["path"], downloads + R"(\veq-ioc-)" + kID + " (3).json");
  // Both old files are read again, because a right name in the details alone would not prove that
  // they were left as they were.
  EXPECT_EQ(readHost(Host(first)), "mine");
  EXPECT_EQ(readHost(Host(second)), "mine too");
}

TEST_F(ExportIOC, Refusals) {
  struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(World&)> setup;
    std::string want;
  } cases[] = {
      {"both places", {"export-ioc", "ab12", "--downloads", "-o", R"(C:\out\x.json)"}, nullptr,
       "--downloads and --output: one or the other"},
      {"no program", {"export-ioc", "ab12"}, [](World& w) { w.alerts[kID].Process.reset(); },
       "this alert isn't about a program: there's nothing to share"},
      {"no Downloads known", {"export-ioc", "ab12", "--downloads"}, [](World& w) { w.cfg.User.Downloads.clear(); },
       "VEQ doesn't know your Downloads folder"},
      {"Downloads is a link", {"export-ioc", "ab12", "--downloads"},
       [](World& w) { w.cfg.User.Downloads = R"(C:\Users\ann\Dl)"; },
       R"(your Downloads folder isn't there (C:\Users\ann\Dl))"},
  };
  // The link points at the real, existing Downloads folder, so the refusal in the last case comes
  // from its being a link and not from a missing target.
  ASSERT_TRUE(platform::CreateSymlink(downloads, R"(C:\Users\ann\Dl)"));
  // Each case starts again from this copy; otherwise the removed program of one case would decide
  // the outcome of the next.
  const auto saved = w;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    w = saved;
    if (c.setup) c.setup(w);
    auto j = run(c.args);
    EXPECT_FALSE(j["ok"]);
    EXPECT_THAT(j["message"].get<std::string>(), HasSubstr(c.want));
  }
  // A refusal must also leave nothing behind, neither at the -o path nor in Downloads.
  EXPECT_FALSE(platform::Exists(R"(C:\out\x.json)"));
  auto list = platform::ReadDir(downloads);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ExportIOC, AClipperWithNoProgramButAWalletIsShared) {
  // Without a program the export passes its check only because of the wallet set below; with
  // neither, it is refused as in the "no program" case above.
  w.alerts[kID].Process.reset();
  w.alerts[kID].Kind = "clipper";
  w.alerts[kID].Autopsy = alerts::Autopsy{};
  w.alerts[kID].Autopsy->AttackerWallet = "bc1qattacker";
  auto j = run({"export-ioc", "ab12", "-o", R"(C:\out\w.json)"});
  ASSERT_TRUE(j["ok"]) << j.dump();
  EXPECT_EQ(j["details"]["ioc"]["attackerWallet"], "bc1qattacker");
  EXPECT_EQ(j["details"]["ioc"]["kind"], "clipper");
}

TEST(IndentWrap, FillsGreedilyAndIndents) {
  // "exactly twenty chars" is 20 bytes and just fits a limit of 20. In the case after it, the 30
  // digits go past a limit of 22 but stay whole on a line of their own. The blank line in the
  // middle keeps its indent.
  struct {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"aaa bbb ccc", 7, "  aaa bbb ccc"},  // the limit is never below 20
      {"one two three four five six seven", 20, "  one two three four\n  five six seven"},
      {"exactly twenty chars xx", 20, "  exactly twenty chars\n  xx"},
      {"tiny 012345678901234567890123456789 end", 22, "  tiny\n  012345678901234567890123456789\n  end"},
      {"first\n\n  spaced   out  ", 40, "  first\n  \n  spaced out"},
      {"", 40, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(indentWrap(c.text, c.width), c.want) << c.text;
}

}  // namespace
}  // namespace veq::cli::detail

namespace veq::cli::detail {
namespace {

TEST(AutopsyCmd, WithoutAnAutopsySaysWhatCanBeDone) {
  // The cases follow the order of the command's branches. "frozen" adds only the freeze action,
  // which has to be enough for the --now hint, while "no program" must never get that hint.
  struct {
    const char* name;
    std::function<void(alerts::Alert&)> setup;
    std::string want;
  } cases[] = {
      {"only noted", [](alerts::Alert& a) { a.Tier = "info"; },
       "No autopsy for this alert.\nVEQ looks into programs it caught as stealers, and anything it froze; this one was "
       "only noted.\n"},
      {"critical", [](alerts::Alert& a) { a.Tier = "critical"; },
       "No autopsy for this alert.\nIf it's still frozen: veq autopsy ab12 --now\n"},
      {"frozen", [](alerts::Alert& a) { a.AddAction("freeze", std::nullopt, "pid 9"); },
       "No autopsy for this alert.\nIf it's still frozen: veq autopsy ab12 --now\n"},
      {"no program", [](alerts::Alert& a) { a.Process.reset(); },
       "No autopsy for this alert.\nIt isn't about a program.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps one setup from reaching the next.
    World w;
    w.alerts[kID] = testing::alertOf(R"(C:\x\grab.exe)");
    c.setup(w.alerts[kID]);
    auto r = w.run({"autopsy", "ab12"});
    EXPECT_EQ(r.code, 0);
    // The hint repeats the id as it was typed, "ab12", not the full id the alert is stored under.
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(AutopsyCmd, PrintsTheStoredAutopsyWrapped) {
  World w;
  auto a = testing::alertOf(R"(C:\x\grab.exe)");
  a.Title = "Froze grab.exe";
  a.Time = *ParseRFC3339("2025-03-04T09:05:07Z");
  // Finished is left at zero, which is what makes the command print its "still running" line
  // before the report.
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Answer = "read";
  a.Autopsy->Headline = "It opened your real Chrome passwords, and VEQ can't say whether anything left this PC.";
  a.Autopsy->Steps = {"Change the passwords saved in Chrome."};
  w.alerts[kID] = a;
  auto r = w.run({"autopsy", "ab12"});
  EXPECT_EQ(r.code, 0);
  // Built with the same local-time formatting as the command, so the test holds in any time zone.
  const std::string when = FormatClock(a.Time.Local(), "%a %b %e %Y, %H:%M:%S");
  // The headline breaks after 72 bytes: a blank and "left" would make 77, more than the 76 that 80
  // columns leave.
  EXPECT_EQ(r.out, "The autopsy is still running; this is what it has so far.\n"
                   "\nFroze grab.exe\n" + when + "  ·  alert " + kID + "\n"
                   "\nAnswer\n"
                   "  It opened your real Chrome passwords, and VEQ can't say whether anything\n"
                   "  left this PC.\n"
                   "\nDo this now, from another device\n"
                   "  1. Change the passwords saved in Chrome.\n"
                   "\nThe program\n"
                   "  Name: grab.exe (pid 9)\n"
                   "  File: C:\\x\\grab.exe\n"
                   "  Signature: " + a.Process->Signature.String() + "\n"
                   "\nWhat VEQ did\n"
                   "  Caught on " + FormatClock(a.Time.Local(), "%a %b %e %Y at %H:%M:%S") + ".\n"
                   "  To answer it, type one of these in a command window opened as administrator\n"
                   "  (or answer VEQ's first popup about it):\n"
                   "  veq trust ab12 it's yours: undo everything and stop alerting about it\n"
                   "\n");
}

}  // namespace
}  // namespace veq::cli::detail

namespace veq::cli::detail {
namespace {

class AutopsyNow : public veq::testing::MachineRootFixture {};

TEST_F(AutopsyNow, RefusesWhenNothingIsLeftAndStoresAFreshOneWhenFrozen) {
  World w;
  auto a = testing::alertOf(R"(C:\x\grab.exe)");
  a.Process->PID = 0x7ffffff0;  // no such process
  w.alerts[kID] = a;
  // The same operations serve all three runs, with the alert in w changed in between.
  auto o = w.ops();
  auto r = testing::runCaptured({"veq", "autopsy", "ab12", "--now", "--json"}, w.options(o));
  auto j = nlohmann::json::parse(r.out);
  EXPECT_FALSE(j["ok"]);
  EXPECT_EQ(j["message"], "the program of this alert isn't running any more: there's nothing left to look into");
  // The refusal comes before anything is stored, so the alert must still have no autopsy.
  EXPECT_FALSE(w.alerts[kID].Autopsy);

  veq::testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "marker", "x"}));
  // Waits for the child's first line, so that it is up and running before it is suspended.
  ASSERT_TRUE(child.ReadLine().has_value());
  ASSERT_TRUE(procinfo::Suspend(child.pid()));
  // A suspended process still counts as alive, so the same alert that was refused above is now
  // looked into.
  w.alerts[kID].Process->PID = child.pid();
  r = testing::runCaptured({"veq", "autopsy", "ab12", "--now"}, w.options(o));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Looking into it (this can take a few seconds)…"));
  ASSERT_TRUE(w.alerts[kID].Autopsy);
  EXPECT_FALSE(w.alerts[kID].Autopsy->Finished.IsZero());
  // More than zero bytes shows that the look really read the child's memory and didn't just store
  // an empty finding.
  EXPECT_GT(w.alerts[kID].Autopsy->MemoryScanned, 0);
  EXPECT_THAT(r.out, HasSubstr("\nAnswer\n"));

  // The service's finished finding rests on its flight recorder: a look from here, which has
  // none, leaves its answer standing and says why.
  alerts::Autopsy service;
  // Any time other than zero marks the finding as finished; a zero one would count as still
  // running.
  service.Finished = Time::FromUnix(1'800'000'000);
  service.Answer = "no-sign";
  service.Sent = "nothing";
  service.Headline = "No sign it read anything real. VEQ was watching your Brave the whole time it ran.";
  // Replaces what the second run stored, so the third run has to merge its look with a finished
  // finding.
  w.alerts[kID].Autopsy = service;
  r = testing::runCaptured({"veq", "autopsy", "ab12", "--now"}, w.options(o));
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(w.alerts[kID].Autopsy);
  EXPECT_EQ(w.alerts[kID].Autopsy->Answer, "no-sign");
  EXPECT_EQ(w.alerts[kID].Autopsy->Headline, service.Headline);
  EXPECT_GT(w.alerts[kID].Autopsy->MemoryScanned, 0) << "the fresh look's own findings are kept";
  EXPECT_THAT(r.out, HasSubstr("can't overrule it"));
}

}  // namespace
}  // namespace veq::cli::detail
