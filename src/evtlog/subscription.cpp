// Pull subscriptions and counts over the platform's event log.
#include <fmt/format.h>

#include "base/utf.h"
#include "evtlog/evtlog.h"
#include "evtlog/internal.h"

namespace veq::evtlog {

using platform::EvtHandle;

namespace detail {

// Tries a buffer of 4096 characters, then once more with the size the platform asks for. Sizes
// come back in bytes and are halved for char16_t: a need of 20000 bytes gives a second buffer of
// 10001 characters.
Result<std::string> render(const EvtHandle& h, std::uint32_t flag) {
  std::u16string buf(4096, u'\0');
  for (int round = 0; round < 2; ++round) {
    auto r = platform::EvtRender(h, flag, std::span<char16_t>(buf.data(), buf.size()));
    if (r) {
      std::u16string_view text(buf.data(), std::min<std::size_t>(r->bufferUsed / 2, buf.size()));
      // Cuts at the first NUL so that the terminator does not end up in the returned string.
      if (auto z = text.find(u'\0'); z != std::u16string_view::npos) text = text.substr(0, z);
      return utf::FromUtf16(text);
    }
    if (!Is(r.error(), codes::kInsufficientBuffer)) return Fail(r.error().Wrap("EvtRender"));
    auto need = platform::EvtRenderNeeded(h, flag);
    if (!need) return Fail(need.error().Wrap("EvtRender"));
    std::size_t chars = *need / 2;
    // The buffer already had the room that is asked for, so a second try could not do better and
    // the first error is returned.
    if (buf.size() >= chars) return Fail(r.error().Wrap("EvtRender"));
    buf.assign(chars + 1, u'\0');
  }
  return Fail(Error("The data area passed to a system call is too small.", codes::kInsufficientBuffer).Wrap("EvtRender"));
}

}  // namespace detail

Subscription::~Subscription() { Close(); }

Result<std::unique_ptr<Subscription>> Subscription::Subscribe(std::string_view channelPath, std::string_view query,
                                                              std::string_view bookmarkXml) {
  std::unique_ptr<Subscription> s(new Subscription());
  auto signal = platform::EventObject::Create(true, true);
  if (!signal) return Fail(signal.error().Wrap("make the subscription's signal"));
  s->signal_.emplace(std::move(*signal));

  // A bookmark that does not load is dropped: the subscription then starts at future events.
  s->lastBM_ = std::string(bookmarkXml);
  // Starts out as a failure so that the check below covers both cases, no bookmark given and one
  // that did not load. Either way an empty bookmark is made, because Run needs one to update.
  Result<EvtHandle> bm = Fail(Error("no bookmark"));
  if (!bookmarkXml.empty()) {
    bm = platform::EvtCreateBookmark(bookmarkXml);
    if (!bm) s->lastBM_.clear();
  }
  if (!bm) bm = platform::EvtCreateBookmark("");
  if (!bm) {
    s->signal_.reset();
    return Fail(bm.error().Wrap("EvtCreateBookmark"));
  }
  s->bookmark_ = std::move(*bm);

  const bool resume = !s->lastBM_.empty();
  auto sub = platform::EvtSubscribe(*s->signal_, channelPath, query, resume ? &s->bookmark_ : nullptr,
                                    resume ? platform::kEvtSubscribeStartAfterBookmark
                                           : platform::kEvtSubscribeToFutureEvents);
  // If the log refuses to resume from the bookmark, a second try starts at future events, and
  // records written in between are not delivered.
  if (!sub && resume)
    sub = platform::EvtSubscribe(*s->signal_, channelPath, query, nullptr, platform::kEvtSubscribeToFutureEvents);
  if (!sub) {
    Error err = sub.error().Wrap(fmt::format("EvtSubscribe({})", channelPath));
    s->Close();
    return Fail(err);
  }
  s->sub_ = std::move(*sub);
  return s;
}

// Blocks until stop is requested or the log fails, so it never returns success; a requested stop
// gives kCancelled. The callback runs on the calling thread with mu_ free, so it may call
// BookmarkXML.
Status Subscription::Run(std::stop_token stop, const std::function<void(const std::string&)>& callback) {
  if (!sub_ || !signal_) return Fail("The handle is invalid.", codes::kInvalidHandle);
  auto cancel = platform::EventObject::Create(true, false);
  if (!cancel) return Fail(cancel.error().Wrap("make the subscription's stop signal"));
  // If stop was requested before this point, the constructor runs the callback at once and the
  // wait below returns immediately.
  std::stop_callback onStop(stop, [&] { cancel->Set(); });
  for (;;) {
    auto which = platform::WaitForAny({&*signal_, &*cancel}, std::nullopt);
    if (!which) return Fail(which.error().Wrap("wait for events"));
    // Index 1 is the cancel event. The token is checked as well, because the wait may report the
    // log's signal when both are set.
    if (*which == 1 || stop.stop_requested()) return Fail("context canceled", codes::kCancelled);
    // Reset before pulling, so that events written while a batch is taken set it again.
    signal_->Reset();
    for (;;) {
      if (stop.stop_requested()) return Fail("context canceled", codes::kCancelled);
      auto batch = platform::EvtNext(sub_, 64, 0);
      if (!batch) {
        const Error& e = batch.error();
        // Both codes mean that nothing is left for now, so control goes back to the outer wait.
        if (Is(e, codes::kNoMoreItems) || Is(e, codes::kTimeout)) break;
        if (Is(e, platform::evtcodes::kQueryResultStale) || Is(e, platform::evtcodes::kQueryResultInvalidPosition))
          return Fail(e.Wrap("event subscription went stale (log cleared?)"));
        return Fail(e.Wrap("EvtNext"));
      }
      // The bookmark moves past an event only after its callback has returned. Stop is not looked
      // at inside a batch, so up to 64 events are finished before Run ends.
      for (auto& ev : *batch) {
        // An event that does not render is skipped but still counts as taken.
        if (auto xml = detail::render(ev, platform::kEvtRenderEventXml)) callback(*xml);
        (void)platform::EvtUpdateBookmark(bookmark_, ev);  // fails only for a closed handle
        ev.Close();
      }
      // Saved once per batch and rendered outside the lock, which is held just for the swap.
      // Whoever stores BookmarkXML during a batch gets the position before that batch and would
      // receive its events again.
      if (!batch->empty()) {
        if (auto xml = detail::render(bookmark_, platform::kEvtRenderBookmark)) {
          std::lock_guard lock(mu_);
          lastBM_ = std::move(*xml);
        }
      }
    }
  }
}

std::string Subscription::BookmarkXML() const {
  std::lock_guard lock(mu_);
  return lastBM_;
}

// Run must have returned first, since it uses these members without a lock. The destructor calls
// this again after an explicit Close.
void Subscription::Close() {
  sub_.Close();
  bookmark_.Close();
  signal_.reset();
}

Counted Count(std::string_view channelPath, std::string_view query, std::int64_t limit) {
  Counted c;
  auto q = platform::EvtQuery(channelPath, query, platform::kEvtQueryChannelPath);
  if (!q) {
    c.Err = Fail(q.error().Wrap(fmt::format("query {}", channelPath)));
    return c;
  }
  // Whole batches are added, so the result can pass the limit by up to 15: with limit 1, a first
  // batch of 16 gives 16. A limit of zero or less fetches nothing.
  while (c.N < limit) {
    auto batch = platform::EvtNext(*q, 16, 1000);
    if (!batch) {
      // Running out of items is the normal end. Other errors, a timeout included, go into Err
      // while N keeps what was counted so far.
      if (!Is(batch.error(), codes::kNoMoreItems)) c.Err = Fail(batch.error());
      break;
    }
    c.N += static_cast<std::int64_t>(batch->size());
  }
  return c;
}

}  // namespace veq::evtlog
