// A scripted miner the miner-trap tests run: it looks a pool's name up through the system's
// resolver, connects to the address it got on the port given, logs in as a stratum miner does
// and says "logged in <address>" (or the error); then it lives on until its input ends.
//   miner_client <pool name> <port>
#include <chrono>
#include <iostream>
#include <span>
#include <string>

#include "platform/dnsclient.h"
#include "platform/net.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::cout << "usage: miner_client <pool name> <port>" << std::endl;
    return 2;
  }
  auto addrs = veq::platform::LookupHost(argv[1], 10s);
  if (!addrs || addrs->empty()) {
    std::cout << (addrs ? std::string("no address") : addrs.error().message()) << std::endl;
    return 1;
  }
  const veq::platform::AddrPort pool{(*addrs)[0], static_cast<std::uint16_t>(std::stoi(argv[2]))};
  auto conn = veq::platform::TcpConnect(pool, 10s);
  if (!conn) {
    std::cout << conn.error().message() << std::endl;
    return 1;
  }
  const std::string login =
      R"j({"id":1,"jsonrpc":"2.0","method":"login","params":{"login":"44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A","pass":"x","agent":"XMRig/6.21.0 (Windows NT 10.0; Win64; x64)","algo":["rx/0"]}})j"
      "\n";
  for (std::span<const std::uint8_t> left(reinterpret_cast<const std::uint8_t*>(login.data()), login.size());
       !left.empty();) {
    auto n = veq::platform::Send(*conn, left);
    if (!n) {
      std::cout << n.error().message() << std::endl;
      return 1;
    }
    left = left.subspan(*n);
  }
  std::cout << "logged in " << pool.Addr.String() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
