// JSON records: one field-mapping helper for every record the system stores.
//
// A record lists its fields once, in the order they are written:
//
//   template <class V> void VisitFields(V& v, UserInfo& r) {
//     v("sid", r.SID);
//     v("decoyBrowser", r.DecoyBrowser, jsonx::kOmitEmpty);
//   }
//
// and then jsonx::Marshal / jsonx::Unmarshal read and write it. On read, keys match without
// regard to case (an exact match wins), unknown keys are ignored, a key that is absent keeps the
// field's value, and null leaves a scalar alone but empties a list, map or optional. On write,
// kOmitEmpty leaves the key out when the value is empty (false, 0, "", no entries, the zero time,
// an unset optional, a record whose fields are all empty) and kNullIfEmpty writes null instead.
// 64-bit integers are kept exact.
//
// Other value types join by declaring, in their own namespace:
//   void JsonWrite(jsonx::OJson&, const T&);  Status JsonRead(const jsonx::Json&, T&);
//   bool JsonEmpty(const T&);
//
// This header pulls in the whole JSON library: include it from .cpp files only.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timex.h"

namespace veq::jsonx {

using Json = nlohmann::json;           // what is read: objects as maps
using OJson = nlohmann::ordered_json;  // what is written: keys in field order

enum Flags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1,    // leave the key out when the value is empty
  kNullIfEmpty = 2,  // write null when the value is empty
};

// How deep arrays and objects may nest in a record: copying or writing a document recurses once
// per level, so a deeper one is refused as damaged when it is read.
inline constexpr int kMaxDepth = 128;
// Parses JSON text; errors carry the decoder's words ("unexpected end of JSON input", ...). Text
// nested deeper than maxDepth is damaged.
Result<Json> Parse(std::string_view text, int maxDepth = kMaxDepth);
// Writes compact (indent < 0) or indented JSON; invalid UTF-8 in strings is replaced, never fatal.
std::string Dump(const OJson& j, int indent = -1);
std::string Dump(const Json& j, int indent = -1);
OJson ToOrdered(const Json& j);
Json FromOrdered(const OJson& j);
// The JSON type name used in error texts ("string", "number", "object", ...).
std::string TypeName(const Json& j);

namespace detail {
struct Probe {
  template <class T>
  void operator()(std::string_view, T&, unsigned = 0) {}
};
}  // namespace detail

template <class T>
concept Record = requires(detail::Probe& p, T& r) { VisitFields(p, r); };

template <class T>
concept Custom = requires(const Json& j, OJson& o, T& t, const T& c) {
  { JsonRead(j, t) } -> std::same_as<Status>;
  JsonWrite(o, c);
  { JsonEmpty(c) } -> std::same_as<bool>;
};

// ---- declarations, so that the templates below find one another ----
inline bool IsEmpty(bool v) { return !v; }
template <std::integral T>
bool IsEmpty(T v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(const Time& v) { return v.IsZero(); }
inline bool IsEmpty(const Json& v) { return v.is_null(); }
template <class T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <Record T>
bool IsEmpty(const T& r);
template <Custom T>
bool IsEmpty(const T& v) { return JsonEmpty(v); }

void WriteValue(OJson& out, bool v);
template <std::integral T>
void WriteValue(OJson& out, T v) { out = v; }
void WriteValue(OJson& out, double v);
void WriteValue(OJson& out, const std::string& v);
void WriteValue(OJson& out, const Time& v);
void WriteValue(OJson& out, const Json& v);
template <class T>
void WriteValue(OJson& out, const std::vector<T>& v);
template <class T>
void WriteValue(OJson& out, const std::map<std::string, T>& v);
template <class T>
void WriteValue(OJson& out, const std::optional<T>& v);
template <Record T>
void WriteValue(OJson& out, const T& r);
template <Custom T>
void WriteValue(OJson& out, const T& v) { JsonWrite(out, v); }

Status ReadValue(const Json& in, bool& v);
Status ReadValue(const Json& in, std::int64_t& v);
Status ReadValue(const Json& in, std::uint64_t& v);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
Status ReadValue(const Json& in, T& v);
Status ReadValue(const Json& in, double& v);
Status ReadValue(const Json& in, std::string& v);
Status ReadValue(const Json& in, Time& v);
Status ReadValue(const Json& in, Json& v);
template <class T>
Status ReadValue(const Json& in, std::vector<T>& v);
template <class T>
Status ReadValue(const Json& in, std::map<std::string, T>& v);
template <class T>
Status ReadValue(const Json& in, std::optional<T>& v);
template <Record T>
Status ReadValue(const Json& in, T& r);
template <Custom T>
Status ReadValue(const Json& in, T& v) {
  return JsonRead(in, v);
}

Error TypeError(const Json& in, std::string_view want);

// ---- visitors ----
class Writer {
 public:
  explicit Writer(OJson& obj) : obj_(obj) {}
  template <class T>
  void operator()(std::string_view key, const T& field, unsigned flags = kAlways) {
    if ((flags & (kOmitEmpty | kNullIfEmpty)) && IsEmpty(field)) {
      if (flags & kOmitEmpty) return;
      obj_[std::string(key)] = nullptr;
      return;
    }
    WriteValue(obj_[std::string(key)], field);
  }

 private:
  OJson& obj_;
};

class Reader {
 public:
  explicit Reader(const Json& obj);
  template <class T>
  void operator()(std::string_view key, T& field, unsigned = kAlways) {
    const Json* v = find(key);
    if (!v) return;
    Status s = ReadValue(*v, field);
    if (!s && status_) status_ = Fail(s.error().Wrap(std::string(key)));
  }
  Status status() const { return status_; }

 private:
  const Json* find(std::string_view key) const;
  const Json& obj_;
  Status status_;
};

class EmptyCheck {
 public:
  template <class T>
  void operator()(std::string_view, const T& field, unsigned = kAlways) {
    if (empty_ && !IsEmpty(field)) empty_ = false;
  }
  bool empty() const { return empty_; }

 private:
  bool empty_ = true;
};

// ---- definitions ----
template <Record T>
bool IsEmpty(const T& r) {
  EmptyCheck c;
  VisitFields(c, const_cast<T&>(r));
  return c.empty();
}

template <class T>
void WriteValue(OJson& out, const std::vector<T>& v) {
  out = OJson::array();
  for (const auto& e : v) {
    OJson item;
    WriteValue(item, e);
    out.push_back(std::move(item));
  }
}

template <class T>
void WriteValue(OJson& out, const std::map<std::string, T>& v) {
  out = OJson::object();
  for (const auto& [k, e] : v) WriteValue(out[k], e);
}

template <class T>
void WriteValue(OJson& out, const std::optional<T>& v) {
  if (v) {
    WriteValue(out, *v);
  } else {
    out = nullptr;
  }
}

template <Record T>
void WriteValue(OJson& out, const T& r) {
  out = OJson::object();
  Writer w(out);
  VisitFields(w, const_cast<T&>(r));
}

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
Status ReadValue(const Json& in, T& v) {
  if (in.is_null()) return {};
  if (std::is_signed_v<T>) {
    std::int64_t w = v;
    if (auto s = ReadValue(in, w); !s) return s;
    if (w < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        w > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return Fail(TypeError(in, "number in range"));
    v = static_cast<T>(w);
  } else {
    std::uint64_t w = v;
    if (auto s = ReadValue(in, w); !s) return s;
    if (w > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeError(in, "number in range"));
    v = static_cast<T>(w);
  }
  return {};
}

template <class T>
Status ReadValue(const Json& in, std::vector<T>& v) {
  if (in.is_null()) {
    v.clear();
    return {};
  }
  if (!in.is_array()) return Fail(TypeError(in, "array"));
  std::vector<T> out;
  out.reserve(in.size());
  Status first;
  for (const auto& e : in) {
    T item{};
    if (auto s = ReadValue(e, item); !s && first) first = s;
    out.push_back(std::move(item));
  }
  v = std::move(out);
  return first;
}

template <class T>
Status ReadValue(const Json& in, std::map<std::string, T>& v) {
  if (in.is_null()) {
    v.clear();
    return {};
  }
  if (!in.is_object()) return Fail(TypeError(in, "object"));
  std::map<std::string, T> out;
  Status first;
  for (const auto& [k, e] : in.items()) {
    T item{};
    if (auto s = ReadValue(e, item); !s && first) first = s;
    out[k] = std::move(item);
  }
  v = std::move(out);
  return first;
}

template <class T>
Status ReadValue(const Json& in, std::optional<T>& v) {
  if (in.is_null()) {
    v.reset();
    return {};
  }
  T item = v.value_or(T{});
  auto s = ReadValue(in, item);
  v = std::move(item);
  return s;
}

template <Record T>
Status ReadValue(const Json& in, T& r) {
  if (in.is_null()) return {};
  if (!in.is_object()) return Fail(TypeError(in, "object"));
  Reader rd(in);
  VisitFields(rd, r);
  return rd.status();
}

// ---- whole documents ----
template <class T>
OJson ToJson(const T& v) {
  OJson j;
  WriteValue(j, v);
  return j;
}

template <class T>
std::string Marshal(const T& v, int indent = -1) {
  return Dump(ToJson(v), indent);
}

// Reads JSON text into v, starting from v's current values.
template <class T>
Status Unmarshal(std::string_view text, T& v) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return ReadValue(*j, v);
}

}  // namespace veq::jsonx
