// How ransomware undo stands, worked out afresh from the settings, the state and the system's
// support at the moment of asking; and the age and size texts of undo's messages.
//   auto st = undo::StatusFrom(sys, &cfg, &state, Now());
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "undo/policy.h"
#include "undo/system.h"

namespace veq::undo {

// The record is UndoStatus, not Status: the latter is the result type every package uses.
struct UndoStatus {
  bool Supported = false;
  std::string Why;
  bool On = false;
  std::int64_t EveryHours = 0;
  std::int64_t KeepDays = 0;
  std::int64_t CapPercent = 0;
  std::int64_t Copies = 0;
  std::int64_t Held = 0;
  Time Newest;
  Time Oldest;
  std::vector<config::UndoDisk> Disks;
  Time LastTry;
  std::string LastError;
  std::string LastSkip;
  std::vector<config::UndoCopy> Vanished;
  std::string Problem;
  std::string Warn;
  std::vector<std::string> Notes;
  undo::Choices Choices;
};

// Settings and state may be null.
UndoStatus StatusFrom(Supporter& sup, const config::Config* settings, const config::State* state, const Time& now);
UndoStatus StatusOf(const config::Config* settings, const config::State* state);
// The status as JSON ("disks" always a list).
std::string StatusJSON(const UndoStatus& s);

// "47 hours", "2 days".
std::string ago(std::chrono::nanoseconds d);
// "1023 bytes", "1 KB", "1.5 MB", "1.0 GB".
std::string Size(std::int64_t bytes);

}  // namespace veq::undo
