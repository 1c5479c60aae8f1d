// The Public Suffix List's rules as a table of our own: a name is a suffix when it is a rule or a
// wildcard's base, or when its parent is a wildcard's base and the name is no exception.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/publicsuffix.h"

namespace veq::platform {
namespace {

// Turns the list's text into a hash table of names with flag bits and answers suffix questions
// from it. Loading happens in the constructor, which hands each rule to add in lower case, plus a
// punycode copy when it holds bytes outside ASCII. The marks "*." and "!" are cut off and kept as
// flags, so a name has one slot however many kinds of rule it has. Lookups hash the name and its
// parent with the same fnv and probe from the same start, so loading and lookup must change
// together.
constexpr std::uint8_t kRule = 1, kWildcard = 2, kException = 4;

// The code points of a UTF-8 text; false when it is not well formed.
bool decodeUtf8(std::string_view s, std::vector<char32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;
    // A sequence cut short by the end of the text fails here, before the loop below could read
    // past it.
    if (more < 0 || i + static_cast<std::size_t>(more) >= s.size()) return false;
    // The mask drops the length bits of the lead byte. For "ü", bytes 0xc3 0xbc, it leaves 3, and
    // the next byte makes that 3 * 64 + 0x3c = 0xfc.
    char32_t cp = more == 0 ? c : c & (0x3f >> more);
    for (int k = 1; k <= more; ++k) {
      auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

// The bootstring of RFC 3492 with the punycode parameters.
std::string punycode(const std::vector<char32_t>& in) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < in.size()) {
    char32_t m = 0x10ffff;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Each code point value skipped counts once for every place it could be inserted. In "bücher"
    // five letters are handled and n goes from 0x80 to 0xfc, so delta grows by 124 * 6 = 744.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      // The "b" before "ü" has made delta 745; its digits come out lowest first as "kva", giving
      // "bcher-kva".
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// The name with every label outside ASCII in its "xn--" form; "" when a label is not UTF-8.
std::string asciiName(std::string_view name) {
  std::string out;
  for (;;) {
    auto dot = name.find('.');
    auto label = PunycodeLabel(name.substr(0, dot));
    // An empty label ends up here too, so a non-ASCII rule with two dots in a row gets no "xn--"
    // copy.
    if (label.empty()) return "";
    out += label;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    name.remove_prefix(dot + 1);
  }
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string PunycodeLabel(std::string_view label) {
  if (isAscii(label)) return std::string(label);
  std::vector<char32_t> cps;
  if (!decodeUtf8(label, cps)) return "";
  return "xn--" + punycode(cps);
}

namespace {

std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

SuffixRules::SuffixRules(std::string_view text) {
  // The table must have its 1024 slots before the first add, since probing masks with the size
  // less one.
  slots_.resize(std::size_t{1} << (64 - shift_));
  auto lowered = [](std::string_view rule) {
    std::string lower(rule);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lower;
  };
  auto both = [&](std::string_view rule, std::uint8_t flag) {
    std::string lower = lowered(rule);
    add(lower, flag);
    if (!isAscii(lower))
      if (auto ascii = asciiName(lower); !ascii.empty()) add(ascii, flag);
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // A rule is the line's first word; a comment line begins "//".
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    std::string_view rule = line.substr(i, j - i);
    if (rule.empty() || rule.starts_with("//")) continue;
    if (rule.starts_with("*.")) both(rule.substr(2), kWildcard);
    else if (rule.starts_with("!")) both(rule.substr(1), kException);
    else both(rule, kRule);
  }
}

void SuffixRules::add(std::string_view rule, std::uint8_t flag) {
  // A rule longer than any host name could never match.
  if (rule.empty() || rule.size() > 253) return;
  // Growing comes before start and mask are used, as both depend on the size. The free half also
  // guarantees that every probe loop meets an empty slot and ends.
  if (2 * (count_ + 1) > slots_.size()) grow();  // at most half full
  std::uint64_t h = fnv(rule);
  seen_[bit(h) / 64] |= std::uint64_t{1} << (bit(h) % 64);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = start(h);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.flags == 0) {
      s = Slot{h, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint16_t>(rule.size()), flag};
      names_.append(rule);
      ++count_;
      return;
    }
    if (s.hash == h && std::string_view(names_).substr(s.at, s.len) == rule) {
      // A name listed again only gains flags: "ck" and "*.ck" share one slot holding kRule and
      // kWildcard, counted once.
      s.flags |= flag;
      return;
    }
  }
}

// Doubles the slots and places each rule anew, since one more hash bit now picks its start.
// Offsets into names_ stay valid, and seen_ needs no rebuilding because its bit doesn't depend on
// shift_.
void SuffixRules::grow() {
  std::vector<Slot> old(2 * slots_.size());
  old.swap(slots_);
  --shift_;
  std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.flags == 0) continue;
    std::size_t i = start(s.hash);
    while (slots_[i].flags != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::uint8_t SuffixRules::find(std::string_view name, std::uint64_t h) const {
  // A clear bit proves the name absent; a set one may come from another hash, so the table still
  // decides.
  if (!(seen_[bit(h) / 64] >> (bit(h) % 64) & 1)) return 0;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = start(h);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Rules are never removed, so an empty slot ends the search for certain.
    if (s.flags == 0) return 0;
    if (s.hash == h && s.len == name.size() && std::memcmp(names_.data() + s.at, name.data(), s.len) == 0)
      return s.flags;
  }
}

SuffixKey SuffixKeyOf(std::string_view name) {
  auto dot = name.find('.');
  return {fnv(name), fnv(dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1))};
}

bool SuffixRules::Contains(std::string_view name) const { return Contains(name, SuffixKeyOf(name)); }

bool SuffixRules::Contains(std::string_view name, SuffixKey key) const {
  if (std::uint8_t f = find(name, key.name)) return !(f & kException);
  auto dot = name.find('.');
  // Without the npos check, dot + 1 would wrap to 0 and the name would stand as its own parent.
  return dot != std::string_view::npos && (find(name.substr(dot + 1), key.parent) & kWildcard) != 0;
}

}  // namespace veq::platform
