// The set-up wizard's input, and the keep-mode result that needs no form.
//   install::Options o = ui::KeepOptions({person, baits::Plan(planted, person), &cfg, secrets ? &*secrets : nullptr});
#pragma once

#include <vector>

#include "baits/availability.h"
#include "config/config.h"
#include "config/secrets.h"
#include "install/options.h"

namespace veq::ui {

struct WizardInput {
  config::UserInfo Person;
  std::vector<baits::Availability> Plan;    // in catalog order
  const config::Config* Settings = nullptr;  // none: a first install
  const config::Secrets* Secrets = nullptr;  // none: they can't be read
  bool Customize = false;
};

// Reinstall with the settings as they are: the planted baits and the ones new since the settings'
// version, the same response, phone and canary address; nothing new switched on.
install::Options KeepOptions(const WizardInput& in);

}  // namespace veq::ui
