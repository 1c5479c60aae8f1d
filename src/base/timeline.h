// When one bait access reached each stage of its road, on the monotonic clock, so that where the
// time goes can be read from the service log. Cheap enough to stay on: a stamp is a clock read
// and a push under a lock.
//   auto t = std::make_shared<Timeline>();
//   t->Mark("event"); ...; t->Mark("frozen");
//   log("timing: " + t->Line());  // "event +0.000 ms, frozen +0.052 ms (from 81234567890123 ns)"
// The roads' stages, in order. Instant road: "event" (the open's permission event read),
// "stopped", "reported", "decided", "frozen" (the tree stopped), "held" (what was frozen held
// against a resume), "let go". Event-log road: "audit event", "record" (written to the channel),
// "subscription" (read from it), "parsed", "routed", "dispatched", "frozen", "held", "decided".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace veq {

// The monotonic clock (CLOCK_MONOTONIC on Linux) in nanoseconds.
std::int64_t MonoNs();

class Timeline {
 public:
  // Stage names are literals: they are kept, not copied.
  void Mark(const char* stage) { MarkAt(stage, MonoNs()); }
  void MarkAt(const char* stage, std::int64_t monoNs);
  bool Has(const char* stage) const;
  // Each stage after the earliest stamp, in the order marked; "" when nothing was marked.
  std::string Line() const;

 private:
  struct Stamp {
    const char* stage;
    std::int64_t at;
  };
  mutable std::mutex mu_;
  std::vector<Stamp> stamps_;
};

}  // namespace veq
