// Ransomware undo end to end on a btrfs machine root: the real veq run as the installed service by
// the service manager, copies switched on with the real veq, a person's program that scrambles and
// deletes files in Documents, drops a note and reads a bait; after the catch, `veq undo preview`
// and `veq undo restore` bring every file back byte for byte and keep the damaged ones beside
// them, after refusing a plan that a file saved since the preview changed. Then the tripwire: a
// copy deleted by hand and one the system evicts. And `veq undo off`, noticed at once.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "base/strings.h"
#include "config/config.h"
#include "install/sync.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/btrfs_machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/matchers.h"
#include "platform/testing/netns.h"
#include "platform/testing/open_folder.h"
#include "svcctl/testing/running.h"
#include "undo/system.h"
#include "winsec/winsec.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr int kFiles = 200, kDeleted = 20;

class UndoE2E : public testing::BtrfsMachineFixture {
 protected:
  void SetUp() override {
    BtrfsMachineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service blocks what it catches for real: in a network namespace of the test's own.
    auto ns = testing::NetNamespace::Enter();
    ASSERT_THAT(ns, IsOk());
    ns_ = std::move(*ns);
  }
  void TearDown() override {
    service_.reset();
    if (ns_) (void)netguard::Guard().RemoveAll();
    ns_.reset();
    BtrfsMachineFixture::TearDown();
  }

  // The real veq's last line, which in JSON mode is the result.
  nlohmann::json veq(std::vector<std::string> args, std::string* all = nullptr) {
    args.insert(args.begin(), VEQ_BINARY);
    ChildProcess p;
    if (!p.Start(args)) return nullptr;
    std::string last, text;
    for (auto line = p.ReadLine(120s); line; line = p.ReadLine(120s)) {
      text += *line + "\n";
      if (!line->empty()) last = *line;
    }
    (void)p.Wait(60s);
    if (all) *all = text;
    return nlohmann::json::parse(last, nullptr, false);
  }
  std::string logText() { return platform::ReadFile(paths::LogFile()).value_or(""); }
  static std::string status() { return platform::ReadFile(paths::PublicStatusFile()).value_or(""); }
  // VEQ's own "tamper" alerts of a tier.
  static int tampers(std::string_view tier = "critical") {
    int n = 0;
    for (const auto& a : alerts::List(100).value_or(std::vector<alerts::Alert>{}))
      n += a.Kind == "tamper" && a.Tier == tier;
    return n;
  }

  // alex's recommended settings, with their baits.
  void Settle(config::Config& cfg) {
    auto person = platform::AddAccount("alex", 1000, false);
    ASSERT_TRUE(person) << person.error().message();
    auto who = people::Lookup(person->sid.str());
    ASSERT_TRUE(who) << who.error().message();
    cfg = install::RecommendedSettings(*who);
    cfg.InstantFreeze = false;
    ASSERT_TRUE(config::SaveConfig(cfg));
    ASSERT_TRUE(install::SyncBaits(cfg));
    ASSERT_TRUE(winsec::EnsureFileSystemAudit());
  }
  // The service running as installed (so that the commands' settings signal reaches it) and undo
  // switched on with the real veq. Its signal runs a health check at once (the regular one comes
  // every five minutes): the status page carries undo's item.
  void StartWithUndo() {
    service_.emplace();
    ASSERT_TRUE(service_->Start(VEQ_BINARY, "watching Security log for bait access")) << logText();
    auto on = veq({"undo", "on", "--json"});
    ASSERT_TRUE(on.is_object() && on["ok"] == true) << on.dump();
    auto copies = config::LoadState();
    ASSERT_TRUE(copies && copies->Undo && copies->Undo->Copies.size() == 1u) << on.dump();
    ASSERT_TRUE(WaitFor([&] { return status().find("\"Ransomware undo\"") != std::string::npos; }, 120s)) << status();
  }
  static std::string doc(int i) { return fmt::format("report {} ", i) + std::string(3000, 'r'); }

  std::unique_ptr<testing::NetNamespace> ns_;
  std::optional<svcctl::testing::RunningService> service_;
  testing::OpenFolder programs_;
};

TEST_F(UndoE2E, ACaughtScramblerIsUndoneByteForByte) {
  config::Config cfg;
  Settle(cfg);
  if (HasFatalFailure()) return;
  std::string bait;
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  for (const auto& [id, b] : st->Baits)
    for (const auto& f : b.Files)
      if (f.Audit && b.Status != "retired" && bait.empty() && f.Path.find(' ') == std::string::npos) bait = f.Path;
  ASSERT_FALSE(bait.empty()) << "the actor takes paths without spaces";

  const std::string docs = cfg.User.Profile + "\\Documents";
  ASSERT_TRUE(platform::MkdirAll(docs));
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(platform::WriteFile(fmt::format("{}\\doc{}.txt", docs, i), doc(i)));
  auto profileHost = platform::HostPath(cfg.User.Profile), docsHost = platform::HostPath(docs),
       baitHost = platform::HostPath(bait);
  ASSERT_TRUE(profileHost && docsHost && baitHost);
  ASSERT_EQ(std::system(fmt::format("chown -R 1000:1000 '{}'", *profileHost).c_str()), 0);

  StartWithUndo();
  if (HasFatalFailure()) return;

  // The person's program: a copy of its own (unsigned), run as the person.
  std::string actor = programs_.host() + "/locker";
  std::filesystem::copy_file(VEQ_FILE_ACTOR, actor);
  std::filesystem::permissions(actor, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  ChildProcess locker;
  ASSERT_TRUE(locker.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", actor}));
  ASSERT_EQ(locker.ReadLine(60s), "ready");
  auto act = [&](const std::string& line) { return locker.WriteLine(line) && locker.ReadLine(60s) == "ok"; };
  for (int i = 0; i < kFiles; ++i) {
    std::string f = fmt::format("{}/doc{}.txt", *docsHost, i);
    ASSERT_TRUE(act((i < kDeleted ? "delete " : "scramble ") + f)) << f;
  }
  ASSERT_TRUE(act("write " + *docsHost + "/README-DECRYPT.txt"));
  ASSERT_TRUE(act("read " + *baitHost));

  std::optional<alerts::Alert> caught;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& a : alerts::List(10).value_or(std::vector<alerts::Alert>{}))
          if (a.Process && a.Process->PID == locker.pid() && a.Tier == "critical") caught = a;
        return caught.has_value();
      },
      60s))
      << logText();
  EXPECT_TRUE(WaitFor([&] { return testing::ProcessStopped(locker.pid()); }, 60s)) << logText();
  // The copy from before the catch is held for it.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto s = config::LoadState();
        return s && s->Undo && !s->Undo->Copies.empty() && !s->Undo->Copies[0].HeldFor.empty();
      },
      60s))
      << logText();

  auto preview = veq({"undo", "preview", caught->ID, "--json"});
  ASSERT_TRUE(preview.contains("details")) << preview.dump();
  EXPECT_EQ(preview["details"]["counts"]["restore"], kFiles) << preview.dump();
  std::string digest = preview["details"]["digest"];

  // The person saves a file after the preview: that plan is refused with nothing touched, and the
  // next one leaves the file as the person saved it. Writes in the first seconds after the stop
  // still count as the program's, so the save comes after those.
  auto stopped = ParseRFC3339(preview["details"]["to"].get<std::string>());
  ASSERT_TRUE(stopped) << preview["details"]["to"];
  ASSERT_TRUE(WaitFor([&] { return Now().After(stopped->Add(11s)); }, 60s));
  const std::string saved = fmt::format("{}\\doc{}.txt", docs, kFiles - 1);
  ASSERT_TRUE(platform::WriteFile(saved, "saved after the preview"));
  std::string out;
  auto refused = veq({"undo", "restore", caught->ID, "--plan", digest, "--json"}, &out);
  EXPECT_EQ(refused["ok"], false) << out;
  EXPECT_FALSE(platform::Exists(docs + "\\doc0.txt")) << out;
  EXPECT_NE(platform::ReadFile(fmt::format("{}\\doc{}.txt", docs, kDeleted)).value_or(""), doc(kDeleted)) << out;

  preview = veq({"undo", "preview", caught->ID, "--json"});
  ASSERT_TRUE(preview.contains("details")) << preview.dump();
  EXPECT_EQ(preview["details"]["counts"]["restore"], kFiles - 1) << preview.dump();
  EXPECT_EQ(preview["details"]["counts"]["kept"], 1) << preview.dump();
  digest = preview["details"]["digest"];
  auto restored = veq({"undo", "restore", caught->ID, "--plan", digest, "--json"}, &out);
  ASSERT_TRUE(restored.contains("details")) << out;
  EXPECT_EQ(restored["details"]["restored"].size(), static_cast<std::size_t>(kFiles - 1)) << out;
  for (int i = 0; i < kFiles - 1; ++i) {
    EXPECT_EQ(platform::ReadFile(fmt::format("{}\\doc{}.txt", docs, i)).value_or("<none>"), doc(i)) << i;
    EXPECT_EQ(platform::Exists(fmt::format("{}\\doc{} (damaged copy).txt", docs, i)), i >= kDeleted) << i;
  }
  EXPECT_EQ(platform::ReadFile(saved).value_or("<none>"), "saved after the preview");
  EXPECT_EQ(platform::ReadFile(docs + "\\README-DECRYPT.txt").value_or("<none>"), "more\n") << "the note is left";
  std::string record = restored["details"]["record"];
  EXPECT_TRUE(platform::Exists(record));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto s = config::LoadState();
        return s && s->Undo && !s->Undo->Copies.empty() && s->Undo->Copies[0].HeldFor.empty();
      },
      60s))
      << "the hold is released";
  locker.KillGroup();

  // The catch is marked undone.
  auto undone = alerts::Load(caught->ID);
  ASSERT_THAT(undone, IsOk());
  EXPECT_FALSE(undone->Undone.IsZero());

  // A copy of VEQ's deleted behind its back is one critical "tamper" alert, at the tripwire's next
  // look (every minute).
  auto left = config::LoadState();
  ASSERT_TRUE(left && left->Undo && !left->Undo->Copies.empty());
  const auto& kept = left->Undo->Copies.front();
  ASSERT_TRUE(undo::WindowsSystem().Delete(undo::Copy{kept.ID, kept.Volume, kept.Device, kept.Created, true, "VEQ"}));
  EXPECT_TRUE(WaitFor([&] { return tampers() > 0; }, 180s)) << logText();
  EXPECT_EQ(tampers(), 1) << logText();

  // A copy the system evicts is one info alert: the copies' storage made smaller than they are,
  // the system deletes the oldest and notes it in its log.
  auto now = veq({"undo", "now", "--json"}, &out);
  ASSERT_TRUE(now.is_object() && now["ok"] == true) << out;
  left = config::LoadState();
  ASSERT_TRUE(left && left->Undo && !left->Undo->Copies.empty()) << out;
  const auto evicted = *std::max_element(left->Undo->Copies.begin(), left->Undo->Copies.end(),
                                         [](const auto& a, const auto& b) { return a.Created.Before(b.Created); });
  // Rewritten since, the file's former blocks are the copy's own.
  ASSERT_TRUE(platform::WriteFile(docs + "\\doc0.txt", std::string(1 << 20, 's')));
  undo::System& sys = undo::WindowsSystem();
  ASSERT_TRUE(sys.Resize(evicted.Volume, 0));
  auto listed = sys.List(evicted.Volume);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(std::none_of(listed->begin(), listed->end(), [&](const auto& c) { return str::EqualFold(c.ID, evicted.ID); }));
  // Taken for a deletion, it would be a second critical alert instead.
  EXPECT_TRUE(WaitFor([&] { return tampers("info") > 0 || tampers() > 1; }, 180s)) << logText();
  EXPECT_EQ(tampers("info"), 1) << logText();
  EXPECT_EQ(tampers(), 1) << logText();
}

// Turned off, at once one warn alert, and the status page has no undo item any more: both come
// from the settings signal, long before the undo jobs' first pass (two minutes after the start).
TEST_F(UndoE2E, TurnedOffIsNoticedAtOnce) {
  config::Config cfg;
  Settle(cfg);
  if (HasFatalFailure()) return;
  StartWithUndo();
  if (HasFatalFailure()) return;
  std::string out;
  auto off = veq({"undo", "off", "--json"}, &out);
  ASSERT_TRUE(off.is_object() && off["ok"] == true) << out;
  ASSERT_TRUE(WaitFor([&] { return tampers("warn") > 0; }, 60s)) << "no alert of the turn-off\n" << logText();
  EXPECT_EQ(tampers("warn"), 1) << logText();
  EXPECT_TRUE(WaitFor([&] { return status().find("\"Ransomware undo\"") == std::string::npos; }, 60s))
      << "the status page still has undo's item\n" << status();
}

}  // namespace
}  // namespace veq
