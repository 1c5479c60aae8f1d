/*
 * Implements the one-way latch and the real clock, which waits on it until it closes, the span
 * passes or a stop is asked for.
 */
#include "engine/clock.h"

namespace veq::engine {

void Latch::Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
}

bool Latch::Closed() {
  std::lock_guard lock(mu);
  return closed;
}

namespace {

class realClock final : public Clock {
 public:
  Time Now() override { return veq::Now(); }
  bool WaitFor(Latch& latch, std::chrono::nanoseconds span, std::stop_token stop) override {
    std::unique_lock lock(latch.mu);
    // The flag is tested before sleeping, so a latch already closed returns true at once.
    return latch.cv.wait_for(lock, stop, span, [&] { return latch.closed; });
  }
};

}  // namespace

Clock& RealClock() {
  static realClock c;
  return c;
}

}  // namespace veq::engine
