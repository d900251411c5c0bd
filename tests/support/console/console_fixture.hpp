#pragma once
// A real listening console on port 0 with a fake host, a hand-moved clock and a page in a temporary
// folder, plus request helpers that fill in the headers a browser on the console's page sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/local_console.hpp"
#include "support/console/fake_console_host.hpp"
#include "support/console/raw_http.hpp"

namespace velmora::testing {

inline constexpr std::string_view TEST_PAGE = "<!DOCTYPE html><title>雁屏</title><p>page</p>\n";

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<ConsoleHandle> start(unsigned short port = 0);

  unsigned short port() const { return console->port; }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(console->port); }
  std::string origin_line() const { return "Origin: " + console->origin; }
  std::string handoff_path() const { return (dir / "console-handoff.json").string(); }

  // A GET as the page sends it (Host, plus `lines`).
  RawResponse get(const std::string& target, std::vector<std::string> lines = {});
  // A POST as the page sends it: Host, Origin, Content-Type, Content-Length, plus `lines`.
  RawResponse post(const std::string& target, const std::string& body, std::vector<std::string> lines = {});

  struct Session {
    std::string key;
    std::string csrf;
    std::string cookie_line() const { return "Cookie: vl_session=" + key; }
    std::string csrf_line() const { return "X-CSRF-Token: " + csrf; }
    std::vector<std::string> auth() const { return {cookie_line(), csrf_line()}; }
  };
  // The capability of a bootstrap link.
  static std::string capability_of(const std::string& link);
  // Bootstraps with `capability` (the console's first link by default) and expects success.
  Session bootstrap(std::string capability = "");

  std::filesystem::path dir;
  std::filesystem::path page;
  FakeConsoleHost host;
  ManualClock clock;
  std::unique_ptr<ConsoleHandle> console;
};

}  // namespace velmora::testing
