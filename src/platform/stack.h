// The calling thread's stack, for the lines that tell of a caught crash.
//   log(fmt::format("PANIC in {}: {}\n{}", job, what, platform::ThreadStack()));
// Linux: the return addresses of the thread's frames, each with its program or library and
// symbol where the dynamic symbol table names one.
#pragma once

#include <string>

namespace veq::platform {

// One frame a line, innermost first; "" where the platform can give none.
std::string ThreadStack();

}  // namespace veq::platform
