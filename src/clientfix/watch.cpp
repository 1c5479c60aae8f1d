// The watch's memory: when foreign code is put back and when that is given up, which findings
// are new, and which put-backs a caught program caused. Memory only: a restart starts over.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "clientfix/clientfix.h"

namespace veq::clientfix {

namespace {

// Past this many keys the whole set is forgotten at once, which bounds memory at the price of
// telling some findings again.
constexpr std::size_t kToldMax = 1000;
constexpr auto kRecentFor = std::chrono::hours(2);
constexpr auto kCatchSlack = std::chrono::seconds(5);
// A file changed this recently may have a write whose event is still on its way.
constexpr auto kJustWritten = std::chrono::seconds(60);

// Ties memory to content, not just to the path: new bytes in the same file start a new count.
// Empty when there is no digest.
std::string contentKey(const Seen& s) {
  std::string d = s.Sum();
  return d.empty() ? std::string() : s.file.Path + "|" + d;
}

}  // namespace

std::string why(const IO& io, const Error& err) { return io.Why ? io.Why(err) : err.message(); }

Time Watch::now() const { return Now ? Now() : veq::Now(); }

void Watch::logf(const std::string& line) const {
  if (Logf) Logf(line);
}

void Watch::init() {
  if (told.size() > kToldMax) told.clear();
}

bool Watch::tellOnce(const std::string& key) { return told.insert(key).second; }

void Watch::tellAgain(const std::string& key) { told.erase(key); }

ClientFix Watch::unreadable(const File& f, const std::string& problem) {
  ClientFix c;
  c.Client = f.Client;
  c.Path = f.Path;
  c.Found = "unreadable";
  c.Problem = problem;
  c.Time = now();
  return c;
}

// Drops entries two hours old or older before adding. Like the other lower-case members it takes
// no lock: the caller holds mu.
void Watch::note(std::uint32_t pid, const ClientFix& fix) {
  const Time cut = now().Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kRecentFor));
  std::erase_if(recent, [&](const recentFix& r) { return !r.fix.Time.After(cut); });
  recent.push_back({fix, pid});
}

// Tries one put-back, or gives up on content that has failed kTries times. The second result says
// whether Restore was run, so callers don't log a repeat. Without a digest nothing is counted and
// each call tries again.
Watch::Restoring Watch::restore(std::uint32_t pid, const Seen& seen, const IO& io) {
  const std::string key = contentKey(seen);
  if (!key.empty()) {
    auto t = tries.find(key);
    if (t != tries.end() && t->second >= kTries) {
      ClientFix f = Fix(now(), seen);
      f.Problem = fmt::format("VEQ tried {} times, and something put it straight back or wouldn't let it be written", kTries);
      return {f, false};
    }
  }
  ClientFix f = Restore(seen, io);
  if (!key.empty()) {
    if (f.Restored) {
      // Success clears the count, so kTries means failures in a row for the same content.
      tries.erase(key);
    } else if (tries[key] == kTries - 1) {
      tries[key] = kTries;
      logf(fmt::format("discord check: {} couldn't be put back {} times ({}): not tried again while it holds the same",
                       seen.file.Path, kTries, f.Problem));
    } else {
      ++tries[key];
    }
  }
  note(pid, f);
  return {f, true};
}

Tally Watch::Health(const std::vector<Person>& people) {
  std::lock_guard lock(mu);
  init();
  Tally t;
  for (const auto& p : people) {
    for (const auto& file : p.Files) {
      ++t.Files;
      if (Busy && Busy(file.Path)) {
        logf(fmt::format("discord check: {} was just written: left to the look at that write", file.Path));
        continue;
      }
      Seen s = Look(file, p.io);
      if (s.Err) {
        // One failed read may be passing, so it takes a second in a row, or a refusal, to count as
        // unreadable. A read that works resets this.
        int n = ++misses[file.Path];
        logf(fmt::format("discord check: {}: {}", file.Path, s.Err->message()));
        bool refused = p.io.Blocked && p.io.Blocked(*s.Err);
        if (refused || n >= 2) {
          ++t.Unreadable;
          if (tellOnce(file.Path + "|unreadable")) t.UnreadableFixes.push_back(unreadable(file, why(p.io, *s.Err)));
        }
        continue;
      }
      misses.erase(file.Path);
      tellAgain(file.Path + "|unreadable");
      const auto& kind = s.judgement.Kind;
      if (kind == "empty") {
        logf(fmt::format("discord check: {} is empty (being written?): looked at again next time", file.Path));
      } else if (kind == "loader") {
        ++t.Loaders;
        if (tellOnce(contentKey(s))) {
          logf(fmt::format("discord check: {} loads {}", file.Path, str::Join(s.judgement.Loads, ", ")));
          t.LoaderFixes.push_back(Fix(now(), s));
        }
      } else if (kind == "injected") {
        ++t.Injected;
        const Time at = now();
        // Fresh means changed within the last 60 seconds and not in the future: at 12:00:00, a
        // change at 11:59:30 is fresh and one at 11:59:00 is not. An unknown time is never fresh.
        const bool fresh = !s.Changed.IsZero() && !s.Changed.After(at) &&
                           s.Changed.After(at.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kJustWritten)));
        if (fresh && LookSoon && LookSoon(file)) {
          logf(fmt::format("discord check: {} was written a moment ago: left to a look at that write", file.Path));
          continue;
        }
        auto [fix, attempted] = restore(0, s, p.io);
        if (attempted)
          logf(fmt::format("discord check: code was written into {} (sha256 {}); put back: {} {}; evidence {}",
                           file.Path, fix.SHA256, fix.Restored, fix.Problem, fix.Evidence));
        const std::string key = contentKey(s);
        bool first = tellOnce(key);
        // Forgetting the key after a success makes the same code news if it returns; a failure
        // stays told, so it is reported once.
        if (fix.Restored) tellAgain(key);
        if (fix.Restored || first) t.InjectedFixes.push_back(fix);
      }
    }
  }
  return t;
}

// Looks at one file after a write and puts back injected code. The pid isn't known here, so 0 is
// noted; Note() can fill it in later.
WrittenResult Watch::Written(const File& file, const IO& io) {
  std::lock_guard lock(mu);
  init();
  WrittenResult r;
  r.seen = Look(file, io);
  if (r.seen.Err || r.seen.judgement.Kind != "injected") return r;
  r.found = true;
  r.fix = restore(0, r.seen, io).fix;
  return r;
}

// Sorts findings into autopsy, for what the caught pids or the time of the catch explain, and
// alert, for other injected code.
AfterCatchResult Watch::AfterCatch(const std::vector<Person>& people, Time at, const std::vector<std::uint32_t>& pids) {
  std::lock_guard lock(mu);
  init();
  AfterCatchResult out;
  std::map<std::string, std::size_t> covered;  // lower-cased path -> its place in the autopsy list
  // Must finish before the put-backs below: restore() calls note(), which changes recent and would
  // invalidate this loop.
  for (const auto& r : recent) {
    if (r.pid == 0 || std::find(pids.begin(), pids.end(), r.pid) == pids.end()) continue;
    const std::string place = str::ToLower(r.fix.Path);
    if (auto c = covered.find(place); c != covered.end()) {
      // A later fix for the same path replaces the earlier one in its place, so this loop lists a
      // path once.
      out.autopsy[c->second] = r.fix;
    } else {
      covered[place] = out.autopsy.size();
      out.autopsy.push_back(r.fix);
    }
  }
  const Time since = at.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kCatchSlack));
  for (const auto& p : people) {
    for (const auto& file : p.Files) {
      if (covered.contains(str::ToLower(file.Path)) || (Busy && Busy(file.Path))) continue;
      Seen s = Look(file, p.io);
      if (s.Err) continue;
      // For a catch at 12:00:10, a change at 12:00:06 is ours and one at 12:00:05 isn't. A zero
      // time on either side gives false.
      const bool ours = !at.IsZero() && !s.Changed.IsZero() && s.Changed.After(since);
      const auto& kind = s.judgement.Kind;
      if (kind == "injected") {
        auto [fix, attempted] = restore(0, s, p.io);
        if (attempted)
          logf(fmt::format("after a catch: {} held code (sha256 {}); put back: {} {}; evidence {}", file.Path,
                           fix.SHA256, fix.Restored, fix.Problem, fix.Evidence));
        if (ours) {
          out.autopsy.push_back(fix);
        } else {
          const std::string key = contentKey(s);
          bool first = tellOnce(key);
          if (fix.Restored) tellAgain(key);
          if (fix.Restored || first) out.alert.push_back(fix);
        }
      } else if ((kind == "loader" || kind == "mod") && ours) {
        out.autopsy.push_back(Fix(now(), s));
      }
    }
  }
  return out;
}

void Watch::Note(std::uint32_t pid, const ClientFix& fix) {
  std::lock_guard lock(mu);
  // Newest first: a fix already noted with the same path and time just gets its pid; otherwise a
  // second entry would appear in recent.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (it->fix.Path == fix.Path && it->fix.Time.Equal(fix.Time)) {
      it->pid = pid;
      return;
    }
  }
  note(pid, fix);
}

void Watch::Told(const std::string& path, const std::string& digest) {
  std::lock_guard lock(mu);
  init();
  // The key must be built just as contentKey() builds it, or Health and AfterCatch would tell this
  // finding again.
  told.insert(path + "|" + digest);
}

}  // namespace veq::clientfix
