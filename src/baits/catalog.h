// The bait catalog: the fixed, ordered list of the kinds of bait the system can plant, and the
// module data made with it at start.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baits/persona.h"

namespace re2 {
class RE2;
}

namespace veq::config {
struct UserInfo;
}

namespace veq::baits {

using config::UserInfo;

// A pool of candidate file names and the key under which the chosen one is kept in the person's
// Names map.
struct Alt {
  std::string What;
  std::vector<std::string> Pool;
};

// One file of a bait.
struct FileSpec {
  std::string Path;
  bool Audit = false;  // put the audit entry on it after writing
  bool Text = false;   // keep the written content in the bait's state
  std::function<std::string(const baits::Gen&)> Gen;
  const baits::Alt* Alt = nullptr;  // the pool the name came from; none when fixed
};

// One kind of bait.
struct Spec {
  std::string ID;
  std::string Name;
  std::string Category;
  std::string Kind;
  std::string Description;
  bool Default = false;
  std::string Caveat;
  std::function<std::string(const UserInfo&)> Root;
  std::function<std::vector<std::string>(const UserInfo&)> Markers;
  std::vector<std::string> OwnerExes;
  std::string Signer;
  bool SharedSDK = false;
  std::vector<std::string> RequiresAny;
  std::function<std::vector<FileSpec>(const UserInfo&)> Files;
  std::function<std::string(const UserInfo&)> Inside;
  std::function<std::vector<std::string>(const UserInfo&)> Host;
  std::string Profiles;
  std::string ProfileDir;
  std::function<std::string(const UserInfo&)> Synced;
  bool Adopt = false;
  std::int64_t Since = 0;

  // The browser's list of profiles: Profiles, or "Local State" when that is empty.
  std::string profilesFile() const;
};

// The catalog in its fixed order. Built once, before first use; read-only after.
const std::vector<Spec>& Catalog();
// The entry with exactly this ID (case-sensitive); an empty Spec and false when there is none.
struct Lookup {
  Spec spec;
  bool found = false;
};
Lookup ByID(std::string_view id);
// The first decoy browser of hostBrowsers among the chosen IDs; empty when none is.
std::string ChooseHost(const std::set<std::string>& chosen);

// Decoy browsers that can host the wallet-extension bait, in order of preference.
const std::vector<std::string>& hostBrowsers();
// Words for fake recovery phrases.
const std::vector<std::string>& seedWords();
// File names (lower case) of a Chromium profile whose copies a browser's Snapshots folder may hold.
const std::set<std::string>& snapshotFiles();
// A LevelDB log or table file name: six digits, ".log" or ".ldb".
const re2::RE2& levelDBFile();

// Whether the file carries a valid code signature whose signer name begins, as a whole word,
// with the given name (letter case ignored); any valid signature for an empty name.
bool signedBy(std::string_view path, std::string_view signer);

}  // namespace veq::baits
