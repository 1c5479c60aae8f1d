// Event XML into Event, with expat. A DTD stops the parse, so no entity can be declared and
// only the five predefined ones and character references are ever replaced.
#include <expat.h>

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "evtlog/evtlog.h"
#include "evtlog/internal.h"

namespace veq::evtlog {
namespace {

// The 65th open element stops the parse: the check runs before the name is pushed, so the path
// never holds more than 64 names whatever the input nests.
constexpr std::size_t kMaxDepth = 64;

// What the expat callbacks share during one Parse call. The callbacks only store raw text; numbers
// and the time are converted after the whole document has been accepted. A non-empty `refused`
// means a handler stopped the parse, as opposed to expat finding a syntax error.
struct State {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // element names from the root
  std::string text;               // text of the element being read
  bool collecting = false;
  std::string dataName;
  std::string eventID, recordID, systemTime, channel;
  std::map<std::string, std::string> data;
  std::string refused;
};

// Looks at the two innermost names only, so System and EventData are matched by their direct
// children, at whatever depth they stand.
bool under(const State& s, std::string_view parent, std::string_view name) {
  return s.path.size() >= 2 && s.path.back() == name && s.path[s.path.size() - 2] == parent;
}

// Keeps the first reason, since expat may still deliver a callback or two after being stopped.
// XML_FALSE makes the stop final: XML_Parse then returns an error and Parse reports `refused`.
void stop(State& s, std::string why) {
  if (s.refused.empty()) s.refused = std::move(why);
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<State*>(ud);
  if (s.path.size() >= kMaxDepth) return stop(s, "elements nested too deep");
  s.path.emplace_back(name);
  s.text.clear();
  // Decided once as the element opens, so text of other elements is never stored. A child element
  // switches it off and clears the text, so a field that contains markup is not recorded.
  s.collecting = under(s, "System", "EventID") || under(s, "System", "EventRecordID") ||
                 under(s, "System", "Channel") || under(s, "EventData", "Data");
  if (under(s, "System", "TimeCreated")) {
    for (int i = 0; attrs[i]; i += 2)
      if (std::string_view(attrs[i]) == "SystemTime") s.systemTime = attrs[i + 1];
  }
  if (under(s, "EventData", "Data")) {
    // Cleared first so that a Data element without a Name does not take over the name of the one
    // before it.
    s.dataName.clear();
    for (int i = 0; attrs[i]; i += 2)
      if (std::string_view(attrs[i]) == "Name") s.dataName = attrs[i + 1];
  }
}

// The path must still include the closing element while the field is chosen, hence the pop comes
// last. A repeated field or data name overwrites the earlier value.
void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto& s = *static_cast<State*>(ud);
  if (s.collecting) {
    if (under(s, "System", "EventID")) s.eventID = s.text;
    else if (under(s, "System", "EventRecordID")) s.recordID = s.text;
    else if (under(s, "System", "Channel")) s.channel = s.text;
    else if (under(s, "EventData", "Data")) s.data[s.dataName] = std::string(str::TrimSpace(s.text));
  }
  s.collecting = false;
  s.text.clear();
  if (!s.path.empty()) s.path.pop_back();
}

// Expat may hand over the text of one element in several pieces, for instance around a reference
// or a line break, so each piece is appended.
void XMLCALL onText(void* ud, const XML_Char* t, int len) {
  auto& s = *static_cast<State*>(ud);
  if (s.collecting) s.text.append(t, static_cast<std::size_t>(len));
}

// Called when the declaration opens, before its internal subset is read, so the parse ends ahead
// of any entity declared there.
void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<State*>(ud), "a document type declaration is not allowed");
}

void XMLCALL onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  stop(*static_cast<State*>(ud), "an entity declaration is not allowed");
}

// Empty text gives 0, so an event without the element still parses. The end pointer is checked
// because from_chars stops quietly at the first odd character: "46x3" would otherwise read as 46.
// A value too large for T fails through `ec`.
template <class T>
Result<T> number(std::string_view field, std::string_view text) {
  std::string_view t = str::TrimSpace(text);
  T v{};
  if (t.empty()) return v;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size())
    return Fail(fmt::format("parse {}: {} is not a number", field, Quote(t)));
  return v;
}

// RFC 3339 with a fraction of at most nine digits; nullopt otherwise.
std::optional<Time> systemTime(std::string_view s) {
  // Counts the digits after the first dot; a tenth one rejects the time before ParseRFC3339 sees
  // it.
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    std::size_t n = 0;
    while (dot + 1 + n < s.size() && s[dot + 1 + n] >= '0' && s[dot + 1 + n] <= '9') ++n;
    if (n > 9) return std::nullopt;
  }
  auto t = ParseRFC3339(s);
  if (!t || t->IsZero()) return std::nullopt;
  return *t;
}

}  // namespace

Result<Event> Parse(std::string_view xml) {
  State s;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return Fail("XML parser: out of memory", codes::kNotEnoughMemory);
  // Frees the parser on every return below. Declared after `s`, it is destroyed first, so the
  // parser never outlives the state it points to.
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free{p};
  s.parser = p;
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  XML_SetEntityDeclHandler(p, onEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes its length as an int; a larger size must be turned away before the cast below.
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Fail("event XML is too long", codes::kInvalidData);
  // XML_TRUE marks this as the whole document, so empty input or an unclosed element is an error
  // here. The handler's own reason is preferred, as expat would only say that parsing was aborted.
  if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    if (!s.refused.empty()) return Fail(fmt::format("event XML: {}", s.refused), codes::kInvalidData);
    return Fail(fmt::format("event XML line {}: {}", XML_GetCurrentLineNumber(p), XML_ErrorString(XML_GetErrorCode(p))),
                codes::kInvalidData);
  }
  Event e;
  auto id = number<int>("EventID", s.eventID);
  if (!id) return Fail(id.error());
  auto rec = number<std::uint64_t>("EventRecordID", s.recordID);
  if (!rec) return Fail(rec.error());
  e.ID = *id;
  e.RecordID = *rec;
  e.Channel = s.channel;
  e.Data = std::move(s.data);
  // An unreadable time does not lose the event; it gets the time of parsing instead.
  auto t = systemTime(s.systemTime);
  e.Time = t ? *t : Now();
  return e;
}

std::uint32_t Num(std::string_view s) {
  std::string_view t = str::TrimSpace(s);
  int base = 10;
  // from_chars does not accept a "0x" prefix even in base 16, so it is cut off here. A bare "0x"
  // leaves nothing and gives 0.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  if (t.empty()) return 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

std::optional<ObjectAccess> AsObjectAccess(const Event& e) {
  if (e.ID != 4663) return std::nullopt;
  // A missing data item reads as empty text, so a missing ProcessId or AccessMask becomes 0
  // through Num.
  auto get = [&](const char* k) {
    auto it = e.Data.find(k);
    return it == e.Data.end() ? std::string() : it->second;
  };
  ObjectAccess a;
  a.RecordID = e.RecordID;
  a.Time = e.Time;
  a.ObjectName = get("ObjectName");
  a.ObjectType = get("ObjectType");
  a.ProcessID = Num(get("ProcessId"));
  a.ProcessName = get("ProcessName");
  std::string name = get("SubjectUserName"), domain = get("SubjectDomainName");
  a.User = name.empty() ? std::string() : domain.empty() ? name : domain + "\\" + name;
  a.UserSID = get("SubjectUserSid");
  a.AccessMask = Num(get("AccessMask"));
  return a;
}

// The order of the tests is the precedence: 0x10004 has both a write and the delete bit and comes
// out as write. Bits outside the three groups are ignored.
int Operation(std::uint32_t mask) {
  if (mask & 0x21) return kOpRead;
  if (mask & 0x6) return kOpWrite;
  if (mask & 0x10000) return kOpDelete;
  return kOpNone;
}

std::optional<detect::Access> Access(const ObjectAccess& a) {
  int op = Operation(a.AccessMask);
  if (op == kOpNone) return std::nullopt;
  detect::Access r;
  r.Time = a.Time;
  // The cast relies on detect::Op using the same numbers as the kOp constants; change them
  // together.
  r.Op = static_cast<detect::Op>(op);
  r.Path = a.ObjectName;
  r.Alias = a.Alias;
  r.PID = a.ProcessID;
  r.Image = a.ProcessName;
  r.User = a.User;
  r.UserID = a.UserSID;
  return r;
}

bool HasPosition(std::string_view bookmarkXml) {
  return !bookmarkXml.empty() && bookmarkXml.find("RecordId") != std::string_view::npos;
}

}  // namespace veq::evtlog
