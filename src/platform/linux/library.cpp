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

Result<void*> Library::symbol(const char* name) const {
  void* p = dlsym(handle_, name);
  if (p == nullptr) return Fail(fmt::format("{} has no {}", name_, name), codes::kNotFound);
  return p;
}

}  // namespace veq::platform
