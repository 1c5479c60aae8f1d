/*
 * Matches alerts against the person's ignore rules and closes the open ones a rule now covers.
 * closeTrusted filters the list with trustedBy, which tries rulePasses on the rules, and then
 * changes the stored alert through alerts::Update. The caller's list may be out of date, so the
 * status is tested again on the stored alert inside the update. hint stands apart and words where
 * a setting is changed.
 */
#include "service/trusted.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "classify/classify.h"
#include "classify/glob.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::service {

namespace {

// Reads Process without a check, so trustedBy must test it first. Filled rule fields must all
// match; empty ones are skipped.
bool rulePasses(const config::IgnoreRule& r, const alerts::Alert& a) {
  const alerts::Process& p = *a.Process;
  if (!r.Path.empty()) {
    if (!classify::Glob(r.Path, p.Image)) return false;
  } else if (r.Signer.empty() && r.SHA256.empty()) {
    return false;  // a rule must name the program itself
  }
  if (!r.Signer.empty() && !(p.Signature.Valid && str::ContainsFold(p.Signature.Signer, r.Signer))) return false;
  if (!r.SHA256.empty() && !str::EqualFold(r.SHA256, p.SHA256)) return false;
  if (!r.CommandLine.empty() && !classify::SameCommandLine(p.CommandLine, r.CommandLine)) return false;
  if (!r.Dir.empty() && r.Dir != p.Dir) return false;
  // all_of is true for an empty list, so an alert without hits has to be refused here.
  if (a.Baits.empty()) return false;
  return std::all_of(a.Baits.begin(), a.Baits.end(), [&](const alerts::BaitHit& h) { return r.CoversBait(h.ID); });
}

}  // namespace

bool trustedBy(const std::vector<config::IgnoreRule>& rules, const alerts::Alert& a) {
  if (!a.Process || a.Process->Image.empty()) return false;
  return std::any_of(rules.begin(), rules.end(), [&](const config::IgnoreRule& r) { return rulePasses(r, a); });
}

std::string hint(std::string_view place, std::string_view command) {
  if (platform::Exists(paths::InstalledApp())) return fmt::format("in VEQ: {}", place);
  return fmt::format("`{}`", command);
}

std::vector<std::string> closeTrusted(const config::Config& c, const config::State& st,
                                      const std::vector<alerts::Alert>& list) {
  std::vector<std::string> closed;
  for (const auto& a : list) {
    // Just the single answer "trust" qualifies; an alert that also offers another answer stays
    // open.
    if (alerts::Answers(a, &st) != std::vector<std::string>{"trust"}) continue;
    if (!trustedBy(c.Ignore, a)) continue;
    bool changed = false;
    auto r = alerts::Update(a.ID, [&](alerts::Alert& disk) {
      if (disk.Status != alerts::kOpen) return;  // the person answered it meanwhile
      disk.Status = std::string(alerts::kResolved);
      disk.Note = "you trusted this program";
      changed = true;
    });
    // Only what was changed and stored counts; a failed update is tried again at the next reload.
    if (r && changed) closed.push_back(a.ID);
  }
  return closed;
}

}  // namespace veq::service
