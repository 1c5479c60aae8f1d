// Where each catalog entry's files go for the protected person, and where the real application
// it imitates keeps its data and programs. Nothing here is stored: the same person record always
// gives the same paths, so callers compute them again whenever they need them.
//   for (const auto& f : entry.Files(person)) plant(f.Path, f.Gen(gen));
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"

namespace veq::baits {

// The machine's Program Files and Program Files (x86) folders, from the machine values.
std::string pf();
std::string pf86();
// Whether the path lies in a Program Files folder, which only administrators can write.
bool adminOnly(std::string_view path);

// The User Data folder of a decoy browser ("brave", "yandex"; Vivaldi's for any other value).
std::string BrowserUserData(std::string_view decoyBrowser, const UserInfo& u);
// The five files of a fake Chromium profile under a User Data folder; an empty login file name
// means "Login Data".
std::vector<FileSpec> chromiumFiles(std::string_view userData, std::string_view loginFile);
// The path join of the locations: one backslash between parts, cleaned, empty parts dropped.
std::string j(std::initializer_list<std::string_view> parts);

// The person to whom a folder belongs: the one with the SID, else the one whose profile holds the
// folder, else the account of the SID with its machine profile folder, else the account of the
// machine profile that holds the folder; an empty record when none is found.
UserInfo DirOwner(std::string_view folder, std::string_view sid, const std::vector<UserInfo>& people);

// The fixed contents of LevelDB folders and of the fake Firefox profiles.
inline constexpr std::string_view kLevelDBCurrent = "MANIFEST-000001\n";
// The Firefox profile list naming one profile folder.
std::string firefoxProfilesIni(std::string_view folder);
// A Firefox "times.json" with a creation time drawn from the last 400 days.
std::string firefoxTimes();

}  // namespace veq::baits
