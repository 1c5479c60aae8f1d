// The process list and the facts every layer asks about a process.
#include "procinfo/procinfo.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "procinfo/internal.h"

namespace veq::procinfo {

using namespace platform;

namespace detail {

Result<ProcessHandle> open(std::uint32_t pid, std::uint32_t access) { return OpenProcess(access, pid); }

bool systemPID(std::uint32_t pid) { return pid == 0 || pid == 4; }

// Folds only ASCII letters, so any other byte must match exactly, and "/" and "\" count as
// different. Comparing sizes first keeps the index into b in range.
bool samePath(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks upwards one link at a time and returns the nearest parent first, at most n of them. linkOf
// and image decide where the facts come from, so the live walk and the walk over a snapshot share
// these stopping rules. An unreadable link ends the chain without leaving an entry for it.
std::vector<Ancestor> ancestorsBy(std::uint32_t pid, int n, const LinkFn& linkOf, const ImageFn& image) {
  std::vector<Ancestor> out;
  auto cur = linkOf(pid);
  if (!cur) return out;
  std::uint32_t curPID = pid;
  while (static_cast<int>(out.size()) < n) {
    std::uint32_t pp = cur->PPID;
    // Parent 0 means there is none, and a process recorded as its own parent would otherwise
    // repeat until n entries were filled.
    if (pp == 0 || pp == curPID) break;
    auto par = linkOf(pp);
    if (!par) break;
    // A parent can't be younger than its child: with a child created at 100 and a "parent" at 150,
    // the pid was reused and the real parent is gone. A time of 0 is unknown and skips the test;
    // equal times pass.
    if (par->CreateTime != 0 && cur->CreateTime != 0 && cur->CreateTime < par->CreateTime) break;
    Ancestor a;
    a.PID = pp;
    // An ancestor whose image can't be read stays in the chain with an empty Image, since the walk
    // above it is still valid.
    if (auto img = image(pp)) a.Image = *img;
    a.CreateTime = par->CreateTime;
    out.push_back(std::move(a));
    cur = par;
    curPID = pp;
  }
  return out;
}

std::vector<Ancestor> ancestorsIn(const Snap& snap, std::uint32_t pid, int n, const ImageFn& image) {
  auto linkOf = [&snap](std::uint32_t p) -> std::optional<Link> {
    auto it = snap.find(p);
    if (it == snap.end()) return std::nullopt;
    return Link{it->second.PPID, it->second.CreateTime};
  };
  return ancestorsBy(pid, n, linkOf, image);
}

// Finds processes started by the same, now vanished parent within the window before or after this
// one. The answer is empty when the process is not in the list, its creation time is unknown, or
// it has no usable parent pid.
std::vector<Ancestor> siblingsIn(const Snap& snap, std::uint32_t pid, std::chrono::nanoseconds window,
                                 const ImageFn& image) {
  std::vector<Ancestor> out;
  // Creation times count 100 ns ticks, so a window of 2 s is 2,000,000,000 / 100 = 20,000,000
  // ticks.
  const std::int64_t w = window.count() / 100;
  auto me = snap.find(pid);
  if (me == snap.end() || me->second.CreateTime == 0) return out;
  const Entry& e = me->second;
  if (e.PPID == 0 || e.PPID == e.PID) return out;
  if (auto par = snap.find(e.PPID); par != snap.end()) {
    // The parent still runs (or its age is unknown): nothing vanished.
    if (par->second.CreateTime == 0 || par->second.CreateTime <= e.CreateTime) return out;
  }
  std::vector<const Entry*> found;
  for (const auto& [p, s] : snap) {
    // The process now holding the parent's pid is skipped as well: at this point it is known to be
    // a later one, not the parent. Without a creation time, closeness can't be judged.
    if (p == pid || p == e.PPID || s.PPID != e.PPID || s.CreateTime == 0) continue;
    std::int64_t d = s.CreateTime - e.CreateTime;
    if (d < 0) d = -d;
    if (d <= w) found.push_back(&s);
  }
  // The pointers lead into snap, which has to stay unchanged until the images are read below.
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->PID < b->PID; });
  for (const Entry* s : found) {
    auto img = image(s->PID);
    // Unlike an ancestor, a sibling with no readable image is dropped, as no other entry depends
    // on it.
    if (!img) continue;
    out.push_back(Ancestor{s->PID, *img, s->CreateTime, false, ""});
  }
  return out;
}

}  // namespace detail

namespace {

// Takes the list by value so that the names can be moved out of it. Should a pid occur twice, the
// later entry wins.
Result<Snap> snapOf(Result<std::vector<ProcessEntry>> list) {
  if (!list) return Fail(list.error());
  Snap snap;
  for (auto& e : *list) snap[e.pid] = Entry{e.pid, e.ppid, std::move(e.exeFile), e.createTime};
  return snap;
}

}  // namespace

namespace detail {

Result<Snap> lineage() { return snapOf(ProcessLineage()); }

// Cheap test on the list's file name, run before a process is asked for its full path. A true
// answer only means the image is possible; runningImageIn still compares the whole path.
bool mayBeNamed(std::string_view image, std::string_view exe) {
  if (exe.empty()) return true;  // no name to go by
  if (image.size() < exe.size() || !samePath(image.substr(image.size() - exe.size()), exe)) return false;
  if (image.size() == exe.size()) return true;
  // The name must begin right after a separator: "C:\a\xcmd.exe" ends in "cmd.exe", but the "x"
  // before it rules the match out. The image is longer than the name here, so the index is valid.
  char before = image[image.size() - exe.size() - 1];
  return before == '\\' || before == '/';
}

std::vector<std::uint32_t> runningImageIn(const Snap& snap, std::string_view image, const ImageFn& imageOf) {
  std::vector<std::uint32_t> out;
  for (const auto& [pid, e] : snap) {
    // The list's name is the image's last part: a process named otherwise can't run it.
    if (systemPID(pid) || !mayBeNamed(image, e.Exe)) continue;
    auto img = imageOf(pid);
    if (img && samePath(*img, image)) out.push_back(pid);
  }
  return out;
}

}  // namespace detail

using namespace detail;

Result<Snap> Snapshot() { return snapOf(ProcessSnapshot()); }

Result<std::int64_t> CreateTime(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return Fail(h.error());
  return GetProcessCreationTime(*h);
}

Result<std::string> ImagePath(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return Fail(h.error());
  return QueryFullProcessImageName(*h);
}

Result<std::string> CommandLine(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return Fail(h.error());
  return QueryProcessCommandLine(*h);
}

// A pid that can't be opened or queried counts as not alive.
bool Alive(std::uint32_t pid, std::int64_t createTime) {
  auto ct = CreateTime(pid);
  if (!ct) return false;
  if (createTime != 0 && *ct != createTime) return false;
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return false;
  // An exited process can still be opened while someone holds a handle to it, so a matching
  // creation time alone doesn't prove that it runs.
  auto code = GetExitCodeProcess(*h);
  return code && *code == kStillActive;
}

// Accepts both kinds of slash: "C:/a/b.exe" gives "b.exe". A path without any comes back whole,
// and an empty one stays empty.
std::string BaseName(std::string_view path) {
  if (path.empty()) return "";
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  auto slash = p.rfind('\\');
  if (slash == std::string::npos) return p;
  std::string last = p.substr(slash + 1);
  // A bare root such as "C:\" has no last element: Windows' own splitting answers "\".
  if (last.empty()) return "\\";
  return last;
}

Result<std::uint32_t> IntegrityLevel(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return Fail(h.error());
  auto t = OpenProcessToken(*h);
  if (!t) return Fail(t.error());
  // A level of 0 is reported as an error, which Elevated then counts as elevated.
  if (t->integrity == 0) return Fail("no integrity level");
  return t->integrity;
}

bool Elevated(std::uint32_t pid) {
  auto il = IntegrityLevel(pid);
  // High integrity starts at 0x3000, so medium (0x2000) is not elevated, while high and system
  // are. A level that can't be read counts as elevated.
  return !il || *il > 0x2FFF;
}

bool SelfElevated() { return CurrentToken().elevated; }

Result<platform::Sid> UserID(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return Fail(h.error());
  auto t = OpenProcessToken(*h);
  if (!t) return Fail(t.error());
  return t->userSid;
}

// The exact SIDs are local system, local service and network service; the prefixes cover families
// such as per-service accounts (80) and IIS application pools (82). The closing dash keeps a
// longer number such as "S-1-5-800" from matching.
bool ServiceAccount(std::string_view sid) {
  if (sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
  for (std::string_view p : {"S-1-5-80-", "S-1-5-82-", "S-1-5-90-", "S-1-5-96-"})
    if (sid.starts_with(p)) return true;
  return false;
}

Result<std::uint32_t> SessionOf(std::uint32_t pid) { return ProcessIdToSessionId(pid); }

bool UserSession(std::uint32_t pid) {
  auto session = ProcessIdToSessionId(pid);
  if (!session) return false;
  // Outside session 0 the account doesn't matter. In session 0 only a process whose account can be
  // read and is no service account counts.
  if (*session != 0) return true;
  auto sid = UserID(pid);
  if (!sid) return false;
  return !ServiceAccount(sid->view());
}

std::string WorkingDir(std::uint32_t) { return ""; }

// Follows the stopping rules of ancestorsBy, but records a vanished parent as a last entry with
// Exited set instead of ending silently. That entry takes one of the n places: with n = 2, one
// running parent and one exited parent fill the chain.
std::vector<Parent> ParentChain(const Snap& snap, std::uint32_t pid, int n) {
  std::vector<Parent> out;
  auto cur = snap.find(pid);
  if (cur == snap.end()) return out;
  int live = 0;
  while (live < n) {
    const Entry& c = cur->second;
    std::uint32_t pp = c.PPID;
    if (pp == 0) break;
    auto par = snap.find(pp);
    if (par == snap.end() || pp == c.PID) {
      out.push_back(Parent{pp, "", "", true, ""});
      break;
    }
    const Entry& p = par->second;
    // A listed parent younger than its child holds a reused pid, so its image and command line
    // must not be shown as the parent's.
    bool newer = p.CreateTime != 0 && c.CreateTime != 0 && p.CreateTime > c.CreateTime;
    if (newer) {
      out.push_back(Parent{pp, "", "", true, ""});
      break;
    }
    Parent e;
    e.PID = pp;
    // The path is asked of the running process, not taken from the snapshot; if that fails, the
    // snapshot's bare file name stands in.
    if (auto img = ImagePath(pp)) e.Image = *img;
    else e.Image = p.Exe;
    if (auto cl = CommandLine(pp)) e.CommandLine = *cl;
    out.push_back(std::move(e));
    ++live;
    cur = par;
  }
  return out;
}

// Read upwards one process at a time: a chain needs the few processes on it, not the machine's
// whole list, and the rules are those of the walk over a list.
std::vector<Ancestor> Ancestors(std::uint32_t pid, int n) {
  return ancestorsBy(pid, n, liveLink, [](std::uint32_t p) { return ImagePath(p); });
}

namespace detail {

// Both facts are read through one handle, so they describe the same process even if the pid is
// reused meanwhile. An unreadable creation time becomes 0, which turns off the age check in
// ancestorsBy, while an unreadable parent ends the walk.
std::optional<Link> liveLink(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation);
  if (!h) return std::nullopt;
  auto ppid = QueryInheritedFromPid(*h);
  if (!ppid) return std::nullopt;
  return Link{*ppid, GetProcessCreationTime(*h).value_or(0)};
}

}  // namespace detail

std::vector<Ancestor> Ancestors(const Snap& snap, std::uint32_t pid, int n) {
  return ancestorsIn(snap, pid, n, [](std::uint32_t p) { return ImagePath(p); });
}

// Returns the root first and each parent before its children. The root is listed even when the
// snapshot doesn't hold it.
std::vector<std::uint32_t> Tree(const Snap& snap, std::uint32_t pid) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& [p, e] : snap)
    if (e.PID != e.PPID) children[e.PPID].push_back(p);
  // Children are sorted here and pushed in reverse below, so the lowest pid is visited first: for
  // 12 and 20, 20 is pushed, then 12, and 12 is popped next.
  for (auto& [_, list] : children) std::sort(list.begin(), list.end());
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> seen;
  auto createOf = [&](std::uint32_t p) -> std::int64_t {
    auto it = snap.find(p);
    return it == snap.end() ? 0 : it->second.CreateTime;
  };
  // Depth first without recursion: a stack of (pid) in the order to visit.
  std::vector<std::uint32_t> stack{pid};
  while (!stack.empty()) {
    std::uint32_t p = stack.back();
    stack.pop_back();
    // Recorded parent pids can form a loop through reuse; visiting each pid once makes the walk
    // end.
    if (!seen.insert(p).second) continue;
    out.push_back(p);
    auto it = children.find(p);
    if (it == children.end()) continue;
    std::int64_t mine = createOf(p);
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
      std::int64_t theirs = createOf(*c);
      // A child older than its parent got a reused pid of an older process: not a descendant.
      if (mine != 0 && theirs != 0 && theirs < mine) continue;
      stack.push_back(*c);
    }
  }
  return out;
}

std::vector<Ancestor> Siblings(std::uint32_t pid, std::chrono::nanoseconds window) {
  auto snap = lineage();
  // A failed listing gives the same empty answer as finding no siblings.
  if (!snap) return {};
  return Siblings(*snap, pid, window);
}

std::vector<Ancestor> Siblings(const Snap& snap, std::uint32_t pid, std::chrono::nanoseconds window) {
  return siblingsIn(snap, pid, window, [](std::uint32_t p) { return ImagePath(p); });
}

}  // namespace veq::procinfo
