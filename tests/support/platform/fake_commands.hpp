#pragma once
// A command runner for tests: records every call and answers from rules the test writes.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/commands.hpp"

namespace velmora::testing {

class FakeCommands final : public Commands {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string line() const {
      std::string s = program;
      for (const auto& a : args) s += " " + a;
      return s;
    }
  };

  // Calls of `program` whose arguments start with `prefix` answer `result`. The rule added last wins;
  // a call that no rule matches exits 0 with no output.
  void on(const std::string& program, std::vector<std::string> prefix, CommandResult result) {
    std::lock_guard lock(mutex_);
    rules_.push_back({program, std::move(prefix), std::move(result)});
  }

  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->program != program || it->prefix.size() > args.size()) continue;
      if (std::equal(it->prefix.begin(), it->prefix.end(), args.begin())) return it->result;
    }
    return {};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.line());
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Forgets every rule and call.
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    rules_.clear();
  }

 private:
  struct Rule {
    std::string program;
    std::vector<std::string> prefix;
    CommandResult result;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
};

}  // namespace velmora::testing
