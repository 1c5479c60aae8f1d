// Strict reading of records: jsonx::Unmarshal, except that a key no field of a record takes, at
// any depth, refuses the whole document. For settings a person types, where a misspelt key must
// not pass unnoticed. Keys still match without regard to case.
//
//   config::PhoneSetting s;
//   if (auto st = jsonx::UnmarshalStrict(text, s); !st) ...  // ntfy: unknown field "tpoic"
//
// This header pulls in the whole JSON library: include it from .cpp files only.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonx.h"

namespace veq::jsonx {

// The value under the key: the exact key when the object has it, else the first key equal to it
// without regard to case. The rule every record reader uses.
const Json* FindKey(const Json& obj, std::string_view key);
// "unknown field" and the key, quoted.
Error UnknownKey(std::string_view key);

// ---- declarations, so that the templates below find one another ----
template <class T>
Status KnownKeys(const Json& in, T& v);
template <Record T>
Status KnownKeys(const Json& in, T& r);
template <class T>
Status KnownKeys(const Json& in, std::vector<T>& v);
template <class T>
Status KnownKeys(const Json& in, std::map<std::string, T>& v);
template <class T>
Status KnownKeys(const Json& in, std::optional<T>& v);

// Walks a record's fields over an object: each key a field takes is noted and looked into; the
// first key left over is refused.
class KeyCheck {
 public:
  explicit KeyCheck(const Json& obj) : obj_(obj) {}
  template <class T>
  void operator()(std::string_view key, T& field, unsigned = kAlways) {
    const Json* v = FindKey(obj_, key);
    if (!v) return;
    taken_.push_back(v);
    if (Status s = KnownKeys(*v, field); !s && status_) status_ = Fail(s.error().Wrap(std::string(key)));
  }
  Status status() const {
    if (!status_) return status_;
    for (auto it = obj_.begin(); it != obj_.end(); ++it)
      if (std::find(taken_.begin(), taken_.end(), &*it) == taken_.end()) return Fail(UnknownKey(it.key()));
    return {};
  }

 private:
  const Json& obj_;
  std::vector<const Json*> taken_;
  Status status_;
};

// Scalars and custom values hold no keys of their own.
template <class T>
Status KnownKeys(const Json&, T&) {
  return {};
}

template <Record T>
Status KnownKeys(const Json& in, T& r) {
  if (!in.is_object()) return {};  // the reader says what is wrong with it
  KeyCheck c(in);
  VisitFields(c, r);
  return c.status();
}

template <class T>
Status KnownKeys(const Json& in, std::vector<T>& v) {
  if (!in.is_array()) return {};
  T item{};
  for (const auto& e : in)
    if (auto s = KnownKeys(e, item); !s) return s;
  (void)v;
  return {};
}

template <class T>
Status KnownKeys(const Json& in, std::map<std::string, T>& v) {
  if (!in.is_object()) return {};
  T item{};
  for (const auto& [k, e] : in.items())
    if (auto s = KnownKeys(e, item); !s) return Fail(s.error().Wrap(k));
  (void)v;
  return {};
}

template <class T>
Status KnownKeys(const Json& in, std::optional<T>& v) {
  T item{};
  (void)v;
  return KnownKeys(in, item);
}

// Reads JSON text into v, starting from v's current values, refusing unknown keys at any depth.
template <class T>
Status UnmarshalStrict(std::string_view text, T& v) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  if (auto s = KnownKeys(*j, v); !s) return s;
  return ReadValue(*j, v);
}

}  // namespace veq::jsonx
