// Inside the flight recorder: its rows, coverage records and the attribution of one row.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "recorder/recorder.h"

namespace veq::recorder::detail {

// One row: the first open seen under its key, and how often and when it was opened since.
struct entry {
  Open open;
  Time first, last;
  int count = 0;
  std::string store;
  std::string key;
};

// A watched stretch; open while `to` is zero.
struct span {
  Time from, to;
};

// The coverage record of one store.
struct cover {
  baits::Store store;
  std::vector<span> spans;  // oldest first; only the last may be open
  std::string why;          // why it is not watched now; empty while it is
  int files = 0;
  void close(const Time& at, std::string reason);
};

// The key an open is filed under: store, path, pid, start (whole Unix seconds as an unsigned
// 32-bit number, or one fixed text when unknown) and parent, joined by "|".
std::string keyOf(std::string_view store, const Open& o);

// Whether a row belongs to the program: none, a read (with its via), or a doubt (with why).
struct Attribution {
  enum Kind { kNone, kRead, kDoubt } kind = kNone;
  const Member* member = nullptr;
  std::string text;  // the via of a read, the reason of a doubt
};
Attribution attribute(const entry& e, const std::vector<Member>& members);

}  // namespace veq::recorder::detail

namespace veq::recorder {

// The stores as given, with each root cleaned and folded for a quick first test, and the answers
// for paths already matched (the same few files are opened over and over).
struct StoreList {
  std::vector<baits::Store> stores;
  std::vector<std::string> roots;  // cleaned, lower-cased, ending in "\\"
  mutable std::mutex cacheMu;
  mutable std::unordered_map<std::string, int> answers;  // path → store index, −1 for none
};

struct Recorder::Impl {
  std::mutex mu;
  std::shared_ptr<const StoreList> stores = std::make_shared<StoreList>();
  BaitTest isBait;
  std::map<std::string, detail::cover, std::less<>> covers;
  std::unordered_map<std::string, detail::entry> byKey;
  std::deque<Lapse> lapses;
  Time forgot;
  Clock now;

  // The list in force and the index of the store that holds the path (−1: none, or a bait).
  std::pair<std::shared_ptr<const StoreList>, int> match(std::string_view path);
  void trim();
  void drop(std::unordered_map<std::string, detail::entry>::iterator it);
};

}  // namespace veq::recorder
