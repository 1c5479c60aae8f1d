// The flight recorder's memory: the stores it is pointed at, their coverage, and the opens.
#include <algorithm>

#include <fmt/format.h>

#include "paths/paths.h"
#include "recorder/internal.h"

namespace veq::recorder {

using namespace detail;

namespace {

// The gap between the two limits keeps trims rare: the 20,001st row brings the count down to
// 18,000 or fewer, so at least 2,000 new rows fit before the next one.
constexpr std::size_t kMaxEntries = 20'000, kKeepEntries = 18'000, kMaxLapses = 1000;
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kReuse = std::chrono::seconds(600);
constexpr std::size_t kMaxAnswers = 4096;

// The first store, in list order, that holds the path; −1 for none.
int storeOf(const StoreList& list, std::string_view path) {
  {
    std::lock_guard lock(list.cacheMu);
    if (auto it = list.answers.find(std::string(path)); it != list.answers.end()) return it->second;
  }
  int found = -1;
  // A store's files lie under its root: only a store whose root holds the path is asked.
  std::string key = paths::Clean(path);
  for (std::size_t i = 0; i < list.stores.size() && found < 0; ++i)
    if (!list.roots[i].empty() && key.starts_with(list.roots[i]) && list.stores[i].Matches(path))
      found = static_cast<int>(i);
  // The lock was let go during the search, so another thread may have stored this path meanwhile;
  // emplace then leaves that entry alone. A full cache is emptied whole, which costs only repeated
  // searches.
  std::lock_guard lock(list.cacheMu);
  if (list.answers.size() >= kMaxAnswers) list.answers.clear();
  list.answers.emplace(std::string(path), found);
  return found;
}

}  // namespace

// The end of a span is set once: closing again leaves it as it was but still replaces the reason.
void cover::close(const Time& at, std::string reason) {
  if (!spans.empty() && spans.back().to.IsZero()) spans.back().to = at;
  why = std::move(reason);
}

// The image is left out of the key, so an open reported without one shares its row with later
// opens that have it.
std::string detail::keyOf(std::string_view store, const Open& o) {
  std::string start = o.Start.IsZero() ? "?" : std::to_string(static_cast<std::uint32_t>(o.Start.Unix()));
  return fmt::format("{}|{}|{}|{}|{}", store, o.Path, o.PID, start, o.PPID);
}

Recorder::Recorder(Clock now) : d_(std::make_unique<Impl>()) { d_->now = std::move(now); }
Recorder::~Recorder() = default;

// The new list is built before the lock is taken and then swapped in whole. It starts with an
// empty answer cache, so indexes into the old list can't be used with the new one.
void Recorder::SetStores(std::vector<baits::Store> stores, BaitTest isBait) {
  auto built = std::make_shared<StoreList>();
  for (const auto& s : stores) {
    std::string root = paths::Clean(s.Root);
    // Without the closing backslash, a root ending in ".ssh" would also take in a sibling folder
    // such as ".ssh-old".
    if (!root.ends_with('\\')) root.push_back('\\');
    // An empty root still takes a slot, because roots and stores are read by the same index;
    // storeOf skips it.
    built->roots.push_back(s.Root.empty() ? std::string() : std::move(root));
  }
  built->stores = std::move(stores);
  std::shared_ptr<const StoreList> list = built;
  std::lock_guard lock(d_->mu);
  d_->stores = list;
  d_->isBait = std::move(isBait);
  Time now = d_->now();
  for (const auto& s : list->stores) {
    auto it = d_->covers.find(s.ID);
    if (it != d_->covers.end())
      it->second.store = s;
    else
      d_->covers[s.ID].store = s;
  }
  // Records of unlisted stores are closed, not erased, so Query can still name the store of their
  // older rows.
  for (auto& [id, c] : d_->covers) {
    bool listed = std::any_of(list->stores.begin(), list->stores.end(), [&](const baits::Store& s) { return s.ID == id; });
    if (!listed) c.close(now, "it's no longer one of your stores");
  }
}

std::vector<baits::Store> Recorder::Stores() {
  std::lock_guard lock(d_->mu);
  return d_->stores->stores;
}

std::optional<baits::Store> Recorder::Match(std::string_view path) {
  auto [list, i] = d_->match(path);
  if (i < 0) return std::nullopt;
  return list->stores[static_cast<std::size_t>(i)];
}

// The index has meaning only for the list returned with it, as SetStores may swap in another at
// once. Call this without holding mu, which it locks itself.
std::pair<std::shared_ptr<const StoreList>, int> Recorder::Impl::match(std::string_view path) {
  std::shared_ptr<const StoreList> list;
  BaitTest bait;
  {
    std::lock_guard lock(mu);
    list = stores;
    bait = isBait;
  }
  // Unlocked: the bait test takes the engine's lock, and the list is never changed in place.
  if (bait && bait(path)) return {list, -1};
  return {list, storeOf(*list, path)};
}

void Recorder::Watching(std::string_view store, int files, const Time& at) {
  std::lock_guard lock(d_->mu);
  auto it = d_->covers.find(store);
  if (it == d_->covers.end()) return;
  auto& c = it->second;
  c.files = files;
  // A span still open simply runs on from its old start; adding another would break the rule that
  // only the last may be open.
  if (c.spans.empty() || !c.spans.back().to.IsZero()) {
    c.spans.push_back({at, Time{}});
    c.why.clear();
  }
}

void Recorder::NotWatching(std::string_view store, const Time& at, std::string why) {
  std::lock_guard lock(d_->mu);
  if (auto it = d_->covers.find(store); it != d_->covers.end()) it->second.close(at, std::move(why));
}

void Recorder::Absent(std::string_view store, const Time& at) {
  std::lock_guard lock(d_->mu);
  auto it = d_->covers.find(store);
  if (it == d_->covers.end()) return;
  it->second.close(at, "absent");
  it->second.files = 0;
}

void Recorder::Lost(const Time& from, const Time& to, std::string why) {
  std::lock_guard lock(d_->mu);
  auto& ls = d_->lapses;
  // Only the newest lapse is a candidate for merging. After 0–1 s, one of 2–3 s with the same
  // reason makes 0–3 s, while a start at 4.001 s would open a new lapse.
  if (!ls.empty() && ls.back().Why == why && !from.After(ls.back().To.Add(std::chrono::seconds(1)))) {
    if (to.After(ls.back().To)) ls.back().To = to;
    return;
  }
  ls.push_back({from, to, std::move(why)});
  while (ls.size() > kMaxLapses) ls.pop_front();
}

void Recorder::Note(Open o) {
  auto [list, i] = d_->match(o.Path);
  if (i >= 0) NoteStore(list->stores[static_cast<std::size_t>(i)].ID, std::move(o));
}

void Recorder::NoteStore(std::string_view store, Open o) {
  if (o.At.IsZero()) o.At = d_->now();
  std::string key = keyOf(store, o);
  std::lock_guard lock(d_->mu);
  auto it = d_->byKey.find(key);
  // The same number without a known start, 10 minutes after the last open: likely another
  // process; the old row is filed away under its first open.
  if (it != d_->byKey.end() && o.Start.IsZero() && o.At.Sub(it->second.last) > kReuse) {
    // The row is moved out before the erase destroys it, then put back under a longer key. Setting
    // the iterator to end sends this open on to start a fresh row under the plain key.
    entry old = std::move(it->second);
    d_->byKey.erase(it);
    old.key = key + "#" + FormatRFC3339(old.first);
    std::string newKey = old.key;
    d_->byKey[newKey] = std::move(old);
    it = d_->byKey.end();
  }
  if (it != d_->byKey.end()) {
    entry& e = it->second;
    ++e.count;
    if (o.At.Before(e.first)) e.first = o.At;
    if (o.At.After(e.last)) e.last = o.At;
    if (e.open.Image.empty()) e.open.Image = o.Image;
    return;
  }
  entry e;
  e.first = e.last = o.At;
  e.count = 1;
  e.store = std::string(store);
  e.key = key;
  e.open = std::move(o);
  d_->byKey.emplace(key, std::move(e));
  // The new row is already in the map, so it is trimmed like the others if its open is among the
  // least recent.
  if (d_->byKey.size() > kMaxEntries) d_->trim();
}

// The caller must hold mu. Rows should leave the map through here, as Query relies on forgot to
// tell that some are gone.
void Recorder::Impl::drop(std::unordered_map<std::string, entry>::iterator it) {
  if (it->second.last.After(forgot)) forgot = it->second.last;
  byKey.erase(it);
}

void Recorder::Impl::trim() {
  Time t = now();
  std::vector<std::pair<Time, std::string>> order;
  order.reserve(byKey.size());
  // Keys are copied because the loop below erases rows from the map it would otherwise point into.
  for (const auto& [key, e] : byKey) order.emplace_back(e.last, key);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  std::size_t n = order.size();
  for (std::size_t j = 0; j < n; ++j) {
    // With 20,001 rows the oldest 2,001 go whatever their age; after them, rows at least a day old
    // go until the first younger one. The subtraction can't wrap, since NoteStore calls this only
    // above 20,000 rows.
    if (j >= n - kKeepEntries && t.Sub(order[j].first) < kDay) break;
    drop(byKey.find(order[j].second));
  }
}

void Recorder::Prune() {
  std::lock_guard lock(d_->mu);
  Time t = d_->now();
  for (auto it = d_->byKey.begin(); it != d_->byKey.end();) {
    // Erasing invalidates the iterator to that row alone, so the next one is taken first.
    auto next = std::next(it);
    if (t.Sub(it->second.last) > kDay) d_->drop(it);
    it = next;
  }
  // Open spans stay however old they are, while closed ones go at exactly 24 hours; a row of that
  // same age is still kept above.
  for (auto& [id, c] : d_->covers)
    std::erase_if(c.spans, [&](const span& s) { return !s.to.IsZero() && t.Sub(s.to) >= kDay; });
}

}  // namespace veq::recorder
