// Registry subtree notification over the hive files, folder-tree change reads over inotify, and
// MoveFileEx.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/linux/notify_internal.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/notify.h"
#include "platform/registry.h"

namespace veq::platform {
using linux_impl::OsError;
namespace {

// What a notification watches of a subtree: every key's name and last write, every value.
std::string fingerprint(const std::string& key, int depth = 0) {
  std::string out;
  auto info = RegQueryInfoKey(key);
  if (!info) return "gone";
  out += fmt::format("{}|{}\n", key, info->LastWriteTime);
  if (auto vals = RegValues(key))
    for (const auto& v : *vals)
      out += fmt::format("v {}|{}|{}|{}|{}|{}\n", v.name, static_cast<int>(v.type), v.str, v.num, v.bin,
                         str::Join(v.multi, "\x1f"));
  if (depth >= 64) return out;
  if (auto subs = RegEnumKeys(key))
    for (const auto& s : *subs) out += fingerprint(key + "\\" + s.Name, depth + 1);
  return out;
}

std::atomic<std::uint64_t> g_subtreeLooks{0};

// Sets an eventfd that waits poll beside their own descriptor. The write fails only when the
// counter is already at its top, and the event is then set anyway.
void setEvent(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The subtree is looked at only when a hive file was written since the last look: a wait while
// the registry rests reads nothing (a look walks the subtree, a hive read for each key).
class regNotify final : public RegSubtreeNotify {
 public:
  regNotify(std::string key, int fd, int cancel) : key_(std::move(key)), fd_(fd), cancel_(cancel) {}
  ~regNotify() override {
    ::close(fd_);
    ::close(cancel_);
  }

  Status Arm() override {
    drain();  // what was written so far is in the look below
    armed_ = true;
    base_ = look();
    return {};
  }

  Result<bool> Wait(std::uint32_t ms) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (r < 0 && errno != EINTR) return Fail(OsError("wait for a registry change", key_));
      if (r > 0 && p[1].revents) return Fail("the wait for a registry change was cancelled", kOperationAborted);
      // Drained before the look: a write after it is heard at the next poll.
      if (r > 0 && drain() && armed_ && look() != base_) {
        armed_ = false;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  void Cancel() override { setEvent(cancel_); }

 private:
  // True when a hive file was written since the last drain.
  bool drain() {
    bool any = false;
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }
  std::string look() {
    ++g_subtreeLooks;
    return fingerprint(key_);
  }

  std::string key_;
  int fd_, cancel_;
  bool armed_ = false;
  std::string base_;
};

}  // namespace

Result<std::unique_ptr<RegSubtreeNotify>> RegSubtreeNotify::Open(std::string_view key) {
  if (!RegKeyExists(key)) return Fail(fmt::format("open registry key {}: not found", key), codes::kFileNotFound);
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Fail(OsError("watch the registry", key));
  std::string dir = MachineRoot() + "/registry";
  // Hives are replaced by rename, so the folder is watched, not the file.
  if (inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
    Error e = OsError("watch the registry", dir);
    ::close(fd);
    return Fail(e);
  }
  int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) {
    Error e = OsError("watch the registry", key);
    ::close(fd);
    return Fail(e);
  }
  return std::unique_ptr<RegSubtreeNotify>(new regNotify(std::string(key), fd, cancel));
}

namespace linux_impl {
std::uint64_t RegSubtreeLooks() { return g_subtreeLooks.load(); }
}  // namespace linux_impl

namespace {

constexpr std::uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class dirChanges;
// The readers open in this process, for LoseDirChangesForTests.
std::mutex g_readersMu;
std::set<dirChanges*> g_readers;

class dirChanges final : public DirChanges {
 public:
  dirChanges(std::string host, int in, int cancel, int lose)
      : host_(std::move(host)), in_(in), cancel_(cancel), lose_(lose) {
    std::lock_guard lock(g_readersMu);
    g_readers.insert(this);
  }
  ~dirChanges() override {
    {
      std::lock_guard lock(g_readersMu);
      g_readers.erase(this);
    }
    ::close(in_);
    ::close(cancel_);
    ::close(lose_);
  }

  void lose() {
    std::uint64_t one = 1;
    (void)!::write(lose_, &one, sizeof one);
  }

  // Watches the folder and every folder below it; the files met in a folder watched late are
  // reported as added, since their making was not seen.
  void watchTree(const std::string& rel, bool late) {
    std::string path = rel.empty() ? host_ : host_ + "/" + rel;
    int wd = inotify_add_watch(in_, path.c_str(), kDirMask);
    if (wd < 0) return;
    dirs_[wd] = rel;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string child = (rel.empty() ? "" : rel + "/") + it->path().filename().string();
      if (it->is_directory(ec) && !it->is_symlink(ec)) watchTree(child, late);
      else if (late) queue_.push_back({kFileActionAdded, child});
    }
  }

  Result<std::uint32_t> Read(std::span<char> buffer) override {
    for (;;) {
      if (overflow_) {
        overflow_ = false;
        queue_.clear();
        return 0;
      }
      if (!queue_.empty()) return fill(buffer);
      pollfd p[3] = {{in_, POLLIN, 0}, {cancel_, POLLIN, 0}, {lose_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(OsError("read folder changes", host_));
      }
      if (p[1].revents) return Fail("the read was cancelled", kOperationAborted);
      if (std::uint64_t n = 0; p[2].revents && ::read(lose_, &n, sizeof n) == sizeof n) {
        overflow_ = true;
        continue;
      }
      alignas(inotify_event) char buf[16384];
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(OsError("read folder changes", host_));
      }
      for (char* q = buf; q < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(q);
        q += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow_ = true;
          continue;
        }
        auto d = dirs_.find(ev->wd);
        if (d == dirs_.end() || ev->len == 0) continue;
        std::string rel = (d->second.empty() ? "" : d->second + "/") + ev->name;
        if (ev->mask & IN_ISDIR) {
          if (ev->mask & (IN_CREATE | IN_MOVED_TO)) watchTree(rel, true);
          continue;
        }
        if (ev->mask & IN_CREATE) queue_.push_back({kFileActionAdded, rel});
        else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) queue_.push_back({kFileActionModified, rel});
        else if (ev->mask & IN_MOVED_TO) queue_.push_back({kFileActionRenamedNew, rel});
        else if (ev->mask & IN_MOVED_FROM) queue_.push_back({kFileActionRenamedOld, rel});
        else if (ev->mask & IN_DELETE) queue_.push_back({kFileActionRemoved, rel});
      }
    }
  }

  void Cancel() override { setEvent(cancel_); }

 private:
  struct item {
    std::uint32_t action;
    std::string rel;
  };

  // As many records as fit; the rest wait for the next read.
  std::uint32_t fill(std::span<char> buffer) {
    std::size_t off = 0, last = SIZE_MAX;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<char>(v >> (8 * i));
    };
    while (!queue_.empty()) {
      std::string name = utf::ToUtf16LE(str::ReplaceAll(queue_.front().rel, "/", "\\"));
      std::size_t size = (12 + name.size() + 3) & ~std::size_t{3};
      if (off + size > buffer.size()) break;
      if (last != SIZE_MAX) put32(last, static_cast<std::uint32_t>(off - last));
      put32(off, 0);
      put32(off + 4, queue_.front().action);
      put32(off + 8, static_cast<std::uint32_t>(name.size()));
      std::copy(name.begin(), name.end(), buffer.begin() + static_cast<std::ptrdiff_t>(off + 12));
      last = off;
      off += size;
      queue_.pop_front();
    }
    if (off == 0) {  // one name larger than the buffer: lost, as on Windows
      queue_.pop_front();
      return 0;
    }
    return static_cast<std::uint32_t>(off);
  }

  std::string host_;
  int in_, cancel_, lose_;
  std::map<int, std::string> dirs_;
  std::deque<item> queue_;
  bool overflow_ = false;
};

}  // namespace

void LoseDirChangesForTests() {
  std::lock_guard lock(g_readersMu);
  for (auto* d : g_readers) d->lose();
}

Result<std::unique_ptr<DirChanges>> DirChanges::Open(std::string_view folder) {
  auto host = HostPath(folder);
  if (!host) return Fail(host.error());
  auto st = Stat(folder);
  if (!st) return Fail(st.error());
  if (!st->isDir) return Fail(fmt::format("{} is not a folder", folder), ErrorCode{267});
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int lose = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (in < 0 || cancel < 0 || lose < 0) {
    Error e = OsError("watch", *host);
    for (int fd : {in, cancel, lose})
      if (fd >= 0) ::close(fd);
    return Fail(e);
  }
  auto d = std::make_unique<dirChanges>(*host, in, cancel, lose);
  d->watchTree("", false);
  return std::unique_ptr<DirChanges>(std::move(d));
}

Status MoveFileEx(std::string_view from, std::string_view to, std::uint32_t flags) {
  if (flags & kMoveDelayUntilReboot) {
    constexpr std::string_view kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    std::vector<std::string> pending;
    if (auto v = RegGetValue(kKey, "PendingFileRenameOperations"); v && v->type == RegType::MultiSz) pending = v->multi;
    pending.push_back("\\??\\" + std::string(from));
    pending.push_back(to.empty() ? "" : "!\\??\\" + std::string(to));
    return RegSetValue(kKey, RegValue::Multi("PendingFileRenameOperations", pending));
  }
  if (!(flags & kMoveReplaceExisting) && Exists(to))
    return Fail(fmt::format("move {}: {} exists", from, to), codes::kAlreadyExists);
  auto r = Rename(from, to);
  if (r || !(flags & kMoveCopyAllowed)) return r;
  if (auto c = CopyFile(from, to); !c) return c;
  return RemoveFile(from);
}

}  // namespace veq::platform
