#include "ui/wizard.h"

#include <set>

namespace veq::ui {

install::Options KeepOptions(const WizardInput& in) {
  install::Options o;
  o.Preset = "balanced";
  o.LearningDays = 3;
  o.PhoneMinTier = "warn";
  o.CleanRecent = true;
  const config::Config* s = in.Settings;
  if (s) {
    o.Preset = s->Preset;
    o.CleanRecent = s->CleanRecent;
    o.PhoneMinTier = s->PhoneMinTier;
    o.KeepLearning = true;
    o.LearningDays = 0;
    o.AutoUpdate = s->AutoUpdate;
    if (s->Preset == "custom") o.Responses = s->Responses;
    for (const auto& b : s->Baits)
      if (!b.Path.empty()) o.CustomBaits.push_back(b.Path);
  } else {
    o.AutoUpdate = true;
  }
  std::set<std::string> chosen;
  if (s)
    for (const auto& b : s->Baits) chosen.insert(b.ID);
  for (const auto& a : in.Plan) {
    if (!a.Available) continue;
    const bool planted = chosen.contains(a.Spec.ID);
    const bool fresh = a.Spec.Default && (!s || a.Spec.Since > s->Version);
    if (planted || fresh) o.Baits.push_back(a.Spec.ID);
  }
  if (in.Secrets) {
    o.Phone = in.Secrets->Phone;
    o.CanaryEmail = in.Secrets->Canary.Email;
  }
  return o;
}

}  // namespace veq::ui
