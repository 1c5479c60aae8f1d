// The clipboard model: per session, <root>/clipboard/<session>/ holds state.json (sequence
// number, owner, opener, listeners and the formats in the order set), f-<format> files with each
// format's bytes, open.lock (held while the clipboard is open), state.lock (held while the state
// changes), formats.json with formats.lock (the session's registered format names), lastinput,
// and w/<handle>: one datagram socket per message-only window. The folder belongs to the
// session's person and admits nobody else but root: the person's programs and the system's in
// that session share it, as they share the clipboard.
#include "platform/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/account.h"
#include "platform/linux/clipboard_internal.h"
#include "platform/linux/machine_state.h"
#include "platform/linux/oserror.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/wts.h"

namespace veq::platform {
namespace {

using jsonx::Json;

constexpr std::uint64_t kWindowTag = 0xC1B0000000000000ull;
constexpr std::uint64_t kWindowTagMask = 0xFFF0000000000000ull;
constexpr int kPidShift = 20;
constexpr std::uint64_t kCounterMask = (1ull << kPidShift) - 1;
constexpr int kSendWaitMs = 1000;

// ---- folders and small files ----
//
// Programs of several accounts write here: the person's own, and the system's that run as root in
// the person's session. Every file is therefore named relative to a folder held open and checked
// (a real folder, of root or the session's person, that nobody else may change), never through a
// link, and never opened in a way that waits on a pipe someone put in a file's place.

std::string clipboardRoot() { return MachineRoot() + "/clipboard"; }
std::string sessionDir() { return clipboardRoot() + "/" + std::to_string(CurrentToken().session); }
std::string windowName(Hwnd w) { return fmt::format("{:016x}", w.value); }
std::string windowPath(Hwnd w) { return sessionDir() + "/w/" + windowName(w); }

class Folder {
 public:
  explicit Folder(int fd) : fd_(fd) {}
  Folder(Folder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Error deniedFolder(const std::string& shown) {
  return Error(fmt::format("the clipboard folder {} may be changed by another account", shown), codes::kAccessDenied);
}

// The account of the person signed in to the session; root for a session nobody signed in to.
uid_t sessionOwner(std::uint32_t session) {
  for (const auto& s : Sessions())
    if (s.id == session && s.userSid)
      if (auto uid = UidOfSid(*s.userSid)) return static_cast<uid_t>(*uid);
  return 0;
}

// Opens the folder `name` in `parent` without following a link, making it (with `mode`, owned by
// `owner` when made by root) unless `create` is off (then: nullopt when it is not there). A folder
// of anyone but root, the caller or `owner`, or one that others may change, is refused; one left
// open to others by an earlier version of this model is closed again when the caller may.
Result<std::optional<Folder>> holdFolder(int parent, const std::string& name, mode_t mode, uid_t owner, bool create,
                                         const std::string& shown) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool made = false;
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && create) {
    // A link or a file in the folder's place, left from a time others could write here: it goes
    // as itself, and the folder is made.
    if (::unlinkat(parent, name.c_str(), 0) != 0) return Fail(deniedFolder(shown));
    errno = ENOENT;
  }
  if (fd < 0 && errno == ENOENT) {
    if (!create) return std::optional<Folder>();
    if (::mkdirat(parent, name.c_str(), mode) == 0) made = true;
    else if (errno != EEXIST) return Fail(linux_impl::OsError("create folder", shown));
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(deniedFolder(shown));
    return Fail(linux_impl::OsError("open folder", shown));
  }
  Folder f(fd);
  if (made) {
    (void)::fchmod(fd, mode);  // past the umask
    if (::geteuid() == 0 && owner != 0 && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0)
      return Fail(linux_impl::OsError("give the person the folder", shown));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(linux_impl::OsError("open folder", shown));
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != owner) return Fail(deniedFolder(shown));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, mode) != 0) return Fail(deniedFolder(shown));
  // A folder root made before the person was known: theirs now, so that their programs can write.
  if (::geteuid() == 0 && st.st_uid == 0 && owner != 0) (void)::fchown(fd, owner, static_cast<gid_t>(-1));
  return std::optional<Folder>(std::move(f));
}

// The folder of the caller's session (made when missing unless `create` is off).
Result<std::optional<Folder>> sessionFolder(bool create) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  // Only passed through: a person's programs may not list the machine root.
  int rootFd = ::open(MachineRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(linux_impl::OsError("open folder", MachineRoot()));
  Folder machine(rootFd);
  auto all = holdFolder(machine.fd(), "clipboard", 0755, 0, create, clipboardRoot());
  if (!all) return Fail(all.error());
  if (!*all) return std::optional<Folder>();
  const std::uint32_t session = CurrentToken().session;
  return holdFolder((*all)->fd(), std::to_string(session), 0700, sessionOwner(session), create, sessionDir());
}

Result<Folder> ensureSession() {
  auto f = sessionFolder(true);
  if (!f) return Fail(f.error());
  return std::move(**f);
}

// The session's folder of windows.
Result<std::optional<Folder>> windowsFolder(const Folder& session, bool create) {
  return holdFolder(session.fd(), "w", 0700, sessionOwner(CurrentToken().session), create, sessionDir() + "/w");
}

// Replaces a file with new bytes in one rename (no flush: nothing outlives the session). The
// temporary's name is new and unguessable, so nothing can be waiting at it.
Status writeShared(const Folder& dir, const std::string& name, std::string_view data) {
  const std::string shown = sessionDir() + "/" + name;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.{:016x}.tmp", name, RandomU64());
    fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(linux_impl::OsError("write", shown));
  (void)::fchmod(fd, 0644);  // the file just made: readable by the session's other account past the umask
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = linux_impl::OsError("write", shown);
      ::close(fd);
      ::unlinkat(dir.fd(), tmp.c_str(), 0);
      return Fail(e);
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) {
    Error e = linux_impl::OsError("write", shown);
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Fail(e);
  }
  return {};
}

// Opens a plain file of the folder: never a link, a pipe or a device (ELOOP for those).
int openPlain(const Folder& dir, const std::string& name, int flags) {
  int fd = ::openat(dir.fd(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  // A file of the caller's own, named only here: readable by the session's other account past
  // the umask.
  if ((flags & O_CREAT) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 0777) != 0644)
    (void)::fchmod(fd, 0644);  // left as made, the other account's read fails and says so
  return fd;
}

std::optional<std::string> readSmall(const Folder& dir, const std::string& name) {
  int fd = openPlain(dir, name, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A lock file of the session's folder, held while this object lives. It is opened for reading
// only: taking the lock needs no more, and nothing is ever written through it.
int openLock(const Folder& dir, const std::string& name) {
  int fd = openPlain(dir, name, O_RDONLY | O_CREAT);
  if (fd < 0 && errno == ELOOP) {
    // Something other than a plain file took the name (left from a time others could write
    // here): a lock file is only a name, so a new one replaces it.
    (void)::unlinkat(dir.fd(), name.c_str(), 0);  // if it stays, the exclusive open below fails
    fd = openPlain(dir, name, O_RDONLY | O_CREAT | O_EXCL);
  }
  return fd;
}

class Lock {
 public:
  Lock(const Folder& dir, const std::string& name) {
    fd_ = openLock(dir, name);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- the session's clipboard state ----

struct State {
  std::uint32_t seq = 0;
  std::uint64_t owner = 0;
  std::uint64_t opener = 0;
  std::vector<std::uint32_t> formats;
  std::vector<std::uint64_t> listeners;
};

constexpr const char* kStateFile = "state.json";
std::string formatFile(std::uint32_t id) { return fmt::format("f-{}", id); }

State readState(const Folder& dir) {
  State s;
  auto text = readSmall(dir, kStateFile);
  if (!text) return s;
  auto j = jsonx::Parse(*text);
  if (!j || !j->is_object()) return s;  // a damaged clipboard reads as empty
  auto num = [&](const char* k) -> std::uint64_t {
    auto it = j->find(k);
    return it != j->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  s.seq = static_cast<std::uint32_t>(num("seq"));
  s.owner = num("owner");
  s.opener = num("opener");
  for (const char* k : {"formats", "listeners"}) {
    auto it = j->find(k);
    if (it == j->end() || !it->is_array()) continue;
    for (const auto& v : *it) {
      if (!v.is_number_unsigned()) continue;
      if (std::string_view(k) == "formats") s.formats.push_back(v.get<std::uint32_t>());
      else s.listeners.push_back(v.get<std::uint64_t>());
    }
  }
  return s;
}

// The state of the caller's session as it stands (empty when the session has no clipboard yet).
State readState() {
  auto dir = sessionFolder(false);
  return dir && *dir ? readState(**dir) : State{};
}

Status writeState(const Folder& dir, const State& s) {
  Json j{{"seq", s.seq}, {"owner", s.owner}, {"opener", s.opener}, {"formats", s.formats}, {"listeners", s.listeners}};
  return writeShared(dir, kStateFile, j.dump());
}

// Runs a change of the state under its lock; the change gets the session's folder.
template <class F>
Status changeState(F fn) {
  auto dir = ensureSession();
  if (!dir) return Fail(dir.error());
  Lock lock(*dir, "state.lock");
  if (!lock.ok()) return Fail(linux_impl::OsError("lock", sessionDir() + "/state.lock"));
  State s = readState(*dir);
  if (auto r = fn(*dir, s); !r) return r;
  return writeState(*dir, s);
}

// ---- windows of this process ----

struct Window {
  std::string className;
  int fd = -1;
  std::thread::id thread;
};

struct Opened {
  int lockFd = -1;
  Hwnd hwnd;
  bool changed = false;
};

std::mutex g_mu;
std::map<std::string, WndProc> g_classes;
std::map<std::uint64_t, Window> g_windows;
Opened g_open;
std::atomic<std::uint32_t> g_counter{0};
thread_local std::vector<std::uint64_t> t_windows;

// A message as it travels between processes.
struct Wire {
  std::uint64_t hwnd;
  std::uint64_t wParam;
  std::int64_t lParam;
  std::uint32_t message;
  std::uint32_t sent;  // the sender waits for a reply
};

Result<sockaddr_un> addressOf(Hwnd w) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = windowPath(w);
  if (path.size() >= sizeof a.sun_path) return Fail("The filename or extension is too long.", 206);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

std::optional<WndProc> procOf(std::uint64_t hwnd) {
  std::lock_guard lock(g_mu);
  auto w = g_windows.find(hwnd);
  if (w == g_windows.end()) return std::nullopt;
  auto c = g_classes.find(w->second.className);
  if (c == g_classes.end()) return std::nullopt;
  return c->second;
}

std::int64_t call(const Wire& m) {
  auto proc = procOf(m.hwnd);
  if (!proc) return 0;
  return (*proc)(Hwnd{m.hwnd}, m.message, m.wParam, m.lParam);
}

bool alive(Hwnd w) {
  if (!linux_impl::IsMessageWindow(w)) return false;
  {
    std::lock_guard lock(g_mu);
    if (g_windows.contains(w.value)) return true;
  }
  auto a = addressOf(w);
  if (!a) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0;
  ::close(fd);
  return ok;
}

// PostMessage: false when the window is gone.
bool post(Hwnd w, std::uint32_t message) {
  auto a = addressOf(w);
  if (!a) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // not known to be gone
  Wire m{w.value, 0, 0, message, 0};
  ssize_t n = ::sendto(fd, &m, sizeof m, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  int err = errno;
  ::close(fd);
  return n == sizeof m || (err != ECONNREFUSED && err != ENOENT);
}

// SendMessage: returns once the window's thread ran its procedure, or after the wait.
void send(Hwnd w, std::uint32_t message) {
  if (std::find(t_windows.begin(), t_windows.end(), w.value) != t_windows.end()) {
    (void)call(Wire{w.value, 0, 0, message, 1});
    return;
  }
  auto a = addressOf(w);
  if (!a) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  // An address of the kernel's choosing, for the reply.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) == 0) {
    Wire m{w.value, 0, 0, message, 1};
    if (::sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == sizeof m) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, kSendWaitMs) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(fd);
}

// Takes the next message of one window's socket: sent ones are handled here and answered.
std::optional<Wire> receive(int fd) {
  for (;;) {
    Wire m{};
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, &m, sizeof m, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof m) return std::nullopt;
    if (!m.sent) return m;
    (void)call(m);
    char done = 1;
    (void)::sendto(fd, &done, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from), fromLen);
  }
}

Status needOpen() {
  std::lock_guard lock(g_mu);
  if (g_open.lockFd < 0) return Fail("Thread does not have a clipboard open.", kErrorClipboardNotOpen);
  return {};
}

// Whether some process holds the clipboard open now.
bool heldOpen() {
  auto dir = sessionFolder(false);
  if (!dir || !*dir) return false;
  int fd = openPlain(**dir, "open.lock", O_RDONLY);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Registered format names are the session's, as each session has its own window station.
constexpr const char* kFormatsFile = "formats.json";

Json readFormats(const Folder& dir) {
  auto text = readSmall(dir, kFormatsFile);
  if (!text) return Json::object();
  auto j = jsonx::Parse(*text);
  return j && j->is_object() ? *j : Json::object();
}

}  // namespace

namespace linux_impl {

bool IsMessageWindow(Hwnd w) { return (w.value & kWindowTagMask) == kWindowTag; }

std::optional<std::uint32_t> MessageWindowPid(Hwnd w) {
  if (!alive(w)) return std::nullopt;
  return static_cast<std::uint32_t>((w.value & ~kWindowTagMask) >> kPidShift);
}

}  // namespace linux_impl

// ---- windows and messages ----

Status RegisterWindowClass(std::string_view className, WndProc proc) {
  std::lock_guard lock(g_mu);
  if (!g_classes.emplace(std::string(className), std::move(proc)).second)
    return Fail("Class already exists.", kErrorClassAlreadyExists);
  return {};
}

Result<Hwnd> CreateMessageWindow(std::string_view className) {
  {
    std::lock_guard lock(g_mu);
    if (!g_classes.contains(std::string(className))) return Fail("Cannot find window class.", kErrorCannotFindWndClass);
  }
  auto session = ensureSession();
  if (!session) return Fail(session.error());
  auto dir = windowsFolder(*session, true);
  if (!dir) return Fail(dir.error());
  const Folder& windows = **dir;
  Hwnd w{kWindowTag | (static_cast<std::uint64_t>(::getpid()) << kPidShift) | (++g_counter & kCounterMask)};
  const std::string name = windowName(w);
  // Bound through the held folder, so that no link on the way can place it elsewhere.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string at = fmt::format("/proc/self/fd/{}/{}", windows.fd(), name);
  std::memcpy(a.sun_path, at.c_str(), at.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(linux_impl::OsError("create window", className));
  ::unlinkat(windows.fd(), name.c_str(), 0);  // a window of a process that died with this handle
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    Error e = linux_impl::OsError("create window", className);
    ::close(fd);
    return Fail(e);
  }
  // Any program of the session may send to it (the folder keeps everyone else out); a link put in
  // its place meanwhile is not followed.
  (void)::fchmodat(windows.fd(), name.c_str(), 0666, AT_SYMLINK_NOFOLLOW);
  {
    std::lock_guard lock(g_mu);
    g_windows[w.value] = Window{std::string(className), fd, std::this_thread::get_id()};
  }
  t_windows.push_back(w.value);
  return w;
}

Status DestroyWindow(Hwnd w) {
  int fd = -1;
  {
    std::lock_guard lock(g_mu);
    auto it = g_windows.find(w.value);
    if (it == g_windows.end()) return Fail("Invalid window handle.", kErrorInvalidWindowHandle);
    fd = it->second.fd;
    g_windows.erase(it);
  }
  std::erase(t_windows, w.value);
  ::close(fd);
  if (auto session = sessionFolder(false); session && *session)
    if (auto windows = windowsFolder(**session, false); windows && *windows)
      ::unlinkat((*windows)->fd(), windowName(w).c_str(), 0);
  (void)RemoveClipboardFormatListener(w);
  return {};
}

std::int64_t DefWindowProc(Hwnd, std::uint32_t, std::uint64_t, std::int64_t) { return 0; }

bool PeekMessage(Msg& out) {
  for (std::size_t i = 0; i < t_windows.size(); ++i) {
    int fd = -1;
    {
      std::lock_guard lock(g_mu);
      auto it = g_windows.find(t_windows[i]);
      if (it == g_windows.end()) continue;
      fd = it->second.fd;
    }
    if (auto m = receive(fd)) {
      out = Msg{Hwnd{m->hwnd}, m->message, m->wParam, m->lParam};
      return true;
    }
  }
  return false;
}

std::int64_t DispatchMessage(const Msg& m) { return call(Wire{m.hwnd.value, m.wParam, m.lParam, m.message, 0}); }

Result<Woken> MsgWaitForMultipleObjects(const EventObject* event, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> fds;
  if (event) fds.push_back({static_cast<int>(event->native()), POLLIN, 0});
  {
    std::lock_guard lock(g_mu);
    for (auto h : t_windows)
      if (auto it = g_windows.find(h); it != g_windows.end()) fds.push_back({it->second.fd, POLLIN, 0});
  }
  const int ms = timeout ? static_cast<int>(std::max<std::int64_t>(0, timeout->count())) : -1;
  int n;
  while ((n = ::poll(fds.data(), fds.size(), ms)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fail(linux_impl::OsError("MsgWaitForMultipleObjects", "poll"));
  if (n == 0) return Woken::Timeout;
  if (event && (fds[0].revents & POLLIN)) {
    // The event's own wait takes it, resetting an auto-reset event as Windows does.
    if (WaitForAny({event}, std::chrono::milliseconds(0))) return Woken::Event;
  }
  return Woken::Message;
}

// ---- the clipboard ----

Status OpenClipboard(Hwnd owner) {
  auto dir = ensureSession();
  if (!dir) return Fail(dir.error());
  int fd = openLock(*dir, "open.lock");
  if (fd < 0) return Fail(linux_impl::OsError("OpenClipboard", "open.lock"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail("Access is denied.", codes::kAccessDenied);
  }
  auto s = changeState([&](const Folder&, State& st) -> Status {
    st.opener = owner.value;
    return {};
  });
  if (!s) {
    ::close(fd);
    return s;
  }
  std::lock_guard lock(g_mu);
  g_open = Opened{fd, owner, false};
  return {};
}

Status CloseClipboard() {
  Opened was;
  {
    std::lock_guard lock(g_mu);
    if (g_open.lockFd < 0) return Fail("Thread does not have a clipboard open.", kErrorClipboardNotOpen);
    was = g_open;
    g_open = Opened{};
  }
  std::vector<std::uint64_t> listeners;
  auto s = changeState([&](const Folder&, State& st) -> Status {
    st.opener = 0;
    listeners = st.listeners;
    return {};
  });
  ::close(was.lockFd);
  if (!was.changed) return s;
  std::vector<std::uint64_t> gone;
  for (auto l : listeners)
    if (!post(Hwnd{l}, kWmClipboardUpdate)) gone.push_back(l);
  if (!gone.empty()) {
    (void)changeState([&](const Folder&, State& st) -> Status {  // dead listeners only cost a message each
      for (auto g : gone) std::erase(st.listeners, g);
      return {};
    });
  }
  return s;
}

Status EmptyClipboard() {
  Hwnd me;
  {
    std::lock_guard lock(g_mu);
    if (g_open.lockFd < 0) return Fail("Thread does not have a clipboard open.", kErrorClipboardNotOpen);
    me = g_open.hwnd;
  }
  Hwnd owner{readState().owner};
  if (owner.value && alive(owner)) send(owner, kWmDestroyClipboard);
  auto s = changeState([&](const Folder& dir, State& st) -> Status {
    for (auto f : st.formats) ::unlinkat(dir.fd(), formatFile(f).c_str(), 0);
    st.formats.clear();
    st.owner = me.value;
    ++st.seq;
    return {};
  });
  if (!s) return s;
  std::lock_guard lock(g_mu);
  g_open.changed = true;
  return {};
}

Status SetClipboardData(std::uint32_t format, std::string_view data) {
  if (auto s = needOpen(); !s) return s;
  if (format == 0) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  auto machine = linux_impl::CurrentMachine();
  auto& failSets = machine->failClipboardSets;
  for (int n = failSets.load(); n > 0;)
    if (failSets.compare_exchange_weak(n, n - 1))
      return Fail("Not enough memory resources are available to process this command.", codes::kNotEnoughMemory);
  auto s = changeState([&](const Folder& dir, State& st) -> Status {
    // A memory block holds at least one byte.
    if (auto w = writeShared(dir, formatFile(format), data.empty() ? std::string_view("\0", 1) : data); !w) return w;
    if (std::find(st.formats.begin(), st.formats.end(), format) == st.formats.end()) st.formats.push_back(format);
    ++st.seq;
    return {};
  });
  if (!s) return s;
  std::lock_guard lock(g_mu);
  g_open.changed = true;
  return {};
}

Result<std::string> GetClipboardData(std::uint32_t format) {
  if (auto s = needOpen(); !s) return Fail(s.error());
  auto dir = sessionFolder(false);
  if (!dir) return Fail(dir.error());
  if (!*dir) return Fail("The clipboard holds no such format.", codes::kFileNotFound);
  State st = readState(**dir);
  if (std::find(st.formats.begin(), st.formats.end(), format) == st.formats.end())
    return Fail("The clipboard holds no such format.", codes::kFileNotFound);
  auto data = readSmall(**dir, formatFile(format));
  if (!data) return Fail("The clipboard holds no such format.", codes::kFileNotFound);
  return *data;
}

std::uint32_t EnumClipboardFormats(std::uint32_t format) {
  if (!needOpen()) return 0;
  State st = readState();
  if (format == 0) return st.formats.empty() ? 0 : st.formats.front();
  auto it = std::find(st.formats.begin(), st.formats.end(), format);
  if (it == st.formats.end() || ++it == st.formats.end()) return 0;
  return *it;
}

int CountClipboardFormats() { return static_cast<int>(readState().formats.size()); }

bool IsClipboardFormatAvailable(std::uint32_t format) {
  State st = readState();
  return std::find(st.formats.begin(), st.formats.end(), format) != st.formats.end();
}

std::uint32_t GetClipboardSequenceNumber() { return readState().seq; }

Hwnd GetClipboardOwner() {
  Hwnd owner{readState().owner};
  return owner.value && alive(owner) ? owner : Hwnd{};
}

Hwnd GetOpenClipboardWindow() {
  Hwnd opener{readState().opener};
  return opener.value && heldOpen() ? opener : Hwnd{};
}

std::uint32_t RegisterClipboardFormat(std::string_view name) {
  if (name.empty()) return 0;
  auto dir = ensureSession();
  if (!dir) return 0;
  Lock lock(*dir, "formats.lock");
  if (!lock.ok()) return 0;
  Json j = readFormats(*dir);
  std::uint32_t next = kFirstRegisteredFormat;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_number_unsigned()) continue;
    const auto id = it.value().get<std::uint32_t>();
    if (str::EqualFold(it.key(), name)) return id;
    next = std::max(next, id + 1);
  }
  j[std::string(name)] = next;
  return writeShared(*dir, kFormatsFile, j.dump()) ? next : 0;
}

std::string GetClipboardFormatName(std::uint32_t format) {
  if (format < kFirstRegisteredFormat) return {};
  auto dir = sessionFolder(false);
  if (!dir || !*dir) return {};
  Json j = readFormats(**dir);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_number_unsigned() && it.value().get<std::uint32_t>() == format) return it.key();
  return {};
}

Status AddClipboardFormatListener(Hwnd w) {
  {
    std::lock_guard lock(g_mu);
    if (!g_windows.contains(w.value)) return Fail("Invalid window handle.", kErrorInvalidWindowHandle);
  }
  return changeState([&](const Folder&, State& st) -> Status {
    if (std::find(st.listeners.begin(), st.listeners.end(), w.value) == st.listeners.end())
      st.listeners.push_back(w.value);
    return {};
  });
}

Status RemoveClipboardFormatListener(Hwnd w) {
  return changeState([&](const Folder&, State& st) -> Status {
    std::erase(st.listeners, w.value);
    return {};
  });
}

// ---- input ----

std::uint32_t GetTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000);
}

Result<std::uint32_t> GetLastInputInfo() {
  auto dir = sessionFolder(false);
  if (!dir) return Fail(dir.error());
  if (!*dir) return 0u;
  auto text = readSmall(**dir, "lastinput");
  if (!text) return 0u;
  std::uint64_t v = 0;
  for (char c : str::TrimSpace(*text)) {
    if (c < '0' || c > '9' || v > 0xFFFFFFFFull) return Fail("the last-input record is damaged", codes::kInvalidData);
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return Fail("the last-input record is damaged", codes::kInvalidData);
  return static_cast<std::uint32_t>(v);
}

Status SetLastInputTickForTests(std::uint32_t tick) {
  auto dir = ensureSession();
  if (!dir) return Fail(dir.error());
  return writeShared(*dir, "lastinput", std::to_string(tick));
}

void FailClipboardSetsForTests(int n) { linux_impl::CurrentMachine()->failClipboardSets = n; }

}  // namespace veq::platform
