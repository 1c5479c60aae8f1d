// `veq ioc` (the addresses a caught program was sending to, and their takedowns) and
// `veq alerts done` (ticking off the steps of what to do after a catch).
#include "cli/cli11.h"

#include <fmt/format.h>

#include "alerts/texts.h"
#include "base/jsonx.h"
#include "base/fmtx.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "ui/theme.h"

namespace veq::cli::detail {
namespace {

using namespace std::chrono_literals;

// Finds one address or one to-do step of a stored alert from what the person typed, acts on it,
// and keeps the outcome in the alert. The command runs share one order: administrator rights, then
// the alert loaded through IocOps, then the chosen action. Changes are saved as an edit that
// ops.update applies to the stored alert, not by writing back the copy loaded earlier. The typed
// arguments sit in a shared struct, because they are filled in only after the functions that build
// the commands have returned.
constexpr auto kDeleteLimit = 30s;

// The length limit keeps the callers' std::stoi in range: four digits reach 9999 at most. Leading
// zeros count towards it, so with a limit of 4 "0001" passes and "00001" doesn't.
bool wholeNumber(std::string_view text, std::size_t longest) {
  return !text.empty() && text.size() <= longest && str::IsDigits(text);
}

std::string clockText(const Time& t) { return FormatClock(t.Local(), "%b %e %H:%M"); }

// Turns the optional error of requireAdmin into a Status the command runs can return as it is.
Status needAdmin(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  return {};
}

}  // namespace

Result<NumberedAddress> addressAt(const alerts::Alert& a, std::string_view text) {
  // An alert without an autopsy and one whose autopsy found nothing get the same answer, and the
  // code below may then read the list freely.
  if (!a.Autopsy || a.Autopsy->Addresses.empty())
    return Fail(exitf("VEQ found no address this program was sending to (alert {})", a.ID));
  const auto& list = a.Autopsy->Addresses;
  if (wholeNumber(text, 4)) {
    int n = std::stoi(std::string(text));
    // Numbers start at 1 and the list at 0, so "2" gives list[1]. The test for n >= 1 comes before
    // the index is made: "0" would otherwise wrap round to a huge one.
    if (n >= 1 && static_cast<std::size_t>(n) <= list.size()) return NumberedAddress{n, list[static_cast<std::size_t>(n - 1)]};
  }
  // Reached both by text that is no number and by a number out of range, which is why the text is
  // quoted as typed.
  return Fail(exitf("no address {}: the numbers are 1 to {} (veq ioc list {})", Quote(text), list.size(),
                    alerts::ShortID(a.ID)));
}

// The refusals all come before the request, so an error result means that nothing was sent. Once
// the request has gone out the result is a Takedone, even when the deletion failed or couldn't be
// saved.
Result<Takedone> deleteWebhook(const platform::HttpContext& ctx, const alerts::Alert& a, std::string_view text,
                               bool offline, const IocOps& ops,
                               const std::function<Status(const std::function<void(alerts::Alert&)>&)>& save) {
  auto at = addressAt(a, text);
  if (!at) return Fail(at.error());
  const int n = at->N;
  const std::string shortID = alerts::ShortID(a.ID);
  // A bot gets its own message, with the command that does help; the next check turns away the
  // other kinds, so only webhooks get past it.
  if (at->Address.Kind == "telegram-bot")
    return Fail(exitf("address {} is a Telegram bot: nobody but Telegram can shut one down. veq ioc bot-report {} {} "
                      "writes the report",
                      n, shortID, n));
  if (at->Address.Kind != "discord-webhook") return Fail(exitf("address {} isn't a Discord webhook: VEQ only deletes those", n));
  // Looked up before the offline check, so that a finished takedown can be shown again on a PC
  // that is cut off. It is found by the address itself, not by its number.
  if (const auto* had = a.TakedownOf(at->Address.Value)) {
    // The old record is given back without a second request and without calling save.
    if (had->Done()) return Takedone{n, *had, std::nullopt};
    // The comparison is strict: with a wait of 60 seconds, a try after 59 is refused and one after
    // exactly 60 goes out. A record in another unfinished state falls through to a new try at
    // once.
    if (had->State == takedown::kRateLimited && ops.now().Before(had->RetryAt))
      return Fail(exitf("Discord asked to wait: try again after {}", FormatClock(had->RetryAt.Local(), "%H:%M:%S")));
  }
  if (offline)
    return Fail(exitf("this {} is offline: VEQ cut it off from the internet after a catch, so it can't reach Discord. "
                      "Reconnect it first (once the caught program is killed: veq release), then try again",
                      "PC"));
  auto bounded = ctx;
  // The caller's deadline stands when it is sooner; otherwise the request ends 30 seconds from
  // now. The steady clock keeps a change of the PC's time from moving that limit.
  bounded.Deadline = std::min(ctx.Deadline, std::chrono::steady_clock::now() + kDeleteLimit);
  const auto out = ops.client.DeleteWebhook(bounded, at->Address.Value);
  alerts::Takedown rec;
  rec.Kind = at->Address.Kind;
  rec.Value = at->Address.Value;
  rec.State = out.State;
  rec.Words = out.Words;
  rec.Time = ops.now();
  // Counted from the time in the record, not from a second look at the clock, so the two times
  // differ by exactly the wait. In the other states RetryAt stays unset.
  if (out.State == takedown::kRateLimited) rec.RetryAt = rec.Time.Add(out.Wait);
  // The request can't be taken back at this point, so a failed save doesn't hide its outcome: the
  // record is returned with an error that tells both.
  if (auto s = save([&](alerts::Alert& stored) { stored.SetTakedown(rec); }); !s)
    return Takedone{n, rec, Error(fmt::format("{}; and it couldn't be noted in the alert: {}", rec.Words,
                                              s.error().message()))};
  return Takedone{n, rec, std::nullopt};
}

Result<Step> stepOf(const alerts::Alert& a, std::string_view text) {
  auto todo = alerts::Todo(a);
  const std::string shortID = alerts::ShortID(a.ID);
  if (todo.Steps.empty()) return Fail(exitf("alert {} has no steps to tick off", shortID));
  if (wholeNumber(text, 3)) {
    int n = std::stoi(std::string(text));
    // A number out of range fails here and isn't tried as a key.
    if (n < 1 || static_cast<std::size_t>(n) > todo.Steps.size())
      return Fail(exitf("no step {}: the steps are 1 to {}", n, todo.Steps.size()));
    const auto& s = todo.Steps[static_cast<std::size_t>(n - 1)];
    // The whole list goes along so that the caller can count the ticks without building it again.
    return Step{alerts::StepKey(s), s, todo.Steps};
  }
  for (const auto& s : todo.Steps)
    if (alerts::StepKey(s) == text) return Step{std::string(text), s, todo.Steps};
  return Fail(exitf("alert {} has no step {} (the list may have changed: look again)", shortID, Quote(text)));
}

// The client and the abuse desk's address keep the defaults of IocOps.
IocOps SystemIocOps() {
  IocOps o;
  o.load = [](std::string_view id) { return alerts::Load(id); };
  o.update = [](std::string_view id, const std::function<void(alerts::Alert&)>& edit) { return alerts::Update(id, edit); };
  o.loadState = [] { return config::LoadState(); };
  o.now = [] { return Now(); };
  return o;
}

// Gives a reference, not a copy: injected operations must live as long as the run uses them. The
// system's are made at the first call that needs them.
const IocOps& iocOps(const Run& run) {
  if (run.opts && run.opts->Ioc) return *run.opts->Ioc;
  static const IocOps system = SystemIocOps();
  return system;
}

namespace {

// ioc list: the addresses numbered, each with what was done about it or what can be.
Status listAddresses(Run& run, const alerts::Alert& a) {
  const std::string shortID = alerts::ShortID(a.ID);
  jsonx::OJson rows = jsonx::OJson::array();
  // Unlike in addressAt, having no address is a success here, and the details still carry an empty
  // array.
  if (!a.Autopsy || a.Autopsy->Addresses.empty()) {
    fmt::print("{}\n", ui::MutedStyle.Render("VEQ found no address this program was sending to."));
    run.setOrderedDetails({{"addresses", rows}});
    return {};
  }
  int n = 0;
  for (const auto& addr : a.Autopsy->Addresses) {
    ++n;
    jsonx::OJson row;
    row["n"] = n;
    row["kind"] = addr.Kind;
    row["value"] = addr.Value;
    row["where"] = addr.Where;
    const auto* td = a.TakedownOf(addr.Value);
    if (td) row["takedown"] = jsonx::ToJson(*td);
    rows.push_back(std::move(row));
    // The terminal line passes the address through alerts::Visible, while the JSON row above keeps
    // it as stored.
    fmt::print("{:3}. {:<16} {}\n", n, addr.Kind, alerts::Visible(addr.Value));
    // An address with a record shows what happened, and a retry hint unless it is done. Without a
    // record the kind picks the hint, and a kind VEQ has no command for, such as a domain, gets
    // none.
    if (td) {
      fmt::print("     {}\n", ui::MutedStyle.Render(td->Words + " (" + clockText(td->Time) + ")"));
      if (!td->Done()) fmt::print("     {}\n", ui::Hint("Try again:", fmt::format("veq ioc webhook-delete {} {}", shortID, n)));
    } else if (addr.Kind == "discord-webhook") {
      fmt::print("     {}\n", ui::Hint("Shut it down:", fmt::format("veq ioc webhook-delete {} {}", shortID, n)));
    } else if (addr.Kind == "telegram-bot") {
      fmt::print("     {}\n", ui::Hint("Report it to Telegram:", fmt::format("veq ioc bot-report {} {}", shortID, n)));
    }
  }
  run.setOrderedDetails({{"addresses", rows}});
  return {};
}

// ioc webhook-delete: the n-th address's webhook deleted, and what happened kept in the alert.
Status deleteWebhookOf(Run& run, const IocOps& ops, const alerts::Alert& a, const std::string& n) {
  auto st = ops.loadState();
  const bool offline = st && st->Isolation.has_value();  // unreadable: not isolated
  // Fits ops.update to what deleteWebhook takes: the updated alert is dropped and only success or
  // the error is passed on.
  auto save = [&](const std::function<void(alerts::Alert&)>& edit) -> Status {
    auto saved = ops.update(a.ID, edit);
    if (!saved) return Fail(saved.error());
    return {};
  };
  auto done = deleteWebhook(platform::HttpContext{}, a, n, offline, ops, save);
  if (!done) return Fail(done.error());
  // Set before the two failure checks, so the record is among the details also when the command
  // ends in an error.
  run.setOrderedDetails({{"n", done->N}, {"takedown", jsonx::ToJson(done->Record)}});
  // Checked first because this message already holds the record's words as well as the save error.
  if (done->Err) return Fail(*done->Err);
  // A takedown that isn't done makes the command fail, although its record has been saved by now.
  if (!done->Record.Done()) return Fail(Error(done->Record.Words));
  fmt::print("{} {}\n", ui::OKStyle.Render("✓"), done->Record.Words);
  return {};
}

// ioc bot-report: the email to Telegram's abuse desk about the n-th address's bot, printed.
Status reportBotOf(Run& run, const IocOps& ops, const alerts::Alert& a, const std::string& n) {
  auto at = addressAt(a, n);
  if (!at) return Fail(at.error());
  if (at->Address.Kind != "telegram-bot") return Fail(exitf("address {} isn't a Telegram bot", at->N));
  // An alert without a process still gets its report, with an empty fingerprint.
  auto rep = takedown::BotReport(at->Address.Value, a.Process ? a.Process->SHA256 : "", a.Time, ops.abuseDesk);
  if (!rep) return Fail(rep.error());
  run.setOrderedDetails({{"n", at->N}, {"report", jsonx::ToJson(*rep)}});
  // Works on a copy: without the trailing line breaks the split below adds no blank lines before
  // the notes, while the details keep the body as written.
  std::string body = rep->Body;
  while (body.ends_with('\n')) body.pop_back();
  fmt::print("{}\n  {}\n", ui::Heading("To"), rep->To);
  fmt::print("{}\n  {}\n", ui::Heading("Subject"), rep->Subject);
  fmt::print("{}\n", ui::Heading("Message"));
  for (const auto& line : str::Split(body, "\n")) fmt::print("  {}\n", line);
  fmt::print("\n");
  for (const auto& note : rep->Notes) fmt::print("{}\n", ui::MutedStyle.Render(note));
  return {};
}

}  // namespace

std::function<Status()> iocCmd(CLI::App& cmd, Run& run) {
  cmd.description(
      "The addresses the autopsy found a caught program sending to, numbered (veq ioc list <alert-id>).\n\nA Discord "
      "webhook can be deleted by whoever has its address: veq ioc webhook-delete <alert-id> <n> does that,\nwith one "
      "request to Discord and nothing of yours in it, and the thief's program can't send there any more.\nA Telegram "
      "bot can only be shut down by Telegram: veq ioc bot-report <alert-id> <n> writes the report for you\nto send. "
      "VEQ never uses the bot's key itself.");
  struct Args {
    std::string id, n;
  };
  // The parser writes into these strings after iocCmd has returned, so the options and the
  // returned run share them. The subcommands can use the same fields because only one is parsed.
  auto f = std::make_shared<Args>();
  // fallthrough hands options the subcommand doesn't know to its parent, and set_help_flag without
  // a name takes away CLI11's own help flag.
  auto sub = [&](std::string name, std::string text, bool numbered) {
    auto* c = cmd.add_subcommand(std::move(name), std::move(text));
    c->fallthrough();
    c->set_help_flag();
    c->add_option("alert-id", f->id, "the alert's id, or its last part")->required();
    if (numbered) c->add_option("n", f->n, "the address's number in veq ioc list")->required();
    return c;
  };
  auto* list = sub("list", "Number the addresses a caught program was sending to", false);
  auto* del = sub("webhook-delete", "Delete the Discord webhook a caught program was sending to", true);
  del->footer(
      "Deletes the n-th address of `veq ioc list <alert-id>`, which must be a Discord webhook: one DELETE request "
      "to\nthe webhook's own address, which Discord allows anyone holding it to make. Nothing of yours is sent. "
      "What\nhappened is kept in the alert (deleted, already gone, failed, or Discord asked to wait).");
  auto* bot = sub("bot-report", "Write a report for Telegram about the bot a caught program was sending to", true);
  // The operations are read here, while the commands are being built, so injected ones must be in
  // the run's options by then for the footer to name their desk.
  bot->footer(fmt::format(
      "Only Telegram can shut a bot down. This writes the email for its abuse desk ({}) about the\nn-th address of "
      "`veq ioc list <alert-id>`: the bot's ID and token and the program's fingerprint, nothing of\nyours. VEQ sends "
      "nothing: you send it, from any device. (VEQ never uses the bot's token: an outsider can't\ndelete a bot, and "
      "logging it out only keeps it off Telegram for ten minutes.)",
      iocOps(run).abuseDesk));
  // Exactly one subcommand must be given; the run below relies on it when it takes bot-report for
  // whatever is neither list nor webhook-delete.
  cmd.require_subcommand(1);

  // Holds plain pointers to subcommands that cmd owns, and a reference to the run, so both must
  // outlive the returned function.
  return [&run, f, list, del]() -> Status {
    const auto& ops = iocOps(run);
    if (auto s = needAdmin(run); !s) return s;
    auto a = ops.load(f->id);
    if (!a) return Fail(a.error());
    if (list->parsed()) return listAddresses(run, *a);
    if (del->parsed()) return deleteWebhookOf(run, ops, *a, f->n);
    return reportBotOf(run, ops, *a, f->n);
  };
}

DoneCommand alertsDoneCmd(CLI::App& alertsCmd, Run& run) {
  struct Args {
    std::string id, step;
    bool undo = false;
  };
  auto f = std::make_shared<Args>();
  auto* c = alertsCmd.add_subcommand("done", "Tick off a step of what to do after a catch");
  c->fallthrough();
  c->set_help_flag();
  c->add_option("alert-id", f->id, "the alert's id, or its last part")->required();
  c->add_option("step", f->step, "the step's number, or its ID")->required();
  c->add_flag("--undo", f->undo, "take the tick away");
  c->footer(
      "Ticks off step <step> of the alert's \"Do these now\" (its number, as veq alerts show and veq autopsy "
      "print\nthem, or the step's ID from the app). --undo takes the tick away. The ticks are kept in the alert.");
  // The subcommand is returned beside its run so that the caller can tell whether `done` was the
  // one typed.
  return {c, [&run, f]() -> Status {
            if (auto s = needAdmin(run); !s) return s;
            const auto& ops = iocOps(run);
            auto a = ops.load(f->id);
            if (!a) return Fail(a.error());
            auto step = stepOf(*a, f->step);
            if (!step) return Fail(step.error());
            // Uses the loaded alert's full ID, since the person may have typed only its last part.
            // The tick is stored under the step's key, not its number.
            auto saved = ops.update(a->ID, [&](alerts::Alert& stored) { stored.SetTick(step->Key, !f->undo); });
            if (!saved) return Fail(saved.error());
            int ticked = 0;
            // Counts over the current steps in the alert as saved, so the new tick is included and
            // a tick for a step no longer listed isn't.
            for (const auto& s : step->List)
              if (saved->Ticked(alerts::StepKey(s))) ++ticked;
            run.setOrderedDetails(
                {{"step", step->Key}, {"done", !f->undo}, {"doneCount", ticked}, {"total", step->List.size()}});
            fmt::print("{} {}: {}\n", ui::OKStyle.Render("✓"), f->undo ? "Not done" : "Done", step->Text);
            fmt::print("{}\n", ui::MutedStyle.Render(fmt::format("{} of {} done.", ticked, step->List.size())));
            return {};
          }};
}

}  // namespace veq::cli::detail
