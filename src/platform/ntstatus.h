// NTSTATUS values the platform layer answers with: the one home of each constant, for native
// opens (carried as an Error's code) and for the process and job calls that return a status.
#pragma once

#include "base/error.h"

namespace veq::platform::ntstatus {

inline constexpr NtStatus kSuccess{0};
inline constexpr NtStatus kOplockBreakInProgress{0x00000108};
inline constexpr NtStatus kUnsuccessful{0xC0000001};
inline constexpr NtStatus kInvalidHandle{0xC0000008};
inline constexpr NtStatus kInvalidParameter{0xC000000D};
inline constexpr NtStatus kInvalidDeviceRequest{0xC0000010};
inline constexpr NtStatus kEndOfFile{0xC0000011};
inline constexpr NtStatus kAccessDenied{0xC0000022};
inline constexpr NtStatus kObjectNameInvalid{0xC0000033};
inline constexpr NtStatus kObjectNameNotFound{0xC0000034};
inline constexpr NtStatus kObjectNameCollision{0xC0000035};
inline constexpr NtStatus kObjectPathNotFound{0xC000003A};
inline constexpr NtStatus kSharingViolation{0xC0000043};
inline constexpr NtStatus kFileDeletePending{0xC0000056};
inline constexpr NtStatus kFileIsADirectory{0xC00000BA};
inline constexpr NtStatus kDirectoryNotEmpty{0xC0000101};
inline constexpr NtStatus kNotADirectory{0xC0000103};
inline constexpr NtStatus kProcessIsTerminating{0xC000010A};
inline constexpr NtStatus kCannotDelete{0xC0000121};
inline constexpr NtStatus kNotAReparsePoint{0xC0000275};
inline constexpr NtStatus kReparsePointEncountered{0xC000050B};

}  // namespace veq::platform::ntstatus
