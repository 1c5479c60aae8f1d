// The judge over the shapes a start-up file takes: clean, a mod's or another loader, foreign code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientfix/clientfix.h"

namespace veq::clientfix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Single backslashes, as in a path on disk; the loader text below doubles them, since there they
// stand inside a JavaScript string.
const std::string kMod = R"(C:\Users\alex\AppData\Roaming\BetterDiscord\data\betterdiscord.asar)";
const std::string kStock(kStockLine);

struct KindCase {
  std::string name, data, kind;
};

// Each row goes through JudgeFor with kMod as the one known mod file, so a row's kind can hinge on
// the mod list as well as on the shape.
TEST(Judge, Kinds) {
  // unquote() turns each doubled backslash into one, and the result then equals kMod.
  const std::string modReq = R"(require("C:\\Users\\alex\\AppData\\Roaming\\BetterDiscord\\data\\betterdiscord.asar");)";
  // Many rows sit just either side of a boundary. A stock line cut off at "./core" is "empty", but
  // "./cor" followed by "; x()" is no longer a prefix of it and is injected; "/opt/hook.js" is a
  // loader, while "//host/x.js" is injected.
  const KindCase cases[] = {
      {"no bytes", "", "empty"},
      {"white space", " \r\n\t ", "empty"},
      {"only a byte-order mark", "\xEF\xBB\xBF", "empty"},
      {"stock", kStock, "stock"},
      {"BOM and CRLF", "\xEF\xBB\xBF" + kStock + "\r\n", "stock"},
      {"no semicolon", "module.exports = require('./core.asar')", "stock"},
      {"no spaces", "module.exports=require('./core.asar');", "stock"},
      {"double quotes", "module.exports = require(\"./core.asar\");", "stock"},
      // The quoted run ends only at its own quote, so mixed quotes never split.
      {"mixed quotes", "module.exports = require(\"./core.asar');", "injected"},
      {"line comment after", kStock + " // the client", "stock"},
      {"block comment before", "/* core */ " + kStock, "stock"},
      {"only a comment", "// nothing", "injected"},
      {"cut-off prefix", "module.exports = require('./core", "empty"},
      {"cut-off prefix then more", "module.exports = require('./cor; x()", "injected"},
      {"two stock lines", kStock + "\n" + kStock, "injected"},
      {"mod loader", modReq + "\n" + kStock, "mod"},
      {"mod in slashes, upper case", R"(require('C:/USERS/alex/AppData/Roaming/BetterDiscord/data/betterdiscord.asar');)" + kStock, "mod"},
      {"mod path with ..", R"(require('C:/Users/alex/AppData/Roaming/x/../BetterDiscord/data/betterdiscord.asar');)" + kStock, "loader"},
      {"other absolute file", "require('C:/tools/hook.js');" + kStock, "loader"},
      // The mod's file vouches for no other: a file loaded beside it makes the whole a loader.
      {"mod, then another file", modReq + "require('C:/tools/hook.js');" + kStock, "loader"},
      {"another file, then the mod", "require('C:/tools/hook.js');" + modReq + kStock, "loader"},
      {"unix absolute file", "require('/opt/hook.js');" + kStock, "loader"},
      {"relative ./", "require('./x.js');" + kStock, "injected"},
      {"relative bare", "require('x.js');" + kStock, "injected"},
      {"network //", "require('//host/x.js');" + kStock, "injected"},
      {"require after stock", kStock + "require('C:/tools/hook.js');", "injected"},
      {"bad escape", R"(require('C:\Users\x.js');)" + kStock, "injected"},
      {"bad escape in an absolute path", R"(require('/opt/\q.js');)" + kStock, "injected"},
      {"var", "var x = 1;" + kStock, "injected"},
      {"backtick", "`x`;" + kStock, "injected"},
      {"brace", "{}" + kStock, "injected"},
      {"invalid UTF-8", "require('C:/\xff.js');" + kStock, "injected"},
      {"unclosed block comment", "/* " + kStock, "injected"},
      {"line feed inside quotes", "require('C:/a\n.js');" + kStock, "injected"},
  };
  const std::vector<std::string> mods{kMod};
  for (const auto& c : cases) EXPECT_EQ(JudgeFor(c.data, mods).Kind, c.kind) << c.name;
}

TEST(Judge, LoadsAndModName) {
  const std::string twice = R"(require("C:\\Users\\alex\\AppData\\Roaming\\BetterDiscord\\data\\betterdiscord.asar");)";
  // Loads keeps one entry for each require, in file order and with repeats, so the two equal
  // statements give kMod twice.
  auto j = JudgeFor(twice + twice + kStock, {kMod});
  EXPECT_EQ(j, (Judgement{"mod", "BetterDiscord", {kMod, kMod}, {}}));
  // A parent-folder step never names the mod, even where the mod file's own path has one.
  EXPECT_EQ(JudgeFor("require('C:/a/../bd.asar');" + kStock, {R"(C:\a\..\bd.asar)"}).Kind, "loader");
  // Without the person's mod files the same file is only a loader.
  EXPECT_EQ(Judge(twice + kStock), (Judgement{"loader", "", {kMod}, {}}));
}

TEST(Judge, Links) {
  struct Case {
    std::string name, data;
    std::vector<std::string> links;
  };
  // The expected lists fix three rules: order of first appearance, at most five entries, and the
  // spelling kept as found although discordOwn() compares in lower case. The seven hosts stop at
  // h5.
  const Case cases[] = {
      {"duplicates once", "fetch('https://evil.example/a');fetch('https://evil.example/a')", {"https://evil.example/a"}},
      {"seven give five",
       "a('http://h1.ex');a('http://h2.ex');a('http://h3.ex');a('http://h4.ex');a('http://h5.ex');a('http://h6.ex');a('ws://h7.ex')",
       {"http://h1.ex", "http://h2.ex", "http://h3.ex", "http://h4.ex", "http://h5.ex"}},
      {"own domains left out",
       "a('https://discord.com/api');a('https://cdn.discordapp.com:443/x');a('wss://gateway.discord.gg');a('http://DISCORD.COM')",
       {}},
      {"webhooks are foreign", "a('https://discord.com/api/webhooks/1/x')", {"https://discord.com/api/webhooks/1/x"}},
      {"look-alike hosts", "a('https://discord.com.evil.ex/');a('https://discordx.com')",
       {"https://discord.com.evil.ex/", "https://discordx.com"}},
      {"scheme case kept", "x = 'HTTPS://Evil.Example/K)'", {"HTTPS://Evil.Example/K"}},
  };
  for (const auto& c : cases) {
    // A call such as fetch(...) matches neither statement pattern, so ending with the stock line
    // doesn't save the file from "injected". In the HTTPS row the '=' outside a module statement
    // already fails the splitter.
    auto j = Judge(c.data + ";" + kStock);
    EXPECT_EQ(j.Kind, "injected") << c.name;
    EXPECT_EQ(j.Links, c.links) << c.name;
  }
  // "Injected" doesn't imply links: here the shape alone decides, as the stock line appears twice,
  // and ./core.asar has no scheme to match.
  EXPECT_THAT(Judge(kStock + "\n" + kStock).Links, IsEmpty());
}

TEST(Judge, SumIsLowerHex) {
  // The well-known SHA-256 test value for "abc". Evidence folder names take their digits from this
  // text, so the case matters.
  EXPECT_EQ(Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace veq::clientfix
