// The person's settings (config.json): the Config record, tiers and actions, presets, ignore
// rules, undo choices, and the atomic write every file of the data folder goes through.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timex.h"

namespace veq::config {

// ---- tiers ----

// An alert level stored as its text.
using Tier = std::string;
inline constexpr std::string_view TierInfo = "info";
inline constexpr std::string_view TierWarn = "warn";
inline constexpr std::string_view TierCritical = "critical";

// 1, 2 and 3 for "info", "warn" and "critical"; 0 for any other text.
int Rank(std::string_view tier);
// True for exactly the three tier texts (case-sensitive).
bool ValidTier(std::string_view tier);

// ---- actions ----

// A response stored as its text.
using Action = std::string;
inline constexpr std::string_view ActFreeze = "freeze";
inline constexpr std::string_view ActKill = "kill";
inline constexpr std::string_view ActBlockProgram = "block-program";
inline constexpr std::string_view ActIsolate = "isolate";
inline constexpr std::string_view ActDisableAdapters = "disable-adapters";
inline constexpr std::string_view ActPutBack = "put-back";        // outcome on alerts only
inline constexpr std::string_view ActLeftRunning = "left-running";  // outcome on alerts only

// The actions a person may configure, in the order they are offered.
inline constexpr std::array<std::string_view, 5> ResponseActions{ActFreeze, ActBlockProgram, ActKill, ActIsolate,
                                                                  ActDisableAdapters};

// An unknown action returns its own text from all three.
std::string Describe(std::string_view action);
std::string Verb(std::string_view action);
// The past-tense sentence shown on alerts, from the detail the engine recorded with the action.
std::string Done(std::string_view action, std::string_view detail);
// The list holds the action (exact text).
bool Has(const std::vector<Action>& list, std::string_view action);

// What to do at each tier.
using ResponseMap = std::map<std::string, std::vector<Action>>;

// ---- records ----

// Raw JSON kept as compact text (values of Config::Extra are read and written back unchanged).
struct RawJSON {
  std::string text;  // compact JSON; empty means null
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// The protected person (also the value type of State::BaitOwners).
struct UserInfo {
  std::string SID;
  std::string Name;
  std::string Profile;
  std::string Desktop;
  std::string Documents;
  std::string Downloads;
  std::string LocalAppData;
  std::string RoamingAppData;
  std::string DecoyBrowser;                    // left out when empty
  std::string Variant;                         // left out when empty
  std::map<std::string, std::string> Embedded;  // left out when empty
  std::map<std::string, std::string> Names;     // left out when empty
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// One chosen bait.
struct BaitConfig {
  std::string ID;
  std::string Path;  // left out when empty
  friend bool operator==(const BaitConfig&, const BaitConfig&) = default;
};

// DNS filter settings.
struct RazAriraz {
  bool On = false;
  std::vector<std::string> Categories;
  std::vector<std::string> Allow;
  Time PausedUntil;
  // PausedUntil is set and now is before it.
  bool Paused(const Time& now) const;
  friend bool operator==(const RazAriraz&, const RazAriraz&) = default;
};

inline constexpr std::array<int, 4> UndoEveryChoices{4, 2, 8, 24};
inline constexpr std::array<int, 3> UndoKeepChoices{3, 1, 7};
inline constexpr std::array<int, 3> UndoCapAccepted{10, 15, 20};
inline constexpr std::array<int, 3> UndoCapChoices{3, 2, 5};
// The network record's heap in MiB: the default first.
inline constexpr std::array<int, 5> NetRecordMiBChoices{32, 16, 64, 128, 256};

// Ransomware-undo settings. The reading methods never return a value outside the choice lists.
struct Undo {
  bool On = false;
  int EveryHours = 0;
  int KeepDays = 0;
  int CapPercent = 0;
  Time OnSince;
  std::chrono::hours Every() const;
  std::chrono::hours Keep() const;
  int Cap() const;
  Time Since() const { return OnSince; }
  friend bool operator==(const Undo&, const Undo&) = default;
};

// One rule not to act on a program. Every key is left out when empty.
struct IgnoreRule {
  std::string Path;
  std::string Signer;
  std::string SHA256;
  std::string CommandLine;
  std::string Dir;
  std::vector<std::string> Baits;  // empty: every bait
  bool Tricks = false;
  std::string Note;

  // Baits is empty or holds the id ignoring case.
  bool CoversBait(std::string_view baitID) const;
  // 12 lower-case hexadecimal digits; Note, and the order and case of Baits, play no part.
  std::string ID() const;
  // Same program: Path, Signer, SHA256, CommandLine equal ignoring case, Dir equal exactly.
  bool SameProgram(const IgnoreRule& other) const;
  friend bool operator==(const IgnoreRule&, const IgnoreRule&) = default;
};

// The settings record.
struct Config {
  int Version = 0;
  UserInfo User;
  std::vector<BaitConfig> Baits;  // null when none
  std::string Preset;
  ResponseMap Responses;
  Time LearningUntil;
  std::vector<IgnoreRule> Ignore;  // null when none
  Tier PhoneMinTier;
  bool CleanRecent = false;
  bool CanaryEnabled = false;
  bool InstantFreeze = false;
  bool AutoUpdate = false;
  std::string UpdateChannel;  // when not empty
  Time InstalledAt;
  std::map<std::string, RawJSON> Extra;  // when not empty
  bool ClipboardBait = false;
  bool MinerTrap = false;
  config::RazAriraz RazAriraz;
  config::Undo Undo;
  bool NoRecorder = false;
  bool NoMemoryImage = false;
  bool WeeklySummary = false;
  Time WeeklySince;
  bool TrayOff = false;
  bool OpenAtStartup = false;
  bool NoAgentTrust = false;
  int NetRecordMiB = 0;  // see NetRecordCap

  // Sets Preset and a copy of the row's responses; "unknown preset %q" changes nothing.
  Status ApplyPreset(std::string_view id);
  // The label of the row whose id equals Preset exactly; "Custom" when none.
  std::string PresetName() const;
  // LearningUntil is set and now is before it.
  bool Learning(const Time& now) const;
  // The tier's actions (during learning only "critical" gets any). The list is the one held here.
  const std::vector<Action>& ActionsFor(std::string_view tier, const Time& now) const;
  // Some tier other than "critical" has an action.
  bool LearningMatters() const;
  // A copy of Ignore sorted stably by lower-cased Path.
  std::vector<IgnoreRule> SortedIgnore() const;
  bool TrayOn() const { return !TrayOff; }
  // NetRecordMiB when it is one of NetRecordMiBChoices, else the default (32).
  int NetRecordCap() const;
};

// False when there are no settings; otherwise not TrayOff.
inline bool TrayOn(const Config* settings) { return settings && settings->TrayOn(); }

// ---- presets ----

struct Preset {
  std::string ID;
  std::string Label;
  std::string Text;
  ResponseMap Responses;
};

// The preset table: "alert", "balanced", "strict", in that order. Read-only.
const std::vector<Preset>& Presets();
// The row whose id equals id exactly (a copy, its responses freshly cloned).
std::optional<Preset> PresetByID(std::string_view id);
// A new map with new lists holding the same actions in the same order.
ResponseMap cloneResponses(const ResponseMap& m);

// ---- the settings file ----

// "VEQ is not installed (run `veq install`)", code codes::kNotInstalled.
Error ErrNotInstalled();

// The settings of a new install.
Config Default();
// Reads config.json. ErrNotInstalled when missing, the read error unchanged, or "parse %s: %w".
Result<Config> LoadConfig();
Result<Config> loadConfigFrom(std::string_view path);
Status SaveConfig(const Config& settings);

// Replaces a file atomically: temporary file "." + base name + ".<random>.tmp" in the same
// folder, written, flushed, closed and renamed over the target; removed on any failure.
// ownerOnly makes the temporary file readable by its owner alone from its creation on.
Status writeFileAtomic(std::string_view path, std::string_view bytes, bool ownerOnly = false);

// JSON hooks of RawJSON (used by the record helper).
void JsonWrite(nlohmann::ordered_json& out, const RawJSON& v);
Status JsonRead(const nlohmann::json& in, RawJSON& v);
bool JsonEmpty(const RawJSON& v);

}  // namespace veq::config
