/*
 * Chooses the names and folders under which a person's files are planted, and checks whether they
 * still fit what is on disk. A choice follows from a digest of the person's Variant and a key,
 * unless the record already holds a name for that key in Names or Embedded. Settle and FreeProfile
 * deal with names in use: the first writes its choice into the record, the second only returns
 * one. Crowded, TakenOver and Adopted work out the profile folder from the record and compare it
 * with what the browser has written.
 */
#include "baits/names.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "baits/folders.h"
#include "baits/internal.h"
#include "baits/locations.h"
#include "baits/random.h"
#include "base/jsonx.h"
#include "base/no_destructor.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::baits {
namespace {

constexpr std::size_t kLocalStateLimit = 16 * 1024 * 1024;
constexpr std::size_t kProfilesIniLimit = 1024 * 1024;
// A browser's profile count comes from a file anyone can write; past this it means nothing and
// would only overflow the numbering.
constexpr std::int64_t kMaxCreated = 1'000'000'000;

// The bar keeps the two parts distinct, so ab with c and a with bc differ. Changing a key changes
// the names derived from it.
std::string Digest(const UserInfo& u, std::string_view key) { return Sha256Sum(u.Variant + "|" + std::string(key)); }

std::uint32_t LittleEndian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3])) << 24;
}

// Built once and kept, so the Alt pointers handed out stay valid. What must equal the map key,
// because vary reads Names by the key and Settle writes it by What.
const std::map<std::string, Alt, std::less<>>& Pools() {
  static const NoDestructor<std::map<std::string, Alt, std::less<>>> pools([] {
    const std::vector<std::string> passwords = {"passwords.txt",         "my passwords.txt",
                                                "Passwords.txt",         "password list.txt",
                                                "logins and passwords.txt", "pass.txt",
                                                "accounts and passwords.txt", "passwords backup.txt"};
    std::map<std::string, Alt, std::less<>> m;
    for (const char* place : {"home", "documents", "desktop"}) {
      std::string key = fmt::format("passwords-{}", place);
      m.emplace(key, Alt{key, passwords});
    }
    m.emplace("seed", Alt{"seed",
                           {"wallet recovery phrase.txt", "seed phrase.txt", "metamask seed.txt", "crypto wallet seed.txt",
                            "ledger recovery phrase.txt", "wallet backup seed.txt"}});
    m.emplace("codes",
               Alt{"codes", {"google backup codes.txt", "2fa backup codes.txt", "backup-codes.txt", "google 2fa codes.txt"}});
    m.emplace("kdbx",
               Alt{"kdbx", {"Passwords.kdbx", "Database.kdbx", "keepass.kdbx", "Personal.kdbx", "passwords backup.kdbx"}});
    m.emplace("ssh", Alt{"ssh",
                          {"id_rsa_backup_2023", "id_rsa.bak", "id_rsa.old", "id_rsa_backup", "id_rsa.orig", "old_id_rsa",
                           "id_rsa_work"}});
    return m;
  }());
  return *pools;
}

// Whether a name is in use: a path in the skip set is the caller's own; anything a look-up finds,
// and any look-up failure but "not found", counts as taken.
bool taken(std::string_view path, const std::set<std::string>& skip) {
  if (skip.contains(paths::Key(path))) return false;
  // Lstat looks at the entry itself, so a link counts as taken even when its target is gone.
  auto info = platform::Lstat(path);
  if (info) return true;
  return !Is(info.error(), codes::kFileNotFound) && !Is(info.error(), codes::kPathNotFound);
}

// "Profile %d": the number, when the name starts that way.
std::optional<std::int64_t> ProfileNumber(std::string_view name) {
  // Profile 25 gives 25, and Default gives nothing. Text after the digits is ignored; a number too
  // large for 64 bits gives nothing.
  constexpr std::string_view kPrefix = "Profile ";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  return n;
}

std::string Numbered(std::int64_t n) { return fmt::format("Profile {}", n); }

bool IsFirefox(const Spec& e) { return e.profilesFile() == "profiles.ini"; }

// The part of "Local State" that is read.
struct ProfileSection {
  // The values stay as general JSON, so their inner shape does not matter to the read.
  std::map<std::string, jsonx::Json> InfoCache;
  std::int64_t Created = 0;
};
template <class V>
void VisitFields(V& v, ProfileSection& r) {
  v("info_cache", r.InfoCache);
  v("profiles_created", r.Created);
}
struct LocalStateFile {
  ProfileSection Profile;
};
template <class V>
void VisitFields(V& v, LocalStateFile& r) {
  v("profile", r.Profile);
}

}  // namespace

const Alt* NamePool(std::string_view key) {
  const auto& pools = Pools();
  auto it = pools.find(key);
  return it == pools.end() ? nullptr : &it->second;
}

std::string vary(std::string_view key, const std::vector<std::string>& pool, const UserInfo& u) {
  // A stored name wins even over an empty pool. Otherwise no Variant means the first name, and
  // with one the digest number picks: 10 in a pool of 8 gives index 2.
  if (auto it = u.Names.find(std::string(key)); it != u.Names.end() && !it->second.empty()) return it->second;
  if (pool.empty()) return {};
  if (u.Variant.empty()) return pool.front();
  std::uint32_t h = LittleEndian32(Digest(u, key));
  return pool[h % static_cast<std::uint32_t>(pool.size())];
}

std::string varyChars(std::string_view key, std::string_view fallback, std::size_t n, std::string_view alphabet,
                      const UserInfo& u) {
  if (u.Variant.empty() || alphabet.empty()) return std::string(fallback);
  std::string d = Digest(u, key);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Adding i varies the picks once the 32 digest bytes repeat. The sum wraps at 256: byte 255 at
    // i = 1 becomes 0 and picks the alphabet's first character.
    auto sum = static_cast<std::uint8_t>(static_cast<unsigned char>(d[i % 32]) + i);
    out.push_back(alphabet[sum % alphabet.size()]);
  }
  return out;
}

PoolName passwordsName(std::string_view place, const UserInfo& u) {
  const Alt* alt = NamePool(fmt::format("passwords-{}", place));
  if (!alt) return {};
  return PoolName{vary(alt->What, alt->Pool, u), alt};
}

std::string ProfileFolder(std::string_view id, const UserInfo& u) {
  if (auto it = u.Embedded.find(std::string(id)); it != u.Embedded.end() && !it->second.empty()) return it->second;
  std::uint32_t h = LittleEndian32(Digest(u, id));
  // The range is Profile 21 to Profile 38; a remainder of 4 gives Profile 25. An empty Variant
  // still yields a number, the same for everyone with that id.
  return Numbered(21 + h % 18);
}

std::string firefoxFolder(std::string_view id, const UserInfo& u) {
  if (auto it = u.Embedded.find(std::string(id)); it != u.Embedded.end() && !it->second.empty()) return it->second;
  return varyChars(id, "w7d2kq9p", 8, kStemChars, u) + ".default-release-1";
}

std::vector<std::string> Settle(UserInfo& u, const std::set<std::string>& skip, const Spec& e) {
  std::vector<std::string> stuck;
  if (!e.Files || e.Adopt || e.Inside) return stuck;
  // The list is computed before any rename, so f.Path keeps the old name while u.Names changes.
  for (const FileSpec& f : e.Files(u)) {
    if (!taken(f.Path, skip)) continue;
    if (!f.Alt || f.Alt->Pool.empty()) {
      stuck.push_back(f.Path);
      continue;
    }
    const auto& pool = f.Alt->Pool;
    std::string dir = detail::Dir(f.Path);
    std::string base = detail::Base(f.Path);
    std::size_t c = 0;
    for (std::size_t i = 0; i < pool.size(); ++i)
      if (pool[i] == base) c = i;
    std::string chosen;
    // Starts after the current name and wraps round, trying each other position once. With six
    // names and index 4 the order is 5, 0, 1, 2, 3.
    for (std::size_t step = 1; step < pool.size(); ++step) {
      const std::string& candidate = pool[(c + step) % pool.size()];
      if (!taken(j({dir, candidate}), skip)) {
        chosen = candidate;
        break;
      }
    }
    if (chosen.empty()) {
      stuck.push_back(f.Path);
      continue;
    }
    // A new table: copies of the record that share the old one keep their names.
    auto names = u.Names;
    names[f.Alt->What] = chosen;
    u.Names = std::move(names);
  }
  return stuck;
}

bool Moved(const config::BaitState& b, const Spec& e, const UserInfo& u) {
  if (!e.Files) return !b.Files.empty();
  auto files = e.Files(u);
  if (files.size() != b.Files.size()) return true;
  std::set<std::string> planted;
  for (const auto& f : b.Files) planted.insert(paths::Key(f.Path));
  // The counts are equal by now, so one expected path that was not planted is enough to show a
  // move. Keys are compared, not the raw spelling.
  return std::ranges::any_of(files, [&](const FileSpec& f) { return !planted.contains(paths::Key(f.Path)); });
}

LocalState readLocalState(std::string_view userData, const UserInfo& u) {
  LocalState out;
  auto text = ReadUserFile(j({userData, "Local State"}), kLocalStateLimit, u);
  // On a failed read or parse, ok stays false, so callers can tell this from a browser that lists
  // no profiles.
  if (!text) return out;
  LocalStateFile file;
  if (!jsonx::Unmarshal(*text, file)) return out;
  for (const auto& [name, value] : file.Profile.InfoCache) out.InfoCache.emplace(name, jsonx::Dump(value));
  out.Created = file.Profile.Created;
  out.ok = true;
  return out;
}

std::set<std::string> firefoxProfiles(std::string_view folder, const UserInfo& u) {
  std::set<std::string> out;
  auto text = ReadUserFile(j({folder, "profiles.ini"}), kProfilesIniLimit, u);
  if (!text) return out;
  for (const auto& raw : str::Split(str::ReplaceAll(*text, "\r\n", "\n"), "\n")) {
    std::string_view line = str::TrimSpace(raw);
    if (!line.starts_with("Path=")) continue;
    line.remove_prefix(5);
    // Only the last part of the path is kept: Profiles/ab.default gives ab.default, which can be
    // compared with a bare folder name.
    out.insert(detail::Base(str::ReplaceAll(line, "/", "\\")));
  }
  return out;
}

std::string FreeProfile(const Spec& e, const UserInfo& u) {
  std::string inside = e.Inside ? e.Inside(u) : std::string();
  if (IsFirefox(e)) {
    auto listed = firefoxProfiles(inside, u);
    for (int i = 0; i < 60; ++i) {
      std::string name = randAlnum(8, kStemChars) + ".default-release-1";
      if (!platform::Stat(j({inside, e.ProfileDir, name})) && !listed.contains(name)) return name;
    }
  }
  LocalState ls = readLocalState(inside, u);
  // Starts above the browser's own count: 30 created profiles give 38, an unreadable file gives
  // 12. The margin of 8 is wider than the 4 in Crowded, so a new name is not crowded at once.
  std::int64_t base = std::max<std::int64_t>(std::min(ls.Created, kMaxCreated) + 8, 12);
  for (int i = 0; i < 60; ++i) {
    std::string name = Numbered(base + rint(20));
    // The browser's list is checked as well as the disk, since it can name a folder that does not
    // exist.
    if (!platform::Stat(j({inside, name})) && !ls.InfoCache.contains(name)) return name;
  }
  return Numbered(base + 20 + rint(900));
}

bool Crowded(const Spec& e, const UserInfo& u) {
  if (!e.Inside || IsFirefox(e)) return false;
  auto n = ProfileNumber(ProfileFolder(e.ID, u));
  if (!n) return false;
  LocalState ls = readLocalState(e.Inside(u), u);
  if (!ls.ok) return false;
  std::int64_t c = ls.Created <= 0 ? 1 : std::min(ls.Created, kMaxCreated);
  // With 17 created profiles, Profile 21 is crowded; with 16 it is not yet. A count of zero or
  // less is read as 1.
  return *n <= c + 4;
}

bool TakenOver(const Spec& e, const UserInfo& u) {
  if (!e.Inside || !e.Files) return false;
  auto files = e.Files(u);
  if (files.empty()) return false;
  std::string dir = detail::Dir(files.front().Path);
  std::set<std::string> own;
  for (const auto& f : files) {
    auto rel = detail::Rel(dir, f.Path);
    if (!rel) continue;
    // Only the first part below the profile folder is kept, so Network\Cookies adds network and
    // the listing's top-level names can be compared directly.
    own.insert(str::FoldCase(rel->substr(0, rel->find('\\'))));
  }
  auto entries = listNoLinks(dir);
  if (!entries) return false;
  int foreign = 0;
  for (const auto& entry : *entries) {
    std::string name = str::FoldCase(entry.name);
    if (own.contains(name)) continue;
    // SQLite puts files with these endings beside a database, so they do not count as foreign.
    if (name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    ++foreign;
  }
  // One foreign entry is tolerated; it takes two to say that the folder is in use.
  return foreign >= 2;
}

bool Adopted(const Spec& e, const UserInfo& u) {
  if (!e.Inside) return false;
  // Firefox names its profiles in profiles.ini, Chromium browsers in info_cache of Local State. A
  // Local State that cannot be read counts as not adopted.
  if (IsFirefox(e)) return firefoxProfiles(e.Inside(u), u).contains(firefoxFolder(e.ID, u));
  LocalState ls = readLocalState(e.Inside(u), u);
  return ls.ok && ls.InfoCache.contains(ProfileFolder(e.ID, u));
}

}  // namespace veq::baits
