/*
 * Gathers the service's word, settings, state and alerts into one StatusData, turns it into a text
 * page, and prints that page once or keeps it live on the console. showStatus loads the first
 * record and either writes the page or hands a StatusModel to Program, which drives it by
 * messages. A tick or the r key calls the loader again, and View draws whatever record the model
 * then holds. renderStatus gets the width, the time and the platform's traps from StatusEnv, so a
 * caller can fix them. A timer fires once, so the handling of each tick has to set the next.
 */
#include "ui/status.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "alerts/texts.h"
#include "base/strings.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "report/report.h"
#include "svcctl/svcctl.h"
#include "ui/alertview.h"
#include "ui/internal.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/wizard.h"

namespace veq::ui {

namespace {

using alerts::Visible;
using namespace std::chrono_literals;

constexpr std::string_view kTagline = "a tripwire that catches programs stealing your passwords";
constexpr int kRecentAlerts = 8;
// The comparison is strict: a heartbeat exactly 180 s old still counts as current, one of 181 s is
// quiet.
constexpr auto kQuietAfter = 180s;
constexpr auto kUpdatedWithin = std::chrono::hours(24 * 7);
constexpr auto kReloadEvery = 2s;
constexpr int kSideBySide = 70;

// The console's whole width (80 when unknown): the page's cards share a wide screen, where the
// layout width of other pages stops at 100.
int screenWidth() {
  auto size = platform::StdoutConsoleSize();
  return size && size->cols > 0 ? size->cols : 80;
}

// Pads before styling, so colour escapes don't count towards the 12 columns and the values line
// up.
std::string label(std::string_view text) { return MutedStyle.Render(fmt::format("{:<12}", text)); }

struct BaitCounts {
  int counted = 0, healthy = 0;
  // Zero baits are not healthy: "0 of 0" has to show as a failure, not as protection.
  bool allHealthy() const { return counted > 0 && healthy == counted; }
};

// Without a state both counts stay 0, which allHealthy takes as not healthy. Retired baits are in
// neither count, so three good ones and a retired one give 3 of 3.
BaitCounts baitCounts(const StatusData& d) {
  BaitCounts c;
  if (!d.State) return c;
  for (const auto& [id, b] : d.State->Baits) {
    if (b.Status == "retired") continue;
    ++c.counted;
    if (b.Status == "ok") ++c.healthy;
  }
  return c;
}

// True implies that State is set; responseBlock relies on this and reads the state unchecked.
bool responseActive(const StatusData& d) {
  return d.State && (d.State->Isolation || !d.State->Frozen.empty() || !d.State->Blocked.empty());
}

// Something tripped and waits for the person: a response in force or an alert not yet answered.
// Then the alerts come before the health cards, where a short console still shows them.
bool tripped(const StatusData& d) {
  if (responseActive(d)) return true;
  // The limited record has no alert list, so the published count has to answer here.
  if (d.Limited) return d.OpenCount > 0;
  return std::ranges::any_of(d.Alerts, [](const alerts::Alert& a) { return a.Status == alerts::kOpen; });
}

std::string responseBlock(const StatusData& d, int width) {
  const auto& st = *d.State;
  std::vector<std::string> lines;
  if (st.Isolation) {
    const std::string since = FormatClock(st.Isolation->Since, "%b %e %H:%M");
    // An isolation that names no alert is shown with its time alone, without an empty pair of
    // brackets.
    if (st.Isolation->AlertID.empty())
      lines.push_back(fmt::format("This PC is cut off from the network since {}.", since));
    else
      lines.push_back(fmt::format("This PC is cut off from the network since {} (alert {}).", since,
                                  Visible(shortID(st.Isolation->AlertID))));
  }
  if (!st.Frozen.empty()) lines.push_back(plural(static_cast<int>(st.Frozen.size()), "process", "processes") + " frozen.");
  if (!st.Blocked.empty())
    lines.push_back(plural(static_cast<int>(st.Blocked.size()), "program", "programs") + " cut off from the internet.");
  lines.push_back("");
  lines.push_back(Hint("Look at it:", d.Limited ? "veq alerts" : "veq alerts show <id>") + "     " +
                  Hint("Undo everything when safe:", "veq release"));
  const std::string text = CriticalStyle.Bold().Render("● RESPONSE ACTIVE") + "\n" + str::Join(lines, "\n");
  // The width set is two less than the space given, which leaves a column on each side for the
  // border. The lower bound keeps a tiny console from giving a negative width.
  return Style().Border(HeavyBorder()).BorderForeground(Critical).Padding(0, 2).Width(std::max(width - 2, 6)).Render(text);
}

// Takes the place of the response block when no response is active. The order of the tests
// matters: the second one is reached only when a bait is unhealthy, none is counted or the state
// is missing, and every service word other than "running" ends up as not protected.
std::string verdictLine(const StatusData& d) {
  const auto c = baitCounts(d);
  if (d.Service == "running" && c.allHealthy())
    return " " + OKStyle.Bold().Render("● Protected") + MutedStyle.Render(fmt::format("  ·  {} baits armed", c.healthy));
  if (d.Service == "running")
    return " " + WarnStyle.Bold().Render("● Needs attention") +
           MutedStyle.Render("  ·  some baits are missing or changed: ") + CmdStyle.Render("veq doctor --fix");
  return " " + CriticalStyle.Bold().Render("● Not protected") + MutedStyle.Render("  ·  the service isn't running: ") +
         CmdStyle.Render("veq doctor --fix");
}

std::vector<std::string> protectionLines(const StatusData& d, const StatusEnv& env) {
  std::vector<std::string> lines;
  const bool running = d.Service == "running";
  // Null when there is no state or no heartbeat has been recorded. Otherwise it points into d, so
  // it's valid only as long as the record is.
  const Time* beat = d.State && !d.State->Heartbeat.IsZero() ? &d.State->Heartbeat : nullptr;
  // A service can be reported as running and yet do nothing; an old heartbeat replaces the check
  // mark with a warning. With no heartbeat at all the plain service line stands.
  if (running && beat && env.now.Sub(*beat) > kQuietAfter) {
    lines.push_back(WarnStyle.Render("!") + " Service running, but quiet since " + agoAt(*beat, env.now));
  } else {
    std::string line = Check(running, "Service " + Visible(d.Service));
    if (running) line += MutedStyle.Render(fmt::format("  {}, {}", svcctl::kDisplayName, env.serviceExe));
    lines.push_back(std::move(line));
  }
  if (d.State)
    for (const auto& h : d.State->Health) {
      // Baits are left to the count line below, which is worked out from the bait records. The
      // names are matched exactly, so a renamed health entry would show up here.
      if (h.Name == "Baits" || h.Name == "Network guard") continue;
      lines.push_back(Check(h.OK, Visible(h.Name) + ": " + Visible(h.Detail)));
    }
  const auto c = baitCounts(d);
  lines.push_back(Check(c.allHealthy(), fmt::format("{} of {} baits healthy", c.healthy, c.counted)));
  if (beat) lines.push_back(FaintStyle.Render("last check " + agoAt(*beat, env.now)));
  return lines;
}

std::string versionRow(const StatusData& d, const StatusEnv& env) {
  std::string v = d.State && !d.State->ServiceVersion.empty() ? Visible(d.State->ServiceVersion) : "version ?";
  // The conditional yields a temporary optional, not a reference into the state; binding it to a
  // const reference keeps it alive to the end of the function.
  const auto& up = d.State ? d.State->Update : std::nullopt;
  // A recent update takes the place of "auto-update on" for a week: 6 days ago reads "updated 6d
  // ago", 8 days ago reads "auto-update on" again. With auto-update off the date isn't shown.
  if (d.Cfg.AutoUpdate && up && !up->UpdatedAt.IsZero() && env.now.Sub(up->UpdatedAt) < kUpdatedWithin)
    v += " · updated " + agoAt(up->UpdatedAt, env.now);
  else
    v += d.Cfg.AutoUpdate ? " · auto-update on" : " · auto-update off";
  return FaintStyle.Render(v);
}

std::vector<std::string> responseLines(const StatusData& d, const StatusEnv& env) {
  std::vector<std::string> lines;
  // In the limited view Cfg holds placeholders, so none of the tiers or traps may be printed from
  // it.
  if (d.Limited) {
    lines.push_back(label("settings") + "shown to administrators");
  } else {
    auto actions = [&](const std::string& tier) {
      auto it = d.Cfg.Responses.find(tier);
      // A tier missing from the map is the same as one with an empty list: both read "alert only".
      return actionList(it == d.Cfg.Responses.end() ? std::vector<config::Action>{} : it->second);
    };
    lines.push_back(TitleStyle.Render(d.Cfg.PresetName()));
    lines.push_back(label("critical") + actions(std::string(config::TierCritical)));
    lines.push_back(label("suspicious") + actions(std::string(config::TierWarn)));
    // Both have to hold: when critical is the one tier with a response, there is no learning line
    // even while the learning time still runs.
    if (d.Cfg.Learning(env.now) && d.Cfg.LearningMatters())
      lines.push_back(MutedStyle.Render("learning, ") + WarnStyle.Render(untilAt(d.Cfg.LearningUntil, env.now)) +
                      MutedStyle.Render(": only critical is stopped"));
    std::vector<std::string> traps;
    auto sw = [](bool on) { return on ? OKStyle.Render("on") : FaintStyle.Render("off"); };
    // A trap the platform can't run is left out instead of shown as off; with neither one, the
    // whole row goes.
    if (env.clippers) traps.push_back("clippers " + sw(d.Cfg.ClipboardBait));
    if (env.miners) traps.push_back("miners " + sw(d.Cfg.MinerTrap));
    if (!traps.empty()) lines.push_back(label("traps") + str::Join(traps, MutedStyle.Render(" · ")));
  }
  const bool isolated = d.State && d.State->Isolation;
  lines.push_back(label("network") + (isolated ? CriticalStyle.Bold().Render("isolated") : OKStyle.Render("online")));
  lines.push_back(versionRow(d, env));
  return lines;
}

std::string card(std::string_view title, const std::vector<std::string>& lines, int width) {
  std::string text = HeadingStyle.Render(title);
  for (const auto& l : lines) {
    text += '\n';
    // Each line is cut rather than wrapped, so a long path or health detail can't make the card
    // taller.
    text += Truncate(l, width - 6);
  }
  return CardStyle.Width(std::max(width - 2, 5)).Render(text);
}

std::string reportsLine(const StatusEnv& env) {
  return "  " + Hint("Full reports, in your web browser:", "veq reports") +
         FaintStyle.Render("  (" + env.reportsWhere + ")") + "\n";
}

std::string recentAlerts(const StatusData& d, const StatusEnv& env) {
  const std::string nothing =
      MutedStyle.Render("  Nothing has touched your baits yet. ") + Hint("See what a catch looks like:", "veq test") + "\n";
  // With full rights the alerts themselves are listed, and an empty list leaves out the reports
  // line. The limited branch below has only counts to go by and ends with the reports line in each
  // case.
  if (!d.Limited) {
    if (d.Alerts.empty()) return nothing;
    return AlertTable(d.Alerts, env.width) + "\n" + reportsLine(env);
  }
  std::string out;
  if (d.AlertCount <= 0) {
    out = nothing;
  } else if (d.OpenCount < 1) {
    out = MutedStyle.Render("  " + plural(d.AlertCount, "alert", "alerts") + " in the history, all answered.  ") +
          Hint("See them:", "veq alerts") + "\n";
  } else {
    out = "  " + WarnStyle.Render(plural(d.OpenCount, "alert is", "alerts are") + " waiting for your answer") +
          MutedStyle.Render(fmt::format(" ({} in total).  ", d.AlertCount)) + Hint("See them:", "veq alerts") + "\n";
  }
  out += FaintStyle.Render("  Alerts and baits are only shown to administrators (the commands ask for it).") + "\n";
  return out + reportsLine(env);
}

}  // namespace

std::string plural(int n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 " + std::string(one);
  return fmt::format("{} {}", n, many);
}

std::string actionList(const std::vector<config::Action>& actions) {
  if (actions.empty()) return FaintStyle.Render("alert only");
  std::vector<std::string> words;
  for (const auto& a : actions) words.push_back(Visible(responseWord(a)));
  return str::Join(words, " + ");
}

// The settings decide which record is built. If they can be read, a state or alert list that fails
// to load just stays empty. If not, the public record is tried, and Err is left set when that
// fails too.
StatusData loadStatus(std::string service) {
  StatusData d;
  d.At = Now();
  d.Service = std::move(service);
  auto cfg = config::LoadConfig();
  if (cfg) {
    d.Cfg = std::move(*cfg);
    if (auto st = config::LoadState()) d.State = std::move(*st);
    if (auto list = alerts::List(kRecentAlerts)) d.Alerts = std::move(*list);
    return d;
  }
  d.Err = cfg.error();
  // Has to come before the public record is read: one left on disk would otherwise make a machine
  // without settings look installed.
  if (Is(*d.Err, codes::kNotInstalled)) return d;
  auto pub = config::LoadPublic();
  if (pub) {
    // The settings error has been dealt with by now, and leaving it set would make renderStatus
    // show it instead of the page.
    d.Err.reset();
    d.Limited = true;
    auto view = pub->View();
    d.Cfg = std::move(view.config);
    d.State = std::move(view.state);
    d.AlertCount = pub->Alerts;
    d.OpenCount = pub->OpenAlerts;
    return d;
  }
  // A service that has just started may not have published yet, so this message replaces the
  // access error. In any other service state the error from the settings stays.
  if (d.Service == "running")
    d.Err = Error("VEQ is running, but its status isn't available yet (it's published within a minute of starting)");
  return d;
}

StatusData LoadStatus() { return loadStatus(svcctl::StateOrConsole()); }

StatusEnv currentStatusEnv() {
  const auto f = PlatformFeatures();
  std::string exe = paths::InstalledService();
  // Both separators are looked for, so Windows and POSIX paths give the bare file name; a name
  // without a folder stays whole.
  if (auto i = exe.find_last_of("\\/"); i != std::string::npos) exe.erase(0, i + 1);
  return {.width = screenWidth(), .now = Now(), .clippers = f.Clipper, .miners = f.Miner, .serviceExe = exe,
          .reportsWhere = report::Where()};
}

std::string RenderStatus(const StatusData& d) { return renderStatus(d, currentStatusEnv()); }

std::string renderStatus(const StatusData& d, const StatusEnv& env) {
  std::string out = Banner(kTagline) + "\n\n";
  // The record behind an error may be empty, so nothing after this point is drawn from it.
  if (d.Err)
    return out + CriticalStyle.Render("✗ ") + Visible(d.Err->message()) + "\n\n" + Hint("Set it up with", "veq install") +
           "\n";
  const int w = env.width;
  out += responseActive(d) ? responseBlock(d, w) : verdictLine(d);
  // At 100 columns (100 - 3) / 2 gives 48, and the right card takes the odd column with 49.
  const int left = (w - 3) / 2;
  const int right = w - left - 3;
  const std::string protection = card("Protection", protectionLines(d, env), left);
  const std::string response = card("Response", responseLines(d, env), right);
  const std::string cards =
      w >= kSideBySide ? JoinHorizontal({protection, " ", response}) + "\n" : protection + "\n" + response + "\n";
  const std::string recent = Heading(" Recent alerts") + "\n" + recentAlerts(d, env);
  // The same parts in another order: the alerts move above the cards when someone has to act.
  if (tripped(d)) return out + "\n" + recent + "\n" + cards;
  return out + "\n\n" + cards + recent;
}

StatusModel::StatusModel(StatusData first, Loader load, Renderer render, platform::ConsoleSize size)
    : data(std::move(first)), load_(std::move(load)), render_(std::move(render)), size_(size) {}

namespace {
// One timer gives one TickMsg. Init starts the chain and Update carries it on.
Command tick() {
  return Tick(kReloadEvery, [](const Time& t) -> Msg { return TickMsg{t}; });
}
}  // namespace

Command StatusModel::Init() { return tick(); }

std::vector<std::string> StatusModel::page() const {
  auto lines = SplitLines(render_(data, size_.cols > 0 ? size_.cols : 80));
  // A page that ends in a line break splits into a last empty line. Dropping it leaves just the
  // one blank line added next.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  lines.emplace_back();  // a blank line above the keys
  return lines;
}

// One row is kept for the key line. With unknown rows this gives 1, which is why Update and View
// test size_.rows themselves before they scroll.
int StatusModel::shown() const { return std::max(size_.rows - 1, 1); }

Command StatusModel::Update(const Msg& msg) {
  Command next;
  if (std::any_cast<TickMsg>(&msg)) {
    // The next timer is made after the load has returned, so a slow load delays the following
    // tick.
    data = load_();
    next = tick();
  } else if (const auto* r = std::any_cast<ResizeMsg>(&msg)) {
    size_ = {r->cols, r->rows};
  } else if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
    const auto& name = k->key.name;
    if (name == "q" || name == "esc" || name == "ctrl+c") return Quit();
    // Must not return tick(): the running timer goes on, and each press would add another chain of
    // reloads.
    if (name == "r") data = load_();
    if (name == "up" || name == "k") top_ -= 1;
    if (name == "down" || name == "j") top_ += 1;
    // A screen less one line, so one line stays in view: with 10 rows, 9 are shown and a page
    // moves by 8.
    if (name == "pgup") top_ -= shown() - 1;
    if (name == "pgdown") top_ += shown() - 1;
  }
  // A page that now fits, or got shorter, shows its end instead of blank lines.
  const int rows = static_cast<int>(page().size());
  // The keys above may have pushed top_ past either end, and a reload or resize may have changed
  // the page, so it's clamped after every message. With 31 lines and 9 shown, the largest value is
  // 22.
  top_ = size_.rows > 0 ? std::clamp(top_, 0, std::max(rows - shown(), 0)) : 0;
  return next;
}

std::string StatusModel::View() const {
  auto lines = page();
  const bool fits = size_.rows <= 0 || std::ssize(lines) <= shown();
  std::string keys = "  q quit · r refresh · live, updates every 2s";
  if (!fits) {
    // The min keeps the erase inside the page should top_ be past its end.
    lines.erase(lines.begin(), lines.begin() + std::min<std::ptrdiff_t>(top_, std::ssize(lines)));
    if (std::ssize(lines) > shown()) lines.resize(static_cast<std::size_t>(shown()));
    keys = "  ↑↓ PgUp PgDn scroll · q quit · r refresh · live, every 2s";
  }
  return str::Join(lines, "\n") + "\n" + FaintStyle.Render(Truncate(keys, size_.cols > 0 ? size_.cols : 80)) + "\n";
}

Status showStatus(bool once, const StatusModel::Loader& load) {
  StatusData first = load();
  if (once || !IsTTY() || DumbTerminal()) {
    std::string page = RenderStatus(first);
    // Written by length in one piece, and flushed before the function returns.
    std::fwrite(page.data(), 1, page.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  auto size = platform::StdoutConsoleSize();
  StatusModel m(std::move(first), load,
                [](const StatusData& d, int width) {
                  // The environment is read again at each draw, so "1m ago" keeps moving; the
                  // width comes from the model, which follows resizes.
                  auto env = currentStatusEnv();
                  env.width = width;
                  return renderStatus(d, env);
                },
                size.value_or(platform::ConsoleSize{}));
  return Program({.fullScreen = true}).Run(m);
}

Status RunDashboard(bool once) { return showStatus(once, LoadStatus); }

}  // namespace veq::ui
