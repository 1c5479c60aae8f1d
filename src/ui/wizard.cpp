/*
 * Turns a person's answers about protecting their PC into install options. The Wizard constructor
 * fills the answers in A from stored settings and secrets, or from first-install defaults. Shown
 * then decides from the present answers which pages apply, Review puts the answers into words, and
 * Finish turns them into Options. RunWizard puts a form between the constructor and Finish, while
 * KeepOptions goes from one straight to the other. Shown is the common gate: Review and Finish ask
 * it too, so the trap and RazAriraz options are set just when their page applies.
 */
#include "ui/wizard.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/weburl.h"
#include "paths/paths.h"
#include "razariraz/catalog.h"
#include "ui/theme.h"
#include "ui/wizard_model.h"
#include "undo/system.h"

namespace veq::ui {

using detail::Answers;
using detail::Wizard;

namespace {

std::string trim(std::string_view s) { return std::string(str::TrimSpace(s)); }

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A decimal integer with an optional sign and nothing around it.
std::optional<int> integer(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is cut off first. It skips no blanks and may
  // stop early, hence the check of the end: "587" gives 587, while " 587", "587x", an empty text
  // and a number too big for int give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string faint(std::string_view t) { return FaintStyle.Render(t); }
std::string cmd(std::string_view t) { return CmdStyle.Render(t); }

// The catalog's ids that are in the list, in catalog order.
std::vector<std::string> inCatalogOrder(const std::vector<std::string>& ids) {
  // Walking the catalog instead of the list does the sorting, and also drops ids the catalog
  // doesn't know and repeats in the list.
  std::vector<std::string> out;
  for (const auto& c : razariraz::Categories())
    if (has(ids, c.ID)) out.push_back(c.ID);
  return out;
}

}  // namespace

namespace detail {

// Gives the answers their starting values, so that Finish can run with no form in between. Stored
// settings win over the first-install defaults, except for questions newer than the settings'
// version, which start at the default.
Wizard::Wizard(const WizardInput& in, Features features, int width)
    : person_(in.Person), plan_(in.Plan), features_(features), width_(width) {
  if (in.Settings) settings_ = *in.Settings;
  if (in.Secrets) secrets_ = *in.Secrets;
  const config::Config* s = in.Settings;
  install::Options& w = A.Work;
  w.Preset = "balanced";
  w.LearningDays = 3;
  w.PhoneMinTier = "warn";
  w.CleanRecent = true;
  // Customize counts only when there are settings; a first install starts as "recommended" either
  // way.
  A.Mode = !s ? "recommended" : in.Customize ? "custom" : "keep";
  A.Critical = {std::string(config::ActFreeze), std::string(config::ActBlockProgram)};
  // Learning is text because it holds either "keep" or a number of days; Finish tells the two
  // apart.
  A.Learning = s ? "keep" : "3";
  if (s) {
    w.Preset = s->Preset;
    w.CleanRecent = s->CleanRecent;
    w.PhoneMinTier = s->PhoneMinTier;
    w.KeepLearning = true;
    w.LearningDays = 0;
    // A stored bait with a path is one of the person's own. Those from the catalog have none and
    // are matched by ID below.
    for (const auto& b : s->Baits)
      if (!b.Path.empty()) w.CustomBaits.push_back(b.Path);
    if (s->Preset == "custom") {
      // A tier missing from the stored responses gives an empty list, which replaces the Critical
      // actions set above. Settings with no critical action therefore don't get freeze and block
      // back.
      auto tier = [&](const std::string& t) {
        auto it = s->Responses.find(t);
        return it == s->Responses.end() ? std::vector<std::string>{} : it->second;
      };
      A.Suspicious = tier(std::string(config::TierWarn));
      A.Critical = tier(std::string(config::TierCritical));
    }
  }
  std::set<std::string> planted;
  if (s)
    for (const auto& b : s->Baits) planted.insert(b.ID);
  for (const auto& a : plan_) {
    if (!a.Available) continue;
    if (a.Spec.Default) defaultBaits_++;
    // A recommended bait with Since 5 is added to settings of version 4, but not to those of
    // version 5, where one that isn't planted stays out. Unavailable baits were skipped before
    // this, even planted ones.
    const bool fresh = a.Spec.Default && (!s || a.Spec.Since > s->Version);
    if (planted.contains(a.Spec.ID) || fresh) w.Baits.push_back(a.Spec.ID);
  }

  const config::PhoneConfig& ph = secrets_.Phone;
  A.PhoneKind = ph.Kind;
  A.NtfyServer = ph.Ntfy.Server.empty() ? std::string(config::DefaultNtfyServer) : ph.Ntfy.Server;
  // Drawn once per wizard, so the pages, the review and the result all name the same topic. A
  // stored topic wins, since a phone subscribed to it would hear nothing on a new one.
  A.NtfyTopic = ph.Ntfy.Topic.empty() ? "veq-" + randomWord() : ph.Ntfy.Topic;
  A.NtfyToken = ph.Ntfy.Token;
  A.DiscordURL = ph.Discord.WebhookURL;
  A.PushoverToken = ph.Pushover.AppToken;
  A.PushoverUser = ph.Pushover.UserKey;
  A.Email = ph.Email;
  A.SmtpPort = A.Email.Port == 0 ? "587" : std::to_string(A.Email.Port);
  A.PhoneTier = w.PhoneMinTier;

  // Settings below version 5 hold no answer about the traps, and below 6 none about RazAriraz, so
  // the stored values are passed over there and the question starts at its default.
  const std::int64_t version = s ? s->Version : 0;
  A.Clipper = !s || version < 5 ? true : s->ClipboardBait;
  A.Miner = !s || version < 5 ? true : s->MinerTrap;
  if (!s || version < 6) A.RazLists = razariraz::DefaultCategories();
  else if (s->RazAriraz.On) A.RazLists = inCatalogOrder(s->RazAriraz.Categories);
  A.CanaryEmail = secrets_.Canary.Email;
  A.Canary = !A.CanaryEmail.empty();
  A.Recent = w.CleanRecent;
  A.AutoUpdate = !s || version < 2 ? true : s->AutoUpdate;

  // The note is made from the starting choice of baits, the one recommended mode uses, as its bait
  // page is hidden.
  std::set<std::string> chosen(w.Baits.begin(), w.Baits.end());
  auto sync = baits::SyncNote(plan_, chosen, person_);
  syncNote_ = std::move(sync.Note);
  syncIDs_ = std::move(sync.IDs);
}

// Tells whether a learning period has any effect: the learning page, its review row and the days
// in Finish hang on it. The custom preset is judged by the answers, the others by their own
// responses, and an unknown preset doesn't act.
bool Wizard::ActsOnSuspicious() const {
  const std::string& preset = A.Work.Preset;
  if (preset == "custom") return !A.Suspicious.empty();
  auto p = config::PresetByID(preset);
  if (!p) return false;
  auto it = p->Responses.find(std::string(config::TierWarn));
  return it != p->Responses.end() && !it->second.empty();
}

// Worked out afresh from the answers at each call, so a changed mode, preset or phone kind shows
// or hides the pages that depend on it. Keep mode asks just what the settings are too old to
// answer: version 4 gets the traps and RazAriraz, version 5 only RazAriraz. Pages without a case,
// such as the review, are shown in every mode.
bool Wizard::Shown(int page) const {
  const bool custom = A.Mode == "custom", keep = A.Mode == "keep";
  const std::int64_t version = settings_ ? settings_->Version : 0;
  switch (page) {
    case kSynced: return A.Mode == "recommended" && !syncNote_.empty();
    case kBaits:
    case kPreset:
    case kCanary:
    case kRecent: return custom;
    case kActions: return custom && A.Work.Preset == "custom";
    case kLearning: return custom && ActsOnSuspicious();
    case kPhone: return !keep;
    case kNtfy: return !keep && A.PhoneKind == "ntfy";
    case kDiscord: return !keep && A.PhoneKind == "discord";
    case kPushover: return !keep && A.PhoneKind == "pushover";
    case kEmail: return !keep && A.PhoneKind == "email";
    case kPhoneTier: return custom && !A.PhoneKind.empty();
    case kTraps: return (features_.Clipper || features_.Miner) && (!keep || version < 5);
    case kRazAriraz: return features_.RazAriraz && (!keep || version < 6);
    case kCanaryEmail: return custom && A.Canary;
    case kUpdates: return !keep || version < 2;
    default: return true;
  }
}

namespace {

// The optional features as the review shows them.
struct TrapAnswers {
  bool clipperAvailable = false, minerAvailable = false, clipperOn = false, minerOn = false;
  bool razAvailable = false;
  // Empty means off.
  std::vector<std::string> razLists;
  bool undoAvailable = false, undoOn = false;
};

Rows extraRows(const TrapAnswers& t) {
  Rows rows;
  const std::string later = "not watched  ·  turn on later with ";
  if (t.clipperAvailable)
    rows.push_back({"Clippers", t.clipperOn ? "detected" + faint("  ·  a fake wallet address when you're away from your PC")
                                            : faint(later) + cmd("veq clipboard on")});
  if (t.minerAvailable)
    rows.push_back({"Miners", t.minerOn ? "detected" + faint("  ·  a fake mining pool on this PC")
                                        : faint(later) + cmd("veq miners on")});
  if (t.undoAvailable)
    rows.push_back({"Ransomware undo", t.undoOn ? "on" + faint("  ·  copies of your disk, to put files back after a catch")
                                                : faint("off  ·  uses disk space; if you want it: ") + cmd("veq undo on")});
  if (t.razAvailable) {
    std::vector<std::string> names;
    for (const auto& c : razariraz::Categories())
      if (has(t.razLists, c.ID)) names.push_back(str::ToLower(c.Name));
    rows.push_back({"RazAriraz", !t.razLists.empty() ? "blocks " + str::Join(names, ", ")
                                                     : faint("off  ·  turn on later with ") + cmd("veq razariraz on")});
  }
  return rows;
}

std::string presetReviewLabel(std::string_view id) {
  if (id == "alert") return "Alert only";
  if (id == "balanced") return "Balanced";
  if (id == "strict") return "Strict";
  if (id == "custom") return "Custom";
  return "";
}

}  // namespace

// Unlike presetReviewLabel, which gives an unknown id an empty label, this falls back to the line
// for the custom preset.
std::string presetShortLine(std::string_view id) {
  if (id == "alert") return "alerts only, never acts";
  if (id == "balanced") return "critical readers frozen and cut off";
  if (id == "strict") return "critical: PC isolated · suspicious: frozen";
  return "your own choice of actions";
}

// Keep mode gets a short text and the other modes the full table, both drawing on the same feature
// rows.
std::string Wizard::Review() const {
  TrapAnswers t;
  const bool trapsAsked = Shown(kTraps), razAsked = Shown(kRazAriraz);
  const config::Config* s = settings_ ? &*settings_ : nullptr;
  t.clipperAvailable = features_.Clipper;
  t.minerAvailable = features_.Miner;
  // A question that wasn't asked shows the stored setting, not the answer, because Finish leaves
  // that option unset. Without settings there is only the answer to show.
  t.clipperOn = !trapsAsked && s ? s->ClipboardBait : A.Clipper;
  t.minerOn = !trapsAsked && s ? s->MinerTrap : A.Miner;
  t.razAvailable = features_.RazAriraz;
  if (razAsked) t.razLists = A.RazLists;
  else if (s && s->RazAriraz.On) t.razLists = s->RazAriraz.Categories;
  t.undoAvailable = features_.Undo;
  // No page asks about undo, so its row tells the stored state and a first install shows it as
  // off.
  t.undoOn = s && s->Undo.On;

  if (A.Mode == "keep") {
    std::string out = "VEQ will be reinstalled in place for " + person_.Name + ", with your current settings:\n" +
                      faint("program files, the background service, Windows auditing and your baits are checked and "
                            "repaired.");
    // One new question is enough to list every available feature: at version 5 only RazAriraz is
    // asked, and the trap rows beside it show the stored state.
    if (trapsAsked || razAsked) out += "\n\nAnd from now on:\n" + KV(extraRows(t));
    return out;
  }
  const bool custom = A.Mode == "custom";
  const bool canary = A.Canary && custom;
  Rows rows;
  rows.push_back({"Protects", person_.Name + faint("  ·  " + person_.Profile)});
  rows.push_back({"Baits", fmt::format("{} fake files and app profiles", A.Work.Baits.size() + A.Work.CustomBaits.size())});
  rows.push_back({"Response", presetReviewLabel(A.Work.Preset) + faint("  ·  " + presetShortLine(A.Work.Preset))});
  if (ActsOnSuspicious() && A.Learning != "0" && A.Learning != "keep" && custom)
    rows.push_back({"Learning", A.Learning + " days" + faint("  ·  critical threats are stopped from the start")});
  const std::string sent = faint("  ·  a test is sent at the end");
  if (A.PhoneKind.empty()) {
    rows.push_back({"Phone", faint("off  ·  turn on later with ") + cmd("veq configure")});
  } else if (A.PhoneKind == "ntfy") {
    rows.push_back({"Phone", "ntfy, topic " + A.NtfyTopic + sent});
  } else {
    std::string kind = A.PhoneKind;
    // The empty kind was dealt with above, so there is a first character. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
    rows.push_back({"Phone", kind + sent});
  }
  if (canary) rows.push_back({"Canary", "on"});
  for (auto& r : extraRows(t)) rows.push_back(std::move(r));
  rows.push_back({"Updates", A.AutoUpdate ? "automatic" + faint("  ·  signed releases only")
                                          : "manual" + faint("  ·  ") + cmd("veq update")});
  rows.push_back({"Installs to", paths::InstallDir()});
  return KV(rows);
}

// Fills in only the chosen service, so what was typed or stored for another one doesn't reach the
// result. A port that isn't a number becomes 0, and 465 is the one port that turns implicit TLS
// on; 587 leaves it off.
config::PhoneConfig Wizard::phone() const {
  config::PhoneConfig p;
  p.Kind = A.PhoneKind;
  if (p.Kind == "ntfy") {
    p.Ntfy = {trim(A.NtfyServer), trim(A.NtfyTopic), A.NtfyToken};
  } else if (p.Kind == "email") {
    p.Email = A.Email;
    p.Email.Port = integer(A.SmtpPort).value_or(0);
    p.Email.ImplicitTLS = p.Email.Port == 465;
    p.Email.Host = trim(A.Email.Host);
    p.Email.To = trim(A.Email.To);
  } else if (p.Kind == "discord") {
    p.Discord.WebhookURL = trim(A.DiscordURL);
  } else if (p.Kind == "pushover") {
    p.Pushover = {trim(A.PushoverToken), trim(A.PushoverUser)};
  }
  return p;
}

std::string Wizard::PhoneProblem() const {
  const config::PhoneConfig p = phone();
  if (!p.Enabled()) return "";
  auto st = p.Check(false);
  return st ? "" : st.error().message();
}

// Works directly in A.Work, so options set by one call are still there at the next. That is why
// the optional features are reset first and the custom responses cleared before they are filled.
WizardResult Wizard::Finish() {
  install::Options& w = A.Work;
  // On a refusal the options go back as they stand, without the answers worked in; proceed has to
  // be read first.
  if (!A.GoAhead) return {w, false};
  w.ClipboardBait.reset();
  w.MinerTrap.reset();
  w.RazAriraz.reset();
  w.Undo.reset();
  // An empty list and an unset option differ: the first says the question was answered with no
  // lists, the second that it wasn't asked.
  if (Shown(kRazAriraz)) w.RazAriraz = inCatalogOrder(A.RazLists);
  if (Shown(kTraps)) {
    if (features_.Clipper) w.ClipboardBait = A.Clipper;
    if (features_.Miner) w.MinerTrap = A.Miner;
  }
  // The rest of the kept values, such as the baits, the lowest phone tier and KeepLearning, were
  // put in A.Work by the constructor. Only custom responses are handed over; for other presets the
  // name stands alone.
  if (A.Mode == "keep" && settings_) {
    if (settings_->Preset == "custom") w.Responses = settings_->Responses;
    w.Phone = secrets_.Phone;
    w.CanaryEmail = secrets_.Canary.Email;
    w.AutoUpdate = A.AutoUpdate;
    return {w, true};
  }
  if (w.Preset == "custom") {
    w.Responses.clear();
    if (!A.Suspicious.empty()) w.Responses[std::string(config::TierWarn)] = A.Suspicious;
    if (!A.Critical.empty()) w.Responses[std::string(config::TierCritical)] = A.Critical;
  }
  if (A.Mode == "recommended" && !A.Synced)
    std::erase_if(w.Baits, [&](const std::string& id) { return has(syncIDs_, id); });
  std::string learning = A.Learning;
  // The first-install answer "3" becomes 0 days in recommended mode, and so does any number where
  // nothing is done about suspicious readers. "keep" passes through.
  if ((A.Mode == "recommended" || !ActsOnSuspicious()) && learning != "keep") learning = "0";
  if (learning == "keep") {
    w.KeepLearning = true;
  } else {
    w.KeepLearning = false;
    w.LearningDays = integer(learning).value_or(0);
  }
  w.PhoneMinTier = A.PhoneTier;
  w.CleanRecent = A.Recent;
  w.AutoUpdate = A.AutoUpdate;
  w.Phone = phone();
  w.CanaryEmail = A.Canary && A.Mode == "custom" ? trim(A.CanaryEmail) : "";
  return {w, true};
}

}  // namespace detail

install::Options KeepOptions(const WizardInput& in) {
  // With no features the trap and RazAriraz pages never apply, so Finish sets none of those
  // options. The width is 0 because no form is drawn.
  Wizard w(in, Features{}, 0);
  install::Options o = w.Finish().options;
  // For settings below version 2 the constructor starts AutoUpdate at true; with nobody asked, the
  // stored value is put back.
  if (in.Settings) o.AutoUpdate = in.Settings->AutoUpdate;
  o.ClipboardBait.reset();
  o.MinerTrap.reset();
  o.RazAriraz.reset();
  o.Undo.reset();
  return o;
}

Result<WizardResult> RunWizard(const WizardInput& in, const ProgramOptions& console) {
  Wizard w(in, PlatformFeatures(), FormWidth());
  Form form = w.MakeForm();
  if (auto st = form.Run(console); !st) {
    // The options of this result are defaults, not the person's answers.
    if (IsAborted(st.error())) return WizardResult{};
    return veq::Fail(st.error());
  }
  return w.Finish();
}

Features PlatformFeatures() {
  return {.Clipper = true, .Miner = true, .RazAriraz = true, .Undo = static_cast<bool>(undo::WindowsSystem().Supported())};
}

// The lists of this toolkit have no filter key to switch off.
KeyMap WizardKeyMap() { return DefaultKeyMap(); }

Status validURL(std::string_view text) {
  auto u = config::ParseURL(str::TrimSpace(text));
  // Plain http passes as well, although the message names only https.
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty())
    return veq::Fail(Error("enter a full URL starting with https://"));
  return {};
}

Status validEmail(std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  // "Name <address>": the name may be quoted; the address stands between the last brackets.
  if (!t.empty() && t.back() == '>') {
    const auto open = t.rfind('<');
    if (open != std::string_view::npos) {
      std::string_view name = str::TrimSpace(t.substr(0, open));
      const bool quoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
      const std::string_view inner = quoted ? name.substr(1, name.size() - 2) : name;
      // Inside quotes a name may hold characters such as commas or brackets, but no further quote;
      // unquoted it may hold none of those listed. An empty name passes, so a bare address in
      // brackets does too.
      bool nameOK = inner.find('"') == std::string_view::npos &&
                    (quoted || name.find_first_of("<>@,;:\\[]") == std::string_view::npos);
      t = t.substr(open + 1, t.size() - open - 2);
      if (nameOK && config::ValidEmail(t)) return {};
      return veq::Fail(Error("enter a valid email address"));
    }
  }
  if (!config::ValidEmail(t)) return veq::Fail(Error("enter a valid email address"));
  return {};
}

std::string randomWord() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string out;
  // The alphabet has exactly 32 characters, so the mask gives an index from 0 to 31 and each
  // character is equally likely: 8 of the 256 byte values lead to it. Ten of them make 50 random
  // bits. An alphabet of another length needs another way to pick.
  for (int i = 0; i < 10; i++) out += kAlphabet[randByte() & 0x1F];
  return out;
}

std::string noteText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each character is looked at once, so the backslashes added here aren't escaped again.
    if (c == '\\' || c == '_' || c == '*' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace veq::ui
