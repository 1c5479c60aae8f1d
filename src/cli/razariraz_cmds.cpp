// `veq razariraz …`. The commands filter nothing themselves: they change the settings, save them
// and signal the service. Only switching off acts at once (the policy rule goes, so lookups work
// without the service), `update` downloads the lists itself and `forget` rewrites stats.json.
#include "cli/razariraz_cmds.h"

#include <algorithm>
#include <set>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/jsonx.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/phone_cmds.h"
#include "platform/fs.h"
#include "razariraz/catalog.h"
#include "razariraz/engage.h"
#include "razariraz/guard.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

// The most sites RazAriraz lets through.
constexpr std::size_t kAllowMost = 500;
// The longest pause, in minutes: a full day.
constexpr int kPauseMost = 1440;

std::string ok() { return ui::OKStyle.Render("✓"); }
// Times are turned to local time first, so the clock shown is the user's whatever offset the
// stored time carries.
std::string hhmm(const Time& t) { return FormatClock(t.Local(), "%H:%M"); }

// Builds a set from the stored ids on the way in, as listSwitch does, so an id that stands twice
// in the settings counts once.
std::vector<std::string> normalized(const std::vector<std::string>& ids) {
  return razariraz::NormalizeCategories({ids.begin(), ids.end()});
}

// Ids the catalog doesn't know are kept and shown as they are, through catLabel, so a stale
// setting is still visible in the output.
std::string labels(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(catLabel(id));
  return str::Join(out, ", ");
}

// Made anew for each use from the run's options, so tests can point it at a folder of their own.
razariraz::Store storeOf(const Run& run) { return razariraz::Store(setupOps(run).store); }

// The first step of the commands that need the settings, those that only show something included.
// Rights come before loading, so a refused run reads nothing. A value from requireAdmin is the
// refusal itself, the reverse of a Status, which is true on success.
Result<config::Config> ready(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  return answerOps(run).loadConfig();
}

// Saved and signalled: either failure is the command's, before its confirmation line.
Status saveShield(Run& run, const config::Config& cfg) {
  // A failed save returns here, so the service is never signalled about settings that weren't
  // stored.
  if (auto st = answerOps(run).saveConfig(cfg); !st) return st;
  return reload(run);
}

// Picks the lists in three steps: those named with --lists, else those stored from before, else
// the defaults. cfg is a copy, so a list name that can't be parsed returns with nothing changed,
// and only the save makes the choice last.
Status switchOn(Run& run, config::Config cfg, const std::string& lists) {
  std::vector<std::string> cats = cfg.RazAriraz.Categories;
  if (!lists.empty()) {
    auto parsed = razariraz::ParseCategories(lists);
    if (!parsed) return Fail(parsed.error());
    cats = *parsed;
  }
  cats = normalized(cats);
  // Reached with no list when the settings held none; switching on with nothing to block would
  // have no effect, so the defaults step in.
  if (cats.empty()) cats = razariraz::DefaultCategories();
  cfg.RazAriraz.Categories = cats;
  cfg.RazAriraz.On = true;
  if (auto st = saveShield(run, cfg); !st) return st;
  fmt::print("{} RazAriraz on{}\n", ok(),
             ui::MutedStyle.Render(": blocking " + labels(cats) + ". The lists download in the background."));
  return {};
}

// The setting is saved as off before the rule is touched, so if taking the rule out fails, the
// stored wish is still off and the command can be run again.
Status switchOff(Run& run, config::Config cfg) {
  cfg.RazAriraz.On = false;
  if (auto st = answerOps(run).saveConfig(cfg); !st) return st;
  // Done here and not left to the service, so lookups go straight out even when it isn't running.
  // A failure here fails the command, while the result of the signal afterwards is dropped: the
  // rule is already gone by then.
  if (auto st = setupOps(run).disengage(); !st) return Fail(st.error().Wrap("taking RazAriraz out of the way"));
  fmt::print("{} RazAriraz off{}\n", ok(), ui::MutedStyle.Render(": name lookups go straight to your DNS servers again"));
  (void)reload(run);
  return {};
}

// Starts from an explicit array, so an empty list comes out as [] and not as null.
nlohmann::ordered_json strings(const std::vector<std::string>& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Gathers everything first, then fills the details for JSON output, then prints the same state in
// words. The details are set before the early return for "off", so a caller reading JSON gets them
// in both states.
Status status(Run& run, const config::Config& cfg) {
  const auto& ops = setupOps(run);
  const auto rule = ops.engaged();
  const auto stats = readShieldStats(storeOf(run));
  const Time now = ops.now();
  const auto& sh = cfg.RazAriraz;
  const auto cats = normalized(sh.Categories);
  const bool paused = sh.Paused(now);

  nlohmann::ordered_json d;
  d["on"] = sh.On;
  // Not the same as "on": that is the stored setting, this is whether the policy rule is in place.
  // Right after switching on, the first can be true while the second is still false.
  d["filtering"] = rule.present;
  if (!rule.servers.empty()) d["servers"] = rule.servers;
  d["categories"] = strings(cats);
  d["allow"] = strings(sh.Allow);
  if (paused) d["pausedUntil"] = FormatRFC3339(sh.PausedUntil);
  d["today"] = jsonx::ToJson(stats);
  run.setOrderedDetails(d);

  if (!sh.On) {
    fmt::print("RazAriraz is {}.  {}\n", ui::CriticalStyle.Render("off"), ui::Hint("Turn it on:", "veq razariraz on"));
    return {};
  }
  const std::string state =
      paused ? ui::WarnStyle.Render("paused until " + hhmm(sh.PausedUntil)) : ui::OKStyle.Render("on");
  fmt::print("RazAriraz is {}.  {}\n", state,
             ui::Hint("Change:", "veq razariraz off | lists | allow <site> | pause"));

  ui::Rows rows;
  rows.push_back({"Blocking", labels(cats)});
  std::string lookups;
  // Three answers: the rule is in place; it isn't and conflict gives a reason, which is shown; or
  // it isn't and no reason is known, which points to the doctor command. The conflict is only
  // looked for when the rule is missing.
  if (rule.present) {
    const std::string servers = upstreamWords(rule.servers);
    lookups = "go through RazAriraz" +
              (servers.empty() ? std::string() : ui::FaintStyle.Render("  ·  if VEQ stops: straight to " + servers));
  } else if (auto why = ops.conflict(); !why.empty()) {
    lookups = ui::WarnStyle.Render("not filtered") + ui::FaintStyle.Render("  ·  " + why);
  } else {
    lookups = ui::WarnStyle.Render("not filtered yet") +
              ui::FaintStyle.Render("  ·  see `veq doctor` (the lists may still be downloading)");
  }
  rows.push_back({"Lookups", lookups});
  // The stats file keeps the day it was written for. Counts from an earlier day would pass for
  // today's, so they are shown only when that day is the current local date.
  const bool today = stats.Day == razariraz::LocalDate(now);
  std::string blocked = "nothing yet";
  if (today && stats.BlockedTotal > 0) {
    std::vector<std::string> per;
    // Goes by the catalog's order and not the map's, and skips lists with no blocks. A count under
    // an id the catalog doesn't have is still in the total but gets no part of its own.
    for (const auto& c : razariraz::Categories())
      if (auto it = stats.Blocked.find(c.ID); it != stats.Blocked.end() && it->second > 0)
        per.push_back(fmt::format("{} {}", str::ToLower(c.Name), it->second));
    blocked = fmt::format("{}", stats.BlockedTotal) + ui::FaintStyle.Render("  ·  " + str::Join(per, ", "));
  }
  rows.push_back({"Blocked today", blocked});
  if (today && stats.Answered > 0)
    rows.push_back({"Your DNS", fmt::format("{} lookups answered today, {:.0f} ms on average", stats.Answered,
                                            stats.UpstreamAvgMs)});
  if (!sh.Allow.empty()) rows.push_back({"Unblocked", str::Join(sh.Allow, ", ")});
  fmt::print("{}\n", ui::KV(rows));

  if (!stats.Recent.empty()) {
    fmt::print("{}\n", ui::MutedStyle.Render("Lately blocked:"));
    // Shows the last eight entries. With 11 stored it starts at index 3 and prints 3 to 10; with 5
    // it starts at 0, and the test on the size keeps the unsigned subtraction from wrapping round.
    const std::size_t from = stats.Recent.size() > 8 ? stats.Recent.size() - 8 : 0;
    for (std::size_t i = from; i < stats.Recent.size(); ++i) {
      const auto& b = stats.Recent[i];
      // A block may name a category that the catalog doesn't have; the pointer is null then and
      // the bare id is printed instead.
      const auto* c = razariraz::CategoryByID(b.Category);
      fmt::print("  {}  {} {}\n", ui::FaintStyle.Render(hhmm(b.Time)), b.Name,
                 ui::FaintStyle.Render("(" + (c ? str::ToLower(c->Name) : b.Category) + ")"));
    }
  }
  return {};
}

// One category as `razariraz lists` shows and returns it.
struct Row {
  std::string ID, Label, Says, Caveat;
  bool On = false, Recommended = false;
  std::int64_t Names = 0;
  Time Updated;
  std::string Problem;
};

// Sums up a category over its sources: the names are added, without a check for names that two
// sources share, and the time is the oldest fetch, so the row never looks fresher than its stalest
// part. Sources with 1200 and 300 names fetched at 09:00 and 08:00 give 1500 names and 08:00.
Row rowOf(const razariraz::Category& c, const config::Config& cfg, const razariraz::Index& index) {
  const auto& chosen = cfg.RazAriraz.Categories;
  Row r;
  r.ID = c.ID;
  r.Label = c.Name;
  r.Says = c.Description;
  r.Caveat = c.Caveat;
  // A stored list counts as on only while RazAriraz itself is on, so with it switched off every
  // row shows as off although the choice is kept.
  r.On = cfg.RazAriraz.On && std::find(chosen.begin(), chosen.end(), c.ID) != chosen.end();
  r.Recommended = c.Recommended;
  for (const auto& src : c.Sources) {
    auto it = index.find(src.ID);
    // A source that has no entry in the index adds nothing; a category with none at all keeps 0
    // names and a zero time.
    if (it == index.end()) continue;
    r.Names += it->second.Count;
    // The zero test on r.Updated lets the first real time in; after that only an earlier one
    // replaces it.
    if (!it->second.Fetched.IsZero() && (r.Updated.IsZero() || it->second.Fetched.Before(r.Updated)))
      r.Updated = it->second.Fetched;
    // One problem is kept for each category, so with several failing sources the last one's error
    // is shown.
    if (!it->second.LastError.empty()) r.Problem = it->second.LastError;
  }
  return r;
}

// Prints each row and collects the same data for JSON in one pass, so both follow the catalog's
// order. The caveat and the problem go only into the JSON.
Status lists(Run& run, const config::Config& cfg) {
  const auto index = storeOf(run).LoadIndex();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& c : razariraz::Categories()) {
    const Row r = rowOf(c, cfg, index);
    const std::string mark = r.On ? ui::OKStyle.Render("● on ") : ui::FaintStyle.Render("○ off");
    const std::string names = r.Names > 0 ? ui::FaintStyle.Render(fmt::format("  ·  {} names", r.Names)) : "";
    fmt::print("  {}  {:<10} {}{}\n", mark, r.ID, r.Label, names);
    fmt::print("{}{}\n", std::string(14, ' '), ui::MutedStyle.Render(r.Says));
    nlohmann::ordered_json j;
    j["ID"] = r.ID;
    j["Label"] = r.Label;
    j["Says"] = r.Says;
    j["Caveat"] = r.Caveat;
    j["On"] = r.On;
    j["Recommended"] = r.Recommended;
    j["Names"] = r.Names;
    // A category that was never fetched gives null, so a reader can't take a zero time for a real
    // date. Both branches are wrapped so that the conditional has a single type.
    j["Updated"] = r.Updated.IsZero() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(FormatRFC3339(r.Updated));
    j["Problem"] = r.Problem;
    rows.push_back(std::move(j));
  }
  run.setOrderedDetails({{"lists", rows}});
  fmt::print("\n{}\n{}\n",
             ui::MutedStyle.Render("Block lists by the Ostrel project (github.com/ostrel/dns-blocklists), GPL-3.0, "
                                   "fetched by this PC once a day."),
             ui::Hint("Change one:", "veq razariraz lists <list> on|off"));
  return {};
}

// The id and the word are checked before ready, so a typing mistake is answered without asking for
// rights or loading the settings.
Status listSwitch(Run& run, const std::string& id, const std::string& word) {
  if (!razariraz::CategoryByID(id)) return Fail(razariraz::UnknownCategory(id));
  if (word != "on" && word != "off") return Fail(exitf("use `veq razariraz lists {} on` or `off`", id));
  auto cfg = ready(run);
  if (!cfg) return Fail(cfg.error());
  std::set<std::string, std::less<>> picked(cfg->RazAriraz.Categories.begin(), cfg->RazAriraz.Categories.end());
  // Taken out in both cases and put back for "on", so repeating a command gives the same set and
  // never a double.
  picked.erase(id);
  if (word == "on") picked.insert(id);
  auto& sh = cfg->RazAriraz;
  sh.Categories = razariraz::NormalizeCategories(picked);
  // Switching one list on switches RazAriraz on as well, together with the lists stored before.
  // With malware stored and RazAriraz off, `lists ads on` makes both block.
  if (word == "on") sh.On = true;
  // Comes after the line above, so the set that was really kept has the last word: with no list
  // left, RazAriraz can't stay on.
  if (sh.Categories.empty()) sh.On = false;
  if (auto st = saveShield(run, *cfg); !st) return st;
  if (sh.On) {
    fmt::print("{} {} {}\n", ok(), catLabel(id), word);
    return {};
  }
  (void)setupOps(run).disengage();
  fmt::print("{} {} off{}\n", ok(), catLabel(id), ui::MutedStyle.Render(": no list is on, so RazAriraz is off"));
  return {};
}

// Serves both allow and unallow: the site is first taken out of the list, then put back only when
// it is to be let through. That also keeps a site from being listed twice.
Status allow(Run& run, const std::string& typed, bool letThrough) {
  auto site = razariraz::ParseSite(typed);
  if (!site) return Fail(site.error());
  auto cfg = ready(run);
  if (!cfg) return Fail(cfg.error());
  auto& list = cfg->RazAriraz.Allow;
  std::vector<std::string> kept;
  for (const auto& s : list)
    if (s != *site) kept.push_back(s);
  if (letThrough) {
    // Counted without the site itself. With 500 stored, allowing one of them again leaves 499 and
    // passes, while a new one finds 500 and is refused.
    if (kept.size() >= kAllowMost)
      return Fail(exitf("RazAriraz already lets {} sites through, the most it keeps. Take some off first (veq "
                        "razariraz unallow <site>)",
                        kAllowMost));
    kept.push_back(*site);
    std::sort(kept.begin(), kept.end());
  } else if (kept.size() == list.size()) {
    // Nothing was taken out, so there is nothing to save and the service isn't signalled.
    fmt::print("{}\n", ui::MutedStyle.Render(*site + " wasn't unblocked: nothing to do"));
    return {};
  }
  // list refers into cfg, so this changes the settings that saveShield stores next.
  list = std::move(kept);
  if (auto st = saveShield(run, *cfg); !st) return st;
  if (letThrough)
    fmt::print("{} {} unblocked{}\n", ok(), *site,
               ui::MutedStyle.Render(", and everything under it. Give it up to a minute."));
  else
    fmt::print("{} {} is up to the lists again\n", ok(), *site);
  return {};
}

Status pause(Run& run, const std::string& typed) {
  // No argument means an hour. Words are lowered, so "OFF" works too.
  const std::string word = typed.empty() ? "60" : str::ToLower(typed);
  auto cfg = ready(run);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->RazAriraz.On) return Fail("RazAriraz is off: nothing to pause");
  // Has to come before the range check, which would refuse "0" as too small. An empty PausedUntil
  // means no pause.
  if (word == "off" || word == "0" || word == "resume") {
    cfg->RazAriraz.PausedUntil = {};
    if (auto st = saveShield(run, *cfg); !st) return st;
    fmt::print("{} RazAriraz is blocking again\n", ok());
    return {};
  }
  int minutes = 0;
  // The order of the tests matters: only digits, and at most four of them, reach stoi, so it can't
  // throw and the value is at most 9999. 1440 passes and 1441 doesn't.
  if (!str::IsDigits(word) || word.size() > 4 || (minutes = std::stoi(word)) < 1 || minutes > kPauseMost)
    return Fail("pause takes a number of minutes, 1 to 1440, or off");
  const Time now = setupOps(run).now();
  // Adds the pause in whole seconds, 90 minutes being 5400, and keeps the offset of now. The
  // minutes are widened to 64 bits before the multiplication.
  const Time until = Time::FromUnix(now.Unix() + std::int64_t{minutes} * 60, 0, now.Offset());
  cfg->RazAriraz.PausedUntil = until;
  if (auto st = saveShield(run, *cfg); !st) return st;
  fmt::print("{} RazAriraz paused until {}{}\n", ok(), hhmm(until),
             ui::MutedStyle.Render(": nothing is blocked till then. Resume early: veq razariraz pause off"));
  return {};
}

// Works with RazAriraz off too, falling back to the default lists when none are stored, so the
// lists can be fetched ahead of switching on.
Status update(Run& run) {
  auto cfg = ready(run);
  if (!cfg) return Fail(cfg.error());
  auto cats = normalized(cfg->RazAriraz.Categories);
  if (cats.empty()) cats = razariraz::DefaultCategories();
  run.step("Fetching the block lists");
  const auto done = setupOps(run).update(platform::HttpContext::WithTimeout(std::chrono::minutes(10)), cats);
  // Loaded after the download, so the counts are those of the copies now on disk.
  const auto index = storeOf(run).LoadIndex();
  std::set<std::string> seen;
  std::int64_t names = 0;
  // Categories can share a source, so seen lets each source's names count once in the total. The
  // lookup isn't checked for null: this relies on the ids above all being in the catalog.
  for (const auto& id : cats)
    for (const auto& src : razariraz::CategoryByID(id)->Sources)
      if (seen.insert(src.ID).second)
        if (auto it = index.find(src.ID); it != index.end()) names += it->second.Count;
  // Signalled before the error is looked at, so lists that did arrive are announced even when
  // others failed. With RazAriraz off there is no need to signal.
  if (cfg->RazAriraz.On) (void)reload(run);
  if (done.err) return Fail(done.err->Wrap("some lists couldn't be fetched (the copies in use stay)"));
  fmt::print("{} Block lists up to date: {} names ({} changed)\n", ok(), names, done.written);
  return {};
}

// Leaves the marker that has the service drop the recent blocks it holds in memory.
void svcForgetShield(Run& run, const razariraz::Store& store) {
  (void)platform::MkdirAll(store.Dir());
  (void)platform::WriteFile(store.ForgetFile(), "");
  (void)reload(run);
}

// Clears the recent blocks in two places, the stats file and the service's memory. The day's
// counts are written back as they were read, so today's totals in status stay.
Status forget(Run& run) {
  auto cfg = ready(run);
  if (!cfg) return Fail(cfg.error());
  const auto store = storeOf(run);
  auto view = readShieldStats(store);
  view.Recent.clear();
  // Beside the file and renamed over it: the service may read it at any moment.
  if (platform::Exists(store.Dir()))
    if (auto st = razariraz::writeFile(store.StatsFile(), razariraz::MarshalStats(view)); !st) return st;
  // Runs whether or not the folder was there, since it makes the folder for its marker itself. The
  // results inside it are dropped, so only a failed rewrite of the file stops the command before
  // its confirmation.
  svcForgetShield(run, store);
  fmt::print("{} The list of recently blocked sites is cleared\n", ok());
  return {};
}

}  // namespace

std::string catLabel(std::string_view id) {
  const auto* c = razariraz::CategoryByID(id);
  return c ? c->Name : std::string(id);
}

// Turns the rule's server list into words, leaving out RazAriraz's own address when it stands
// first. With the trap address followed by ";A;B" the rest is trimmed to "A;B" and becomes "A, B".
// With the trap address alone the result is empty, and status then leaves out the words about VEQ
// stopping.
std::string upstreamWords(std::string_view servers) {
  std::string_view s = servers;
  if (s.starts_with(razariraz::kTrapAddress)) s.remove_prefix(razariraz::kTrapAddress.size());
  s = str::Trim(s, " ;");
  return str::ReplaceAll(s, ";", ", ");
}

// Never fails: bytes that aren't a JSON object give an empty view, and the result of reading the
// fields is dropped, so a damaged file costs the numbers and not the command.
razariraz::StatsView shieldStatsOf(std::string_view bytes) {
  razariraz::StatsView view;
  if (auto j = jsonx::Parse(bytes); j && j->is_object()) (void)jsonx::ReadValue(*j, view);
  // Cleaned here, at the one place where the stats are read, because status prints these names to
  // the terminal, the category included when the catalog doesn't know it.
  for (auto& b : view.Recent) {
    b.Name = razariraz::SafeName(b.Name);
    b.Listed = razariraz::SafeName(b.Listed);
    b.Category = razariraz::SafeName(b.Category);
  }
  return view;
}

// A file that can't be read counts as no stats yet, which status shows as "nothing yet".
razariraz::StatsView readShieldStats(const razariraz::Store& store) {
  auto bytes = platform::ReadFile(store.StatsFile());
  return bytes ? shieldStatsOf(*bytes) : razariraz::StatsView{};
}

// Sets up the options and subcommands, and returns the action to run once the command line is
// parsed. run is captured by reference, so it must outlive that action.
std::function<Status()> razarirazCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string word, lists, site;
    std::vector<std::string> words;
  };
  // The options write into these fields during parsing, after this function has returned. The
  // returned action holds a share, which keeps the fields alive until then.
  auto f = std::make_shared<Flags>();
  cmd.add_option("state", f->word, "on, off or status");
  cmd.add_option("--lists", f->lists,
                 "with on: the lists to switch on, comma-separated (see `veq razariraz lists`; default: the ones on "
                 "before, or malware,ads)");
  cmd.footer(
      "RazAriraz answers name lookups for sites on the block lists you switch on (malware and\nscams, ads and "
      "trackers, adult sites, gambling, and more) with \"nowhere\", for every program on\nthis PC, and passes every "
      "other lookup to the DNS servers you already use.\n\nThe lists are public, published by the Ostrel project, and "
      "fetched once a day. If VEQ's service stops,\nlookups go straight to your DNS servers: your internet never "
      "depends on VEQ running.\n\nExamples:\n  veq razariraz on\n  veq razariraz lists ads off\n  veq razariraz allow "
      "example.com\n  veq razariraz pause 60");
  auto* listsApp = setupSub(cmd, "lists", "Show the block lists, or switch one on or off");
  // Takes none, one or two words; a single one gets past the parser so that the action can answer
  // it with its own hint.
  listsApp->add_option("words", f->words, "<list> on|off")->expected(0, 2);
  auto* allowApp = setupSub(cmd, "allow", "Unblock a site (and everything under it)");
  allowApp->add_option("site", f->site, "the site's name")->required();
  auto* unallowApp = setupSub(cmd, "unallow", "Let the lists block a site you unblocked again");
  unallowApp->add_option("site", f->site, "the site's name")->required();
  auto* pauseApp = setupSub(cmd, "pause", "Block nothing for a while (60 minutes unless you say)");
  // Shares its field with the on/off/status word. The action asks about the subcommands first, so
  // the value is read as minutes only when pause was given.
  pauseApp->add_option("minutes", f->word, "minutes, or off");
  auto* updateApp = setupSub(cmd, "update", "Fetch the block lists now");
  auto* forgetApp = setupSub(cmd, "forget", "Clear the list of recently blocked sites");
  // Subcommands are asked first and the state word last, so a bare `veq razariraz` with neither
  // ends up at status.
  return [f, &run, listsApp, allowApp, unallowApp, pauseApp, updateApp, forgetApp]() -> Status {
    if (listsApp->parsed()) {
      if (f->words.size() == 1) return Fail("use `veq razariraz lists <list> on` or `off`");
      if (f->words.size() == 2) return listSwitch(run, str::ToLower(f->words[0]), str::ToLower(f->words[1]));
      auto cfg = ready(run);
      if (!cfg) return Fail(cfg.error());
      return lists(run, *cfg);
    }
    if (allowApp->parsed()) return allow(run, f->site, true);
    if (unallowApp->parsed()) return allow(run, f->site, false);
    if (pauseApp->parsed()) return pause(run, f->word);
    if (updateApp->parsed()) return update(run);
    if (forgetApp->parsed()) return forget(run);
    const std::string word = str::ToLower(f->word);
    if (word.empty() || word == "status") {
      auto cfg = ready(run);
      if (!cfg) return Fail(cfg.error());
      return status(run, *cfg);
    }
    // Refused before ready, so a mistyped word is answered without needing rights.
    if (word != "on" && word != "off") return Fail("use `veq razariraz on`, `off` or `status`");
    auto cfg = ready(run);
    if (!cfg) return Fail(cfg.error());
    return word == "on" ? switchOn(run, *cfg, f->lists) : switchOff(run, *cfg);
  };
}

}  // namespace veq::cli::detail
