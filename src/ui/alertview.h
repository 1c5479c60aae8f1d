// Stored alerts as console text: the compact list (one row per alert, a second line for what was
// done and how it ended) and everything about one alert, section by section. Both only format:
// every text that came from outside passes through alerts::Visible here, at drawing time.
//   fmt::print("{}\n", ui::AlertTable(list, ui::Width()));
//   fmt::print("{}", ui::AlertDetail(alert));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"

namespace veq::ui {

// The list for a layout width, newest first as given; no line break after the last row.
std::string AlertTable(const std::vector<alerts::Alert>& list, int width);
// Everything about one alert for the console's layout width; begins and ends with a line break.
std::string AlertDetail(const alerts::Alert& a);
std::string alertDetail(const alerts::Alert& a, int width);

// The part of an alert id after its last "-" (the whole id without one, or with only a leading one).
std::string shortID(std::string_view id);
// n blanks before the first line and after every line break.
std::string indent(std::string_view text, int n);
// The list's past-tense word for an action ("frozen", "internet cut", ...); none for others.
std::optional<std::string> actionTag(std::string_view action);
// The short word of a configured response ("frozen", "PC isolated", ...), the action's own text
// for an unknown one.
std::string responseWord(std::string_view action);

}  // namespace veq::ui
