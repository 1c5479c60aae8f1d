// The trap's model on made-up events, command lines and task definitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elevtrap/elevtrap.h"
#include "elevtrap/internal.h"
#include "platform/testing/matchers.h"

namespace veq::elevtrap {
namespace {

using ::veq::testing::IsOk;

// A SID with the prefix of a real user, so hits built on it aren't dropped as the system account's
// would be.
const std::string kSid = "S-1-5-21-1-2-3-1001";

TEST(FromRegistry, Cases) {
  struct Case {
    std::string name, object, value;
    // Compared with the ID of the matched row, so a key that hit the wrong row would fail too.
    std::string point;  // "" for no hit
    std::string key = "";
  } cases[] = {
      {"the system account's class hive", "\\REGISTRY\\USER\\S-1-5-18_Classes\\ms-settings\\Shell\\Open\\command", "",
       ""},
      {"the system account's own classes", "\\REGISTRY\\USER\\S-1-5-18\\Software\\Classes\\ms-settings\\Shell\\Open\\command",
       "", ""},
      {"a person's class hive, trailing backslash", "\\REGISTRY\\USER\\" + kSid + "_Classes\\ms-settings\\Shell\\Open\\command\\",
       "", "ms-settings", kSid + "_Classes\\ms-settings\\Shell\\Open\\command"},
      {"the same key through Software\\Classes, any case, any value",
       "\\registry\\user\\" + kSid + "\\Software\\Classes\\MS-SETTINGS\\shell\\open\\command", "DelegateExecute",
       "ms-settings", kSid + "\\Software\\Classes\\MS-SETTINGS\\shell\\open\\command"},
      {"a cloud account's folder command", "\\REGISTRY\\USER\\S-1-12-1-5-6_CLASSES\\Folder\\shell\\open\\command",
       "DelegateExecute", "folder", "S-1-12-1-5-6_CLASSES\\Folder\\shell\\open\\command"},
      {"windir", "\\REGISTRY\\USER\\" + kSid + "\\Environment", "WINDIR", "windir", kSid + "\\Environment"},
      {"systemroot", "\\REGISTRY\\USER\\" + kSid + "\\environment", "systemroot", "systemroot",
       kSid + "\\environment"},
      {"another environment value", "\\REGISTRY\\USER\\" + kSid + "\\Environment", "TEMP", ""},
      {"an Environment key among the classes", "\\REGISTRY\\USER\\" + kSid + "_Classes\\Environment", "windir", ""},
      {"a key above the command", "\\REGISTRY\\USER\\" + kSid + "_Classes\\ms-settings\\Shell\\Open", "", ""},
      {"the machine's classes", "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\ms-settings\\Shell\\Open\\command", "", ""},
      {"the hive alone", "\\REGISTRY\\USER\\" + kSid, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is the same in each case because FromRegistry only carries it along; whether data
    // is harmless is tested under Ignored.
    auto hit = FromRegistry(c.object, c.value, "C:\\evil.exe");
    if (c.point.empty()) {
      EXPECT_FALSE(hit);
      // An expected miss ends here, since the checks below read through the optional.
      continue;
    }
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Point.ID, c.point);
    // One case uses a cloud account; the other hits belong to kSid. Either way the _Classes ending
    // must be gone from the SID.
    EXPECT_EQ(hit->SID, c.object.find("S-1-12") != std::string::npos ? "S-1-12-1-5-6" : kSid);
    EXPECT_EQ(hit->Key, c.key);
    EXPECT_EQ(hit->Value, c.value);
    EXPECT_EQ(hit->Data, "C:\\evil.exe");
    // FromRegistry sets this to false on each hit; a caller that saw a deletion has to set it
    // afterwards.
    EXPECT_FALSE(hit->Deleted);
  }
}

TEST(Ignored, Cases) {
  // Hits are built through FromRegistry, not by hand, so each carries the real table row whose
  // Folder and Classes flags Ignored reads. A path that stops matching fails here with its name,
  // and value_or lets the other cases go on.
  auto hit = [](std::string object, std::string value, std::string data) {
    auto h = FromRegistry("\\REGISTRY\\USER\\" + kSid + object, value, data);
    EXPECT_TRUE(h) << object;
    return h.value_or(Hit{});
  };
  Hit deleted = hit("_Classes\\ms-settings\\Shell\\Open\\command", "", "evil.exe");
  // The data is a program, which would count for a class command, so this case passes only if the
  // deleted flag is looked at before the data.
  deleted.Deleted = true;
  struct Case {
    std::string name;
    Hit hit;
    bool ignored;
  } cases[] = {
      {"a deleted value", deleted, true},
      {"an empty class command", hit("_Classes\\ms-settings\\Shell\\Open\\command", "", " "), false},
      {"an empty folder command", hit("_Classes\\Folder\\shell\\open\\command", "DelegateExecute", " \t"), true},
      {"Windows' own folder command", hit("_Classes\\Folder\\shell\\open\\command", "DelegateExecute",
                                          " {11DBB47C-A525-400B-9E80-A54615A090C0} "), true},
      {"another folder command", hit("_Classes\\Folder\\shell\\open\\command", "", "cmd.exe /c x"), false},
      {"an emptied windir", hit("\\Environment", "windir", "  "), true},
      {"a planted windir", hit("\\Environment", "windir", "cmd /c evil.exe &&"), false},
  };
  // The pairs to compare are the empty ones: blank data is ignored for the folder command and for
  // windir, but not for the ms-settings command. The stock folder command is recognised in any
  // case and with blanks around it.
  for (const auto& c : cases) EXPECT_EQ(Ignored(c.hit), c.ignored) << c.name;
}

TEST(Hives, UserHiveAndHijackTop) {
  // The ending is found in any case, and what is left keeps its own spelling.
  EXPECT_EQ(UserHive(kSid + "_cLaSsEs").SID, kSid);
  EXPECT_TRUE(UserHive(kSid + "_Classes").Classes);
  EXPECT_TRUE(UserHive(kSid + "_Classes").Real);
  EXPECT_FALSE(UserHive(kSid).Classes);
  // The system account and .DEFAULT have hives under the same root, yet neither is a person's.
  EXPECT_FALSE(UserHive("S-1-5-18").Real);
  EXPECT_FALSE(UserHive(".DEFAULT").Real);
  EXPECT_TRUE(UserHive("s-1-12-1-9").Real);
  // These are first parts of class rows, compared without regard to case. A new class row in the
  // table brings its own top key, which belongs in this list.
  for (const char* top : {"ms-settings", "LAUNCHER.SYSTEMSETTINGS", "exefile", "mscfile", "folder",
                          "AppX82a6gwre4fdg3bt635tn5ctqjf8msdd2"})
    EXPECT_TRUE(HijackTop(top)) << top;
  // Environment is the key of a row, but not of a class row. ms-settings\Shell fails because the
  // name must be one key, not a path, and the empty name must not match as a prefix of everything.
  for (const char* other : {".txt", "Environment", "ms-settings\\Shell", ""}) EXPECT_FALSE(HijackTop(other)) << other;
}

TEST(Program, Cases) {
  // The expected program keeps the case of the line and loses only its quotes, outer blanks and
  // arguments.
  struct Case {
    std::string line, program;
  } cases[] = {
      {"C:\\Program Files\\x\\evil.exe -a b", "C:\\Program Files\\x\\evil.exe"},
      {"  \"C:\\Program Files\\x\\evil.exe\" -a", "C:\\Program Files\\x\\evil.exe"},
      {"\"C:\\unterminated", "C:\\unterminated"},
      {"cmd /c start", "cmd"},
      {"powershell.EXE", "powershell.EXE"},
      {"C:\\a.exec\\b.exe x", "C:\\a.exec\\b.exe"},
      {" \t ", ""},
  };
  // The a.exec line is the one that shows why the character after .exe is checked: without that,
  // the program would come out as C:\a.exe.
  for (const auto& c : cases) EXPECT_EQ(Program(c.line), c.program) << c.line;
}

TEST(InMock, Cases) {
  // The folder itself counts, not only what lies in it.
  EXPECT_TRUE(InMock("C:\\Windows ", "C:"));
  EXPECT_TRUE(InMock("\\\\?\\c:\\WINDOWS \\System32\\x.dll", "C:\\"));
  EXPECT_FALSE(InMock("C:\\Windows\\System32\\x.dll", "C:"));
  // Two blanks make a different folder. After C:\Windows and one blank the next character must be
  // a backslash or the end, and here it is another blank.
  EXPECT_FALSE(InMock("C:\\Windows  \\x", "C:"));
  EXPECT_FALSE(InMock("D:\\Windows \\x", "C:"));
}

// Times are handed in, so the edges can be tested to the second without waiting.
TEST(Armed, AnswersForTwoMinutesAfterAndOneBefore) {
  Armed armed;
  const Time t0 = Time::FromUnix(1'700'000'000);
  EXPECT_EQ(armed.Get("ms-settings", t0), "");
  armed.Set("ms-settings", "evil.exe", t0);
  // The last second that still answers; the next line is the first that doesn't. The pair at 60
  // and 61 seconds before does the same for the other end.
  EXPECT_EQ(armed.Get("ms-settings", t0.Add(std::chrono::seconds(120))), "evil.exe");
  EXPECT_EQ(armed.Get("ms-settings", t0.Add(std::chrono::seconds(121))), "");
  EXPECT_EQ(armed.Get("ms-settings", t0.Add(-std::chrono::seconds(60))), "evil.exe");
  EXPECT_EQ(armed.Get("ms-settings", t0.Add(-std::chrono::seconds(61))), "");
  // Notes are kept for each point, so arming one says nothing about another.
  EXPECT_EQ(armed.Get("windir", t0), "");
}

TEST(Runs, Cases) {
  // Stands in for a caller's expander: it replaces one variable and returns other text unchanged.
  // The 14 is the length of %LOCALAPPDATA% with both percent signs.
  auto localAppData = [](std::string_view t) {
    std::string s(t);
    if (auto p = s.find("%LOCALAPPDATA%"); p != std::string::npos) s.replace(p, 14, "C:\\Users\\a\\AppData\\Local");
    return s;
  };
  struct Case {
    std::string name, command, args, image, line;
    bool runs;
    // With no expander the text is used as it stands, which is what sends the %windir% cases down
    // the branch that compares path endings.
    Expander expand = nullptr;
  } cases[] = {
      {"a variable nobody expanded matches the path's end", "%windir%\\system32\\evil.exe", "",
       "C:\\Windows\\System32\\EVIL.exe", "evil", true},
      {"...and nothing else", "%windir%\\system32\\evil.exe", "", "C:\\Windows\\System32\\good.exe", "", false},
      {"a variable with nothing after it", "\"%x%\"", "", "C:\\x.exe", "", false},
      {"a bare name in any folder", " evil ", "", "D:\\any\\EVIL.EXE", "", true},
      {"a bare name is the whole file name", "evil", "", "D:\\any\\notevil.exe", "", false},
      {"paths compared loosely", "\"C:/Users/a//b.exe\"", "", "\\\\?\\C:\\Users\\a\\b.exe", "", true},
      {"another path", "C:\\Users\\a\\b.exe", "", "C:\\Users\\b\\b.exe", "", false},
      {"arguments inside the command line", "b.exe", "-x  \"a b\"", "C:\\b.exe", "\"C:\\b.exe\"  -X   a b -y", true},
      {"arguments missing", "b.exe", "-z", "C:\\b.exe", "C:\\b.exe -x", false},
      {"an expanded command", "%LOCALAPPDATA%\\e.exe", "", "C:\\Users\\a\\AppData\\Local\\e.exe", "", true,
       localAppData},
      {"an empty command", " \"\" ", "", "C:\\b.exe", "", false},
      {"an empty image", "b.exe", "", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Runs(c.command, c.args, c.image, c.line, c.expand), c.runs) << c.name;
}

TEST(ParseTask, Cases) {
  // The header declares UTF-16 although the string holds single bytes, so the parser must not take
  // the declaration at its word.
  const std::string head = R"(<?xml version="1.0" encoding="UTF-16"?>)"
                           R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)";
  struct Case {
    std::string name, xml;
    // What the task should yield, in this order; the cases that expect an error leave them all
    // false and never compare them.
    bool logon, boot, highest, hidden;
    // Args follow the bar even when empty, so cmd.exe| means a command without arguments. An Exec
    // whose command is blank is expected to give no action at all.
    std::vector<std::string> actions;  // "command|args"
    std::string error = "";            // part of the error, when one is expected
  } cases[] = {
      {"logon, highest, hidden, UTF-16 declared", head +
           "<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>"
           "<Principals><Principal id=\"a\"><RunLevel> highestAVAILABLE </RunLevel></Principal></Principals>"
           "<Settings><Hidden> TRUE </Hidden></Settings>"
           "<Actions><Exec><Command> \"C:\\Users\\a\\evil.exe\" </Command><Arguments> -x y </Arguments></Exec>"
           "<Exec><Command>  </Command></Exec><Exec><Command>cmd.exe</Command></Exec></Actions></Task>",
       true, false, true, true, {"C:\\Users\\a\\evil.exe|-x y", "cmd.exe|"}},
      {"boot, least privilege", head +
           "<Triggers><BootTrigger/></Triggers><Principals><Principal><RunLevel>LeastPrivilege</RunLevel>"
           "</Principal></Principals><Settings><Hidden>false</Hidden></Settings></Task>",
       false, true, false, false, {}},
      {"a prefixed namespace and another root",
       R"(<t:Other xmlns:t="urn:x"><t:Triggers><t:LogonTrigger/></t:Triggers><t:Actions><t:Exec>)"
       R"(<t:Command>a.exe</t:Command></t:Exec></t:Actions></t:Other>)",
       true, false, false, false, {"a.exe|"}},
      {"triggers deeper down do not count", head + "<Other><Triggers><LogonTrigger/></Triggers></Other></Task>", false,
       false, false, false, {}},
      {"a DTD", R"(<?xml version="1.0"?><!DOCTYPE Task [<!ENTITY x "evil.exe">]><Task><Actions><Exec>)"
                R"(<Command>&x;</Command></Exec></Actions></Task>)",
       false, false, false, false, {}, "document type declaration"},
      {"broken XML", head + "<Triggers>", false, false, false, false, {}, "task XML line"},
      {"too long", head + std::string(kMaxTaskXml, ' ') + "</Task>", false, false, false, false, {}, "more than"},
  };
  // Run level and Hidden are read without regard to blanks or case. Triggers count only directly
  // under the root, whatever the root is called. The oversized case pads the header with
  // kMaxTaskXml blanks, so it is past the limit whatever that limit is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseTask(c.xml);
    // A refused task must give an error, not an empty result: the document with a DTD holds a
    // command that would otherwise go unnoticed.
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_THAT(t.error().message(), ::testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t->Logon, c.logon);
    EXPECT_EQ(t->Boot, c.boot);
    EXPECT_EQ(t->Highest, c.highest);
    EXPECT_EQ(t->Hidden, c.hidden);
    std::vector<std::string> actions;
    for (const auto& a : t->Actions) actions.push_back(a.Command + "|" + a.Args);
    // Compares the whole list, so a missing, extra or reordered action fails.
    EXPECT_EQ(actions, c.actions);
  }
}

}  // namespace
}  // namespace veq::elevtrap
