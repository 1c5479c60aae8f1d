/*
 * Watches the file Discord starts from, for the configured person and the bait owners, and puts it
 * back when code was written into it. health() finds the folders, arms each with an audit rule,
 * prunes the rest and raises alerts for what it finds. audit() turns write events under armed
 * folders into looks on a few workers; written() judges the file, and putBack() or settled() logs
 * the outcome and passes cases to caught(). clientMu guards the armed folders and the pending
 * writes, looksMu the worker pool; where both are held, clientMu is taken first.
 */
#include "service/client_host.h"

#include <fmt/format.h>

#include <algorithm>

#include "baits/appfiles.h"
#include "baits/folders.h"
#include "baits/locations.h"
#include "base/strings.h"
#include "config/state.h"
#include "engine/engine.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"
#include "winsec/winsec.h"

namespace veq::service {

using clientfix::ClientFix;
using config::UserInfo;
using str::ToLower;

namespace {

// Writes kept for one file while its look is pending; past this the oldest is dropped.
constexpr std::size_t kPendingMax = 16;
// The access bits for writing and appending data. On a folder the same bits mean adding a file or
// a subfolder, which is why audit() minds folder events too.
constexpr std::uint32_t kWriteData = 0x2, kAppendData = 0x4;

std::string lastPart(std::string_view p) {
  auto i = p.find_last_of('\\');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}
// Gives C:\a for C:\a\index.js, and nothing for a name without a backslash, where lastPart() gives
// the whole name.
std::string parent(std::string_view p) {
  auto i = p.find_last_of('\\');
  return std::string(i == std::string_view::npos ? std::string_view() : p.substr(0, i));
}

// Waits until the moment or the stop; false when the stop came first.
bool waitUntil(std::stop_token stop, std::chrono::steady_clock::time_point at) {
  // Nothing notifies this condition and its test stays false, so only the time or the stop token
  // ends the wait. The mutex guards no data; the wait just needs one.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, at, [] { return false; });
  return !stop.stop_requested();
}

alerts::BaitHit hitOf(const ClientFix& f, std::string_view access) {
  return {"client-code", engine::ClientTrapName(f.Client), f.Path, std::string(access), f.Time};
}

std::string sentences(const std::vector<ClientFix>& fixes) {
  std::vector<std::string> s;
  for (const auto& f : fixes) s.push_back(clientfix::Line(f));
  return str::Join(s, " ");
}

}  // namespace

// Picks the newest event that isn't after the moment; of two at the same time, the later in the
// list wins. With events at 1, 3 and 5 and the moment at 4 it gives the one at 3. When all came
// after the moment the first one stands in, and with no events the result is a default
// ClientWrite.
ClientWrite lastWriter(const std::vector<ClientWrite>& events, const Time& moment) {
  const ClientWrite* best = nullptr;
  for (const auto& e : events)
    if (!e.event.Time.After(moment) && (best == nullptr || !e.event.Time.Before(best->event.Time))) best = &e;
  if (best != nullptr) return *best;
  return events.empty() ? ClientWrite{} : events.front();
}

ClientWatch::ClientWatch(ClientDeps deps) : d(std::move(deps)) {
  if (!d.createTime) d.createTime = [](std::uint32_t pid) { return procinfo::CreateTime(pid); };
  if (!d.safe) d.safe = [](std::string_view, const std::function<void()>& fn) { fn(); };
  // At least one worker even when lookers is 0, or a queued look would never run.
  looks_ = std::make_unique<Workers>(Workers::Options{
      .threads = std::max<std::size_t>(d.lookers, 1), .bound = d.looksWaiting, .name = "discord watch", .log = {}});
}

ClientWatch::~ClientWatch() { stop(); }

void ClientWatch::stop() {
  // The pool is moved out under looksMu and joined with no lock held: a running look takes
  // clientMu to collect its writes, so joining under that lock would hang. From here on lookAt()
  // finds no pool and refuses new looks, and a second stop returns early.
  std::unique_ptr<Workers> looks;
  {
    std::lock_guard lock(looksMu);
    looks = std::move(looks_);
  }
  if (!looks) return;
  looks->Stop();  // the looks under way end at their next wait; those waiting are dropped
  looks.reset();  // joins
  std::lock_guard lock(clientMu);
  pendingWrites.clear();  // the dropped looks' writes
}

void ClientWatch::say(const std::string& line) {
  if (d.log) d.log(line);
}

clientfix::Watch& ClientWatch::watch() {
  // Set at first use and only once, as the health check and several workers may ask for the watch
  // at the same time.
  std::call_once(hooked_, [this] {
    watch_.Logf = [this](const std::string& l) { say(l); };
    watch_.Busy = [this](const std::string& p) { return busy(p); };
    watch_.LookSoon = [this](const clientfix::File& f) { return lookSoon(f); };
  });
  return watch_;
}

// True from the moment a look is asked for until that look takes the file's list of writes. Keys
// are lower-case paths, so the letter case of the path doesn't matter.
bool ClientWatch::busy(const std::string& path) {
  std::lock_guard lock(clientMu);
  return pendingWrites.contains(ToLower(path));
}

// Counts the looks still in the queue as well as those running; false once the watch is stopped.
bool ClientWatch::looking() {
  std::lock_guard lock(looksMu);
  return looks_ && looks_->Running() + looks_->Waiting() > 0;
}

// ---- people, their files and the rules ----

std::vector<UserInfo> ClientWatch::people(const config::Config& cfg) {
  // The configured person comes first and stays in even without a state. Bait owners follow, one
  // for each profile folder whatever its letter case; those without a profile are left out.
  std::vector<UserInfo> out{cfg.User};
  auto st = config::LoadState();
  if (!st) return out;
  std::set<std::string> profiles{ToLower(cfg.User.Profile)};
  for (const auto& [sid, u] : st->BaitOwners) {
    const std::string p = ToLower(u.Profile);
    if (p.empty() || !profiles.insert(p).second) continue;
    out.push_back(u);
  }
  return out;
}

clientfix::IO ClientWatch::io(const UserInfo& person) {
  // A given io replaces the whole set. Otherwise each file hook holds its own copy of the person,
  // so the set stays usable after the caller's reference is gone.
  if (d.io) return d.io(person);
  clientfix::IO o;
  o.GOOS = "windows";
  o.Read = [person](std::string_view p, std::int64_t limit) -> Result<std::string> {
    auto r = baits::ReadAppFile(p, limit, person);
    // The reader's too-big code becomes clientfix's own error; other errors pass through
    // unchanged.
    if (!r && Is(r.error(), baits::kTooBigCode)) return Fail(clientfix::ErrTooBig());
    return r;
  };
  o.Rewrite = [person](std::string_view p, std::string_view data) { return baits::RewriteAppFile(p, data, person); };
  o.Changed = [person](std::string_view p) { return baits::AppFileChanged(p, person); };
  o.Hash = [person](std::string_view p) { return baits::HashAppFile(p, person); };
  o.Copy = [person](std::string_view p, std::string_view to) { return baits::CopyAppFile(p, to, person); };
  o.Blocked = [](const Error& e) { return baits::Blocked(e); };
  o.Why = [](const Error& e) { return baits::BlockedWhy(e); };
  o.Evidence = paths::EvidenceDir();
  return o;
}

std::vector<clientfix::File> ClientWatch::findFor(const UserInfo& person) {
  return d.find ? d.find(person) : clientfix::Find("windows", nullptr, person);
}

std::vector<clientfix::Person> ClientWatch::files(const config::Config& cfg) {
  std::vector<clientfix::Person> out;
  for (const auto& u : people(cfg)) out.push_back({findFor(u), io(u)});
  return out;
}

// Makes sure a folder has its audit rule and a record in the state. It is called again at each
// health check, so it also puts back a rule that has gone missing.
void ClientWatch::arm(const std::string& folder, const UserInfo& person) {
  const std::string key = ToLower(folder);
  bool armed = false;
  {
    // Heard from before its rule goes on: a write the moment after must not pass by. A folder
    // whose rule or record fails is let go again, and the next check tries it anew.
    std::lock_guard lock(clientMu);
    // True when an earlier check had already armed the folder; its entry then stays as it was,
    // person included.
    armed = !armedDirs.try_emplace(key, person).second;
  }
  auto letGo = [&] {
    std::lock_guard lock(clientMu);
    armedDirs.erase(key);
  };
  bool put = false;
  auto step = [&](std::string_view f) -> Status {
    auto has = d.hasRule ? d.hasRule(f, person) : winsec::HasClientAudit(f);
    // A rule that can't be queried is treated like a missing one and set again; put remembers that
    // for the log line below.
    if (has && *has) return {};
    put = true;
    return d.setRule ? d.setRule(f, person) : winsec::SetClientAudit(f);
  };
  Status st = d.hasRule ? step(folder) : baits::OnHeldDir(folder, step, person);
  if (!st) {
    say(fmt::format("discord watch: {}: {}", folder, st.error().message()));
    // Only a first arming is undone. A folder armed earlier stays armed when this check fails,
    // since its rule may still be on and its events still worth hearing.
    if (!armed) letGo();
    return;
  }
  if (put && armed)
    say(fmt::format("discord watch: the audit rule was gone from {} (Discord reinstalled, or the rule taken off): put back",
                    folder));
  if (armed) return;
  // Kept armed only once the record is stored, so that uninstall finds every rule to take off.
  auto stored = config::UpdateState([&](config::State& s) -> Status {
    // A folder that is recorded already gets no second record, whatever its letter case.
    for (const auto& c : s.ClientDirs)
      if (str::EqualFold(c.Path, folder)) return {};
    s.ClientDirs.push_back({folder, person.SID});
    return {};
  });
  if (!stored) {
    say(fmt::format("discord watch: {}: the rule couldn't be recorded: {} (tried again at the next check)", folder,
                    stored.error().message()));
    letGo();
  }
}

void ClientWatch::prune(const std::set<std::string>& found, const std::vector<UserInfo>& people) {
  {
    // Events under these folders are turned away from here on, before their rules come off. The
    // record goes last, and only when the folder is gone or its rule is off; otherwise it stays,
    // so that a later pruning tries again.
    std::lock_guard lock(clientMu);
    std::erase_if(armedDirs, [&](const auto& kv) { return !found.contains(kv.first); });
  }
  auto st = config::LoadState();
  if (!st) return;
  std::set<std::string> gone;
  for (const auto& c : st->ClientDirs) {
    const std::string key = ToLower(c.Path);
    if (found.contains(key)) continue;
    auto info = platform::Lstat(c.Path);
    // Only a plain "not found" counts as gone. After any other error, such as access denied, the
    // folder may still carry its rule, so taking it off is still tried.
    if (!info && (Is(info.error(), codes::kFileNotFound) || Is(info.error(), codes::kPathNotFound))) {
      gone.insert(key);
      continue;
    }
    UserInfo owner = baits::DirOwner(c.Path, c.SID, people);
    auto clear = [&](std::string_view f) { return d.clearRule ? d.clearRule(f, owner) : winsec::ClearClientAudit(f); };
    Status off = d.clearRule ? clear(c.Path) : baits::OnHeldDir(c.Path, clear, owner);
    if (!off) {
      say(fmt::format("discord watch: {} isn't watched any more, but its rule couldn't be taken off: {}", c.Path,
                      off.error().message()));
      continue;
    }
    say(fmt::format("discord watch: {} isn't watched any more: its rule taken off", c.Path));
    gone.insert(key);
  }
  if (gone.empty()) return;
  (void)config::UpdateState([&](config::State& s) -> Status {
    std::erase_if(s.ClientDirs, [&](const config::ClientDir& c) { return gone.contains(ToLower(c.Path)); });
    return {};
  });  // a failed update leaves the records for the next pruning
}

// ---- written start-up files ----
// Each file written gets one look at a time on the watch's few workers: a slow look holds up the
// later writes of its own file only, and a flood of written files waits in a bounded queue.

const UserInfo* ClientWatch::armedFor(const std::string& lowerName) {
  // The caller holds clientMu for as long as it uses the result, which points into armedDirs. The
  // backslash test keeps siblings out: with c:\a\mod armed, c:\a\mod\x matches and c:\a\mods\x
  // doesn't. The armed folder itself doesn't match either.
  for (const auto& [folder, u] : armedDirs)
    if (lowerName.size() > folder.size() && lowerName.starts_with(folder) && lowerName[folder.size()] == '\\')
      return &u;
  return nullptr;
}

// Returns true when the object lies under an armed folder, even if the event leads to no look, and
// false when the event isn't this watch's.
bool ClientWatch::audit(const evtlog::ObjectAccess& a) {
  std::lock_guard lock(clientMu);
  const std::string name = ToLower(a.ObjectName);
  const UserInfo* person = armedFor(name);
  if (person == nullptr) return false;
  // Events of the d.self process are claimed but start no look, so a file put back by that process
  // doesn't call for another look. The same goes for accesses that neither write nor append.
  if (a.ProcessID == d.self || !(a.AccessMask & (kWriteData | kAppendData))) return true;
  std::string path;
  // Only index.js directly inside discord_desktop_core is looked at. An event on that folder
  // itself may mean a file was added to it, so it leads to the same index.js.
  if (lastPart(name) == "index.js" && lastPart(parent(name)) == "discord_desktop_core") {
    path = a.ObjectName;
  } else if (lastPart(name) == "discord_desktop_core") {
    path = a.ObjectName + "\\index.js";
  } else {
    return true;
  }
  // The writer is a process with its creation time: a pid that a later process took is not it.
  ClientWrite w{a, 0, false};
  auto created = d.createTime(a.ProcessID);
  // A process created after the event can't have made it: with the write at tick 100 and the
  // creation at 150, the pid has been reused. A creation time that is zero or can't be read counts
  // as gone too.
  if (!created || *created == 0 || *created > ToFiletime(a.Time)) w.gone = true;
  else w.created = *created;
  // A write no look can take is said in the log; the health check looks at its file.
  (void)lookAt(path, *person, std::move(w), false);
  return true;
}

// Asks for a look without a write event. The pending list starts empty, and awaitWriter lets the
// look wait longer for the event. False when the folder isn't armed or no look could be queued.
bool ClientWatch::lookSoon(const clientfix::File& file) {
  std::lock_guard lock(clientMu);
  const UserInfo* person = armedFor(ToLower(file.Path));
  return person != nullptr && lookAt(file.Path, *person, std::nullopt, true);
}

bool ClientWatch::lookAt(const std::string& path, const UserInfo& person, std::optional<ClientWrite> w,
                         bool awaitWriter) {
  // The caller holds clientMu. An entry in pendingWrites means a look is on its way: further
  // writes only join its list, and the first write after the look has taken the list posts a new
  // task. The result tells whether a look will come.
  const std::string key = ToLower(path);
  auto [it, fresh] = pendingWrites.try_emplace(key);
  if (w) {
    // With 16 writes waiting, the 17th pushes out the first: the newest ones matter most for
    // finding the last writer.
    if (it->second.size() >= kPendingMax) it->second.erase(it->second.begin());
    it->second.push_back(std::move(*w));
  }
  if (!fresh) return true;
  auto posted = Workers::Posted::kStopped;
  {
    std::lock_guard tl(looksMu);
    if (looks_)
      posted = looks_->Post(std::hash<std::string>{}(key), [this, path, key, who = person, awaitWriter](std::stop_token stop) {
        d.safe("discord watch", [&] { written(stop, path, key, who, awaitWriter); });
      });
  }
  if (posted == Workers::Posted::kQueued) return true;
  // If the entry stayed, fresh would be false for each later write of this file, and none of them
  // would ever get a look.
  pendingWrites.erase(it);  // no look will take them
  if (posted == Workers::Posted::kFull)
    say(fmt::format("discord watch: {} was written, but {} other written files wait for a look already: not looked at "
                    "now (the health check looks at it)",
                    path, d.looksWaiting));
  return false;
}

void ClientWatch::written(std::stop_token stop, const std::string& path, const std::string& key, const UserInfo& person,
                          bool awaitWriter) {
  // Runs on a worker, at the times in d.looks counted from here. It ends when code was found and
  // put back, when a loader is seen, or when the looks run out. A stop during the wait for the
  // next look ends it without a report.
  auto start = std::chrono::steady_clock::now();
  bool taken = false;
  std::vector<ClientWrite> events;
  // Moves the pending writes to this look, once only. Afterwards an entry under the same key
  // belongs to a newer task, and taking it again would rob that task of its writes.
  auto take = [&] {
    if (taken) return;
    std::lock_guard lock(clientMu);
    if (auto it = pendingWrites.find(key); it != pendingWrites.end()) {
      events = std::move(it->second);
      pendingWrites.erase(it);
    }
    taken = true;
  };
  // No list outlives its task, however the task ends.
  struct Drop {
    std::function<void()> fn;
    ~Drop() { fn(); }
  } drop{take};

  clientfix::File file{clientName(path, person), path, parent(parent(parent(path))),
                       clientfix::ModFiles("windows", person)};
  clientfix::IO fio = io(person);
  clientfix::Watch& w = watch();
  // Whether the write that made what a look saw has its event in.
  auto arrived = [&](const Time& t) {
    std::lock_guard lock(clientMu);
    auto it = pendingWrites.find(key);
    return it != pendingWrites.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const ClientWrite& e) { return !e.event.Time.After(t); });
  };
  // Names the writer for a look made at t. It first waits d.writerWait, so that events still on
  // their way get in, then closes the list and picks the last write up to t. A stop cuts the waits
  // short, but the writer is still picked from what is there.
  auto writerAt = [&](const Time& t) {
    (void)waitUntil(stop, std::chrono::steady_clock::now() + d.writerWait);
    // A look the health check asked for began before any event of its write: that one may be late.
    const auto late = std::chrono::steady_clock::now() + d.writerLate;
    // Checks every 100 ms until d.writerLate is over. It ends early once an event from t or before
    // is in, or when the list was taken already and can't grow.
    while (awaitWriter && !taken && !arrived(t) && std::chrono::steady_clock::now() < late &&
           waitUntil(stop, std::min(late, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))) {
    }
    take();
    return lastWriter(events, t);
  };

  clientfix::WrittenResult last;
  for (std::size_t look = 0; look < d.looks.size(); ++look) {
    if (!waitUntil(stop, start + d.looks[look])) return;
    // Taken before the file is read: writes up to this time may have made what the look sees, and
    // later ones are owed a look of their own.
    const Time t = veq::Now();
    last = w.Written(file, fio);
    if (last.found) {
      putBack(file, fio, last, writerAt(t));
      // Writes after this look came in while it waited for its writer's last events, and have had
      // no look: the looks begin again for them (writes from now on start a task of their own).
      std::vector<ClientWrite> later;
      for (auto& e : events)
        if (e.event.Time.After(t)) later.push_back(std::move(e));
      if (later.empty()) return;
      // The list counts as taken already, so a further take() does nothing and the next round
      // picks its writer from these events alone.
      events = std::move(later);
      start = std::chrono::steady_clock::now();
      // The loop's increment wraps this round to 0, so the looks begin again at the first time,
      // counted from the new start.
      look = static_cast<std::size_t>(-1);
      continue;
    }
    // A loader ends the looks early. Other results, errors included, use the remaining looks, so a
    // file met halfway through a write gets another chance.
    if (!last.seen.Err && last.seen.judgement.Kind == "loader") break;
  }
  const auto& seen = last.seen;
  // A refusal is an error that fio.Blocked recognises. It becomes a case with a writer, while
  // other errors only reach the log.
  const bool refused = seen.Err && fio.Blocked && fio.Blocked(*seen.Err);
  ClientWrite who;
  if (refused || (!seen.Err && seen.judgement.Kind == "loader")) {
    who = writerAt(veq::Now());
  } else {
    // Only a log line names the writer here, so the latest event will do and there is no wait for
    // late ones.
    take();
    if (!events.empty()) who = events.back();
  }
  settled(file, seen, refused, who);
}

void ClientWatch::putBack(const clientfix::File& file, const clientfix::IO& fio, const clientfix::WrittenResult& last,
                          const ClientWrite& who) {
  clientfix::Watch& w = watch();
  const std::string& path = file.Path;
  // The fix is noted under the writer's pid and handed to caught() before any second attempt, so
  // the writer doesn't go unreported while that runs. A first restore that worked ends it here;
  // otherwise the file is judged and put back once more, and that result is only noted and logged.
  w.Note(who.event.ProcessID, last.fix);
  say(fmt::format("discord watch: {} (pid {}) wrote code into {} (sha256 {}); put back: {} {}; evidence {}",
                  who.event.ProcessName, who.event.ProcessID, path, last.fix.SHA256, last.fix.Restored,
                  last.fix.Problem, last.fix.Evidence));
  caught(who, last.fix, last.seen);
  if (last.fix.Restored) return;
  auto again = w.Written(file, fio);
  if (again.found) {
    w.Note(who.event.ProcessID, again.fix);
    say(fmt::format("discord watch: {} put back again: {} {}", path, again.fix.Restored, again.fix.Problem));
  } else if (!again.seen.Err) {
    say(fmt::format("discord watch: {} is now {}", path, again.seen.judgement.Kind));
  }
}

void ClientWatch::settled(const clientfix::File& file, const clientfix::Seen& seen, bool refused,
                          const ClientWrite& who) {
  // Takes the looks that put nothing back. A refusal or an unknown loader becomes a case through
  // caught(); another error, a mod, Discord's own file or a kind still unclear is only logged.
  clientfix::Watch& w = watch();
  const std::string& path = file.Path;
  const std::string& image = who.event.ProcessName;
  if (refused) {
    say(fmt::format("discord watch: {} (pid {}) wrote {}, and it can't be read the safe way now: {}", image,
                    who.event.ProcessID, path, seen.Err->message()));
    caught(who, w.unreadable(file, baits::BlockedWhy(seen.Err)), seen);
  } else if (seen.Err) {
    say(fmt::format("discord watch: {} written by {}; couldn't look at it: {} (the health check looks again)", path, image,
                    seen.Err->message()));
  } else if (seen.judgement.Kind == "loader") {
    say(fmt::format("discord watch: {} (pid {}) made {} load {}", image, who.event.ProcessID, path,
                    str::Join(seen.judgement.Loads, ", ")));
    w.Told(path, seen.Sum());
    caught(who, clientfix::Fix(w.now(), seen), seen);
  } else if (seen.judgement.Kind == "mod") {
    say(fmt::format("discord watch: {} written by {}: {}'s loader and Discord's own line, left alone", path, image,
                    seen.judgement.Mod));
  } else if (seen.judgement.Kind == "stock") {
    say(fmt::format("discord watch: {} written by {}: Discord's own", path, image));
  } else {
    say(fmt::format("discord watch: {} written by {}: still {}; the health check looks again", path, image,
                    seen.judgement.Kind));
  }
}

void ClientWatch::caught(const ClientWrite& w, const ClientFix& fix, const clientfix::Seen& seen) {
  // Turns the finding into an access like those of other detections and gives it to d.handle. Who
  // wrote comes from the audit event, and what was done from the fix and the look.
  auto in = std::make_shared<detect::Inject>();
  in->Client = fix.Client;
  // True only for injected code. For a loader it stays false, and Loads tells what the file pulls
  // in.
  in->Code = seen.judgement.Kind == "injected";
  in->Loads = seen.judgement.Loads;
  in->Links = seen.judgement.Links;
  in->Restored = fix.Restored;
  in->Evidence = fix.Evidence;
  in->Problem = fix.Problem;
  if (seen.Err) in->Hidden = baits::BlockedWhy(seen.Err);
  detect::Access a;
  a.Time = w.event.Time;
  a.Op = detect::Op::Inject;
  // Nothing is frozen or killed by a bare pid: without its creation time the writer is gone.
  if (w.gone) {
    a.Exited = true;
  } else {
    // The pid and its creation time go together, so that the receiver can tell this process from a
    // later one with the same pid.
    a.PID = w.event.ProcessID;
    a.Created = w.created;
  }
  a.Image = w.event.ProcessName;
  a.User = w.event.User;
  a.UserID = w.event.UserSID;
  a.Path = fix.Path;
  a.Inject = std::move(in);
  if (d.handle) d.handle(std::move(a));
}

std::string ClientWatch::clientName(const std::string& path, const UserInfo& person) {
  // The exact file is tried first, then the client root that the path lies under, and "Discord"
  // when neither fits. The backslash added to the root keeps c:\x\discord from matching
  // c:\x\discordptb.
  for (const auto& f : findFor(person))
    if (str::EqualFold(f.Path, path)) return f.Client;
  const std::string lower = ToLower(path);
  for (const auto& [client, root] : clientfix::Roots("windows", person))
    if (lower.starts_with(ToLower(root) + "\\")) return client;
  return "Discord";
}

// ---- health, alerts and the pass after a catch ----

void ClientWatch::health(const config::Config& cfg,
                         const std::function<void(const std::string&, bool, const std::string&)>& add) {
  // One health pass: find the files, arm their folders, prune the others, judge the files, alert,
  // and add one line for the health report.
  std::vector<clientfix::Person> list;
  std::set<std::string> met;
  const auto who = people(cfg);
  for (const auto& u : who) {
    auto found = findFor(u);
    // Files that share a modules folder arm it once. The names in met are lower case, as prune()
    // compares them.
    for (const auto& f : found)
      if (met.insert(ToLower(f.Modules)).second) arm(f.Modules, u);
    list.push_back({std::move(found), io(u)});
  }
  // Must come after the loop: prune() takes the rule off each recorded folder that isn't in met,
  // so met has to hold everyone's folders by then.
  prune(met, who);
  auto t = watch().Health(list);
  // Each kind gets one alert for all of its files, so a single pass can raise up to three.
  if (!t.InjectedFixes.empty()) raise(t.InjectedFixes, "critical");
  if (!t.LoaderFixes.empty()) raise(t.LoaderFixes, "warn");
  if (!t.UnreadableFixes.empty()) raiseUnread(t.UnreadableFixes);
  // Without any such file there is nothing to report, and no health line is added.
  if (t.Files == 0) return;
  // The worst finding decides the single line: one injected file and one loader together give the
  // line about the stealer.
  if (t.Injected > 0) add("Discord", false, "a stealer had changed Discord to steal your login: see the alert");
  else if (t.Unreadable > 0) add("Discord", false, "VEQ can't check the file Discord starts from: see the alert");
  else if (t.Loaders == 0)
    add("Discord", true, "nothing a stealer would put there in the file Discord starts from (checked every 5 minutes)");
  else add("Discord", false, "the file Discord starts from loads something VEQ doesn't know: see the alert");
}

void ClientWatch::raise(const std::vector<ClientFix>& fixes, std::string_view tier) {
  // The list must not be empty, as the title names the client of its first entry; the callers test
  // for that. Critical means code that steals the login and comes with an autopsy, while the other
  // tier only warns of an unknown loader.
  const std::string client = fixes.front().Client.empty() ? "Discord" : fixes.front().Client;
  std::vector<alerts::BaitHit> hits;
  for (const auto& f : fixes) hits.push_back(hitOf(f, f.Found == "loader" ? "inject-load" : "inject"));
  std::string title, summary;
  std::optional<alerts::Autopsy> autopsy;
  if (tier == "critical") {
    title = client + " was changed to steal your Discord login";
    summary = sentences(fixes) +
              " Whatever changed it wasn't caught doing it (it ran before VEQ, or while VEQ wasn't watching): a stealer "
              "has been on this PC.";
    // There is no caught program to examine, so this autopsy runs from the first fix's time to now
    // and holds just what Apply() puts in.
    autopsy.emplace();
    autopsy->Started = fixes.front().Time;
    autopsy->Finished = watch().now();
    clientfix::Apply(&*autopsy, fixes);
  } else {
    title = client + " was changed to load something VEQ doesn't know";
    summary = sentences(fixes) + " If you didn't just install a Discord mod, reinstall Discord and change your Discord password.";
  }
  if (d.alert) d.alert("read", tier, title, summary, std::move(hits), std::move(autopsy));
}

void ClientWatch::raiseUnread(const std::vector<ClientFix>& fixes) {
  // Needs at least one fix, like raise(), but goes out through d.systemAlert, with a fixed tier
  // and no autopsy.
  std::vector<alerts::BaitHit> hits;
  for (const auto& f : fixes) hits.push_back(hitOf(f, "inject-hide"));
  const std::string title = "VEQ can't check " + (fixes.front().Client.empty() ? std::string("Discord") : fixes.front().Client) +
                            " for a stealer's code";
  const std::string summary = sentences(fixes) +
                              " A stealer can do that to hide the code it wrote into Discord. Reinstall Discord (uninstall "
                              "it, delete its folder, install it from " +
                              std::string(clientfix::kMainDomain) + ") and change your Discord password from another device.";
  if (d.systemAlert) d.systemAlert("read", "warn", title, summary, std::move(hits));
}

std::vector<ClientFix> ClientWatch::afterCatch(const config::Config& cfg, const Time& started,
                                               const std::vector<std::uint32_t>& pids) {
  // Splits the result in two: what needs an alert of its own is raised here as critical, and the
  // rest is returned for the autopsy of the catch.
  auto r = watch().AfterCatch(files(cfg), started, pids);
  if (!r.alert.empty()) raise(r.alert, "critical");
  return r.autopsy;
}

}  // namespace veq::service
