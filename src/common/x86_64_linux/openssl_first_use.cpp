// OpenSSL is opened at the first call of one of its functions, not at start: linked in, its tables
// alone cost every process about a hundred page faults of relocation, and command words such as
// `status` never use it. The stubs that route each call are in openssl_first_use.S.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

namespace {

constexpr const char* NAMES[] = {
#define VELMORA_OPENSSL_FUNCTION(name) #name,
#include "openssl_functions.def"
#undef VELMORA_OPENSSL_FUNCTION
};

void* library = nullptr;
std::once_flag opened;

[[noreturn]] void cannot(const char* what, const char* name) {
  // No exception can pass through a stub that has no unwind tables: the program cannot go on.
  const char* reason = ::dlerror();
  std::string text = std::string("velmora: cannot ") + what + " " + name + ": " + (reason ? reason : "not found") + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) void* velmora_openssl_entries[std::size(NAMES)];

__attribute__((visibility("hidden"))) void* velmora_openssl_resolve(unsigned index) {
  // libssl brings libcrypto, and lookups through its handle search both.
  std::call_once(opened, [] {
    library = ::dlopen(VELMORA_LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) cannot("load", VELMORA_LIBSSL_SONAME);
  });
  void* function = ::dlsym(library, NAMES[index]);
  if (!function) cannot("find OpenSSL's", NAMES[index]);
  __atomic_store_n(&velmora_openssl_entries[index], function, __ATOMIC_RELEASE);
  return function;
}

}  // extern "C"
