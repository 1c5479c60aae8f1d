// The status page over fixed records (goldens without colours, in UTC), the loading branches over
// a stand-in machine (the limited ones as another account), and the live view's model.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "alerts/alerts.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/machine_root.h"
#include "ui/status.h"
#include "ui/style.h"
#include "ui/text.h"

namespace veq::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const Time kNow = Time::FromUnix(1741100000);  // Tue Mar 4 2025 14:53:20 UTC

// The time zone and the colour profile belong to the whole process, so every test that compares
// page text sets them first. tzset makes the C library take up the changed TZ.
void plainUTC() {
  setenv("TZ", "UTC", 1);
  tzset();
  SetProfile({ColorDepth::kNone, true});
}

StatusEnv env(int width) {
  return {.width = width, .now = kNow, .clippers = true, .miners = true, .serviceExe = "tevsvc.exe",
          .reportsWhere = R"(C:\ProgramData\Tessivar\reports)"};
}

// Alert 0 is critical and open, the others are suspicious and resolved. Each is a minute later
// than the one before, counted from 12:00:00 UTC. The number is written as 10 + i, so IDs keep two
// digits and sort in time order for small i.
alerts::Alert alertAt(int i, std::string image) {
  alerts::Alert a;
  a.ID = "20250304-1200" + std::to_string(10 + i) + "-ab" + std::to_string(10 + i);
  a.Time = Time::FromUnix(1741089600 + 60 * i);
  a.Tier = i == 0 ? "critical" : "warn";
  a.Title = "Read a bait";
  a.Status = i == 0 ? "open" : "resolved";
  a.Baits = {{.Name = "Firefox logins"}};
  a.Process = alerts::Process{.PID = 9, .Image = std::move(image)};
  return a;
}

// Running, three healthy baits and a retired one, a minute-old heartbeat, two alerts.
StatusData healthy() {
  StatusData d;
  d.Cfg = config::Default();
  d.Service = "running";
  d.At = kNow;
  config::State st;
  for (const char* id : {"b1", "b2", "b3"}) st.Baits[id].Status = "ok";
  // Must never be counted: the page has to say 3 baits, not 4.
  st.Baits["old"].Status = "retired";
  st.Heartbeat = kNow.Add(-60s);
  st.ServiceVersion = "1.4.0";
  // The "Baits" entry is here to be left out, since the page has its own count line; "Event log"
  // is the one that has to show.
  st.Health = {{.Name = "Baits", .OK = true, .Detail = ""}, {.Name = "Event log", .OK = true, .Detail = "reading"}};
  d.State = st;
  d.Alerts = {alertAt(0, R"(C:\Users\ann\Downloads\stealer.exe)"), alertAt(1, R"(C:\Tools\backup.exe)")};
  return d;
}

KeyMsg key(std::string name) { return KeyMsg{Key{.name = std::move(name), .text = ""}}; }

config::UpdateStatus updatedAt(const Time& t) {
  config::UpdateStatus u;
  u.UpdatedAt = t;
  return u;
}

// A missing file reads as an empty string, so the comparison fails instead of passing unnoticed.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(StatusPage, Goldens) {
  plainUTC();
  StatusData noState = healthy();
  // A running service whose state couldn't be read, with no alerts either.
  noState.State.reset();
  noState.Alerts.clear();
  StatusData response = healthy();
  response.State->Isolation = config::Isolation{.Since = Time::FromUnix(1741089600, 0, 3600), .AlertID = "20250304-120010-ab10", .Method = "wfp"};
  // The page shows only how many are frozen or blocked, so empty entries will do.
  response.State->Frozen.resize(1);
  response.State->Blocked.resize(2);
  StatusData limited;
  {
    config::Public pub;
    pub.Version = "1.4.0";
    pub.Heartbeat = kNow.Add(-30s);
    pub.Baits = 3;
    pub.BaitsHealthy = 2;
    pub.AutoUpdate = true;
    pub.Frozen = 1;
    pub.Alerts = 5;
    pub.OpenAlerts = 2;
    // Goes through the same View as loadStatus does, so the golden also covers the placeholders
    // the public record is turned into. The flag and the counts are then set by hand, as
    // loadStatus would set them.
    auto view = pub.View();
    limited.Cfg = view.config;
    limited.State = view.state;
    limited.Service = "running";
    limited.Limited = true;
    limited.AlertCount = 5;
    limited.OpenCount = 2;
  }
  StatusData failed;
  failed.Err = config::ErrNotInstalled();
  struct Case {
    const char* file;
    StatusData d;
    // Widths 70 and 69 lie on either side of the limit from which the cards stand side by side.
    int width;
  } cases[] = {
      {"status_100.txt", healthy(), 100}, {"status_70.txt", healthy(), 70},       {"status_69.txt", healthy(), 69},
      {"status_nostate.txt", noState, 80}, {"status_response.txt", response, 80}, {"status_limited.txt", limited, 80},
      {"status_failed.txt", failed, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string got = renderStatus(c.d, env(c.width));
    // With the variable set, the file is rewritten first. The temporary stream closes at the end
    // of the statement, so the comparison below reads the new text back and passes; the change
    // then has to be judged in the diff.
    if (std::getenv("VEQ_UPDATE_GOLDENS")) std::ofstream(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + c.file) << got;
    EXPECT_EQ(got, golden(c.file));
    // The frames fill the width and never pass it (the fixed texts outside them may).
    for (const auto& l : SplitLines(got))
      if (l.find("│") != std::string::npos || l.find("┃") != std::string::npos) {
        EXPECT_LE(StringWidth(l), c.width) << l;
      }
  }
}

// Lines of the page by the record's details: what must show and what must not.
TEST(StatusPage, Rows) {
  plainUTC();
  struct Case {
    // Texts the page has to contain and texts it must not. Some hold a line break or leading
    // blanks, to pin where a line starts or ends.
    const char* name;
    // Changes a fresh healthy record, so each case shows the effect of one difference.
    std::function<void(StatusData&)> change;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"healthy", [](StatusData&) {},
       {" ● Protected  ·  3 baits armed\n", "✓ Service running  Tessivar, tevsvc.exe", "✓ Event log: reading",
        "✓ 3 of 3 baits healthy", "last check 1m ago", "critical    frozen + internet cut", "traps       clippers off · miners off",
        "network     online", "1.4.0 · auto-update on"},
       {"✓ Baits:", "learning,"}},
      {"heartbeat 180 s", [](StatusData& d) { d.State->Heartbeat = kNow.Add(-180s); }, {"✓ Service running  Tessivar"},
       {"quiet since"}},
      {"heartbeat 181 s", [](StatusData& d) { d.State->Heartbeat = kNow.Add(-181s); },
       {"! Service running, but quiet since 3m ago"}, {"✓ Service running"}},
      {"all retired", [](StatusData& d) { for (auto& [id, b] : d.State->Baits) b.Status = "retired"; },
       {" ● Needs attention  ·  some baits are missing or changed: veq doctor --fix", "✗ 0 of 0 baits healthy"}, {}},
      {"one bait in error", [](StatusData& d) { d.State->Baits["b2"].Status = "error"; },
       {"● Needs attention", "✗ 2 of 3 baits healthy"}, {}},
      {"stopped", [](StatusData& d) { d.Service = "stopped"; },
       {" ● Not protected  ·  the service isn't running: veq doctor --fix", "✗ Service stopped  "}, {"Tessivar, tevsvc"}},
      {"learning", [](StatusData& d) {
         d.Cfg.LearningUntil = kNow.Add(5h);
         // The learning line needs a response on a tier other than critical; without one there is
         // nothing for it to hold back.
         d.Cfg.Responses["warn"] = {"freeze"};
       },
       {"learning, 5h left: only critical is stopped"}, {}},
      {"learning past", [](StatusData& d) { d.Cfg.LearningUntil = kNow.Add(-5h); }, {}, {"learning,"}},
      {"learning without other tiers", [](StatusData& d) {
         d.Cfg.LearningUntil = kNow.Add(5h);
         // Critical is the one tier left, so the learning line has to stay away although learning
         // still has 5 hours to run. The missing warn tier reads "alert only".
         d.Cfg.Responses = {{"critical", {"isolate"}}};
       },
       {"critical    PC isolated", "suspicious  alert only"}, {"learning,"}},
      {"updated 6 days ago", [](StatusData& d) { d.State->Update = updatedAt(kNow.Add(-144h)); },
       {"1.4.0 · updated 6d ago"}, {}},
      {"updated 8 days ago", [](StatusData& d) { d.State->Update = updatedAt(kNow.Add(-192h)); },
       {"1.4.0 · auto-update on"}, {"updated"}},
      {"auto-update off", [](StatusData& d) { d.Cfg.AutoUpdate = false; }, {"1.4.0 · auto-update off"}, {}},
      {"traps on", [](StatusData& d) { d.Cfg.ClipboardBait = d.Cfg.MinerTrap = true; }, {"clippers on · miners on"}, {}},
      {"no alerts", [](StatusData& d) { d.Alerts.clear(); },
       {"  Nothing has touched your baits yet. See what a catch looks like: veq test\n"}, {"veq reports"}},
      {"one frozen", [](StatusData& d) { d.State->Frozen.resize(1); },
       {"● RESPONSE ACTIVE", "1 process frozen.", "Look at it: veq alerts show <id>     Undo everything when safe: veq release"},
       {"● Protected", "network     isolated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so no change carries over into the next.
    auto d = healthy();
    c.change(d);
    const std::string got = renderStatus(d, env(100));
    for (const auto& h : c.has) EXPECT_THAT(got, HasSubstr(h));
    for (const auto& h : c.hasNot) EXPECT_THAT(got, Not(HasSubstr(h)));
  }
  auto noTraps = env(100);
  // With neither trap possible on the platform the whole row goes, its label included.
  noTraps.clippers = noTraps.miners = false;
  EXPECT_THAT(renderStatus(healthy(), noTraps), Not(HasSubstr("traps")));
}

// Drawn without colours, the page carries no escape at all: none may come from the state.
TEST(StatusPage, StateTextIsShownVisibly) {
  plainUTC();
  auto d = healthy();
  // A screen erase, a title sequence and a right-to-left override, placed in both the name and the
  // detail, since each is printed from the state.
  d.State->Health = {{.Name = "Event\x1b[2J log", .OK = false, .Detail = "gone\u202E\x1b]0;t\x07"}};
  d.State->ServiceVersion = "1.4\x1b[31m";
  const std::string got = renderStatus(d, env(100));
  // The profile has no colours, so an ESC found here could only have come from the record.
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  EXPECT_THAT(got, Not(HasSubstr("\u202E")));
  StatusData failed;
  // The error page is a separate path that returns early, so it gets its own check.
  failed.Err = Error("can't read C:\\x\x1b[2J");
  EXPECT_EQ(renderStatus(failed, env(80)).find('\x1b'), std::string::npos);
}

TEST(StatusPage, LimitedViewCounts) {
  plainUTC();
  struct Case {
    // Covers the three branches: no alerts, alerts but none open, and some open, the last with
    // both singular and plural.
    int alerts, open;
    std::string line;
  } cases[] = {
      {0, 0, "  Nothing has touched your baits yet. "},
      {1, 0, "  1 alert in the history, all answered.  See them: veq alerts\n"},
      {7, 1, "  1 alert is waiting for your answer (7 in total).  See them: veq alerts\n"},
      {7, 3, "  3 alerts are waiting for your answer (7 in total).  See them: veq alerts\n"},
  };
  for (const auto& c : cases) {
    // healthy() still carries two alerts and the tier settings, so the flag alone has to keep them
    // off the page.
    auto d = healthy();
    d.Limited = true;
    d.AlertCount = c.alerts;
    d.OpenCount = c.open;
    const std::string got = renderStatus(d, env(100));
    EXPECT_THAT(got, HasSubstr(c.line));
    EXPECT_THAT(got, HasSubstr("  Alerts and baits are only shown to administrators (the commands ask for it).\n"));
    EXPECT_THAT(got, HasSubstr("settings    shown to administrators"));
    EXPECT_THAT(got, Not(HasSubstr("WHAT IT READ")));
    EXPECT_THAT(got, Not(HasSubstr("critical    ")));
  }
}

TEST(StatusPage, WordsAndCounts) {
  plainUTC();
  EXPECT_EQ(plural(1, "process", "processes"), "1 process");
  EXPECT_EQ(plural(0, "process", "processes"), "0 processes");
  // The verb is part of the word passed in, so it changes along with the noun.
  EXPECT_EQ(plural(2, "alert is", "alerts are"), "2 alerts are");
  EXPECT_EQ(actionList({}), "alert only");
  EXPECT_EQ(actionList({"freeze", "block-program", "kill", "disable-adapters", "isolate"}),
            "frozen + internet cut + killed + adapters off + PC isolated");
}

// The live view: a tick reloads and sets the next timer; "r" reloads without one; q quits.
TEST(StatusPage, LiveModel) {
  plainUTC();
  int loads = 0;
  // The first record says "running" and the loader says "stopped", so the view tells whether a
  // reload has taken place.
  StatusModel m(healthy(), [&] {
    ++loads;
    auto d = healthy();
    d.Service = "stopped";
    return d;
  }, [](const StatusData& d, int) { return d.Service + "\n"; }, {});
  EXPECT_TRUE(m.Init());
  // The renderer's "running" and line break split into two lines; the empty one is dropped, one
  // blank line is added, and the keys follow. The size given is empty, so nothing scrolls and the
  // plain keys show.
  EXPECT_EQ(m.View(), "running\n\n  q quit · r refresh · live, updates every 2s\n");
  // A key without a meaning gives no command and loads nothing.
  EXPECT_FALSE(m.Update(key("x")));
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(m.Update(key("r"))) << "r starts no second timer";
  EXPECT_EQ(loads, 1);
  EXPECT_THAT(m.View(), HasSubstr("stopped"));
  // A tick does both: it loads and returns the command for the next timer.
  EXPECT_TRUE(m.Update(TickMsg{kNow}));
  EXPECT_EQ(loads, 2);
  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_TRUE(m.Update(key(k))) << k;
  // Quitting returns before any reload.
  EXPECT_EQ(loads, 2);
}

// A page taller than the console scrolls a line or a screen at a time, never past either end,
// under the key line; one that fits shows whole with the plain keys.
TEST(StatusPage, LiveViewScrollsUnderItsKeys) {
  plainUTC();
  int width = 0;
  StatusModel m(healthy(), healthy, [&](const StatusData&, int w) {
    width = w;
    std::string page;
    // Thirty lines, and the model adds the blank one: 31 in all.
    for (int i = 1; i <= 30; ++i) page += fmt::format("line {}\n", i);
    return page;
  }, {.cols = 90, .rows = 10});
  // The first shown, the last shown, and the key line, as the console gets them.
  auto view = [&] {
    auto lines = SplitLines(m.View());
    EXPECT_EQ(lines.size(), 11u) << "ten rows and the final line break";
    // With 10 rows the page gets indexes 0 to 8 and the key line index 9.
    return fmt::format("{}..{} | {}", lines.front(), lines[8], lines[9]);
  };
  const std::string keys = "  ↑↓ PgUp PgDn scroll · q quit · r refresh · live, every 2s";
  EXPECT_EQ(view(), "line 1..line 9 | " + keys);
  EXPECT_EQ(width, 90);
  struct Step {
    std::string key, first;
  } steps[] = {
      {"up", "line 1"},      {"down", "line 2"},    {"j", "line 3"},       {"k", "line 2"},
      {"pgdown", "line 10"}, {"pgdown", "line 18"}, {"pgdown", "line 23"}, {"down", "line 23"},
      {"pgup", "line 15"},   {"pgup", "line 7"},    {"pgup", "line 1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_FALSE(m.Update(key(s.key)));
    EXPECT_TRUE(view().starts_with(s.first + "..")) << view();
  }
  // The last screen ends with the blank line above the keys.
  for (int i = 0; i < 3; ++i) m.Update(key("pgdown"));
  // Nothing stands between the dots and the bar because the last line shown is the blank one.
  EXPECT_EQ(view(), "line 23.. | " + keys);
  EXPECT_EQ(SplitLines(m.View())[7], "line 30");

  // Taller and wider: the whole page, the plain keys, the new width.
  m.Update(ResizeMsg{.cols = 200, .rows = 50});
  auto lines = SplitLines(m.View());
  EXPECT_EQ(lines.front(), "line 1");
  // All 31 lines fit, at indexes 0 to 30, so the keys follow directly at 31 and not at the bottom
  // of the 50 rows.
  EXPECT_EQ(lines[31], "  q quit · r refresh · live, updates every 2s");
  EXPECT_EQ(width, 200);
}

class StatusLoad : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    testing::MachineRootFixture::SetUp();
    plainUTC();
  }
  void install() {
    ASSERT_TRUE(config::SaveConfig(config::Default()));
    // Ten alerts are two more than a record takes, so the limit shows.
    for (int i = 0; i < 10; ++i) {
      auto a = alertAt(i, R"(C:\x.exe)");
      a.ID = "20250304-1200" + std::to_string(10 + i) + "-ab" + std::to_string(10 + i);
      ASSERT_TRUE(alerts::Save(a));
    }
  }
  void publish() {
    config::Public pub;
    pub.Version = "1.4.0";
    pub.Baits = 2;
    pub.BaitsHealthy = 2;
    pub.Alerts = 5;
    pub.OpenAlerts = 2;
    ASSERT_TRUE(config::SavePublic(pub));
  }
  // The data folder open to everyone to pass, the settings root's alone, the public file readable.
  void modes() {
    // Walks from the data folder up to the test's root, since every folder on the way must let the
    // other account pass. The length test ends the loop once the path is shorter than the root.
    for (fs::path p = Host(paths::DataDir()); p.string().size() >= root().size(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    // Replaces the mode instead of adding to it: only the owner may read the settings, which is
    // what sends the other account to the public record.
    fs::permissions(Host(paths::ConfigFile()), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(Host(paths::PublicDir()), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    // A test may run without a published file, and setting permissions on a missing one would
    // throw.
    if (fs::exists(Host(paths::PublicStatusFile())))
      fs::permissions(Host(paths::PublicStatusFile()), fs::perms::others_read, fs::perm_options::add);
  }
  // loadStatus as uid 65534; the child's exit code tells what it got.
  int asNobody(std::string service, const std::function<int(const StatusData&)>& judge) {
    // The account is changed in a child process, so the test itself keeps its rights. A failed
    // expectation in the child wouldn't reach the parent, hence the plain number as the result.
    auto child = testing::ForkedChild::Fork([&](testing::ForkedChild&) {
      // Well away from the small numbers the judges return, so a failed change of account isn't
      // taken for a wrong record.
      if (!testing::ForkedChild::BecomeAccount(65534)) return 100;
      return judge(loadStatus(service));
    });
    return child.Wait();
  }
};

TEST_F(StatusLoad, AnAdministratorGetsEverything) {
  install();
  auto d = loadStatus("running");
  EXPECT_FALSE(d.Err);
  EXPECT_FALSE(d.Limited);
  ASSERT_TRUE(d.State) << "a missing state file is an empty state";
  EXPECT_TRUE(d.State->Baits.empty());
  ASSERT_EQ(d.Alerts.size(), 8u);
  // Newest first: the last one saved has i = 9, which gives 19 in both places.
  EXPECT_EQ(d.Alerts[0].ID, "20250304-120019-ab19");
  EXPECT_EQ(d.AlertCount, 0);
}

TEST_F(StatusLoad, NotInstalled) {
  // The public record is there, but the settings were never written.
  publish();
  auto d = loadStatus("running");
  ASSERT_TRUE(d.Err);
  EXPECT_TRUE(Is(*d.Err, codes::kNotInstalled));
  EXPECT_FALSE(d.Limited) << "the public record is not read without settings";
}

TEST_F(StatusLoad, APersonWithoutRightsGetsThePublicRecord) {
  // Changing to another uid takes root, so without it the test is skipped, not failed.
  if (!testing::ForkedChild::Root()) GTEST_SKIP() << "needs root to be another account";
  install();
  publish();
  modes();
  // 0 means as expected; 1, 2 and 3 tell whether the error, the limited counts or the state was
  // wrong.
  EXPECT_EQ(asNobody("running",
                     [](const StatusData& d) {
                       if (d.Err) return 1;
                       if (!d.Limited || d.AlertCount != 5 || d.OpenCount != 2 || !d.Alerts.empty()) return 2;
                       // The record publishes a number of baits, not the baits; its view has to
                       // hold that many entries for the count line to work.
                       if (!d.State || d.State->Baits.size() != 2 || d.State->ServiceVersion != "1.4.0") return 3;
                       return 0;
                     }),
            0);
  // From here on both sources fail. A running service gets the message that the status isn't
  // available yet; for a stopped one the access error from the settings has to come through
  // unchanged.
  fs::remove(Host(paths::PublicStatusFile()));
  EXPECT_EQ(asNobody("running",
                     [](const StatusData& d) {
                       return d.Err && d.Err->message().starts_with("VEQ is running, but its status isn't available")
                                  ? 0
                                  : 1;
                     }),
            0);
  EXPECT_EQ(asNobody("stopped",
                     [](const StatusData& d) {
                       return d.Err && !d.Limited && Is(*d.Err, codes::kAccessDenied) ? 0 : 1;
                     }),
            0);
}

}  // namespace
}  // namespace veq::ui
