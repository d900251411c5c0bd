#include "support/router/titles_desktop.hpp"

namespace velmora::testing {

namespace asio = boost::asio;

ScriptedAppServer::Script title_desktop_script(TitleDesktop desktop) {
  return [desktop](ScriptedConnection& c) -> asio::awaitable<void> {
    int reads = 0;
    int rejected = 0;
    for (;;) {
      bj::value incoming = co_await c.receive();
      bj::object message = incoming.as_object();
      // Answers to the server's own requests and notifications ("initialized") need no reply.
      if (!message.contains("method") || !message.contains("id")) continue;
      std::string method(message.at("method").as_string());
      bj::value id = message.at("id");
      if (method == "initialize") {
        bj::value result = bj::parse(R"({"userAgent": "stand-in/1.0"})");
        co_await c.reply(id, result);
      } else if (method == "thread/read") {
        if (reads == 0 && rejected < desktop.empty_history_rejections) {
          ++rejected;
          co_await c.reply_error(id, -32603, "failed to load rollout at /h/.codex/sessions/x.jsonl: rollout at /h/.codex/sessions/x.jsonl is empty");
          continue;
        }
        std::string name = reads++ == 0 ? desktop.name_at_first_read : desktop.name_at_later_reads;
        bj::object thread{{"id", message.at("params").at("threadId")}};
        thread["name"] = name.empty() ? bj::value(nullptr) : bj::value(name);
        bj::object result;
        result["thread"] = std::move(thread);
        co_await c.reply(id, result);
      } else if (method == "thread/turns/list") {
        bj::array data;
        if (desktop.first_turn) data.push_back(bj::object{{"id", *desktop.first_turn}});
        if (desktop.first_turn) data.push_back(bj::object{{"id", "turn-2"}});
        bj::object result;
        result["data"] = std::move(data);
        co_await c.reply(id, result);
      } else if (method == "config/read") {
        bj::object servers;
        for (const auto& name : desktop.mcp_servers) servers[name] = bj::object{{"command", "x"}};
        bj::object config;
        config["mcp_servers"] = std::move(servers);
        bj::object result;
        result["config"] = std::move(config);
        co_await c.reply(id, result);
      } else if (method == "thread/start") {
        bj::value other = bj::parse(R"({"method": "thread/started", "params": {"threadId": "other"}})");
        co_await c.send(other);
        bj::value result = bj::parse(R"({"thread": {"id": "eph"}})");
        co_await c.reply(id, result);
      } else if (method == "turn/start") {
        bj::value result = bj::parse(R"({"turn": {"id": "eph-turn"}})");
        co_await c.reply(id, result);
        bj::value started = bj::parse(R"({"method": "turn/started", "params": {"threadId": "eph", "turn": {"id": "eph-turn"}}})");
        co_await c.send(started);
        // Another thread's agent message must not count.
        bj::value foreign = bj::parse(R"({"method": "item/completed", "params": {"threadId": "other", "item": {"type": "agentMessage", "text": "{\"title\": \"wrong\"}"}}})");
        co_await c.send(foreign);
        if (desktop.approval_request) {
          bj::value request = bj::parse(R"({"id": 70, "method": "item/commandExecution/requestApproval", "params": {"threadId": "eph"}})");
          co_await c.send(request);
          continue;
        }
        if (desktop.never_complete) continue;
        if (desktop.agent_message) {
          bj::object item{{"type", "agentMessage"}, {"text", *desktop.agent_message}};
          bj::object params{{"threadId", "eph"}};
          params["item"] = std::move(item);
          bj::object completed{{"method", "item/completed"}};
          completed["params"] = std::move(params);
          co_await c.send(completed);
        }
        bj::object turn{{"id", "eph-turn"}, {"status", desktop.status}};
        bj::object params{{"threadId", "eph"}};
        params["turn"] = std::move(turn);
        bj::object completed{{"method", "turn/completed"}};
        completed["params"] = std::move(params);
        co_await c.send(completed);
      } else if (method == "turn/interrupt" || method == "thread/unsubscribe") {
        if (desktop.answer_cleanup) {
          bj::value result = bj::object{};
          co_await c.reply(id, result);
        }
      } else {
        bj::value result = bj::object{};
        co_await c.reply(id, result);
      }
    }
  };
}

}  // namespace velmora::testing
