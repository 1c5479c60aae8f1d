// Finding every start-up file of the person's chat clients: only folder listings, never a file
// opened, never a failure (a folder that can't be listed counts as empty).
#include <algorithm>

#include "base/strings.h"
#include "clientfix/clientfix.h"
#include "platform/fs.h"

namespace veq::clientfix {

using namespace veq::str;

namespace {

// Folder names of one client: windows is the folder below LocalAppData, and other is the
// lower-case one used below the macOS and Unix settings folders.
struct Client {
  std::string_view name, windows, other;
};
// Roots uses name as its map key, so a second row with the same name would replace the first one's
// root. The name also ends up in File.Client and from there in the texts shown to the person.
constexpr Client kClients[] = {
    {"Discord", "Discord", "discord"},
    {"Discord PTB", "DiscordPTB", "discordptb"},
    {"Discord Canary", "DiscordCanary", "discordcanary"},
    {"Discord Development", "DiscordDevelopment", "discorddevelopment"},
};

// Adds a separator only where one is missing, so "C:\x\" and "Discord" give "C:\x\Discord". An
// empty first part gives the second part alone, which is a relative path, so callers check for
// empty folders first.
std::string join(std::string_view goos, std::string a, std::string_view b) {
  const char sep = goos == "windows" ? '\\' : '/';
  if (!a.empty() && a.back() != sep) a += sep;
  return a + std::string(b);
}

// Strips every trailing c, not just one. A profile of "/" becomes empty, which still works in
// ModFiles because the text appended there starts with a slash.
std::string trimEnd(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

Result<std::vector<Entry>> systemList(std::string_view folder) {
  auto l = platform::ReadDir(folder);
  if (!l) return Fail(l.error());
  std::vector<Entry> out;
  out.reserve(l->size());
  // The listing tells folders and links apart; whatever else it holds counts as a plain file.
  for (auto& e : *l) out.push_back({std::move(e.name), e.isDir, e.isLink, !e.isDir && !e.isLink});
  return out;
}

std::vector<Entry> list(const ReadDir& lister, const std::string& folder) {
  auto l = lister(folder);
  return l ? std::move(*l) : std::vector<Entry>{};
}

// The name matches in any letter case, but the entry must be a plain file: a link, folder or pipe
// called index.js doesn't count.
bool hasFile(const ReadDir& lister, const std::string& folder, std::string_view name) {
  for (const auto& e : list(lister, folder))
    if (e.Regular && !e.Dir && !e.Link && EqualFold(e.Name, name)) return true;
  return false;
}

// Links are not followed, so the search stays inside the folders that really lie below the
// client's root.
bool subfolder(const Entry& e) { return e.Dir && !e.Link; }

}  // namespace

// A person without the needed base folder gets no roots at all, rather than relative paths that
// would be searched from the current folder.
std::map<std::string, std::string> Roots(std::string_view goos, const UserInfo& person) {
  std::map<std::string, std::string> out;
  for (const auto& c : kClients) {
    if (goos == "windows") {
      if (!person.LocalAppData.empty()) out[std::string(c.name)] = join(goos, person.LocalAppData, c.windows);
    } else if (!person.Profile.empty()) {
      std::string base = goos == "darwin" ? join(goos, join(goos, person.Profile, "Library"), "Application Support")
                                          : join(goos, person.Profile, ".config");
      out[std::string(c.name)] = join(goos, base, c.other);
    }
  }
  return out;
}

std::vector<std::string> ModFiles(std::string_view goos, const UserInfo& person) {
  if (goos == "windows") {
    std::string roaming = person.RoamingAppData;
    // Without a roaming folder the usual place below the profile is used; with neither there is no
    // mod path to compare with.
    if (roaming.empty()) {
      if (person.Profile.empty()) return {};
      roaming = person.Profile + "\\AppData\\Roaming";
    }
    return {trimEnd(roaming, '\\') + "\\BetterDiscord\\data\\betterdiscord.asar"};
  }
  if (person.Profile.empty()) return {};
  const std::string_view below =
      goos == "darwin" ? "/Library/Application Support/BetterDiscord/data/" : "/.config/BetterDiscord/data/";
  return {trimEnd(person.Profile, '/') + std::string(below) + "betterdiscord.asar"};
}

std::vector<File> Find(std::string_view goos, const ReadDir& lister, const UserInfo& person) {
  // Both outcomes of the choice make a temporary function object, and binding it to the const
  // reference keeps it alive until Find returns.
  const ReadDir& ls = lister ? lister : ReadDir(systemList);
  const auto mods = ModFiles(goos, person);
  std::vector<File> out;
  // The map keeps the clients in ascending byte order of their names.
  for (const auto& [client, root] : Roots(goos, person)) {
    for (const auto& v : list(ls, root)) {
      if (!subfolder(v)) continue;
      // On Windows a version folder looks like "app-1.0.9", in any letter case; elsewhere its name
      // starts with a digit, such as "0.0.50". Other folders in the root are passed over.
      bool version = goos == "windows" ? ToLower(v.Name).starts_with("app-")
                                       : (!v.Name.empty() && v.Name[0] >= '0' && v.Name[0] <= '9');
      if (!version) continue;
      const std::string modules = join(goos, join(goos, root, v.Name), "modules");
      for (const auto& c : list(ls, modules)) {
        // Only the start of the name is compared, because the folder can carry a suffix, as in
        // "discord_desktop_core-1".
        if (!subfolder(c) || !ToLower(c.Name).starts_with("discord_desktop_core")) continue;
        const std::string core = join(goos, modules, c.Name);
        std::vector<std::string> candidates;
        for (const auto& in : list(ls, core))
          if (subfolder(in) && EqualFold(in.Name, "discord_desktop_core")) candidates.push_back(join(goos, core, in.Name));
        // The outer folder is tried only when it has no inner folder of that name. If an inner one
        // exists but lacks index.js, a file in the outer folder is not reported.
        if (candidates.empty()) candidates.push_back(core);
        for (const auto& cand : candidates)
          if (hasFile(ls, cand, "index.js")) out.push_back({client, join(goos, cand, "index.js"), modules, mods});
      }
    }
  }
  return out;
}

}  // namespace veq::clientfix
