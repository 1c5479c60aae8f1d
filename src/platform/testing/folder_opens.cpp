/*
 * Watches folders through one inotify descriptor: the constructor maps each watch number to its
 * path, and Opened drains the queued events and turns the numbers back into paths.
 */
#include "platform/testing/folder_opens.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace veq::testing {

FolderOpens::FolderOpens(const std::vector<std::string>& hostFolders) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ok_ = fd_ >= 0;
  for (const auto& f : hostFolders) {
    // A path that is a link or no folder gets no watch, which makes ok() false; the other folders
    // are still watched.
    int wd = fd_ >= 0 ? inotify_add_watch(fd_, f.c_str(), IN_OPEN | IN_ONLYDIR | IN_DONT_FOLLOW) : -1;
    if (wd < 0) ok_ = false;
    else watches_[wd] = f;
  }
}

FolderOpens::~FolderOpens() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> FolderOpens::Opened() {
  std::vector<std::string> out;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    // The descriptor doesn't block, so an empty queue gives -1 and ends the loop.
    ssize_t n = fd_ >= 0 ? read(fd_, buf, sizeof buf) : -1;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The folder itself (no name): an open of something inside names it.
      if ((e->mask & IN_OPEN) && e->len == 0)
        if (auto it = watches_.find(e->wd); it != watches_.end()) out.push_back(it->second);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return out;
}

}  // namespace veq::testing
