// What the starter of a process records for it (session and elevation of the token it was
// started with, and who started it), so that the process's token and its creator read as Windows
// would give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/account.h"
#include "platform/process.h"

namespace veq::platform::linux_impl {

// The session and elevation a process was started with, and the process that started it.
struct LaunchRecord {
  std::uint32_t session = 0;
  bool elevated = false;
  std::uint32_t integrity = 0;
  std::uint32_t creator = 0;  // 0 in a record that does not name it
};

// Overlays the recorded session and elevation on the token that the process's uid gives.
void ApplyLaunchRecord(Token& t, std::uint32_t pid, std::uint64_t startTicks);
// The same for this process (read once per machine root).
void ApplyOwnLaunchRecord(Token& t);
// The process that started this one through CreateProcessAsUser (the start's own children are gone
// by then, so the host's parent is not it); none without a record that names it.
std::optional<std::uint32_t> LaunchCreator(std::uint32_t pid, std::uint64_t startTicks);

// A process's start-up window record: its name in the machine's processes folder, and its text
// (an error for a desktop name that would break the record's one line).
std::string StartupRecordName(std::uint32_t pid, std::uint64_t startTicks);
Result<std::string> StartupRecordText(const StartupWindowFacts& facts);

}  // namespace veq::platform::linux_impl
