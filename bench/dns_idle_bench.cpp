// Idle TCP connections against the DNS listener: two helper processes open 20 400 connections
// from 816 loopback addresses and hold them, more than the service's 20 000 descriptors; then the
// listener is asked forwarded questions over UDP and over new TCP connections. It prints what was
// answered, what the listener holds and how often its TCP caps were met.
//   build/bench/bench/veq_bench_dns_idle [connections]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/sockets.h"
#include "razariraz/listener.h"
#include "razariraz/resolver.h"
#include "razariraz/testing/dns.h"

namespace {

using namespace std::chrono_literals;
using namespace veq;
using namespace veq::razariraz;

const platform::IpAddr kAddr = *platform::IpAddr::Parse("127.118.101.113");

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

int rcode(const std::string& a) { return a.size() >= 4 ? a[3] & 0x0f : -1; }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const int total = argc > 1 ? std::atoi(argv[1]) : 20'400;
  // The holders start before any thread of this process does.
  platform::testing::ConnectionHolder holders[2] = {{0, total / 2}, {total / 2, total - total / 2}};
  testing::Upstream upstream({});
  auto r = NewResolver(kAddr);
  r->SetOn(true);
  r->SetUpstreams({upstream.At()}, {});
  Server srv;
  srv.Addr = kAddr;
  srv.Handle = [r](Call& c, std::string& out) { return r->Handle(c, out); };
  if (auto ok = srv.Start(); !ok) {
    fmt::print(stderr, "listener: {}\n", ok.error().message());
    return 1;
  }
  const auto at = srv.AddrPort();
  fmt::print("descriptor limit of this process {}; listener's TCP caps: {} per address, {} in all\n",
             platform::DescriptorLimit(),
             srv.TcpCapHits().PerSource, srv.TcpCapHits().InAll);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& h : holders) h.Go(at.Port);
  for (auto& h : holders) h.Held();
  const double openS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(500ms);  // the listener takes in what is still waiting
  fmt::print("{} idle connections opened and held by 2 other processes in {:.1f} s; this process holds {} "
             "descriptors\n", total, openS, openDescriptors());

  // Forwarded questions, each name new: over UDP, then over new TCP connections.
  int udpOK = 0, udpFail = 0, tcpOK = 0, tcpFail = 0;
  for (int i = 0; i < 1000; ++i) {
    auto a = testing::AskUDP(at, testing::Query(fmt::format("udp{}.example", i)), 2000ms);
    (a && rcode(*a) == 0 ? udpOK : udpFail)++;
  }
  for (int i = 0; i < 100; ++i) {
    auto c = testing::TcpClient::DialFrom(at, *platform::IpAddr::Parse("127.3.0.1"));
    bool ok = c && c->Send(testing::Query(fmt::format("tcp{}.example", i), kTypeA, static_cast<std::uint16_t>(i)));
    std::optional<std::string> a;
    if (ok)
      if (auto got = c->Read(2000ms)) a = *got;
    (a && rcode(*a) == 0 ? tcpOK : tcpFail)++;
  }
  auto cap = srv.TcpCapHits();
  fmt::print("forwarded over UDP: {} answered, {} not; over new TCP connections: {} answered, {} not\n", udpOK,
             udpFail, tcpOK, tcpFail);
  fmt::print("TCP caps met {} times (clients closed, oldest idle first, or turned away); this process holds {} "
             "descriptors\n", cap.Hits, openDescriptors());
  srv.Stop();
  return udpFail || tcpFail ? 1 : 0;
}
