// What happened: `alerts` (the list, one alert in full, its record) and the report pages
// (`report`, `reports`), served once to the browser.
#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "report/report.h"
#include "ui/alertview.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

constexpr std::string_view kReportsTitle = "VEQ's reports name its bait files, so only administrators can open them.";
// How many alerts the plain list asks for; `--all` asks with 0, which means no limit.
constexpr int kShownAlerts = 25;
// Used in the wording only. The wait itself is `ops.pageWait`, so the two must agree for the
// messages to be true.
constexpr int kPageMinutes = 3;

Status list(Run& run, bool all) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto got = answerOps(run).list(all ? 0 : kShownAlerts);
  if (!got) return Fail(got.error());
  // Made as an array from the start, so that having no alerts gives `[]` in the details and not
  // null.
  auto rows = nlohmann::ordered_json::array();
  for (const auto& a : *got) rows.push_back(jsonx::ToJson(a));
  // Set before the empty check, so scripts get the `alerts` key whether or not there are any.
  run.setOrderedDetails({{"alerts", rows}});
  if (got->empty()) {
    fmt::print("{}{}\n", ui::MutedStyle.Render("No alerts yet. "), ui::Hint("Try", "veq test"));
    return {};
  }
  fmt::print("{}\n", ui::AlertTable(*got, ui::Width()));
  fmt::print("{}{}\n", ui::Hint("Details:", "veq alerts show <id>"),
             ui::MutedStyle.Render("  (the last part of the ID is enough)"));
  fmt::print("{}{}\n", ui::Hint("Full reports, in your web browser:", "veq reports"),
             ui::MutedStyle.Render("  (also: " + report::Where() + ")"));
  return {};
}

// Shared by `show` and `json`: checks for administrator rights before touching the store, then
// puts the record into the run's details. Details are set only once the load has worked, so a
// failed lookup leaves none.
Result<alerts::Alert> loadStored(Run& run, const std::string& id) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto a = answerOps(run).load(id);
  if (!a) return Fail(a.error());
  run.setOrderedDetails(jsonx::ToJson(*a));
  return a;
}

// Serves the page once and opens it (or prints its address); closed on every way out.
Status showPage(Run& run, std::string page, bool noBrowser) {
  const auto& ops = answerOps(run);
  auto st = report::Show(
      std::move(page),
      [&](const std::string& url) -> Status {
        // The address goes out before the wait, whatever the browser does: a browser that never
        // comes (none installed, another desktop) would otherwise leave the person looking at
        // nothing for minutes.
        const auto howTo = ui::MutedStyle.Render(
            fmt::format("Open it in your web browser within {} minutes. It works once, on this PC only.", kPageMinutes));
        std::string lead;  // the line above the address
        if (!noBrowser) {
          // A browser that won't open isn't returned as an error. It only changes the line above
          // the address, and the page goes on being served.
          if (auto st = ops.open(url, elevatedNow(run)); st)
            lead = ui::MutedStyle.Render("Opening it in your web browser… If nothing opens, use this address:");
          else  // the address is still served: the person may open it by hand
            lead = ui::WarnStyle.Render("Couldn't open the browser (" + st.error().message() +
                                        "). Open this address in it yourself:");
        }
        // With `--no-browser` the lead is empty, so no blank line comes before the address.
        if (!lead.empty()) fmt::print("{}\n", ui::Wrap(lead, ui::Width()));
        // The address is printed unwrapped, because a line break inside it would spoil it for
        // copying; only the explanation is fitted to the width.
        fmt::print("{}\n{}\n", url, ui::Wrap(howTo, ui::Width()));
        // Output to a pipe is buffered, and the wait starts after this function returns; without
        // the flush the address could show up only once the wait is over.
        std::fflush(stdout);
        return {};
      },
      ops.pageWait);
  // Only the page never being picked up gets its own wording, with the advice to run the command
  // again. Other errors are passed on as they are.
  if (!st && report::IsNotOpened(st.error()))
    return Fail(exitf("the browser didn't pick the page up in {} minutes; it's no longer served. Run this again to "
                      "open it",
                      kPageMinutes));
  if (!st) return st;
  // Reached only after the page was picked up; the failures above return first and leave the flag
  // alone.
  run.noPauseOnSuccess = true;
  return {};
}

}  // namespace

std::function<Status()> alertsCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    bool all = false;
    std::string id;
  };
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The returned function holds a share of them, which keeps them alive until it runs.
  auto f = std::make_shared<Flags>();
  cmd.add_flag("--all", f->all, "show every alert");
  // Both subcommands write into the same `id`, so the code that runs later needn't know which one
  // filled it.
  auto sub = [&](std::string name, std::string text) {
    auto* c = cmd.add_subcommand(std::move(name), std::move(text));
    // Options the subcommand doesn't know go up to `alerts`, so `--all` is accepted after `show
    // <id>` too.
    c->fallthrough();
    // Called with no name, this removes the subcommand's own help flag.
    c->set_help_flag();
    c->add_option("id", f->id, "the alert's id, or its last part")->required();
    return c;
  };
  auto* show = sub("show", "Everything about one alert");
  auto* json = sub("json", "Raw alert JSON (for scripts)");
  auto done = alertsDoneCmd(cmd, run);
  return [&run, f, show, json, done]() -> Status {
    // The subcommands are tried in turn, and the list is what remains when none of them was given.
    if (done.App->parsed()) return done.Run();
    if (show->parsed()) {
      auto a = loadStored(run, f->id);
      if (!a) return Fail(a.error());
      fmt::print("{}", ui::AlertDetail(*a));
      return {};
    }
    if (json->parsed()) {
      auto a = loadStored(run, f->id);
      if (!a) return Fail(a.error());
      fmt::print("{}\n", jsonx::Marshal(*a, 2));
      return {};
    }
    return list(run, f->all);
  };
}

std::function<Status()> reportCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string id;
    bool noBrowser = false;
  };
  auto f = std::make_shared<Flags>();
  cmd.add_option("alert-id", f->id, "the alert's id, or its last part")->required();
  cmd.add_flag("--no-browser", f->noBrowser, "don't open the browser: print the page's one-time address instead");
  cmd.footer(
      "Opens everything VEQ found about a program it caught (the same as `veq autopsy`) as a page in your\nweb "
      "browser: what it opened of yours, where it sent it, what it left behind, and what to do.\n\nThe page isn't "
      "saved anywhere: your browser gets it once, from this computer only. To see it again,\nopen it again (or `veq "
      "reports` for all of them).");
  return [&run, f]() -> Status {
    // Rights come first, so someone without them doesn't learn whether an alert exists.
    if (auto e = run.requireAdminQuietly(kReportsTitle)) return Fail(*e);
    const auto& ops = answerOps(run);
    auto a = ops.load(f->id);
    if (!a) return Fail(a.error());
    // An alert can load well and still have no report. This has to be caught before the page is
    // built, and the message points to the view that does work for it.
    if (!a->Autopsy)
      return Fail(exitf("alert {} has no report: VEQ writes one when it catches a program and looks into what it did "
                        "(see `veq alerts show {}`)",
                        f->id, f->id));
    return showPage(run, report::Page(*a, ops.pager), f->noBrowser);
  };
}

std::function<Status()> reportsCmd(CLI::App& cmd, Run& run) {
  // Shared for the same reason as the flags above: parsing writes to it after this function has
  // returned.
  auto noBrowser = std::make_shared<bool>(false);
  cmd.add_flag("--no-browser", *noBrowser, "don't open the browser: print the page's one-time address instead");
  cmd.footer(
      "Opens the list of VEQ's reports in your web browser, newest first: pick one to see it whole.\nOn Windows, the "
      "Start menu's \"VEQ\" (the app) or \"VEQ reports\" opens the same list. The page isn't saved anywhere.");
  return [&run, noBrowser]() -> Status {
    if (auto e = run.requireAdminQuietly(kReportsTitle)) return Fail(*e);
    const auto& ops = answerOps(run);
    // 0 asks for every alert; the limit of the plain `alerts` list doesn't apply here.
    auto all = ops.list(0);
    if (!all) return Fail(all.error());
    return showPage(run, report::Index(*all, ops.pager), *noBrowser);
  };
}

}  // namespace veq::cli::detail
