// What the query gathers for a caught tree, and how a Send is cut and named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netrec/internal.h"
#include "netrec/netrec.h"

namespace veq::netrec {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t P = 5'000'000;
const Time T0 = Time::FromUnix(1'700'000'000);
Time at(std::chrono::nanoseconds d) { return T0.Add(d); }
AddrPort ap(std::string_view text) { return *AddrPort::Parse(text); }

class QueryTest : public ::testing::Test {
 protected:
  Time now = at(1h);
  Record rec{[this] { return now; }};

  Result query(std::vector<Member> members, Time from = at(0s), Time to = at(1h)) {
    return rec.Query({std::move(members), from, to});
  }
};

TEST_F(QueryTest, TreeMembersPlaceholdersChildrenAndGrandchildren) {
  // A member with a known start, and sends its pid made before its start was reported.
  rec.Send(at(10s), P, ap("192.0.2.1:443"), 10, false, false);
  // A child whose parent the record never saw, though the parent is a member.
  rec.Started(P + 1, P, at(20s), "child.exe");
  rec.Send(at(21s), P + 1, ap("192.0.2.2:443"), 20, false, false);
  // A grandchild reported before its parent (a later pass takes it), and its parent.
  rec.Started(P + 3, P + 2, at(40s), "grandchild.exe");
  rec.Send(at(41s), P + 3, ap("192.0.2.3:443"), 30, false, false);
  rec.Started(P + 2, P + 1, at(30s), "middle.exe");
  // A stranger.
  rec.Started(P + 9, 1, at(5s), "other.exe");
  rec.Send(at(6s), P + 9, ap("192.0.2.9:443"), 90, false, false);

  auto r = query({{P, at(5s)}});
  ASSERT_EQ(r.Sends.size(), 3u);
  EXPECT_EQ(r.Sends[0].PID, P);
  EXPECT_EQ(r.Sends[0].Via, "");
  EXPECT_EQ(r.Sends[1].PID, P + 1);
  EXPECT_EQ(r.Sends[1].Via, fmt::format("started by pid {}", P));
  EXPECT_EQ(r.Sends[2].PID, P + 3);
  EXPECT_EQ(r.Sends[2].Via, fmt::format("started by pid {}", P + 2));

  // A member the record knows nothing of still brings in the children that name it.
  rec.Started(P + 5, P + 4, at(50s), "spawned.exe");
  rec.Send(at(51s), P + 5, ap("192.0.2.5:443"), 50, false, false);
  r = query({{P + 4, at(45s)}});
  ASSERT_EQ(r.Sends.size(), 1u);
  EXPECT_EQ(r.Sends[0].Via, fmt::format("started by pid {}", P + 4));
  EXPECT_TRUE(query({{P + 4, at(55s)}}).Sends.empty()) << "a member that started after it is not its parent";

  // The placeholder's sends count only when its last activity isn't before the member's start.
  r = query({{P, at(11s)}});
  for (const auto& s : r.Sends) EXPECT_NE(s.Remote, ap("192.0.2.1:443"));
  // A member whose start is unknown takes a life of its pid that ran in the window.
  r = query({{P + 9, Time{}}});
  ASSERT_EQ(r.Sends.size(), 1u);
  EXPECT_EQ(r.Sends[0].Bytes, 90);
}

TEST_F(QueryTest, WindowsClipSendsAndTheirCounts) {
  rec.Started(P, 1, at(600s), "late.exe");  // started 10 minutes into the window
  rec.Send(at(599s), P, ap("192.0.2.1:443"), 1, false, false);    // 1 s before: counted
  rec.Send(at(700s), P, ap("192.0.2.1:443"), 10, false, false);
  rec.Send(at(710s), P, ap("192.0.2.1:443"), 0, true, false);
  rec.Send(at(2h), P, ap("192.0.2.1:443"), 100, false, false);    // after the window
  auto r = query({{P, at(600s)}});
  ASSERT_EQ(r.Sends.size(), 1u);
  const auto& s = r.Sends[0];
  EXPECT_EQ(s.Bytes, 11);
  EXPECT_TRUE(s.First.Equal(at(599s)));
  EXPECT_TRUE(s.Last.Equal(at(710s)));
  EXPECT_EQ(s.Sends, 0) << "the window holds only part of the destination's traffic";
  EXPECT_EQ(s.Conns, 0);
  r = query({{P, at(600s)}}, at(0s), at(3h));
  EXPECT_EQ(r.Sends[0].Sends, 3);
  EXPECT_EQ(r.Sends[0].Conns, 1);
}

TEST_F(QueryTest, SplitPutsARunningBurstAfter) {
  rec.Started(P, 1, at(0s), "p.exe");
  for (int i = 0; i <= 5; ++i) rec.Send(at(std::chrono::seconds(i)), P, ap("192.0.2.1:443"), 1, false, false);
  rec.Send(at(10s), P, ap("192.0.2.1:443"), 7, true, false);
  auto s = query({{P, at(0s)}}).Sends.at(0);
  // One burst 0..5 s and the connect's at 10 s.
  auto cut = s.Split(at(3s));
  EXPECT_FALSE(cut.HasBefore);
  ASSERT_TRUE(cut.HasAfter);
  EXPECT_EQ(cut.After.Bytes, 6 + 7);
  EXPECT_EQ(cut.After.Sends, s.Sends) << "the part holds every burst";
  EXPECT_EQ(cut.Before.PID, 0u) << "an empty part is an empty Send";
  cut = s.Split(at(6s));
  ASSERT_TRUE(cut.HasBefore && cut.HasAfter);
  EXPECT_EQ(cut.Before.Bytes, 6);
  EXPECT_EQ(cut.Before.Sends, 0);
  EXPECT_TRUE(cut.After.First.Equal(at(10s)));
  cut = s.Split(at(11s));
  EXPECT_TRUE(cut.HasBefore);
  EXPECT_FALSE(cut.HasAfter);
  EXPECT_EQ(cut.Before.Bytes, s.Bytes);
  EXPECT_EQ(cut.Before.Sends, s.Sends);
  EXPECT_EQ(cut.Before.Conns, s.Conns);

  EXPECT_TRUE(s.FirstSince(at(3s)).Equal(at(3s)));
  EXPECT_TRUE(s.FirstSince(at(6s)).Equal(at(10s)));
  EXPECT_TRUE(s.FirstSince(at(11s)).IsZero());
  EXPECT_EQ(s.Since(at(6s)).Bytes, 7);
  EXPECT_FALSE(s.Since(at(11s)).Any);
}

TEST_F(QueryTest, NamesOfBurstsAndWhere) {
  rec.Started(P, 1, at(0s), "p.exe");
  auto a = *IpAddr::Parse("192.0.2.1");
  // Lookups 50 ms and 150 ms after the first burst began: that burst takes the first.
  rec.Send(at(10s), P, ap("192.0.2.1:443"), 1, false, false);
  rec.Resolved(at(10050ms), P, "a", {a});
  rec.Resolved(at(10150ms), P, "b", {a});
  rec.Send(at(20s), P, ap("192.0.2.1:443"), 1, false, false);
  auto s = query({{P, at(0s)}}).Sends.at(0);
  EXPECT_EQ(detail::SendParts::names(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Name, "b");
  EXPECT_EQ(s.Where(), "b (192.0.2.1:443)");
  EXPECT_EQ(s.Host(), "b");

  // A burst before every lookup is named after the first; bursts a, a, -, b, c show a / b / …
  rec.Send(at(30s), P + 1, ap("[2001:db8::1]:443"), 1, false, true);
  rec.Started(P + 1, 1, at(29s), "q.exe");
  rec.Resolved(at(31s), P + 1, "x", {*IpAddr::Parse("2001:db8::1")});
  auto q = query({{P + 1, at(29s)}}).Sends.at(0);
  EXPECT_EQ(detail::SendParts::names(q), (std::vector<std::string>{"x"}));
  EXPECT_EQ(q.Where(), "x ([2001:db8::1]:443)");

  Send built;
  detail::SendParts::bursts(built) = {{at(1s), at(1s), 1}, {at(3s), at(3s), 1}, {at(5s), at(5s), 1},
                                      {at(7s), at(7s), 1}, {at(9s), at(9s), 1}};
  detail::SendParts::names(built) = {"a", "a", "", "b", "c"};
  detail::SendParts::global(built) = "global";
  EXPECT_EQ(built.NameSince(Time{}), "a / b / …");
  EXPECT_EQ(built.NameSince(at(8s)), "c");
  detail::SendParts::names(built) = {"", "", "", "", ""};
  EXPECT_EQ(built.NameSince(Time{}), "global");
  EXPECT_EQ(built.Host(), "other addresses");
}

TEST_F(QueryTest, TrustworthinessOfTheAnswer) {
  auto r = query({});
  EXPECT_FALSE(r.Running);
  EXPECT_FALSE(r.Behind) << "nothing to catch up with";
  EXPECT_EQ(r.Why, "it hasn't started");

  int waits = 0;
  rec.Began(at(100s), [&](std::chrono::nanoseconds wait) {
    ++waits;
    EXPECT_EQ(wait, 4s);
    return false;  // took too long
  });
  rec.Lost(at(50s), at(60s), "dropped");
  rec.Lost(at(2h), at(3h), "later");
  rec.Started(P, 1, at(0s), "gone.exe");
  rec.Exited(P, at(0s), at(30s));
  r = query({}, at(10s), at(1h));
  EXPECT_TRUE(r.Running);
  EXPECT_TRUE(r.Behind);
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(r.Began.Equal(at(100s)));
  ASSERT_EQ(r.Lapses.size(), 1u);
  EXPECT_EQ(r.Lapses[0].Why, "dropped");
  EXPECT_TRUE(r.Forgot.IsZero());
}

}  // namespace
}  // namespace veq::netrec
