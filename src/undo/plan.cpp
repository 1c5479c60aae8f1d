// The restore planner: each root folder walked side by side with the same folder in its copy.
#include "undo/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <utility>

#include "base/strings.h"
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

using Entries = std::map<std::string, Meta>;

// One side of a folder: its entries by key, and what makes an entry listed for later whole.
struct Side {
  Entries entries;
  std::function<void(Meta&)> complete;
  Meta* find(const std::string& k) {
    auto it = entries.find(k);
    return it == entries.end() ? nullptr : &it->second;
  }
  void whole(Meta* m) const {
    if (m && m->Later && complete) complete(*m);
  }
};

class Planner {
 public:
  // `bothAtOnce`: the live folder and the copy's are listed side by side on two threads.
  Planner(Plan& plan, PlanInput& in, bool bothAtOnce)
      : plan_(plan), in_(in), end_(in.To.Add(kAfterStop)), bothAtOnce_(bothAtOnce) {}

  void root(const std::string& path, const CopyFor& copy, const std::string& copyRoot) {
    copy_ = copy.copy;
    reader_ = copy.reader;
    baitIDs(path);
    walk(path, copyRoot, true, rootChanged(path));
  }

 private:
  Side list(std::string_view folder) const {
    Side side;
    auto l = in_.ListFolder(folder);
    if (l.Err) return side;  // an unreadable folder counts as empty on that side
    for (auto& e : l.Entries) {
      std::string k = key(e.Name);
      side.entries[k] = std::move(e);
    }
    side.complete = std::move(l.Complete);
    return side;
  }

  // Both sides of a folder; a side that isn't there is empty.
  std::pair<Side, Side> listBoth(const std::string& live, const std::string& copyFolder, bool liveExists) const {
    if (!liveExists || copyFolder.empty() || !bothAtOnce_)
      return {liveExists ? list(live) : Side{}, copyFolder.empty() ? Side{} : list(copyFolder)};
    // Without a thread to spare, the copy's side is listed here after the live one.
    auto theirs = std::async(std::launch::async | std::launch::deferred, [&] { return list(copyFolder); });
    Side mine = list(live);
    return {std::move(mine), theirs.get()};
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

  void walk(const std::string& live, const std::string& copyFolder, bool liveExists, bool folderChanged) {
    if (plan_.Incomplete) return;
    auto [now, was] = listBoth(live, copyFolder, liveExists);
    std::set<std::string> names;
    for (const auto& [k, m] : was.entries) names.insert(k);
    for (const auto& [k, m] : now.entries) names.insert(k);
    for (const auto& k : names) {
      if (++plan_.Scanned > kMaxScanned) {
        plan_.Incomplete = true;
        return;
      }
      Meta* l = now.find(k);
      Meta* c = was.find(k);
      if (untouched(l, c)) continue;
      now.whole(l);
      was.whole(c);
      const std::string& name = l ? l->Name : c->Name;
      std::string livePath = join(live, name);
      std::string copyPath = c ? join(copyFolder, c->Name) : std::string();
      if (ignoredName(name) || in_.LeftOut(livePath) || in_.IsBaitPath(livePath) || isBaitID(l) || isBaitID(c)) continue;
      bool folder = c ? c->Dir : l->Dir;
      if (folder) {
        if (!wanted(livePath, true)) continue;
        if (l && !l->Dir) {
          skip(livePath, c, "a file is where this folder was");
          continue;
        }
        if ((l && !l->Skip.empty()) || (c && !c->Skip.empty())) continue;
        bool changed = l ? inWindow(l->changed()) : folderChanged;
        if (!c && !inWindow(l->born())) continue;
        walk(livePath, copyPath, l != nullptr, changed);
        if (plan_.Incomplete) return;
        continue;
      }
      if (wanted(livePath, false)) file(livePath, copyPath, c, l, folderChanged);
    }
  }

  void file(const std::string& live, const std::string& copy, const Meta* c, const Meta* l, bool folderChanged) {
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
  bool bothAtOnce_ = false;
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

void MakePlan(Plan& plan, PlanInput in) {
  Rooted rooted;
  auto never = [](std::string_view) { return false; };
  if (!in.IsMoved) in.IsMoved = never;
  if (!in.LeftOut) in.LeftOut = never;
  if (!in.IsBaitPath) in.IsBaitPath = never;
  if (!in.BaitFileIDs) in.BaitFileIDs = std::make_shared<std::set<std::string>>();
  // The planner's own listing leaves the attributes kept beside a file for the entries it
  // looks at, and lists both sides at once.
  const bool ownListing = !in.ListFolder;
  if (ownListing) in.ListFolder = [](std::string_view folder) { return listDir(folder, true); };
  if (!in.ReadHead) in.ReadHead = [&rooted](std::string_view p) { return rooted.peek(p); };
  plan.Restore.clear();
  plan.Unsure.clear();
  plan.Kept.clear();
  plan.New.clear();
  plan.Skipped.clear();
  plan.Roots.clear();
  Planner planner(plan, in, ownListing);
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

}  // namespace veq::undo
