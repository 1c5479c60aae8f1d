// The channel files of the event-log model. Line 1 is the header (generation and first record
// id); every further line is one record as compact JSON. Appends take the channel's lock file;
// a torn last line (a writer that died mid-line) is cut off by the next append.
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

constexpr std::string_view kMagic = "veq-eventlog";

struct Header {
  std::string Log;
  std::string Channel;
  std::string Generation;
  std::uint64_t FirstID = 1;
};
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

std::string newGeneration() {
  return str::HexEncode(RandomBytes(8));
}

std::string headerLine(std::string_view channel, std::uint64_t firstId) {
  Header h{std::string(kMagic), std::string(channel), newGeneration(), firstId};
  return jsonx::Marshal(h) + "\n";
}

std::optional<Header> parseHeader(std::string_view line) {
  Header h;
  if (!jsonx::Unmarshal(line, h) || h.Log != kMagic || h.Generation.empty()) return std::nullopt;
  return h;
}

// Reads the first line of an open file.
std::optional<std::string> firstLine(int fd) {
  std::string buf(4096, '\0');
  ssize_t n = pread(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  auto nl = buf.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return buf.substr(0, nl);
}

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

std::string xmlEscape(std::string_view s, bool attr) {
  std::string valid = utf::ToValid(s);
  std::string out;
  out.reserve(valid.size() + 8);
  std::size_t i = 0;
  while (i < valid.size()) {
    auto d = utf::DecodeRune(valid, i);
    char32_t r = d.rune;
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

std::string ChannelFile(std::string_view channel) {
  return EventLogDir() + "/" + str::ReplaceAll(channel, "/", "%4") + ".log";
}

namespace {

Status checkChannel(std::string_view channel) {
  if (channel.empty() || channel.size() > 255 || channel.find('\\') != std::string_view::npos ||
      channel.find('\0') != std::string_view::npos || channel == "." || channel == ".." || channel.starts_with("."))
    return Fail(fmt::format("The specified channel could not be found: {}", channel), evtcodes::kChannelNotFound);
  return {};
}

// The id of the last record of an open file (the header's first id − 1 when it holds none);
// cuts a torn last line off first.
Result<std::uint64_t> lastID(int fd, std::string_view shown) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(OsError("stat", shown));
  auto head = firstLine(fd);
  std::optional<Header> h = head ? parseHeader(*head) : std::nullopt;
  if (!h) return Fail(Error(fmt::format("the event log {} is damaged", shown), codes::kDamaged));
  off_t size = st.st_size;
  std::size_t window = 64 * 1024;
  for (;;) {
    off_t from = size > static_cast<off_t>(window) ? size - static_cast<off_t>(window) : 0;
    std::string buf(static_cast<std::size_t>(size - from), '\0');
    ssize_t n = pread(fd, buf.data(), buf.size(), from);
    if (n < 0) return Fail(OsError("read", shown));
    buf.resize(static_cast<std::size_t>(n));
    auto lastNl = buf.rfind('\n');
    if (lastNl == std::string::npos) {
      if (from == 0) return Fail(Error(fmt::format("the event log {} is damaged", shown), codes::kDamaged));
      window *= 4;
      continue;
    }
    if (lastNl + 1 != buf.size()) {
      if (ftruncate(fd, from + static_cast<off_t>(lastNl) + 1) != 0) return Fail(OsError("truncate", shown));
      size = from + static_cast<off_t>(lastNl) + 1;
      buf.resize(lastNl + 1);
    }
    auto prevNl = lastNl == 0 ? std::string::npos : buf.rfind('\n', lastNl - 1);
    if (prevNl == std::string::npos && from != 0) {
      window *= 4;
      continue;
    }
    std::string_view line(buf.data() + (prevNl == std::string::npos ? 0 : prevNl + 1),
                          lastNl - (prevNl == std::string::npos ? 0 : prevNl + 1));
    if (from == 0 && prevNl == std::string::npos) return h->FirstID - 1;  // only the header
    auto rec = ParseRecordLine(line, "");
    if (!rec) return Fail(Error(fmt::format("the event log {} is damaged", shown), codes::kDamaged));
    return std::max(rec->RecordID, h->FirstID - 1);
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

Result<std::uint64_t> AppendRecord(std::string_view channel, const EventRecordData& rec) {
  if (auto s = checkChannel(channel); !s) return Fail(s.error());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (auto s = MkdirAll(WinPathOf(EventLogDir())); !s) return Fail(s.error());
  std::string path = ChannelFile(channel);
  FileLock lock(path + ".lock");
  if (!lock.ok()) return Fail(OsError("lock", path));
  auto fd = openForAppend(channel, 1);
  if (!fd) return Fail(fd.error());
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{*fd};
  auto last = lastID(*fd, path);
  if (!last) return Fail(last.error());
  RecordLine r;
  r.ID = *last + 1;
  r.Provider = rec.Provider;
  r.EventID = rec.EventID;
  r.Version = rec.Version;
  r.Level = rec.Level;
  r.Task = rec.Task;
  r.Keywords = rec.Keywords;
  r.Time = ToFiletime(rec.TimeCreated.IsZero() ? Now() : rec.TimeCreated);
  r.Computer = ComputerName();
  r.PID = rec.ProcessID;
  for (const auto& d : rec.Data) r.Data.push_back({d.Name, d.Value});
  std::string line = jsonx::Marshal(r) + "\n";
  if (lseek(*fd, 0, SEEK_END) < 0) return Fail(OsError("seek", path));
  if (auto s = writeAll(*fd, line, path); !s) return Fail(s.error());
  return r.ID;
}

Status ClearChannel(std::string_view channel) {
  if (auto s = checkChannel(channel); !s) return s;
  if (auto s = EnsureMachine(); !s) return s;
  if (auto s = MkdirAll(WinPathOf(EventLogDir())); !s) return s;
  std::string path = ChannelFile(channel);
  FileLock lock(path + ".lock");
  if (!lock.ok()) return Fail(OsError("lock", path));
  std::uint64_t next = 1;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    auto last = lastID(fd, path);
    close(fd);
    if (last) next = *last + 1;
  }
  // Record ids go on after a clear, so that an old bookmark never hides new records.
  return WriteFileAtomic(WinPathOf(path), headerLine(channel, next));
}

std::optional<StoredEvent> ParseRecordLine(std::string_view line, std::string_view channel) {
  RecordLine r;
  if (!jsonx::Unmarshal(line, r) || r.ID == 0) return std::nullopt;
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
  o.fd_ = -1;
}
ChannelReader& ChannelReader::operator=(ChannelReader&& o) noexcept {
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
      offset_ = before;
      return {};
    }
  }
}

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

Result<std::vector<StoredEvent>> ChannelReader::Next(const EventQuery& q, std::size_t max) {
  if (auto s = checkFresh(); !s) return Fail(s.error());
  std::vector<StoredEvent> out;
  constexpr std::size_t kChunk = 256 * 1024;
  std::string buf;
  while (out.size() < max) {
    buf.resize(kChunk);
    ssize_t n = pread(fd_, buf.data(), buf.size(), offset_);
    if (n < 0) return Fail(OsError("read", path_));
    buf.resize(static_cast<std::size_t>(n));
    std::size_t pos = 0;
    bool any = false;
    while (out.size() < max) {
      auto nl = buf.find('\n', pos);
      if (nl == std::string::npos) break;
      any = true;
      std::string_view line(buf.data() + pos, nl - pos);
      pos = nl + 1;
      offset_ += static_cast<std::int64_t>(line.size() + 1);
      auto e = ParseRecordLine(line, channel_);
      if (e && q.Matches(*e)) out.push_back(std::move(*e));
    }
    if (!any) {
      // A single line longer than the chunk: read it whole.
      if (buf.size() == kChunk) {
        std::string big;
        std::int64_t at = offset_;
        for (;;) {
          std::string part(kChunk, '\0');
          ssize_t m = pread(fd_, part.data(), part.size(), at);
          if (m <= 0) break;
          part.resize(static_cast<std::size_t>(m));
          auto nl = part.find('\n');
          if (nl != std::string::npos) {
            big.append(part, 0, nl);
            offset_ += static_cast<std::int64_t>(big.size() + 1);
            auto e = ParseRecordLine(big, channel_);
            if (e && q.Matches(*e)) out.push_back(std::move(*e));
            any = true;
            break;
          }
          big += part;
          at += m;
          if (big.size() > (64u << 20)) break;
        }
      }
      if (!any) break;
    }
  }
  if (out.empty()) return Fail(Error("No more data is available.", codes::kNoMoreItems));
  return out;
}

}  // namespace veq::platform::linux_impl
