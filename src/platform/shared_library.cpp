/*
 * Opens a library, or for a null or empty name uses the symbols already in the process, and looks
 * functions up by name.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

#include "common/errors.hpp"

namespace velmora {

SharedLibrary::SharedLibrary(const char* soname, std::string what) : handle_(RTLD_DEFAULT), what_(std::move(what)) {
  if (soname && *soname) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* reason = ::dlerror();
      throw Failure(FailureKind::library, "Cannot load " + what_ + " (" + soname + "): " + (reason ? reason : "not found"));
    }
  }
}

void* SharedLibrary::function(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (!address) throw Failure(FailureKind::library, what_ + " has no function " + name);
  return address;
}

}  // namespace velmora
