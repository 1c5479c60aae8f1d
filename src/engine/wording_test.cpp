/*
 * Runs describe through its title choices and its summary rule with tables of cases, then checks
 * the list helpers on small literal lists. A title case is a function that fills an alert and a
 * verdict: base makes the starting alert, and then lays changes over it, so a row shows what sets
 * it apart. The number in a case's name follows the order in which the titles are tried, so rows
 * that share a title line share a number. A new title line needs a row at its place in that order.
 */
#include <gtest/gtest.h>

#include "engine/internal.h"

namespace veq::engine {
namespace {

// The access "none" leaves the alert without a bait, and together with an empty image also without
// a process. An empty image with any other access still gets a process, one whose Image is empty.
alerts::Alert alertOf(std::string kind, std::string image, std::string access = "read", std::string baitID = "x") {
  alerts::Alert a;
  a.Kind = std::move(kind);
  if (!image.empty() || access != "none") {
    a.Process = alerts::Process{};
    a.Process->PID = 4242;
    a.Process->Image = std::move(image);
  }
  if (access != "none") a.Baits.push_back({.ID = std::move(baitID), .Name = "bait", .Access = std::move(access)});
  return a;
}

classify::Verdict tier(std::string t) {
  classify::Verdict v;
  v.Tier = std::move(t);
  return v;
}

TEST(Describe, TitleRows) {
  const std::string dl = R"(C:\Users\alex\Downloads\)";
  struct Case {
    std::string name;
    // Called inside the loop on a fresh alert and verdict, so nothing carries over from one row to
    // the next.
    std::function<void(alerts::Alert&, classify::Verdict&)> set;
    std::string want;
  };
  // The returned function holds copies of the arguments, because it runs long after base has
  // returned. It assigns the whole alert, so anything set on the alert before it is lost.
  auto base = [&](std::string kind, std::string image, std::string access = "read", std::string id = "x") {
    return [=](alerts::Alert& a, classify::Verdict&) { a = alertOf(kind, image, access, id); };
  };
  // Runs first before more; base has to be the first, since it would overwrite the changes. The
  // auto parameters accept lambdas of any type, and both are copied into the result.
  auto then = [](auto first, auto more) {
    return [=](alerts::Alert& a, classify::Verdict& v) {
      first(a, v);
      more(a, v);
    };
  };
  const std::vector<Case> cases = {
      {"1 clipboard self-test is never a clipper",
       then(base("clipper", dl + "clip.exe", "swap"), [](auto& a, auto&) { a.Test = true; }),
       "Test detection: clip.exe was caught swapping a wallet address on the clipboard"},
      {"2 clipper", base("clipper", dl + "clip.exe", "swap"),
       "Clipper caught: clip.exe swapped a wallet address on your clipboard"},
      {"3 miner self-test", then(base("miner", dl + "xmrig.exe", "mine"), [](auto& a, auto&) { a.Test = true; }),
       "Test detection: xmrig.exe was caught trying to mine at VEQ's fake pool"},
      {"4 miner", base("miner", dl + "xmrig.exe", "mine"), "Crypto miner caught: xmrig.exe tried to mine on your PC"},
      {"5 password trap", then(base("password", dl + "osa.exe", "password"), [](auto& a, auto& v) {
         // Replaces the name "bait" from alertOf. passwordTitle is handed only the alert and the
         // verdict, so what was caught has to reach it through one of them.
         a.Baits[0].Name = "Your Mac's password (checked)";
         v.Tier = "critical";
       }),
       "Password stealer caught checking your Mac's password"},
      {"6 hidden injection", base("read", dl + "s.exe", "inject-hide"),
       "Stealer caught: s.exe hid what it wrote into Discord"},
      {"7 injection", base("read", dl + "s.exe", "inject"),
       "Stealer caught: s.exe changed Discord to steal your Discord login"},
      {"8 unknown load", base("read", dl + "s.exe", "inject-load"),
       "s.exe changed Discord to load something VEQ doesn't know"},
      {"9 warn elevate, even for the look-alike folder",
       then(base("elevate", dl + "fm.exe", "elevate", "windows-lookalike"), [](auto&, auto& v) { v.Tier = "warn"; }),
       "fm.exe made itself the program your folders open in"},
      {"10 look-alike folder",
       then(base("elevate", dl + "e.exe", "elevate", "windows-lookalike"), [](auto&, auto& v) { v.Tier = "critical"; }),
       "Admin prompt trick caught: e.exe tried to make a look-alike Windows folder"},
      {"11 elevate", then(base("elevate", dl + "e.exe", "elevate", "ms-settings"), [](auto&, auto& v) {
         // Any other tier would end at the title of row 9, which is tried earlier.
         v.Tier = "critical";
       }),
       "Admin prompt trick caught: e.exe went to run a program as administrator without asking you"},
      {"12 instant self-test", then(base("read", dl + "veq.exe"), [](auto& a, auto&) {
         // This row needs both flags: Test alone gives the title of row 13, and Instant alone has
         // no title of its own but only changes the verb.
         a.Test = true;
         a.Instant = true;
       }),
       "Test detection: veq.exe was frozen the moment it opened a bait"},
      {"13 self-test", then(base("read", dl + "veq.exe"), [](auto& a, auto&) { a.Test = true; }),
       "Test detection: veq.exe read a bait"},
      {"14 decoy owner host", then(base("read", R"(C:\Program Files\Google\Chrome\chrome.exe)"), [](auto&, auto& v) {
         // Host is what separates this row from row 15. It also switches the name from the file
         // name to the browser's name, "Chrome" and not "chrome.exe".
         v.DecoyOwner = true;
         v.Host = true;
       }),
       "Chrome made a fake profile's folder its own: VEQ moved the fake profile"},
      {"15 decoy owner", then(base("read", R"(C:\Program Files\Telegram\Telegram.exe)"), [](auto&, auto& v) {
         v.DecoyOwner = true;
       }),
       "Telegram.exe is installed: retiring its decoy"},
      {"16 kept browser", then(base("read", R"(C:\Program Files\Microsoft\Edge\msedge.exe)"), [](auto&, auto& v) {
         // The tier is left alone on purpose of the order: KeepRunning is looked at before the
         // tier.
         v.KeepRunning = true;
       }),
       "Something inside your Edge read a bait"},
      {"16 kept browser cut off", then(base("read", R"(C:\x\brave.exe)"), [](auto& a, auto& v) {
         v.KeepRunning = true;
         // An action without an error counts as done, which adds ": its internet is cut".
         a.AddAction("block-program", std::nullopt, "");
       }),
       "Something inside your Brave read a bait: its internet is cut"},
      {"16 failed cut adds nothing", then(base("read", R"(C:\x\brave.exe)"), [](auto& a, auto& v) {
         v.KeepRunning = true;
         // The same action with an error was tried but not done, so the title must not claim that
         // the internet is cut.
         a.AddAction("block-program", Error("no"), "");
       }),
       "Something inside your Brave read a bait"},
      {"17 host copy", then(base("read", R"(C:\x\chrome.exe)"), [](auto&, auto& v) {
         v.Host = true;
         v.Tier = "critical";
       }),
       "Possible stealer inside Chrome: a copy of it read your bait"},
      {"17 host copy that exited, instant", then(base("read", R"(C:\x\chrome.exe)"), [](auto& a, auto& v) {
         // The flags work apart from each other: Exited picks "that exited at once", and Instant
         // turns "read" into "opened".
         v.Host = true;
         v.Tier = "critical";
         a.Process->Exited = true;
         a.Instant = true;
       }),
       "Possible stealer inside Chrome: a copy of it that exited at once opened your bait"},
      {"18 critical write", then(base("write", dl + "r.exe", "write"), [](auto&, auto& v) { v.Tier = "critical"; }),
       "Possible ransomware: r.exe changed your bait"},
      {"18 critical instant delete", then(base("delete", dl + "w.exe", "delete"), [](auto& a, auto& v) {
         // Instant turns "deleted" into "went to delete", while the noun still comes from the kind
         // alone.
         v.Tier = "critical";
         a.Instant = true;
       }),
       "Possible wiper or ransomware: w.exe went to delete your bait"},
      {"19 warn", then(base("read", R"(C:\Windows\notepad.exe)"), [](auto&, auto& v) { v.Tier = "warn"; }),
       "notepad.exe read a bait"},
      {"20 info", then(base("read", R"(C:\Windows\notepad.exe)"), [](auto&, auto& v) { v.Tier = "info"; }),
       "notepad.exe read a bait (looks legitimate)"},
      {"no process", then(base("read", "", "none"), [](auto& a, auto& v) {
         // alertOf has already left the process out for an empty image with "none"; the reset
         // makes that plain. The name in the title then comes out as "VEQ".
         a.Process.reset();
         v.Tier = "warn";
       }),
       "VEQ read a bait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Alert a;
    classify::Verdict v;
    c.set(a, v);
    describe(a, v);
    EXPECT_EQ(a.Title, c.want);
  }
}

// Pins the two steps of the summary together. The last row shows that the instant sentence goes in
// unchanged before an empty summary, so its closing space remains.
TEST(Describe, Summary) {
  struct Case {
    std::string name;
    std::vector<std::string> reasons;
    bool instant;
    std::string before, want;
  };
  const Case cases[] = {
      {"first reason", {"one", "two"}, false, "old", "one"},
      {"no reasons keeps the old", {}, false, "old", "old"},
      {"instant sentence in front", {}, true, "old", "Caught the moment it opened the bait (instant freeze). old"},
      {"instant with nothing", {}, true, "", "Caught the moment it opened the bait (instant freeze). "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Image, access and tier only give describe something to make a title from; the title isn't
    // compared here.
    auto a = alertOf("read", R"(C:\x\a.exe)");
    a.Summary = c.before;
    a.Instant = c.instant;
    auto v = tier("warn");
    v.Reasons = c.reasons;
    describe(a, v);
    EXPECT_EQ(a.Summary, c.want);
  }
}

TEST(ActionLists, KeepGoingWithoutAppendUnique) {
  classify::Verdict stop, noStop;
  noStop.NoStop = true;
  // Puts an action that is kept between the ones that NoStop drops and another at the end, so the
  // result also proves that the order is held.
  const std::vector<config::Action> acts = {"freeze", "kill", "put-back", "isolate", "block-program",
                                            "disable-adapters", "left-running"};
  EXPECT_EQ(keepGoing(acts, noStop), (std::vector<config::Action>{"put-back", "left-running"}));
  EXPECT_EQ(keepGoing(acts, stop), acts);
  EXPECT_EQ(without({"freeze", "Kill", "kill"}, {"kill"}), (std::vector<config::Action>{"freeze", "Kill"}));
  // "Wi-Fi" and "wi-fi" are already held as "WI-FI", whose spelling stays. "ethernet" falls out
  // because "Ethernet" was added one step earlier.
  EXPECT_EQ(appendUnique({"WI-FI"}, {"Wi-Fi", "wi-fi", "Ethernet", "ethernet"}),
            (std::vector<std::string>{"WI-FI", "Ethernet"}));
}

}  // namespace
}  // namespace veq::engine
