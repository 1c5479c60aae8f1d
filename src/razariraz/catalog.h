// The fixed catalog of block-list categories: what a person can switch on, the downloadable lists
// behind each (with two mirrors and the entry counts a sane download falls within), and the parser
// of a choice in words.
//
//   auto ids = razariraz::ParseCategories("Malware, ads");  // {"malware", "ads"}
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::razariraz {

// One downloadable block list.
struct Source {
  std::string ID;                 // "ostrel-" + stem: the list's key in the store
  std::string Name;               // "Ostrel " + title
  std::vector<std::string> URLs;  // two mirrors, tried in order
  std::string Home;
  std::string License;
  std::int64_t MinEntries = 0;
  std::int64_t MaxEntries = 0;
};

// One category; its position in Categories() is its bit (1 << index) in the block set's masks.
struct Category {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Caveat;
  std::string CaveatShort;
  bool Default = false;
  bool Recommended = false;
  std::vector<Source> Sources;
};

// The 8 categories in table order.
const std::vector<Category>& Categories();

// The text of a ParseCategories refusal carries the offending id; Is(err, kUnknownCategory).
inline constexpr ErrorCode kUnknownCategory = 0xE0000310;

// A choice in words: "", "0", "off", "none", "false" give none; "all" all; "1", "on", "true",
// "default", "recommended" the defaults; otherwise ids separated by commas, in table order.
Result<std::vector<std::string>> ParseCategories(std::string_view text);
// The refusal of an id that is no category: it, quoted and cut, and every id there is.
Error UnknownCategory(std::string_view id);
const Category* CategoryByID(std::string_view id);
std::vector<std::string> DefaultCategories();
// The ids of the table that are in the set, in table order.
std::vector<std::string> NormalizeCategories(const std::set<std::string, std::less<>>& ids);
// The id of the lowest bit set in the mask; "" for none.
std::string_view CategoryOfBit(std::uint8_t mask);

}  // namespace veq::razariraz
