/*
 * Runs health passes, plantings of waiting baits, fake-profile moves and decoy retirements on a
 * test machine root, then compares the stored state, the files and the recorded calls. The
 * fixture's hooks read its fields when they are called, so a test changes a field and the same
 * Upkeep sees it on the next call. Callbacks fired from inside the hooks change the state in the
 * middle of a pass, which is how the races are played out. The last tests build a whole Server to
 * check the hooks it fills itself.
 */
#include "service/upkeep.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/names.h"
#include "baits/plant.h"
#include "baits/waiting.h"
#include "config/config.h"
#include "config/state.h"
#include "install/sync.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/signing.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "provenance/provenance.h"
#include "service/service.h"
#include "winsec/winsec.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using veq::testing::WaitFor;
using ::veq::testing::IsOk;

namespace p = platform;

// Spells out the folders a profile has by default under C:\Users. The decoy browser is left unset,
// since Plant chooses it from the baits of the test.
config::UserInfo personOf(const std::string& name, const std::string& sid) {
  config::UserInfo u;
  const std::string home = "C:\\Users\\" + name;
  u.SID = sid;
  u.Name = name;
  u.Profile = home;
  u.Desktop = home + "\\Desktop";
  u.Documents = home + "\\Documents";
  u.Downloads = home + "\\Downloads";
  u.LocalAppData = home + "\\AppData\\Local";
  u.RoamingAppData = home + "\\AppData\\Roaming";
  return u;
}

// Loads afresh on each call, so a test sees what is on disk and not what it saved earlier. A
// failed load marks the test failed and gives an empty state; a later at() on that then throws.
config::State Stored() {
  auto st = config::LoadState();
  EXPECT_THAT(st, IsOk());
  return st ? *st : config::State{};
}

// The audit entries live in the file's SACL, which Windows opens only to a handle with the
// system-security right; ordinary write access would not do. The file's content stays as it was,
// so the audit is the one thing the pass finds wrong.
void StripAudit(const std::string& path) {
  auto h = p::CreateFileExisting(path, p::kAccessSystemSecurity | p::kReadControl, 7, 0);
  ASSERT_TRUE(h);
  ASSERT_TRUE(winsec::ClearAuditHandle(*h));
}

// A machine with alex as the protected person and the upkeep's neighbours recorded.
class UpkeepTest : public testing::MachineRootFixture {
 protected:
  // The skip returns from this function alone, so a derived SetUp has to ask IsSkipped() before it
  // goes on. The uid 1000 given here is the one Write hands files to.
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
    alex = personOf("alex", AddPerson("alex", 1000).sid.str());
    cfg.User = alex;
  }

  // Chooses and plants the baits, as setup does.
  void Plant(const std::vector<std::string>& ids) {
    // Adds to cfg.Baits without clearing it, so a test that plants twice from one fixture must
    // clear the list itself, as Replant does. The browser is chosen and the settings saved before
    // the planting, so that the settings on disk and those handed to plantBaits agree.
    for (const auto& id : ids) cfg.Baits.push_back({id, ""});
    cfg.User.DecoyBrowser = baits::ChooseHost({ids.begin(), ids.end()});
    ASSERT_TRUE(config::SaveConfig(cfg));
    auto said = install::plantBaits(cfg, {});
    ASSERT_THAT(said, IsOk());
    // A successful planting call doesn't by itself show that each id got its files, so the record
    // is asked for each one and the call's own words are printed when one is absent.
    for (const auto& id : ids) ASSERT_TRUE(Stored().Baits.contains(id)) << id << ": " << *said;
  }
  // The first file on record, audited or not; an id without a record throws.
  std::string FileOf(const std::string& id) { return Stored().Baits.at(id).Files.at(0).Path; }
  // Chrome's fake profile planted, then listed by the browser beside its own: the fake's folder.
  std::string PlantAdoptedFakeProfile(const std::string& userData);
  // Tests that speak of a file being read or held open need one the audit covers, and the first
  // file of a bait with several need not be it. Without one the test is marked failed and the path
  // is empty.
  std::string AuditedFileOf(const std::string& id) {
    const auto st = Stored();
    for (const auto& f : st.Baits.at(id).Files)
      if (f.Audit) return f.Path;
    ADD_FAILURE() << id << " has no audited file";
    return {};
  }

  // Writes a file as the person would have it: inside alex's profile, it and its folders are hers.
  void Write(const std::string& path, const std::string& content) {
    // An assertion that fails in this helper ends the helper and marks the test failed, but the
    // test body goes on.
    ASSERT_TRUE(p::MkdirAll(path.substr(0, path.find_last_of('\\'))));
    ASSERT_TRUE(p::WriteFile(path, content));
    // Files outside the profile, such as a browser's program, keep the owner that created them.
    if (!path.starts_with(alex.Profile + "\\")) return;
    // Hands over each folder below the profile in turn. For
    // C:\Users\alex\Downloads\copy\exodus.exe the search starts after "alex\", so it cuts at
    // Downloads and then at Downloads\copy; the file itself follows after the loop.
    for (auto at = path.find('\\', alex.Profile.size() + 1); at != std::string::npos; at = path.find('\\', at + 1))
      ASSERT_TRUE(veq::testing::HostChown(Host(path.substr(0, at)), 1000));
    ASSERT_TRUE(veq::testing::HostChown(Host(path), 1000));
  }

  // Builds the neighbours around this fixture. The lambdas hold this, so options copied into an
  // Upkeep or a Server are usable just as long as the fixture lives. Hooks not set here leave
  // their health items out, which keeps the expected lists short.
  UpkeepOptions Hooks() {
    UpkeepOptions u;
    u.settings = [this]() -> std::optional<config::Config> {
      // Stands for a service whose settings were not loaded.
      if (!loaded) return std::nullopt;
      // Reads the disk each time, so a pass sees a new folder that a move has just saved; cfg
      // answers when nothing can be loaded.
      auto c = config::LoadConfig();
      return c ? std::optional<config::Config>(*c) : cfg;
    };
    u.secrets = [] { return std::optional<config::Secrets>(config::Secrets{}); };
    u.reload = [this] {
      events.push_back("reload");
      return Status{};
    };
    // An empty list is the request to stop all guards, so the two are recorded under different
    // words. onGuard runs after the event is noted and while the caller is still in the middle of
    // its work.
    u.guard = [this](const std::vector<instant::GuardedFile>& files) {
      events.push_back(files.empty() ? "guards stopped" : "guards armed");
      if (onGuard) onGuard();
    };
    u.guardCounts = [this] { return guards; };
    u.alert = [this](const SystemAlertCall& a) { alerts.push_back(a); };
    u.ownDeleted = [this](const std::string&) { return ownDelete; };
    // onFormer runs before the answer is given, at a point where the pass has repaired the bait
    // but not yet written its record back.
    u.formerCopies = [this](const std::string&) {
      if (onFormer) onFormer();
      return copies;
    };
    // Indexes the stored state anew for each question, so a bait planted or moved a moment ago is
    // already known. Both sides use the path key, not the raw spelling.
    u.isBait = [](std::string_view path) -> std::optional<std::string> {
      auto idx = baits::Index(Stored());
      auto it = idx.find(paths::Key(path));
      if (it == idx.end()) return std::nullopt;
      return it->second;
    };
    // insert().second is true the first time a key comes, so each key is let through once per test
    // and the window is ignored. The set belongs to the fixture and therefore outlives
    // upkeep.reset().
    u.once = [this](const std::string& key, std::chrono::nanoseconds) {
      if (onOnce) onOnce(key);
      return said.insert(key).second;
    };
    u.networkStatus = [this] { return net; };
    // Gives base names only, as a process snapshot does; the full path has to be asked from
    // imagePath. Both read the same map, so they agree about what runs.
    u.snapshot = [this]() -> Result<procinfo::Snap> {
      procinfo::Snap s;
      for (const auto& [pid, image] : running) s[pid] = {pid, 1, procinfo::BaseName(image), 0};
      return s;
    };
    // A pid missing from the map fails, as a process that has ended or can't be opened would.
    u.imagePath = [this](std::uint32_t pid) -> Result<std::string> {
      auto it = running.find(pid);
      if (it == running.end()) return Fail("no such process");
      return it->second;
    };
    // One fixed pid counts as alive, so a frozen process on record with another pid is one that
    // has ended.
    u.alive = [](std::uint32_t pid, std::int64_t) { return pid == 4242; };
    u.folderAccessBlocks = [this] { return blocked; };
    u.now = [this] { return at; };
    u.log = [this](std::string_view line) { logged.emplace_back(line); };
    // Keeps the retries on a held file to milliseconds. The tests about stopping raise the busy
    // wait to seconds.
    u.removeWaits = {5ms, 5ms, 5ms};
    return u;
  }
  Upkeep& up() {
    // Built on first use, so a test that needs other hooks assigns upkeep before it calls this.
    // After upkeep.reset() the next call starts with no retirement request remembered.
    if (!upkeep) upkeep = std::make_unique<Upkeep>(Hooks());
    return *upkeep;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.Kind);
    return out;
  }
  // A missing item marks the test failed and returns an empty one, so the caller's own comparison
  // fails as well without ending the test early.
  config::HealthItem Item(const std::string& name) {
    for (const auto& h : Stored().Health)
      if (h.Name == name) return h;
    ADD_FAILURE() << "no health item " << name;
    return {};
  }
  // The provenance cache is emptied so that an answer found before the signing isn't used again.
  void SignAs(const std::string& path, const std::string& signer) {
    p::SignerEntry e;
    e.Path = path;
    e.Signer = signer;
    ASSERT_TRUE(p::AddSigner(e));
    provenance::ResetCacheForTests();
  }

  config::UserInfo alex;
  config::Config cfg;
  // False makes the settings hook answer with nothing.
  bool loaded = true;
  bool blocked = false;  // Controlled folder access blocks the service
  // The clock stands still, so the times in notes and records can be compared exactly.
  Time at = Time::FromUnix(1'797'275'040);  // 2026-12-14 19:04 UTC
  GuardCounts guards;
  // Three rules and no isolation, which the health list turns into "ready (3 active rules)".
  Result<NetworkStatus> net = NetworkStatus{false, 3};
  bool ownDelete = false;
  std::vector<FormerCopy> copies;
  // Maps a pid to the full path of its image; an empty map is a machine where nothing of interest
  // runs.
  std::map<std::uint32_t, std::string> running;
  // Called from inside the formerCopies, guard and once hooks, to act as another party at that
  // very point of a pass.
  std::function<void()> onFormer, onGuard;
  std::function<void(const std::string&)> onOnce;
  std::set<std::string> said;
  std::vector<SystemAlertCall> alerts;
  // events keeps the guard and reload calls in the order they came; logged keeps the lines.
  std::vector<std::string> events, logged;
  // Declared last so that it is destroyed first, while the fields its hooks refer to still exist.
  std::unique_ptr<Upkeep> upkeep;
};

// Covers the padding (the day has none, the hour has) and the zone shift: 19:04 UTC on Dec 14 plus
// six hours is 01:04 on Dec 15, and 01:03 on Jan 2 minus two hours is 23:03 on Jan 1.
TEST(NoteTime, MonthDayAndClockInTheTimesOwnZone) {
  struct Case {
    std::string name;
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC evening", Time::FromUnix(1'797'275'040), "Dec 14 19:04"},
      {"single-digit day and hour", Time::FromUnix(1'767'315'780), "Jan 2 01:03"},
      {"zone ahead moves the day", Time::FromUnix(1'797'275'040, 0, 6 * 3600), "Dec 15 01:04"},
      {"zone behind", Time::FromUnix(1'767'315'780, 0, -2 * 3600), "Jan 1 23:03"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteTime(c.t), c.want) << c.name;
}

// ---- repairs ----

enum class Damage { Delete, StripAudit, Rewrite };

// One kind of damage and what the pass must make of it. The empty strings mean something: no
// copyAt is a file that can't be found anywhere, and no wantKind is a pass that stays quiet.
struct RepairCase {
  std::string name;
  Damage damage;
  bool startup = false;
  // What the ownDeleted hook answers, which is a claim and not proof: one case sets it with no
  // former copy to back it.
  bool ownDelete = false;
  std::string copyAt;  // where a former copy of the file is now
  std::string wantKind;  // empty: no alert
  std::string wantTitle;
  std::string wantNote;  // followed by the time
  std::string wantSummary;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// Joins the machine fixture with the table of cases, so each case starts from a fresh machine.
class Repairs : public UpkeepTest, public ::testing::WithParamInterface<RepairCase> {};

// The place tells a delete from a move: a copy in the recycle bin fits a person's delete in the
// file manager, while the same file in another folder was moved.
const std::string kRecycled = "C:\\$Recycle.Bin\\S-1-5-21-1\\$R0A1B2C.txt";
const std::string kElsewhere = "C:\\Users\\alex\\Downloads\\old.txt";

// Plants one bait, damages it, runs one pass and compares the record, the file and the alert. The
// record must end up healthy in each of the cases; what differs is the note and whether anyone is
// told.
TEST_P(Repairs, OneBaitDamagedOnePass) {
  const auto& c = GetParam();
  Plant({"documents-passwords"});
  // Copied before the damage, since the pass rewrites the stored record.
  const auto before = Stored().Baits.at("documents-passwords");
  const std::string path = before.Files.at(0).Path;
  const std::string name = before.Name;
  switch (c.damage) {
    case Damage::Delete:
      ASSERT_TRUE(p::RemoveFile(path));
      break;
    case Damage::StripAudit:
      StripAudit(path);
      break;
    case Damage::Rewrite:
      Write(path, "edited by another program");
      break;
  }
  ownDelete = c.ownDelete;
  // The id is the file's former identity and the path is where it lies now; the pass is expected
  // to remember the id for the bait's path.
  if (!c.copyAt.empty()) copies = {{"0000000000000000000000a1", c.copyAt, true}};

  up().healthCheck(c.startup);

  auto st = Stored();
  const auto& b = st.Baits.at("documents-passwords");
  EXPECT_EQ(b.Status, "ok");
  // The time stands between the two halves in the person's own case: "put back Dec 14 19:04 after
  // you deleted it". The other notes end with the time.
  EXPECT_EQ(b.StatusNote, c.wantNote + NoteTime(at) + (c.wantNote == "put back " ? " after you deleted it" : ""));
  EXPECT_EQ(b.LastCheck, at);
  // A repair must keep the planting time. The pass takes a changed CreatedAt as a sign that
  // somebody replanted the bait, so a repair that moved it would look like a new planting.
  EXPECT_EQ(b.CreatedAt, before.CreatedAt);
  // Check compares the record with the disk, so this fails if the pass mended the file but stored
  // what it knew of the old one.
  EXPECT_TRUE(baits::Check(b).empty()) << "the stored record describes the file as it is now";
  EXPECT_EQ(winsec::HasBaitAudit(path), true);
  // Only the record and the audit are mended here. Putting the bait's text back would destroy what
  // another program wrote, and dropping Created keeps a later removal from deleting it.
  if (c.damage == Damage::Rewrite) {
    EXPECT_EQ(*p::ReadFile(path), "edited by another program") << "another program's content is left alone";
    EXPECT_FALSE(b.Files[0].Created) << "and the file is no longer one VEQ may delete";
  }
  if (c.wantKind.empty()) {
    // The streamed text is evaluated only when the check fails, so front() isn't reached on an
    // empty list.
    EXPECT_TRUE(alerts.empty()) << alerts.front().Title;
  } else {
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Kind, c.wantKind);
    EXPECT_EQ(alerts[0].Tier, "warn");
    EXPECT_EQ(alerts[0].Title, c.wantTitle + name);
    EXPECT_THAT(alerts[0].Summary, StartsWith(c.wantSummary));
    ASSERT_GE(alerts[0].Hits.size(), 1u);
    EXPECT_EQ(alerts[0].Hits[0].Path, path);
    // A changed file raises no alert, so within this branch anything but a delete is the stripped
    // audit.
    EXPECT_EQ(alerts[0].Hits[0].Access, c.damage == Damage::Delete ? "missing" : "no-audit");
    // A moved file gives two hits, the bait's own place first and the new place second, and the
    // text names the new place too.
    if (c.copyAt == kElsewhere) {
      ASSERT_EQ(alerts[0].Hits.size(), 2u);
      EXPECT_EQ(alerts[0].Hits[1].Path, kElsewhere);
      EXPECT_THAT(alerts[0].Summary, HasSubstr(kElsewhere));
    }
  }
  // Holds for the recycle bin as well as the other folder: the old file still exists under its
  // former id, and this entry ties it to the bait's path.
  if (!c.copyAt.empty()) {
    EXPECT_EQ(st.FormerFileIDs.at("0000000000000000000000a1"), path);
  }
  EXPECT_EQ(Item("Baits"), (config::HealthItem{"Baits", true, "1 of 1 healthy"}));
}

const std::string kRestored = "VEQ restored it. If you didn't delete or edit it, something else did.";

// The three cases with the person's delete differ in the copy alone. With one in the recycle bin
// the bait is put back silently, with none the claim isn't believed and "bait-missing" is raised,
// and with one in Downloads the alert says that it was moved. The startup case has the same damage
// as the first and differs only in being quiet.
INSTANTIATE_TEST_SUITE_P(
    HealthPass, Repairs,
    ::testing::Values(
        RepairCase{"DeletedIsReplanted", Damage::Delete, false, false, "", "bait-missing", "A bait disappeared: ",
                   "repaired ", kRestored},
        RepairCase{"StrippedAuditIsRestored", Damage::StripAudit, false, false, "", "audit-removed",
                   "A bait lost its tripwire: ", "repaired ", kRestored},
        RepairCase{"ChangedByAnotherProgramIsRepairedQuietly", Damage::Rewrite, false, false, "", "", "", "repaired ",
                   ""},
        RepairCase{"StartupPassRepairsWithoutAlerts", Damage::Delete, true, false, "", "", "", "repaired ", ""},
        RepairCase{"OwnDeleteToTheRecycleBinIsPutBackSilently", Damage::Delete, false, true, kRecycled, "", "",
                   "put back ", ""},
        RepairCase{"OwnDeleteClaimWithoutAFormerCopyStillAlerts", Damage::Delete, false, true, "", "bait-missing",
                   "A bait disappeared: ", "repaired ", kRestored},
        RepairCase{"MovedElsewhereIsToldWithItsNewPlace", Damage::Delete, false, true, kElsewhere, "bait-missing",
                   "A bait was moved: ", "repaired ", "VEQ put a new one in its place. The moved file is now "}),
    [](const auto& info) { return info.param.name; });

TEST_F(UpkeepTest, WhatNoRepairCanMendIsAnErrorWithoutAnAlert) {
  Plant({"documents-passwords", "desktop-passwords"});
  // A missing file that its entry no longer lists.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    // The repair puts back what the catalog entry plants, and that doesn't include this path. The
    // check made after the repair therefore still finds it missing, and the note names it.
    auto& b = st.Baits.at("desktop-passwords");
    b.Files.push_back(b.Files.at(0));
    b.Files.back().Path = alex.Desktop + "\\an older name.txt";
    return {};
  }));
  // A bait whose catalog entry is gone, its file missing too.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    // A copy under an id that the catalog doesn't have, so there is nothing to replant it from.
    auto b = st.Baits.at("documents-passwords");
    b.ID = "retired-kind";
    b.Files.at(0).Path = alex.Documents + "\\gone.txt";
    st.Baits["retired-kind"] = b;
    return {};
  }));
  // The third kind, a plain loss, shows that two hopeless baits don't keep the pass from mending
  // another.
  ASSERT_TRUE(p::RemoveFile(FileOf("documents-passwords")));
  up().healthCheck(false);
  auto st = Stored();
  EXPECT_EQ(st.Baits.at("retired-kind").Status, "error");
  EXPECT_THAT(st.Baits.at("retired-kind").StatusNote, HasSubstr("catalog entry is gone"));
  EXPECT_EQ(st.Baits.at("desktop-passwords").Status, "error");
  EXPECT_EQ(st.Baits.at("desktop-passwords").StatusNote,
            "still wrong after the repair: " + alex.Desktop + "\\an older name.txt missing");
  EXPECT_EQ(st.Baits.at("documents-passwords").Status, "ok") << "the one it could repair is repaired";
  // The two errors show up in their notes and in the count of the health list, not as alerts.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"bait-missing"})) << "one alert, for the repaired one";
  EXPECT_EQ(alerts[0].Hits.at(0).ID, "documents-passwords");
  EXPECT_EQ(Item("Baits"), (config::HealthItem{"Baits", false, "1 of 3 healthy"}));
}

// A bait replaced by a link to a file of root's: the pass reports the bait as an error with the
// reason, follows nothing, changes nothing at either end, and hands the watcher every bait file
// but that one.
TEST_F(UpkeepTest, ABaitReplacedByALinkIsAnErrorAndIsNeverGuarded) {
  // The second bait is left whole so that the list handed to the watcher has something in it; an
  // empty list would not show that just the linked one was left out.
  Plant({"documents-passwords", "desktop-passwords"});
  const std::string path = FileOf("documents-passwords");
  const std::string canary = root() + "/canary";
  { std::ofstream(canary) << "root's own"; }
  // Taken before the pass, so that any write through the link shows as a changed time.
  const auto canaryTime = std::filesystem::last_write_time(canary);
  ASSERT_TRUE(p::RemoveFile(path));
  std::filesystem::create_symlink(canary, Host(path));
  std::vector<baits::GuardFile> rearmed;
  auto hooks = Hooks();
  // Works out the guarded files from the state the pass hands over, which must already carry the
  // error on the linked bait.
  hooks.rearm = [&](const config::State& st) { rearmed = baits::GuardFiles(st); };
  upkeep = std::make_unique<Upkeep>(hooks);
  up().healthCheck(false);
  auto st = Stored();
  EXPECT_EQ(st.Baits.at("documents-passwords").Status, "error");
  EXPECT_EQ(st.Baits.at("documents-passwords").StatusNote,
            path + " isn't the bait VEQ planted: it's reached through a link, so VEQ didn't follow it");
  EXPECT_EQ(st.Baits.at("desktop-passwords").Status, "ok");
  EXPECT_THAT(alerts, ::testing::IsEmpty());
  ASSERT_EQ(rearmed.size(), 1u);
  EXPECT_EQ(rearmed[0].Path, FileOf("desktop-passwords"));
  std::ifstream in(canary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
  EXPECT_EQ(std::filesystem::last_write_time(canary), canaryTime);
  // A chown that followed the link would have given root's file to the person, and an audit repair
  // that followed it would have marked the canary as a bait.
  EXPECT_EQ(veq::testing::HostOwner(canary), 0u);
  EXPECT_EQ(winsec::HasBaitAudit(p::WinPathOf(canary)), false);
  EXPECT_TRUE(std::filesystem::is_symlink(Host(path))) << "the link is left as it is";
}

TEST_F(UpkeepTest, APassRacingAReplantLeavesTheNewRecordAlone) {
  Plant({"documents-passwords"});
  const std::string path = FileOf("documents-passwords");
  ASSERT_TRUE(p::RemoveFile(path));
  // A look-alike marker of a decoy that sorts first makes the pass ask the say-once limiter:
  // the command replants the damaged bait right then.
  const std::string fake = alex.LocalAppData + "\\Programs\\atomic\\Atomic Wallet.exe";
  Write(fake, "MZ not the wallet");
  config::BaitState replanted;
  // Runs when the pass asks the limiter about the look-alike. By then the pass has its own copy of
  // the records, while the damaged bait is still to come.
  onOnce = [&](const std::string&) {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      auto& b = st.Baits.at("documents-passwords");
      // The changed CreatedAt is what shows the pass that its copy describes an older planting.
      // The note is there so that the comparison at the end would notice an overwrite.
      b.CreatedAt = at.Add(-1s);
      b.StatusNote = "replanted by the command";
      replanted = b;
      return {};
    }));
  };
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    // No files on record, so nothing about this decoy itself needs repair; its marker on disk is
    // what draws the pass's attention. The state keeps baits in order of id, and "atomic" comes
    // before "documents-passwords".
    config::BaitState a;
    a.ID = "atomic";
    a.Name = "Atomic Wallet";
    a.Status = "ok";
    a.CreatedAt = at.Add(-48h);
    st.Baits["atomic"] = a;
    return {};
  }));
  up().healthCheck(false);
  // Compares the whole record, so a write-back of even one field, such as LastCheck, would fail.
  EXPECT_EQ(Stored().Baits.at("documents-passwords"), replanted);
  EXPECT_FALSE(p::Exists(path)) << "the pass did not repair what it no longer owned";
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tamper"})) << "only the look-alike marker is told";
  EXPECT_THAT(alerts[0].Summary, StartsWith(fake + " appeared, but it isn't the genuine app"));
  // The one that is counted is the decoy; the replanted bait drops out of both numbers.
  EXPECT_EQ(Item("Baits"), (config::HealthItem{"Baits", true, "1 of 1 healthy"})) << "the replanted one isn't counted";
}

TEST_F(UpkeepTest, AWriteBackNeverUndoesARetirementMadeDuringThePass) {
  Plant({"documents-passwords"});
  ASSERT_TRUE(p::RemoveFile(FileOf("documents-passwords")));
  // With the person's delete not claimed, the copy doesn't decide the outcome here; its use is
  // that the pass asks for it at the wanted moment.
  copies = {{"0000000000000000000000b2", kRecycled, true}};
  // After the repair and before the write-back, the engine retires the bait.
  onFormer = [&] {
    // Changes the status on disk while the pass holds a repaired copy with status "ok". A plain
    // store of that copy would bring the retired bait back.
    ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      st.Baits.at("documents-passwords").Status = "retired";
      st.Baits.at("documents-passwords").StatusNote = "by the engine";
      return {};
    }));
  };
  up().healthCheck(false);
  const auto b = Stored().Baits.at("documents-passwords");
  EXPECT_EQ(b.Status, "retired");
  EXPECT_EQ(b.StatusNote, "by the engine");
}

// ---- the health list ----

TEST_F(UpkeepTest, HealthListTexts) {
  // Each case compares the complete list, so an extra item or a changed order fails as well as a
  // wrong text.
  struct Case {
    std::string name;
    bool instant;
    GuardCounts guards;
    Result<NetworkStatus> net;
    std::vector<config::HealthItem> want;
  };
  const config::HealthItem baitsNone{"Baits", true, "0 of 0 healthy"};
  const config::HealthItem ready{"Network guard", true, "ready (3 active rules)"};
  // Being off is healthy whatever the counts say. When it is on, 0 guarded files is unhealthy,
  // while 0 armed of 4 guarded is still healthy; a problem text makes it unhealthy even with 4
  // guarded and replaces the counts in the line.
  const Case cases[] = {
      {"instant freeze off", false, {}, NetworkStatus{false, 3}, {baitsNone, {"Instant freeze", true, "off"}, ready}},
      {"on with nothing guarded",
       true,
       {0, 0, ""},
       NetworkStatus{false, 3},
       {baitsNone, {"Instant freeze", false, "on, guarding 0 of 0 bait files"}, ready}},
      {"on with guards none armed",
       true,
       {0, 4, ""},
       NetworkStatus{false, 3},
       {baitsNone, {"Instant freeze", true, "on, guarding 0 of 4 bait files"}, ready}},
      {"on, but the watcher can't guard",
       true,
       {0, 4, "make the oplocks' notification group: Too many open files"},
       NetworkStatus{false, 3},
       {baitsNone,
        {"Instant freeze", false, "on, but guarding nothing: make the oplocks' notification group: Too many open files"},
        ready}},
      {"isolated PC",
       false,
       {},
       NetworkStatus{true, 9},
       {baitsNone,
        {"Instant freeze", true, "off"},
        {"Network guard", true, "PC is ISOLATED (when it's safe, reconnect it `veq release`)"}}},
      {"network guard failing",
       false,
       {},
       Fail("filtering engine: access denied"),
       {baitsNone, {"Instant freeze", true, "off"}, {"Network guard", false, "filtering engine: access denied"}}},
  };
  // One Upkeep serves all the cases, because the hooks read guards and net anew on each pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.InstantFreeze = c.instant;
    ASSERT_TRUE(config::SaveConfig(cfg));
    guards = c.guards;
    net = c.net;
    up().healthCheck(false);
    auto st = Stored();
    EXPECT_EQ(st.Health, c.want);
    // The heartbeat is written by the same pass, whether or not an item in the list is unhealthy.
    EXPECT_EQ(st.Heartbeat, at);
  }
}

TEST_F(UpkeepTest, WaitingBaitsLineAndNoSettingsMeansNoPass) {
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Waiting["seed-phrase"] = {"wallet recovery phrase (Documents)", alex.SID, at, at, "Windows refused"};
    return {};
  }));
  // Without settings the pass must leave no trace. Even the heartbeat stays zero, so the state
  // doesn't claim that a pass was made.
  loaded = false;
  up().healthCheck(false);
  EXPECT_TRUE(Stored().Health.empty());
  EXPECT_TRUE(Stored().Heartbeat.IsZero());

  loaded = true;
  blocked = true;  // so it keeps waiting
  cfg.Baits = {{"seed-phrase", ""}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  up().healthCheck(false);
  auto st = Stored();
  auto w = waitingHealth(st, alex);
  auto item = Item("Baits waiting");
  // Takes the reason from waitingHealth instead of spelling it out, so this checks how the line is
  // put together and leaves the wording to that function.
  EXPECT_EQ(item.Detail, "1 not planted yet (wallet recovery phrase (Documents)): " + w.text);
  EXPECT_EQ(item.OK, w.ok);
  std::vector<std::string> order;
  for (const auto& h : st.Health) order.push_back(h.Name);
  // The waiting line comes right after the baits and ahead of the guards; without waiting baits it
  // is absent, as the other list tests show.
  EXPECT_EQ(order, (std::vector<std::string>{"Baits", "Baits waiting", "Instant freeze", "Network guard"}));
}

TEST_F(UpkeepTest, WaitingBaitsArePlantedUnlessControlledFolderAccessBlocksTheService) {
  struct Case {
    std::string name;
    bool blocked;
    bool planted;
  };
  // The blocked case has to come first: it leaves the state as it was, whereas the allowed one
  // plants the bait for good.
  const Case cases[] = {{"blocked", true, false}, {"allowed", false, true}};
  cfg.Baits = {{"seed-phrase", ""}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      st.Waiting["seed-phrase"] = {"wallet recovery phrase (Documents)", alex.SID, at, at, "Windows refused"};
      return {};
    }));
    blocked = c.blocked;
    events.clear();
    // The answer is true just when something was planted, and the reload must go with it, since
    // the guards don't know the new files before that.
    EXPECT_EQ(up().PlantWaiting(), c.planted);
    auto st = Stored();
    EXPECT_EQ(st.Waiting.contains("seed-phrase"), !c.planted);
    EXPECT_EQ(st.Baits.contains("seed-phrase"), c.planted);
    EXPECT_EQ(events, c.planted ? std::vector<std::string>{"reload"} : std::vector<std::string>{});
  }
  EXPECT_THAT(logged, ::testing::Contains("planted the baits Windows didn't let setup make: wallet recovery phrase "
                                          "(Documents)"));
}

TEST_F(UpkeepTest, AWaitingBaitOncePlantedAndSavedIsNeverTakenAwayByTheNextPlanting) {
  cfg.Baits = {{"seed-phrase", ""}, {"documents-passwords", ""}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  // Puts a bait on the waiting list as a refused setup would have left it.
  auto waits = [&](const std::string& id, const std::string& name) {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      st.Waiting[id] = {name, alex.SID, at, at, "Windows refused"};
      return {};
    }));
  };
  waits("seed-phrase", "wallet recovery phrase (Documents)");
  ASSERT_TRUE(up().PlantWaiting());
  const std::string planted = Stored().Baits.at("seed-phrase").Files.at(0).Path;
  // The person made the file their own and the record let go of it, leaving the file.
  Write(planted, "the person's own words");
  // Only the record goes. From here on nothing in the state says that the file was once a bait.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Baits.erase("seed-phrase");
    return {};
  }));

  waits("documents-passwords", "passwords (Documents)");
  // The same Upkeep plants a second time. If it still counted the first planting's files as its
  // own to take back, it would remove the person's file now.
  ASSERT_TRUE(up().PlantWaiting());
  ASSERT_TRUE(Stored().Baits.contains("documents-passwords"));
  auto kept = p::ReadFile(planted);
  ASSERT_TRUE(kept) << "the next planting took away a file of an earlier one that had saved";
  EXPECT_EQ(*kept, "the person's own words");
}

TEST_F(UpkeepTest, WriteBackDropsFrozenProcessesThatEndedAndFillsThePersona) {
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    // The alive hook knows 4242 alone, so 4243 stands for a process that ended while frozen;
    // keeping it would leave an entry that nobody can release any more.
    st.Frozen = {{4242, 7, "a.exe", "a1", at}, {4243, 7, "b.exe", "b1", at}};
    // Emptied so that the "first" entry found afterwards must have come from the pass.
    st.Persona.clear();
    return {};
  }));
  up().healthCheck(false);
  auto st = Stored();
  ASSERT_EQ(st.Frozen.size(), 1u);
  EXPECT_EQ(st.Frozen[0].PID, 4242u);
  EXPECT_TRUE(st.Persona.contains("first"));
}

// ---- fake-profile moves ----

const std::string kChromeExe = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

// Writes the part of the browser's Local State file that lists its profiles. With 1 and
// {"Default"} the text is
// {"profile":{"info_cache":{"Default":{"name":"x"}},"profiles_created":1}}. Doubled braces are
// fmt's way to write one, and names go in unescaped, so they must not hold quotes or backslashes.
std::string LocalStateText(std::int64_t created, const std::vector<std::string>& known) {
  std::string cache;
  for (const auto& k : known) cache += fmt::format("{}\"{}\":{{\"name\":\"x\"}}", cache.empty() ? "" : ",", k);
  return fmt::format(R"({{"profile":{{"info_cache":{{{}}},"profiles_created":{}}}}})", cache, created);
}

// The list is written twice. At planting it names the person's own profile alone, so the fake gets
// a folder the browser doesn't know; afterwards that folder is added, which is what adoption looks
// like on disk.
std::string UpkeepTest::PlantAdoptedFakeProfile(const std::string& userData) {
  Write(kChromeExe, "MZ chrome");
  Write(userData + "\\Local State", LocalStateText(1, {"Default"}));
  Plant({"chrome-profile"});
  // Taken from the saved settings, because the folder is derived from the user as stored there.
  const std::string folder = baits::ProfileFolder("chrome-profile", config::LoadConfig()->User);
  Write(userData + "\\Local State", LocalStateText(1, {"Default", folder}));
  return folder;
}

TEST_F(UpkeepTest, ABrowserTakingTheFakeProfilesFolderGetsItAndTheFakeMoves) {
  struct Case {
    std::string name;
    bool adopt;  // else the browser writes its own files into the folder
    std::string wantReason;
  };
  // Two different signs on disk, a listing in Local State or the browser's own files in the
  // folder, lead to the same reason.
  const Case cases[] = {
      {"adopted", true, std::string(kMoveAdopted)},
      {"taken over", false, std::string(kMoveAdopted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine, so the files, the state, the settings and the Upkeep with its
    // memory are all cleared before each one.
    ASSERT_TRUE(p::RemoveAll("C:\\Users\\alex\\AppData"));
    ASSERT_TRUE(p::RemoveAll(paths::StateFile()));
    cfg = {};
    cfg.User = alex;
    events.clear();
    upkeep.reset();
    const std::string userData = alex.LocalAppData + "\\Google\\Chrome\\User Data";
    Write(kChromeExe, "MZ chrome");
    Write(userData + "\\Local State", LocalStateText(1, {"Default"}));
    Write(userData + "\\Default\\Bookmarks", "the person's bookmarks");
    Plant({"chrome-profile"});
    const auto before = Stored().Baits.at("chrome-profile");
    const std::string oldFolder = baits::ProfileFolder("chrome-profile", config::LoadConfig()->User);
    const std::string oldDir = userData + "\\" + oldFolder;
    ASSERT_THAT(before.Files.at(0).Path, StartsWith(oldDir + "\\"));

    if (c.adopt) {
      Write(userData + "\\Local State", LocalStateText(1, {"Default", oldFolder}));
    } else {
      // Neither file is on the bait's record, so the move must leave both where they are while it
      // takes the fake ones from the same folder.
      Write(oldDir + "\\History", "the browser's");
      Write(oldDir + "\\Secure Preferences", "the browser's");
    }
    // Checked before the move, so that a failure tells a wrong choice apart from a move that went
    // wrong.
    ASSERT_EQ(profilesToMove(*config::LoadConfig(), Stored()), (MoveList{{"chrome-profile", c.wantReason}}));
    const auto now = Stored();
    EXPECT_TRUE(up().tookProfile(AuditedFileOf("chrome-profile"), &now));
    bool fakeStillThereWhenGuardsStopped = false;
    // Looks at the disk at the moment the guards are told to stop; the fake must still be there,
    // which proves the order of the two steps.
    onGuard = [&] { fakeStillThereWhenGuardsStopped = p::Exists(before.Files.at(0).Path); };

    EXPECT_TRUE(up().moveCrowdedProfiles(cfg));
    // The callback refers to variables of this round of the loop, so it must not be left set when
    // they go.
    onGuard = nullptr;

    auto saved = config::LoadConfig();
    ASSERT_TRUE(saved);
    // The new folder is kept in the saved settings, so that later plantings and checks find the
    // same one.
    const std::string newFolder = saved->User.Embedded.at("chrome-profile");
    EXPECT_NE(newFolder, oldFolder);
    auto after = Stored().Baits.at("chrome-profile");
    // Asks only that the time didn't go backwards; an equal one passes.
    EXPECT_GT(after.CreatedAt.Compare(before.CreatedAt), -1);
    for (const auto& f : after.Files) {
      EXPECT_THAT(f.Path, StartsWith(userData + "\\" + newFolder + "\\"));
      EXPECT_TRUE(p::Exists(f.Path)) << f.Path;
    }
    for (const auto& f : before.Files) EXPECT_FALSE(p::Exists(f.Path)) << "the fake left the browser's folder: " << f.Path;
    EXPECT_EQ(*p::ReadFile(userData + "\\Default\\Bookmarks"), "the person's bookmarks");
    if (!c.adopt) {
      for (const char* own : {"\\History", "\\Secure Preferences"})
        EXPECT_EQ(*p::ReadFile(oldDir + own), "the browser's") << "the browser's own files stay: " << own;
    }
    EXPECT_TRUE(fakeStillThereWhenGuardsStopped) << "guards stopped before anything was taken away";
    // One stop before the removal and one reload after it. Arming the guards anew is left to the
    // reload, so no "guards armed" appears.
    EXPECT_EQ(events, (std::vector<std::string>{"guards stopped", "reload"}));
    EXPECT_THAT(logged.back(), HasSubstr(oldFolder + " (" + c.wantReason + "): moved the fake "));
    EXPECT_THAT(logged.back(), HasSubstr(" to " + newFolder));
  }
}

TEST_F(UpkeepTest, FakeFilesAMoveCouldNotTakeAwayStayOnRecordUntilTheyGo) {
  const std::string userData = alex.LocalAppData + "\\Google\\Chrome\\User Data";
  const std::string folder = PlantAdoptedFakeProfile(userData);
  // The browser holds one fake file open without letting it be deleted.
  const std::string stuck = AuditedFileOf("chrome-profile");
  // The handle shares reading but not deleting, so on Windows each attempt to delete the file
  // fails with a sharing violation until the handle is closed.
  auto held = p::CreateFileExisting(stuck, p::kFileReadData, p::kFileShareRead, 0);
  ASSERT_TRUE(held);

  // The move counts as done although a file stayed behind, because the new planting is in place.
  EXPECT_TRUE(up().moveCrowdedProfiles(cfg));
  EXPECT_TRUE(p::Exists(stuck));
  EXPECT_THAT(logged, ::testing::Contains(HasSubstr("(it stays for now)")));
  auto idx = baits::Index(Stored());
  EXPECT_EQ(idx.count(paths::Key(stuck)), 1u) << "the leftover is still a bait on record, never untracked";

  // Once it can go, the next move pass takes it away and keeps the new planting.
  held->Close();
  events.clear();
  // False means that no profile was moved. The leftover is taken away all the same, and that needs
  // the guards stopped and a reload just as a move does.
  EXPECT_FALSE(up().moveCrowdedProfiles(cfg)) << "nothing more to move";
  EXPECT_FALSE(p::Exists(stuck));
  const auto after = Stored().Baits.at("chrome-profile");
  const std::string fresh = config::LoadConfig()->User.Embedded.at("chrome-profile");
  ASSERT_FALSE(after.Files.empty());
  // The leftover was on record next to the new planting, so this shows that clearing the one
  // didn't touch the other.
  for (const auto& f : after.Files) EXPECT_THAT(f.Path, StartsWith(userData + "\\" + fresh + "\\"));
  EXPECT_EQ(events, (std::vector<std::string>{"guards stopped", "reload"}));
}

// A move retrying a fake file the browser holds open ends within a second of the service's stop;
// the file stays on record as any that could not go.
TEST_F(UpkeepTest, AMoveRetryingABusyFakeFileEndsAtTheStop) {
  const std::string userData = alex.LocalAppData + "\\Google\\Chrome\\User Data";
  (void)PlantAdoptedFakeProfile(userData);
  const std::string stuck = AuditedFileOf("chrome-profile");
  auto held = p::CreateFileExisting(stuck, p::kFileReadData, p::kFileShareRead, 0);
  ASSERT_TRUE(held);
  UpkeepOptions u = Hooks();
  // Four seconds is well beyond the 300 ms and the one second waited for below, so an end within
  // that second comes from the stop and not from the retries running out.
  u.removeWaits.busy = 4s;
  // Set on the thread of the move and read on this one, hence atomic; the shared pointer keeps it
  // alive for the log hook.
  auto gaveUp = std::make_shared<std::atomic<bool>>(false);
  // Replaces the fixture's log hook, whose vector has no lock and would be written from the other
  // thread.
  u.log = [gaveUp](std::string_view line) {
    if (line.find("(it stays for now)") != std::string_view::npos) *gaveUp = true;
  };
  // Set before the second thread starts, so up() finds it there and doesn't build one on two
  // threads at once.
  upkeep = std::make_unique<Upkeep>(u);

  auto moved = std::async(std::launch::async, [&] { return up().moveCrowdedProfiles(cfg); });
  // A timeout is the wanted result: the move is still inside its retries when the stop comes.
  ASSERT_EQ(moved.wait_for(300ms), std::future_status::timeout) << "the removal retries the busy file";
  up().Stop();
  EXPECT_TRUE(WaitFor([&] { return gaveUp->load(); }, 1s)) << "still retrying a second after the stop";
  // The stop cuts the waits short, not the move: the new planting is saved and the file that
  // stayed goes on record.
  EXPECT_TRUE(moved.get());
  EXPECT_TRUE(p::Exists(stuck));
  EXPECT_EQ(baits::Index(Stored()).count(paths::Key(stuck)), 1u) << "what stayed is on record";
}

// A waiting bait that Windows refuses part-way leaves a file the planting pass cannot take away:
// the pass retries it inside the state update until the service's stop, and then ends within a
// second, the file on record.
TEST_F(UpkeepTest, APlantingRetryingAFileItCannotTakeAwayEndsAtTheStop) {
  const std::string stable = alex.RoamingAppData + "\\Opera Software\\Opera Stable";
  ASSERT_TRUE(p::MkdirAll(stable));
  // Hands AppData, Roaming, Opera Software and Opera Stable to the person one by one. The last
  // round has no separator left, so substr with npos gives the whole path and the loop ends after
  // it.
  for (auto cut = stable.find('\\', alex.Profile.size() + 1);; cut = stable.find('\\', cut + 1)) {
    ASSERT_TRUE(veq::testing::HostChown(Host(stable.substr(0, cut)), 1000));
    if (cut == std::string::npos) break;
  }
  // Windows lets the first file be made and refuses the next, in a protected folder.
  const std::string cfa =
      "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";
  ASSERT_TRUE(p::RegSetValue(cfa, p::RegValue::Dword("EnableControlledFolderAccess", 1)));
  // Protects the Default folder alone. Local State lies one level above it and can be made; the
  // files below Default are refused, and the planting has to take back what it made.
  ASSERT_TRUE(p::RegSetValue(cfa + "\\ProtectedFolders", p::RegValue::Dword(stable + "\\Default", 0)));
  cfg.Baits = {{"opera", ""}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    st.Waiting["opera"] = {"Opera browser profile", alex.SID, at, at, "Windows refused"};
    return {};
  }));
  // An append-only folder lets entries be made but not removed, so the half-made planting can't be
  // cleaned up. The flag lasts as long as this object, which must outlive the pass.
  veq::testing::KeptFolder kept(Host(stable));
  if (!kept.ok()) GTEST_SKIP() << "needs root and a file system with the append-only flag";
  UpkeepOptions u = Hooks();
  u.removeWaits.busy = 4s;
  upkeep = std::make_unique<Upkeep>(u);

  // The blocked field is still false, so the pass does try to plant and meets the refusal at the
  // file itself.
  auto pass = std::async(std::launch::async, [&] { return up().PlantWaiting(); });
  ASSERT_EQ(pass.wait_for(300ms), std::future_status::timeout) << "the pass retries the file it can't take away";
  up().Stop();
  EXPECT_EQ(pass.wait_for(1s), std::future_status::ready) << "still retrying a second after the stop";
  // Nothing was planted, so the answer is false, yet the file left behind must be on record or no
  // later pass would know to take it away.
  EXPECT_FALSE(pass.get());
  const std::string left = stable + "\\Local State";
  EXPECT_TRUE(p::Exists(left));
  EXPECT_EQ(baits::Index(Stored()).count(paths::Key(left)), 1u) << "what stayed is on record";
}

TEST_F(UpkeepTest, FakeProfilesThatStayPut) {
  const std::string userData = alex.LocalAppData + "\\Google\\Chrome\\User Data";
  const std::string folder = PlantAdoptedFakeProfile(userData);
  struct Case {
    std::string name;
    std::function<void(config::BaitState&)> change;
  };
  // The control case shows that the profile would be moved as it stands, so a zero in the other
  // two comes from the one field they change.
  const Case cases[] = {
      {"control: the protected person's, planted", [](config::BaitState&) {}},
      {"retired", [](config::BaitState& b) { b.Status = "retired"; }},
      {"another account's", [](config::BaitState& b) { b.Owner = "S-1-5-21-9-9-9-1001"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy that is changed but never saved; the next case starts from the stored record again.
    auto st = Stored();
    c.change(st.Baits.at("chrome-profile"));
    EXPECT_EQ(profilesToMove(*config::LoadConfig(), st).size(), c.name.starts_with("control") ? 1u : 0u);
  }
  EXPECT_FALSE(up().MoveProfiles({})) << "an empty list moves nothing";
  // Neither the guards nor the settings may be touched when there is nothing to move.
  EXPECT_TRUE(events.empty());
}

// ---- decoy retirement ----

class Retirement : public UpkeepTest {
 protected:
  // A skip in the base SetUp returns here, so without this check the planting would run on a
  // machine that wasn't set up.
  void SetUp() override {
    UpkeepTest::SetUp();
    if (IsSkipped()) return;
    exe = alex.LocalAppData + "\\exodus\\Exodus.exe";
    Replant();
  }
  // A fresh decoy, planted before its app arrives.
  void Replant() {
    // Takes away the app, the decoy's files and the state, in that order of need: a program left
    // from the case before would already count as the real app, and a state left over would still
    // hold a retired bait.
    ASSERT_TRUE(p::RemoveAll(exe));
    ASSERT_TRUE(p::RemoveAll(alex.RoamingAppData + "\\Exodus"));
    ASSERT_TRUE(p::RemoveAll(paths::StateFile()));
    provenance::ResetCacheForTests();
    // Plant adds to the list, so a second round would otherwise ask for the decoy twice.
    cfg.Baits.clear();
    Plant({"exodus"});
    ASSERT_EQ(Stored().Baits.at("exodus").Status, "ok");
  }
  // The genuine app: its program where it installs, signed by its maker.
  void InstallGenuine() {
    // Place and signature are both needed; each of the look-alikes lacks at least one of them.
    Write(exe, "MZ exodus");
    SignAs(exe, "Exodus Movement Inc");
  }
  // Same program name: elsewhere and unsigned, elsewhere with the maker's signature, and where
  // the app installs without it.
  void PlantLookAlikes() {
    Write(lookAlike, "MZ look-alike");
    Write(signedCopy, "MZ signed copy");
    SignAs(signedCopy, "Exodus Movement Inc");
    Write(unsignedInside, "MZ unsigned");
  }
  // Spelled with a capital, unlike the look-alikes. Image names are compared in lower case, so the
  // name alone doesn't tell them apart.
  std::string exe;
  const std::string lookAlike = "C:\\Users\\alex\\Downloads\\exodus.exe";
  const std::string signedCopy = "C:\\Users\\alex\\Downloads\\copy\\exodus.exe";
  const std::string unsignedInside = "C:\\Users\\alex\\AppData\\Local\\exodus\\app-1.0\\exodus.exe";
};

TEST_F(Retirement, HealthPassRetiresADecoyWhoseGenuineAppArrived) {
  struct Case {
    std::string name;
    std::map<std::uint32_t, std::string> running;
    bool wantRetired;
  };
  // In the second case all three programs share the app's name, so a test by name alone would wait
  // for them to close and the decoy would never go. In the third the one running is the genuine
  // program, and the decoy has to stay.
  const Case cases[] = {
      {"app installed, not running", {}, true},
      {"look-alikes of the same name run",
       {{901, "C:\\Users\\alex\\Downloads\\exodus.exe"},
        {903, "C:\\Users\\alex\\Downloads\\copy\\exodus.exe"},
        {904, "C:\\Users\\alex\\AppData\\Local\\exodus\\app-1.0\\exodus.exe"}},
       true},
      {"the genuine app runs", {{902, "C:\\Users\\alex\\AppData\\Local\\exodus\\Exodus.exe"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replant();
    // Kept because the check that the files are gone needs their paths from before the pass.
    const auto before = Stored();
    InstallGenuine();
    PlantLookAlikes();
    running = c.running;
    alerts.clear();
    events.clear();
    up().healthCheck(false);
    const auto b = Stored().Baits.at("exodus");
    if (c.wantRetired) {
      EXPECT_EQ(b.Status, "retired");
      EXPECT_EQ(b.StatusNote, "real app installed");
      ASSERT_EQ(kinds(), (std::vector<std::string>{"decoy-retired"}));
      EXPECT_EQ(alerts[0].Title, "Retired decoy: " + b.Name);
      EXPECT_THAT(alerts[0].Summary, StartsWith("The real app is now installed (" + exe + ")"));
      for (const auto& f : before.Baits.at("exodus").Files) EXPECT_FALSE(p::Exists(f.Path)) << f.Path;
      // The guards are stopped before the files go, and the reload comes after the state is saved.
      EXPECT_EQ(events, (std::vector<std::string>{"guards stopped", "reload"}));
    } else {
      EXPECT_EQ(b.Status, "ok");
      EXPECT_TRUE(alerts.empty());
      // A decoy waiting for its app to close still counts as a healthy bait.
      EXPECT_EQ(Item("Baits"), (config::HealthItem{"Baits", true, "1 of 1 healthy"}));
    }
  }
}

TEST_F(Retirement, ARetirementTheWriteBackDidNotKeepIsNotTold) {
  Replant();
  InstallGenuine();
  // The command replants the decoy while the pass stops the guards before its write-back.
  onGuard = [&] {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      st.Baits.at("exodus").CreatedAt = st.Baits.at("exodus").CreatedAt.Add(1s);
      return {};
    }));
  };
  alerts.clear();
  up().healthCheck(false);
  EXPECT_NE(Stored().Baits.at("exodus").Status, "retired");
  // Shows that the alert follows what the write-back kept, not what the pass had planned.
  EXPECT_TRUE(alerts.empty()) << "a retirement that did not happen was told: " << alerts.at(0).Title;
}

TEST_F(Retirement, ARequestWhileTheAppRunsWaitsAndItsReaderIsRecognised) {
  InstallGenuine();
  PlantLookAlikes();
  running = {{902, exe}, {903, lookAlike}, {904, signedCopy}, {905, unsignedInside}};
  const std::string bait = AuditedFileOf("exodus");
  // The engine may ask again at each read; the second request must neither add an entry nor log
  // again, which the count below checks.
  up().RetireDecoy("exodus", "Exodus read its own data");
  up().RetireDecoy("exodus", "Exodus read its own data");
  EXPECT_EQ(up().RetireLater(), (std::map<std::string, std::string>{{"exodus", "Exodus read its own data"}}));
  EXPECT_EQ(std::ranges::count_if(logged, [](const std::string& l) { return l.find("retiring it once") != l.npos; }), 1);
  EXPECT_EQ(Stored().Baits.at("exodus").Status, "ok");

  struct Case {
    std::string name;
    std::vector<std::uint32_t> pids;
    bool want;
  };
  // Each holder must pass both the place and the signature test, so one stranger beside the app
  // spoils the answer. Pid 999 isn't in the map, so its image can't be read, and that counts as a
  // stranger. An empty list is false too, although "every holder is the app" would hold for it.
  const Case cases[] = {
      {"the app itself", {902}, true},
      {"a look-alike of the same name", {903}, false},
      {"the maker's program copied elsewhere", {904}, false},
      {"an unsigned program where the app installs", {905}, false},
      {"the app and a look-alike", {902, 903}, false},
      {"an image that can't be read", {902, 999}, false},
      {"no holder named", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(up().retiringFor(bait, c.pids), c.want) << c.name;

  // Once the app has closed the next pass retires it.
  running.clear();
  up().healthCheck(false);
  EXPECT_EQ(Stored().Baits.at("exodus").Status, "retired");
  EXPECT_TRUE(up().RetireLater().empty());
}

TEST_F(Retirement, TheOnePerDayRule) {
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    config::BaitState old;
    old.ID = "telegram";
    old.Name = "Telegram Desktop session";
    old.Status = "retired";
    // Ten hours before the fixture's clock, so this retirement still uses up the day's one.
    old.RetiredAt = at.Add(-10h);
    st.Baits["telegram"] = old;
    return {};
  }));
  up().RetireDecoy("exodus", "why");
  // The refusal repeats but the alert doesn't, because the limiter lets the same key through once.
  up().RetireDecoy("exodus", "why");
  EXPECT_EQ(Stored().Baits.at("exodus").Status, "ok");
  ASSERT_EQ(kinds(), (std::vector<std::string>{"tamper"})) << "told once while the refusal repeats";
  EXPECT_EQ(alerts[0].Title, "Kept a decoy that something tried to get retired: " + Stored().Baits.at("exodus").Name);
  EXPECT_EQ(alerts[0].Tier, "critical");

  // A day later the request goes through.
  at = at.Add(15h);
  // The new Upkeep carries nothing over from the refused requests, so what lets this one through
  // is the stored retirement time.
  upkeep.reset();
  alerts.clear();
  up().RetireDecoy("exodus", "why");
  EXPECT_EQ(Stored().Baits.at("exodus").Status, "retired");
  EXPECT_EQ(Stored().Baits.at("exodus").StatusNote, "why");
  EXPECT_EQ(events, (std::vector<std::string>{"guards stopped", "reload"}));
}

TEST_F(Retirement, TheEnginesRequestToTheServiceRetiresTheDecoy) {
  ASSERT_TRUE(config::SaveConfig(cfg));
  Options so;
  // An empty snapshot means that the app isn't running, so the request is carried out at once. The
  // hooks left unset are filled by the service record.
  so.Upkeep.snapshot = [] { return Result<procinfo::Snap>(procinfo::Snap{}); };
  Server srv(false, so);
  ASSERT_TRUE(srv.reload());
  engine::Defences& host = srv.roles().host.defences;
  // Goes in through the interface the engine itself uses, which checks the wiring from there to
  // the upkeep.
  host.RetireDecoy("exodus", "Exodus read its own data");
  const auto b = Stored().Baits.at("exodus");
  EXPECT_EQ(b.Status, "retired");
  EXPECT_EQ(b.StatusNote, "Exodus read its own data");
}

// ---- the upkeep inside the service record ----
// The record's own watcher, router and hand-off, and the hooks of the upkeep's that the record
// fills itself left unset.

std::string ServiceLog() {
  // Used mostly to explain a failure, so a log that doesn't exist yet is just an empty text.
  auto t = p::ReadFile(paths::LogFile());
  return t ? *t : "";
}

// Reads the alert store, because the service's own alert hook reports through the engine and the
// fixture's alerts vector stays empty.
std::vector<std::string> StoredAlertTitles() {
  std::vector<std::string> out;
  auto list = alerts::List(50);
  EXPECT_THAT(list, IsOk());
  if (list)
    for (const auto& a : *list) out.push_back(a.Title);
  return out;
}

TEST_F(UpkeepTest, TheServicesPassHearsFromItsWatcherAndRouter) {
  // Set before Plant, which saves the settings that the service then loads.
  cfg.InstantFreeze = true;
  Plant({"documents-passwords"});
  const std::string path = AuditedFileOf("documents-passwords");
  const std::string name = Stored().Baits.at("documents-passwords").Name;
  Server srv(false, Options{});
  ASSERT_TRUE(srv.reload());  // guards the bait and learns its file's ID
  // Moved away within the drive: the same file under another name.
  ASSERT_TRUE(p::MkdirAll(alex.Downloads));
  // A rename within one drive keeps the file's ID, so the router can tell that the file in
  // Downloads is the one it learned at the reload.
  ASSERT_TRUE(p::Rename(path, kElsewhere));

  srv.roles().upkeep.healthCheck(false);

  EXPECT_EQ(Item("File auditing"), (config::HealthItem{"File auditing", true, "on"}));
  auto instant = Item("Instant freeze");
  EXPECT_TRUE(instant.OK) << instant.Detail;
  // Only the guarded count is fixed; how many are armed at this moment may vary.
  EXPECT_THAT(instant.Detail, ::testing::EndsWith(" of 1 bait files"));
  EXPECT_THAT(StoredAlertTitles(), ::testing::Contains("A bait was moved: " + name)) << ServiceLog();
}

TEST_F(UpkeepTest, TheServicesHandOffMovesAFakeProfileTheBrowserHoldsOpen) {
  const std::string userData = alex.LocalAppData + "\\Google\\Chrome\\User Data";
  const std::string folder = PlantAdoptedFakeProfile(userData);
  const std::string held = AuditedFileOf("chrome-profile");
  // The move's guard and reload are recorded: the move runs as a task of the hand-off.
  const UpkeepOptions hooks = Hooks();
  Options so;
  // The guard and reload hooks are the fixture's, while the rest are filled by the record. The
  // reload called on srv below is its own method and leaves no event.
  so.Upkeep.guard = hooks.guard;
  so.Upkeep.reload = hooks.reload;
  {
    Server srv(false, so);
    ASSERT_TRUE(srv.reload());
    // Reports the fake file as held open. The hand-off has to recognise an adopted profile and
    // start the move instead of raising an alert.
    srv.roles().handoff.onBlocked(held, {8});
  }  // the move has ended with the hand-off
  EXPECT_THAT(ServiceLog(), HasSubstr("held open by the browser that made its folder a profile"));
  // Read after the block has ended, since the move runs on its own and could still be adding
  // events before that.
  EXPECT_EQ(events, (std::vector<std::string>{"guards stopped", "reload"}));
  EXPECT_NE(baits::ProfileFolder("chrome-profile", config::LoadConfig()->User), folder) << ServiceLog();
  EXPECT_FALSE(p::Exists(held));
  EXPECT_THAT(StoredAlertTitles(), ::testing::Not(::testing::Contains(StartsWith("A bait is being held open"))));
}

TEST_F(Retirement, TheServicesHandOffLetsTheRealAppHoldADecoyThatWaitsToRetire) {
  InstallGenuine();
  running = {{902, exe}};
  const UpkeepOptions hooks = Hooks();
  Options so;
  // These two make the genuine program appear to run under pid 902; the signature and the place
  // come from the files on the test machine.
  so.Upkeep.snapshot = hooks.snapshot;
  so.Upkeep.imagePath = hooks.imagePath;
  Server srv(false, so);
  ASSERT_TRUE(srv.reload());
  engine::Defences& host = srv.roles().host.defences;
  host.RetireDecoy("exodus", "Exodus read its own data");  // it runs: the decoy waits
  ASSERT_FALSE(srv.roles().upkeep.RetireLater().empty());

  // The holder is the pid that the waiting request is about, so the hand-off logs the reason and
  // raises no alert.
  srv.roles().handoff.onBlocked(AuditedFileOf("exodus"), {902});

  EXPECT_THAT(ServiceLog(), HasSubstr("is held open by its real app; the decoy goes once the app has closed"));
  EXPECT_THAT(StoredAlertTitles(), ::testing::Not(::testing::Contains(StartsWith("A bait is being held open"))));
}

}  // namespace
}  // namespace veq::service
