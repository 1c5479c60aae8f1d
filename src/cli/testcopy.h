// The harmless copy of this program that the self-tests start from the temporary folder: written
// under a random name, held and proven to be the very file with exactly our bytes on a local
// disk, started without administrator rights where possible, killed and deleted by its handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ntfile.h"
#include "platform/process.h"

namespace veq::cli::detail {

class TestReader;

// The steps between which a test may act on the file, and the outside calls a test replaces.
struct TestCopyHooks {
  // Called with the step just done ("written": created and closed; "locked": reopened and its
  // identity checked) and the copy's path.
  std::function<void(std::string_view step, const std::string& path)> after;
  // The starters, tried in this order; unset: the system's.
  std::function<Status(TestReader& r, const std::string& commandLine)> asDesktop, filtered, asIs;
  std::function<Status(const platform::FileHandle& h)> deleteByHandle;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The temporary folder; empty: the system's.
  std::string tempDir;
};

// One started copy; Close (also on destruction) kills it and deletes the file, once.
class TestReader {
 public:
  std::string Path;  // as created
  std::uint32_t PID = 0;
  std::int64_t CreateTime = 0;  // the process's creation time, as the process layer gives it
  std::string As;               // how it was started
  std::string exe;              // the final path of the held file
  platform::ProcessHandle proc;
  platform::FileHandle lock;
  TestCopyHooks hooks;

  TestReader() = default;
  TestReader(const TestReader&) = delete;
  TestReader& operator=(const TestReader&) = delete;
  ~TestReader() { Close(); }

  void Close();
  // Whether the copy still runs (asked through its handle, never by a bare pid).
  bool Running() const;
};

// The system's starters, which set proc, PID, CreateTime and As on success.
Status startAsDesktop(TestReader& r, const std::string& commandLine);
Status startFiltered(TestReader& r, const std::string& commandLine);
Status startAsIs(TestReader& r, const std::string& commandLine);

// Writes `content` to a new file in the temporary folder and starts it with `args`.
Result<std::unique_ptr<TestReader>> startTestCopy(std::string_view content, const std::vector<std::string>& args,
                                                  TestCopyHooks hooks = {});

// The final path of an open file, refused on a network share.
Result<std::string> finalPath(const platform::FileHandle& h);

}  // namespace veq::cli::detail
