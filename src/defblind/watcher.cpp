// The tamper watch: Defender's log, the policies and the browsers' install folders, each change
// resolved to its writer and handed over with its undo.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runner.h"
#include "base/strings.h"
#include "base/utf.h"
#include "base/winpath.h"
#include "config/state.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"
#include "evtlog/evtlog.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/notify.h"
#include "platform/registry.h"
#include "winsec/winsec.h"

namespace veq::defblind {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPoliciesKey = "HKLM\\SOFTWARE\\Policies";
const winsec::AuditRule kPolicyRule{winsec::kSeRegistryKey, 6, 2};
const winsec::AuditRule kFolderRule{winsec::kSeFileObject, 6, 3};
constexpr std::size_t kMaxChecked = 20000;
// Counts the retries after a first check, so one pending file has its signature checked at most
// six times before it is judged on what is known.
constexpr int kMaxTries = 5;
// How often the folder loop looks for browsers installed meanwhile.
constexpr std::chrono::seconds kRewatchEvery{300};
// The longest single wait for a policy change; the stop cancels it.
constexpr std::uint32_t kPolicyWaitMs = 3'600'000;

std::string baselineFile() { return winpath::Join({paths::DataDir(), "defender-watch.json"}); }

// The text before the last separator, or empty when there is none: "c:\app" gives "c:" and "c:"
// gives empty, which is what ends the climb in findWriter.
std::string dirOf(std::string_view p) {
  auto cut = p.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(p.substr(0, cut));
}
std::string baseOf(std::string_view p) {
  auto cut = p.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string(p) : std::string(p.substr(cut + 1));
}

// The local time as "20061231-150405".
std::string stamp(Time t) {
  // The first 19 characters are like "2006-12-31T15:04:05"; keeping only the digits leaves
  // "20061231150405", which is split after the eighth.
  std::string s = FormatRFC3339(t.Local()).substr(0, 19);
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out.substr(0, 8) + "-" + out.substr(8, 6);
}

}  // namespace

namespace detail {
std::optional<Values> parseBaseline(std::string_view text) {
  // With exceptions off a parse failure gives a discarded value, which isn't an object and so is
  // turned away by the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Values v;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    v[it.key()] = it.value().get<std::string>();
  }
  return v;
}

Status deletePolicyValue(const std::string& path) {
  auto [key, value] = splitPath(path);
  // The key must lie below Policies, not be Policies itself, and the value must have a name. The
  // test for "HKLM\" comes first because substr(5) relies on those five characters being there.
  if (!key.starts_with("HKLM\\") || value.empty() || !str::HasPrefixFold(key.substr(5), "SOFTWARE\\Policies\\"))
    return Failf("not a policy value: {}", path);
  auto st = platform::RegDeleteValue(key, value);
  if (!st && Is(st.error(), codes::kFileNotFound)) return {};
  return st;
}
}  // namespace detail

std::vector<std::string> BrowserDirs() {
  std::vector<std::string> out;
  for (const auto& b : Browsers())
    for (const auto& d : b.Dirs) {
      std::string p = expand(d);
      if (p.empty()) continue;
      if (auto st = platform::Stat(p); st && st->isDir) out.push_back(p);
    }
  return out;
}

std::string QuarantineDir() { return winpath::Join({paths::EvidenceDir(), "moved"}); }

Values ReadPolicies() {
  Values out;
  std::vector<std::string> keys;
  for (const auto* k : {"SOFTWARE\\Policies\\Microsoft\\Windows Defender",
                        "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection",
                        "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Spynet",
                        "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Paths",
                        "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Processes",
                        "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Extensions",
                        "SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\IpAddresses"})
    keys.emplace_back(k);
  for (const auto& b : Browsers()) keys.push_back(b.Policy);
  for (const auto& k : keys) {
    auto vals = platform::RegValues("HKLM\\" + k);
    // A key that can't be read adds nothing, so its values look absent to whoever compares the
    // result.
    if (!vals) continue;
    for (const auto& v : *vals) {
      std::string path = "HKLM\\" + k + "\\" + v.name;
      if (!Watched(path)) continue;
      // Numbers are kept as decimal text. Data of other types becomes "?", so a comparison shows
      // such a value coming or going, but not one content replacing another.
      if (v.type == platform::RegType::Sz || v.type == platform::RegType::ExpandSz) out[path] = v.str;
      else if (v.type == platform::RegType::Dword || v.type == platform::RegType::Qword) out[path] = std::to_string(v.num);
      else out[path] = "?";
    }
  }
  return out;
}

// One written file on its way to being judged. seen stays at the first notice and last moves with
// each new one; swept holds only while nothing but a folder listing has named the file, and tries
// counts the signature checks put off.
struct pendingFile {
  Browser browser;
  Time seen, last;
  int tries = 0;
  bool swept = false;
};

// The state the loops and jobs share. mu guards watched, pending, checked and status; it isn't
// recursive, so methods that lock it, such as touched, settled and setStatus, must not be called
// with it held. stop ends all the loops, and link passes the caller's stop on to it.
struct Watcher::Impl {
  Watcher* w;
  Writers writers;
  mutable std::mutex mu;
  std::map<std::string, bool> watched;  // lower-case folder → being watched
  std::map<std::string, pendingFile> pending;
  std::condition_variable_any firstPending;  // the folder loop waits for it while nothing is pending
  std::map<std::string, Time> checked;
  std::map<std::string, std::string> status;
  Time started;
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> link;
  // Declared last so that it is destroyed first: its tasks have ended before the mutex, the maps
  // and the writers they use go away.
  GuardedRunner runner{{.limit = 1024}};

  explicit Impl(Watcher* owner) : w(owner), writers([owner] { return owner->Clock ? owner->Clock() : Now(); }) {}

  Time now() const { return w->Clock ? w->Clock() : Now(); }
  bool stopped() const { return stop.stop_requested(); }
  bool sleep(std::chrono::nanoseconds d) const { return StopWithin(stop.get_token(), d); }

  void logf(const std::string& line) const {
    if (w->Logf) w->Logf("defender watch: " + line);
  }
  void setStatus(const std::string& key, const std::string& text) {
    std::lock_guard lock(mu);
    status[key] = text;
  }
  // The runner's 1024 places are far more than the watch's three loops and their per-change jobs;
  // past them a job is dropped, and the loop that gave it sees the next change.
  void go(std::string name, std::function<void()> fn) {
    (void)runner.Go(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
  }

  // ---- Defender's log ----

  void defenderLoop() {
    std::string lastErr;
    while (!stopped()) {
      auto sub = evtlog::Subscription::Subscribe(detail::kDefenderChannel,
                                                 "*[System[(EventID=5007 or EventID=5013)]]", "");
      if (!sub) {
        std::string e = sub.error().message();
        // The same error is logged once, not every 30 s; a subscription that works clears lastErr,
        // so the error is logged afresh if it returns.
        if (e != lastErr) logf(fmt::format("can't read Defender's log: {} (trying again)", e));
        lastErr = e;
        setStatus("defender", "can't read Defender's log: " + e);
        sleep(30s);
        continue;
      }
      lastErr.clear();
      setStatus("defender", "");
      // Each change goes to a job of its own, so the search for its writer doesn't hold up the
      // reading of the log.
      auto st = (*sub)->Run(stop.get_token(), [this](const std::string& xml) {
        for (auto& c : ParseDefender(xml)) resolveLater(std::move(c));
      });
      (*sub)->Close();
      if (stopped()) return;
      logf(fmt::format("Defender's log: {} (reading it again)", st ? std::string("ended") : st.error().message()));
      sleep(2s);
    }
  }

  // ---- policies ----

  std::optional<Values> loadBaseline() const {
    auto text = platform::ReadFile(baselineFile());
    if (!text) return std::nullopt;
    return detail::parseBaseline(*text);
  }

  void saveBaseline(const Values& v) const {
    std::string text;
    try {
      text = nlohmann::json(v).dump(1);
    } catch (const nlohmann::json::exception&) {
      return;  // a value that isn't text: keep comparing in memory
    }
    // Written aside, limited to the owner, and only then renamed over the baseline, so a failed
    // write leaves the earlier baseline in place.
    std::string part = baselineFile() + ".part";
    (void)platform::MkdirAll(paths::DataDir());  // a missing folder fails the write just below
    if (!platform::WriteFile(part, text) || !platform::SetOwnerOnly(part)) return;
    (void)platform::Rename(part, baselineFile());  // errors aren't reported: the loop keeps its copy
  }

  void policyLoop() {
    Values prev = ReadPolicies();
    // The baseline holds the policies as an earlier run last saved them, so the comparison finds
    // what changed while no watch was running. Without one there is nothing to compare with: bad
    // values are logged, not handed over as changes.
    if (auto base = loadBaseline()) {
      for (auto& c : Diff(*base, prev, now())) resolveLater(std::move(c));
    } else {
      for (const auto& c : Bad(prev, now()))
        logf(fmt::format("already in place when the watch began: {} ({})", c.What, c.Setting));
    }
    saveBaseline(prev);
    while (!stopped()) {
      auto n = platform::RegSubtreeNotify::Open(kPoliciesKey);
      if (!n) {
        setStatus("policies", "can't watch the policies: " + n.error().message());
        sleep(60s);
        continue;
      }
      setStatus("policies", "");
      watchPolicies(**n, prev);
      n->reset();
      if (!stopped()) sleep(60s);
    }
  }

  // Hands over each change of the policies until the watch fails or the stop. The wait ends on a
  // change or on the stop, nothing else: at rest the loop sleeps.
  void watchPolicies(platform::RegSubtreeNotify& n, Values& prev) {
    // Destroyed when this method returns, which waits for a Cancel under way on another thread; so
    // the caller's reset() can't run into it.
    std::stop_callback cancel(stop.get_token(), [&n] { n.Cancel(); });
    while (!stopped()) {
      if (auto st = n.Arm(); !st) {
        setStatus("policies", "can't watch the policies: " + st.error().message());
        return;
      }
      bool fired = false;
      while (!stopped() && !fired) {
        auto r = n.Wait(kPolicyWaitMs);
        if (!r) return;
        // False means the wait ran out of time; the notice is still armed and is waited for again.
        fired = *r;
      }
      // The 300 ms let a group of writes finish, so that one reading takes them together. A stop
      // in that time ends the watch.
      if (!fired || sleep(300ms)) return;
      Values next = ReadPolicies();
      for (auto& c : Diff(prev, next, now())) resolveLater(std::move(c));
      // Saved after each change, so that the next run doesn't hand it over again.
      saveBaseline(next);
      prev = std::move(next);
    }
  }

  // ---- browser folders ----

  // While nothing written waits to settle the loop sleeps until the next look for browsers
  // installed meanwhile; a clock of the caller's own may jump, so it is then read every second.
  void folderLoop() {
    Time last = now();
    rewatch();
    for (;;) {
      {
        // The lock is held only for the wait and given up before rewatch and settled, which take
        // mu themselves.
        std::unique_lock lock(mu);
        auto token = stop.get_token();
        // With nothing pending and 100 s gone since the last look, the wait lasts up to 200 s, and
        // touched can cut it short. Otherwise it is 1 s, so files are picked up soon after their 2
        // s of quiet.
        if (pending.empty() && !w->Clock)
          firstPending.wait_for(lock, token, kRewatchEvery - now().Sub(last), [&] { return !pending.empty(); });
        else
          firstPending.wait_for(lock, token, 1s, [] { return false; });
        if (stopped()) return;
      }
      Time t = now();
      if (t.Sub(last) >= kRewatchEvery) {
        rewatch();
        last = t;
      }
      settled(t);
    }
  }

  void rewatch() {
    int count = 0;
    for (const auto& b : Browsers())
      for (const auto& d : b.Dirs) {
        std::string folder = expand(d);
        if (folder.empty()) continue;
        auto st = platform::Stat(folder);
        if (!st || !st->isDir) continue;
        ++count;
        std::string key = str::ToLower(folder);
        {
          // The test and the mark happen under one lock, so a folder has one watch at a time. The
          // job takes the mark away when its watch ends, and the next look can then start another.
          std::lock_guard lock(mu);
          if (watched.count(key)) continue;
          watched[key] = true;
        }
        go("a browser folder watch", [this, folder, key, b] {
          watchDir(folder, b);
          std::lock_guard lock(mu);
          watched.erase(key);
        });
      }
    if (count == 0) setStatus("folders", "");
  }

  void watchDir(const std::string& folder, const Browser& b) {
    auto d = platform::DirChanges::Open(folder);
    if (!d) {
      setStatus("folders", "can't watch " + folder + ": " + d.error().message());
      return;
    }
    // The read blocks: cancel it when the watch ends.
    std::stop_callback cancel(stop.get_token(), [&] { (*d)->Cancel(); });
    setStatus("folders", "");
    logf(fmt::format("watching {}'s install folder {}", b.Name, folder));
    std::vector<char> buf(65536);
    while (!stopped()) {
      auto n = (*d)->Read(buf);
      if (!n) {
        if (!stopped()) logf(fmt::format("watching {}: {} (watching it again in a while)", folder, n.error().message()));
        return;
      }
      // A read of no bytes names no file, so the whole folder is listed instead.
      if (*n == 0) {
        sweep(folder, b);
        continue;
      }
      walkRecords(folder, b, std::string_view(buf.data(), *n));
    }
  }

  void walkRecords(const std::string& folder, const Browser& b, std::string_view data) {
    // Builds a little-endian number byte by byte, which needs no alignment: the bytes 0x10, 0, 0,
    // 0 give 16.
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
      return v;
    };
    std::size_t off = 0;
    // Each record is a 12-byte header and then a UTF-16 name of len bytes: "a.exe" has len 10 and
    // fills offsets 12 to 21. Testing the size first keeps size() - 12 from wrapping round.
    while (data.size() >= 12 && off <= data.size() - 12) {
      std::uint32_t next = u32(off), action = u32(off + 4), len = u32(off + 8);
      // off is at most size() - 12 here, so the subtraction can't wrap; a name that would run past
      // the data ends the walk.
      if (len > data.size() - off - 12) break;
      if (action == 1 || action == 3 || action == 5)
        touched(winpath::Join({folder, utf::FromUtf16LE(data.substr(off + 12, len))}), false, b);
      if (next == 0) break;
      off += next;
    }
  }

  void sweep(const std::string& folder, const Browser& b) {
    auto entries = platform::ReadDir(folder);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string p = winpath::Join({folder, e.name});
      // Links are skipped before the folder test, so the walk isn't led out of the install folder
      // or round in a circle.
      if (e.isLink) continue;
      if (e.isDir) sweep(p, b);
      else touched(p, true, b);
    }
  }

  void touched(const std::string& path, bool swept, const Browser& b) {
    Time t = now();
    std::lock_guard lock(mu);
    // A file already waiting keeps its first time and only has last moved on, which restarts its 2
    // s of quiet. A real notice turns swept off, and a later listing doesn't turn it on again.
    auto [it, fresh] = pending.try_emplace(path);
    if (fresh) {
      it->second.seen = t;
      it->second.swept = swept;
      // The folder loop waits for this only while the map is empty, so the first entry is the one
      // that must wake it.
      if (pending.size() == 1) firstPending.notify_all();
    } else if (!swept) {
      it->second.swept = false;
    }
    it->second.browser = b;
    it->second.last = t;
  }

  void settled(Time t) {
    // Entries are moved out under the lock and judged without it, because a signature check may
    // take long and touched must be able to go on meanwhile.
    std::vector<std::pair<std::string, pendingFile>> due;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        if (t.Sub(it->second.last) >= 2s) {
          due.emplace_back(it->first, std::move(it->second));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [path, pf] : due) {
      auto st = platform::Lstat(path);
      if (!st || st->isDir) continue;
      std::string key = str::ToLower(path);
      {
        std::lock_guard lock(mu);
        auto c = checked.find(key);
        if (c != checked.end() && c->second.Equal(st->modified)) continue;
        // A listing names old files too. One last written before the watch began is only noted as
        // checked; a file named by a real notice is judged even if its time is older.
        if (pf.swept && st->modified.Before(started)) {
          checked[key] = st->modified;
          continue;
        }
      }
      if (!IsProgram(path)) continue;
      provenance::Result sig = w->Verify ? w->Verify(path, stop.get_token()) : provenance::Result{};
      // The file goes back to wait at least another 2 s and isn't noted in checked, or the next
      // round would skip it. After five such rounds it is judged with the result as it is.
      // try_emplace leaves alone an entry that touched has made meanwhile.
      if ((sig.Unchecked == "busy" || sig.Unchecked == "slow" || sig.Unchecked == "error") && pf.tries < kMaxTries) {
        pf.tries++;
        pf.last = t;
        std::lock_guard lock(mu);
        pending.try_emplace(path, pf);
        continue;
      }
      {
        std::lock_guard lock(mu);
        // Forgetting everything keeps the map from growing without end; the cost is that unchanged
        // files are checked again when next named.
        if (checked.size() > kMaxChecked) checked.clear();
        checked[key] = st->modified;
      }
      if (pf.browser.Vouched(sig)) continue;
      // A notice dates the write by when it was first seen. A listing may come long after the
      // write, so there the file's own modification time is used; the writer is searched for
      // around this time.
      resolveLater(BrowserFile(path, pf.swept ? st->modified : pf.seen, pf.browser, sig));
    }
  }

  // ---- findings ----

  void resolveLater(Change c) {
    go("a tamper change", [this, c = std::move(c)] { resolve(c); });
  }

  void resolve(const Change& c) {
    std::chrono::nanoseconds before = 30s, after = 5s;
    Writers::Match match;
    if (c.Kind == kBrowserFile) {
      before = 600s;
      after = 60s;
      std::string file = str::ToLower(c.Target), dir = str::ToLower(dirOf(c.Target));
      match = [file, dir](std::string_view o) {
        std::string obj = str::ToLower(o);
        // The added backslash lets only real parents match: "c:\app" is above "c:\app\bin" but not
        // above "c:\apple".
        return obj == file || obj == dir || dir.starts_with(obj + "\\");
      };
    } else if (c.Policy) {
      after = 10s;
      match = [s = c.Setting](std::string_view o) { return str::EqualFold(o, s); };
    } else {
      match = [protection = c.Kind == kProtection](std::string_view o) {
        // An exclusion may come from a call to Set or Add; for a protection change a call to Add
        // doesn't count.
        return str::EqualFold(o, "msft_mppreference::set") || (!protection && str::EqualFold(o, "msft_mppreference::add"));
      };
    }
    auto wr = findWriter(c, before, after, match);
    Found f;
    f.Change = c;
    if (wr) f.Writer = *wr;
    f.Known = wr.has_value();
    f.Undo = undoFor(c);
    std::string who = wr ? fmt::format("pid {} {}", wr->PID, wr->Image) : "a program VEQ couldn't name";
    logf(fmt::format("{} {} ({})", who, c.What, c.Setting));
    if (w->OnFound) w->OnFound(f);
  }

  // Writers of a browser file: the nearest wins, the file itself before its folder before a
  // folder above, so a browser updater writing elsewhere in its folder is not named for it.
  std::optional<Writer> findWriter(const Change& c, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                                   const Writers::Match& match) const {
    // This match is final for policies and preferences. For a browser file it is only the
    // fallback, used when the climb below finds nothing.
    auto found = writers.Wait(c.At, before, after, 4s, match, stop.get_token());
    if (!found || c.Kind != kBrowserFile) return found;
    std::string file = str::ToLower(c.Target);
    std::string dir = str::ToLower(dirOf(c.Target));
    // For c:\b\app\x.dll this asks for the file, then c:\b\app, c:\b and c:, and stops when dirOf
    // gives empty.
    for (std::string want = file;;) {
      std::string w8 = want;
      if (auto near = writers.Find(c.At, before, after, [&](std::string_view o) { return str::ToLower(o) == w8; }))
        return near;
      if (want == file) want = dir;
      else want = str::ToLower(dirOf(want));
      if (want.empty()) return found;
    }
  }

  // Gives the undo as a function to run later, or an empty one when there is none to offer. The
  // functions hold copies, since c goes away with the job that resolved it. Each returns a text
  // for the user, or an empty text and the error.
  std::function<std::pair<std::string, veq::Status>()> undoFor(const Change& c) const {
    using Out = std::pair<std::string, veq::Status>;
    // A blocked change to the preferences took no effect, so there is nothing to put back.
    if (c.Blocked && !c.Policy) return {};
    if (c.Kind == kBrowserFile) return [p = c.Target] { return quarantine(p); };
    // Tested before the exclusion and protection kinds: a change made by policy sits in the
    // registry and is undone there, not through the preference methods.
    if (c.Policy)
      return [s = c.Setting]() -> Out {
        if (auto st = detail::deletePolicyValue(s); !st) return {"", st};
        return {"deleted the policy value it set (" + s + ")", {}};
      };
    if (c.Kind == kExclusion)
      return [c]() -> Out {
        auto st = mpCall("Remove", {{"Exclusion" + c.ExclusionType, mpValue{{c.Target}, {}, {}}}});
        if (!st) return {"", st};
        return {"took the exclusion for " + c.Target + " off Defender's list", {}};
      };
    if (c.Kind == kProtection)
      return [c]() -> Out {
        // The last part of the setting's path names the switch, which protectionOn matches in any
        // case.
        auto st = protectionOn(baseOf(c.Setting));
        if (!st) return {"", st};
        return {"switched Defender's " + c.Target + " back on", {}};
      };
    return {};
  }

  static std::pair<std::string, veq::Status> quarantine(const std::string& path) {
    if (auto st = platform::MkdirAll(QuarantineDir()); !st) return {"", st};
    std::string name = baseOf(path);
    std::string dest = winpath::Join({QuarantineDir(), stamp(Now()) + "-" + name + ".removed"});
    std::string moved = "moved " + name + " out of the browser's folder, to " + dest;
    if (platform::Rename(path, dest)) return {moved, {}};
    // The second try may copy, as a move to another volume needs. If that fails too, the file is
    // left for Windows to delete at the restart, and nothing of it is kept in the quarantine
    // folder.
    if (platform::MoveFileEx(path, dest, platform::kMoveReplaceExisting | platform::kMoveCopyAllowed))
      return {moved, {}};
    auto st = platform::MoveFileEx(path, "", platform::kMoveDelayUntilReboot);
    if (st) return {name + " is in use: Windows deletes it at the next restart", {}};
    return {"", Fail(st.error().Wrap("couldn't move it, nor have Windows delete it at the next restart"))};
  }
};

Watcher::Watcher() : impl_(std::make_unique<Impl>(this)) {}

Watcher::~Watcher() {
  // The loops run until they see the stop, so it must come first, or reset() would wait for them
  // without end.
  impl_->stop.request_stop();
  impl_.reset();  // the runner joins every task
}

// Starts the three loops and returns without waiting for them. The maps are cleared and started is
// set before any loop can use them.
void Watcher::Run(std::stop_token stop) {
  auto* im = impl_.get();
  {
    std::lock_guard lock(im->mu);
    im->watched.clear();
    im->pending.clear();
    im->checked.clear();
    im->started = im->now();
  }
  // If the caller's stop was already requested, the callback runs right here and the loops find
  // the stop set.
  im->link.emplace(stop, std::function<void()>([im] { im->stop.request_stop(); }));
  im->go("Defender's log", [im] { im->defenderLoop(); });
  im->go("the policies", [im] { im->policyLoop(); });
  im->go("the browser folders", [im] { im->folderLoop(); });
}

bool Watcher::NoteRegistry(Time at, const std::map<std::string, std::string>& data) {
  auto w = RegistryWrite(at, data);
  if (!w || !str::HasPrefixFold(w->Object, detail::kPolicyRoot)) return false;
  impl_->writers.Add(std::move(*w));
  return true;
}

bool Watcher::NoteFile(Time at, std::string_view path, std::string_view image, std::uint32_t pid, std::uint32_t mask) {
  // The added "\x" lets an install folder's own path count as something inside it.
  if (!BrowserOf(std::string(path) + "\\x", expand)) return false;
  // A record without a process, or with neither of the bits in 0x6, adds no writer. The result is
  // still true, since it tells only that the path is a browser's.
  if (pid != 0 && (mask & 0x6)) {
    std::string p(path);
    impl_->writers.Add(
        {at, pid, 0, std::string(image), p, "Windows' Security log names it as the program that wrote to " + p});
  }
  return true;
}

void Watcher::NoteWMI(Time at, std::string_view data) {
  if (auto w = ParseWMICall(at, data)) impl_->writers.Add(std::move(*w));
}

std::map<std::string, std::string> Watcher::Status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

Writers& Watcher::writers() { return impl_->writers; }

// Can be called again at any time, as it sets only what it finds absent. Problems are gathered
// rather than returned at the first, so one failing part doesn't keep the others from being set
// up.
Watcher::AuditSetup Watcher::EnsureAudit(bool quiet) {
  std::vector<std::string> problems;
  bool turnedBackOn = false;
  if (auto bits = winsec::SubcategoryAudit(winsec::kRegistrySubcategory); !bits) {
    problems.push_back("registry auditing: " + bits.error().message());
  } else if (!(*bits & winsec::kAuditSuccess)) {
    std::uint32_t had = *bits;
    (void)config::UpdateState([had](config::State& s) -> veq::Status {  // the watch works without it
      // Only the first value is kept: a later one may already be the result of an earlier call
      // here, and Remove would then put back the wrong setting.
      if (!s.RegistryAuditOriginal) s.RegistryAuditOriginal = had;
      return {};
    });
    // Adding the bit leaves the others in had as they were.
    if (auto st = winsec::SetSubcategoryAudit(had | winsec::kAuditSuccess, winsec::kRegistrySubcategory); !st)
      problems.push_back("registry auditing: " + st.error().message());
    else
      turnedBackOn = !quiet;
  }
  std::string policies = "MACHINE\\SOFTWARE\\Policies";
  if (auto has = kPolicyRule.Has(policies); !has) {
    problems.push_back("policies: " + has.error().message());
  } else if (!*has) {
    if (auto st = kPolicyRule.Set(policies); !st) problems.push_back("policies: " + st.error().message());
    else if (!quiet) turnedBackOn = true;
  }
  for (const auto& folder : BrowserDirs()) {
    auto has = kFolderRule.Has(folder);
    if (!has) {
      problems.push_back(folder + ": " + has.error().message());
    } else if (!*has) {
      if (auto st = kFolderRule.Set(folder); !st) problems.push_back(folder + ": " + st.error().message());
    }
  }
  return {str::Join(problems, "; "), turnedBackOn};
}

Watcher::Removal Watcher::Remove() {
  veq::Status first;
  // Keeps the first error only. The later steps still run, so one failure doesn't leave the other
  // rules in place.
  auto keep = [&](veq::Status st) {
    if (first && !st) first = std::move(st);
  };
  keep(kPolicyRule.Clear("MACHINE\\SOFTWARE\\Policies"));
  int count = 0;
  for (const auto& folder : BrowserDirs()) {
    keep(kFolderRule.Clear(folder));
    ++count;
  }
  if (auto s = config::LoadState(); !s) {
    keep(Fail(s.error().Wrap("put the registry auditing back")));
  } else if (s->RegistryAuditOriginal) {
    // Reached only with a stored original; without one the auditing is left as it is.
    keep(winsec::SetSubcategoryAudit(*s->RegistryAuditOriginal, winsec::kRegistrySubcategory));
  }
  (void)platform::RemoveFile(baselineFile());  // gone already is fine
  return {fmt::format("the policies key and {} browser folder(s)", count), first};
}

}  // namespace veq::defblind
