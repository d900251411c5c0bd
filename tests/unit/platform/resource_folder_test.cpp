/*
 * Checks which folder resource_folder picks for a given program path by building small file trees
 * under a scratch root. The search is steered by web/index.html: first beside the program, then in
 * share/velmora, then in the bundle's Resources. When none has it, the program's own folder is the
 * answer.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the file is on disk when touch
// returns.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// Layouts of a build folder, an installed program and an app bundle, relative to a scratch root.
TEST(ResourceFolder, BesideTheProgramThenShareVelmoraThenTheBundlesResources) {
  struct Case {
    const char* name;
    const char* executable;
    std::vector<const char*> files;
    const char* expected;
  };
  // In "share without the page" only release_relay.json exists under share, which is not enough to
  // select that folder, so usr/bin is expected.
  const Case cases[] = {
      {"build folder", "build/velmora", {"build/web/index.html"}, "build"},
      {"installed", "usr/bin/velmora", {"usr/share/velmora/web/index.html", "usr/share/velmora/release_relay.json"},
       "usr/share/velmora"},
      {"beside wins over share", "usr/bin/velmora", {"usr/bin/web/index.html", "usr/share/velmora/web/index.html"},
       "usr/bin"},
      {"app bundle", "A.app/Contents/MacOS/velmora", {"A.app/Contents/Resources/web/index.html"},
       "A.app/Contents/Resources"},
      {"share without the page", "usr/bin/velmora", {"usr/share/velmora/release_relay.json"}, "usr/bin"},
      {"nothing shipped", "opt/velmora", {}, "opt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new root, so files from an earlier layout cannot affect a later one.
    char scratch[] = "/tmp/velmora-resources-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    const fs::path root = scratch;
    touch(root / c.executable);
    for (const char* file : c.files) touch(root / file);
    EXPECT_EQ(resource_folder(root / c.executable), root / c.expected);
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace velmora
