/*
 * Works out which ignore rule an alert could become and gathers such rules into suggestions. Rules
 * is the centre: it returns either a rule or the reason for refusing one, and an empty reason is
 * the sign that the rule is filled in, so callers look at it first. ForGood and OneClick judge by
 * that result. Suggest runs Rules over a list of alerts, merges rules with the same GroupKey and
 * drops those that Covered finds in the current ones; SuggestionDetails turns the rest into JSON.
 */
#include "trust/trust.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/jsonx.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "classify/glob.h"
#include "config/fields.h"
#include "procinfo/procinfo.h"

namespace veq::trust {

namespace {

// Must hold before a.Process is dereferenced. Rules tests it first, so an empty reason, or
// couldFingerprint being set, implies that the process is there.
bool names(const alerts::Alert& a) { return a.Process && !a.Process->Image.empty(); }

Made reason(std::string text, bool couldFingerprint = false) { return Made{std::move(text), couldFingerprint, {}}; }

}  // namespace

// The order of the refusals decides which reason the person reads. What passes is tied down by
// what is known of the program: a script host by its exact command line, a signed program by
// signer and generalised path, an unsigned one by path and SHA-256.
Made Rules(const alerts::Alert& a, const Time& now, const classify::Env& env) {
  if (!names(a)) return reason("VEQ doesn't know which program it was");
  const auto& p = *a.Process;
  const std::string prog = procinfo::BaseName(p.Image);
  if (a.Verdict.Evasion)
    return reason(prog +
                  " used a trick meant to dodge detection; that's never trusted from an alert (for a backup or "
                  "security tool that really works that way: `veq ignore add --allow-tricks`)");
  if (a.Verdict.Host)
    return reason(
        "a browser going through a fake profile it doesn't know means code is running inside it; that's never "
        "trusted from an alert, or the next stealer to run its code inside " +
        prog + " would be let through too");

  config::IgnoreRule r;
  r.Note = "trusted " + FormatClock(now.Local(), "%Y-%m-%d") + " from alert " + a.ID;
  const bool host = classify::ScriptHost(p.Image);
  // For a sweep r.Baits stays empty, which Describe and Covered read as all baits.
  if (!a.Verdict.Swept.empty()) {
    // A sweep through several apps' data is trusted for every bait or not at all.
    if (env.locate(p.Image, p.PID) == classify::locWindows || host)
      return reason(prog + " went through several apps' data; that's never trusted for a Windows program or script host");
  } else {
    for (const auto& b : a.Baits) {
      bool seen = std::any_of(r.Baits.begin(), r.Baits.end(), [&](const auto& id) { return str::EqualFold(id, b.ID); });
      if (!seen) r.Baits.push_back(b.ID);
    }
  }
  if (p.TooBig || p.Signature.Unchecked == "big")
    return reason(prog + " is too big for VEQ to check before it runs (over 512 MB), so it can only be let go once");
  const bool signedOK = p.Signature.Valid;
  // Tested before the plain signature: a rule by signer alone for a script host would let through
  // whatever script it runs.
  if (host) {
    if (str::TrimSpace(p.CommandLine).empty())
      return reason(prog + " runs scripts and VEQ couldn't see which one, so trusting it would trust every script");
    r.Path = p.Image;
    r.CommandLine = p.CommandLine;
    if (signedOK) r.Signer = p.Signature.Signer;
    return Made{"", false, std::move(r)};
  }
  if (signedOK) {
    r.Path = classify::GeneralizePath(p.Image);
    r.Signer = p.Signature.Signer;
    return Made{"", false, std::move(r)};
  }
  if (p.SHA256.empty()) {
    if (p.Signature.Unknown) {
      std::string_view err = p.Signature.Error;
      // 13 is the length of "not checked: ", which is cut so that the sentence shows only the
      // cause.
      if (err.starts_with("not checked: ")) err.remove_prefix(13);
      return reason("VEQ couldn't check " + prog + "'s signature or fingerprint it (" + std::string(err) + ")", true);
    }
    return reason("VEQ couldn't fingerprint " + prog + " (it's unsigned, so it's only trusted by fingerprint)", true);
  }
  r.Path = p.Image;
  r.SHA256 = str::ToLower(p.SHA256);
  return Made{"", false, std::move(r)};
}

Made Rules(const alerts::Alert& a) { return Rules(a, Now(), classify::DefaultEnv()); }

bool ForGood(const alerts::Alert& a, const classify::Env& env) {
  Made m = Rules(a, Now(), env);
  if (m.reason.empty()) return true;
  if (!m.couldFingerprint) return false;
  const auto& p = *a.Process;
  // Reached only when the missing fingerprint was the one obstacle. The answer is still yes if
  // nothing recorded on the process speaks against making it later.
  return p.SHA256.empty() && !p.TooBig && !p.Signature.Unknown && !p.Signature.Error.starts_with("not checked");
}
bool ForGood(const alerts::Alert& a) { return ForGood(a, classify::DefaultEnv()); }

bool OneClick(const alerts::Alert& a, const classify::Env& env) {
  if (!Rules(a, Now(), env).reason.empty()) return false;
  // Unsigned programs and script hosts can get a rule, but not with one click.
  return a.Process->Signature.Valid && !classify::ScriptHost(a.Process->Image);
}
bool OneClick(const alerts::Alert& a) { return OneClick(a, classify::DefaultEnv()); }

std::string Describe(const BaitNames& names, const config::IgnoreRule& r) {
  std::vector<std::string> parts;
  // The first match wins, so a script host's rule that also has a signer is described by its
  // command, the narrower limit.
  if (!r.CommandLine.empty() && !r.Dir.empty())
    parts.push_back("only this exact command, run in " + r.Dir + ": " + r.CommandLine);
  else if (!r.CommandLine.empty())
    parts.push_back("only this exact command: " + r.CommandLine);
  else if (!r.SHA256.empty())
    parts.push_back("only this exact file (fingerprint " + r.SHA256.substr(0, 12) + "…)");
  else if (!r.Signer.empty())
    parts.push_back("signed by " + r.Signer);
  if (r.Baits.empty()) {
    parts.push_back("all baits");
  } else {
    std::vector<std::string> shown;
    for (const auto& id : r.Baits) {
      auto it = names.find(id);
      // A bait without a known name is shown by its id.
      shown.push_back(it == names.end() ? id : it->second);
    }
    parts.push_back("only for: " + str::Join(shown, ", "));
  }
  if (r.Tricks) parts.push_back("also when it reads in ways that look like evasion");
  return str::Join(parts, "; ");
}

// Suggest keeps the highest tier among the merged alerts, so a single one above TierInfo ends the
// recommendation.
bool Suggestion::Recommended() const { return Tier == config::TierInfo && !Rule.Signer.empty(); }

// Six bytes of the digest make 12 hex digits. The same key gives the same ID, so a suggestion can
// be recognised across calls.
std::string ShortHash(std::string_view key) { return str::HexEncode(Sha256Sum(key).substr(0, 6)); }

// Baits and Note are left out, so alerts about one program but different baits fall into one
// group. Lower case makes paths that differ only in case equal.
std::string GroupKey(const config::IgnoreRule& r) {
  return str::ToLower(str::Join({r.Path, r.Signer, r.SHA256, r.CommandLine, r.Dir}, "|"));
}

// One current rule has to cover all the baits by itself: a rule for A and another for B don't
// cover a rule for A and B. A rule for all baits is covered only by another such rule.
bool Covered(const std::vector<config::IgnoreRule>& current, const config::IgnoreRule& r) {
  for (const auto& c : current) {
    if (!c.SameProgram(r)) continue;
    if (c.Baits.empty()) return true;
    if (!r.Baits.empty() &&
        std::all_of(r.Baits.begin(), r.Baits.end(), [&](const auto& id) { return c.CoversBait(id); }))
      return true;
  }
  return false;
}

std::vector<Suggestion> Suggest(const std::vector<alerts::Alert>& list, const std::vector<config::IgnoreRule>& current,
                                const Time& now, const classify::Env& env) {
  std::vector<Suggestion> all;
  // Holds positions in all, not pointers, which push_back could invalidate.
  std::map<std::string, std::size_t> byKey;
  for (const auto& a : list) {
    if (a.Test || !names(a) || a.Kind != "read") continue;
    Made m = Rules(a, now, env);
    if (!m.reason.empty()) continue;
    std::string key = GroupKey(m.rule);
    // all.size() is the position the new suggestion gets if the key is fresh; for a known key
    // try_emplace leaves the stored position alone.
    auto [it, fresh] = byKey.try_emplace(key, all.size());
    if (fresh) {
      Suggestion s;
      s.ID = ShortHash(key);
      s.Rule = m.rule;
      s.Tier = a.Tier;
      all.push_back(std::move(s));
    } else {
      auto& rule = all[it->second].Rule;
      for (const auto& b : m.rule.Baits)
        if (!rule.CoversBait(b)) rule.Baits.push_back(b);
    }
    auto& s = all[it->second];
    if (config::Rank(a.Tier) > config::Rank(s.Tier)) s.Tier = a.Tier;
    ++s.Count;
    s.Alerts.push_back(a.ID);
    if (a.Time.After(s.Last)) s.Last = a.Time;
  }
  // Covered is asked only after the merge, because the full list of baits decides.
  std::vector<Suggestion> out;
  for (auto& s : all)
    if (!Covered(current, s.Rule)) out.push_back(std::move(s));
  // The most frequent come first; being stable, the sort keeps equal counts in the order their
  // first alerts had in the list.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.Count > y.Count; });
  return out;
}

std::vector<Suggestion> Suggest(const std::vector<alerts::Alert>& list, const std::vector<config::IgnoreRule>& current) {
  return Suggest(list, current, Now(), classify::DefaultEnv());
}

// ordered_json keeps the keys in the order they are set here, where plain json would sort them by
// name.
nlohmann::ordered_json SuggestionDetails(const std::vector<Suggestion>& list, const BaitNames& names) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json j;
    j["id"] = s.ID;
    j["rule"] = jsonx::ToJson(s.Rule);
    j["tier"] = s.Tier;
    j["count"] = s.Count;
    j["last"] = FormatRFC3339(s.Last);
    j["recommended"] = s.Recommended();
    j["says"] = Describe(names, s.Rule);
    j["alerts"] = s.Alerts;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace veq::trust
