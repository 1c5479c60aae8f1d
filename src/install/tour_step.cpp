// The "Optional extras" step's hand-over to the app's tour, and its words.
#include <algorithm>

#include "install/app.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "tour/tour.h"

namespace veq::install {

// Turns item ids into one readable phrase, in the order given; an id it doesn't know adds nothing,
// and no known ids gives an empty string. For example phone, clipboard, miners gives "phone alerts
// and the clipboard and miner traps".
std::string tourWords(const std::vector<std::string>& items) {
  auto has = [&](std::string_view i) { return std::find(items.begin(), items.end(), i) != items.end(); };
  const bool bothTraps = has("clipboard") && has("miners");
  std::vector<std::string> phrases;
  bool trapsSaid = false;
  for (const auto& item : items) {
    if (item == "phone") {
      phrases.emplace_back("phone alerts");
    } else if ((item == "clipboard" || item == "miners") && bothTraps) {
      // With both traps present, the joint phrase lands where the first of them stands and the
      // second adds nothing.
      if (!trapsSaid) phrases.emplace_back("the clipboard and miner traps");
      trapsSaid = true;
    } else if (item == "clipboard") {
      phrases.emplace_back("the clipboard bait");
    } else if (item == "miners") {
      phrases.emplace_back("the miner trap");
    } else if (item == "razariraz") {
      phrases.emplace_back("RazAriraz");
    } else if (item == "updates") {
      phrases.emplace_back("updates");
    }
  }
  if (phrases.empty()) return "";
  std::string out = phrases.front();
  // Only the last phrase is joined with "and": three phrases read "a, b and c".
  for (std::size_t i = 1; i < phrases.size(); ++i) out += (i + 1 == phrases.size() ? " and " : ", ") + phrases[i];
  return out;
}

// Updates are left out of the sentence, since the command it points to is for the other extras.
std::string stayOff(const std::vector<std::string>& items) {
  std::vector<std::string> rest;
  for (const auto& i : items)
    if (i != "updates") rest.push_back(i);
  const std::string words = tourWords(rest);
  // One item can still be plural: "phone alerts" ends in s and takes "stay", "the miner trap"
  // takes "stays".
  if (rest.size() == 1 && !words.ends_with('s')) return words + " stays off (turn it on with `veq configure`)";
  return words + " stay off (turn them on with `veq configure`)";
}

// Either clears the tour or writes it, so a list from an earlier run doesn't outlive this one. The
// words returned say which happened.
Result<std::string> leaveTour(const std::vector<std::string>& items) {
  const auto left = tour::Clean(items);
  if (!tour::Asks(left) || !appAsks()) {
    if (auto s = tour::Clear(); !s) return Fail(s.error());
    if (!tour::Asks(left)) return std::string("nothing left to ask");
    return "no VEQ app: " + stayOff(left);
  }
  if (auto s = tour::Write(left); !s) return Fail(s.error());
  (void)platform::RemoveFile(paths::AppWelcomedFile());  // the app shows its welcome again; none is fine
  return tourWords(left) + ": the app asks when it opens";
}

}  // namespace veq::install
