// The event-log API over the channel files of eventlog_store.
#include "platform/eventlog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/linux/eventlog_audit.h"
#include "platform/linux/eventlog_store.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"

namespace veq::platform {
namespace linux_impl {

// Sets a subscriber's event object whenever the channel's file changes.
class ChannelWatch {
 public:
  // Factory that returns a running watch or an error. The object lives on the heap because its
  // thread keeps a raw pointer to it. Each early failure just drops the half-built watch: no
  // thread is joinable yet, and the destructor closes only the descriptors that were opened.
  static Result<std::unique_ptr<ChannelWatch>> Start(const std::string& channelFile, int signalFd) {
    auto w = std::unique_ptr<ChannelWatch>(new ChannelWatch());
    // A duplicate gives the watch its own descriptor for the same event, so the thread can still
    // signal after the subscriber has closed its copy.
    w->signal_ = dup(signalFd);
    w->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w->inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (w->signal_ < 0 || w->stop_ < 0 || w->inotify_ < 0) return Fail(OsError("watch", channelFile));
    auto slash = channelFile.find_last_of('/');
    w->name_ = channelFile.substr(slash + 1);
    // The folder is watched, not the file, so a channel file that is created later or replaced by
    // a rename is still noticed. The price is notices about the folder's other files, which loop()
    // filters out by name_.
    if (inotify_add_watch(w->inotify_, channelFile.substr(0, slash).c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB) < 0)
      return Fail(OsError("watch", channelFile));
    w->thread_ = std::jthread([p = w.get()](std::stop_token) { p->loop(); });
    return w;
  }
  // The loop blocks in poll and takes no notice of the jthread's stop token, so only a write to
  // stop_ ends it. The join must come before the closes, or the thread could poll descriptor
  // numbers that are already closed or reused.
  ~ChannelWatch() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {signal_, stop_, inotify_})
      if (fd >= 0) close(fd);
  }

 private:
  ChannelWatch() = default;
  void loop() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the change notices, so once teardown has been asked for, this
      // pass reads and signals nothing more.
      if (fds[1].revents) return;
      bool ours = false;
      // Empties the queue before signalling, so a burst of writes to the channel becomes one
      // wake-up. This relies on IN_NONBLOCK: with a blocking descriptor the last read would hang
      // here and the stop event would go unseen.
      for (;;) {
        ssize_t n = read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && name_ == ev->name) ours = true;
          // An overflow notice carries no name, and the lost notices may have been about this
          // channel, so it counts as a change. A needless wake-up only costs the subscriber an
          // empty pull.
          if (ev->mask & IN_Q_OVERFLOW) ours = true;
          // Events vary in size: len counts the name with its padding, and is 0 when there is no
          // name.
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (ours) {
        std::uint64_t one = 1;
        (void)!write(signal_, &one, sizeof one);
      }
    }
  }
  // The value -1 marks a descriptor that was not opened, which the destructor skips.
  int signal_ = -1;
  int stop_ = -1;
  int inotify_ = -1;
  std::string name_;
  std::jthread thread_;
};

}  // namespace linux_impl

namespace detail {

// One struct stands behind every handle, and kind says which group of fields has meaning. The API
// functions check kind before they touch a group. The creating functions fill reader before they
// hand out a subscription or query, so EvtNext uses it without a test.
struct EvtObject {
  enum Kind { Subscription, Query, Event, Bookmark } kind;
  explicit EvtObject(Kind k) : kind(k) {}

  // Subscription and query.
  std::mutex mu;
  std::optional<linux_impl::ChannelReader> reader;
  linux_impl::EventQuery query;
  std::unique_ptr<linux_impl::ChannelWatch> watch;
  // Set only for subscriptions to the Security channel. The process itself keeps just a weak
  // pointer to the source, so this share is what keeps it running between calls.
  std::shared_ptr<linux_impl::AuditSource> audit;

  // Event.
  linux_impl::StoredEvent event;

  // Bookmark.
  std::string channel;
  std::uint64_t recordId = 0;
  // False for a blank bookmark, whose channel and recordId then mean nothing.
  bool set = false;
};

}  // namespace detail

using detail::EvtObject;

EvtHandle::~EvtHandle() { Close(); }
// Gives up this handle's share of the object. When the last share of a subscription goes, the
// watch's destructor joins its thread, so closing can wait briefly for that thread to finish.
void EvtHandle::Close() { obj_.reset(); }

namespace {

Error invalidHandle() { return Error("The handle is invalid.", codes::kInvalidHandle); }


// The ampersand must come last. The text "&amp;lt;" stands for a literal "&lt;"; replacing "&amp;"
// first would produce a new "&lt;" and turn it into "<".
std::string unescapeAttr(std::string_view s) {
  std::string out = str::ReplaceAll(s, "&lt;", "<");
  out = str::ReplaceAll(out, "&gt;", ">");
  out = str::ReplaceAll(out, "&apos;", "'");
  out = str::ReplaceAll(out, "&quot;", "\"");
  return str::ReplaceAll(out, "&amp;", "&");
}

// Takes no lock itself: the caller must hold b.mu, as rendering() does, or an update could change
// the channel and the record id between the two reads. EvtCreateBookmark reads both forms back.
std::string bookmarkXml(const EvtObject& b) {
  if (!b.set) return "<BookmarkList>\r\n</BookmarkList>";
  return fmt::format("<BookmarkList>\r\n  <Bookmark Channel='{}' RecordId='{}' IsCurrent='true'/>\r\n</BookmarkList>",
                     str::XmlEscape(b.channel), b.recordId);
}

// The value of attribute `name` inside one tag's text.
std::optional<std::string> attrValue(std::string_view tag, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    at = tag.find(name, at);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + name.size();
    // A hit counts only after white space, so a longer name that ends in the wanted one is passed
    // over. Looking for RecordId in "<Bookmark OldRecordId='1' RecordId='7'", the first hit
    // follows a "d" and is skipped; the second follows a space and gives 7.
    bool boundary = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' || tag[at - 1] == '\r');
    while (p < tag.size() && tag[p] == ' ') ++p;
    if (!boundary || p >= tag.size() || tag[p] != '=') {
      at += name.size();
      continue;
    }
    ++p;
    while (p < tag.size() && tag[p] == ' ') ++p;
    if (p >= tag.size() || (tag[p] != '\'' && tag[p] != '"')) return std::nullopt;
    // The value runs to the next quote of the same kind, so the other kind may stand inside it.
    char q = tag[p];
    auto end = tag.find(q, p + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return unescapeAttr(tag.substr(p + 1, end - p - 1));
  }
}

Error badBookmark() { return Error("The parameter is incorrect.", codes::kInvalidParameter); }

Result<Status> openReaderAt(EvtObject& o, std::string_view channel) {
  auto r = linux_impl::ChannelReader::Open(channel);
  if (!r) return Fail(r.error());
  o.reader.emplace(std::move(*r));
  return Status{};
}

}  // namespace

// Blank text or an empty list gives a blank bookmark, which EvtUpdateBookmark can fill later.
// Otherwise the first Bookmark element must carry both a channel and a record id; its other
// attributes are ignored.
Result<EvtHandle> EvtCreateBookmark(std::string_view bookmarkXml) {
  auto o = std::make_shared<EvtObject>(EvtObject::Bookmark);
  std::string_view t = str::TrimSpace(bookmarkXml);
  if (t.empty()) return EvtHandle(o);
  if (!t.starts_with("<BookmarkList") || !t.ends_with("</BookmarkList>")) return Fail(badBookmark());
  // The trailing space keeps this from matching the opening "<BookmarkList" tag.
  auto open = t.find("<Bookmark ");
  if (open == std::string_view::npos) {
    // An empty list: nothing but white space between its tags.
    auto gt = t.find('>');
    // Cuts out what stands between the two list tags. For the 31 characters that a blank bookmark
    // renders to, gt is 13, so inner starts at 14 and is 31 - 14 - 15 = 2 long: just the line
    // break.
    std::string_view inner = t.substr(gt + 1, t.size() - (gt + 1) - std::string_view("</BookmarkList>").size());
    if (gt == std::string_view::npos || !str::TrimSpace(inner).empty()) return Fail(badBookmark());
    return EvtHandle(o);
  }
  auto close = t.find("/>", open);
  if (close == std::string_view::npos) return Fail(badBookmark());
  std::string_view tag = t.substr(open, close - open);
  auto channel = attrValue(tag, "Channel");
  auto id = attrValue(tag, "RecordId");
  // Nineteen digits at most keep stoull from overflowing: the largest such number,
  // 9999999999999999999, is still below 2^64.
  if (!channel || !id || channel->empty() || !str::IsDigits(*id) || id->size() > 19) return Fail(badBookmark());
  o->channel = *channel;
  o->recordId = std::stoull(*id);
  o->set = true;
  return EvtHandle(o);
}

Status EvtUpdateBookmark(const EvtHandle& bookmark, const EvtHandle& event) {
  auto* b = bookmark.native();
  auto* e = event.native();
  if (!b || !e || b->kind != EvtObject::Bookmark || e->kind != EvtObject::Event) return Fail(invalidHandle());
  // Channel and record id must change together, since a render or a new subscription may read this
  // bookmark on another thread. The event needs no lock: it is filled before EvtNext hands out its
  // handle and not changed here afterwards.
  std::lock_guard lock(b->mu);
  b->channel = e->event.Channel;
  b->recordId = e->event.RecordID;
  b->set = true;
  return {};
}

Result<EvtHandle> EvtSubscribe(const EventObject& signal, std::string_view channelPath, std::string_view query,
                               const EvtHandle* bookmark, std::uint32_t flags) {
  auto q = linux_impl::EventQuery::Compile(query);
  if (!q) return Fail(q.error());
  if (!signal.Valid()) return Fail(invalidHandle());
  auto o = std::make_shared<EvtObject>(EvtObject::Subscription);
  o->query = std::move(*q);
  if (auto s = openReaderAt(*o, channelPath); !s) return Fail(s.error());
  switch (flags) {
    case kEvtSubscribeToFutureEvents:
      if (auto s = o->reader->ToEnd(); !s) return Fail(s.error());
      break;
    case kEvtSubscribeStartAtOldestRecord: o->reader->ToOldest(); break;
    // The bookmark is copied under its own lock, which is released before the reader is moved. A
    // blank bookmark, or one for another channel, is no error: the subscription then starts at the
    // end, as for future events. Channel names are compared without regard to case.
    case kEvtSubscribeStartAfterBookmark: {
      auto* b = bookmark ? bookmark->native() : nullptr;
      if (!b || b->kind != EvtObject::Bookmark) return Fail(invalidHandle());
      std::uint64_t after = 0;
      bool set = false;
      {
        std::lock_guard lock(b->mu);
        set = b->set && str::EqualFold(b->channel, channelPath);
        after = b->recordId;
      }
      if (set) {
        if (auto s = o->reader->AfterRecord(after); !s) return Fail(s.error());
      } else if (auto s = o->reader->ToEnd(); !s) {
        return Fail(s.error());
      }
      break;
    }
    default: return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  }
  // The watch starts only after the reader has its position. A record added between the two steps
  // raises no notice, which is why the signal is set once by hand at the end: the first pull then
  // finds it.
  auto w = linux_impl::ChannelWatch::Start(linux_impl::ChannelFile(channelPath), static_cast<int>(signal.native()));
  if (!w) return Fail(w.error());
  o->watch = std::move(*w);
  if (str::EqualFold(channelPath, "Security")) {
    // A subscription that could not see the accesses it is there for is no subscription.
    auto audit = linux_impl::AuditSource::Acquire(static_cast<int>(signal.native()));
    if (!audit) return Fail(audit.error());
    o->audit = std::move(*audit);
  }
  // Events may already wait.
  signal.Set();
  return EvtHandle(o);
}

// A query gets no watch and no audit source, even on the Security channel; it reads only what the
// channel holds.
Result<EvtHandle> EvtQuery(std::string_view channelPath, std::string_view query, std::uint32_t flags) {
  if (flags != kEvtQueryChannelPath) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  auto q = linux_impl::EventQuery::Compile(query);
  if (!q) return Fail(q.error());
  auto o = std::make_shared<EvtObject>(EvtObject::Query);
  o->query = std::move(*q);
  if (auto s = openReaderAt(*o, channelPath); !s) return Fail(s.error());
  return EvtHandle(o);
}

Result<std::vector<EvtHandle>> EvtNext(const EvtHandle& resultSet, std::size_t max, std::uint32_t) {
  auto* o = resultSet.native();
  if (!o || (o->kind != EvtObject::Subscription && o->kind != EvtObject::Query)) return Fail(invalidHandle());
  if (max == 0) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  // Each pull moves the shared reader on, so pulls on the same handle must take turns.
  std::lock_guard lock(o->mu);
  // A failing source wakes its subscribers, and this check is how they learn why. The failure
  // stays, so later pulls on this subscription fail too; a new subscription gets a fresh source
  // from Acquire.
  if (o->audit)
    if (auto failed = o->audit->Failure()) return Fail(*failed);
  auto got = o->reader->Next(o->query, max);
  if (!got) return Fail(got.error());
  std::vector<EvtHandle> out;
  out.reserve(got->size());
  // Each event is moved into an object of its own, so its handle stays usable after the result set
  // is closed.
  for (auto& e : *got) {
    auto ev = std::make_shared<EvtObject>(EvtObject::Event);
    ev->event = std::move(e);
    out.emplace_back(std::move(ev));
  }
  return out;
}

namespace {

// Shared by EvtRender and EvtRenderNeeded so that both measure the same text. Each flag fits one
// kind of object; another pairing is an invalid parameter, not an invalid handle.
Result<std::u16string> rendering(const EvtHandle& h, std::uint32_t flags) {
  auto* o = h.native();
  if (!o) return Fail(invalidHandle());
  if (flags == kEvtRenderEventXml && o->kind == EvtObject::Event) return utf::ToUtf16(linux_impl::RenderEventXml(o->event));
  if (flags == kEvtRenderBookmark && o->kind == EvtObject::Bookmark) {
    std::lock_guard lock(o->mu);
    return utf::ToUtf16(bookmarkXml(*o));
  }
  return Fail("The parameter is incorrect.", codes::kInvalidParameter);
}

}  // namespace

Result<EvtRenderAnswer> EvtRender(const EvtHandle& h, std::uint32_t flags, std::span<char16_t> buffer) {
  auto text = rendering(h, flags);
  if (!text) return Fail(text.error());
  // The buffer is counted in char16_t units, with one more for the closing zero, but the answer is
  // in bytes. A blank bookmark has 31 characters, so it needs 32 units and reports 64.
  std::size_t need = text->size() + 1;
  if (buffer.size() < need)
    return Fail("The data area passed to a system call is too small.", codes::kInsufficientBuffer);
  std::copy(text->begin(), text->end(), buffer.begin());
  buffer[text->size()] = 0;
  return EvtRenderAnswer{static_cast<std::uint32_t>(need * 2), 0};
}

// Gives bytes, so halve it to size the buffer for EvtRender. A bookmark updated between the two
// calls may have grown, so the caller must still handle the too-small error.
Result<std::uint32_t> EvtRenderNeeded(const EvtHandle& h, std::uint32_t flags) {
  auto text = rendering(h, flags);
  if (!text) return Fail(text.error());
  return static_cast<std::uint32_t>((text->size() + 1) * 2);
}

Result<std::uint64_t> WriteEventRecord(std::string_view channel, const EventRecordData& record) {
  return linux_impl::AppendRecord(channel, record);
}

Status EvtClearLog(std::string_view channel) { return linux_impl::ClearChannel(channel); }

// Empty when no source is running, when the source did not write that record, or when the record
// has dropped out of the 1024 newest timings it keeps.
std::optional<AccessTiming> ObjectAccessTiming(std::uint64_t recordId) {
  if (auto s = linux_impl::AuditSource::Current()) return s->TimingOf(recordId);
  return std::nullopt;
}

// Blocks with no time limit until the source's thread has taken in what was queued at the call, or
// has failed. Without a running source it returns at once.
void DrainObjectAccessSourceForTests() {
  if (auto s = linux_impl::AuditSource::Current()) s->Drain();
}

}  // namespace veq::platform
