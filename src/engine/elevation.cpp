// Admin-prompt trap judgements: who stands behind a write, folder open-commands, scheduled-task
// makers, the verdict on a catch and what the trick started.
#include <algorithm>

#include "alerts/texts.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "classify/tables.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "procinfo/procinfo.h"
#include "sysenv/sysenv.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

// What the trap saw written comes from the writing program: shown only through Visible.
std::string vis(std::string_view s) { return alerts::Visible(s); }

// Takes off every trailing backslash, not just one, so elevateVerdict can compare a folder written
// with and without them.
std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The first entry is the process as the caller described it. If the PID still has the given
// creation time, the process is alive and its ancestors are read live; otherwise it has ended or
// its PID was reused, and the remembered lineage is used. For PID 300 created at 900, while the
// current holder of 300 was created at 1000, the front entry is marked exited and the lineage kept
// for 900 follows.
std::vector<Ancestor> Engine::Chain(std::uint32_t pid, std::int64_t createTime, const std::string& image) {
  std::vector<Ancestor> chain{{pid, image, createTime, false, ""}};
  if (createTime != 0 && createTime == host_.facts.CreateTime(pid)) {
    auto more = family_.Ancestors(pid);
    chain.insert(chain.end(), more.begin(), more.end());
    return chain;
  }
  chain.front().Exited = true;
  // Without a creation time the remembered lineage can't be matched to one holder of the PID, so
  // the chain stays at one entry.
  if (createTime == 0) return chain;
  for (auto& a : host_.tree.Lineage(pid, createTime)) {
    // A remembered ancestor counts as running only while its PID still has the remembered creation
    // time, so a reused PID doesn't pass for it.
    bool stillRuns = !a.Exited && a.CreateTime != 0 && host_.facts.CreateTime(a.PID) == a.CreateTime;
    a.Exited = !stillRuns;
    chain.push_back(std::move(a));
  }
  return family_.WithCommandLines(chain);
}

// The cheap tests of place and name come before Verify, so a signature is checked only for a file
// in the Windows folder that is no script host. Without a classifier the answer is false.
bool Engine::WindowsFront(const std::string& image) {
  auto c = setup_.Judge();
  if (!c || image.empty()) return false;
  if (c->Env.locate(image, 0) != classify::locWindows || classify::ScriptHost(image)) return false;
  return classify::OSVendorSigned(host_.files.Verify(image, stop_.get_token()));
}

TaskMaker Engine::TaskMadeBy(std::uint32_t pid, std::int64_t createTime, const std::string& image, bool highest) {
  auto c = setup_.Judge();
  if (!c || pid == 0 || image.empty()) return {};
  auto chain = Chain(pid, createTime, image);
  // One entry that is the engine's own program clears the whole chain, wherever it stands in it,
  // before the classifier is asked.
  for (const auto& a : chain)
    if (host_.files.IsSelf(a.Image)) return {};
  auto why = c->TaskCreator(chain, highest);
  if (!why) return {};
  return {*why, true};
}

// The answer has three forms: bad with a reason, not bad but with a remark (the program exists
// without a valid signature), and not bad with nothing to say. Callers must read bad itself and
// not take a filled why for a refusal.
FolderJudgement Engine::FolderCommandBad(const std::string& command, const std::map<std::string, std::string>& vars) {
  std::string program = CommandProgram(command);
  if (program.empty()) return {true, "the command names no program"};
  // Only the program is expanded, not its arguments. With TOOLS set to C:\Tools, %TOOLS%\fm.exe
  // becomes C:\Tools\fm.exe and goes on to the checks for absolute paths.
  if (program.find('%') != std::string::npos) {
    auto [expanded, ok] = sysenv::Expand(program, vars);
    if (!ok) return {true, "the command names " + program + ", by a variable that isn't one of Windows' own"};
    program = expanded;
  }
  std::string base = procinfo::BaseName(program);
  if (classify::ScriptHost(base)) return {true, "the command runs " + base + ", which runs whatever it's given"};
  if (winpath::IsAbs(program)) {
    // This look only settles whether the file is there, so hashing and the signature are switched
    // off; Verify is asked for the signature once the file is known to exist.
    safefile::Options opts;
    opts.NoHash = true;
    opts.NoSignature = true;
    auto facts = host_.files.Examine(program, opts, stop_.get_token());
    if (facts.Missing || facts.ID.empty()) return {true, "the command names " + program + ", which isn't there"};
    if (!host_.files.Verify(program, stop_.get_token()).Valid) return {false, base + " isn't signed by anyone Windows vouches for"};
    return {};
  }
  if (!str::EqualFold(base, "explorer.exe") && !str::EqualFold(base, "explorer"))
    return {true, "the command names " + base + " without saying where it is"};
  return {};
}

// A null pointer is judged like an empty Elevate, which ends as a critical verdict. The reasons
// are ordered: what was done, its details, the program it went through, and last the removal.
classify::Verdict elevateVerdict(const detect::Elevate* e) {
  detect::Elevate none;
  if (e == nullptr) e = &none;
  classify::Verdict v;
  if (e->Point == "mock-folder") {
    v.Reasons.push_back("it tried to write in " + vis(e->Where) +
                        " (\"Windows\" with a space after it): a look-alike of the Windows folder that tricks "
                        "Windows into running a program as administrator without asking you. Only malware does "
                        "that. VEQ keeps that folder, locked, so the trick can't work");
    // The target is named only when it differs from the folder in the line above, letter case and
    // trailing backslashes aside.
    if (!e->Data.empty() && !str::EqualFold(trimSlash(e->Data), trimSlash(e->Where)))
      v.Reasons.push_back("what it went for: " + vis(e->Data));
    if (e->Refused) v.Reasons.push_back("Windows refused it: nothing was made there");
  } else {
    std::vector<std::string> hosts;
    for (const auto& p : classify::HijackPoints)
      if (p.ID == e->Point) hosts = p.Hosts;
    if (e->Warn)
      v.Reasons.push_back("it made itself the program that opens your folders (" + vis(e->Where) +
                          "). File managers that replace Explorer do that, and so does malware, to have Windows' "
                          "backup tool (sdclt.exe) run it as administrator without asking you. If you just installed "
                          "or set up a file manager, this is it");
    else
      v.Reasons.push_back("it wrote a command into " + vis(e->Where) + ", where " + str::Join(hosts, " and ") +
                          " (part of Windows, run as administrator without asking you) " +
                          (hosts.size() == 1 ? "looks" : "look") +
                          " for what to run: a way around the administrator prompt that only malware takes");
    if (!e->Data.empty()) v.Reasons.push_back("the command it put there: " + vis(e->Data));
    if (!e->Why.empty()) v.Reasons.push_back(vis(e->Why));
  }
  if (!e->Writer.empty()) v.Reasons.push_back("it did it through " + vis(e->Writer));
  if (e->Removed) v.Reasons.push_back("VEQ took it out again");
  // A warning returns before Evasion and Elevation are set, so only a critical verdict carries
  // them.
  if (e->Warn) {
    v.Tier = std::string(config::TierWarn);
    return v;
  }
  v.Tier = std::string(config::TierCritical);
  v.Evasion = true;
  v.Elevation = e->Point;
  return v;
}

// The program is returned even when no process qualifies. The lists pids and created run in
// parallel, oldest process first, so an index into one is valid in the other.
TrickStarted Readers::StartedByTrick(const detect::Access& a) {
  const detect::Elevate* e = a.Elevate.get();
  if (e == nullptr || e->Point == "mock-folder" || e->Warn) return {};
  std::string program = e->Program.empty() ? CommandProgram(e->Data) : e->Program;
  auto c = setup_.Judge();
  // A program in the Windows folder or a script host may have many running copies that have
  // nothing to do with this write, so no processes are matched by such an image.
  if (!c || program.empty() || !winpath::IsAbs(program) || classify::ScriptHost(program) ||
      c->Env.locate(program, 0) == classify::locWindows || files_.IsSelf(program))
    return {program, {}, {}};
  // Processes created up to two seconds before the reported time still count; one created three
  // seconds before doesn't.
  std::int64_t cutOff = ToFiletime(a.Time.Add(-2s));
  struct started {
    std::uint32_t pid;
    std::int64_t ct;
  };
  std::vector<started> kept;
  for (auto pid : tree_.RunningImage(program)) {
    std::int64_t ct = facts_.CreateTime(pid);
    if (ct == 0 || ct < cutOff) continue;
    if (!facts_.Elevated(pid) || !setup_.Touchable(pid, program)) continue;
    if (family_.IsFrozen(pid, ct)) continue;
    kept.push_back({pid, ct});
  }
  // Sorted by the creation times read once, so a process ending meanwhile cannot upset the order.
  std::stable_sort(kept.begin(), kept.end(), [](const started& x, const started& y) { return x.ct < y.ct; });
  TrickStarted out{program, {}, {}};
  for (const auto& k : kept) {
    out.pids.push_back(k.pid);
    out.created.push_back(k.ct);
  }
  return out;
}

}  // namespace veq::engine
