/*
 * Checks that first_use resolves a table of C functions by name and reports what is missing. The
 * macros below declare tables that differ in library and function list, and the tests call through
 * them or collect the failure text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "platform/shared_library.hpp"

// Declared only: no library has it.
extern "C" int velmora_no_such_call(int);

namespace velmora {
namespace {

#ifdef __APPLE__
#define C_LIBRARY "/usr/lib/libSystem.B.dylib"
#else
#define C_LIBRARY "libc.so.6"
#endif

// The list is an X macro: each X(name) becomes a member that is called under that name, as in
// first_use<LibcCalls>().strlen.
#define PROGRAM_CALLS(X) X(strlen) X(getpid)
VELMORA_LIBRARY_CALLS(ProgramCalls, "", "the program", PROGRAM_CALLS);
VELMORA_LIBRARY_CALLS(LibcCalls, C_LIBRARY, "the C library", PROGRAM_CALLS);

#define MISSING_LIBRARY_CALLS(X) X(strlen)
VELMORA_LIBRARY_CALLS(MissingLibraryCalls, "libvelmora-absent.so.0", "the absent library", MISSING_LIBRARY_CALLS);

// strlen does exist in the library, so the failure must come from the second name and the message
// must say so.
#define MISSING_CALL_CALLS(X) X(strlen) X(velmora_no_such_call)
VELMORA_LIBRARY_CALLS(MissingCallCalls, C_LIBRARY, "the C library", MISSING_CALL_CALLS);

// Takes a plain function pointer, so only lambdas without captures fit. Without an exception it
// returns "no failure", which makes the callers' text searches fail and print it.
std::string failure_of(void (*call)()) {
  try {
    call();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::library);
    return f.what();
  }
  return "no failure";
}

TEST(FirstUse, CallsResolveInTheNamedLibraryOrInTheProgram) {
  EXPECT_EQ(first_use<LibcCalls>().strlen("velmora"), 7u);
  EXPECT_EQ(first_use<LibcCalls>().getpid(), ::getpid());
  // The character takes several bytes in UTF-8, so the expected length comes from std::strlen and
  // not from a character count.
  EXPECT_EQ(first_use<ProgramCalls>().strlen("雁"), std::strlen("雁"));
  // Resolved once: the same table on every call.
  EXPECT_EQ(&first_use<LibcCalls>(), &first_use<LibcCalls>());
}

TEST(FirstUse, AMissingLibraryOrCallFailsEachTimeAndNamesWhatIsMissing) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered as a table
    std::string absent = failure_of([] { first_use<MissingLibraryCalls>(); });
    EXPECT_NE(absent.find("the absent library (libvelmora-absent.so.0)"), std::string::npos) << absent;
    std::string call = failure_of([] { first_use<MissingCallCalls>(); });
    EXPECT_NE(call.find("the C library has no function velmora_no_such_call"), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace velmora
