// The published Public Suffix List, as one question: is a whole host name a public suffix?
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veq::platform {

// True when the lower-case name, as a whole, is a public suffix under the list (ICANN and private
// entries alike): "co.uk" and "blogspot.com" are, "example.co.uk" is not. Safe from any thread.
// The system's list is read once, at the first question.
bool IsPublicSuffix(std::string_view name);

// What a lookup goes by: FNV-1a (64 bits) of the whole name and of its parent, the name past its
// first dot (that of "" when it has none). A caller that hashed the name already passes them in
// and spares the lookup its own passes over the name.
struct SuffixKey {
  std::uint64_t name = 0, parent = 0;
};
SuffixKey SuffixKeyOf(std::string_view name);
// As IsPublicSuffix(name); `key` must be SuffixKeyOf(name).
bool IsPublicSuffix(std::string_view name, SuffixKey key);

// The rules of a list in its published text form ("// " comments, one rule a line: "co.uk",
// "*.ck", "!www.ck"; names outside ASCII are also kept in their "xn--" form). Lookups only read.
//
//   SuffixRules rules("com\n*.ck\n!www.ck\n");
//   rules.Contains("ck");      // true: a wildcard's base is a suffix too
//   rules.Contains("a.ck");    // true
//   rules.Contains("www.ck");  // false: the exception
class SuffixRules {
 public:
  explicit SuffixRules(std::string_view text);

  // The whole lower-case ASCII name is a suffix. A single label counts only when listed.
  bool Contains(std::string_view name) const;
  // As Contains(name); `key` must be SuffixKeyOf(name).
  bool Contains(std::string_view name, SuffixKey key) const;
  std::size_t Len() const { return count_; }

 private:
  // One rule in an open-addressed table: its hash, where its text sits in names_, its kinds.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;
    std::uint16_t len = 0;
    std::uint8_t flags = 0;  // 0: empty
  };
  void add(std::string_view rule, std::uint8_t flag);
  void grow();
  // A rule's first slot to try: FNV's bits mixed again (Fibonacci hashing), the top ones taken.
  std::size_t start(std::uint64_t h) const { return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ull) >> shift_); }
  // A bit per hash's top 18 bits, set for every rule: most names are ruled out there, in 32 KiB
  // that stay cached, before the table (half a MiB, mostly missed) is read.
  static std::size_t bit(std::uint64_t h) { return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ull) >> 46); }
  std::uint8_t find(std::string_view name, std::uint64_t h) const;

  std::vector<std::uint64_t> seen_ = std::vector<std::uint64_t>((std::size_t{1} << 18) / 64);
  std::vector<Slot> slots_;
  std::string names_;
  std::size_t count_ = 0;
  unsigned shift_ = 64 - 10;  // 64 less the bits of the slots' count
};

// The "xn--" form of one UTF-8 label outside ASCII; the label itself when it is ASCII; "" when it
// is not UTF-8.
std::string PunycodeLabel(std::string_view label);

}  // namespace veq::platform
