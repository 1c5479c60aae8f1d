// The model providers: an append-only feed file per provider in <root>/etw/feeds/, tailed through
// inotify from where it ended when the provider was enabled.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <zlib.h>

#include "platform/fs.h"
#include "platform/linux/etw_internal.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform::linux_impl {
namespace {

constexpr std::string_view kMark = "VQTE";
constexpr std::size_t kHead = 8;     // mark and length
// ID 2, version 1, level 1, keyword 8, pid 4, tid 4 and time stamp 8 bytes make 28. A body shorter
// than this can't be decoded, so ParseFeed refuses it before reading any field.
constexpr std::size_t kFixed = 28;   // the body's fields before the user data
constexpr std::size_t kMaxBody = 64 * 1024;

// Copies the value's bytes in the host's order, so the little-endian format holds only on a
// little-endian host.
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
// memcpy because a field may sit at any address within the buffer. The caller checks that `at`
// plus the type's size fits; nothing is checked here.
template <class T>
T get(std::string_view s, std::size_t at) {
  T v;
  std::memcpy(&v, s.data() + at, sizeof(T));
  return v;
}

std::uint32_t crcOf(std::string_view b) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

std::string feedsDir() { return MachineRoot() + "/etw/feeds"; }

// Owns the inotify descriptor. The next byte to read is always at offset_ + pending_.size():
// offset_ moves only past bytes ParseFeed has used, and pending_ holds those read after them.
class Feed final : public TraceSource {
 public:
  // Starting at the present size skips the events written before enabling. With no file yet, both
  // numbers stay 0 and a file made later is read from its first byte.
  Feed(const Guid& provider, int inotify) : provider_(provider), path_(FeedPath(provider)), inotify_(inotify) {
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
      ino_ = st.st_ino;
      offset_ = static_cast<std::size_t>(st.st_size);
    }
  }
  ~Feed() override { close(inotify_); }
  int fd() const override { return inotify_; }
  void Readable(EventSink& sink) override {
    alignas(inotify_event) char buf[4096];
    // Empties the queue until read fails, which ends the loop only because the descriptor is
    // non-blocking. The notices themselves are ignored: the watch covers the whole directory, so
    // another provider's feed wakes this one too, and Poll finds out what is new.
    while (read(inotify_, buf, sizeof buf) > 0) {
    }
    Poll(sink);
  }
  void Poll(EventSink& sink) override {
    // Opened by path on each poll, so that a file put in the old one's place is noticed by its
    // inode.
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return;
    }
    // A file made anew (or cut short) is read from its start.
    if (st.st_ino != ino_ || static_cast<std::size_t>(st.st_size) < offset_ + pending_.size()) {
      ino_ = st.st_ino;
      offset_ = 0;
      pending_.clear();
    }
    char buf[65536];
    for (;;) {
      ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset_ + pending_.size()));
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
      // Parses the leftover together with the new bytes, so a record split over two reads comes
      // out whole. With offset_ 100 and 20 bytes pending, the next read starts at 120.
      auto got = ParseFeed(pending_);
      for (auto& e : got.Events) {
        e.Provider = provider_;
        sink.Deliver(std::move(e));
      }
      // Damaged bytes have no time stamp to trust, so the loss is dated now.
      if (got.Damaged) sink.Lost(NowFiletime(), got.Damaged);
      offset_ += got.Used;
      pending_.erase(0, got.Used);
    }
    close(fd);
  }

 private:
  const Guid provider_;
  const std::string path_;
  const int inotify_;
  ino_t ino_ = 0;
  std::size_t offset_ = 0;  // bytes taken
  std::string pending_;     // read but not yet a whole record
};

}  // namespace

std::string FeedPath(const Guid& provider) {
  std::string g = provider.String();
  return feedsDir() + "/" + g.substr(1, g.size() - 2) + ".feed";
}

std::string EncodeFeedRecord(const TraceEvent& e) {
  std::string body;
  put(body, e.ID);
  put(body, e.Version);
  put(body, e.Level);
  put(body, e.Keyword);
  put(body, e.ProcessID);
  put(body, e.ThreadID);
  put(body, e.TimeStamp);
  body += e.Data;
  std::string out(kMark);
  put(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  // The CRC covers the body alone, not the mark or the length. With 5 bytes of user data the body
  // is 33 bytes and the record 8 + 33 + 4 = 45.
  put(out, crcOf(body));
  return out;
}

FeedRead ParseFeed(std::string_view b) {
  FeedRead r;
  std::size_t pos = 0;
  bool inDamage = false;
  // Adjoining skips count as one damaged stretch; only a good record ends it.
  auto damaged = [&](std::size_t next) {
    if (!inDamage) ++r.Damaged;
    inDamage = true;
    pos = next;
  };
  while (b.size() - pos >= kMark.size()) {
    if (b.substr(pos, kMark.size()) != kMark) {
      auto at = b.find(kMark, pos + 1);
      // Up to three trailing bytes may be the start of the next mark.
      damaged(at != std::string_view::npos ? at : std::max(pos + 1, b.size() - (kMark.size() - 1)));
      continue;
    }
    // Stopping here leaves `pos` on the mark, so the caller keeps the unfinished record and parses
    // it again once more bytes have come.
    if (b.size() - pos < kHead) break;
    auto len = get<std::uint32_t>(b, pos + 4);
    if (len < kFixed || len > kMaxBody) {
      // Goes on one byte further instead of skipping `len` bytes: the length can't be relied on,
      // and a good record may begin inside the range it claims.
      damaged(pos + 1);
      continue;
    }
    if (b.size() - pos < kHead + len + 4) break;
    auto body = b.substr(pos + kHead, len);
    if (crcOf(body) != get<std::uint32_t>(b, pos + kHead + len)) {
      damaged(pos + 1);
      continue;
    }
    TraceEvent e;
    // These offsets mirror the order of the puts in EncodeFeedRecord; change both together, along
    // with kFixed.
    e.ID = get<std::uint16_t>(body, 0);
    e.Version = get<std::uint8_t>(body, 2);
    e.Level = get<std::uint8_t>(body, 3);
    e.Keyword = get<std::uint64_t>(body, 4);
    e.ProcessID = get<std::uint32_t>(body, 12);
    e.ThreadID = get<std::uint32_t>(body, 16);
    e.TimeStamp = get<std::int64_t>(body, 20);
    // Copied out, since Feed::Poll erases the bytes behind the view after parsing.
    e.Data = std::string(body.substr(kFixed));
    r.Events.push_back(std::move(e));
    inDamage = false;
    pos += kHead + len + 4;
  }
  r.Used = pos;
  return r;
}

Result<std::unique_ptr<TraceSource>> FeedSource(const Guid& provider) {
  if (auto made = MkdirAll(WinPathOf(feedsDir())); !made) return Fail(made.error().Wrap("enabling the provider's feed"));
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Fail(OsError("watching the provider's feed", feedsDir()));
  // The directory is watched, not the file, which may not exist yet or may be replaced. The watch
  // comes before Feed takes the file's size, so a write after that size was taken still raises a
  // notice.
  if (inotify_add_watch(in, feedsDir().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    close(in);
    return Fail(OsError("watching the provider's feed", feedsDir()));
  }
  return std::unique_ptr<TraceSource>(std::make_unique<Feed>(provider, in));
}

}  // namespace veq::platform::linux_impl

namespace veq::platform {

Status WriteTraceFeedEvent(const Guid& provider, const TraceFeedEvent& e) {
  using namespace linux_impl;
  // The limit is 65536 - 28 = 65508 bytes; ParseFeed would count a longer record as damage.
  if (e.Data.size() > kMaxBody - kFixed) return Fail("trace feed: the event's data is too long", codes::kInvalidParameter);
  if (auto made = MkdirAll(WinPathOf(feedsDir())); !made) return Fail(made.error());
  TraceEvent t;
  t.ID = e.ID;
  t.Version = e.Version;
  t.Level = e.Level;
  t.Keyword = e.Keyword;
  t.ProcessID = e.ProcessID;
  t.ThreadID = e.ThreadID;
  t.TimeStamp = e.TimeStamp != 0 ? e.TimeStamp : NowFiletime();
  t.Data = e.Data;
  std::string rec = EncodeFeedRecord(t);
  std::string path = FeedPath(provider);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(OsError("trace feed", path));
  // One write per record under the file's lock, so two writers never interleave. Anyone who can
  // read the feed can hold its lock, so the wait is short; an append of one record goes on
  // without it (O_APPEND keeps it whole at the end).
  for (int pause = 0; flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR) && pause < 200;
       ++pause)
    usleep(5'000);
  // Reached with the lock held, or without it after 200 pauses of 5 ms, about a second.
  ssize_t n = write(fd, rec.data(), rec.size());
  // Saved before close, which may change errno. Closing also gives up the lock.
  int err = errno;
  close(fd);
  // A short write sets no errno, so it is reported as EIO; the part written stays in the feed.
  if (n != static_cast<ssize_t>(rec.size())) return Fail(OsError("trace feed", path, n < 0 ? err : EIO));
  return {};
}

// Appends the bytes as given, with no framing, length check or lock, so a feed can also be given
// partial or damaged records.
Status WriteTraceFeedBytes(const Guid& provider, std::string_view bytes) {
  using namespace linux_impl;
  if (auto made = MkdirAll(WinPathOf(feedsDir())); !made) return Fail(made.error());
  std::string path = FeedPath(provider);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(OsError("trace feed", path));
  ssize_t n = write(fd, bytes.data(), bytes.size());
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) return Fail(OsError("trace feed", path, n < 0 ? err : EIO));
  return {};
}

}  // namespace veq::platform
