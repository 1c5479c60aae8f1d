// The read verdict: its three answers, the store groups, the reasons for doubt and the steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "autopsy/findings.h"
#include "autopsy/words.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::autopsy::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs decide on hand-built findings and checks the answer, the wording and the steps. base()
// gives findings that raise no doubt, and each test changes only the fields that should tip the
// verdict. Times are offsets in seconds from one fixed moment, so the expected texts don't depend
// on the clock. Several tests turn networkOK off, because with the network record in place and
// nothing sent, decide gives no steps to check.
const Time k10 = Time::FromUnix(1741082400);
Time at(int s) { return k10.Add(std::chrono::seconds(s)); }

// The recorder answered and watched Chrome; the network record ran; the program was frozen.
findings base() {
  findings f;
  f.recorderOK = true;
  f.recorder.Stores = {{.Store = "chrome", .Name = "Chrome", .Kind = "browser", .Files = 3, .Watched = true,
                        .Since = at(-600)}};
  // The times nest: the network record begins at -3600 and Chrome's watch at -600, both before the
  // start at -60, so the whole run is covered. The bait follows at 10.
  f.started = at(-60);
  f.baitAt = at(10);
  f.networkOK = true;
  f.network.Running = true;
  f.network.Began = at(-3600);
  f.frozen = true;
  f.alertID = "20250304-100000-ab12";
  return f;
}

// The kind is fixed to browser, so made-up store ids still get the browser advice. Via stays
// empty, which makes it a direct open by the program.
recorder::Read seen(std::string store, std::string name, std::string path, int t) {
  return {.Store = store, .StoreName = name, .Kind = "browser", .Path = path, .First = at(t), .Last = at(t), .Count = 1,
          .PID = 7};
}

TEST(Decide, ReadsOfOneStoreMakeOneGroup) {
  auto f = base();
  f.networkOK = false;  // the send verdict can't tell
  f.recorder.Reads = {seen("chrome", "Chrome", R"(C:\u\Default\Login Data)", 2)};
  // At 30 this comes after the recorder's read at 2, so it sorts second and joins the same Chrome
  // group.
  f.openReads = {{.Store = "chrome", .Name = "Chrome", .Kind = "browser", .Path = R"(C:\u\Default\Cookies)", .At = at(30),
                  .PID = 7, .How = "it has it open right now"}};
  alerts::Autopsy a;
  decide(a, f);
  EXPECT_EQ(a.Answer, "read");
  EXPECT_EQ(a.Headline, "It opened Chrome. Act on it now.");
  ASSERT_EQ(a.Reads.size(), 2u);
  EXPECT_EQ(a.Reads[0].How, "the flight recorder saw it open it");
  ASSERT_GE(a.Summary.size(), 1u);
  // Both files are listed, but the time is the first read's: the bait at 10 less the open at 2
  // gives 8.0 s.
  EXPECT_EQ(a.Summary[0], "Chrome: Login Data, Cookies at " + clock(at(2)) + ", 8.0 s before it opened the bait (the "
                          "flight recorder saw it open it).");
  // Two reads of one store still give one step.
  EXPECT_THAT(a.Steps, ElementsAre(StartsWith("Chrome: from another device, sign out")));
  EXPECT_EQ(a.Sent, "cannot-tell");
}

TEST(Decide, NothingSentMeansNoSteps) {
  auto f = base();
  // Here networkOK stays true and the program was frozen with no connection on record, so the send
  // verdict is "nothing".
  f.recorder.Reads = {seen("chrome", "Chrome", R"(C:\u\Login Data)", 2)};
  alerts::Autopsy a;
  decide(a, f);
  EXPECT_EQ(a.Answer, "read");
  EXPECT_EQ(a.Sent, "nothing");
  EXPECT_EQ(a.Headline, "It opened Chrome, but it was frozen before it sent anything: nothing left this PC. End it; you "
                        "don't need to change anything.");
  EXPECT_THAT(a.Steps, IsEmpty());
}

TEST(Decide, SevenStoresAreCountedInTheHeadline) {
  auto f = base();
  f.networkOK = false;
  // Seven different ids make seven groups, with times 0 to 6 fixing their order. The headline
  // names five and counts the other 7 - 5 = 2.
  for (int i = 0; i < 7; ++i)
    f.recorder.Reads.push_back(seen(fmt::format("s{}", i), fmt::format("Store {}", i), fmt::format("f{}", i), i));
  f.recorder.Stores.clear();
  alerts::Autopsy a;
  decide(a, f);
  EXPECT_EQ(a.Headline, "It opened Store 0, Store 1, Store 2, Store 3, Store 4 and 2 more places your secrets are kept. "
                        "Act on it now.");
  // Stores that the headline only counts still get their own step.
  EXPECT_EQ(a.Steps.size(), 7u);
}

TEST(Decide, NoSign) {
  auto f = base();
  // Added second but watched from -900, earlier than Chrome's -600, so "since" must come from the
  // earliest row and not the first.
  f.recorder.Stores.push_back({.Store = "firefox", .Name = "Firefox", .Kind = "browser", .Files = 2, .Watched = true,
                               .Since = at(-900)});
  // An absent store raises no doubt and isn't named in the headline, yet it is one of the three
  // rows in a.Watched.
  f.recorder.Stores.push_back({.Store = "exodus", .Name = "Exodus", .Kind = "wallet", .Absent = true});
  alerts::Autopsy a;
  decide(a, f);
  EXPECT_EQ(a.Answer, "no-sign");
  EXPECT_EQ(a.Headline, "No sign it read anything real. VEQ was watching Chrome and Firefox (since " + day(at(-900)) +
                            ") the whole time it ran, and saw it open none of them.");
  EXPECT_THAT(a.Steps, IsEmpty());
  EXPECT_EQ(a.Watched.size(), 3u);

  // With only an absent store, none counts as present, which leads to the other "no-sign"
  // headline.
  f.recorder.Stores = {{.Store = "exodus", .Name = "Exodus", .Kind = "wallet", .Absent = true}};
  // A fresh Autopsy is needed because decide appends to lists such as Watched and Summary without
  // clearing them.
  alerts::Autopsy none;
  decide(none, f);
  EXPECT_EQ(none.Answer, "no-sign");
  EXPECT_THAT(none.Headline, HasSubstr("VEQ found none of the usual places"));
}

TEST(Decide, AStagedCopyNotHeldIsALeadAndItsStoreGetsAStep) {
  auto f = base();
  f.networkOK = false;
  // Exodus is watched, so the staged copy below is the only thing that puts it in doubt.
  f.recorder.Stores.push_back({.Store = "exodus", .Name = "Exodus", .Kind = "wallet", .Files = 1, .Watched = true});
  // held isn't set, so the copy becomes a lead and not a read.
  f.staged = {{.path = R"(C:\Temp\w.json)", .store = "exodus", .name = "Exodus", .kind = "wallet",
               .what = R"(the file C:\Temp\w.json)", .at = at(5)}};
  alerts::Autopsy a;
  decide(a, f);
  EXPECT_EQ(a.Answer, "cannot-tell");
  EXPECT_THAT(a.Headline, StartsWith("VEQ can't tell whether it read anything real. A byte-for-byte copy of Exodus's "
                                     "file appeared in C:\\Temp\\w.json at "));
  // No gap in the recorder's view: only the doubted store is to be treated as taken.
  EXPECT_THAT(a.Steps, ElementsAre(StartsWith("Exodus: move the funds")));
}

TEST(Decide, ReasonsForDoubt) {
  auto f = base();
  f.recorderOK = false;
  // An empty reason makes the text fall back to "it's switched off"; the start time's empty reason
  // likewise becomes "it had exited".
  f.recorderWhy = "";
  f.started = Time{};
  f.genuineStores = {{.ID = "chrome", .Name = "your Chrome", .Kind = "browser"},
                     {.ID = "edge", .Name = "Your Edge", .Kind = "browser"}};
  alerts::Autopsy a;
  decide(a, f);
  // Two genuine apps, the recorder and the unknown start make four, in that order.
  ASSERT_EQ(a.Unsure.size(), 4u);
  EXPECT_THAT(a.Unsure[0], StartsWith("This is the genuine Chrome and it had been running normally"));
  // Only a lower-case "your " is dropped, so this name stays whole.
  EXPECT_THAT(a.Unsure[1], StartsWith("This is the genuine Your Edge and"));
  EXPECT_EQ(a.Unsure[2], "The flight recorder, which notes who opens your real passwords, cookies and keys, wasn't "
                         "running: it's switched off.");
  EXPECT_EQ(a.Unsure[3], "VEQ doesn't know when the program started (it had exited), so it can't tell how far back to "
                         "look.");
  EXPECT_EQ(a.Answer, "cannot-tell");
}

TEST(Decide, Advice) {
  // "aws" is matched by its store id. "x" is no known id, so its kind decides, and "app" matches
  // nothing and gets the default. The lower-case "exodus" checks that the name is capitalized.
  struct {
    const char *store, *kind, *name, *want;
  } cases[] = {
      {"aws", "keys", "AWS keys", "AWS keys: deactivate them in the AWS console and make new ones."},
      {"x", "wallet", "exodus", "Exodus: move the funds to a new wallet made on a clean device, now. Treat its recovery "
                                "phrase as known to the thief."},
      {"x", "session", "Steam", "Steam: sign out of all devices in it and change its password."},
      {"x", "app", "Thing", "Thing: change the passwords saved in it."},
  };
  for (const auto& c : cases) EXPECT_THAT(advice(c.store, c.kind, c.name), ElementsAre(c.want));
}

}  // namespace
}  // namespace veq::autopsy::detail
