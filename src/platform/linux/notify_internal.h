// Inside the Linux change notifications: what a test can count of their work.
#pragma once

#include <cstdint>

namespace veq::platform::linux_impl {

// How many times the registry notifications of this process walked their subtree so far (each
// walk reads the hive once a key); for tests.
std::uint64_t RegSubtreeLooks();

}  // namespace veq::platform::linux_impl
