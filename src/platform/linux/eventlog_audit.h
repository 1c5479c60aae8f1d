// The object-access source of the Security channel: while a process holds a subscription to
// "Security", files carrying an audit entry for Everyone are watched with fanotify and each
// access (read, write, execute, delete, rename) becomes an event 4663 in the channel, as long as
// success auditing of the File System subcategory is on. The source never opens a watched file,
// and marks each one through a descriptor of the listed file itself, never through a link.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "platform/eventlog.h"

namespace veq::platform::linux_impl {

class AuditSource {
 public:
  // The process's running source, started on first use, or anew after one stopped working; it
  // stops when the last holder lets go. `wakeFd` (an eventfd) is set when it stops working. An
  // error when it can't start (no fanotify group to be had: not root, or the kernel's limit).
  static Result<std::shared_ptr<AuditSource>> Acquire(int wakeFd);
  // The running source, if any.
  static std::shared_ptr<AuditSource> Current();
  virtual ~AuditSource() = default;
  // Returns once every access queued before the call has been taken in (at once when the
  // source stopped working).
  virtual void Drain() = 0;
  // When the access behind a record this source wrote was read, and when the record was written.
  virtual std::optional<AccessTiming> TimingOf(std::uint64_t recordId) const = 0;
  // Why the source stopped working; nullopt while it works.
  virtual std::optional<Error> Failure() const = 0;
};

// Returns once this process's running source, if any, has taken in the list of audited files and
// folders as it stands, so that an audit entry is in force when the call that set it returns. At
// once on the source's own thread; a source that does not answer is waited for a few seconds.
void TakeInAuditedList();

// Makes the running source stop working, as one whose group can no longer be read (tests).
void StopObjectAccessSourceForTests();

}  // namespace veq::platform::linux_impl
