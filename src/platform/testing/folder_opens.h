// Tells which of some host folders were opened (listed) since the watch began, for tests that
// check the system never lists a folder it reached through a link.
//   testing::FolderOpens watch({"/home/sam/private"});
//   ...; EXPECT_THAT(watch.Opened(), IsEmpty());
// Linux: inotify IN_OPEN on each folder; an open for its path only (O_PATH) is no listing and is
// not seen. Opens of files inside a folder are not counted.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace veq::testing {

class FolderOpens {
 public:
  explicit FolderOpens(const std::vector<std::string>& hostFolders);
  ~FolderOpens();
  FolderOpens(const FolderOpens&) = delete;
  FolderOpens& operator=(const FolderOpens&) = delete;

  // Whether every folder is watched.
  bool ok() const { return ok_; }
  // The folders opened since the last call, as often as they were opened.
  std::vector<std::string> Opened();

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::map<int, std::string> watches_;
};

}  // namespace veq::testing
