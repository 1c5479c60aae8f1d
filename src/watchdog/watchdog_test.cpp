#include "watchdog/watchdog.h"

#include <expat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/tasks.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::watchdog {
namespace {

using ::veq::testing::IsOk;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of each element, by local name, as an XML reader sees it (entities decoded).
std::map<std::string, std::string> elementTexts(const std::string& bytes, std::string& error) {
  struct State {
    std::map<std::string, std::string> texts;
    std::vector<std::string> open;
  } state;
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  XML_SetUserData(p, &state);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char**) {
        std::string n = name;
        static_cast<State*>(ud)->open.push_back(n.substr(n.rfind('|') + 1));
      },
      [](void* ud, const XML_Char*) { static_cast<State*>(ud)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
    auto* st = static_cast<State*>(ud);
    if (!st->open.empty()) st->texts[st->open.back()].append(s, static_cast<std::size_t>(len));
  });
  if (XML_Parse(p, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) != XML_STATUS_OK)
    error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  return state.texts;
}

TEST(TaskDefinition, MatchesTheGoldenFileAndReadsBackAsUtf16Xml) {
  const std::string wscript = "C:\\Windows\\System32\\wscript.exe";
  const std::string script = "C:\\Program Files\\Tom & Jerry's <VEQ>\\tevcheck.js";
  std::string bytes = TaskFileBytes(wscript, script);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = utf::FromUtf16LE(bytes.substr(2));
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos) << "a second byte-order mark";
  EXPECT_EQ(utf::ToUtf16LE(text), bytes.substr(2)) << "every character as UTF-16 units";

  std::string golden = std::string(VEQ_PACKAGE_DIR) + "/testdata/task.xml";
  if (std::getenv("VEQ_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, readFile(golden));

  std::string error;
  auto texts = elementTexts(bytes, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(texts["Command"], wscript);
  EXPECT_EQ(texts["Arguments"], "//NoLogo //E:jscript \"" + script + "\"");
  EXPECT_EQ(texts["URI"], "\\Tessivar check");
  EXPECT_NE(texts["Description"].find("Windows' own script host"), std::string::npos);
  EXPECT_NE(texts["Subscription"].find("<Select Path=\"System\">*[System[Provider[@Name='Service Control Manager']"),
            std::string::npos)
      << texts["Subscription"];
}

TEST(JsString, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "C:\\Program Files\\Tessivar\\tevsvc.exe", R"("C:\\Program Files\\Tessivar\\tevsvc.exe")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"line feed", "a\nb", R"("a\nb")"},
      {"carriage return dropped", "a\r\nb", R"("a\nb")"},
      {"single quote kept", "it's", R"("it's")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsString(c.in), c.want) << c.name;
}

TEST(Script, HoldsTheServiceProgramAsAnEscapedString) {
  std::string s = Script("C:\\odd\"dir\r\\tevsvc.exe");
  EXPECT_NE(s.find(R"(var SERVICE_EXE = "C:\\odd\"dir\\tevsvc.exe";)"), std::string::npos) << s;
  EXPECT_NE(s.find("Task version 2."), std::string::npos);
}

class WatchdogTest : public veq::testing::MachineRootFixture {
 protected:
  std::string hostScript() { return Host(ScriptPath()); }
};

TEST_F(WatchdogTest, EnsureInstallsOnceAndRepairsAHandEditedScript) {
  auto first = Ensure();
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(*first);
  EXPECT_TRUE(Status().good) << Status().text;
  EXPECT_FALSE(platform::Exists(DefinitionPath())) << "the definition file was left behind";
  auto def = platform::TaskDefinition("Tessivar check");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->substr(0, 2), "\xFF\xFE");

  auto again = Ensure();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  std::string good = readFile(hostScript());
  std::ofstream(hostScript(), std::ios::app) << "// mine\n";
  auto repaired = Ensure();
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(readFile(hostScript()), good);

  ASSERT_TRUE(platform::DeleteTask("Tessivar check"));
  auto st = Status();
  EXPECT_FALSE(st.good);
  EXPECT_EQ(st.text, "its task is missing from Task Scheduler (\"Tessivar check\")");
  ASSERT_TRUE(Ensure());
  EXPECT_TRUE(Status().good);
}

TEST_F(WatchdogTest, StatusNamesAMissingScript) {
  ASSERT_TRUE(Install());
  ASSERT_TRUE(platform::RemoveFile(ScriptPath()));
  auto st = Status();
  EXPECT_FALSE(st.good);
  EXPECT_EQ(st.text, "its script is missing (" + ScriptPath() + ")");
}

TEST_F(WatchdogTest, RemoveSucceedsWithOrWithoutTheTask) {
  struct Case {
    std::string name;
    bool installed;
  };
  const Case cases[] = {{"never installed, script present", false}, {"installed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      ASSERT_TRUE(Install());
    } else {
      ASSERT_TRUE(platform::MkdirAll(paths::InstallDir()));
      ASSERT_TRUE(platform::WriteFile(ScriptPath(), "x"));
    }
    auto r = Remove();
    EXPECT_THAT(r, IsOk());
    EXPECT_FALSE(platform::Exists(ScriptPath()));
    EXPECT_FALSE(platform::TaskDefinition("Tessivar check"));
  }
}

TEST_F(WatchdogTest, ATaskToolFailureCarriesItsWords) {
  // A script path the task tool cannot read the definition from is not the case here; a person
  // who is not an administrator is: the tool refuses to create the task.
  platform::Token t;
  t.userSid = AddPerson("alex", 1000, false).sid;
  t.session = 1;
  platform::OverrideCurrentTokenForTests(t);
  auto r = Install();
  platform::OverrideCurrentTokenForTests(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schtasks /Create: exit status 1: ERROR: Access is denied.");
  EXPECT_FALSE(platform::Exists(DefinitionPath()));
}

}  // namespace
}  // namespace veq::watchdog
