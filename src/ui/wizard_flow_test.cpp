// The set-up wizard: its defaults, hide rules, validators, review and result, and the form driven
// by keys on a console of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "razariraz/catalog.h"
#include "ui/testing/fake_terminal.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/wizard.h"
#include "ui/wizard_model.h"

namespace veq::ui {
namespace {

using detail::Wizard;
using ::testing::HasSubstr;

// Switches every feature on whatever the machine running the tests supports, so the expected pages
// don't depend on it.
constexpr Features kAll{.Clipper = true, .Miner = true, .RazAriraz = true, .Undo = true};

// Builds one plan entry. Texts are derived from the id so that a test can look for them on the
// screen, and a reason is given only to a bait that isn't available.
baits::Availability entry(std::string id, bool def, bool available = true, std::int64_t since = 0) {
  baits::Availability a;
  a.Spec.ID = id;
  a.Spec.Name = "Bait " + id;
  a.Spec.Description = "fake " + id + " data";
  a.Spec.Default = def;
  a.Spec.Since = since;
  a.Available = available;
  if (!available) a.Reason = "the real app is installed";
  return a;
}

// Four baits: two recommended, one opt-in, one that doesn't fit this PC.
std::vector<baits::Availability> plan() {
  // "c" is left out of a first install because it isn't a default, and "d" although it is one,
  // because it isn't available. The starting choice is therefore "a" and "b".
  auto optIn = entry("c", false);
  optIn.Spec.Caveat = "your own wallet app may notice it";
  return {entry("a", true), entry("b", true), optIn, entry("d", true, false)};
}

config::UserInfo person() {
  config::UserInfo u;
  // The underscore and the star would be markup in a form's note, so the name shows whether texts
  // are escaped before they are drawn.
  u.Name = "alex_b*";
  u.Profile = "C:\\Users\\alex_b";
  return u;
}

// The values differ from what a first install starts with: strict for balanced, critical for warn,
// false for true. A test can thus tell a stored value from a default.
config::Config settingsAt(std::int64_t version) {
  config::Config s;
  s.Version = version;
  s.Preset = "strict";
  s.PhoneMinTier = "critical";
  s.CleanRecent = false;
  s.AutoUpdate = false;
  s.ClipboardBait = false;
  s.MinerTrap = false;
  s.RazAriraz.On = false;
  // "c" has no path, so it counts as a planted catalog bait; "mine" has one and belongs in
  // CustomBaits.
  s.Baits = {{"c", ""}, {"mine", "C:\\Users\\alex\\keys.txt"}};
  return s;
}

// Joins the numbers of the shown pages with blanks, so that a whole set of hide rules compares as
// one string such as "1 14 19".
std::string pageList(const Wizard& w) {
  std::string out;
  for (int p = 1; p <= detail::kPages; p++)
    if (w.Shown(p)) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out;
}

TEST(Wizard, Defaults) {
  const auto p = plan();
  {
    Wizard w({person(), p, nullptr, nullptr, false}, kAll, 78);
    EXPECT_EQ(w.A.Mode, "recommended");
    // The opt-in "c" and the unavailable "d" are missing.
    EXPECT_EQ(w.A.Work.Baits, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w.A.Learning, "3");
    EXPECT_EQ(w.A.Critical, (std::vector<std::string>{"freeze", "block-program"}));
    EXPECT_TRUE(w.A.Clipper && w.A.Miner && w.A.AutoUpdate && w.A.Recent && w.A.GoAhead);
    EXPECT_EQ(w.A.RazLists, razariraz::DefaultCategories());
    EXPECT_EQ(w.A.NtfyServer, config::DefaultNtfyServer);
    // The character class is randomWord's alphabet: no l, no o, no 0 and no 1.
    EXPECT_THAT(w.A.NtfyTopic, ::testing::MatchesRegex("veq-[a-km-np-z2-9]{10}"));
    EXPECT_EQ(w.A.SmtpPort, "587");
    EXPECT_EQ(w.A.PhoneTier, "warn");
  }
  // The versions lie around the limits 2, 5 and 6. Version 1 starts automatic updates at true, and
  // from 4 on the stored false counts. The traps follow their stored false from 5, and the
  // RazAriraz lists are empty from 6 because it is stored as off. "a" never comes back: it isn't
  // planted and isn't newer than the settings.
  struct Case {
    std::int64_t version;
    bool customize;
    std::vector<std::string> baits;  // planted "c", plus defaults newer than the settings
    bool traps, autoUpdate;
    std::vector<std::string> raz;
  } cases[] = {
      {1, false, {"b", "c"}, true, true, razariraz::DefaultCategories()},
      {4, false, {"b", "c"}, true, false, razariraz::DefaultCategories()},
      {5, false, {"c"}, false, false, razariraz::DefaultCategories()},
      {6, true, {"c"}, false, false, {}},
      {7, false, {"c"}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto pl = p;
    // Version 4 therefore gets "b" added, while version 5 doesn't, as the comparison is strictly
    // greater.
    pl[1].Spec.Since = 5;  // "b" is new in version 5
    auto s = settingsAt(c.version);
    config::Secrets sec;
    sec.Phone.Kind = "email";
    sec.Phone.Email.Port = 465;
    // Stored for a service other than the chosen one: the answers are filled for all services, so
    // the topic is there if the person switches to ntfy.
    sec.Phone.Ntfy.Topic = "kept-topic";
    Wizard w({person(), pl, &s, &sec, c.customize}, kAll, 78);
    EXPECT_EQ(w.A.Mode, c.customize ? "custom" : "keep");
    EXPECT_EQ(w.A.Work.Baits, c.baits);
    EXPECT_EQ(w.A.Work.CustomBaits, (std::vector<std::string>{"C:\\Users\\alex\\keys.txt"}));
    EXPECT_EQ(w.A.Clipper, c.traps);
    EXPECT_EQ(w.A.Miner, c.traps);
    EXPECT_EQ(w.A.AutoUpdate, c.autoUpdate);
    EXPECT_EQ(w.A.RazLists, c.raz);
    EXPECT_EQ(w.A.Learning, "keep");
    EXPECT_TRUE(w.A.Work.KeepLearning);
    EXPECT_EQ(w.A.PhoneTier, "critical");
    EXPECT_EQ(w.A.PhoneKind, "email");
    EXPECT_EQ(w.A.SmtpPort, "465");
    EXPECT_EQ(w.A.NtfyTopic, "kept-topic");
  }
  // Stored RazAriraz lists come back in catalog order.
  auto s = settingsAt(7);
  s.RazAriraz.On = true;
  // "nope" isn't in the catalog and has to vanish, and the other two stand in the wrong order.
  s.RazAriraz.Categories = {"ads", "nope", "malware"};
  Wizard w({person(), p, &s, nullptr, false}, kAll, 78);
  EXPECT_EQ(w.A.RazLists, (std::vector<std::string>{"malware", "ads"}));
}

TEST(Wizard, HideRules) {
  // Each row sets the answers by hand and names the pages expected. The keep rows shrink as the
  // version grows: 18, updates, goes after version 1, then 13, the traps, at version 5, and 14,
  // RazAriraz, by version 7. Page 6, learning, appears only where suspicious readers are acted on,
  // and page 12, the phone tier, needs both custom mode and a chosen service.
  struct Case {
    const char* name;
    std::int64_t version;  // 0: a first install
    std::string mode, preset, kind;
    std::vector<std::string> suspicious;
    bool canary;
    Features features;
    std::string pages;
  } cases[] = {
      {"recommended, not now", 0, "recommended", "balanced", "", {}, false, kAll, "1 7 13 14 18 19"},
      {"recommended, ntfy", 0, "recommended", "balanced", "ntfy", {}, false, kAll, "1 7 8 13 14 18 19"},
      {"custom, balanced", 0, "custom", "balanced", "", {}, false, kAll, "1 3 4 7 13 14 15 17 18 19"},
      {"custom, strict acts on suspicious", 0, "custom", "strict", "discord", {}, true, kAll,
       "1 3 4 6 7 9 12 13 14 15 16 17 18 19"},
      {"custom preset, no suspicious actions", 0, "custom", "custom", "pushover", {}, false, kAll,
       "1 3 4 5 7 10 12 13 14 15 17 18 19"},
      {"custom preset, suspicious freeze", 0, "custom", "custom", "email", {"freeze"}, false, kAll,
       "1 3 4 5 6 7 11 12 13 14 15 17 18 19"},
      {"an unknown preset does not act", 0, "custom", "nope", "", {}, false, kAll, "1 3 4 7 13 14 15 17 18 19"},
      {"keep at version 1", 1, "keep", "balanced", "ntfy", {}, true, kAll, "1 13 14 18 19"},
      {"keep at version 4", 4, "keep", "balanced", "ntfy", {}, true, kAll, "1 13 14 19"},
      {"keep at version 5", 5, "keep", "balanced", "", {}, false, kAll, "1 14 19"},
      {"keep at version 7", 7, "keep", "balanced", "", {}, false, kAll, "1 19"},
      {"no traps, no RazAriraz", 0, "recommended", "balanced", "", {}, false, Features{}, "1 7 18 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settingsAt(c.version);
    // For version 0 the settings are built but not passed on, as a first install is the one
    // without settings.
    Wizard w({person(), plan(), c.version ? &s : nullptr, nullptr, false}, c.features, 78);
    // The constructor has already chosen a mode and a preset. Overwriting them afterwards works
    // because Shown reads the answers at each call.
    w.A.Mode = c.mode;
    w.A.Work.Preset = c.preset;
    w.A.PhoneKind = c.kind;
    w.A.Suspicious = c.suspicious;
    w.A.Canary = c.canary;
    EXPECT_EQ(pageList(w), c.pages);
  }
  // The synced-folders question shows only in recommended mode, and only with a note.
  auto p = plan();
  // Only "a" gets a note, so only its id may be listed as synced.
  p[0].Spec.Synced = [](const config::UserInfo&) { return std::string("OneDrive syncs this folder"); };
  Wizard w({person(), p, nullptr, nullptr, false}, kAll, 78);
  EXPECT_TRUE(w.Shown(detail::kSynced));
  EXPECT_EQ(w.SyncIDs(), (std::vector<std::string>{"a"}));
  // The note is still there; the mode alone hides the page now.
  w.A.Mode = "custom";
  EXPECT_FALSE(w.Shown(detail::kSynced));
}

TEST(Wizard, Validators) {
  // Both validators run on every text, so each address is also tried as a URL and each URL as an
  // address. Blanks around the text are allowed, while a missing host, an unclosed bracket or two
  // addresses are refused.
  struct Case {
    const char* text;
    bool url, email;
  } cases[] = {
      {"https://discord.com/api/webhooks/1/abc", true, false},
      {"  http://10.0.0.2:8080/hook ", true, false},
      {"ftp://example.com/x", false, false},
      {"https://", false, false},
      {"discord.com/api/webhooks/1", false, false},
      {"", false, false},
      {" me@example.com ", false, true},
      {"Alex <me@example.com>", false, true},
      {"\"Alex B\" <me@example.com>", false, true},
      {"me@", false, false},
      {"me example.com", false, false},
      {"Alex <me@example.com", false, false},
      {"a@b.c, d@e.f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = validURL(c.text);
    EXPECT_EQ(static_cast<bool>(u), c.url);
    if (!u) {
      EXPECT_EQ(u.error().message(), "enter a full URL starting with https://");
    }
    auto e = validEmail(c.text);
    EXPECT_EQ(static_cast<bool>(e), c.email);
    if (!e) {
      EXPECT_EQ(e.error().message(), "enter a valid email address");
    }
  }
  // In the literals each backslash is written twice: the path holds single ones, and the result
  // has two for each of them and one before every other special character.
  EXPECT_EQ(noteText("C:\\Users\\a_b *x* `y`"), "C:\\\\Users\\\\a\\_b \\*x\\* \\`y\\`");
}

// Keys the tests type: each string is one read.
constexpr const char* kEnter = "\r";
// The escape sequence a terminal sends for the down arrow.
constexpr const char* kDown = "\x1b[B";

// The result is filled only when the form ended well; otherwise it keeps its defaults, with
// proceed false. The screen is there in both cases, so a failed run can still be examined.
struct Driven {
  WizardResult result;
  Status status;
  std::string screen;  // everything drawn, escapes removed
};

// Runs the wizard's form on a terminal whose keys are all queued beforehand. The wizard is taken
// by reference, so a test can change answers before the run and read them afterwards. Keys that
// end before the form does make the status an error.
Driven drive(Wizard& w, const std::vector<std::string>& keys, platform::ConsoleSize size = {100, 40}) {
  // Without colour, and with the escapes stripped below, the drawn text can be searched as plain
  // words.
  SetProfile({ColorDepth::kNone, true});
  testing::FakeTerminal term(true, size);
  for (const auto& k : keys) term.Type(k);
  Form f = w.MakeForm();
  Driven d;
  d.status = f.Run({.terminal = &term});
  d.screen = StripEscapes(term.Written());
  if (d.status) d.result = w.Finish();
  return d;
}

TEST(Wizard, RecommendedRoadWithNotNow) {
  // Undo is left out of the features, so the review has no row for it.
  Wizard w({person(), plan(), nullptr, nullptr, false}, {.Clipper = true, .Miner = true, .RazAriraz = true}, 78);
  // Mode, phone "Not now", both traps, the lists, updates, then Install.
  auto d = drive(w, {kEnter, kEnter, kEnter, kEnter, kEnter, kEnter, kEnter});
  ASSERT_TRUE(d.status) << d.screen;
  auto [o, go] = d.result;
  EXPECT_TRUE(go);
  // Only the fields that differ from a default Options are set here; the others are checked
  // against literals below.
  install::Options want;
  want.Baits = {"a", "b"};
  want.Preset = "balanced";
  want.PhoneMinTier = "warn";
  want.CleanRecent = true;
  want.AutoUpdate = true;
  want.ClipboardBait = true;
  want.MinerTrap = true;
  want.RazAriraz = std::vector<std::string>{"malware", "ads"};
  EXPECT_EQ(o.Baits, want.Baits);
  EXPECT_EQ(o.Preset, want.Preset);
  EXPECT_TRUE(o.Responses.empty());
  // The answer started at "3", but recommended mode turns any number of days into 0.
  EXPECT_EQ(o.LearningDays, 0);
  EXPECT_FALSE(o.KeepLearning);
  // Only the kind chosen on the phone page counts, so the ntfy topic drawn at the start must not
  // turn up in the options.
  EXPECT_EQ(o.Phone, config::PhoneConfig{});
  EXPECT_EQ(o.PhoneMinTier, want.PhoneMinTier);
  EXPECT_EQ(o.CanaryEmail, "");
  EXPECT_EQ(o.CleanRecent, want.CleanRecent);
  EXPECT_EQ(o.AutoUpdate, want.AutoUpdate);
  EXPECT_EQ(o.ClipboardBait, want.ClipboardBait);
  EXPECT_EQ(o.MinerTrap, want.MinerTrap);
  EXPECT_EQ(o.RazAriraz, want.RazAriraz);
  EXPECT_FALSE(o.Undo);
  EXPECT_FALSE(o.Tour);
  // The pages drawn: the person's name and folder as they are, the count of recommended baits.
  EXPECT_THAT(d.screen, HasSubstr("Protecting alex_b*  ·  C:\\Users\\alex_b"));
  // The count covers available defaults only: "a" and "b", not the opt-in "c" nor the unavailable
  // "d".
  EXPECT_THAT(d.screen, HasSubstr("Recommended  2 baits · Balanced response · a few quick questions"));
  EXPECT_THAT(d.screen, HasSubstr("off  ·  turn on later with veq configure"));
  EXPECT_THAT(d.screen, Not(HasSubstr("Which baits")));
}

TEST(Wizard, CustomRoadThroughEveryKindOfPage) {
  Wizard w({person(), plan(), nullptr, nullptr, false}, kAll, 78);
  // The keys follow the order of the pages that the earlier answers bring up: picking the custom
  // preset adds the actions page, and freezing suspicious readers adds the learning page. A page
  // added or moved shifts the meaning of all keys after it. The three delete characters stand
  // apart from "465" because a hex escape would take the digits in as well.
  const std::vector<std::string> keys = {
      kDown, kEnter,                            // Customize
      " ", kEnter,                              // baits: untick "a"
      kDown, kDown, kDown, kEnter,              // preset: custom
      " ", kEnter, kEnter,                      // suspicious: freeze; critical as it is
      kDown, kEnter,                            // learning: 7 days
      kDown, kDown, kDown, kDown, kEnter,       // phone: email
      " smtp.example.com ", kEnter,             // SMTP server
      "\x7f\x7f\x7f", "465", kEnter,            // port
      kEnter, kEnter,                           // no username, no password
      " me@example.com ", kEnter,               // send alerts to
      kDown, kEnter,                            // tier: critical only
      "n", kEnter,                              // no clippers; miners yes
      kDown, " ", " ", kEnter,                  // RazAriraz: "ads" ticked off and on again
      "y", " you@example.com", kEnter,          // canary
      "n", "n",                                 // Recent files, updates
      "y",                                      // Install
  };
  auto d = drive(w, keys);
  ASSERT_TRUE(d.status) << d.screen;
  auto [o, go] = d.result;
  EXPECT_TRUE(go);
  EXPECT_EQ(o.Baits, (std::vector<std::string>{"b"}));
  EXPECT_EQ(o.Preset, "custom");
  // The critical actions were accepted as they stood, so these are the constructor's own.
  EXPECT_EQ(o.Responses, (config::ResponseMap{{"warn", {"freeze"}}, {"critical", {"freeze", "block-program"}}}));
  EXPECT_EQ(o.LearningDays, 7);
  EXPECT_FALSE(o.KeepLearning);
  EXPECT_EQ(o.Phone.Kind, "email");
  // Typed with blanks on both sides; phone() trims them, and the recipient's below too.
  EXPECT_EQ(o.Phone.Email.Host, "smtp.example.com");
  EXPECT_EQ(o.Phone.Email.Port, 465);
  // Nobody is asked about this; it follows from port 465.
  EXPECT_TRUE(o.Phone.Email.ImplicitTLS);
  EXPECT_EQ(o.Phone.Email.To, "me@example.com");
  EXPECT_EQ(o.PhoneMinTier, "critical");
  // Set to false, which is not the same as unset: the person was asked and said no. Undo below
  // stays unset because no page asks about it.
  EXPECT_EQ(o.ClipboardBait, false);
  EXPECT_EQ(o.MinerTrap, true);
  EXPECT_EQ(o.RazAriraz, (std::vector<std::string>{"malware", "ads"}));
  EXPECT_EQ(o.CanaryEmail, "you@example.com");
  EXPECT_FALSE(o.CleanRecent);
  EXPECT_FALSE(o.AutoUpdate);
  EXPECT_FALSE(o.Undo);
  // The review showed what was chosen.
  EXPECT_THAT(d.screen, HasSubstr("7 days  ·  critical threats are stopped from the start"));
  // The capital letter is made by Review; the answer itself is "email".
  EXPECT_THAT(d.screen, HasSubstr("Email  ·  a test is sent at the end"));
}

// A field refused: its message is drawn and the form stays until the answer is mended.
TEST(Wizard, PagesRefuseBadAnswers) {
  // Each row ends at the answer that should be refused. The character \x15 is ctrl+u, which clears
  // a field that starts filled, such as the topic, and \x7f is backspace, pressed three times to
  // empty the "587" of the port.
  struct Case {
    const char* name;
    std::string kind;
    std::vector<std::string> keys;  // from the phone's own page; the input ends there
    std::string message;
  } cases[] = {
      {"empty topic", "ntfy", {"\x15", kEnter}, "required"},
      {"ntfy server with a topic", "ntfy", {kEnter, "\x15 https://ntfy.sh/mytopic/ ", kEnter},
       "the ntfy server is just its address"},
      // Refused on the topic's own field, before the server and token are reached.
      {"topic with blanks inside", "ntfy", {"\x15my topic", kEnter}, "an ntfy topic is 1 to 64"},
      {"webhook without scheme", "discord", {"discord.com/api/webhooks/1/x", kEnter},
       "enter a full URL starting with https://"},
      {"webhook over http", "discord", {"http://discord.com/api/webhooks/1/x", kEnter}, "has to start with https://"},
      {"port with a blank", "email", {"smtp.example.com", kEnter, " ", kEnter}, "a number"},
      {"empty port", "email", {"smtp.example.com", kEnter, "\x7f\x7f\x7f", kEnter}, "a number"},
      {"address with a display name", "email",
       {"smtp.example.com", kEnter, kEnter, kEnter, kEnter, "Alex <me@example.com>", kEnter},
       "\"send alerts to\" isn't an email address"},
      {"empty pushover key", "pushover", {"tok", kEnter, kEnter}, "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wizard w({person(), plan(), nullptr, nullptr, false}, kAll, 78);
    std::vector<std::string> keys = {kEnter};  // recommended
    // Set before the form runs, so that a single Enter on the phone page accepts this kind without
    // counting arrow keys.
    w.A.PhoneKind = c.kind;                    // the phone page starts at this kind
    keys.push_back(kEnter);
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    auto d = drive(w, keys);
    // The keys stop before the end of the form, so the run ends in an error. The message on the
    // screen is what shows which check held the answer back.
    EXPECT_FALSE(d.status) << "the form went on past the refusal";
    EXPECT_THAT(d.screen, HasSubstr(c.message));
  }
}

TEST(Wizard, CancelAndAbortChangeNothing) {
  Wizard w({person(), plan(), nullptr, nullptr, false}, kAll, 78);
  // Six times Enter leads through the recommended pages to the review, where "n" declines. That is
  // a regular end of the form, so the status is good and only proceed tells of the refusal.
  auto d = drive(w, {kEnter, kEnter, kEnter, kEnter, kEnter, kEnter, "n"});
  ASSERT_TRUE(d.status);
  EXPECT_FALSE(d.result.proceed);

  SetProfile({ColorDepth::kNone, true});
  testing::FakeTerminal term;
  term.Type(kDown);
  // This is ctrl+c. It goes through RunWizard rather than drive, because turning the abort into a
  // result without an error happens there.
  term.Type("\x03");
  auto r = RunWizard({person(), plan(), nullptr, nullptr, false}, {.terminal = &term});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->proceed);
}

// No form is run here: the answers are set by hand and Finish is called, so each block tests one
// rule of that method.
TEST(Wizard, FinishByMode) {
  // Handed over without settings in the first block: phone and canary are filled in from the
  // secrets even when the install counts as a first one.
  config::Secrets sec;
  sec.Phone.Kind = "pushover";
  sec.Phone.Pushover = {"app", "user"};
  sec.Canary.Email = "canary@example.com";
  {
    // Custom with the strict preset: the install applies the preset's own responses.
    Wizard w({person(), plan(), nullptr, &sec, false}, kAll, 78);
    // The canary needs no switching on, since the stored address has already done that; custom
    // mode is what lets it through.
    w.A.Mode = "custom";
    w.A.Work.Preset = "strict";
    w.A.Learning = "7";
    auto o = w.Finish().options;
    EXPECT_TRUE(o.Responses.empty());
    // The strict preset acts on suspicious readers, so the 7 days count.
    EXPECT_EQ(o.LearningDays, 7);
    // Equal as a whole, which also shows that the parts for the other services stayed at their
    // defaults.
    EXPECT_EQ(o.Phone, sec.Phone);
    EXPECT_EQ(o.CanaryEmail, "canary@example.com");
  }
  {
    // Custom preset without suspicious actions: learning doesn't matter, so none starts.
    Wizard w({person(), plan(), nullptr, nullptr, false}, kAll, 78);
    w.A.Mode = "custom";
    w.A.Work.Preset = "custom";
    w.A.Critical = {"kill"};
    w.A.Canary = true;
    w.A.CanaryEmail = "  me@example.com ";
    auto o = w.Finish().options;
    // The answer is still the "3" of a first install; with no suspicious actions Finish makes it
    // 0.
    EXPECT_EQ(o.LearningDays, 0);
    EXPECT_EQ(o.Responses, (config::ResponseMap{{"critical", {"kill"}}}));
    EXPECT_EQ(o.CanaryEmail, "me@example.com");
    // The same answers in recommended mode ask for no canary tokens.
    w.A.Mode = "recommended";
    // A second call on the same wizard: the address that the first one stored in the options has
    // to be overwritten.
    EXPECT_EQ(w.Finish().options.CanaryEmail, "");
  }
  {
    // Recommended without consent to synced folders leaves those baits out.
    auto p = plan();
    // Only "b" is synced, so refusing takes out "b" alone and "a" remains.
    p[1].Spec.Synced = [](const config::UserInfo&) { return std::string("synced"); };
    Wizard w({person(), p, nullptr, nullptr, false}, kAll, 78);
    w.A.Synced = false;
    EXPECT_EQ(w.Finish().options.Baits, (std::vector<std::string>{"a"}));
  }
  // The port is text until Finish: "465" turns implicit TLS on, "587" doesn't, and "x" can't be
  // read and becomes 0.
  for (const char* port : {"587", "465", "x"}) {
    Wizard w({person(), plan(), nullptr, nullptr, false}, kAll, 78);
    w.A.PhoneKind = "email";
    w.A.SmtpPort = port;
    w.A.Email.Host = " smtp.example.com ";
    auto o = w.Finish().options;
    EXPECT_EQ(o.Phone.Email.ImplicitTLS, std::string(port) == "465") << port;
    EXPECT_EQ(o.Phone.Email.Port, std::string(port) == "x" ? 0 : std::stoi(port));
    EXPECT_EQ(o.Phone.Email.Host, "smtp.example.com");
  }
  {
    // Keep at version 4: the traps and RazAriraz were asked, so they are set; phone and canary kept.
    auto s = settingsAt(4);
    // The settings have both traps off, but version 4 is older than the question, so both answers
    // start at true. One is switched off by hand to show that the answers count and not the stored
    // values.
    Wizard w({person(), plan(), &s, &sec, false}, kAll, 78);
    w.A.Miner = false;
    auto o = w.Finish().options;
    EXPECT_EQ(o.ClipboardBait, true);
    EXPECT_EQ(o.MinerTrap, false);
    EXPECT_EQ(o.RazAriraz, razariraz::DefaultCategories());
    EXPECT_FALSE(o.Undo);
    EXPECT_EQ(o.Phone, sec.Phone);
    EXPECT_EQ(o.CanaryEmail, "canary@example.com");
    EXPECT_EQ(o.Preset, "strict");
    EXPECT_TRUE(o.KeepLearning);
    // Without the form nothing new is switched on.
    auto k = KeepOptions({person(), plan(), &s, &sec, false});
    // These are optionals, so the check is that none holds a value; one holding false would fail
    // it as well.
    EXPECT_FALSE(k.ClipboardBait || k.MinerTrap || k.RazAriraz || k.Undo);
    // The stored false is kept.
    EXPECT_FALSE(k.AutoUpdate);
  }
  {
    // Keep at version 7 asks nothing new: the optional features stay as they are.
    auto s = settingsAt(7);
    Wizard w({person(), plan(), &s, nullptr, false}, kAll, 78);
    auto o = w.Finish().options;
    // As above, this asks whether the options are set at all, not whether they are on.
    EXPECT_FALSE(o.ClipboardBait || o.MinerTrap || o.RazAriraz || o.Undo);
  }
}

// A file that can't be opened gives an empty text, which then fails the comparison with the drawn
// review.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The review page as drawn: a custom install with every kind of row, and a keep-mode reinstall of
// settings written before the traps existed.
TEST(Wizard, ReviewGoldens) {
  SetProfile({ColorDepth::kNone, true});
  for (int cols : {80, 120}) {
    SCOPED_TRACE(cols);
    // Gives 78 for a console of 80 columns and 96 for one of 120, where the upper limit applies.
    const int width = std::min(96, cols - 2);
    Wizard custom({person(), plan(), nullptr, nullptr, false}, kAll, width);
    custom.A.Mode = "custom";
    custom.A.Work.Preset = "custom";
    custom.A.Suspicious = {"freeze"};
    custom.A.Learning = "7";
    custom.A.PhoneKind = "ntfy";
    custom.A.NtfyTopic = "veq-abcdefghij";
    custom.A.Canary = true;
    custom.A.Clipper = false;
    // Deliberately not in catalog order; the review lists the names in the catalog's.
    custom.A.RazLists = {"ads", "malware"};
    custom.A.AutoUpdate = false;
    auto s = settingsAt(4);
    s.ClipboardBait = true;
    Wizard keep({person(), plan(), &s, nullptr, false}, kAll, width);
    auto s7 = settingsAt(7);
    // Version 7 with no features has nothing to ask, so this review is the short keep-mode text
    // without the table of features.
    Wizard keep7({person(), plan(), &s7, nullptr, false}, Features{}, width);

    std::string got;
    for (Wizard* w : {&custom, &keep, &keep7}) {
      // The review goes through noteText, so the underscore and star of the person's name have to
      // come out as typed.
      got += StripEscapes(
          Note().Title("Ready").Description(noteText(w->Review())).View(Theme().Focused, w->Width(), false));
      got += "\n----\n";
    }
    const std::string file = "review_" + std::to_string(cols) + ".txt";
    // With the variable set the file is rewritten first. The temporary stream closes at the end of
    // this statement, so the comparison below reads the finished file and passes.
    if (std::getenv("VEQ_UPDATE_GOLDENS")) std::ofstream(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + file) << got;
    EXPECT_EQ(got, golden(file));
  }
}

TEST(Wizard, BaitPageAndFormWidth) {
  auto p = plan();
  // Far longer than any line of the form, so the description has to be cut.
  p[0].Spec.Description = std::string(200, 'x');
  Wizard w({person(), p, nullptr, nullptr, false}, kAll, 58);
  w.A.Mode = "custom";
  // To the bait page, where the input ends.
  auto d = drive(w, {kDown, kEnter}, {60, 40});
  const std::string& out = d.screen;
  EXPECT_THAT(out, HasSubstr("real apps: Bait d (the real app is installed)."));
  EXPECT_THAT(out, HasSubstr("opt-in · your own wallet app"));
  EXPECT_THAT(out, Not(HasSubstr("Bait d  ")));  // never an option
  // Name padded to the longest (6), two blanks, the description cut at 58 - 6 - 9 cells.
  EXPECT_THAT(out, HasSubstr("Bait a  " + std::string(42, 'x') + "…"));
  EXPECT_THAT(out, Not(HasSubstr(std::string(44, 'x'))));
}

}  // namespace
}  // namespace veq::ui
