#include "razariraz/blocklist.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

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
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, std::string_view>;
    for (std::size_t i = 0; i < std::size(kCriticalNames); ++i) out->emplace(kCriticalNames[i], kCriticalLabels[i]);
    return out;
  }();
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
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

Error errRefused(std::string_view reason) { return Error(fmt::format("the list is refused: {}", reason), kListRefused); }

bool ValidName(std::string_view s) {
  if (s.size() < 3 || s.size() > 253) return false;
  std::size_t labels = 0, start = 0;
  bool digitsOnly = true;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      std::size_t len = i - start;
      if (len == 0 || len > 63 || s[start] == '-' || s[i - 1] == '-') return false;
      ++labels;
      if (i == s.size()) break;
      start = i + 1;
      digitsOnly = true;
      continue;
    }
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    if (!(digit || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
    if (!digit) digitsOnly = false;
  }
  return labels >= 2 && !digitsOnly;
}

namespace {

enum class Kind { kInvalid, kName, kLocal };

// lineName without copies: the lowered line goes to `scratch`, and `out` points into it.
Kind lineNameView(std::string_view line, std::string& scratch, std::string_view& out) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = trim(line.substr(0, hash));
  scratch.assign(line);
  for (char& c : scratch)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string_view cand = scratch;
  if (startsWith(cand, "||")) {
    cand.remove_prefix(2);
    if (!cand.empty() && cand.back() == '^') cand.remove_suffix(1);
  } else if (startsWith(cand, "0.0.0.0 ") || startsWith(cand, "127.0.0.1 ") || startsWith(cand, ":: ") ||
             startsWith(cand, "0.0.0.0\t") || startsWith(cand, "127.0.0.1\t")) {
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
  } else if (startsWith(cand, "*.")) {
    cand.remove_prefix(2);
  }
  if (!cand.empty() && cand.back() == '.') cand.remove_suffix(1);
  if (!ValidName(cand)) return Kind::kInvalid;
  out = cand;
  return Kind::kName;
}

}  // namespace

LineName lineName(std::string_view line) {
  std::string scratch;
  std::string_view name;
  switch (lineNameView(line, scratch, name)) {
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

Result<List> ParseList(const ReadFn& read, std::int64_t max) {
  constexpr std::size_t kLineMax = 64 * 1024;
  List list;
  std::int64_t counted = 0;
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> tlds;
  std::vector<char> buf(2 * kLineMax);
  std::string scratch;
  std::size_t start = 0, end = 0;
  bool eof = false;

  auto onLine = [&](std::string_view raw) -> Status {
    std::string_view line = trim(raw);
    if (line.empty()) return {};
    if (line.front() == '#' || line.front() == '!') {
      if (list.Version.empty()) {
        if (startsWith(line, "# Version:")) list.Version = std::string(trim(line.substr(10)));
        else if (startsWith(line, "# Last modified:")) list.Version = std::string(trim(line.substr(16)));
      }
      return {};
    }
    ++counted;
    std::string_view name;
    Kind kind = lineNameView(line, scratch, name);
    if (kind == Kind::kInvalid) {
      ++list.Invalid;
      return {};
    }
    if (kind == Kind::kLocal) return {};
    if (platform::IsPublicSuffix(name)) {
      ++list.Suffixes;
      return {};
    }
    if (auto label = critical(name); !label.empty())
      return Fail(errRefused(fmt::format("it would block {} ({})", name, label)));
    list.Hashes.push_back(Hash(name));
    std::string_view tld = name.substr(name.rfind('.') + 1);
    if (auto it = tlds.find(tld); it != tlds.end()) ++it->second;
    else tlds.emplace(std::string(tld), 1);
    if (static_cast<std::int64_t>(list.Hashes.size()) > max) return Fail(errRefused(fmt::format("more than {} names", max)));
    return {};
  };

  for (;;) {
    std::string_view avail(buf.data() + start, end - start);
    auto nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      if (nl > kLineMax) return Fail(errRefused("a line is longer than 64 KiB"));
      if (auto ok = onLine(avail.substr(0, nl)); !ok) return Fail(ok.error());
      start += nl + 1;
      continue;
    }
    if (avail.size() > kLineMax) return Fail(errRefused("a line is longer than 64 KiB"));
    if (eof) {
      if (!avail.empty())
        if (auto ok = onLine(avail); !ok) return Fail(ok.error());
      break;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto got = read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!got) return Fail(got.error());
    if (*got == 0) eof = true;
    end += *got;
  }

  if (counted > 0 && counted < 50 * list.Invalid)
    return Fail(errRefused(fmt::format("{} of its {} lines aren't names", list.Invalid, counted)));
  std::sort(list.Hashes.begin(), list.Hashes.end());
  list.Hashes.erase(std::unique(list.Hashes.begin(), list.Hashes.end()), list.Hashes.end());
  list.Hashes.shrink_to_fit();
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
