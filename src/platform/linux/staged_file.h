// An atomic write in two steps, for a file whose name is known only later: the data is written
// and flushed under a temporary name first, and the file takes its name in one rename.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform::linux_impl {

class StagedFile {
 public:
  // Writes and flushes `data` to a new temporary file in `folder` (a Windows path; the folder
  // and its parents are created), named as an atomic write names its temporary file.
  static Result<StagedFile> Write(std::string_view folder, std::string_view data);

  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // A file never placed is removed.
  ~StagedFile();

  // Gives the file its name in its folder: one rename, nothing flushed.
  Status Place(std::string_view name);

  // For a name given elsewhere (by a started child, with one rename): the host paths of the
  // temporary file and of its folder, and Forget() once it has its name.
  const std::string& temporaryHostPath() const { return tmp_; }
  const std::string& hostFolder() const { return dir_; }
  void Forget();

 private:
  StagedFile() = default;
  void unlock();
  std::string dir_;  // host paths
  std::string tmp_;
  int lock_ = -1;  // the temporary kept open and locked until it has its name
};

}  // namespace veq::platform::linux_impl
