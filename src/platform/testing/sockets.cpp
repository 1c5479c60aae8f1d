/*
 * Gives tests loopback connections from chosen addresses, a reduced descriptor limit and a child
 * process that keeps connections open. Parent and child talk over two pipes: the port goes down,
 * and one byte comes back up once the connection attempts are over. The child waits for the port
 * first, so Go must come before Held.
 */
#include "platform/testing/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace veq::platform::testing {

Result<Socket> TcpConnectFrom(const AddrPort& to, const IpAddr& from) {
  auto local = ToSockAddr({from, 0});
  auto remote = ToSockAddr(to);
  int fd = ::socket(from.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + std::string(std::strerror(errno)));
  Socket s = Socket::Adopt(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(local.raw.data()), local.len) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(remote.raw.data()), remote.len) != 0)
    return Fail("dial " + to.String() + " from " + from.String() + ": " + std::strerror(errno));
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return s;
}

LowerDescriptorLimit::LowerDescriptorLimit(std::size_t soft) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  old_ = rl.rlim_cur;
  rl.rlim_cur = soft;
  // A refused change leaves set_ false, and the destructor then leaves the limit alone.
  set_ = ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

LowerDescriptorLimit::~LowerDescriptorLimit() {
  if (!set_) return;
  // Read again so that the hard limit is written back as it is now; only the soft one is restored.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = old_;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

ConnectionHolder::ConnectionHolder(int first, int n) {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  // A failed fork (-1) takes this branch too; only the child goes on below.
  if (pid_ != 0) {
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
    return;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raising the soft limit here touches only the child, which needs one descriptor per connection.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::uint16_t port = 0;
  if (::read(down[0], &port, sizeof port) != sizeof port) ::_exit(2);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F76'6571);  // 127.118.101.113
  std::vector<int> held;
  for (int i = first; i < first + n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F02'0000u + static_cast<std::uint32_t>((i / 25 / 250) << 8) + (i / 25 % 250) + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
  }
  char one = '1';
  (void)!::write(up[1], &one, 1);
  for (;;) ::pause();
}

ConnectionHolder::~ConnectionHolder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // the process this holder started
  ::waitpid(pid_, nullptr, 0);
  ::close(up_);
  ::close(down_);
}

void ConnectionHolder::Go(std::uint16_t port) { (void)!::write(down_, &port, sizeof port); }

// Blocks until the child's byte; end of file, when the child has exited, also ends the wait.
void ConnectionHolder::Held() {
  char c;
  (void)!::read(up_, &c, 1);
}

}  // namespace veq::platform::testing
