// The case of an autopsy started later (the command, the person's preserve answer): built from
// what the alert stored and what is still frozen for it.
#include <charconv>
#include <set>

#include "alerts/texts.h"
#include "autopsy/autopsy.h"
#include "autopsy/internal.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"

namespace veq::autopsy {

namespace {

// Rebuilds an autopsy's input from a stored alert and runs the autopsy on it. CaseFrom starts from
// the alert's process; when the verdict keeps that process running, it drops it and picks a
// program still frozen for the same alert instead. State then adds the bait files, and settings
// the user and stores. RunLater hands the case to Run with the live-only tools switched off. This
// prefix is matched exactly against the stored verdict reasons, so it must stay equal to their
// wording.
constexpr std::string_view kWalletReason = "the address it swapped in (the attacker's): ";

// The pid in "name (pid 1234)"; 0 when there is none.
std::uint32_t pidIn(std::string_view name) {
  // The last match counts, since a file name may hold the same text: "a (pid 7).exe (pid 61)"
  // gives 61.
  auto at = name.rfind("(pid ");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = name.substr(at + 5);
  if (!digits.empty() && digits.back() == ')') digits.remove_suffix(1);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The digits must fill the rest of the text: "61x", an empty number and one too large for 32
  // bits all give 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return pid;
}

}  // namespace

Result<Case> CaseFrom(const alerts::Alert& a, const config::Config* settings, const config::State* state,
                      const AliveFunc& aliveFn) {
  if (!a.Process || a.Process->PID == 0) return Fail("this alert isn't about a program");
  const auto alive = aliveFn ? aliveFn : AliveFunc(procinfo::Alive);
  Case c;
  c.NoBaitReads = true;
  for (const auto& act : a.Actions) c.Blocked |= act.Action == "block-program" && act.OK;
  c.AlertID = a.ID;
  c.Test = a.Test;
  c.PID = a.Process->PID;
  c.Image = a.Process->Image;
  c.Tree = a.Process->TreePIDs;
  c.Conns = a.Process->Connections;
  c.BaitAt = !a.Baits.empty() && !a.Baits[0].Time.IsZero() ? a.Baits[0].Time : a.Time;
  for (const auto& r : a.Verdict.Reasons) {
    // Each match overwrites the one before, so the last address in the reasons is kept.
    if (r.starts_with(kWalletReason)) c.Wallet = r.substr(kWalletReason.size());
  }
  const bool keepRunning = a.Verdict.KeepRunning;
  std::uint32_t injector = 0;
  // The alert's process is the host the code ran in, so its pid, tree, connections and block must
  // not pass for the caught program's. PID 0 now means "not chosen yet", which the loop over the
  // frozen programs and the check after it rely on.
  if (keepRunning) {
    c.PID = 0;
    c.Image.clear();
    c.Tree.clear();
    c.Conns.clear();
    c.Blocked = false;
    if (!a.Baits.empty()) c.Hijacked = a.Baits[0].ID;
    c.HijackedName = alerts::BrowserName(a.ExeName());
    auto names = alerts::InjectorNames(a);
    if (!names.empty()) injector = pidIn(names[0]);
  }
  std::set<std::string> planted;
  if (state) {
    for (const auto& f : state->Frozen) {
      // The pid alone isn't enough: it may have been reused, which the creation time shows.
      if (f.AlertID != a.ID || !alive(f.PID, f.CreateTime)) continue;
      c.Frozen.push_back(f.PID);
      // The first live frozen program fills an empty place and the injector replaces it. With 60
      // and 61 frozen and injector 61, 60 is taken first, then 61. When the alert's own process
      // was kept, neither condition holds and only the Frozen list grows.
      if (c.PID == 0 || (injector != 0 && f.PID == injector)) {
        c.PID = f.PID;
        c.Image = f.Image;
      }
    }
    if (keepRunning && !c.Blocked) {
      // Needs the image chosen in the loop above, so it can't move before it.
      for (const auto& b : state->Blocked)
        c.Blocked |= b.AlertID == a.ID && str::EqualFold(b.Path, c.Image);
    }
    for (const auto& [id, b] : state->Baits) {
      // Files of retired baits are listed too; only the planted set below leaves retired baits
      // out.
      for (const auto& f : b.Files) c.BaitFiles[f.Path] = b.Name;
      if (b.Status != "retired") planted.insert(b.ID.empty() ? id : b.ID);
    }
  }
  // Reached with 0 only for a process kept running, as an alert with pid 0 was refused at the
  // start.
  if (c.PID == 0) return Fail("nothing frozen for this alert is left to look into");
  if (settings) {
    c.User = settings->User;
    c.Stores = baits::RealStores(planted, c.User);
  }
  return c;
}

}  // namespace veq::autopsy

namespace veq::autopsy {

Result<alerts::Autopsy> RunLater(const alerts::Alert& a, const Result<config::Config>& settings,
                                 const config::State* state, const std::string& evidenceRoot,
                                 const AutopsyTools& hooks) {
  const config::Config* cfg = settings ? &*settings : nullptr;
  auto c = CaseFrom(a, cfg, state);
  if (!c) return Fail(c.error());
  AutopsyTools tools = hooks;
  tools.RecorderQuery = nullptr;
  tools.NetworkQuery = nullptr;
  tools.SettleDelay = std::chrono::nanoseconds::zero();
  tools.Logf = nullptr;
  tools.EvidenceRoot = evidenceRoot;
  // Never fail open: settings that may say "no memory image" but can't be read keep none.
  const bool unreadable = !settings && !Is(settings.error(), codes::kNotInstalled);
  // Settings that were read decide by NoMemoryImage; a kNotInstalled error means the image is
  // taken; other errors mean it isn't.
  tools.TakeMemoryImage = cfg ? !cfg->NoMemoryImage : !unreadable;
  auto made = Run(*c, tools);
  // Run has already finished with its record by now, so this note needs a second save.
  if (unreadable) {
    made.Notes.push_back("No copy of its memory was kept: VEQ couldn't read its settings (" +
                         settings.error().message() + "), which may say not to keep one.");
    // The record goes back to the caller, which stores it with the alert; the evidence folder's
    // copy that lacks this note is said there.
    if (!made.Evidence.empty())
      if (auto s = detail::saveRecord(made); !s)
        made.Notes.push_back("The evidence folder's autopsy.json doesn't have the note above: " + s.error().message());
  }
  return made;
}

}  // namespace veq::autopsy
