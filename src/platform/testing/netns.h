// A fresh network namespace for the calling thread (root only) with its loopback interface up,
// left again when the object goes. Children the thread starts meanwhile live in it; nothing a test
// does there reaches the machine's own network.
//   auto ns = veq::testing::NetNamespace::Enter();
//   if (!ns) GTEST_SKIP() << ns.error().message();
#pragma once

#include <memory>

#include "base/error.h"

namespace veq::testing {

class NetNamespace {
 public:
  static Result<std::unique_ptr<NetNamespace>> Enter();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

 private:
  NetNamespace() = default;
  int previous_ = -1;  // the thread's namespace before
};

}  // namespace veq::testing
