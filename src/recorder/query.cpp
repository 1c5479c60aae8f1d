// After a catch: which real stores the caught program opened, which opens might have been its
// own, and how well each store was watched meanwhile.
#include <algorithm>

#include <fmt/format.h>

#include "recorder/internal.h"

namespace veq::recorder {

using namespace detail;

namespace {

// The slack allowed between clocks: attribute applies it on both sides of a member's start, and
// Query before From, so an open 50 ms earlier than From still counts.
constexpr auto kMoment = std::chrono::milliseconds(50);

// "15:04:05" in local time.
std::string clockOf(const Time& t) { return FormatLogStamp(t.Local()).substr(11, 8); }

}  // namespace

// The opener's own number is tried against the members first, and its parent's only when that
// settles nothing. The result points into members, so that vector must outlive it.
Attribution detail::attribute(const entry& e, const std::vector<Member>& members) {
  const Open& o = e.open;
  if (o.PID == 0) return {Attribution::kDoubt, nullptr, "the system couldn't say which program opened it"};
  for (const auto& m : members) {
    if (m.PID != o.PID) continue;
    // Two known starts less than a second apart mean the same process: 0.9 s apart is a read, 1.0
    // s is not. A mismatch moves on, since a later member may carry the same number.
    if (!m.Start.IsZero() && !o.Start.IsZero()) {
      auto d = o.Start.Sub(m.Start);
      if (d > -std::chrono::seconds(1) && d < std::chrono::seconds(1)) return {Attribution::kRead, &m, ""};
      continue;  // another process that had the same number
    }
    if (m.Start.IsZero())
      return {Attribution::kDoubt, &m,
              fmt::format("process {} had exited by the time VEQ looked, so it can't be sure no other program had that "
                          "number then",
                          o.PID)};
    // The opener's start is unknown: only the time of its opens tells.
    if (!e.last.Before(m.Start.Add(kMoment))) return {Attribution::kRead, &m, ""};
    // For a member started at 100 s, a last open from 99.95 s up to just under 100.05 s is a
    // doubt. Anything earlier falls through to the next member.
    if (!e.last.Before(m.Start.Add(-kMoment)))
      return {Attribution::kDoubt, &m,
              fmt::format("opened within a moment of process {} starting, too close to tell it from the program that "
                          "had that number before",
                          o.PID)};
  }
  if (o.PPID == 0) return {};
  for (const auto& m : members) {
    if (m.PID != o.PPID) continue;
    if (m.Start.IsZero())
      return {Attribution::kDoubt, &m,
              fmt::format("opened by a program process {} started, which had exited by the time VEQ looked", o.PPID)};
    // A child can't have opened anything before its parent ran, so here the row's first open is
    // tested, not its last. An earlier one gives no doubt, just no match.
    if (!e.first.Before(m.Start.Add(kMoment))) return {Attribution::kRead, &m, fmt::format("started by pid {}", o.PPID)};
  }
  return {};
}

Result Recorder::Query(const recorder::Query& q) {
  std::lock_guard lock(d_->mu);
  Result r;
  Time from = q.From.Add(-kMoment);
  // Both ends are inclusive: an open exactly at To is in.
  auto inWindow = [&](const Time& t) { return !t.Before(from) && !t.After(q.To); };
  for (const auto& [key, e] : d_->byKey) {
    if (!inWindow(e.last) && !inWindow(e.first)) continue;
    // NoteStore files opens under whatever id it is given, so a row may have no coverage record.
    // The id then serves as the name.
    auto c = d_->covers.find(e.store);
    std::string name = c != d_->covers.end() ? c->second.store.Name : e.store;
    std::string kind = c != d_->covers.end() ? c->second.store.Kind : "";
    auto a = attribute(e, q.Members);
    if (a.kind == Attribution::kRead) {
      Read rd{e.store, name, kind, e.open.Path, e.first, e.last, e.count, e.open.PID, e.open.Image, a.text};
      // Opens made before the member existed are not its own.
      if (!a.member->Start.IsZero() && e.first.Before(a.member->Start)) rd.First = e.last;
      if (rd.Image.empty()) rd.Image = a.member->Image;
      r.Reads.push_back(std::move(rd));
    } else if (a.kind == Attribution::kDoubt) {
      r.Doubts.push_back({e.store, name, e.open.Path, e.first, e.open.PID, a.text});
    }
  }
  std::sort(r.Reads.begin(), r.Reads.end(), [](const Read& a, const Read& b) { return a.First.Before(b.First); });
  std::sort(r.Doubts.begin(), r.Doubts.end(), [](const Doubt& a, const Doubt& b) { return a.At.Before(b.At); });

  // Only the stores now listed are reported; the record of one taken off the list stays in covers
  // but gets no line here.
  for (const auto& s : d_->stores->stores) {
    Coverage cv;
    cv.Store = s.ID;
    cv.Name = s.Name;
    cv.Kind = s.Kind;
    auto it = d_->covers.find(s.ID);
    if (it == d_->covers.end()) {
      cv.Why = "VEQ wasn't watching it";
      r.Stores.push_back(std::move(cv));
      continue;
    }
    const cover& c = it->second;
    cv.Files = c.files;
    if (!c.spans.empty() && c.spans.back().to.IsZero()) cv.Since = c.spans.back().from;
    // A single span must cover the whole window. With spans 0–20 s and 25 s onwards, a question
    // about 10–30 s finds neither long enough.
    cv.Watched = std::any_of(c.spans.begin(), c.spans.end(), [&](const span& sp) {
      return !sp.from.After(q.From) && (sp.to.IsZero() || !sp.to.Before(q.To));
    });
    if (!cv.Watched) {
      // "absent" is the marker that Recorder::Absent leaves in why; Status tests for the same
      // text, so the three must change together.
      if (c.why == "absent") {
        cv.Absent = true;
        if (!c.spans.empty()) cv.Why = "its files are gone now";
      } else if (!cv.Since.IsZero()) {
        cv.Why = fmt::format("VEQ only started watching it at {}, after the program started", clockOf(cv.Since));
      } else if (!c.why.empty()) {
        cv.Why = c.why;
      } else {
        cv.Why = "VEQ wasn't watching it";
      }
    }
    r.Stores.push_back(std::move(cv));
  }
  std::sort(r.Stores.begin(), r.Stores.end(), [](const Coverage& a, const Coverage& b) { return a.Name < b.Name; });

  for (const auto& l : d_->lapses)
    if (!l.To.Before(q.From) && !l.From.After(q.To)) r.Lapses.push_back(l);
  // forgot is the latest open among dropped rows. Past From, it means rows of this window may be
  // gone; otherwise Forgot stays zero.
  if (d_->forgot.After(q.From)) r.Forgot = d_->forgot;
  return r;
}

Status Recorder::Status() {
  std::lock_guard lock(d_->mu);
  recorder::Status s;
  s.Stores = static_cast<int>(d_->stores->stores.size());
  s.Entries = static_cast<int>(d_->byKey.size());
  for (const auto& st : d_->stores->stores) {
    auto it = d_->covers.find(st.ID);
    if (it == d_->covers.end()) continue;
    const cover& c = it->second;
    if (!c.spans.empty() && c.spans.back().to.IsZero()) {
      ++s.Watched;
      if (s.Oldest.IsZero() || c.spans.back().from.Before(s.Oldest)) s.Oldest = c.spans.back().from;
    } else if (c.why == "absent") {
      ++s.Absent;
    }
  }
  return s;
}

}  // namespace veq::recorder
