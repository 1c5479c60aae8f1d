/*
 * Opens shared libraries by name and fills a table of wanted functions from one, turning loader
 * failures into errors that name the library or the function.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace veq::platform {

Result<Library> Library::Load(const std::string& name) {
  // Local: its names do not join the program's, so they cannot stand in for another library's.
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return Fail(fmt::format("can't load {}: {}", name, why != nullptr ? why : "unknown error"), codes::kNotFound);
  }
  return Library(h, name);
}

Result<void*> Library::Symbol(const char* name) const {
  void* p = dlsym(handle_, name);
  if (p == nullptr) return Fail(fmt::format("{} has no {}", name_, name), codes::kNotFound);
  return p;
}

Status LibraryTable::Load(const std::string& library, const std::function<Status()>& start) {
  // The first call decides for the table's lifetime: later calls return the stored outcome, ignore
  // their arguments, and do not retry a failed load or start.
  std::call_once(once_, [&] {
    loaded_ = [&]() -> Status {
      auto lib = Library::Load(library);
      if (!lib) return Fail(lib.error());
      for (const auto& w : wanted_) {
        auto p = lib->Symbol(w.name);
        if (!p) return Fail(p.error());
        w.set(w.function, *p);
      }
      return start ? start() : Status{};
    }();
  });
  return loaded_;
}

}  // namespace veq::platform
