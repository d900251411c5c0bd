/*
 * Builds a bundle on disk from a BundleLayout and, separately, scripts the codesign answer that
 * goes with it. The two halves are independent: make_app_bundle signs nothing, and sign_as_genuine
 * only registers a reply in FakeCommands without touching files. The binary form runs the real
 * /usr/bin/plistutil, so tests that ask for it need that program installed.
 */
#pragma once
// App bundles for tests: a folder with Contents/Info.plist (XML or binary, converted by plistutil) and
// the command-line programs a genuine bundle carries.
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "build_settings.hpp"
#include "common/files.hpp"
#include "platform/commands.hpp"
#include "support/platform/fake_commands.hpp"

namespace velmora::testing {

enum class PlistForm { xml, binary };

// The defaults describe a bundle with an XML plist, the expected identifier and only the first
// program; a test changes just the field it is about.
struct BundleLayout {
  PlistForm form = PlistForm::xml;
  std::string bundle_id = build::EXPECTED_BUNDLE_ID;  // empty: no CFBundleIdentifier key
  bool first_cli = true;                              // Contents/Resources/codex
  mode_t first_cli_mode = 0755;
  bool second_cli = false;  // Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex
};

// The program does nothing and succeeds at once. The mode is set by chmod after writing, so the
// umask does not alter it, and a mode such as 0644 gives a file that exists but cannot be
// executed.
inline void write_program(const std::filesystem::path& p, mode_t mode) {
  std::filesystem::create_directories(p.parent_path());
  write_file_atomic(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), mode);
}

inline std::filesystem::path make_app_bundle(const std::filesystem::path& bundle, const BundleLayout& layout) {
  namespace fs = std::filesystem;
  fs::create_directories(bundle / "Contents" / "Resources");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>Codex</string>\n";
  if (!layout.bundle_id.empty()) xml += "\t<key>CFBundleIdentifier</key>\n\t<string>" + layout.bundle_id + "</string>\n";
  xml += "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n</dict>\n</plist>\n";
  fs::path info = bundle / "Contents" / "Info.plist";
  write_file_atomic(info, xml);
  // Converted into a second file and renamed over the first, so both forms end up at
  // Contents/Info.plist and no Info.bin stays behind.
  if (layout.form == PlistForm::binary) {
    fs::path bin = bundle / "Contents" / "Info.bin";
    auto r = system_commands().run("/usr/bin/plistutil", {"-i", info.string(), "-o", bin.string(), "-f", "bin"});
    if (r.status != 0) throw std::runtime_error("plistutil failed: " + r.err);
    fs::rename(bin, info);
    // A zero exit status is not taken as proof: the file must also begin with the binary plist
    // signature.
    auto head = read_file(info);
    if (!head || head->rfind("bplist00", 0) != 0) throw std::runtime_error("plistutil wrote no binary plist");
  }
  if (layout.first_cli) write_program(bundle / "Contents/Resources/codex", layout.first_cli_mode);
  if (layout.second_cli) write_program(bundle / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex", 0755);
  return bundle;
}

// What codesign -dv prints on standard error for a genuine bundle.
inline CommandResult genuine_codesign_details() {
  // Identifier and team come from the build settings, so this text follows whatever values the
  // build expects.
  return {0, "",
          std::string("Executable=/Applications/Codex.app/Contents/MacOS/Codex\nIdentifier=") + build::EXPECTED_BUNDLE_ID +
              "\nFormat=app bundle with Mach-O universal\nAuthority=Developer ID Application\nTeamIdentifier=" +
              build::EXPECTED_TEAM_ID + "\nSealed Resources version=2 rules=13 files=120\n"};
}

inline void sign_as_genuine(FakeCommands& commands) {
  commands.on("/usr/bin/codesign", {"-dv"}, genuine_codesign_details());
}

}  // namespace velmora::testing
