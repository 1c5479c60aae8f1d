// Test support for the bait places: a fixed person, files and folders made in the test machine,
// and the golden files beside the tests.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace veq::baits::testing {

// Ann, with her folders under C:\Users\ann, the given naming seed and decoy browser.
config::UserInfo Ann(std::string variant = "", std::string decoyBrowser = "");
// The fixed naming seed of the golden tables.
inline constexpr std::string_view kVariant = "3f9a0c5e7b21d846";

// Makes the folder with its parents; fails the test on error.
void MakeDir(std::string_view winPath);
// Writes the file, making its folders; fails the test on error.
void Touch(std::string_view winPath, std::string_view content = "x");
// A symbolic link at `link` to `target` (Windows paths); fails the test on error.
void Link(std::string_view target, std::string_view link);
// The content of a file in src/baits/testdata.
std::string Golden(std::string_view name);

}  // namespace veq::baits::testing
