// The restore planner: each root folder walked side by side with the same folder in its copy.
#include "undo/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "base/workers.h"
#include "platform/ntfile.h"
#include "platform/rooted.h"
#include "undo/root.h"

namespace veq::undo {
namespace {

using platform::FileHandle;

constexpr std::size_t kHeadBytes = 4096;
constexpr std::chrono::seconds kAfterStop{10};

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with('\\')) out += '\\';
  out += name;
  return out;
}

std::string parentOf(std::string_view path) {
  auto at = path.find_last_of('\\');
  if (at == std::string_view::npos) return {};
  return std::string(path.substr(0, at));
}

std::string baseOf(std::string_view path) {
  auto at = path.find_last_of('\\');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Confined handles on the folders looked in: the live roots and the roots inside the copies.
class Rooted {
 public:
  void add(std::string path, FileHandle h) { roots_.emplace_back(std::move(path), std::move(h)); }
  void addCopy(std::string_view path) {
    if (path.empty()) return;
    for (const auto& [p, h] : roots_)
      if (p == path) return;
    if (auto h = platform::OpenRootedFolder(path)) add(std::string(path), std::move(*h));
  }
  Result<std::string> peek(std::string_view path) const {
    const std::pair<std::string, FileHandle>* best = nullptr;
    for (const auto& r : roots_)
      if (within(path, r.first) && (!best || r.first.size() > best->first.size())) best = &r;
    if (!best) return Fail("outside the folders looked in");
    auto rel = relIn(best->first, path);
    if (!rel) return Fail("outside the folders looked in");
    auto f = platform::RootedOpen(best->second, *rel);
    if (!f) return Fail(f.error());
    std::string out(kHeadBytes, '\0');
    std::size_t got = 0;
    while (got < kHeadBytes) {
      auto n = platform::ReadHandle(*f, std::span<char>(out.data() + got, kHeadBytes - got));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }

 private:
  std::vector<std::pair<std::string, FileHandle>> roots_;
};

// One side of a folder: its entries by key (of names with one key, the last listed), and what
// makes an entry listed for later whole.
struct Side {
  std::vector<Meta> entries;
  std::vector<std::string> keys;
  std::function<void(Meta&)> complete;
  std::exception_ptr failed;  // a listing made ahead that threw, thrown again where it is taken

  static Side of(Listing l) {
    Side side;
    if (l.Err) return side;  // an unreadable folder counts as empty on that side
    std::vector<std::string> keys;
    keys.reserve(l.Entries.size());
    for (const auto& e : l.Entries) keys.push_back(key(e.Name));
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    side.entries.reserve(order.size());
    side.keys.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && keys[order[i + 1]] == keys[order[i]]) continue;
      side.entries.push_back(std::move(l.Entries[order[i]]));
      side.keys.push_back(std::move(keys[order[i]]));
    }
    side.complete = std::move(l.Complete);
    return side;
  }
  Meta* find(const std::string& k) {
    auto it = std::lower_bound(keys.begin(), keys.end(), k);
    return it == keys.end() || *it != k ? nullptr : &entries[static_cast<std::size_t>(it - keys.begin())];
  }
  void whole(Meta* m) const {
    if (m && m->Later && complete) complete(*m);
  }
};

// The listings of the folders the walk goes into next, made ahead on a few threads. At most
// `window` folders are listed ahead and not yet taken, so a huge tree holds a bounded number of
// listings and never starts a thread per folder. A listing not begun when the walk wants it is
// made on the walk's own thread.
class Ahead {
 public:
  using List = std::function<Side(const std::string& folder)>;
  Ahead(List list, std::size_t threads, std::size_t window)
      : list_(std::move(list)), window_(window), pool_(Workers::Options{.threads = threads, .bound = window, .name = "undo planning"}) {}
  ~Ahead() { pool_.Stop(); }  // listings under way finish; the pool joins its threads
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  // Starts listing the folder unless that is done or under way; false when the window is full.
  bool want(const std::string& folder) {
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(mu_);
      if (slots_.contains(folder)) return true;
      if (slots_.size() >= window_) return false;
      slots_.emplace(folder, slot);
    }
    auto posted = pool_.Post(next_++, [this, folder, slot](std::stop_token) {
      {
        std::lock_guard lock(mu_);
        if (slot->claimed) return;
        slot->claimed = true;
      }
      Side side;
      try {
        side = list_(folder);
      } catch (...) {
        side.failed = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        slot->side = std::move(side);
        slot->done = true;
      }
      done_.notify_all();
    });
    if (posted != Workers::Posted::kQueued) {
      std::lock_guard lock(mu_);
      slots_.erase(folder);
      return false;
    }
    return true;
  }

  // The folder's listing, from what was listed ahead or made here.
  Side take(const std::string& folder) {
    std::unique_lock lock(mu_);
    auto it = slots_.find(folder);
    std::shared_ptr<Slot> slot;
    if (it != slots_.end()) {
      slot = std::move(it->second);
      slots_.erase(it);
    }
    if (!slot || !slot->claimed) {
      if (slot) slot->claimed = true;
      lock.unlock();
      return list_(folder);
    }
    done_.wait(lock, [&] { return slot->done; });
    if (slot->side.failed) std::rethrow_exception(slot->side.failed);
    return std::move(slot->side);
  }

 private:
  struct Slot {
    bool claimed = false;  // a thread lists it
    bool done = false;
    Side side;
  };
  const List list_;
  const std::size_t window_;
  std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  Workers::Key next_ = 0;
  Workers pool_;  // last: gone (joined) before what its jobs use
};

// Folders listed ahead of the walk: threads and window.
constexpr std::size_t kListingThreads = 4;
constexpr std::size_t kListedAhead = 16;

class Planner {
 public:
  // `listAhead`: the folders the walk goes into next are listed ahead on threads of their own.
  Planner(Plan& plan, PlanInput& in, bool listAhead)
      : plan_(plan), in_(in), end_(in.To.Add(kAfterStop)), listAhead_(listAhead) {}

  void root(const std::string& path, const CopyFor& copy, const std::string& copyRoot) {
    copy_ = copy.copy;
    reader_ = copy.reader;
    baitIDs(path);
    // Nothing listed ahead outlives the root's walk.
    if (listAhead_)
      ahead_ = std::make_unique<Ahead>([this](const std::string& f) { return list(f); }, kListingThreads, kListedAhead);
    walk(path, copyRoot, true, rootChanged(path), "");
    ahead_.reset();
  }

 private:
  // What the walk does with an entry it looks at.
  enum class Step : std::uint8_t { kUnjudged, kPass, kFile, kFileWhereFolderWas, kLinkWhereFolderWas, kFolder };
  struct Pair {
    Meta* l;
    Meta* c;
    Step step = Step::kUnjudged;
  };
  // A folder the walk goes into, in the order it does.
  struct Child {
    std::string live, copy;
    bool liveExists;
    std::string leftOut;  // not empty: every file below is left out, for this reason
  };
  struct Frame {
    std::vector<Child> children;
    std::size_t next = 0;  // the first not yet walked into
  };

  Side list(std::string_view folder) const { return Side::of(in_.ListFolder(folder)); }
  Side take(const std::string& folder) { return ahead_ ? ahead_->take(folder) : list(folder); }

  // Both sides of a folder; a side that isn't there is empty.
  std::pair<Side, Side> listBoth(const std::string& live, const std::string& copyFolder, bool liveExists) {
    // The copy's side is listed beside the live one where a thread is free.
    if (ahead_ && liveExists && !copyFolder.empty()) ahead_->want(copyFolder);
    Side mine = liveExists ? take(live) : Side{};
    return {std::move(mine), copyFolder.empty() ? Side{} : take(copyFolder)};
  }

  // Asks for the listings of the next folders in the walk's order, as far as the window goes.
  void listAhead() {
    if (!ahead_) return;
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
      for (std::size_t i = f->next; i < f->children.size(); ++i) {
        const Child& c = f->children[i];
        if (c.liveExists && !ahead_->want(c.live)) return;
        if (!c.copy.empty() && !ahead_->want(c.copy)) return;
      }
  }

  // Nothing of the entry can show in the plan: a file with the same size and last write on both
  // sides, changed neither in the window nor since the copy was made, whatever its attributes.
  bool untouched(const Meta* l, const Meta* c) const {
    return l && c && !l->Dir && !c->Dir && l->Size == c->Size && l->Mod.Equal(c->Mod) && !inWindow(l->changed()) &&
           !l->changed().After(copy_.Created);
  }

  // A root's changed flag is its own change time in the window, as for any folder.
  bool rootChanged(const std::string& root) {
    std::string parent = parentOf(root);
    if (parent.empty() || parent == root) return false;
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    auto side = list(parent);
    const Meta* m = side.find(key(baseOf(root)));
    return m && inWindow(m->changed());
  }

  void baitIDs(const std::string& root) {
    std::map<std::string, std::set<std::string>> byFolder;
    for (const auto& b : in_.BaitFiles)
      if (within(b, root)) byFolder[parentOf(b)].insert(key(baseOf(b)));
    for (const auto& [folder, names] : byFolder) {
      std::vector<std::string> sides{folder};
      if (std::string inCopy = reader_->Path(folder); !inCopy.empty()) sides.push_back(inCopy);
      for (const auto& side : sides) {
        auto l = in_.ListFolder(side);
        if (l.Err) continue;
        for (const auto& e : l.Entries)
          if (!e.ID.empty() && names.contains(key(e.Name))) in_.BaitFileIDs->insert(e.ID);
      }
    }
  }

  bool isBaitID(const Meta* m) const { return m && !m->ID.empty() && in_.BaitFileIDs->contains(m->ID); }

  // What the walk does with an entry that isn't passed over unlooked at (both sides whole).
  Step step(const std::string& name, const std::string& livePath, const Meta* l, const Meta* c) const {
    if (ignoredName(name) || in_.LeftOut(livePath) || in_.IsBaitPath(livePath) || isBaitID(l) || isBaitID(c))
      return Step::kPass;
    bool folder = c ? c->Dir : l->Dir;
    if (!folder) return wanted(livePath, false) ? Step::kFile : Step::kPass;
    if (!wanted(livePath, true)) return Step::kPass;
    // A link put where a folder of the copy was is never followed, so nothing below it comes back.
    if (l && (l->Attrs & platform::kAttrReparsePoint) && c && c->Dir && c->Skip.empty())
      return Step::kLinkWhereFolderWas;
    if (l && !l->Dir) return Step::kFileWhereFolderWas;
    if ((l && !l->Skip.empty()) || (c && !c->Skip.empty())) return Step::kPass;
    if (!c && !inWindow(l->born())) return Step::kPass;
    return Step::kFolder;
  }

  void walk(const std::string& live, const std::string& copyFolder, bool liveExists, bool folderChanged,
            const std::string& leftOut) {
    if (plan_.Incomplete) return;
    auto [now, was] = listBoth(live, copyFolder, liveExists);
    // The entries of both sides by key.
    std::vector<Pair> pairs;
    pairs.reserve(std::max(now.keys.size(), was.keys.size()));
    for (std::size_t i = 0, j = 0; i < now.keys.size() || j < was.keys.size();) {
      int order = i == now.keys.size() ? 1 : j == was.keys.size() ? -1 : now.keys[i].compare(was.keys[j]);
      pairs.push_back({order <= 0 ? &now.entries[i] : nullptr, order >= 0 ? &was.entries[j] : nullptr});
      if (order <= 0) ++i;
      if (order >= 0) ++j;
    }
    // The folders are judged first, so that the listings of those it goes into can be made ahead.
    Frame frame;
    for (auto& p : pairs) {
      if (!(p.l && p.l->Dir) && !(p.c && p.c->Dir)) continue;
      now.whole(p.l);
      was.whole(p.c);
      const std::string& name = p.l ? p.l->Name : p.c->Name;
      std::string livePath = join(live, name);
      p.step = step(name, livePath, p.l, p.c);
      if (p.step == Step::kFolder)
        frame.children.push_back(
            {std::move(livePath), p.c ? join(copyFolder, p.c->Name) : std::string(), p.l != nullptr, leftOut});
      else if (p.step == Step::kLinkWhereFolderWas)
        frame.children.push_back({std::move(livePath), join(copyFolder, p.c->Name), false,
                                  std::string(kBehindLink)});
    }
    const std::size_t depth = frames_.size();
    frames_.push_back(std::move(frame));
    listAhead();
    std::size_t child = 0;
    for (auto& p : pairs) {
      if (++plan_.Scanned > kMaxScanned) {
        plan_.Incomplete = true;
        break;
      }
      if (p.step == Step::kUnjudged) {
        if (untouched(p.l, p.c)) continue;
        now.whole(p.l);
        was.whole(p.c);
      }
      const std::string& name = p.l ? p.l->Name : p.c->Name;
      std::string livePath = join(live, name);
      if (p.step == Step::kUnjudged) p.step = step(name, livePath, p.l, p.c);
      if (p.step == Step::kFile) {
        file(livePath, p.c ? join(copyFolder, p.c->Name) : std::string(), p.c, p.l, folderChanged, leftOut);
      } else if (p.step == Step::kFileWhereFolderWas) {
        skip(livePath, p.c, "a file is where this folder was");
      } else if (p.step == Step::kFolder || p.step == Step::kLinkWhereFolderWas) {
        // Taken out before the walk goes in: the frames move as the walk goes deeper.
        Child into = std::move(frames_[depth].children[child]);
        frames_[depth].next = ++child;
        walk(into.live, into.copy, into.liveExists, p.l ? inWindow(p.l->changed()) : folderChanged, into.leftOut);
        if (plan_.Incomplete) break;
      }
    }
    frames_.pop_back();
  }

  void file(const std::string& live, const std::string& copy, const Meta* c, const Meta* l, bool folderChanged,
            const std::string& leftOut) {
    if (!leftOut.empty()) {
      if (c && c->Regular && c->Skip.empty()) skip(live, c, leftOut);
      return;
    }
    if (!c) {
      if (!l->Regular || !l->Skip.empty() || in_.Manual || !inWindow(l->born())) return;
      Item it{live, "new", 0, {}, l->born(), l->Size, copy_.ID, "appeared while it ran (an encrypted copy, or its note)"};
      add(plan_.New, plan_.Counts.New, std::move(it));
      return;
    }
    if (!c->Regular || !c->Skip.empty()) {
      if (c->Skip.empty() || !l || !l->changed().After(copy_.Created)) return;
      skip(live, c, c->Skip);
      return;
    }
    if (l && (l->Dir || !l->Regular || !l->Skip.empty())) {
      if (inWindow(l->changed())) skip(live, c, l->Skip.empty() ? "something else is in its place now" : l->Skip);
      return;
    }
    if (l) {
      Item it{live, "", c->Size, c->Mod, l->changed(), l->Size, copy_.ID, ""};
      bool sameFacts = c->Size == l->Size && c->Mod.Equal(l->Mod);
      if (sameFacts && !inWindow(l->changed())) return;
      if (sameFacts && same(live, copy)) return;
      if (in_.Manual) return restore(std::move(it), "differs", "differs from the copy");
      if (l->changed().Before(in_.From)) return kept(std::move(it), "before", "changed before it started (your own change, kept)");
      if (l->changed().After(end_)) return kept(std::move(it), "after", "changed after it was stopped (your own work since, kept)");
      if (!scrambled(live, copy)) {
        it.Kind = "unsure";
        it.Why = "changed while it ran, but doesn't look encrypted";
        add(plan_.Unsure, plan_.Counts.Unsure, std::move(it));
        return;
      }
      return restore(std::move(it), "damaged", "changed while it ran, and scrambled");
    }
    Item it{live, "", c->Size, c->Mod, {}, 0, copy_.ID, ""};
    if (in_.Manual) return restore(std::move(it), "differs", "not there now");
    if (folderChanged) return restore(std::move(it), "missing", "deleted or renamed while it ran");
    kept(std::move(it), "gone", "gone, but its folder didn't change while it ran (deleted before, or after)");
  }

  bool wanted(const std::string& path, bool folder) const {
    if (in_.OnlyPaths.empty()) return true;
    for (const auto& o : in_.OnlyPaths)
      if (within(path, o) || (folder && within(o, path))) return true;
    return false;
  }

  bool inWindow(const Time& t) const {
    if (in_.Manual) return !t.Before(copy_.Created);
    return !t.Before(in_.From) && !t.After(end_);
  }

  bool same(const std::string& live, const std::string& copy) const {
    auto a = in_.ReadHead(live);
    auto b = in_.ReadHead(copy);
    return a && b && *a == *b;
  }

  bool scrambled(const std::string& live, const std::string& copy) const {
    auto now = in_.ReadHead(live);
    if (!now) return true;
    auto was = in_.ReadHead(copy);
    if (!was || was->empty()) return true;
    std::size_t n = std::min<std::size_t>(was->size(), 8);
    if (now->size() < n || now->compare(0, n, *was, 0, n) != 0) return true;
    return entropy(*now) >= 7.2 && entropy(*was) < 6.5;
  }

  void add(std::vector<Item>& list, std::int64_t& count, Item it) {
    ++count;
    if (list.size() >= kMaxListed) {
      plan_.Truncated = true;
      return;
    }
    list.push_back(std::move(it));
  }
  void restore(Item it, const char* kind, const char* why) {
    it.Kind = kind;
    it.Why = why;
    std::int64_t size = it.Size;
    add(plan_.Restore, plan_.Counts.Restore, std::move(it));
    plan_.Counts.Bytes += size;
  }
  void kept(Item it, const char* kind, const char* why) {
    it.Kind = kind;
    it.Why = why;
    add(plan_.Kept, plan_.Counts.Kept, std::move(it));
  }
  void skip(const std::string& path, const Meta* inCopy, std::string why) {
    Item it{path, "skipped", inCopy ? inCopy->Size : 0, inCopy ? inCopy->Mod : Time(), {}, 0, copy_.ID, std::move(why)};
    add(plan_.Skipped, plan_.Counts.Skipped, std::move(it));
  }

  Plan& plan_;
  PlanInput& in_;
  Time end_;
  Copy copy_;
  Reader* reader_ = nullptr;
  std::vector<Frame> frames_;  // the folders being walked, outermost first
  bool listAhead_ = false;
  std::unique_ptr<Ahead> ahead_;
};

void sortByPath(std::vector<Item>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return str::ToLower(a.Path) < str::ToLower(b.Path); });
}

}  // namespace

std::string key(std::string_view name) { return str::ToLower(name); }

double entropy(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (unsigned char b : bytes) ++counts[b];
  double n = static_cast<double>(bytes.size()), bits = 0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

namespace {

// `listAhead`: whether the folders the walk goes into next are listed ahead; unset, they are with
// the planner's own listing.
void makePlan(Plan& plan, PlanInput in, std::optional<bool> listAhead) {
  Rooted rooted;
  auto never = [](std::string_view) { return false; };
  if (!in.IsMoved) in.IsMoved = never;
  if (!in.LeftOut) in.LeftOut = never;
  if (!in.IsBaitPath) in.IsBaitPath = never;
  if (!in.BaitFileIDs) in.BaitFileIDs = std::make_shared<std::set<std::string>>();
  // The planner's own listing leaves the attributes kept beside a file for the entries it
  // looks at, and lists the folders it goes into next ahead.
  const bool ownListing = !in.ListFolder;
  if (ownListing) in.ListFolder = [](std::string_view folder) { return listDir(folder, true); };
  if (!in.ReadHead) in.ReadHead = [&rooted](std::string_view p) { return rooted.peek(p); };
  plan.Restore.clear();
  plan.Unsure.clear();
  plan.Kept.clear();
  plan.New.clear();
  plan.Skipped.clear();
  plan.Roots.clear();
  Planner planner(plan, in, listAhead.value_or(ownListing));
  for (const auto& root : in.Roots) {
    bool moved = in.IsMoved(root);
    auto id = checkRoot(root, in.SID, moved);
    if (!id) {
      plan.Notes.push_back("Not looked in: " + id.error().message());
      continue;
    }
    CopyFor copy = in.OpenCopy(root);
    if (!copy.reader) continue;
    plan.Roots.push_back({root, *id, moved});
    if (auto h = openRoot(root, *id, moved, in.SID)) rooted.add(root, std::move(*h));
    std::string copyRoot = copy.reader->Path(root);
    rooted.addCopy(copyRoot);
    bool listed = std::any_of(plan.Copies.begin(), plan.Copies.end(), [&](const Copy& c) { return c.ID == copy.copy.ID; });
    if (!listed) plan.Copies.push_back(copy.copy);
    planner.root(root, copy, copyRoot);
  }
  for (auto* list : {&plan.Restore, &plan.Unsure, &plan.Kept, &plan.New, &plan.Skipped}) sortByPath(*list);
  plan.Digest = plan.digest();
}

}  // namespace

void MakePlan(Plan& plan, PlanInput in) { makePlan(plan, std::move(in), std::nullopt); }

namespace detail {
void MakePlanListingAhead(Plan& plan, PlanInput in) { makePlan(plan, std::move(in), true); }
}  // namespace detail

}  // namespace veq::undo
