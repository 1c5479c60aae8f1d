// Oplocks over fanotify permission events, file users from /proc/*/fd, the interrupt tick.
#include "platform/oplock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/oplock_proc.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"

namespace veq::platform {

using namespace linux_impl;

namespace {

constexpr std::uint64_t kPermEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// How often a guard looks whether its file still sits at its path.
constexpr int kVanishCheckMs = 1000;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> idOf(const std::string& host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Processes with a descriptor on the file. stat() of a /proc fd link reaches the file without
// opening it, so a guarded file is never opened here.
bool usedBy(std::uint32_t pid, FileId id) {
  for (std::uint32_t fd : NumericEntries(fmt::format("/proc/{}/fd", pid))) {
    struct stat st;
    if (::stat(fmt::format("/proc/{}/fd/{}", pid, fd).c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino)
      return true;
  }
  return false;
}

std::vector<std::uint32_t> usersOf(FileId id) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : NumericEntries("/proc"))
    if (usedBy(pid, id)) out.push_back(pid);
  return out;
}

// The flags of the opener's openat, read from the thread held in it: the main thread first,
// else the first thread found in an openat (which one of several opening at once is unknown).
std::optional<std::uint64_t> openFlagsOf(std::uint32_t pid, std::uint32_t& tid) {
  auto of = [pid](std::uint32_t t) -> std::optional<std::uint64_t> {
    auto text = ReadSmallFile(fmt::format("/proc/{}/task/{}/syscall", pid, t), 512);
    if (!text) return std::nullopt;
    return OpenFlagsFromSyscall(*text, SYS_openat);
  };
  if (auto f = of(pid)) {
    tid = pid;
    return f;
  }
  for (std::uint32_t t : NumericEntries(fmt::format("/proc/{}/task", pid))) {
    if (t == pid) continue;
    if (auto f = of(t)) {
      tid = t;
      return f;
    }
  }
  return std::nullopt;
}

void fillModes(OplockBreak& b, std::uint64_t mask) {
  if (mask & FAN_OPEN_EXEC_PERM) {
    b.Flags = kOplockOutputModesProvided;
    b.AccessMode = kGenericExecute;
    b.ShareMode = 7;
    return;
  }
  auto flags = openFlagsOf(b.Opener, b.OpenerThread);
  if (!flags) return;
  b.Flags = kOplockOutputModesProvided;
  b.AccessMode = AccessFromOpenFlags(*flags);
  b.ShareMode = 7;  // Linux has no share modes: everything is shared
}

}  // namespace

namespace linux_impl {

std::optional<std::uint64_t> OpenFlagsFromSyscall(std::string_view text, long openatNumber) {
  // "<nr> <arg1> ... <arg6> <sp> <pc>", arguments in hexadecimal with a 0x prefix.
  std::array<std::uint64_t, 4> v{};
  std::size_t n = 0;
  while (n < v.size()) {
    while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    int base = 10;
    if (text.starts_with("0x")) {
      text.remove_prefix(2);
      base = 16;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), v[n], base);
    if (r.ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
    ++n;
  }
  if (n < 4 || static_cast<long>(v[0]) != openatNumber) return std::nullopt;
  return v[3];
}

std::uint32_t AccessFromOpenFlags(std::uint64_t flags) {
  std::uint32_t access = 0;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: access = kGenericRead; break;
    case O_WRONLY: access = kGenericWrite; break;
    default: access = kGenericRead | kGenericWrite; break;
  }
  if (flags & O_TRUNC) access |= kGenericWrite;
  return access;
}

}  // namespace linux_impl

struct Oplock::Impl {
  std::string path;
  std::string host;
  FileId id;
  mutable std::mutex mu;  // guards the descriptors against a Release from another thread
  int group = -1;
  std::vector<int> held;  // event descriptors waiting for their answer
  bool broke = false;
  bool released = false;
  std::string marker;  // the break-in-progress marker of this file
  bool marked = false;

  ~Impl() {
    release();
    // Closing the group answers every event still queued with "allow". It waits for the kernel
    // to finish with the group's marks, which takes long enough to keep it out of Release.
    if (group >= 0) ::close(group);
  }

  void allow(int fd) {
    fanotify_response r{fd, FAN_ALLOW};
    (void)!::write(group, &r, sizeof r);  // if this fails, closing the group allows it
    ::close(fd);
  }

  void release() {
    std::lock_guard lock(mu);
    if (group < 0 || released) return;
    released = true;
    for (int fd : held) allow(fd);
    held.clear();
    // No new events once the mark is gone; those queued meanwhile are let through here.
    (void)!::fanotify_mark(group, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      ssize_t n = ::read(group, buf, sizeof buf);
      if (n <= 0) break;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n))
        if (m->fd >= 0) allow(m->fd);
    }
    if (marked) ::unlink(marker.c_str());
    marked = false;
  }

  // Reads queued events; keeps each permission event's descriptor for the answer. The first
  // opener named is returned.
  Result<std::optional<OplockBreak>> readEvents() {
    alignas(fanotify_event_metadata) char buf[4096];
    ssize_t n = ::read(group, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::optional<OplockBreak>{};
      return Fail(OsError("read oplock events", path));
    }
    std::optional<OplockBreak> first;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->vers != FANOTIFY_METADATA_VERSION) return Fail("oplock events: unknown event layout", codes::kNotSupported);
      if (m->fd < 0) continue;
      if (!(m->mask & kPermEvents)) {
        ::close(m->fd);
        continue;
      }
      held.push_back(m->fd);
      if (first) continue;
      OplockBreak b;
      b.Opener = static_cast<std::uint32_t>(m->pid);
      if (b.Opener != 0) fillModes(b, m->mask);
      first = b;
    }
    return first;
  }
};

Oplock::Oplock() = default;
Oplock::Oplock(Oplock&& o) noexcept = default;
Oplock& Oplock::operator=(Oplock&& o) noexcept = default;
Oplock::~Oplock() = default;

Result<std::optional<OplockBreak>> Oplock::WaitForBreak(std::stop_token stop) {
  if (Released()) return Fail("wait for oplock break: the oplock is closed", codes::kInvalidHandle);
  if (impl_->broke) return Fail("wait for oplock break: it broke already", codes::kInvalidParameter);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(OsError("wait for oplock break", impl_->path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};
  std::stop_callback onStop(stop, [wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return std::optional<OplockBreak>{};
    pollfd fds[2] = {{impl_->group, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, kVanishCheckMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("wait for oplock break", impl_->path));
    }
    if (fds[1].revents) return std::optional<OplockBreak>{};
    std::optional<OplockBreak> b;
    if (fds[0].revents) {
      std::lock_guard lock(impl_->mu);
      auto got = impl_->readEvents();
      if (!got) return Fail(got.error());
      b = *got;
    } else {
      // A file deleted or renamed away sends no open; Windows breaks the oplock for it.
      auto now = idOf(impl_->host);
      if (now && now->dev == impl_->id.dev && now->ino == impl_->id.ino) continue;
      b = OplockBreak{kOplockOutputModesProvided, kAccessDelete, 7, 0, 0};
    }
    if (!b) continue;
    impl_->broke = true;
    if (b->Opener != 0) {
      int fd = ::open(impl_->marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      impl_->marked = fd >= 0;
    }
    return b;
  }
}

namespace {
// The owner counts as a user, as its oplock handle has the file open on Windows.
std::vector<std::uint32_t> withSelf(std::vector<std::uint32_t> users) {
  auto self = static_cast<std::uint32_t>(::getpid());
  if (std::find(users.begin(), users.end(), self) == users.end()) {
    users.push_back(self);
    std::sort(users.begin(), users.end());
  }
  return users;
}
}  // namespace

std::vector<std::uint32_t> Oplock::Users() const {
  if (Released()) return {};
  return withSelf(usersOf(impl_->id));
}

bool Oplock::UsedBy(std::uint32_t pid) const {
  if (Released()) return false;
  return pid == static_cast<std::uint32_t>(::getpid()) || usedBy(pid, impl_->id);
}

void Oplock::Release() {
  if (impl_) impl_->release();
}

bool Oplock::Released() const {
  if (!impl_) return true;
  std::lock_guard lock(impl_->mu);
  return impl_->group < 0 || impl_->released;
}

Result<Oplock> RequestOplock(std::string_view path) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  struct stat st;
  if (::stat(host->c_str(), &st) != 0) return Fail(OsError("open", path));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("request oplock {}: not a file", path), codes::kAccessDenied);
  int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                              O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (group < 0) return Fail(OsError("request oplock", path));
  Oplock lock;
  lock.impl_ = std::make_unique<Oplock::Impl>();
  auto& im = *lock.impl_;
  im.path = std::string(path);
  im.host = *host;
  im.id = FileId{st.st_dev, st.st_ino};
  im.group = group;
  im.marker = OplockBreakMarker(st.st_dev, st.st_ino);
  ::mkdir((MachineRoot() + "/oplocks").c_str(), 0700);  // may exist; a failure only loses the marker
  if (::fanotify_mark(group, FAN_MARK_ADD, kPermEvents, AT_FDCWD, host->c_str()) != 0)
    return Fail(OsError("request oplock", path));
  // The mark is on whatever the path named at that moment: it must be the file looked at.
  auto marked = idOf(*host);
  if (!marked || marked->dev != st.st_dev || marked->ino != st.st_ino || !usersOf(im.id).empty())
    return Fail("oplock not granted", codes::kOplockNotGranted);
  return lock;
}

std::vector<std::uint32_t> FileUsers(std::string_view path) {
  auto host = HostPath(path);
  if (!host) return {};
  auto id = idOf(*host);
  if (!id) return {};
  return withSelf(usersOf(*id));  // the caller's own handle of the query
}

std::uint32_t InterruptTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return static_cast<std::uint32_t>(ns / 15'625'000ull);
}

}  // namespace veq::platform
