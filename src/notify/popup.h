// The question box for one alert: a pure decision (title, text, style, and the `veq` arguments
// run for Yes and for No) and ShowPopup, which only shows it and runs the answer elevated.
//   notify::ShowPopup(alert, cliPath);  // blocks until the person answers
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"

namespace veq::notify {

struct Popup {
  std::string title;
  std::string text;
  std::uint32_t style = 0;
  std::vector<std::string> yes, no;  // `veq` arguments; empty: that answer runs nothing
};

// The description of an alert every popup opens with.
std::string Details(const alerts::Alert& a);
// What the popup for the alert shows and runs.
Popup Decide(const alerts::Alert& a);
// Shows Decide's box; runs the chosen answer through RunElevated when cli is not empty.
void ShowPopup(const alerts::Alert& a, const std::string& cli);

// Starts exe with the arguments (Windows quoting) through the run-as-administrator prompt,
// without waiting; 1223 when the person declined.
Status RunElevated(const std::string& exe, const std::vector<std::string>& args);
// A modal, topmost box with no owner: the pressed button, 0 when none appeared.
int messageBox(const std::string& title, const std::string& text, std::uint32_t style);

}  // namespace veq::notify
