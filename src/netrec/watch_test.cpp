// The watcher's side without a session: hand-built payloads in the layouts Windows writes, the
// routing of each report into the record, and the catch-up with and without its marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "base/utf.h"
#include "netrec/internal.h"
#include "netrec/netrec.h"
#include "platform/testing/child_process.h"

namespace veq::netrec {
namespace {

using namespace std::chrono_literals;
using namespace detail;

// Feeds hand-built payloads to the decoders and, wrapped as an Event, to Watcher::event, then
// reads the outcome back from a Record. Bytes lays out the fields, Event adds the header a session
// would supply, and WatcherTest::feed hands it over on the calling thread. The catch-up tests run
// catchUp on a second thread, because it blocks, while the test's own thread plays the session.
constexpr std::uint32_t P = 5'000'000;
// The watcher takes this pid for its own. Both ids lie above 4194304, the limit for pids on Linux,
// so looking up live process facts for them finds no process there.
constexpr std::uint32_t Self = P + 999;
const Time T = Time::FromUnix(1'700'000'000);

// Little-endian writer for payloads.
struct Bytes {
  std::string b;
  // Copies the value as it lies in memory, so the argument's type sets the field's width; hence
  // the casts such as std::uint64_t{77}. Within this template T is the type, not the time
  // constant.
  template <class T>
  Bytes& le(T v) {
    char c[sizeof(T)];
    std::memcpy(c, &v, sizeof(T));
    b.append(c, sizeof(T));
    return *this;
  }
  Bytes& raw(std::string_view s) {
    b += s;
    return *this;
  }
  // Ports go high byte first, unlike the other numbers: 443 is written as 01 BB.
  Bytes& port(std::uint16_t p) {
    b.push_back(static_cast<char>(p >> 8));
    b.push_back(static_cast<char>(p & 0xFF));
    return *this;
  }
  Bytes& utf16z(std::string_view s) {
    b += utf::ToUtf16LE(s);
    b.append(2, '\0');
    return *this;
  }
};

// The braces build the string from four chars, so zero octets are kept.
std::string v4(int a, int b, int c, int d) { return {char(a), char(b), char(c), char(d)}; }
std::string v6mapped(int a, int b, int c, int d) { return std::string(10, '\0') + "\xff\xff" + v4(a, b, c, d); }

// The source address is zeros of the same length as the destination. That makes 20 bytes for IPv4
// (4+4+4+4+2+2) and 44 for IPv6 (4+4+16+16+2+2).
std::string netPayload(std::uint32_t pid, std::uint32_t size, const std::string& daddr, std::uint16_t dport) {
  return Bytes().le(pid).le(size).raw(daddr).raw(std::string(daddr.size(), '\0')).port(dport).port(50000).b;
}

// Kernel-Process 1 with sequence numbers; a SID of n sub-authorities at 48.
std::string startNew(std::uint32_t pid, std::int64_t created, std::uint32_t ppid, int n, std::string_view image) {
  // The pid is at 0, its sequence number at 4, the creation time at 12, the parent's pid at 20 and
  // the parent's sequence number at 24. Four 32-bit fields from 32 lead up to the SID.
  Bytes b;
  b.le(pid).le(std::uint64_t{77}).le(created).le(ppid).le(std::uint64_t{66});
  b.le(std::uint32_t{1}).le(std::uint32_t{0}).le(std::uint32_t{0}).le(std::uint32_t{0});
  // A SID takes 8 + 4n bytes, so the image starts at 60 for n = 1 and at 76 for n = 5.
  b.raw(std::string("\x01") + char(n) + std::string(6, '\0')).raw(std::string(4 * n, '\x05'));
  b.utf16z(image).le(std::uint32_t{0});
  return b.b;
}

TEST(Payloads, NetworkReports) {
  // Connect reports must give size 0 whatever the payload holds, and mapped IPv6 addresses must
  // come out as plain IPv4. The last three rows are refused: an IPv4 and an IPv6 payload one byte
  // short (19 of 20, 43 of 44), and an id that isn't handled.
  struct Case {
    std::uint16_t id;
    std::string data;
    bool ok;
    std::string remote;
    std::int64_t size;
    bool connect, udp;
  } cases[] = {
      {10, netPayload(P, 1200, v4(192, 0, 2, 7), 443), true, "192.0.2.7:443", 1200, false, false},
      {12, netPayload(P, 999, v4(192, 0, 2, 7), 443), true, "192.0.2.7:443", 0, true, false},
      {42, netPayload(P, 64, v4(192, 0, 2, 7), 53), true, "192.0.2.7:53", 64, false, true},
      {26, netPayload(P, 5, v6mapped(192, 0, 2, 7), 80), true, "192.0.2.7:80", 5, false, false},
      {28, netPayload(P, 5, std::string(15, '\0') + "\x01", 80), true, "[::1]:80", 0, true, false},
      {58, netPayload(P, 9, v6mapped(10, 0, 0, 1), 53), true, "10.0.0.1:53", 9, false, true},
      {10, netPayload(P, 1, v4(1, 2, 3, 4), 1).substr(0, 19), false, "", 0, false, false},
      {26, netPayload(P, 1, v6mapped(1, 2, 3, 4), 1).substr(0, 43), false, "", 0, false, false},
      {11, netPayload(P, 1, v4(1, 2, 3, 4), 1), false, "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = network(c.id, c.data);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->PID, P);
    EXPECT_EQ(r->Remote.String(), c.remote);
    EXPECT_EQ(r->Size, c.size);
    EXPECT_EQ(r->Connect, c.connect);
    EXPECT_EQ(r->UDP, c.udp);
  }
}

TEST(Payloads, ProcessStartsAndStops) {
  std::int64_t created = ToFiletime(T.Add(-1s));
  auto s = procStart(T, 3, startNew(P, created, P + 1, 1, "\\Device\\HarddiskVolume3\\x.exe"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PID, P);
  EXPECT_EQ(s->PPID, P + 1);
  EXPECT_EQ(s->Seq, 77u);
  EXPECT_EQ(s->ParentSeq, 66u);
  EXPECT_TRUE(s->Created.Equal(T.Add(-1s)));
  EXPECT_EQ(s->Image, "\\Device\\HarddiskVolume3\\x.exe");
  // Five sub-authorities push the image 16 bytes further on than one does, so a fixed offset would
  // fail here.
  EXPECT_EQ(procStart(T, 3, startNew(P, created, P + 1, 5, "five.exe"))->Image, "five.exe");

  // The older layout: no sequence numbers, the image at 24 (version 1) or 20 (version 0).
  std::string old = Bytes().le(P).le(created).le(P + 1).le(std::uint64_t{0xAAAA}).utf16z("v1.exe").b;
  EXPECT_EQ(procStart(T, 1, old)->Image, "v1.exe");
  EXPECT_EQ(procStart(T, 1, old)->Seq, 0u);
  // The filler is 4 bytes here and 8 above, which moves the image from 24 to 20.
  std::string old0 = Bytes().le(P).le(created).le(P + 1).le(std::uint32_t{0xAAAA}).utf16z("v0.exe").b;
  EXPECT_EQ(procStart(T, 0, old0)->Image, "v0.exe");

  // Implausible creation times: 10 s ahead of the report, 31 years before it, none.
  EXPECT_FALSE(procStart(T, 3, startNew(P, ToFiletime(T.Add(10s)), 1, 1, "x")));
  EXPECT_FALSE(procStart(T, 3, startNew(P, ToFiletime(T.Add(-std::chrono::hours(24 * 365 * 31))), 1, 1, "x")));
  EXPECT_FALSE(procStart(T, 3, startNew(P, 0, 1, 1, "x")));
  // Too short even for the oldest layout, whose image starts at 20.
  EXPECT_FALSE(procStart(T, 3, std::string(19, '\0')));

  std::int64_t exited = ToFiletime(T);
  std::string stop = Bytes().le(P).le(std::uint64_t{77}).le(created).le(exited).le(std::uint32_t{0}).b;
  auto x = procStop(T, stop);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->Exited.Equal(T));
  // procStop is given no version, yet must also read this layout without the sequence number. An
  // exit time of 0 has to come out as the zero Time, not as a date.
  std::string stopOld = Bytes().le(P).le(created).le(std::int64_t{0}).b;
  x = procStop(T, stopOld);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->Created.Equal(T.Add(-1s)));
  EXPECT_TRUE(x->Exited.IsZero());
}

// The status sits 12 bytes past the name's zero unit, so its offset depends on the length of the
// name.
std::string dns(std::string_view name, std::uint32_t status, std::string_view results) {
  return Bytes().utf16z(name).le(std::uint32_t{1}).le(std::uint64_t{0}).le(status).utf16z(results).b;
}

// Text in a payload runs to its zero unit; without one it is what whole units there are.
TEST(Payloads, Utf16TextEndsAtItsZeroUnit) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t offset;
    std::string text;
    // A byte offset from the start of the data, not from the given offset: the single unit at 2
    // and its zero unit end at 6. It is -1 when no zero unit was found.
    std::int64_t next;
  };
  const Case cases[] = {
      {"from the start", Bytes().utf16z("ab").raw("zz").b, 0, "ab", 6},
      {"from within", Bytes().raw("xx").utf16z("\xc3\xa9").b, 2, "\xc3\xa9", 6},
      {"empty", Bytes().utf16z("").b, 0, "", 2},
      {"no zero unit", std::string("a\0b", 3), 0, "a", -1},
      {"past the end", "ab", 5, "", -1},
  };
  for (const auto& c : cases) {
    auto u = utf16z(c.data, c.offset);
    EXPECT_EQ(u.Text, c.text) << c.name;
    EXPECT_EQ(u.Next, c.next) << c.name;
  }
}

TEST(Payloads, DnsAnswers) {
  // The name must lose its capitals and final dot, and the mapped address must become plain IPv4.
  auto a = dnsAnswer(dns("Example.COM.", 0, "192.0.2.7;::ffff:198.51.100.2;"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "example.com");
  ASSERT_EQ(a->Addrs.size(), 2u);
  EXPECT_EQ(a->Addrs[1].String(), "198.51.100.2");
  // A status other than 0 rejects the answer even when addresses come with it; the next two fail
  // for want of an address and of a name.
  EXPECT_FALSE(dnsAnswer(dns("example.com", 9003, "192.0.2.7;")));
  EXPECT_FALSE(dnsAnswer(dns("example.com", 0, "type:  5 alias.example;")));
  EXPECT_FALSE(dnsAnswer(dns("", 0, "192.0.2.7")));
  EXPECT_FALSE(dnsAnswer(Bytes().raw(std::string_view("e\0x\0", 4)).b)) << "no terminator";
  EXPECT_FALSE(dnsAnswer(Bytes().utf16z("x").le(std::uint32_t{0}).b)) << "too short for a status";
}

// A record event as the session would hand it over.
struct Event {
  platform::EventRecord raw;
  std::string data;
  Event(const platform::Guid& provider, std::uint16_t id, std::string payload, Time t = veq::Now(), std::uint32_t pid = 0)
      : data(std::move(payload)) {
    raw.Header.ProviderID = provider;
    raw.Header.ID = id;
    raw.Header.TimeStamp = ToFiletime(t);
    raw.Header.ProcessID = pid;
    // Points into this object's own string, so an Event must stay where it was built while its
    // record is in use. The tests pass temporaries, which live until feed returns.
    raw.UserData = data.data();
    raw.UserDataLength = static_cast<std::uint16_t>(data.size());
  }
  etw::EventRecord rec() const { return etw::EventRecord(raw); }
};

class WatcherTest : public ::testing::Test {
 protected:
  Record rec;
  std::atomic<int> flushes{0};
  std::vector<std::uint16_t> tapped;
  // Declared last because it works on the members above: they are built before it and destroyed
  // after it.
  Watcher w{rec, Self, [this] { ++flushes; },
            {Tap{{platform::kWmiActivityProvider, 4, 0, {11}}, [this](const etw::EventRecord& e) { tapped.push_back(e.Header().ID); }}}};

  // The report is fully handled when this returns, so a test can query the record straight away.
  void feed(const Event& e) { w.event(e.rec()); }
  // The range runs from the fixed T to an hour ahead, which covers reports stamped with the
  // present.
  std::vector<netrec::Send> sendsOf(std::uint32_t pid) { return rec.Query({{{pid, {}}}, T, veq::Now().Add(1h)}).Sends; }
};

TEST_F(WatcherTest, ReportsReachTheRecord) {
  Time now = veq::Now();
  // FILETIME counts in steps of 100 ns. The round trip drops anything finer, so this equals the
  // time the decoder will return.
  Time created = FromFiletime(ToFiletime(now.Add(-5s)));
  feed(Event(platform::kKernelProcessProvider, 1, startNew(P, ToFiletime(created), 1, 1, "\\Device\\Nowhere\\p.exe"), now));
  feed(Event(platform::kKernelNetworkProvider, 12, netPayload(P, 0, v4(192, 0, 2, 7), 443), now));
  feed(Event(platform::kKernelNetworkProvider, 10, netPayload(P, 1200, v4(192, 0, 2, 7), 443), now));
  feed(Event(platform::kKernelNetworkProvider, 26, netPayload(P, 30, v6mapped(192, 0, 2, 8), 443), now));
  // The asking process is taken from the header's pid, not from the payload. The answer arrives
  // after the send to its address, and that send must still get the name.
  feed(Event(platform::kDnsClientProvider, 3008, dns("Host.Example.", 0, "192.0.2.8;"), now, P));
  feed(Event(platform::kWmiActivityProvider, 11, "wmi"));
  // An id the taps ask for, but from one of the watcher's own providers: event() returns before it
  // reaches the taps.
  feed(Event(platform::kDnsClientProvider, 11, "not a tap's"));
  auto s = sendsOf(P);
  ASSERT_EQ(s.size(), 2u);
  auto by = [&](std::string_view remote) {
    return *std::find_if(s.begin(), s.end(), [&](auto& x) { return x.Remote.String() == remote; });
  };
  EXPECT_EQ(by("192.0.2.7:443").Conns, 1);
  EXPECT_EQ(by("192.0.2.7:443").Bytes, 1200);
  EXPECT_EQ(by("192.0.2.8:443").Bytes, 30);
  EXPECT_EQ(by("192.0.2.8:443").Name, "host.example");
  EXPECT_EQ(s[0].Image, "p.exe") << "a device path no drive maps to leaves the file name";
  EXPECT_THAT(tapped, ::testing::ElementsAre(11));

  std::int64_t exited = ToFiletime(now);
  feed(Event(platform::kKernelProcessProvider, 2,
             Bytes().le(P).le(std::uint64_t{77}).le(ToFiletime(created)).le(exited).le(std::uint32_t{0}).b, now));
  // There is no session to catch up with, so no catch-up function is given.
  rec.Began(now.Add(-1h), nullptr);
  EXPECT_FALSE(rec.StartOf(P, now.Add(10s))) << "it had exited";
}

TEST_F(WatcherTest, OwnLoopbackDatagramsAreNeverRecorded) {
  // No catch-up is running, so the marker port is 0 and these are dropped simply as the watcher's
  // own loopback traffic.
  feed(Event(platform::kKernelNetworkProvider, 42, netPayload(Self, 3, v4(127, 0, 0, 1), 4444)));
  feed(Event(platform::kKernelNetworkProvider, 58, netPayload(Self, 3, std::string(15, '\0') + "\x01", 4444)));
  EXPECT_EQ(rec.Status().Procs, 0);
  feed(Event(platform::kKernelNetworkProvider, 42, netPayload(Self, 3, v4(192, 0, 2, 1), 53)));
  EXPECT_EQ(rec.Status().Procs, 1) << "what the service sends off the machine is recorded like any other";
}

TEST_F(WatcherTest, CatchUpEndsWhenItsMarkerArrives) {
  auto done = std::async(std::launch::async, [&] { return w.catchUp(4s); });
  // catchUp clears its seen flag before it sets the port, so a marker fed after this point can't
  // be wiped out.
  ASSERT_TRUE(testing::WaitFor([&] { return w.markPort() != 0; }));
  std::uint16_t mark = static_cast<std::uint16_t>(w.markPort());
  // Another datagram of ours to loopback is not the marker.
  feed(Event(platform::kKernelNetworkProvider, 42, netPayload(Self, 3, v4(127, 0, 0, 1), mark + 1), T));
  // 300 ms spans several of the loop's 50 ms waits, so the wrong port had its chance to end it.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  // T lies long before the catch-up began, so the report's time can't end the wait; only the
  // matching port can.
  feed(Event(platform::kKernelNetworkProvider, 42, netPayload(Self, 3, v4(127, 0, 0, 1), mark), T));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(w.markPort(), 0u);
  // One flush comes in the pass that sees the marker and another after it, before catchUp returns
  // true.
  EXPECT_GE(flushes.load(), 2);
}

TEST_F(WatcherTest, CatchUpEndsOnTheStop) {
  std::stop_source stop;
  // The wait of 60 s is far beyond the 1 s allowed below, so only the stop can end it in time.
  auto done = std::async(std::launch::async, [&] { return w.catchUp(60s, stop.get_token()); });
  ASSERT_TRUE(testing::WaitFor([&] { return w.markPort() != 0; }));
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_FALSE(done.get()) << "a stopped catch-up has not caught up";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

TEST_F(WatcherTest, CatchUpWithoutMarkerWaitsForANewerReport) {
  auto begin = std::chrono::steady_clock::now();
  // With no report fed, the newest time seen stays behind the start, and the call runs out its
  // 1200 ms.
  EXPECT_FALSE(w.catchUp(1200ms)) << "nothing arrived";
  auto done = std::async(std::launch::async, [&] { return w.catchUp(4s); });
  // event() notes the time before it looks at provider or payload, so an empty report will do. The
  // stamp a second ahead keeps it newer than the start even if the other thread begins a little
  // later.
  feed(Event(platform::kWmiActivityProvider, 11, "", veq::Now().Add(1s)));  // stamped after the start
  EXPECT_TRUE(done.get());
  // The first call takes 1200 ms, and the second can't accept a newer report until more than 1 s
  // has passed.
  EXPECT_GT(std::chrono::steady_clock::now() - begin, 2200ms) << "without the marker it waits over a second";
}

}  // namespace
}  // namespace veq::netrec
