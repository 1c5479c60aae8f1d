// The miner's side of the wire: its JSON-RPC login line, the merge of several lines, and the
// cleaning of every text it controls.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "minertrap/trap.h"

namespace veq::minertrap {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxLine = 16384;

// One code point at i: its value and length; a bad sequence is U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> bad{0xFFFD, 1};
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n;
  char32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, n};
}

std::size_t skipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
         s[i] != '\n')
    ++i;
  return i;
}

// The raw text of a top-level member of an object already known to be valid JSON; the last
// of duplicates, as the reader keeps it.
std::optional<std::string> rawMember(std::string_view s, std::string_view want) {
  std::optional<std::string> found;
  std::size_t i = skipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  while (true) {
    i = skipWs(s, i);
    if (i >= s.size() || s[i] != '"') return found;
    auto keyEnd = skipString(s, i);
    auto key = json::parse(s.substr(i, keyEnd - i), nullptr, false);
    i = skipWs(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return found;
    i = skipWs(s, i + 1);
    auto end = skipValue(s, i);
    if (key.is_string() && key.get_ref<const std::string&>() == want) found = std::string(s.substr(i, end - i));
    i = skipWs(s, end);
    if (i >= s.size() || s[i] != ',') return found;
    ++i;
  }
}

// A text member: absent or null is empty; another kind fails the read.
bool text(const json& o, const char* name, std::string& out) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The text arguments of "params", in order, up to the first that is not a text.
std::vector<std::string> stringArgs(const json& params) {
  std::vector<std::string> out;
  if (!params.is_array()) return out;
  for (const auto& v : params) {
    if (!v.is_string()) break;
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool isLoginMethod(std::string_view m) {
  return m == "login" || m == "eth_submitLogin" || m == "eth_login" || m == "submitLogin" || m.starts_with("mining.");
}

}  // namespace

std::string Clean(std::string_view s, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (out.size() >= limit) {
      out += "\xE2\x80\xA6";
      break;
    }
    bool drop = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
                (cp >= 0x2066 && cp <= 0x2069);
    if (!drop) {
      bool invalid = cp == 0xFFFD && len == 1;
      out += invalid ? std::string_view("\xEF\xBF\xBD") : s.substr(i, len);
    }
    i += len;
  }
  return out;
}

void Login::Merge(const Login& o) {
  if (Method.empty() || (!o.Wallet.empty() && Wallet.empty())) Method = o.Method;
  if (Wallet.empty()) Wallet = o.Wallet;
  if (Pass.empty()) Pass = o.Pass;
  if (Agent.empty()) Agent = o.Agent;
  if (Algo.empty()) Algo = o.Algo;
  if (Rig.empty()) Rig = o.Rig;
}

std::optional<Message> ParseMessage(std::string_view line) {
  if (line.size() > kMaxLine) return std::nullopt;
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::string method, worker;
  if (!text(j, "method", method) || !text(j, "worker", worker)) return std::nullopt;
  if (!isLoginMethod(method)) return std::nullopt;
  Message m;
  m.ID = rawMember(line, "id");
  Login& l = m.L;
  l.Method = method;
  json params = j.contains("params") ? j["params"] : json();
  if (method == "login") {
    Login got;
    bool ok = params.is_object() && text(params, "login", got.Wallet) && text(params, "pass", got.Pass) &&
              text(params, "agent", got.Agent) && text(params, "rigid", got.Rig);
    if (ok && params.contains("algo") && !params["algo"].is_null()) {
      const auto& a = params["algo"];
      ok = a.is_array() && std::all_of(a.begin(), a.end(), [](const json& v) { return v.is_string(); });
      if (ok)
        for (const auto& v : a) got.Algo.push_back(v.get<std::string>());
    }
    if (ok) {
      got.Method = method;
      l = std::move(got);
    }
  } else if (method == "eth_login" || method == "submitLogin" || method == "eth_submitLogin" ||
             method == "mining.authorize") {
    auto args = stringArgs(params);
    if (!args.empty()) l.Wallet = args[0];
    if (args.size() > 1) l.Pass = args[1];
    if (!worker.empty()) l.Rig = worker;
  } else if (method == "mining.subscribe" || method == "mining.hello") {
    auto args = stringArgs(params);
    if (!args.empty()) l.Agent = args[0];
    std::string agent;
    if (params.is_object() && text(params, "agent", agent) && !agent.empty()) l.Agent = agent;
  }
  l.Wallet = Clean(l.Wallet, 200);
  l.Pass = Clean(l.Pass, 200);
  l.Agent = Clean(l.Agent, 300);
  l.Rig = Clean(l.Rig, 100);
  if (l.Algo.size() > 16) l.Algo.resize(16);
  for (auto& a : l.Algo) a = Clean(a, 40);
  return m;
}

PoolGuess Catch::Pool() const {
  if (!SNI.empty()) return {SNI, true};
  if (!Names.empty()) return {Names.back(), false};
  return {"", false};
}

}  // namespace veq::minertrap
