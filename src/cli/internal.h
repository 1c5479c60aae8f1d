// Pieces of the command line shared by its own files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "undo/plan.h"
#include "undo/status.h"

namespace CLI {
class App;
}

namespace veq::cli {
class Run;
}

namespace veq::cli::detail {

// Terminal cells a text takes (one per code point; enough for the texts of the help page).
std::size_t displayWidth(std::string_view s);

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

// Standard output is a terminal and not in JSON mode: someone may be asked.
bool terminal(const Run& run);
// Asks the service to read its settings again.
Status reload(const Run& run);
Paint paintFor(const Run& run);

// A yes/no question on one line ("[y/N]"); true only for an answer of y or yes.
bool ask(Run& run, std::string_view title, std::string_view description, std::string_view yes);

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
// The update channel: the settings' own, "stable" when not installed, else the public status's.
Result<std::string> channelFrom(const std::function<Result<config::Config>()>& settings,
                                const std::function<Result<config::Public>()>& publicStatus);

}  // namespace veq::cli::detail
