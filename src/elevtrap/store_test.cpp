// elevation.json: round trip, the task cap, and what happens to a damaged or unreadable file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonx.h"
#include "elevtrap/elevtrap.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"

namespace veq::elevtrap {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::MachineRootFixture {
 protected:
  const std::string dir = "C:\\ProgramData\\Tessivar";
  const std::string file = dir + "\\elevation.json";
  std::vector<std::string> logged;
  LogFunc log = [this](std::string_view m) { logged.emplace_back(m); };
};

Born born(std::string task, std::int64_t at) {
  return Born{std::move(task), "C:\\evil.exe", "", "unsigned, from Downloads", Time::FromUnix(at)};
}

TEST_F(StoreTest, RoundTripPrivateFileAndTheTaskCap) {
  auto s = Store::Open(file, log);
  ASSERT_TRUE(s->Update([](State& st) {
    st.Audit["{0CCE921E-69AE-11D9-BED3-505054503030}"] = 0;
    st.Keys["S-1-5-21-1-2-3-1001_Classes"] = true;
    st.Mock = "C:\\Windows ";
  }));
  // Made here: the folder and the file are the system's alone.
  EXPECT_EQ(fs::status(Host(dir)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Host(file)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // 129 tasks added out of time order: the oldest by time goes.
  ASSERT_TRUE(s->Update([](State& st) {
    for (int i = 0; i < 129; ++i) st.Tasks.push_back(born("t" + std::to_string(i), 1000 + (i * 37) % 129));
  }));
  auto again = Store::Open(file)->Read();
  ASSERT_EQ(again.Tasks.size(), kMaxTasks);
  for (const auto& t : again.Tasks) EXPECT_NE(t.At, Time::FromUnix(1000)) << t.Task;
  EXPECT_EQ(again.Audit, s->Read().Audit);
  EXPECT_EQ(again.Keys, s->Read().Keys);
  EXPECT_EQ(again.Mock, "C:\\Windows ");
  auto j = jsonx::Parse(*platform::ReadFile(file));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["audit"]["{0CCE921E-69AE-11D9-BED3-505054503030}"], 0);
  EXPECT_TRUE(logged.empty());

  // In a folder others may read, the file is still the system's alone.
  ASSERT_TRUE(platform::RemoveAll(dir));
  ASSERT_TRUE(platform::MkdirAll(dir));
  ASSERT_NE(fs::status(Host(dir)).permissions() & fs::perms::others_read, fs::perms::none);
  ASSERT_TRUE(Store::Open(file)->Update([](State& st) { st.Mock = "C:\\Windows "; }));
  EXPECT_EQ(fs::status(Host(file)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, TasksAreReplacedRemovedAndMatchedNewestFirst) {
  auto s = Store::Open(file);
  ASSERT_TRUE(s->AddTask({born("Updater", 1), born("Updater", 1)}));
  ASSERT_TRUE(s->AddTask({born("updater", 2)}));  // the same task made again
  ASSERT_EQ(s->Read().Tasks.size(), 1u);
  Born other = born("Other", 3);
  other.Why = "newer";
  ASSERT_TRUE(s->AddTask({other}));
  auto m = s->Match("c:\\EVIL.exe", "evil", nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Why, "newer");
  EXPECT_FALSE(s->Match("C:\\good.exe", "", nullptr));

  ASSERT_TRUE(s->RemoveTask("OTHER"));
  EXPECT_EQ(s->Read().Tasks.size(), 1u);
  // Nothing to remove: the file is not written (a file in its place would fail a write).
  ASSERT_TRUE(platform::RemoveFile(file));
  ASSERT_TRUE(platform::Mkdir(file));
  EXPECT_TRUE(s->RemoveTask("nothing"));
}

TEST_F(StoreTest, DamagedFileIsSetAsideAndLoggedBeforeTheFirstWrite) {
  ASSERT_TRUE(platform::MkdirAll(dir));
  ASSERT_TRUE(platform::WriteFile(file, "{\"tasks\": [oops"));
  auto s = Store::Open(file, log);
  EXPECT_TRUE(s->Read().Keys.empty());
  EXPECT_EQ(*platform::ReadFile(file), "{\"tasks\": [oops");  // not touched by reading
  ASSERT_TRUE(s->Update([](State& st) { st.Mock = "C:\\Windows "; }));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("set aside as " + file + ".damaged-"));
  std::vector<std::string> aside;
  auto entries = platform::ReadDir(dir);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    if (e.name.starts_with("elevation.json.damaged-")) aside.push_back(e.name);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*platform::ReadFile(dir + "\\" + aside[0]), "{\"tasks\": [oops");
  EXPECT_EQ(Store::Open(file)->Read().Mock, "C:\\Windows ");
}

TEST_F(StoreTest, UnreadableFileIsNeverWrittenOver) {
  ASSERT_TRUE(platform::MkdirAll(dir));
  // A link to itself: it can't be read, and a write would replace it.
  ASSERT_TRUE(platform::CreateSymlink(file, file));
  auto s = Store::Open(file, log);
  auto w = s->Update([](State& st) { st.Mock = "C:\\Windows "; });
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), ::testing::HasSubstr("won't write over it"));
  EXPECT_EQ(s->Read().Mock, "C:\\Windows ");  // kept in memory
  auto l = platform::Lstat(file);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->isLink);
}

}  // namespace
}  // namespace veq::elevtrap
