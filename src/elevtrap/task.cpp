// Scheduled-task XML, written by whatever program made the task: read with expat as UTF-8 whatever
// the document declares (the event log hands it over as text), with any DTD refused so that no
// entity is ever declared or expanded.
#include <expat.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "elevtrap/elevtrap.h"

namespace veq::elevtrap {
namespace {

constexpr std::size_t kMaxDepth = 64;
// Names come as "namespace|local"; only the local part counts.
constexpr char kNsSeparator = '|';

struct Reader {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // local names from the root
  std::string text;               // direct text of the element being read
  std::string refused;
  Task task;
  std::string runLevel;  // of the Principal being read
  bool highest = false;
  std::string hidden;
};

void stop(Reader& r, std::string why) {
  if (r.refused.empty()) r.refused = std::move(why);
  XML_StopParser(r.parser, XML_FALSE);
}

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  auto sep = n.rfind(kNsSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

// The path from the root's child on: {"Triggers", "LogonTrigger"} for /<any>/Triggers/LogonTrigger.
bool at(const Reader& r, std::initializer_list<std::string_view> below) {
  if (r.path.size() != below.size() + 1) return false;
  std::size_t i = 1;
  for (auto n : below)
    if (r.path[i++] != n) return false;
  return true;
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto& r = *static_cast<Reader*>(ud);
  if (r.path.size() >= kMaxDepth) return stop(r, "elements nested too deep");
  r.path.emplace_back(localName(name));
  r.text.clear();
  if (at(r, {"Triggers", "LogonTrigger"})) r.task.Logon = true;
  if (at(r, {"Triggers", "BootTrigger"})) r.task.Boot = true;
  if (at(r, {"Actions", "Exec"})) r.task.Actions.emplace_back();
  if (at(r, {"Principals", "Principal"})) r.runLevel.clear();
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto& r = *static_cast<Reader*>(ud);
  const std::string text = std::string(str::TrimSpace(r.text));
  if (at(r, {"Principals", "Principal", "RunLevel"})) r.runLevel = text;
  if (at(r, {"Principals", "Principal"}) && str::EqualFold(r.runLevel, "HighestAvailable")) r.highest = true;
  if (at(r, {"Settings", "Hidden"})) r.hidden = text;
  if (at(r, {"Actions", "Exec", "Command"})) r.task.Actions.back().Command = std::string(str::Trim(text, "\""));
  if (at(r, {"Actions", "Exec", "Arguments"})) r.task.Actions.back().Args = text;
  r.text.clear();
  if (!r.path.empty()) r.path.pop_back();
}

void XMLCALL onText(void* ud, const XML_Char* t, int len) {
  static_cast<Reader*>(ud)->text.append(t, static_cast<std::size_t>(len));
}

void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<Reader*>(ud), "a document type declaration is not allowed");
}

void XMLCALL onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  stop(*static_cast<Reader*>(ud), "an entity declaration is not allowed");
}

}  // namespace

Result<Task> ParseTask(std::string_view xml) {
  if (xml.size() > kMaxTaskXml)
    return Fail(fmt::format("task XML of {} bytes is more than VEQ reads", xml.size()), codes::kInvalidData);
  Reader r;
  // A fixed encoding overrides the declared one: the text is read as it stands.
  XML_Parser p = XML_ParserCreateNS("UTF-8", kNsSeparator);
  if (!p) return Fail("XML parser: out of memory", codes::kNotEnoughMemory);
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free{p};
  r.parser = p;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  XML_SetEntityDeclHandler(p, onEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    if (!r.refused.empty()) return Fail(fmt::format("task XML: {}", r.refused), codes::kInvalidData);
    return Fail(fmt::format("task XML line {}: {}", XML_GetCurrentLineNumber(p), XML_ErrorString(XML_GetErrorCode(p))),
                codes::kInvalidData);
  }
  Task t = std::move(r.task);
  t.Highest = r.highest;
  t.Hidden = str::EqualFold(r.hidden, "true");
  std::erase_if(t.Actions, [](const Action& a) { return a.Command.empty(); });
  return t;
}

}  // namespace veq::elevtrap
