// Files and folders that only their owner may open: forensic output, whose copies of a caught
// program's files and memory may hold the person's own secrets. On Windows the data folder's
// inherited access list is what protects them; here the permission bits are, so they are set
// outright after each create rather than left to the creating process's mask.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::platform {

// Creates the folder and any missing parents; each folder made here is its owner's alone (0700).
Status MkdirAllPrivate(std::string_view path);
// Creates or truncates the file (with `append`, opens it for appending, creating it when missing),
// its owner's alone (0600), for writing through WriteHandle.
Result<FileHandle> CreatePrivateFile(std::string_view path, bool append = false);

}  // namespace veq::platform
