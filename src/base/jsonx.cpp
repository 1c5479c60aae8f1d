/*
 * Turns JSON text into values and back, and supplies the per-type reads and writes that the record
 * templates call. Text is checked for emptiness and nesting before the library parses it, and a
 * parse exception comes back as a failed Result. Reads take Json, whose objects are sorted by key;
 * writes fill OJson, which keeps insertion order; two recursive functions convert between them.
 * Scalar reads share one rule: null succeeds without touching the target, and a wrong type fails
 * before the target is written.
 */
#include "base/jsonx.h"

#include <algorithm>

#include "base/fmtx.h"
#include "base/jsonx_fields.h"
#include "base/jsonx_strict.h"

#include "base/strings.h"

namespace veq::jsonx {

namespace {

// Whether arrays and objects nest deeper than limit, counted outside strings.
bool deeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that an escaped quote does not end the string and expose
      // its brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, the third bracket of "[[[" makes depth 3 and stops the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> parse(std::string_view text, int maxDepth, const Json::parser_callback_t& cb) {
  if (str::TrimSpace(text).empty()) return Fail("unexpected end of JSON input", codes::kDamaged);
  if (deeperThan(text, maxDepth))
    return Fail(fmt::format("nested deeper than {} levels", maxDepth), codes::kDamaged);
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what = what.substr(pos + 2);
    return Fail(what, codes::kDamaged);
  }
}

}  // namespace

Result<Json> Parse(std::string_view text, int maxDepth) { return parse(text, maxDepth, nullptr); }

Result<Json> ParseFields(std::string_view text, std::initializer_list<std::string_view> fields, int maxDepth) {
  std::string outer;  // the key of the top object being read, in lower case
  bool whole = false;  // it is kept with all it holds
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Answering false to a key event drops that key's value. Keys below depth 2 pass, so whatever
    // was kept above them stays complete.
    if (event != Json::parse_event_t::key || depth > 2) return true;
    const std::string key = str::ToLower(parsed.get_ref<const std::string&>());
    if (depth == 1) {
      outer = key;
      whole = std::find(fields.begin(), fields.end(), key) != fields.end();
      // For the field "process.image", the key "process" is kept as a container with whole false;
      // at depth 2 "image" then matches and "pid" is dropped.
      return whole || std::any_of(fields.begin(), fields.end(), [&](std::string_view f) {
               return f.size() > key.size() && f.starts_with(key) && f[key.size()] == '.';
             });
    }
    // Inside a kept top-level object (the keys of skipped values lead nowhere).
    return whole || std::find(fields.begin(), fields.end(), outer + "." + key) != fields.end();
  };
  return parse(text, maxDepth, cb);
}

std::string Dump(const OJson& j, int indent) {
  return j.dump(indent, ' ', false, OJson::error_handler_t::replace);
}

std::string Dump(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

OJson ToOrdered(const Json& j) {
  // Signed and unsigned integers are copied in their own 64-bit types, since a trip through double
  // would round large ones. Object keys arrive in sorted order, not in that of the parsed text.
  switch (j.type()) {
    case Json::value_t::object: {
      OJson o = OJson::object();
      for (const auto& [k, v] : j.items()) o[k] = ToOrdered(v);
      return o;
    }
    case Json::value_t::array: {
      OJson a = OJson::array();
      for (const auto& v : j) a.push_back(ToOrdered(v));
      return a;
    }
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>();
    case Json::value_t::number_float: return j.get<double>();
    // Null lands here, as do the kinds that JSON text cannot give, such as binary.
    default: return nullptr;
  }
}

Json FromOrdered(const OJson& j) {
  switch (j.type()) {
    case OJson::value_t::object: {
      Json o = Json::object();
      for (const auto& [k, v] : j.items()) o[k] = FromOrdered(v);
      return o;
    }
    case OJson::value_t::array: {
      Json a = Json::array();
      for (const auto& v : j) a.push_back(FromOrdered(v));
      return a;
    }
    case OJson::value_t::string: return j.get<std::string>();
    case OJson::value_t::boolean: return j.get<bool>();
    case OJson::value_t::number_integer: return j.get<std::int64_t>();
    case OJson::value_t::number_unsigned: return j.get<std::uint64_t>();
    case OJson::value_t::number_float: return j.get<double>();
    default: return nullptr;
  }
}

std::string TypeName(const Json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

Error TypeError(const Json& in, std::string_view want) {
  return Error(fmt::format("cannot read JSON {} as {}", TypeName(in), want), codes::kDamaged);
}

void WriteValue(OJson& out, bool v) { out = v; }
void WriteValue(OJson& out, double v) { out = v; }
void WriteValue(OJson& out, const std::string& v) { out = v; }
void WriteValue(OJson& out, const Time& v) { out = FormatRFC3339(v); }
void WriteValue(OJson& out, const Json& v) { out = ToOrdered(v); }

Status ReadValue(const Json& in, bool& v) {
  if (in.is_null()) return {};
  if (!in.is_boolean()) return Fail(TypeError(in, "boolean"));
  v = in.get<bool>();
  return {};
}

Status ReadValue(const Json& in, std::int64_t& v) {
  if (in.is_null()) return {};
  // Unsigned is tested first because is_number_integer() is true for it as well, and the parser
  // stores non-negative integers that way. 9223372036854775807 fits; 9223372036854775808 is
  // refused.
  if (in.is_number_unsigned()) {
    auto u = in.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Fail(TypeError(in, "number in range"));
    v = static_cast<std::int64_t>(u);
    return {};
  }
  if (!in.is_number_integer()) return Fail(TypeError(in, "integer"));
  v = in.get<std::int64_t>();
  return {};
}

Status ReadValue(const Json& in, std::uint64_t& v) {
  if (in.is_null()) return {};
  if (in.is_number_unsigned()) {
    v = in.get<std::uint64_t>();
    return {};
  }
  // A signed number may still be non-negative when it was set in code rather than parsed. The type
  // test must come first, as get() on a string would throw.
  if (!in.is_number_integer() || in.get<std::int64_t>() < 0) return Fail(TypeError(in, "unsigned integer"));
  v = static_cast<std::uint64_t>(in.get<std::int64_t>());
  return {};
}

Status ReadValue(const Json& in, double& v) {
  if (in.is_null()) return {};
  if (!in.is_number()) return Fail(TypeError(in, "number"));
  // Integers are taken too, but beyond 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  v = in.get<double>();
  return {};
}

Status ReadValue(const Json& in, std::string& v) {
  if (in.is_null()) return {};
  if (!in.is_string()) return Fail(TypeError(in, "string"));
  v = in.get<std::string>();
  return {};
}

Status ReadValue(const Json& in, Time& v) {
  if (in.is_null()) return {};
  if (!in.is_string()) return Fail(TypeError(in, "time"));
  auto t = ParseRFC3339(in.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  v = *t;
  return {};
}

Status ReadValue(const Json& in, Json& v) {
  // Null is copied like any other value, unlike in the scalar reads.
  v = in;
  return {};
}

// Only a reference is kept, so obj must outlive the reader.
Reader::Reader(const Json& obj) : obj_(obj) {}

const Json* Reader::find(std::string_view key) const { return FindKey(obj_, key); }

const Json* FindKey(const Json& obj, std::string_view key) {
  // Needs an object, which the record readers check beforehand, since key() throws on an array's
  // iterator. The result points into obj, and KeyCheck relies on that address; nullptr means
  // absent, not a JSON null. With "KIND" and "Kind" present, a search for "kind" gives "KIND",
  // which sorts first.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (str::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

Error UnknownKey(std::string_view key) { return Error("unknown field " + Quote(key), codes::kDamaged); }

}  // namespace veq::jsonx
