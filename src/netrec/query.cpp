// What a caught process tree sent within a window, and how far the record vouches for it.
#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "netrec/internal.h"
#include "netrec/record_impl.h"

namespace veq::netrec {

using namespace detail;

namespace {

// Answers what a process tree sent in a time window, and lets the answer be cut up afterwards.
// Query first waits, unlocked, for outstanding reports, then under the lock gathers the tree,
// turns each destination of each life into a Send with sendTo, and sorts the result. tree relies
// on memberSince to recognise the given members and then adds their descendants. A Send carries
// its own bursts and a name for each, index by index, so Split, FirstSince and Since work on it
// later without the record or its lock.
constexpr auto kSec = std::chrono::seconds(1);
constexpr std::string_view kOther = "other addresses";

bool within1s(const Time& a, const Time& b) {
  auto d = a.Sub(b);
  return d > -kSec && d < kSec;
}

// Picks the last lookup stamped no later than 100 ms after the burst began, so an answer reported
// slightly after the traffic still names it. With lookups at 10.05 s and 10.15 s, a burst from 10
// s takes the first. When they all came later, the oldest name stands in.
std::string nameAt(const list<lookup>& lookups, const Time& t) {
  if (lookups.empty()) return "";
  Time edge = t.Add(std::chrono::milliseconds(100));
  const lookup* hit = nullptr;
  for (const auto& l : lookups)
    if (!l.at.After(edge)) hit = &l;
  return std::string(hit ? hit->name : lookups.front().name);
}

// The names of the bursts from index `from` on whose end is not before t: each new name once in
// a row, at most two and "…".
std::string joinNames(const std::vector<burst>& bursts, const std::vector<std::string>& names, const Time* since,
                      const std::string& global) {
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < bursts.size() && i < names.size(); ++i) {
    if (since && bursts[i].to.Before(*since)) continue;
    // Only neighbours are compared and unnamed bursts are passed over: a, a, none, b, c leaves a,
    // b, c, which the cut below turns into "a / b / …".
    if (names[i].empty() || (!taken.empty() && taken.back() == names[i])) continue;
    taken.push_back(names[i]);
  }
  if (taken.empty()) return global;
  if (taken.size() > 2) {
    taken.resize(3);
    taken[2] = "…";
  }
  std::string out;
  for (std::size_t i = 0; i < taken.size(); ++i) out += (i ? " / " : "") + taken[i];
  return out;
}

}  // namespace

// Looks in the current generation of names, then in the one before it, which Resolved sets aside
// when the table is full.
std::string Record::Impl::globalName(const IpAddr& a) const {
  std::string k = addrKey(a);
  if (auto it = names.find(k); it != names.end() && !it->second.empty()) return std::string(it->second);
  if (auto it = old.find(k); it != old.end()) return std::string(it->second);
  return "";
}

namespace {

// When a life counts as the query's member: a member's pid whose start matches (or that was heard
// from after the member's start, or that lived in the query's span); none when it is no member.
std::optional<Time> memberSince(const proc& p, const netrec::Query& q) {
  // A member whose times don't fit doesn't end the search, as the list may hold the same pid again
  // with another start.
  for (const auto& m : q.Members) {
    if (m.PID != p.pid) continue;
    std::optional<Time> since;
    bool mKnown = !m.Start.IsZero(), pKnown = !p.start.IsZero();
    if (mKnown && pKnown) {
      if (within1s(p.start, m.Start)) since = p.start;
    } else if (mKnown) {
      // A life without a start was made from sends alone; it fits if it was still heard from at or
      // after the member's start.
      if (!p.last.Before(m.Start)) since = m.Start;
    } else if (pKnown) {
      if ((p.exit.IsZero() || !p.exit.Before(q.From)) && !p.start.After(q.To)) since = p.start;
    }
    if (since) return since;
  }
  return std::nullopt;
}

// One destination's sends within the span, as one Send; none when no burst falls in it.
// `global` is what the machine last resolved the address as ("" for the overflow).
std::optional<netrec::Send> sendTo(const proc& p, const joined& j, const dest& d, bool overflow, const Time& from,
                                   const Time& to, const std::string& global) {
  netrec::Send s;
  s.PID = p.pid;
  s.Image = p.image;
  s.Via = j.via;
  s.Remote = overflow ? AddrPort{} : d.addr;
  s.UDP = overflow ? false : d.udp;
  list<lookup> lookups;
  if (!overflow) {
    s.LAN = LocalNetwork(d.addr.Addr);
    const auto& names = p.sends().names;
    if (auto it = names.find(addrKey(d.addr.Addr)); it != names.end()) lookups = it->second;
  }
  std::vector<burst> considered;
  if (d.older) considered.push_back(*d.older);
  considered.insert(considered.end(), d.bursts.begin(), d.bursts.end());
  auto& bursts = SendParts::bursts(s);
  auto& names = SendParts::names(s);
  for (const auto& b : considered) {
    // A burst that touches the window counts whole, because its bytes aren't recorded by moment.
    if (b.to.Before(from) || b.from.After(to)) continue;
    bursts.push_back(b);
    // Pushed for each kept burst, even when empty, so that names and bursts share their indexes.
    names.push_back(nameAt(lookups, b.from));
    s.Bytes += b.bytes;
    if (s.First.IsZero() || b.from.Before(s.First)) s.First = b.from;
    if (b.to.After(s.Last)) s.Last = b.to;
  }
  if (bursts.empty()) return std::nullopt;
  if (s.First.Before(from)) s.First = from;
  for (auto n = names.rbegin(); n != names.rend(); ++n)
    if (!n->empty()) {
      s.Name = *n;
      break;
    }
  if (s.Name.empty()) s.Name = global;
  SendParts::global(s) = global;
  // Sends and Conns are kept per destination, not per burst, so they are given only when the
  // window takes in all of it. With 11 of 111 bytes inside, both stay 0.
  if (s.Bytes == d.bytes || bursts.size() == considered.size()) {
    s.Sends = d.sends;
    s.Conns = d.conns;
  }
  return s;
}

}  // namespace

std::map<const proc*, joined> Record::Impl::tree(const netrec::Query& q, std::vector<std::unique_ptr<proc>>& assumed) {
  std::map<const proc*, joined> in;
  bool grew = true;
  // A child may come up before its parent in the table, so passes repeat until one adds nothing.
  while (grew) {
    grew = false;
    for (auto& [pid, list] : procs) {
      for (auto& e : list) {
        proc* p = e.get();
        if (in.contains(p)) continue;
        if (auto since = memberSince(*p, q)) {
          in[p] = {"", *since};
          grew = true;
          continue;
        }
        if (p->start.IsZero() || p->ppid == 0) continue;
        // Asks who had the parent's pid at the moment this life started, since pids are reused.
        const proc* parent = find(p->ppid, p->start, Time{});
        if (!parent || parent == p) {
          parent = nullptr;
          for (const auto& m : q.Members) {
            if (m.PID != p->ppid || m.Start.IsZero() || m.Start.After(p->start)) continue;
            auto a = std::make_unique<proc>();
            a->pid = m.PID;
            in[a.get()] = {"", Time{}};
            parent = a.get();
            assumed.push_back(std::move(a));
          }
        }
        if (parent && in.contains(parent)) {
          in[p] = {fmt::format("started by pid {}", p->ppid), p->start};
          grew = true;
        }
      }
    }
  }
  return in;
}

Result Record::Query(const netrec::Query& q) {
  CatchUp catchUp;
  {
    std::lock_guard lock(d_->mu);
    catchUp = d_->catchUp;
  }
  Result r;
  // Waiting for the reports needs the lock free: the reading thread takes it for every event.
  if (catchUp) r.Behind = !catchUp(std::chrono::seconds(4));

  std::lock_guard lock(d_->mu);
  r.Running = !d_->began.IsZero();
  r.Why = d_->why;
  r.Began = d_->began;
  for (const auto& l : d_->lapses)
    if (!l.To.Before(q.From) && !l.From.After(q.To)) r.Lapses.push_back(l);
  if (d_->forgot.After(q.From)) r.Forgot = d_->forgot;

  std::vector<std::unique_ptr<proc>> assumed;
  for (const auto& [p, j] : d_->tree(q, assumed)) {
    // A send up to 1 s ahead of a life's start still counts, the same slack that matching starts
    // allows: for a life from 600 s, one at 599 s is included.
    Time from = !j.since.IsZero() && j.since.After(q.From) ? j.since.Add(-kSec) : q.From;
    const traffic& sent = p->sends();
    for (const auto& [key, d] : sent.dests)
      if (auto s = sendTo(*p, j, d, false, from, q.To, d_->globalName(d.addr.Addr))) r.Sends.push_back(std::move(*s));
    if (sent.other)
      if (auto s = sendTo(*p, j, *sent.other, true, from, q.To, "")) r.Sends.push_back(std::move(*s));
  }
  // The tree is ordered by pointer, which says nothing about time, so the order is made here;
  // equal starts are settled by the address text.
  std::sort(r.Sends.begin(), r.Sends.end(), [](const netrec::Send& a, const netrec::Send& b) {
    if (int c = a.First.Compare(b.First); c != 0) return c < 0;
    return (a.Remote.Valid() ? a.Remote.String() : "") < (b.Remote.Valid() ? b.Remote.String() : "");
  });
  return r;
}

// ---- Send ----

std::string Send::NameSince(const Time& t) const { return joinNames(bursts_, names_, &t, global_); }

SendSplit Send::Split(const Time& t) const {
  SendSplit out;
  auto part = [&](bool before) {
    Send s;
    for (std::size_t i = 0; i < bursts_.size(); ++i) {
      // The end of a burst decides its side, so one running across t goes to After undivided. A
      // burst of 0 to 5 s cut at 3 s lands in After with all its bytes; cut at 6 s, in Before.
      if (bursts_[i].to.Before(t) != before) continue;
      s.bursts_.push_back(bursts_[i]);
      s.names_.push_back(i < names_.size() ? names_[i] : "");
    }
    if (s.bursts_.empty()) return Send{};
    s.PID = PID;
    s.Image = Image;
    s.Via = Via;
    s.Remote = Remote;
    s.UDP = UDP;
    s.LAN = LAN;
    s.global_ = global_;
    for (const auto& b : s.bursts_) {
      s.Bytes += b.bytes;
      if (s.First.IsZero() || b.from.Before(s.First)) s.First = b.from;
      if (b.to.After(s.Last)) s.Last = b.to;
    }
    s.Name = joinNames(s.bursts_, s.names_, nullptr, global_);
    // As in sendTo, the counts can't be divided, so only a part holding all the bursts gets them.
    if (s.bursts_.size() == bursts_.size()) {
      s.Sends = Sends;
      s.Conns = Conns;
    }
    return s;
  };
  out.Before = part(true);
  out.After = part(false);
  out.HasBefore = !out.Before.bursts_.empty();
  out.HasAfter = !out.After.bursts_.empty();
  return out;
}

// With bursts of 0 to 5 s and at 10 s, 3 s gives 3 s, as a burst was running then; 6 s gives 10 s,
// and 11 s gives the zero time.
Time Send::FirstSince(const Time& t) const {
  for (const auto& b : bursts_)
    if (!b.to.Before(t)) return b.from.Before(t) ? t : b.from;
  return {};
}

// A burst running at t counts whole. Any tells a connect without bytes from no traffic at all.
Send::Amount Send::Since(const Time& t) const {
  Amount a;
  if (Last.Before(t)) return a;
  for (const auto& b : bursts_) {
    if (b.to.Before(t)) continue;
    a.Bytes += b.bytes;
    a.Any = true;
  }
  return a;
}

std::string Send::Where() const {
  // The overflow destination has no address to show.
  if (!Remote.Valid()) return std::string(kOther);
  std::string at = Remote.String();
  return Name.empty() ? at : fmt::format("{} ({})", Name, at);
}

std::string Send::Host() const {
  if (!Name.empty()) return Name;
  if (!Remote.Valid()) return std::string(kOther);
  return Remote.Addr.String();
}

}  // namespace veq::netrec
