/*
 * Describes where the user's real browsers, keys, wallets and apps keep their sensitive files, and
 * answers questions about those places. RealStores derives the stores from the bait catalog, adds
 * a few fixed ones and merges duplicates; StoreFor then finds the store a path belongs to. A store
 * is a root folder with patterns relative to it, written with forward slashes and compared element
 * by element, and Skip patterns that override them. Paths are turned to forward slashes for
 * matching, and patterns to backslashes for searching the disk.
 */
#include "baits/stores.h"

#include <algorithm>

#include <re2/re2.h>

#include "baits/internal.h"
#include "baits/locations.h"
#include "baits/names.h"
#include "baits/pattern.h"
#include "base/strings.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::baits {
namespace {

void AddOnce(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

std::string Slashes(std::string_view s) { return str::ReplaceAll(s, "\\", "/"); }
std::string Backslashes(std::string_view s) { return str::ReplaceAll(s, "/", "\\"); }

// Whether the pattern matches the relative path whole, or (prefix) its leading elements.
bool matchRel(std::string_view pattern, std::string_view rel, bool prefix) {
  auto p = str::Split(pattern, "/");
  auto r = str::Split(rel, "/");
  // A prefix match may leave path elements over, but a pattern longer than the path can't match in
  // either mode.
  if (r.size() < p.size() || (!prefix && r.size() != p.size())) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (!MatchElement(p[i], r[i]).value_or(false)) return false;
  return true;
}

// Matching by prefix makes a skipped folder cover everything beneath it: "Fake" also skips
// "Fake/Network/Cookies".
bool SkipMatches(const Store& s, std::string_view rel) {
  return std::ranges::any_of(s.Skip, [&](const std::string& k) { return matchRel(k, rel, true); });
}

// The real browser around an extra-profile bait, without the fake profile's folder.
std::optional<Store> insideStore(const Spec& e, const UserInfo& u) {
  std::string inside = e.Inside(u);
  if (inside.empty()) return std::nullopt;
  Store s;
  s.ID = e.ID;
  std::string_view name = e.Name;
  constexpr std::string_view kExtra = "extra profile inside your ";
  if (name.starts_with(kExtra)) name.remove_prefix(kExtra.size());
  s.Name = "your " + std::string(name);
  s.Kind = "browser";
  s.Root = inside;
  if (e.profilesFile() == "profiles.ini") {
    // Firefox patterns are relative to the folder that holds the profiles, so both Files and Skip
    // need this same prefix; with different ones the fake profile would count as real data.
    std::string q = e.ProfileDir.empty() ? "" : Slashes(e.ProfileDir) + "/";
    for (const auto& p : firefoxPatterns()) s.Files.push_back(q + p);
    s.Skip = {q + firefoxFolder(e.ID, u)};
  } else {
    s.Files = chromiumPatterns();
    s.Skip = {ProfileFolder(e.ID, u)};
  }
  return s;
}

// The text before the first "*/" after the start, or before a trailing "Local State".
std::string prefixed(const std::vector<std::string>& files) {
  constexpr std::string_view kLocalState = "Local State";
  for (const auto& f : files) {
    if (auto at = f.find("*/", 1); at != std::string::npos) return f.substr(0, at);
    if (f.size() > kLocalState.size() && f.ends_with(kLocalState)) return f.substr(0, f.size() - kLocalState.size());
  }
  return {};
}

std::string StoreKind(const Spec& e) {
  if (e.Category == "Browsers") return "browser";
  if (e.Category == "Credentials") return "keys";
  if (e.Category == "Wallets") return "wallet";
  if (e.ID == "telegram" || e.ID == "discord") return "session";
  return "app";
}

// The real app's data at the place where its decoy would go.
std::optional<Store> decoyStore(const Spec& e, const UserInfo& u) {
  std::string root = e.Root(u);
  if (root.empty()) return std::nullopt;
  std::vector<FileSpec> files = e.Files ? e.Files(u) : std::vector<FileSpec>{};
  // When the bait is a single file that is itself the root, its folder becomes the root, so that
  // the file has a name relative to it.
  if (files.size() == 1 && paths::Same(files.front().Path, root)) root = detail::Dir(files.front().Path);
  Store s;
  s.ID = e.ID;
  s.Name = "your " + e.Name;
  s.Kind = StoreKind(e);
  s.Root = root;
  for (const auto& f : files) {
    if (!f.Audit) continue;
    auto rel = detail::Rel(root, f.Path);
    if (!rel || rel->starts_with("..")) continue;
    auto elems = str::Split(*rel, "\\");
    for (std::size_t i = 0; i < elems.size(); ++i) {
      std::string& el = elems[i];
      if (el == "Default" || el.ends_with(".default-release") || el.ends_with(".default")) {
        el.assign(1, '*');
      } else if (i + 1 == elems.size() && RE2::FullMatch(el, levelDBFile())) {
        // Every log or table file of the app, not only the number the bait has.
        el = "*" + el.substr(el.rfind('.'));
      }
    }
    // Several bait files can turn into the same pattern, such as two logs that both become
    // "*.log", so duplicates are dropped here.
    AddOnce(s.Files, str::Join(elems, "/"));
  }
  if (s.Kind == "browser") {
    const auto& patterns = str::ContainsFold(e.Name, "firefox") ? firefoxPatterns() : chromiumPatterns();
    // Taken before the loop below extends s.Files, so it depends only on the bait's own files.
    std::string prefix = prefixed(s.Files);
    for (const auto& p : patterns) AddOnce(s.Files, prefix + p);
  }
  if (s.Files.empty()) return std::nullopt;
  return s;
}

std::string firstWord(std::string_view name) {
  if (name.starts_with("your ")) name.remove_prefix(5);
  return std::string(name.substr(0, name.find(' ')));
}

// Nearby roots alone aren't enough, since different apps may share a parent folder; the kind and
// the first word of the name must agree too. "your SSH keys" is compared as "SSH", ignoring case.
bool Related(const Store& a, const Store& b) {
  bool near = paths::Same(a.Root, b.Root) || paths::Under(a.Root, b.Root) || paths::Under(b.Root, a.Root);
  return near && a.Kind == b.Kind && str::EqualFold(firstWord(a.Name), firstWord(b.Name));
}

// One store per place: a later store related to a kept one is dropped, but takes its place when
// it leaves out a fake profile and the kept one doesn't.
std::vector<Store> dedupe(std::vector<Store> list) {
  std::vector<Store> out;
  for (auto& s : list) {
    auto r = std::ranges::find_if(out, [&](const Store& kept) { return Related(s, kept); });
    if (r == out.end()) {
      out.push_back(std::move(s));
    } else if (r->Skip.empty() && !s.Skip.empty()) {
      *r = std::move(s);
    }
  }
  return out;
}

std::vector<Store> extraStores(const UserInfo& u) {
  // "id_*" also matches public keys such as id_rsa.pub, so these are taken out again through Skip.
  // The two Credential Manager stores share a name but have separate roots.
  return {
      Store{"ssh", "your SSH keys", "keys", j({u.Profile, ".ssh"}), {"id_*", "*.pem"}, {"*.pub"}},
      Store{"credman", "your Windows Credential Manager", "keys", j({u.RoamingAppData, "Microsoft", "Credentials"}), {"*"}, {}},
      Store{"credman-local", "your Windows Credential Manager", "keys", j({u.LocalAppData, "Microsoft", "Credentials"}),
            {"*"}, {}},
  };
}

}  // namespace

// The leading "*" stands for the profile folder; "Local State" lies beside the profiles, directly
// in the root.
const std::vector<std::string>& chromiumPatterns() {
  static const std::vector<std::string> v = {"Local State",
                                             "*/Login Data",
                                             "*/Login Data For Account",
                                             "*/Ya Passman Data",
                                             "*/Cookies",
                                             "*/Network/Cookies",
                                             "*/Web Data",
                                             "*/Local Extension Settings/nkbihfbeogaeaoehlefnkodbefgpgknn/*"};
  return v;
}

const std::vector<std::string>& firefoxPatterns() {
  static const std::vector<std::string> v = {"*/logins.json", "*/key4.db", "*/cookies.sqlite"};
  return v;
}

// Skip is tested before Files and so wins. Unlike Skip, a file pattern must match the whole
// relative path, so files deeper than the pattern don't count.
bool Store::Matches(std::string_view path) const {
  if (!paths::Under(path, Root)) return false;
  auto rel = detail::Rel(Root, path);
  if (!rel) return false;
  std::string r = Slashes(*rel);
  if (SkipMatches(*this, r)) return false;
  return std::ranges::any_of(Files, [&](const std::string& f) { return matchRel(f, r, false); });
}

std::vector<std::string> Store::Resolve() const {
  std::vector<std::string> out;
  if (!platform::Stat(Root)) return out;
  std::set<std::string> seen;
  for (const auto& f : Files) {
    // The root is escaped so that wildcard characters in a real folder name are taken literally.
    // Expansion knows nothing of Skip, so each result goes through Matches as well, and folders
    // and links are left out.
    for (auto& m : ExpandPattern(j({globEscape(Root), Backslashes(f)}))) {
      if (!seen.insert(m).second) continue;
      auto info = platform::Lstat(m);
      if (Matches(m) && info && !info->isDir && !info->isLink) out.push_back(std::move(m));
    }
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> Store::Dirs() const {
  std::vector<std::string> out;
  if (!platform::Stat(Root)) return out;
  std::set<std::string> seen;
  for (const auto& f : Files) {
    std::vector<std::string> candidates;
    auto cut = f.rfind('/');
    if (cut == std::string::npos) {
      candidates.push_back(Root);
    } else {
      candidates = ExpandPattern(j({globEscape(Root), Backslashes(f.substr(0, cut))}));
    }
    for (auto& c : candidates) {
      if (!seen.insert(c).second) continue;
      auto info = platform::Stat(c);
      if (!info || !info->isDir) continue;
      if (c != Root) {
        auto rel = detail::Rel(Root, c);
        if (!rel || SkipMatches(*this, Slashes(*rel))) continue;
      }
      out.push_back(std::move(c));
    }
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> Store::Prefixes() const {
  std::vector<std::string> all;
  for (const auto& f : Files) {
    auto elems = str::Split(f, "/");
    std::string p = Root;
    std::size_t i = 0;
    // Collects the leading elements without wildcards. A path cut short at a wildcard gets a
    // trailing backslash, which marks it as a folder prefix; one without wildcards stays a full
    // file path.
    for (; i < elems.size() && !HasMeta(elems[i]); ++i) p = j({p, elems[i]});
    p = j({p});
    if (i < elems.size()) p += "\\";
    AddOnce(all, std::move(p));
  }
  std::vector<std::string> out;
  for (const auto& p : all) {
    bool covered = std::ranges::any_of(
        all, [&](const std::string& o) { return o != p && o.ends_with('\\') && p.starts_with(o); });
    if (!covered) out.push_back(p);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<Store> RealStores(const std::set<std::string>& planted, const UserInfo& u) {
  std::vector<Store> list;
  for (const Spec& e : Catalog()) {
    // An extra-profile store is kept even when its bait is planted, because Skip excludes the fake
    // profile. For other entries a planted ID means the decoy occupies the place, so no real store
    // is listed there.
    if (e.Inside) {
      if (auto s = insideStore(e, u)) list.push_back(std::move(*s));
    } else if (e.Root && e.Kind != "file" && !planted.contains(e.ID)) {
      if (auto s = decoyStore(e, u)) list.push_back(std::move(*s));
    }
  }
  for (auto& s : extraStores(u)) list.push_back(std::move(s));
  return dedupe(std::move(list));
}

std::optional<Store> StoreFor(const std::vector<Store>& stores, std::string_view path) {
  // The first matching store wins, so list order decides between overlapping ones. The result is a
  // copy and doesn't depend on the list's lifetime.
  for (const auto& s : stores)
    if (s.Matches(path)) return s;
  return std::nullopt;
}

}  // namespace veq::baits
