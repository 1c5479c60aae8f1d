// The judge of a start-up file's bytes: a hand-written, linear statement splitter over the small
// part of JavaScript a clean or mod-loading file uses; anything else is foreign code.
#include <re2/re2.h>

#include <set>

#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf.h"
#include "clientfix/clientfix.h"

namespace veq::clientfix {

using namespace veq::str;

namespace {

// Latin-1 makes RE2 match byte by byte, so links are still found in text that isn't valid UTF-8,
// which injected() also receives.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Compiled once; RE2 objects are safe to share between threads.
const RE2& stockPattern() {
  // Accepts either quote at each end; a mismatched pair doesn't get this far, because statements()
  // ends a quoted run only at its own quote.
  static const RE2 re(R"(module\s*\.\s*exports\s*=\s*require\s*\(\s*['"]\./core\.asar['"]\s*\))", latin1());
  return re;
}
const RE2& requirePattern() {
  static const RE2 re(R"re(require\s*\(\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')\s*\))re", latin1());
  return re;
}
const RE2& linkPattern() {
  static const RE2 re(R"re((?i)\b((?:https?|wss?)://[a-z0-9.\-]+(?::[0-9]+)?(?:/[^\s"'`<>)\]}]*)?))re", latin1());
  return re;
}

constexpr std::string_view kModName = "BetterDiscord";
constexpr std::string_view kOwnDomains[] = {"discord.com", "discordapp.com", "discord.gg", "discordapp.net",
                                            "discord.media"};

// Splits the text into trimmed statements; false when it is not the subset read here.
bool statements(std::string_view t, std::vector<std::string>& out) {
  std::string buf;
  auto end = [&] {
    auto s = TrimSpace(buf);
    if (!s.empty()) out.emplace_back(s);
    buf.clear();
  };
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    // Copied whole so that semicolons, slashes and braces inside quotes neither split nor reject.
    if (c == '"' || c == '\'') {
      buf += c;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n || t[j] == '\n') return false;
        if (t[j] == '\\') {
          if (j + 1 >= n || t[j + 1] == '\n') return false;
          buf += t[j];
          buf += t[j + 1];
          j += 2;
          continue;
        }
        buf += t[j];
        if (t[j++] == c) break;
      }
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      std::size_t lf = t.find('\n', i);
      end();
      i = lf == std::string_view::npos ? n : lf + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      std::size_t close = t.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
      continue;
    }
    if (c == ';' || c == '\n') {
      end();
      ++i;
      continue;
    }
    if (c == '`' || c == '{' || c == '}') return false;
    // An assignment is allowed only in a statement that begins with "module"; var x = 1 stops
    // here. stockPattern() later decides on the exact form.
    if (c == '=' && !TrimSpace(buf).starts_with("module")) return false;
    buf += c;
    ++i;
  }
  end();
  // Text holding nothing but comments fails here and so is judged as foreign code.
  return !out.empty();
}

// The literal without its quotes; only \" \' \/ and \\ are escapes.
std::optional<std::string> unquote(std::string_view lit) {
  if (lit.size() < 2) return std::nullopt;
  std::string_view in = lit.substr(1, lit.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    char e = in[++i];
    // Other escapes would make the path differ from what JavaScript loads, so they are refused:
    // '\U' in 'C:\Users\x.js' makes the file injected.
    if (e != '"' && e != '\'' && e != '/' && e != '\\') return std::nullopt;
    out += e;
  }
  return out;
}

// C:/x and /opt/x are local; x.js, ./x.js and //host/x are not.
bool localFile(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return !p.empty() && p[0] == '/' && (p.size() < 2 || p[1] != '/');
}

std::string normal(std::string_view p) { return ToLower(ReplaceAll(p, "\\", "/")); }

bool bdAsar(std::string_view path, const std::vector<std::string>& mods) {
  std::string n = normal(path);
  // Parent steps, dot steps and doubled slashes are refused before comparing, even if a listed mod
  // path has the same spelling.
  if (n.find("/../") != std::string::npos || n.find("/./") != std::string::npos || n.find("//") != std::string::npos)
    return false;
  for (const auto& m : mods)
    if (!m.empty() && normal(m) == n) return true;
  return false;
}

bool discordOwn(std::string_view link) {
  const std::string a = ToLower(link);
  for (auto domain : kOwnDomains)
    for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"})
      for (std::string_view prefix : {"", "www.", "ptb.", "canary.", "cdn.", "media.", "gateway."}) {
        std::string head = std::string(scheme) + std::string(prefix) + std::string(domain);
        if (!a.starts_with(head)) continue;
        std::string_view rest = std::string_view(a).substr(head.size());
        if (!rest.empty() && rest[0] != '/' && rest[0] != ':') continue;  // a longer host name
        // A webhook on Discord's own host can deliver to anyone's channel, so it is reported like
        // a foreign link.
        return rest.find("/webhooks/") == std::string_view::npos;
      }
  return false;
}

Judgement injected(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // A proper prefix of the stock line may be a write still under way, so it counts as "empty" and
  // not as foreign code: module.exports = require('./core is one.
  if (t.size() < kStockLine.size() && kStockLine.starts_with(t)) return {"empty", "", {}, {}};
  Judgement j{"injected", "", {}, {}};
  std::set<std::string> seen;
  re2::StringPiece in(text.data(), text.size());
  std::string link;
  // Own and repeated links are skipped before they count, so the limit is five different foreign
  // ones.
  while (j.Links.size() < 5 && RE2::FindAndConsume(&in, linkPattern(), &link)) {
    if (discordOwn(link) || !seen.insert(link).second) continue;
    j.Links.push_back(link);
  }
  return j;
}

}  // namespace

Judgement JudgeFor(std::string_view data, const std::vector<std::string>& mods) {
  if (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  const std::string text = ReplaceAll(data, "\r\n", "\n");
  if (TrimSpace(text).empty()) return {"empty", "", {}, {}};
  std::vector<std::string> st;
  if (!utf::Valid(text) || !statements(text, st)) return injected(text);
  int stock = 0;
  std::size_t last = 0;
  std::vector<std::string> loads;
  for (std::size_t i = 0; i < st.size(); ++i) {
    std::string lit;
    if (RE2::FullMatch(st[i], stockPattern())) {
      ++stock;
      last = i;
    } else if (RE2::FullMatch(st[i], requirePattern(), &lit)) {
      auto path = unquote(lit);
      if (!path || !localFile(*path)) return injected(text);
      loads.push_back(std::move(*path));
    } else {
      return injected(text);
    }
  }
  // The stock line must occur once and last: with a require after it, last is 0 but st.size() - 1
  // is 1, so the file is injected.
  if (stock != 1 || last != st.size() - 1) return injected(text);
  if (loads.empty()) return {"stock", "", {}, {}};
  bool known = true;
  for (const auto& l : loads) known = known && bdAsar(l, mods);
  if (known) return {"mod", std::string(kModName), std::move(loads), {}};
  return {"loader", "", std::move(loads), {}};
}

// With no mod files listed, bdAsar() matches nothing, so a file that loads something is at best a
// "loader".
Judgement Judge(std::string_view data) { return JudgeFor(data, {}); }

// Hashes the bytes as given, byte-order mark and CRLF included, unlike JudgeFor(), which
// normalises a copy first.
std::string Sum(std::string_view data) { return Sha256Hex(data); }

}  // namespace veq::clientfix
