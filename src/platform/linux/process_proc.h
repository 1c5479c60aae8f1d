// Reading /proc for the process facilities of the Linux implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform::linux_impl {

// The fields of /proc/<pid>/stat (or task/<tid>/stat) that the process layer uses.
struct ProcStat {
  std::uint32_t pid = 0;
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0;      // clock ticks
  std::uint64_t stime = 0;
  std::uint64_t startTicks = 0;  // clock ticks after boot
  int exitCode = 0;              // wait status, for zombies
  int cpu = -1;                  // the processor it last ran on
};
std::optional<ProcStat> ParseProcStat(const std::string& text);
std::optional<ProcStat> ReadProcStat(std::uint32_t pid);
std::optional<ProcStat> ReadTaskStat(std::uint32_t pid, std::uint32_t tid);

// Whole small file (for /proc files, whose size stat reports as 0); nullopt and errno on failure.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit = 16 << 20);
std::optional<std::string> ReadLink(const std::string& path);
// The program file of a process, without the kernel's " (deleted)" mark.
std::optional<std::string> ReadExe(std::uint32_t pid);

// Clock ticks since boot → FILETIME ticks (the boot time is read once per process).
std::int64_t TicksToFiletime(std::uint64_t startTicks);
// Clock ticks → 100-ns units.
std::int64_t TicksTo100ns(std::uint64_t ticks);

// Whether a stop signal waits in the shared queue of a process, from its status file's text
// ("ShdPnd:" holds SIGSTOP's bit).
bool StopPendingIn(std::string_view status);

// Effective uid of a process: the owner of its /proc folder.
std::optional<std::uint32_t> EffectiveUid(std::uint32_t pid);

// Numeric entries of a /proc folder, ascending.
std::vector<std::uint32_t> NumericEntries(const std::string& dir);

}  // namespace veq::platform::linux_impl
