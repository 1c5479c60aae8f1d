// A small program that the process tests run: it forks, sleeps, opens files, listens, connects
// and holds a marker in memory, and says on standard output when it is ready.
//
//   proc_child sleep                 "ready <pid>"
//   proc_child marker <text>         the text in heap memory; "ready <pid>"
//   proc_child files <path>          the file open twice and a pipe; "ready <pid>"
//   proc_child listen                a TCP listener on 127.0.0.1; "port <n>"
//   proc_child connect <port>        a connection to 127.0.0.1:<port>; "local <n>"
//   proc_child tree <depth> <fanout> a tree of processes; each says "node <pid> <ppid>"
//   proc_child tree3 <n>             root → A → D and root → B; D then forks n children one by
//                                    one; root, A, B and D say "node <pid> <ppid>"
//   proc_child spin <ms>             burns CPU for ms, then "ready <pid>"
//   proc_child sink <ip> <port>      a TCP listener there; "listening", then for one connection
//                                    reads to its end and says "got <bytes>"
//   proc_child send <ip> <port> <n>  connects there and says "connected"; after a line on standard
//                                    input sends n bytes, closes and says "sent"; ends at end of input
//   proc_child mem <pid> <rw|ro>     another process's memory file open; "ready <pid>"
//   proc_child opener <path>         "ready <pid>", then per line on standard input: "open" or
//                                    "openw" opens the file for reading or writing and closes
//                                    it, saying "opened <t0> <t1> <ok>" (monotonic clock in ns
//                                    before and after the open; ok 1 or 0); "hold" opens it and
//                                    keeps it, saying "held"; "drop" closes it, saying "dropped";
//                                    "read" opens and reads it, saying "read <t0> <t1> <bytes>"
//                                    (before and after the open; bytes -1 when it failed); "readboth <other>" reads the file, and
//                                    the other on a second thread once the line "go" comes, saying
//                                    "readboth <t1> <bytes> <t1> <bytes>"
// Every mode then sleeps until it is killed (opener: until its input ends).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
    static std::vector<char>* keep = new std::vector<char>();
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
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (s < 0 || inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return 3;
    say("connected");
    readLine();
    std::vector<char> data(static_cast<std::size_t>(std::atol(argv[4])), 'v');
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = write(s, data.data() + off, data.size() - off);
      if (n <= 0) return 4;
      off += static_cast<std::size_t>(n);
    }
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
  if (mode == "opener" && argc > 2) return opener(argv[2]);
  if (mode == "spin" && argc > 2) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    volatile unsigned long x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
    say("ready " + std::to_string(getpid()));
    sleepForever();
  }
  return 2;
}
