// Short memories of bait accesses across processes, and the verdicts they lead to: one process
// sweeping several apps' data, one wrecking files in several folders, several programs sharing
// the work, and the same program reading the same bait again. Kept under the engine's lock.
//
//   Patterns patterns(facts, mu, baitNames);
//   auto units = patterns.Touch(pid, baitID, now);
//   if (units.size() >= 3) v = patterns.SweepVerdict(units, v);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timex.h"
#include "classify/classify.h"
#include "detect/detect.h"
#include "engine/lock.h"
#include "engine/ops.h"

namespace veq::engine {

// Per process: a unit (touched) or lower-cased folder (wrecked) to the time of the latest access.
struct sweep {
  std::int64_t createTime = 0;
  std::map<std::string, Time> baits;
};

struct teamRead {
  std::uint32_t pid = 0;
  std::int64_t createTime = 0;
  std::string unit;
  std::string image;
  Time at;
};

// Who a team read: its units, sorted, and one first read per member process.
struct Team {
  std::vector<std::string> units;
  std::vector<teamRead> members;
};

class Patterns {
 public:
  // All must outlive the patterns; mu is the engine's lock, which also guards names (a bait id to
  // the person's name for it).
  Patterns(ProcessFacts& facts, OwnedMutex& mu, const std::map<std::string, std::string>& names)
      : facts_(facts), mu_(mu), names_(names) {}

  // The units (an app, or "files") the process read in the last two minutes, this one included.
  std::vector<std::string> Touch(std::uint32_t pid, const std::string& baitID, const Time& now);
  // The folders the process changed bait files in the last two minutes; none for app data.
  std::vector<std::string> Wreck(std::uint32_t pid, const std::string& baitID, const std::string& path,
                                 const Time& now);
  // The team this read joins: empty unless two programs or more read three units or more.
  Team JoinTeam(std::uint32_t pid, const std::string& baitID, const std::string& image, const Time& now);
  // True when the program read the bait in the last twelve hours; notes this read otherwise.
  bool Repeat(const std::string& image, const std::string& baitID, const Time& now);

  // Forgets the reads and changes past their two minutes (the engine's upkeep, once a minute:
  // otherwise they go only at the next of their kind); the records still kept.
  std::size_t ForgetOld(const Time& now);

  // The one process among pids that read two other units lately, and its creation time then.
  struct Sweeper {
    std::uint32_t pid = 0;
    std::int64_t createTime = 0;
  };
  std::optional<Sweeper> OnlySweeper(const std::string& baitID, const std::vector<std::uint32_t>& pids,
                                     std::uint32_t selfPID, const Time& now);

  // The critical verdicts, the pattern's reason first, then the old reasons.
  classify::Verdict SweepVerdict(const std::vector<std::string>& units, const classify::Verdict& old);
  classify::Verdict WreckVerdict(const std::vector<std::string>& folders, detect::Op op,
                                 const classify::Verdict& old);
  classify::Verdict TeamVerdict(const std::vector<std::string>& units, int programs, const classify::Verdict& old);

 private:
  std::vector<std::string> unitNames(const std::vector<std::string>& units);

  ProcessFacts& facts_;
  OwnedMutex& mu_;
  const std::map<std::string, std::string>& names_;
  std::map<std::uint32_t, std::shared_ptr<sweep>> touched_;
  std::map<std::uint32_t, std::shared_ptr<sweep>> wrecked_;
  std::vector<teamRead> team_;
  std::map<std::string, Time> seen_;
};

}  // namespace veq::engine
