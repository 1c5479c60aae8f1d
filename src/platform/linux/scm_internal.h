// Shared by the two sides of the service manager model: the service records and their lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/scm.h"

namespace veq::platform::linux_impl {
class FileLock;
}

namespace veq::platform::scm_impl {

struct Record {
  std::string name;
  ServiceConfig config;
  std::string description;
  FailureActions failure;
  std::string sddl;
  bool deletePending = false;
  std::vector<std::string> startArgs;
  ServiceStatus status;
  std::uint64_t startTicks = 0;  // of the service's process, so a reused pid is not taken for it
  bool connected = false;        // the process has reached its control dispatcher
  // A built-in service of Windows that the model keeps running without a process; its controls
  // are recorded (ControlsPath) instead of sent.
  bool system = false;
};

// Where the controls sent to a built-in service are recorded, one code per line.
std::string ControlsPath(std::string_view name);

std::string Dir();
std::string FifoPath(std::string_view name);
Status EnsureDir();

// The database lock: every read-change-write of a record happens under it.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(Lock&&) noexcept = default;
  bool ok() const;

 private:
  std::unique_ptr<linux_impl::FileLock> lock_;
};

Result<std::optional<Record>> Load(std::string_view name);
Status Save(const Record& r);
void Remove(std::string_view name);
bool Alive(std::uint32_t pid, std::uint64_t startTicks);
// Marks a service whose process has gone as stopped; true when the record changed.
bool Settle(Record& r);
// CommandLineToArgvW's rules.
std::vector<std::string> SplitWindowsCommandLine(std::string_view s);
std::vector<Sid> CallerSids();
bool CallerIsAdmin();
// The rights the caller's token gets from a service's rules.
std::uint32_t Granted(const SecurityDescriptor& sd);

// The control FIFO's bytes cut into lines of at most kMaxControlLine bytes; a longer line is
// dropped whole, up to its end, and never held growing.
inline constexpr std::size_t kMaxControlLine = 64;
class ControlLines {
 public:
  // Calls `line` for every whole line within the limit that the bytes complete.
  void Feed(std::string_view bytes, const std::function<void(std::string_view)>& line);

 private:
  std::string pending_;
  bool dropping_ = false;
};

// A control as the manager writes it: "<control> <event>", each in decimal, the control a code
// the manager sends (1 to 255) and the event 32 bits; nullopt for anything else.
struct ControlLine {
  std::uint32_t control = 0;
  std::uint32_t event = 0;
};
std::optional<ControlLine> ParseControlLine(std::string_view line);

}  // namespace veq::platform::scm_impl
