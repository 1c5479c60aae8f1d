/*
 * Checks the places of the whole catalog against golden files, and the single helpers against
 * small tables of cases. Render turns each entry's functions into text lines and ExpectLines
 * compares them with the stored ones, so a changed path shows up as one differing line. Other
 * tests run the generators and check that files which refer to each other agree. The paths depend
 * on the machine values, which the first test confirms before it compares anything.
 */
#include "baits/locations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "baits/catalog.h"
#include "baits/persona.h"
#include "baits/testing/places.h"
#include "base/strings.h"
#include "base/timex.h"
#include "platform/testing/machine_root.h"
#include "sysenv/sysenv.h"

namespace veq::baits {
namespace {

using testing::Ann;
using testing::Golden;

class Locations : public veq::testing::MachineRootFixture {};

// Every entry's places for the person, one line each, in the shape of the golden files.
std::string Render(const UserInfo& u) {
  // The order of the lines is part of the golden format: ID, root, markers, files, inside, host. A
  // file that is audited, is text and has a pool appears as "file AT", its path and "pool=seed".
  // An empty function adds no line.
  std::string out;
  for (const Spec& s : Catalog()) {
    out += s.ID + "\n";
    if (s.Root) out += "  root " + s.Root(u) + "\n";
    if (s.Markers)
      for (const auto& m : s.Markers(u)) out += "  marker " + m + "\n";
    if (s.Files) {
      for (const auto& f : s.Files(u)) {
        out += fmt::format("  file {}{} {}", f.Audit ? 'A' : '-', f.Text ? 'T' : '-', f.Path);
        if (f.Alt) out += " pool=" + f.Alt->What;
        out += "\n";
      }
    }
    if (s.Inside) out += "  inside " + s.Inside(u) + "\n";
    if (s.Host)
      for (const auto& h : s.Host(u)) out += "  host " + h + "\n";
  }
  return out;
}

void ExpectLines(const std::string& got, const std::string& want) {
  auto g = str::Split(got, "\n");
  auto w = str::Split(want, "\n");
  // Runs to the end of the longer text, so missing and surplus lines are both reported. EXPECT_EQ
  // lets the loop go on after a difference.
  for (std::size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
    std::string gl = i < g.size() ? g[i] : "<none>";
    std::string wl = i < w.size() ? w[i] : "<none>";
    EXPECT_EQ(gl, wl) << "line " << i + 1;
  }
}

TEST_F(Locations, EveryEntryMatchesTheGoldenTable) {
  const auto v = sysenv::Defaults(sysenv::Machine());
  // The golden files contain these folders, so with other values nearly every difference below
  // would be misleading.
  ASSERT_EQ(v.ProgramFiles, "C:\\Program Files");
  ASSERT_EQ(v.ProgramFilesX86, "C:\\Program Files (x86)");
  struct Case {
    const char* name;
    UserInfo person;
    const char* golden;
  } cases[] = {
      {"no variant, no decoy browser", Ann(), "locations_plain.txt"},
      {"fixed variant, yandex hosts the wallet", Ann(std::string(testing::kVariant), "yandex"), "locations_variant.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = Golden(c.golden);
    // Stops at an unreadable or empty golden file instead of reporting each rendered line as a
    // difference.
    ASSERT_FALSE(want.empty());
    ExpectLines(Render(c.person), want);
    // The same record always gives the same places.
    EXPECT_EQ(Render(c.person), Render(c.person));
  }
}

TEST_F(Locations, EveryFileHasAGenerator) {
  Gen g = NewGen();
  for (const Spec& s : Catalog()) {
    if (!s.Files) continue;
    for (const auto& f : s.Files(Ann())) {
      SCOPED_TRACE(f.Path);
      ASSERT_TRUE(static_cast<bool>(f.Gen));
      std::string name = f.Path.substr(f.Path.rfind('\\') + 1);
      if (name == "LOCK") {
        EXPECT_EQ(f.Gen(g), "");
      } else if (name == "CURRENT") {
        // The text is spelled out instead of using kLevelDBCurrent, so a changed constant is
        // noticed here.
        EXPECT_EQ(f.Gen(g), std::string("MANIFEST-000001\n"));
      } else {
        EXPECT_FALSE(f.Gen(g).empty());
      }
    }
  }
}

TEST_F(Locations, FirefoxProfileListNamesTheFolderOfItsFiles) {
  // Covers both ways to the folder name: the fixed fallback without a Variant and the derived
  // characters with one.
  for (const UserInfo& u : {Ann(), Ann(std::string(testing::kVariant))}) {
    auto files = ByID("firefox").spec.Files(u);
    // The count must hold before files[1] is read. That entry is logins.json, and the last folder
    // in its path is the profile folder which profiles.ini has to name.
    ASSERT_EQ(files.size(), 4u);
    std::string folder = files[1].Path.substr(0, files[1].Path.rfind('\\'));
    folder = folder.substr(folder.rfind('\\') + 1);
    EXPECT_EQ(files[0].Gen(Gen{}), "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=Profiles/" + folder +
                                       "\r\nDefault=1\r\n\r\n[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n");
  }
}

TEST_F(Locations, FirefoxTimesFileIsFromTheLast400Days) {
  auto files = ByID("firefox-profile").spec.Files(Ann());
  // Relies on times.json being the last file of the entry; the loop below reads it through
  // files.back().
  ASSERT_EQ(files.back().Path.substr(files.back().Path.rfind('\\') + 1), "times.json");
  // Read before the loop, so a later draw can look slightly younger than it is. The lower limit of
  // 59,000 ms leaves one second for that.
  const std::int64_t now = Now().UnixMilli();
  for (int i = 0; i < 20; ++i) {
    std::string text = files.back().Gen(Gen{});
    auto j = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, bad JSON gives a discarded value, which the next line reports as
    // not being an object.
    ASSERT_TRUE(j.is_object()) << text;
    // Building the text again from the parsed number shows that there are no extra fields or
    // spaces.
    EXPECT_EQ(text, fmt::format("{{\"created\":{},\"firstUse\":null}}", j["created"].get<std::int64_t>()));
    std::int64_t age = now - j["created"].get<std::int64_t>();
    EXPECT_GE(age, 60'000 - 1000) << text;
    EXPECT_LE(age, 400LL * 24 * 3600 * 1000 + 60'000) << text;
  }
}

TEST_F(Locations, WalletExtensionFollowsTheDecoyBrowser) {
  struct Case {
    const char* decoy;
    const char* userData;
  } cases[] = {
      {"", "C:\\Users\\ann\\AppData\\Local\\Vivaldi\\User Data"},
      {"opera", "C:\\Users\\ann\\AppData\\Local\\Vivaldi\\User Data"},
      {"vivaldi", "C:\\Users\\ann\\AppData\\Local\\Vivaldi\\User Data"},
      {"brave", "C:\\Users\\ann\\AppData\\Local\\BraveSoftware\\Brave-Browser\\User Data"},
      {"yandex", "C:\\Users\\ann\\AppData\\Local\\Yandex\\YandexBrowser\\User Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoy);
    EXPECT_EQ(BrowserUserData(c.decoy, Ann()), c.userData);
    // Without a Variant the log has its fixed name, so the whole path can be compared. An empty or
    // unlisted decoy such as opera must lead to Vivaldi's folder.
    auto files = ByID("metamask").spec.Files(Ann("", c.decoy));
    EXPECT_EQ(files.front().Path, std::string(c.userData) +
                                      "\\Default\\Local Extension Settings\\nkbihfbeogaeaoehlefnkodbefgpgknn\\000003.log");
  }
}

TEST_F(Locations, AdminOnlyMeansProgramFiles) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"C:\\Program Files\\Electrum\\electrum.exe", true},
      {"c:\\program files (x86)\\Electrum\\electrum-4.5.exe", true},
      {"C:\\Users\\ann\\AppData\\Local\\Programs\\atomic\\Atomic Wallet.exe", false},
      {"C:\\Program Files", false},
      {"C:\\Program Files Evil\\x.exe", false},
  };
  // The last two cases guard the edges: the folder itself is not under itself, and a longer name
  // with the same beginning is a different folder.
  for (const auto& c : cases) EXPECT_EQ(adminOnly(c.path), c.want) << c.path;
}

TEST_F(Locations, DirOwner) {
  AddPerson("bob", 1001);
  auto profiles = sysenv::Profiles();
  // The first profile is read through begin(), so the list must be present and not empty.
  ASSERT_TRUE(profiles && !profiles->empty());
  auto [bobSid, bobProfile] = *profiles->begin();

  UserInfo ann = Ann();
  // Anna's profile begins with Ann's, and Ann stands first in the list. A plain prefix comparison
  // would therefore give Anna's folder to Ann.
  UserInfo anna = Ann();
  anna.SID = "S-1-5-21-1000-2000-3000-1002";
  anna.Profile = "C:\\Users\\Anna";
  const std::vector<UserInfo> people = {ann, anna};
  struct Case {
    const char* name;
    std::string folder, sid;
    std::string wantSid, wantProfile;
  } cases[] = {
      {"SID match wins over the folder", "C:\\Users\\Anna\\x", "s-1-5-21-1000-2000-3000-1001", ann.SID, ann.Profile},
      {"folder in a profile", "C:\\Users\\Anna\\x", "", anna.SID, anna.Profile},
      {"profile does not hold a longer name", "C:\\Users\\annie\\x", "", "", ""},
      {"profile does not hold itself", "C:\\Users\\ann", "", "", ""},
      {"unknown SID with its machine profile", "C:\\elsewhere", bobSid, bobSid, bobProfile},
      {"unknown SID without a profile", "C:\\elsewhere", "S-1-5-21-9-9-9-9", "S-1-5-21-9-9-9-9", ""},
      {"machine profile holds the folder", bobProfile + "\\Documents\\x", "", bobSid, bobProfile},
      {"nobody's folder", "C:\\elsewhere", "", "", ""},
  };
  // The first case writes the SID with a small s to show that letter case does not matter, and
  // gives a folder of Anna's that must lose to Ann's SID.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfo got = DirOwner(c.folder, c.sid, people);
    EXPECT_EQ(got.SID, c.wantSid);
    EXPECT_EQ(got.Profile, c.wantProfile);
  }
}

}  // namespace
}  // namespace veq::baits
