// Block lists as hashes: the host-name check, the list parser, and the merged block set that the
// resolver asks about every looked-up name. Names themselves are never kept.
//
//   auto list = razariraz::ParseList(razariraz::TextReader(text), 200000);
//   razariraz::Set set = razariraz::merge({razariraz::hashReader(list->Hashes, 1)});
//   auto hit = set.Lookup("ads.tracker.example.com");  // mask and the listed name
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::razariraz {

// Every refusal of a list's content carries this code; its text begins "the list is refused".
inline constexpr ErrorCode kListRefused = 0xE0000311;
Error errRefused(std::string_view reason);

// A host name as the filter keeps it: 3 to 253 bytes of a-z, 0-9, '-', '_' and '.', labels of 1
// to 63 bytes not starting or ending with '-', at least two labels, the last not all digits.
bool ValidName(std::string_view s);

// FNV-1a, 64 bits, over the name's bytes.
constexpr std::uint64_t Hash(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The name one list line holds, in plain, hosts or adblock form.
struct LineName {
  std::string name;  // empty with ok: a hosts line for localhost, neither a name nor invalid
  bool ok = false;
};
LineName lineName(std::string_view line);

// A source of text: fills the buffer, giving how many bytes it put there; 0 at the end.
using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
// Reads a text held in memory (the caller keeps it alive).
ReadFn TextReader(std::string_view text);

struct List {
  std::vector<std::uint64_t> Hashes;  // ascending, no repeats
  std::int64_t Invalid = 0;           // counted lines that hold no usable name
  std::int64_t Suffixes = 0;          // names skipped as whole public suffixes
  std::string Version;
  std::map<std::string, std::int64_t> TLDs;  // last label of every name added
};

// Reads a downloaded list. Refused (kListRefused): a line past 64 KiB, a critical name, more than
// `max` names, or more than one counted line in 50 that is not a name.
Result<List> ParseList(const ReadFn& read, std::int64_t max);

// The label of a name that no list may hold, "" for any other name.
std::string_view critical(std::string_view name);

// One stored list as merge reads it: its header count, its category bit, and its hashes in
// ascending blocks (equal neighbours allowed), an empty block at the end.
struct ListReader {
  std::int64_t n = 0;
  std::uint8_t bit = 0;
  std::function<std::span<const std::uint64_t>()> next;
};
// A reader over hashes in memory, in blocks of 8192 (the caller keeps them alive).
ListReader hashReader(std::span<const std::uint64_t> hashes, std::uint8_t bit);

// The names blocked now: every hash once, with the mask of the categories whose lists hold it.
// Never changed once made, so any number of lookups read it at once.
class Set {
 public:
  struct Hit {
    std::uint8_t mask = 0;
    std::string_view listed;  // the listed name: the looked-up name or one of its parents
  };

  std::size_t Len() const { return hashes_.size(); }
  std::size_t Bytes() const { return 8 * hashes_.capacity() + cats_.capacity(); }
  // The name, then its parents up to (not including) the top-level label; the first listed.
  Hit Lookup(std::string_view name) const;

 private:
  friend Set merge(std::vector<ListReader> readers);
  std::uint8_t find(std::uint64_t h) const;
  void index();

  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint8_t> cats_;
  // Where each run of hashes with the same top bits begins: narrows a search to a few entries.
  std::vector<std::uint32_t> buckets_;
  unsigned shift_ = 64;
};

// Lookup on an absent set finds nothing.
inline Set::Hit Lookup(const Set* set, std::string_view name) { return set ? set->Lookup(name) : Set::Hit{}; }

// Merges the lists in the given order into one set.
Set merge(std::vector<ListReader> readers);

}  // namespace veq::razariraz
