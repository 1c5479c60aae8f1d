/*
 * Checks which setup options KeepOptions derives from a bait plan, stored settings and stored
 * secrets when no form is filled in, first with the custom preset and secrets, then with another
 * preset and none.
 */
#include "ui/wizard.h"

#include <gtest/gtest.h>

namespace veq::ui {
namespace {

// Builds one plan row; a row that names no version gets 0, which is below the settings version
// used here.
baits::Availability entry(std::string id, bool def, bool available, std::int64_t since = 0) {
  baits::Availability a;
  a.Spec.ID = std::move(id);
  a.Spec.Default = def;
  a.Spec.Since = since;
  a.Available = available;
  return a;
}

TEST(KeepOptions, ReinstallWithTheSettingsAsTheyAre) {
  // The settings below are at version 5 and list neither default bait. The one from version 6 is
  // therefore new to them and gets added, while the one from version 2 was there before and stays
  // out.
  const std::vector<baits::Availability> plan = {
      entry("planted", false, true), entry("old-default", true, true, 2), entry("new-default", true, true, 6),
      entry("gone", false, false), entry("new-but-unavailable", true, false, 6)};
  config::Config s;
  s.Version = 5;
  s.Baits = {{"planted", ""}, {"gone", ""}, {"custom-1", "C:\\Users\\alex\\wallet.dat"}};
  s.Preset = "custom";
  s.Responses = {{"critical", {"kill"}}};
  s.PhoneMinTier = "critical";
  s.CleanRecent = false;
  s.AutoUpdate = false;
  s.ClipboardBait = s.MinerTrap = true;
  s.RazAriraz.On = true;
  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  sec.Phone.Ntfy.Topic = "veq-abc";
  sec.Canary.Email = "me@example.com";

  auto o = KeepOptions({{}, plan, &s, &sec, false});
  EXPECT_EQ(o.Baits, (std::vector<std::string>{"planted", "new-default"}));
  EXPECT_EQ(o.CustomBaits, (std::vector<std::string>{"C:\\Users\\alex\\wallet.dat"}));
  EXPECT_EQ(o.Preset, "custom");
  EXPECT_EQ(o.Responses, s.Responses);
  EXPECT_EQ(o.PhoneMinTier, "critical");
  EXPECT_FALSE(o.CleanRecent);
  EXPECT_FALSE(o.AutoUpdate);
  EXPECT_TRUE(o.KeepLearning);
  EXPECT_EQ(o.LearningDays, 0);
  EXPECT_EQ(o.Phone, sec.Phone);
  EXPECT_EQ(o.CanaryEmail, "me@example.com");
  // Without a form nothing new is switched on, and nothing is switched off either.
  EXPECT_FALSE(o.ClipboardBait || o.MinerTrap || o.RazAriraz || o.Undo || o.Tour);

  // Responses still holds its entry from above, so the empty result comes from the preset no
  // longer being custom.
  s.Preset = "strict";
  o = KeepOptions({{}, plan, &s, nullptr, false});
  EXPECT_TRUE(o.Responses.empty());
  EXPECT_FALSE(o.Phone.Enabled());
  EXPECT_TRUE(o.CanaryEmail.empty());
}

}  // namespace
}  // namespace veq::ui
