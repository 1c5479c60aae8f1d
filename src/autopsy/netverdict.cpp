// Did anything leave the PC: the network record's sends split at the moment sending counts
// against the program, and the reasons it can't say when it can't.
#include <algorithm>

#include <fmt/format.h>

#include "autopsy/findings.h"
#include "autopsy/words.h"

namespace veq::autopsy::detail {

namespace {

// Decides whether a program sent anything from the moment that counts, and puts the answer into
// words. netCheck picks the moment, has splitSends divide the recorded sends around it, and
// answers "sent" if any falls after it. Otherwise it gathers reasons for doubt, and answers
// "nothing" only when there are none. The netVerdict it returns carries all of this to netWords,
// which writes the summary, or to netNeutral, which reports the sends without judging them.
// sendLine words each single send for both.
constexpr std::size_t kLapsesShown = 3;
constexpr std::size_t kSendsShown = 4;

alerts::NetSend netSend(const netrec::Send& s, bool after) {
  alerts::NetSend n;
  n.PID = s.PID;
  n.Image = s.Image;
  n.Via = s.Via;
  // An invalid remote leaves this empty, and sendLine then falls back on hostOf.
  n.To = s.Remote.Valid() ? s.Remote.String() : "";
  n.Name = s.Name;
  n.LAN = s.LAN;
  n.UDP = s.UDP;
  n.First = s.First;
  n.Last = s.Last;
  n.Bytes = s.Bytes;
  n.Conns = static_cast<int>(s.Conns);
  n.After = after;
  // When after is set, s holds only what counts as after, so all its bytes go in.
  if (after) n.BytesAfter = s.Bytes;
  return n;
}

std::string listed(const std::vector<alerts::NetSend>& sends, bool afterForm) {
  std::string out;
  for (std::size_t i = 0; i < sends.size() && i < kSendsShown; ++i) out += (i ? "; " : "") + sendLine(afterForm, sends[i]);
  // Six sends give four written out and "; and 2 more".
  if (sends.size() > kSendsShown) out += fmt::format("; and {} more", sends.size() - kSendsShown);
  return out;
}

// The sends, split at the verdict's start into before and after; whether a genuine app that shared
// the run was among the senders (its sends then count for neither).
bool splitSends(netVerdict& v, const findings& f) {
  bool shared = false;
  // Everything goes into v.all for display. A sender in runningPIDs is kept out of v.after, so it
  // can't by itself lead to "sent"; it raises the shared flag, which netCheck turns into a reason
  // for doubt.
  auto afterPart = [&](alerts::NetSend n) {
    v.all.push_back(n);
    if (f.runningPIDs.contains(n.PID)) shared = true;
    else v.after.push_back(std::move(n));
  };
  for (const auto& s : f.network.Sends) {
    // With no known moment, each send counts whole as after it. A send can then still prove
    // "sent", while silence proves nothing.
    if (v.since.IsZero()) {
      afterPart(netSend(s, true));
      continue;
    }
    auto split = s.Split(v.since);
    if (split.HasBefore) {
      auto b = netSend(split.Before, false);
      v.all.push_back(b);
      v.before.push_back(std::move(b));
    }
    if (split.HasAfter) {
      auto a = netSend(split.After, true);
      // The connection was open before the moment and went on past it. Since keeps the real start
      // and First moves up: for a burst from second 0 to 10 with the moment at 5, Since is 0 and
      // First is 5. A set Since is what makes sendLine say "went on sending".
      if (a.First.Before(v.since)) {
        a.Since = a.First;
        a.First = v.since;
      }
      afterPart(std::move(a));
    }
  }
  return shared;
}

// Where the network record can't vouch for the span since the verdict's start.
void recordGaps(netVerdict& v, const netrec::Result& n) {
  if (n.Began.IsZero()) {
    // No start to show: the record can't vouch for any span.
    v.why.push_back("VEQ's network record can't say since when it was running.");
  } else if (n.Began.After(v.since)) {
    v.why.push_back("VEQ's network record was only running from " + clock(n.Began) + " on, after " +
                    (v.sinceRead ? "it opened your data" : "it started") + ".");
  }
  std::size_t shown = 0, more = 0;
  for (const auto& l : n.Lapses) {
    // A lapse that ended before the moment can't hide a send that counts. One that began earlier
    // but reached the moment still can.
    if (l.To.Before(v.since)) continue;
    if (shown < kLapsesShown) {
      v.why.push_back(fmt::format("Sends may have been missed around {}: {}.", clock(l.To), l.Why));
      ++shown;
    } else {
      ++more;
    }
  }
  if (more > 0) v.why.push_back(fmt::format("\xE2\x80\xA6 and {} more moments like that.", more));
  // Forgetting what came before the moment does no harm, so only a later cut is a reason.
  if (!n.Forgot.IsZero() && n.Forgot.After(v.since))
    v.why.push_back("VEQ's network record of what happened before " + clock(n.Forgot) +
                    " is gone (it keeps a few hours), and it was already running then.");
  if (n.Behind)
    v.why.push_back("VEQ couldn't make sure its network record had caught up with the last moments before the freeze.");
}

}  // namespace

netVerdict netCheck(const std::vector<alerts::StoreRead>& reads, bool clean, const findings& f) {
  netVerdict v;
  bool recorded = !reads.empty();
  Time earliest;
  for (const auto& r : reads) {
    // One read known in some other way is enough to clear this, and it starts false when there are
    // no reads.
    recorded &= r.How.starts_with("the flight recorder");
    if (!r.At.IsZero() && (earliest.IsZero() || r.At.Before(earliest))) earliest = r.At;
  }
  // The first read can serve as the moment only if the recorder saw every read, clean is set and
  // at least one time is known. Otherwise an earlier, unseen read could put sends that carried
  // data on the "before" side, so the program's start is used instead.
  if (recorded && clean && !earliest.IsZero()) {
    v.since = earliest;
    v.sinceRead = true;
  } else {
    v.since = f.started;
  }
  const bool shared = splitSends(v, f);
  // One send that counts settles the answer, whatever else is in doubt, so the reasons are left
  // empty.
  if (!v.after.empty()) {
    v.sent = "sent";
    return v;
  }
  if (!f.networkOK) {
    v.why.push_back("VEQ's network record, which notes what programs send, wasn't running: " +
                    (f.networkWhy.empty() ? std::string("it's switched off") : f.networkWhy) + ".");
  } else if (v.since.IsZero()) {
    v.why.push_back("VEQ doesn't know when it started (" +
                    (f.startedWhy.empty() ? std::string("it had exited") : f.startedWhy) +
                    "), so it can't tell how far back to look.");
  }
  if (!f.frozen) v.why.push_back("It wasn't frozen, so it could still send things after VEQ looked.");
  if (shared)
    v.why.push_back(
        "Part of it ran inside a program that had been running normally (your browser), which was sending as usual: "
        "VEQ can't tell what it sent from what that program sent.");
  if (!f.hijackedName.empty())
    v.why.push_back("Its code ran inside " + f.hijackedName +
                    ", which was sending as usual until VEQ cut its internet: VEQ can't tell what that code sent "
                    "through it.");
  // Skipped when the record wasn't running or the moment is unknown, because each of those has
  // already added a reason above. An empty list here therefore means the record covers the whole
  // span.
  if (f.networkOK && !v.since.IsZero()) recordGaps(v, f.network);
  v.sent = v.why.empty() ? "nothing" : "cannot-tell";
  return v;
}

void netWords(alerts::Autopsy& a, const netVerdict& v, const findings& f) {
  a.Sent = v.sent;
  a.SentWhy = v.why;
  a.Sends = v.all;
  // v.all holds the parts in the order of the recorded sends, so they are put in time order here.
  // Parts that start together keep their order.
  std::stable_sort(a.Sends.begin(), a.Sends.end(),
                   [](const alerts::NetSend& x, const alerts::NetSend& y) { return x.First.Before(y.First); });
  // Sends before the program's start say nothing about the person's data, so this line needs a
  // moment that came from a read.
  if (!v.before.empty() && v.sinceRead) {
    std::string l;
    for (std::size_t i = 0; i < v.before.size(); ++i) l += (i ? "; " : "") + sendLine(false, v.before[i]);
    a.Summary.push_back("Before it opened anything of yours, " + l + ". That was before it had your data.");
  }
  if (v.sent == "sent") {
    a.Summary.push_back(std::string(v.sinceRead ? "After it opened your data, " : "While it ran, ") +
                        listed(v.after, true) + ".");
    // Looks at all the counted sends, including those that the capped list above leaves unnamed.
    if (std::any_of(v.after.begin(), v.after.end(), [](const alerts::NetSend& s) { return s.LAN; }))
      a.Summary.push_back(
          "An address on your local network still counts: it left this PC, and a router or a proxy there passes "
          "things on to the internet.");
  } else if (v.sent == "nothing") {
    a.Summary.push_back(std::string("From the moment ") + (v.sinceRead ? "it opened your data" : "it started") +
                        " until it was frozen, neither it nor anything it started sent anything over the network: "
                        "VEQ's network record was running the whole time and missed nothing.");
    std::string end = "End it (veq kill " + f.alertID + ") and delete anything it left behind; there's nothing else to do.";
    // netCheck answers "nothing" only for a frozen program, so for its verdicts f.blocked alone
    // chooses between these two openings.
    if (f.frozen && f.blocked) end = "It's frozen and cut off from the network now, so nothing more can leave. " + end;
    else if (f.frozen) end = "It's frozen now, so it can't send anything more. " + end;
    a.Summary.push_back(end);
    a.Summary.push_back(
        "(VEQ sees what this program and the programs it started send; not data it may have handed to another "
        "program.)");
  } else if (!v.why.empty()) {
    // Only the first reason is quoted, so the order in which netCheck adds them decides what the
    // summary says. The full list is in SentWhy.
    a.Summary.push_back("VEQ can't tell whether anything left this PC: " + lower(v.why[0]));
  }
}

void netNeutral(alerts::Autopsy& a, const netVerdict& v) {
  a.Sent = v.sent;
  a.SentWhy = v.why;
  a.Sends = v.all;
  // The plain form gives each send's total bytes and first time, with no mention of a moment.
  if (!v.all.empty()) a.Summary.push_back("While it ran, " + listed(v.all, false) + ".");
}

std::string sendLine(bool afterForm, const alerts::NetSend& s) {
  std::string who = "it";
  if (!s.Via.empty()) who = "a program it started (" + (s.Image.empty() ? fmt::format("pid {}", s.PID) : s.Image) + ")";
  std::string where;
  if (!s.Name.empty() && !s.To.empty()) where = hostOf(s) + " (" + s.To + ")";
  else where = !s.To.empty() ? s.To : hostOf(s);
  if (s.LAN) where += " on your local network";
  const std::int64_t bytes = afterForm ? s.BytesAfter : s.Bytes;
  if (afterForm && !s.Since.IsZero()) {
    std::string l = fmt::format("{} went on sending to {} past that moment", who, where);
    if (bytes <= 0) return l + " (connected since " + clock(s.Since) + ")";
    return l + fmt::format(" (about {} on that connection in all, since {})", amount(bytes), clock(s.Since));
  }
  // With no bytes counted it says "connected to", so that it doesn't claim that something was
  // sent.
  std::string l = bytes <= 0 ? who + " connected to " + where : fmt::format("{} sent about {} to {}", who, amount(bytes), where);
  return l + " at " + clock(s.First);
}

std::string hosts(const std::vector<alerts::NetSend>& sends) {
  std::vector<std::string> names;
  for (const auto& s : sends) {
    auto h = hostOf(s);
    // Each host is named once, in order of first appearance. Six different hosts give three names
    // "and 3 more".
    if (std::find(names.begin(), names.end(), h) == names.end()) names.push_back(std::move(h));
  }
  if (names.size() <= 3) return joinNames(names);
  return fmt::format("{}, {}, {} and {} more", names[0], names[1], names[2], names.size() - 3);
}

}  // namespace veq::autopsy::detail
