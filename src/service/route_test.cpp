/*
 * Drives service::Router through its public methods against one fake, World, which is at once the
 * engine, the neighbours, the clock and the file lookups, and checks what was decided, logged,
 * offered and counted. Where file IDs matter a test first indexes a config::State, then calls one
 * step directly (admitAudited, baitFor, lateAlias) or sends an access through take or heard and
 * the queue. Queued accesses are decided on the queue's workers, so those tests wait with WaitFor
 * or call endRouting before they judge the result. The closing tests use stored config state in a
 * machine root, one of them with a live Security subscription.
 */
#include "service/route.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"
#include "evtlog/evtlog.h"
#include "platform/eventlog.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// Mixed case on purpose: the index tests compare it with its lower-cased form, which former file
// IDs are stored under.
constexpr char kBait[] = "C:\\Users\\alex\\Documents\\passwords.txt";

// Only the path and the audit flag are set. Size and ModTime keep their defaults, so a test of the
// attribute match has to fill them in itself.
config::BaitFile audited(const std::string& path, bool audit = true) {
  config::BaitFile f;
  f.Path = path;
  f.Audit = audit;
  return f;
}

// The time is fixed, because Heard checks that 16:00:01Z on that day arrives as Unix second
// 1797264001. The data goes in unescaped, so it must already be valid XML.
std::string eventXml(int id, const std::string& data) {
  return fmt::format(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>{}</EventID>"
      "<TimeCreated SystemTime='2026-12-14T16:00:01Z'/><EventRecordID>77</EventRecordID>"
      "<Channel>Security</Channel></System><EventData>{}</EventData></Event>",
      id, data);
}

// The process ID is hexadecimal, as the log writes it: 0x1a2c is 4096 + 2560 + 32 + 12 = 6700, the
// PID Heard expects. Domain and user are separate fields here and come out joined as PC\alex.
std::string accessXml(const std::string& object, const std::string& mask) {
  return eventXml(4663, fmt::format("<Data Name='ObjectName'>{}</Data><Data Name='ProcessId'>0x1a2c</Data>"
                                    "<Data Name='ProcessName'>C:\\x\\stealer.exe</Data>"
                                    "<Data Name='SubjectDomainName'>PC</Data><Data Name='SubjectUserName'>alex</Data>"
                                    "<Data Name='SubjectUserSid'>S-1-5-21-1-2-3-1001</Data>"
                                    "<Data Name='AccessMask'>{}</Data>",
                                    object, mask));
}

// The router's world: which paths are baits, what a stat finds, which neighbour takes an event,
// what reached the engine's decision and what was logged.
struct World final : RouteEngine, RouteNeighbours {
  // Guards decided, logs and baits, which the queue's workers can reach while the test thread
  // reads them.
  std::mutex mu;
  std::vector<detect::Access> decided;
  std::vector<std::string> logs, offered;
  std::set<std::string> baits{kBait};
  std::map<std::string, safefile::StatResult> stats;  // by path; missing: a foreign file with id "f-<path>"
  // Counts the looks, which is how a test tells a remembered name from one looked up again.
  int statCalls = 0;
  // The clock stands still unless a test moves it, so ages such as 59 s and 61 s are exact and
  // need no sleeping.
  Time now = Time::FromUnix(1'800'000'000);
  std::string takes;  // the neighbour that takes object accesses: "file", "client", "recorder"

  // Matches any part of a line, so a test can name just the text it cares about.
  bool logged(const std::string& part) {
    std::lock_guard lock(mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // An exact comparison, letter case included; whatever the router does about case has to happen
  // outside this call.
  bool isBait(std::string_view p) override {
    std::lock_guard lock(mu);
    return baits.contains(std::string(p));
  }
  // Runs on a worker of the queue, hence the lock. The order of decided is the order of decisions,
  // which is fixed only among accesses of one process.
  void decide(detect::Access a) override {
    std::lock_guard lock(mu);
    decided.push_back(std::move(a));
  }
  int auditAlerts = 0;
  void auditAlert() override { ++auditAlerts; }
  void noteRegistry(const evtlog::Event& e) override { offered.push_back(fmt::format("registry {}", e.ID)); }
  // Returning false declines the event, so it goes on to the file neighbours and then to
  // admission. The entry in offered shows that the offer came first even when another neighbour
  // takes the event.
  bool heardElevation(std::stop_token, const evtlog::Event& e) override {
    offered.push_back(fmt::format("elevation {}", e.ID));
    return false;
  }
  // These three answer from takes alone and leave nothing in offered, so the expected lists in
  // Heard hold only registry and elevation entries.
  bool noteFile(const evtlog::ObjectAccess&) override { return takes == "file"; }
  bool clientAudit(const evtlog::ObjectAccess&) override { return takes == "client"; }
  bool recordAudit(const evtlog::ObjectAccess&) override { return takes == "recorder"; }
  bool isRecorderFolder(const std::string&) override { return false; }
  void health(bool, const HealthReport& r) override {
    r("Admin-prompt traps", true, "armed");
    r("Defender", true, "watched");
  }
  // The closures hold this World by pointer, so it must outlive the Router; the tests declare it
  // first for that reason. Dependencies not set here keep the defaults of RouteDeps.
  RouteDeps deps() {
    RouteDeps d;
    d.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    d.stat = [this](const std::string& p, std::chrono::nanoseconds) {
      ++statCalls;
      if (auto it = stats.find(p); it != stats.end()) return it->second;
      // A path without an entry exists under the ID "f-" plus its name, while fileID answers "id-"
      // plus the name. The two never meet by accident: a path counts as another name of a bait
      // only when a test sets its stamp to the bait's "id-" value.
      safefile::StatResult r;
      r.stamp.ID = "f-" + p;
      return r;
    };
    d.shadowDrives = [] { return Result<DriveMap>(DriveMap{}); };
    d.fileID = [](std::string_view p) { return safefile::FileID{"id-" + std::string(p), true}; };
    d.now = [this] { return now; };
    d.neighbours = this;
    // Keeps the cases in which no open ever turns up short; the default would hold each for 800
    // ms.
    d.lateWait = 8ms;
    return d;
  }
};

// Follows one event from its XML to the decision, and checks who was offered it on the way.
TEST(Route, Heard) {
  struct Case {
    std::string name;
    std::string xml;
    std::string takes;
    bool queued;
    int op;
    std::vector<std::string> offered;
  };
  // Mask 0x23 is 0x20 + 0x2 + 0x1, and its read bit decides the operation. 0x80 maps to no
  // operation (0) but still reaches the engine, so an unknown mask must not be dropped.
  const Case cases[] = {
      {"a read", accessXml(kBait, "0x1"), "", true, 1, {"elevation 4663"}},
      {"read wins over write", accessXml(kBait, "0x23"), "", true, 1, {"elevation 4663"}},
      {"a mask with no operation is still queued", accessXml(kBait, "0x80"), "", true, 0, {"elevation 4663"}},
      {"a registry write never becomes an access", eventXml(4657, "<Data Name='ObjectName'>HKLM\\x</Data>"), "",
       false, 0, {"registry 4657", "elevation 4657"}},
      {"the Defender watch takes it", accessXml(kBait, "0x1"), "file", false, 0, {"elevation 4663"}},
      {"the chat-client watch takes it", accessXml(kBait, "0x1"), "client", false, 0, {"elevation 4663"}},
      {"the flight recorder takes it", accessXml(kBait, "0x1"), "recorder", false, 0, {"elevation 4663"}},
      {"text that does not parse", "<Event>", "", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.takes = c.takes;
    Router r(w, w.deps());
    // An empty stop token can never fire, so nothing cuts the queue short and endRouting decides
    // what still waits.
    r.startRouting({});
    r.heard({}, c.xml);
    // Joining the workers also makes decided final, which is why it is read below without the
    // lock.
    r.endRouting();  // what was queued is decided
    EXPECT_EQ(w.offered, c.offered);
    // ASSERT rather than EXPECT: with a wrong count, decided[0] below could read an empty vector.
    ASSERT_EQ(w.decided.size(), c.queued ? 1u : 0u);
    if (!c.queued) continue;
    const auto& a = w.decided[0];
    EXPECT_EQ(static_cast<int>(a.Op), c.op);
    EXPECT_EQ(a.Path, kBait);
    EXPECT_EQ(a.PID, 6700u);
    EXPECT_EQ(a.Image, "C:\\x\\stealer.exe");
    EXPECT_EQ(a.User, "PC\\alex");
    EXPECT_EQ(a.UserID, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(a.Alias, "");
    EXPECT_EQ(a.Time.Unix(), 1797264000 + 1);
  }
}

// Calls the admission alone, without queue or wait, so the changes it makes to Path and Alias are
// seen before lateAlias could touch them.
TEST(Route, Admission) {
  const std::string link = "C:\\Users\\alex\\link.txt";
  const std::string gone = "C:\\Users\\alex\\gone.txt";
  struct Case {
    std::string name;
    std::string path;
    detect::Op op;
    bool admitted;
    std::string wantPath, wantAlias;
    std::string log;
  };
  // The two cases of a vanished name differ only in the operation. A read is admitted with an
  // empty Path and the old name in Alias, to be named later on the queue; a write is turned away
  // with its Path unchanged.
  const Case cases[] = {
      {"a known bait", kBait, detect::Op::Read, true, kBait, "", ""},
      {"a hard link with another name", link, detect::Op::Read, true, kBait, link,
       std::string("bait ") + kBait + " was opened under another name: " + link},
      {"a read of a name gone again waits for its name", gone, detect::Op::Read, true, "", gone, ""},
      {"a write of a name gone again", gone, detect::Op::Write, false, gone, "", ""},
      {"a foreign file", "C:\\Users\\alex\\notes.txt", detect::Op::Read, false, "C:\\Users\\alex\\notes.txt", "", ""},
      {"a path too short to look up", "C:", detect::Op::Read, false, "C:", "", ""},
  };
  config::State st;
  config::BaitState b;
  b.Status = "ok";
  b.Files = {audited(kBait, true)};
  st.Baits["passwords"] = b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Indexing stores the bait under fileID's answer, "id-" plus its path. Giving the link's stat
    // the same ID makes the two names one file.
    w.stats[link].stamp.ID = std::string("id-") + kBait;  // the link leads to the bait's file
    // This text is what marks a name as gone. A stat that failed for another reason carries
    // another text and is not treated as gone.
    w.stats[gone].why = std::string(safefile::kMissingText);
    Router r(w, w.deps());
    r.indexBaitFiles(st);
    detect::Access a;
    a.Path = c.path;
    a.Op = c.op;
    EXPECT_EQ(r.admitAudited(a), c.admitted);
    EXPECT_EQ(a.Path, c.wantPath);
    EXPECT_EQ(a.Alias, c.wantAlias);
    if (!c.log.empty()) {
      EXPECT_TRUE(w.logged(c.log));
    }
  }
}

// One access, one road: what is taken before the start waits for it and is then routed in order;
// each admitted access is queued behind the earlier ones of its process, named on the queue when
// its name had vanished, and decided; what is not a bait never reaches the engine, and nothing
// does after the end.
TEST(Route, TakenAccessesReachTheEngineFromTheStartToTheEnd) {
  const std::string gone = "C:\\Users\\alex\\gone.txt";
  config::State st;
  st.Baits["passwords"].Files = {audited(kBait, true)};
  World w;
  w.stats[gone].why = std::string(safefile::kMissingText);
  Router r(w, w.deps());
  r.indexBaitFiles(st);
  // Recorded before the vanished read is taken. The clock does not move afterwards, so the open
  // has age 0 when the queue looks for it.
  r.sawOpen(42, kBait);
  auto access = [](std::uint32_t pid, const std::string& path, detect::Op op) {
    detect::Access a;
    a.PID = pid;
    a.Path = path;
    a.Op = op;
    return a;
  };
  auto decided = [&] {
    std::lock_guard lock(w.mu);
    std::vector<std::string> got;
    for (const auto& a : w.decided)
      got.push_back(fmt::format("{} {} {} {}", a.PID, static_cast<int>(a.Op), a.Path, a.Alias));
    return got;
  };
  EXPECT_TRUE(r.take(access(7, kBait, detect::Op::Read), {}));
  // take answers true although this file is no bait: the result says the access was taken in, not
  // that it was admitted. Its absence from the final list shows the refusal.
  EXPECT_TRUE(r.take(access(7, "C:\\Users\\alex\\notes.txt", detect::Op::Read), {}));
  EXPECT_TRUE(r.take(access(42, gone, detect::Op::Read), {}));
  EXPECT_TRUE(r.take(access(7, kBait, detect::Op::Write), {}));
  EXPECT_TRUE(decided().empty()) << "decided before the start";
  r.startRouting({});
  // Three of the four accesses are baits. endRouting then drains the queue, so a wrongly admitted
  // fourth would still show in the comparison below.
  ASSERT_TRUE(WaitFor([&] { return decided().size() >= 3; }));
  r.endRouting();
  EXPECT_FALSE(r.take(access(7, kBait, detect::Op::Read), {})) << "taken after the end";
  auto got = decided();
  // Different processes may be decided in either order, so only the order within one PID can be
  // compared. The sort is stable to keep that order, and it compares PIDs as text, which puts "42"
  // before "7".
  std::stable_sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));  // the processes' orders, each kept
  });
  // Operation 1 is the read and 4 the write. PID 42's access ends with the bait as its Path and
  // the vanished name as its Alias.
  EXPECT_EQ(got, (std::vector<std::string>{fmt::format("42 1 {} {}", kBait, gone), fmt::format("7 1 {} ", kBait),
                                           fmt::format("7 4 {} ", kBait)}));
  EXPECT_TRUE(w.logged(std::string("bait ") + kBait + " was read under a name that's gone again: " + gone));

  // Before the start at most 1024 wait; a further one waits until its stop.
  World idle;
  // Never started, so accesses pile up in the waiting list instead of draining into the queue.
  Router early(idle, idle.deps());
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(early.take(access(7, kBait, detect::Op::Read), {}));
  std::stop_source stopped;
  // Requested beforehand, so the access past the limit returns false at once instead of blocking
  // the test. With room left, take would have returned true.
  stopped.request_stop();
  EXPECT_FALSE(early.take(access(7, kBait, detect::Op::Read), stopped.get_token()));
}

// Checks the memory of names found to be no bait by counting stats on both sides of its 60
// seconds.
TEST(Route, NotBaitIsRememberedForAMinute) {
  struct Case {
    std::string name;
    std::chrono::seconds later;
    int stats;
  };
  const Case cases[] = {{"again within a minute: no second look", 59s, 1}, {"after a minute: looked up again", 61s, 2}};
  config::State st;
  st.Baits["passwords"].Files = {audited(kBait, true)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Router r(w, w.deps());
    r.indexBaitFiles(st);
    EXPECT_TRUE(r.baitFor("C:\\Users\\alex\\Notes.txt").bait.empty());
    w.now = w.now.Add(c.later);
    // The same file spelled in another case: at 59 s it must hit the remembered entry, so the
    // memory may not be keyed by the name as given.
    EXPECT_TRUE(r.baitFor("C:\\users\\alex\\notes.txt").bait.empty()) << "the case of a name doesn't matter";
    EXPECT_EQ(w.statCalls, c.stats);
  }
  World w;
  // A failure other than "gone" says nothing about whether the file is a bait. Remembering it
  // would hide a real bait for a minute, so both calls must look.
  w.stats["C:\\slow.txt"].why = "it took too long";
  Router r(w, w.deps());
  r.indexBaitFiles(st);
  (void)r.baitFor("C:\\slow.txt");
  (void)r.baitFor("C:\\slow.txt");
  EXPECT_EQ(w.statCalls, 2) << "a look that ran out is not remembered";
}

// An open names a vanished read only within 10 s, so 3 s is found and 11 s is not. The failing
// cases run through the whole lateWait and must leave Path empty and log nothing.
TEST(Route, LateAlias) {
  struct Case {
    std::string name;
    std::chrono::seconds openedBefore;  // negative: no open seen
    bool found;
  };
  const Case cases[] = {{"the instant watcher saw it 3 s before", 3s, true},
                        {"seen 11 s before: too old", 11s, false},
                        {"never seen", -1s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Router r(w, w.deps());
    if (c.openedBefore >= 0s) {
      r.sawOpen(42, kBait);
      w.now = w.now.Add(c.openedBefore);
    }
    detect::Access a;
    a.PID = 42;
    a.Alias = "C:\\gone.txt";
    EXPECT_EQ(r.lateAlias(a), c.found);
    EXPECT_EQ(a.Path, c.found ? kBait : "");
    EXPECT_EQ(w.logged(std::string("bait ") + kBait + " was read under a name that's gone again: C:\\gone.txt"),
              c.found);
  }
}

// Proves that sawOpen wakes a waiting lateAlias. With a wait of 60 s, an answer within 10 s can't
// come from the wait running out.
TEST(Route, ALateAliasEndsWhenTheOpenIsSeenNotWhenItsWaitRunsOut) {
  World w;
  auto d = w.deps();
  d.lateWait = 60s;
  // The first open is seen 11 s before every later look: too old to name the read.
  std::atomic<int> looks{0};
  // Each call to the clock counts as a look. The first, made by sawOpen below, gets the start time
  // and every later one 11 s more. The counter is atomic because two threads ask for the time.
  d.now = [&looks, t = w.now] { return t.Add(looks++ == 0 ? 0s : 11s); };
  Router r(w, d);
  r.sawOpen(42, "C:\\earlier.txt");
  detect::Access a;
  a.PID = 42;
  a.Alias = "C:\\gone.txt";
  // The async policy is needed: a deferred call would start only at get(), and the wait for the
  // second look would fail.
  auto named = std::async(std::launch::async, [&] { return r.lateAlias(a); });
  // sawOpen made the first look, so a second one means lateAlias has begun on the other thread and
  // has found the earlier open too old.
  ASSERT_TRUE(WaitFor([&] { return looks >= 2; })) << "the read waits for its open";
  r.sawOpen(42, kBait);  // seen, by the clock, 11 s after the first: fresh
  ASSERT_EQ(named.wait_for(10s), std::future_status::ready) << "the open seen did not wake the wait";
  EXPECT_TRUE(named.get());
  EXPECT_EQ(a.Path, kBait);
}

// The minute's upkeep forgets an open seen and a name found to be no bait once their minute is
// over, not before: the last catches leave no entry behind, though no open or name comes after them.
TEST(Route, ForgetOldForgetsOpensAndNamesOnceTheirMinuteIsOver) {
  struct Case {
    std::string name;
    std::function<void(Router&)> mark;
  };
  config::State st;
  st.Baits["passwords"].Files = {audited(kBait, true)};
  const Case cases[] = {
      {"an open seen", [](Router& r) { r.sawOpen(42, kBait); }},
      {"a name that is no bait", [](Router& r) { EXPECT_TRUE(r.baitFor("C:\\Users\\alex\\Notes.txt").bait.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Router r(w, w.deps());
    r.indexBaitFiles(st);
    c.mark(r);
    w.now = w.now.Add(59s);
    EXPECT_EQ(r.ForgetOld(), 1u) << "forgotten inside its minute";
    w.now = w.now.Add(2s);
    EXPECT_EQ(r.ForgetOld(), 0u) << "kept past its minute";
  }
}

// Checks which IDs the index holds: current and former ones of live, audited baits. Retired baits,
// files without auditing and former IDs whose path no bait has are left out.
TEST(Route, FileIDIndex) {
  const std::string other = "C:\\Users\\alex\\Documents\\wallet.dat";
  config::State st;
  st.Baits["passwords"].Files = {audited(kBait, true)};
  st.Baits["wallet"].Files = {audited(other, true)};
  st.Baits["old"].Status = "retired";
  st.Baits["old"].Files = {audited("C:\\old.txt", true)};
  st.Baits["quiet"].Files = {audited("C:\\unaudited.txt", false)};
  // Former IDs carry the path in lower case, and the lookup returns it as stored. A current ID
  // returns the path as the bait spells it.
  st.FormerFileIDs["former-1"] = str::ToLower(kBait);
  st.FormerFileIDs["former-2"] = "C:\\somewhere\\else.txt";  // no longer an audited bait path
  // Windows compares names without regard to case beyond ASCII too.
  st.Baits["notes"].Files = {audited("C:\\Users\\Åsa\\Notes.txt", true)};
  st.FormerFileIDs["former-3"] = "c:\\users\\åsa\\notes.txt";
  World w;
  Router r(w, w.deps());
  r.indexBaitFiles(st);
  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> bait;
  };
  const Case cases[] = {
      {"the current file", std::string("id-") + kBait, kBait},
      {"a former ID of an audited path", "former-1", str::ToLower(kBait)},
      {"a former ID of a path no bait has", "former-2", std::nullopt},
      {"a former ID of a path cased otherwise outside ASCII", "former-3", "c:\\users\\åsa\\notes.txt"},
      {"a retired bait", "id-C:\\old.txt", std::nullopt},
      {"a file without its audit entry", "id-C:\\unaudited.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(r.baitOfID(c.id), c.bait) << c.name;

  // A rebuild keeps what the replaced index knew, while the path is still a live audited bait.
  config::State next = st;
  // former-1 is now known only to the index being replaced, so finding it after the rebuild shows
  // that it was carried over. Erasing the wallet bait shows the limit: its ID goes along with its
  // path.
  next.FormerFileIDs.clear();
  next.Baits.erase("wallet");
  r.indexBaitFiles(next);
  EXPECT_EQ(r.baitOfID("former-1"), str::ToLower(kBait));
  EXPECT_EQ(r.baitOfID("id-" + other), std::nullopt);
}

// Covers the second way to an ID: when fileID yields none, the one found with the file's
// attributes counts only if size and modification time match the recorded bait.
TEST(Route, FileIDFromAttributes) {
  config::BaitFile f = audited(kBait);
  f.Size = 12;
  f.ModTime = Time::FromUnix(1'700'000'000);
  struct Case {
    std::string name;
    std::int64_t size;
    Time modified;
    bool zeroModTime;
    bool indexed;
  };
  // Times are compared by whole seconds, so 300 ms more still agrees while the next second does
  // not. Without a recorded time nothing can confirm the file, and it stays out of the index even
  // with the right size.
  const Case cases[] = {
      {"size and second agree", 12, Time::FromUnix(1'700'000'000).Add(300ms), false, true},
      {"another size", 13, Time::FromUnix(1'700'000'000), false, false},
      {"another second", 12, Time::FromUnix(1'700'000'001), false, false},
      {"no recorded time", 12, Time::FromUnix(1'700'000'000), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    RouteDeps d = w.deps();
    // An empty answer forces the index to fall back on fileAttrs.
    d.fileID = [](std::string_view) { return safefile::FileID{}; };
    d.fileAttrs = [&](std::string_view) { return safefile::Attrs{"attr-id", c.size, c.modified, {}}; };
    Router r(w, d);
    config::State st;
    config::BaitFile g = f;
    if (c.zeroModTime) g.ModTime = Time();
    st.Baits["passwords"].Files = {g};
    r.indexBaitFiles(st);
    EXPECT_EQ(r.baitOfID("attr-id").has_value(), c.indexed);
  }
}

TEST(Route, FormerCopies) {
  config::State st;
  st.Baits["passwords"].Files = {audited(kBait, true)};
  st.FormerFileIDs["old-a"] = kBait;
  st.FormerFileIDs["old-b"] = kBait;
  World w;
  RouteDeps d = w.deps();
  // old-a has moved and was found; old-b stands for a lookup that failed, which is a different
  // outcome from a file that no longer exists.
  d.whereIs = [](std::string_view id, std::string_view) {
    if (id == "old-a") return paths::Where{"C:\\Users\\alex\\moved.txt", true, std::nullopt};
    return paths::Where{"", false, Error("the drive can't be opened")};
  };
  Router r(w, d);
  r.indexBaitFiles(st);
  auto got = r.formerCopies(kBait);
  ASSERT_EQ(got.size(), 2u);
  // The order of the result is not part of what is checked, so it is sorted by ID before indexing
  // into it.
  std::sort(got.begin(), got.end(), [](const FormerCopy& a, const FormerCopy& b) { return a.FileID < b.FileID; });
  EXPECT_EQ(got[0].Where, "C:\\Users\\alex\\moved.txt");
  EXPECT_TRUE(got[0].Exists);
  EXPECT_EQ(got[1].Where, "(somewhere VEQ couldn't look)");
  // A place that couldn't be looked at counts as existing: the copy may still be there, so the
  // report must not call it gone.
  EXPECT_TRUE(got[1].Exists);
  EXPECT_TRUE(w.logged(std::string("bait ") + kBait + ": where its former file went: the drive can't be opened"));

  config::State only;
  only.Baits["passwords"].Files = {audited(kBait, true)};
  Router alone(w, w.deps());
  alone.indexBaitFiles(only);
  EXPECT_TRUE(alone.formerCopies(kBait).empty()) << "the current ID is no former copy";
}

TEST(Route, DetectionHealth) {
  struct Case {
    std::string name;
    // True means auditing was found off and has been switched on; false means it was on already.
    // The health line reads "on" for both, so only the alert count tells them apart.
    Result<bool> audit;
    bool startup;
    std::string line;
    int alerts;
  };
  const Case cases[] = {
      {"on already", false, false, "File auditing ok on", 0},
      {"found off at start-up: repaired silently", true, true, "File auditing ok on", 0},
      {"found off later: repaired and told", true, false, "File auditing ok on", 1},
      {"can't be read", Fail("access denied"), false, "File auditing failed access denied", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    RouteDeps d = w.deps();
    d.ensureAudit = [&] { return c.audit; };
    Router r(w, d);
    std::vector<std::string> lines;
    r.detectionHealth(c.startup, [&](const std::string& n, bool ok, const std::string& detail) {
      lines.push_back(fmt::format("{} {} {}", n, ok ? "ok" : "failed", detail));
    });
    // Compares the whole list, so the auditing line must come before the neighbours' lines, and a
    // failed audit check must not keep those from being reported.
    EXPECT_EQ(lines, (std::vector<std::string>{c.line, "Admin-prompt traps ok armed", "Defender ok watched"}));
    EXPECT_EQ(w.auditAlerts, c.alerts);
  }
}

// A real Security subscription in a machine root: events reach the engine, the bookmark is saved
// at the end, and the next start resumes after it.
class RouteLog : public testing::MachineRootFixture {};

// Fills only the fields these tests need; process 0x10 is 16 and mask 0x1 a read. The
// subscription's query picks event 4663 by its ID alone, as its keyword condition applies only to
// 4656.
platform::EventRecordData accessRecord(const std::string& object) {
  platform::EventRecordData r;
  r.Provider = "Microsoft-Windows-Security-Auditing";
  r.EventID = 4663;
  r.Keywords = 0x8000000000000000ull | platform::kKeywordAuditSuccess;
  r.Data = {{"ObjectName", object}, {"ProcessId", "0x10"}, {"AccessMask", "0x1"}};
  return r;
}

TEST_F(RouteLog, SubscribesRoutesAndResumes) {
  ASSERT_TRUE(config::UpdateState([](config::State&) -> Status { return {}; }));
  // Both rounds share one machine root, so the second starts from the bookmark the first left
  // behind. Each has its own World and Router, so nothing is carried over in memory.
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "second start" : "first start");
    World w;
    int listened = 0;
    RouteDeps d = w.deps();
    d.listening = [&] { ++listened; };
    w.baits = {"C:\\while-stopped", "C:\\live"};
    Router r(w, d);
    r.startRouting({});
    // Written while no subscription is open, so only resuming from the bookmark can deliver it.
    if (resumed) {
      ASSERT_TRUE(platform::WriteEventRecord("Security", accessRecord("C:\\while-stopped")));
    }
    std::stop_source stop;
    std::jthread loop([&] { r.subscribeLoop(stop.get_token()); });
    // The live record is written only once the subscription stands, so in the first round, which
    // has no bookmark, it arrives as a new event.
    ASSERT_TRUE(WaitFor([&] { return listened == 1; }));
    ASSERT_TRUE(platform::WriteEventRecord("Security", accessRecord("C:\\live")));
    auto names = [&] {
      std::lock_guard lock(w.mu);
      std::vector<std::string> n;
      for (const auto& a : w.decided) n.push_back(a.Path);
      return n;
    };
    std::vector<std::string> want = resumed ? std::vector<std::string>{"C:\\while-stopped", "C:\\live"}
                                            : std::vector<std::string>{"C:\\live"};
    ASSERT_TRUE(WaitFor([&] { return names().size() >= want.size(); }));
    stop.request_stop();
    // subscribeLoop has returned after this, so the state loaded below holds the bookmark saved at
    // its end.
    loop.join();
    // An exact match also rules out a replay: the first round's live record lies before the
    // bookmark and must not appear again in the second.
    EXPECT_EQ(names(), want);
    EXPECT_TRUE(w.logged(fmt::format("watching Security log for bait access (resume={})", resumed)));
    auto st = config::LoadState();
    ASSERT_TRUE(st);
    EXPECT_NE(st->Bookmark.find("RecordId"), std::string::npos) << "the bookmark was saved at the end";
    EXPECT_FALSE(st->Heartbeat.IsZero());
  }
}

// A heartbeat written here would claim that the log was being watched when no subscription had
// been made.
TEST_F(RouteLog, SaveBookmarkWithoutSubscriptionWritesNothing) {
  ASSERT_TRUE(config::UpdateState([](config::State&) -> Status { return {}; }));
  World w;
  Router r(w, w.deps());
  r.saveBookmark();
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Heartbeat.IsZero()) << "no heartbeat while no subscription is open";
}

}  // namespace
}  // namespace veq::service
