// A file written from start to end by one writer, as CreateFile with GENERIC_WRITE and no sharing
// gives it: each step (create, write, flush to disk, close) says on its own when it fails.
//   auto w = FileWriter::Create(path + ".new", FileKind::Program, /*mustBeNew=*/false);
//   w->Write(bytes); w->Flush(); w->Close();
//
// Linux stand-in: a link at the last step is never followed; the kind gives the permission bits
// (a program 0755, a private file 0600, other data as its folder lets others read: 0644 or 0600).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

enum class FileKind { Data, Private, Program };

class FileWriter {
 public:
  // CREATE_ALWAYS (an existing file is emptied), or with mustBeNew CREATE_NEW (kFileExists when
  // anything has the name).
  static Result<FileWriter> Create(std::string_view path, FileKind kind, bool mustBeNew);

  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&& o) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();  // closes without a word

  Status Write(std::string_view data);
  // Moves on n bytes without writing them: they read as zeros and take no room on the disk (a
  // sparse file's hole).
  Status Skip(std::uint64_t n);
  Status Flush();  // FlushFileBuffers: the bytes are on the disk
  Status Close();  // CloseHandle; the writer is spent afterwards

 private:
  FileWriter(int native, std::string path) : native_(native), path_(std::move(path)) {}
  int native_ = -1;
  std::string path_;
};

}  // namespace veq::platform
