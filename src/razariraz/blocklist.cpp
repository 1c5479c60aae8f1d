#include "razariraz/blocklist.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "platform/cpu.h"
#include "platform/publicsuffix.h"

namespace veq::razariraz {
namespace {

// Names whose blocking would break the PC, its updates or this system: a list holding one is a
// broken or hostile list, refused whole.
constexpr std::string_view kCriticalNames[] = {
    "microsoft.com", "windows.com", "windowsupdate.com", "update.microsoft.com", "windowsupdate.microsoft.com",
    "live.com", "microsoftonline.com", "msftconnecttest.com", "msftncsi.com", "apple.com", "icloud.com",
    "swscan.apple.com", "swdist.apple.com", "google.com", "gstatic.com", "vequell.app", "update.vequell.app",
    "github.com", "githubusercontent.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "raw.githubusercontent.com", "jsdelivr.net", "cdn.jsdelivr.net", "ntfy.sh", "cloudflare.com", "akamaihd.net",
    "cloudfront.net", "amazonaws.com", "azureedge.net", "digicert.com", "letsencrypt.org", "ubuntu.com",
    "debian.org", "fedoraproject.org",
};
constexpr std::string_view kCriticalLabels[] = {
    "Microsoft", "Windows", "Windows Update", "Windows Update", "Windows Update",
    "Microsoft accounts", "Microsoft sign-in", "Windows' internet check", "Windows' internet check", "Apple", "iCloud",
    "Apple software update", "Apple software update", "Google", "Google", "VEQ's website", "VEQ's updates",
    "GitHub", "GitHub", "GitHub", "GitHub",
    "GitHub (these lists)", "jsDelivr (these lists)", "jsDelivr (these lists)", "phone alerts", "Cloudflare", "Akamai",
    "Amazon CloudFront", "Amazon Web Services", "Azure", "certificate checks", "certificate checks", "Ubuntu updates",
    "Debian updates", "Fedora updates",
};
static_assert(std::size(kCriticalNames) == 35 && std::size(kCriticalLabels) == 35);

const std::unordered_map<std::string_view, std::string_view>& criticalMap() {
  static const NoDestructor<std::unordered_map<std::string_view, std::string_view>> m([] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (std::size_t i = 0; i < std::size(kCriticalNames); ++i) out.emplace(kCriticalNames[i], kCriticalLabels[i]);
    return out;
  }());
  return *m;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kLocalNames[] = {"local",         "0.0.0.0",      "localhost",
                                            "ip6-loopback",  "broadcasthost", "ip6-localhost",
                                            "localhost.localdomain"};

// Hash counts per top-level label while a list is read; the label is looked up without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return Hash(s); }
};

// The critical names' hashes, sorted: most names are ruled out without a string lookup.
const std::vector<std::uint64_t>& criticalHashes() {
  static const NoDestructor<std::vector<std::uint64_t>> v([] {
    std::vector<std::uint64_t> out;
    for (auto n : kCriticalNames) out.push_back(Hash(n));
    std::sort(out.begin(), out.end());
    return out;
  }());
  return *v;
}

}  // namespace

Error errRefused(std::string_view reason) { return Error(fmt::format("the list is refused: {}", reason), kListRefused); }

namespace {

// What each byte can be in a host name: a letter, '-' or '_'; a digit; the dot between labels.
constexpr std::uint8_t kLetter = 1, kDigit = 2, kDot = 4;
constexpr auto kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = kLetter;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = kDigit;
  t['-'] = t['_'] = kLetter;
  t['.'] = kDot;
  return t;
}();

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;

// One pass over a run of host-name bytes: how long it is, whether it is a name ValidName takes,
// and the FNV-1a hashes of it (Hash), of its parent (past its first dot) and of its last label.
struct NameScan {
  std::size_t len = 0;
  bool valid = false;
  std::uint64_t hash = kFnvBasis, parent = kFnvBasis, last = kFnvBasis;
};

NameScan scanName(const char* p, const char* end) {
  NameScan s;
  const char* const begin = p;
  const char* start = p;  // of the label being read
  auto labelOK = [&] { return p > start && p - start <= 63 && *start != '-' && p[-1] != '-'; };
  bool ok = true, dotSeen = false, digitsOnly = true;  // digitsOnly: of the label being read
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    std::uint8_t k = kNameBytes[c];
    if (k == 0) break;
    s.hash = (s.hash ^ c) * kFnvPrime;
    if (k == kDot) {
      ok = ok && labelOK();
      s.parent = dotSeen ? (s.parent ^ c) * kFnvPrime : kFnvBasis;
      s.last = kFnvBasis;
      dotSeen = true;
      start = p + 1;
      digitsOnly = true;
    } else {
      s.parent = (s.parent ^ c) * kFnvPrime;
      s.last = (s.last ^ c) * kFnvPrime;
      digitsOnly = digitsOnly && k == kDigit;
    }
  }
  s.len = static_cast<std::size_t>(p - begin);
  s.valid = ok && labelOK() && dotSeen && !digitsOnly && s.len >= 3 && s.len <= 253;
  if (!dotSeen) s.parent = kFnvBasis;
  return s;
}

}  // namespace

bool ValidName(std::string_view s) {
  NameScan n = scanName(s.data(), s.data() + s.size());
  return n.len == s.size() && n.valid;
}

namespace {

enum class Kind { kInvalid, kName, kLocal };

// lineName without copies: `out` points into the line, or into `scratch` when the line had capitals
// to lower.
Kind lineNameView(std::string_view line, std::string& scratch, std::string_view& out, NameScan& scan) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = trim(line.substr(0, hash));
  // Most lists are lower case already: the line is copied only when it has a capital to lower.
  std::string_view cand = line;
  if (std::any_of(line.begin(), line.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    scratch.assign(line);
    for (char& c : scratch)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    cand = scratch;
  }
  // Only a line that begins with '|', '0', '1', ':' or '*' can be in another form than plain.
  const char first = cand.empty() ? '\0' : cand.front();
  if (first == '|' && startsWith(cand, "||")) {
    cand.remove_prefix(2);
    if (!cand.empty() && cand.back() == '^') cand.remove_suffix(1);
  } else if ((first == '0' || first == '1' || first == ':') &&
             (startsWith(cand, "0.0.0.0 ") || startsWith(cand, "127.0.0.1 ") || startsWith(cand, ":: ") ||
              startsWith(cand, "0.0.0.0\t") || startsWith(cand, "127.0.0.1\t"))) {
    // The second white-space-separated field; the rest is ignored.
    std::size_t i = 0;
    while (i < cand.size() && !isSpace(cand[i])) ++i;
    while (i < cand.size() && isSpace(cand[i])) ++i;
    std::size_t j = i;
    while (j < cand.size() && !isSpace(cand[j])) ++j;
    if (i == cand.size()) return Kind::kInvalid;
    cand = cand.substr(i, j - i);
    for (auto local : kLocalNames)
      if (cand == local) return Kind::kLocal;
  } else if (first == '*' && startsWith(cand, "*.")) {
    cand.remove_prefix(2);
  }
  if (!cand.empty() && cand.back() == '.') cand.remove_suffix(1);
  scan = scanName(cand.data(), cand.data() + cand.size());
  if (scan.len != cand.size() || !scan.valid) return Kind::kInvalid;
  out = cand;
  return Kind::kName;
}

}  // namespace

LineName lineName(std::string_view line) {
  std::string scratch;
  std::string_view name;
  NameScan scan;
  switch (lineNameView(line, scratch, name, scan)) {
    case Kind::kInvalid: return {};
    case Kind::kLocal: return {"", true};
    case Kind::kName: break;
  }
  return {std::string(name), true};
}

ReadFn TextReader(std::string_view text) {
  return [text, at = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), text.size() - at);
    std::memcpy(buf.data(), text.data() + at, n);
    at += n;
    return n;
  };
}

std::string_view critical(std::string_view name) {
  auto it = criticalMap().find(name);
  return it == criticalMap().end() ? std::string_view{} : it->second;
}

namespace {

constexpr std::size_t kLineMax = 64 * 1024;
constexpr std::size_t kBlock = 1 << 20;  // text parsed by one thread at a time, at most

using TLDCounts = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

// Names per top-level label while one block is read: an open-addressed table of the few hundred
// labels a list has, found by the label's hash without a copy.
class LabelCounts {
 public:
  // `h` is Hash(label).
  void add(std::string_view label, std::uint64_t h) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    Slot& s = slot(h, label);
    if (s.n == 0) {
      s.hash = h;
      s.label.assign(label);
      ++used_;
    }
    ++s.n;
  }
  void addTo(TLDCounts& out) const {
    for (const auto& s : slots_)
      if (s.n > 0) out[s.label] += s.n;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string label;
    std::int64_t n = 0;  // 0: empty
  };
  Slot& slot(std::uint64_t h, std::string_view label) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = ((h * 0x9e3779b97f4a7c15ull) >> 40) & mask;; i = (i + 1) & mask)
      if (slots_[i].n == 0 || (slots_[i].hash == h && slots_[i].label == label)) return slots_[i];
  }
  void grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (auto& s : old)
      if (s.n > 0) slot(s.hash, s.label) = std::move(s);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::size_t used_ = 0;
};

// What one block of whole lines gave; parsing stops at the block's first refusal.
struct Part {
  std::vector<std::uint64_t> hashes;  // sorted, without repeats, at the end
  std::int64_t names = 0;             // names added, repeats included
  std::int64_t invalid = 0, suffixes = 0, counted = 0;
  std::string version;
  LabelCounts tlds;
  std::optional<Error> err;
  std::int64_t namesBeforeErr = 0;
};

// Sorts the values ascending by 11-bit digits, the lowest first (six passes; a pass is skipped
// when every value has the same digit there). `scratch` is the second buffer, grown when short.
void radixSort(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& scratch) {
  constexpr unsigned kBits = 11, kPasses = 6;
  constexpr std::size_t kDigits = std::size_t{1} << kBits, kMask = kDigits - 1;
  if (v.size() < 2) return;
  std::array<std::uint32_t, kPasses * kDigits> count{};
  for (std::uint64_t x : v)
    for (unsigned d = 0; d < kPasses; ++d) ++count[d * kDigits + ((x >> (d * kBits)) & kMask)];
  if (scratch.size() < v.size()) scratch.resize(v.size());
  std::uint64_t *from = v.data(), *to = scratch.data();
  const std::size_t n = v.size();
  for (unsigned d = 0; d < kPasses; ++d) {
    std::uint32_t* at = &count[d * kDigits];
    const unsigned shift = d * kBits;
    if (at[(from[0] >> shift) & kMask] == n) continue;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kDigits; ++i) sum += std::exchange(at[i], sum);
    for (std::size_t i = 0; i < n; ++i) to[at[(from[i] >> shift) & kMask]++] = from[i];
    std::swap(from, to);
  }
  if (from != v.data()) std::copy(from, from + n, v.data());
}

// Takes one name of the list, `s` its scan; false when the block's parsing stops there.
bool addName(std::string_view name, const NameScan& s, std::int64_t max, Part& p) {
  if (platform::IsPublicSuffix(name, {s.hash, s.parent})) {
    ++p.suffixes;
    return true;
  }
  const std::uint64_t h = s.hash;
  if (std::binary_search(criticalHashes().begin(), criticalHashes().end(), h)) {
    if (auto label = critical(name); !label.empty()) {
      p.err = errRefused(fmt::format("it would block {} ({})", name, label));
      p.namesBeforeErr = p.names;
      return false;
    }
  }
  p.hashes.push_back(h);
  ++p.names;
  p.tlds.add(name.substr(name.rfind('.') + 1), s.last);
  return p.names <= max;  // past it the list is refused for its size whatever follows
}

// Any line in any form; false when the block's parsing stops there.
bool parseLine(std::string_view raw, std::int64_t max, Part& p, std::string& scratch) {
  if (raw.size() > kLineMax) {
    p.err = errRefused("a line is longer than 64 KiB");
    p.namesBeforeErr = p.names;
    return false;
  }
  std::string_view line = trim(raw);
  if (line.empty()) return true;
  if (line.front() == '#' || line.front() == '!') {
    if (p.version.empty()) {
      if (startsWith(line, "# Version:")) p.version = std::string(trim(line.substr(10)));
      else if (startsWith(line, "# Last modified:")) p.version = std::string(trim(line.substr(16)));
    }
    return true;
  }
  ++p.counted;
  std::string_view name;
  NameScan scan;
  Kind kind = lineNameView(line, scratch, name, scan);
  if (kind == Kind::kInvalid) ++p.invalid;
  return kind != Kind::kName || addName(name, scan, max, p);
}

// `scratch`: the sort's second buffer.
void parseBlock(std::string_view text, std::int64_t max, Part& p, std::vector<std::uint64_t>& scratch) {
  std::string lowered;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at < end;) {
    // Most lines are a lower-case name alone (ended by LF or CRLF), read here in one pass; the
    // rest as parseLine says.
    NameScan scan = scanName(at, end);
    const char* stop = at + scan.len;
    const char* eol = stop < end && *stop == '\r' ? stop + 1 : stop;
    if (scan.len > 0 && stop[-1] != '.' && (eol == end || *eol == '\n') &&
        static_cast<std::size_t>(eol - at) <= kLineMax) {
      std::string_view name(at, scan.len);
      at = eol == end ? end : eol + 1;
      ++p.counted;
      if (!scan.valid) ++p.invalid;
      else if (!addName(name, scan, max, p)) break;
      continue;
    }
    auto nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    std::string_view raw(at, static_cast<std::size_t>((nl ? nl : end) - at));
    at = nl ? nl + 1 : end;
    if (!parseLine(raw, max, p, lowered)) break;
  }
  radixSort(p.hashes, scratch);
  p.hashes.erase(std::unique(p.hashes.begin(), p.hashes.end()), p.hashes.end());
}

// Merges sorted slices, each without repeats, onto the end of `out` without repeats: their heads
// are kept in a heap, the smallest on top.
void mergeInto(std::vector<std::span<const std::uint64_t>> heap, std::vector<std::uint64_t>& out) {
  std::erase_if(heap, [](const auto& s) { return s.empty(); });
  if (heap.empty()) return;
  const std::size_t first = out.size();
  auto siftDown = [&heap](std::size_t i) {
    const auto h = heap[i];
    for (std::size_t c; (c = 2 * i + 1) < heap.size(); i = c) {
      if (c + 1 < heap.size() && heap[c + 1].front() < heap[c].front()) ++c;
      if (h.front() <= heap[c].front()) break;
      heap[i] = heap[c];
    }
    heap[i] = h;
  };
  for (std::size_t i = heap.size() / 2; i-- > 0;) siftDown(i);
  while (heap.size() > 1) {
    auto& top = heap.front();
    if (out.size() == first || out.back() != top.front()) out.push_back(top.front());
    top = top.subspan(1);
    if (top.empty()) {
      top = heap.back();
      heap.pop_back();
    }
    siftDown(0);
  }
  auto last = heap.front();
  if (out.size() > first && out.back() == last.front()) last = last.subspan(1);
  out.insert(out.end(), last.begin(), last.end());
}

// Sorted runs into one sorted run without repeats. The values are cut into `threads` ranges merged
// side by side: the first on this thread straight into the result, the others into buffers of
// their own, appended after.
std::vector<std::uint64_t> mergeRuns(std::vector<std::vector<std::uint64_t>> runs, std::size_t threads) {
  std::erase_if(runs, [](const auto& r) { return r.empty(); });
  if (runs.size() < 2) return runs.empty() ? std::vector<std::uint64_t>{} : std::move(runs[0]);
  std::size_t total = 0;
  for (const auto& r : runs) total += r.size();
  if (total < (std::size_t{1} << 16)) threads = 1;  // not worth a thread
  // Range i ends before cuts[i], taken from the largest run at i/threads of it.
  const auto& big =
      *std::max_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint64_t> cuts;
  for (std::size_t i = 1; i < threads; ++i) cuts.push_back(big[big.size() * i / threads]);
  std::vector<std::vector<std::span<const std::uint64_t>>> slices(threads);
  std::vector<std::size_t> sizes(threads);  // of each range, repeats included
  for (const auto& r : runs) {
    auto at = r.begin();
    for (std::size_t i = 0; i < threads; ++i) {
      auto end = i < cuts.size() ? std::lower_bound(at, r.end(), cuts[i]) : r.end();
      slices[i].emplace_back(at, end);
      sizes[i] += static_cast<std::size_t>(end - at);
      at = end;
    }
  }
  std::vector<std::uint64_t> out;
  out.reserve(total);
  std::vector<std::vector<std::uint64_t>> rest(threads - 1);
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
      rest[i - 1].reserve(sizes[i]);  // here, not on the helper (see Loader::Run)
      helpers.emplace_back([&, i] { mergeInto(std::move(slices[i]), rest[i - 1]); });
    }
    mergeInto(std::move(slices[0]), out);
  }
  for (const auto& r : rest) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Reads a list's blocks in order on the calling thread while helpers parse the blocks read
// before, and the reader too when it has no buffer left to fill: the text of a few blocks is in
// hand at a time, in buffers that go round. Stops reading once the outcome is known.
class Loader {
 public:
  Loader(const ReadFn& read, std::int64_t max, std::size_t threads)
      : threads(threads), read_(read), max_(max), free_(threads + 1) {}

  void Run();

  const std::size_t threads;
  std::deque<Part> parts;         // by block, in file order
  std::optional<Error> failure;   // met after the blocks of `parts`: the read's, or a line too long

 private:
  enum class Got { kBlock, kLast, kFailed };
  Got readBlock(std::string& text);
  void parseOne(std::unique_lock<std::mutex>& lk, std::vector<std::uint64_t>& scratch);
  void help(std::vector<std::uint64_t>& scratch);

  const ReadFn& read_;
  const std::int64_t max_;
  std::string carry_;               // the start of a line cut at the end of the block before
  std::size_t room_ = 2 * kLineMax;  // of the next block

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> free_;                         // buffers to read into
  struct Read {
    std::size_t block;  // its index in `parts`
    std::string text;
  };
  std::deque<Read> ready_;  // read, not yet parsed
  std::int64_t parsedNames_ = 0;
  bool ended_ = false;     // nothing more is read
  bool finished_ = false;  // nor parsed: helpers leave
};

// Up to a block's worth of text into `text`; the line cut at its end waits for the next block.
Loader::Got Loader::readBlock(std::string& text) {
  text.assign(carry_);
  carry_.clear();
  while (text.size() < room_) {
    const std::size_t at = text.size();
    Result<std::size_t> got = std::size_t{0};
    // Nothing is zeroed first.
    text.resize_and_overwrite(room_, [&](char* p, std::size_t) {
      got = read_(std::span<char>(p + at, room_ - at));
      return at + (got ? *got : 0);
    });
    if (!got) {
      failure = got.error();
      return Got::kFailed;
    }
    if (*got == 0) return Got::kLast;
  }
  // A full block without a line's end holds more than a whole line's room.
  auto nl = text.rfind('\n');
  if (nl == std::string::npos) {
    failure = errRefused("a line is longer than 64 KiB");
    return Got::kFailed;
  }
  carry_.assign(text, nl + 1);
  text.resize(nl + 1);
  // Blocks grow from twice a line's room, so a small list costs little, to kBlock.
  room_ = std::min(2 * room_, kBlock);
  return Got::kBlock;
}

// Parses the first block read and not taken; called and returns with the lock held.
void Loader::parseOne(std::unique_lock<std::mutex>& lk, std::vector<std::uint64_t>& scratch) {
  auto [block, text] = std::move(ready_.front());
  ready_.pop_front();
  Part& p = parts[block];
  lk.unlock();
  parseBlock(text, max_, p, scratch);
  lk.lock();
  free_.push_back(std::move(text));
  parsedNames_ += p.names;
  // Blocks are taken in order: a refusal, or more names than allowed in the blocks taken, settles
  // the outcome, and the blocks after them are not needed.
  if (p.err || parsedNames_ > max_) {
    ended_ = true;
    for (auto& r : ready_) free_.push_back(std::move(r.text));
    ready_.clear();
  }
  cv_.notify_all();
}

void Loader::help(std::vector<std::uint64_t>& scratch) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!ready_.empty()) parseOne(lk, scratch);
    else if (finished_) return;
    else cv_.wait(lk);
  }
}

void Loader::Run() {
  std::vector<std::uint64_t> scratch;
  std::vector<std::vector<std::uint64_t>> helperScratch;
  std::vector<std::jthread> helpers;
  std::unique_lock lk(mu_);
  while (!ended_ || !ready_.empty()) {
    if (!ended_ && !free_.empty()) {
      std::string text = std::move(free_.back());
      free_.pop_back();
      lk.unlock();
      Got got = readBlock(text);
      lk.lock();
      ended_ = ended_ || got != Got::kBlock;
      if (got == Got::kFailed) {
        free_.push_back(std::move(text));
        continue;
      }
      // Room for the hashes is made here, not on the helpers: memory a helper's own allocator
      // takes is kept by the process after the load, in place of being given back.
      parts.emplace_back().hashes.reserve(text.size() / 8 + 16);
      ready_.push_back({parts.size() - 1, std::move(text)});
      if (got == Got::kBlock && helpers.empty()) {
        helperScratch.resize(threads - 1);
        for (auto& s : helperScratch) {
          s.reserve(kBlock / 8 + 16);
          helpers.emplace_back([this, &s] { help(s); });
        }
      }
      cv_.notify_all();
    } else if (!ready_.empty()) {
      parseOne(lk, scratch);
    } else {
      cv_.wait(lk);
    }
  }
  finished_ = true;
  cv_.notify_all();
  lk.unlock();
  helpers.clear();
}

}  // namespace

Result<List> ParseList(const ReadFn& read, std::int64_t max) {
  // Blocks of whole lines are parsed side by side (large lists load several times faster), and
  // their results joined in file order, so the outcome is that of reading the lines one after
  // another: the first refusal in the file wins.
  Loader loader(read, max, std::clamp<std::size_t>(platform::CoresGiven(), 1, 4));
  loader.Run();
  List list;
  std::int64_t names = 0, counted = 0;
  TLDCounts tlds;
  std::vector<std::vector<std::uint64_t>> runs;
  for (auto& p : loader.parts) {
    if (list.Version.empty()) list.Version = p.version;
    if (p.err) {
      if (names + p.namesBeforeErr > max) return Fail(errRefused(fmt::format("more than {} names", max)));
      return Fail(*p.err);
    }
    names += p.names;
    if (names > max) return Fail(errRefused(fmt::format("more than {} names", max)));
    list.Invalid += p.invalid;
    list.Suffixes += p.suffixes;
    counted += p.counted;
    p.tlds.addTo(tlds);
    runs.push_back(std::move(p.hashes));
  }
  if (loader.failure) return Fail(*loader.failure);
  if (counted > 0 && counted < 50 * list.Invalid)
    return Fail(errRefused(fmt::format("{} of its {} lines aren't names", list.Invalid, counted)));
  list.Hashes = mergeRuns(std::move(runs), loader.threads);
  for (auto& [k, v] : tlds) list.TLDs.emplace(k, v);
  return list;
}

ListReader hashReader(std::span<const std::uint64_t> hashes, std::uint8_t bit) {
  ListReader r;
  r.n = static_cast<std::int64_t>(hashes.size());
  r.bit = bit;
  r.next = [hashes, at = std::size_t{0}]() mutable {
    std::size_t n = std::min<std::size_t>(8192, hashes.size() - at);
    auto block = hashes.subspan(at, n);
    at += n;
    return block;
  };
  return r;
}

Set merge(std::vector<ListReader> readers) {
  Set set;
  std::size_t room = 0;
  for (const auto& r : readers) room += static_cast<std::size_t>(std::max<std::int64_t>(r.n, 0));
  set.hashes_.reserve(room);
  set.cats_.reserve(room);
  std::vector<std::span<const std::uint64_t>> heads(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) heads[i] = readers[i].next();
  for (;;) {
    bool any = false;
    std::uint64_t low = 0;
    for (const auto& h : heads)
      if (!h.empty() && (!any || h.front() < low)) low = h.front(), any = true;
    if (!any) break;
    std::uint8_t mask = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      while (!heads[i].empty() && heads[i].front() == low) {
        mask |= readers[i].bit;
        heads[i] = heads[i].subspan(1);
        if (heads[i].empty()) heads[i] = readers[i].next();
      }
    }
    set.hashes_.push_back(low);
    set.cats_.push_back(mask);
  }
  if (set.hashes_.size() * 10 < room * 9) {
    set.hashes_.shrink_to_fit();
    set.cats_.shrink_to_fit();
  }
  set.index();
  return set;
}

void Set::index() {
  // 2^16 buckets for a large set (a quarter MiB), fewer for a small one, none for a tiny one.
  unsigned bits = hashes_.size() >= (1u << 16) ? 16 : hashes_.size() >= 256 ? 8 : 0;
  if (bits == 0) return;
  shift_ = 64 - bits;
  buckets_.assign((std::size_t{1} << bits) + 1, 0);
  std::size_t at = 0;
  for (std::size_t b = 0; b < (std::size_t{1} << bits); ++b) {
    buckets_[b] = static_cast<std::uint32_t>(at);
    while (at < hashes_.size() && (hashes_[at] >> shift_) == b) ++at;
  }
  buckets_.back() = static_cast<std::uint32_t>(hashes_.size());
}

std::uint8_t Set::find(std::uint64_t h) const {
  auto first = hashes_.begin(), last = hashes_.end();
  if (!buckets_.empty()) {
    std::size_t b = h >> shift_;
    first = hashes_.begin() + buckets_[b];
    last = hashes_.begin() + buckets_[b + 1];
  }
  auto it = std::lower_bound(first, last, h);
  if (it == last || *it != h) return 0;
  return cats_[static_cast<std::size_t>(it - hashes_.begin())];
}

Set::Hit Set::Lookup(std::string_view name) const {
  if (hashes_.empty()) return {};
  std::string_view cand = name;
  for (;;) {
    auto dot = cand.find('.');
    if (dot == std::string_view::npos) return {};
    if (std::uint8_t mask = find(Hash(cand)); mask != 0) return {mask, cand};
    cand.remove_prefix(dot + 1);
  }
}

}  // namespace veq::razariraz
