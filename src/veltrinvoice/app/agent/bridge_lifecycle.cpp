// The running bridge kept in line with the `mcp` settings block: started, stopped, replaced on
// a new port or retuned in place; its access token made once; its status row; its quit.
#include <system_error>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"

namespace vv::app {

using util::Json;

namespace {

Json block_or(const Json& cfg, const char* key, Json fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_object() ? *it : fallback;
}

mcp_bridge::ToolInputs tool_inputs(const mcp_bridge::BridgeSettings& s) {
  return mcp_bridge::ToolInputs{s.tools_enabled, s.auto_capture, s.capture_stream, s.window_grab,
                                s.interact,      s.window_scroll, s.window_focus};
}

}  // namespace

std::string FloatingButton::_mcp_token() const {
  const Json& doc = settings()->CONFIG;
  if (!doc.is_object()) return {};
  auto m = doc.find("mcp");
  if (m == doc.end() || !m->is_object()) return {};
  auto t = m->find("token");
  return t != m->end() && t->is_string() ? t->get<std::string>() : std::string();
}

bool FloatingButton::_bridge_window_grab() {
  try {
    auto ws = winsys::current();
    return ws && ws->can_grab_window();
  } catch (...) {
    return false;
  }
}

std::string FloatingButton::_bridge_window_scroll() {
  try {
    auto ws = winsys::current();
    if (!ws || !ws->can_scroll_window()) return {};
    return ws->scroll_style();
  } catch (...) {
    return {};
  }
}

bool FloatingButton::_bridge_window_focus() {
  try {
    auto ws = winsys::current();
    return ws && ws->can_focus_window();
  } catch (...) {
    return false;
  }
}

void FloatingButton::_apply_bridge_settings() {
  try {
    const auto s = settings();
    // The globals hold the normalised block already; normalising again costs nothing and
    // keeps a hand-published junk block from reaching the bridge.
    const Json cfg = mcp_bridge::normalize(s->MCP_CFG);
    const bool wanted = cfg.value("enabled", false);
    std::int64_t port = cfg.contains("port") && cfg["port"].is_number_integer() ? cfg["port"].get<std::int64_t>() : 0;
    if (port == 0) port = mcp_bridge::default_port();
    _mcp_bridge_error.clear();
    _mcp_bridge_port_hint.reset();
    mcp_bridge::clear_stale_markers();
    // Agent requests move in or out of the history's scope: the tab's badge and an open
    // flyout's count follow.
    _sync_history_count();

    if (_mcp_bridge && (!wanted || _mcp_bridge->port() != port)) {
      _mcp_bridge->stop(false);
      _mcp_bridge.reset();
    }
    if (!wanted) return;

    std::string token = _mcp_token();
    if (token.empty()) {
      token = mcp_bridge::new_token();
      Json doc = s->CONFIG.is_object() ? s->CONFIG : Json::object();
      Json block = cfg;
      block["token"] = token;
      doc["mcp"] = block;
      // A failed save is logged there; the in-memory document keeps the token for this run.
      replace_config(std::move(doc));
      log("mcp: generated a new bridge access token");
    }

    const Json tools = block_or(cfg, "tools", Json::object());
    const Json auto_capture = block_or(cfg, "auto_capture", Json::object());
    const Json capture_stream = block_or(cfg, "capture_stream", Json::object());
    const Json interact = block_or(cfg, "interact", Json::object());
    const Json grab = _bridge_window_grab();
    const Json scroll = _bridge_window_scroll();
    const Json focus = _bridge_window_focus();

    if (!_mcp_bridge) {
      mcp_bridge::BridgeArgs args;
      args.port = port;
      args.token = token;
      args.tools_enabled = tools;
      args.auto_capture = auto_capture;
      args.capture_stream = capture_stream;
      args.interact = interact;
      args.server_name = mcp_bridge::server_name();
      args.server_version = std::string(APP_VERSION);
      args.window_grab = grab;
      args.window_scroll = scroll;
      args.window_focus = focus;
      args.catalog.specs = [](const mcp_bridge::BridgeSettings& st) { return mcp_bridge::tool_specs(tool_inputs(st)); };
      args.catalog.instructions = [](const mcp_bridge::BridgeSettings& st) {
        return mcp_bridge::server_instructions(tool_inputs(st));
      };
      if (_bridge_args_hook) _bridge_args_hook(args);
      auto bridge = std::make_unique<mcp_bridge::MCPBridge>(_bridge_make_host(), std::move(args));
      try {
        bridge->start();
      } catch (const std::exception& e) {
        _mcp_bridge_port_hint = mcp_bridge::find_free_port(port);
        _mcp_bridge_error = "Port " + std::to_string(port) + " is in use — pick another below";
        log("mcp: could not bind 127.0.0.1:" + std::to_string(port) + ": " + e.what(), "warning");
        return;
      }
      _mcp_bridge = std::move(bridge);
      return;
    }

    // Retune in place: open connections and parked waits stay. The state record is rewritten
    // when what connectors read from it changed: the tool list's fingerprint (which follows
    // the switches and the window system's capabilities alike) or the token.
    const std::string rev_before = _mcp_bridge->tools_rev();
    const std::string token_before = _mcp_bridge->token();
    _mcp_bridge->set_tools_enabled(tools);
    _mcp_bridge->set_auto_capture(auto_capture);
    _mcp_bridge->set_capture_stream(capture_stream);
    _mcp_bridge->set_interact(interact);
    _mcp_bridge->set_window_grab(grab);
    _mcp_bridge->set_window_scroll(scroll);
    _mcp_bridge->set_window_focus(focus);
    if (!capture_stream.value("enabled", false))
      _mcp_bridge->cancel_waits(std::nullopt, "off", "Capture sharing was switched off in VeltrinVoice Settings.");
    if (token != token_before) _mcp_bridge->set_token(token);
    const std::string rev_after = _mcp_bridge->tools_rev();
    if (rev_after != rev_before || token != token_before)
      mcp_bridge::write_state(_mcp_bridge->port(), token, APP_VERSION, mcp_bridge::STATE_RUNNING, rev_after);
  } catch (const std::exception& e) {
    log(std::string("mcp: applying the bridge settings failed: ") + e.what(), "warning");
  }
}

std::pair<std::string, std::string> FloatingButton::_bridge_status_line() {
  if (_mcp_bridge) {
    std::string detail = "answering connected AI apps at http://127.0.0.1:" + std::to_string(_mcp_bridge->port()) + "/mcp";
    std::size_t n = 0;
    try {
      n = _mcp_bridge->live_clients().size();
    } catch (...) {
      n = 0;
    }
    if (n != 0) detail += " · " + std::to_string(n) + (n == 1 ? " app" : " apps") + " connected now";
    return {"on", detail};
  }
  if (!_mcp_bridge_error.empty()) {
    std::string detail = _mcp_bridge_error;
    if (_mcp_bridge_port_hint) detail += " (try " + std::to_string(*_mcp_bridge_port_hint) + ")";
    return {"error", detail};
  }
  return {"off", ""};
}

void FloatingButton::_stop_bridge_for_quit() {
  try {
    if (_mcp_bridge) {
      // A final stop leaves the token-free stopped record (an updating one survives).
      _mcp_bridge->stop(true);
      _mcp_bridge.reset();
      return;
    }
    // No bridge ran: connectors started by AI applications still learn that the app has gone.
    const Json& cfg = settings()->MCP_CFG;
    std::int64_t port = mcp_bridge::default_port();
    if (cfg.is_object())
      if (auto it = cfg.find("port"); it != cfg.end() && it->is_number_integer()) port = it->get<std::int64_t>();
    mcp_bridge::write_stopped_state(port, APP_VERSION);
  } catch (const std::exception& e) {
    log(std::string("mcp: could not stop the bridge: ") + e.what(), "warning");
  }
}

}  // namespace vv::app
