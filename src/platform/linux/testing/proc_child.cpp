// A small program that the process tests run: it forks, sleeps, opens files, listens, connects
// and holds a marker in memory, and says on standard output when it is ready.
//
//   proc_child sleep                 "ready <pid>"
//   proc_child marker <text>         the text in heap memory; "ready <pid>"
//   proc_child files <path>          the file open twice and a pipe; "ready <pid>"
//   proc_child listen                a TCP listener on 127.0.0.1; "port <n>"
//   proc_child connect <port> [n]    a connection to 127.0.0.1:<port>, n bytes sent on it (none
//                                    unless given); "local <n>"
//   proc_child tree <depth> <fanout> a tree of processes; each says "node <pid> <ppid>"
//   proc_child tree3 <n>             root → A → D and root → B; D then forks n children one by
//                                    one; root, A, B and D say "node <pid> <ppid>"
//   proc_child spin <ms>             burns CPU for ms, then "ready <pid>"
//   proc_child sink <ip> <port>      a TCP listener there; "listening", then for one connection
//                                    reads to its end and says "got <bytes>"
//   proc_child send <ip> <port> <n>  connects there and says "connected"; after a line on standard
//                                    input sends n bytes, closes and says "sent"; ends at end of input
//   proc_child mem <pid> <rw|ro>     another process's memory file open; "ready <pid>"
//   proc_child heavy <threads> <MiB> that many sleeping threads besides the main one and MiB of
//                                    written heap (text, numbers and zeros); "ready <pid>"
//   proc_child opener <path>         "ready <pid>", then per line on standard input: "open" or
//                                    "openw" opens the file for reading or writing and closes
//                                    it, saying "opened <t0> <t1> <ok>" (monotonic clock in ns
//                                    before and after the open; ok 1 or 0); "hold" opens it and
//                                    keeps it, saying "held"; "drop" closes it, saying "dropped";
//                                    "read" opens and reads it, saying "read <t0> <t1> <bytes>"
//                                    (before and after the open; bytes -1 when it failed); "readboth <other>" reads the file, and
//                                    the other on a second thread once the line "go" comes, saying
//                                    "readboth <t1> <bytes> <t1> <bytes>"
//   proc_child dialer                "ready <pid>", then per line "dial <port>" on standard input a
//                                    new TCP connection to 127.0.0.1:<port>, closed at once, saying
//                                    "dialed 0" or "dialed <errno>" (ETIMEDOUT after 3 s); per line
//                                    "start <program>" starts that program (a copy of this one) in
//                                    sleep mode, saying "started <pid>"
//   proc_child stealer <file> <zip> <ip> <port> <bait> <url> <token>
//                                    keeps the file open, holds the url and the token in heap
//                                    memory as 8-bit and UTF-16LE text, writes a zip holding a
//                                    copy of the file, connects to ip:port and says "connected";
//                                    after a line on standard input sends the zip there, closes
//                                    the connection and reads the bait, saying "done <bytes>"
//   proc_child serve <port>...       TCP listeners on every address at those ports; "listening",
//                                    then takes every connection and reads it to its end
//   proc_child talk <net> <ports> <per-second> <count>
//                                    that many connections (0: no end) at a steady rate to
//                                    <net>.1 to <net>.254 in turn, each at the next of the ports
//                                    (comma-separated), 4 KiB sent on each; "talking"; per line
//                                    on standard input says "made <n> failed <n>", ends at "eof"
//                                    or after the last connection, saying the same
// Every mode then sleeps until it is killed (opener, dialer: until its input ends).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/no_destructor.h"

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = write(1, l.data(), l.size());
  (void)n;
}

[[noreturn]] void sleepForever() {
  for (;;) pause();
}

void node() { say("node " + std::to_string(getpid()) + " " + std::to_string(getppid())); }

[[noreturn]] void tree(int depth, int fanout) {
  node();
  if (depth <= 0) sleepForever();
  for (int i = 0; i < fanout; ++i) {
    pid_t c = fork();
    if (c == 0) tree(depth - 1, fanout);
  }
  sleepForever();
}

std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string readLine() {
  std::string line;
  char c = 0;
  while (read(0, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line.empty() ? "eof" : line;
}

struct ReadOut {
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  long n = -1;
};

ReadOut readAll(const char* path) {
  ReadOut r;
  r.t0 = monoNs();
  int fd = open(path, O_RDONLY);
  r.t1 = monoNs();
  if (fd < 0) return r;
  r.n = 0;
  char buf[4096];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) r.n += got;
  close(fd);
  return r;
}

int opener(const char* path) {
  say("ready " + std::to_string(getpid()));
  int kept = -1;
  for (;;) {
    std::string cmd = readLine();
    if (cmd == "open" || cmd == "openw") {
      std::int64_t t0 = monoNs();
      int fd = open(path, cmd == "open" ? O_RDONLY : O_WRONLY);
      std::int64_t t1 = monoNs();
      if (fd >= 0) close(fd);
      say("opened " + std::to_string(t0) + " " + std::to_string(t1) + (fd >= 0 ? " 1" : " 0"));
    } else if (cmd == "read") {
      ReadOut r = readAll(path);
      say("read " + std::to_string(r.t0) + " " + std::to_string(r.t1) + " " + std::to_string(r.n));
    } else if (cmd.starts_with("readboth ")) {
      std::string other = cmd.substr(9);
      ReadOut second;
      std::thread t([&] {
        if (readLine() == "go") second = readAll(other.c_str());
      });
      ReadOut first = readAll(path);
      t.join();
      say("readboth " + std::to_string(first.t1) + " " + std::to_string(first.n) + " " + std::to_string(second.t1) +
          " " + std::to_string(second.n));
    } else if (cmd == "hold") {
      kept = open(path, O_RDONLY);
      say(kept >= 0 ? "held" : "failed");
    } else if (cmd == "drop") {
      if (kept >= 0) close(kept);
      kept = -1;
      say("dropped");
    } else if (cmd == "eof") {
      return 0;
    }
  }
}

// A fresh socket per dial: a filter sees the process's cgroup as it is now.
int dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int err = 0;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      if (poll(&p, 1, 3000) != 1) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  close(s);
  return err;
}

int dialer() {
  say("ready " + std::to_string(getpid()));
  for (;;) {
    std::string cmd = readLine();
    if (cmd == "eof") return 0;
    if (cmd.rfind("dial ", 0) == 0) say("dialed " + std::to_string(dial(std::atoi(cmd.c_str() + 5))));
    if (cmd.rfind("start ", 0) == 0) {
      const std::string program = cmd.substr(6);
      pid_t child = fork();
      if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(program.c_str(), program.c_str(), "sleep", static_cast<char*>(nullptr));
        _exit(127);
      }
      say("started " + std::to_string(child));
    }
  }
}

// A TCP connection to ip:port; -1 when it fails.
int connectTo(const char* ip, const char* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (s < 0 || inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

bool sendAll(int s, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = write(s, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A zip of one stored (uncompressed) entry.
std::string zipOf(const std::string& name, const std::string& data) {
  const std::uint32_t crc = crc32(data);
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto nameLen = static_cast<std::uint32_t>(name.size());
  std::string z;
  le(z, 0x04034b50, 4), le(z, 20, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0x21, 2);
  le(z, crc, 4), le(z, size, 4), le(z, size, 4), le(z, nameLen, 2), le(z, 0, 2);
  z += name + data;
  const auto central = static_cast<std::uint32_t>(z.size());
  le(z, 0x02014b50, 4), le(z, 20, 2), le(z, 20, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0x21, 2);
  le(z, crc, 4), le(z, size, 4), le(z, size, 4), le(z, nameLen, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2);
  le(z, 0, 2), le(z, 0, 4), le(z, 0, 4);
  z += name;
  const auto centralSize = static_cast<std::uint32_t>(z.size()) - central;
  le(z, 0x06054b50, 4), le(z, 0, 2), le(z, 0, 2), le(z, 1, 2), le(z, 1, 2), le(z, centralSize, 4), le(z, central, 4);
  le(z, 0, 2);
  return z;
}

std::string wide(const std::string& s) {
  std::string w;
  for (char c : s) w += c, w.push_back('\0');
  return w;
}

int stealer(char** argv) {
  const char* file = argv[2];
  int kept = open(file, O_RDONLY);
  if (kept < 0) return 3;
  // Built at run time so that the texts lie in the heap, not only in the arguments.
  static veq::NoDestructor<std::vector<std::string>> held;
  for (const char* t : {argv[7], argv[8]}) {
    held->push_back(std::string(" ") + t + " ");
    held->push_back(wide(std::string(" ") + t + " "));
  }
  std::string data;
  char buf[4096];
  for (ssize_t got; (got = pread(kept, buf, sizeof buf, static_cast<off_t>(data.size()))) > 0;) data.append(buf, static_cast<std::size_t>(got));
  const std::string zip = zipOf("Login Data", data);
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || write(out, zip.data(), zip.size()) != static_cast<ssize_t>(zip.size())) return 4;
  close(out);
  int s = connectTo(argv[4], argv[5]);
  if (s < 0) return 5;
  say("connected");
  readLine();
  if (!sendAll(s, zip)) return 6;
  close(s);
  ReadOut r = readAll(argv[6]);
  say("done " + std::to_string(r.n));
  sleepForever();
}

// Takes every connection at the ports and reads each to its end, one poll loop for all.
[[noreturn]] void serve(int argc, char** argv) {
  std::vector<pollfd> fds;
  for (int i = 2; i < argc; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[i])));
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 512) != 0) _exit(3);
    fds.push_back({s, POLLIN, 0});
  }
  const std::size_t listeners = fds.size();
  say("listening");
  char buf[65536];
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i < listeners) {
        for (int c; (c = accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) fds.push_back({c, POLLIN, 0});
        continue;
      }
      ssize_t got = 0;
      while ((got = read(fds[i].fd, buf, sizeof buf)) > 0) {
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    fds.erase(std::remove_if(fds.begin() + static_cast<std::ptrdiff_t>(listeners), fds.end(),
                             [](const pollfd& p) { return p.fd < 0; }),
              fds.end());
  }
}

// Connections at a steady rate, the next due at a fixed step from the last's due time.
int talk(char** argv) {
  const std::string net = argv[2];
  std::vector<std::string> ports;
  for (std::string p = argv[3]; !p.empty();) {
    auto comma = p.find(',');
    ports.push_back(p.substr(0, comma));
    p = comma == std::string::npos ? "" : p.substr(comma + 1);
  }
  const double perSecond = std::atof(argv[4]);
  const long count = std::atol(argv[5]);
  if (ports.empty() || perSecond <= 0) return 2;
  const auto step = static_cast<std::int64_t>(1e9 / perSecond);
  const std::string data(4096, 'v');
  long made = 0, failed = 0;
  auto counts = [&] { say("made " + std::to_string(made) + " failed " + std::to_string(failed)); };
  say("talking");
  std::int64_t due = monoNs();
  for (long i = 0; count == 0 || i < count; ++i) {
    for (std::int64_t now = monoNs(); now < due; now = monoNs()) {
      pollfd in{0, POLLIN, 0};
      if (poll(&in, 1, static_cast<int>((due - now) / 1000000) + 1) > 0) {
        if (readLine() == "eof") {
          counts();
          return 0;
        }
        counts();
      }
    }
    due += step;
    const std::string ip = net + "." + std::to_string(1 + i % 254);
    int s = connectTo(ip.c_str(), ports[static_cast<std::size_t>(i) % ports.size()].c_str());
    if (s < 0 || !sendAll(s, data)) ++failed;
    else ++made;
    if (s >= 0) close(s);
  }
  counts();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "sleep") {
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  if (mode == "marker" && argc > 2) {
    // Built at run time so that the text lies in the heap, not only in the arguments.
    static veq::NoDestructor<std::vector<char>> keep;
    std::string text = std::string(argv[2]);
    keep->assign(text.begin(), text.end());
    keep->push_back(0);
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  if (mode == "files" && argc > 2) {
    int a = open(argv[2], O_RDONLY);
    int b = open(argv[2], O_RDONLY);
    int p[2];
    if (a < 0 || b < 0 || pipe(p) != 0) return 3;
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  if (mode == "listen") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return 3;
    say("port " + std::to_string(ntohs(addr.sin_port)));
    sleepForever();
  }
  if (mode == "connect" && argc > 2) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    socklen_t len = sizeof addr;
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return 3;
    if (argc > 3 && !sendAll(s, std::string(static_cast<std::size_t>(std::atol(argv[3])), 'c'))) return 4;
    say("local " + std::to_string(ntohs(addr.sin_port)));
    sleepForever();
  }
  if (mode == "sink" && argc > 3) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (s < 0 || inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0)
      return 3;
    say("listening");
    int c = accept(s, nullptr, nullptr);
    long total = 0;
    char buf[65536];
    for (ssize_t got; c >= 0 && (got = read(c, buf, sizeof buf)) > 0;) total += got;
    say("got " + std::to_string(total));
    sleepForever();
  }
  if (mode == "send" && argc > 4) {
    int s = connectTo(argv[2], argv[3]);
    if (s < 0) return 3;
    say("connected");
    readLine();
    if (!sendAll(s, std::string(static_cast<std::size_t>(std::atol(argv[4])), 'v'))) return 4;
    close(s);
    say("sent");
    while (readLine() != "eof") {
    }
    return 0;
  }
  if (mode == "tree" && argc > 3) tree(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "tree3" && argc > 2) {
    int n = std::atoi(argv[2]);
    node();
    if (fork() == 0) {  // A
      node();
      if (fork() == 0) {  // D: keeps starting children while the tree is being frozen
        node();
        for (int i = 0; i < n; ++i) {
          if (fork() == 0) sleepForever();
          usleep(200);
        }
        sleepForever();
      }
      sleepForever();
    }
    if (fork() == 0) {  // B
      node();
      sleepForever();
    }
    sleepForever();
  }
  if (mode == "mem" && argc > 3) {
    std::string path = std::string("/proc/") + argv[2] + "/mem";
    int fd = open(path.c_str(), std::string(argv[3]) == "rw" ? O_RDWR : O_RDONLY);
    if (fd < 0) return 3;
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  if (mode == "heavy" && argc > 3) {
    const int threads = std::atoi(argv[2]);
    const std::size_t size = static_cast<std::size_t>(std::atol(argv[3])) << 20;
    static veq::NoDestructor<std::vector<std::uint8_t>> heap(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t page = 0; page < size; page += 4096) {
      auto* p = heap->data() + page;
      const std::size_t n = std::min<std::size_t>(4096, size - page);
      switch (page / 4096 % 4) {
        case 0:  // text
          for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20]);
          break;
        case 1:  // numbers
          for (std::size_t i = 0; i + 8 <= n; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(p + i, &x, 8);
          }
          break;
        default:  // zeros, written all the same so that the page is resident
          p[0] = 1;
      }
    }
    std::vector<std::thread> sleepers;  // never joined: this process sleeps until it is killed
    for (int i = 0; i < threads; ++i) sleepers.emplace_back(sleepForever);
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  if (mode == "stealer" && argc > 8) return stealer(argv);
  if (mode == "opener" && argc > 2) return opener(argv[2]);
  if (mode == "dialer") return dialer();
  if (mode == "serve" && argc > 2) serve(argc, argv);
  if (mode == "talk" && argc > 5) return talk(argv);
  if (mode == "spin" && argc > 2) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    volatile unsigned long x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  return 2;
}
