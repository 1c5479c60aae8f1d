// Files and folders that only their owner may open: forensic output, whose copies of a caught
// program's files and memory may hold the person's own secrets. On Windows the data folder's
// inherited access list is what protects them; here the permission bits are, so they are set
// outright after each create rather than left to the creating process's mask.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::platform {

// Creates the folder and any missing parents; each folder made here is its owner's alone (0700).
Status MkdirAllPrivate(std::string_view path);
// Creates or truncates the file (with `append`, opens it for appending, creating it when missing),
// its owner's alone (0600), for writing through WriteHandle.
Result<FileHandle> CreatePrivateFile(std::string_view path, bool append = false);

// A file mapped into memory for writing (CreateFileMapping and MapViewOfFile): a store into its
// bytes is the file's at once, without a call per write, and stays in it when this program dies
// (not when the power goes). Unmapped and closed when destroyed.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool Valid() const { return bytes_ != nullptr; }
  char* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  friend Result<MappedFile> CreatePrivateMappedFile(std::string_view path, std::size_t size);
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// Creates or truncates the file, its owner's alone (0600), as `size` zero bytes, all mapped.
Result<MappedFile> CreatePrivateMappedFile(std::string_view path, std::size_t size);

}  // namespace veq::platform
