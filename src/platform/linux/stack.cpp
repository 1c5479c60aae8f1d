/*
 * Renders the calling thread's stack as text, one frame per line, from at most 64 captured frames,
 * its own left out.
 */
#include "platform/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace veq::platform {

std::string ThreadStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (n <= 0) return "";
  char** names = backtrace_symbols(frames, n);
  if (!names) return "";
  std::string out;
  for (int i = 1; i < n; ++i) {  // the first frame is this function
    out += names[i];
    if (i + 1 < n) out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace veq::platform
