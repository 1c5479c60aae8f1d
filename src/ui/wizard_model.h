// Inside the set-up wizard: its answers, the rules that hide pages, the review text and the result.
// Tests build one with chosen features and drive its form or read it directly.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/form.h"
#include "ui/wizard.h"

namespace veq::ui::detail {

// Every answer a page writes; hide rules, the review and Finish read them as they stand.
struct Answers {
  std::string Mode;     // "recommended", "keep" or "custom"
  install::Options Work;  // Work.Baits: the bait ids; Work.Preset: the preset answer
  bool Synced = true;
  std::vector<std::string> Suspicious, Critical;
  std::string Learning;  // "keep", "3", "7" or "0"
  std::string PhoneKind;
  std::string NtfyServer, NtfyTopic, NtfyToken;
  std::string DiscordURL;
  std::string PushoverToken, PushoverUser;
  config::EmailConfig Email;
  std::string SmtpPort;
  std::string PhoneTier;
  bool Clipper = true, Miner = true;
  std::vector<std::string> RazLists;
  bool Canary = false;
  std::string CanaryEmail;
  bool Recent = true;
  bool AutoUpdate = true;
  bool GoAhead = true;
};

// The pages, numbered from 1 in the order they are asked.
enum PageNo {
  kWelcome = 1, kSynced, kBaits, kPreset, kActions, kLearning, kPhone, kNtfy, kDiscord, kPushover, kEmail,
  kPhoneTier, kTraps, kRazAriraz, kCanary, kCanaryEmail, kRecent, kUpdates, kReview, kPages = kReview
};

// The faint line after a preset's name, in the preset page and the review.
std::string presetShortLine(std::string_view id);

class Wizard {
 public:
  // width: the form's width in cells (0: the console's).
  Wizard(const WizardInput& in, Features features, int width);
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  Answers A;

  bool Shown(int page) const;
  // The response acts on readers that are merely suspicious.
  bool ActsOnSuspicious() const;
  // The last page's text, before noteText.
  std::string Review() const;
  WizardResult Finish();
  // The form over this wizard's answers; the wizard must outlive it.
  Form MakeForm();
  // The checks of the phone pages: what is refused, or "" when the channel as typed is sound.
  std::string PhoneProblem() const;

  int Width() const { return width_; }
  const std::vector<std::string>& SyncIDs() const { return syncIDs_; }
  const std::string& SyncNote() const { return syncNote_; }

 private:
  std::vector<Page> pages();
  Page welcome();
  Page baitsPage();
  Page presetPage();
  Page responsePage();
  Page learningPage();
  std::vector<Page> phonePages();
  Page ntfyPage();
  Page emailPage();
  // A phone field's check, then the whole channel's (on each page's last field).
  std::function<Status(std::string_view)> phoneOK(std::function<Status(std::string_view)> own);
  Page trapsPage();
  std::vector<Page> extraPages();
  Page readyPage();
  config::PhoneConfig phone() const;

  config::UserInfo person_;
  std::vector<baits::Availability> plan_;
  std::optional<config::Config> settings_;
  config::Secrets secrets_;
  Features features_;
  int width_;
  int defaultBaits_ = 0;
  std::string syncNote_;
  std::vector<std::string> syncIDs_;
};

}  // namespace veq::ui::detail
