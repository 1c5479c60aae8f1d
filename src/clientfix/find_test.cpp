// Finding start-up files over a made-up folder tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "clientfix/clientfix.h"

namespace veq::clientfix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A folder tree by full path: "d" folder, "f" plain file, "l" link, "p" pipe.
struct Tree {
  std::map<std::string, std::string> nodes;
  // The returned function keeps a pointer to this tree, so the tree must outlive it; nodes changed
  // later show up in later listings.
  ReadDir lister() const {
    return [this](std::string_view folder) -> Result<std::vector<Entry>> {
      auto it = nodes.find(std::string(folder));
      // Listing a link, a file or an unknown path fails, and Find must treat that as an empty
      // folder.
      if (it == nodes.end() || it->second != "d") return Fail("not a folder");
      std::vector<Entry> out;
      const std::string pre = std::string(folder) + "\\";
      for (const auto& [p, kind] : nodes) {
        // Keeps direct children only: for folder "C:\a", the path "C:\a\b" passes and "C:\a\b\c"
        // is dropped because of its further backslash.
        if (!p.starts_with(pre) || p.find('\\', pre.size()) != std::string::npos) continue;
        // A node of kind "p" sets none of the three flags, which is how a pipe or device looks to
        // Find.
        out.push_back({p.substr(pre.size()), kind == "d", kind == "l", kind == "f"});
      }
      return out;
    };
  }
  // The search starts at index 3 to step over the backslash in "C:\", so the first folder added is
  // "C:\Users". A parent that already has a kind keeps it, since emplace doesn't overwrite; the
  // path itself is overwritten.
  void add(const std::string& path, const std::string& kind) {
    // Every folder above it too.
    for (std::size_t i = path.find('\\', 3); i != std::string::npos; i = path.find('\\', i + 1))
      nodes.emplace(path.substr(0, i), "d");
    nodes[path] = kind;
  }
};

const std::string kLocal = R"(C:\Users\alex\AppData\Local)";

UserInfo alex() {
  UserInfo u;
  u.Profile = R"(C:\Users\alex)";
  u.LocalAppData = kLocal;
  // The trailing backslash makes the expected mod path a check that ModFiles doesn't double it.
  u.RoamingAppData = R"(C:\Users\alex\AppData\Roaming\)";
  return u;
}

// Cuts the common folder and its separator from both paths, so each path must lie below kLocal.
std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Client + "|" + f.Path.substr(kLocal.size() + 1) + "|" + f.Modules.substr(kLocal.size() + 1));
  return out;
}

// The expected order is exact. Clients come by name, so "Discord Development" precedes "Discord
// PTB" (D before P), and within a client the tree's own byte order puts "App-1.0.8" before
// "app-1.0.9".
TEST(Find, FixtureTree) {
  Tree t;
  t.add(kLocal + R"(\Discord\app-1.0.9\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "f");
  // Found through the outer folder. The listing says INDEX.JS, yet the reported path ends in
  // index.js, because Find appends its own spelling.
  t.add(kLocal + R"(\Discord\App-1.0.8\modules\discord_desktop_core-2\INDEX.JS)", "f");  // no inner folder
  // Inner folder without the file while the core folder holds one: nothing.
  t.add(kLocal + R"(\Discord\app-1.0.8\modules\discord_desktop_core-1\discord_desktop_core\x.js)", "f");
  t.add(kLocal + R"(\Discord\app-1.0.8\modules\discord_desktop_core-1\index.js)", "f");
  t.add(kLocal + R"(\Discord\1.0.7\modules\discord_desktop_core-1\index.js)", "f");  // no app-
  t.add(kLocal + R"(\DiscordPTB\app-2\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "f");
  // These three have the right path but the wrong kind at its end (link, folder, pipe), so Discord
  // Canary is missing from the result.
  t.add(kLocal + R"(\DiscordCanary\app-3\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "l");
  t.add(kLocal + R"(\DiscordCanary\app-4\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "d");
  t.add(kLocal + R"(\DiscordCanary\app-5\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "p");
  t.add(kLocal + R"(\DiscordDevelopment\app-6\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "f");
  t.add(kLocal + R"(\DiscordDevelopment\app-7)", "l");  // a linked version folder is not searched
  t.add(kLocal + R"(\DiscordDevelopment\app-8\modules\discord_desktop_core-1\discord_desktop_core\index.js)", "f");
  // add made app-8 a folder, so it is turned into a link afterwards; its children stay in the map
  // and would be found if Find went through the link.
  t.nodes[kLocal + R"(\DiscordDevelopment\app-8)"] = "l";
  auto files = Find("windows", t.lister(), alex());
  EXPECT_THAT(paths(files),
              ElementsAre(R"(Discord|Discord\App-1.0.8\modules\discord_desktop_core-2\index.js|Discord\App-1.0.8\modules)",
                          R"(Discord|Discord\app-1.0.9\modules\discord_desktop_core-1\discord_desktop_core\index.js|Discord\app-1.0.9\modules)",
                          R"(Discord Development|DiscordDevelopment\app-6\modules\discord_desktop_core-1\discord_desktop_core\index.js|DiscordDevelopment\app-6\modules)",
                          R"(Discord PTB|DiscordPTB\app-2\modules\discord_desktop_core-1\discord_desktop_core\index.js|DiscordPTB\app-2\modules)"));
  for (const auto& f : files)
    EXPECT_THAT(f.Mods, ElementsAre(R"(C:\Users\alex\AppData\Roaming\BetterDiscord\data\betterdiscord.asar)"));
}

TEST(Find, PeopleAndSystems) {
  UserInfo u = alex();
  // The tree still holds a matching file, so the empty result comes from the missing LocalAppData
  // alone.
  u.LocalAppData.clear();
  Tree t;
  t.add(kLocal + R"(\Discord\app-1\modules\discord_desktop_core-1\index.js)", "f");
  EXPECT_THAT(Find("windows", t.lister(), u), IsEmpty());
  // With the roaming folder unknown, the same mod path must come out of the profile.
  u.RoamingAppData.clear();
  EXPECT_THAT(ModFiles("windows", u), ElementsAre(R"(C:\Users\alex\AppData\Roaming\BetterDiscord\data\betterdiscord.asar)"));
  u.Profile.clear();
  EXPECT_THAT(ModFiles("windows", u), IsEmpty());
  // On Linux the roots depend on the profile only, which was cleared above.
  EXPECT_TRUE(Roots("linux", u).empty());

  UserInfo h;
  // The trailing slash must not be doubled, neither by the join in Roots nor by ModFiles.
  h.Profile = "/home/alex/";
  EXPECT_EQ(Roots("linux", h).at("Discord PTB"), "/home/alex/.config/discordptb");
  EXPECT_EQ(Roots("darwin", h).at("Discord"), "/home/alex/Library/Application Support/discord");
  EXPECT_THAT(ModFiles("darwin", h), ElementsAre("/home/alex/Library/Application Support/BetterDiscord/data/betterdiscord.asar"));
  EXPECT_THAT(ModFiles("linux", h), ElementsAre("/home/alex/.config/BetterDiscord/data/betterdiscord.asar"));
}

}  // namespace
}  // namespace veq::clientfix
