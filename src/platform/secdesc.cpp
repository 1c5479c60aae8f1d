/*
 * Turns SDDL text into a SecurityDescriptor and back, and works out which access entries a child
 * takes over from its parent. ParseSddl cuts the text into its parts and hands each to parseSid or
 * parseAcl; parseAcl hands each parenthesised entry to parseAce, and the first error ends the
 * whole parse. FormatSddl walks the same levels in the other direction, using the same constant
 * alias tables. InheritedAces and MergeInherited touch no text: the first derives a child's
 * entries, and the second joins such entries to an existing list. Apart from those tables no state
 * is shared, so calls may come in any order.
 */
#include "platform/secdesc.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"

namespace veq::platform {
namespace {

// The same letters can stand in several tables, so an alias has a meaning only within its own
// field: WD is S-1-1-0 as an account but 0x40000 as a right, and FA is the mask 0x1F01FF as a
// right but an audit flag among the entry flags.
struct SidAlias {
  std::string_view alias;
  Sid sid;
};
// Well-known accounts with a two-letter SDDL alias (domain-relative ones are left out: they need
// a domain to be resolved against).
constexpr SidAlias kSidAliases[] = {
    {"WD", Sid::WellKnown("S-1-1-0")},      {"CO", Sid::WellKnown("S-1-3-0")},      {"CG", Sid::WellKnown("S-1-3-1")},
    {"OW", Sid::WellKnown("S-1-3-4")},      {"NU", Sid::WellKnown("S-1-5-2")},      {"IU", Sid::WellKnown("S-1-5-4")},
    {"SU", Sid::WellKnown("S-1-5-6")},      {"AN", Sid::WellKnown("S-1-5-7")},      {"ED", Sid::WellKnown("S-1-5-9")},
    {"PS", Sid::WellKnown("S-1-5-10")},     {"AU", Sid::WellKnown("S-1-5-11")},     {"RC", Sid::WellKnown("S-1-5-12")},
    {"SY", Sid::WellKnown("S-1-5-18")},     {"LS", Sid::WellKnown("S-1-5-19")},     {"NS", Sid::WellKnown("S-1-5-20")},
    {"BA", Sid::WellKnown("S-1-5-32-544")}, {"BU", Sid::WellKnown("S-1-5-32-545")}, {"BG", Sid::WellKnown("S-1-5-32-546")},
    {"PU", Sid::WellKnown("S-1-5-32-547")}, {"AO", Sid::WellKnown("S-1-5-32-548")}, {"SO", Sid::WellKnown("S-1-5-32-549")},
    {"PO", Sid::WellKnown("S-1-5-32-550")}, {"BO", Sid::WellKnown("S-1-5-32-551")}, {"RE", Sid::WellKnown("S-1-5-32-552")},
    {"RU", Sid::WellKnown("S-1-5-32-554")}, {"RD", Sid::WellKnown("S-1-5-32-555")}, {"NO", Sid::WellKnown("S-1-5-32-556")},
    {"AC", Sid::WellKnown("S-1-15-2-1")},   {"LW", Sid::WellKnown("S-1-16-4096")},  {"ME", Sid::WellKnown("S-1-16-8192")},
    {"HI", Sid::WellKnown("S-1-16-12288")}, {"SI", Sid::WellKnown("S-1-16-16384")},
};

struct RightAlias {
  std::string_view alias;
  std::uint32_t mask;
};
// Composite rights first: formatting picks the first exact fit.
constexpr RightAlias kRightAliases[] = {
    {"FA", 0x1F01FF},   {"FR", 0x120089},   {"FW", 0x120116},   {"FX", 0x1200A0},
    {"KA", 0xF003F},    {"KR", 0x20019},    {"KW", 0x20006},    {"GA", 0x10000000},
    {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x20000},
    {"SD", 0x10000},    {"WD", 0x40000},    {"WO", 0x80000},
};
// KX has the same value as KR; it parses but is never written.
constexpr RightAlias kKx = {"KX", 0x20019};
// The per-bit object rights (services name their rights with them); parsed, never written, so
// that a mask keeps one spelling whichever way it was given.
constexpr RightAlias kObjectRightAliases[] = {
    {"CC", 0x1},  {"DC", 0x2},  {"LC", 0x4},  {"SW", 0x8},   {"RP", 0x10},
    {"WP", 0x20}, {"DT", 0x40}, {"LO", 0x80}, {"CR", 0x100},
};

struct FlagAlias {
  std::string_view alias;
  std::uint8_t flag;
};
constexpr FlagAlias kFlagAliases[] = {
    {"OI", kObjectInheritAce}, {"CI", kContainerInheritAce}, {"NP", kNoPropagateInheritAce},
    {"IO", kInheritOnlyAce},   {"ID", kInheritedAce},        {"SA", kSuccessfulAccessAceFlag},
    {"FA", kFailedAccessAceFlag},
};

struct TypeAlias {
  std::string_view alias;
  std::uint8_t type;
};
constexpr TypeAlias kTypeAliases[] = {
    {"A", kAccessAllowedAceType},
    {"D", kAccessDeniedAceType},
    {"AU", kSystemAuditAceType},
    {"AL", kSystemAlarmAceType},
};

// Parse failures raised here share one error code; only the reason in the text tells them apart.
Error badSddl(std::string_view why) {
  return Error(fmt::format("the security descriptor text is not valid: {}", why), codes::kInvalidParameter);
}

// SDDL spells SIDs in either case ("s-1-5-18" too).
Result<Sid> parseSid(std::string_view text) {
  // Two characters can only be an alias, since a written-out SID is longer. The length alone
  // decides, so an unknown pair is reported as an alias and not as a bad SID.
  if (text.size() == 2) {
    auto sid = SidOfAlias(text);
    if (!sid) return Fail(badSddl(fmt::format("unknown account alias {}", text)));
    return *sid;
  }
  // Upper-casing lets the "s-" prefix through; aliases need no such step because SidOfAlias
  // ignores case itself.
  auto sid = Sid::Parse(str::ToUpper(text));
  if (!sid) return Fail(badSddl(fmt::format("bad SID {}", text)));
  return *sid;
}

std::string formatSid(const Sid& sid) {
  for (const auto& a : kSidAliases)
    if (a.sid == sid) return std::string(a.alias);
  return sid.str();
}

// Takes either one number or a run of two-letter aliases whose masks are ORed together: "FRFW"
// gives 0x120089 | 0x120116 = 0x12019F. Unlike account aliases, these must be in upper case.
Result<std::uint32_t> parseRights(std::string_view text) {
  if (text.empty()) return Fail(badSddl("empty rights"));
  // No alias starts with a digit, so the first character is enough to choose the numeric form.
  if (text[0] >= '0' && text[0] <= '9') {
    std::uint64_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    std::from_chars_result r;
    // A bare "0x" is too short for this branch; the decimal one then stops at the x, and the r.ptr
    // check below rejects it.
    if (text.size() > 2 && (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X")) {
      r = std::from_chars(b + 2, e, v, 16);
    } else {
      r = std::from_chars(b, e, v, 10);
    }
    // Three separate failures: no digits or more than 64 bits (r.ec), characters left over
    // (r.ptr), and a value that fits the 64-bit variable but not a 32-bit mask, such as
    // 0x100000000. Parsing into 64 bits is what keeps the last one from being cut off silently.
    if (r.ec != std::errc() || r.ptr != e || v > 0xFFFFFFFFull) return Fail(badSddl(fmt::format("bad rights {}", text)));
    return static_cast<std::uint32_t>(v);
  }
  if (text.size() % 2 != 0) return Fail(badSddl(fmt::format("bad rights {}", text)));
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view part = text.substr(i, 2);
    bool found = false;
    for (const auto& a : kRightAliases) {
      if (a.alias == part) {
        mask |= a.mask;
        found = true;
        break;
      }
    }
    if (!found && part == kKx.alias) {
      mask |= kKx.mask;
      found = true;
    }
    for (const auto& a : kObjectRightAliases) {
      if (found) break;
      if (a.alias == part) {
        mask |= a.mask;
        found = true;
      }
    }
    if (!found) return Fail(badSddl(fmt::format("unknown right {}", part)));
  }
  return mask;
}

// The whole mask must equal one table entry; it is never split into several aliases. So "FRFW"
// comes back as 0x12019f, while a mask given as 0x20019 comes back as KR. A mask of 0 gives "0x0",
// which parseRights accepts.
std::string formatRights(std::uint32_t mask) {
  for (const auto& a : kRightAliases)
    if (a.mask == mask) return std::string(a.alias);
  return fmt::format("0x{:x}", mask);
}

// Works on the text between the parentheses. "A;OICI;FA;;;SY" gives the allow type, flags 0x1 |
// 0x2 = 0x3, mask 0x1F01FF and the SID of SY. Fields are found by position, so the empty ones
// between semicolons have to survive the split.
Result<Ace> parseAce(std::string_view body) {
  auto fields = str::Split(body, ";");
  if (fields.size() != 6 && fields.size() != 7) return Fail(badSddl(fmt::format("entry ({}) needs six fields", body)));
  Ace ace;
  bool typeFound = false;
  for (const auto& t : kTypeAliases) {
    if (t.alias == fields[0]) {
      ace.type = t.type;
      typeFound = true;
    }
  }
  if (!typeFound) return Fail(badSddl(fmt::format("unsupported entry type {}", fields[0])));
  std::string_view flags = fields[1];
  if (flags.size() % 2 != 0) return Fail(badSddl(fmt::format("bad entry flags {}", flags)));
  // Flags are ORed in, so their order and repeats make no difference; an empty field leaves flags
  // at 0.
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    bool found = false;
    for (const auto& f : kFlagAliases) {
      if (f.alias == flags.substr(i, 2)) {
        ace.flags |= f.flag;
        found = true;
      }
    }
    if (!found) return Fail(badSddl(fmt::format("unknown entry flag {}", flags.substr(i, 2))));
  }
  auto rights = parseRights(fields[2]);
  if (!rights) return Fail(rights.error());
  ace.mask = *rights;
  if (!fields[3].empty() || !fields[4].empty() || (fields.size() == 7 && !fields[6].empty()))
    return Fail(badSddl("object entries and attributes are not supported"));
  auto sid = parseSid(fields[5]);
  if (!sid) return Fail(sid.error());
  ace.sid = std::move(*sid);
  return ace;
}

// Parses "flags(entry)(entry)..." of one list; `protectedBit` and friends go to the control.
Result<Acl> parseAcl(std::string_view text, std::uint16_t& control, bool dacl) {
  std::size_t i = 0;
  // List flags may come in any order before the first parenthesis. "PAI" on a DACL sets 0x1000 |
  // 0x0400 = 0x1400. Bits are set in `control` before the entries are checked, which does no harm
  // because ParseSddl drops the descriptor on failure.
  while (i < text.size() && text[i] != '(') {
    if (text.substr(i, 2) == "AI") {
      control |= dacl ? kSeDaclAutoInherited : kSeSaclAutoInherited;
      i += 2;
    } else if (text.substr(i, 2) == "AR") {
      control |= dacl ? kSeDaclAutoInheritReq : kSeSaclAutoInheritReq;
      i += 2;
    } else if (text[i] == 'P') {
      control |= dacl ? kSeDaclProtected : kSeSaclProtected;
      i += 1;
    } else {
      return Fail(badSddl(fmt::format("unknown list flags {}", text.substr(0, text.find('(')))));
    }
  }
  // With no entries the result is an empty list and not an error, so "D:" yields a DACL that is
  // present and grants nothing.
  Acl acl;
  while (i < text.size()) {
    if (text[i] != '(') return Fail(badSddl("an entry must be in parentheses"));
    // The first closing parenthesis ends the entry, so entries cannot nest.
    auto close = text.find(')', i);
    if (close == std::string_view::npos) return Fail(badSddl("an entry is not closed"));
    auto ace = parseAce(text.substr(i + 1, close - i - 1));
    if (!ace) return Fail(ace.error());
    acl.aces.push_back(std::move(*ace));
    i = close + 1;
  }
  return acl;
}

std::string formatAce(const Ace& a) {
  std::string type;
  for (const auto& t : kTypeAliases)
    if (t.type == a.type) type = std::string(t.alias);
  if (type.empty()) type = fmt::format("0x{:x}", a.type);
  std::string flags;
  // Table order fixes the spelling, whatever order the flags were given in: 0x13 is written as
  // OICIID.
  for (const auto& f : kFlagAliases)
    if (a.flags & f.flag) flags += f.alias;
  return fmt::format("({};{};{};;;{})", type, flags, formatRights(a.mask), formatSid(a.sid));
}

// Writes list flags in the fixed order P, AR, AI, so a list read as "AIP" is written as "PAI".
std::string formatAcl(const Acl& acl, std::uint16_t control, bool dacl) {
  std::string out;
  if (control & (dacl ? kSeDaclProtected : kSeSaclProtected)) out += "P";
  if (control & (dacl ? kSeDaclAutoInheritReq : kSeSaclAutoInheritReq)) out += "AR";
  if (control & (dacl ? kSeDaclAutoInherited : kSeSaclAutoInherited)) out += "AI";
  for (const auto& a : acl.aces) out += formatAce(a);
  return out;
}

}  // namespace

std::optional<Sid> SidOfAlias(std::string_view alias) {
  for (const auto& a : kSidAliases)
    if (str::EqualFold(a.alias, alias)) return a.sid;
  return std::nullopt;
}

// Parts may come in any order and each may be missing, but none may appear twice. An empty text
// gives a descriptor with nothing set.
Result<SecurityDescriptor> ParseSddl(std::string_view sddl) {
  SecurityDescriptor sd;
  // Blanks are dropped everywhere, even inside entries. `rest` and `body` are views into this
  // copy, so it must stay unchanged while the loop runs.
  std::string text;
  for (char c : sddl)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text += c;
  std::string_view rest = text;
  bool seen[4] = {};
  while (!rest.empty()) {
    // Can fail only on the first round: later rounds start where the scan below stopped, which is
    // at a known letter followed by a colon.
    if (rest.size() < 2 || rest[1] != ':') return Fail(badSddl(fmt::format("unexpected {}", rest)));
    char part = rest[0];
    rest.remove_prefix(2);
    // A part runs to the next "X:" that starts a part (parentheses never hold one).
    std::size_t end = 0;
    int depth = 0;
    // For "O:SYG:BA" the scan starts at "SYG:BA" and stops at index 2, where G is followed by a
    // colon, leaving "SY" as the body. Without a further part it runs to the end of the text.
    for (; end < rest.size(); ++end) {
      char c = rest[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && end + 1 < rest.size() && rest[end + 1] == ':' &&
          (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
        break;
    }
    std::string_view body = rest.substr(0, end);
    rest.remove_prefix(end);
    int idx = part == 'O' ? 0 : part == 'G' ? 1 : part == 'D' ? 2 : part == 'S' ? 3 : -1;
    if (idx < 0) return Fail(badSddl(fmt::format("unknown part {}:", part)));
    if (seen[idx]) return Fail(badSddl(fmt::format("part {}: given twice", part)));
    seen[idx] = true;
    if (part == 'O' || part == 'G') {
      auto sid = parseSid(body);
      if (!sid) return Fail(sid.error());
      (part == 'O' ? sd.owner : sd.group) = std::move(*sid);
    } else {
      auto acl = parseAcl(body, sd.control, part == 'D');
      if (!acl) return Fail(acl.error());
      (part == 'D' ? sd.dacl : sd.sacl) = std::move(*acl);
    }
  }
  return sd;
}

// A list is written whenever it is present, even if empty, because leaving out "D:" would turn
// "grants nothing" into "no DACL". Control bits of an absent list are not written.
std::string FormatSddl(const SecurityDescriptor& sd) {
  std::string out;
  if (!sd.owner.empty()) out += "O:" + formatSid(sd.owner);
  if (!sd.group.empty()) out += "G:" + formatSid(sd.group);
  if (sd.dacl) out += "D:" + formatAcl(*sd.dacl, sd.control, true);
  if (sd.sacl) out += "S:" + formatAcl(*sd.sacl, sd.control, false);
  return out;
}

// Results keep the parent's order, and one parent entry can yield none, one or two. With
// `container`, parent flags 0x3 (OI, CI) become 0x13; for a file they become 0x10.
std::vector<Ace> InheritedAces(const Acl& parent, bool container, const Sid& owner, const Sid& group) {
  std::vector<Ace> out;
  // An empty owner or group leaves the creator SID in place. The split further down relies on
  // this, as it compares the result with a.sid to see whether anything was replaced.
  auto creatorSubstitute = [&](const Ace& a) -> Sid {
    if (a.sid == kCreatorOwnerSid && !owner.empty()) return owner;
    if (a.sid == kCreatorGroupSid && !group.empty()) return group;
    return a.sid;
  };
  for (const auto& a : parent.aces) {
    const bool oi = a.flags & kObjectInheritAce;
    const bool ci = a.flags & kContainerInheritAce;
    const bool np = a.flags & kNoPropagateInheritAce;
    // Keeps the audit flags, which must reach the child, and clears the inheritance bits so that
    // each case adds back just what it needs. The parent's IO goes too, so an entry that was
    // inactive on the parent can take effect on the child.
    const std::uint8_t other = a.flags & ~(kInheritanceFlags | kInheritedAce);
    if (!container) {
      if (!oi) continue;
      // The cast is needed because the flag arithmetic yields an int, which brace initialization
      // will not narrow.
      Ace e{a.type, static_cast<std::uint8_t>(other | kInheritedAce), a.mask, creatorSubstitute(a)};
      out.push_back(std::move(e));
      continue;
    }
    if (ci) {
      // Takes effect on the subfolder; passes on further unless NP.
      Sid sid = creatorSubstitute(a);
      // NP stops here: the copy carries no OI or CI, so parent flags 0x7 become 0x10 and
      // grandchildren get nothing from it.
      if (np) {
        out.push_back(Ace{a.type, static_cast<std::uint8_t>(other | kInheritedAce), a.mask, sid});
      } else if (sid != a.sid) {
        // A creator entry splits: the effective copy for the owner, the inherit-only one that
        // keeps passing CREATOR OWNER on.
        out.push_back(Ace{a.type, static_cast<std::uint8_t>(other | kInheritedAce), a.mask, sid});
        // For a CREATOR OWNER entry with flags 0x3, the copy above gets 0x10 and the owner's SID,
        // and this one 0x1B with the creator SID, so that each deeper level can put in its own
        // owner.
        out.push_back(Ace{a.type,
                          static_cast<std::uint8_t>(other | kInheritedAce | kInheritOnlyAce |
                                                    (a.flags & (kObjectInheritAce | kContainerInheritAce))),
                          a.mask, a.sid});
      } else {
        out.push_back(Ace{a.type,
                          static_cast<std::uint8_t>(other | kInheritedAce |
                                                    (a.flags & (kObjectInheritAce | kContainerInheritAce))),
                          a.mask, a.sid});
      }
    } else if (oi && !np) {
      // Only for files further down: the subfolder carries it inherit-only.
      out.push_back(Ace{a.type, static_cast<std::uint8_t>(other | kInheritedAce | kInheritOnlyAce | kObjectInheritAce),
                        a.mask, a.sid});
    }
  }
  return out;
}

// Explicit entries go first because Windows evaluates a list in order, which lets them win over
// inherited ones. Dropping the old ID entries makes the call repeatable: fresh results of
// InheritedAces replace the earlier ones and do not pile up.
Acl MergeInherited(const Acl& own, const std::vector<Ace>& inherited) {
  Acl out;
  for (const auto& a : own.aces)
    if (!(a.flags & kInheritedAce)) out.aces.push_back(a);
  out.aces.insert(out.aces.end(), inherited.begin(), inherited.end());
  return out;
}

}  // namespace veq::platform
