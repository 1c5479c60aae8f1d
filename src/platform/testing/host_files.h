// Host-side file facts and changes for tests that set up owners, modes and links the way another
// account or program would leave them (paths are host paths).
#pragma once

#include <cstdint>
#include <string>

namespace veq::testing {

bool RunningAsRoot();
// The Linux owner and permission bits of the object itself (a link is not followed).
std::uint32_t HostOwner(const std::string& hostPath);
std::uint32_t HostMode(const std::string& hostPath);
std::uint32_t HostGroup(const std::string& hostPath);
// The room the file takes on the disk, in bytes (a hole takes none).
std::uint64_t HostAllocated(const std::string& hostPath);
// Changes the owner (and group) of the object itself; false on failure.
bool HostChown(const std::string& hostPath, std::uint32_t uid);
bool HostChmod(const std::string& hostPath, std::uint32_t mode);
// A second name for a file (a hard link); false on failure.
bool HostLink(const std::string& hostPath, const std::string& newPath);
// A FIFO (a named pipe) at the path; false on failure.
bool HostMkfifo(const std::string& hostPath, std::uint32_t mode);

// The fanotify groups a process holds, counted from its descriptors (0 for a process that is gone).
int FanotifyGroupsOf(std::uint32_t pid);
// A process's fanotify groups, their marks, and whether one of them marks the object at the path;
// for a failure's message.
struct FanotifyWatches {
  int groups = 0, marks = 0;
  bool marked = false;
};
FanotifyWatches FanotifyWatchesOf(std::uint32_t pid, const std::string& hostPath);
// The fanotify groups every process on the machine holds (the kernel limits them per account).
int FanotifyGroupsOnMachine();

// Whether the account can open the file for reading (a folder: for listing), tried from a child
// process running as that account.
bool ReadableAs(std::uint32_t uid, const std::string& hostPath);

// A FIFO at the path with a writer that never writes, as a program holding it open leaves it: a
// read of it waits until the writer goes, which is when the object goes (or Close).
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& hostPath);
  ~HeldFifo();
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// While it lives, nothing in the host folder can be taken away, though files can still be made in
// it: a folder whose files nobody may delete. ok() is false where the file system or the account
// can't do that.
class KeptFolder {
 public:
  explicit KeptFolder(std::string hostPath);
  ~KeptFolder();
  KeptFolder(const KeptFolder&) = delete;
  KeptFolder& operator=(const KeptFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  bool flip(bool on);
  std::string path_;
  bool ok_ = false;
};

}  // namespace veq::testing
