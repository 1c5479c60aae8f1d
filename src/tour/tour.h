// The extras a quick install leaves for the companion app to ask about when it opens: the tour
// file welcome-tour.json in the data folder, written while there is something to ask.
//   tour::Write({"phone", "razariraz", "updates"});  // the app asks about the first two
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"

namespace veq::tour {

// The tour items in their fixed order.
inline constexpr std::string_view kItems[] = {"phone", "clipboard", "miners", "razariraz", "updates"};

// The tour items among the texts, in the fixed order, each once.
std::vector<std::string> Clean(const std::vector<std::string>& items);
// True when the clean items hold something other than "updates".
bool Asks(const std::vector<std::string>& items);

Status Write(const std::vector<std::string>& items);
// Writes {"left": ..., "at": ...} and a line feed, or deletes the file when nothing is left to ask.
Status WriteAt(std::string_view path, const std::vector<std::string>& items, const Time& at);
Status Clear();
// Deletes the file; a file that is not there is no error.
Status ClearAt(std::string_view path);

}  // namespace veq::tour
