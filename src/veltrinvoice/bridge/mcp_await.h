#pragma once
// The await-capture connector role: waits for the user's next capture and prints it as one
// JSON line. Exit codes: 0 captured, 1 timed out, 2 unavailable, 3 ended first.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {
class LoopbackResponse;
}

namespace vv::mcp_await {

inline constexpr int EXIT_CAPTURED = 0;
inline constexpr int EXIT_TIMEOUT = 1;
inline constexpr int EXIT_UNAVAILABLE = 2;
inline constexpr int EXIT_ENDED = 3;
inline constexpr const char* USAGE = "--await-capture [--follow] [--timeout SECONDS] [--client NAME]";

struct ParsedArgs {
  bool follow = false;
  std::optional<std::string> timeout;
  std::string client;
  bool client_given = false;  // --client was on the line, even with an empty value
  std::string error;
};

ParsedArgs parse_args(const std::vector<std::string>& args);

// READ_TIMEOUT_S: four missed keep-alives and a margin.
inline constexpr double READ_TIMEOUT_S = 45.0;

// The calling agent's display name from its environment; "an AI app" when none says.
std::string detect_client(const util::Environ& env);

using Emit = std::function<void(const std::string& json_line)>;

// The stream's events in order, as (name, payload); the reading stops when `on_event` returns
// false. An event whose data is not JSON is dropped; one without an "event:" line is "message".
// False when the connection failed while reading (a time-out included); true at an orderly end.
bool _iter_sse(mcp_bridge::LoopbackResponse& response,
               const std::function<bool(const std::string& name, const util::Json& payload)>& on_event);

int run(const std::vector<std::string>& args, const Emit& emit, const util::Environ& env);

// Entry point the launcher calls with every argument after the program name.
int main(const std::vector<std::string>& args);

}  // namespace vv::mcp_await
