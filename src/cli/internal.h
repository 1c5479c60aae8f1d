// Pieces of the command line shared by its own files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/alerts.h"
#include "baits/availability.h"
#include "install/options.h"
#include "base/error.h"
#include "base/timex.h"
#include "classify/classify.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "report/report.h"
#include "respond/respond.h"
#include "undo/plan.h"
#include "undo/status.h"
#include "platform/http.h"
#include "takedown/takedown.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::cli::detail {

// Terminal cells a text takes (one per code point; enough for the texts of the help page).
std::size_t displayWidth(std::string_view s);

// The failed command's line for standard error: an empty line, "✗ " (red when colours are on), the
// message.
std::string failLine(std::string_view message, bool colours);

// ---- help ----

// A command's help page: its usage line, named from the program on ("veq bait add <path-or-id>
// [options]"), its description, arguments, options, commands and notes, wrapped to `width` columns.
std::string commandHelp(const CLI::App& cmd, int width);
// Names in a column, each with its text beside it, wrapped to the width (under the name when a
// name is too wide for the column); one line break after each row. The column is as wide as the
// widest name that fits one, or `column` when given (to line up several lists).
std::string twoColumns(const std::vector<std::pair<std::string, std::string>>& rows, int indent, int width,
                       int column = 0);
// The column twoColumns would make for the rows.
int nameColumn(const std::vector<std::pair<std::string, std::string>>& rows);
// A text whose lines were broken by hand, made into whole paragraphs again: lines join unless one
// of them is empty or set in by a blank (an example).
std::string reflow(std::string_view text);
// The name nearest to a mistyped one, "" when none is near enough to be meant.
std::string nearest(std::string_view typed, const std::vector<std::string>& names);

// ---- text styles ----

// The terminal's styles, or plain text when `on` is false (not a terminal, or JSON mode).
struct Paint {
  bool on = false;
  std::string ok(std::string_view t) const { return style("32", t); }
  std::string warn(std::string_view t) const { return style("33", t); }
  std::string critical(std::string_view t) const { return style("31", t); }
  std::string muted(std::string_view t) const { return style("2", t); }
  std::string bold(std::string_view t) const { return style("1", t); }
  std::string style(std::string_view code, std::string_view text) const;
};

// Whether a person can be asked: standard output is a terminal and JSON mode is off.
bool terminal(const Run& run);
// Whether this process runs with administrator rights.
bool elevatedNow(const Run& run);
// Tells the service its settings changed.
Status reload(const Run& run);
Paint paintFor(const Run& run);

// A yes/no question on one line ("[y/N]"); true only for an answer of y or yes.
bool ask(Run& run, std::string_view title, std::string_view description, std::string_view yes);

// ---- the person's answers: kill, resume, trust, release, learn ----

// Everything the answer commands reach outside, so tests can set each outcome.
struct AnswerOps {
  std::function<respond::Answer(std::string_view id)> kill, resume, release;
  std::function<Result<alerts::Alert>(std::string_view id)> load;
  std::function<Result<alerts::Alert>(std::string_view id, const std::function<void(alerts::Alert&)>&)> update;
  std::function<Result<std::vector<alerts::Alert>>(int n)> list;
  std::function<Result<config::Config>()> loadConfig;
  std::function<Status(const config::Config&)> saveConfig;
  // Bait id to display name; empty when the shared state can't be read.
  std::function<std::map<std::string, std::string>()> baitNames;
  // The file's SHA-256, "" when none could be taken.
  std::function<std::string(std::string_view path)> fingerprint;
  std::function<Time()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::chrono::nanoseconds fingerprintWait = std::chrono::seconds(4);
  classify::Env env;
  // The report pages: their layout, the browser that opens one, how long it waits to be fetched.
  report::Pager pager;
  std::function<Status(std::string_view url, bool elevated)> open;
  std::chrono::nanoseconds pageWait = report::kPageWait;
};
AnswerOps SystemAnswerOps();
// The run's injected operations, else the system's (made once).
const AnswerOps& answerOps(const Run& run);

// ✓ for each step done, ✗ for each that failed; the "Nothing to undo" line when there are none.
// failed: the answer itself failed, so an empty report is not "nothing to undo".
void printReport(const respond::Report& r, bool failed = false);
// The alert with the program's SHA-256 filled in when it was missing: the service's, when it
// stores one within the wait, else one taken here (the stored alert is not changed).
alerts::Alert fingerprinted(const alerts::Alert& a, const AnswerOps& ops);
// Merges the rules into the settings' ignore list, printing a line for each, and saves them.
Status saveRules(const AnswerOps& ops, const std::vector<config::IgnoreRule>& rules);
// saveRules, then tells the service to reload.
Status addIgnore(Run& run, const AnswerOps& ops, const std::vector<config::IgnoreRule>& rules);

std::function<Status()> killCmd(CLI::App& cmd, Run& run);
std::function<Status()> resumeCmd(CLI::App& cmd, Run& run);
std::function<Status()> trustCmd(CLI::App& cmd, Run& run);
std::function<Status()> releaseCmd(CLI::App& cmd, Run& run);
std::function<Status()> learnCmd(CLI::App& cmd, Run& run);
// `alerts` with its show and json subcommands; `report` and `reports`.
std::function<Status()> alertsCmd(CLI::App& cmd, Run& run);
std::function<Status()> reportCmd(CLI::App& cmd, Run& run);
std::function<Status()> reportsCmd(CLI::App& cmd, Run& run);

// ---- setup: baits ----

std::function<Status()> baitCmd(CLI::App& cmd, Run& run);
// A file the bait sync made, as recorded.
struct LeftFile {
  std::string path;
  std::int64_t size = 0;
  Time modified;
};
// One warning line per recorded file still at its name after a bait is taken away: unchanged, or
// changed since (the name itself is looked at, never what a link there points to).
std::vector<std::string> leftovers(const std::vector<LeftFile>& made);
// The typed path made absolute against the folder, cleaned; one rooted without a drive ("/x") is on
// the folder's drive.
std::string absolutePath(std::string_view typed, std::string_view cwd);

// ---- setup: ignore rules, the preset, the feature switches ----

std::function<Status()> ignoreCmd(CLI::App& cmd, Run& run);
std::function<Status()> presetCmd(CLI::App& cmd, Run& run);
// Why a rule may not allow tricks (a writable place and no signer; the pattern judged cleaned);
// "" when it may.
std::string tricksRuleProblem(const classify::Env& env, std::string_view pattern, std::string_view signer, bool tricks);
// A comma-separated list of response actions, lower-cased and trimmed, in the given order.
Result<std::vector<config::Action>> parseActions(std::string_view text);
// The rows of `ignore list --json`: id, number from 1, the rule, its words.
nlohmann::ordered_json ruleDetails(const std::vector<config::IgnoreRule>& rules,
                                   const std::map<std::string, std::string>& names);

std::function<Status()> instantCmd(CLI::App& cmd, Run& run);
std::function<Status()> recorderCmd(CLI::App& cmd, Run& run);
std::function<Status()> agentsCmd(CLI::App& cmd, Run& run);
std::function<Status()> recentCmd(CLI::App& cmd, Run& run);
std::function<Status()> clipboardCmd(CLI::App& cmd, Run& run);
std::function<Status()> minersCmd(CLI::App& cmd, Run& run);
std::function<Status()> trayCmd(CLI::App& cmd, Run& run);
std::function<Status()> openAtStartupCmd(CLI::App& cmd, Run& run);

// One line of the clipboard bait's record of the addresses it put out.
struct BaitAddress {
  std::string putOut, coin, index, address;
};
// The first line whose address is the typed one, trimmed, ignoring case.
std::optional<BaitAddress> findBaitAddress(std::string_view record, std::string_view typed);

// ---- veq undo ----

// Builds the undo command's subcommands under `cmd` and gives its run.
std::function<Status()> undoCmd(CLI::App& cmd, Run& run);
// Applies --every, --keep and --cap (empty and 0: unchanged); the first bad value's error.
Status undoSettings(std::string_view every, std::string_view keep, std::int64_t cap, config::Undo& u);
// "A copy every 4 hours, kept 3 days, at most 3% of the disk."
std::string undoSettingsLine(const config::Undo& u);
std::string renderUndoStatus(const undo::UndoStatus& s, const Paint& p);
// The plan as printed; `all` lists every entry of a section, else at most 15.
std::string renderPlan(const undo::Plan& plan, bool all, const Paint& p);

// ---- veq update ----

// Builds the update command's flags and subcommands under `cmd` and gives its run.
std::function<Status()> updateCmd(CLI::App& cmd, Run& run);
// Hidden helpers of the person's session.
std::function<Status()> notifyCmd(CLI::App& cmd, Run& run);
std::function<Status()> signedByMicrosoftCmd(CLI::App& cmd, Run& run);
// The update channel: the settings' own, "stable" when not installed, else the public status's.
Result<std::string> channelFrom(const std::function<Result<config::Config>()>& settings,
                                const std::function<Result<config::Public>()>& publicStatus);

// ---- veq install, configure, uninstall ----

// The install command's flags; the four set* fields tell whether the switch was on the line.
struct InstallFlags {
  bool yes = false;
  std::string preset = "balanced";
  int learning = 3;
  std::string canaryEmail, ntfyTopic;
  bool ntfyFromInput = false;  // --ntfy-topic was given: the topic comes on standard input
  std::vector<std::string> baits;
  bool autoUpdate = true;
  bool keep = false;
  bool clippers = false, miners = false, setClippers = false, setMiners = false;
  bool undo = false, setUndo = false, setUpdate = false;
  std::string razariraz;
  std::string user;
};
std::function<Status()> installCmd(CLI::App& cmd, Run& run);
std::function<Status()> configureCmd(CLI::App& cmd, Run& run);
std::function<Status()> uninstallCmd(CLI::App& cmd, Run& run);
// The hidden helper that deletes the install folder once the uninstall's process has ended.
Status deleteAfterExit(Run& run);
// The checks that need no administrator rights, made before elevation is asked for.
Status checkInstallFlags(Run& run, const InstallFlags& f);
// The extras a first install with --yes leaves to the app's tour.
std::vector<std::string> tourLeft(const InstallFlags& f);
// The install options from the flags; settings none on a first install.
install::Options flagsOptions(const InstallFlags& f, const config::Config* settings, const config::Secrets* secrets,
                              const std::vector<baits::Availability>& plan);
// The framed summary after an install, for a terminal of the given width; under it, where the veq
// command can be run from (the Path reaches new terminals or not).
std::string renderDoneCard(const config::Config& settings, const config::State* state,
                           const config::Secrets* secrets, bool first, int termWidth, bool pathReachesTerminals);
// The critical tier's response in a few words.
std::string responseLine(const config::Config& settings);
// After an install on a console: offers the safe self-test (`test` runs it), else shows how to run
// it later.
Status safeTestOffer(Run& run, const std::function<Status()>& test);
// Whom a setup run as the system account (a root shell) protects: it can't tell, so the machine's
// person accounts are offered, the one who asked through sudo first (a Linux host names them in
// SUDO_USER). With yes, one person only or no console, that first one. Empty: the PC has no person
// account, and the system account stays the one protected. ctrl+c: ErrAborted.
Result<std::string> personToProtect(Run& run, bool yes);

// ---- veq ioc, veq alerts done ----

// What the takedown commands reach outside, so tests can point them at their own servers.
struct IocOps {
  std::function<Result<alerts::Alert>(std::string_view id)> load;
  std::function<Result<alerts::Alert>(std::string_view id, const std::function<void(alerts::Alert&)>&)> update;
  std::function<Result<config::State>()> loadState;
  std::function<Time()> now;
  takedown::Client client;
  std::string abuseDesk = std::string(takedown::kDefaultAbuseDesk);
};
IocOps SystemIocOps();
const IocOps& iocOps(const Run& run);

struct NumberedAddress {
  int N = 0;
  alerts::Address Address;
};
// The address numbered by the text as typed ("1", "01", "0001"; at most 4 characters).
Result<NumberedAddress> addressAt(const alerts::Alert& a, std::string_view text);

// A webhook takedown: its number and record, and the error of noting it in the alert (if any).
struct Takedone {
  int N = 0;
  alerts::Takedown Record;
  std::optional<Error> Err;
};
// Sends the deletion unless it is done, waits for its retry time, or the PC is offline; save
// applies the new record to the stored alert.
Result<Takedone> deleteWebhook(const platform::HttpContext& ctx, const alerts::Alert& a, std::string_view text,
                               bool offline, const IocOps& ops,
                               const std::function<Status(const std::function<void(alerts::Alert&)>&)>& save);

struct Step {
  std::string Key;
  std::string Text;
  std::vector<std::string> List;
};
// The to-do step by its number (at most 3 characters) or its key.
Result<Step> stepOf(const alerts::Alert& a, std::string_view text);

std::function<Status()> iocCmd(CLI::App& cmd, Run& run);
struct DoneCommand {
  CLI::App* App = nullptr;
  std::function<Status()> Run;
};
// `done` under `alerts`: the subcommand and its run.
DoneCommand alertsDoneCmd(CLI::App& alertsCmd, Run& run);

}  // namespace veq::cli::detail
