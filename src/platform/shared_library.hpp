#pragma once
// Libraries that only some phone requests need (ZIP reading, Unicode case folding) are opened at their
// first use instead of at start: every library the loader maps costs each process page faults, and a
// command word such as `status` would pay several milliseconds for libraries it never calls.
//
// A user lists the functions it calls in an X-macro and keeps them in a table of pointers:
//   #define ZIP_CALLS(X) X(zip_discard) X(zip_fread)
//   struct ZipCalls { ZIP_CALLS(VELMORA_LIBRARY_MEMBER) };
//   const ZipCalls& zip() { static const ZipCalls c = [] {
//       SharedLibrary lib(VELMORA_LIBZIP_SONAME, "libzip"); ZipCalls c; ZIP_CALLS(VELMORA_LIBRARY_RESOLVE) return c;
//     }(); return c; }
// Function names go through one more macro expansion before they are looked up, so libraries that
// rename their entry points in their headers (ICU's version suffix) resolve to the right symbol.
#include <string>

namespace velmora {

class SharedLibrary {
 public:
  // Opens `soname` (kept open for the life of the process). An empty soname means the build linked
  // the library into the program, as on macOS, and functions are looked up there. Throws
  // Failure("library") naming `what` when the library cannot be opened.
  SharedLibrary(const char* soname, std::string what);

  // The address of `name`; throws Failure("library") when the library lacks it.
  void* function(const char* name) const;

 private:
  void* handle_;
  std::string what_;
};

}  // namespace velmora

#define VELMORA_LIBRARY_NAME_(name) #name
#define VELMORA_LIBRARY_NAME(name) VELMORA_LIBRARY_NAME_(name)
#define VELMORA_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define VELMORA_LIBRARY_RESOLVE(name) \
  c.name = reinterpret_cast<decltype(&::name)>(lib.function(VELMORA_LIBRARY_NAME(name)));
