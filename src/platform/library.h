// Libraries that only an occasional task needs, loaded when that task first runs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  // The address of the library's function of that name; errors name both.
  Result<void*> Symbol(const char* name) const;

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

// A table of a library's functions, each named once where it is declared, all bound together
// by the first Load (a process that never calls Load keeps the library out of memory):
//
//   struct Curl : LibraryTable {
//     LibraryFunction<decltype(::curl_easy_init)> easy_init{*this, "curl_easy_init"};
//   };
//   Curl curl;  // a global: the table stays for the life of the process
//   if (auto s = curl.Load("libcurl.so.4"); !s) return s;
//   CURL* h = curl.easy_init();
//
// A function is called only after a Load that succeeded.
class LibraryTable {
 public:
  LibraryTable() = default;
  LibraryTable(const LibraryTable&) = delete;
  LibraryTable& operator=(const LibraryTable&) = delete;

  // Loads the library and binds every function of the table, then runs start (when given): the
  // first call does it, and every call gives its outcome (the first function missing, named).
  Status Load(const std::string& library, const std::function<Status()>& start = {});

 private:
  template <typename F>
  friend class LibraryFunction;
  struct Wanted {
    const char* name;
    void* function;                      // the LibraryFunction
    void (*set)(void* function, void* symbol);
  };

  std::vector<Wanted> wanted_;
  std::once_flag once_;
  Status loaded_;
};

// One function of a LibraryTable: F is its type, as decltype(::name) gives it.
template <typename F>
class LibraryFunction {
 public:
  LibraryFunction(LibraryTable& table, const char* name) {
    table.wanted_.push_back({name, this, [](void* function, void* symbol) {
                               static_cast<LibraryFunction*>(function)->fn_ = reinterpret_cast<F*>(symbol);
                             }});
  }
  LibraryFunction(const LibraryFunction&) = delete;
  LibraryFunction& operator=(const LibraryFunction&) = delete;

  template <typename... A>
  decltype(auto) operator()(A&&... args) const {
    return fn_(std::forward<A>(args)...);
  }

 private:
  F* fn_ = nullptr;
};

}  // namespace veq::platform
