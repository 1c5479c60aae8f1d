// The list of mining pools the miner trap redirects: the file beside the program, its checks,
// the one copy in memory that the redirect and the DNS answers read, and the match of a looked-up
// name against it.
//
//   if (auto names = minertrap::LoadPools(); !names) log(names.error().message());
//   if (auto m = minertrap::Match("eu.pool.example.")) ...;  // "pool.example"
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::minertrap {

inline constexpr std::size_t kMaxPools = 1000;

// The install folder's "miner-pools.txt".
std::string PoolsFile();

// A text in double quotes for errors and the log: quotes and backslashes escaped, controls as \xNN.
std::string Quote(std::string_view s);

// A name the list may hold (already trimmed and lower-cased).
bool ValidPool(std::string_view name);

// The names of the file's bytes in file order; the first bad line decides the error.
Result<std::vector<std::string>> ParsePools(std::string_view text);

// Reads and parses the file and makes its names the list in memory; a failure leaves the list
// as it was. A missing file's error keeps the file-not-found code.
Result<std::vector<std::string>> LoadPools();

// The list in memory (empty until something was loaded) and its replacement.
std::vector<std::string> Pools();
void SetPools(std::vector<std::string> names);

// The first pool of the list that the name is or lies below.
std::optional<std::string> Match(std::string_view name);

// A fresh copy of the list from `fetch` (the running version's, verified by the updater), checked
// and put in place; a list that does not parse is never written. The next load takes it up.
Status FetchPools(const std::function<Result<std::string>()>& fetch);

}  // namespace veq::minertrap
