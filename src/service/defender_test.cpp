// The Defender watch in the service: a finding made an engine access with its writer's gaps
// filled, and the health line with its alert.
#include "service/defender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veq::service {
namespace {

using namespace std::chrono_literals;

// The moment the writer is seen; the other times in these tests are offsets from it, as Time or as
// FILETIME ticks.
const Time kAt = Time::FromUnix(1'800'000'000);
constexpr std::int64_t kSec = 10'000'000;
const std::int64_t kAtFT = ToFiletime(kAt);

// The change lies 2 s after the writer's moment, so a test can tell which of the two became the
// access's time. The undo always fails, which lets the error's way through the wrapper be checked.
defblind::Found finding(bool known, std::int64_t created, std::string image) {
  defblind::Found f;
  f.Change.Kind = std::string(defblind::kABE);
  f.Change.At = kAt.Add(2s);
  f.Change.Key = "abe|chrome";
  f.Change.Target = "Chrome";
  f.Change.What = "turned off app-bound encryption";
  f.Change.Setting = "HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\ApplicationBoundEncryptionEnabled";
  f.Known = known;
  f.Writer = {kAt, 77, created, std::move(image), "x", "named by the Security log"};
  f.Undo = [] { return std::pair<std::string, Status>{"", Fail("refused")}; };
  return f;
}

// Each case sets what the finding, the live process and the record know, then names the PID, start
// and image that must come out. Where live process and record disagree, their starts and images
// differ, so the result shows which source won.
TEST(DefenderWatch, BlindAccessFillsTheWritersGaps) {
  const std::string image = "C:\\x\\tamper.exe";
  struct Case {
    std::string name;
    defblind::Found f;
    // Empty means the look-up fails, as for a process that has ended.
    std::optional<std::int64_t> live;  // the live pid's start
    std::optional<netrec::Record::Start> record;
    std::uint32_t pid;
    std::int64_t created;
    std::string image;
  } cases[] = {
      {"writer unknown: pid 0, no image", finding(false, 0, ""), kAtFT - kSec, std::nullopt, 0, 0, ""},
      {"a live writer that started in time gives its stamp", finding(true, 0, image), kAtFT - kSec,
       netrec::Record::Start{kAt.Add(-9s), "C:\\old.exe"}, 77, kAtFT - kSec, image},
      {"the pid reused: the record's start and image", finding(true, 0, ""), kAtFT + 5 * kSec,
       netrec::Record::Start{kAt.Add(-9s), "C:\\old.exe"}, 77, kAtFT - 9 * kSec, "C:\\old.exe"},
      {"the writer gone: the record's start, the writer's image kept", finding(true, 0, image), std::nullopt,
       netrec::Record::Start{kAt.Add(-9s), "C:\\old.exe"}, 77, kAtFT - 9 * kSec, image},
      {"nobody knows: stamp stays 0", finding(true, 0, image), std::nullopt, std::nullopt, 77, 0, image},
      {"a stamp and no image: the record's image when the starts agree", finding(true, kAtFT - 9 * kSec, ""),
       std::nullopt, netrec::Record::Start{kAt.Add(-9s).Add(500ms), "C:\\old.exe"}, 77, kAtFT - 9 * kSec,
       "C:\\old.exe"},
      {"...and not when they are 2 s apart", finding(true, kAtFT - 9 * kSec, ""), std::nullopt,
       netrec::Record::Start{kAt.Add(-7s), "C:\\old.exe"}, 77, kAtFT - 9 * kSec, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefenderDeps d;
    // The live start decides between the sources. At kAt - 1 s it is used as the stamp; at kAt + 5
    // s the pid must belong to a later process, so the record's kAt - 9 s is used.
    d.createTime = [&](std::uint32_t) -> Result<std::int64_t> {
      if (c.live) return *c.live;
      return Fail("gone");
    };
    d.startOf = [&](std::uint32_t, const Time& at) {
      EXPECT_EQ(at, kAt);  // asked at the moment the writer was seen
      return c.record;
    };
    auto a = blindAccess(c.f, d);
    EXPECT_EQ(a.Op, detect::Op::Blind);
    EXPECT_EQ(a.Time, kAt.Add(2s));
    EXPECT_EQ(a.PID, c.pid);
    EXPECT_EQ(a.Created, c.created);
    EXPECT_EQ(a.Image, c.image);
    // Stops the case here if the record is missing, since the lines below dereference it.
    ASSERT_TRUE(a.Blind);
    EXPECT_EQ(a.Blind->Kind, "abe");
    EXPECT_TRUE(a.Blind->Strong);
    EXPECT_EQ(a.Blind->Key, "abe|chrome");
    // finding() fills the writer in even when Known is false, so an empty How proves that those
    // fields are ignored for an unknown writer.
    EXPECT_EQ(a.Blind->How, c.f.Known ? "named by the Security log" : "");
    ASSERT_TRUE(a.Blind->Undo);
    // Calls the wrapped undo: the failed Status must arrive as Err with its message unchanged.
    auto u = a.Blind->Undo();
    ASSERT_TRUE(u.Err);
    EXPECT_EQ(u.Err->message(), "refused");
  }
}

TEST(DefenderWatch, FindingReachesTheEngineGuarded) {
  std::vector<detect::Access> handled;
  std::vector<std::string> jobs;
  DefenderDeps d;
  // One second before the writer was seen, so the live process is accepted as the writer and its
  // start becomes the stamp checked below.
  d.createTime = [](std::uint32_t) -> Result<std::int64_t> { return kAtFT - kSec; };
  d.handle = [&](detect::Access a) { handled.push_back(std::move(a)); };
  // The guard has to call fn itself; if it didn't, nothing would reach handle.
  d.safe = [&](std::string_view job, const std::function<void()>& fn) {
    jobs.emplace_back(job);
    fn();
  };
  DefenderWatch dw(std::move(d));
  // Calls the hook the constructor installed, so the finding takes the whole path: onBlind,
  // blindAccess, the guard and then handle.
  dw.watcher().OnFound(finding(true, 0, "C:\\x\\tamper.exe"));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].Created, kAtFT - kSec);
  EXPECT_EQ(jobs, std::vector<std::string>{"defender watch"});
}

// Feeds health() a made-up audit result and status, and checks the report line and the alerts.
// Empty status texts and missing keys must both count as nothing to report.
TEST(DefenderWatch, Health) {
  struct Case {
    std::string name;
    bool startup;
    defblind::Watcher::AuditSetup setup;
    std::map<std::string, std::string> status;
    std::string want;
    int alerts;
  } cases[] = {
      {"all well", false, {}, {{"defender", ""}, {"policies", ""}, {"folders", ""}},
       "ok: on: exclusions, Defender switched off, browsers' password protection", 0},
      {"problems in the fixed order", false, {"registry auditing: denied", false},
       {{"folders", "no rule on C:\\b"}, {"defender", "its log can't be read"}, {"policies", ""}},
       "not ok: registry auditing: denied; defender: its log can't be read; folders: no rule on C:\\b", 0},
      {"turned back on at start-up: quiet", true, {"", true}, {}, "ok: on: exclusions, Defender switched off, "
       "browsers' password protection", 0},
      {"turned back on later: one alert", false, {"", true}, {}, "ok: on: exclusions, Defender switched off, "
       "browsers' password protection", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> alerts;
    std::vector<bool> quiet;
    DefenderDeps d;
    // Replaces the watcher's own set-up, so no real audit settings are touched, and keeps the
    // quiet flag of each call.
    d.ensureAudit = [&](bool q) {
      quiet.push_back(q);
      return c.setup;
    };
    d.status = [&] { return c.status; };
    // The summary is left out of what is compared; kind, tier and title are enough to recognise
    // the alert.
    d.systemAlert = [&](std::string_view kind, std::string_view tier, std::string_view title, std::string_view) {
      alerts.push_back(fmt::format("{} {} {}", kind, tier, title));
    };
    DefenderWatch dw(std::move(d));
    std::string got;
    dw.health(c.startup, [&](const std::string& name, bool ok, const std::string& detail) {
      EXPECT_EQ(name, "Defender watch");
      // Folds the flag into the text, so one comparison covers both.
      got = (ok ? "ok: " : "not ok: ") + detail;
    });
    EXPECT_EQ(got, c.want);
    // Comparing the whole list proves two things: the set-up ran exactly once, and quiet was the
    // startup flag.
    EXPECT_EQ(quiet, std::vector<bool>{c.startup});
    // Must hold before alerts[0] is read below.
    ASSERT_EQ(static_cast<int>(alerts.size()), c.alerts);
    if (c.alerts == 1) {
      EXPECT_EQ(alerts[0], "audit-disabled warn Something took away part of VEQ's Defender watch");
    }
  }
}

}  // namespace
}  // namespace veq::service
