/*
 * Puts audit rules on the folders of the person's stores, turns the audited events into notes of
 * who opened what, and keeps a thread running that fills the network record. Each sync settles
 * through watchStores which folders are ruled, and recordAudit then takes events from those
 * folders only. A folder with too many events is dropped by tooBusy, and later syncs leave it
 * alone for a day. The folder maps are shared between syncs and incoming events under mu, while
 * netMu guards the watch thread. The health lines and the lineage are drawn from what the two
 * records hold.
 */
#include "service/recorders.h"

#include <algorithm>
#include <condition_variable>
#include <set>

#include <fmt/format.h>

#include "baits/folders.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/process.h"
#include "winsec/winsec.h"

namespace veq::service {

namespace {

using namespace std::chrono_literals;

// The folder part of a Windows path, and its last part.
std::string folderOf(std::string_view p) {
  // "C:\a\b.txt" gives "C:\a", and a file in the drive's root gives "C:" with no backslash. A path
  // without a backslash has an empty folder part.
  auto at = p.find_last_of('\\');
  return std::string(at == std::string_view::npos ? std::string_view() : p.substr(0, at));
}
std::string fileOf(std::string_view p) {
  auto at = p.find_last_of('\\');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

// A folder that no longer exists has no rule left to take off, so watchStores does not log these
// two errors when clearing.
bool notFound(const Error& e) { return Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound); }

// Fills in only what the caller left unset. The members settings, isBait, hint, log and why may
// stay unset, and are tested before each call.
RecorderDeps filled(RecorderDeps d) {
  if (!d.now) d.now = [] { return veq::Now(); };
  // The rule is put while the folder is held open, so a folder swapped for a link meanwhile is
  // not the one ruled.
  auto held = [settings = d.settings](std::string_view folder, const std::function<Status(std::string_view)>& op) {
    // Read at each call, so the rule is put as the person the settings name at that moment.
    auto cfg = settings ? settings() : std::nullopt;
    return baits::OnHeldDir(folder, op, cfg ? cfg->User : config::UserInfo{});
  };
  if (!d.hasRule) d.hasRule = [](std::string_view f) { return winsec::HasRecorderAudit(f); };
  if (!d.setRule)
    d.setRule = [held](std::string_view f) {
      return held(f, [](std::string_view p) { return winsec::SetRecorderAudit(p); });
    };
  if (!d.clearRule)
    d.clearRule = [held](std::string_view f) {
      return held(f, [](std::string_view p) { return winsec::ClearRecorderAudit(p); });
    };
  if (!d.savedDirs)
    d.savedDirs = [] {
      auto st = config::LoadState();
      return st ? st->RecorderDirs : std::vector<std::string>{};
    };
  if (!d.saveDirs)
    d.saveDirs = [](const std::vector<std::string>& dirs) {
      // A failed save is written again by the next sync.
      (void)config::UpdateState([&](config::State& s) {
        s.RecorderDirs = dirs;
        return Status{};
      });
    };
  if (!d.startedAt) d.startedAt = procinfo::StartedAt;
  if (!d.parentOf) d.parentOf = procinfo::ParentPID;
  if (!d.self) d.self = platform::CurrentProcessId();
  if (!d.stores) d.stores = baits::RealStores;
  if (!d.watch)
    d.watch = [log = d.log, taps = d.taps](std::stop_token stop, netrec::Record& r) {
      return netrec::Watch(
          stop, r,
          [log](std::string_view line) {
            if (log) log(std::string(line));
          },
          taps);
    };
  return d;
}

}  // namespace

// d has to be declared before rec and net, as both take their clock from it after filled has made
// sure there is one.
Recorders::Recorders(RecorderDeps deps) : d(filled(std::move(deps))), rec(d.now), net(d.now) {}

Recorders::~Recorders() = default;  // the watch loop, the last member, ends first

std::string Recorders::hint() const {
  return d.hint ? d.hint("Settings > Traps", "veq recorder on") : "`veq recorder on`";
}

std::string Recorders::whyNot() const { return d.why ? d.why() : std::string(); }

void Recorders::sync(const config::State& state) {
  std::lock_guard lock(recMu);
  auto cfg = d.settings ? d.settings() : std::nullopt;
  // Without settings nothing is touched: stores, rules and the network watch stay as the last sync
  // left them.
  if (!cfg) return;
  // The shift multiplies by 1,048,576, so a cap of 8 becomes 8,388,608.
  net.SetCap(static_cast<std::size_t>(cfg->NetRecordCap()) << 20);
  if (cfg->NoRecorder) {
    rec.SetStores({}, {});
    (void)watchStores({});  // takes every saved rule off
    netOff("it's switched off (turn it on " + hint() + ")");
    return;
  }
  // Comes before the whyNot check, whose early return would otherwise keep the network record from
  // starting.
  netOn();
  std::set<std::string> live;
  for (const auto& [id, b] : state.Baits)
    if (b.Status != "retired") live.insert(id);
  auto stores = d.stores(live, cfg->User);
  rec.SetStores(stores, d.isBait);
  Time now = d.now();
  // Where the Security log can't report opens, each store says why it isn't watched, so an
  // autopsy says it can't tell rather than that nothing was read.
  if (std::string why = whyNot(); !why.empty()) {
    // This road skips watchStores and leaves synced alone, so synced keeps naming the last sync
    // that really watched.
    for (const auto& s : stores) {
      if (s.Dirs().empty()) rec.Absent(s.ID, now);
      else rec.NotWatching(s.ID, now, why);
    }
    rec.Prune();
    return;
  }
  auto w = watchStores(stores);
  for (const auto& s : stores) {
    if (s.Dirs().empty()) {
      rec.Absent(s.ID, now);
    } else if (auto k = w.skip.find(s.ID); k != w.skip.end()) {
      rec.NotWatching(s.ID, now, k->second);
    } else {
      // The gap since the last sync closes the span there.
      if (auto n = w.notes.find(s.ID); n != w.notes.end() && !synced.IsZero()) rec.NotWatching(s.ID, synced, n->second);
      // Has to follow the NotWatching for the same store. With a last sync at 10:00 and a missing
      // rule found at 10:15, the old span ends at 10:00 and a new one begins at 10:15.
      rec.Watching(s.ID, static_cast<int>(s.Resolve().size()), now);
    }
  }
  synced = now;
  rec.Prune();
}

// Collects the wanted folders, clears saved ones no longer wanted, puts missing rules back, then
// publishes and saves the result. A store in skip is not watched at all, even if just one of its
// folders failed; a store in notes is watched but had a gap. An empty list clears each saved
// folder and leaves recDirs empty.
Recorders::Watch Recorders::watchStores(const std::vector<baits::Store>& stores) {
  Watch w;
  const Time now = d.now();
  std::map<std::string, std::string> wanted;                // lower -> spelling
  std::map<std::string, std::vector<std::string>> owners;   // lower -> store IDs
  for (const auto& s : stores) {
    for (const auto& dir : s.Dirs()) {
      std::string lower = str::ToLower(dir);
      std::optional<Time> busy;
      {
        std::lock_guard lock(mu);
        // Entries stay in the map and simply stop counting: dropped at 10:00, a folder is skipped
        // until 09:59 the next day and wanted again from 10:00.
        if (auto b = recBusy.find(lower); b != recBusy.end() && now.Sub(b->second) < 24h) busy = b->second;
      }
      if (busy) {
        w.skip[s.ID] = "Windows was logging too many opens of " + dir + ", so VEQ isn't watching it until " +
                       NoteTime(busy->Add(24h));
        continue;
      }
      // Spellings that differ only in case share one entry, where the last spelling wins and each
      // store is still listed as an owner.
      wanted[lower] = dir;
      owners[lower].push_back(s.ID);
    }
  }
  auto log = [&](const std::string& line) {
    if (d.log) d.log(line);
  };
  // The saved list also names folders ruled by an earlier run, which recDirs, empty at the start,
  // knows nothing of. A busy folder in it is cleared once more here, as it was kept out of wanted.
  const auto saved = d.savedDirs();
  for (const auto& dir : saved) {
    if (wanted.contains(str::ToLower(dir))) continue;
    if (auto s = d.clearRule(dir); !s && !notFound(s.error()))
      log(fmt::format("flight recorder: taking the audit rule off {}: {}", dir, s.error().message()));
  }
  std::map<std::string, std::string> prev, next;
  {
    std::lock_guard lock(mu);
    prev = recDirs;
  }
  for (const auto& [lower, dir] : wanted) {
    auto has = d.hasRule(dir);
    // Starts out as success, so a folder that already has its rule passes the check below without
    // a setRule call.
    Status put;
    if (has && !*has) {
      // A missing rule is a gap only if an earlier sync left folders ruled. On the first sync prev
      // is empty and no note is made. The "was gone" note overwrites one about a new folder, never
      // the other way round.
      for (const auto& id : owners[lower]) {
        if (prev.contains(lower))
          w.notes[id] = "the audit rule on " + dir + " was gone (taken off, or the folder made anew), and was put back";
        else if (!prev.empty() && !w.notes.contains(id))
          w.notes[id] = "a new folder of it appeared (" + dir + "), which VEQ only watches from its next check";
      }
      put = d.setRule(dir);
    }
    if (!has || !put) {
      const Error& e = !has ? has.error() : put.error();
      for (const auto& id : owners[lower])
        w.skip.try_emplace(id, "VEQ couldn't put its audit rule on " + dir + " (" + e.message() + ")");
      // Left out of next, the folder is neither ruled nor saved, and the next sync tries it again.
      continue;
    }
    next[lower] = dir;
  }
  std::vector<std::string> keep;
  for (const auto& [lower, dir] : next) keep.push_back(dir);
  // The map hands the folders out by lower-cased key, so both lists are sorted by spelling before
  // they are compared.
  std::sort(keep.begin(), keep.end());
  {
    std::lock_guard lock(mu);
    recDirs = std::move(next);
  }
  // The state is written only when the list changed (a failed write is tried again next time).
  auto sorted = saved;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != keep) d.saveDirs(keep);
  return w;
}

bool Recorders::ruled(const std::string& folderLower) {
  std::lock_guard lock(mu);
  return recDirs.contains(folderLower);
}

bool Recorders::recordAudit(const evtlog::ObjectAccess& a) {
  const std::string folder = str::ToLower(folderOf(a.ObjectName));
  if (!ruled(folder)) return false;
  if (d.isBait && d.isBait(a.ObjectName)) return false;  // the bait road's
  // This process's own opens are claimed, so the caller stops there, but they neither use up the
  // budget nor leave a note.
  if (a.ProcessID == d.self) return true;
  bool drop = false;
  {
    std::lock_guard lock(mu);
    const Time now = d.now();
    // A fixed window from its first event; only the event that uses the budget up drops it.
    auto& c = recCount[folder];
    // With a first event at 10:00, one at exactly 11:00 still counts in that window and the next
    // after it starts a new one.
    if (c.hour.IsZero() || now.Sub(c.hour) > 1h) c = {now, 0};
    // True for event 600 and false again for 601, so events already past the ruled check don't
    // clear and log a second time.
    drop = ++c.n == kRecorderBudget;
  }
  // Called once mu is free, because tooBusy locks it too and a std::mutex can't be taken twice by
  // one thread.
  if (drop) tooBusy(folder, a.ProcessName);
  // Either bit is enough: a mask of 0x21 is noted, 0x2 is not, though both have counted. The event
  // that used up the budget is still noted.
  if (a.AccessMask & (0x1 | 0x20)) {
    recorder::Open o{a.Time, a.ObjectName, a.ProcessID, 0, {}, a.ProcessName};
    // A start after the event means the number was reused since: start and parent unknown.
    if (auto start = d.startedAt(a.ProcessID); start && !start->After(a.Time)) {
      o.Start = *start;
      o.PPID = d.parentOf(a.ProcessID);
    }
    rec.Note(std::move(o));
  }
  return true;
}

void Recorders::tooBusy(const std::string& folderLower, const std::string& image) {
  const Time now = d.now();
  std::string dir = folderLower;
  {
    std::lock_guard lock(mu);
    if (auto it = recDirs.find(folderLower); it != recDirs.end()) dir = it->second;
    // Marked busy and taken out of recDirs before the rule is cleared, so new events are refused
    // and syncs keep away even if the clearing fails.
    recBusy[folderLower] = now;
    recDirs.erase(folderLower);
  }
  auto log = [&](const std::string& line) {
    if (d.log) d.log(line);
  };
  if (auto s = d.clearRule(dir); !s)
    log(fmt::format("flight recorder: taking the audit rule off {}: {}", dir, s.error().message()));
  log(fmt::format("flight recorder: {} logged {} opens within an hour (by {}, among others); not watched for a day",
                  dir, kRecorderBudget, image));
  // One busy folder ends the watch of the whole store, in line with watchStores, which skips a
  // store for a single busy folder.
  for (const auto& s : rec.Stores())
    if (paths::Same(s.Root, dir) || paths::Under(dir, s.Root))
      rec.NotWatching(s.ID, now,
                      "Windows was logging too many opens of it (" + fileOf(image) + " opens it all the time), so VEQ " +
                          "stopped watching " + dir + " for a day, to keep the Security log for the baits");
}

void Recorders::netOn() {
  std::lock_guard lock(netMu);
  // A thread that has finished is still joinable. After a watch the system can't run, later syncs
  // therefore start no new one until netOff has taken the old thread away.
  if (loop.joinable()) return;
  loop = std::jthread([this](std::stop_token stop) { watchLoop(stop); });
}

void Recorders::watchLoop(std::stop_token stop) {
  // These two serve only the pause between runs, which a stop request can cut short; this mu hides
  // the member of the same name.
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    Status s = d.watch(stop, net);
    if (stop.stop_requested()) return;
    if (!s && Is(s.error(), codes::kNotSupported)) return;
    // A run that ends without an error is tried again like a failed one, as nobody asked it to
    // stop.
    std::string why = s ? std::string("it ended by itself") : s.error().message();
    if (d.log) d.log(fmt::format("network record: {}; trying again in a minute", why));
    std::unique_lock lock(mu);
    // The predicate is always false, so a chance wake-up goes back to waiting and only the timeout
    // or a stop ends the pause.
    cv.wait_for(lock, stop, d.retry, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

void Recorders::netOff(const std::string& reason) {
  std::jthread t;
  {
    std::lock_guard lock(netMu);
    // Moved out under the lock and joined outside it, so netMu isn't held while the watch winds
    // down.
    t = std::move(loop);
  }
  // With the recorders off, each sync comes here again; returning now keeps the time and reason of
  // the first stop.
  if (!t.joinable()) return;
  t.request_stop();
  t.join();
  // Told after the join, when the ended watch can no longer write to the record.
  net.Stopped(d.now(), reason);
}

void Recorders::health(const HealthAppend& add) {
  auto cfg = d.settings ? d.settings() : std::nullopt;
  if (!cfg) return;
  if (cfg->NoRecorder) {
    add("Flight recorder", true,
        "off (turn it on " + hint() + "): after a catch, VEQ can't say whether the program had been at your real data");
    return;
  }
  if (std::string why = whyNot(); !why.empty()) {
    add("Flight recorder", false, why);
  } else if (auto fs = rec.Status(); fs.Stores == 0) {
    add("Flight recorder", true, "on; VEQ found none of your browsers, wallets or keys to watch");
  } else {
    // Absent stores are left out of the total: 12 stores, 4 absent and 7 watched read "7 of the
    // 8". The line is bad only when none is watched.
    add("Flight recorder", fs.Watched > 0,
        fmt::format("on, watching {} of the {} places your passwords, cookies, wallets and keys are kept (it never "
                    "alerts on its own)",
                    fs.Watched, fs.Stores - fs.Absent));
  }
  // The network record does not depend on the Security log: its line shows also when the flight
  // recorder can't work.
  auto ns = net.Status();
  if (ns.Running)
    add("Network record", true,
        fmt::format("on since {}: notes which programs send data off this PC, so after a catch VEQ can say whether "
                    "anything left (it never alerts on its own)",
                    NoteTime(ns.Since)));
  else
    add("Network record", false,
        "not running: " + ns.Why + ". After a catch, VEQ can't say whether anything left this PC");
}

std::vector<procinfo::Ancestor> Recorders::lineage(std::uint32_t pid, std::int64_t createTime) {
  std::vector<procinfo::Ancestor> out;
  if (createTime <= 0) return out;
  for (auto& f : net.Lineage(pid, FromFiletime(createTime), 8)) {
    procinfo::Ancestor a;
    a.PID = f.PID;
    a.Image = std::move(f.Image);
    // An unknown start is passed on as 0 instead of converting the zero Time.
    a.CreateTime = f.Start.IsZero() ? 0 : ToFiletime(f.Start);
    a.Exited = !f.Exit.IsZero();
    a.CmdLine = std::move(f.CmdLine);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace veq::service
