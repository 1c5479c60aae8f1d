// Inside the undo package: pieces its tests and fuzz target reach.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/state.h"
#include "base/timex.h"

namespace veq::undo::detail {

inline constexpr std::size_t kJournalMaxBytes = 8u << 20;
inline constexpr std::size_t kJournalMaxLine = 64u << 10;
inline constexpr std::size_t kJournalCompactAfter = 1000;

// The journal's text replayed: the copies it lists by lower-cased ID, the lines read, and whether
// the whole text was read (a line over 64 KiB stops the reading there).
struct Replay {
  std::map<std::string, config::UndoCopy> Copies;
  std::size_t Lines = 0;
  bool Complete = true;
};
Replay replay(std::string_view text);
// One journal line without its line feed.
std::string journalLine(std::string_view op, const config::UndoCopy& copy, const Time& at);

}  // namespace veq::undo::detail
