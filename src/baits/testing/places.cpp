/*
 * Supplies the fixed person and the file helpers that the bait tests share. The folder, file and
 * link helpers take Windows paths through the platform layer, while Golden reads straight from the
 * source tree on the host.
 */
#include "baits/testing/places.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace veq::baits::testing {

config::UserInfo Ann(std::string variant, std::string decoyBrowser) {
  config::UserInfo u;
  u.SID = "S-1-5-21-1000-2000-3000-1001";
  u.Name = "PC\\ann";
  u.Profile = "C:\\Users\\ann";
  u.Desktop = "C:\\Users\\ann\\Desktop";
  u.Documents = "C:\\Users\\ann\\Documents";
  u.Downloads = "C:\\Users\\ann\\Downloads";
  u.LocalAppData = "C:\\Users\\ann\\AppData\\Local";
  u.RoamingAppData = "C:\\Users\\ann\\AppData\\Roaming";
  u.Variant = std::move(variant);
  u.DecoyBrowser = std::move(decoyBrowser);
  return u;
}

void MakeDir(std::string_view winPath) {
  auto s = platform::MkdirAll(winPath);
  // ASSERT leaves only this helper: the test is marked failed, but its caller, Touch included,
  // runs on.
  ASSERT_TRUE(s) << winPath << ": " << s.error().message();
}

void Touch(std::string_view winPath, std::string_view content) {
  // Everything before the last backslash is the folder: C:\elsewhere\cookies makes C:\elsewhere.
  std::string dir(winPath.substr(0, winPath.rfind('\\')));
  MakeDir(dir);
  auto s = platform::WriteFile(winPath, content);
  ASSERT_TRUE(s) << winPath << ": " << s.error().message();
}

void Link(std::string_view target, std::string_view link) {
  auto s = platform::CreateSymlink(target, link);
  ASSERT_TRUE(s) << link << ": " << s.error().message();
}

std::string Golden(std::string_view name) {
  // Binary mode keeps the line ends as they are. A file that can't be opened gives an empty
  // string.
  std::ifstream in(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veq::baits::testing
