// `bait`: what is left behind after a bait is taken away, the path an elevated `bait add` is
// handed, and the commands on a machine with planted baits.
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "baits/availability.h"
#include "baits/catalog.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "cli/testing/captured.h"
#include "cli/testing/world.h"
#include "config/config.h"
#include "config/state.h"
#include "install/sync.h"
#include "install/testing/person.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "ui/testing/fake_terminal.h"

namespace veq::cli::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::veq::testing::IsOk;

class BaitLeftovers : public veq::testing::MachineRootFixture {};

// Each case hands leftovers() one record of what was made (path, size, time written) and compares
// it with what is on disk now. A file that still exists gives one line saying why it was left, and
// a file that is gone gives none.
TEST_F(BaitLeftovers, ChangedUnchangedLinkedAndGone) {
  ASSERT_TRUE(platform::MkdirAll(R"(C:\W)"));
  // The contents fix the sizes the messages quote: "fake passwords" is 14 bytes, and the edited
  // text is 34. The edited case records 14, so its size alone already gives the change away.
  ASSERT_TRUE(platform::WriteFile(R"(C:\W\same.txt)", "fake passwords"));
  ASSERT_TRUE(platform::WriteFile(R"(C:\W\edited.txt)", "fake passwords, then someone's own"));
  ASSERT_TRUE(platform::WriteFile(R"(C:\W\target.txt)", "fake passwords"));
  ASSERT_TRUE(platform::CreateSymlink(R"(C:\W\target.txt)", R"(C:\W\linked.txt)"));
  // The unchanged case needs a record that matches the disk exactly, so its size and time are read
  // back after writing instead of being made up.
  auto same = platform::Stat(R"(C:\W\same.txt)");
  auto target = platform::Stat(R"(C:\W\target.txt)");
  ASSERT_TRUE(same && target);
  // The half second is there on purpose: the expected text ends in 09.5Z, so a message that cut
  // the time to whole seconds would fail.
  const Time made = Time::FromUnix(1772719629, 500'000'000);  // 2026-03-05T14:07:09.5Z
  struct Case {
    LeftFile file;
    std::string says;  // "": no line
  } cases[] = {
      {{R"(C:\W\same.txt)", static_cast<std::int64_t>(same->size), same->modified}, "in place: it's still there."},
      {{R"(C:\W\edited.txt)", 14, made}, "it changed after VEQ made it, so it may be something else's now (34 bytes"},
      {{R"(C:\W\edited.txt)", 14, made}, "VEQ's was 14 bytes, written 2026-03-05T14:07:09.5Z)"},
      // Looked at by its own name: the file a link points to doesn't make it VEQ's.
      {{R"(C:\W\linked.txt)", static_cast<std::int64_t>(target->size), target->modified}, "it changed after VEQ made it"},
      {{R"(C:\W\gone.txt)", 14, made}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.path);
    auto got = leftovers({c.file});
    // No line is expected here, so the loop must move on before got[0] is read from an empty list.
    if (c.says.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // This is an ASSERT because the next checks index got[0]. A failure ends the whole test, so
    // later cases don't run.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("left " + c.file.path + " in place: "));
    EXPECT_THAT(got[0], HasSubstr(c.says));
  }
}

// The elevated copy is another process that learns the path from its parameter string, so a
// relative name has to be resolved against the first process's folder before it is handed over.
// The first half checks the path arithmetic, the second that `bait add` really uses it.
TEST(BaitAdd, ARelativePathIsMadeAbsoluteBeforeTheElevatedCopy) {
  EXPECT_EQ(absolutePath(R"(notes\pw.txt)", R"(C:\Users\ann)"), R"(C:\Users\ann\notes\pw.txt)");
  // One ".." takes away one folder: C:\Users\ann\..\pw.txt becomes C:\Users\pw.txt. In the next
  // case the path has its own drive, so the folder argument plays no part and the "." just drops
  // out.
  EXPECT_EQ(absolutePath(R"(..\pw.txt)", R"(C:\Users\ann)"), R"(C:\Users\pw.txt)");
  EXPECT_EQ(absolutePath(R"(D:\x\.\pw.txt)", R"(C:\Users\ann)"), R"(D:\x\pw.txt)");
  // Rooted without a drive: the folder's drive, never a folder under the current one.
  EXPECT_EQ(absolutePath("/tmp/ioc.json", R"(Z:\home\ann)"), R"(Z:\tmp\ioc.json)");
  // Both rules at once: the drive comes from the folder, and "\x\.." cancels out, which leaves
  // C:\pw.txt.
  EXPECT_EQ(absolutePath(R"(\x\..\pw.txt)", R"(C:\Users\ann)"), R"(C:\pw.txt)");

  testing::World w;
  auto o = w.ops();
  auto opts = w.options(o);
  // Reporting no administrator rights sends the command down the elevation path. The fake Elevate
  // below starts no process: it keeps the parameter string and answers with exit code 0.
  opts.Elevated = [] { return false; };
  std::string params;
  opts.Elevate = [&](const std::string&, const std::string& p, const std::string&,
                     int) -> Result<std::optional<std::uint32_t>> {
    params = p;
    return std::optional<std::uint32_t>(0);
  };
  auto r = testing::runCaptured({"veq", "bait", "add", "pw-list.txt"}, opts);
  EXPECT_EQ(r.code, 0) << r.out;
  // The test can be started from any folder, so the expected path is built from the process's own
  // current directory.
  const std::string abs = winpath::Join({platform::CurrentDirectory(), "pw-list.txt"});
  EXPECT_THAT(params, HasSubstr(abs));
}


// The JSON result line, its message and details.
nlohmann::json resultOf(const std::string& out) {
  // The result is the last line of the output, so whatever was printed before it is ignored.
  // Trimming comes first: with the final newline left on, the last piece of the split would be
  // empty and the parse would throw.
  return nlohmann::json::parse(str::Split(str::TrimSpace(out), "\n").back());
}
// A result without details gives a JSON null here, which fails the callers' comparisons instead of
// throwing.
nlohmann::json detailsOf(const std::string& out) { return resultOf(out)["details"]; }
std::string messageOf(const std::string& out) { return resultOf(out).value("message", ""); }

// A machine with alex's recommended baits planted; the commands load and save the real settings.
class BaitCommands : public veq::testing::MachineRootFixture {
 protected:
  // The order matters: the base fixture goes first, then alex is added, then the settings made for
  // alex are saved, and only then are the baits planted. A skip or failed ASSERT in here keeps the
  // test body from running.
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
    alex = install::fixtures::PersonOf("alex", AddPerson("alex", 1000).sid.str());
    auto cfg = install::RecommendedSettings(alex);
    ASSERT_TRUE(config::SaveConfig(cfg));
    auto said = install::SyncBaits(cfg);
    ASSERT_THAT(said, IsOk());
  }
  // Puts "veq" in front because the first argument is the program's name. The world `w` is shared
  // by all runs of one test, so w.reloads adds up across calls. Without a console argument,
  // opts.Console is null.
  testing::Ran run(std::vector<std::string> args, platform::Terminal* console = nullptr) {
    auto o = w.ops();
    o.loadConfig = [] { return config::LoadConfig(); };
    o.saveConfig = [](const config::Config& c) { return config::SaveConfig(c); };
    auto opts = w.options(o);
    opts.Console = console;
    args.insert(args.begin(), "veq");
    return testing::runCaptured(args, opts);
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed load is
  // recorded, and the caller goes on with an empty state.
  static config::State state() {
    auto st = config::LoadState();
    EXPECT_TRUE(st);
    return st ? *st : config::State{};
  }
  // A planted catalog bait whose first file lies in the folder, with that file.
  static std::pair<std::string, config::BaitFile> baitIn(const std::string& folder, bool withText = false) {
    const config::State st = state();
    for (const auto& [id, b] : st.Baits)
      if (baits::ByID(id).found)
        for (const auto& f : b.Files)
          if (paths::Under(f.Path, folder) && (!withText || !f.Text.empty())) return {id, f};
    // An empty id means that nothing matched. The callers assert on it before they use the file.
    return {};
  }
  config::UserInfo alex;
  testing::World w;
};

TEST_F(BaitCommands, ListEveryBaitItsHealthItsAuditedFilesAndTheWaiting) {
  std::vector<std::string> ids;
  // Edits the saved state directly so that the first three baits cover three cases: ids[0] is
  // missing, ids[1] is retired, and ids[2] stays as planted, which must show as ok.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    for (const auto& [id, b] : st.Baits) ids.push_back(id);
    st.Baits.at(ids[0]).Status = "missing";
    // ESC [2J is the terminal sequence that clears the screen. The list has to print the escape
    // character as the visible ‹U+001B›, and a check below makes sure no raw one gets through.
    st.Baits.at(ids[0]).Name = "Wallet\x1b[2J";
    st.Baits.at(ids[1]).Status = "retired";
    st.Waiting["aaa-waiting"] = {.Name = "Fake vault"};
    return {};
  }));
  ASSERT_GE(ids.size(), 3u);
  auto r = run({"bait", "list"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The id is padded to 20 columns and the status fills 9: "missing" plus two spaces here, "ok"
  // plus seven further down.
  EXPECT_THAT(r.out, HasSubstr(fmt::format(" {:<20} missing  Wallet‹U+001B›[2J\n", ids[0])));
  EXPECT_THAT(r.out, HasSubstr(fmt::format(" {:<20} retired  ", ids[1])));
  EXPECT_THAT(r.out, HasSubstr(fmt::format(" {:<20} ok       ", ids[2])));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  std::optional<std::size_t> at;
  const config::State st = state();
  for (const auto& [id, b] : st.Baits) {
    SCOPED_TRACE(id);
    // The search includes the space before the id and the padding after it, so that an id
    // mentioned inside other text isn't taken for its row.
    auto line = r.out.find(fmt::format(" {:<20} ", id));
    ASSERT_NE(line, std::string::npos);
    EXPECT_TRUE(!at || line > *at) << "in id order";
    at = line;
    // Checked both ways: a file with Audit set must have a line of its own, and a file without it
    // must not appear as one.
    for (const auto& f : b.Files)
      EXPECT_EQ(r.out.find("\n   " + f.Path + "\n") != std::string::npos, f.Audit) << f.Path;
  }
  // The waiting come after the planted, whatever their ids.
  auto waiting = r.out.find(" aaa-waiting          waiting  Fake vault\n   not planted yet: Windows doesn't let VEQ "
                            "make it yet. VEQ plants it by itself once it may (`veq doctor` says why)\n");
  ASSERT_NE(waiting, std::string::npos) << r.out;
  // After the loop `at` holds the position of the last planted row, so the waiting row must come
  // after all of them.
  EXPECT_GT(waiting, at.value_or(0));
  EXPECT_THAT(r.out, HasSubstr("\nView one without tripping it: veq bait show <id>\n"));
}

TEST_F(BaitCommands, ShowReadsTheStateNeverTheBaitFile) {
  auto [id, file] = baitIn(alex.Profile, /*withText=*/true);
  ASSERT_FALSE(id.empty()) << "a planted bait keeps its text";
  // The bait file can't be read any more: a folder stands in its place.
  std::filesystem::remove(Host(file.Path));
  std::filesystem::create_directory(Host(file.Path));
  auto r = run({"bait", "show", id});
  ASSERT_EQ(r.code, 0) << r.out;
  // The state may hold Windows line ends, while the command is expected to give plain "\n" in both
  // its text and its JSON.
  const std::string text = str::ReplaceAll(file.Text, "\r\n", "\n");
  EXPECT_THAT(r.out, HasSubstr("\n" + file.Path + "\n" + str::Split(text, "\n")[0] + "\n"));

  r = run({"--json", "bait", "show", id});
  ASSERT_EQ(r.code, 0) << r.out;
  auto details = detailsOf(r.out);
  EXPECT_EQ(details["id"], id);
  bool found = false;
  for (const auto& f : details["files"]) {
    // A file entry carries text exactly when it isn't marked binary, and this holds for the bait's
    // other files too.
    EXPECT_EQ(f["binary"], !f.contains("text"));
    if (f["path"] != file.Path) continue;
    found = true;
    EXPECT_EQ(f["text"], text);
    EXPECT_EQ(f["size"], file.Size);
  }
  // Without this the test would pass even if the file were absent from the list, as the loop would
  // skip over everything.
  EXPECT_TRUE(found);

  r = run({"--json", "bait", "show", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(messageOf(r.out), "no bait \"nope\" (see `veq bait list`)");
}

// The page is compared with what baits::Plan says for the same planted ids and person, so the test
// doesn't depend on which programs the fixture machine has.
TEST_F(BaitCommands, CatalogMarksPlantedAvailableAndUnfitWithoutAdminBeforeInstall) {
  auto o = w.ops();
  auto opts = w.options(o);
  opts.Elevated = [] { return false; };
  bool asked = false;
  opts.Elevate = [&](const std::string&, const std::string&, const std::string&,
                     int) -> Result<std::optional<std::uint32_t>> {
    asked = true;
    return std::optional<std::uint32_t>(0);
  };
  auto r = testing::runCaptured({"veq", "bait", "catalog"}, opts);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(asked) << "the service isn't installed: no administrator needed";
  std::set<std::string> planted;
  for (const auto& [id, b] : state().Baits) planted.insert(id);
  int unfit = 0;
  for (const auto& a : baits::Plan(planted, alex)) {
    SCOPED_TRACE(a.Spec.ID);
    // Planted is asked first: a planted bait keeps its dot and description even when Plan no
    // longer calls it available. Only a bait that is neither planted nor available shows the
    // reason in place of its description.
    const char* mark = planted.contains(a.Spec.ID) ? "●" : a.Available ? "✓" : "–";
    const std::string second = planted.contains(a.Spec.ID) || a.Available ? a.Spec.Description : a.Reason;
    EXPECT_THAT(r.out, HasSubstr(fmt::format(" {} {:<20} {}\n   {}\n", mark, a.Spec.ID, a.Spec.Name, second)));
    unfit += !a.Available && !planted.contains(a.Spec.ID);
  }
  // Makes sure the "–" rows were really tested: with no unfit bait the loop would pass without
  // having seen one.
  EXPECT_GT(unfit, 0) << "the fixture machine lacks some programs";
  for (const auto& cat : baits::Categories()) EXPECT_THAT(r.out, HasSubstr("\n" + cat + "\n "));
  EXPECT_THAT(r.out, HasSubstr("\n● planted  ✓ available  – not suitable here    Change: veq configure\n"));
}

TEST_F(BaitCommands, AddByPathByCatalogTwiceAndWaiting) {
  const std::string doc = alex.Documents + R"(\vault-export.txt)";
  // The id of a bait added by path is computed from the path, so the test can work it out
  // beforehand and look for it in the result and the state.
  const std::string cid = install::CustomID(doc);
  auto r = run({"--json", "bait", "add", doc});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(messageOf(r.out), StartsWith(doc + " is now a bait (" + cid + "). "));
  EXPECT_EQ(detailsOf(r.out), (nlohmann::json{{"id", cid}, {"path", doc}}));
  EXPECT_TRUE(state().Baits.contains(cid));
  EXPECT_TRUE(std::filesystem::exists(Host(doc)));
  EXPECT_EQ(w.reloads, 1);

  r = run({"--json", "bait", "add", "--file", doc});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(messageOf(r.out), doc + " is already a bait");
  r = run({"--json", "bait", "add", R"(C:\Windows\win.ini)"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(messageOf(r.out), StartsWith(R"(C:\Windows\win.ini can't be a bait: )"));
  // Still the one reload from the first add: neither the duplicate nor the refused Windows file
  // caused another.
  EXPECT_EQ(w.reloads, 1);

  std::set<std::string> planted;
  for (const auto& [id, b] : state().Baits) planted.insert(id);
  std::string extra;
  for (const auto& a : baits::Plan(planted, alex))
    if (a.Available && !planted.contains(a.Spec.ID) && extra.empty()) extra = a.Spec.ID;
  ASSERT_FALSE(extra.empty());
  r = run({"bait", "add", extra});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("✓ planted: " + baits::ByID(extra).spec.Name + ". "));
  EXPECT_TRUE(state().Baits.contains(extra));

  // A catalog bait in a protected folder while Windows refuses new files there: it waits.
  auto [inDocs, file] = baitIn(alex.Documents);
  ASSERT_FALSE(inDocs.empty());
  // The bait is taken away first, while the folder still accepts changes, so that adding it again
  // has to create its files under the block switched on next.
  ASSERT_EQ(run({"bait", "remove", inDocs}).code, 0);
  ASSERT_TRUE(platform::RegSetValue(
      R"(HKLM\SOFTWARE\Microsoft\Windows Defender\Windows Defender Exploit Guard\Controlled Folder Access)",
      platform::RegValue::Dword("EnableControlledFolderAccess", 1)));
  r = run({"bait", "add", inDocs});
  ASSERT_EQ(r.code, 0) << r.out;
  // Waiting isn't a failure: the exit code stays 0, but the line starts with "!" and says "chosen"
  // where a planted bait gets "✓ planted".
  EXPECT_THAT(r.out, HasSubstr("! chosen: " + baits::ByID(inDocs).spec.Name + ". "));
  EXPECT_THAT(r.out, HasSubstr("1 bait waits"));
  EXPECT_TRUE(state().Waiting.contains(inDocs));
}

TEST_F(BaitCommands, RenamePicksNewNamesAndReloads) {
  const std::string before = config::LoadConfig()->User.Variant;
  auto r = run({"bait", "rename"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, StartsWith("✓ "));
  EXPECT_THAT(r.out, HasSubstr(" baits renamed. See them: veq bait list\n"));
  // The new names show up as a changed Variant in the saved settings. The extra word further down
  // must be turned away before anything happens, so the reload count stays at 1.
  EXPECT_NE(config::LoadConfig()->User.Variant, before);
  EXPECT_EQ(w.reloads, 1);
  r = run({"bait", "rename", "now"});
  EXPECT_NE(r.code, 0) << "rename takes no words";
  EXPECT_EQ(w.reloads, 1);
}

TEST_F(BaitCommands, ReplantGivesFreshContentAndReloadsEvenWhenRefused) {
  // A bait with stored text is needed, since the old and the new content are compared through the
  // state.
  auto [id, file] = baitIn(alex.Profile, /*withText=*/true);
  ASSERT_FALSE(id.empty());
  auto r = run({"--json", "bait", "replant", id});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("planted again with fresh fake content: "));
  EXPECT_EQ(detailsOf(r.out), (nlohmann::json{{"id", id}}));
  EXPECT_EQ(w.reloads, 1);
  std::string now;
  // The state is kept in a variable because looping over a member of the temporary that state()
  // returns would leave the loop reading freed memory.
  const config::State after = state();
  for (const auto& f : after.Baits.at(id).Files)
    if (f.Path == file.Path) now = f.Text;
  EXPECT_NE(now, file.Text) << "fresh fake content";

  r = run({"--json", "bait", "replant", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(messageOf(r.out), "no bait \"nope\"");
  EXPECT_EQ(w.reloads, 2) << "the reload goes out whatever the replant gave";
}

// Progress goes to the console object and the result to standard output, so captured or piped
// output holds no spinner text.
TEST_F(BaitCommands, SyncShowsASpinnerLineOnTheConsoleOnly) {
  auto [id, file] = baitIn(alex.Profile);
  ASSERT_FALSE(id.empty());
  ui::testing::FakeTerminal console(/*endWhenEmpty=*/false);
  auto r = run({"bait", "remove", id}, &console);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(console.Written(), HasSubstr(" Taking the bait away"));
  EXPECT_THAT(r.out, HasSubstr("✓ removed " + id + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Taking the bait away")));

  // The bait removed above is added back under --json with a fresh console, which must stay empty
  // although the same kind of work is done.
  ui::testing::FakeTerminal quiet(/*endWhenEmpty=*/false);
  r = run({"--json", "bait", "add", id}, &quiet);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(quiet.Written(), "") << "JSON mode draws nothing";
}

}  // namespace
}  // namespace veq::cli::detail
