// A small file system of its own for a test that fills a disk (root only): a tmpfs of the given
// size mounted on a new temporary folder, unmounted and removed when the object goes.
#pragma once

#include <cstdint>
#include <string>

namespace veq::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when it could not be mounted (then why says so).
  const std::string& host() const { return host_; }
  const std::string& why() const { return why_; }
  // Fills the disk to its last byte with a file of its own (the slack a large block leaves would
  // take a small record), after emptying the files removed from it that a process still holds
  // open (their room would come back when they are closed); the file's path, which gives the room
  // back when removed: until then a new file's first write on the disk fails.
  std::string Fill() const;

 private:
  std::string host_, why_, dir_;
};

}  // namespace veq::testing
