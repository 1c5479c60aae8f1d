/*
 * Draws bytes from the kernel's random generator and builds the 64-bit and the bounded draws on
 * them, so a failed read ends the process for callers of either.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace veq::platform {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: nothing safe can go on
    }
    // getrandom may return fewer bytes than asked, so the loop carries on from here.
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::uint64_t RandomU64() {
  std::string b = RandomBytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::uint64_t RandomBelow(std::uint64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t v = RandomU64();
    if (v < limit) return v % n;
  }
}

}  // namespace veq::platform
