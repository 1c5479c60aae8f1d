/*
 * Tests a running service by letting it catch a copy of this program that reads a bait or logs in
 * at the fake pool. runTest and runMinerTest share one path: check the service, start the copy,
 * save a request that names its process, poll the alert list for a test alert with that PID, close
 * the copy, then wait for news of the phone and print the rows. The saved request links the
 * processes, and it can't be written before the start, when the PID isn't known yet. Service,
 * settings, clock and lookups are reached through SelfTestOps, so a test can replace them.
 */
#include "cli/selftest.h"

#include <algorithm>
#include <thread>

#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/cli.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/dnsclient.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/ntfile.h"
#include "platform/net.h"
#include "minertrap/pools.h"
#include "minertrap/redirect.h"
#include "razariraz/engage.h"
#include "svcctl/svcctl.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPoll{200};
constexpr std::string_view kTrapAddr = "127.118.101.113";

// In order of preference: chooseBait takes the first that is usable.
const char* const kPreferredBaits[] = {"desktop-passwords", "documents-passwords", "home-passwords"};

std::string row(bool failed, std::string_view label, std::string_view detail) {
  std::string mark = failed ? ui::CriticalStyle.Bold().Render("✗") : ui::OKStyle.Bold().Render("✓");
  std::string padded(label);
  // The plain label is padded before it is styled, so that the count covers the visible text
  // alone. 11 fits "Not frozen" and "Cleaned up" with one to spare, and the detail starts at 1 + 1
  // + 1 + 11 + 1 = 15.
  if (padded.size() < 11) padded.append(11 - padded.size(), ' ');
  // The detail wraps at words to the terminal's width, each further line under its start.
  constexpr int kDetailAt = 15;
  // With 80 columns the detail gets 65. Below 35 columns it keeps 20 and runs past the edge,
  // instead of shrinking to nothing or to a negative width.
  const auto lines = ui::SplitLines(ui::Wrap(detail, std::max(ui::Width() - kDetailAt, 20)));
  return fmt::format(" {} {} {}\n", mark, ui::InkStyle.Render(padded),
                     str::Join(lines, "\n" + std::string(kDetailAt, ' ')));
}

// One freeze that worked is enough, even when others failed; an alert without actions counts as
// not frozen.
bool frozeOK(const alerts::Alert& a) {
  for (const auto& r : a.Actions)
    if (r.Action == config::ActFreeze && r.OK) return true;
  return false;
}

std::string seeIt(const alerts::Alert& a) {
  // Takes what follows the last hyphen: 20250304-120001-a001 becomes a001. An ID without a hyphen
  // is shown whole.
  std::string shortID = a.ID.substr(a.ID.rfind('-') == std::string::npos ? 0 : a.ID.rfind('-') + 1);
  return "\n" +
         ui::WrapHanging(fmt::format(" {}{}{}", ui::InkStyle.Render("That's what happens to a real one."),
                                     ui::MutedStyle.Render(" Everything VEQ saw: "),
                                     ui::CmdStyle.Render("veq alerts show " + shortID)),
                         ui::Width()) +
         "\n";
}

// Polls the 5 newest alerts for the test alert of the copy until the wait is over.
std::optional<alerts::Alert> waitForTestAlert(const SelfTestOps& ops, std::uint32_t pid, std::chrono::milliseconds wait) {
  const auto deadline = ops.clock() + wait;
  // A list that can't be read is tried again at the next poll. The sleep comes first, so a wait of
  // zero returns without a look, and the last look can fall about one poll after the deadline.
  while (ops.clock() < deadline) {
    ops.sleep(kPoll);
    auto list = ops.listAlerts(5);
    if (!list) continue;
    if (auto a = testAlertOf(*list, pid)) return a;
  }
  return std::nullopt;
}

// Windows can reuse a PID once its process has ended, so the creation time goes with it to tell
// the copy from a later process. Miner keeps its default here; runMinerTest sets it afterwards.
config::PendingTest requestFor(const TestReader& r, const SelfTestOps& ops) {
  config::PendingTest t;
  t.PID = r.PID;
  t.Nonce = std::to_string(r.PID);
  t.Since = ops.now();
  t.CreateTime = r.CreateTime;
  return t;
}

// The keys are taken in a fixed order, because the map itself would give phoneError before
// phoneVia, and ordered_json keeps them as added. A key that testPhone didn't fill is left out.
nlohmann::ordered_json toJSON(const std::map<std::string, std::string>& phone, nlohmann::ordered_json j) {
  for (const char* k : {"phone", "phoneVia", "phoneError"})
    if (auto it = phone.find(k); it != phone.end()) j[k] = it->second;
  return j;
}

}  // namespace

// The waits aren't set here and keep the defaults of SelfTestOps.
SelfTestOps SystemSelfTestOps() {
  SelfTestOps o;
  // A service run in a console (the demo) catches the test reader just the same.
  o.serviceState = [] { return svcctl::StateOrConsole(); };
  o.loadState = [] { return config::LoadState(); };
  o.loadConfig = [] { return config::LoadConfig(); };
  o.loadSecrets = [] { return config::LoadSecrets(); };
  // Reads the whole executable into memory, as start takes the content of the copy and not a path.
  o.ownProgram = []() -> Result<std::string> {
    auto exe = platform::ExecutablePath();
    if (!exe) return Fail(exe.error().Wrap("find the own program"));
    return platform::ReadFile(*exe);
  };
  o.start = [](std::string_view content, const std::vector<std::string>& args) {
    return startTestCopy(content, args);
  };
  o.writeRequest = [](const config::PendingTest& t) { return config::SavePendingTest(t); };
  o.removeRequest = [] { return config::RemovePendingTest(); };
  o.listAlerts = [](int n) { return alerts::List(n); };
  o.loadTestPhone = [](std::string_view id) { return config::LoadTestPhone(id); };
  // Lstat looks at the entry itself, so a link or a directory at that path doesn't count as the
  // app; nor does a path that can't be looked up.
  o.appInstalled = [] {
    auto st = platform::Lstat(paths::InstalledApp());
    return st && !st->isDir && !st->isLink;
  };
  o.now = [] { return Now(); };
  o.clock = [] { return std::chrono::steady_clock::now(); };
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  o.resolve = [](std::string_view name, std::chrono::milliseconds limit) -> Result<std::vector<std::string>> {
    auto addrs = platform::LookupHost(name, limit);
    if (!addrs) return Fail(addrs.error());
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.String());
    return out;
  };
  o.pools = []() -> Result<std::vector<std::string>> {
    auto loaded = minertrap::LoadPools();
    if (loaded) return loaded;
    // Without the list, the names the trap's own rules hold will do.
    auto names = minertrap::InstalledAt(razariraz::kLocalRules);
    // With no names from either source, the error of the list is the one reported.
    if (names.empty()) return Fail(loaded.error());
    minertrap::SetPools(names);
    return names;
  };
  o.logPath = paths::LogFile();
  return o;
}

// Hands out a reference, so injected operations must outlive the test that uses them.
const SelfTestOps& selfTestOps(const Run& run) {
  if (run.opts && run.opts->SelfTest) return *run.opts->SelfTest;
  static const SelfTestOps system = SystemSelfTestOps();
  return system;
}

// Goes through the preferred baits first, passing over those that are retired or have no files,
// and falls back to the other baits when none fits.
Result<std::string> chooseBait(const config::State& st) {
  for (const char* id : kPreferredBaits) {
    auto it = st.Baits.find(id);
    if (it != st.Baits.end() && it->second.Status != "retired" && !it->second.Files.empty())
      return it->second.Files.front().Path;
  }
  std::string path;
  // Here just files with Audit set count. A match replaces the one before, so the last in the
  // order of Baits wins, and path stays empty when there is none.
  for (const auto& [id, b] : st.Baits) {
    if (b.Status == "retired") continue;
    for (const auto& f : b.Files)
      if (f.Audit) path = f.Path;
  }
  if (path.empty()) return Fail("no active baits to test with");
  return path;
}

// Starts with the part after the last slash or backslash and replaces it when a bait lists the
// path. Case is ignored, as Windows paths normally don't differ by case.
std::string baitDisplayName(const config::State& st, const std::string& path) {
  std::string name = path.substr(path.find_last_of("\\/") == std::string::npos ? 0 : path.find_last_of("\\/") + 1);
  for (const auto& [id, b] : st.Baits)
    for (const auto& f : b.Files)
      if (str::EqualFold(f.Path, path)) name = b.Name;
  return name;
}

// A later match replaces an earlier one, so the last in the list wins, which is the newest as long
// as the list runs from old to new. An alert without a process is passed over before its PID is
// read.
std::optional<alerts::Alert> testAlertOf(const std::vector<alerts::Alert>& list, std::uint32_t pid) {
  std::optional<alerts::Alert> found;
  for (const auto& a : list)
    if (a.Test && a.Process && a.Process->PID == pid) found = a;
  return found;
}

// Takes the first reason or, without one, the summary, then cuts the first bracketed part and the
// space before it: "read a bait (notes.txt) from Temp" becomes "read a bait from Temp".
std::string testReason(const alerts::Alert& a) {
  std::string r = a.Verdict.Reasons.empty() ? a.Summary : a.Verdict.Reasons.front();
  auto open = r.find(" (");
  // Text that opens with the bracket stays whole, since the cut could leave nothing to show; a
  // bracket that isn't closed is kept too.
  if (open == std::string::npos || open == 0) return r;
  auto close = r.find(')', open + 2);
  if (close == std::string::npos) return r;
  return r.erase(open, close - open + 1);
}

// The bool picks the mark of the "Phone" row and doesn't fail the test: both callers return
// success whatever it says.
std::pair<bool, std::string> testPhone(Run& run, const SelfTestOps& ops, const std::string& alertID,
                                       std::map<std::string, std::string>& details) {
  auto secrets = ops.loadSecrets();
  // Secrets that can't be read are treated like a phone that isn't set up.
  if (!secrets || secrets->Phone.Kind.empty()) {
    details["phone"] = "off";
    return {true, ui::MutedStyle.Render("not set up, so your phone didn't get it. Set them up: ") +
                      ui::CmdStyle.Render("veq configure")};
  }
  const std::string kind = secrets->Phone.Kind;
  details["phoneVia"] = kind;
  run.step("Sending it to your phone…");
  std::optional<config::TestPhone> rec;
  const auto deadline = ops.clock() + ops.phoneWait;
  // Ends at the first record, whether it reports success or failure, so a failed first try is
  // shown without waiting for the retries.
  while (!rec && ops.clock() < deadline) {
    ops.sleep(kPoll);
    rec = ops.loadTestPhone(alertID);
  }
  if (rec && rec->Sent) {
    details["phone"] = "sent";
    std::string text = "sent (" + kind + ")";
    if (kind == "ntfy") text += ". Nothing on your phone? Check that its ntfy app follows the same topic";
    return {false, ui::MutedStyle.Render(text)};
  }
  if (rec) {
    details["phone"] = "failed";
    details["phoneError"] = rec->Error;
    std::string text = "didn't get through (" + kind + "): " + rec->Error;
    if (rec->Retrying) text += ". VEQ tries twice more";
    return {true, ui::InkStyle.Render(text) + ui::MutedStyle.Render(". Check the settings: ") +
                      ui::CmdStyle.Render("veq configure")};
  }
  // No record within phoneWait isn't a failure: the row gets the good mark and says that the
  // sending goes on.
  details["phone"] = "sending";
  return {false, ui::MutedStyle.Render("still being sent (" + kind + "): no answer from " + kind + " yet")};
}

// The cleanup row is fixed text, so the caller must have closed the copy before.
std::string renderTestResult(const alerts::Alert& a, bool phoneFailed, const std::string& phoneText,
                             bool appInstalled) {
  std::string out = row(false, "Caught", ui::TierWord(a.Tier) + ui::MutedStyle.Render(": " + testReason(a)));
  std::string ms = ui::OKStyle.Bold().Render(fmt::format("{} ms", a.LatencyMS));
  // frozeOK is asked first, so Instant and the latency are shown just for a freeze that worked.
  if (!frozeOK(a))
    out += row(true, "Not frozen", ui::MutedStyle.Render("see the alert for why"));
  else if (a.Instant)
    out += row(false, "Frozen", ms + ui::MutedStyle.Render(" after it opened the bait, before it could read a byte"));
  else
    out += row(false, "Frozen", ms + ui::MutedStyle.Render(" after the read"));
  out += row(false, "Alerted",
             ui::MutedStyle.Render(appInstalled ? "the VEQ app, on your desktop" : "popup on your desktop"));
  out += row(phoneFailed, "Phone", phoneText);
  out += row(false, "Cleaned up", ui::MutedStyle.Render("the fake stealer was killed and deleted"));
  return out + seeIt(a);
}

std::string renderMinerResult(const alerts::Alert& a, bool phoneFailed, const std::string& phoneText) {
  std::string out =
      row(false, "Caught", ui::TierWord(a.Tier) + ui::MutedStyle.Render(": it logged in to mine at the fake pool"));
  // Unlike in the reader's result, a missing freeze gives no row here.
  if (frozeOK(a))
    out += row(false, "Frozen",
               ui::OKStyle.Bold().Render(fmt::format("{} ms", a.LatencyMS)) + ui::MutedStyle.Render(" after it logged in"));
  out += row(false, "Cleaned up", ui::MutedStyle.Render("the fake miner was killed and deleted; nothing left this PC"));
  out += row(phoneFailed, "Phone", phoneText);
  return out + seeIt(a);
}

// Service, state, bait and program are checked before anything is printed or started, so a failure
// there leaves nothing to clean up.
Status runTest(Run& run, const SelfTestOps& ops) {
  if (auto state = ops.serviceState(); state != "running")
    return Fail(fmt::format("the service isn't running ({}); try `veq doctor --fix`", state));
  auto st = ops.loadState();
  if (!st) return Fail(st.error());
  auto bait = chooseBait(*st);
  if (!bait) return Fail(bait.error());
  auto program = ops.ownProgram();
  if (!program) return Fail(program.error());
  const std::string shown = baitDisplayName(*st, *bait);

  fmt::print("\n{}\n\n", ui::Banner("safe test"));
  fmt::print("{}\n\n",
             ui::WrapHanging(" " + ui::InkStyle.Render("A harmless copy of VEQ in your Temp folder is about to read ") +
                                 ui::TitleStyle.Render(shown) +
                                 ui::InkStyle.Render(", exactly the way a stealer would. Nothing leaves your PC and "
                                                     "your network isn't touched."),
                             ui::Width()));
  fmt::print(" {}{}\n", ui::OKStyle.Render("›"), ui::MutedStyle.Render(" Running the fake stealer…"));
  run.step("A harmless fake stealer is about to read " + shown + ".");

  auto copy = ops.start(*program, {"test-reader", *bait});
  if (!copy) return Fail(copy.error());
  TestReader& r = **copy;  // closed on every way out, at the latest when `copy` goes
  // Needs the PID and creation time of the started copy, so it can't come earlier. The copy sleeps
  // 700 ms before it touches the bait, which leaves time for this.
  if (auto s = ops.writeRequest(requestFor(r, ops)); !s) {
    r.Close();
    return Fail(s.error());
  }
  run.step("Waiting for VEQ to catch it…");
  auto alert = waitForTestAlert(ops, r.PID, ops.alertWait);
  // Asked before Close, because afterwards a missed catch could no longer be told from a copy that
  // stopped early.
  const bool running = r.Running();
  // Comes before testPhone, whose wait of up to 12 seconds by default would otherwise keep the
  // copy around.
  r.Close();

  if (alert) {
    fmt::print("\n");
    run.step("Caught and frozen.");
    std::map<std::string, std::string> phone;
    auto [failed, text] = testPhone(run, ops, alert->ID, phone);
    // Ordered, so that the alert's fields come first and toJSON adds the phone's after them.
    nlohmann::ordered_json d;
    d["alertId"] = alert->ID;
    d["latencyMs"] = alert->LatencyMS;
    d["instant"] = alert->Instant;
    run.setOrderedDetails(toJSON(phone, d));
    fmt::print("{}", renderTestResult(*alert, failed, text, ops.appInstalled()));
    return {};
  }
  (void)ops.removeRequest();  // a request nobody used stops counting on its own
  fmt::print("\n");
  // The copy stays for 60 seconds after its read, longer than the default alert wait of 20, so one
  // that is gone by now ended before its time. The 20 seconds in the text are fixed and have to
  // change along with alertWait.
  if (running) {
    fmt::print(" {} {}\n", ui::CriticalStyle.Bold().Render("✗"), ui::InkStyle.Render("VEQ didn't react within 20 seconds."));
    fmt::print("{}\n", ui::WrapHanging("   " + ui::Hint("Find out why with", "veq doctor") +
                                          ui::MutedStyle.Render(", and the log at " + ops.logPath),
                                      ui::Width()));
    return Fail("test failed");
  }
  fmt::print("{}\n", ui::WrapHanging(" " + ui::CriticalStyle.Bold().Render("✗") + " " +
                                        ui::InkStyle.Render("The fake stealer (" + r.As +
                                                            ") stopped before it read anything, so there was "
                                                            "nothing to catch."),
                                    ui::Width()));
  return Fail("test could not run");
}

std::function<Status()> testCmd(CLI::App& cmd, Run& run) {
  cmd.description(
      "Copies VEQ to your Temp folder (where stealers run from) and reads a bait with it.\nYou'll see the detection, "
      "the freeze and the popup. The network is never touched during a test.");
  cmd.allow_extras();
  // run is captured by reference and must outlive the returned command. Rights are checked when
  // the command runs, not when it is set up.
  return [&run]() -> Status {
    if (auto e = run.requireAdmin()) return Fail(*e);
    return runTest(run, selfTestOps(run));
  };
}

namespace {

// An empty what means a read. at is a point in time in Unix milliseconds, stay a length in
// milliseconds; 0 turns the first off and gives the second its default.
struct ReaderFlags {
  std::vector<std::string> paths;
  std::string what, send, beacon;
  std::int64_t at = 0, stay = 0;
};

// Errors are ignored, so an act that is blocked doesn't keep the copy from its next path.
void actOn(const std::string& path, const std::string& what) {
  namespace pf = platform;
  if (what == "delete") {
    (void)pf::RemoveFile(path);
    return;
  }
  if (what == "overwrite") {
    auto h = pf::CreateFileExisting(path, pf::kFileWriteData, pf::kFileShareRead | pf::kFileShareWrite, 0);
    if (h) (void)pf::WriteHandle(*h, std::string(16, 'X'));
    return;
  }
  // Reached for any other value of what. A single read of up to 512 bytes is made, and its content
  // is dropped.
  auto h = pf::OpenForRead(path);
  if (!h) return;
  char buf[512];
  (void)pf::ReadHandle(*h, buf);
}

// What the copy does: acts on each path in turn, then waits until it is ended.
Status testReader(const ReaderFlags& f) {
  auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  sleep(700ms);
  // This wait comes on top of the 700 ms; a time that has already passed adds no delay.
  if (f.at > 0) {
    auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(f.at));
    std::this_thread::sleep_until(at);
  }
  for (std::size_t i = 0; i < f.paths.size(); ++i) {
    if (i > 0) sleep(300ms);
    // Sent once, between the first path and the second: with two paths the order is act, 300 ms,
    // POST, act. With a single path nothing is sent.
    if (i == 1 && !f.send.empty()) {
      platform::HttpRequest req{"POST", f.send, {{"Content-Type", "text/plain"}}, "veq end-to-end test"};
      platform::HttpOptions o;
      o.Timeout = 10s;
      (void)platform::HttpDo(platform::HttpContext::WithTimeout(10s), req, o);
    }
    actOn(f.paths[i], f.what);
  }
  sleep(f.stay > 0 ? std::chrono::milliseconds(f.stay) : std::chrono::milliseconds(60s));
  return {};
}

}  // namespace

std::function<Status()> testReaderCmd(CLI::App& cmd, Run&) {
  // The options write into these fields when the command line is parsed, after this function has
  // returned, so the returned command shares ownership of them.
  auto f = std::make_shared<ReaderFlags>();
  cmd.add_option("paths", f->paths)->required();
  cmd.add_option("--do", f->what);
  cmd.add_option("--at", f->at);
  cmd.add_option("--stay", f->stay);
  cmd.add_option("--send", f->send);
  cmd.add_option("--beacon", f->beacon);
  return [f] { return testReader(*f); };
}

// ---- the miner trap's test ----

std::pair<bool, std::string> trapLookup(const SelfTestOps& ops, std::string_view name, std::chrono::milliseconds limit) {
  const auto deadline = ops.clock() + limit;
  for (;;) {
    auto addrs = ops.resolve(name, 5s);
    std::string reason;
    if (!addrs) {
      reason = addrs.error().message();
    } else {
      // The trap's address next to a second one isn't enough, since a program could then connect
      // to the other.
      if (addrs->size() == 1) {
        auto a = platform::IpAddr::Parse(addrs->front());
        if (a && a->Unmap().String() == kTrapAddr) return {true, ""};
      }
      reason = "it leads to " + str::Join(*addrs, ", ");
    }
    if (ops.clock() > deadline) return {false, reason};
    ops.sleep(1s);
  }
}

// The test and its copy work the name out separately, so both depend on the same first entry:
// "example.org" gives "pool.example.org".
Result<std::string> testPool(const SelfTestOps& ops) {
  auto names = ops.pools();
  if (!names) return Fail(names.error());
  if (names->empty()) return std::string();
  return "pool." + names->front();
}

std::string minerLogin() {
  nlohmann::json j;  // sorted keys
  j["id"] = 1;
  j["jsonrpc"] = "2.0";
  j["method"] = "login";
  j["params"] = {{"agent", "VEQ test miner (harmless)"},
                 {"algo", {"rx/0"}},
                 {"login", "VEQ-TEST-not-a-real-wallet"},
                 {"pass", "x"}};
  // dump without an indent writes no line breaks, so the one added here is the end of the message.
  return j.dump() + "\n";
}

Status runMinerTest(Run& run, const SelfTestOps& ops) {
  if (auto state = ops.serviceState(); state != "running")
    return Fail(fmt::format("the service isn't running ({}); try `veq doctor --fix`", state));
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  if (!cfg->MinerTrap) return Fail("the miner trap is off: switch it on with `veq miners on`");
  auto pool = testPool(ops);
  if (!pool) return Fail(pool.error().Wrap("").WithMessage(pool.error().message() + "; `veq doctor` says more"));

  fmt::print("\n{}\n\n", ui::Banner("safe test"));
  fmt::print("{}\n\n", ui::WrapHanging(" " + ui::InkStyle.Render("A harmless fake miner in your Temp folder is about "
                                                                   "to look up a real mining pool, " +
                                                                   *pool +
                                                                   ", and log in to mine there. The trap sends it to "
                                                                   "VEQ's fake pool."),
                                        ui::Width()));
  // Has to come before the start: when the name leads elsewhere, the test ends without a miner
  // having run.
  auto [leads, reason] = trapLookup(ops, *pool, ops.lookupWait);
  if (!leads) {
    fmt::print("{}\n", ui::WrapHanging(" " + ui::CriticalStyle.Bold().Render("✗") + " " +
                                          ui::InkStyle.Render(*pool + " doesn't lead to the trap: " + reason + "."),
                                      ui::Width()));
    fmt::print("{}\n", ui::WrapHanging("   " + ui::MutedStyle.Render("The fake miner wasn't started. `veq doctor` says "
                                                                     "what's wrong; the log says more: " +
                                                                     ops.logPath),
                                      ui::Width()));
    return Fail("test failed");
  }
  auto program = ops.ownProgram();
  if (!program) return Fail(program.error());
  auto copy = ops.start(*program, {"test-miner"});
  if (!copy) return Fail(copy.error());
  TestReader& r = **copy;
  auto req = requestFor(r, ops);
  req.Miner = true;
  // The copy polls for this request by its own PID and goes ahead without it after 10 seconds, so
  // it is written right after the start, with Miner already set.
  if (auto s = ops.writeRequest(req); !s) {
    r.Close();
    return Fail(s.error());
  }
  fmt::print(" {}{}\n", ui::OKStyle.Render("›"), ui::MutedStyle.Render(" Fake miner started…"));
  // The copy may spend 10 seconds on the request, then looks the name up again and connects before
  // it logs in; minerWait has to cover all of that.
  auto alert = waitForTestAlert(ops, r.PID, ops.minerWait);
  r.Close();
  fmt::print("\n");
  // The 40 seconds in the text are fixed and have to change along with minerWait.
  if (!alert) {
    (void)ops.removeRequest();
    fmt::print(" {} {}\n", ui::CriticalStyle.Bold().Render("✗"),
               ui::InkStyle.Render("VEQ didn't catch it within 40 seconds."));
    fmt::print("   {}\n", ui::MutedStyle.Render("The log says what happened: " + ops.logPath));
    return Fail("test failed");
  }
  std::map<std::string, std::string> phone;
  auto [failed, text] = testPhone(run, ops, alert->ID, phone);
  nlohmann::ordered_json d;
  d["alertId"] = alert->ID;
  run.setOrderedDetails(toJSON(phone, d));
  fmt::print("{}", renderMinerResult(*alert, failed, text));
  return {};
}

namespace {

// In the copy: waits until the request names this process, so that the service knows the copy
// as the test's when the login arrives; goes on regardless after the limit.
void waitToldIsTest(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto me = platform::CurrentProcessId();
  while (std::chrono::steady_clock::now() < deadline) {
    // A request that names another process doesn't end the wait, and one that can't be loaded is
    // tried again.
    if (auto t = config::LoadPendingTest(); t && t->PID == me) return;
    std::this_thread::sleep_for(50ms);
  }
}

Status fakeMiner(std::chrono::milliseconds wait) {
  waitToldIsTest(10s);
  auto ops = SystemSelfTestOps();
  auto pool = testPool(ops);
  if (!pool) return Fail(pool.error());
  // The copy checks for itself, so it doesn't log in when the name has stopped leading to the trap
  // since the test's own lookup.
  auto [leads, reason] = trapLookup(ops, *pool, 10s);
  if (!leads) return Fail(fmt::format("{} doesn't lead to the trap ({}): not connecting", *pool, reason));
  // Connects to the fixed address and not to what the name gave, so the login can't go to a real
  // pool. The text is a constant that parses, hence the direct dereference.
  auto conn = platform::TcpConnect(*platform::AddrPort::Parse(std::string(kTrapAddr) + ":3333"), 10s);
  if (!conn) return Fail(conn.error());
  std::string line = minerLogin();
  std::span<const std::uint8_t> left(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  // Send may take just a part: if 100 of 150 bytes go out, the next round sends the last 50. left
  // points into line, which must stay unchanged until the loop ends.
  while (!left.empty()) {
    auto n = platform::Send(*conn, left);
    if (!n) return Fail(n.error());
    left = left.subspan(*n);
  }
  // One byte of answer, or the end of the wait: either way the test is over.
  if (platform::WaitReady(*conn, false, std::chrono::steady_clock::now() + wait)) {
    std::uint8_t byte = 0;
    (void)platform::Recv(*conn, std::span<std::uint8_t>(&byte, 1));
  }
  return {};
}

}  // namespace

std::function<Status()> testMinerCmd(CLI::App&, Run&) {
  // 120 seconds outlast the default 40 that the test waits for its alert, so the copy doesn't run
  // out of time on its own before it is closed.
  return [] { return fakeMiner(120s); };
}

}  // namespace veq::cli::detail
