#include "logx/logx.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"

namespace veq::logx {
namespace {

constexpr const char* kLog = "C:\\ProgramData\\Tessivar\\service.log";
constexpr const char* kOld = "C:\\ProgramData\\Tessivar\\service.log.1";

class LogxTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll("C:\\ProgramData\\Tessivar"));
  }
  static std::string Read(const char* path) {
    auto text = platform::ReadFile(path);
    return text ? *text : std::string("<missing>");
  }
  static std::uint64_t Size(const char* path) {
    auto info = platform::Stat(path);
    return info ? info->size : 0;
  }
};

// "2026-12-13 09:05:07.042 " then the message.
bool HasStamp(std::string_view line) {
  if (line.size() < 24) return false;
  const std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

TEST_F(LogxTest, FirstLineCreatesTheFileWithAStamp) {
  auto log = New(kLog, false);
  EXPECT_FALSE(platform::Exists(kLog));  // New touches nothing
  EXPECT_EQ(log->Max(), 5 * 1024 * 1024);
  log->Printf("service {} in {}", "started", FormatDuration(std::chrono::milliseconds(1500)));
  std::string text = Read(kLog);
  EXPECT_TRUE(HasStamp(text)) << text;
  EXPECT_EQ(text.substr(24), "service started in 1.5s\n");
  EXPECT_FALSE(platform::Exists(kOld));
}

TEST_F(LogxTest, MessagesAreTextAndAlwaysEndALine) {
  auto log = New(kLog, false);
  log->Printf("{}", "100%d {} %s");
  log->Print("ends with its own newline\n");
  log->Func()("through the function");
  auto lines = str::Split(Read(kLog), "\n");
  ASSERT_EQ(lines.size(), 5u);  // the doubled newline leaves an empty line, then the final split
  EXPECT_EQ(lines[0].substr(24), "100%d {} %s");
  EXPECT_EQ(lines[1].substr(24), "ends with its own newline");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].substr(24), "through the function");
  EXPECT_EQ(lines[4], "");
}

TEST_F(LogxTest, RotatesOnlyOnceTheFileIsOverTheCap) {
  auto log = New(kLog, false);
  const std::uint64_t max = static_cast<std::uint64_t>(log->Max());
  ASSERT_TRUE(platform::WriteFile(kOld, "an older generation\n"));
  ASSERT_TRUE(platform::WriteFile(kLog, std::string(max, 'x')));

  // At exactly the cap the line is appended.
  log->Print("first");
  EXPECT_EQ(Size(kLog), max + 30);
  EXPECT_EQ(Read(kOld), "an older generation\n");

  // Now over the cap: the file moves to ".1", replacing the older one, and a new one starts.
  log->Print("second");
  EXPECT_EQ(Size(kOld), max + 30);
  std::string now = Read(kLog);
  EXPECT_EQ(now.substr(24), "second\n");
  EXPECT_EQ(now.size(), 31u);
}

TEST_F(LogxTest, OneBigLineRotatesOnTheNextLine) {
  auto log = New(kLog, false);
  std::string big(static_cast<std::size_t>(log->Max()), 'b');
  log->Print(big);  // one line above the cap
  EXPECT_FALSE(platform::Exists(kOld));
  log->Print("after");
  EXPECT_EQ(Size(kOld), big.size() + 25);
  EXPECT_EQ(Read(kLog).substr(24), "after\n");
}

TEST_F(LogxTest, MissingFolderDropsTheLineButEchoStillShowsIt) {
  auto log = New("C:\\NoSuchFolder\\service.log", true);
  ::testing::internal::CaptureStdout();
  log->Print("lost on disk");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(HasStamp(out));
  EXPECT_EQ(out.substr(24), "lost on disk\n");
  EXPECT_FALSE(platform::Exists("C:\\NoSuchFolder"));
}

TEST_F(LogxTest, ConcurrentLinesNeverInterleave) {
  auto log = New(kLog, false);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string body(200 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log->Printf("{} {}", t, body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = str::Split(Read(kLog), "\n");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 1));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_TRUE(HasStamp(l)) << l;
    int t = l[24] - '0';
    ASSERT_EQ(l.substr(26), std::string(200 + t, static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace veq::logx
