// The Security-log intake: subscription, router, admission, the file-ID index and seen opens.
#include <fmt/format.h>

#include "base/runner.h"
#include "base/strings.h"
#include "base/timeline.h"
#include "platform/eventlog.h"
#include "config/config.h"
#include "winsec/winsec.h"
#include "service/filesafety.h"
#include "service/route.h"

namespace veq::service {

// Only shadowDrives, ensureAudit and stat get a default. Others, such as now, log, fileID and
// whereIs, are called without a check, so the caller must set them. shadows is built from d, which
// therefore has to be declared before it in the class.
Router::Router(RouteEngine& engine, RouteDeps deps)
    : engine_(engine),
      d(std::move(deps)),
      shadows(d.shadowDrives ? d.shadowDrives : std::function<Result<DriveMap>()>(ShadowDrives)) {
  if (!d.ensureAudit) d.ensureAudit = winsec::EnsureFileSystemAudit;
  if (!d.stat) {
    auto c = std::make_shared<FileChecks>();
    checks = c;
    // Captures the bare pointer, so it is the checks member that has to keep the object alive
    // while stat is in use.
    d.stat = [c = c.get()](const std::string& path, std::chrono::nanoseconds limit) {
      auto a = c->statWithin(path, limit);
      return safefile::StatResult{a.Stamp, a.Why};
    };
  }
}

Router::~Router() { endRouting(); }

Time Router::now() { return d.now(); }

// ---- subscription and router ----

void Router::subscribeLoop(std::stop_token stop) {
  // Each event is routed on the subscription's thread as it is read: no hand-over to another
  // thread on the road, and a slow step slows the pull instead of dropping events. The bookmark
  // moves past an event only once it was routed.
  bool first = true;
  // One round is one subscription; after it ends or fails, the next resumes from the bookmark in
  // the state. first lives across the rounds, so listening() is called once.
  while (!stop.stop_requested())
    subscribeOnce(stop, [&](const std::string& xml) { heard(stop, xml, MonoNs()); }, first);
}

void Router::subscribeOnce(std::stop_token stop, const std::function<void(const std::string&)>& put, bool& first) {
  auto st = config::LoadState();  // without the lock: only the bookmark is read
  std::string bookmark = st ? st->Bookmark : "";
  auto s = evtlog::Subscription::Subscribe("Security", kSecurityQuery, bookmark);
  if (!s) {
    d.log(fmt::format("subscribe: {} (retrying)", s.error().message()));
    {
      std::lock_guard lock(mu);
      // Stays until a later subscription succeeds; detectionHealth reports it meanwhile.
      blind = s.error().message();
    }
    (void)StopWithin(stop, d.retryAfter);  // the caller looks at the stop before it subscribes again
    return;
  }
  {
    std::lock_guard lock(mu);
    // Set under mu so that saveBookmark can use it from another thread, and set back to null
    // before the subscription is closed and freed.
    sub = s->get();
    blind.clear();
  }
  d.log(fmt::format("watching Security log for bait access (resume={})", !bookmark.empty()));
  if (first) {
    first = false;
    d.listening();
  }
  Status ran = (*s)->Run(stop, put);
  // Has to come while sub is still set: once it is null, saveBookmark returns without writing.
  saveBookmark();
  {
    std::lock_guard lock(mu);
    sub = nullptr;
    // An end that was asked for is not blindness, and one without an error leaves blind empty.
    if (!ran && !stop.stop_requested()) blind = ran.error().message();
  }
  (*s)->Close();
  if (stop.stop_requested()) return;
  d.log(fmt::format("subscription ended: {} (resubscribing)", ran ? std::string("no error") : ran.error().message()));
  (void)StopWithin(stop, d.resubscribeAfter);  // the caller looks at the stop before it subscribes again
}

// The order of hand-offs decides who gets an event: elevation first, then the neighbours' own
// files, then the recorder. What nobody claims goes to take as a possible bait access.
void Router::heard(std::stop_token stop, const std::string& xml, std::int64_t heardAt) {
  auto timing = std::make_shared<Timeline>();
  if (heardAt != 0) timing->MarkAt("subscription", heardAt);
  auto e = evtlog::Parse(xml);
  if (!e) return;
  timing->Mark("parsed");
  if (auto t = platform::ObjectAccessTiming(e->RecordID)) {
    timing->MarkAt("audit event", t->Seen);
    timing->MarkAt("named", t->Named);
    timing->MarkAt("record", t->Written);
  }
  RouteNeighbours* n = d.neighbours;
  // 4657 is the Windows event for a changed registry value. It is noted and still offered to
  // heardElevation, but goes no further, as it names no file.
  if (e->ID == 4657 && n) n->noteRegistry(*e);
  bool taken = n && n->heardElevation(stop, *e);
  if (taken || e->ID == 4657) return;
  auto oa = evtlog::AsObjectAccess(*e);
  if (!oa) return;
  if (n && (n->noteFile(*oa) || n->clientAudit(*oa))) return;
  std::string shadow = unshadow(shadows, *oa, [n](const std::string& folderLower) {
    return n && n->isRecorderFolder(folderLower);
  });
  if (n && n->recordAudit(*oa)) return;
  detect::Access a;
  a.Time = oa->Time;
  a.Path = oa->ObjectName;
  a.Alias = oa->Alias;
  a.PID = oa->ProcessID;
  a.Image = oa->ProcessName;
  a.User = oa->User;
  a.UserID = oa->UserSID;
  a.Shadow = shadow;
  a.Op = static_cast<detect::Op>(evtlog::Operation(oa->AccessMask));  // none stays 0: the engine ignores it
  a.Timing = std::move(timing);
  (void)take(std::move(a), stop);  // dropped only when the service stops
}

// ---- from the subscription to the engine ----

bool Router::take(detect::Access a, std::stop_token stop) {
  std::unique_lock lock(routeMu);
  // Until routing starts, events gather in early_; once 1024 wait there, the caller is held until
  // startRouting or Stop. False means the event was dropped because of a stop.
  if (!routeCv.wait(lock, stop, [this] { return routing_ != Routing::Waiting || early_.size() < 1024; })) return false;
  if (routing_ == Routing::Stopped) return false;
  if (routing_ == Routing::Waiting) {
    early_.push_back(std::move(a));
    return true;
  }
  admitAndQueue(std::move(a));
  return true;
}

void Router::startRouting(std::stop_token done) {
  std::lock_guard lock(routeMu);
  // Takes effect once: a second call, or one after Stop, changes nothing.
  if (routing_ != Routing::Waiting) return;
  queue_ = std::make_unique<Dispatcher>(
      MakeHandler([this](detect::Access& a) { return lateAlias(a); },
                  [this](detect::Access a) { decideQueued(std::move(a)); }, d.log),
      done);
  routing_ = Routing::Routing;
  // Queued while routeMu is held, so a take that is waiting can't get ahead of the early events
  // and they keep their order.
  for (auto& a : early_) admitAndQueue(std::move(a));
  early_.clear();
  routeCv.notify_all();
}

void Router::endRouting() {
  // Comes first so that no later take reaches queue_ and a worker waiting in lateAlias is woken,
  // which lets the queue shut down.
  Stop();
  std::unique_ptr<Dispatcher> q;
  {
    // No take is inside admitAndQueue once the lock is had: the queue is let go outside it, so
    // that its workers' own waits never meet it.
    std::lock_guard lock(routeMu);
    q = std::move(queue_);
  }
  q.reset();
}

void Router::admitAndQueue(detect::Access a) {
  // What isn't admitted ends here, so the queue holds only baits and reads of files that were
  // already gone.
  if (!admitAudited(a)) return;
  if (a.Timing) a.Timing->Mark("routed");
  (void)queue_->push(std::move(a), [this](std::int64_t n) {  // a drop is reported by the report itself
    d.log(fmt::format("dropped {} bait events: too many waiting to be handled", n));
  });
}

void Router::decideQueued(detect::Access a) {
  // These copies are made before a is moved into decide, because the timing line is written
  // afterwards.
  auto timing = a.Timing;
  if (timing) timing->Mark("dispatched");
  const std::uint32_t pid = a.PID;
  std::string path = a.Path;
  engine_.decide(std::move(a));
  if (timing && timing->Has("frozen"))
    d.log(fmt::format("event-log timing of pid {} on {}: {}", pid, path, timing->Line()));
}

// ---- admission ----

bool Router::admitAudited(detect::Access& a) {
  if (engine_.isBait(a.Path)) return true;
  if (unshadowBait(a, [this](const std::string& p) { return engine_.isBait(p); })) return true;
  // The disk is asked only when the name fits no bait, either directly or through unshadowBait.
  auto found = baitFor(a.Path);
  if (!found.bait.empty()) {
    d.log(fmt::format("bait {} was opened under another name: {}", found.bait, a.Path));
    a.Alias = a.Path;
    // The access goes on under the bait's own path, while Alias keeps the name that was really
    // opened.
    a.Path = found.bait;
    return true;
  }
  // The file vanished before its ID could be read. Only a read is let through unnamed; any other
  // operation on it is dropped.
  if (found.gone && a.Op == detect::Op::Read) {
    a.Alias = a.Path;
    a.Path.clear();  // the queue's worker names it from the instant watcher's opens
    return true;
  }
  return false;
}

BaitLookup Router::baitFor(const std::string& path) {
  std::string key = str::FoldCase(path);
  bool empty = false;
  {
    std::lock_guard lock(mu);
    // A path lately found to be no bait is answered without touching the disk, until kRouteMemory
    // has passed or indexBaitFiles empties the map.
    if (auto it = notBait.find(key); it != notBait.end() && now().Sub(it->second) < kRouteMemory)
      return {};
    empty = baitIDs.empty();
  }
  if (empty || path.size() < 3) return {};
  // Called without mu, as it may take up to 500 ms. baitIDs can change meanwhile, so it is
  // searched only after the lock is taken again.
  auto st = d.stat(path, std::chrono::milliseconds(500));
  if (st.why == safefile::kMissingText) return {"", true};
  // Not entered in notBait: the answer is unknown, not no, so the next event for this path looks
  // again.
  if (!st.why.empty() || st.stamp.ID.empty()) return {};  // out of time, looks busy, or not to be looked at
  std::lock_guard lock(mu);
  if (auto it = baitIDs.find(st.stamp.ID); it != baitIDs.end()) return {it->second, false};
  // Keeps the map to at most kMaxNotBait + 1 entries; forgetting them costs only a new stat for
  // each path.
  if (notBait.size() > kMaxNotBait) notBait.clear();
  notBait[key] = now();
  return {};
}

// Waits up to lateWait for sawOpen to name a bait for this pid, and also accepts one named less
// than 10 seconds before. False on timeout or after Stop.
bool Router::lateAlias(detect::Access& a) {
  const auto until = std::chrono::steady_clock::now() + d.lateWait;
  std::unique_lock lock(mu);
  auto named = [&] {
    auto it = opens.find(a.PID);
    return it != opens.end() && now().Sub(it->second.at) < std::chrono::seconds(10);
  };
  // On this process's worker only; a sawOpen wakes it.
  if (!opened.wait_until(lock, stop_.get_token(), until, named)) return false;
  a.Path = opens[a.PID].bait;
  lock.unlock();
  d.log(fmt::format("bait {} was read under a name that's gone again: {}", a.Path, a.Alias));
  return true;
}

void Router::Stop() {
  // Wakes a worker waiting in lateAlias, while the notify below wakes a take held in its wait. The
  // queue itself is left to endRouting.
  stop_.request_stop();
  std::lock_guard lock(routeMu);
  routing_ = Routing::Stopped;
  early_.clear();
  routeCv.notify_all();
}

// Keeps only the latest bait for each pid, and drops old entries on every call so that the map
// doesn't fill with past processes.
void Router::sawOpen(std::uint32_t pid, const std::string& bait) {
  Time t = now();
  std::lock_guard lock(mu);
  forgetOpensBefore(t);
  opens[pid] = {bait, t};
  opened.notify_all();
}

std::size_t Router::ForgetOld() {
  Time t = now();
  std::lock_guard lock(mu);
  forgetOpensBefore(t);
  // The counterpart of the test in baitFor: an entry exactly kRouteMemory old no longer counts
  // there, so it can go here.
  std::erase_if(notBait, [&](const auto& kv) { return t.Sub(kv.second) >= kRouteMemory; });
  return opens.size() + notBait.size();
}

// The caller must hold mu.
void Router::forgetOpensBefore(Time t) {
  std::erase_if(opens, [&](const auto& kv) { return t.Sub(kv.second.at) > kRouteMemory; });
}

std::size_t Router::Remembered() {
  std::lock_guard lock(mu);
  return opens.size() + notBait.size();
}

// ---- the file-ID index ----

std::optional<std::string> Router::baitFileID(const config::BaitFile& f) {
  if (auto id = d.fileID(f.Path); id.ok && !id.id.empty()) return id.id;
  // Second choice when the direct lookup gives no ID. This one counts only if size and
  // modification time match the recorded ones, so a different file now at that path isn't taken
  // for the bait. Times are compared in whole seconds: 10.2 and 10.9 both give 10.
  auto at = d.fileAttrs(f.Path);
  if (!at || at->ID.empty() || at->Size != f.Size || f.ModTime.IsZero()) return std::nullopt;
  if (at->Modified.Unix() != f.ModTime.Unix()) return std::nullopt;
  return at->ID;
}

// Builds the new index without mu, since it looks at files, and swaps it in at the end. Present
// files go in first, then former IDs from the state, then those of the old index.
void Router::indexBaitFiles(const config::State& state) {
  std::map<std::string, std::string> index;
  std::set<std::string> paths;
  for (const auto& [id, b] : state.Baits) {
    if (b.Status == "retired") continue;
    for (const auto& f : b.Files) {
      if (!f.Audit) continue;
      paths.insert(str::FoldCase(f.Path));
      if (auto fid = baitFileID(f)) index[*fid] = f.Path;
    }
  }
  std::lock_guard lock(mu);
  auto carry = [&](const std::map<std::string, std::string>& from) {
    for (const auto& [fid, path] : from) {
      // The limit holds back only carried IDs; the present files are added regardless.
      if (index.size() >= kMaxIndex) return;
      // Keeps an earlier copy recognisable: if a bait's file had ID 1 and now has ID 2, both lead
      // to its path. IDs of retired, unaudited or removed files are not carried over.
      if (!index.contains(fid) && paths.contains(str::FoldCase(path))) index[fid] = path;
    }
  };
  carry(state.FormerFileIDs);
  carry(baitIDs);
  baitIDs = std::move(index);
  // A path judged no bait under the old index may be one under the new, so the remembered answers
  // have to go.
  notBait.clear();
}

std::optional<std::string> Router::baitOfID(const std::string& id) {
  std::lock_guard lock(mu);
  if (auto it = baitIDs.find(id); it != baitIDs.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Router::fileIDOf(std::string_view baitPath) {
  std::lock_guard lock(mu);
  for (const auto& [fid, path] : baitIDs)
    if (str::EqualFold(path, baitPath)) return fid;
  return std::nullopt;
}

// Several IDs can lead to one bait path; those other than the present file's belong to former
// copies. They are collected under mu first, so the whereIs calls run without it.
std::vector<FormerCopy> Router::formerCopies(const std::string& bait) {
  std::string current = d.fileID(bait).id;
  if (current.empty()) current = d.baitID(bait).id;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    std::string want = str::FoldCase(bait);
    for (const auto& [fid, path] : baitIDs)
      if (fid != current && str::FoldCase(path) == want) ids.push_back(fid);
  }
  std::vector<FormerCopy> out;
  for (const auto& fid : ids) {
    auto w = d.whereIs(fid, bait);
    if (w.err && !w.found) {
      d.log(fmt::format("bait {}: where its former file went: {}", bait, w.err->message()));
      // Reported as found, so that a failed search isn't read as the copy being gone.
      out.push_back({fid, "(somewhere VEQ couldn't look)", true});
      continue;
    }
    out.push_back({fid, w.path, w.found});
  }
  return out;
}

// ---- detection health ----

void Router::detectionHealth(bool startup, const HealthReport& report) {
  std::string why;
  {
    std::lock_guard lock(mu);
    why = blind;
  }
  // Called even when the log can't be watched, but a reason in blind is then what gets reported,
  // ahead of any error from here.
  auto changed = d.ensureAudit();
  if (!why.empty()) {
    report("File auditing", false, "the Security log can't be watched: " + why);
  } else if (!changed) {
    report("File auditing", false, changed.error().message());
  } else {
    report("File auditing", true, "on");
    // A change made at startup passes without the alert; one needed later raises it.
    if (*changed && !startup) engine_.auditAlert();
  }
  if (d.neighbours) d.neighbours->health(startup, report);
}

// ---- bookmark ----

void Router::saveBookmark() {
  std::string xml;
  {
    std::lock_guard lock(mu);
    if (!sub) return;  // no subscription: neither bookmark nor heartbeat
    // Read under mu because subscribeOnce clears sub under the same lock before it closes the
    // subscription.
    xml = sub->BookmarkXML();
  }
  (void)config::UpdateState([&](config::State& st) -> Status {  // the next minute tries again
    // Without a position the stored bookmark stays, so the resume point isn't lost; the heartbeat
    // is written either way.
    if (evtlog::HasPosition(xml)) st.Bookmark = xml;
    st.Heartbeat = Now();
    return {};
  });
}

}  // namespace veq::service
