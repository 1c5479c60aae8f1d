// The channel files of the event-log model. Line 1 is the header (generation and first record
// id); every further line is one record as compact JSON. Appends take the channel's lock file;
// a torn last line (a writer that died mid-line) is cut off by the next append, and a whole last
// line that doesn't read as a record is set aside beside the file, so that appends go on.
#include "platform/linux/eventlog_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform::linux_impl {
namespace {

// Written into the header's "log" field; parseHeader refuses a first line that carries any other
// value there.
constexpr std::string_view kMagic = "veq-eventlog";
// 256 KiB, a quarter of kMaxRecordLine, so a record within the limit can still span several reads.
// highestID and longLine join the pieces for that reason.
constexpr std::size_t kChunk = 256 * 1024;

// Does nothing while no handler is set, so callers need not check first.
void note(const std::string& text) {
  if (auto f = OnEventLogNote.Get()) (*f)(text);
}

// FirstID lets a file without records still say where its ids go on, and Generation tells one
// filling of the file from the next, which checkFresh relies on.
struct Header {
  std::string Log;
  std::string Channel;
  std::string Generation;
  std::uint64_t FirstID = 1;
};
// The keys are the stored format: renaming one here cuts the code off from what existing files
// hold under the old key.
template <class V>
void VisitFields(V& v, Header& h) {
  v("log", h.Log);
  v("channel", h.Channel);
  v("generation", h.Generation);
  v("firstId", h.FirstID);
}

struct DataLine {
  std::string Name;
  std::string Value;
};
template <class V>
void VisitFields(V& v, DataLine& d) {
  v("n", d.Name);
  v("v", d.Value);
}

// The channel has no field here, since the file itself stands for it; ParseRecordLine fills it in
// from its argument.
struct RecordLine {
  std::uint64_t ID = 0;
  std::string Provider;
  std::uint32_t EventID = 0;
  std::uint32_t Version = 0;
  std::uint32_t Level = 0;
  std::uint32_t Task = 0;
  std::uint64_t Keywords = 0;
  std::int64_t Time = 0;  // FILETIME ticks
  std::string Computer;
  std::uint32_t PID = 0;
  std::vector<DataLine> Data;
};
template <class V>
void VisitFields(V& v, RecordLine& r) {
  v("id", r.ID);
  v("provider", r.Provider);
  v("eventId", r.EventID);
  v("version", r.Version);
  v("level", r.Level);
  v("task", r.Task);
  v("keywords", r.Keywords);
  v("time", r.Time);
  v("computer", r.Computer);
  v("pid", r.PID);
  v("data", r.Data);
}

// Eight random bytes become 16 hex digits. The same form also serves as the suffix of a damaged
// file that is set aside.
std::string newGeneration() {
  return str::HexEncode(RandomBytes(8));
}

// Each call draws a new generation, so writing this line over an existing log makes its open
// readers stale even where the first id is unchanged.
std::string headerLine(std::string_view channel, std::uint64_t firstId) {
  Header h{std::string(kMagic), std::string(channel), newGeneration(), firstId};
  return jsonx::Marshal(h) + "\n";
}

// A first id of 0 is refused because lastID takes FirstID - 1, which would wrap round to the
// largest 64-bit number.
std::optional<Header> parseHeader(std::string_view line) {
  Header h;
  if (!jsonx::Unmarshal(line, h) || h.Log != kMagic || h.Generation.empty() || h.FirstID == 0 ||
      h.FirstID > kMaxRecordID)
    return std::nullopt;
  return h;
}

// Reads the first line of an open file.
std::optional<std::string> firstLine(int fd) {
  // The header and its newline must fit in these 4096 bytes, otherwise the file counts as having
  // no header. Reading with pread leaves the descriptor's position alone.
  std::string buf(4096, '\0');
  ssize_t n = pread(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  auto nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return buf.substr(0, nl);
}

// A write may take only part of the data: if 60 of 100 bytes go out, the loop goes on with the
// other 40. After a failure the bytes already written stay in the file, and for a record they form
// the torn line that lastID cuts off later.
Status writeAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", shown));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// With attr set, quotes are escaped too, so the result can stand inside either kind of quote: a<b'
// becomes a&lt;b&apos; as an attribute and a&lt;b' as text. Invalid UTF-8 is repaired first, so
// that the decoding below works on whole characters.
std::string xmlEscape(std::string_view s, bool attr) {
  std::string valid = utf::ToValid(s);
  std::string out;
  out.reserve(valid.size() + 8);
  std::size_t i = 0;
  while (i < valid.size()) {
    auto d = utf::DecodeRune(valid, i);
    char32_t r = d.rune;
    // Moved on before the switch, because the cases leave through continue, which goes to the next
    // turn of the while loop and skips the append at its end.
    i += d.size;
    switch (r) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\'': out += attr ? "&apos;" : "'"; continue;
      case '"': out += attr ? "&quot;" : "\""; continue;
      default: break;
    }
    // Characters XML 1.0 cannot carry at all show as the replacement character, so that one odd
    // name never makes a whole event unreadable.
    bool allowed = r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                   (r >= 0x10000 && r <= 0x10FFFF);
    utf::AppendRune(out, allowed ? r : utf::kReplacement);
  }
  return out;
}

}  // namespace

std::string EventLogDir() { return MachineRoot() + "/eventlog"; }

// The slash is replaced so that the channel stays one file name and not a subdirectory. The name
// isn't checked here; the functions that open files call checkChannel first.
std::string ChannelFile(std::string_view channel) {
  return EventLogDir() + "/" + str::ReplaceAll(channel, "/", "%4") + ".log";
}

namespace {

// A slash is allowed because ChannelFile replaces it. A NUL is refused since the path goes to
// open() as a C string and would end there.
Status checkChannel(std::string_view channel) {
  if (channel.empty() || channel.size() > 255 || channel.find('\\') != std::string_view::npos ||
      channel.find('\0') != std::string_view::npos || channel == "." || channel == ".." || channel.starts_with("."))
    return Fail(fmt::format("The specified channel could not be found: {}", channel), evtcodes::kChannelNotFound);
  return {};
}

Error damaged(std::string_view shown) {
  return Error(fmt::format("the event log {} is damaged", shown), codes::kDamaged);
}

// Keeps bytes that don't read as records beside the channel's file (appended to
// "<file>.damaged"), so that nothing read from it is lost.
Status keepAside(const std::string& path, int fd, off_t from, off_t to) {
  std::string aside = path + ".damaged";
  int out = open(aside.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Fail(OsError("open", aside));
  Status s;
  std::string buf;
  // Copies the bytes from `from` up to but not including `to`. A file that ends before `to` counts
  // as a read error, so the caller doesn't cut off bytes that were not copied.
  for (off_t at = from; at < to && s;) {
    buf.resize(static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(kChunk))));
    ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) {
      s = Fail(OsError("read", path));
      break;
    }
    s = writeAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), aside);
    at += n;
  }
  // The copy must reach the disk before success is reported, because lastID cuts the same bytes
  // out of the log right afterwards.
  if (s && fsync(out) != 0) s = Fail(OsError("flush", aside));
  close(out);
  return s;
}

// Where the line that ends just before `end` (a '\n' at end - 1) begins.
Result<off_t> lineStart(int fd, off_t end, off_t floor, std::string_view shown) {
  // Leaves out the line's own newline, so the search finds the one before it. With floor 50, end
  // 104 and the previous newline at 99, bytes 50 to 102 are read and the result is 100.
  off_t at = end - 1;
  std::string buf;
  // A record line is short: a small window first, growing for long lines.
  off_t window = 4096;
  while (at > floor) {
    off_t from = std::max<off_t>(floor, at - window);
    // Windows grow from 4 KiB through 16 and 64 to 256 KiB, and each ends where the one before
    // began, so no byte is searched twice.
    window = std::min<off_t>(window * 4, static_cast<off_t>(kChunk));
    buf.resize(static_cast<std::size_t>(at - from));
    ssize_t n = pread(fd, buf.data(), buf.size(), from);
    if (n != static_cast<ssize_t>(buf.size())) return Fail(OsError("read", shown));
    if (auto nl = buf.rfind('\n'); nl != std::string::npos) return from + static_cast<off_t>(nl) + 1;
    at = from;
  }
  // No newline at or after floor means the line is the first one behind the header.
  return floor;
}

// The id of the last record of an open file (the header's first id − 1 when it holds none).
// A torn last line is cut off; whole last lines that aren't records (damaged, too long, an id
// beyond range) are kept aside and cut off too, so that the file ends with its last record.
Result<std::uint64_t> lastID(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(OsError("stat", path));
  auto head = firstLine(fd);
  std::optional<Header> h = head ? parseHeader(*head) : std::nullopt;
  if (!h) return Fail(damaged(path));
  // The first byte after the header's newline; nothing below cuts the file shorter than this.
  const off_t floor = static_cast<off_t>(head->size() + 1);
  const off_t size = std::max<off_t>(st.st_size, floor);
  // Starts as a newline so that a file with only a header, where no byte is read, doesn't look
  // torn.
  char lastByte = '\n';
  if (size > floor && pread(fd, &lastByte, 1, size - 1) != 1) return Fail(OsError("read", path));
  off_t whole = size;  // where the whole lines end
  if (lastByte != '\n') {
    // lineStart expects a newline at end - 1. Passing size + 1 pretends that one follows the last
    // byte, which gives the start of the unfinished line.
    auto torn = lineStart(fd, size + 1, floor, path);
    if (!torn) return Fail(torn.error());
    whole = *torn;
  }
  // The result when no record is found: a header with first id 58 gives 57, so the next append
  // takes 58.
  std::uint64_t last = h->FirstID - 1;
  off_t good = whole;  // where the lines that don't read begin
  std::size_t bad = 0;
  while (good > floor) {
    auto start = lineStart(fd, good, floor, path);
    if (!start) return Fail(start.error());
    const auto len = static_cast<std::size_t>(good - 1 - *start);
    // A longer line can't be a record, so it is counted as bad without being read into memory.
    if (len <= kMaxRecordLine) {
      std::string line(len, '\0');
      if (pread(fd, line.data(), len, *start) != static_cast<ssize_t>(len)) return Fail(OsError("read", path));
      if (auto rec = ParseRecordLine(line, "")) {
        // An id below the header's first id doesn't pull the count back: with first id 11 and a
        // last record of 5 the result stays 10.
        last = std::max(rec->RecordID, last);
        break;
      }
    }
    good = *start;
    ++bad;
  }
  if (bad > 0) {
    // Must come before the truncation: if the copy fails, the log keeps its bytes and the append
    // fails. Only whole lines are copied; the torn piece after `whole` is dropped.
    if (auto s = keepAside(path, fd, good, whole); !s) return Fail(s.error());
    note(fmt::format("event log {}: {} line(s) that don't read as records were set aside in {}.damaged", path, bad,
                     path));
  }
  // One cut removes both kinds of tail. In a file of 500 bytes whose whole lines end at 480 and
  // whose last bad line starts at 430, bytes 430 to 479 were set aside and the file ends at 430.
  if (good < st.st_size && ftruncate(fd, good) != 0) return Fail(OsError("truncate", path));
  return last;
}

// The highest record id any line of the file reads as (0 when none): where a new file goes on
// after a damaged one, so that no reader's bookmark hides records to come.
std::uint64_t highestID(int fd) {
  std::uint64_t best = 0;
  std::string buf, line;
  off_t at = 0;
  bool skipping = false;
  for (;;) {
    buf.resize(kChunk);
    ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) return best;
    at += n;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (;;) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) line.append(part);
      // Dropping the text as soon as it passes the limit keeps `line` to at most the limit plus
      // one chunk, even in a file without newlines. The rest is skipped up to the next newline.
      if (line.size() > kMaxRecordLine) {
        line.clear();
        skipping = true;
      }
      if (nl == std::string_view::npos) break;
      if (!skipping)
        if (auto rec = ParseRecordLine(line, "")) best = std::max(best, rec->RecordID);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

// Opens a channel's file for appending, creating it with its header; the caller holds the lock.
Result<int> openForAppend(std::string_view channel, std::uint64_t firstId) {
  std::string path = ChannelFile(channel);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("open", path));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Fail(OsError("stat", path));
  }
  if (st.st_size == 0) {
    if (auto s = writeAll(fd, headerLine(channel, firstId), path); !s) {
      close(fd);
      return Fail(s.error());
    }
  }
  return fd;
}

}  // namespace

// The lock is held from before the open until the return, so that finding the last id and writing
// the next one are a single step to other writers.
Result<std::uint64_t> AppendRecord(std::string_view channel, const EventRecordData& rec) {
  if (auto s = checkChannel(channel); !s) return Fail(s.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (auto s = MkdirAll(WinPathOf(EventLogDir())); !s) return Fail(s.error());
  std::string path = ChannelFile(channel);
  // The lock has a path of its own because the log file can be renamed or replaced while the lock
  // is held.
  FileLock lock(path + ".lock");
  if (!lock.ok()) return Fail(OsError("lock", path));
  auto fd = openForAppend(channel, 1);
  if (!fd) return Fail(fd.error());
  // Closes the descriptor on each return below. The recovery branch sets it to -1 after closing by
  // hand, so that a failed reopen doesn't lead to a second close.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{*fd};
  auto last = lastID(*fd, path);
  // lastID gives this code for a header that doesn't read.
  if (!last && Is(last.error(), codes::kDamaged)) {
    // A file whose header doesn't read is set aside whole; a new one goes on after its records.
    const std::uint64_t next = std::min(highestID(*fd), kMaxRecordID - 1) + 1;
    std::string aside = fmt::format("{}.damaged-{}", path, newGeneration());
    // The rename must come before the second openForAppend, which creates a new file only once the
    // path is free.
    if (rename(path.c_str(), aside.c_str()) != 0) return Fail(OsError("set aside", path));
    note(fmt::format("event log {}: the file didn't read and was set aside as {}", path, aside));
    close(closer.fd);
    closer.fd = -1;
    auto fresh = openForAppend(channel, next);
    if (!fresh) return Fail(fresh.error());
    closer.fd = *fresh;
    last = lastID(closer.fd, path);
  }
  if (!last) return Fail(last.error());
  // Checked before the + 1 below, which would otherwise give an id that ParseRecordLine refuses.
  if (*last >= kMaxRecordID)
    return Fail(Error(fmt::format("the event log {} has used up its record ids", path), evtcodes::kLogFileFull));
  RecordLine r;
  r.ID = *last + 1;
  r.Provider = rec.Provider;
  r.EventID = rec.EventID;
  r.Version = rec.Version;
  r.Level = rec.Level;
  r.Task = rec.Task;
  r.Keywords = rec.Keywords;
  // An instant: the local zone (a process-wide lock and a look at the zone file) is not needed.
  r.Time = ToFiletime(rec.TimeCreated.IsZero() ? Time::FromSys(std::chrono::system_clock::now()) : rec.TimeCreated);
  r.Computer = ComputerName();
  r.PID = rec.ProcessID;
  for (const auto& d : rec.Data) r.Data.push_back({d.Name, d.Value});
  std::string line = jsonx::Marshal(r) + "\n";
  // The limit counts the text without its newline, hence the + 1. The refusal comes before any
  // byte of the record is written.
  if (line.size() > kMaxRecordLine + 1)
    return Fail(Error(fmt::format("the event record is too big ({} bytes; at most {})", line.size() - 1, kMaxRecordLine),
                      codes::kInvalidParameter));
  // The file isn't opened with O_APPEND and the reads so far used pread, so in an existing file
  // the position is still 0 and a write would go over the header.
  if (lseek(closer.fd, 0, SEEK_END) < 0) return Fail(OsError("seek", path));
  if (auto s = writeAll(closer.fd, line, path); !s) return Fail(s.error());
  return r.ID;
}

// Puts a lone header in place of the log. Its generation is new, so open readers get the stale
// error from their next call to Next.
Status ClearChannel(std::string_view channel) {
  if (auto s = checkChannel(channel); !s) return s;
  if (auto s = EnsureMachine(); !s) return s;
  if (auto s = MkdirAll(WinPathOf(EventLogDir())); !s) return s;
  std::string path = ChannelFile(channel);
  FileLock lock(path + ".lock");
  if (!lock.ok()) return Fail(OsError("lock", path));
  std::uint64_t next = 1;
  // Opened without O_CREAT: a missing file leaves `next` at 1. With a last record of 57 the new
  // header starts at 58.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    auto last = lastID(fd, path);
    close(fd);
    if (last) next = *last + 1;
  }
  // Record ids go on after a clear, so that an old bookmark never hides new records.
  return WriteFileAtomic(WinPathOf(path), headerLine(channel, next));
}

// Writers and readers share this test of what a record is. Writers pass an empty channel, as they
// only need the id.
std::optional<StoredEvent> ParseRecordLine(std::string_view line, std::string_view channel) {
  RecordLine r;
  if (line.size() > kMaxRecordLine || !jsonx::Unmarshal(line, r) || r.ID == 0 || r.ID > kMaxRecordID)
    return std::nullopt;
  StoredEvent e;
  e.RecordID = r.ID;
  e.Channel = std::string(channel);
  e.Computer = r.Computer;
  e.Record.Provider = r.Provider;
  e.Record.EventID = r.EventID;
  e.Record.Version = static_cast<std::uint8_t>(r.Version);
  e.Record.Level = static_cast<std::uint8_t>(r.Level);
  e.Record.Task = static_cast<std::uint16_t>(r.Task);
  e.Record.Keywords = r.Keywords;
  e.Record.TimeCreated = FromFiletime(r.Time).UTC();
  e.Record.ProcessID = r.PID;
  for (auto& d : r.Data) e.Record.Data.push_back({std::move(d.Name), std::move(d.Value)});
  return e;
}

// Attributes are set in single quotes, so provider and data names are escaped as attributes and
// the rest as text. Opcode and ThreadID are fixed at 0 because a record holds neither.
std::string RenderEventXml(const StoredEvent& e) {
  const auto& s = e.Record;
  std::string out;
  out.reserve(512);
  out += "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='";
  out += xmlEscape(s.Provider, true);
  out += fmt::format("'/><EventID>{}</EventID><Version>{}</Version><Level>{}</Level><Task>{}</Task>"
                     "<Opcode>0</Opcode><Keywords>0x{:x}</Keywords><TimeCreated SystemTime='{}'/>"
                     "<EventRecordID>{}</EventRecordID><Correlation/><Execution ProcessID='{}' ThreadID='0'/>"
                     "<Channel>",
                     s.EventID, s.Version, s.Level, s.Task, s.Keywords, FormatRFC3339(s.TimeCreated.UTC()),
                     e.RecordID, s.ProcessID);
  out += xmlEscape(e.Channel, false);
  out += "</Channel><Computer>";
  out += xmlEscape(e.Computer, false);
  out += "</Computer><Security/></System><EventData>";
  for (const auto& d : s.Data) {
    out += "<Data Name='";
    out += xmlEscape(d.Name, true);
    out += "'>";
    out += xmlEscape(d.Value, false);
    out += "</Data>";
  }
  out += "</EventData></Event>";
  return out;
}

// ---- readers ----

Result<ChannelReader> ChannelReader::Open(std::string_view channel) {
  if (auto s = checkChannel(channel); !s) return Fail(s.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (auto s = MkdirAll(WinPathOf(EventLogDir())); !s) return Fail(s.error());
  std::string path = ChannelFile(channel);
  int fd = -1;
  {
    // Creating the file and its header under the lock keeps a reader from meeting a header that
    // another process has half written. The writing descriptor is then exchanged for a read-only
    // one.
    FileLock lock(path + ".lock");
    if (!lock.ok()) return Fail(OsError("lock", path));
    auto w = openForAppend(channel, 1);
    if (!w) return Fail(w.error());
    close(*w);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(OsError("open", path));
  }
  ChannelReader r;
  r.channel_ = std::string(channel);
  r.path_ = path;
  // From here the reader owns the descriptor, so the error return below closes it through the
  // destructor.
  r.fd_ = fd;
  auto head = firstLine(fd);
  auto h = head ? parseHeader(*head) : std::nullopt;
  if (!h) return Fail(Error(fmt::format("the event log {} is damaged", path), codes::kDamaged));
  r.generation_ = h->Generation;
  r.start_ = static_cast<std::int64_t>(head->size() + 1);
  r.offset_ = r.start_;
  return r;
}

ChannelReader::ChannelReader(ChannelReader&& o) noexcept
    : channel_(std::move(o.channel_)), path_(std::move(o.path_)), fd_(o.fd_), generation_(std::move(o.generation_)),
      start_(o.start_), offset_(o.offset_) {
  // Leaves the source without a descriptor, so its destructor doesn't close the one that was taken
  // over.
  o.fd_ = -1;
}
ChannelReader& ChannelReader::operator=(ChannelReader&& o) noexcept {
  // Without this test, assigning a reader to itself would close the descriptor it goes on using.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    channel_ = std::move(o.channel_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    generation_ = std::move(o.generation_);
    start_ = o.start_;
    offset_ = o.offset_;
    o.fd_ = -1;
  }
  return *this;
}
ChannelReader::~ChannelReader() {
  if (fd_ >= 0) close(fd_);
}

void ChannelReader::ToOldest() { offset_ = start_; }

Status ChannelReader::ToEnd() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return Fail(OsError("stat", path_));
  // Only whole lines count: a line being written belongs to the future.
  std::int64_t end = st.st_size;
  // With 1000 bytes and the last newline at 899, the place becomes 900. The unfinished line is
  // then read once it is complete, and if an append cuts it off, the file is not shorter than the
  // place, which checkFresh would call stale.
  if (end > start_) {
    char c = 0;
    if (pread(fd_, &c, 1, end - 1) == 1 && c != '\n') {
      std::int64_t from = std::max(start_, end - static_cast<std::int64_t>(64 * 1024));
      std::string buf(static_cast<std::size_t>(end - from), '\0');
      ssize_t n = pread(fd_, buf.data(), buf.size(), from);
      auto nl = n > 0 ? std::string_view(buf.data(), static_cast<std::size_t>(n)).rfind('\n') : std::string::npos;
      end = nl == std::string::npos ? start_ : from + static_cast<std::int64_t>(nl) + 1;
    }
  }
  offset_ = std::max(end, start_);
  return {};
}

// Reads from the oldest record one at a time, so the cost grows with the records before the place.
// The id need not exist: with records 5, 6 and 9, an id of 6 or 7 puts the place before 9.
Status ChannelReader::AfterRecord(std::uint64_t id) {
  offset_ = start_;
  EventQuery all;
  for (;;) {
    std::int64_t before = offset_;
    auto batch = Next(all, 1);
    if (!batch) {
      if (Is(batch.error(), codes::kNoMoreItems)) return {};
      return Fail(batch.error());
    }
    if (batch->empty()) return {};
    if ((*batch)[0].RecordID > id) {
      // Next has already moved past the record that proved too new, so the place goes back to make
      // it the next one read.
      offset_ = before;
      return {};
    }
  }
}

// Compares the open file with what the path names now, since after a replacement the descriptor
// still reads the old file. The size test catches a file cut below the place, and the generation a
// header rewritten within the same file.
Status ChannelReader::checkFresh() const {
  struct stat mine, now;
  auto stale = [&] {
    return Fail(Error("The query result is stale or invalid and must be recreated. The log may have been cleared.",
                      evtcodes::kQueryResultStale));
  };
  if (fstat(fd_, &mine) != 0) return Fail(OsError("stat", path_));
  if (stat(path_.c_str(), &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev) return stale();
  if (mine.st_size < offset_) return stale();
  auto head = firstLine(fd_);
  auto h = head ? parseHeader(*head) : std::nullopt;
  if (!h || h->Generation != generation_) return stale();
  return {};
}

// The place moves past lines that don't match or don't read as well, so even a call that ends in
// kNoMoreItems makes progress, and the next one sees only newer lines.
Result<std::vector<StoredEvent>> ChannelReader::Next(const EventQuery& q, std::size_t max) {
  if (auto s = checkFresh(); !s) return Fail(s.error());
  std::vector<StoredEvent> out;
  std::string buf;
  auto take = [&](std::string_view line) {
    auto e = ParseRecordLine(line, channel_);
    if (e && q.Matches(*e)) out.push_back(std::move(*e));
  };
  while (out.size() < max) {
    // Only what the file holds now: a reader that is up to date reads nothing.
    struct stat st;
    if (fstat(fd_, &st) != 0) return Fail(OsError("stat", path_));
    if (st.st_size <= offset_) break;
    buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size - offset_, kChunk)));
    ssize_t n = pread(fd_, buf.data(), buf.size(), offset_);
    if (n < 0) return Fail(OsError("read", path_));
    buf.resize(static_cast<std::size_t>(n));
    std::size_t pos = 0;
    bool any = false;
    // Stops in the middle of the buffer once max is reached. The place counts only the lines used:
    // with three lines of 100 bytes and max 2 it moves by 200, and the third is read again by the
    // next call.
    while (out.size() < max) {
      auto nl = buf.find('\n', pos);
      if (nl == std::string::npos) break;
      any = true;
      std::string_view line(buf.data() + pos, nl - pos);
      pos = nl + 1;
      offset_ += static_cast<std::int64_t>(line.size() + 1);
      take(line);
    }
    // The buffer may end in part of a line; the next turn reads that line again from its start.
    if (any) continue;
    if (buf.size() < kChunk) break;  // the rest is a line still being written
    // A line longer than a chunk: read whole up to the limit, passed over beyond it.
    auto whole = longLine();
    if (!whole) return Fail(whole.error());
    // The place hasn't moved, so a later call tries the same line again.
    if (!whole->ended) break;
    if (whole->kept) take(*whole->kept);
  }
  if (out.empty()) return Fail(Error("No more data is available.", codes::kNoMoreItems));
  return out;
}

// Starts again at the place and adds up the pieces. A line of 600,000 bytes comes as 262,144 twice
// and then 75,712, and the place moves by 600,001 with the newline.
Result<ChannelReader::LongLine> ChannelReader::longLine() {
  LongLine l;
  std::string line, part;
  std::int64_t at = offset_, length = 0;
  for (;;) {
    part.resize(kChunk);
    ssize_t m = pread(fd_, part.data(), part.size(), at);
    if (m < 0) return Fail(OsError("read", path_));
    if (m == 0) return l;  // no end yet
    std::string_view got(part.data(), static_cast<std::size_t>(m));
    auto nl = got.find('\n');
    std::string_view piece = got.substr(0, nl);
    length += static_cast<std::int64_t>(piece.size());
    // The length goes on counting after the text is dropped, because the place must still move
    // past the whole line. It only grows, so the text is not picked up again halfway.
    if (length <= static_cast<std::int64_t>(kMaxRecordLine)) line.append(piece);
    else line.clear();
    at += m;
    if (nl == std::string_view::npos) continue;
    offset_ += length + 1;
    l.ended = true;
    if (length <= static_cast<std::int64_t>(kMaxRecordLine)) l.kept = std::move(line);
    else note(fmt::format("event log {}: a record of {} bytes (more than {}) was passed over", path_, length,
                          kMaxRecordLine));
    return l;
  }
}

}  // namespace veq::platform::linux_impl
