/*
 * Decides when a disk gets a new undo copy, which copies go and which are held after an alert,
 * without changing the lists passed in. Due and Room settle whether a copy is wanted and whether
 * it fits; Prune then picks deletions from one disk's copies in three passes: age, count and
 * space. Hold and Release tie copies to alerts through Held and HeldFor, and Prune reads Held. The
 * path half rests on relIn, which within and Scope use to tell what lies under a folder.
 */
#include "undo/policy.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/winpath.h"

namespace veq::undo {

using config::UndoCopy;

Choices Offered() {
  Choices c;
  for (int v : config::UndoEveryChoices) c.EveryHours.push_back(v);
  for (int v : config::UndoKeepChoices) c.KeepDays.push_back(v);
  for (int v : config::UndoCapChoices) c.CapPercent.push_back(v);
  return c;
}

// MinFree, MaxCopies, HoldTime and Slack are not settings and keep the defaults of Policy.
Policy PolicyOf(const config::Undo& settings) {
  Policy p;
  p.Every = settings.Every();
  p.Keep = settings.Keep();
  p.Cap = settings.Cap();
  return p;
}

bool Due(const Policy& p, std::string_view volume, const std::vector<UndoCopy>& own, const Time& now) {
  const UndoCopy* latest = nullptr;
  for (const auto& c : own)
    if (c.Volume == volume && (!latest || c.Created.After(latest->Created))) latest = &c;
  if (!latest) return true;
  // The bound is inclusive: with Every at 4 hours, a newest copy exactly 4 hours old is due.
  if (now.Sub(latest->Created) >= p.Every) return true;
  // The clock was set back.
  return latest->Created.Sub(now) > p.Slack;
}

std::string Room(const Policy& p, const Space& s) {
  if (s.Total <= 0) return {};
  if (s.Free * 100 < p.MinFree * s.Total) return fmt::format("less than {}% of the disk is free", p.MinFree);
  // Used 40 less Others 10 is 30 of 1000, and 3000 >= 3 * 1000 refuses at exactly 3%. Prune
  // compares with >, so there it deletes nothing for share.
  if (s.Known && s.veqUsed() * 100 >= p.Cap * s.Total)
    return fmt::format("VEQ's copies already take {}% of the disk, its limit", p.Cap);
  return {};
}

namespace {
bool held(const UndoCopy& c, const Time& now) { return c.Held.After(now); }
}  // namespace

std::vector<Drop> Prune(const Policy& p, std::string_view volume, const std::vector<UndoCopy>& own, const Space& s,
                        const Time& now) {
  std::vector<UndoCopy> mine;
  for (const auto& c : own)
    if (c.Volume == volume) mine.push_back(c);
  std::stable_sort(mine.begin(), mine.end(), [](const UndoCopy& a, const UndoCopy& b) { return a.Created.Before(b.Created); });
  std::vector<Drop> drops;
  std::vector<bool> dropped(mine.size(), false);
  auto drop = [&](std::size_t i, std::string why) {
    dropped[i] = true;
    drops.push_back({mine[i], std::move(why)});
  };
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const auto& c = mine[i];
    if (!held(c, now) && now.Sub(c.Created) > p.Keep) {
      drop(i, "older than " + days(p.Keep));
    } else if (c.Created.Sub(now) > std::chrono::hours(24)) {
      // The hold is not consulted here. Between Slack and 24 hours ahead a copy stays, though Due
      // already asks for a new one.
      drop(i, "made while the clock was wrong");
    }
  }
  auto left = [&] { return std::count(dropped.begin(), dropped.end(), false); };
  // Held copies count towards the limit but are passed over, so the count can stay above
  // MaxCopies; the break ends the loop once no unheld copy is left.
  while (left() > p.MaxCopies) {
    std::size_t i = 0;
    while (i < mine.size() && (dropped[i] || held(mine[i], now))) ++i;
    if (i == mine.size()) break;
    drop(i, fmt::format("more than {} copies", p.MaxCopies));
  }
  if (s.Total > 0) {
    bool shortFree = s.Free * 100 < p.MinFree * s.Total;
    bool overShare = s.Known && s.veqUsed() * 100 > p.Cap * s.Total;
    if (shortFree || overShare) {
      // The newest undropped copy always stays.
      std::size_t newest = mine.size();
      for (std::size_t i = mine.size(); i-- > 0;)
        if (!dropped[i]) {
          newest = i;
          break;
        }
      for (std::size_t i = 0; i < mine.size(); ++i) {
        // At most one copy goes for space in each call: s was measured before these drops and
        // can't show what they free.
        if (dropped[i] || i == newest || held(mine[i], now)) continue;
        drop(i, shortFree ? fmt::format("less than {}% of the disk was free", p.MinFree)
                          : fmt::format("VEQ's copies took more than {}% of the disk", p.Cap));
        break;
      }
    }
  }
  return drops;
}

std::string days(std::chrono::nanoseconds d) {
  auto half = std::chrono::minutes(30);
  // Rounds to the nearest hour, halves up: 30 minutes gives "an hour", while 29 gives 0 hours and
  // so "0 days".
  auto h = std::chrono::floor<std::chrono::hours>(d + half).count();
  if (h % 24 == 0) return h == 24 ? "a day" : fmt::format("{} days", h / 24);
  return h == 1 ? "an hour" : fmt::format("{} hours", h);
}

std::vector<UndoCopy> Hold(const std::vector<UndoCopy>& own, const Time& before, const std::string& alertID,
                           const Time& until) {
  std::vector<UndoCopy> out = own;
  std::map<std::string, std::size_t> chosen;  // volume -> index
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i].Created.Before(before)) continue;
    auto it = chosen.find(out[i].Volume);
    if (it == chosen.end() || out[i].Created.After(out[it->second].Created)) chosen[out[i].Volume] = i;
  }
  for (auto& [volume, i] : chosen) {
    auto& c = out[i];
    // A later alert can lengthen a hold but not shorten it.
    if (until.After(c.Held)) c.Held = until;
    if (std::find(c.HeldFor.begin(), c.HeldFor.end(), alertID) == c.HeldFor.end()) {
      std::vector<std::string> ids = c.HeldFor;
      ids.push_back(alertID);
      c.HeldFor = std::move(ids);
    }
  }
  return out;
}

std::vector<UndoCopy> Release(const std::vector<UndoCopy>& own, const std::string& alertID) {
  std::vector<UndoCopy> out = own;
  for (auto& c : out) {
    auto n = std::erase(c.HeldFor, alertID);
    // Held is cleared only when this call took off the last holder; with another alert left, the
    // time stands.
    if (n > 0 && c.HeldFor.empty()) c.Held = Time();
  }
  return out;
}

std::optional<std::string> relIn(std::string_view folder, std::string_view path) {
  if (folder.empty() || folder == ".") return std::nullopt;
  std::string f = winpath::Clean(folder);
  std::string p = winpath::Clean(path);
  std::string lf = str::ToLower(f), lp = str::ToLower(p);
  if (lp == lf) return std::string(".");
  std::string prefix = lf.ends_with('\\') ? lf : lf + "\\";
  if (!lp.starts_with(prefix) || lp.size() == prefix.size()) return std::nullopt;
  std::string rest = p.substr(prefix.size());
  if (rest == ".." || rest.starts_with("..\\")) return std::nullopt;
  return rest;
}

bool within(std::string_view path, std::string_view folder) { return relIn(folder, path).has_value(); }

ScopeOf Scope(const config::UserInfo& person) {
  ScopeOf s;
  std::string profile = winpath::Clean(person.Profile);
  if (!person.Profile.empty()) s.Roots.push_back(profile);
  for (const std::string* known : {&person.Desktop, &person.Documents, &person.Downloads}) {
    if (known->empty()) continue;
    std::string k = winpath::Clean(*known);
    if (!within(k, profile)) s.Roots.push_back(k);
  }
  // Only the first part below the profile counts: .ssh\id is skipped, Desktop\.hidden is not. The
  // profile is captured by value because Skip outlives this call.
  s.Skip = [profile](std::string_view p) {
    auto rel = relIn(profile, p);
    if (!rel || *rel == ".") return false;
    std::string first = rel->substr(0, rel->find('\\'));
    return first.starts_with(".") || str::EqualFold(first, "AppData");
  };
  return s;
}

bool ignoredName(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {".ds_store", "thumbs.db", "desktop.ini", "icon\r",
                                                           ".localized"};
  return names.contains(str::ToLower(name));
}

}  // namespace veq::undo
