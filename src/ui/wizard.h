// The set-up wizard: the pages `veq install` and `veq configure` ask on a console, their defaults
// for a first install and for an existing one, the review, and the Options the answers make.
// Keep mode without a form is KeepOptions.
//   auto r = ui::RunWizard({person, baits::Plan(planted, person), cfg, secrets, customize});
//   if (!r) return r.error();
//   if (!r->proceed) print("Cancelled. Nothing was changed.");
//   install::Options o = ui::KeepOptions({person, baits::Plan(planted, person), &cfg, secrets ? &*secrets : nullptr});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "baits/availability.h"
#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/options.h"
#include "ui/form.h"
#include "ui/loop.h"

namespace veq::ui {

struct WizardInput {
  config::UserInfo Person;
  std::vector<baits::Availability> Plan;    // in catalog order
  const config::Config* Settings = nullptr;  // none: a first install
  const config::Secrets* Secrets = nullptr;  // none: they can't be read
  bool Customize = false;
};

struct WizardResult {
  install::Options options;
  bool proceed = false;  // false: the person cancelled or ended the form; nothing is to change
};

// Asks on the console. ctrl+c gives proceed false and no error; any other failure of the form its
// error.
Result<WizardResult> RunWizard(const WizardInput& in, const ProgramOptions& console = {});

// Reinstall with the settings as they are: the planted baits and the ones new since the settings'
// version, the same response, phone and canary address; nothing new switched on.
install::Options KeepOptions(const WizardInput& in);

// Which optional features this system can run.
struct Features {
  bool Clipper = false, Miner = false;  // the clipboard bait and the miner trap
  bool RazAriraz = false;
  bool Undo = false;  // shadow copies can be made
};
Features PlatformFeatures();

// The wizard's keys: typing never starts a filter in a list.
KeyMap WizardKeyMap();

// "enter a full URL starting with https://" unless the trimmed text is an http(s) URL with a host.
Status validURL(std::string_view text);
// "enter a valid email address" unless the trimmed text is one address (a display name with the
// address in angle brackets passes too).
Status validEmail(std::string_view text);
// 10 characters from an alphabet without look-alikes (no l, o, 0 or 1), from the secure source.
std::string randomWord();
// The text as the form's note shows it literally: \ _ * ` escaped.
std::string noteText(std::string_view text);

}  // namespace veq::ui
