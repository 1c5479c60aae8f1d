// A small bait catalog for browser tests: a fake profile inside the person's real Chrome, a whole
// fake Brave folder and a Telegram decoy, with the person they are laid out for.
#pragma once

#include <string>
#include <vector>

#include "baits/catalog.h"
#include "config/config.h"

namespace veq::engine::testing {

inline config::UserInfo Person() {
  config::UserInfo u;
  u.Name = "alex";
  u.Profile = R"(C:\Users\alex)";
  u.LocalAppData = R"(C:\Users\alex\AppData\Local)";
  u.RoamingAppData = R"(C:\Users\alex\AppData\Roaming)";
  // The catalog below and kFakeProfile spell this folder name out by hand instead of reading it
  // from here, so all three have to change together.
  u.Embedded["chrome-profile"] = "Profile 23";
  return u;
}

// For Person() these equal what the catalog's callbacks build: LocalAppData plus
// \Google\Chrome\User Data gives kChromeData, and the Chrome files lie under kFakeProfile.
inline const std::string kChromeData = R"(C:\Users\alex\AppData\Local\Google\Chrome\User Data)";
inline const std::string kFakeProfile = kChromeData + R"(\Profile 23)";
inline const std::string kBraveData = R"(C:\Users\alex\AppData\Local\BraveSoftware\Brave-Browser\User Data)";
inline const std::string kTelegramHome = R"(C:\Users\alex\AppData\Roaming\Telegram Desktop)";
inline const std::string kChromeExe = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";

// Two shapes of bait: Chrome sets Inside and Files, while Brave and Telegram set only Root. The
// paths are callbacks, so a different UserInfo moves the folders with it.
inline std::vector<baits::Spec> BrowserCatalog() {
  std::vector<baits::Spec> c;
  baits::Spec chrome;
  chrome.ID = "chrome-profile";
  chrome.Category = "Browsers";
  chrome.Kind = "decoy";
  chrome.OwnerExes = {"chrome.exe"};
  chrome.Signer = "Google";
  chrome.Inside = [](const config::UserInfo& u) { return u.LocalAppData + R"(\Google\Chrome\User Data)"; };
  chrome.Files = [](const config::UserInfo& u) {
    // The trailing backslash lets the file names be appended directly: for Person() the first path
    // becomes kFakeProfile plus \Login Data.
    std::string p = u.LocalAppData + R"(\Google\Chrome\User Data\Profile 23\)";
    std::vector<baits::FileSpec> files(2);
    files[0].Path = p + "Login Data";
    // Set for this file alone; Preferences keeps FileSpec's default.
    files[0].Audit = true;
    files[1].Path = p + "Preferences";
    return files;
  };
  c.push_back(chrome);

  baits::Spec brave;
  brave.ID = "brave";
  brave.Category = "Browsers";
  brave.Kind = "decoy";
  brave.OwnerExes = {"brave.exe"};
  brave.Signer = "Brave Software";
  brave.Root = [](const config::UserInfo& u) {
    return u.LocalAppData + R"(\BraveSoftware\Brave-Browser\User Data)";
  };
  c.push_back(brave);

  baits::Spec telegram;
  telegram.ID = "telegram";
  telegram.Category = "Apps";
  telegram.Kind = "decoy";
  telegram.OwnerExes = {"telegram.exe"};
  telegram.Signer = "Telegram";
  telegram.Root = [](const config::UserInfo& u) { return u.RoamingAppData + R"(\Telegram Desktop)"; };
  c.push_back(telegram);
  return c;
}

}  // namespace veq::engine::testing
