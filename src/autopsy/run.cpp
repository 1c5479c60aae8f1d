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

// One autopsy as it goes: the case, what it has found so far and the answer it builds.
class Look {
 public:
  Look(const Case& c, const AutopsyTools& tools) : c_(c), tools_(tools) {
    a_.Started = Now();
    a_.AttackerWallet = c_.Wallet;
    a_.WalletNote = c_.WalletNote;
  }

  // Whether the service stopped while the caught program's last writes settled; the answer then says so.
  bool stoppedSettling() {
    if (tools_.SettleDelay <= std::chrono::nanoseconds::zero() || !StopWithin(tools_.Stop, tools_.SettleDelay))
      return false;
    a_.Answer = "cannot-tell";
    a_.Headline = "VEQ stopped before it could look";
    a_.Notes.push_back("The service stopped while the caught program's last writes settled, so nothing was looked at. "
                       "Run the autopsy of this alert again to look now.");
    a_.Finished = Now();
    if (tools_.Logf) tools_.Logf(fmt::format("autopsy of {}: not run, the service stopped", c_.AlertID));
    return true;
  }

  alerts::Autopsy run() {
    asking_ = Now();
    findMembers();
    askRecorder();
    noteTheCase();
    askNetwork();
    for (const auto& s : c_.Stores)
      for (const auto& p : s.Resolve())
        if (!c_.BaitFiles.contains(p)) realFiles_[p] = s.Name;
    matcher_ = newKnown(c_.BaitFiles, c_.Stores, realFiles_);
    matcher_->noBaitReads = c_.NoBaitReads;
    listOpenFiles();
    weighStaged(searchStaged());
    evidenceHold hold(c_.AlertID);
    std::optional<memImage> image;
    if (!tools_.EvidenceRoot.empty() && tools_.TakeMemoryImage && !c_.Test)
      image.emplace(winpath::Join({tools_.EvidenceRoot, c_.AlertID, "memory"}), c_.PID, &hold);
    scanForAddresses(image ? &*image : nullptr);
    decide(a_, f_);
    finish(image ? &*image : nullptr, hold);
    return std::move(a_);
  }

  alerts::Autopsy answer() { return std::move(a_); }

 private:
  // Members: the caught process, the frozen, the tree; each once, never pid 0. The run started
  // with the earliest of them, when the caught process's own start is known.
  void findMembers() {
    for (auto list : {std::vector<std::uint32_t>{c_.PID}, c_.Frozen, c_.Tree})
      for (auto p : list)
        if (p != 0 && std::find(pids_.begin(), pids_.end(), p) == pids_.end()) pids_.push_back(p);
    Time started;
    bool ownStart = false;
    if (tools_.StartedAt) {
      for (auto p : pids_) {
        auto t = tools_.StartedAt(p);
        if (!t || t->IsZero()) continue;
        starts_[p] = *t;
        if (p == c_.PID) ownStart = true;
        if (started.IsZero() || t->Before(started)) started = *t;
      }
    }
    if (!ownStart) {
      started = Time{};
      f_.startedWhy = "it had exited by the time VEQ looked";
    }
    f_.started = started;
    f_.baitAt = c_.BaitAt;
    lookBack_ = started.IsZero() ? c_.BaitAt.Add(-kLookBack) : started;
  }

  Time startOf(std::uint32_t pid) const {
    auto it = starts_.find(pid);
    return it == starts_.end() ? Time{} : it->second;
  }

  // What the recorders saw the members open, less the genuine apps' opens of their own data; without
  // the service, which stores there were to watch.
  void askRecorder() {
    if (!tools_.RecorderQuery) {
      f_.recorderWhy = "the service wasn't there to ask";
      for (const auto& s : c_.Stores) {
        recorder::Coverage row;
        row.Store = s.ID;
        row.Name = s.Name;
        row.Kind = s.Kind;
        row.Files = static_cast<int>(s.Resolve().size());
        row.Absent = row.Files == 0;
        row.Why = "not watched";
        f_.recorder.Stores.push_back(std::move(row));
      }
      return;
    }
    recorder::Query q;
    for (auto p : pids_) q.Members.push_back({p, startOf(p), p == c_.PID ? c_.Image : ""});
    q.From = lookBack_;
    q.To = asking_;
    auto [res, why] = tools_.RecorderQuery(q);
    if (!c_.Own.empty()) {
      auto [kept, dropped] = without(c_.Own, std::move(res));
      res = std::move(kept);
      if (!dropped.empty())
        a_.Notes.push_back(
            "Some of these processes are the genuine app whose data they opened (a real browser reading its own "
            "profiles): those opens are the app at work, and aren't counted as taken.");
    }
    if (!c_.Running.empty()) {
      auto [kept, dropped] = without(c_.Running, std::move(res));
      res = std::move(kept);
      for (const auto& id : dropped) addGenuine(f_, c_, id);
    }
    if (!c_.Hijacked.empty()) addGenuine(f_, c_, c_.Hijacked);
    f_.recorder = std::move(res);
    f_.recorderOK = why.empty();
    f_.recorderWhy = why;
  }

  // What the alert itself tells: a hijacked browser, what was frozen and blocked.
  void noteTheCase() {
    if (!c_.Hijacked.empty()) {
      f_.hijackedName = c_.HijackedName.empty() ? "the browser" : c_.HijackedName;
      a_.Notes.push_back("This looks into " + baseName(c_.Image) + ", the program that put its code into " +
                         f_.hijackedName + ". " + f_.hijackedName +
                         " itself isn't looked into: it reads your real data all day.");
    }
    f_.frozen = !c_.Frozen.empty();
    f_.blocked = c_.Blocked;
    f_.alertID = c_.AlertID;
    for (const auto& [pid, store] : c_.Running) f_.runningPIDs.insert(pid);
  }

  // What the network recorder saw the members send, less a genuine app's own.
  void askNetwork() {
    if (!tools_.NetworkQuery) {
      f_.networkWhy = "only VEQ's service keeps it";
      return;
    }
    netrec::Query q;
    for (auto p : pids_) q.Members.push_back({p, startOf(p)});
    q.From = lookBack_;
    q.To = Now();
    auto [res, why] = tools_.NetworkQuery(q);
    if (why.empty() && !res.Running) why = res.Why;
    if (!c_.Own.empty()) std::erase_if(res.Sends, [&](const netrec::Send& s) { return c_.Own.contains(s.PID); });
    f_.network = std::move(res);
    f_.networkOK = why.empty();
    f_.networkWhy = why;
  }

  // The files the members hold open: listed, and a store's file held open by a stranger counts as read.
  void listOpenFiles() {
    if (!tools_.OpenFiles) return;
    for (auto p : pids_) {
      auto files = tools_.OpenFiles(p);
      if (!files) {
        if (p == c_.PID) a_.Notes.push_back("Couldn't list the files it has open: " + files.error().message());
        continue;
      }
      for (const auto& path : *files) {
        if (systemFile(path) || !openSeen_.insert(paths::Key(path)).second) continue;
        openPaths_.push_back(path);
        alerts::FileSeen seen{.Path = path, .PID = p};
        if (auto b = c_.BaitFiles.find(path); b != c_.BaitFiles.end()) {
          seen.What = "a bait (" + b->second + ")";
        } else {
          seen.What = storeFileOpen(path, p);
        }
        if (a_.OpenFiles.size() < kOpenListed) a_.OpenFiles.push_back(std::move(seen));
      }
    }
  }

  // What an open file of a store is, for the list; a stranger's open is a read.
  std::string storeFileOpen(const std::string& path, std::uint32_t p) {
    for (const auto& s : c_.Stores) {
      if (!s.Matches(path)) continue;
      std::string what = "a file of " + s.Name;
      auto own = c_.Own.find(p);
      auto running = c_.Running.find(p);
      if (own != c_.Own.end() && own->second == s.ID) {
        what += " (its own data: it's that app)";
      } else if (running != c_.Running.end() && running->second == s.ID) {
        what += " (its own data: it's that browser)";
        addGenuine(f_, c_, s.ID);
      } else {
        f_.openReads.push_back({.Store = s.ID, .Name = s.Name, .Kind = s.Kind, .Path = path, .At = asking_, .PID = p,
                                .How = "it has it open right now"});
      }
      return what;
    }
    return "";
  }

  // The files that appeared while it ran, in the folders it is likely to have left them in.
  stagedSearch searchStaged() {
    Time window = f_.started;
    if (window.IsZero()) {
      a_.Notes.push_back(
          "Not knowing when it started, VEQ looked for files that appeared in the 10 minutes before the catch.");
      window = c_.BaitAt.Add(-kLookBack);
    }
    std::vector<Dir> dirs;
    if (tools_.StagingDirs) dirs = tools_.StagingDirs(c_);
    if (tools_.WorkingDir && c_.PID != 0)
      if (auto wd = tools_.WorkingDir(c_.PID); !wd.empty()) dirs.push_back({wd, 2});
    if (!c_.Image.empty()) dirs.push_back({folderOf(c_.Image), 2});
    std::set<std::string> openFolders;
    for (const auto& p : openPaths_) openFolders.insert(folderOf(p));
    for (const auto& d : openFolders) dirs.push_back({d, 0});
    if (tools_.StartupDirs) startup_ = tools_.StartupDirs(c_);
    for (const auto& d : startup_) dirs.push_back({d, 0});

    std::set<std::string> never;
    for (const auto& [p, _] : c_.BaitFiles) never.insert(paths::Key(p));
    if (!c_.Image.empty()) never.insert(paths::Key(c_.Image));
    for (const auto& [p, _] : realFiles_) never.insert(paths::Key(p));
    findCode();
    std::optional<baitTwins> twins;
    if (c_.NoBaitReads) twins.emplace(c_.BaitFiles);
    auto found = findStaged(
        dirs, window.Add(-std::chrono::seconds(1)), never, tools_.EvidenceRoot,
        [&](std::string_view p) { return ownCode(p, codeFiles_, codeFolders_); },
        twins ? pathTest([&](std::string_view p) { return twins->is(p); }) : pathTest(nullptr));
    a_.StagedWhere = found.searched;
    return found;
  }

  // The members' program code outside Windows, and its folders outside the user's own.
  void findCode() {
    if (!tools_.CodeFiles) return;
    std::set<std::string> homes;
    for (const auto* h : {&c_.User.Downloads, &c_.User.Desktop, &c_.User.Documents, &c_.User.Profile,
                          &c_.User.LocalAppData, &c_.User.RoamingAppData})
      if (!h->empty()) homes.insert(paths::Key(*h));
    for (auto p : pids_) {
      auto files = tools_.CodeFiles(p);
      if (!files) continue;
      for (const auto& file : *files) {
        if (systemFile(file)) continue;
        codeFiles_.insert(paths::Key(file));
        auto folder = paths::Key(folderOf(file));
        if (!homes.contains(folder)) codeFolders_.insert(folder);
      }
    }
  }

  // Each file it left: what it is, whether it copies your real data, whether it starts at sign-in.
  void weighStaged(stagedSearch found) {
    std::map<std::string, std::string> hostRoots;  // a genuine browser's folder, by store id
    for (const auto& [pid, id] : c_.Running)
      for (const auto& s : c_.Stores)
        if (s.ID == id && !s.Root.empty()) hostRoots[s.Root] = id;
    selfCopy self(c_.Image, matcher_->budget);
    for (auto s : found.staged) {
      if (realFiles_.contains(s.Path) || hostedByGenuine(s.Path, hostRoots)) continue;
      s.HeldOpen = openSeen_.contains(paths::Key(s.Path));
      auto kind = archiveKind(s.Path);
      if (kind == "7z" || kind == "rar") {
        s.Archive = kind;
        s.What = "a " + kind + " archive (VEQ can't list what's in one)";
      } else if (!kind.empty()) {
        if (weighArchive(s, kind)) {
          addMine(found.unpacked, s);
          continue;
        }
      } else if (self.is(s.Path, s.Size)) {
        s.What = "a copy of the program itself";
      } else {
        auto v = matcher_->classify(s.Path, s.Size, [&] { return fileCRC(s.Path, matcher_->budget); });
        s.What = v.what;
        if (v.kind == "real")
          f_.staged.push_back(fact(c_.Stores, s.Path, v.what, "the file " + s.Path, s.HeldOpen, s.Appeared));
      }
      a_.Staged.push_back(s);
      noteStartsAtSignIn(s);
    }
    a_.Unpacked = unpackedList(found.unpacked);
    if (matcher_->budget.out())
      a_.Notes.push_back(fmt::format(
          "VEQ stopped looking into the files the program left before it was done (its archives are listed only in "
          "part): VEQ goes through at most {} GB, {} archive entries and {} seconds' worth of what a program left, in "
          "all. The program is frozen all the same.",
          kBudgetBytes >> 30, kBudgetEntries, kBudgetTime.count()));
  }

  // A file under a genuine browser's own folder is that browser at work.
  bool hostedByGenuine(const std::string& path, const std::map<std::string, std::string>& hostRoots) {
    for (const auto& [root, id] : hostRoots) {
      if (paths::Under(path, root)) {
        addGenuine(f_, c_, id);
        return true;
      }
    }
    return false;
  }

  // Lists an archive it left and counts its baits and copies of real files; whether it is only the
  // program's own code unpacked (then it is not listed as staged).
  bool weighArchive(alerts::Staged& s, const std::string& kind) {
    s.Archive = kind;
    auto l = matcher_->listArchive(s.Path, kind);
    s.Entries = l.entries;
    s.More = l.more;
    int baitsIn = 0, copies = 0;
    for (const auto& e : l.entries) {
      if (e.What.starts_with("a bait")) ++baitsIn;
      if (e.What.find("the same bytes as your real file") != std::string::npos) {
        ++copies;
        f_.staged.push_back(
            fact(c_.Stores, s.Path + " > " + e.Name, e.What, "the archive " + s.Path, s.HeldOpen, s.Appeared));
      }
      if (e.What.starts_with("named like your") || e.What.starts_with("named like a file of"))
        f_.leads.push_back(fmt::format("The archive {}, which appeared at {} while it ran, holds {}, {}.", s.Path,
                                       clock(s.Appeared), e.Name, e.What));
    }
    const int n = static_cast<int>(l.entries.size()) + l.more;
    if (l.err && spent(*l.err)) {
      s.What = n > 0 ? fmt::format("an archive of at least {} files ({} baits, {} copies of your real files among "
                                   "them); VEQ stopped listing it there: {}",
                                   n, baitsIn, copies, l.err->message())
                     : "an archive VEQ didn't list: " + l.err->message();
      return false;
    }
    if (l.err) {
      s.What = "an archive VEQ couldn't read all of: " + l.err->message();
      return false;
    }
    s.What = fmt::format("an archive of {} files ({} baits, {} copies of your real files)", n, baitsIn, copies);
    return l.more == 0 && codeFolders_.contains(paths::Key(folderOf(s.Path))) && allCode(l.entries);
  }

  void noteStartsAtSignIn(const alerts::Staged& s) {
    for (const auto& d : startup_) {
      if (!paths::Same(d, folderOf(s.Path))) continue;
      a_.Left.push_back(fmt::format(
          "It put {} in a folder whose programs start at every sign-in: {}. Delete it once you've ended the program "
          "(veq kill), or it may start again.",
          s.What == "a copy of the program itself" ? "a copy of itself" : "a new file", s.Path));
    }
  }

  // The addresses in the members' memory (copied to the image as it is read) and program file, and
  // the connections it had open.
  void scanForAddresses(memImage* image) {
    Scanner mem;
    if (tools_.ReadMemory) a_.MemoryScanned = readMemory(mem, image);
    Scanner file;
    if (!c_.Image.empty()) (void)scanFile(c_.Image, file);
    a_.Addresses = Addresses(tools_.ReadMemory ? mem.Found() : std::map<std::string, std::string>{}, file.Found());
    for (const auto& conn : c_.Conns) {
      const auto& r = conn.Remote;
      if (r.empty() || r.starts_with("127.") || r.starts_with("[::1]") || r == "*:*") continue;
      a_.Addresses.push_back({"connection", r, "connection"});
    }
    a_.Notes.push_back(
        "Connections: only the ones still open when it was frozen are known; any it had already closed aren't.");
  }

  // Feeds each member's memory to the scanner, within the limits; the bytes read in all.
  std::int64_t readMemory(Scanner& mem, memImage* image) {
    std::int64_t total = 0;
    for (auto p : pids_) {
      if (total >= kMemoryInAll) break;
      std::uint64_t end = 0;
      bool first = true;
      auto visit = [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
        if (first || at != end) mem.Break();
        first = false;
        end = at + bytes.size();
        mem.Feed(bytes);
        if (image && p == c_.PID) image->write(at, bytes);
        return true;
      };
      auto n = tools_.ReadMemory(p, kMemoryPerProcess, visit);
      if (!n) {
        if (p == c_.PID) a_.Notes.push_back("Couldn't read its memory: " + n.error().message());
        continue;
      }
      total += *n;
    }
    return total;
  }

  // The evidence folder and its record, then the hold on it goes.
  void finish(memImage* image, evidenceHold& hold) {
    if (!tools_.EvidenceRoot.empty()) {
      if (auto s = saveEvidence(a_, image, c_, tools_, hold); !s)
        a_.Notes.push_back("Couldn't save all the evidence: " + s.error().message());
    }
    a_.Finished = Now();
    if (!a_.Evidence.empty())
      if (auto s = detail::saveRecord(a_); !s && tools_.Logf)
        tools_.Logf(fmt::format("autopsy of {}: its autopsy.json was not saved: {}", c_.AlertID, s.error().message()));
    hold.release();
    if (tools_.Logf) tools_.Logf(fmt::format("autopsy of {}: {} ({})", c_.AlertID, a_.Answer, a_.Headline));
  }

  const Case& c_;
  const AutopsyTools& tools_;
  alerts::Autopsy a_;
  findings f_;
  Time asking_, lookBack_;
  std::vector<std::uint32_t> pids_;
  std::map<std::uint32_t, Time> starts_;
  std::map<std::string, std::string> realFiles_;  // a real store file's path: its store's name
  std::unique_ptr<known> matcher_;
  std::set<std::string> openSeen_;  // path keys
  std::vector<std::string> openPaths_;
  std::vector<std::string> startup_;
  std::set<std::string> codeFiles_, codeFolders_;
};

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
  Look look(c, tools);
  if (look.stoppedSettling()) return look.answer();
  return look.run();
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
