// The engine's time: a clock it reads and waits by, so that tests can move time by hand.
//
//   auto latch = std::make_shared<Latch>();
//   bool closed = clock.WaitFor(*latch, std::chrono::seconds(2), stop);  // another thread: latch->Close()
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/timex.h"

namespace veq::engine {

// A one-way signal: closed once, waking every waiter.
class Latch {
 public:
  void Close();
  bool Closed();

  // For clocks: the latch's own lock, wake-up and flag.
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Waits until the latch is closed (true), or the span has passed on this clock or a stop was
  // asked for (false unless the latch closed meanwhile).
  virtual bool WaitFor(Latch& latch, std::chrono::nanoseconds span, std::stop_token stop) = 0;
};

// The wall clock in the local zone, waiting on the steady clock.
Clock& RealClock();

}  // namespace veq::engine
