// What the Linux oplocks read about an opener held inside its open, kept apart for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veq::platform::linux_impl {

// The flags argument of an openat call from a /proc/<pid>/task/<tid>/syscall line; nullopt when
// the thread is in another call or the line can't be read.
std::optional<std::uint64_t> OpenFlagsFromSyscall(std::string_view text, long openatNumber);
// The access mask a Windows program asks for when it opens with these open(2) flags.
std::uint32_t AccessFromOpenFlags(std::uint64_t flags);
// The machine-root file that marks an oplock break in progress on a file (ntfile.h), whose
// folder exists once SetOplockBreak ran.
std::string OplockBreakMarker(std::uint64_t dev, std::uint64_t ino);

}  // namespace veq::platform::linux_impl
