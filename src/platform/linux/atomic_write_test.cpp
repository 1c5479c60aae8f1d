#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"

// Every fsync of this test program passes through here, so that a test can see which files and
// folders an atomic write flushes.
namespace {
struct FlushLog {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::vector<std::string> folders, files;
};
FlushLog& flushLog() {
  static FlushLog log;
  return log;
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  FlushLog& log = flushLog();
  struct stat st;
  if (log.on && fstat(fd, &st) == 0) {
    char buf[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    std::lock_guard lock(log.mu);
    (S_ISDIR(st.st_mode) ? log.folders : log.files).emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return real(fd);
}

namespace veq::platform {
namespace {

class AtomicWriteTest : public testing::MachineRootFixture {
 protected:
  void TearDown() override {
    flushLog().on = false;
    MachineRootFixture::TearDown();
  }
  std::vector<std::string> flushed() {
    std::lock_guard lock(flushLog().mu);
    return flushLog().folders;
  }
  // A file in the folder whose last change lies `age` back.
  void plant(const std::string& dir, const std::string& name, std::chrono::seconds age) {
    std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, "half", 4), 4);
    close(fd);
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = ReadDir(WinPathOf(dir));
    if (entries)
      for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }
};

// The bytes are on the disk before the name is taken, and the name once it is: a power loss leaves
// the old file or the new one, never an empty one.
TEST_F(AtomicWriteTest, FlushesTheFileBeforeAndTheFolderAfterTheRename) {
  const std::string dir = Host("C:\\ProgramData\\VEQ");
  ASSERT_TRUE(MkdirAll("C:\\ProgramData\\VEQ"));
  flushLog().on = true;
  std::size_t beforeRename = 99;
  std::vector<std::string> filesBeforeRename;
  AtomicOptions opts;
  opts.beforeRename = [&]() -> Status {
    beforeRename = flushed().size();
    std::lock_guard lock(flushLog().mu);
    filesBeforeRename = flushLog().files;
    return {};
  };
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\VEQ\\state.json", "{}", opts));
  ASSERT_EQ(filesBeforeRename.size(), 1u);
  EXPECT_TRUE(filesBeforeRename[0].starts_with(dir + "/.state.json.")) << filesBeforeRename[0];
  EXPECT_EQ(beforeRename, 0u);
  EXPECT_EQ(flushed(), std::vector<std::string>{dir});
  EXPECT_EQ(*ReadFile("C:\\ProgramData\\VEQ\\state.json"), "{}");
}

// A sweep while a write is under way (another process's, say) leaves its temporary alone.
TEST_F(AtomicWriteTest, ASweepDuringAWriteLeavesItsTemporary) {
  ASSERT_TRUE(MkdirAll("C:\\ProgramData\\VEQ"));
  std::size_t swept = 99;
  AtomicOptions opts;
  opts.beforeRename = [&]() -> Status {
    swept = RemoveStaleTemporaries("C:\\ProgramData\\VEQ");
    return {};
  };
  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\VEQ\\state.json", "{}", opts));
  EXPECT_EQ(swept, 0u);
  EXPECT_EQ(*ReadFile("C:\\ProgramData\\VEQ\\state.json"), "{}");
  EXPECT_EQ(names(Host("C:\\ProgramData\\VEQ")), std::vector<std::string>{"state.json"});
}

// A temporary goes as soon as its writer is gone (killed half-way a moment ago, say); one whose
// writer still holds it stays, however old.
TEST_F(AtomicWriteTest, StaleTemporariesGoWhenTheFolderIsWritten) {
  using namespace std::chrono_literals;
  const std::string dir = Host("C:\\ProgramData\\VEQ");
  ASSERT_TRUE(MkdirAll("C:\\ProgramData\\VEQ"));
  struct Planted {
    std::string name;
    std::chrono::seconds age;
    bool held;  // a living writer holds it open and locked
    bool stays;
  } planted[] = {
      {".state.json.123.tmp", 2h, false, false},
      {".config.json.4000000000.tmp", 0s, false, false},  // another file's, same folder, just left
      {".state.json.77.tmp", 0s, true, true},             // a write under way
      {".state.json.78.tmp", 2h, true, true},             // a slow one
      {".state.json.tmp", 2h, false, true},               // no number: not ours
      {".state.json.12a.tmp", 2h, false, true},
      {"state.json.5.tmp", 2h, false, true},  // no leading dot
      {"notes.tmp", 2h, false, true},
  };
  std::vector<int> writers;
  for (const auto& p : planted) {
    plant(dir, p.name, p.age);
    if (!p.held) continue;
    writers.push_back(open((dir + "/" + p.name).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(flock(writers.back(), LOCK_EX), 0);
  }
  ASSERT_EQ(mkdir((dir + "/.old.json.9.tmp").c_str(), 0755), 0);  // a folder is never removed
  ASSERT_EQ(symlink("/etc/hostname", (dir + "/.link.json.8.tmp").c_str()), 0);
  timespec old[2] = {{0, 0}, {0, 0}};  // 1970: as stale as can be
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/.link.json.8.tmp").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  ASSERT_TRUE(WriteFileAtomic("C:\\ProgramData\\VEQ\\state.json", "{}"));
  auto left = names(dir);
  for (const auto& p : planted)
    EXPECT_EQ(std::find(left.begin(), left.end(), p.name) != left.end(), p.stays) << p.name;
  EXPECT_NE(std::find(left.begin(), left.end(), ".old.json.9.tmp"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), ".link.json.8.tmp"), left.end());

  for (int fd : writers) close(fd);

  // The service's sweep at start, without a write: the writers above are gone now too.
  plant(dir, ".secrets.json.42.tmp", 3h);
  plant(dir, ".secrets.json.43.tmp", 0s);
  EXPECT_EQ(RemoveStaleTemporaries("C:\\ProgramData\\VEQ"), 4u);
  EXPECT_EQ(RemoveStaleTemporaries("C:\\ProgramData\\VEQ"), 0u);
  EXPECT_EQ(RemoveStaleTemporaries("C:\\ProgramData\\Nowhere"), 0u);
}

}  // namespace
}  // namespace veq::platform
