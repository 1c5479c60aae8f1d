// The harmless test clipper: it does what a clipper does, with addresses no wallet accepts, so
// that the self-test has something real for the guard to catch.
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "platform/clipboard.h"

namespace veq::clipbait {

namespace p = platform;

namespace detail {

// One attempt: false when the clipboard couldn't be opened.
bool fakeSwap(p::Hwnd w, const std::map<Coin, std::string>& replacement, const std::set<std::string>& own) {
  if (!p::OpenClipboard(w)) return false;
  const std::string text = readText();
  if (!text.empty() && !own.contains(text)) {
    for (const auto& coin : allCoins()) {
      if (!matchesCoin(coin, text)) continue;
      (void)p::EmptyClipboard();
      if (auto r = replacement.find(coin); r != replacement.end()) (void)setFormat(p::kCfUnicodeText, utf16z(r->second));
      break;
    }
  }
  closeClip();
  return true;
}

}  // namespace detail

void RunFakeClipper(std::chrono::milliseconds duration) {
  std::map<Coin, std::string> replacement;
  std::set<std::string> own;
  for (const auto& coin : BaitCoins) {
    replacement[coin] = Lookalike(coin);
    own.insert(replacement[coin]);
  }
  const p::Hwnd w = detail::makeWindow();
  if (!w.value) return;
  (void)p::AddClipboardFormatListener(w);  // without it nothing is heard, and the time runs out
  // When the time is up the process ends where it stands, in the middle of a swap or not.
  std::jthread timer([duration](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, duration, [] { return false; });
    if (!st.stop_requested()) std::_Exit(0);
  });
  for (;;) {
    if (!p::MsgWaitForMultipleObjects(nullptr, std::nullopt)) return;
    p::Msg m;
    while (p::PeekMessage(m)) {
      if (m.message == p::kWmClipboardUpdate) {
        for (int i = 0; i < 20 && !detail::fakeSwap(w, replacement, own); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      p::DispatchMessage(m);
    }
  }
}

}  // namespace veq::clipbait
