/*
 * Turns a catalog entry's ID into the functions that say where its files go and which folders and
 * programs belong to it. placeEntries hands each ID to For, which tries the kind functions until
 * one accepts it, and moves the result into the Spec. No path is built then, but only when a
 * function is called with a person's record. Names that vary come from the helpers in names.cpp,
 * which derive them from that record. DirOwner goes the other way and finds the person behind a
 * folder or SID.
 */
#include "baits/locations.h"

#include <fmt/format.h>

#include "baits/content.h"
#include "baits/internal.h"
#include "baits/names.h"
#include "baits/sqlite.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "config/config.h"
#include "paths/paths.h"
#include "sysenv/sysenv.h"

namespace veq::baits {
namespace {

using Generator = std::function<std::string(const Gen&)>;

// Audit and text are two bare flags side by side, so their order matters at each call. A null alt
// marks a name without alternatives: Settle then reports a taken path as stuck instead of choosing
// another name.
FileSpec File(std::string path, bool audit, bool text, Generator gen, const Alt* alt = nullptr) {
  return FileSpec{std::move(path), audit, text, std::move(gen), alt};
}

Generator Fixed(std::string_view content) {
  // The content is copied because the view may point at a temporary, such as the string
  // firefoxProfilesIni returns, and the generator runs later.
  return [c = std::string(content)](const Gen&) { return c; };
}

const std::string& Lad(const UserInfo& u) { return u.LocalAppData; }
const std::string& Rad(const UserInfo& u) { return u.RoamingAppData; }

// A file named from a pool, in a folder.
FileSpec Pooled(std::string_view folder, std::string_view sub, std::string_view key, bool text, Generator gen,
                const UserInfo& u) {
  // The key must name a pool in names.cpp, because alt is dereferenced on the next line. The pool
  // travels on in the FileSpec, so that Settle can pick another name from it.
  const Alt* alt = NamePool(key);
  std::string name = vary(key, alt->Pool, u);
  return File(j({folder, sub, name}), true, text, std::move(gen), alt);
}

// "0000" + two varied digits + the extension, or the fixed name when the install has no Variant.
std::string LevelDBName(std::string_view key, std::string_view fixed, std::string_view ext, const UserInfo& u) {
  if (u.Variant.empty()) return std::string(fixed);
  // The result keeps the six digits of the fixed names: digits 47 and .log give 000047.log.
  return fmt::format("0000{}{}", varyChars(key, "", 2, "0123456789", u), ext);
}

// Spec functions of one entry.
struct Places {
  // An empty function means that the entry has no such place, so it must be tested before the
  // call. Inside is set for profiles put into a real browser, and names.cpp chooses its checks by
  // it.
  std::function<std::string(const UserInfo&)> Root;
  std::function<std::vector<std::string>(const UserInfo&)> Markers;
  std::function<std::vector<FileSpec>(const UserInfo&)> Files;
  std::function<std::string(const UserInfo&)> Inside;
  std::function<std::vector<std::string>(const UserInfo&)> Host;
};

// The places of a Chromium decoy browser under the local application data.
Places ChromiumDecoy(std::string root, std::string markerRel, std::vector<std::function<std::string()>> markerBases,
                     std::string userDataRel, std::string loginFile) {
  Places p;
  p.Root = [root](const UserInfo& u) { return j({Lad(u), root}); };
  p.Markers = [markerRel, markerBases](const UserInfo& u) {
    // The path under the local application data is given in each case, and markerBases adds one
    // path per machine folder. Brave gets three markers, Yandex with its empty list gets one.
    std::vector<std::string> out{j({Lad(u), markerRel})};
    for (const auto& base : markerBases) out.push_back(j({base(), markerRel}));
    return out;
  };
  p.Files = [userDataRel, loginFile](const UserInfo& u) { return chromiumFiles(j({Lad(u), userDataRel}), loginFile); };
  return p;
}

// An extra Chromium profile inside a real browser's User Data folder.
Places ChromiumExtra(std::string id, std::string userDataRel, std::string appRel, std::string exe,
                     std::vector<std::function<std::string(const UserInfo&)>> appBases) {
  Places p;
  // Inside must be set before Files, which captures a copy of it; an empty copy would throw when
  // called. The copy also keeps Files working after placeEntries has moved the members apart.
  p.Inside = [userDataRel](const UserInfo& u) { return j({Lad(u), userDataRel}); };
  p.Host = [appRel, exe, appBases](const UserInfo& u) {
    std::vector<std::string> out;
    for (const auto& base : appBases) out.push_back(j({base(u), appRel, exe}));
    return out;
  };
  p.Files = [id, inside = p.Inside](const UserInfo& u) {
    // The id must be the entry's own ID: Crowded and Adopted work out the folder again from e.ID
    // and have to arrive at the same name.
    std::string dir = j({inside(u), ProfileFolder(id, u)});
    // The first file has to lie directly in the profile folder, because TakenOver takes the parent
    // of the first path as that folder. With Cookies first it would look into Network.
    return std::vector<FileSpec>{
        File(j({dir, "Login Data"}), true, false, genLoginData),
        File(j({dir, "Network", "Cookies"}), true, false, genCookies),
        File(j({dir, "Web Data"}), true, false, genWebData),
        File(j({dir, "Preferences"}), false, false, genPreferences),
    };
  };
  return p;
}

// The unused record gives these functions the signature that appBases needs, so machine folders
// and the person's own folder can stand in one list.
std::string PF(const UserInfo&) { return pf(); }
std::string PF86(const UserInfo&) { return pf86(); }
std::string LAD(const UserInfo& u) { return u.LocalAppData; }

// Baits among the user's own documents.
bool documentPlaces(std::string_view id, Places& p) {
  if (id == "home-passwords" || id == "documents-passwords" || id == "desktop-passwords") {
    // The part before the hyphen is the place: desktop-passwords gives desktop, which
    // passwordsName turns into the pool key passwords-desktop. It is copied into a string because
    // the lambda is kept after this call.
    std::string place(id.substr(0, id.find('-')));
    p.Files = [place](const UserInfo& u) {
      const std::string& folder = place == "home" ? u.Profile : place == "documents" ? u.Documents : u.Desktop;
      PoolName n = passwordsName(place, u);
      return std::vector<FileSpec>{File(j({folder, n.Name}), true, true, genPasswordsTxt, n.Alt)};
    };
  } else if (id == "seed-phrase") {
    p.Files = [](const UserInfo& u) { return std::vector<FileSpec>{Pooled(u.Documents, "", "seed", true, genSeedTxt, u)}; };
  } else if (id == "backup-codes") {
    p.Files = [](const UserInfo& u) {
      return std::vector<FileSpec>{Pooled(u.Documents, "", "codes", true, genBackupCodes, u)};
    };
  } else if (id == "keepass") {
    p.Files = [](const UserInfo& u) { return std::vector<FileSpec>{Pooled(u.Documents, "", "kdbx", false, genKdbx, u)}; };
  } else if (id == "ssh-backup") {
    p.Files = [](const UserInfo& u) { return std::vector<FileSpec>{Pooled(u.Profile, ".ssh", "ssh", false, genSSHKey, u)}; };
  } else {
    return false;
  }
  return true;
}

// Fake browsers, and fake profiles inside real ones.
bool browserPlaces(std::string_view id, Places& p) {
  if (id == "brave") {
    p = ChromiumDecoy("BraveSoftware\\Brave-Browser", "BraveSoftware\\Brave-Browser\\Application\\brave.exe", {pf, pf86},
                      "BraveSoftware\\Brave-Browser\\User Data", "Login Data");
  } else if (id == "vivaldi") {
    p = ChromiumDecoy("Vivaldi", "Vivaldi\\Application\\vivaldi.exe", {pf}, "Vivaldi\\User Data", "Login Data");
  } else if (id == "yandex") {
    // Here the root is the folder above YandexBrowser, the only marker lies under the local
    // application data, and the login file has its own name in place of Login Data.
    p = ChromiumDecoy("Yandex", "Yandex\\YandexBrowser\\Application\\browser.exe", {}, "Yandex\\YandexBrowser\\User Data",
                      "Ya Passman Data");
  } else if (id == "opera") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "Opera Software"}); };
    p.Markers = [](const UserInfo& u) {
      // Programs of Opera GX count as markers too, although the files go only into the Opera
      // Stable folder.
      return std::vector<std::string>{j({Lad(u), "Programs\\Opera\\opera.exe"}), j({Lad(u), "Programs\\Opera\\launcher.exe"}),
                                      j({Lad(u), "Programs\\Opera GX\\opera.exe"}), j({pf(), "Opera\\opera.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      std::string s = j({Rad(u), "Opera Software\\Opera Stable"});
      return std::vector<FileSpec>{
          File(j({s, "Local State"}), true, false, genLocalState),
          File(j({s, "Default", "Login Data"}), true, false, genLoginData),
          File(j({s, "Default", "Network", "Cookies"}), true, false, genCookies),
      };
    };
  } else if (id == "firefox") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "Mozilla\\Firefox"}); };
    p.Markers = [](const UserInfo&) {
      return std::vector<std::string>{j({pf(), "Mozilla Firefox\\firefox.exe"}), j({pf86(), "Mozilla Firefox\\firefox.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      std::string r = j({Rad(u), "Mozilla\\Firefox"});
      // One folder name serves the profile list and the three files below, so the list points at
      // the folder that holds them. Without a Variant it is q8m3kx2v.default-release.
      std::string f = varyChars("firefox", "q8m3kx2v", 8, kStemChars, u) + ".default-release";
      return std::vector<FileSpec>{
          File(j({r, "profiles.ini"}), false, false, Fixed(firefoxProfilesIni(f))),
          File(j({r, "Profiles", f, "logins.json"}), true, false, genFirefoxLogins),
          File(j({r, "Profiles", f, "key4.db"}), true, false, genKey4),
          File(j({r, "Profiles", f, "cookies.sqlite"}), true, false, genMozCookies),
      };
    };
  } else if (id == "chrome-profile") {
    p = ChromiumExtra("chrome-profile", "Google\\Chrome\\User Data", "Google\\Chrome\\Application", "chrome.exe",
                      {PF, PF86, LAD});
  } else if (id == "edge-profile") {
    p = ChromiumExtra("edge-profile", "Microsoft\\Edge\\User Data", "Microsoft\\Edge\\Application", "msedge.exe",
                      {PF86, PF});
  } else if (id == "brave-profile") {
    // Shares its User Data folder with the brave entry, but adds one numbered profile there, while
    // that entry fills Local State and Default.
    p = ChromiumExtra("brave-profile", "BraveSoftware\\Brave-Browser\\User Data", "BraveSoftware\\Brave-Browser\\Application",
                      "brave.exe", {PF, PF86, LAD});
  } else if (id == "firefox-profile") {
    p.Inside = [](const UserInfo& u) { return j({Rad(u), "Mozilla\\Firefox"}); };
    p.Host = [](const UserInfo& u) {
      return std::vector<std::string>{j({pf(), "Mozilla Firefox\\firefox.exe"}), j({pf86(), "Mozilla Firefox\\firefox.exe"}),
                                      j({Lad(u), "Mozilla Firefox\\firefox.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      // profiles.ini is not in this list, as it belongs to the real browser; Adopted reads it to
      // see whether the browser lists this folder. As above, the first file lies directly in the
      // profile folder for TakenOver.
      std::string dir = j({Rad(u), "Mozilla\\Firefox", "Profiles", firefoxFolder("firefox-profile", u)});
      return std::vector<FileSpec>{
          File(j({dir, "logins.json"}), true, false, genFirefoxLogins),
          File(j({dir, "key4.db"}), true, false, genKey4),
          File(j({dir, "cookies.sqlite"}), true, false, genMozCookies),
          File(j({dir, "times.json"}), false, false, [](const Gen&) { return firefoxTimes(); }),
      };
    };
  } else {
    return false;
  }
  return true;
}

// Crypto wallets.
bool walletPlaces(std::string_view id, Places& p) {
  if (id == "metamask") {
    p.Files = [](const UserInfo& u) {
      // The extension data goes into the Default profile of the person's decoy browser, where
      // chromiumFiles also puts its files. The entry has no Root or Markers of its own.
      std::string e = j({BrowserUserData(u.DecoyBrowser, u), "Default", "Local Extension Settings",
                         "nkbihfbeogaeaoehlefnkodbefgpgknn"});
      // CURRENT names MANIFEST-000001, so the manifest must keep exactly that name. The log's
      // number may vary because CURRENT does not mention it.
      return std::vector<FileSpec>{
          File(j({e, LevelDBName("metamask", "000003.log", ".log", u)}), true, false, genMetamaskLog),
          File(j({e, "CURRENT"}), true, false, Fixed(kLevelDBCurrent)),
          File(j({e, "LOCK"}), false, false, Fixed("")),
          File(j({e, "MANIFEST-000001"}), false, false, genLevelDBManifest),
      };
    };
  } else if (id == "exodus") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "Exodus"}); };
    p.Markers = [](const UserInfo& u) { return std::vector<std::string>{j({Lad(u), "exodus\\Exodus.exe"})}; };
    p.Files = [](const UserInfo& u) {
      std::string w = j({Rad(u), "Exodus\\exodus.wallet"});
      return std::vector<FileSpec>{
          File(j({w, "seed.seco"}), true, false, genSeco),
          File(j({w, "passphrase.json"}), true, false, genExodusPassphrase),
          File(j({w, "info.seco"}), true, false, genSeco),
      };
    };
  } else if (id == "electrum") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "Electrum"}); };
    p.Markers = [](const UserInfo&) {
      // The star leaves the program name open, since it may carry a version, as in
      // electrum-4.5.exe. Whoever checks markers must therefore match patterns and not only plain
      // paths.
      return std::vector<std::string>{j({pf86(), "Electrum\\*.exe"}), j({pf(), "Electrum\\*.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      return std::vector<FileSpec>{File(j({Rad(u), "Electrum\\wallets\\default_wallet"}), true, false, genElectrumWallet)};
    };
  } else if (id == "atomic") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "atomic"}); };
    p.Markers = [](const UserInfo& u) {
      return std::vector<std::string>{j({Lad(u), "Programs\\atomic\\Atomic Wallet.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      std::string l = j({Rad(u), "atomic\\Local Storage\\leveldb"});
      return std::vector<FileSpec>{
          File(j({l, LevelDBName("atomic", "000003.log", ".log", u)}), true, false, genAtomicLog),
          File(j({l, "CURRENT"}), true, false, Fixed(kLevelDBCurrent)),
      };
    };
  } else {
    return false;
  }
  return true;
}

// Messengers, file transfer and developer credentials.
bool appPlaces(std::string_view id, Places& p) {
  if (id == "telegram") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "Telegram Desktop"}); };
    // The program and the tdata folder share this root, so the root alone does not tell a real
    // installation from planted files; the marker does.
    p.Markers = [](const UserInfo& u) { return std::vector<std::string>{j({Rad(u), "Telegram Desktop\\Telegram.exe"})}; };
    p.Files = [](const UserInfo& u) {
      std::string d = j({Rad(u), "Telegram Desktop\\tdata"});
      // The folder D877F783D5D3EF8C and the file with an added s lie side by side; the extra
      // letter keeps the two paths from clashing.
      return std::vector<FileSpec>{
          File(j({d, "key_datas"}), true, false, genTDF),
          File(j({d, "D877F783D5D3EF8C", "maps"}), true, false, genTDF),
          File(j({d, "D877F783D5D3EF8Cs"}), true, false, genTDF),
      };
    };
  } else if (id == "discord") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "discord"}); };
    p.Markers = [](const UserInfo& u) {
      return std::vector<std::string>{j({Lad(u), "Discord\\Update.exe"}), j({Lad(u), "DiscordPTB\\Update.exe"}),
                                      j({Lad(u), "DiscordCanary\\Update.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      std::string l = j({Rad(u), "discord\\Local Storage\\leveldb"});
      return std::vector<FileSpec>{
          File(j({l, LevelDBName("discord", "000005.ldb", ".ldb", u)}), true, false, genDiscordLdb),
          File(j({l, "CURRENT"}), true, false, Fixed(kLevelDBCurrent)),
          File(j({l, "LOCK"}), false, false, Fixed("")),
      };
    };
  } else if (id == "filezilla") {
    p.Root = [](const UserInfo& u) { return j({Rad(u), "FileZilla"}); };
    p.Markers = [](const UserInfo&) {
      return std::vector<std::string>{j({pf(), "FileZilla FTP Client\\filezilla.exe"}),
                                      j({pf86(), "FileZilla FTP Client\\filezilla.exe"})};
    };
    p.Files = [](const UserInfo& u) {
      std::string z = j({Rad(u), "FileZilla"});
      return std::vector<FileSpec>{
          File(j({z, "sitemanager.xml"}), true, true, genSiteManager),
          File(j({z, "recentservers.xml"}), true, true, genRecentServers),
      };
    };
  } else if (id == "aws") {
    p.Root = [](const UserInfo& u) { return j({u.Profile, ".aws"}); };
    p.Markers = [](const UserInfo&) { return std::vector<std::string>{j({pf(), "Amazon\\AWSCLIV2\\aws.exe"})}; };
    p.Files = [](const UserInfo& u) {
      return std::vector<FileSpec>{
          File(j({u.Profile, ".aws", "credentials"}), true, true, genAWSCredentials),
          File(j({u.Profile, ".aws", "config"}), false, true, genAWSConfig),
      };
    };
  } else if (id == "git-credentials") {
    // The root is the file itself, not a folder, because the file lies directly in the profile.
    p.Root = [](const UserInfo& u) { return j({u.Profile, ".git-credentials"}); };
    p.Files = [](const UserInfo& u) {
      return std::vector<FileSpec>{File(j({u.Profile, ".git-credentials"}), true, true, genGitCredentials)};
    };
  } else {
    return false;
  }
  return true;
}

// A kind function writes to p only when it knows the ID, so those that refuse leave nothing
// behind. An ID that none accepts yields five empty functions.
Places For(std::string_view id) {
  Places p;
  for (auto* kind : {documentPlaces, browserPlaces, walletPlaces, appPlaces})
    if (kind(id, p)) break;
  return p;
}

// "Holds": the folder lies in the profile (a profile folder does not hold itself).
bool Holds(std::string_view profile, std::string_view folder) {
  // Trailing backslashes go first, so that exactly one is added below.
  std::string p(profile);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  // The added backslash stops C:\Users\ann from matching C:\Users\annie\x. Both sides are
  // case-folded, as Windows paths normally ignore case.
  return str::FoldCase(folder).starts_with(str::FoldCase(p) + "\\");
}

}  // namespace

std::string pf() { return sysenv::Defaults(sysenv::Machine()).ProgramFiles; }
std::string pf86() { return sysenv::Defaults(sysenv::Machine()).ProgramFilesX86; }

// The folder itself does not count: C:\Program Files gives false, a file below it true, whatever
// the case of the letters.
bool adminOnly(std::string_view path) { return paths::Under(path, pf()) || paths::Under(path, pf86()); }

std::string BrowserUserData(std::string_view decoyBrowser, const UserInfo& u) {
  // These folders must stay equal to the ones browserPlaces gives for the decoy browsers, or the
  // wallet extension would land outside the browser it is meant for.
  if (decoyBrowser == "brave") return j({u.LocalAppData, "BraveSoftware\\Brave-Browser\\User Data"});
  if (decoyBrowser == "yandex") return j({u.LocalAppData, "Yandex\\YandexBrowser\\User Data"});
  return j({u.LocalAppData, "Vivaldi\\User Data"});
}

std::vector<FileSpec> chromiumFiles(std::string_view userData, std::string_view loginFile) {
  if (loginFile.empty()) loginFile = "Login Data";
  // Local State belongs to the whole User Data folder, the other four files to the Default
  // profile.
  return {
      File(j({userData, "Local State"}), true, false, genLocalState),
      File(j({userData, "Default", loginFile}), true, false, genLoginData),
      File(j({userData, "Default", "Network", "Cookies"}), true, false, genCookies),
      File(j({userData, "Default", "Web Data"}), true, false, genWebData),
      File(j({userData, "Default", "Preferences"}), false, false, genPreferences),
  };
}

std::string j(std::initializer_list<std::string_view> parts) { return winpath::Join(parts); }

UserInfo DirOwner(std::string_view folder, std::string_view sid, const std::vector<UserInfo>& people) {
  // A SID that someone in the list has decides alone, even if the folder lies in another person's
  // profile. The comparison ignores case.
  if (!sid.empty())
    for (const auto& p : people)
      if (str::EqualFold(p.SID, sid)) return p;
  // People without a SID are passed over. If two profiles hold the folder, the first in the list
  // wins.
  for (const auto& p : people)
    if (!p.SID.empty() && Holds(p.Profile, folder)) return p;
  UserInfo out;
  // An unknown SID ends the search here, so the machine's profiles are not searched by folder for
  // it. Only SID and Profile are filled in, and Profile can be empty.
  if (!sid.empty()) {
    out.SID = std::string(sid);
    out.Profile = sysenv::ProfileDir(sid);
    return out;
  }
  // Reached only without a SID. If the profiles cannot be read, the result is the empty record.
  if (auto all = sysenv::Profiles()) {
    for (const auto& [s, profile] : *all) {
      if (Holds(profile, folder)) {
        out.SID = s;
        out.Profile = profile;
        return out;
      }
    }
  }
  return out;
}

std::string firefoxProfilesIni(std::string_view folder) {
  // The path is relative and uses a forward slash, which firefoxProfiles in names.cpp turns into a
  // backslash when it reads such a list.
  return fmt::format(
      "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=Profiles/{}\r\nDefault=1\r\n\r\n[General]\r\n"
      "StartWithLastProfile=1\r\nVersion=2\r\n",
      folder);
}

// The time is drawn anew on each call, so the text can differ between calls. Doubled braces are
// how fmt writes a single one.
std::string firefoxTimes() { return fmt::format("{{\"created\":{},\"firstUse\":null}}", past(400).UnixMilli()); }

namespace detail {

void placeEntries(std::vector<Spec>& catalog) {
  for (Spec& s : catalog) {
    // All five members are replaced, so an ID unknown to For leaves the entry without places. The
    // ID must be set before this runs.
    Places p = For(s.ID);
    s.Root = std::move(p.Root);
    s.Markers = std::move(p.Markers);
    s.Files = std::move(p.Files);
    s.Inside = std::move(p.Inside);
    s.Host = std::move(p.Host);
  }
}

}  // namespace detail
}  // namespace veq::baits
