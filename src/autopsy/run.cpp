// The investigation after a catch: who was caught and since when, what the recorders saw, what
// it holds open, what appeared while it ran, what its memory and program file point at; the
// verdicts; the evidence folder.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "autopsy/autopsy.h"
#include "autopsy/findings.h"
#include "autopsy/internal.h"
#include "autopsy/words.h"
#include "base/jsonx.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "safefile/safefile.h"

namespace veq::autopsy {

namespace {

using namespace detail;

constexpr std::int64_t kMemoryPerProcess = 1073741824;  // 1 GiB
constexpr std::int64_t kMemoryInAll = 2147483648;       // 2 GiB
constexpr std::int64_t kFileScan = 67108864;             // 64 MiB of the program file
constexpr std::size_t kFileChunk = 1048576;
constexpr std::size_t kOpenListed = 300;
constexpr auto kLookBack = std::chrono::minutes(10);

// The Windows folder of drive C, or inside it: never an open file or program code of its own.
bool systemFile(std::string_view path) {
  std::string p = str::ToLower(str::ReplaceAll(path, "\\", "/"));
  return p == "c:/windows" || p.starts_with("c:/windows/");
}

// Feeds the file to the scanner, 1 MiB at a time, at most 64 MiB; only a failed open is an error.
Status scanFile(std::string_view path, Scanner& sc) {
  auto f = safefile::OpenRead(path);
  if (!f) return Fail(f.error());
  fileReader r(f->Handle);
  std::vector<char> buf(kFileChunk);
  for (std::int64_t read = 0; read < kFileScan;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    sc.Feed(std::string_view(buf.data(), *n));
    read += static_cast<std::int64_t>(*n);
  }
  return {};
}

// The store whose name followed by ":" begins the description.
const baits::Store* storeNamed(const std::vector<baits::Store>& stores, std::string_view what) {
  for (const auto& s : stores)
    if (!s.Name.empty() && what.starts_with(s.Name + ":")) return &s;
  return nullptr;
}

stagedFact fact(const std::vector<baits::Store>& stores, std::string path, std::string_view what, std::string holder,
                bool held, const Time& at) {
  stagedFact f;
  f.path = std::move(path);
  f.name = "one of your stores";
  f.what = std::move(holder);
  f.held = held;
  f.at = at;
  if (const auto* s = storeNamed(stores, what)) {
    f.store = s->ID;
    f.name = s->Name;
    f.kind = s->Kind;
  }
  return f;
}

void addGenuine(findings& f, const Case& c, const std::string& id) {
  for (const auto& s : f.genuineStores)
    if (s.ID == id) return;
  for (const auto& s : c.Stores) {
    if (s.ID == id) {
      f.genuineStores.push_back(s);
      return;
    }
  }
  baits::Store made;
  made.ID = id;
  made.Name = id;
  made.Kind = "browser";
  f.genuineStores.push_back(std::move(made));
}

// The recorder's result without the opens of pids mapped to the store they opened; the store ids
// whose opens went.
std::pair<recorder::Result, std::set<std::string>> without(const std::map<std::uint32_t, std::string>& own,
                                                          recorder::Result r) {
  std::set<std::string> dropped;
  auto mine = [&](std::uint32_t pid, const std::string& store) {
    auto it = own.find(pid);
    if (it == own.end() || it->second != store) return false;
    dropped.insert(store);
    return true;
  };
  std::erase_if(r.Reads, [&](const recorder::Read& x) { return mine(x.PID, x.Store); });
  std::erase_if(r.Doubts, [&](const recorder::Doubt& x) { return mine(x.PID, x.Store); });
  return {std::move(r), std::move(dropped)};
}

}  // namespace

AutopsyTools SystemHooks() {
  AutopsyTools t;
  t.StartedAt = procinfo::StartedAt;
  t.OpenFiles = procinfo::OpenFiles;
  t.ReadMemory = procinfo::ReadMemory;
  t.WorkingDir = procinfo::CurrentDir;
  t.CodeFiles = procinfo::CodeFiles;
  t.StagingDirs = DefaultStagingDirs;
  t.StartupDirs = StartupDirs;
  return t;
}

alerts::Autopsy Run(const Case& caseIn, const AutopsyTools& tools) {
  const Case c = caseIn;
  alerts::Autopsy a;
  a.Started = Now();
  a.AttackerWallet = c.Wallet;
  a.WalletNote = c.WalletNote;
  if (tools.SettleDelay > std::chrono::nanoseconds::zero() && StopWithin(tools.Stop, tools.SettleDelay)) {
    a.Answer = "cannot-tell";
    a.Headline = "VEQ stopped before it could look";
    a.Notes.push_back("The service stopped while the caught program's last writes settled, so nothing was looked at. "
                      "Run the autopsy of this alert again to look now.");
    a.Finished = Now();
    if (tools.Logf) tools.Logf(fmt::format("autopsy of {}: not run, the service stopped", c.AlertID));
    return a;
  }
  const Time asking = Now();

  // Members: the caught process, the frozen, the tree; each once, never pid 0.
  std::vector<std::uint32_t> pids;
  for (auto list : {std::vector<std::uint32_t>{c.PID}, c.Frozen, c.Tree})
    for (auto p : list)
      if (p != 0 && std::find(pids.begin(), pids.end(), p) == pids.end()) pids.push_back(p);
  std::map<std::uint32_t, Time> starts;
  Time started;
  std::string startedWhy;
  bool ownStart = false;
  if (tools.StartedAt) {
    for (auto p : pids) {
      auto t = tools.StartedAt(p);
      if (!t || t->IsZero()) continue;
      starts[p] = *t;
      if (p == c.PID) ownStart = true;
      if (started.IsZero() || t->Before(started)) started = *t;
    }
  }
  if (!ownStart) {
    started = Time{};
    startedWhy = "it had exited by the time VEQ looked";
  }
  const Time lookBack = started.IsZero() ? c.BaitAt.Add(-kLookBack) : started;

  findings f;
  f.started = started;
  f.startedWhy = startedWhy;
  f.baitAt = c.BaitAt;

  if (tools.RecorderQuery) {
    recorder::Query q;
    for (auto p : pids) q.Members.push_back({p, starts.count(p) ? starts[p] : Time{}, p == c.PID ? c.Image : ""});
    q.From = lookBack;
    q.To = asking;
    auto [res, why] = tools.RecorderQuery(q);
    if (!c.Own.empty()) {
      auto [kept, dropped] = without(c.Own, std::move(res));
      res = std::move(kept);
      if (!dropped.empty())
        a.Notes.push_back(
            "Some of these processes are the genuine app whose data they opened (a real browser reading its own "
            "profiles): those opens are the app at work, and aren't counted as taken.");
    }
    if (!c.Running.empty()) {
      auto [kept, dropped] = without(c.Running, std::move(res));
      res = std::move(kept);
      for (const auto& id : dropped) addGenuine(f, c, id);
    }
    if (!c.Hijacked.empty()) addGenuine(f, c, c.Hijacked);
    f.recorder = std::move(res);
    f.recorderOK = why.empty();
    f.recorderWhy = why;
  } else {
    f.recorderWhy = "the service wasn't there to ask";
    for (const auto& s : c.Stores) {
      recorder::Coverage row;
      row.Store = s.ID;
      row.Name = s.Name;
      row.Kind = s.Kind;
      row.Files = static_cast<int>(s.Resolve().size());
      row.Absent = row.Files == 0;
      row.Why = "not watched";
      f.recorder.Stores.push_back(std::move(row));
    }
  }
  if (!c.Hijacked.empty()) {
    f.hijackedName = c.HijackedName.empty() ? "the browser" : c.HijackedName;
    a.Notes.push_back("This looks into " + baseName(c.Image) + ", the program that put its code into " + f.hijackedName +
                      ". " + f.hijackedName + " itself isn't looked into: it reads your real data all day.");
  }
  f.frozen = !c.Frozen.empty();
  f.blocked = c.Blocked;
  f.alertID = c.AlertID;
  for (const auto& [pid, store] : c.Running) f.runningPIDs.insert(pid);

  if (tools.NetworkQuery) {
    netrec::Query q;
    for (auto p : pids) q.Members.push_back({p, starts.count(p) ? starts[p] : Time{}});
    q.From = lookBack;
    q.To = Now();
    auto [res, why] = tools.NetworkQuery(q);
    if (why.empty() && !res.Running) why = res.Why;
    if (!c.Own.empty()) std::erase_if(res.Sends, [&](const netrec::Send& s) { return c.Own.contains(s.PID); });
    f.network = std::move(res);
    f.networkOK = why.empty();
    f.networkWhy = why;
  } else {
    f.networkWhy = "only VEQ's service keeps it";
  }

  // Real files and the matcher.
  std::map<std::string, std::string> realFiles;
  for (const auto& s : c.Stores)
    for (const auto& p : s.Resolve())
      if (!c.BaitFiles.contains(p)) realFiles[p] = s.Name;
  auto matcher = newKnown(c.BaitFiles, c.Stores, realFiles);
  matcher->noBaitReads = c.NoBaitReads;

  // Open files.
  std::set<std::string> openSeen;
  std::vector<std::string> openPaths;
  if (tools.OpenFiles) {
    for (auto p : pids) {
      auto files = tools.OpenFiles(p);
      if (!files) {
        if (p == c.PID) a.Notes.push_back("Couldn't list the files it has open: " + files.error().message());
        continue;
      }
      for (const auto& path : *files) {
        if (systemFile(path) || !openSeen.insert(paths::Key(path)).second) continue;
        openPaths.push_back(path);
        alerts::FileSeen seen{.Path = path, .PID = p};
        if (auto b = c.BaitFiles.find(path); b != c.BaitFiles.end()) {
          seen.What = "a bait (" + b->second + ")";
        } else {
          for (const auto& s : c.Stores) {
            if (!s.Matches(path)) continue;
            seen.What = "a file of " + s.Name;
            auto own = c.Own.find(p);
            auto running = c.Running.find(p);
            if (own != c.Own.end() && own->second == s.ID) {
              seen.What += " (its own data: it's that app)";
            } else if (running != c.Running.end() && running->second == s.ID) {
              seen.What += " (its own data: it's that browser)";
              addGenuine(f, c, s.ID);
            } else {
              f.openReads.push_back({.Store = s.ID, .Name = s.Name, .Kind = s.Kind, .Path = path, .At = asking,
                                     .PID = p, .How = "it has it open right now"});
            }
            break;
          }
        }
        if (a.OpenFiles.size() < kOpenListed) a.OpenFiles.push_back(std::move(seen));
      }
    }
  }

  Time window = started;
  if (started.IsZero()) {
    a.Notes.push_back("Not knowing when it started, VEQ looked for files that appeared in the 10 minutes before the catch.");
    window = c.BaitAt.Add(-kLookBack);
  }

  // Folders to search.
  std::vector<Dir> dirs;
  if (tools.StagingDirs) dirs = tools.StagingDirs(c);
  if (tools.WorkingDir && c.PID != 0)
    if (auto wd = tools.WorkingDir(c.PID); !wd.empty()) dirs.push_back({wd, 2});
  if (!c.Image.empty()) dirs.push_back({folderOf(c.Image), 2});
  std::set<std::string> openFolders;
  for (const auto& p : openPaths) openFolders.insert(folderOf(p));
  for (const auto& d : openFolders) dirs.push_back({d, 0});
  std::vector<std::string> startup;
  if (tools.StartupDirs) startup = tools.StartupDirs(c);
  for (const auto& d : startup) dirs.push_back({d, 0});

  std::set<std::string> never;
  for (const auto& [p, _] : c.BaitFiles) never.insert(paths::Key(p));
  if (!c.Image.empty()) never.insert(paths::Key(c.Image));
  for (const auto& [p, _] : realFiles) never.insert(paths::Key(p));
  std::map<std::string, std::string> hostRoots;
  for (const auto& [pid, id] : c.Running)
    for (const auto& s : c.Stores)
      if (s.ID == id && !s.Root.empty()) hostRoots[s.Root] = id;
  std::set<std::string> homes;
  for (const auto* h : {&c.User.Downloads, &c.User.Desktop, &c.User.Documents, &c.User.Profile, &c.User.LocalAppData,
                        &c.User.RoamingAppData})
    if (!h->empty()) homes.insert(paths::Key(*h));
  std::set<std::string> codeFiles, codeFolders;
  if (tools.CodeFiles) {
    for (auto p : pids) {
      auto files = tools.CodeFiles(p);
      if (!files) continue;
      for (const auto& file : *files) {
        if (systemFile(file)) continue;
        codeFiles.insert(paths::Key(file));
        auto folder = paths::Key(folderOf(file));
        if (!homes.contains(folder)) codeFolders.insert(folder);
      }
    }
  }
  std::optional<baitTwins> twins;
  if (c.NoBaitReads) twins.emplace(c.BaitFiles);
  auto found = findStaged(
      dirs, window.Add(-std::chrono::seconds(1)), never, tools.EvidenceRoot,
      [&](std::string_view p) { return ownCode(p, codeFiles, codeFolders); },
      twins ? pathTest([&](std::string_view p) { return twins->is(p); }) : pathTest(nullptr));
  a.StagedWhere = found.searched;
  selfCopy self(c.Image, matcher->budget);

  for (auto s : found.staged) {
    if (realFiles.contains(s.Path)) continue;
    bool hosted = false;
    for (const auto& [root, id] : hostRoots) {
      if (paths::Under(s.Path, root)) {
        addGenuine(f, c, id);
        hosted = true;
        break;
      }
    }
    if (hosted) continue;
    s.HeldOpen = openSeen.contains(paths::Key(s.Path));
    auto kind = archiveKind(s.Path);
    if (kind == "7z" || kind == "rar") {
      s.Archive = kind;
      s.What = "a " + kind + " archive (VEQ can't list what's in one)";
    } else if (!kind.empty()) {
      s.Archive = kind;
      auto l = matcher->listArchive(s.Path, kind);
      s.Entries = l.entries;
      s.More = l.more;
      int baitsIn = 0, copies = 0;
      for (const auto& e : l.entries) {
        if (e.What.starts_with("a bait")) ++baitsIn;
        if (e.What.find("the same bytes as your real file") != std::string::npos) {
          ++copies;
          f.staged.push_back(fact(c.Stores, s.Path + " > " + e.Name, e.What, "the archive " + s.Path, s.HeldOpen,
                                  s.Appeared));
        }
        if (e.What.starts_with("named like your") || e.What.starts_with("named like a file of"))
          f.leads.push_back(fmt::format("The archive {}, which appeared at {} while it ran, holds {}, {}.", s.Path,
                                        clock(s.Appeared), e.Name, e.What));
      }
      const int n = static_cast<int>(l.entries.size()) + l.more;
      if (l.err && spent(*l.err)) {
        s.What = n > 0 ? fmt::format("an archive of at least {} files ({} baits, {} copies of your real files among "
                                     "them); VEQ stopped listing it there: {}",
                                     n, baitsIn, copies, l.err->message())
                       : "an archive VEQ didn't list: " + l.err->message();
      } else if (l.err) {
        s.What = "an archive VEQ couldn't read all of: " + l.err->message();
      } else {
        s.What = fmt::format("an archive of {} files ({} baits, {} copies of your real files)", n, baitsIn, copies);
        if (l.more == 0 && codeFolders.contains(paths::Key(folderOf(s.Path))) && allCode(l.entries)) {
          addMine(found.unpacked, s);
          continue;
        }
      }
    } else if (self.is(s.Path, s.Size)) {
      s.What = "a copy of the program itself";
    } else {
      auto v = matcher->classify(s.Path, s.Size, [&] { return fileCRC(s.Path, matcher->budget); });
      s.What = v.what;
      if (v.kind == "real")
        f.staged.push_back(fact(c.Stores, s.Path, v.what, "the file " + s.Path, s.HeldOpen, s.Appeared));
    }
    a.Staged.push_back(s);
    for (const auto& d : startup) {
      if (!paths::Same(d, folderOf(s.Path))) continue;
      a.Left.push_back(fmt::format(
          "It put {} in a folder whose programs start at every sign-in: {}. Delete it once you've ended the program "
          "(veq kill), or it may start again.",
          s.What == "a copy of the program itself" ? "a copy of itself" : "a new file", s.Path));
    }
  }
  a.Unpacked = unpackedList(found.unpacked);
  if (matcher->budget.out())
    a.Notes.push_back(fmt::format(
        "VEQ stopped looking into the files the program left before it was done (its archives are listed only in "
        "part): VEQ goes through at most {} GB, {} archive entries and {} seconds' worth of what a program left, in "
        "all. The program is frozen all the same.",
        kBudgetBytes >> 30, kBudgetEntries, kBudgetTime.count()));

  evidenceHold hold(c.AlertID);
  std::optional<memImage> image;
  if (!tools.EvidenceRoot.empty() && tools.TakeMemoryImage && !c.Test)
    image.emplace(winpath::Join({tools.EvidenceRoot, c.AlertID, "memory"}), c.PID, &hold);

  if (tools.ReadMemory) {
    Scanner mem;
    std::int64_t total = 0;
    for (auto p : pids) {
      if (total >= kMemoryInAll) break;
      std::uint64_t end = 0;
      bool first = true;
      auto visit = [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
        if (first || at != end) mem.Break();
        first = false;
        end = at + bytes.size();
        mem.Feed(bytes);
        if (image && p == c.PID) image->write(at, bytes);
        return true;
      };
      auto n = tools.ReadMemory(p, kMemoryPerProcess, visit);
      if (!n) {
        if (p == c.PID) a.Notes.push_back("Couldn't read its memory: " + n.error().message());
        continue;
      }
      total += *n;
    }
    a.MemoryScanned = total;
    Scanner file;
    if (!c.Image.empty()) (void)scanFile(c.Image, file);
    a.Addresses = Addresses(mem.Found(), file.Found());
  } else {
    Scanner file;
    if (!c.Image.empty()) (void)scanFile(c.Image, file);
    a.Addresses = Addresses({}, file.Found());
  }
  for (const auto& conn : c.Conns) {
    const auto& r = conn.Remote;
    if (r.empty() || r.starts_with("127.") || r.starts_with("[::1]") || r == "*:*") continue;
    a.Addresses.push_back({"connection", r, "connection"});
  }
  a.Notes.push_back("Connections: only the ones still open when it was frozen are known; any it had already closed aren't.");

  decide(a, f);

  if (!tools.EvidenceRoot.empty()) {
    if (auto s = saveEvidence(a, image ? &*image : nullptr, c, tools, hold); !s)
      a.Notes.push_back("Couldn't save all the evidence: " + s.error().message());
  }
  a.Finished = Now();
  if (!a.Evidence.empty())
    if (auto s = detail::saveRecord(a); !s && tools.Logf)
      tools.Logf(fmt::format("autopsy of {}: its autopsy.json was not saved: {}", c.AlertID, s.error().message()));
  hold.release();
  if (tools.Logf) tools.Logf(fmt::format("autopsy of {}: {} ({})", c.AlertID, a.Answer, a.Headline));
  return a;
}

namespace detail {

Status saveRecord(const alerts::Autopsy& a) {
  // A new file renamed over the old: a crash never leaves a cut copy.
  return platform::WriteFileAtomic(winpath::Join({a.Evidence, "autopsy.json"}), jsonx::Marshal(a, 2),
                                   {.ownerOnly = true});
}

}  // namespace detail

namespace {

// How much a verdict rests on: a read seen, then no sign while watched, then nothing to go on.
int readWeight(const std::string& answer) {
  if (answer == "read") return 2;
  if (answer == "no-sign") return 1;
  return 0;
}

int sentWeight(const std::string& sent) {
  if (sent == "sent") return 2;
  if (sent == "nothing") return 1;
  return 0;
}

}  // namespace

alerts::Autopsy Later(const std::optional<alerts::Autopsy>& stored, alerts::Autopsy fresh) {
  if (!stored || stored->Finished.IsZero()) return fresh;
  const alerts::Autopsy& old = *stored;
  const int oldRead = readWeight(old.Answer), newRead = readWeight(fresh.Answer);
  const bool keep = oldRead > newRead || (oldRead == newRead && sentWeight(old.Sent) > sentWeight(fresh.Sent));
  if (!keep) return fresh;
  fresh.Answer = old.Answer;
  fresh.Headline = old.Headline;
  fresh.Summary = old.Summary;
  fresh.Steps = old.Steps;
  fresh.Unsure = old.Unsure;
  fresh.Leads = old.Leads;
  fresh.Sent = old.Sent;
  fresh.SentWhy = old.SentWhy;
  fresh.Sends = old.Sends;
  fresh.Reads = old.Reads;
  fresh.Watched = old.Watched;
  fresh.Clients = old.Clients;
  fresh.Notes.push_back("The answer is the one VEQ's service found at " +
                        FormatClock(old.Finished.Local(), "%b %e %H:%M") +
                        ": it watched the program with the flight recorder and the network record, which a look from "
                        "the command line doesn't have, so this look can't overrule it.");
  return fresh;
}

}  // namespace veq::autopsy
