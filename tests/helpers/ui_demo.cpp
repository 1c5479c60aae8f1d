// The console screens as the tests drive them in tmux.
//   ui_demo width                      prints the layout width and whether output is a console
//   ui_demo steps <hold>               a step list; "Planting baits" waits for the file <hold>
//   ui_demo slow <hold> <marker>       "Copying program files" waits for <hold>; the step after it
//                                      writes <marker> if it ever runs
//   ui_demo form                       three pages: a select, a masked input, a yes/no question
//   ui_demo wizard                     the set-up wizard of a first install, then its result
//   ui_demo end <segv|term|int|throw>  a full-screen view that ends the process that way
//   ui_demo dashboard                  the live status page after a catch: three alerts, the PC
//                                      isolated, a process frozen, a long health line
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/form.h"
#include "ui/loop.h"
#include "ui/status.h"
#include "ui/steps.h"
#include "ui/theme.h"
#include "ui/wizard.h"

namespace {

using namespace veq;
using install::ProgressFn;
// The 64-bit type keeps the byte counts handed to the progress callback in 64-bit arithmetic.
constexpr std::int64_t kMiB = 1024 * 1024;

// Polls every 10 ms and has no time limit: the step that calls it stays unfinished until the test
// creates the file, so the test decides how long the screen stands still.
void waitForFile(const std::string& path) {
  while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Of the steps built here, only "Saving your settings" in steps() passes soft as true, and that
// step is also the one made to fail.
install::Step step(std::string name, std::function<Result<std::string>(const ProgressFn&)> run, bool soft = false) {
  return {std::move(name), std::move(run), soft};
}

// Turns a screen's outcome into a line on standard output and the exit code: 0 for success, 1 for
// an error.
int report(const Status& st) {
  fmt::print("result: {}\n", st ? "ok" : st.error().message());
  return st ? 0 : 1;
}

// Covers three kinds of step in one run: plain successes, a soft step that fails, and one that
// stalls on the hold file. The lambda copies hold, so it doesn't depend on the caller's string.
int steps(const std::string& hold) {
  return report(ui::RunSteps(
      "Setting up Vequell",
      {
          step("Stopping the service", [](const ProgressFn&) -> Result<std::string> { return "was not running"; }),
          step("Copying program files",
               [](const ProgressFn& p) -> Result<std::string> {
                 // The loop includes 20, so the last of its 21 calls reports 20 of 20 MiB, a full
                 // bar, before the step returns.
                 for (int i = 0; i <= 20; i++) p(i * kMiB, 20 * kMiB, install::kBytes);
                 return "3 files";
               }),
          step(
              "Saving your settings",
              [](const ProgressFn&) -> Result<std::string> { return Fail("could not reach the service"); }, true),
          step("Planting baits",
               [hold](const ProgressFn& p) -> Result<std::string> {
                 // Reported before the wait, so 7 of 12 is the step's latest progress for as long
                 // as the file is missing.
                 p(7, 12, "baits");
                 waitForFile(hold);
                 return "12 baits";
               }),
          step("Starting the service", [](const ProgressFn&) -> Result<std::string> { return "running"; }),
      }));
}

// The stalled step comes before the one that writes the marker, so the marker's existence tells a
// test whether the list went on past the copying.
int slow(const std::string& hold, const std::string& marker) {
  return report(ui::RunSteps(
      "Setting up Vequell",
      {
          step("Stopping the service", [](const ProgressFn&) -> Result<std::string> { return "was not running"; }),
          step("Copying program files",
               [hold](const ProgressFn& p) -> Result<std::string> {
                 // 20 MiB is 20971520 bytes, and 62% of that, cut to a whole byte, is 13002342:
                 // about 12.4 MiB.
                 p(13002342, 20 * kMiB, install::kBytes);
                 waitForFile(hold);
                 return "3 files";
               }),
          step("Saving your settings",
               [marker](const ProgressFn&) -> Result<std::string> {
                 // The temporary stream is closed at the end of this statement, so the marker is
                 // on disk before the step returns.
                 std::ofstream(marker) << "ran\n";
                 return "";
               }),
      }));
}

// The fields write their answers through pointers to these locals, which must therefore outlive
// the run of the form.
int form() {
  std::string kind = "ntfy", token;
  bool go = false;
  ui::Form f({
      ui::Page(ui::Select()
                   .Title("Get alerts on your phone too?")
                   .Options({{"ntfy", "ntfy"}, {"Discord", "discord"}, {"Email", "email"}, {"Pushover", "pushover"}})
                   .Value(&kind)),
      ui::Page(ui::Input()
                   .Title("Access token")
                   .Description("Only for protected topics on your own server.")
                   .Masked()
                   .Validate([](std::string_view v) -> Status {
                     if (v.size() < 4) return Fail("at least 4 characters");
                     return {};
                   })
                   .Value(&token)),
      ui::Page(ui::Confirm().Title("Install Vequell?").Affirmative("Install").Negative("Cancel").Value(&go)),
  });
  auto st = f.WithTheme(ui::Theme()).WithWidth(ui::FormWidth()).Run();
  // On an error the answers are not printed, only the result line, and the exit code is 1.
  if (!st) return report(st);
  fmt::print("answers: kind={} token={} go={}\n", kind, token, go);
  return 0;
}

// Feeds the wizard a made-up person and three available baits that are on by default, then prints
// the chosen options. Nothing is installed here.
int wizard() {
  ui::WizardInput in;
  in.Person.Name = "alex";
  in.Person.Profile = "C:\\Users\\alex";
  for (const char* id : {"passwords", "wallet", "notes"}) {
    baits::Availability a;
    a.Spec.ID = id;
    a.Spec.Name = std::string("Fake ") + id;
    a.Spec.Description = std::string("a fake ") + id + " file";
    a.Spec.Default = true;
    a.Available = true;
    in.Plan.push_back(a);
  }
  auto r = ui::RunWizard(in);
  if (!r) return report(Status(Fail(r.error())));
  const install::Options& o = r->options;
  // Keeps three cases apart: an option never set prints "absent", while one set to false prints
  // "off".
  auto opt = [](const std::optional<bool>& b) { return b ? (*b ? "on" : "off") : "absent"; };
  fmt::print("wizard: proceed={}\nbaits={}\npreset={} learning={} phone={}\nclippers={} miners={}\nrazariraz={}\n"
             "updates={}\n",
             r->proceed, fmt::join(o.Baits, ","), o.Preset, o.LearningDays, o.Phone.Kind.empty() ? "off" : o.Phone.Kind,
             opt(o.ClipboardBait), opt(o.MinerTrap), o.RazAriraz ? fmt::format("{}", fmt::join(*o.RazAriraz, ",")) : "absent",
             o.AutoUpdate);
  return 0;
}

// Draws one full-screen frame, then ends the process the way asked.
class Ender : public ui::Model {
 public:
  explicit Ender(std::string how) : how_(std::move(how)) {}
  ui::Command Init() override {
    // The tick delivers an int after 1 ms, which makes Update run from inside the running program,
    // with the view already started.
    return ui::Tick(std::chrono::milliseconds(1), [](const Time&) -> ui::Msg { return 1; });
  }
  ui::Command Update(const ui::Msg& m) override {
    // The pointer form of any_cast gives null for another type instead of throwing, so messages
    // other than the tick's int are ignored.
    if (!std::any_cast<int>(&m)) return {};
    if (how_ == "segv") std::raise(SIGSEGV);
    if (how_ == "term") std::raise(SIGTERM);
    if (how_ == "int") std::raise(SIGINT);
    // Reached for "throw" and any other word, and also if a raised signal is handled and raise
    // returns.
    throw std::runtime_error("the view broke");
  }
  std::string View() const override { return "a full-screen view\n"; }

 private:
  std::string how_;
};

int end(const std::string& how) {
  fmt::print("before the view\n");
  // A process killed by a signal doesn't flush its stdio buffers, so without this the line could
  // be lost when output is not a terminal.
  std::fflush(stdout);
  Ender m(how);
  try {
    (void)ui::Program({.fullScreen = true}).Run(m);
  } catch (const std::exception& e) {
    // Exit code 3 sets a caught exception apart from a normal end, which gives 0.
    fmt::print("caught: {}\n", e.what());
    return 3;
  }
  return 0;
}

// Builds the whole status in memory. Times are offsets from d.At, so the ages on the page come out
// the same whenever the test runs.
ui::StatusData caught() {
  ui::StatusData d;
  d.Cfg = config::Default();
  d.Service = "running";
  d.At = Now();
  config::State st;
  for (const char* id : {"b1", "b2", "b3"}) st.Baits[id].Status = "ok";
  st.Heartbeat = d.At.Add(-std::chrono::seconds(30));
  st.ServiceVersion = "1.4.0";
  // The "(END)" closing the text lets a test see whether the long line was shown to its last word.
  st.Health = {{.Name = "Event log", .OK = true,
                .Detail = "reading the security and system logs, none dropped (END)"}};
  st.Isolation =
      config::Isolation{.Since = d.At.Add(-std::chrono::minutes(5)), .AlertID = "20250304-120010-ab10", .Method = "wfp"};
  // One default-made entry is enough to stand for a single frozen process.
  st.Frozen.resize(1);
  d.State = st;
  const char* programs[] = {"stealer.exe", "helper.exe", "backup.exe"};
  for (int i = 0; i < 3; ++i) {
    alerts::Alert a;
    // For i = 0 the ID ends in "10-ab10", the same ID the isolation above names as its alert, so
    // the two must change together.
    a.ID = fmt::format("20250304-1200{}-ab{}", 10 + i, 10 + i);
    // Gives 5, 4 and 3 minutes ago; the first matches the start of the isolation.
    a.Time = d.At.Add(-std::chrono::minutes(5 - i));
    a.Tier = i == 0 ? "critical" : "warn";
    a.Title = "Read a bait";
    a.Status = "open";
    a.Baits = {{.Name = "Firefox logins"}};
    a.Process = alerts::Process{.PID = 9, .Image = std::string(R"(C:\Users\ann\Downloads\)") + programs[i]};
    // Inserting at the front leaves the newest first: backup.exe, helper.exe, then the critical
    // stealer.exe.
    d.Alerts.insert(d.Alerts.begin(), a);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing argument becomes an empty string, so argv is not read past its end.
  auto arg = [&](int i) { return argc > i ? std::string(argv[i]) : std::string(); };
  if (mode == "width") {
    fmt::print("width={} tty={}\n", ui::Width(), ui::IsTTY() ? 1 : 0);
    return 0;
  }
  if (mode == "steps") return steps(arg(2));
  if (mode == "slow") return slow(arg(2), arg(3));
  if (mode == "form") return form();
  if (mode == "wizard") return wizard();
  if (mode == "end") return end(arg(2));
  // Hands over the function itself, not its result, so the data is built when showStatus calls it.
  if (mode == "dashboard") return report(ui::showStatus(false, caught));
  fmt::print(stderr, "usage: ui_demo width|steps|slow|form|wizard|end|dashboard ...\n");
  // Code 2 marks wrong usage, apart from the 1 that report() gives for a failed screen.
  return 2;
}
