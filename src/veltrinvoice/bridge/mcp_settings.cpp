// The `mcp` settings block and the build profile's defaults.
#include "veltrinvoice/bridge/mcp_bridge.h"

#include <cmath>
#include <stdexcept>

#include "veltrinvoice/bridge/loopback_listener.h"

#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/secure_bytes.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// Only these names reach the normalised block; other keys stored under `tools` are dropped by
// normalize.
constexpr const char* TOOL_SWITCHES[] = {"last_capture", "recent_dictations", "request_capture", "ask_voice",
                                         "list_windows"};
constexpr const char* CAPTURE_SCOPES[] = {"active_window", "full_screen", "last_region", "agent"};

// Off unless the key holds an object with a true `enabled`: a bare true stored under the key
// itself counts as off.
bool enabled_of(const Json& block, const char* key) {
  auto it = block.find(key);
  if (it == block.end() || !it->is_object()) return false;
  auto e = it->find("enabled");
  return e != it->end() && util::truthy(*e);
}

// The range is tested after the cut, so 1023.9 becomes 1023 and gives the profile's default, as
// 65536 does.
std::int64_t port_of(const Json& block, bool packaged) {
  const std::int64_t fallback = default_port(packaged);
  auto it = block.find("port");
  if (it == block.end() || !it->is_number()) return fallback;  // booleans and text are not numbers here
  auto n = util::to_integer(*it);  // cut toward zero; non-finite is junk
  if (!n || *n < 1024 || *n > 65535) return fallback;
  // The other profile's default port is refused, so that a packaged and a development build
  // sharing these settings do not meet on one port.
  const std::int64_t other = packaged ? PORT_DEV : PORT_PACKAGED;
  return *n == other ? fallback : *n;
}

}  // namespace

std::int64_t default_port(bool packaged) { return packaged ? PORT_PACKAGED : PORT_DEV; }

// The 32 bytes become 43 characters without padding. Only the raw buffer is wiped; the returned
// text is the secret and is the caller's to protect.
std::string new_token() {
  unsigned char raw[32];
  util::random_bytes(raw, sizeof raw);
  std::string text = util::to_base64(raw, sizeof raw, util::Base64::url_no_padding);
  util::wipe(raw, sizeof raw);
  return text;
}

// Tries the wish first, then upwards, then downwards: for 30000 that is 30000 to 30039, then 29999
// down to 29981.
std::optional<std::int64_t> find_free_port(std::int64_t preferred) {
  std::vector<std::int64_t> candidates{preferred};
  for (std::int64_t d = 1; d <= 39; ++d) candidates.push_back(preferred + d);
  for (std::int64_t d = 1; d <= 19; ++d) candidates.push_back(preferred - d);
  for (std::int64_t port : candidates) {
    if (port < 1024 || port > 65535) continue;
    // Applies to the preferred port too, unlike the next test, which spares it.
    if (port >= SCRCPY_FIRST_PORT && port <= SCRCPY_LAST_PORT) continue;
    if ((port == PORT_PACKAGED || port == PORT_DEV) && port != preferred) continue;
    // The answer is a number, not a bound socket, so binding it can still fail later.
    if (loopback_port_free(port)) return port;
  }
  return std::nullopt;
}

std::string server_name(bool packaged) { return packaged ? "veltrinvoice" : "veltrinvoice-dev"; }

// Builds a fresh block instead of editing the stored one, so unknown keys fall away and the result
// has the same shape for any input, null included.
Json normalize(const Json& stored, bool packaged) {
  const Json block = stored.is_object() ? stored : Json::object();

  Json tools = Json::object();
  auto stored_tools = block.find("tools");
  for (const char* name : TOOL_SWITCHES) {
    // Tool switches are on until stored otherwise, while the features further down are off until
    // switched on.
    bool on = true;
    if (stored_tools != block.end() && stored_tools->is_object()) {
      auto t = stored_tools->find(name);
      if (t != stored_tools->end()) on = util::truthy(*t);
    }
    tools[name] = on;
  }

  std::string scope = "active_window";
  auto ac = block.find("auto_capture");
  if (ac != block.end() && ac->is_object()) {
    auto s = ac->find("scope");
    // A scope outside the list, or one that is not text, leaves the default in place.
    if (s != ac->end() && s->is_string())
      for (const char* allowed : CAPTURE_SCOPES)
        if (*s == allowed) scope = allowed;
  }

  auto en = block.find("enabled");
  Json out = Json::object();
  out["enabled"] = en != block.end() && util::truthy(*en);
  out["port"] = port_of(block, packaged);
  out["tools"] = std::move(tools);
  out["auto_capture"] = Json{{"enabled", enabled_of(block, "auto_capture")}, {"scope", scope}};
  out["capture_stream"] = Json{{"enabled", enabled_of(block, "capture_stream")}};
  out["interact"] = Json{{"enabled", enabled_of(block, "interact")}};
  return out;
}

}  // namespace vv::mcp_bridge
