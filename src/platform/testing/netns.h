// A network namespace of the test's own: the calling thread leaves the machine's network for a
// fresh one with only the loopback interface up, so a test may bind port 53 or fixed 127.x
// addresses without meeting anything of the host's. Threads and processes the thread starts
// afterwards share it; the thread goes back when the object goes. Root only.
//
//   testing::NetNamespace ns;
//   if (!ns.ok()) GTEST_SKIP() << ns.error();
#pragma once

#include <string>

namespace veq::testing {

class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int previous_ = -1;
  std::string error_;
};

}  // namespace veq::testing
