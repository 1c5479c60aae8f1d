// The resolver behind a real listener on loopback, with scripted stand-in upstreams.
#include "razariraz/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "platform/testing/matchers.h"
#include "razariraz/catalog.h"
#include "razariraz/testing/dns.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using testing::AskUDP;
using testing::Query;
using testing::Upstream;
using Mode = Upstream::Mode;
using ::veq::testing::IsOk;

std::string hex(std::string_view s) { return str::HexEncode(s); }

// Each name becomes a list of its own holding one hash, tagged with its category bits, so a name
// given 1 | 2 sits in two categories at once. The lists are complete before the first reader is
// made, so no reader can be left pointing into a vector that has since moved.
std::shared_ptr<const Set> setOf(std::initializer_list<std::pair<std::string, std::uint8_t>> names) {
  std::vector<std::vector<std::uint64_t>> lists;
  std::vector<ListReader> readers;
  for (const auto& [n, bit] : names) lists.push_back({Hash(n)});
  std::size_t i = 0;
  for (const auto& [n, bit] : names) readers.push_back(hashReader(lists[i++], bit));
  return std::make_shared<const Set>(merge(std::move(readers)));
}

// The id is the first two bytes, high byte first. Both go through uint8_t because char may be
// signed, and a byte such as 0xab would otherwise widen to a negative number. The message must
// hold at least two bytes.
std::uint16_t idOf(std::string_view msg) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(msg[0]) << 8) | static_cast<std::uint8_t>(msg[1]));
}

// A listener on the system's own loopback address with a resolver behind it.
struct Rig {
  std::shared_ptr<Resolver> r = NewResolver(*platform::IpAddr::Parse("127.118.101.113"));
  Server srv;
  // The resolver has its switch, set and servers before Start, so the first query already meets
  // the full configuration. Without upstreams, a name that isn't blocked has nowhere to go.
  explicit Rig(std::vector<platform::AddrPort> upstreams = {}) {
    r->SetOn(true);
    r->StoreSet(setOf({{"ads.example", 2}, {"evil.example", 1 | 2}}));
    r->SetUpstreams(std::move(upstreams), {});
    srv.Addr = r->Self;
    srv.Threads = 2;
    // The handler holds its own share of the resolver instead of the Rig's this, so it doesn't
    // depend on the order in which the members go.
    srv.Handle = [r = r](Call& c, std::string& out) { return r->Handle(c, out); };
    auto ok = srv.Start();
    EXPECT_THAT(ok, IsOk());
  }
  platform::AddrPort at() const { return srv.AddrPort(); }
};

// The set lists ads.example while the queries ask for tr.ads.example, so this also covers matching
// by a parent domain. The rig has no upstream, hence an answer can come from the resolver alone,
// and it is compared byte for byte.
TEST(Resolver, AnswersBlockedNamesItself) {
  Rig rig;
  const std::string qsecA = "0274720361647307657861" "6d706c6500" "0001" "0001";  // tr.ads.example A IN
  struct Case {
    std::string name;
    std::uint16_t type;
    std::string want;
  } cases[] = {
      {"A", kTypeA, "abcd81800001000100000000" + qsecA + "c00c00010001" "0000003c" "0004" "00000000"},
      {"AAAA", kTypeAAAA,
       "abcd81800001000100000000" "0274720361647307657861" "6d706c6500" "001c" "0001" "c00c001c0001" "0000003c" "0010" +
           std::string(32, '0')},
      {"HTTPS", kTypeHTTPS,
       "abcd81800001000000010000" "0274720361647307657861" "6d706c6500" "0041" "0001"
       "c00c00060001" "0000003c" "001e" "0376657100" "0376657100" "00000001" "00000e10" "00000258" "00015180" "0000003c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AskUDP(rig.at(), Query("tr.ads.example", c.type, 0xabcd));
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(hex(*a), c.want);
  }
  // The three queries count singly under their category but share one entry in Recent, which is
  // kept by the listed name and not by the name asked.
  auto v = rig.r->stats.Snapshot();
  EXPECT_EQ(v.Blocked.at("ads"), 3);
  ASSERT_EQ(v.Recent.size(), 1u);
  EXPECT_EQ(v.Recent[0].Listed, "ads.example");
  EXPECT_EQ(v.Recent[0].Count, 3);
}

// The self-check must be answered in both states, since it tests whether lookups arrive here and
// not whether they are filtered. The canary and the listed name are handled here while filtering
// is on and go upstream while it is off.
TEST(Resolver, SelfCheckAlwaysCanaryOnlyWhileOn) {
  Upstream up({});
  Rig rig({up.At()});
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    rig.r->SetOn(on);
    auto self = AskUDP(rig.at(), Query(SelfCheckName, kTypeA, 1));
    ASSERT_TRUE(self);
    EXPECT_THAT(hex(*self), ::testing::EndsWith("c00c00010001" "00000005" "0004" "7f766571"));  // 127.118.101.113
    auto self6 = AskUDP(rig.at(), Query(SelfCheckName, kTypeAAAA, 2));
    ASSERT_TRUE(self6);
    EXPECT_EQ(hex(self6->substr(2, 10)), "81800001000000010000");  // no data, the SOA
    auto canary = AskUDP(rig.at(), Query(DoHCanaryName, kTypeA, 3));
    ASSERT_TRUE(canary);
    // The response code is the low four bits of the fourth byte, hence the mask.
    EXPECT_EQ(static_cast<std::uint8_t>((*canary)[3]) & 0x0f, on ? kNXDomain : kNoError);
    auto listed = AskUDP(rig.at(), Query("ads.example", kTypeA, 4));
    ASSERT_TRUE(listed);
    EXPECT_EQ(hex(listed->substr(listed->size() - 4)), on ? "00000000" : "c0000201");  // blocked, or forwarded
  }
  EXPECT_EQ(up.Seen().size(), 2u);  // the canary and the listed name while off; no self-check
}

TEST(Resolver, ForwardsOtherClassesAndUnlistedNames) {
  Upstream up({});
  Rig rig({up.At()});
  // The name is on the list, but the query's class isn't IN, so it is forwarded instead of
  // blocked.
  auto ch = AskUDP(rig.at(), Query("ads.example", kTypeA, 9, kClassCH));
  ASSERT_TRUE(ch);
  EXPECT_EQ(hex(ch->substr(ch->size() - 4)), "c0000201");
  auto plain = AskUDP(rig.at(), Query("news.example", kTypeA, 0x7777));
  ASSERT_TRUE(plain);
  EXPECT_EQ(idOf(*plain), 0x7777);  // the client's own id
  ASSERT_EQ(up.Seen().size(), 2u);
  EXPECT_EQ(rig.r->stats.Snapshot().Answered, 2);
}

// A list that names a never-block service, or a host above one, blocks nothing of it on the wire.
TEST(Resolver, QueriesForProtectedNamesAreForwardedWhateverTheLists) {
  Upstream up({});
  Rig rig({up.At()});
  rig.r->StoreSet(setOf({{"ads.example", 2}, {"windowsupdate.com", 1}, {"microsoft.com", 1}}));
  // The first name is listed itself; the second is caught only through its listed parent
  // microsoft.com. Both have to pass because the guard outranks the lists.
  for (std::string_view name : {"windowsupdate.com", "dl.delivery.mp.microsoft.com"}) {
    SCOPED_TRACE(name);
    auto a = AskUDP(rig.at(), Query(name, kTypeA, 0x5151));
    ASSERT_TRUE(a);
    EXPECT_EQ(hex(a->substr(a->size() - 4)), "c0000201");  // the upstream's answer
  }
  EXPECT_EQ(up.Seen().size(), 2u);
  auto v = rig.r->stats.Snapshot();
  EXPECT_EQ(v.BlockedTotal, 0);
  EXPECT_TRUE(v.Recent.empty());
}

// The clients all use the id 0x4242, so an upstream that sees this number got a client's id passed
// through. The last query goes over TCP to hold that path to the same rule.
TEST(Resolver, UpstreamsSeeFreshIdsClientsTheirOwn) {
  Upstream up({});
  Rig rig({up.At()});
  std::set<std::uint16_t> fresh;
  for (std::uint16_t i = 0; i < 24; ++i) {
    auto a = AskUDP(rig.at(), Query("n" + std::to_string(i) + ".example", kTypeA, 0x4242));
    ASSERT_TRUE(a);
    EXPECT_EQ(idOf(*a), 0x4242);
  }
  auto tcp = testing::TcpClient::Dial(rig.at());
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(tcp->Send(Query("tcp.example", kTypeA, 0x4242)));
  auto ta = tcp->Read();
  ASSERT_TRUE(ta);
  EXPECT_EQ(idOf(*ta), 0x4242);
  for (const auto& q : up.Seen()) fresh.insert(idOf(q));
  EXPECT_FALSE(fresh.contains(0x4242));
  EXPECT_GE(fresh.size(), 24u);  // 25 asked; one repeat is chance, more is not
}

// With the default stagger of 400 ms the second server is asked at about 400 ms and answers 450 ms
// later, at about 850 ms. That is well inside the 4000 ms limit, and the first server has been
// silent the whole time, which earns it the mark.
TEST(Resolver, HedgesToTheNextServerAndMarksTheSilentOneSlow) {
  Upstream silent({.mode = Mode::kSilent});
  Upstream slow({.delay = 450ms});
  Rig rig({silent.At(), slow.At()});
  auto a = AskUDP(rig.at(), Query("first.example"));
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(hex(a->substr(a->size() - 4)), "c0000201");
  auto marks = rig.r->SlowMarks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks.begin()->first, silent.At().String());
  // The silent server now goes last: the next query reaches the other one first (and, with no
  // stagger, only it).
  rig.r->NextAfter = 1h;
  ASSERT_TRUE(AskUDP(rig.at(), Query("second.example")));
  EXPECT_EQ(slow.Seen().size(), 2u);
  EXPECT_EQ(silent.Seen().size(), 1u);
  // New servers forget the marks.
  rig.r->SetUpstreams({slow.At()}, {});
  EXPECT_TRUE(rig.r->SlowMarks().empty());
}

// Over UDP a REFUSED or SERVFAIL isn't handed to the client while another server is left; it
// brings that server in at once.
TEST(Resolver, MovesOnAtOnceAfterARefusal) {
  for (Mode m : {Mode::kRefused, Mode::kServFail}) {
    Upstream refusing({.mode = m});
    Upstream good({});
    Rig rig({refusing.At(), good.At()});
    rig.r->NextAfter = 1h;  // only the refusal can bring the second server in
    auto a = AskUDP(rig.at(), Query("x.example"));
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(hex(a->substr(a->size() - 4)), "c0000201");
    EXPECT_TRUE(rig.r->SlowMarks().empty());  // a refusal is no silence
  }
}

// A reply with the wrong id or question counts as no reply. At a stagger of 20 ms the servers are
// asked at about 0, 20 and 40 ms; the refusal rules out only the last, so the query waits for the
// other two until GiveUpAfter ends it at 400 ms.
TEST(Resolver, IgnoresStrayAnswersAndGivesServfailWhenAllFail) {
  Upstream wrongID({.mode = Mode::kWrongID});
  Upstream wrongQ({.mode = Mode::kWrongQuestion});
  Upstream refused({.mode = Mode::kRefused});
  Rig rig({wrongID.At(), wrongQ.At(), refused.At()});
  rig.r->NextAfter = 20ms;
  rig.r->GiveUpAfter = 400ms;
  std::string q = Query("lost.example", kTypeA, 0x0bad);
  auto a = AskUDP(rig.at(), q);
  ASSERT_TRUE(a);
  // SERVFAIL with the question and no records
  EXPECT_EQ(hex(*a), "0bad" "8182" "0001" "0000" "0000" "0000" "046c6f7374" "076578616d706c6500" "0001" "0001");
  EXPECT_EQ(wrongID.Seen().size(), 1u);
  EXPECT_EQ(wrongQ.Seen().size(), 1u);
  auto v = rig.r->stats.Snapshot();
  EXPECT_EQ(v.Failed, 1);
  EXPECT_EQ(v.Answered, 0);

  // An empty server list ends in SERVFAIL too, so the client gets an answer instead of silence.
  Rig none;  // no server known
  auto b = AskUDP(none.at(), q);
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<std::uint8_t>((*b)[3]) & 0x0f, kServFail);
}

// Unlike over UDP, a SERVFAIL that comes over TCP goes to the client as it is. A reply to another
// question is still dropped, and the next server is asked.
TEST(Resolver, TcpPassesEveryRcodeOnAndRefusesStrangers) {
  Upstream servfail({.mode = Mode::kServFail});
  Rig rig({servfail.At()});
  auto c = testing::TcpClient::Dial(rig.at());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Query("t.example", kTypeA, 0x5151)));
  auto a = c->Read();
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(idOf(*a), 0x5151);
  EXPECT_EQ(static_cast<std::uint8_t>((*a)[2]) & 0x04, 0x04);  // the upstream's own answer (AA), not ours
  EXPECT_EQ(static_cast<std::uint8_t>((*a)[3]) & 0x0f, kServFail);

  Upstream wrongQ({.mode = Mode::kWrongQuestion});
  Upstream good({});
  Rig two({wrongQ.At(), good.At()});
  auto d = testing::TcpClient::Dial(two.at());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Send(Query("u.example", kTypeA, 0x5252)));
  auto b = d->Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(hex(b->substr(b->size() - 4)), "c0000201");
  EXPECT_EQ(wrongQ.Seen().size(), 1u);
}

// Each step adds a setting that outranks the ones tested so far or takes one away, so the order of
// the calls matters: every expectation builds on the state left by the lines above it.
TEST(Resolver, DecidesInOrderOffPausedAllowedProtectedListed) {
  Upstream up({});
  Time now = Time::FromUnix(1765756800);
  Resolver::Options o;
  o.self = *platform::IpAddr::Parse("127.118.101.113");
  // The clock reads the local variable by reference, so moving now forward moves the resolver's
  // time without waiting.
  o.clock.now = [&now] { return now; };
  // A guard of its own keeps the later Protect call out of the process's guard, which other tests
  // use.
  NeverBlock guard;
  o.guard = &guard;
  auto r = std::make_shared<Resolver>(o);
  r->StoreSet(setOf({{"ads.example", 2}, {"windowsupdate.com", 1}, {"shop.example", 8}}));
  EXPECT_EQ(r->Decide("ads.example").reason, "off");
  r->SetOn(true);
  auto d = r->Decide("x.ads.example");
  EXPECT_TRUE(d.blocked);
  EXPECT_EQ(d.category, "ads");
  EXPECT_EQ(d.listed, "ads.example");
  r->StorePaused(now.Unix() + 60);
  EXPECT_EQ(r->Decide("ads.example").reason, "paused");
  // The end of a pause is exclusive: it was stored as now + 60, and at exactly that second the
  // name is blocked again.
  now = now.Add(60s);  // the pause ends by itself
  EXPECT_TRUE(r->Decide("ads.example").blocked);
  r->SetAllow({"shop.example"});
  EXPECT_EQ(r->Decide("cdn.shop.example").reason, "allowed");
  // Matching goes by whole labels: fakeshop.example ends in the letters of shop.example but isn't
  // below it, so neither the list nor the allowed site applies and the reason stays empty.
  EXPECT_TRUE(r->Decide("fakeshop.example").blocked == false);
  EXPECT_EQ(r->Decide("fakeshop.example").reason, "");
  auto p = r->Decide("dl.windowsupdate.com");
  EXPECT_FALSE(p.blocked);
  EXPECT_EQ(p.reason, "protected");
  EXPECT_EQ(p.listed, "windowsupdate.com");
  // Hosts protected after the resolver was built count from the next decision on.
  guard.Protect({"ads.example"});
  EXPECT_EQ(r->Decide("ads.example").reason, "protected");
}

// Of seven default servers two stay, in their given order. The listener's own address goes
// whatever its port, also in its IPv6-mapped form, as a query sent there could come straight back.
// A domain left without a server, here corp.example, is dropped whole.
TEST(Resolver, KeepsOnlyUsableUpstreams) {
  auto r = NewResolver(*platform::IpAddr::Parse("127.118.101.113"));
  auto ap = [](std::string_view s) { return *platform::AddrPort::Parse(s); };
  r->SetUpstreams({ap("192.0.2.53:53"), ap("127.118.101.113:5353"), ap("[::ffff:127.118.101.113]:53"),
                   ap("0.0.0.0:53"), ap("[::]:53"), ap("192.0.2.53:53"), ap("[2001:db8::53]:53")},
                  {{"corp.example", {ap("0.0.0.0:53")}}, {"lab.example", {ap("192.0.2.54:53"), ap("192.0.2.54:53")}}});
  auto u = r->LoadUpstreams();
  EXPECT_THAT(u.Default, ::testing::ElementsAre(ap("192.0.2.53:53"), ap("[2001:db8::53]:53")));
  ASSERT_EQ(u.ByDomain.size(), 1u);
  EXPECT_EQ(u.ByDomain[0].Suffix, "lab.example");
  EXPECT_THAT(u.ByDomain[0].Servers, ::testing::ElementsAre(ap("192.0.2.54:53")));
}

TEST(Resolver, MalformedQueriesGetFormerr) {
  Rig rig;
  std::string compressed = Query("example.com", kTypeA, 0x0101);
  // The encoded name takes 13 bytes (1+7+1+3+1) from offset 12, right after the header. The two
  // bytes put in its place are a compression pointer to offset 12, so the name points at itself.
  compressed.replace(12, 13, "\xc0\x0c", 2);
  auto a = AskUDP(rig.at(), compressed);
  ASSERT_TRUE(a);
  // Only the twelve-byte header comes back, with the client's id and no question, since the
  // question couldn't be read.
  EXPECT_EQ(hex(*a), "010181010000000000000000");
}

}  // namespace
}  // namespace veq::razariraz
