// The object-access source of the Security channel: while a process holds a subscription to
// "Security", files carrying an audit entry for Everyone are watched with fanotify and each
// access (read, write, execute, delete, rename) becomes an event 4663 in the channel, as long as
// success auditing of the File System subcategory is on. The source never opens a watched file.
#pragma once

#include <memory>

namespace veq::platform::linux_impl {

class AuditSource {
 public:
  // The process's running source, started on first use; it stops when the last holder lets go.
  // Without fanotify (not root) the source is inert.
  static std::shared_ptr<AuditSource> Acquire();
  // The running source, if any.
  static std::shared_ptr<AuditSource> Current();
  virtual ~AuditSource() = default;
  // Returns once every access queued before the call has been taken in.
  virtual void Drain() = 0;
};

}  // namespace veq::platform::linux_impl
