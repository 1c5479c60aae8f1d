// Which observations are tampering, and how each becomes a Change.
#include <algorithm>
#include <array>
#include <charconv>

#include "base/strings.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"
#include "evtlog/evtlog.h"

namespace veq::defblind {
namespace detail {
namespace {

// Turns two kinds of text, Defender's event XML and registry policy values, into Change records,
// or into nothing when the text shows no tampering. ParseDefender splits an event's "name = value"
// text and hands it to settingChange, while Diff and Bad send full value paths through
// policyChange, which cuts them with splitPath. For Defender's settings both roads meet in
// exclusionChange and protectionChange, which look names up in the constant tables, so wording and
// keys agree; App-Bound Encryption is handled in policyChange alone. Nothing is remembered between
// calls: the caller of Diff supplies both the old and the new values.
struct SettingRow {
  std::string_view name, words;
  std::int64_t off;
};
// Names must stay lower case, since protectionChange lowers the incoming name and compares with
// ==. The number is the value that means "off": 1 for the "disable..." names, 0 for the two
// reporting names.
constexpr std::array<SettingRow, 10> kSettings{{
    {"disablerealtimemonitoring", "real-time protection", 1},
    {"disablebehaviormonitoring", "behaviour monitoring", 1},
    {"disableioavprotection", "the scanning of downloads and attachments", 1},
    {"disableonaccessprotection", "on-access scanning", 1},
    {"disablescanonrealtimeenable", "the scan of files as they open", 1},
    {"disablescriptscanning", "script scanning", 1},
    {"disableantispyware", "Microsoft Defender Antivirus", 1},
    {"disableantivirus", "Microsoft Defender Antivirus", 1},
    {"spynetreporting", "cloud-delivered protection", 0},
    {"mapsreporting", "cloud-delivered protection", 0},
}};

// `kind` is the lower-case subkey name under Exclusions, `words` goes into the sentence, and
// `param` becomes Change::ExclusionType.
struct ExclusionRow {
  std::string_view kind, words, param;
};
constexpr std::array<ExclusionRow, 4> kExclusions{{
    {"paths", "the folder or file", "Path"},
    {"processes", "the program", "Process"},
    {"extensions", "files ending in", "Extension"},
    {"ipaddresses", "the network address", "IpAddress"},
}};

// The pointer goes into the constant table, so it stays valid after the call; an unknown kind
// gives null, which callers must check.
const ExclusionRow* exclusionRow(std::string_view kind) {
  std::string k = str::ToLower(kind);
  for (const auto& r : kExclusions)
    if (r.kind == k) return &r;
  return nullptr;
}

// Written without the hive, which isPolicyKey and splitPath put in front. Subkeys are not implied:
// each key that counts has its own entry.
constexpr std::array<std::string_view, 7> kPolicyKeys{
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender",
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection",
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Spynet",
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Paths",
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Processes",
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Extensions",
    "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\IpAddresses",
};

constexpr std::string_view kABEValue = "ApplicationBoundEncryptionEnabled";

bool isPolicyKey(std::string_view key) {
  for (auto k : kPolicyKeys)
    if (str::EqualFold(key, "HKLM\\" + std::string(k))) return true;
  return false;
}

// The setting's value read as a number: the first field before any "(", hexadecimal with or
// without "0x"; -1 when there is none.
std::int64_t settingNumber(std::string_view value) {
  // The added space parts a number from a note stuck to it, so "1(Not applicable)" still yields
  // "1" as its first field.
  auto fields = str::Fields(str::ReplaceAll(value, "(", " ("));
  if (fields.empty()) return -1;
  std::string f = str::ToLower(fields[0]);
  if (f.starts_with("0x")) f.erase(0, 2);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 16);
  // The whole field must be digits. Capping at INT64_MAX keeps the cast from going negative, where
  // it could be mistaken for the -1 that means "no number".
  if (f.empty() || ec != std::errc() || p != f.data() + f.size() || v > INT64_MAX) return -1;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Cuts at the last " = ", because an excluded path may contain one itself: "C:\a = b = 0x0" gives
// the name "C:\a = b" and the value "0x0". An empty text or one without a name gives nothing.
std::optional<Setting> splitSetting(std::string_view text) {
  auto at = text.rfind(" = ");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return Setting{std::string(str::TrimSpace(text.substr(0, at))), std::string(str::TrimSpace(text.substr(at + 3)))};
}

std::string exclusionParam(std::string_view kind) {
  const auto* r = exclusionRow(kind);
  return r ? std::string(r->param) : std::string();
}

// `name` is the bare setting name used for the lookup, `setting` its full path. An unknown name
// gives nothing, blocked or not.
std::optional<Change> protectionChange(std::string_view name, std::int64_t value, std::string_view setting,
                                       bool policy, bool blocked, Time at) {
  std::string n = str::ToLower(name);
  const SettingRow* row = nullptr;
  for (const auto& r : kSettings)
    if (r.name == n) row = &r;
  if (!row) return std::nullopt;
  // A blocked attempt counts whatever its value. Otherwise the value must be the row's off value:
  // 0 is reported for spynetreporting but not for disablerealtimemonitoring, and -1 matches no
  // row.
  if (!blocked && (value < 0 || value != row->off)) return std::nullopt;
  std::string words(row->words);
  std::string whose = words.starts_with("Microsoft") ? "" : "Defender's ";
  Change c;
  c.Kind = std::string(kProtection);
  c.At = at;
  // A policy's key holds the full path in lower case, so settingChange and policyChange arrive at
  // the same key for the same value.
  c.Key = policy ? "policy " + str::ToLower(setting) : "protection " + n;
  c.Target = words;
  if (blocked) {
    c.What = "tried to switch off " + whose + words + "; Tamper Protection blocked it";
  } else {
    c.What = "switched off " + whose + words;
    if (policy) c.What += " (as a policy)";
  }
  c.Setting = std::string(setting);
  c.Policy = policy;
  c.Blocked = blocked;
  return c;
}

std::optional<Change> exclusionChange(std::string_view kind, std::string_view target, std::string_view setting,
                                      bool policy, Time at) {
  const auto* row = exclusionRow(kind);
  if (!row || str::TrimSpace(target).empty()) return std::nullopt;
  Change c;
  c.Kind = std::string(kExclusion);
  c.At = at;
  std::string k(row->kind);
  if (k == "extensions") {
    std::string_view t = target;
    // Drops one leading dot for the sentence, so "exe" and ".exe" both read "files ending in
    // .exe". Key and Target still use the text as it came.
    if (t.starts_with('.')) t.remove_prefix(1);
    c.What = "added a Defender exclusion for " + std::string(row->words) + " ." + std::string(t);
  } else {
    c.What = "added a Defender exclusion for " + std::string(row->words) + " " + std::string(target);
  }
  if (policy) c.What += " (as a policy)";
  c.Key = "exclusion " + k + " " + str::ToLower(target);
  c.Target = std::string(target);
  c.Setting = std::string(setting);
  c.Policy = policy;
  c.ExclusionType = std::string(row->param);
  return c;
}

std::optional<Change> settingChange(std::string_view name, std::string_view value, bool blocked, Time at) {
  std::string lower = str::ToLower(name);
  bool policy = lower.find("\\policies\\") != std::string::npos;
  if (auto ex = lower.find("\\exclusions\\"); ex != std::string::npos) {
    // exclusionChange can only say "added", which would be untrue of an exclusion that was
    // blocked.
    if (blocked) return std::nullopt;
    // The offset comes from the lowered copy but cuts the original, to keep the target's case;
    // this relies on ToLower leaving byte positions unchanged.
    std::string_view rest = name.substr(ex + std::string_view("\\exclusions\\").size());
    // Just the first backslash divides kind from target, as the target may be a path:
    // "Paths\C:\Tools" gives "Paths" and "C:\Tools".
    auto cut = rest.find('\\');
    if (cut == std::string_view::npos) return std::nullopt;
    return exclusionChange(rest.substr(0, cut), rest.substr(cut + 1), name, policy, at);
  }
  auto slash = name.rfind('\\');
  std::string_view setting = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::int64_t num = settingNumber(value);
  // A "not applicable" record with a readable number is judged by its value, as if it had not been
  // blocked: "1 (Not applicable)" for DisableRealtimeMonitoring is reported, "0 (Not applicable)"
  // is not. With no readable number it falls through to the plain blocked case.
  if (blocked && str::ToLower(value).find("not applicable") != std::string::npos && num >= 0) {
    auto c = protectionChange(setting, num, name, policy, false, at);
    if (!c) return std::nullopt;
    c->Blocked = true;
    // Passing blocked = false above made protectionChange write "switched off", so the clause is
    // reworded here to an attempt.
    if (auto p = c->What.find("switched off"); p != std::string::npos)
      c->What.replace(p, std::string_view("switched off").size(), "tried to switch off");
    c->What += "; Tamper Protection ignored it";
    return c;
  }
  return protectionChange(setting, num, name, policy, blocked, at);
}

// The last backslash is not enough to find the value name, since an exclusion's value name is
// often a path. The longest known key that begins the path wins: "...\Exclusions\Paths\C:\Tools\x"
// is cut after "Paths", although "...\Windows Defender" matches too.
ValuePath splitPath(std::string_view path) {
  std::string lower = str::ToLower(path);
  std::size_t best = 0;
  auto consider = [&](std::string_view key) {
    // The closing backslash makes a key match whole names only; `best` then leaves it out of the
    // length.
    std::string c = "hklm\\" + str::ToLower(key) + "\\";
    if (lower.starts_with(c) && c.size() - 1 > best) best = c.size() - 1;
  };
  for (auto k : kPolicyKeys) consider(k);
  for (const auto& b : Browsers()) consider(b.Policy);
  if (best > 0) return {std::string(path.substr(0, best)), std::string(path.substr(best + 1))};
  auto slash = path.rfind('\\');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Unreadable, negative or too large text gives 0, the same as a real zero. A caller for whom the
// two differ must look at the text, as policyChange does.
std::int64_t parseNum(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  int base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    base = 16;
  }
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (ec != std::errc() || p != t.data() + t.size() || v > INT64_MAX) return 0;
  return static_cast<std::int64_t>(v);
}

std::optional<Change> policyChange(std::string_view path, std::string_view data, Time at) {
  auto [key, value] = splitPath(path);
  std::string exPrefix = std::string(kPolicyRoot) + "Microsoft\\Windows Defender\\Exclusions\\";
  // An exclusion counts by being there, so `data` is not looked at; the value name is the thing
  // excluded.
  if (str::HasPrefixFold(key, exPrefix)) {
    std::string_view kind = std::string_view(key).substr(exPrefix.size());
    if (kind.find('\\') != std::string_view::npos) return std::nullopt;
    return exclusionChange(kind, value, path, true, at);
  }
  if (str::EqualFold(value, kABEValue)) {
    for (const auto& b : Browsers()) {
      if (!str::EqualFold(key, "HKLM\\" + b.Policy)) continue;
      if (str::TrimSpace(data) != "0") return std::nullopt;
      Change c;
      c.Kind = std::string(kABE);
      c.At = at;
      c.Key = "policy " + str::ToLower(path);
      c.Target = b.Name;
      c.Browser = b.Name;
      c.Setting = std::string(path);
      c.Policy = true;
      c.What = "switched off " + b.Name +
               "'s App-Bound Encryption (a browser policy), which keeps other programs from decrypting its saved "
               "passwords and cookies";
      return c;
    }
  }
  if (isPolicyKey(key)) {
    std::int64_t n = parseNum(data);
    // parseNum also returns 0 for text such as "?", and 0 is the off value for SpynetReporting.
    // Turning it into -1 keeps unreadable data from being reported as a protection switched off.
    if (n == 0 && str::TrimSpace(data) != "0") n = -1;
    return protectionChange(value, n, path, true, false, at);
  }
  return std::nullopt;
}

std::optional<std::string> mpMethod(std::string_view operation) {
  std::string lower = str::ToLower(operation);
  constexpr std::string_view kClass = "msft_mppreference::";
  auto at = lower.find(kClass);
  if (lower.find("execmethod") == std::string::npos || at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + kClass.size());
  // The method must end the text, so "...::Add" passes and "...::Remove" does not. The result
  // keeps the original's case.
  if (rest != "add" && rest != "set") return std::nullopt;
  return std::string(operation.substr(at));
}

}  // namespace detail

std::vector<Change> ParseDefender(std::string_view xml) {
  auto e = evtlog::Parse(xml);
  if (!e) return {};
  // A missing field reads as empty, which splitSetting turns into nothing, so a record without a
  // new value yields no change.
  auto field = [&](const char* name) {
    auto it = e->Data.find(name);
    return it == e->Data.end() ? std::string() : it->second;
  };
  std::optional<Change> c;
  if (e->ID == 5007) {
    auto now = detail::splitSetting(field("New Value"));
    if (!now) return {};
    auto old = detail::splitSetting(field("Old Value"));
    if (old && str::EqualFold(old->name, now->name) && old->value == now->value) return {};
    c = detail::settingChange(now->name, now->value, false, e->Time);
  } else if (e->ID == 5013) {
    if (auto v = detail::splitSetting(field("Value"))) c = detail::settingChange(v->name, v->value, true, e->Time);
  }
  if (!c) return {};
  return {*c};
}

// Wider than policyChange: under a Defender policy key any named value is watched, while under a
// browser's key just the App-Bound Encryption value is.
bool Watched(std::string_view path) {
  auto [key, value] = detail::splitPath(path);
  if (value.empty()) return false;
  if (detail::isPolicyKey(key)) return true;
  if (!str::EqualFold(value, detail::kABEValue)) return false;
  for (const auto& b : Browsers())
    if (str::EqualFold(key, "HKLM\\" + b.Policy)) return true;
  return false;
}

std::vector<Change> Diff(const Values& old, const Values& now, Time at) {
  std::vector<Change> out;
  for (const auto& [path, text] : now) {  // std::map: byte order
    auto was = old.find(path);
    if (was != old.end() && was->second == text) continue;
    auto c = detail::policyChange(path, text, at);
    if (!c) continue;
    if (was != old.end()) {
      auto before = detail::policyChange(path, was->second, at);
      // Data that already meant the same kind of tampering is not news: "1" becoming "0x1" is
      // skipped, "0" becoming "1" is reported.
      if (before && before->Kind == c->Kind) continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

// Against an empty old set nothing counts as seen before, so whatever policyChange recognises is
// returned.
std::vector<Change> Bad(const Values& values, Time now) { return Diff({}, values, now); }

}  // namespace veq::defblind
