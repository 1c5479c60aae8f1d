// Idle TCP connections against the DNS listener: two helper processes open 20 400 connections
// from 816 loopback addresses and hold them, more than the service's 20 000 descriptors; then the
// listener is asked forwarded questions over UDP and over new TCP connections. It prints what was
// answered, what the listener holds and how often its TCP caps were met.
//   build/bench/bench/veq_bench_dns_idle [connections]
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "razariraz/listener.h"
#include "razariraz/resolver.h"
#include "razariraz/testing/dns.h"

namespace {

using namespace std::chrono_literals;
using namespace veq;
using namespace veq::razariraz;

const platform::IpAddr kAddr = *platform::IpAddr::Parse("127.118.101.113");

// A helper process: holds n connections to the port from its own loopback addresses (25 each,
// under the per-address cap) and says "1" on the pipe when all are open; it holds them until ended.
pid_t holder(int first, int n, int toParent, int fromParent) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::uint16_t port = 0;
  if (read(fromParent, &port, sizeof port) != sizeof port) _exit(2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F76'6571);  // 127.118.101.113
  std::vector<int> held;
  for (int i = first; i < first + n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F02'0000u + static_cast<std::uint32_t>((i / 25 / 250) << 8) + (i / 25 % 250) + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      continue;
    }
    held.push_back(fd);
  }
  char one = '1';
  (void)!write(toParent, &one, 1);
  for (;;) pause();
}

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
  int up[2], down[2][2];
  if (pipe(up) != 0 || pipe(down[0]) != 0 || pipe(down[1]) != 0) return 1;
  // The holders start before any thread of this process does.
  pid_t kids[2] = {holder(0, total / 2, up[1], down[0][0]), holder(total / 2, total - total / 2, up[1], down[1][0])};

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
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
  fmt::print("descriptor limit of this process {}; listener's TCP caps: {} per address, {} in all\n", rl.rlim_cur,
             srv.TcpCapHits().PerSource, srv.TcpCapHits().InAll);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& d : down) (void)!write(d[1], &at.Port, sizeof at.Port);
  for (int i = 0; i < 2; ++i) {
    char c;
    (void)!read(up[0], &c, 1);
  }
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
  for (pid_t k : kids) {  // the helpers this program started
    kill(k, SIGTERM);
    waitpid(k, nullptr, 0);
  }
  srv.Stop();
  return udpFail || tcpFail ? 1 : 0;
}
