// The address scanner: byte needles found with memchr passes, text read only around each one, so that a
// gigabyte of memory costs a few passes of the C library's search and little else.
#include <algorithm>
#include <array>
#include <cstring>

#include "autopsy/autopsy.h"
#include "autopsy/internal.h"
#include "base/codec.h"
#include "base/strings.h"

namespace veq::autopsy {

using detail::reading;

namespace {

constexpr int kPerKind = 100;          // values recorded per kind and scanner
constexpr std::size_t kTail = 728;     // bytes carried into the next chunk
constexpr std::size_t kURLChars = 300;  // a longer text is no web address (its first 301 are read)
constexpr std::size_t kTokenDigits = 11;
constexpr std::size_t kTokenSecret = 40;
constexpr std::size_t kWebhookToken = 68;
constexpr std::size_t kWebhookTokenMin = 20;

// A UTF-16LE needle is its 8-bit form with a zero after every character.
std::string wideOf(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct needle {
  std::string bytes;
  bool wide;
  reading (*reader)(std::span<const std::uint8_t>, std::size_t, bool);
};

const std::array<needle, 4>& needles() {
  static const std::array<needle, 4> n = {{
      {"http", false, detail::urlAt},
      {":AA", false, detail::tokenAt},
      {wideOf("http"), true, detail::urlAt},
      {wideOf(":AA"), true, detail::tokenAt},
  }};
  return n;
}

bool urlChar(std::uint8_t c) {
  if (c < 0x21 || c > 0x7E) return false;
  return std::string_view("\"'<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool tokenChar(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool digitChar(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The character at i (two bytes in UTF-16LE, the second zero); nullopt when there is none.
std::optional<std::uint8_t> charAt(std::span<const std::uint8_t> buf, std::size_t i, bool wide) {
  std::size_t step = wide ? 2 : 1;
  if (i + step > buf.size()) return std::nullopt;
  if (wide && buf[i + 1] != 0) return std::nullopt;
  return buf[i];
}

// "http" as four characters from i on.
bool httpAt(std::span<const std::uint8_t> buf, std::size_t i, bool wide) {
  static constexpr std::string_view kHttp = "http";
  for (std::size_t k = 0; k < kHttp.size(); ++k) {
    auto c = charAt(buf, i + k * (wide ? 2 : 1), wide);
    if (!c || *c != static_cast<std::uint8_t>(kHttp[k])) return false;
  }
  return true;
}

struct collected {
  std::string text;
  std::size_t end = 0;
  bool glued = false;
};

collected narrowURL(std::span<const std::uint8_t> buf, std::size_t at, bool wide) {
  collected out;
  std::size_t step = wide ? 2 : 1;
  std::size_t i = at;
  for (;;) {
    auto c = charAt(buf, i, wide);
    if (!c || !urlChar(*c) || out.text.size() > kURLChars) break;
    // A second address right behind the first, with nothing between them.
    if (out.text.size() >= 8 && *c == 'h' && httpAt(buf, i, wide)) {
      out.glued = true;
      break;
    }
    out.text.push_back(static_cast<char>(*c));
    i += step;
  }
  // Half a character at the end: the text may go on in the next chunk.
  out.end = i + step > buf.size() ? buf.size() : i;
  return out;
}

// Up to `most` characters from i on that pass the test; and where reading stopped.
std::pair<std::string, std::size_t> narrow(std::span<const std::uint8_t> buf, std::size_t i, bool wide,
                                           std::size_t most, bool (*test)(std::uint8_t)) {
  std::string s;
  std::size_t step = wide ? 2 : 1;
  while (s.size() < most) {
    auto c = charAt(buf, i, wide);
    if (!c || !test(*c)) break;
    s.push_back(static_cast<char>(*c));
    i += step;
  }
  return {s, i + step > buf.size() ? buf.size() : i};
}

std::string webhookOf(const std::string& host, std::string_view rest) {
  auto parts = str::Split(rest, "/");
  if (parts.size() < 2 || parts[0].empty() || !str::IsDigits(parts[0])) return {};
  std::size_t n = 0;
  while (n < parts[1].size() && tokenChar(static_cast<std::uint8_t>(parts[1][n]))) ++n;
  std::string token = parts[1].substr(0, std::min(n, kWebhookToken));
  if (token.size() < kWebhookTokenMin) return {};
  return "https://" + host + "/api/webhooks/" + parts[0] + "/" + token;
}

bool ipLiteral(std::string_view host) { return codec::ParseIPv4(host) || codec::ParseIPv6(host); }

// Where the two needles that begin with the same byte (the 8-bit and the UTF-16LE form) stand:
// one memchr pass for that byte, then a compare of the rest of each.
void findPair(std::span<const std::uint8_t> buf, std::string_view narrowForm, std::string_view wideForm,
              std::vector<std::size_t>& narrowAt, std::vector<std::size_t>& wideAt) {
  const auto* base = buf.data();
  const std::size_t n = buf.size();
  std::size_t from = 0;
  while (from + narrowForm.size() <= n) {
    const void* hit = std::memchr(base + from, narrowForm[0], n - from);
    if (!hit) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (at + narrowForm.size() <= n && std::memcmp(base + at + 1, narrowForm.data() + 1, narrowForm.size() - 1) == 0)
      narrowAt.push_back(at);
    else if (at + wideForm.size() <= n && std::memcmp(base + at + 1, wideForm.data() + 1, wideForm.size() - 1) == 0)
      wideAt.push_back(at);
    from = at + 1;
  }
}

// Whether `k`, a start of `value`, ends inside value's host or port: then k is a cut copy of the
// value (a program's memory keeps such copies of a text's first bytes), not the value k with
// text glued on.
bool endsInHost(std::string_view k, std::string_view value) {
  auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;
  auto path = value.find_first_of("/?#", scheme + 3);
  return k.size() < (path == std::string_view::npos ? value.size() : path);
}

int rank(std::string_view kind) {
  if (kind == "telegram-bot") return 1;
  if (kind == "url") return 2;
  if (kind == "connection") return 3;
  return 0;
}

}  // namespace

namespace detail {

reading urlAt(std::span<const std::uint8_t> buf, std::size_t at, bool wide) {
  collected c = narrowURL(buf, at, wide);
  reading r{{}, {}, c.end};
  std::string_view u = std::string_view(c.text).substr(0, kURLChars);
  while (!u.empty() && std::string_view(".,;:)]").find(u.back()) != std::string_view::npos) u.remove_suffix(1);
  if (!u.starts_with("http://") && !u.starts_with("https://")) return r;
  auto parsed = parseURL(u);
  if (!parsed || parsed->hostname.empty() || !plausibleHost(parsed->hostname)) return r;
  std::string h = str::ToLower(parsed->hostname);
  if (discordWebhookHost(h) && parsed->path.starts_with("/api/webhooks/")) {
    // Such an address is never taken as a plain web address.
    std::string v = webhookOf(h, std::string_view(parsed->path).substr(14));
    if (!v.empty()) r.kind = "discord-webhook", r.value = std::move(v);
    return r;
  }
  if (h == kTelegramBotHost && parsed->path.starts_with("/bot")) {
    std::string_view t = std::string_view(parsed->path).substr(4);
    t = t.substr(0, t.find('/'));
    if (botToken(t)) r.kind = "telegram-bot", r.value = std::string(t);
    return r;
  }
  if (c.text.size() > kURLChars || ignoredHost(h)) return r;
  r.kind = "url";
  r.value = c.glued ? parsed->scheme + "://" + parsed->host + "/" : std::string(u);
  return r;
}

reading tokenAt(std::span<const std::uint8_t> buf, std::size_t at, bool wide) {
  std::size_t step = wide ? 2 : 1;
  std::size_t first = at;
  for (std::size_t n = 0; n < kTokenDigits && first >= step; ++n) {
    auto c = charAt(buf, first - step, wide);
    if (!c || !digitChar(*c)) break;
    first -= step;
  }
  auto [digits, unused] = narrow(buf, first, wide, kTokenDigits, digitChar);
  auto [secret, end] = narrow(buf, at + step, wide, kTokenSecret, tokenChar);
  reading r{{}, {}, end};
  std::string candidate = digits + ":" + secret;
  if (botToken(candidate)) r.kind = "telegram-bot", r.value = std::move(candidate);
  return r;
}

bool botToken(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view id = s.substr(0, colon), secret = s.substr(colon + 1);
  if (id.size() < 8 || id.size() > 10 || !str::IsDigits(id)) return false;
  if (secret.size() != 35 || !secret.starts_with("AA")) return false;
  return std::all_of(secret.begin(), secret.end(), [](char c) { return tokenChar(static_cast<std::uint8_t>(c)); });
}

bool plausibleHost(std::string_view host) {
  if (ipLiteral(host)) return true;
  if (host.find('.') == std::string_view::npos || host.size() > 253) return false;
  auto labels = str::Split(host, ".");
  const std::string& last = labels.back();
  if (last.size() < 2 || str::IsDigits(last)) return false;
  for (const auto& l : labels) {
    if (l.empty() || l.size() > 63) return false;
    for (char c : l)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool glued(const std::string& value, const std::map<std::string, std::string>& urls) {
  for (const auto& [k, kind] : urls) {
    if (k.size() >= value.size() || !value.starts_with(k) || k.ends_with('/') || endsInHost(k, value)) continue;
    if (std::string_view("/?#&=;%").find(value[k.size()]) == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace detail

void Scanner::add(const std::string& kind, const std::string& value) {
  if (found_.count(value)) return;
  int& n = count_[kind];
  if (n >= kPerKind) return;
  ++n;
  found_.emplace(value, kind);
}

void Scanner::settle() {
  for (const auto& m : edge_) add(m.kind, m.v);
  edge_.clear();
}

void Scanner::scan(std::span<const std::uint8_t> buf, std::size_t carried, std::vector<match>& pending) {
  const auto& all = needles();
  // The needles in their order: "http", ":AA", then the same in UTF-16LE.
  std::array<std::vector<std::size_t>, 4>& at = hits_;
  for (auto& h : at) h.clear();
  findPair(buf, all[0].bytes, all[2].bytes, at[0], at[2]);
  findPair(buf, all[1].bytes, all[3].bytes, at[1], at[3]);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& nd = all[i];
    for (std::size_t pos : at[i]) {
      reading r = nd.reader(buf, pos, nd.wide);
      // A match that ran to the end of the last chunk is read again here, now that its text
      // can go on: what it reads now replaces it, whatever kind that is, or nothing.
      bool again = false;
      if (pos < carried) {
        for (auto& p : pending) {
          if (p.needle == i && carried - p.back == pos && !p.reread) p.reread = again = true;
        }
      }
      if (r.value.empty()) continue;
      if (!again && r.end <= carried && !(r.end == 0 && carried == 0)) continue;  // seen last time
      if (r.end < buf.size()) {
        add(r.kind, r.value);
      } else {
        // It may go on in the next chunk.
        edge_.push_back({std::move(r.kind), std::move(r.value), i, buf.size() - pos});
      }
    }
  }
}

void Scanner::Feed(std::span<const std::uint8_t> chunk) {
  std::span<const std::uint8_t> buf = chunk;
  std::size_t carried = tail_.size();
  if (carried > 0) {
    joined_.assign(tail_.begin(), tail_.end());
    joined_.insert(joined_.end(), chunk.begin(), chunk.end());
    buf = joined_;
  }
  std::vector<match> pending;
  pending.swap(edge_);
  scan(buf, carried, pending);
  for (const auto& p : pending) {
    if (!p.reread) add(p.kind, p.v);  // its text is no longer carried: it stands as it was
  }
  std::size_t keep = std::min(buf.size(), kTail);
  std::vector<std::uint8_t> tail(buf.end() - static_cast<std::ptrdiff_t>(keep), buf.end());
  tail_.swap(tail);
}

void Scanner::Break() {
  settle();
  tail_.clear();
}

std::map<std::string, std::string> Scanner::Found() {
  settle();
  return found_;
}

std::vector<alerts::Address> Addresses(const std::map<std::string, std::string>& memory,
                                       const std::map<std::string, std::string>& file) {
  std::map<std::string, alerts::Address> all;
  std::map<std::string, std::string> urls;
  for (const auto& [v, kind] : memory) {
    all[v] = {kind, v, "memory"};
    if (kind == "url") urls[v] = kind;
  }
  for (const auto& [v, kind] : file) {
    auto& a = all[v];
    a = {kind, v, a.Where == "memory" ? "memory+file" : "file"};
    if (kind == "url") urls[v] = kind;
  }
  std::vector<alerts::Address> out;
  for (const auto& [v, a] : all) {
    if (a.Where == "memory" && a.Kind == "url" && detail::glued(v, urls)) continue;
    if (a.Where == "memory" && a.Kind == "url") {
      // A copy of a longer address's first bytes, cut inside its host.
      bool cut = false;
      for (auto w = urls.upper_bound(v); w != urls.end() && w->first.starts_with(v); ++w) cut |= endsInHost(v, w->first);
      if (cut) continue;
    }
    if (a.Kind == "discord-webhook") {
      bool cut = std::any_of(all.begin(), all.end(), [&](const auto& o) {
        return o.second.Kind == "discord-webhook" && o.first.size() > v.size() && o.first.starts_with(v);
      });
      if (cut) continue;
    }
    out.push_back(a);
  }
  std::sort(out.begin(), out.end(), [](const alerts::Address& a, const alerts::Address& b) {
    if (rank(a.Kind) != rank(b.Kind)) return rank(a.Kind) < rank(b.Kind);
    if (a.Kind == "discord-webhook" && b.Kind == "discord-webhook" && a.Value.size() != b.Value.size())
      return a.Value.size() > b.Value.size();
    bool am = a.Where == "memory", bm = b.Where == "memory";
    if (am != bm) return bm;
    return a.Value < b.Value;
  });
  return out;
}

bool Shareable(std::string_view kind, std::string_view value, std::string_view where) {
  if (kind == "connection" || kind == "telegram-bot" || kind == "discord-webhook") return true;
  if (kind != "url") return false;
  if (where == "file" || where == "memory+file") return true;
  if (where != "memory") return false;
  auto u = detail::parseURL(value);
  return u && ipLiteral(u->hostname);
}

}  // namespace veq::autopsy
