/*
 * Plays the machine an engine acts on, in memory, with a clock that moves only when told to. Tests
 * fill tables of processes, files and signatures, script failures by operation name and install
 * hooks; the operations answer from those tables. An operation typically records itself through
 * enter, which also reports a test failure if the engine's lock is held, then asks for a scripted
 * failure, then looks up its answer. The helpers lock mu_ themselves, so operations call them
 * without it. Hooks are copied out under mu_ and run after its release, so a hook may call back
 * into the host.
 */
#include "engine/testing/fake_host.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace veq::engine::testing {

// ---- clock ----

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  // Has its own mutex because WaitFor's predicate calls Now with the latch's mutex held, while
  // Advance takes latch mutexes with mu_ held. Using mu_ here would let those two deadlock.
  std::lock_guard lock(timeMu_);
  return now_;
}

bool FakeClock::WaitFor(Latch& latch, std::chrono::nanoseconds span, std::stop_token stop) {
  // The deadline is in fake time. With a span of 5s, Advance(3s) wakes the waiter, which finds the
  // deadline still ahead and sleeps again; a further 2s reaches it exactly and ends the wait.
  Time until = Now().Add(span);
  {
    std::lock_guard lock(mu_);
    // Listed before the time is first checked, so a concurrent Advance is either seen by that
    // check or finds the latch here to wake.
    waiting_.insert(&latch);
  }
  bool closed;
  {
    std::unique_lock lock(latch.mu);
    // Closed, out of time or stopped: `closed` below tells the first from the other two.
    (void)latch.cv.wait(lock, stop, [&] { return latch.closed || !Now().Before(until); });
    // Read while the latch's mutex is still held. A latch closed just as the time ran out counts
    // as closed.
    closed = latch.closed;
  }
  // Not gone from the list while Advance wakes it: the latch may die as soon as this returns.
  std::lock_guard lock(mu_);
  waiting_.erase(&latch);
  return closed;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  {
    // The time moves before the wakes, since each woken waiter decides by reading Now again.
    std::lock_guard time(timeMu_);
    now_ = now_.Add(d);
  }
  for (Latch* l : waiting_) {
    // A waiter that has just checked the old time holds this mutex until it sleeps. Taking it
    // first keeps the notify from falling between that check and the sleep, where it would be
    // lost.
    std::lock_guard wake(l->mu);
    l->cv.notify_all();
  }
}

int FakeClock::Waiting() {
  std::lock_guard lock(mu_);
  // A waiter that has already woken still counts until it gets mu_ and leaves the list.
  return static_cast<int>(waiting_.size());
}

// ---- tables ----

FakeHost::FakeHost(FakeClock& clock) : clock_(clock), state_(config::NewState()) {}

FakeHost& FakeHost::Add(Proc p) {
  std::lock_guard lock(mu_);
  // Adding a pid again replaces its process, which is how a test models a reused pid: same number,
  // other creation time.
  procs_[p.pid] = std::move(p);
  return *this;
}

void FakeHost::Exit(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  // Children stay in the table with their parent pid unchanged, so walks up from them end at the
  // missing parent.
  procs_.erase(pid);
}

FakeHost& FakeHost::Sign(const std::string& path, const std::string& signer, bool valid) {
  provenance::Result r;
  // With no signer, valid is ignored and the path gets a default result, the same as a path Verify
  // doesn't know.
  if (!signer.empty()) {
    r.Signed = true;
    r.Valid = valid;
    r.Signer = signer;
  }
  return SetSignature(path, r);
}

FakeHost& FakeHost::SetSignature(const std::string& path, provenance::Result r) {
  std::lock_guard lock(mu_);
  // Keys are lowered here and again on lookup, so paths match whatever their case.
  sigs_[str::ToLower(path)] = std::move(r);
  return *this;
}

FakeHost& FakeHost::File(const std::string& path, safefile::Facts f) {
  std::lock_guard lock(mu_);
  files_[str::ToLower(path)] = std::move(f);
  return *this;
}

FakeHost& FakeHost::Remember(std::uint32_t pid, std::int64_t created, std::vector<Ancestor> lineage) {
  std::lock_guard lock(mu_);
  // Keyed by pid and creation time together, so a reused pid doesn't inherit the lineage of its
  // predecessor.
  lineage_[{pid, created}] = std::move(lineage);
  return *this;
}

void FakeHost::SetTest(std::optional<TestRequest> t) {
  std::lock_guard lock(mu_);
  test_ = std::move(t);
}

void FakeHost::SetState(config::State s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

config::State FakeHost::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeHost::Fail(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  // Stays in force for every later call until Heal, and replaces an earlier error for the same op.
  // It works only for operations that ask failure(op): Verify, for one, does not.
  fail_.insert_or_assign(op, std::move(err));
}

void FakeHost::Heal(const std::string& op) {
  std::lock_guard lock(mu_);
  fail_.erase(op);
}

// The gate runs in FileAttrs as well as in Examine.
void FakeHost::OnExamine(std::function<void(const std::string&)> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

// ---- records ----

std::vector<Call> FakeHost::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

// Failed calls count too, since operations record themselves before asking for a scripted failure.
int FakeHost::Count(const std::string& op) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

std::vector<std::string> FakeHost::Args(const std::string& op) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c.args);
  return out;
}

std::vector<alerts::Alert> FakeHost::Saved() {
  std::lock_guard lock(mu_);
  return saved_;
}
std::vector<alerts::Alert> FakeHost::Desktop() {
  std::lock_guard lock(mu_);
  return desktop_;
}
std::vector<alerts::Alert> FakeHost::Phone() {
  std::lock_guard lock(mu_);
  return phone_;
}
std::vector<std::string> FakeHost::Log() {
  std::lock_guard lock(mu_);
  return log_;
}
std::set<std::string> FakeHost::Read() {
  std::lock_guard lock(mu_);
  return read_;
}
int FakeHost::StateWrites() {
  std::lock_guard lock(mu_);
  return stateWrites_;
}

// Takes mu_, so callers must not hold it yet. ADD_FAILURE doesn't stop the test: a call made under
// the engine's lock is still recorded and answered. With no engine lock set, the check is skipped.
void FakeHost::enter(const std::string& op, std::string args) {
  if (engineLock_ != nullptr && engineLock_->HeldHere()) {
    violations_++;
    ADD_FAILURE() << "host operation " << op << "(" << args << ") called with the engine's lock held";
  }
  std::lock_guard lock(mu_);
  calls_.push_back({op, std::move(args)});
}

std::optional<Error> FakeHost::failure(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = fail_.find(op);
  if (it == fail_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so callers can go on reading it after the lock is released, even if the process
// exits meanwhile.
std::optional<Proc> FakeHost::proc(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second;
}

// Lists root and its descendants, parents before children; an unknown root gives an empty list. A
// child must not be older than its parent, or its parent pid belonged to an earlier process. With
// 10 created at 100, 20 (parent 10) at 150, 30 (parent 20) at 160 and 40 (parent 10) at 90, the
// tree of 10 is 10, 20, 30.
std::vector<std::uint32_t> FakeHost::tree(std::uint32_t root) {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> out;
  if (!procs_.contains(root)) return out;
  out.push_back(root);
  // Goes by index because out grows during the loop, which would invalidate iterators. Each pid in
  // it came from procs_ under this same lock, so at() finds it.
  for (std::size_t i = 0; i < out.size(); i++) {
    const Proc& parent = procs_.at(out[i]);
    for (const auto& [pid, p] : procs_)
      if (p.parent == out[i] && p.created >= parent.created && pid != out[i]) out.push_back(pid);
  }
  return out;
}

// ---- every role ----

std::vector<Ancestor> FakeHost::Ancestors(std::uint32_t pid) {
  enter("Ancestors", fmt::format("{}", pid));
  std::vector<Ancestor> out;
  auto p = proc(pid);
  std::set<std::uint32_t> met{pid};
  // Climbs at most eight links, nearest parent first. It stops at pid 0, at a parent that is gone
  // or already met, and at one created after its child: a child from 100 whose parent pid now
  // shows 120 has lost its real parent to pid reuse. Equal times pass.
  while (p && out.size() < 8) {
    auto parent = proc(p->parent);
    if (!parent || parent->pid == 0 || met.contains(parent->pid) || parent->created > p->created) break;
    met.insert(parent->pid);
    out.push_back({parent->pid, parent->image, parent->created, false, ""});
    p = parent;
  }
  return out;
}

void FakeHost::OnAutopsy(std::function<void(const Case&)> hook) {
  std::lock_guard lock(mu_);
  autopsyHook_ = std::move(hook);
}

void FakeHost::OnVerifyWithin(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  verifyHook_ = std::move(hook);
}

void FakeHost::OnWaitingCall(std::function<void(const std::string&, std::stop_token)> hook) {
  std::lock_guard lock(mu_);
  waitHook_ = std::move(hook);
}

// Lets a test hold up a slow operation. The stop token goes only to the hook, so a hook that
// blocks must watch it to be cancellable; without a hook the call returns at once.
void FakeHost::waiting(const std::string& op, std::stop_token stop) {
  std::function<void(const std::string&, std::stop_token)> hook;
  {
    std::lock_guard lock(mu_);
    hook = waitHook_;
  }
  if (hook) hook(op, std::move(stop));
}

void FakeHost::OnSuspendTree(std::function<void(std::uint32_t)> hook) {
  std::lock_guard lock(mu_);
  suspendHook_ = std::move(hook);
}

std::optional<alerts::Autopsy> FakeHost::Autopsy(const Case& c) {
  enter("Autopsy", fmt::format("{} {}", c.AlertID, c.PID));
  std::function<void(const Case&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = autopsyHook_;
  }
  if (hook) hook(c);
  // No findings are ever produced; the hook is how a test observes or delays the autopsy.
  return std::nullopt;
}

Status FakeHost::BlockProgram(const std::string& path) {
  enter("BlockProgram", path);
  if (auto e = failure("BlockProgram")) return std::unexpected(*e);
  return {};
}

Result<procinfo::BrowserInstance> FakeHost::Browser(std::uint32_t pid, const std::string& image) {
  enter("Browser", fmt::format("{} {}", pid, image));
  if (auto e = failure("Browser")) return std::unexpected(*e);
  {
    // This lock ends with the block because proc and tree below take mu_ again.
    std::lock_guard lock(mu_);
    if (auto it = Browsers.find(pid); it != Browsers.end()) return it->second;
  }
  // Without an entry in Browsers, the instance is built from the process table, taking pid itself
  // as the main process.
  auto p = proc(pid);
  if (!p) return std::unexpected(ErrExited());
  procinfo::BrowserInstance b;
  b.Main = p->pid;
  b.MainCreate = p->created;
  b.Image = p->image;
  b.CommandLine = p->cmdline;
  b.PIDs = tree(pid);
  return b;
}

void FakeHost::ClearTest() {
  enter("ClearTest", "");
  std::lock_guard lock(mu_);
  test_.reset();
}

std::string FakeHost::CommandLine(std::uint32_t pid) {
  enter("CommandLine", fmt::format("{}", pid));
  auto p = proc(pid);
  return p ? p->cmdline : "";
}

std::int64_t FakeHost::CreateTime(std::uint32_t pid) {
  // The one operation the engine may ask under its lock: recorded, never checked.
  std::lock_guard lock(mu_);
  calls_.push_back({"CreateTime", fmt::format("{}", pid)});
  auto it = procs_.find(pid);
  return it == procs_.end() ? 0 : it->second.created;
}

AdapterResult FakeHost::DisableAdapters() {
  enter("DisableAdapters", "");
  if (auto e = failure("DisableAdapters")) return {{}, *e};
  return {{"Ethernet"}, std::nullopt};
}

bool FakeHost::Elevated(std::uint32_t pid) {
  enter("Elevated", fmt::format("{}", pid));
  auto p = proc(pid);
  // A process that is gone counts as elevated as well.
  return !p || p->elevated;  // an unreadable level counts as elevated
}

std::vector<std::string> FakeHost::Environ(std::uint32_t pid) {
  enter("Environ", fmt::format("{}", pid));
  auto p = proc(pid);
  return p ? p->env : std::vector<std::string>{};
}

safefile::Facts FakeHost::Examine(const std::string& path, const safefile::Options& opts, std::stop_token stop) {
  enter("Examine", path);
  waiting("Examine", std::move(stop));
  std::function<void(const std::string&)> gate;
  safefile::Facts f;
  bool known;
  {
    std::lock_guard lock(mu_);
    // Gate and facts are picked up in one locked step, before the gate runs. A File call made
    // while the gate holds this look changes only later looks.
    gate = gate_;
    auto it = files_.find(str::ToLower(path));
    known = it != files_.end();
    if (known) f = it->second;
  }
  if (gate) gate(path);
  if (!known) {
    safefile::Facts gone;  // as the real look: missing, with no skip reason
    gone.Missing = true;
    return gone;
  }
  // Like the real look: a file the callback names as a bait is never read.
  if (opts.Bait && !f.ID.empty()) {
    std::string bait = opts.Bait(f.ID);
    if (!bait.empty()) {
      // The answer carries just the id, size and bait name. It leaves before read_ is touched, so
      // a test can check that no bait was read.
      safefile::Facts b;
      b.ID = f.ID;
      b.Size = f.Size;
      b.Bait = bait;
      return b;
    }
  }
  // Missing and skipped files come back as stored and are not noted as read.
  if (f.Missing || !f.Skip.empty()) return f;
  std::lock_guard lock(mu_);
  // Kept as the caller spelled it, unlike the lowered keys of files_.
  read_.insert(path);
  if (opts.ZoneOnly || opts.NoHash) f.SHA256.clear();
  if (opts.ZoneOnly || opts.NoSignature) f.Signature.reset();
  // Zero means no limit, and the limit itself is allowed: with MaxHash 100, a file of size 100
  // keeps its hash and one of 101 loses it.
  if (opts.MaxHash > 0 && f.Size > opts.MaxHash) f.SHA256.clear();
  return f;
}

std::optional<safefile::Attrs> FakeHost::FileAttrs(const std::string& path) {
  enter("FileAttrs", path);
  std::function<void(const std::string&)> gate;
  std::optional<safefile::Attrs> out;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
    // Answers from Attrs, not files_: a path added only through File has no attributes here.
    if (auto it = Attrs.find(str::ToLower(path)); it != Attrs.end()) out = it->second;
  }
  if (gate) gate(path);
  return out;
}

std::optional<Time> FakeHost::DirCreated(const std::string& path) {
  enter("DirCreated", path);
  std::lock_guard lock(mu_);
  if (auto it = Dirs.find(str::ToLower(path)); it != Dirs.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> FakeHost::FileID(const std::string& path) {
  enter("FileID", path);
  std::lock_guard lock(mu_);
  auto it = files_.find(str::ToLower(path));
  // An unknown file and a known one without an id look the same to the caller.
  if (it == files_.end() || it->second.ID.empty()) return std::nullopt;
  return it->second.ID;
}

void FakeHost::Forensics(std::uint32_t pid, alerts::Process& p) {
  enter("Forensics", fmt::format("{}", pid));
  // For a process that is gone, the command line already in p stays, while the tree below is
  // overwritten with an empty one.
  if (auto pr = proc(pid)) p.CommandLine = pr->cmdline;
  p.TreePIDs = tree(pid);
}

void FakeHost::ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) {
  enter("ForensicsIn", fmt::format("{}", pid));
  // The command line comes from the live table but the tree from list, so a process that exited
  // after the snapshot still gets its tree.
  if (auto pr = proc(pid)) p.CommandLine = pr->cmdline;
  p.TreePIDs.clear();
  if (!list.contains(pid)) return;
  p.TreePIDs.push_back(pid);
  // The same walk as tree, over the snapshot. The parent reference points into list, not into
  // TreePIDs, so it survives the vector growing.
  for (std::size_t i = 0; i < p.TreePIDs.size(); i++) {
    const procinfo::Entry& parent = list.at(p.TreePIDs[i]);
    for (const auto& [child, e] : list)
      if (e.PPID == parent.PID && e.CreateTime >= parent.CreateTime && child != parent.PID) p.TreePIDs.push_back(child);
  }
}

std::vector<procinfo::Holder> FakeHost::HandleHolders(const std::vector<std::uint32_t>& pids) {
  enter("HandleHolders", fmt::format("{}", fmt::join(pids, " ")));
  std::lock_guard lock(mu_);
  std::vector<procinfo::Holder> out;
  for (const auto& h : Holders) {
    // The pids asked about are the targets being held, not the processes holding them.
    if (std::find(pids.begin(), pids.end(), h.Target) != pids.end()) out.push_back(h);
  }
  return out;
}

std::string FakeHost::Hash(const std::string& path) {
  enter("Hash", path);
  std::lock_guard lock(mu_);
  auto it = files_.find(str::ToLower(path));
  // Gives the stored hash whatever its size limit or skip reason, and doesn't mark the file as
  // read.
  return it == files_.end() ? "" : it->second.SHA256;
}

void FakeHost::Hold(const std::vector<std::uint32_t>& pids) { enter("Hold", fmt::format("{}", fmt::join(pids, " "))); }

Result<std::string> FakeHost::ImagePath(std::uint32_t pid) {
  enter("ImagePath", fmt::format("{}", pid));
  if (auto e = failure("ImagePath")) return std::unexpected(*e);
  auto p = proc(pid);
  if (!p) return std::unexpected(ErrExited());
  return p->image;
}

procinfo::Injection FakeHost::InjectedCode(std::uint32_t pid) {
  enter("InjectedCode", fmt::format("{}", pid));
  std::lock_guard lock(mu_);
  auto it = Injected.find(pid);
  return it == Injected.end() ? procinfo::Injection{} : it->second;
}

bool FakeHost::IsSelf(const std::string& path) {
  enter("IsSelf", path);
  // An empty path is never self, even while SelfPath is empty too.
  return !path.empty() && str::EqualFold(path, SelfPath);
}

Status FakeHost::Isolate() {
  enter("Isolate", "");
  if (auto e = failure("Isolate")) return std::unexpected(*e);
  return {};
}

Status FakeHost::KillTree(std::uint32_t pid, std::int64_t createTime) {
  {
    std::lock_guard lock(mu_);
    // Noted before anything can fail, so KilledAs also reports attempts that were refused.
    killedAs_[pid] = createTime;
  }
  enter("KillTree", fmt::format("{}", pid));
  if (auto e = failure("KillTree")) return std::unexpected(*e);
  // A nonzero creation time must match the live process: asked for 100 when the pid now shows 120,
  // nothing exits. Zero skips the check, and an unknown pid then succeeds with an empty tree.
  if (auto p = proc(pid); createTime != 0 && (!p || p->created != createTime))
    return veq::Fail(fmt::format("pid {} is no longer the process listed", pid));
  // The tree is computed once, before the first Exit, so removing a parent doesn't hide its
  // children.
  for (auto p : tree(pid)) Exit(p);
  return {};
}

std::vector<Ancestor> FakeHost::Lineage(std::uint32_t pid, std::int64_t createTime) {
  enter("Lineage", fmt::format("{} {}", pid, createTime));
  // Zero stands for an unknown creation time and finds nothing, whatever was remembered.
  if (createTime == 0) return {};
  std::lock_guard lock(mu_);
  auto it = lineage_.find({pid, createTime});
  return it == lineage_.end() ? std::vector<Ancestor>{} : it->second;
}

void FakeHost::Logf(const std::string& line) {
  enter("Logf", line);
  std::lock_guard lock(mu_);
  log_.push_back(line);
}

procinfo::ModuleList FakeHost::Modules(std::uint32_t pid, std::stop_token stop) {
  enter("Modules", fmt::format("{}", pid));
  waiting("Modules", std::move(stop));
  // Looked up after the wait, so a process the hook makes exit yields an empty answer.
  auto p = proc(pid);
  if (!p) return {};
  return {p->modules, p->modulesComplete};
}

std::string FakeHost::Product(const std::string& path) {
  enter("Product", path);
  std::lock_guard lock(mu_);
  auto it = Products.find(str::ToLower(path));
  return it == Products.end() ? "" : it->second;
}

void FakeHost::NotifyAutopsy(const alerts::Alert& a) { enter("NotifyAutopsy", a.ID); }

void FakeHost::NotifyDesktop(const alerts::Alert& a) {
  enter("NotifyDesktop", a.ID);
  std::lock_guard lock(mu_);
  desktop_.push_back(a);
}

void FakeHost::NotifyPhone(const alerts::Alert& a) {
  enter("NotifyPhone", a.ID);
  std::lock_guard lock(mu_);
  phone_.push_back(a);
}

std::optional<TestRequest> FakeHost::PendingTest() {
  enter("PendingTest", "");
  std::lock_guard lock(mu_);
  return test_;
}

std::optional<hosted::Target> FakeHost::Resolve(const std::string& image, const std::string& commandLine,
                                                const std::string& cwd, const std::string& sid) {
  enter("Resolve", fmt::format("{}|{}|{}|{}", image, commandLine, cwd, sid));
  std::lock_guard lock(mu_);
  // Only the image picks the target, and its case is not lowered as the path tables do; the other
  // arguments are just recorded.
  auto it = Targets.find(image);
  if (it == Targets.end()) return std::nullopt;
  return it->second;
}

void FakeHost::Resume(const std::vector<std::uint32_t>& pids) {
  enter("Resume", fmt::format("{}", fmt::join(pids, " ")));
}

void FakeHost::RetireDecoy(const std::string& baitID, const std::string& reason) {
  enter("RetireDecoy", baitID + "|" + reason);
}

// Pids 0 and 4 are left out even when their image matches, here and in RunningImageIn.
std::vector<std::uint32_t> FakeHost::RunningImage(const std::string& path) {
  enter("RunningImage", path);
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& [pid, p] : procs_)
    if (pid != 0 && pid != 4 && str::EqualFold(p.image, path)) out.push_back(pid);
  return out;
}

procinfo::Snap FakeHost::Processes() {
  enter("Processes", "");
  std::lock_guard lock(mu_);
  // A copy: later Add or Exit calls don't change it, so the operations ending in In keep answering
  // from one moment.
  procinfo::Snap out;
  for (const auto& [pid, p] : procs_) out[pid] = {pid, p.parent, p.image, p.created};
  return out;
}

std::vector<Ancestor> FakeHost::AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) {
  enter("AncestorsIn", fmt::format("{}", pid));
  std::vector<Ancestor> out;
  auto at = [&](std::uint32_t p) { return list.find(p); };
  auto p = at(pid);
  std::set<std::uint32_t> met{pid};
  // Follows the same rules as Ancestors but reads only list, so parents that exited since the
  // snapshot are still found.
  while (p != list.end() && out.size() < 8) {
    auto parent = at(p->second.PPID);
    if (parent == list.end() || parent->first == 0 || met.contains(parent->first) ||
        parent->second.CreateTime > p->second.CreateTime) {
      break;
    }
    met.insert(parent->first);
    out.push_back({parent->first, parent->second.Exe, parent->second.CreateTime, false, ""});
    p = parent;
  }
  return out;
}

std::vector<Ancestor> FakeHost::SiblingsIn(const procinfo::Snap&, std::uint32_t pid) {
  enter("SiblingsIn", fmt::format("{}", pid));
  return {};
}

std::vector<std::uint32_t> FakeHost::RunningImageIn(const procinfo::Snap& list, const std::string& path) {
  enter("RunningImageIn", path);
  std::vector<std::uint32_t> out;
  for (const auto& [pid, e] : list)
    if (pid != 0 && pid != 4 && str::EqualFold(e.Exe, path)) out.push_back(pid);
  return out;
}

Status FakeHost::SaveAlert(const alerts::Alert& a) {
  enter("SaveAlert", a.ID);
  // A failed save leaves saved_ as it was, though Count still sees the call.
  if (auto e = failure("SaveAlert")) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  saved_.push_back(a);
  return {};
}

std::vector<Ancestor> FakeHost::Siblings(std::uint32_t pid) {
  enter("Siblings", fmt::format("{}", pid));
  return {};
}

SideLoad FakeHost::SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds,
                              std::stop_token stop) {
  enter("SideLoaded", fmt::format("{} {}", pid, image));
  waiting("SideLoaded", std::move(stop));
  return {};
}

std::int64_t FakeHost::KilledAs(std::uint32_t root) {
  std::lock_guard lock(mu_);
  auto it = killedAs_.find(root);
  // -1 means no kill was asked for this root; 0 means one was, without a creation time. A repeated
  // call overwrites the earlier value.
  return it == killedAs_.end() ? -1 : it->second;
}

std::int64_t FakeHost::SuspendedAs(std::uint32_t root) {
  std::lock_guard lock(mu_);
  auto it = suspendedAs_.find(root);
  return it == suspendedAs_.end() ? -1 : it->second;
}

std::vector<std::uint32_t> FakeHost::SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                                 std::int64_t createTime) {
  {
    std::lock_guard lock(mu_);
    suspendedAs_[root] = createTime;
  }
  enter("SuspendMore", fmt::format("{} [{}]", root, fmt::join(frozen, " ")));
  // Only newcomers are returned: a tree of 10, 20, 30 with 10 and 20 already frozen gives 30.
  std::vector<std::uint32_t> out;
  for (auto p : tree(root))
    if (std::find(frozen.begin(), frozen.end(), p) == frozen.end()) out.push_back(p);
  return out;
}

procinfo::TreeResult FakeHost::SuspendTree(std::uint32_t root, std::int64_t createTime, Timeline* timing) {
  if (timing) timing->Mark("frozen");
  std::function<void(std::uint32_t)> hook;
  {
    std::lock_guard lock(mu_);
    hook = suspendHook_;
    suspendedAs_[root] = createTime;
  }
  // Runs before the call is recorded and the tree is read, so a child the hook adds is part of the
  // result.
  if (hook) hook(root);
  enter("SuspendTree", fmt::format("{}", root));
  if (auto e = failure("SuspendTree")) return {{}, *e};
  auto pids = tree(root);
  if (pids.empty()) return {{}, ErrExited()};
  return {pids, std::nullopt};
}

std::vector<std::uint32_t> FakeHost::SuspendTreeSparing(
    std::uint32_t root, std::int64_t createTime, const std::function<bool(std::uint32_t, const std::string&)>& spare) {
  {
    std::lock_guard lock(mu_);
    suspendedAs_[root] = createTime;
  }
  enter("SuspendTreeSparing", fmt::format("{}", root));
  std::vector<std::uint32_t> out;
  // A reused pid freezes nothing. A root that is gone passes this test, but its tree is empty
  // anyway.
  if (auto r = proc(root); createTime != 0 && r && r->created != createTime) return out;
  for (auto pid : tree(root)) {
    auto p = proc(pid);
    // Sparing a process doesn't spare its children, which are asked about one by one. An empty
    // spare keeps everyone in the list, and mu_ is free while it runs.
    if (p && !(spare && spare(pid, p->image))) out.push_back(pid);
  }
  return out;
}

Status FakeHost::UpdateState(const StateChange& change) {
  enter("UpdateState", "");
  if (auto e = failure("UpdateState")) return std::unexpected(*e);
  // The change works on a copy without mu_ held, so one that returns an error leaves both the
  // state and the write count untouched.
  config::State copy = State();
  if (auto st = change(copy); !st) return st;
  std::lock_guard lock(mu_);
  state_ = std::move(copy);
  stateWrites_++;
  return {};
}

bool FakeHost::UserSession(std::uint32_t pid) {
  enter("UserSession", fmt::format("{}", pid));
  auto p = proc(pid);
  return p && p->session;
}

Owner FakeHost::OwnerOf(std::uint32_t pid) {
  enter("OwnerOf", fmt::format("{}", pid));
  auto p = proc(pid);
  // A sid of "?" answers like a process that is gone, with a default Owner; an empty sid means the
  // person's own, kPersonSID.
  if (!p || p->sid == "?") return {};
  return {p->sid.empty() ? std::string(kPersonSID) : p->sid, p->desk};
}

provenance::Result FakeHost::Verify(const std::string& path, std::stop_token stop) {
  enter("Verify", path);
  waiting("Verify", std::move(stop));
  std::lock_guard lock(mu_);
  auto it = sigs_.find(str::ToLower(path));
  return it == sigs_.end() ? provenance::Result{} : it->second;
}

provenance::Result FakeHost::VerifyWithin(const std::string& path, std::chrono::nanoseconds, std::stop_token stop) {
  enter("VerifyWithin", path);
  waiting("VerifyWithin", std::move(stop));
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = verifyHook_;
  }
  // Runs after the waiting hook and before the lookup, so a signature it sets is the one returned.
  // The time limit is ignored: a test that wants slowness makes a hook block.
  if (hook) hook(path);
  std::lock_guard lock(mu_);
  auto it = sigs_.find(str::ToLower(path));
  return it == sigs_.end() ? provenance::Result{} : it->second;
}

WindowAnswer FakeHost::VisibleWindow(const std::vector<std::uint32_t>& pids, std::stop_token stop) {
  enter("VisibleWindow", fmt::format("{}", fmt::join(pids, " ")));
  waiting("VisibleWindow", std::move(stop));
  std::lock_guard lock(mu_);
  // The same answer for any pids, read after the wait so the hook can still change it.
  return Window;
}

}  // namespace veq::engine::testing
