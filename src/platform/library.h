// Libraries that only an occasional task needs, loaded when that task first runs.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace veq::platform {

// A library linked to the program is mapped, relocated and started, with every library it needs
// in turn, in each of the program's processes (the service's too) whether its task ever runs or
// not. One loaded here costs nothing until then.
class Library {
 public:
  // Loads the library of this file name from where the system keeps its libraries. It stays
  // loaded for the life of the process; loading it again is cheap. Errors name the library.
  static Result<Library> Load(const std::string& name);

  // Sets fn to the library's function of that name, and so on for each further pair of pointer
  // and name; fails naming the first the library lacks (its pointer unchanged).
  template <typename F, typename... More>
  Status Bind(F*& fn, const char* name, More&&... more) const {
    auto p = symbol(name);
    if (!p) return Fail(p.error());
    fn = reinterpret_cast<F*>(*p);
    if constexpr (sizeof...(More) > 0) return Bind(std::forward<More>(more)...);
    return {};
  }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string name_;
};

}  // namespace veq::platform
