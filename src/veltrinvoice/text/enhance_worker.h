#pragma once
// The enhancement worker role: the local language model in a process of its own. One JSON
// request per line on standard input, one ASCII JSON reply per line on a private copy of
// standard output; descriptor 1 itself is pointed at standard error (worker_host_os.h), so
// nothing else the process writes (native libraries' logging included) can ever break a reply
// line.
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/text/text_enhance.h"

namespace vv::enhance_worker {

using Json = nlohmann::ordered_json;

inline constexpr const char* ROLE_ENV = "VELTRINVOICE_ROLE";
inline constexpr const char* ROLE_NAME = "enhance_worker";
// The app's shutdown request, byte for byte.
inline constexpr std::string_view SHUTDOWN_LINE = "{\"cmd\":\"shutdown\"}\n";

// One protocol line: the object trimmed of nothing, non-ASCII escaped, ended by a line feed.
std::string protocol_line(const Json& msg);
// A received line: trimmed, undecodable bytes replaced, parsed; nothing for a blank line or
// anything but a JSON object.
std::optional<Json> parse_line(std::string_view line);

// Makes the provider for a repository (the real one: the local language model).
using ProviderFactory = std::function<std::unique_ptr<text_enhance::LocalEnhanceProvider>(const std::string& repo)>;

// Serves requests from `in` until a shutdown request or the end of input, writing each reply
// line through `write` at once; unloads the provider at the end and returns the exit code 0.
int serve(std::istream& in, const std::function<void(const std::string&)>& write, const ProviderFactory& factory);

// Entry point the launcher calls: lowers its priority, ties its life to the parent's, claims
// standard output and serves standard input. 0 after a shutdown or the end of input, 1 when
// the model host cannot be set up.
int main();

}  // namespace vv::enhance_worker
