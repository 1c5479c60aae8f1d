/*
 * Turns release tags into comparable numbers and uses their order to pick the release a channel
 * may offer. ParseVersion is the base: a tag it rejects is never newer, never a beta and never
 * allowed. Find normalises the channel word, lets Offer choose from the stable manifest and, on
 * the beta channel, the beta one as well, then checks the choice against the newest tag seen
 * before. published starts from a known version instead and asks for its signed checksum list
 * without reading a manifest here.
 */
#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "update/internal.h"

namespace veq::update {

// Six digits at most keep Number far inside an int, and refusing leading zeros gives each number
// one spelling: "0" passes, "01" does not.
bool plainNumber(std::string_view text) {
  if (text.empty() || text.size() > 6) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Does no checking of its own, so the digits must have passed plainNumber. "120" builds up as 1,
// 12, 120.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

int Version::Compare(const Version& o) const {
  auto cmp = [](int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); };
  // The first difference decides: 1.10.0 beats 1.9.9 on the minor number, and the patch is not
  // looked at.
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Beta == o.Beta) return 0;
  // A release is newer than any beta of the same numbers.
  if (Beta == 0) return 1;
  if (o.Beta == 0) return -1;
  return cmp(Beta, o.Beta);
}

std::optional<Version> ParseVersion(std::string_view text) {
  text = str::TrimSpace(text);
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  std::string_view core = text, pre;
  bool hasPre = false;
  // Splits at the first dash only, so "v1.2.3-beta.1-x" leaves "1-x" as the beta number, which
  // plainNumber refuses.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    hasPre = true;
  }
  auto parts = str::Split(core, ".");
  if (parts.size() != 3) return std::nullopt;
  for (const auto& p : parts)
    if (!plainNumber(p)) return std::nullopt;
  Version v{Number(parts[0]), Number(parts[1]), Number(parts[2]), 0};
  if (hasPre) {
    if (!pre.starts_with("beta.")) return std::nullopt;
    std::string_view n = pre.substr(5);
    // Beta 0 marks a full release in Version, so "beta.0" would be mistaken for one.
    if (!plainNumber(n) || n == "0") return std::nullopt;
    v.Beta = Number(n);
  }
  return v;
}

bool Newer(std::string_view current, std::string_view candidate) {
  auto cur = ParseVersion(current);
  auto cand = ParseVersion(candidate);
  return cur && cand && cand->Compare(*cur) > 0;
}

bool IsBeta(std::string_view text) {
  auto v = ParseVersion(text);
  return v && v->Beta > 0;
}

bool Updatable(std::string_view text) { return ParseVersion(text).has_value(); }

std::string Channel(std::string_view text) { return str::EqualFold(str::TrimSpace(text), "beta") ? "beta" : "stable"; }

Status Allowed(std::string_view channel, const Release& r) {
  if (!Updatable(r.Tag)) return Failf("refusing {}: not a release version", Quote(r.Tag));
  if (IsBeta(r.Tag) && Channel(channel) != "beta")
    return Failf("refusing {}: a beta, and this PC is on the stable channel", r.Tag);
  return {};
}

std::optional<Release> Newest(std::string_view channel, const std::vector<Release>& releases) {
  std::optional<Release> best;
  for (const auto& r : releases) {
    if (!Allowed(channel, r) || !r.complete()) continue;
    // Strictly newer is required to replace the best, which is how the earlier of two equal
    // versions stays.
    if (!best || Newer(best->Tag, r.Tag)) best = r;
  }
  return best;
}

namespace {

Result<Release> Offer(const Context& ctx, const std::string& channel) {
  auto wrap = [](const Error& e) { return Fail(e.Wrap("check for updates")); };
  auto stable = manifest(ctx, "stable");
  std::optional<Error> stableErr;
  std::optional<Release> stableRel;
  // The manifest call has three outcomes: an error, success without a release, or a release. The
  // first two are kept rather than returned, because the beta channel may still find something.
  if (!stable) {
    stableErr = stable.error();
  } else if (!*stable) {
    stableErr = Error("the update site has no release");
  } else {
    stableRel = **stable;
  }
  if (channel == "stable") {
    if (stableErr) return wrap(*stableErr);
    if (!stableRel->complete())
      return Failf("check for updates: the latest release {} has no files for this system yet", stableRel->Tag);
    return *stableRel;
  }
  auto beta = manifest(ctx, "beta");
  std::vector<Release> found;
  if (stableRel) found.push_back(*stableRel);
  if (beta && *beta) found.push_back(**beta);
  if (auto best = Newest("beta", found)) return *best;
  // Reached when neither manifest gave a usable release. A failed beta fetch is reported first,
  // then the stable problem; a beta channel without a release is no error by itself.
  if (!beta) return wrap(beta.error());
  if (stableErr) return wrap(*stableErr);
  return Fail("check for updates: no release with files for this system");
}

}  // namespace

// An empty or unparsable `seen` makes Newer false, so a first lookup passes the replay check, as
// does the same tag again.
Result<Release> Find(const Context& ctx, std::string_view channel, std::string_view seen) {
  if (!HasUpdateSite()) return Fail(ErrNoUpdateSite());
  auto r = Offer(ctx, Channel(channel));
  if (!r) return r;
  // An older manifest than one already seen here is a replay, even when validly signed.
  if (Newer(r->Tag, seen))
    return Failf("check for updates: update manifest: {} is older than {}, seen before", r->Tag, str::TrimSpace(seen));
  return r;
}

Result<std::pair<Release, std::string>> published(const Context& ctx, std::string_view version) {
  if (!Updatable(version)) return Failf("{} is not a published version", version);
  Release r;
  r.Tag = std::string(str::TrimSpace(version));
  auto sums = signedSums(ctx, r);
  if (!sums) return Fail(sums.error());
  return std::pair{std::move(r), std::move(*sums)};
}

}  // namespace veq::update
