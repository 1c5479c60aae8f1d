// Which writes hit a hijack point, what is harmless, command lines and the recently armed points.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "elevtrap/elevtrap.h"
#include "elevtrap/internal.h"

namespace veq::elevtrap {

namespace detail {

// Looks at the prefix alone, so a hive name must lose its _Classes ending before its SID is kept.
// The system account S-1-5-18 and names such as .DEFAULT fail. Upper-casing first lets s-1-12-1-9
// pass.
bool realUser(std::string_view sid) {
  std::string s = str::ToUpper(sid);
  return s.starts_with("S-1-5-21-") || s.starts_with("S-1-12-1-");
}

bool samePath(std::string_view a, std::string_view b) {
  auto clean = [](std::string_view p) {
    std::string s = str::ReplaceAll(p, "/", "\\");
    if (s.starts_with("\\\\?\\")) s.erase(0, 4);
    while (s.find("\\\\") != std::string::npos) s = str::ReplaceAll(s, "\\\\", "\\");
    return s;
  };
  return str::EqualFold(clean(a), clean(b));
}

// Quotes vanish and runs of blanks become one, so -x  "a b" and -x a b come out the same. Runs
// needs this because the two texts may be quoted differently.
std::string squash(std::string_view text) { return str::Join(str::Fields(str::ReplaceAll(text, "\"", "")), " "); }

void Failures::Add(std::string_view item, const Error& err) {
  lines_.push_back(fmt::format("{}: {}", item, err.message()));
  // Only the first error stays an Error. Later ones survive as lines of text, which Joined puts
  // into the first one's message.
  if (!first_) first_ = err;
}

void Failures::Add(const Error& err) {
  lines_.push_back(err.message());
  if (!first_) first_ = err;
}

std::optional<Error> Failures::Joined() const {
  if (!first_) return std::nullopt;
  return first_->WithMessage(str::Join(lines_, "\n"));
}

Status Failures::AsStatus() const {
  if (auto e = Joined()) return Fail(*e);
  return {};
}

}  // namespace detail

namespace {

// These are lower case because they are compared with lowered text; a capital letter here would
// never match.
constexpr std::string_view kUsersRoot = "\\registry\\user\\";
constexpr std::string_view kClassesHive = "_classes";
constexpr std::string_view kSoftwareClasses = "software\\classes\\";
// The class id Windows itself writes as the folder command's DelegateExecute.
constexpr std::string_view kStockFolderCommand = "{11dbb47c-a525-400b-9e80-a54615a090c0}";

std::string trimBackslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return std::string(s);
}

// Without a backslash, find gives npos and the whole key comes back.
std::string firstPart(std::string_view key) { return std::string(key.substr(0, key.find('\\'))); }

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<Hit> FromRegistry(std::string_view objectName, std::string_view valueName, std::string_view data) {
  const std::string key = trimBackslashes(objectName);
  if (!str::ToLower(key).starts_with(kUsersRoot)) return std::nullopt;
  // Taken from the key in its original case, because it becomes the hit's Key; only the copies
  // used for comparing are lowered.
  const std::string rest = key.substr(kUsersRoot.size());
  const auto slash = rest.find('\\');
  const std::string hive = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : str::ToLower(rest.substr(slash + 1));

  std::string sid = hive;
  // Set when the key lies among a user's classes, by either route: <sid>_Classes\X and
  // <sid>\Software\Classes\X both leave X here. It stays empty for other keys.
  std::optional<std::string> classPath;
  if (str::ToLower(hive).ends_with(kClassesHive)) {
    sid = hive.substr(0, hive.size() - kClassesHive.size());
    classPath = path;
  } else if (path.starts_with(kSoftwareClasses)) {
    classPath = path.substr(kSoftwareClasses.size());
  }
  if (!detail::realUser(sid)) return std::nullopt;

  for (const auto& row : classify::HijackPoints) {
    // A class row matches on its key, whatever the value is called. The other rows also need the
    // value name, and an empty classPath, so an Environment key inside a _Classes hive is no hit.
    const bool match = row.Classes ? classPath && *classPath == str::ToLower(row.Key)
                                   : !classPath && path == str::ToLower(row.Key) && str::EqualFold(valueName, row.Value);
    if (match) return Hit{sid, row, rest, std::string(valueName), std::string(data), false};
  }
  return std::nullopt;
}

bool Ignored(const Hit& hit) {
  if (hit.Deleted) return true;
  std::string_view data = str::TrimSpace(hit.Data);
  if (hit.Point.Folder) return data.empty() || str::EqualFold(data, kStockFolderCommand);
  // An emptied class command still counts as a hit, unlike an emptied folder command or
  // environment value.
  if (hit.Point.Classes) return false;
  return data.empty();
}

bool HijackTop(std::string_view keyName) {
  return std::any_of(classify::HijackPoints.begin(), classify::HijackPoints.end(), [&](const auto& row) {
    return row.Classes && str::EqualFold(firstPart(row.Key), keyName);
  });
}

Hive UserHive(std::string_view name) {
  Hive h;
  h.SID = std::string(name);
  if (str::ToLower(name).ends_with(kClassesHive)) {
    h.SID.resize(h.SID.size() - kClassesHive.size());
    h.Classes = true;
  }
  // Judged after the suffix is cut, so a person's two hives get the same SID and the same answer.
  h.Real = detail::realUser(h.SID);
  return h;
}

std::string Program(std::string_view commandLine) {
  std::string_view s = str::TrimSpace(commandLine);
  if (s.empty()) return {};
  if (s.front() == '"') {
    s.remove_prefix(1);
    // If the closing quote is missing, find gives npos and the rest of the line is the program.
    return std::string(s.substr(0, s.find('"')));
  }
  // An unquoted path may hold blanks, so the cut comes after .exe, not at the first blank. Only
  // the first .exe is tried: in C:\a.exec\b.exe x a c follows it, so the cut falls back to the
  // first blank.
  if (auto exe = str::ToLower(s).find(".exe"); exe != std::string::npos) {
    const auto end = exe + 4;
    if (end == s.size() || blank(s[end])) return std::string(s.substr(0, end));
  }
  auto cut = std::find_if(s.begin(), s.end(), blank);
  return std::string(s.begin(), cut);
}

bool InMock(std::string_view path, std::string_view systemDrive) {
  // The blank after Windows is what tells this folder from the real one; trimming it would make
  // every path under the real folder match.
  const std::string folder = str::ToLower(trimBackslashes(systemDrive) + "\\Windows ");
  std::string_view p = path;
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  const std::string lower = str::ToLower(p);
  return lower == folder || lower.starts_with(folder + "\\");
}

void Armed::Set(const std::string& point, std::string who, const Time& at) {
  std::lock_guard lock(mu_);
  notes_[point] = Note{std::move(who), at};
}

std::string Armed::Get(const std::string& point, const Time& now) const {
  std::lock_guard lock(mu_);
  auto it = notes_.find(point);
  if (it == notes_.end()) return {};
  const auto since = now.Sub(it->second.at);
  // Both ends are included: 120 seconds after arming still answers, 121 doesn't. A time up to 60
  // seconds before the arming is accepted too.
  if (since > std::chrono::seconds(120) || since < -std::chrono::seconds(60)) return {};
  return it->second.who;
}

bool Runs(std::string_view taskCommand, std::string_view taskArgs, std::string_view image,
          std::string_view commandLine, const Expander& expand) {
  auto expanded = [&](std::string_view t) { return expand ? expand(t) : std::string(t); };
  const std::string c = str::ToLower(str::Trim(str::TrimSpace(expanded(taskCommand)), "\""));
  const std::string i = str::ToLower(image);
  if (c.empty() || i.empty()) return false;
  if (auto pct = c.rfind('%'); pct != std::string::npos) {
    // A variable nobody expanded: what follows it must end the image path.
    const std::string tail = c.substr(pct + 1);
    // For %windir%\system32\evil.exe the tail is \system32\evil.exe. An empty tail is refused
    // because every image path ends with it.
    if (tail.empty() || !i.ends_with(tail)) return false;
  } else if (c.find_first_of("\\/") == std::string::npos) {
    // A bare name fits an image in any folder, but must equal the whole file name: evil becomes
    // evil.exe and doesn't match notevil.exe.
    const std::string name = c.ends_with(".exe") ? c : c + ".exe";
    const auto cut = i.find_last_of("\\/");
    if (name != (cut == std::string::npos ? i : i.substr(cut + 1))) return false;
  } else if (!detail::samePath(c, i)) {
    return false;
  }
  const std::string a = detail::squash(str::ToLower(expanded(taskArgs)));
  // A task without arguments matches any command line; otherwise its arguments need only appear
  // somewhere in it.
  return a.empty() || detail::squash(str::ToLower(commandLine)).find(a) != std::string::npos;
}

}  // namespace veq::elevtrap
