// The status screen of `veq` and `veq status`: what the system knows of its own health in one
// record, that record as one page, and the page shown once or live (reloaded every 2 seconds on
// the alternate screen). A person who can't read the settings gets the page built from the public
// status record, which says what it leaves out.
//   if (auto st = ui::RunDashboard(once); !st) return st;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"
#include "ui/loop.h"

namespace veq::ui {

// One load; nothing in it changes afterwards.
struct StatusData {
  config::Config Cfg;                  // in the limited view, placeholders from the public record
  std::optional<config::State> State;  // none: the state file couldn't be read
  std::string Service;                 // "running", "stopped", ..., "unknown"
  std::vector<alerts::Alert> Alerts;   // the newest, at most 8; none in the limited view
  std::optional<Error> Err;            // set: only the banner and this are shown
  Time At;
  bool Limited = false;  // built from the public record
  int AlertCount = 0;    // limited view only
  int OpenCount = 0;     // limited view only
};

// Never fails: what goes wrong ends up in Err or is left out.
StatusData LoadStatus();
// The whole page, ending in a line break; writes nothing.
std::string RenderStatus(const StatusData& d);
// Prints the page once when asked or when standard output is no console; else the live view.
Status RunDashboard(bool once);

// "1 process", "0 processes", "2 processes".
std::string plural(int n, std::string_view one, std::string_view many);
// A tier's configured responses in short words joined by " + "; "alert only" for none.
std::string actionList(const std::vector<config::Action>& actions);

// ---- inner parts, for this package's tests ----

// LoadStatus with the service manager's word given.
StatusData loadStatus(std::string service);

// What the page reads besides its record.
struct StatusEnv {
  int width = 80;
  Time now;
  bool clippers = false, miners = false;  // the traps this platform can run
  std::string serviceExe;                 // the service executable's file name
  std::string reportsWhere;               // where reports are found again
};
StatusEnv currentStatusEnv();
std::string renderStatus(const StatusData& d, const StatusEnv& env);

// The dashboard's timer message.
struct TickMsg {
  Time at;
};

// The live view: a tick or "r" reloads; q, esc or ctrl+c quits. A page taller than the console
// scrolls (up/down or k/j a line, PgUp/PgDn a screen) under a key line that always shows.
class StatusModel : public Model {
 public:
  using Loader = std::function<StatusData()>;
  using Renderer = std::function<std::string(const StatusData&, int width)>;
  // size: the console's at the start (rows 0: unknown, nothing scrolls).
  StatusModel(StatusData first, Loader load, Renderer render, platform::ConsoleSize size);
  Command Init() override;
  Command Update(const Msg& msg) override;
  std::string View() const override;

  StatusData data;

 private:
  std::vector<std::string> page() const;  // the page's lines and the blank one under them
  int shown() const;                      // how many of them the console shows above the keys

  Loader load_;
  Renderer render_;
  platform::ConsoleSize size_;
  int top_ = 0;  // the first line shown
};

// RunDashboard over the given loader.
Status showStatus(bool once, const StatusModel::Loader& load);

}  // namespace veq::ui
