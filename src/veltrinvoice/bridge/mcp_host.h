#pragma once
// What the bridge needs from its host (the floating button, through its adapter): everything
// that touches the user's data or screen. Each operation is a callable; an empty one is an
// operation the host does not offer, and the bridge looks at it at the moment of the call, so
// absence keeps the meaning each row below gives it. Records are string-keyed maps; image
// bytes travel as JSON binary values. The bridge contains every call: a host that throws gets
// a refusal the agent can read, never a failed request.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veltrinvoice/bridge/mcp_tickets.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

struct BridgeHost {
  // Required. The newest capture still on disk as a capture record, or null.
  std::function<util::Json()> get_last_capture;
  // Required. Rows newest first: {ts, kind, text} (+ path, width, height, redacted, source for a
  // capture whose file exists; + image, mime, downscaled, wire_width, wire_height with images).
  // `kind` is null or one of voice, polished, prompt, crop.
  std::function<util::Json(int limit, const std::string& query, const util::Json& kind, bool include_images)>
      list_history;
  // Optional (absent reads as null). Rows {title, name, app_id, width, height}, front-most
  // first, or null where other applications' windows cannot be listed.
  std::function<util::Json()> list_windows;
  // Required. `auto_scope` is null (the interactive overlay), a scope name, {rect} or {window}.
  std::function<std::shared_ptr<CaptureTicket>(bool with_voice, const std::string& client,
                                               const util::Json& auto_scope)>
      begin_capture;
  // Optional (absent refuses the tool). The question is already cleaned.
  std::function<std::shared_ptr<CaptureTicket>(const std::string& question, const std::string& client)> begin_ask;
  // Optional (absent refuses the tool). A whole-page capture's ticket carries a progress queue.
  std::function<std::shared_ptr<CaptureTicket>(const util::Json& spec, const std::string& client)>
      begin_scroll_capture;
  // Optional (absent refuses the tool). Runs on the calling connection thread.
  std::function<util::Json(const util::Json& spec, const std::string& client)> annotate_capture;
  // Optional (absent refuses the tool). An empty path means the newest capture.
  std::function<util::Json(const std::string& path, const std::string& client)> show_capture;
  // Optional (absent refuses the tool).
  std::function<util::Json(const std::string& query, const std::string& client)> focus_window;
  // Optional (absent: nothing is recorded). `tool` is a tool name, initialize, server/discover,
  // tools/list or await_capture.
  std::function<void(const std::string& client, const std::string& tool)> activity;
  // Optional (absent: nothing is shown). The current waiting clients, park order.
  std::function<void(const std::vector<std::string>& clients)> waits_changed;
};

}  // namespace vv::mcp_bridge
