// Per-install names: which name of a pool a bait file gets, the varied folder and file stems, the
// settling of names around the person's own files, and the fake browser profiles' folder names
// with the tests that tell when a real browser crowds, takes over or adopts one.
//   std::string name = baits::vary("seed", pool, person);   // same name until Variant/Names change
//   auto stuck = baits::Settle(person, {}, entry);           // person.Names updated in place
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"

namespace veq::config {
struct BaitState;
}

namespace veq::baits {

// The characters of the varied folder stems.
inline constexpr std::string_view kStemChars = "abcdefghijklmnopqrstuvwxyz0123456789";

// The name pool of a pool key ("passwords-home", "seed", "codes", "kdbx", "ssh"); null for any
// other key. Pools live as long as the program.
const Alt* NamePool(std::string_view key);

// The pool name for this install: the person's Names entry when set, else the first name without
// a Variant, else the name picked by SHA-256(Variant + "|" + key).
std::string vary(std::string_view key, const std::vector<std::string>& pool, const UserInfo& u);
// n characters of the alphabet picked by SHA-256(Variant + "|" + key); the fallback without a
// Variant.
std::string varyChars(std::string_view key, std::string_view fallback, std::size_t n, std::string_view alphabet,
                      const UserInfo& u);

struct PoolName {
  std::string Name;
  const baits::Alt* Alt = nullptr;
};
// The password list's name at a place ("home", "documents", "desktop") and its pool.
PoolName passwordsName(std::string_view place, const UserInfo& u);

// The folder of an extra Chromium profile: the Embedded entry, else "Profile 21" to "Profile 38".
std::string ProfileFolder(std::string_view id, const UserInfo& u);
// The folder of the extra Firefox profile: the Embedded entry, else a varied stem +
// ".default-release-1".
std::string firefoxFolder(std::string_view id, const UserInfo& u);

// Moves each taken file of the entry to the next free name of its pool and records the choice
// in u.Names (a new table). Paths whose key is in `skip` count as free. Returns the paths that
// found no free name, in file order. Entries without planted files of their own settle nothing.
std::vector<std::string> Settle(UserInfo& u, const std::set<std::string>& skip, const Spec& e);
// Whether the entry's files for the person are not the planted ones.
bool Moved(const config::BaitState& b, const Spec& e, const UserInfo& u);

// What is read of a Chromium browser's "Local State".
struct LocalState {
  std::map<std::string, std::string> InfoCache;  // profile folder → its record as JSON text
  std::int64_t Created = 0;                       // profiles the browser has created
  bool ok = false;                                // read and decoded
};
LocalState readLocalState(std::string_view userData, const UserInfo& u);
// The profile folder names that a Firefox data folder's "profiles.ini" lists.
std::set<std::string> firefoxProfiles(std::string_view folder, const UserInfo& u);

// A folder name for the entry's fake profile that the browser does not use.
std::string FreeProfile(const Spec& e, const UserInfo& u);
// Whether the browser is about to number a new profile into the fake one's folder.
bool Crowded(const Spec& e, const UserInfo& u);
// Whether the browser has put files of its own into the fake profile's folder.
bool TakenOver(const Spec& e, const UserInfo& u);
// Whether the browser lists the fake profile's folder as one of its profiles.
bool Adopted(const Spec& e, const UserInfo& u);

}  // namespace veq::baits
