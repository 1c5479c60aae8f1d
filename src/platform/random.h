// Cryptographic randomness from the operating system.
#pragma once

#include <cstdint>
#include <string>

namespace veq::platform {

std::string RandomBytes(std::size_t n);
std::uint64_t RandomU64();
// Uniform in [0, n); n > 0.
std::uint64_t RandomBelow(std::uint64_t n);

}  // namespace veq::platform
