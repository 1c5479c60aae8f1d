// Named events as files under the machine root, set by a write and awaited with inotify.
#include "platform/namedevent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

using linux_impl::OsError;

// Set appends this line behind the creator's line, so a set event's file reads "812 5530\nset\n".
constexpr std::string_view kSetMark = "set\n";

Error notFound(std::string_view name) {
  return Error(fmt::format("open event {}: the system cannot find the file specified", name), codes::kFileNotFound);
}

// The record's file of a name, and the folder of its namespace.
struct Place {
  std::string dir;
  std::string file;
};
// Maps an event name to its file. "Session\3\x" gives events/3/x, "Global\x" gives events/0/x, and
// "Local\x" or plain "x" goes to the caller's own session. The prefixes are matched without regard
// to case, the rest of the name exactly.
Result<Place> placeOf(std::string_view name) {
  std::uint32_t session = CurrentToken().session;
  std::string_view rest = name;
  if (str::HasPrefixFold(rest, "Session\\")) {
    rest.remove_prefix(8);
    auto cut = rest.find('\\');
    // The number must fill the whole part between the backslashes: "Session\3a\x" stops at the "a"
    // and is refused.
    if (cut == std::string_view::npos || cut == 0 ||
        std::from_chars(rest.data(), rest.data() + cut, session).ptr != rest.data() + cut)
      return Fail(Error(fmt::format("the event name {} is not valid", name), kErrorInvalidName));
    rest.remove_prefix(cut + 1);
  } else if (str::HasPrefixFold(rest, "Local\\")) {
    rest.remove_prefix(6);
  } else if (str::HasPrefixFold(rest, "Global\\")) {
    rest.remove_prefix(7);
    session = 0;
  }
  // What is left becomes a file name, so separators, "." and ".." are refused; they would lead out
  // of the session's folder.
  if (rest.empty() || rest.size() > 200 || rest.find_first_of("\\/") != std::string_view::npos || rest == "." ||
      rest == ".." || rest.find('\0') != std::string_view::npos)
    return Fail(Error(fmt::format("the event name {} is not valid", name), kErrorInvalidName));
  std::string dir = fmt::format("{}/events/{}", MachineRoot(), session);
  // Names are case-sensitive on Windows too.
  return Place{dir, dir + "/" + std::string(rest)};
}

// The creator's process id and start time, and whether the event is set.
struct Record {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  bool set = false;
};
std::optional<Record> readRecord(const std::string& file) {
  auto text = linux_impl::ReadSmallFile(file, 4096);
  if (!text) return std::nullopt;
  Record r;
  auto lines = str::Split(*text, "\n");
  auto f = lines.empty() ? std::vector<std::string>{} : str::Fields(lines[0]);
  // A first line without exactly two fields that begin as numbers counts as no record, just like a
  // missing file.
  if (f.size() != 2 || std::from_chars(f[0].data(), f[0].data() + f[0].size(), r.pid).ec != std::errc() ||
      std::from_chars(f[1].data(), f[1].data() + f[1].size(), r.start).ec != std::errc())
    return std::nullopt;
  r.set = text->find(kSetMark) != std::string::npos;
  return r;
}

// The creator still runs: its handle keeps the object.
bool alive(const Record& r) {
  // The start time tells the creator from a later process that was given the same id. A zombie has
  // ended already and holds no handle, so it counts as gone.
  auto st = linux_impl::ReadProcStat(r.pid);
  return st && st->startTicks == r.start && st->state != 'Z';
}

}  // namespace

Result<NamedEvent> NamedEvent::Create(std::string_view name) {
  auto place = placeOf(name);
  if (!place) return Fail(place.error());
  // A living creator's record is joined, not replaced: the handle comes from Open, does not own
  // the file, and reports through existed_ that the event was there before.
  if (auto rec = readRecord(place->file); rec && alive(*rec)) {
    auto ev = Open(name, kEventModifyState | kEventSynchronize);
    if (ev) ev->existed_ = true;
    return ev;
  }
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (mkdir(place->dir.c_str(), 01777) == 0) {
    // The sticky bit lets everybody add files to the folder but keeps people from removing or
    // renaming each other's.
    chmod(place->dir.c_str(), 01777);  // past the umask: every person's programs share it
  } else if (errno != EEXIST) {
    return Fail(OsError("create event", name));
  }
  auto self = linux_impl::ReadProcStat(static_cast<std::uint32_t>(getpid()));
  if (!self) return Fail(OsError("create event", name));
  // A record left by a creator that died is replaced: that object is gone.
  std::string tmp = fmt::format("{}.{}.tmp", place->file, getpid());
  // The record is written under a name of its own and then renamed into place, so a reader finds
  // either the old record or the complete new one, never half a line. The process id in the name
  // keeps two creating processes from writing to the same temporary file.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(OsError("create event", name));
  std::string line = fmt::format("{} {}\n", self->pid, self->startTicks);
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!ok || rename(tmp.c_str(), place->file.c_str()) != 0) {
    Error e = OsError("create event", name);
    unlink(tmp.c_str());
    return Fail(e);
  }
  NamedEvent ev;
  ev.file_ = place->file;
  ev.access_ = kEventModifyState | kEventSynchronize;
  // Only this handle removes the file when it goes; handles from Open leave it alone.
  ev.owner_ = true;
  return ev;
}

// Succeeds only while the creator runs: a file left behind by a dead one is reported as not found,
// the same as no file.
Result<NamedEvent> NamedEvent::Open(std::string_view name, std::uint32_t access) {
  auto place = placeOf(name);
  if (!place) return Fail(place.error());
  auto rec = readRecord(place->file);
  if (!rec || !alive(*rec)) return Fail(notFound(name));
  NamedEvent ev;
  ev.file_ = place->file;
  ev.access_ = access;
  return ev;
}

NamedEvent::NamedEvent(NamedEvent&& o) noexcept
    : file_(std::move(o.file_)), access_(o.access_), owner_(o.owner_), existed_(o.existed_) {
  // The source must stop being the owner, or its destructor would delete the record that the new
  // handle now stands for.
  o.owner_ = false;
  o.file_.clear();
}

NamedEvent& NamedEvent::operator=(NamedEvent&& o) noexcept {
  if (this != &o) {
    // An event this handle already owns is given up before the new one is taken over; the test
    // above keeps self-assignment from deleting its own record.
    release();
    file_ = std::move(o.file_);
    access_ = o.access_;
    owner_ = o.owner_;
    existed_ = o.existed_;
    o.owner_ = false;
    o.file_.clear();
  }
  return *this;
}

NamedEvent::~NamedEvent() { release(); }

void NamedEvent::release() {
  if (!owner_) return;
  owner_ = false;
  // The file is removed only if it still names this process. A forked child that inherited the
  // handle has another id and so leaves its parent's record in place.
  auto rec = readRecord(file_);
  if (rec && rec->pid == static_cast<std::uint32_t>(getpid())) unlink(file_.c_str());
}

Status NamedEvent::Set() const {
  if (!(access_ & kEventModifyState)) return Fail(Error("set event: access is denied", codes::kAccessDenied));
  // Without O_CREAT a record that is gone makes Set fail, where creating it would leave a file
  // with no creator line. Appending keeps that line, and setting twice only adds a second mark,
  // which reads the same.
  int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(OsError("set event", file_));
  bool ok = write(fd, kSetMark.data(), kSetMark.size()) == static_cast<ssize_t>(kSetMark.size());
  Error e = ok ? Error() : OsError("set event", file_);
  close(fd);
  if (!ok) return Fail(e);
  return {};
}

// Returns true once the record carries the mark and false when the time is up. Waiting does not
// take the mark away, so one Set lets every waiter through, later ones too.
Result<bool> NamedEvent::Wait(std::optional<std::chrono::milliseconds> timeout) const {
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Fail(OsError("wait for event", file_));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{in};
  // The watch has to be in place before the record is first read. A Set that falls between the two
  // is then either seen in the file or queued as a change, so poll returns at once.
  if (inotify_add_watch(in, file_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return Fail(OsError("wait for event", file_));
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // The file decides, not the kind of change reported: after each wake-up, for whatever reason,
    // the record is read afresh.
    auto rec = readRecord(file_);
    if (rec && rec->set) return true;
    int wait = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The mark was looked at just before, so a zero timeout still tests the event once.
      if (left.count() <= 0) return false;
      // Long waits are cut into pieces of at most a minute, which also keeps the value within an
      // int: 150 seconds are waited as 60, 60 and 30.
      wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    } else {
      wait = 60'000;  // the record is looked at again now and then, also without a change seen
    }
    pollfd p{in, POLLIN, 0};
    int n = poll(&p, 1, wait);
    // A signal only ends this poll early; the next round works out the time left from the fixed
    // deadline.
    if (n < 0 && errno != EINTR) return Fail(OsError("wait for event", file_));
    char buf[4096];
    // Empties the queue of changes; the descriptor does not block, so read fails once nothing is
    // left. Changes left unread would make the next poll return at once, again and again.
    while (read(in, buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace veq::platform
