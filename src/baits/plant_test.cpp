#include "baits/plant.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/guarded.h"
#include "baits/journal.h"
#include "baits/testing/person_fixture.h"
#include "baits/testing/sqlite_reader.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/testing/folder_opens.h"
#include "platform/testing/host_files.h"
#include "winsec/winsec.h"

namespace veq::baits {
namespace {

namespace p = platform;
using namespace std::chrono_literals;

const RemoveWaits kQuick{1ms, 1ms, 1ms};

class PlantTest : public testing::PersonFixture {
 protected:
  void SetUp() override {
    PersonFixture::SetUp();
    if (!veq::testing::RunningAsRoot()) GTEST_SKIP() << "planting as the person needs root (chown)";
  }
  static Spec Entry(std::string_view id) {
    auto [s, ok] = ByID(id);
    EXPECT_TRUE(ok) << id;
    return s;
  }
  config::BaitState Plant(std::string_view id) {
    auto made = Create(Entry(id), alex, NewGen());
    EXPECT_FALSE(made.Err) << id << ": " << made.Err->message();
    return made.Bait;
  }
  static Time Created(const std::string& path) {
    auto h = p::OpenForAttributes(path);
    EXPECT_TRUE(h) << path;
    return FromFiletime(p::GetFileBasicInfo(*h)->CreationTime);
  }
  static p::FileBasicInfo Basic(const std::string& path) {
    auto h = p::OpenForAttributes(path);
    EXPECT_TRUE(h) << path;
    return *p::GetFileBasicInfo(*h);
  }
};

TEST_F(PlantTest, PlantsAgesAndAuditsEveryFile) {
  const Time before = Now();
  auto b = Plant("vivaldi");
  EXPECT_EQ(b.Status, "ok");
  EXPECT_EQ(b.Owner, alex.SID);
  auto files = Entry("vivaldi").Files(alex);
  ASSERT_EQ(b.Files.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = b.Files[i];
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.Path, files[i].Path);
    EXPECT_TRUE(f.Created);
    EXPECT_EQ(winsec::HasBaitAudit(f.Path), f.Audit);
    auto st = p::Stat(f.Path);
    ASSERT_TRUE(st);
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(st->size));
    EXPECT_EQ(f.ModTime, st->modified);
    // Aged: created 30 to 430 days back, written no later than three quarters of the way to now.
    auto t = Basic(f.Path);
    const Time c = FromFiletime(t.CreationTime), m = FromFiletime(t.LastWriteTime), a = FromFiletime(t.LastAccessTime);
    EXPECT_GE(before.Sub(c), 24h * 30);
    EXPECT_LT(before.Sub(c), 24h * 430);
    EXPECT_FALSE(m.Before(c));
    EXPECT_LE(m.Sub(c), before.Sub(c) * 3 / 4 + 1s + 1h);
    EXPECT_FALSE(a.Before(m));
    EXPECT_TRUE(a.Before(Now()));
    EXPECT_EQ(OwnerUid(f.Path), kAlex);
  }
  // Per file only the top folder made on the way is recorded, and the top one is older than all
  // it holds.
  ASSERT_FALSE(b.CreatedDirs.empty());
  EXPECT_EQ(b.CreatedDirs[0], "C:\\Users\\alex\\AppData\\Local\\Vivaldi");
  for (std::size_t i = 1; i < b.CreatedDirs.size(); ++i)
    EXPECT_TRUE(paths::Under(b.CreatedDirs[i], b.CreatedDirs[0])) << b.CreatedDirs[i];
  EXPECT_FALSE(std::any_of(b.CreatedDirs.begin(), b.CreatedDirs.end(), [](const std::string& d) {
    return d == "C:\\Users\\alex\\AppData\\Local\\Vivaldi\\User Data";
  })) << "a folder below one made for the same file is not recorded";
  const Time top = Created(b.CreatedDirs[0]);
  Time oldest = Now();
  auto inside = p::ReadDir(b.CreatedDirs[0]);
  ASSERT_TRUE(inside && !inside->empty());
  for (const auto& e : *inside)
    if (Time c = Created(b.CreatedDirs[0] + "\\" + e.name); c.Before(oldest)) oldest = c;
  EXPECT_GE(oldest.Sub(top), 1min);
  EXPECT_LE(oldest.Sub(top), 24h * 30 + 1s);
}

TEST_F(PlantTest, NeverWritesOverAFileThatIsThere) {
  auto files = Entry("vivaldi").Files(alex);
  ASSERT_GE(files.size(), 3u);
  Put(files[2].Path, "mine");
  auto made = Create(Entry("vivaldi"), alex, NewGen());
  ASSERT_TRUE(made.Err);
  EXPECT_EQ(made.Err->message(), files[2].Path + " is already there and isn't VEQ's: left as it is, and " +
                                     Entry("vivaldi").Name + " wasn't planted");
  EXPECT_EQ(Read(files[2].Path), "mine");
  ASSERT_EQ(made.Bait.Files.size(), 2u);
  EXPECT_EQ(made.Bait.Files[1].Path, files[1].Path);
}

TEST_F(PlantTest, CustomBaitAdoptsThePersonsFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing there when unset
    bool created;
  };
  const Case cases[] = {
      {"the person's own file", "my notes", false},
      {"a file an earlier version made", "user: " + legacyMarkers()[0], true},
      {"nothing there", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = docs + "\\custom-" + std::to_string(&c - cases) + ".txt";
    if (c.before) Put(path, *c.before);
    auto made = Create(CustomSpec("custom-1", path), alex, NewGen());
    ASSERT_FALSE(made.Err) << made.Err->message();
    ASSERT_EQ(made.Bait.Files.size(), 1u);
    const auto& f = made.Bait.Files[0];
    EXPECT_EQ(f.Created, c.created);
    EXPECT_EQ(winsec::HasBaitAudit(path), true);
    if (c.before) {
      EXPECT_EQ(Read(path), *c.before);
      // The person's text never goes into the state.
      EXPECT_EQ(f.Text, "");
    } else {
      EXPECT_EQ(f.Text, Read(path));
      EXPECT_FALSE(f.Text.empty());
    }
  }
}

TEST_F(PlantTest, CheckFindsAndRepairPutsRight) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> kinds;
    bool createdAfter;
  };
  const Case cases[] = {
      {"missing", [](const std::string& path) { ASSERT_TRUE(p::RemoveFile(path)); }, {"missing"}, true},
      {"audit stripped",
       [](const std::string& path) {
         auto h = p::CreateFileExisting(path, p::kAccessSystemSecurity | p::kReadControl, 7, 0);
         ASSERT_TRUE(h);
         ASSERT_TRUE(winsec::ClearAuditHandle(*h));
       },
       {"no-audit"},
       true},
      {"modified", [this](const std::string& path) { Put(path, "changed by someone", kAlex); }, {"modified"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Plant("documents-passwords");
    ASSERT_EQ(b.Files.size(), 1u);
    const std::string path = b.Files[0].Path;
    const std::string kept = Read(path);
    EXPECT_THAT(Check(b), ::testing::IsEmpty());
    c.damage(path);
    auto found = Check(b);
    std::vector<std::string> kinds;
    for (const auto& pr : found) kinds.push_back(pr.Kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_TRUE(Repair(b, Entry("documents-passwords"), alex, NewGen(), found));
    EXPECT_THAT(Check(b), ::testing::IsEmpty());
    EXPECT_EQ(b.Files[0].Created, c.createdAfter);
    EXPECT_EQ(winsec::HasBaitAudit(path), true);
    if (c.name == "missing") {
      EXPECT_EQ(Read(path), kept) << "a text-keeping file comes back as it was";
    }
    if (c.name == "modified") {
      // From now on it is the person's: never deleted, and not replantable.
      EXPECT_THAT(Replantable(&b), ::testing::HasSubstr("is a file of yours"));
      EXPECT_TRUE(Remove(b, alex, kQuick));
      EXPECT_EQ(Read(path), "changed by someone");
      EXPECT_EQ(winsec::HasBaitAudit(path), false);
    }
    (void)p::RemoveFile(path);  // the next case plants afresh
  }
}

// Something else in a bait's place is reported as replaced and never followed, repaired, guarded
// or taken away, and whatever it leads to is left as it was. Another plain file of one name in
// its place is the person's edit (an editor's save writes a new file): it is taken as changed.
TEST_F(PlantTest, ABaitInTheMiddleOfABreakStaysGuarded) {
  auto b = Plant("documents-passwords");
  const std::string path = b.Files[0].Path;
  config::State st;
  st.Baits[b.ID] = b;
  const std::vector<GuardFile> guarded{{path, b.Files[0].FileID}};
  ASSERT_FALSE(b.Files[0].FileID.empty());
  ASSERT_EQ(GuardFiles(st), guarded);
  // Somebody is being held in its open of the bait: its guard must stay while that lasts.
  ASSERT_TRUE(p::SetOplockBreak(path, true));
  EXPECT_TRUE(Guardable(b.Files[0]));
  EXPECT_EQ(GuardFiles(st), guarded);
  EXPECT_TRUE(Check(b).empty()) << "a bait being opened is not a damaged one";
  ASSERT_TRUE(p::SetOplockBreak(path, false));
  EXPECT_EQ(GuardFiles(st), guarded);
}

// A second name given to the bait's own file (a hard link made elsewhere in the person's folder)
// leaves the bait guarded by its file ID, and the health pass is told about the name; a second
// name of any other file in its place is never the bait.
TEST_F(PlantTest, TheBaitsOwnFileWithASecondNameStaysGuardedAndIsReported) {
  namespace fs = std::filesystem;
  auto b = Plant("documents-passwords");
  const std::string path = b.Files[0].Path;
  ASSERT_FALSE(b.Files[0].FileID.empty());
  fs::create_hard_link(Host(path), Host(docs + "\\copy.txt"));
  config::State st;
  st.Baits[b.ID] = b;
  EXPECT_TRUE(Guardable(b.Files[0]));
  EXPECT_EQ(GuardFiles(st), (std::vector<GuardFile>{{path, b.Files[0].FileID}}));
  auto found = Check(b);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Kind, kReplaced);
  EXPECT_THAT(found[0].Detail, ::testing::HasSubstr("still guarded"));
  // Without the record's file ID nothing tells the bait's file from another of two names.
  b.Files[0].FileID.clear();
  EXPECT_FALSE(Guardable(b.Files[0]));
}

TEST_F(PlantTest, SomethingElseInABaitsPlaceIsNeverFollowed) {
  namespace fs = std::filesystem;
  const std::string canary = root() + "/canary";
  std::ofstream(canary) << "root's own";
  const auto canaryTime = fs::last_write_time(canary);
  Put(docs + "\\other.txt", "alex's other file");
  std::optional<veq::testing::HeldFifo> fifo;
  struct Case {
    std::string name;
    std::function<void(const std::string& host)> put;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"a link to a file of root's", [&](const std::string& h) { fs::create_symlink(canary, h); }, {"replaced"}},
      {"a link to a folder", [&](const std::string& h) { fs::create_directory_symlink(root(), h); }, {"replaced"}},
      {"a pipe", [&](const std::string& h) { fifo.emplace(h); }, {"replaced"}},
      {"a second name of another file", [&](const std::string& h) { fs::create_hard_link(Host(docs + "\\other.txt"), h); },
       {"replaced"}},
      {"a folder", [&](const std::string& h) { fs::create_directory(h); }, {"replaced"}},
      {"another file of one name", [&](const std::string& h) { std::ofstream(h) << "saved anew"; },
       {"no-audit", "modified"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Plant("documents-passwords");
    const std::string path = b.Files[0].Path, host = Host(path);
    ASSERT_FALSE(b.Files[0].FileID.empty());
    ASSERT_TRUE(Guardable(b.Files[0]));
    fs::rename(host, host + ".old");  // kept meanwhile, so that nothing new takes its file ID
    c.put(host);
    fs::remove(host + ".old");
    auto found = Check(b);
    std::vector<std::string> kinds;
    for (const auto& pr : found) kinds.push_back(pr.Kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_FALSE(Guardable(b.Files[0]));
    (void)Repair(b, Entry("documents-passwords"), alex, NewGen(), found);
    const bool replaced = c.kinds == std::vector<std::string>{"replaced"};
    EXPECT_EQ(Guardable(b.Files[0]), !replaced) << "the person's new file is the bait from now on";
    if (replaced) {
      EXPECT_EQ(Check(b), found) << "no repair mends it";
      EXPECT_TRUE(Remove(b, alex, kQuick));
      EXPECT_TRUE(fs::exists(fs::symlink_status(host))) << "left as it is";
    }
    std::ifstream in(canary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
    EXPECT_EQ(fs::last_write_time(canary), canaryTime);
    EXPECT_EQ(veq::testing::HostOwner(canary), 0u);
    EXPECT_EQ(veq::testing::HostOwner(Host(docs + "\\other.txt")), kAlex);
    fifo.reset();
    fs::remove(host);
  }
}

// A repair killed before the state took its new file leaves a file the record doesn't name: the
// next planting takes back that very file (so the bait is repaired again and stays VEQ's, and can
// be replanted), never one somebody else put there since, and never after a commit.
TEST_F(PlantTest, ARepairKilledBeforeItsSaveIsTakenBackByTheNextPlanting) {
  namespace fs = std::filesystem;
  const Journal journal("C:\\ProgramData\\VEQ\\test.journal");
  struct Case {
    std::string name;
    bool commit;        // the state update that held the repair was saved
    bool replacedNext;  // somebody put another file there after the kill
    bool takenBack;
  };
  const Case cases[] = {
      {"killed", false, false, true},
      {"killed, then another file put there", false, true, false},
      {"saved", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Plant("documents-passwords");
    const std::string path = b.Files[0].Path;
    // A removal killed half-way leaves the record naming it. The file is kept aside meanwhile, as
    // a file ID stays taken on the system this models: the repair's new file never gets its number.
    fs::rename(Host(path), Host(path) + ".was");
    config::State st;
    st.Baits[b.ID] = b;
    const std::string mark = journal.Begin(st, alex);
    auto repaired = b;
    ASSERT_TRUE(Repair(repaired, Entry("documents-passwords"), alex, NewGen(), Check(b), &journal));
    ASSERT_TRUE(There(path));
    if (c.commit) {
      st.Baits[b.ID] = repaired;
      journal.Committed(mark);
    }
    if (c.replacedNext) {
      fs::rename(Host(path), Host(path) + ".old");  // kept meanwhile, so that its file ID stays taken
      Put(path, "saved anew", kAlex);
    }
    journal.Recover(st, alex);
    EXPECT_EQ(!There(path), c.takenBack);
    if (c.takenBack) {
      EXPECT_EQ(Replantable(&st.Baits.at(b.ID)), "");
      auto found = Check(st.Baits.at(b.ID));
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].Kind, "missing") << "repaired afresh, as VEQ's own";
    }
    fs::remove(Host(path) + ".old");
    fs::remove(Host(path) + ".was");
    (void)p::RemoveFile(path);  // the next case plants afresh
  }
}

TEST_F(PlantTest, SizeZeroIsNeverModified) {
  auto b = Plant("documents-passwords");
  b.Files[0].Size = 0;
  Put(b.Files[0].Path, "other content", kAlex);
  EXPECT_THAT(Check(b), ::testing::IsEmpty());
}

TEST_F(PlantTest, RemoveTakesAwayOnlyWhatItMadeUnchanged) {
  auto b = Plant("vivaldi");
  const auto planted = b.Files;
  // A changed file stays (with its audit entry cleared), and so does the folder holding it.
  Put(planted[1].Path, "edited", kAlex);
  EXPECT_TRUE(Remove(b, alex, kQuick));
  for (const auto& f : planted) EXPECT_EQ(There(f.Path), f.Path == planted[1].Path) << f.Path;
  EXPECT_TRUE(There(b.CreatedDirs[0]));
  EXPECT_EQ(winsec::HasBaitAudit(planted[1].Path), false);
  ASSERT_TRUE(p::RemoveFile(planted[1].Path));  // the person takes the changed file away
  EXPECT_TRUE(Remove(b, alex, kQuick));
  EXPECT_FALSE(There(b.CreatedDirs[0])) << "the emptied folder it made goes";
}

// A folder the bait made, swapped for a link to a root-only folder: taking the bait away lists
// nothing there and leaves it as it is.
TEST_F(PlantTest, RemoveNeverListsAFolderSwappedForALink) {
  namespace fs = std::filesystem;
  auto b = Plant("vivaldi");
  ASSERT_FALSE(b.CreatedDirs.empty());
  const std::string made = Host(b.CreatedDirs[0]), vault = root() + "/vault";
  fs::create_directories(vault + "/inner");
  std::ofstream(vault + "/inner/secret") << "root's own";
  fs::permissions(vault, fs::perms::owner_all, fs::perm_options::replace);
  fs::rename(made, made + ".real");
  fs::create_directory_symlink(vault, made);
  veq::testing::FolderOpens opens({vault, vault + "/inner"});
  ASSERT_TRUE(opens.ok());
  (void)Remove(b, alex, kQuick);  // what stays is on record
  EXPECT_EQ(opens.Opened(), std::vector<std::string>{}) << "listed through the link";
  EXPECT_TRUE(fs::exists(vault + "/inner/secret"));
  EXPECT_TRUE(fs::is_symlink(made));
}

TEST_F(PlantTest, RemoveRetriesABusyFileAndKeepsItOnRecord) {
  auto b = Plant("vivaldi");
  const auto planted = b.Files;
  // Another program holds the file open without delete sharing.
  auto held = p::CreateFileExisting(planted[0].Path, p::kFileReadAttributes, 3, 0);
  ASSERT_TRUE(held);
  Status s = Remove(b, alex, kQuick);
  ASSERT_FALSE(s);
  EXPECT_EQ(winCode(s.error()), codes::kSharingViolation);
  ASSERT_EQ(b.Files.size(), 1u);
  EXPECT_EQ(b.Files[0].Path, planted[0].Path);
  EXPECT_TRUE(There(b.CreatedDirs[0]));
  held->Close();
  EXPECT_TRUE(Remove(b, alex, kQuick));
  EXPECT_FALSE(There(planted[0].Path));
  EXPECT_FALSE(There(b.CreatedDirs[0]));
}

TEST_F(PlantTest, BlendAgesAgainAndKeepsTheFakeDatabasesSound) {
  auto b = Plant("vivaldi");
  auto entry = Entry("vivaldi");
  // A file whose creation and last write are equal was never aged.
  const std::string first = b.Files[0].Path;
  const Time t = Now().Add(-1h);
  newFS(alex).setTimes(first, t, t, t);
  b.Files[0].ModTime = p::Stat(first)->modified;
  EXPECT_TRUE(Blend(b, entry, alex, NewGen()));
  EXPECT_NE(Basic(first).CreationTime, Basic(first).LastWriteTime);
  EXPECT_THAT(Check(b), ::testing::IsEmpty());

  // A fake database of exactly 4096 bytes is one an earlier version wrote: Blend writes the
  // current one over it.
  auto ff = Plant("firefox");
  auto key4 = std::find_if(ff.Files.begin(), ff.Files.end(), [](const auto& f) { return f.Path.ends_with("key4.db"); });
  ASSERT_NE(key4, ff.Files.end());
  Put(key4->Path, Read(key4->Path).substr(0, 4096), kAlex);
  key4->Size = 4096;
  key4->ModTime = p::Stat(key4->Path)->modified;
  EXPECT_TRUE(Blend(ff, Entry("firefox"), alex, NewGen()));
  EXPECT_NE(key4->Size, 4096);
  EXPECT_THAT(Check(ff), ::testing::IsEmpty());

  // Every one of the five fake databases still passes SQLite's own check.
  std::set<std::string> sound;
  for (const auto* bait : {&b, &ff}) {
    for (const auto& f : bait->Files) {
      std::string bytes = Read(f.Path);
      if (!bytes.starts_with("SQLite format 3")) continue;
      testing::SqliteFile db(bytes);
      ASSERT_TRUE(db.ok()) << f.Path << ": " << db.error();
      EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok") << f.Path;
      sound.insert(f.Path.substr(f.Path.rfind('\\') + 1));
    }
  }
  EXPECT_EQ(sound, (std::set<std::string>{"Login Data", "Cookies", "Web Data", "key4.db", "cookies.sqlite"}));
}

// Ageing walks a folder through open handles: a link inside is never followed, so what it points
// at neither steers the folder's times nor gets changed.
TEST_F(PlantTest, AgeingFollowsNoLink) {
  const std::string made = alex.LocalAppData + "\\Made";
  Put(made + "\\a.txt", "a", kAlex);
  Put(made + "\\sub\\b.txt", "b", kAlex);
  ageFile(made + "\\a.txt", alex);
  ageFile(made + "\\sub\\b.txt", alex);
  // An old folder of sam's, linked from inside the made folder.
  const std::string theirs = "C:\\Users\\sam\\Old";
  Put(theirs + "\\c.txt", "c", kSam);
  const Time ancient = Now().Add(-24h * 2000);
  for (const std::string& path : {theirs, theirs + "\\c.txt"}) {
    auto h = p::CreateFileExisting(path, p::kFileWriteAttributes, 7, p::kFileFlagBackupSemantics);
    ASSERT_TRUE(h) << path;
    ASSERT_TRUE(p::SetFileBasicInfo(*h, {ToFiletime(ancient), ToFiletime(ancient), ToFiletime(ancient), 0, 0}));
  }
  Link(theirs, made + "\\link");
  Link(theirs + "\\c.txt", made + "\\sub\\file-link");
  const auto before = Basic(theirs + "\\c.txt");

  auto created = ageTree(made, alex);
  ASSERT_TRUE(created);
  EXPECT_EQ(Basic(made).CreationTime, ToFiletime(*created));
  // The files it really holds are under 430 days old; each folder level adds at most 30 days
  // (and under a second), and the test itself takes a moment. Through the links it would have gone
  // back 2000 days.
  EXPECT_LT(Now().Sub(Created(made + "\\sub")), 24h * 460 + 1min);
  EXPECT_LT(Now().Sub(*created), 24h * 490 + 1min);
  EXPECT_EQ(Basic(theirs).CreationTime, ToFiletime(ancient));
  EXPECT_EQ(Basic(theirs + "\\c.txt").CreationTime, before.CreationTime);
  EXPECT_EQ(Basic(theirs + "\\c.txt").LastWriteTime, before.LastWriteTime);
}

TEST_F(PlantTest, RetireTakesTheHostedBaitsAlong) {
  config::State st = config::NewState();
  st.Baits["vivaldi"] = Plant("vivaldi");
  auto mm = Plant("metamask");
  ASSERT_FALSE(mm.Files.empty());
  st.Baits["metamask"] = mm;
  st.Baits["documents-passwords"] = Plant("documents-passwords");
  const Time now = Now();
  auto ids = Retire(st, "vivaldi", "real app installed", alex, now);
  EXPECT_EQ(ids, (std::vector<std::string>{"metamask", "vivaldi"}));
  EXPECT_EQ(st.Baits["metamask"].StatusNote, "its host decoy was retired: real app installed");
  EXPECT_EQ(st.Baits["documents-passwords"].Status, "ok");
  EXPECT_EQ(RecentlyRetired(st, 24h, now), 1);
  EXPECT_THAT(Retire(st, "vivaldi", "again", alex, now), ::testing::IsEmpty());
  EXPECT_THAT(Retire(st, "nothing", "x", alex, now), ::testing::IsEmpty());
  EXPECT_EQ(Replantable(&st.Baits["vivaldi"]), "the real app is installed where it was, so it isn't a bait any more");
  EXPECT_EQ(Replantable(nullptr), "it isn't planted");
}

TEST(PlantIndex, AuditedFilesOfLiveBaitsOnly) {
  config::State st = config::NewState();
  auto file = [](std::string path, bool audit) {
    config::BaitFile f;
    f.Path = std::move(path);
    f.Audit = audit;
    return f;
  };
  auto bait = [](std::string status, std::vector<config::BaitFile> files) {
    config::BaitState b;
    b.Status = std::move(status);
    b.Files = std::move(files);
    return b;
  };
  st.Baits["a"] = bait("ok", {file("C:\\Users\\X\\A.txt", true), file("C:\\Users\\X\\plain.txt", false)});
  st.Baits["b"] = bait("retired", {file("C:\\Users\\X\\B.txt", true)});
  st.Baits["c"] = bait("error", {file("C:\\Users\\X\\C.txt", true)});
  auto idx = Index(st);
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx.at(paths::Key("c:\\users\\x\\a.TXT")), "a");
  EXPECT_EQ(idx.at(paths::Key("C:\\Users\\X\\C.txt")), "c");
  EXPECT_FALSE(idx.contains(paths::Key("C:\\Users\\X\\B.txt")));
}

}  // namespace
}  // namespace veq::baits
