// The send verdict: where sending starts to count, how sends split there, and each reason the
// record can't vouch for a span.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "autopsy/findings.h"
#include "autopsy/words.h"
#include "netrec/internal.h"

namespace veq::autopsy::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Checks the verdict and its wording against made-up findings laid out in seconds around one fixed
// time. Each test takes the findings from sound(), which raise no doubt, and changes what it wants
// to examine, so a reason that appears comes from that change. send() builds recorded sends, and
// recordedReadAt() supplies a read that moves the moment from the program's start to the read.
// Many sentences are compared word for word, so rewording them in the code means changing them
// here too.
const Time k10 = Time::FromUnix(1741082400);  // 10:00:00 UTC
Time at(int seconds) { return k10.Add(std::chrono::seconds(seconds)); }

// Each pair is a burst's start and end in seconds from k10. The byte count is per burst, so two
// bursts with the default make 1000. The address must parse, as the result is used unchecked.
netrec::Send send(std::string to, std::vector<std::pair<int, int>> bursts, std::int64_t bytes = 500,
                  std::uint32_t pid = 7) {
  netrec::Send s;
  s.PID = pid;
  s.Remote = *platform::AddrPort::Parse(to);
  for (auto [from, until] : bursts) {
    netrec::detail::SendParts::bursts(s).push_back({at(from), at(until), bytes});
    // Adds one empty name per burst, which keeps the two lists the same length.
    netrec::detail::SendParts::names(s).push_back("");
    s.Bytes += bytes;
    // First and Last are kept as the earliest start and the latest end, because netSend copies
    // them as they are.
    if (s.First.IsZero() || at(from).Before(s.First)) s.First = at(from);
    if (at(until).After(s.Last)) s.Last = at(until);
  }
  s.Conns = 1;
  return s;
}

// A frozen program, a record running since well before, nothing else in doubt.
findings sound() {
  findings f;
  f.networkOK = true;
  f.network.Running = true;
  // The record begins an hour before k10 and the program a minute before it, so the record covers
  // the span from either possible moment.
  f.network.Began = at(-3600);
  f.started = at(-60);
  f.frozen = true;
  f.alertID = "20250304-100000-ab12";
  return f;
}

std::vector<alerts::StoreRead> recordedReadAt(int s) {
  // netCheck looks for How to start with "the flight recorder"; with other words the moment would
  // fall back to the program's start.
  return {{.Store = "chrome", .Name = "Chrome", .At = at(s), .How = "the flight recorder saw it open the file"}};
}

TEST(NetCheck, ABurstOverTheFirstReadCountsWholeAfterIt) {
  auto f = sound();
  // The burst runs from 0 to 10 and the read is at 5. A burst isn't divided, so all 500 bytes
  // count as after, and nothing is left for the before side.
  f.network.Sends = {send("203.0.113.9:443", {{0, 10}})};
  auto v = netCheck(recordedReadAt(5), true, f);
  EXPECT_EQ(v.sent, "sent");
  EXPECT_TRUE(v.sinceRead);
  ASSERT_EQ(v.after.size(), 1u);
  EXPECT_EQ(v.after[0].First, at(5));
  EXPECT_EQ(v.after[0].Since, at(0));
  EXPECT_EQ(v.after[0].BytesAfter, 500);
  EXPECT_THAT(v.before, IsEmpty());
  EXPECT_EQ(sendLine(true, v.after[0]), "it went on sending to 203.0.113.9:443 past that moment (about 500 bytes on "
                                        "that connection in all, since " + clock(at(0)) + ")");
}

TEST(NetCheck, ABurstEndedBeforeTheReadIsNothingAfterIt) {
  auto f = sound();
  // Ends one second before the read, so the whole burst lands on the before side and no reason for
  // doubt remains.
  f.network.Sends = {send("203.0.113.9:443", {{0, 4}})};
  auto v = netCheck(recordedReadAt(5), true, f);
  EXPECT_EQ(v.sent, "nothing");
  EXPECT_THAT(v.why, IsEmpty());
  ASSERT_EQ(v.before.size(), 1u);
  alerts::Autopsy a;
  netWords(a, v, f);
  // The four are the earlier send, the all-clear, what to do next, and the note on what VEQ can't
  // see.
  ASSERT_EQ(a.Summary.size(), 4u);
  EXPECT_THAT(a.Summary[0], StartsWith("Before it opened anything of yours, it sent about 500 bytes to 203.0.113.9:443"));
  EXPECT_THAT(a.Summary[1], StartsWith("From the moment it opened your data until it was frozen"));
  // sound() doesn't set blocked, so the wording is the one for a program that is frozen but not
  // cut off.
  EXPECT_EQ(a.Summary[2], "It's frozen now, so it can't send anything more. End it (veq kill 20250304-100000-ab12) "
                          "and delete anything it left behind; there's nothing else to do.");

  // Found open afterwards, not seen opening: judged from the start, no "before" line.
  auto open = recordedReadAt(5);
  open[0].How = "it has it open right now";
  v = netCheck(open, true, f);
  EXPECT_FALSE(v.sinceRead);
  EXPECT_EQ(v.since, f.started);
  alerts::Autopsy b;
  netWords(b, v, f);
  // The same burst now counts: the moment is the start at -60, and the burst at 0 to 4 comes after
  // it.
  EXPECT_EQ(v.sent, "sent");
  EXPECT_THAT(b.Summary[0], StartsWith("While it ran, "));
}

// No case has any reads, so the moment is the program's start at -60. The whole list of reasons is
// compared, which also shows that a change brings in no second reason. With the record off, for
// instance, the gaps in it are not reported as well.
TEST(NetCheck, Reasons) {
  struct {
    const char* name;
    std::function<void(findings&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"record off", [](findings& f) { f.networkOK = false, f.networkWhy = "it's not running"; },
       {"VEQ's network record, which notes what programs send, wasn't running: it's not running."}},
      {"unknown start", [](findings& f) { f.started = Time{}, f.startedWhy = "it had exited by the time VEQ looked"; },
       {"VEQ doesn't know when it started (it had exited by the time VEQ looked), so it can't tell how far back to "
        "look."}},
      {"not frozen", [](findings& f) { f.frozen = false; },
       {"It wasn't frozen, so it could still send things after VEQ looked."}},
      {"hijacked", [](findings& f) { f.hijackedName = "Chrome"; },
       {"Its code ran inside Chrome, which was sending as usual until VEQ cut its internet: VEQ can't tell what that "
        "code sent through it."}},
      {"began late", [](findings& f) { f.network.Began = at(-30); },
       {"VEQ's network record was only running from " + clock(at(-30)) + " on, after it started."}},
      {"began unset", [](findings& f) { f.network.Began = Time{}; },
       {"VEQ's network record can't say since when it was running."}},
      {"forgot", [](findings& f) { f.network.Forgot = at(-10); },
       {"VEQ's network record of what happened before " + clock(at(-10)) +
        " is gone (it keeps a few hours), and it was already running then."}},
      {"behind", [](findings& f) { f.network.Behind = true; },
       {"VEQ couldn't make sure its network record had caught up with the last moments before the freeze."}},
      {"browser's own traffic",
       [](findings& f) {
         // Process 9 counts as already running, so its send is shown but not held against the
         // program. Without this line the answer would be "sent".
         f.runningPIDs = {9};
         f.network.Sends = {send("198.51.100.1:443", {{0, 10}}, 100, 9)};
       },
       {"Part of it ran inside a program that had been running normally (your browser), which was sending as usual: "
        "VEQ can't tell what it sent from what that program sent."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = sound();
    c.change(f);
    auto v = netCheck({}, true, f);
    EXPECT_EQ(v.sent, "cannot-tell");
    EXPECT_EQ(v.why, c.want);
  }
  // Unchanged findings give no reason at all, which shows that each reason above came from its own
  // change.
  EXPECT_EQ(netCheck({}, true, sound()).sent, "nothing");
}

TEST(NetCheck, LapsesReachingTheMomentAreCapped) {
  auto f = sound();
  f.network.Lapses.push_back({at(-200), at(-100), "old"});  // over before the moment
  for (int i = 0; i < 5; ++i) f.network.Lapses.push_back({at(i), at(i + 1), fmt::format("gap {}", i)});
  auto v = netCheck({}, true, f);
  // Five lapses reach the moment: three are spelled out and the fourth line counts the other two.
  ASSERT_EQ(v.why.size(), 4u);
  // The time shown is the lapse's end, here second 1 for a gap that began at 0.
  EXPECT_EQ(v.why[0], "Sends may have been missed around " + clock(at(1)) + ": gap 0.");
  EXPECT_EQ(v.why[3], "\xE2\x80\xA6 and 2 more moments like that.");
}

TEST(NetCheck, UnknownStartCountsEverySendWhole) {
  auto f = sound();
  // With no start and no reads there is no moment to split at.
  f.started = Time{};
  // Six senders go past both limits: the summary lists four and counts 2 more, while hosts() names
  // three and counts 3 more.
  for (int i = 0; i < 6; ++i) f.network.Sends.push_back(send(fmt::format("192.168.1.{}:445", 20 + i), {{i, i + 1}}));
  f.network.Sends[0].LAN = true;
  f.network.Sends[1].LAN = true;
  auto v = netCheck({}, true, f);
  EXPECT_EQ(v.sent, "sent");
  EXPECT_EQ(v.after.size(), 6u);
  alerts::Autopsy a;
  netWords(a, v, f);
  // One line lists the sends and one explains local addresses. The second appears once, though two
  // sends are marked as local.
  ASSERT_EQ(a.Summary.size(), 2u);
  // Nothing was split, so Since is unset and the plain "sent about" wording is used.
  EXPECT_THAT(a.Summary[0], HasSubstr("it sent about 500 bytes to 192.168.1.20:445 on your local network at "));
  EXPECT_THAT(a.Summary[0], HasSubstr("; and 2 more."));
  EXPECT_THAT(a.Summary[1], StartsWith("An address on your local network still counts"));
  EXPECT_EQ(hosts(v.after), "192.168.1.20, 192.168.1.21, 192.168.1.22 and 3 more");
}

}  // namespace
}  // namespace veq::autopsy::detail
