/*
 * Turns the stored settings into decisions and wording: which actions a tier calls for at a given
 * time, how an action is described before and after it is done, and which programs a rule ignores.
 * Numbers that aren't among the allowed choices are replaced when they are asked for, not when the
 * file is loaded. Presets come from one fixed table, which also supplies the default responses.
 * Loading reads the file's fields over a prepared Config and fills in the balanced responses only
 * when the file has no such key; saving goes through an atomic write.
 */
#include "config/config.h"


#include <algorithm>

#include "base/jsonx.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "config/fields.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "base/fmtx.h"
#include "platform/fs.h"

namespace veq::config {

// ---- tiers and actions ----

int Rank(std::string_view tier) {
  if (tier == TierInfo) return 1;
  if (tier == TierWarn) return 2;
  if (tier == TierCritical) return 3;
  return 0;
}

// Relies on Rank keeping 0 for unknown names, so a new tier needs a rank above 0 to be valid.
bool ValidTier(std::string_view tier) { return Rank(tier) != 0; }

namespace {

struct ActionTexts {
  std::string_view action, describe, verb;
};

// An action missing here is shown by its bare id in Describe and Verb. Done has its own wording,
// so a new action needs a branch there as well.
constexpr ActionTexts kActionTexts[] = {
    {ActKill, "Kill the process tree", "kill it"},
    {ActFreeze, "Freeze the process (and its children) so it can't upload", "freeze it"},
    {ActIsolate, "Isolate the PC from the network (VEQ alerts still get out)", "isolate this PC"},
    {ActPutBack, "Put back what it changed", "put back what it changed"},
    {ActLeftRunning, "Left it running: it's the browser you're using", "leave it running"},
    {ActBlockProgram, "Block that program's internet access", "cut its internet"},
    {ActDisableAdapters, "Disable network adapters (blunt fallback)", "turn off the network adapters"},
};

const ActionTexts* textsOf(std::string_view action) {
  for (const auto& t : kActionTexts)
    if (t.action == action) return &t;
  return nullptr;
}

// What follows the last "\" or "/" of each ", "-separated part.
std::string baseNames(std::string_view list) {
  // For example, "C:\Apps\a.exe, D:\b.exe" becomes "a.exe, b.exe"; a part without a slash stays as
  // it is.
  std::vector<std::string> parts = str::Split(list, ", ");
  for (auto& p : parts) {
    auto pos = p.find_last_of("\\/");
    if (pos != std::string::npos) p = p.substr(pos + 1);
  }
  return str::Join(parts, ", ");
}

// The whole number at the start of s (leading blanks skipped); 0 when there is none.
long long leadingNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  long long n = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    // Once n has reached 1000000000000 further digits are skipped but not added, so n stays below
    // ten times that and can't overflow.
    if (n < 1000000000000LL) n = n * 10 + (s[i] - '0');
  }
  if (!any) return 0;
  return neg ? -n : n;
}

// Counts matches that don't overlap. `part` must not be empty: the search would then never move
// forward.
std::size_t countOf(std::string_view s, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = s.find(part); pos != std::string_view::npos; pos = s.find(part, pos + part.size())) ++n;
  return n;
}

// Reads the detail text in a fixed order: a program that injected code, then a list after "
// frozen: ", then a leading count with or without "; with it: ". The wordings matched here must
// stay the same as those the detail is written with, or the text falls through to the plain count.
std::string doneFreeze(std::string_view detail) {
  constexpr std::string_view kInjector = "the program that put its code in: ";
  if (detail.starts_with(kInjector)) {
    std::string_view rest = detail.substr(kInjector.size());
    std::string_view name = rest, remark;
    // "a.exe; still running" is split into the name "a.exe" and the remark "still running", which
    // then goes in brackets after the name.
    if (auto pos = rest.find("; "); pos != std::string_view::npos) {
      name = rest.substr(0, pos);
      remark = rest.substr(pos + 2);
    }
    if (!remark.empty()) return fmt::format("Froze the program that put its code in: {} ({})", name, remark);
    return fmt::format("Froze the program that put its code in: {}", name);
  }
  // 9 is the length of " frozen: ", so "2 frozen: a.exe, b.exe" gives "Froze a.exe, b.exe".
  if (auto pos = detail.find(" frozen: "); pos != std::string_view::npos)
    return "Froze " + std::string(detail.substr(pos + 9));
  long long count = leadingNumber(detail);
  constexpr std::string_view kWith = "; with it: ";
  if (auto pos = detail.find(kWith); pos != std::string_view::npos) {
    std::string_view with = detail.substr(pos + kWith.size());
    // The count includes the process itself and those listed after "with it", one "(pid " each.
    // With a count of 4 and one listed, 4 - 1 - 1 leaves 2 that it started. The cast keeps the sum
    // signed, so a small count goes below zero instead of wrapping round.
    long long started = count - static_cast<long long>(countOf(with, "(pid ")) - 1;
    std::string out = "Froze it";
    if (started > 0) out += fmt::format(" and {} process(es) it started", started);
    return out + std::string(kWith) + std::string(with);
  }
  // A detail without a number counts as 0 and ends here too; a count of 3 gives "and 2 process(es)
  // it started".
  if (count < 2) return "Froze it";
  return fmt::format("Froze it and {} process(es) it started", count - 1);
}

}  // namespace

std::string Describe(std::string_view action) {
  const auto* t = textsOf(action);
  return std::string(t ? t->describe : action);
}

std::string Verb(std::string_view action) {
  const auto* t = textsOf(action);
  return std::string(t ? t->verb : action);
}

std::string Done(std::string_view action, std::string_view detail) {
  if (action == ActKill) return "Killed it";
  if (action == ActFreeze) return doneFreeze(detail);
  if (action == ActIsolate) return "Isolated this PC from the network (VEQ's own alerts still get out)";
  if (action == ActPutBack) return detail.empty() ? "Put back what it changed" : "Put it back: " + std::string(detail);
  if (action == ActLeftRunning)
    return detail.empty() ? "Left it running: it's the browser you're using" : "Left it running: " + std::string(detail);
  if (action == ActBlockProgram) {
    // These two prefixes decide whose internet was cut: "what started it: C:\x\a.exe" gives "Cut
    // the internet of what started it (a.exe)". Any other detail is dropped for the general
    // sentence.
    constexpr std::string_view kStarted = "what started it: ", kAlso = "also: ";
    if (detail.starts_with(kStarted))
      return "Cut the internet of what started it (" + baseNames(detail.substr(kStarted.size())) + ")";
    if (detail.starts_with(kAlso)) return "Also cut the internet of " + baseNames(detail.substr(kAlso.size()));
    return "Cut its internet";
  }
  if (action == ActDisableAdapters)
    return detail.empty() ? "Turned off network adapters" : "Turned off network adapters: " + std::string(detail);
  return std::string(action);
}

bool Has(const std::vector<Action>& list, std::string_view action) {
  return std::find(list.begin(), list.end(), action) != list.end();
}

// ---- sub-records ----

bool RazAriraz::Paused(const Time& now) const { return !PausedUntil.IsZero() && now.Before(PausedUntil); }

namespace {
// A value that isn't among the choices becomes the first one, so the first entry of each choices
// array is its default and reordering the array changes that.
template <std::size_t N>
int pick(int value, const std::array<int, N>& choices) {
  for (int c : choices)
    if (c == value) return value;
  return choices[0];
}
}  // namespace

int Config::NetRecordCap() const { return pick(NetRecordMiB, NetRecordMiBChoices); }

std::chrono::hours Undo::Every() const { return std::chrono::hours(pick(EveryHours, UndoEveryChoices)); }

std::chrono::hours Undo::Keep() const { return std::chrono::hours(24 * pick(KeepDays, UndoKeepChoices)); }

int Undo::Cap() const {
  // Values in UndoCapAccepted are kept as they stand even if UndoCapChoices lacks them; only the
  // rest fall back to the first choice.
  for (int c : UndoCapAccepted)
    if (c == CapPercent) return c;
  return pick(CapPercent, UndoCapChoices);
}

bool IgnoreRule::CoversBait(std::string_view baitID) const {
  // A rule that names no baits covers all of them, so emptying the list widens the rule.
  if (Baits.empty()) return true;
  return std::any_of(Baits.begin(), Baits.end(), [&](const std::string& b) { return str::EqualFold(b, baitID); });
}

// The id is a hash of the rule's content, so editing a rule changes it, while letter case and the
// order of the baits don't. The zero characters keep neighbouring fields apart: "ab" + "c" and "a"
// + "bc" must not give the same input. Changing the fields, their order or the folding here would
// change the ids of existing rules.
std::string IgnoreRule::ID() const {
  std::string first;
  first.append(Path).push_back('\0');
  first.append(Signer).push_back('\0');
  first.append(SHA256).push_back('\0');
  first.append(CommandLine);
  first = str::FoldCase(first);
  std::vector<std::string> baits;
  baits.reserve(Baits.size());
  for (const auto& b : Baits) baits.push_back(str::FoldCase(b));
  std::sort(baits.begin(), baits.end());
  std::string input = first;
  input.push_back('\0');
  input += Dir;
  input.push_back('\0');
  input += str::Join(baits, ",");
  input.push_back('\0');
  input += Tricks ? "true" : "false";

  // The first 6 bytes of the hash, written as 12 hex digits.
  return str::HexEncode(Sha256Sum(input).substr(0, 6));
}

// Baits and Tricks are left out on purpose of the comparison: two rules for one program may cover
// different things and so have different ids.
bool IgnoreRule::SameProgram(const IgnoreRule& other) const {
  return str::EqualFold(Path, other.Path) && str::EqualFold(Signer, other.Signer) &&
         str::EqualFold(SHA256, other.SHA256) && str::EqualFold(CommandLine, other.CommandLine) && Dir == other.Dir;
}

// ---- presets ----

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> table{
      {"alert", "Alert only", "Notify you, never touch processes or the network.", {}},
      {"balanced",
       "Balanced (recommended)",
       "Critical readers get frozen and cut off from the internet. Your internet stays on.",
       {{std::string(TierCritical), {std::string(ActFreeze), std::string(ActBlockProgram)}}}},
      {"strict",
       "Strict",
       "Critical readers get frozen and the whole PC is isolated. Suspicious ones get frozen.",
       {{std::string(TierWarn), {std::string(ActFreeze)}},
        {std::string(TierCritical), {std::string(ActFreeze), std::string(ActBlockProgram), std::string(ActIsolate)}}}},
  };
  return table;
}

ResponseMap cloneResponses(const ResponseMap& m) { return ResponseMap(m); }

// Hands out a copy, so a caller may change it or move its responses out, as ApplyPreset does,
// without touching the shared table.
std::optional<Preset> PresetByID(std::string_view id) {
  for (const auto& p : Presets()) {
    if (p.ID == id) {
      Preset out = p;
      out.Responses = cloneResponses(p.Responses);
      return out;
    }
  }
  return std::nullopt;
}

// ---- Config ----

Status Config::ApplyPreset(std::string_view id) {
  auto p = PresetByID(id);
  // Fails before anything is assigned, so an unknown id leaves the settings as they were.
  if (!p) return Fail(Error("unknown preset " + Quote(id)));
  Preset = p->ID;
  Responses = std::move(p->Responses);
  return {};
}

std::string Config::PresetName() const {
  for (const auto& p : Presets())
    if (p.ID == Preset) return p.Label;
  return "Custom";
}

bool Config::Learning(const Time& now) const { return !LearningUntil.IsZero() && now.Before(LearningUntil); }

// Returns a reference, either to the static empty list or into Responses, so it must not be used
// after Responses has changed. While learning, only the critical tier still gets its actions.
const std::vector<Action>& Config::ActionsFor(std::string_view tier, const Time& now) const {
  static const std::vector<Action> kNone;
  if (Learning(now) && tier != TierCritical) return kNone;
  auto it = Responses.find(std::string(tier));
  return it == Responses.end() ? kNone : it->second;
}

// Tells whether learning would hold anything back. Balanced acts on the critical tier alone, so it
// gives false; strict also freezes at the warn tier and gives true.
bool Config::LearningMatters() const {
  for (const auto& [tier, actions] : Responses)
    if (tier != TierCritical && !actions.empty()) return true;
  return false;
}

std::vector<IgnoreRule> Config::SortedIgnore() const {
  std::vector<std::pair<std::string, const IgnoreRule*>> keyed;
  keyed.reserve(Ignore.size());
  for (const auto& r : Ignore) keyed.emplace_back(str::FoldCase(r.Path), &r);
  // Folded paths are made once per rule and not in every comparison; the stable sort leaves rules
  // with the same path in their stored order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IgnoreRule> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(*k.second);
  return out;
}

// ---- RawJSON ----

void JsonWrite(jsonx::OJson& out, const RawJSON& v) {
  if (v.text.empty()) {
    out = nullptr;
    return;
  }
  // Text that doesn't parse is written as null, so it can't spoil the JSON around it.
  auto j = jsonx::Parse(v.text);
  out = j ? jsonx::ToOrdered(*j) : jsonx::OJson(nullptr);
}

Status JsonRead(const jsonx::Json& in, RawJSON& v) {
  // Null becomes empty text, which JsonWrite turns back into null.
  v.text = in.is_null() ? std::string() : jsonx::Dump(in);
  return {};
}

bool JsonEmpty(const RawJSON& v) { return v.text.empty(); }

// ---- the settings file ----

Error ErrNotInstalled() { return Error("VEQ is not installed (run `veq install`)", codes::kNotInstalled); }

Config Default() {
  Config c;
  c.Version = 7;
  c.AutoUpdate = true;
  c.Preset = "balanced";
  // Needs the "balanced" entry in Presets(): the result is used unchecked, here and in
  // loadConfigFrom.
  c.Responses = PresetByID("balanced")->Responses;
  c.PhoneMinTier = std::string(TierWarn);
  c.CleanRecent = true;
  c.InstantFreeze = true;
  return c;
}

namespace {
// Only the "responses" key, kept raw: tells a missing key from one that held null.
struct responsesProbe {
  jsonx::Json Responses = jsonx::Json(jsonx::Json::value_t::discarded);
};
template <class V>
void VisitFields(V& v, responsesProbe& r) {
  v("responses", r.Responses);
}
}  // namespace

Result<Config> loadConfigFrom(std::string_view path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (notExist(data.error())) return Fail(ErrNotInstalled());
    return Fail(data.error());  // the read error itself, which names the file
  }
  Config c = Default();
  // A key the file lacks keeps the value set here, so a file that doesn't mention automatic
  // updates has them off, though a fresh Default() has them on.
  c.AutoUpdate = false;
  // Emptied so that no default tier stays beside those in the file, and so that the check below
  // can see that the file gave none.
  c.Responses.clear();
  auto j = jsonx::Parse(*data);
  if (!j) return Fail(j.error().Wrap(fmt::format("parse {}", path)));
  if (auto s = jsonx::ReadValue(*j, c); !s) return Fail(s.error().Wrap(fmt::format("parse {}", path)));
  // Empty has two meanings: a file with "responses": {} or null asks for no actions and stays
  // empty, while one without the key gets the balanced set.
  if (c.Responses.empty()) {
    responsesProbe probe;
    bool absent = false;
    // A file of just null holds no keys at all, so the key is absent too.
    if (jsonx::ReadValue(*j, probe)) absent = probe.Responses.is_discarded();
    if (absent) c.Responses = cloneResponses(PresetByID("balanced")->Responses);
  }
  return c;
}

Result<Config> LoadConfig() { return loadConfigFrom(paths::ConfigFile()); }

Status SaveConfig(const Config& settings) { return writeJSONAtomic(paths::ConfigFile(), settings); }

Status writeFileAtomic(std::string_view path, std::string_view bytes, bool ownerOnly) {
  platform::AtomicOptions opts;
  opts.ownerOnly = ownerOnly;
  return platform::WriteFileAtomic(path, bytes, opts);
}

}  // namespace veq::config
