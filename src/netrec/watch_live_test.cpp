// The watcher on this machine's real sources (root only): processes that fork, exec and exit, a
// child's sends to a server in a network namespace of the test's own, taps and losses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "netrec/netrec.h"
#include "platform/linux/model.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"

namespace veq::netrec {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs Watch on a thread of its own against the live event sources and checks what reaches the
// Record. A test calls run(), which returns once the record reports Running, then starts processes
// or writes trace events and asks the record about them. Reports arrive in their own time, so the
// tests poll with WaitFor instead of reading once. Log lines and the final result come from the
// watcher's threads and are guarded by mu_.
class Live : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!testing::RunningAsRoot()) GTEST_SKIP() << "the kernel's process and socket reports need root";
  }
  void TearDown() override {
    // Not joinable when SetUp skipped the test or when the test has already stopped the watcher
    // itself. The join comes before the base TearDown, so the watcher no longer runs while the
    // base fixture cleans up.
    if (watch_.joinable()) {
      watch_.request_stop();
      watch_.join();
    }
    MachineRootFixture::TearDown();
  }
  // Watch blocks until it is stopped, hence the thread; the taps are copied into it because it
  // outlives this call. Watch seeds the processes already running before it calls Began.
  void run(std::vector<Tap> taps = {}) {
    watch_ = std::jthread([this, taps](std::stop_token st) {
      auto r = Watch(st, rec, [this](std::string_view l) { say(l); }, taps);
      // Taken only after Watch has returned: say() locks the same mutex from inside Watch, so
      // holding it across the call would deadlock.
      std::lock_guard lock(mu_);
      result_ = r;
    });
    ASSERT_TRUE(testing::WaitFor([&] { return rec.Status().Running; }, 20s));
  }
  void say(std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }
  // Returns a copy, so a test can search the lines while the watcher goes on appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Members are destroyed in reverse order, so watch_ must stay last: its thread uses all the
  // others.
  Record rec;
  std::mutex mu_;
  std::vector<std::string> lines_;
  veq::Status result_;
  std::jthread watch_;
};

TEST_F(Live, ALifeThatForksExecsAndExitsKeepsItsParents) {
  run();
  testing::ChildProcess sh;
  // The shell prints the pid of its sleep and waits for it. Killing the sleep therefore ends the
  // shell too, which gives both exits the test needs.
  ASSERT_TRUE(sh.Start({"/bin/sh", "-c", "/bin/sleep 60 & echo $!; wait"}));
  auto line = sh.ReadLine();
  ASSERT_TRUE(line);
  auto child = static_cast<std::uint32_t>(std::stoul(*line));
  auto ct = procinfo::CreateTime(child);
  ASSERT_TRUE(ct);
  Time created = FromFiletime(*ct);
  // A forked child is still the shell until it execs, so the image has to be polled until it names
  // sleep.
  ASSERT_TRUE(testing::WaitFor([&] { return rec.RunningAt(child, veq::Now()).Image.ends_with("sleep"); }))
      << "the record names the program it started";
  auto h = platform::OpenProcess(platform::kProcessTerminate, child);
  ASSERT_TRUE(h);
  ASSERT_TRUE(platform::TerminateProcess(*h, 1));
  ASSERT_TRUE(sh.Wait());

  auto began = std::chrono::steady_clock::now();
  auto r = rec.Query({{{child, created}}, created, veq::Now()});
  EXPECT_FALSE(r.Behind) << "caught up with the reports";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  // Asks about a past moment, 100 ms into a life that has since ended.
  auto life = rec.RunningAt(child, created.Add(100ms));
  EXPECT_TRUE(life.At.Equal(created)) << "the creation time the process facts give";
  EXPECT_TRUE(life.Image.ends_with("sleep")) << life.Image;
  std::vector<Forebear> parents;
  // The shell's exit is reported separately from its child's, so the lineage is asked for again
  // until the nearest parent has an exit time.
  ASSERT_TRUE(testing::WaitFor([&] {
    parents = rec.Lineage(child, created, 8);
    return !parents.empty() && !parents[0].Exit.IsZero();
  })) << "the shell, after it exited: " << parents.size();
  EXPECT_EQ(parents[0].PID, sh.pid());
  EXPECT_FALSE(rec.StartOf(child, veq::Now().Add(10s))) << "it exited";
}

// A network namespace of the test's own, joined to this one by a veth pair.
class Namespace {
 public:
  // The low 24 bits of the random number become the tag and higher bits the address, so runs side
  // by side seldom clash. The last octet is a multiple of 4 from 0 to 252, the base of a /30.
  Namespace() {
    auto r = platform::RandomU64();
    tag_ = fmt::format("{:06x}", r & 0xFFFFFF);
    name_ = "veq-" + tag_;
    net_ = fmt::format("198.18.{}.{}", (r >> 24) & 0xFF, ((r >> 32) & 0x3F) * 4);
    // The chain stops at the first command that fails. Its order matters: the pair must exist
    // before one end can move, and the far end gets its address after the move because changing
    // namespace clears it.
    ok_ = ip({"netns", "add", name_}) && ip({"link", "add", "vq" + tag_ + "a", "type", "veth", "peer", "name", "vq" + tag_ + "b"}) &&
          ip({"link", "set", "vq" + tag_ + "b", "netns", name_}) &&
          ip({"addr", "add", near() + "/30", "dev", "vq" + tag_ + "a"}) && ip({"link", "set", "vq" + tag_ + "a", "up"}) &&
          ip({"-n", name_, "addr", "add", far() + "/30", "dev", "vq" + tag_ + "b"}) &&
          ip({"-n", name_, "link", "set", "vq" + tag_ + "b", "up"}) && ip({"-n", name_, "link", "set", "lo", "up"});
  }
  // Runs after a half-finished set-up as well, so failures are ignored. Deleting one end of a veth
  // pair removes the other.
  ~Namespace() {
    (void)ip({"link", "del", "vq" + tag_ + "a"});
    (void)ip({"netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string near() const { return net_.substr(0, net_.rfind('.') + 1) + std::to_string(last() + 1); }
  std::string far() const { return net_.substr(0, net_.rfind('.') + 1) + std::to_string(last() + 2); }

 private:
  int last() const { return std::stoi(net_.substr(net_.rfind('.') + 1)); }
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    testing::ChildProcess c;
    if (!c.Start(args)) return false;
    auto rc = c.Wait();
    return rc && *rc == 0;
  }
  std::string tag_, name_, net_;
  bool ok_ = false;
};

TEST_F(Live, AChildsSendsToAnotherNetworkReachTheQuery) {
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "this machine can't make a network namespace with a veth pair";
  testing::ChildProcess server;
  // The server runs inside the namespace and is awaited until it listens, so the sender's connect
  // finds an open port.
  ASSERT_TRUE(server.Start({"/usr/sbin/ip", "netns", "exec", ns.name(), VEQ_PROC_CHILD, "sink", ns.far(), "5555"}));
  ASSERT_EQ(server.ReadLine(), "listening");
  run();
  testing::ChildProcess sender;
  // The sender connects, then holds its data until it reads "go", which leaves room for a query
  // while the connection is open but idle.
  ASSERT_TRUE(sender.Start({VEQ_PROC_CHILD, "send", ns.far(), "5555", "1048576"}));
  ASSERT_EQ(sender.ReadLine(), "connected");
  auto ct = procinfo::CreateTime(sender.pid());
  ASSERT_TRUE(ct);
  Member m{sender.pid(), FromFiletime(*ct)};
  (void)rec.Query({{m}, m.Start, veq::Now()});  // the connection is seen, with its owner
  ASSERT_TRUE(sender.WriteLine("go"));
  ASSERT_EQ(sender.ReadLine(), "sent");
  ASSERT_EQ(server.ReadLine(), "got 1048576");

  std::optional<Send> send;
  // The bytes may be spread over several reports, so a partial sum is passed over until the full
  // 1048576 is there. The exact comparison below then catches anything counted twice.
  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& s : rec.Query({{m}, m.Start.Add(-1s), veq::Now()}).Sends)
      if (s.Remote.String() == ns.far() + ":5555" && s.Bytes >= 1048576) send = s;
    return send.has_value();
  }));
  EXPECT_EQ(send->Bytes, 1048576);
  EXPECT_EQ(send->Conns, 1);
  EXPECT_EQ(send->Via, "");
  EXPECT_FALSE(send->UDP);
}

constexpr std::string_view kDamage = "VQTE\x20\0\0\0 bytes that are no record at all";

TEST_F(Live, TapsRideAlongAndLossesBecomeLapses) {
  // Atomic because the tap is called on the session's reading thread.
  std::atomic<int> tapped{0};
  run({Tap{{platform::kWmiActivityProvider, 4, 0, {11}}, [&](const etw::EventRecord&) { ++tapped; }}});
  platform::TraceFeedEvent e;
  e.ID = 11;
  ASSERT_TRUE(platform::WriteTraceFeedEvent(platform::kWmiActivityProvider, e));
  ASSERT_TRUE(testing::WaitFor([&] { return tapped.load() == 1; }));
  ASSERT_TRUE(platform::WriteTraceFeedBytes(platform::kWmiActivityProvider, std::string(kDamage)));
  ASSERT_TRUE(platform::WriteTraceFeedEvent(platform::kWmiActivityProvider, e));  // the record after it shows it
  // LossCheck looks only every 5 s, so the line can take that long to appear.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto l = lines();
    return std::find(l.begin(), l.end(), "network record: Windows dropped 1 events, 0 buffers") != l.end();
  }, 20s)) << ::testing::PrintToString(lines());
  std::vector<std::string> whys;
  // The lapse with a number is LossCheck's, from 1 event plus 0 buffers. Watch also records a
  // lapse from the session's OnLost, with the reason it is given.
  for (const auto& l : rec.Query({{}, veq::Now().Add(-1h), veq::Now()}).Lapses) whys.push_back(l.Why);
  EXPECT_THAT(whys, Contains("Windows dropped 1 of its reports (it was too busy)"));
  EXPECT_THAT(whys, Contains("Windows dropped some of its reports (it was too busy)"));

  watch_.request_stop();
  watch_.join();
  // Read without the lock, since the thread that wrote it has been joined. A requested stop counts
  // as success.
  EXPECT_TRUE(result_);
  EXPECT_EQ(rec.Status().Why, "the service stopped");
}

TEST_F(Live, ATapWindowsRejectsIsLeftOut) {
  // Windows takes at most 64 ids in an event id filter, so 65 make it refuse the provider. Watch
  // then drops the taps and starts with its own providers, which is why run() still succeeds.
  std::vector<std::uint16_t> many(65);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(i + 1);
  run({Tap{{platform::kWmiActivityProvider, 4, 0, many}, nullptr}});
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_THAT(l[0], HasSubstr("network record: enabling provider {1418EF04-B0B4-4623-BF7E-D74AB47BBDAA}: "));
  EXPECT_THAT(l[0], ::testing::EndsWith("; starting without the other parts of VEQ in it"));
  EXPECT_EQ(l[1], "network record: on (Windows event tracing)");
}

}  // namespace
}  // namespace veq::netrec
