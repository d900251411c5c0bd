#pragma once
// A stand-in desktop for title jobs: answers every call a job makes, in the way a test chooses.
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "support/desktop/scripted_app_server.hpp"

namespace velmora::testing {

struct TitleDesktop {
  // `name` of the thread at the first and at every later "thread/read".
  std::string name_at_first_read;
  std::string name_at_later_reads;
  // How many first "thread/read" calls are rejected with the empty-history text.
  int empty_history_rejections = 0;
  // The `id` of the thread's first turn; none lists no turns.
  std::optional<std::string> first_turn = "turn-1";
  // Tool server names under `mcp_servers` in the configuration.
  std::vector<std::string> mcp_servers;
  // The agent message of the ephemeral turn (none: no agent message at all) and its final status.
  std::optional<std::string> agent_message = R"({"title": "Short title"})";
  std::string status = "completed";
  // Instead of finishing the turn: send a server request (approval), or never finish it.
  bool approval_request = false;
  bool never_complete = false;
  // Whether "turn/interrupt" and "thread/unsubscribe" are answered.
  bool answer_cleanup = true;
};

// The connection script of a stand-in desktop. Notifications about other threads are sent along.
ScriptedAppServer::Script title_desktop_script(TitleDesktop desktop);

}  // namespace velmora::testing
