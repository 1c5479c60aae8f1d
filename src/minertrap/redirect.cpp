/*
 * Keeps the registry's name-resolution rules in step with the pool list in memory, and builds the
 * DNS replies for the names those rules send to the trap. Apply cuts the list into rules, writes
 * them to the local location and then writes or removes them in the Group-Policy one. Values are
 * compared before they are written, and the refresher runs once at the end if something changed.
 * Apply, Remove and the Installed functions know the trap's keys by their name prefix and pass
 * over the rules of others. Answer touches no registry: it parses one message, asks Match and
 * returns bytes.
 */
#include "minertrap/redirect.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/error_list.h"
#include "base/strings.h"
#include "dnsclient/dnsclient.h"
#include "minertrap/pools.h"
#include "platform/registry.h"
#include "razariraz/engage.h"

namespace veq::minertrap {
namespace {

using platform::RegType;
using platform::RegValue;

constexpr std::uint32_t kConfigOptions = 8;
constexpr std::uint32_t kVersion = 2;

std::string keyOf(std::string_view location, std::string_view name) { return fmt::format("{}\\{}", location, name); }

// The trap's subkeys of a location; none when it doesn't exist, an error when it can't be listed.
Result<std::vector<std::string>> oursAt(std::string_view location) {
  auto subs = platform::RegSubkeys(location);
  if (!subs) {
    if (Is(subs.error(), codes::kFileNotFound)) return std::vector<std::string>{};
    return Fail(subs.error().Wrap(fmt::format("list {}", location)));
  }
  std::vector<std::string> out;
  for (auto& s : *subs)
    if (IsOurs(s)) out.push_back(std::move(s));
  return out;
}

// Writes one value when the stored one differs; its failure joins `errs`.
void bring(const std::string& key, const RegValue& want, bool same, bool& changed, std::vector<Error>& errs) {
  if (same) return;
  if (auto st = platform::RegSetValue(key, want); !st) {
    errs.push_back(st.error());
  } else {
    changed = true;
  }
}

// The names are written first, and a failure there returns at once; the remaining values are each
// tried and their errors joined. `changed` is only ever set to true here, so one flag can run
// through all the rules of a location.
std::optional<Error> writeRule(const std::string& key, const std::vector<std::string>& names, const std::string& server,
                               bool& changed) {
  if (auto st = platform::RegCreateKey(key); !st) return st.error();
  auto name = platform::RegGetValue(key, "Name");
  if (!(name && name->type == RegType::MultiSz && name->multi == names)) {
    if (auto st = platform::RegSetValue(key, RegValue::Multi("Name", names)); !st) return st.error();
    changed = true;
  }
  std::vector<Error> errs;
  auto text = [&](std::string_view value, std::string_view want) {
    auto got = platform::RegGetValue(key, value);
    bring(key, RegValue::String(std::string(value), std::string(want)),
          got && got->type == RegType::Sz && got->str == want, changed, errs);
  };
  auto number = [&](std::string_view value, std::uint32_t want) {
    auto got = platform::RegGetValue(key, value);
    bring(key, RegValue::Dword(std::string(value), want), got && got->type == RegType::Dword && got->num == want,
          changed, errs);
  };
  text("GenericDNSServers", server);
  number("ConfigOptions", kConfigOptions);
  number("Version", kVersion);
  text("IPSECCARestriction", "");
  text("Comment", kRuleComment);
  text("DisplayName", kRuleDisplayName);
  return JoinErrors(errs);
}

// Writes the wanted rules first and deletes leftovers after that, so a surplus rule goes only once
// the new ones stand. Going from 30 rules to 20 rewrites what differs in 1 to 20, then deletes 21
// to 30. The first rule that fails ends the work.
Applied applyAt(std::string_view location, const std::vector<std::vector<std::string>>& rules,
                const std::string& server) {
  Applied out;
  if (auto st = platform::RegCreateKey(location); !st) {
    out.err = st.error().Wrap(fmt::format("NRPT rules ({})", location));
    return out;
  }
  std::set<std::string> wanted;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto name = RuleKeyName(i + 1);
    // Registry key names ignore case, so both sides are compared in upper case; otherwise a key
    // stored in lower case would be written above and then deleted as a leftover.
    wanted.insert(str::ToUpper(name));
    if (auto err = writeRule(keyOf(location, name), rules[i], server, out.changed)) {
      out.err = std::move(err);
      return out;
    }
  }
  auto ours = oursAt(location);
  if (!ours) {
    out.err = ours.error();
    return out;
  }
  for (const auto& k : *ours) {
    if (wanted.contains(str::ToUpper(k))) continue;
    if (auto st = platform::RegDeleteTree(keyOf(location, k)); !st) {
      out.err = st.error();
      return out;
    }
    out.changed = true;
  }
  return out;
}

Removed removeAt(std::string_view location) {
  Removed out;
  auto ours = oursAt(location);
  if (!ours) {
    out.err = ours.error();
    return out;
  }
  std::vector<Error> errs;
  for (const auto& k : *ours) {
    if (auto st = platform::RegDeleteTree(keyOf(location, k)); !st) {
      errs.push_back(st.error());
    } else {
      ++out.removed;
    }
  }
  out.err = JoinErrors(errs);
  return out;
}

// Others keep rules of their own in the Group-Policy location (then Windows reads only those).
bool policyRulesActive() {
  auto subs = platform::RegSubkeys(razariraz::kPolicyRules);
  if (!subs) return false;
  return std::any_of(subs->begin(), subs->end(), [](const std::string& s) { return !IsOurs(s); });
}

// A DNS name at the offset: lower-cased labels joined by "."; none when malformed.
std::optional<std::string> readName(std::string_view msg, std::size_t& at) {
  std::string name;
  std::size_t wire = 0;
  while (true) {
    if (at >= msg.size()) return std::nullopt;
    auto len = static_cast<std::uint8_t>(msg[at]);
    ++at;
    if (len == 0) break;
    // A label has at most 63 bytes. A length byte of 64 or more, such as the 0xC0 of a compression
    // pointer, is refused, so the loop only moves forward and can't be sent in circles.
    if (len >= 64) return std::nullopt;
    wire += 1 + len;
    if (wire > 255 || at + len > msg.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name += str::ToLower(msg.substr(at, len));
    at += len;
  }
  return name;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

const platform::IpAddr& TrapAddr() {
  static const platform::IpAddr addr = [] {
    auto a = platform::IpAddr::Parse(razariraz::kTrapAddress);
    if (!a) std::abort();
    return *a;
  }();
  return addr;
}

// Two hex digits are enough for a full list: 1000 pools make 2000 names and 40 rules, and the last
// key ends in "000028}". The fixed width also makes the names sort in rule order, which
// InstalledAt relies on.
std::string RuleKeyName(std::size_t n) { return fmt::format("{}0000{:02X}}}", kRuleKeyPrefix, n); }

bool IsOurs(std::string_view keyName) {
  return keyName.size() >= kRuleKeyPrefix.size() &&
         str::ToUpper(keyName.substr(0, kRuleKeyPrefix.size())) == kRuleKeyPrefix;
}

std::vector<std::vector<std::string>> RulesFor(const std::vector<std::string>& pools) {
  std::vector<std::vector<std::string>> rules;
  for (const auto& p : pools) {
    // Both forms of a pool go in as a pair, and since 50 is even, a pair is never split: 26 pools
    // give 52 names, a rule of 50 and a rule of 2. `n` is a copy, so moving it leaves the list
    // alone.
    for (auto n : {p, "." + p}) {
      if (rules.empty() || rules.back().size() == kNamesPerRule) rules.emplace_back();
      rules.back().push_back(std::move(n));
    }
  }
  return rules;
}

std::vector<std::vector<std::string>> Rules() { return RulesFor(Pools()); }
std::size_t Expected() { return Rules().size(); }

Applied Apply(const Refresher& refresh) {
  auto pools = Pools();
  // An empty list has to stop here: with no rules wanted, applyAt would take all the trap's rules
  // for leftovers and delete them.
  if (pools.empty()) return {false, Error("no list of mining pools is loaded")};
  auto rules = RulesFor(pools);
  std::string server(razariraz::kTrapAddress);
  auto local = applyAt(razariraz::kLocalRules, rules, server);
  if (local.err) return local;
  bool changed = local.changed, policyChanged = false;
  // The trap's own keys don't count as foreign, so once the others' rules are gone, its copies
  // leave the policy location too. That removal sets `changed` but not `policyChanged`, so the
  // refresher is then called with false.
  if (policyRulesActive()) {
    auto pol = applyAt(razariraz::kPolicyRules, rules, server);
    if (pol.err) return {local.changed, pol.err};
    policyChanged = pol.changed;
    changed = changed || pol.changed;
  } else {
    auto gone = removeAt(razariraz::kPolicyRules);
    changed = changed || gone.removed > 0;
  }
  if (changed && refresh) refresh(policyChanged);
  return {changed, std::nullopt};
}
Applied Apply() { return Apply(dnsclient::Refresh); }

Removed Remove(const Refresher& refresh) {
  auto local = removeAt(razariraz::kLocalRules);
  auto pol = removeAt(razariraz::kPolicyRules);
  Removed out{local.removed + pol.removed, std::nullopt};
  if (out.removed > 0 && refresh) refresh(pol.removed > 0);
  std::vector<Error> errs;
  if (local.err) errs.push_back(*local.err);
  if (pol.err) errs.push_back(*pol.err);
  out.err = JoinErrors(errs);
  return out;
}
Removed Remove() { return Remove(dnsclient::Refresh); }

Result<std::size_t> Installed() {
  auto local = oursAt(razariraz::kLocalRules);
  if (!local) return Fail(local.error());
  std::set<std::string> names;
  for (const auto& k : *local) names.insert(str::ToUpper(k));
  if (auto pol = oursAt(razariraz::kPolicyRules))
    for (const auto& k : *pol) names.insert(str::ToUpper(k));
  return names.size();
}

std::vector<std::string> InstalledAt(std::string_view location) {
  auto subs = platform::RegSubkeys(location);
  if (!subs) return {};
  std::sort(subs->begin(), subs->end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& k : *subs) {
    if (!IsOurs(k)) continue;
    auto v = platform::RegGetValue(keyOf(location, k), "Name");
    if (!v || v->type != RegType::MultiSz) continue;
    for (std::string_view n : v->multi) {
      // "p0.example" and ".p0.example" become the same name here, and `seen` keeps the first, so
      // the result has each pool once, in rule order.
      if (n.starts_with('.')) n.remove_prefix(1);
      auto name = str::ToLower(n);
      if (ValidPool(name) && seen.insert(name).second) out.push_back(std::move(name));
    }
  }
  return out;
}

Result<Answered> Answer(std::string_view msg, const platform::IpAddr& addr) {
  if (msg.size() < 12 || (static_cast<std::uint8_t>(msg[2]) & 0x80)) return Fail("not a DNS query");
  auto flags = static_cast<std::uint8_t>(msg[2]);
  auto header = [&](std::uint8_t rcode, std::uint16_t questions, std::uint16_t answers, bool opcode) {
    std::string h(msg.substr(0, 2));
    // 0x84 sets the response and authoritative bits, and the client's RD bit is copied: flags 0x01
    // give 0x85. Only the reply to another opcode carries that opcode back, so 0x11 gives 0x95.
    h += static_cast<char>(0x84 | (flags & 0x01) | (opcode ? (flags & 0x78) : 0));
    h += static_cast<char>(rcode);
    put16(h, questions);
    put16(h, answers);
    put16(h, 0);
    put16(h, 0);
    return h;
  };
  Answered out;
  if (((flags >> 3) & 0x0f) != 0) {
    out.Reply = header(4, 0, 0, true);
    return out;
  }
  auto qd = static_cast<std::uint16_t>((static_cast<std::uint8_t>(msg[4]) << 8) | static_cast<std::uint8_t>(msg[5]));
  std::size_t at = 12;
  std::optional<std::string> name;
  if (qd == 1) name = readName(msg, at);
  if (!name || at + 4 > msg.size()) {
    out.Reply = header(1, 0, 0, false);
    return out;
  }
  auto u16 = [&](std::size_t i) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(msg[i]) << 8) | static_cast<std::uint8_t>(msg[i + 1]));
  };
  std::uint16_t type = u16(at), cls = u16(at + 2);
  std::string_view question = msg.substr(12, at + 4 - 12);
  out.Q.Name = *name;
  out.Q.Type = type;
  auto pool = Match(*name);
  // Returns before Q.Pool is set, so a pool name asked for in another class also counts as no
  // match for whoever reads the query.
  if (!pool || cls != 1) {
    out.Reply = header(5, 1, 0, false);
    out.Reply += question;
    return out;
  }
  out.Q.Pool = *pool;
  // An ANY question (255) gets the one record that fits the address. A pool asked for another type
  // gets code 0 without a record: the name exists but has nothing of that type.
  bool a = addr.Is4() && (type == 1 || type == 255);
  bool aaaa = addr.Is6() && addr.Unmap().Is6() && (type == 28 || type == 255);
  out.Reply = header(0, 1, (a || aaaa) ? 1 : 0, false);
  out.Reply += question;
  if (a || aaaa) {
    // A compression pointer to offset 12, where the question's name starts in the reply just as in
    // the request. The record takes 12 bytes plus the address, so 16 for IPv4.
    out.Reply += "\xC0\x0C";
    put16(out.Reply, a ? 1 : 28);
    put16(out.Reply, 1);
    put16(out.Reply, 0);
    put16(out.Reply, 30);
    put16(out.Reply, static_cast<std::uint16_t>(addr.Bytes().size()));
    for (auto b : addr.Bytes()) out.Reply += static_cast<char>(b);
  }
  return out;
}

}  // namespace veq::minertrap
