// The kernel providers of the tracing stand-in on real processes and sockets (root only), and the
// feed files of the model providers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/etw.h"
#include "platform/linux/etw_internal.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/heap.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/netns.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using linux_impl::ParseFeed;

struct Seen {
  Guid provider;
  std::uint16_t id = 0;
  std::uint32_t headerPid = 0;
  std::int64_t time = 0;
  std::string data;
};

// The callbacks are plain functions, as Windows wants them: what they get lands here.
std::mutex gMu;
std::vector<Seen> gSeen;
void onEvent(EventRecord* r) {
  std::lock_guard lock(gMu);
  gSeen.push_back({r->Header.ProviderID, r->Header.ID, r->Header.ProcessID, r->Header.TimeStamp,
                   std::string(static_cast<const char*>(r->UserData), r->UserDataLength)});
}

template <class T>
T at(const std::string& d, std::size_t off) {
  T v{};
  if (off + sizeof(T) <= d.size()) std::memcpy(&v, d.data() + off, sizeof(T));
  return v;
}

class TraceTest : public testing::MachineRootFixture {
 protected:
  static constexpr std::string_view kName = "VEQ Platform Test";

  // A listener of the test's own on loopback, its connections left in its queue.
  struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    ~Listener() {
      if (fd >= 0) close(fd);
    }
  };
  static void listenOnLoopback(Listener& l) {
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(l.fd, 4), 0);
    ASSERT_EQ(getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    l.port = ntohs(addr.sin_port);
  }
  // Starts a program that connects to the listener, and waits until its connection is reported
  // with it as its owner.
  void connectionIsSeenWithItsOwner(const Listener& l, const std::string& what) {
    testing::ChildProcess child;
    ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "connect", std::to_string(l.port)}));
    auto local = child.ReadLine();
    ASSERT_TRUE(local && local->starts_with("local ")) << local.value_or("(nothing)");
    auto localPort = static_cast<std::uint16_t>(std::stoi(local->substr(6)));
    EXPECT_TRUE(testing::WaitFor([&] {
      auto s = seen();
      return std::any_of(s.begin(), s.end(), [&](const Seen& e) {
        return e.provider == kKernelNetworkProvider && e.id == 12 && at<std::uint32_t>(e.data, 0) == child.pid() &&
               ntohs(at<std::uint16_t>(e.data, 18)) == localPort;
      });
    })) << what;
    child.KillGroup();
  }

  void SetUp() override {
    MachineRootFixture::SetUp();
    std::lock_guard lock(gMu);
    gSeen.clear();
  }
  void TearDown() override {
    if (handle_) {
      TracePropertiesBuffer p{};
      (void)ControlTrace(handle_, kName, &p, kEventTraceControlStop);  // the reader ends with it
    }
    if (reader_.joinable()) reader_.join();
    MachineRootFixture::TearDown();
  }

  // A session with the providers, read on a thread of its own.
  Status start(const std::vector<Guid>& providers) {
    TracePropertiesBuffer props{};
    props.Props.LogFileMode = kEventTraceRealTimeMode;
    props.Props.Wnode.ClientContext = 2;
    if (auto st = StartTrace(&handle_, kName, &props); !st) return st;
    for (const auto& g : providers)
      if (auto st = EnableTraceEx2(handle_, g, kEventControlCodeEnableProvider, 5, 0, 0, 0, nullptr); !st) return st;
    EventTraceLogfile lf;
    lf.LoggerName = kName;
    lf.ProcessTraceMode = kProcessTraceModeRealTime | kProcessTraceModeEventRecord;
    lf.EventRecordCallback = &onEvent;
    auto trace = OpenTrace(&lf);
    if (!trace) return Fail(trace.error());
    reader_ = std::thread([t = *trace] {
      (void)ProcessTrace(t);  // ends when the session stops
      (void)CloseTrace(t);
    });
    return {};
  }
  void flush() {
    TracePropertiesBuffer p{};
    (void)ControlTrace(handle_, kName, &p, kEventTraceControlFlush);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(gMu);
    return gSeen;
  }
  bool waitFor(const std::function<bool(const std::vector<Seen>&)>& cond) {
    return testing::WaitFor([&] {
      flush();
      return cond(seen());
    });
  }

  TraceHandle handle_ = 0;
  std::thread reader_;
};

TEST_F(TraceTest, ProcessLivesWithTheCreationTimesOfTheProcessFacts) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the process connector needs root";
  ASSERT_TRUE(start({kKernelProcessProvider}));
  // A child that forks a grandchild; the grandchild then starts another program and is ended.
  testing::ChildProcess sh;
  ASSERT_TRUE(sh.Start({"/bin/sh", "-c", "/bin/sleep 60 & echo $!; wait"}));
  auto line = sh.ReadLine();
  ASSERT_TRUE(line);
  auto grandchild = static_cast<std::uint32_t>(std::stoul(*line));
  auto h = OpenProcess(kProcessQueryLimitedInformation, grandchild);
  ASSERT_TRUE(h);
  auto created = GetProcessCreationTime(*h);
  ASSERT_TRUE(created);
  ASSERT_TRUE(testing::WaitFor([&] {
    auto image = QueryFullProcessImageName(*h);
    return image && image->ends_with("sleep");
  })) << "it runs its own program";
  auto startsOf = [](const std::vector<Seen>& s, std::uint32_t pid) {
    std::vector<Seen> out;
    for (const auto& e : s)
      if (e.provider == kKernelProcessProvider && e.id == 1 && at<std::uint32_t>(e.data, 0) == pid) out.push_back(e);
    return out;
  };
  // The fork and the exec are told as two starts, or as one when a read took both.
  auto imageOf = [](const Seen& e) {
    std::string out;
    for (std::size_t i = 60; i + 1 < e.data.size() && at<std::uint16_t>(e.data, i) != 0; i += 2)
      out.push_back(static_cast<char>(at<std::uint16_t>(e.data, i)));
    return out;
  };
  // Its reports are read while it lives: a process already gone when its start is read can only
  // be given a creation time estimated from the report's time.
  ASSERT_TRUE(waitFor([&](const auto& s) {
    auto starts = startsOf(s, grandchild);
    return !starts.empty() && imageOf(starts.back()).ends_with("sleep");
  }));
  kill(static_cast<pid_t>(grandchild), SIGKILL);
  ASSERT_TRUE(sh.Wait());

  auto stopOf = [](const std::vector<Seen>& s, std::uint32_t pid) -> std::optional<Seen> {
    for (const auto& e : s)
      if (e.provider == kKernelProcessProvider && e.id == 2 && at<std::uint32_t>(e.data, 0) == pid) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&](const auto& s) { return stopOf(s, grandchild) && stopOf(s, sh.pid()); }));
  auto all = seen();
  auto starts = startsOf(all, grandchild);
  ASSERT_THAT(starts.size(), ::testing::AllOf(::testing::Ge(1u), ::testing::Le(2u))) << "the fork and the exec";
  for (const auto& s : starts) {
    EXPECT_EQ(at<std::int64_t>(s.data, 12), *created) << "the same creation time as the process facts";
    EXPECT_EQ(at<std::uint32_t>(s.data, 20), sh.pid());
    EXPECT_EQ(at<std::uint64_t>(s.data, 4), at<std::uint64_t>(starts[0].data, 4)) << "one life, one number";
  }
  auto parent = startsOf(all, sh.pid());
  ASSERT_FALSE(parent.empty());
  EXPECT_NE(at<std::uint64_t>(parent[0].data, 4), 0u);
  EXPECT_EQ(at<std::uint64_t>(starts[0].data, 24), at<std::uint64_t>(parent[0].data, 4)) << "parent by sequence";
  EXPECT_GT(at<std::uint64_t>(starts[0].data, 4), at<std::uint64_t>(parent[0].data, 4)) << "numbers in birth order";
  // A fork told on its own runs the shell's program; the exec its own (the image follows the
  // 12-byte label).
  if (starts.size() == 2) {
    EXPECT_EQ(imageOf(starts[0]), imageOf(parent.back()));
  }
  EXPECT_THAT(imageOf(starts.back()), ::testing::EndsWith("sleep"));
  auto stop = stopOf(all, grandchild);
  EXPECT_EQ(at<std::int64_t>(stop->data, 12), *created);
  EXPECT_GE(at<std::int64_t>(stop->data, 20), *created);
}

// A start is labelled by its process's owner: system for root's, medium for a person's (here a
// program that takes the person's ids, then runs another).
TEST_F(TraceTest, AStartIsLabelledByItsProcesssOwner) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the process connector needs root";
  ASSERT_TRUE(start({kKernelProcessProvider}));
  // Each sleep is started by a process of its owner's, so that it is its owner's from its start
  // (a process that changes its owner after it started may be labelled either way).
  testing::ChildProcess person, root;
  const std::string sleeper = "/bin/sleep 60 & echo $!; wait";
  ASSERT_TRUE(person.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sh", "-c", sleeper}));
  ASSERT_TRUE(root.Start({"/bin/sh", "-c", sleeper}));
  auto pidOf = [](testing::ChildProcess& c) { return static_cast<std::uint32_t>(std::stoul(c.ReadLine().value_or("0"))); };
  const std::uint32_t personSleep = pidOf(person), rootSleep = pidOf(root);
  ASSERT_NE(personSleep, 0u);
  ASSERT_NE(rootSleep, 0u);
  auto labelOfSleep = [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
    for (const auto& e : seen()) {
      if (e.provider != kKernelProcessProvider || e.id != 1 || at<std::uint32_t>(e.data, 0) != pid) continue;
      std::string image;
      for (std::size_t i = 60; i + 1 < e.data.size() && at<std::uint16_t>(e.data, i) != 0; i += 2)
        image.push_back(static_cast<char>(at<std::uint16_t>(e.data, i)));
      if (image.ends_with("sleep")) return at<std::uint32_t>(e.data, 56);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&](const auto&) { return labelOfSleep(personSleep) && labelOfSleep(rootSleep); }));
  EXPECT_EQ(*labelOfSleep(personSleep), 0x2000u) << "the person's: medium";
  EXPECT_EQ(*labelOfSleep(rootSleep), 0x4000u) << "root's: system";
  person.KillGroup();
  root.KillGroup();
}

// A process that ran before the trace began is looked up at its first child; its children start
// as its program, as those of a process started since do: also those that are gone by the time
// their starts are read. (A child that runs another program within the same read is told once, as
// that program.)
TEST_F(TraceTest, ChildrenOfAProcessOlderThanTheTraceStartAsItsProgram) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the process connector needs root";
  testing::ChildProcess sh;
  ASSERT_TRUE(sh.Start({"/bin/sh", "-c", "echo ready; while read x; do { :; } & echo $!; done"}));
  ASSERT_EQ(sh.ReadLine(), "ready");
  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(sh.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string program(exe, static_cast<std::size_t>(n));
  program = program.substr(program.find_last_of('/') + 1);
  ASSERT_TRUE(start({kKernelProcessProvider}));
  constexpr int kChildren = 6;
  for (int i = 0; i < kChildren; ++i) ASSERT_TRUE(sh.WriteLine("go"));
  std::vector<std::uint32_t> children;
  for (int i = 0; i < kChildren; ++i) {
    auto line = sh.ReadLine();
    ASSERT_TRUE(line);
    children.push_back(static_cast<std::uint32_t>(std::stoul(*line)));
  }
  auto firstStart = [](const std::vector<Seen>& s, std::uint32_t pid) -> std::optional<Seen> {
    for (const auto& e : s)
      if (e.provider == kKernelProcessProvider && e.id == 1 && at<std::uint32_t>(e.data, 0) == pid) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&](const auto& s) {
    return std::all_of(children.begin(), children.end(), [&](auto pid) { return firstStart(s, pid).has_value(); });
  }));
  auto all = seen();
  for (auto pid : children) {
    std::string image;
    auto e = *firstStart(all, pid);
    for (std::size_t i = 60; i + 1 < e.data.size() && at<std::uint16_t>(e.data, i) != 0; i += 2)
      image.push_back(static_cast<char>(at<std::uint16_t>(e.data, i)));
    EXPECT_THAT(image, ::testing::EndsWith(program)) << "child " << pid;
  }
}

// A burst of short processes, read in gathered batches: every start, exec and end arrives, each
// process's in order, with no flush asked (a gathered batch is read once its time is up).
TEST_F(TraceTest, ABurstOfShortProcessesArrivesWholeAndInOrderUnasked) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the process connector needs root";
  ASSERT_TRUE(start({kKernelProcessProvider}));
  constexpr int kBurst = 40;
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < kBurst; ++i) {
    testing::ChildProcess p;
    ASSERT_TRUE(p.Start({"/bin/true"}));
    pids.push_back(p.pid());
    ASSERT_TRUE(p.Wait());
  }
  // The reports of each: a start (id 1), or two when a read fell between its fork and its exec,
  // then the stop (id 2).
  auto reportsOf = [](const std::vector<Seen>& s, std::uint32_t pid) {
    std::vector<std::uint16_t> ids;
    for (const auto& e : s)
      if (e.provider == kKernelProcessProvider && at<std::uint32_t>(e.data, 0) == pid) ids.push_back(e.id);
    return ids;
  };
  auto whole = [&](const std::vector<Seen>& s) {
    for (auto pid : pids)
      if (std::ranges::count(reportsOf(s, pid), std::uint16_t{2}) == 0) return false;
    return true;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return whole(seen()); })) << "reports left unread without a flush";
  auto all = seen();
  int once = 0;
  for (auto pid : pids) {
    SCOPED_TRACE(pid);
    auto got = reportsOf(all, pid);
    EXPECT_THAT(got, ::testing::AnyOf(::testing::ElementsAre(1, 2), ::testing::ElementsAre(1, 1, 2)))
        << "start (and exec), stop; once each";
    once += got.size() == 2;
  }
  EXPECT_GT(once, 0) << "a fork and its exec read together are told as one start";
}

// The process trace keeps what it knows of a process only while the process lives: a long run of
// processes started and ended one after another leaves nothing behind in it.
TEST_F(TraceTest, EndedProcessesLeaveNothingInTheProcessTrace) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the process connector needs root";
  auto source = linux_impl::ProcessSource();
  ASSERT_TRUE(source) << source.error().message();
  // Notes the end of the process waited for and keeps nothing else.
  struct Ends final : linux_impl::EventSink {
    std::uint32_t pid = 0;
    bool ended = false;
    void Deliver(linux_impl::TraceEvent e) override {
      if (e.ID == 2 && at<std::uint32_t>(e.Data, 0) == pid) ended = true;
    }
    void Lost(std::int64_t, std::uint32_t) override {}
  } ends;
  // Starts a short process (no heap block of this process is made for it), waits for it and
  // reads the trace until its end is reported.
  auto startAndEnd = [&] {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    ends.pid = static_cast<std::uint32_t>(pid);
    ends.ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ends.ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{(*source)->fd(), POLLIN, 0};
      (void)poll(&p, 1, 100);  // only a pause: the read takes what came, the deadline ends the loop
      (*source)->Readable(ends);
    }
    return ends.ended;
  };
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(startAndEnd()) << "warm-up process " << i;
  const auto before = veq::testing::MallocInUse();
  constexpr int kProcesses = 1000;
  for (int i = 0; i < kProcesses; ++i) ASSERT_TRUE(startAndEnd()) << "process " << i;
  const auto after = veq::testing::MallocInUse();
  if (!before || !after) GTEST_SKIP() << "the heap in use can't be read under a sanitizer";
  // Other processes of the machine come and go meanwhile (a few KiB either way); an entry kept
  // per ended process would be over 64 KiB.
  EXPECT_LT(static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before), 64 * 1024)
      << "the trace keeps something per ended process";
}

// A loopback connection whose server thread reads until the client goes. It ends on every road
// out of a test, a failed assertion included: the client's close ends the server's read, the
// listener's shutdown an accept that never got its client.
struct Loopback {
  int listener = -1;
  int client = -1;
  std::thread server;

  Loopback() = default;
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  ~Loopback() { end(); }

  void serve() {
    server = std::thread([fd = listener] {
      int c = accept(fd, nullptr, nullptr);
      char buf[65536];
      while (c >= 0 && read(c, buf, sizeof buf) > 0) {
      }
      if (c >= 0) close(c);
    });
  }
  void end() {
    if (client >= 0) close(std::exchange(client, -1));
    if (listener >= 0) (void)shutdown(listener, SHUT_RDWR);
    if (server.joinable()) server.join();
    if (listener >= 0) close(std::exchange(listener, -1));
  }
};

// Both families come from one walk of the kernel's table: each is seen, with its owner.
TEST_F(TraceTest, TcpSendsAddUpToWhatWasSent) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    bool v6 = family == AF_INET6;
    sockaddr_storage addr{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_family = AF_INET6;
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_family = AF_INET;
      reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    Loopback net;
    net.listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(net.listener, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ASSERT_TRUE(v6) << "no IPv4 loopback";
      GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    ASSERT_EQ(listen(net.listener, 4), 0);
    ASSERT_EQ(getsockname(net.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    net.serve();
    net.client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(net.client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The connection is seen with its owner before the data goes. The remote port follows the
    // two addresses (4 or 16 bytes each).
    std::size_t portAt = v6 ? 40 : 16;
    std::uint16_t sendId = v6 ? 26 : 10, connectId = v6 ? 28 : 12;
    auto ours = [&](const Seen& e) {
      return e.provider == kKernelNetworkProvider && at<std::uint32_t>(e.data, 0) == CurrentProcessId() &&
             e.data.size() >= portAt + 4 && ntohs(at<std::uint16_t>(e.data, portAt)) == port;
    };
    ASSERT_TRUE(waitFor([&](const auto& s) { return std::any_of(s.begin(), s.end(), ours); }));
    std::string mib(1 << 20, 'x');
    for (std::size_t off = 0; off < mib.size();) {
      ssize_t n = write(net.client, mib.data() + off, mib.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<std::size_t>(n);
    }
    net.end();
    auto total = [&](const std::vector<Seen>& s) {
      std::uint64_t sum = 0;
      for (const auto& e : s)
        if (ours(e) && e.id == sendId) sum += at<std::uint32_t>(e.data, 4);
      return sum;
    };
    ASSERT_TRUE(waitFor([&](const auto& s) { return total(s) >= mib.size(); }));
    auto s = seen();
    EXPECT_EQ(total(s), mib.size());
    EXPECT_EQ(std::count_if(s.begin(), s.end(), [&](const Seen& e) { return ours(e) && e.id == connectId; }), 1);
  }
}

// Polls back off while nothing moves; a program that starts brings them back at once, so that its
// connection is found with its owner while it lives. Here the quiet stretch ends in a wait of an
// hour (each flush is a quiet poll that doubles the wait), and nothing flushes after the start.
TEST_F(TraceTest, AProgramStartedAfterAQuietStretchIsSeenWithItsConnection) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  linux_impl::SetNetworkPacing({.busy = 250ms, .rest = std::chrono::hours(1), .warm = 0ms});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  Listener listener;
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(listener));
  for (int i = 0; i < 24; ++i) flush();
  connectionIsSeenWithItsOwner(listener, "the connection of the program started after the quiet stretch, with its owner");
}

// The socket trace only needs to know that processes start: a burst of them costs it a few of
// their reports a poll, the kernel dropping the rest unread, and once the burst is over and the
// polls rest, the next program's start still wakes it and its connection is found with its owner.
TEST_F(TraceTest, ABurstOfStartsCostsTheSocketTraceAFewReportsAPoll) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  linux_impl::SetNetworkPacing({.busy = 500ms, .rest = std::chrono::hours(1), .warm = 1s});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  // 400 programs, a start and an exec each; the polls meanwhile come every half second.
  const auto before = linux_impl::StartReportsRead();
  const auto began = std::chrono::steady_clock::now();
  testing::ChildProcess burst;
  ASSERT_TRUE(burst.Start({"/bin/sh", "-c", "i=0; while [ $i -lt 400 ]; do /bin/true; i=$((i+1)); done"}));
  ASSERT_TRUE(burst.Wait());
  flush();
  const auto polls = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - began) / 500ms) + 2;
  EXPECT_LE(linux_impl::StartReportsRead() - before, 16 * polls) << "a handful a poll, not the burst's 800";

  Listener listener;
  ASSERT_NO_FATAL_FAILURE(listenOnLoopback(listener));
  std::this_thread::sleep_for(1500ms);  // the warm second over: polls rest unless the machine starts others
  connectionIsSeenWithItsOwner(listener, "the connection of the program started after the burst, with its owner");
}

// While processes go on starting (here: for an hour from the start) and nothing moves, the quick
// polls only compare the socket counts, and the traffic counters wait for the resting pace (an
// hour too): a new program's connection is still found and named without a flush, and a flush
// still finds a send on a connection already known, at once. On a network of the test's own, so
// that nobody else's sockets make a quick poll a full one.
TEST_F(TraceTest, QuickPollsWhileProcessesStartFindNewConnectionsAndAFlushFindsSends) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  auto own = testing::NetNamespace::Enter();  // no other program's sockets come or go there
  if (!own) GTEST_SKIP() << own.error().message();
  linux_impl::SetNetworkPacing({.busy = 100ms, .rest = std::chrono::hours(1), .warm = std::chrono::hours(1)});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  Loopback net;
  net.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(net.listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(net.listener, 8), 0);
  ASSERT_EQ(getsockname(net.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);
  auto to = [&](const Seen& e, std::uint16_t id, std::uint32_t pid) {
    return e.provider == kKernelNetworkProvider && e.id == id && at<std::uint32_t>(e.data, 0) == pid &&
           ntohs(at<std::uint16_t>(e.data, 16)) == port;
  };

  // Ours, named at once, then sending: only a flush or a full poll can see the bytes go.
  net.serve();
  net.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(net.client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_TRUE(waitFor([&](const auto& s) {
    return std::any_of(s.begin(), s.end(), [&](const Seen& e) { return to(e, 12, CurrentProcessId()); });
  }));
  flush();  // finds nothing new: quick polls from here
  constexpr std::size_t kSent = 5000;
  ASSERT_EQ(write(net.client, std::string(kSent, 'x').data(), kSent), static_cast<ssize_t>(kSent));
  flush();
  auto sent = [&] {
    std::uint64_t sum = 0;
    for (const auto& e : seen())
      if (to(e, 10, CurrentProcessId())) sum += at<std::uint32_t>(e.data, 4);
    return sum;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return sent() >= kSent; }, 1s)) << "the send found by one flush";

  // Another program's connection, with no flush from here on.
  flush();  // finds nothing new
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "connect", std::to_string(port)}));
  auto local = child.ReadLine();
  ASSERT_TRUE(local && local->starts_with("local ")) << local.value_or("(nothing)");
  EXPECT_TRUE(testing::WaitFor([&] {
    auto s = seen();
    return std::any_of(s.begin(), s.end(), [&](const Seen& e) { return to(e, 12, child.pid()); });
  })) << "the new program's connection, with its owner, found by the quick polls";
  child.KillGroup();
}

// While no packet leaves through any device but loopback, sockets to this machine itself coming
// at every quick poll bring on no walk of the kernel's table until the local wait is over (then
// ours are named); a connection to another machine, whose first packets leave through a device,
// is walked for and named at the next quick poll. On a network of the test's own: first with its
// loopback alone, then with a device pair whose far end answers nobody.
TEST_F(TraceTest, SocketsToThisMachineAloneWaitTheLocalWaitForAWalk) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  auto own = testing::NetNamespace::Enter();  // no other program's sockets come or go there
  if (!own) GTEST_SKIP() << own.error().message();
  constexpr auto kWait = 4s;
  linux_impl::SetNetworkPacing({.busy = 50ms, .rest = 1h, .warm = 1h, .local = kWait});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto connected = [&](std::uint16_t remotePort, std::uint16_t localPort) {
    auto s = seen();
    return std::any_of(s.begin(), s.end(), [&](const Seen& e) {
      return e.provider == kKernelNetworkProvider && e.id == 12 && at<std::uint32_t>(e.data, 0) == CurrentProcessId() &&
             ntohs(at<std::uint16_t>(e.data, 16)) == remotePort && ntohs(at<std::uint16_t>(e.data, 18)) == localPort;
    });
  };
  auto localPortOf = [](int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0 ? ntohs(a.sin_port) : std::uint16_t{0};
  };
  flush();
  const auto walks = linux_impl::TcpTableWalks();
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(clients.back(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    std::this_thread::sleep_for(60ms);
  }
  const auto walksMeanwhile = linux_impl::TcpTableWalks() - walks;
  if (std::chrono::steady_clock::now() - began < kWait - 1s) {
    EXPECT_EQ(walksMeanwhile, 0u) << "no walk while only sockets to this machine came";
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_TRUE(testing::WaitFor([&] { return connected(port, localPortOf(clients.back())); }, kWait + 10s))
      << "ours, named once the wait was over";
  EXPECT_GT(linux_impl::TcpTableWalks(), walks);

  // A device pair: what is sent to its far end's network leaves through the near end.
  for (const char* knob : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"})
    if (int fd = open(knob, O_WRONLY | O_CLOEXEC); fd >= 0) (void)!write(fd, "1", 1), close(fd);
  for (std::vector<std::string> args : {std::vector<std::string>{"link", "add", "veqnear", "type", "veth", "peer", "name", "veqfar"},
                                        {"link", "set", "veqnear", "up"},
                                        {"link", "set", "veqfar", "up"},
                                        {"addr", "add", "198.18.0.1/24", "dev", "veqnear"}}) {
    args.insert(args.begin(), "/usr/sbin/ip");
    testing::ChildProcess ip;
    if (!ip.Start(args)) GTEST_SKIP() << "no ip command";
    auto rc = ip.Wait(30s);
    if (!rc || *rc != 0) GTEST_SKIP() << "this machine can't make a device pair";
  }
  flush();
  int far = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ASSERT_EQ(inet_pton(AF_INET, "198.18.0.2", &to.sin_addr), 1);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(connect(far, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  EXPECT_TRUE(testing::WaitFor([&] { return connected(9, localPortOf(far)); }, kWait + 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kWait - 1s) << "the connection to another machine, named at once";
  close(far);
  for (int c : clients) close(c);
  close(listener);
}

// When only traffic moved since the last walk of the TCP table (no TCP socket counted in or heard
// going), the known connections are asked for by their ends: their sends are found, and counted
// once, without another walk. A new connection still brings one on. On a network of the test's own,
// where nobody else's sockets come or go; polls come only with the flushes.
TEST_F(TraceTest, SendsOnKnownConnectionsAreFoundWithoutWalkingTheTable) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  auto own = testing::NetNamespace::Enter();  // no other program's sockets come or go there
  if (!own) GTEST_SKIP() << own.error().message();
  linux_impl::SetNetworkPacing({.busy = 1h, .rest = 1h, .warm = 0ms});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  Loopback net;
  net.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(net.listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(net.listener, 8), 0);
  ASSERT_EQ(getsockname(net.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  auto ours = [&](const Seen& e, std::uint16_t id) {
    return e.provider == kKernelNetworkProvider && e.id == id && at<std::uint32_t>(e.data, 0) == CurrentProcessId() &&
           ntohs(at<std::uint16_t>(e.data, 16)) == port;
  };
  auto sent = [&] {
    std::uint64_t sum = 0;
    for (const auto& e : seen())
      if (ours(e, 10)) sum += at<std::uint32_t>(e.data, 4);
    return sum;
  };
  net.serve();
  net.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(net.client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_TRUE(waitFor([&](const auto& s) {
    return std::any_of(s.begin(), s.end(), [&](const Seen& e) { return ours(e, 12); });
  }));
  flush();
  const auto walks = linux_impl::TcpTableWalks();

  constexpr std::size_t kSent = 7000;
  for (std::size_t part : {kSent / 2, kSent - kSent / 2}) {
    ASSERT_EQ(write(net.client, std::string(part, 'x').data(), part), static_cast<ssize_t>(part));
    flush();
  }
  EXPECT_TRUE(testing::WaitFor([&] { return sent() >= kSent; }, 2s)) << "the sends, found by the flushes";
  EXPECT_EQ(sent(), kSent);
  EXPECT_EQ(linux_impl::TcpTableWalks(), walks) << "found by asking for the connection, not by a walk";

  int another = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(another, reinterpret_cast<sockaddr*>(&addr), len), 0);
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ASSERT_EQ(getsockname(another, reinterpret_cast<sockaddr*>(&from), &fromLen), 0);
  EXPECT_TRUE(waitFor([&](const auto& s) {
    return std::any_of(s.begin(), s.end(),
                       [&](const Seen& e) { return ours(e, 12) && at<std::uint16_t>(e.data, 18) == from.sin_port; });
  })) << "the new connection, found";
  EXPECT_GT(linux_impl::TcpTableWalks(), walks) << "by a walk";
  close(another);
}

// Another program's sockets to this machine itself are named together, a little after they came:
// the connection once, and what it sent before it was named counted once.
TEST_F(TraceTest, AnotherProgramsLocalConnectionIsNamedWithWhatItSentMeanwhile) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  Loopback net;
  net.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(net.listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(net.listener, 4), 0);
  ASSERT_EQ(getsockname(net.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  net.serve();

  constexpr std::uint32_t kSent = 3000;
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_PROC_CHILD, "connect", std::to_string(ntohs(addr.sin_port)), std::to_string(kSent)}));
  auto local = child.ReadLine();
  ASSERT_TRUE(local && local->starts_with("local ")) << local.value_or("(nothing)");
  auto theirs = [&](const Seen& e, std::uint16_t id) {
    return e.provider == kKernelNetworkProvider && e.id == id && at<std::uint32_t>(e.data, 0) == child.pid();
  };
  auto sent = [&](const std::vector<Seen>& s) {
    std::uint64_t sum = 0;
    for (const auto& e : s)
      if (theirs(e, 10)) sum += at<std::uint32_t>(e.data, 4);
    return sum;
  };
  EXPECT_TRUE(waitFor([&](const auto& s) { return sent(s) >= kSent; })) << "its bytes, with its owner";
  auto s = seen();
  EXPECT_EQ(sent(s), kSent);
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [&](const Seen& e) { return theirs(e, 12); }), 1);
  child.KillGroup();
}

// Other programs' sockets to this machine itself are looked for once they have lived the wait,
// all those as old in one walk: one seen after the walk was set (here half a wait later) is not
// looked for in it, but in the next, a wait later. Polls come only with the flushes here.
TEST_F(TraceTest, AnotherProgramsLocalSocketIsLookedForOnceItLivedTheWait) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  constexpr auto kWait = 3s;
  linux_impl::SetNetworkPacing({.busy = 1h, .rest = 1h, .warm = 0ms, .local = kWait});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  // A network of its own: another program's local socket made meanwhile would bring on a walk that
  // names the second in its place.
  auto own = testing::NetNamespace::Enter();
  if (!own) GTEST_SKIP() << own.error().message();
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  Loopback net;  // connections wait in its queue, never taken: the service's end has no owner
  net.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(net.listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(net.listener, 4), 0);
  ASSERT_EQ(getsockname(net.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto connected = [&](testing::ChildProcess& c) {
    if (!c.Start({VEQ_PROC_CHILD, "connect", std::to_string(ntohs(addr.sin_port))})) return false;
    auto local = c.ReadLine();
    return local && local->starts_with("local ");
  };
  auto namedAt = [&](const testing::ChildProcess& c) -> std::optional<std::int64_t> {
    for (const auto& e : seen())
      if (e.provider == kKernelNetworkProvider && e.id == 12 && at<std::uint32_t>(e.data, 0) == c.pid()) return e.time;
    return std::nullopt;
  };

  testing::ChildProcess first, second;
  ASSERT_TRUE(connected(first));
  flush();
  // The second is seen half a wait after the first: at the first's walk it has lived half of it.
  std::this_thread::sleep_for(kWait / 2);
  ASSERT_TRUE(connected(second));
  flush();
  ASSERT_TRUE(testing::WaitFor([&] { return namedAt(first) && namedAt(second); }, 20s))
      << "first named: " << namedAt(first).has_value() << ", second: " << namedAt(second).has_value();
  constexpr std::int64_t kSecond = 10'000'000;  // in FILETIME ticks
  EXPECT_GE(*namedAt(second) - *namedAt(first), kSecond) << "the second in a walk of its own, a wait after the first's";
  first.KillGroup();
  second.KillGroup();
}

TEST_F(TraceTest, ASocketThatCameAndWentUnseenIsALoss) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the destroy reports need root";
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
  auto lost = [](const std::vector<Seen>& s) {
    return std::any_of(s.begin(), s.end(), [](const Seen& e) { return e.provider == kLostEventProvider; });
  };
  // A poll may catch one between its connect and its close; another try then shows the loss.
  bool routed = false;
  ASSERT_TRUE(testing::WaitFor([&] {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    routed = connect(u, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0 || routed;
    close(u);
    flush();
    return !routed || lost(seen());
  }));
  if (!routed) GTEST_SKIP() << "this machine has no route to a documentation address";
}

// Ours are named at once, even to this machine itself (the network record's catch-up marker is
// such a datagram): here the other local sockets would wait an hour for theirs.
TEST_F(TraceTest, OwnConnectedDatagramShowsAsASend) {
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "finding the owners of sockets needs root";
  linux_impl::SetNetworkPacing({.local = std::chrono::hours(1)});
  struct Restore {
    ~Restore() { linux_impl::SetNetworkPacing({}); }
  } restore;
  ASSERT_TRUE(start({kKernelNetworkProvider}));
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof self;
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  ASSERT_EQ(getsockname(u, reinterpret_cast<sockaddr*>(&self), &len), 0);
  ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  EXPECT_TRUE(waitFor([&](const auto& s) {
    return std::any_of(s.begin(), s.end(), [&](const Seen& e) {
      return e.id == 42 && at<std::uint32_t>(e.data, 0) == CurrentProcessId() && e.headerPid == CurrentProcessId() &&
             at<std::uint16_t>(e.data, 16) == self.sin_port;
    });
  }));
  close(u);
}

// The socket counts compared between two polls are this network namespace's: sockets coming and
// going in another one (a machine-wide count) never bring on a dump of the whole table.
TEST(SocketCounts, OnlyThisNamespacesCountsAreCompared) {
  struct Case {
    std::string_view line, kept;
  };
  const Case cases[] = {
      {"TCP: inuse 3 orphan 0 tw 1 alloc 9 mem 2", "TCP: inuse 3 tw 1"},
      {"UDP: inuse 2 mem 788", "UDP: inuse 2"},
      {"TCP6: inuse 0", "TCP6: inuse 0"},
      {"Tcp: 1 200 120000 -1 12613 2574 14 29 0 75773", "Tcp: 1 200 120000 -1 12613 2574 14 29 0 75773"},
  };
  for (const auto& c : cases) {
    std::string out;
    linux_impl::AppendOwnSocketCounts(out, c.line);
    EXPECT_EQ(out, std::string(c.kept) + "\n") << c.line;
  }
  std::string before, after;
  linux_impl::AppendOwnSocketCounts(before, "TCP: inuse 1 orphan 0 tw 4 alloc 4 mem 0");
  linux_impl::AppendOwnSocketCounts(after, "TCP: inuse 1 orphan 2 tw 4 alloc 5 mem 3");
  EXPECT_EQ(before, after) << "only sockets elsewhere moved";
}

// The walk of every process for other programs' sockets to this machine itself is put off while
// walks name none of them (their owners out of sight), and comes back to its first wait once one
// names one.
TEST(LocalSocketWalks, PutOffWhileTheyNameNoneAndBackOnceOneDoes) {
  const linux_impl::NetworkPacing p{.local = 2s, .localMost = 32s};
  struct Case {
    const char* name;
    std::chrono::milliseconds last;
    std::size_t looked, named;
    std::chrono::milliseconds next;
  };
  const Case cases[] = {
      {"named none: twice the wait", 2s, 3, 0, 4s},
      {"named none again", 8s, 1, 0, 16s},
      {"no longer than the most", 32s, 2, 0, 32s},
      {"named one of three: the first wait", 16s, 3, 1, 2s},
      {"none left to look for: as it was", 8s, 0, 0, 8s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linux_impl::NextLocalWait(c.last, c.looked, c.named, p), c.next) << c.name;
}

// The kernel-side filter of the process reports, on a socket pair carrying reports as the connector
// writes them: process starts, execs and process ends pass (ends only when asked for: the socket
// trace leaves them out); threads and other changes don't.
TEST(ProcessReports, OnlyProcessStartsExecsAndEndsWakeTheSource) {
  using Ev = proc_event;
  struct Case {
    const char* name;
    decltype(Ev::what) what;
    std::uint32_t pid, tgid;
    bool passes;
  };
  const Case cases[] = {
      {"a process starts", Ev::PROC_EVENT_FORK, 700, 700, true},
      {"a thread starts", Ev::PROC_EVENT_FORK, 701, 700, false},
      {"a process runs another program", Ev::PROC_EVENT_EXEC, 700, 700, true},
      {"a process ends", Ev::PROC_EVENT_EXIT, 700, 700, true},
      {"a thread ends", Ev::PROC_EVENT_EXIT, 701, 700, false},
      {"a thread names itself", Ev::PROC_EVENT_COMM, 701, 700, false},
      {"a process changes its user", Ev::PROC_EVENT_UID, 700, 700, false},
  };
  for (bool ends : {true, false}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_TRUE(linux_impl::FilterProcessReports(sv[1], ends));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ends ? "" : ", ends left out"));
      alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(Ev))] = {};
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      h->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(Ev));
      h->nlmsg_type = NLMSG_DONE;
      auto* cn = static_cast<cn_msg*>(NLMSG_DATA(h));
      cn->id.idx = CN_IDX_PROC;
      cn->id.val = CN_VAL_PROC;
      cn->len = sizeof(Ev);
      Ev ev{};
      ev.what = c.what;
      if (c.what == Ev::PROC_EVENT_FORK) {
        ev.event_data.fork.parent_pid = ev.event_data.fork.parent_tgid = 1;
        ev.event_data.fork.child_pid = c.pid;
        ev.event_data.fork.child_tgid = c.tgid;
      } else {
        // The exec's, the exit's and the others' first fields are the process's pid and group.
        ev.event_data.exit.process_pid = c.pid;
        ev.event_data.exit.process_tgid = c.tgid;
      }
      std::memcpy(cn->data, &ev, sizeof ev);
      ASSERT_EQ(send(sv[0], buf, h->nlmsg_len, 0), static_cast<ssize_t>(h->nlmsg_len));
      char got[sizeof buf];
      ssize_t n = recv(sv[1], got, sizeof got, MSG_DONTWAIT);
      EXPECT_EQ(n > 0, c.passes && (ends || c.what != Ev::PROC_EVENT_EXIT));
    }
    close(sv[0]);
    close(sv[1]);
  }
}

// Which reports of one read name a process whose end comes later in that read: those are not
// looked up in /proc, where the number may already be another process's. And which starts have
// their exec later in the read: those are told once, at the exec.
TEST(ProcessReports, WhatComesLaterInTheReadMarksAReport) {
  using Ev = proc_event;
  struct R {
    decltype(Ev::what) what;
    std::uint32_t pid, tgid;
    bool ended;            // expected, for starts and execs
    bool follows = false;  // expected: an exec follows this start
  };
  struct Case {
    const char* name;
    std::vector<R> reports;
  };
  const Case cases[] = {
      {"started, ran a program, ended",
       {{Ev::PROC_EVENT_FORK, 7, 7, true, true}, {Ev::PROC_EVENT_EXEC, 7, 7, true}, {Ev::PROC_EVENT_EXIT, 7, 7, false}}},
      {"still running", {{Ev::PROC_EVENT_FORK, 7, 7, false, true}, {Ev::PROC_EVENT_EXEC, 7, 7, false}}},
      {"started, its exec in the next read", {{Ev::PROC_EVENT_FORK, 7, 7, false}}},
      {"another's exec", {{Ev::PROC_EVENT_FORK, 7, 7, false}, {Ev::PROC_EVENT_EXEC, 8, 8, false}}},
      {"an exec before the start is the number's last process's",
       {{Ev::PROC_EVENT_EXEC, 7, 7, true}, {Ev::PROC_EVENT_FORK, 7, 7, false}}},
      {"another process ended", {{Ev::PROC_EVENT_FORK, 7, 7, false}, {Ev::PROC_EVENT_EXIT, 8, 8, false}}},
      {"only a thread of it ended", {{Ev::PROC_EVENT_EXEC, 7, 7, false}, {Ev::PROC_EVENT_EXIT, 9, 7, false}}},
      {"the number taken again by a new process",
       {{Ev::PROC_EVENT_FORK, 7, 7, true},
        {Ev::PROC_EVENT_EXIT, 7, 7, false},
        {Ev::PROC_EVENT_FORK, 7, 7, false, true},
        {Ev::PROC_EVENT_EXEC, 7, 7, false}}},
      {"an end before the start is the number's last process",
       {{Ev::PROC_EVENT_EXIT, 7, 7, false}, {Ev::PROC_EVENT_FORK, 7, 7, false}}},
      {"the number taken again, the first process's end report lost",
       {{Ev::PROC_EVENT_FORK, 7, 7, true, true}, {Ev::PROC_EVENT_EXEC, 7, 7, true}, {Ev::PROC_EVENT_FORK, 7, 7, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<linux_impl::ProcessReport> reports;
    for (const auto& r : c.reports) {
      Ev ev{};
      ev.what = r.what;
      if (r.what == Ev::PROC_EVENT_FORK) {
        ev.event_data.fork.child_pid = r.pid;
        ev.event_data.fork.child_tgid = r.tgid;
      } else {
        ev.event_data.exit.process_pid = r.pid;  // the exec's first fields are the same
        ev.event_data.exit.process_tgid = r.tgid;
      }
      reports.push_back({ev, false});
    }
    linux_impl::MarkLater(reports);
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].ended, c.reports[i].ended) << "report " << i;
      EXPECT_EQ(reports[i].execFollows, c.reports[i].follows) << "report " << i;
    }
  }
}

TEST(TraceFeed, DamageIsSkippedToTheNextRecord) {
  linux_impl::TraceEvent e;
  e.ID = 3008;
  e.ProcessID = 42;
  e.TimeStamp = 1234;
  e.Data = "payload";
  std::string one = linux_impl::EncodeFeedRecord(e);
  e.ID = 11;
  std::string two = linux_impl::EncodeFeedRecord(e);

  auto r = ParseFeed(one + two);
  ASSERT_EQ(r.Events.size(), 2u);
  EXPECT_EQ(r.Events[0].ID, 3008);
  EXPECT_EQ(r.Events[0].ProcessID, 42u);
  EXPECT_EQ(r.Events[0].Data, "payload");
  EXPECT_EQ(r.Used, one.size() + two.size());
  EXPECT_EQ(r.Damaged, 0u);

  std::string bad = one;
  bad[12] ^= 1;  // a flipped bit in the body
  r = ParseFeed("junk" + bad + two);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].ID, 11);
  EXPECT_EQ(r.Damaged, 1u) << "one damaged stretch";

  // A record still being written waits; so do up to three bytes that may begin a mark.
  r = ParseFeed(one + two.substr(0, 10));
  EXPECT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Used, one.size());
  r = ParseFeed("xxxxxxVQT");
  EXPECT_EQ(r.Used, 6u);
  EXPECT_EQ(r.Damaged, 1u);
  std::string huge = "VQTE" + std::string("\xff\xff\xff\x7f", 4) + two;
  r = ParseFeed(huge);
  ASSERT_EQ(r.Events.size(), 1u) << "a length past the limit is damage, not a wait";
}

}  // namespace
}  // namespace veq::platform
