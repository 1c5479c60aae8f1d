// Oplocks over fanotify permission events in one notification group per process, file users from
// /proc/*/fd, the interrupt tick.
#include "platform/oplock.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/linux/fanotify_group.h"
#include "platform/linux/nolinks.h"
#include "platform/linux/oplock_proc.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"

namespace veq::platform {

using namespace linux_impl;

namespace {

constexpr std::uint64_t kPermEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// How often a guard looks whether its file still sits at its path: at once when one of its files
// lost or changed a name (unlinked, renamed, replaced), else every minute (a folder above it
// renamed), or every second for a file whose names can't be watched.
constexpr int kVanishCheckMs = 1000;
constexpr int kVanishBackstopMs = 60'000;
constexpr std::uint32_t kNameEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

std::optional<FileId> idOf(const std::string& host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Processes with a descriptor on the file (but the descriptor `skipFd` of this process).
// stat() of a /proc fd link reaches the file without opening it, so a guarded file is never
// opened here.
bool usedBy(std::uint32_t pid, FileId id, int skipFd = -1) {
  const bool self = pid == static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t fd : NumericEntries(fmt::format("/proc/{}/fd", pid))) {
    if (self && static_cast<int>(fd) == skipFd) continue;
    struct stat st;
    if (::stat(fmt::format("/proc/{}/fd/{}", pid, fd).c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino)
      return true;
  }
  return false;
}

// The processes with a descriptor on each of the files, in one look at every process (this
// process's descriptors in `skipFds` left out).
std::map<FileId, std::vector<std::uint32_t>> usersOfEach(const std::set<FileId>& ids, const std::set<int>& skipFds) {
  std::map<FileId, std::vector<std::uint32_t>> out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : NumericEntries("/proc"))
    for (std::uint32_t fd : NumericEntries(fmt::format("/proc/{}/fd", pid))) {
      if (pid == self && skipFds.contains(static_cast<int>(fd))) continue;
      struct stat st;
      if (::stat(fmt::format("/proc/{}/fd/{}", pid, fd).c_str(), &st) != 0) continue;
      auto id = FileId{st.st_dev, st.st_ino};
      if (!ids.contains(id)) continue;
      auto& users = out[id];
      if (users.empty() || users.back() != pid) users.push_back(pid);
    }
  return out;
}

std::vector<std::uint32_t> usersOf(FileId id, int skipFd = -1) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : NumericEntries("/proc"))
    if (usedBy(pid, id, skipFd)) out.push_back(pid);
  return out;
}

// A descriptor's own path in /proc: marking through it reaches exactly the object the
// descriptor was opened on.
std::string fdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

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

namespace {

// One open held inside its open(), waiting for an answer.
struct Held {
  int fd = -1;  // the event's descriptor, the answer's key
  std::uint32_t pid = 0;
  std::uint64_t mask = 0;
};

// The process's one notification group for all its oplocks, and what each oplock holds. Any
// thread that waits for a break reads the group; events go to the oplock of their file.
struct Group {
  int fd = -1;
  int names = -1;   // inotify: the guarded files' names changed; -1 without one
  pid_t owner = 0;  // a forked child makes its own
  std::mutex mu;    // the map, every oplock's queues and flags, and reading the group
  std::map<FileId, Oplock::Impl*> byFile;

  // Closing the group answers every event still queued with "allow". It waits for the kernel to
  // finish with the group's marks, which takes long enough to keep it out of Release.
  ~Group() {
    if (fd >= 0) ::close(fd);
    if (names >= 0) ::close(names);
  }
  void allow(int event) {
    fanotify_response r{event, FAN_ALLOW};
    (void)!::write(fd, &r, sizeof r);  // if this fails, closing the group allows it
    ::close(event);
  }
  Status pump();  // under mu
  void pumpNames();  // under mu
};

std::mutex g_groupMu;
std::weak_ptr<Group> g_group;

Result<std::shared_ptr<Group>> sharedGroup() {
  std::lock_guard lock(g_groupMu);
  if (auto g = g_group.lock(); g && g->owner == ::getpid()) return g;
  // An unlimited queue: a full queue would let a permission event through unasked.
  int fd = MakeFanotifyGroup(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                             O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) return Fail(OsError("make the oplocks' notification group", ""));
  auto g = std::make_shared<Group>();
  g->fd = fd;
  g->names = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // without it, looks every second
  g->owner = ::getpid();
  g_group = g;
  return g;
}

// The waiting thread runs at the lowest real-time priority (SCHED_FIFO 1) from the moment it
// waits until a break's opener is named: an open of a guarded file then wakes it ahead of every
// ordinary thread of a busy machine, as the opener is held until it is named and stopped. What
// runs that way is bounded to one read of the queued events, taking the break and the named
// callback; the rest of a break (what the opener asked for, the marker) and of the wait (the
// vanish check) runs at the thread's own priority again. Without the right to raise it
// (CAP_SYS_NICE) the thread keeps its priority. A child forked meanwhile starts ordinary.
class Urgent {
 public:
  Urgent() = default;
  Urgent(const Urgent&) = delete;
  Urgent& operator=(const Urgent&) = delete;
  ~Urgent() { lower(); }
  void raise() {
    if (raised_ || denied_) return;
    policy_ = ::sched_getscheduler(0);
    if (policy_ < 0 || (policy_ & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;  // already its own choice
    if (::sched_getparam(0, &param_) != 0) return;
    sched_param rt{};
    rt.sched_priority = 1;
    if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &rt) != 0) {
      denied_ = true;  // asked again by the next wait of this thread
      return;
    }
    raised_ = true;
  }
  void lower() {
    if (!raised_) return;
    (void)::sched_setscheduler(0, policy_, &param_);  // going back to one's own policy needs no right
    raised_ = false;
  }
  bool raised() const { return raised_; }

 private:
  bool raised_ = false;
  bool denied_ = false;
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

void notify(int eventFd) {
  std::uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  std::uint64_t v = 0;
  (void)!::read(eventFd, &v, sizeof v);
}

}  // namespace

struct Oplock::Impl {
  std::string path;
  std::string host;
  FileId id;
  int pathFd = -1;  // O_PATH descriptor of the marked file, never followed through a link
  int ready = -1;   // eventfd: events were queued for this oplock
  int watch = -1;   // the inotify watch of the file's names
  bool renamed = false;  // a name of the file changed since its waiter last looked
  std::shared_ptr<Group> group;
  std::string marker;  // the break-in-progress marker of this file
  // Under group->mu:
  std::deque<Held> queue;  // opens waiting for a break of their own
  std::vector<Held> held;  // the opens of the pending break
  bool broke = false;      // a break waits for its acknowledgement
  bool vanished = false;   // the file left its path; told once
  bool released = false;
  bool marked = false;

  ~Impl() {
    release();
    if (pathFd >= 0) ::close(pathFd);
    if (ready >= 0) ::close(ready);
  }

  void unmark() {
    if (marked) ::unlink(marker.c_str());
    marked = false;
  }

  void release() {
    if (!group) return;
    {
      std::lock_guard lock(group->mu);
      if (released) return;
      released = true;
      if (auto it = group->byFile.find(id); it != group->byFile.end() && it->second == this) group->byFile.erase(it);
      for (const auto& h : held) group->allow(h.fd);
      for (const auto& h : queue) group->allow(h.fd);
      held.clear();
      queue.clear();
      // No new events once the mark is gone; those queued in the kernel meanwhile find no oplock
      // of their file and are let through here.
      (void)!::fanotify_mark(group->fd, FAN_MARK_REMOVE, kPermEvents, AT_FDCWD, fdPath(pathFd).c_str());
      if (watch >= 0) (void)::inotify_rm_watch(group->names, watch);  // gone with its file already is fine
      (void)group->pump();  // a failed read leaves them to the next reader or the group's close
    }
    ::close(pathFd);
    pathFd = -1;
    unmark();
    notify(ready);  // a waiter on this oplock sees it closed
  }

  // The next opener's break from the queue: every queued open of that process. Under mu.
  std::optional<OplockBreak> takeBreak(std::uint64_t& mask) {
    if (released || broke || queue.empty()) return std::nullopt;
    OplockBreak b;
    b.Opener = queue.front().pid;
    mask = 0;
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->pid != b.Opener) {
        ++it;
        continue;
      }
      mask |= it->mask;
      held.push_back(*it);
      it = queue.erase(it);
    }
    broke = true;
    return b;
  }
};

Status Group::pump() {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return {};
      return Fail(OsError("read oplock events", ""));
    }
    if (n == 0) return {};
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->vers != FANOTIFY_METADATA_VERSION) return Fail("oplock events: unknown event layout", codes::kNotSupported);
      if (m->fd < 0) continue;
      if (!(m->mask & kPermEvents)) {
        ::close(m->fd);
        continue;
      }
      struct stat st;
      Oplock::Impl* im = nullptr;
      if (::fstat(m->fd, &st) == 0)
        if (auto it = byFile.find(FileId{st.st_dev, st.st_ino}); it != byFile.end()) im = it->second;
      if (!im || im->released) {
        allow(m->fd);
        continue;
      }
      im->queue.push_back({m->fd, static_cast<std::uint32_t>(m->pid), m->mask});
      notify(im->ready);
    }
  }
}

// A name of a guarded file changed: its oplock's waiter looks whether the file left its path.
void Group::pumpNames() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(names, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      for (auto& [id, im] : byFile)
        if (e->wd == im->watch || (e->mask & IN_Q_OVERFLOW)) {
          im->renamed = true;
          notify(im->ready);
        }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// Reaches into oplocks for the wait over several.
struct OplockAccess {
  static Oplock::Impl* impl(Oplock* o) { return o ? o->impl_.get() : nullptr; }
  static Result<Oplock> marked(std::string_view path, const std::optional<OplockFileId>& expect);
};

namespace {

// The file is at its path still, reached as the guard reached it: without a link on the way.
bool stillAt(const std::string& host, FileId id) {
  int fd = OpenNoLinks(host, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool same = ::fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
  ::close(fd);
  return same;
}

bool closed(Oplock::Impl& im) {
  std::lock_guard lock(im.group->mu);
  return im.released;
}

// The rest of a break once its opener is named: what it asked for, and the marker that makes
// opens that must not wait fail.
void finishBreak(Oplock::Impl& im, OplockBreak& b, std::uint64_t mask) {
  if (b.Opener != 0) fillModes(b, mask);
  int fd = ::open(im.marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(im.group->mu);
  im.marked = fd >= 0;
}

// The first break the locks have waiting, taken; mask gets the access its opener asked for.
std::optional<AnyBreak> takeAnyBreak(Group& group, const std::vector<Oplock::Impl*>& ims, std::uint64_t& mask) {
  std::lock_guard lock(group.mu);
  for (std::size_t i = 0; i < ims.size(); ++i)
    if (ims[i])
      if (auto b = ims[i]->takeBreak(mask)) return AnyBreak{i, *b};
  return std::nullopt;
}

// The first lock whose file is no longer at its path, broken as a delete breaks it.
std::optional<AnyBreak> vanishedBreak(Group& group, const std::vector<Oplock::Impl*>& ims) {
  std::lock_guard lock(group.mu);
  for (std::size_t i = 0; i < ims.size(); ++i) {
    auto* im = ims[i];
    if (!im || im->released || im->broke || im->vanished) continue;
    if (stillAt(im->host, im->id)) continue;
    im->vanished = true;
    im->broke = true;
    return AnyBreak{i, OplockBreak{kOplockOutputModesProvided, kAccessDelete, 7, 0, 0}};
  }
  return std::nullopt;
}

// One wait of at most ms (a minute at the most) for the stop, a lease break, a lock's own wake-up
// or a change of a watched name, then what came is read: the lock's wake-ups drained, the names'
// and the leases' events pumped. A signal that cuts the wait is no failure.
Status pollOnce(int wake, Group* group, const std::vector<Oplock::Impl*>& ims, std::vector<pollfd>& fds,
                long long ms) {
  fds.clear();
  fds.push_back({wake, POLLIN, 0});
  if (group) fds.push_back({group->fd, POLLIN, 0});
  for (auto* im : ims)
    if (im && im->ready >= 0) fds.push_back({im->ready, POLLIN, 0});
  const std::size_t readies = fds.size();
  if (group && group->names >= 0) fds.push_back({group->names, POLLIN, 0});
  int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 60'000)));
  if (r < 0) {
    if (errno == EINTR) return {};
    return Fail(OsError("wait for oplock break", ""));
  }
  for (std::size_t k = group ? 2 : 1; k < readies; ++k)
    if (fds[k].revents) drain(fds[k].fd);
  if (readies < fds.size() && fds[readies].revents) {
    std::lock_guard lock(group->mu);
    group->pumpNames();
  }
  if (group && fds[1].revents) {
    std::lock_guard lock(group->mu);
    if (auto s = group->pump(); !s) return Fail(s.error());
  }
  return {};
}

}  // namespace

Result<std::optional<AnyBreak>> WaitForAnyBreak(std::span<Oplock* const> locks, std::stop_token stop,
                                                std::chrono::milliseconds timeout, const OpenerNamedFunc& named) {
  std::vector<Oplock::Impl*> ims;
  ims.reserve(locks.size());
  std::shared_ptr<Group> group;
  for (Oplock* o : locks) {
    auto* im = OplockAccess::impl(o);
    ims.push_back(im);
    if (im && im->group && !group) group = im->group;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(OsError("wait for oplock break", ""));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};
  std::stop_callback onStop(stop, [wake] { notify(wake); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Files whose names are watched are looked at when one changed, and seldom otherwise.
  bool watched = group && group->names >= 0;
  if (group) {
    std::lock_guard lock(group->mu);
    for (auto* im : ims)
      if (im && im->watch < 0) watched = false;
  }
  const auto lookEvery = std::chrono::milliseconds(watched ? kVanishBackstopMs : kVanishCheckMs);
  auto nextLook = std::chrono::steady_clock::now() + lookEvery;
  std::vector<pollfd> fds;
  Urgent urgent;
  for (;;) {
    if (stop.stop_requested()) return std::optional<AnyBreak>{};
    std::uint64_t mask = 0;
    std::optional<AnyBreak> got = group ? takeAnyBreak(*group, ims, mask) : std::nullopt;
    if (got) {
      if (named && got->Break.Opener != 0) named(got->Index, got->Break.Opener);
      urgent.lower();
      finishBreak(*ims[got->Index], got->Break, mask);
      return got;
    }
    auto now = std::chrono::steady_clock::now();
    bool renamed = false;
    if (group) {
      std::lock_guard lock(group->mu);
      for (auto* im : ims)
        if (im && std::exchange(im->renamed, false)) renamed = true;
    }
    if ((renamed || now >= nextLook) && group) {
      urgent.lower();
      // A file deleted or renamed away sends no open; Windows breaks the oplock for it.
      nextLook = now + lookEvery;
      if (auto gone = vanishedBreak(*group, ims)) return gone;
    }
    if (now >= deadline || std::none_of(ims.begin(), ims.end(), [&](Oplock::Impl* im) { return im && !closed(*im); }))
      return std::optional<AnyBreak>{};
    auto until = std::min(deadline, group ? nextLook : deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    urgent.raise();
    if (auto s = pollOnce(wake, group.get(), ims, fds, ms); !s) return Fail(s.error());
  }
}

Oplock::Oplock() = default;
Oplock::Oplock(Oplock&& o) noexcept = default;
Oplock& Oplock::operator=(Oplock&& o) noexcept = default;
Oplock::~Oplock() = default;

Result<std::optional<OplockBreak>> Oplock::WaitForBreak(std::stop_token stop) {
  if (Released()) return Fail("wait for oplock break: the oplock is closed", codes::kInvalidHandle);
  {
    std::lock_guard lock(impl_->group->mu);
    if (impl_->broke) return Fail("wait for oplock break: it broke already", codes::kInvalidParameter);
  }
  Oplock* self = this;
  for (;;) {
    auto got = WaitForAnyBreak(std::span<Oplock* const>(&self, 1), stop, std::chrono::hours(1));
    if (!got) return Fail(got.error());
    if (*got) return std::optional<OplockBreak>{(*got)->Break};
    if (stop.stop_requested()) return std::optional<OplockBreak>{};
    if (Released()) return Fail("wait for oplock break: the oplock is closed", codes::kInvalidHandle);
  }
}

Status Oplock::Acknowledge() {
  if (!impl_ || !impl_->group) return Fail("acknowledge an oplock break: the oplock is closed", codes::kInvalidHandle);
  auto& im = *impl_;
  {
    std::lock_guard lock(im.group->mu);
    if (im.released) return Fail("acknowledge an oplock break: the oplock is closed", codes::kInvalidHandle);
    if (!im.broke) return Fail("acknowledge an oplock break: none is pending", codes::kInvalidParameter);
    for (const auto& h : im.held) im.group->allow(h.fd);
    im.held.clear();
    im.broke = false;
    im.unmark();
    if (!im.queue.empty()) notify(im.ready);  // the next opener's break is ready
  }
  return {};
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
  if (!impl_ || !impl_->group) return true;
  std::lock_guard lock(impl_->group->mu);
  return impl_->released;
}

Result<Oplock> RequestOplock(std::string_view path, const std::optional<OplockFileId>& expect) {
  const OplockRequest one{path, expect};
  return std::move(RequestOplocks(std::span<const OplockRequest>(&one, 1)).front());
}

// Everything of a request up to its mark; whether anybody else has the file open is looked at
// after every mark of the requests is made.
Result<Oplock> OplockAccess::marked(std::string_view path, const std::optional<OplockFileId>& expect) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  // The object at the path itself, reached without following a link on any step: a folder on the
  // way swapped for a link would otherwise put the guard on another account's file. A link at
  // the path is opened as the link.
  int fd = OpenNoLinks(*host, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP)
    return Fail(fmt::format("request oplock {}: a link on the way, never followed", path), codes::kStopLoopingReparse);
  if (fd < 0) return Fail(OsError("open", path));
  Oplock lock;
  lock.impl_ = std::make_unique<Oplock::Impl>();
  auto& im = *lock.impl_;
  im.pathFd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(OsError("open", path));
  if (S_ISLNK(st.st_mode))
    return Fail(fmt::format("request oplock {}: a link, never guarded", path), codes::kStopLoopingReparse);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("request oplock {}: not a file", path), codes::kAccessDenied);
  // A second name could be another account's file linked in; the file the caller names by its
  // ID is guarded whatever names it has.
  if (st.st_nlink != 1 && !expect)
    return Fail(fmt::format("request oplock {}: the file has more than one name", path), codes::kCantAccessFile);
  if (expect) {
    auto info = GetFileInformationByHandle(FileHandle::Adopt(::dup(fd)));
    if (!info) return Fail(info.error());
    OplockFileId now{info->VolumeSerialNumber,
                     (static_cast<std::uint64_t>(info->FileIndexHigh) << 32) | info->FileIndexLow};
    if (now != *expect)
      return Fail(fmt::format("request oplock {}: another file than the one asked for", path), codes::kCantAccessFile);
  }
  im.path = std::string(path);
  im.host = *host;
  im.id = FileId{st.st_dev, st.st_ino};
  im.marker = OplockBreakMarker(st.st_dev, st.st_ino);
  im.ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (im.ready < 0) return Fail(OsError("request oplock", path));
  auto group = sharedGroup();
  if (!group) return Fail(group.error().Wrap(fmt::format("request oplock {}", path)));
  {
    std::lock_guard g((*group)->mu);
    if ((*group)->byFile.contains(im.id)) return Fail("oplock not granted", codes::kOplockNotGranted);
    // Known before the mark is made, so that no open of the file slips through unheld.
    (*group)->byFile[im.id] = &im;
    im.group = *group;
  }
  ::mkdir((MachineRoot() + "/oplocks").c_str(), 0700);  // may exist; a failure only loses the marker
  if (::fanotify_mark(im.group->fd, FAN_MARK_ADD, kPermEvents, AT_FDCWD, fdPath(fd).c_str()) != 0)
    return Fail(OsError("request oplock", path));
  if (im.group->names >= 0) {
    int w = ::inotify_add_watch(im.group->names, fdPath(fd).c_str(), kNameEvents);
    std::lock_guard g(im.group->mu);
    im.watch = w;
  }
  return lock;
}

std::vector<Result<Oplock>> RequestOplocks(std::span<const OplockRequest> requests) {
  std::vector<Result<Oplock>> out;
  out.reserve(requests.size());
  std::set<FileId> ids;
  std::set<int> own;
  for (const auto& r : requests) {
    out.push_back(OplockAccess::marked(r.Path, r.Expect));
    if (!out.back()) continue;
    ids.insert(out.back()->impl_->id);
    own.insert(out.back()->impl_->pathFd);
  }
  if (ids.empty()) return out;
  // Every mark is made: whoever opens a file from now on waits for its break, so a user that
  // is not seen here can only come through one.
  auto users = usersOfEach(ids, own);
  for (auto& r : out)
    if (r && users.contains(r->impl_->id)) r = Fail("oplock not granted", codes::kOplockNotGranted);
  return out;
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
