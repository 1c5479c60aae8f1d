// What keeps processes frozen while a long signature check runs: at most four such checks at a
// time, and a record in the shared state of the processes each one holds, so that a service that
// stops meanwhile lets them go on its next start.
//
//   LongCheckHolds holds(facts, storage, telling, clock);
//   if (auto slot = holds.LongCheck()) { auto rec = holds.Record(frozen, image); ...; }  // slot given back as it goes
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope.h"
#include "engine/clock.h"
#include "engine/ops.h"

namespace veq::engine {

// The record of processes frozen during a long check, and its undo.
struct pendingRecord {
  std::function<Status()> release;
  bool recorded = false;
};

class LongCheckHolds {
 public:
  // All must outlive the holds.
  LongCheckHolds(ProcessFacts& facts, Storage& storage, Telling& telling, Clock& clock)
      : facts_(facts), storage_(storage), telling_(telling), clock_(clock) {}

  // A long-check slot, given back when the returned release goes; empty when 4 are taken.
  Release LongCheck();
  // Long checks under way.
  std::int32_t LongChecks() const { return longChecks_.load(); }
  // Lists the pids in the state's Pending records (tried 3 times); release removes exactly those.
  pendingRecord Record(const std::vector<std::uint32_t>& pids, const std::string& image);

 private:
  ProcessFacts& facts_;
  Storage& storage_;
  Telling& telling_;
  Clock& clock_;
  std::atomic<std::int32_t> longChecks_{0};
};

}  // namespace veq::engine
