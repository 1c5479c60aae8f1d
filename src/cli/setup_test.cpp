// The install command's choices from its flags, the checks made before elevation, and the
// response line.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/phone_cmds.h"
#include "cli/testing/captured.h"
#include "config/config.h"
#include "config/secrets.h"
#include "platform/console.h"
#include "config/state.h"
#include "ui/text.h"
#include "base/strings.h"
#include "razariraz/catalog.h"
#include "platform/testing/machine_root.h"

namespace veq::cli {
namespace {

using ::testing::HasSubstr;

// Fills just the three fields the tests depend on: the id, whether the bait is planted by default
// and whether this machine can have it. The rest of the record keeps its defaults.
baits::Availability entry(std::string id, bool def, bool available) {
  baits::Availability a;
  a.Spec.ID = std::move(id);
  a.Spec.Default = def;
  a.Available = available;
  return a;
}

TEST(InstallFlags, OptionsFromTheFlags) {
  // The rows differ so that each rule shows on its own: a and d are default and available, b is
  // available but not default, c is default but not available.
  const std::vector<baits::Availability> plan = {entry("a", true, true), entry("b", false, true),
                                                 entry("c", true, false), entry("d", true, true)};
  config::Config existing;
  // A bait with an empty path is a catalogue one; custom-1 has a path, and that path is what the
  // existing-setup block expects back in CustomBaits.
  existing.Baits = {{"a", ""}, {"custom-1", "C:\\Users\\alex\\my.kdbx"}};
  config::Secrets secrets;
  secrets.Phone.Kind = "discord";
  secrets.Phone.Discord.WebhookURL = "https://discord.com/api/webhooks/1/x";

  {  // a first install with --yes alone
    detail::InstallFlags f;
    auto o = detail::flagsOptions(f, nullptr, nullptr, plan);
    // Without a bait list the choice is default and available together, so b falls out for the
    // first reason and c for the second.
    EXPECT_EQ(o.Baits, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(o.Preset, "balanced");
    EXPECT_EQ(o.LearningDays, 3);
    EXPECT_EQ(o.PhoneMinTier, "warn");
    EXPECT_TRUE(o.CleanRecent && o.AutoUpdate);
    EXPECT_FALSE(o.KeepLearning);
    // ClipboardBait and RazAriraz are optionals, so this asks whether a choice was recorded at
    // all, not whether it was on. The next block shows the other state, a recorded off.
    EXPECT_FALSE(o.ClipboardBait || o.MinerTrap || o.RazAriraz || o.Undo);
    EXPECT_TRUE(o.CustomBaits.empty());
    EXPECT_FALSE(o.Phone.Enabled());
    ASSERT_TRUE(o.Tour);
    // With no existing config, the tour lists each extra the command line left open, in this
    // order.
    EXPECT_EQ(*o.Tour, (std::vector<std::string>{"phone", "clipboard", "miners", "razariraz", "updates"}));
  }
  {  // a first install with every extra decided on the line
    detail::InstallFlags f;
    f.ntfyTopic = "veq-topic";
    f.clippers = false;
    // The set fields say the flag was typed. Without them a false value could not be told from a
    // flag left out, and the extra would stay on the tour.
    f.setClippers = true;
    f.razariraz = "off";
    f.autoUpdate = false;
    f.setUpdate = true;
    auto o = detail::flagsOptions(f, nullptr, nullptr, plan);
    ASSERT_TRUE(o.Tour);
    // The topic settles phone, setClippers settles clipboard, "off" settles razariraz and
    // setUpdate settles updates, so of the five topics miners alone is left to ask about.
    EXPECT_EQ(*o.Tour, (std::vector<std::string>{"miners"}));
    ASSERT_TRUE(o.ClipboardBait);
    EXPECT_FALSE(*o.ClipboardBait);
    ASSERT_TRUE(o.RazAriraz);
    // "off" is kept as a present but empty list, which differs from the absent value of a line
    // that doesn't mention it.
    EXPECT_TRUE(o.RazAriraz->empty());
    EXPECT_FALSE(o.AutoUpdate);
    EXPECT_EQ(o.Phone.Kind, "ntfy");
    EXPECT_EQ(o.Phone.Ntfy.Topic, "veq-topic");
    EXPECT_EQ(o.Phone.Ntfy.Server, config::DefaultNtfyServer);
  }
  {  // an existing setup: no tour, custom baits and the saved phone carried over
    detail::InstallFlags f;
    f.baits = {" b ", "c", "zz"};
    auto o = detail::flagsOptions(f, &existing, &secrets, plan);
    EXPECT_FALSE(o.Tour);
    // The listed ids are trimmed and then held against the plan: " b " becomes b although it isn't
    // a default, c is dropped as unavailable and zz as unknown.
    EXPECT_EQ(o.Baits, (std::vector<std::string>{"b"}));
    EXPECT_EQ(o.CustomBaits, (std::vector<std::string>{"C:\\Users\\alex\\my.kdbx"}));
    EXPECT_EQ(o.Phone, secrets.Phone);
  }
}

TEST(InstallFlags, ResponseLine) {
  // Each row gives the actions of the critical tier and the one line they must turn into, from no
  // action at all to pairs that are worded together.
  struct Case {
    std::vector<config::Action> critical;
    std::string want;
  } cases[] = {
      {{}, "alerts only, never acts"},
      {{"kill", "isolate"}, "critical: frozen, PC cut off the network"},
      {{"kill"}, "critical: killed"},
      {{"freeze", "block-program"}, "critical: frozen and cut off the internet"},
      {{"freeze"}, "critical: frozen"},
      {{"block-program"}, "critical: blocked"},
      {{"disable-adapters"}, "critical: blocked"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Responses["critical"] = c.critical;
    EXPECT_EQ(detail::responseLine(cfg), c.want);
  }
  // A config with no critical entry must read the same as one whose entry is an empty list.
  EXPECT_EQ(detail::responseLine(config::Config{}), "alerts only, never acts");
}

// Draws the closing card at three terminal widths and checks its frame, its columns and its
// wording as plain text, with the escapes taken out.
TEST(InstallFlags, DoneCard) {
  config::Config cfg = config::Default();
  cfg.ClipboardBait = cfg.MinerTrap = true;
  cfg.RazAriraz.On = true;
  cfg.RazAriraz.Categories = {"malware", "ads", "unknown"};
  cfg.AutoUpdate = false;
  cfg.User.Name = "alex";
  cfg.User.Profile = R"(C:\Users\alex)";
  config::State st = config::NewState();
  st.Baits["a"].Status = "ok";
  // A retired bait doesn't count as planted, which is why the card must say "1 planted" although
  // the state holds two.
  st.Baits["b"].Status = "retired";
  // The inside width is the terminal's less two for the frame, up to a limit of 84: 60 columns
  // give 58, while 100 and 200 both give 84.
  for (const auto& [width, inside] : std::vector<std::pair<int, int>>{{60, 58}, {100, 84}, {200, 84}}) {
    SCOPED_TRACE(width);
    const std::string card = detail::renderDoneCard(cfg, &st, nullptr, true, width, false);
    const auto lines = ui::SplitLines(ui::StripEscapes(card));
    // Widths are counted in terminal columns, because frame characters such as "│" take several
    // bytes but one column.
    for (const auto& l : lines) EXPECT_LE(ui::StringWidth(l), width) << l;
    // Stops the test here on a short card, since lines[0] is read next.
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(ui::StringWidth(lines[0]), inside + 2);
    EXPECT_TRUE(lines[0].starts_with("╭"));
    const std::string plain = ui::StripEscapes(card);
    // The person protected, named first.
    const auto named = std::ranges::find_if(lines, [](const std::string& l) { return l.find("Protects") != l.npos; });
    // Must hold before named is dereferenced below.
    ASSERT_NE(named, lines.end()) << plain;
    EXPECT_THAT(*named, HasSubstr(R"(alex  ·  C:\Users\alex)"));
    EXPECT_LT(plain.find("Protects"), plain.find("Baits"));
    // A value too long for its line goes on under itself, not under the keys: on every line of
    // the list the value's column holds text after blanks.
    const int column = ui::StringWidth(named->substr(0, named->find("alex")));
    int wrapped = 0;
    // Walks from the "Protects" line to the first empty row inside the frame, which ends the list
    // of keys and values.
    for (auto l = named; l != lines.end() && str::TrimSpace(*l) != "│" + std::string(inside, ' ') + "│"; ++l) {
      // Splits the line by columns first and then by bytes: the length of the cut part is where
      // the value's text begins.
      const std::string before = ui::Cut(*l, column), at = l->substr(before.size());
      EXPECT_TRUE(before.ends_with("  ") && !at.starts_with(" ")) << *l << "\n" << plain;
      // Nothing but the frame before the value's column means the line has no key, so it continues
      // the value above it.
      if (str::TrimSpace(before) == "│") ++wrapped;
    }
    // Makes sure the narrow card really exercises wrapping; otherwise the column check could pass
    // without meeting a continued value.
    if (width == 60) {
      EXPECT_GT(wrapped, 0) << "the narrow card wraps a value\n" << plain;
    }
    for (const char* want : {"You're protected.", "1 planted", "clippers and hidden crypto miners", "off  ·  veq configure",
                             "manual  ·  veq update", "veq bait show <id>"})
      EXPECT_THAT(plain, HasSubstr(want));
    // Where the machine's Path reaches no terminal, the card doesn't promise one.
    std::string under;
    // Collects what stands below the bottom border and joins it with single spaces, so a sentence
    // wrapped at 60 columns compares equal to the unwrapped one.
    for (auto l = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("╰"); }); l != lines.end(); ++l)
      if (!l->starts_with("╰")) under += (under.empty() ? "" : " ") + std::string(str::TrimSpace(*l));
    EXPECT_EQ(under, "veq is on the machine model's Path, not on a Linux shell's PATH.");
    EXPECT_THAT(plain, ::testing::Not(HasSubstr("New terminal windows")));
    // Known lists by their lower-cased names, in stored order; unknown ids skipped.
    const std::string blocks = "blocks " + str::ToLower(razariraz::CategoryByID("malware")->Name) + ", " +
                               str::ToLower(razariraz::CategoryByID("ads")->Name);
    // The narrow card may break the phrase across lines, so it is looked for in the wider ones.
    // The space after it shows that no comma and further name follow, as they would if the unknown
    // id were listed.
    if (width >= 100) {
      EXPECT_THAT(plain, HasSubstr(blocks + " "));
    }
  }
}

// Runs whole commands in process against the fixture's machine. A request for elevation is
// recorded in relaunched and answered with exit code 0, so no second process starts.
class SetupCommands : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    opts.Version = "v1.0.0";
    // Reads the member at each call, so a test can change elevated between two runs without
    // building the options again.
    opts.Elevated = [this] { return elevated; };
    opts.Terminal = [] { return false; };
    opts.Elevate = [this](const std::string&, const std::string& params, const std::string&,
                          int) -> Result<std::optional<std::uint32_t>> {
      relaunched.push_back(params);
      return std::optional<std::uint32_t>(0);
    };
  }
  // Puts the program's name in front, as in a real argument list. The list is taken by value, so
  // the caller's case keeps its own arguments.
  testing::Ran veq(std::vector<std::string> args) {
    args.insert(args.begin(), "veq");
    return testing::runCaptured(args, opts);
  }
  Options opts;
  bool elevated = false;
  std::vector<std::string> relaunched;
};

TEST_F(SetupCommands, ChecksBeforeElevation) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: handed to the elevated window
    bool asAdmin = false;
    std::string input{};  // standard input, not a terminal
  } cases[] = {
      {{"install", "--json", "--razariraz=malware,nope"}, "nope"},
      // The topic is a secret: never taken from a command line, which every account can read.
      {{"install", "--json", "-y", "--ntfy-topic", "veq-secret1"}, "--ntfy-topic takes no value"},
      {{"install", "--json", "-y", "--ntfy-topic=veq-secret1"}, "--ntfy-topic takes no value"},
      {{"install", "--json", "-y", "--ntfy-topic"}, "run it from an administrator terminal"},
      {{"install", "--json", "-y", "--ntfy-topic"}, "an ntfy topic is 1 to 64 letters, digits, - or _", true,
       "has spaces!\n"},
      {{"install", "--json", "-y", "--ntfy-topic"}, "--ntfy-topic found no topic on standard input", true, ""},
      {{"install", "-y", "--razariraz=malware", "--clippers=false"}, ""},
  };
  // The options hold a pointer to this local, so commands that use it must run while it is in
  // scope.
  detail::SetupOps setup;
  opts.Setup = &setup;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.err);
    elevated = c.asAdmin;
    setup.stdinTerminal = [] { return false; };
    // Refers to the current case and is set anew in each round, so a command reads that case's
    // input. An empty input stands for a stream with no topic in it.
    setup.readStdin = [&](std::size_t) -> Result<std::string> { return c.input; };
    relaunched.clear();
    auto r = veq(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0);
      // Exactly one hand-over is expected, and the check must stop the test before relaunched[0]
      // is read from an empty list.
      ASSERT_EQ(relaunched.size(), 1u);
      EXPECT_THAT(relaunched[0], HasSubstr("--clippers=false"));
      continue;
    }
    EXPECT_EQ(r.code, 1);
    // The JSON result carries the error; in text mode it goes to standard error.
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
      EXPECT_THAT(r.out, HasSubstr(c.err));
    }
    // A refused command must fail in the window where it was typed, without having asked for
    // elevation first.
    EXPECT_TRUE(relaunched.empty());
  }
}

TEST_F(SetupCommands, WizardNeedsATerminal) {
  // With elevation already granted, the missing terminal is what stops the command.
  elevated = true;
  for (const auto& cmd : {"install", "configure"}) {
    auto r = veq({cmd, "--json"});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_THAT(r.out, HasSubstr("no terminal for the interactive setup; use `veq install --yes`")) << cmd;
    EXPECT_FALSE(config::LoadConfig()) << "nothing was changed";
  }
}

// The purge takes the secrets with it: the links that switch the canary tokens off are read first,
// and still given to the person once the steps are done.
TEST_F(SetupCommands, UninstallGivesTheCanaryLinksItsStepsDeleted) {
  elevated = true;
  config::Secrets secrets;
  secrets.Canary.Tokens = {{"web", "t1", "a1", "https://canary.example/manage/1", "passwords", {}}};
  // The tokens must be on disk before the command runs, as it reads the links from the saved
  // secrets.
  ASSERT_TRUE(config::SaveSecrets(secrets));
  auto r = veq({"uninstall", "--yes", "--purge", "--json"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr(R"("canaryLinks":["https://canary.example/manage/1"])"));
  auto left = config::LoadSecrets();
  // Either outcome will do: no secrets that can be loaded, or secrets that hold no tokens.
  EXPECT_TRUE(!left || left->Canary.Tokens.empty()) << "the secrets went with the purge";
}

}  // namespace
}  // namespace veq::cli
