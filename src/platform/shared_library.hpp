#pragma once
// Libraries that only some requests need (ZIP reading, XML, Unicode case folding, property lists, QR
// codes and PNG, the Secret Service) are opened at their first use instead of at start: every library
// the loader maps costs each process page faults, and a command word such as `status` would pay
// several milliseconds for libraries it never calls.
//
// A user lists the functions it calls in an X-macro, declares their table and reaches it through
// `first_use`, which opens the library and resolves every call once, on the first call:
//   #define ZIP_CALLS(X) X(zip_discard) X(zip_fread)
//   VELMORA_LIBRARY_CALLS(ZipCalls, VELMORA_LIBZIP_SONAME, "libzip", ZIP_CALLS);
//   first_use<ZipCalls>().zip_fread(file, buffer, size);
// Function names go through one more macro expansion before they are looked up, so libraries that
// rename their entry points in their headers (ICU's version suffix) resolve to the right symbol.
#include <string>

namespace velmora {

class SharedLibrary {
 public:
  // Opens `soname` (kept open for the life of the process). An empty soname means the build linked
  // the library into the program, as on macOS, and functions are looked up there. Throws
  // Failure(FailureKind::library) naming `what` when the library cannot be opened.
  SharedLibrary(const char* soname, std::string what);

  // The address of `name`; throws Failure(FailureKind::library) when the library lacks it.
  void* function(const char* name) const;

 private:
  void* handle_;
  std::string what_;
};

// The table of `Calls` (declared with VELMORA_LIBRARY_CALLS), its library opened on the first call.
// Throws Failure(FailureKind::library) while the library or one of its calls is missing; a later call tries again.
template <typename Calls>
const Calls& first_use() {
  static const Calls calls = [] {
    Calls c;
    c.resolve(SharedLibrary(Calls::soname, Calls::what));
    return c;
  }();
  return calls;
}

}  // namespace velmora

#define VELMORA_LIBRARY_NAME_(name) #name
#define VELMORA_LIBRARY_NAME(name) VELMORA_LIBRARY_NAME_(name)
#define VELMORA_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define VELMORA_LIBRARY_RESOLVE(name) \
  name = reinterpret_cast<decltype(&::name)>(lib.function(VELMORA_LIBRARY_NAME(name)));

// Declares `Type`, a table of pointers to the functions `CALLS` lists, found in the library `soname`
// (empty: the program itself); `what` names the library in errors.
#define VELMORA_LIBRARY_CALLS(Type, soname_, what_, CALLS)        \
  struct Type {                                                    \
    static constexpr const char* soname = soname_;                 \
    static constexpr const char* what = what_;                     \
    CALLS(VELMORA_LIBRARY_MEMBER)                                  \
    void resolve(const ::velmora::SharedLibrary& lib) { CALLS(VELMORA_LIBRARY_RESOLVE) } \
  }
