// The companion app's what's-new list: which items the person has seen, in whats-new.json in the
// data folder. The system only marks it fresh (every item seen, so that only later items are new)
// and reads the version it was first marked for.
//   auto seen = whatsnew::Load();  if (seen.Base.empty()) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"

namespace veq::whatsnew {

// One built-in item; the system uses only the ids, the rest is the app's content.
struct Item {
  std::string_view ID;
  std::string_view Version;
  std::string_view Badge;
  std::string_view Title;
  std::string_view Condition;
};
inline constexpr Item kItems[] = {
    {"app", "v0.10.3", "New", "VEQ has an app now", ""},
    {"razariraz", "v0.10.3", "New: RazAriraz", "Block bad sites", "razariraz-off"},
    {"undo", "v0.10.3", "New: ransomware undo", "Get your files back after ransomware", "undo-off"},
};

// The file's record.
struct State {
  std::string Base;               // the version first marked fresh (when it parses)
  std::vector<std::string> Seen;  // ids of the items seen
  Time At;                        // when it was last written
};

// The file's contents: no file means nothing seen; one that can't be read, is larger than
// 16 KiB or doesn't decode counts every item as seen.
State Load();
State LoadAt(std::string_view path);

// Marks every item seen, with the version as the base when it parses.
Status MarkFresh(std::string_view version);
Status MarkFreshAt(std::string_view path, std::string_view version, const Time& at);

// A version "v1.2.3" (the "v", and a suffix after "-" or "+", optional): ok and its numbers.
struct Parsed {
  bool ok = false;
  std::uint64_t major = 0, minor = 0, patch = 0;
};
Parsed parse(std::string_view version);

// Writes the record by a new temporary file renamed over the path; nothing is left behind on a
// failure.
Status writeAt(std::string_view path, const Time& at, State record);

}  // namespace veq::whatsnew
