// The record's tables: process lives by pid, their destinations with bursts, the names looked up,
// the lapses; and the questions about processes (which program had a pid, its parents, its
// service host).
#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "netrec/internal.h"
#include "netrec/record_impl.h"

namespace veq::netrec {

using namespace detail;

namespace {

// Keeps, under one mutex, what was reported about processes and their traffic, and answers who had
// a pid and who started it. Reports come in through StartedSeq, Send, Resolved, Exited and Lost;
// lives sit in lists by pid, and a send from an unknown pid makes a placeholder life that a later
// start report fills in. Each life carries an estimate of its memory, and `bytes` holds the sum
// with the global name tables, so each change must adjust both. Past the cap, fit drops old data
// and moves `forgot`, which tells a query how far back it may be missing something. Questions that
// may be ahead of the reports wait for them with the lock released.
constexpr auto kSec = std::chrono::seconds(1);
// Trimming goes 2000 below the limit, so that it doesn't run again at the next start.
constexpr std::size_t kMaxProcs = 20'000, kKeepProcs = 18'000;
constexpr std::size_t kMaxDests = 64, kMaxBursts = 8, kMaxNamedAddrs = 32, kMaxLookups = 4;
constexpr std::size_t kNameGeneration = 4096;
constexpr std::size_t kMaxLapses = 1000;

// Starts are compared with a slack of under 1 s either way, so the same start reported with
// slightly different times is still one life. Exactly 1 s apart is already another.
bool within1s(const Time& a, const Time& b) {
  auto d = a.Sub(b);
  return d > -kSec && d < kSec;
}
const Time& later(const Time& a, const Time& b) { return a.After(b) ? a : b; }

std::string_view fileNameOf(std::string_view image) {
  auto at = image.find_last_of("\\/");
  return at == std::string_view::npos ? image : image.substr(at + 1);
}

// Adds one event to a destination. A send within 1 s of the latest burst's end extends it, while a
// connect opens a burst of its own, which later sends may then extend.
void addToDest(dest& d, const Time& t, std::int64_t n, bool connect) {
  if (d.first.IsZero() || t.Before(d.first)) d.first = t;
  if (t.After(d.last)) d.last = t;
  if (connect) {
    ++d.conns;
  } else {
    ++d.sends;
    d.bytes += n;
    if (!d.bursts.empty()) {
      auto& b = d.bursts.back();
      // With a burst of 0 to 5 s, a send at 6 s stretches it to 6 s, one at 3 s adds only bytes,
      // and one at 7 s opens a new burst.
      if (!t.Before(b.from) && t.Sub(b.to) <= kSec) {
        if (t.After(b.to)) b.to = t;
        b.bytes += n;
        return;
      }
    }
  }
  d.bursts.push_back({t, t, n});
  // Reports can arrive out of order, and both the fold below and readers of the bursts count on
  // the earliest being first.
  std::stable_sort(d.bursts.begin(), d.bursts.end(), [](const burst& a, const burst& b) { return a.from.Before(b.from); });
  if (d.bursts.size() > kMaxBursts) {
    // The ninth burst pushes the earliest into `older`, a single span that widens to cover what it
    // takes in, gaps included. Bytes are kept, but not when within the span they were sent. `o`
    // refers into the vector, so the erase has to come last.
    const burst& o = d.bursts.front();
    if (!d.older) d.older = burst{o.from, o.to, 0};
    if (o.from.Before(d.older->from)) d.older->from = o.from;
    if (o.to.After(d.older->to)) d.older->to = o.to;
    d.older->bytes += o.bytes;
    d.bursts.erase(d.bursts.begin());
  }
}

// The allocator's bookkeeping per block, and a hash table entry's own block (the next pointer and
// the cached hash besides the value).
constexpr std::size_t kBlock = 16;
constexpr std::size_t kNode = 2 * sizeof(void*) + kBlock;

template <class A>
std::size_t heapOf(const std::basic_string<char, std::char_traits<char>, A>& s) {
  // Strings of up to 15 characters are counted as stored inside the string object itself. Beyond
  // that come the terminator and the block: a capacity of 31 costs 31 + 1 + 16 = 48 bytes.
  return s.capacity() > 15 ? s.capacity() + 1 + kBlock : 0;
}
std::size_t keyHeap(std::size_t n) { return n > 15 ? n + 1 + kBlock : 0; }
template <class T, class A>
std::size_t heapOf(const std::vector<T, A>& v) {
  return v.capacity() ? v.capacity() * sizeof(T) + kBlock : 0;
}
template <class M>
std::size_t bucketsOf(const M& m) {
  return m.bucket_count() * sizeof(void*) + kBlock;
}

}  // namespace

// One heap for the whole process, made on the first call.
platform::RecordHeap& detail::Kept::Heap() {
  static NoDestructor<platform::RecordHeap> heap;
  return *heap;
}

// The part of a life's cost that one destination makes up. Send takes it before and after a
// change, so it must count exactly what cost(proc) counts for the same destination.
std::size_t detail::cost(const dest& d, bool inMap) {
  std::size_t c = heapOf(d.bursts) + heapOf(d.addr.Addr.Zone());
  if (inMap) {
    const auto& z = d.addr.Addr.Zone();
    // The length destKey produces, worked out without building the key: address bytes, "%" and
    // zone if there is one, and two bytes of port. IPv4 gives 6, which needs no block; IPv6 gives
    // 18, hence 18 + 1 + 16 = 35 bytes more.
    std::size_t key = (d.addr.Addr.Is4() ? 4 : 16) + (z.empty() ? 0 : 1 + z.size()) + 2;
    c += kNode + sizeof(std::pair<const text, dest>) + keyHeap(key);
  }
  return c;
}

std::size_t detail::nameCost(const text& key, const text& name) {
  return kNode + sizeof(std::pair<const text, text>) + sizeof(void*) + heapOf(key) + heapOf(name);
}

std::size_t detail::cost(const proc& p) {
  // The life's own block, its pointer in its pid's list and a share of that list and the pid's entry.
  std::size_t c = sizeof(proc) + kBlock + 2 * sizeof(void*) + kNode + 32;
  c += heapOf(p.image) + heapOf(p.path) + heapOf(p.cmdline);
  if (!p.sent) return c;
  const traffic& t = *p.sent;
  c += sizeof(traffic) + kBlock + bucketsOf(t.dests) + bucketsOf(t.names);
  for (const auto& [k, d] : t.dests) c += cost(d, true);
  if (t.other) c += cost(*t.other, false);
  for (const auto& [k, list] : t.names) {
    c += kNode + sizeof(std::pair<const text, detail::list<lookup>>) + heapOf(k) + heapOf(list);
    for (const auto& l : list) c += heapOf(l.name);
  }
  return c;
}

std::string detail::addrKey(const IpAddr& a) {
  IpAddr u = a.Unmap();
  auto b = u.Bytes();
  std::string k(reinterpret_cast<const char*>(b.data()), b.size());
  if (!u.Zone().empty()) k += "%" + u.Zone();
  return k;
}

// The port follows with its high byte first: 443 adds 0x01 and 0xBB.
std::string detail::destKey(const AddrPort& ap) {
  std::string k = addrKey(ap.Addr);
  k.push_back(static_cast<char>(ap.Port >> 8));
  k.push_back(static_cast<char>(ap.Port & 0xFF));
  return k;
}

// ---- the inner operations, with mu held ----

proc* Record::Impl::find(std::uint32_t pid, const Time& t, const Time& s) {
  // With a start s, finds the life that began at that time; without one, the life that held the
  // pid at t. Lives are tried from the last added back, so the newer wins where two would fit.
  auto it = procs.find(pid);
  if (it == procs.end()) return nullptr;
  auto& list = it->second;
  for (auto e = list.rbegin(); e != list.rend(); ++e) {
    proc& p = **e;
    // Without both starts, time decides, with slack for late or early stamps: a life of 10 to 30 s
    // takes a t from 9 to 32 s. A placeholder has no lower bound.
    if (s.IsZero() || p.start.IsZero()) {
      if (!p.start.IsZero() && t.Before(p.start.Add(-kSec))) continue;
      if (p.exit.IsZero() || !t.After(p.exit.Add(2 * kSec))) return &p;
    } else if (within1s(p.start, s)) {
      return &p;
    }
  }
  return nullptr;
}

proc* Record::Impl::add(std::unique_ptr<proc> p) {
  proc* raw = p.get();
  // The cost must be set before the life enters the table, because trim may run below and forget
  // subtracts it.
  raw->cost = cost(*raw);
  bytes += raw->cost;
  procs[p->pid].push_back(std::move(p));
  // After a trim down to 18 000 the next comes past 20 000 again; with 21 000 lives left it comes
  // past 23 000.
  if (++nprocs > trimAt) {
    trim(kKeepProcs);
    // Running lives are never trimmed; when too many of them are left, the next trim waits for
    // another 2000 entries rather than sorting everything on every start.
    trimAt = std::max(kMaxProcs, nprocs + (kMaxProcs - kKeepProcs));
  }
  return raw;
}

// Drops ended lives and placeholders, longest silent first, until `keep` are left. They are
// collected beforehand because forget erases from the lists being walked.
void Record::Impl::trim(std::size_t keep) {
  std::vector<proc*> gone;
  for (auto& [pid, list] : procs)
    for (auto& p : list)
      if (!p->exit.IsZero() || p->start.IsZero()) gone.push_back(p.get());
  std::stable_sort(gone.begin(), gone.end(), [](proc* a, proc* b) { return a->last.Before(b->last); });
  for (proc* p : gone) {
    if (nprocs <= keep) break;
    forget(p);
  }
}

// Frees the life, so p and any pointer to it are dead afterwards. `forgot` moves up to the life's
// last activity, and Query reports it when it falls after the start of the window.
void Record::Impl::forget(proc* p) {
  if (p->last.After(forgot)) forgot = p->last;
  auto it = procs.find(p->pid);
  if (it == procs.end()) return;
  auto& list = it->second;
  auto at = std::find_if(list.begin(), list.end(), [&](auto& q) { return q.get() == p; });
  if (at == list.end()) return;
  // Must come before the erase, which destroys p.
  bytes -= p->cost;
  list.erase(at);
  --nprocs;
  if (list.empty()) procs.erase(it);
}

// For changes that may touch several fields or tables; Send uses grew directly with just the parts
// it changed.
void Record::Impl::recost(proc& p) {
  std::size_t now = cost(p);
  grew(p, p.cost, now);
}

// `before` and `after` cover only the changed part, so the rest of p.cost stays. The call may end
// in fit, which can forget p itself or other lives, so callers must not touch p or a list of lives
// afterwards.
void Record::Impl::grew(proc& p, std::size_t before, std::size_t after) {
  p.cost = p.cost - before + after;
  bytes = bytes - before + after;
  if (bytes > cap && bytes > stuck) fit();
}

// Shrinks to seven eighths of the cap, which leaves room before the next run. With a cap of 80 MB
// the goal is 70; if 75 remain, grew doesn't try again until past 85.
void Record::Impl::fit() {
  const std::size_t goal = cap / 8 * 7;
  shrink(goal);
  // Running lives alone may hold more than the goal: try again only after another eighth.
  stuck = bytes > goal ? bytes + cap / 8 : 0;
}

// Gives up data in order of worth: whole lives that ended or are placeholders, then single
// destinations of running lives, then their lookups, stopping as soon as the goal is met. The
// global name tables count in `bytes` but aren't touched here.
void Record::Impl::shrink(std::size_t goal) {
  std::vector<proc*> ended, running;
  for (auto& [pid, list] : procs)
    for (auto& p : list) (!p->exit.IsZero() || p->start.IsZero() ? ended : running).push_back(p.get());
  auto byLast = [](proc* a, proc* b) { return a->last.Before(b->last); };
  std::stable_sort(ended.begin(), ended.end(), byLast);
  for (proc* p : ended) {
    if (bytes <= goal) return;
    forget(p);
  }
  // Only running lives are left: their oldest destinations go, then what they looked up. The
  // lives themselves stay, so that their starts and parents can still be told.
  struct Old {
    Time last;
    proc* p;
    // Points at the key inside the map's own entry, which stays put while other entries are
    // erased.
    const text* key;  // null: the overflow destination
  };
  std::vector<Old> dests;
  for (proc* p : running) {
    if (!p->sent) continue;
    for (auto& [k, d] : p->sent->dests) dests.push_back({d.last, p, &k});
    if (p->sent->other) dests.push_back({p->sent->other->last, p, nullptr});
  }
  std::stable_sort(dests.begin(), dests.end(), [](const Old& a, const Old& b) { return a.last.Before(b.last); });
  for (const Old& o : dests) {
    if (bytes <= goal) return;
    // Sends are lost here although the life stays, so `forgot` must move as it does in forget.
    if (o.last.After(forgot)) forgot = o.last;
    std::size_t before = o.p->cost;
    traffic& t = *o.p->sent;
    if (o.key) t.dests.erase(*o.key);
    else t.other.reset();
    if (t.dests.empty()) t.dests = {};  // its buckets too
    // No later entry of `dests` can refer to these tables: they go only once the last destination
    // and the overflow are gone.
    if (t.empty()) o.p->sent.reset();
    std::size_t now = cost(*o.p);
    o.p->cost = now;
    bytes = bytes - before + now;
  }
  // Losing lookups loses names but no sends, so `forgot` stays as it is.
  std::stable_sort(running.begin(), running.end(), byLast);
  for (proc* p : running) {
    if (bytes <= goal) return;
    if (!p->sent) continue;
    std::size_t before = p->cost;
    p->sent->names = {};
    if (p->sent->empty()) p->sent.reset();
    p->cost = cost(*p);
    bytes = bytes - before + p->cost;
  }
}

// Whether an exit of p up to t would have been heard. Without that, a life with no recorded exit
// may have ended unnoticed, so parentOf and startOf don't count it as running. It fails when the
// record isn't running, when p was last reported before the current run began, or when a lapse
// touches the time since.
bool Record::Impl::heardThrough(const proc& p, const Time& t) const {
  if (began.IsZero() || p.seen.Before(began)) return false;
  Time from = later(p.start, began);
  Time lo = from.Add(-kSec);
  for (const auto& l : lapses)
    if (!l.To.Before(lo) && !l.From.After(t)) return false;
  return true;
}

// Finds the life that started p, or null when more than one could have: a wrong parent is worse
// than none. Candidates have p's parent pid and started no later than p.
proc* Record::Impl::parentOf(const proc& p) {
  auto it = procs.find(p.ppid);
  if (it == procs.end()) return nullptr;
  proc* chosen = nullptr;
  for (auto& c : it->second) {
    proc* q = c.get();
    if (q == &p || q->start.IsZero() || q->start.After(p.start)) continue;
    // Where both sequence numbers are known they settle it, and times aren't consulted.
    if (p.parentSeq != 0 && q->seq != 0) {
      if (p.parentSeq == q->seq) return q;
      continue;
    }
    if (!q->exit.IsZero()) {
      // It was gone before p started, so it can't be the parent.
      if (q->exit.Before(p.start)) continue;
      if (chosen) return nullptr;
      chosen = q;
      continue;
    }
    // A life without an exit counts only if its exit would have been heard; a gap in the reports,
    // or a second candidate, leaves the answer open.
    if (!chosen && heardThrough(*q, p.start)) {
      chosen = q;
      continue;
    }
    return nullptr;
  }
  return chosen;
}

// Climbs from parent to parent, nearest first. `complete` means that asking again can't add
// anything: the top or the wanted depth was reached. It stays false when the life or a parent
// isn't settled, which is when Lineage waits for more reports.
Record::Impl::LineageResult Record::Impl::lineage(std::uint32_t pid, const Time& s, int depth) {
  LineageResult r;
  auto it = procs.find(pid);
  if (it == procs.end()) return r;
  proc* cur = nullptr;
  for (auto& p : it->second)
    if (!p->start.IsZero() && within1s(p->start, s)) cur = p.get();
  if (!cur) return r;
  while (static_cast<int>(r.list.size()) < depth) {
    // A life naming itself as parent is treated as the top; otherwise it would be its own ancestor
    // up to the full depth.
    if (cur->ppid == 0 || cur->ppid == cur->pid) {
      r.complete = true;
      return r;
    }
    proc* parent = parentOf(*cur);
    if (!parent) return r;
    r.list.push_back({parent->pid, std::string(parent->path.empty() ? parent->image : parent->path), parent->start,
                      parent->exit, std::string(parent->cmdline)});
    cur = parent;
  }
  r.complete = true;
  return r;
}

// Stricter than find: the answer must be the only one possible. With one life of 10 to 30 s and
// the next from 31 s, both fit 30.5 s within the slack of 1 s, so there is no answer, where find
// would pick the newer.
std::optional<Record::Start> Record::Impl::startOf(std::uint32_t pid, const Time& t) {
  auto it = procs.find(pid);
  if (it == procs.end()) return std::nullopt;
  const proc* found = nullptr;
  for (auto& p : it->second) {
    if (p->start.IsZero() || p->start.After(t.Add(kSec))) continue;
    if (!p->exit.IsZero() && p->exit.Before(t.Add(-kSec))) continue;
    if (found) return std::nullopt;  // two lives could have had it
    if (p->exit.IsZero() && !heardThrough(*p, t)) return std::nullopt;
    found = p.get();
  }
  if (!found) return std::nullopt;
  return Record::Start{found->start, std::string(found->path.empty() ? found->image : found->path)};
}

// ---- Record ----

Record::Record(Clock now, std::string why) : d_(std::make_unique<Impl>()) {
  d_->now = std::move(now);
  d_->why = std::move(why);
}
Record::~Record() = default;

Time Record::now() const { return d_->now(); }

void Record::Began(const Time& t, CatchUp catchUp) {
  std::lock_guard lock(d_->mu);
  d_->began = t;
  d_->why.clear();
  d_->catchUp = std::move(catchUp);
}

void Record::Stopped(const Time& t, std::string why) {
  std::lock_guard lock(d_->mu);
  // A lapse without length marks the break, so a life running across t no longer passes
  // heardThrough. `why` is copied here because it is moved from below.
  if (!d_->began.IsZero()) d_->lapses.push_back({t, t, why});
  d_->began = Time{};
  d_->why = std::move(why);
  d_->catchUp = nullptr;
}

// Joins a lapse to the last one when the reason is the same and it begins within 1 s of its end:
// 50 to 60 s and then 61 to 70 s become 50 to 70 s. Past 1000 lapses the oldest go.
void Record::Lost(const Time& from, const Time& to, std::string why) {
  std::lock_guard lock(d_->mu);
  auto& ls = d_->lapses;
  if (!ls.empty() && ls.back().Why == why && !from.After(ls.back().To.Add(kSec))) {
    if (to.After(ls.back().To)) ls.back().To = to;
    return;
  }
  ls.push_back({from, to, std::move(why)});
  while (ls.size() > kMaxLapses) ls.pop_front();
}

void Record::StartedSeq(std::uint32_t pid, std::uint32_t ppid, const Time& start, std::string_view image,
                        std::uint64_t seq, std::uint64_t parentSeq) {
  std::string_view file = fileNameOf(image);
  // The path is kept only when the report had one; a bare file name fills the image alone.
  std::string_view path = image.find_first_of("\\/") != std::string_view::npos ? image : std::string_view();
  std::lock_guard lock(d_->mu);
  // Marks when the life was last reported, which heardThrough compares with the start of the
  // current run.
  Time seen = later(d_->now(), start);
  if (auto it = d_->procs.find(pid); it != d_->procs.end()) {
    for (auto& e : it->second) {
      proc& p = *e;
      if (!p.start.IsZero() && within1s(p.start, start)) {
        // The same life reported again. A different image means it started another program
        // (an exec): the life keeps its place and takes the new image.
        if (!file.empty() && !str::EqualFold(p.image, file)) {
          p.image = file;
          p.path = path;
        } else {
          if (p.image.empty()) p.image = file;
          if (p.path.empty()) p.path = path;
        }
        // Sequence numbers are filled in once and not replaced by later reports.
        if (p.seq == 0) {
          p.seq = seq;
          p.parentSeq = parentSeq;
        }
        if (p.exit.IsZero() && seen.After(p.seen)) p.seen = seen;
        // Must be followed by the return: recost may reach fit, which may erase from the list this
        // loop is walking.
        d_->recost(p);
        return;
      }
      // Sends may precede the start by up to 1 s. If the placeholder's first send is at 30 s, a
      // start at 31 s still claims it; with a later start the sends belong to an earlier holder of
      // the pid, and a new life is added.
      if (p.start.IsZero() && p.exit.IsZero() && !p.first.Before(start.Add(-kSec))) {
        // A placeholder made by sends before the start was known: this is that process.
        p.ppid = ppid;
        p.start = start;
        p.image = file;
        p.path = path;
        p.seq = seq;
        p.parentSeq = parentSeq;
        p.seen = seen;
        d_->recost(p);
        return;
      }
    }
  }
  auto p = std::make_unique<proc>();
  p->pid = pid;
  p->ppid = ppid;
  p->start = start;
  p->image = file;
  p->path = path;
  p->seq = seq;
  p->parentSeq = parentSeq;
  p->seen = seen;
  // A life that never sends still has an age to be sorted and pruned by.
  p->first = p->last = start;
  d_->add(std::move(p));
}

void Record::Started(std::uint32_t pid, std::uint32_t ppid, const Time& start, std::string_view image) {
  // Zero stands for an unknown sequence number, which leaves parentOf to go by times.
  StartedSeq(pid, ppid, start, image, 0, 0);
}

void Record::Exited(std::uint32_t pid, const Time& start, const Time& exit) {
  std::lock_guard lock(d_->mu);
  proc* p = d_->find(pid, exit, start);
  // The first exit reported stands, and an exit for an unknown life is dropped.
  if (!p || !p->exit.IsZero()) return;
  p->exit = exit;
  if (exit.After(p->last)) p->last = exit;
}

// An empty command line doesn't wipe one already known.
void Record::SawCommandLine(std::uint32_t pid, const Time& start, std::string cmdline) {
  if (cmdline.empty()) return;
  std::lock_guard lock(d_->mu);
  auto it = d_->procs.find(pid);
  if (it == d_->procs.end()) return;
  for (auto& p : it->second)
    if (!p->start.IsZero() && within1s(p->start, start)) {
      p->cmdline = cmdline;
      std::size_t now = cost(*p);
      d_->bytes = d_->bytes - p->cost + now;
      p->cost = now;
    }
  if (d_->bytes > d_->cap) d_->fit();  // after the loop: it may forget lives of the list
}

// Books one send or connect. The steps are ordered for the memory count: what the touched parts
// cost is taken before the change and again after it, so a send needn't recount the whole life.
void Record::Send(const Time& t, std::uint32_t pid, const AddrPort& remote, std::int64_t n, bool connect, bool udp) {
  if (Ignored(remote.Addr)) return;
  AddrPort to{remote.Addr.Unmap(), remote.Port};
  std::string key = destKey(to);
  std::lock_guard lock(d_->mu);
  proc* p = d_->find(pid, t, Time{});
  // Nothing is known of this process yet. The placeholder's zero start is what StartedSeq looks
  // for when the report comes.
  if (!p) {
    auto fresh = std::make_unique<proc>();
    fresh->pid = pid;
    fresh->first = fresh->last = t;
    p = d_->add(std::move(fresh));
  }
  if (t.Before(p->first)) p->first = t;
  if (t.After(p->last)) p->last = t;
  dest* d = nullptr;
  bool inMap = true;
  // Has to be read before sending(), after which the tables exist.
  const bool fresh = !p->sent;
  traffic& sent = p->sending();
  // Tables made now cost their block and buckets besides what the send adds.
  std::size_t before = fresh ? 0 : bucketsOf(sent.dests);
  const std::size_t made = fresh ? sizeof(traffic) + kBlock + bucketsOf(sent.names) : 0;
  if (auto it = sent.dests.find(key); it != sent.dests.end()) {
    d = &it->second;
    before += cost(*d, true);
  } else if (sent.dests.size() < kMaxDests) {
    d = &sent.dests.try_emplace(text(key)).first->second;
    d->addr = to;
    d->udp = udp;
  } else {
    inMap = false;
    if (sent.other) before += cost(*sent.other, false);
    else sent.other.emplace();
    d = &*sent.other;
  }
  addToDest(*d, t, n, connect);
  // Bucket counts are taken again because the insert may have enlarged the table. This stays last,
  // as it may forget p.
  d_->grew(*p, before, made + bucketsOf(sent.dests) + cost(*d, inMap));
}

// Stores names twice: for the whole machine, where the latest replaces the one before, and for the
// process, with times, so that each burst can be named by what was looked up around it.
void Record::Resolved(const Time& t, std::uint32_t pid, std::string name, const std::vector<IpAddr>& addrs) {
  if (name.empty() || addrs.empty()) return;
  std::lock_guard lock(d_->mu);
  for (const auto& a : addrs) {
    // A full table becomes the older generation and the one before that is dropped, cost included.
    // That bounds the memory without tracking the age of single names.
    if (d_->names.size() >= kNameGeneration) {
      d_->bytes -= d_->oldCost;
      d_->old = std::move(d_->names);
      d_->oldCost = d_->namesCost;
      d_->names = {};
      d_->namesCost = 0;
    }
    auto [at, fresh] = d_->names.try_emplace(text(addrKey(a)));
    std::size_t before = fresh ? 0 : nameCost(at->first, at->second);
    at->second = name;
    std::size_t after = nameCost(at->first, at->second);
    d_->namesCost = d_->namesCost - before + after;
    d_->bytes = d_->bytes - before + after;
  }
  proc* p = d_->find(pid, t, Time{});
  // A lookup alone makes no placeholder; only the machine-wide names are kept.
  if (!p) {
    if (d_->bytes > d_->cap) d_->fit();
    return;
  }
  for (const auto& a : addrs) {
    std::string k = addrKey(a);
    auto& names = p->sending().names;
    auto it = names.find(k);
    if (it == names.end()) {
      // Goes on instead of stopping, as later addresses may already have an entry.
      if (names.size() >= kMaxNamedAddrs) continue;
      it = names.try_emplace(text(k)).first;
    }
    auto& list = it->second;
    // A repeated name keeps its first time; only a change of name adds an entry, and the fifth
    // pushes out the oldest.
    if (!list.empty() && std::string_view(list.back().name) == name) continue;
    list.push_back({text(name), t});
    if (list.size() > kMaxLookups) list.erase(list.begin());
  }
  d_->recost(*p);
}

void Record::SetCap(std::size_t bytes) {
  std::lock_guard lock(d_->mu);
  d_->cap = bytes;
  if (d_->bytes > d_->cap) d_->fit();
}

// Drops ended lives and placeholders silent for over 3 hours, and lapses that ended 24 hours ago
// or more. Running lives stay, however quiet.
void Record::Prune() {
  std::lock_guard lock(d_->mu);
  Time now = d_->now();
  Time procEdge = now.Add(-std::chrono::hours(3));
  std::vector<proc*> gone;
  for (auto& [pid, list] : d_->procs)
    for (auto& p : list)
      if ((!p->exit.IsZero() || p->start.IsZero()) && p->last.Before(procEdge)) gone.push_back(p.get());
  for (proc* p : gone) d_->forget(p);
  Time lapseEdge = now.Add(-std::chrono::hours(24));
  std::erase_if(d_->lapses, [&](const Lapse& l) { return !lapseEdge.Before(l.To); });
}

std::optional<Record::Start> Record::StartOf(std::uint32_t pid, const Time& moment) {
  CatchUp catchUp;
  {
    std::lock_guard lock(d_->mu);
    if (auto s = d_->startOf(pid, moment)) return s;
    // Only for a moment in the last 10 s can reports still be on their way; for an older one the
    // first answer stands.
    if (d_->catchUp && !moment.Before(d_->now().Add(-std::chrono::seconds(10)))) catchUp = d_->catchUp;
  }
  if (!catchUp || !catchUp(std::chrono::milliseconds(1500))) return std::nullopt;
  std::lock_guard lock(d_->mu);
  return d_->startOf(pid, moment);
}

// Looser than StartOf: takes the newest life that fits, without waiting or ruling out others. A
// placeholder gives an empty Start.
Record::Start Record::RunningAt(std::uint32_t pid, const Time& moment) {
  std::lock_guard lock(d_->mu);
  proc* p = d_->find(pid, moment, Time{});
  if (!p || p->start.IsZero()) return {};
  return {p->start, std::string(p->path.empty() ? p->image : p->path)};
}

std::vector<Forebear> Record::Lineage(std::uint32_t pid, const Time& start, int depth) {
  if (start.IsZero() || depth <= 0) return {};
  CatchUp catchUp;
  Impl::LineageResult first;
  {
    std::lock_guard lock(d_->mu);
    first = d_->lineage(pid, start, depth);
    if (first.complete) return first.list;
    if (!d_->catchUp || start.Before(d_->now().Add(-std::chrono::seconds(10)))) return first.list;
    catchUp = d_->catchUp;
  }
  // A parent's start may still be on its way: wait for the reports, unlocked, and ask again.
  if (!catchUp(std::chrono::milliseconds(1500))) return first.list;
  std::lock_guard lock(d_->mu);
  return d_->lineage(pid, start, depth).list;
}

std::optional<Record::Host> Record::ServiceHostOf(std::uint32_t pid, const Time& start) {
  std::lock_guard lock(d_->mu);
  auto it = d_->procs.find(pid);
  if (it == d_->procs.end()) return std::nullopt;
  for (auto& p : it->second) {
    if (p->start.IsZero() || !within1s(p->start, start)) continue;
    proc* parent = d_->parentOf(*p);
    // The parent must be settled beyond doubt by parentOf; a process that isn't a direct child of
    // svchost.exe has no service host.
    if (!parent || !str::EqualFold(parent->image, "svchost.exe")) return std::nullopt;
    return Host{parent->pid, parent->start, std::string(parent->cmdline)};
  }
  return std::nullopt;
}

Status Record::Status() {
  std::lock_guard lock(d_->mu);
  netrec::Status s;
  s.Running = !d_->began.IsZero();
  s.Since = d_->began;
  s.Why = d_->why;
  s.Procs = static_cast<std::int64_t>(d_->nprocs);
  s.Bytes = static_cast<std::int64_t>(d_->bytes);
  s.Cap = static_cast<std::int64_t>(d_->cap);
  for (auto& [pid, list] : d_->procs)
    for (auto& p : list)
      if (p->sent && (!p->sent->dests.empty() || p->sent->other)) ++s.Sending;
  return s;
}

// ---- free functions ----

bool TaskScheduler(std::string_view cmdline) {
  // Case and spacing are evened out first, so the searches below need only one spelling. "-k
  // netsvcs -s Schedule" and a bare "-k netsvcs", which may host several services, are accepted;
  // "-k netsvcs -s Winmgmt" isn't.
  std::string c = str::ToLower(str::Join(str::Fields(cmdline), " "));
  if (c.find("-s schedule") != std::string::npos) return true;
  return c.find("-k netsvcs") != std::string::npos && c.find(" -s ") == std::string::npos;
}

// Leaves out what doesn't go to one remote machine: no address, unspecified, loopback, multicast
// (224 to 239, as 239 & 0xF0 is 0xE0) and the broadcast address. Mapped IPv4 is judged as IPv4.
bool Ignored(const IpAddr& a) {
  IpAddr u = a.Unmap();
  if (!u.Valid() || u.IsUnspecified()) return true;
  auto b = u.Bytes();
  if (u.Is4()) return b[0] == 127 || (b[0] & 0xF0) == 0xE0 || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
  if (b[0] == 0xFF) return true;
  return std::all_of(b.begin(), b.begin() + 15, [](auto c) { return c == 0; }) && b[15] == 1;
}

// Private and link-local ranges. The mask on the second byte takes 172.16 to 172.31: 31 & 0xF0 is
// 16, while 32 & 0xF0 is 32. For IPv6 these are fc00::/7 and fe80::/10.
bool LocalNetwork(const IpAddr& a) {
  IpAddr u = a.Unmap();
  if (!u.Valid()) return false;
  auto b = u.Bytes();
  if (u.Is4())
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// Pieces that don't parse as an address, such as an alias name or the empty end after a last ";",
// are skipped. Order and duplicates are kept.
std::vector<IpAddr> DNSAddrs(std::string_view text) {
  std::vector<IpAddr> out;
  for (const auto& piece : str::Split(text, ";")) {
    auto a = IpAddr::Parse(str::TrimSpace(piece));
    if (a) out.push_back(a->Unmap());
  }
  return out;
}

}  // namespace veq::netrec
