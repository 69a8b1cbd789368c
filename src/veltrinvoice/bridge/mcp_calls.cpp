// tools/call: whether a tool may run, its argument checks, the call through the host and the
// answer's shape. Every host call is contained here, so whatever the host does, the agent reads
// one sentence it can act on.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "veltrinvoice/bridge/mcp_args.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_results.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// Also the answer when the host's get_last_capture throws: _run_last_capture logs that failure and
// then treats it like a missing capture.
constexpr const char* NO_CAPTURE_TEXT =
    "No Zori & Vodaz capture yet \u2014 the user hasn't captured anything this can return.";
constexpr const char* HISTORY_FAILED_TEXT = "VeltrinVoice could not read the dictation history.";
constexpr const char* NO_HISTORY_TEXT = "No matching dictation history entries.";
// Covers three cases in _run_list_windows: the host has no list_windows callback, the call threw,
// or the answer was not an array. An empty array is a successful listing and gets NO_WINDOWS_TEXT
// instead.
constexpr const char* NO_LISTING_TEXT =
    "Window listing isn't available on this system \u2014 it needs an OS that can enumerate other apps' windows "
    "(Windows, macOS, X11 Linux; not Wayland). Aim a capture with `area` or `rect` instead.";
constexpr const char* NO_WINDOWS_TEXT = "No open windows were found.";
constexpr const char* NO_TITLES_NOTE =
    "Note: window titles are unavailable on this system (on macOS VeltrinVoice needs the Screen Recording "
    "permission to read them) \u2014 aim by app name instead; matching by app still works.";
constexpr const char* RECT_REFUSAL =
    "rect must be an object {x, y, w, h} of integers in virtual-desktop logical coordinates, w and h at least 8 px.";
// The kinds are spelled out by hand here while _tools_call checks against HISTORY_KINDS, so a
// change to that list needs this sentence changed too.
constexpr const char* KIND_REFUSAL = "kind must be one of voice, polished, prompt, crop";
// This and FOCUS_DENIED_HINT travel inside an otherwise successful answer: the main work was done
// and one part of it was not.
constexpr const char* SHOW_OFF_HINT =
    "The marked copy was NOT opened on the user's screen: the interaction switch is off (\u201c"
    "Allow AI apps to interact with your windows\u201d in VeltrinVoice Settings).";
constexpr const char* FOCUS_DENIED_HINT = "The OS denied the foreground switch \u2014 the window is still where it was.";
// Most code points of a tool name echoed back: a name of any length is still refused in one line.
constexpr std::size_t SHOWN_NAME_MAX = 100;

// A linear search that compares elements with a string_view, so the same helper serves the tool,
// area and history kind lists. An empty list matches nothing.
template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Rethrows the stored exception to find out its type, which lets each catch (...) block share one
// way of getting a message. The pointer must not be null, so call it with std::current_exception()
// from inside a handler.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

void host_failed(const char* operation, const std::string& error) {
  log(std::string("mcp: ") + operation + " host call failed: " + error, "warning");
}

// Anything but a JSON string becomes an empty string. Without the type check, get<std::string>()
// would throw on a number or null sent by the host or the agent.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The refusal of a host answer that is not a record with `ok` true: its message, or the default.
std::optional<std::string> not_ok(const Json& res, const char* fallback) {
  // An empty optional means the answer was accepted and may go on to be shaped. A message that is
  // missing, not a string or blank gives the fallback, so the agent is not handed an empty error.
  if (res.is_object() && util::truthy(util::field(res, "ok"))) return std::nullopt;
  const std::string message = text_of(util::field(res, "message"));
  return util::is_blank(message) ? std::string(fallback) : message;
}

Json error_text(const std::string& text) { return _tool_text(text, true); }

// The initialisers are positional, so their order has to follow the order of the fields in
// ToolInputs.
ToolInputs inputs_of(const BridgeSettings& s) {
  return ToolInputs{s.tools_enabled, s.auto_capture, s.capture_stream, s.window_grab,
                    s.interact,      s.window_scroll, s.window_focus};
}

// Compares with the JSON boolean, so a 1 or the string "true" in the settings counts as off. The
// switches guarding window interaction and automatic capture rest on this strict reading.
bool enabled_block(const Json& block) { return util::field(block, "enabled") == true; }

// get_recent_dictations' limit: a number cut toward zero into 1..50; anything else 10.
int history_limit(const Json& v) {
  if (!v.is_number()) return 10;
  // The unsigned test has to come first because nlohmann also reports unsigned values as integers.
  // Read as int64, 18446744073709551615 would turn into -1 and be clamped to 1 instead of 50.
  if (v.is_number_unsigned()) return static_cast<int>(std::clamp<std::uint64_t>(v.get<std::uint64_t>(), 1, 50));
  if (v.is_number_integer()) return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), 1, 50));
  const double d = v.get<double>();
  // std::clamp would hand NaN straight back, and converting NaN to int is undefined. Other
  // fractions are cut and then clamped: 7.9 gives 7, 0.5 gives 1 and 1e300 gives 50.
  if (std::isnan(d)) return 10;
  return static_cast<int>(std::clamp(std::trunc(d), 1.0, 50.0));
}

}  // namespace

// Tools in INTERACT_TOOLS share one switch, so their message names that switch; other tools are
// described as switched off individually.
std::string off_message(const std::string& name) {
  if (listed(INTERACT_TOOLS, name))
    return "The " + name +
           " tool is off \u2014 the user can turn on \u201cAllow AI apps to interact with your windows\u201d in "
           "VeltrinVoice Settings (Connect AI apps page).";
  return "The " + name + " tool is switched off in VeltrinVoice Settings (Connect AI apps page).";
}

// Both entries compute their answer from the settings passed in at call time, so the tool list and
// the instructions follow a settings change without the catalog being rebuilt.
BridgeCatalog tool_catalog() {
  return BridgeCatalog{[](const BridgeSettings& s) { return tool_specs(inputs_of(s)); },
                       [](const BridgeSettings& s) { return server_instructions(inputs_of(s)); }};
}

// Packs the start and finish halves of the slow tools as callbacks, so a caller can hold a ticket
// between them instead of blocking as the run_*_blocking methods do. The callbacks capture nothing
// and receive the core on each call.
LongCalls tool_long_calls() {
  LongCalls calls;
  calls.tool_enabled = [](BridgeCore& core, const std::string& tool) { return core.tool_enabled(tool); };
  calls.precheck = [](BridgeCore& core, const std::string& tool, const Json& args) {
    return core.long_call_precheck(tool, args);
  };
  // begin does not look at the switches or report bad arguments as a precheck would; those are
  // separate callbacks. A tool that is neither the ask nor the scroll tool falls through to a
  // plain capture.
  calls.begin = [](BridgeCore& core, const std::string& tool, const Json& args, const std::string& client) {
    if (tool == TOOL_ASK_VOICE) return core._begin_ask(args, client);
    if (tool == TOOL_SCROLL_CAPTURE) return core._begin_scroll(args, client);
    return core._begin_capture(args, client);
  };
  // Has to branch on the tool exactly as begin does, otherwise a ticket from one tool would be
  // shaped and worded as the result of another.
  calls.result = [](BridgeCore& core, const std::string& tool, const std::shared_ptr<CaptureTicket>& ticket) {
    if (tool == TOOL_ASK_VOICE) return core.ask_ticket_result(ticket);
    if (tool == TOOL_SCROLL_CAPTURE) return core.scroll_ticket_result(ticket);
    return core.capture_ticket_result(ticket);
  };
  return calls;
}

// Looks in the per-tool toggle table first, then at the shared interaction switch. A name found in
// neither is off, except TOOL_ANNOTATE, which has no switch here; its option to open the copy on
// screen is checked separately in _run_annotate.
bool BridgeCore::tool_enabled(const std::string& name) const {
  const auto s = settings();
  // A tool found in the table is decided there and then, so the interaction switch below is not
  // consulted for it.
  for (const auto& [tool, key] : TOOL_TOGGLE)
    if (tool == name) return util::truthy(util::field(s->tools_enabled, key));
  if (listed(INTERACT_TOOLS, name)) return enabled_block(s->interact);
  return name == TOOL_ANNOTATE;
}

// Returns the refusal sentence for bad arguments, or nothing when the call may go on. Tools
// without a branch here pass unchecked, among them the plain capture, whose rect is judged later
// in _begin_capture because that depends on the settings.
std::optional<std::string> BridgeCore::long_call_precheck(const std::string& name, const Json& args) const {
  if (name == TOOL_ASK_VOICE) {
    const Json& q = util::field(args, "question");
    if (!q.is_string() || util::is_blank(q.get<std::string>())) return "question must be a non-empty string.";
    // Length is counted in code points, so a letter that takes several UTF-8 bytes still counts
    // once. The message writes the limit out as 500 and has to be kept in step with
    // ASK_QUESTION_MAX.
    if (util::cp_length(q.get<std::string>()) > ASK_QUESTION_MAX) return "question must be at most 500 characters.";
    return std::nullopt;
  }
  std::string refusal;
  if (name == TOOL_SCROLL_CAPTURE) refusal = sanitize_scroll(args).refusal;
  else if (name == TOOL_ANNOTATE) refusal = sanitize_annotate(args).refusal;
  else if (name == TOOL_SHOW_CAPTURE) refusal = sanitize_show(args).refusal;
  else if (name == TOOL_FOCUS_WINDOW) refusal = sanitize_focus(args).refusal;
  if (refusal.empty()) return std::nullopt;
  return refusal;
}

// Decides what an automatic capture aims at. Null means no automatic aim: the feature is off or
// its scope is not recognised. A fixed scope chosen by the user wins over whatever the agent sent;
// the agent's own arguments count only under the scope "agent".
Json BridgeCore::effective_auto_scope(const Json& args) const {
  const auto s = settings();
  if (!enabled_block(s->auto_capture)) return Json();
  const Json& scope = util::field(s->auto_capture, "scope");
  if (scope == "active_window" || scope == "full_screen" || scope == "last_region") return scope;
  if (scope != "agent") return Json();
  // The agent's aims are tried from most to least specific, and the first usable one wins. With
  // both a valid rect and a window given, the window is ignored; with nothing usable the result is
  // "active_window".
  if (auto rect = sanitize_rect(util::field(args, "rect")))
    return Json{{"rect", Json{{"x", rect->x}, {"y", rect->y}, {"w", rect->w}, {"h", rect->h}}}};
  if (auto window = clean_window_name(util::field(args, "window"))) return Json{{"window", *window}};
  const Json& area = util::field(args, "area");
  if (area.is_string() && listed(AGENT_AREAS, area.get<std::string>())) return area;
  return "active_window";
}

// ---- the long tools --------------------------------------------------------------------------

std::shared_ptr<CaptureTicket> BridgeCore::_begin_capture(const Json& args, const std::string& client) {
  const bool with_voice = util::truthy(util::field(args, "with_voice"));
  // The scope is worked out even if the agent gave a bad rect, in which case it has already fallen
  // back to the window, the area or the active window. The check below stops that fallback from
  // being used.
  const Json scope = effective_auto_scope(args);
  // A rect the agent meant but got wrong is refused rather than quietly aiming somewhere else.
  if (!scope.is_null() && util::field(settings()->auto_capture, "scope") == "agent" && args.is_object() &&
      args.contains("rect") && !sanitize_rect(args["rect"]))
    return CaptureTicket::refused(RECT_REFUSAL);
  // Holds the reason for the failure path and is replaced as the call gets further: no callback
  // keeps this text, a null ticket gives the next one, and an exception gives its own message. The
  // caller gets a refused ticket in each case, so it needs no separate error path.
  std::string error = "this VeltrinVoice offers no capture";
  if (host && host->begin_capture) {
    try {
      if (auto ticket = host->begin_capture(with_voice, client, scope)) return ticket;
      error = "no capture was started";
    } catch (...) {
      error = what_of(std::current_exception());
    }
  }
  host_failed("begin_capture", error);
  return CaptureTicket::refused("VeltrinVoice could not start a capture: " + error);
}

// Validates the arguments itself even though long_call_precheck does the same, because
// _begin_scroll needs the cleaned spec to pass to the host. A missing callback is refused without
// a log line, since no host call was made.
std::shared_ptr<CaptureTicket> BridgeCore::_begin_scroll(const Json& args, const std::string& client) {
  const auto spec = sanitize_scroll(args);
  if (!spec) return CaptureTicket::refused(spec.refusal);
  if (!host || !host->begin_scroll_capture)
    return CaptureTicket::refused("This VeltrinVoice can't scroll windows for an agent.");
  std::string error = "no scroll was started";
  try {
    if (auto ticket = host->begin_scroll_capture(to_json(*spec.value), client)) return ticket;
  } catch (...) {
    error = what_of(std::current_exception());
  }
  host_failed("begin_scroll_capture", error);
  return CaptureTicket::refused("VeltrinVoice could not start the scroll: " + error);
}

// Gives no refusal for an empty or overlong question, so long_call_precheck has to run first. The
// question is put through clean_question before the host sees it.
std::shared_ptr<CaptureTicket> BridgeCore::_begin_ask(const Json& args, const std::string& client) {
  const std::string question = clean_question(util::field(args, "question"));
  if (!host || !host->begin_ask)
    return CaptureTicket::refused("This VeltrinVoice can't take spoken answers to an agent's question.");
  std::string error = "the question was not shown";
  try {
    if (auto ticket = host->begin_ask(question, client)) return ticket;
  } catch (...) {
    error = what_of(std::current_exception());
  }
  host_failed("begin_ask", error);
  return CaptureTicket::refused("VeltrinVoice could not show the question: " + error);
}

namespace {

// The resolved result, or nothing after marking a pending ticket abandoned.
std::optional<Json> settled(const std::shared_ptr<CaptureTicket>& ticket) {
  // A missing ticket is reported like an unfinished one, so the callers have a single timeout
  // branch.
  if (!ticket) return std::nullopt;
  if (auto result = ticket->result()) return result;
  // The result is read before the ticket is abandoned, so a capture that finished in time is
  // returned and its ticket is left as it is. This makes reading a result a final step: asking
  // while the work is still pending gives it up, so wait first.
  ticket->abandon();
  return std::nullopt;
}

}  // namespace

// Turns a ticket into the agent's answer in three steps: no result yet gives the timeout text, a
// result without ok gives the host's message, and the rest goes to _capture_result. The scroll and
// ask versions follow the same steps with their own wording.
Json BridgeCore::capture_ticket_result(const std::shared_ptr<CaptureTicket>& ticket) const {
  const auto res = settled(ticket);
  if (!res)
    return error_text(
        "Timed out waiting for the user to finish the capture. The overlay stays open \u2014 if they complete it, "
        "fetch the result with get_last_capture.");
  if (auto refusal = not_ok(*res, "The capture did not complete.")) return error_text(*refusal);
  return _capture_result(*res);
}

Json BridgeCore::scroll_ticket_result(const std::shared_ptr<CaptureTicket>& ticket) const {
  const auto res = settled(ticket);
  if (!res)
    return error_text(
        "Timed out waiting for the window to be scrolled and captured. A whole-page capture still in progress "
        "finishes into the user's History \u2014 fetch it with get_last_capture.");
  if (auto refusal = not_ok(*res, "The scroll did not complete.")) return error_text(*refusal);
  return _scroll_result(*res);
}

Json BridgeCore::ask_ticket_result(const std::shared_ptr<CaptureTicket>& ticket) const {
  const auto res = settled(ticket);
  if (!res)
    return error_text(
        "Timed out waiting for the user to answer. If they answer later, the answer is in the dictation history "
        "(get_recent_dictations, kind \"voice\", marked with your name).");
  if (auto refusal = not_ok(*res, "The user did not answer.")) return error_text(*refusal);
  return _ask_result(*res);
}

// Blocks the calling thread for up to capture_wait_s. The ticket needs no null check because
// _begin_capture returns a host ticket only after testing it and otherwise builds a refused one;
// _begin_scroll and _begin_ask keep the same rule for the two methods below.
Json BridgeCore::run_request_capture_blocking(const Json& args, const std::string& client) {
  auto ticket = _begin_capture(args, client);
  ticket->wait(capture_wait_s);
  return capture_ticket_result(ticket);
}

Json BridgeCore::run_scroll_capture_blocking(const Json& args, const std::string& client) {
  auto ticket = _begin_scroll(args, client);
  ticket->wait(capture_wait_s);
  return scroll_ticket_result(ticket);
}

Json BridgeCore::run_ask_voice_blocking(const Json& args, const std::string& client) {
  auto ticket = _begin_ask(args, client);
  ticket->wait(capture_wait_s);
  return ask_ticket_result(ticket);
}

// ---- the short tools -------------------------------------------------------------------------

Json BridgeCore::_run_last_capture() const {
  // Stays null if the callback is missing or throws, and the object test below catches both cases
  // along with an answer of the wrong type.
  Json cap;
  if (host && host->get_last_capture) {
    try {
      cap = host->get_last_capture();
    } catch (...) {
      host_failed("get_last_capture", what_of(std::current_exception()));
    }
  }
  if (!cap.is_object()) return error_text(NO_CAPTURE_TEXT);
  return _capture_result(cap);
}

// Expects kind to have been checked by _tools_call and passes it to the host unchanged, null when
// the agent left it out. Rows become one JSON text block, followed by the images as separate
// blocks that the rows refer to by number.
Json BridgeCore::_run_recent(const Json& args) const {
  const int limit = history_limit(util::field(args, "limit"));
  const std::string query = text_of(util::field(args, "query"));
  const Json& kind = util::field(args, "kind");
  // Only the JSON boolean true asks for images; a 1 or "true" leaves them out.
  const bool include_images = util::field(args, "include_images") == true;
  Json rows;
  try {
    // A missing callback and an answer that is not a list are thrown into the handler below, so
    // they are logged and worded just like a failing host call. An empty list is no failure and
    // ends in NO_HISTORY_TEXT.
    if (!host || !host->list_history) throw std::runtime_error("this VeltrinVoice keeps no history for agents");
    rows = host->list_history(limit, query, kind, include_images);
    if (!rows.is_array()) throw std::runtime_error("the history answer was not a list");
  } catch (...) {
    host_failed("list_history", what_of(std::current_exception()));
    return error_text(HISTORY_FAILED_TEXT);
  }
  Json out = Json::array();
  Json images = Json::array();
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    Json r = Json{{"ts", text_of(row.value("ts", Json()))},
                  {"kind", text_of(row.value("kind", Json()))},
                  {"text", text_of(row.value("text", Json()))}};
    // These keys are copied only when the row has them, so an entry without a picture carries no
    // empty path or size.
    for (const char* key : {"path", "width", "height", "redacted", "source"})
      if (auto it = row.find(key); it != row.end()) r[key] = *it;
    if (include_images)
      if (const auto* bytes = image_bytes(row)) {
        // Taken before the block is appended, so it is the zero-based position among the images.
        // The text block comes first in the content, which puts image 0 at content[1] and image 2
        // at content[3].
        r["image"] = images.size();
        r["downscaled"] = util::truthy(util::field(row, "downscaled"));
        const Json w = _opt_int(util::field(row, "wire_width"));
        const Json h = _opt_int(util::field(row, "wire_height"));
        // The size as sent is given as a pair or not at all; a missing or zero side drops both.
        if (!w.is_null() && !h.is_null() && w != 0 && h != 0) {
          r["wire_width"] = w;
          r["wire_height"] = h;
        }
        images.push_back(_image_block(*bytes, text_of(util::field(row, "mime"))));
      }
    out.push_back(std::move(r));
  }
  if (out.empty()) return _tool_text(NO_HISTORY_TEXT);
  Json content = Json::array({Json{{"type", "text"}, {"text", _json_text(out)}}});
  for (auto& block : images) content.push_back(std::move(block));
  return Json{{"content", std::move(content)}};
}

Json BridgeCore::_run_list_windows() const {
  Json rows;
  if (host && host->list_windows) {
    try {
      rows = host->list_windows();
    } catch (...) {
      host_failed("list_windows", what_of(std::current_exception()));
    }
  }
  if (!rows.is_array()) return error_text(NO_LISTING_TEXT);
  Json out = Json::array();
  bool any_title = false;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const std::string title = text_of(util::field(row, "title"));
    std::string app = text_of(util::field(row, "name"));
    // The display name is preferred and app_id fills in when it is empty, so a row can still be
    // told apart by its app.
    if (app.empty()) app = text_of(util::field(row, "app_id"));
    const Json w = _opt_int(util::field(row, "width"));
    const Json h = _opt_int(util::field(row, "height"));
    // One titled window is enough to show that titles can be read, which suppresses the note added
    // below.
    any_title = any_title || !title.empty();
    out.push_back(Json{{"title", title}, {"app", app}, {"width", w.is_null() ? Json(0) : w},
                       {"height", h.is_null() ? Json(0) : h}});
  }
  if (out.empty()) return _tool_text(NO_WINDOWS_TEXT);
  Json content = Json::array({Json{{"type", "text"}, {"text", _json_text(out)}}});
  // The note goes into a block of its own so that the first block remains pure JSON.
  if (!any_title) content.push_back(Json{{"type", "text"}, {"text", NO_TITLES_NOTE}});
  return Json{{"content", std::move(content)}};
}

Json BridgeCore::_run_annotate(const Json& args, const std::string& client) const {
  auto spec = sanitize_annotate(args);
  if (!spec) return error_text(spec.refusal);
  std::optional<std::string> hint;
  // With the interaction switch off, the request to show the copy is withdrawn before the host is
  // called, so the host is not asked to open a window. The drawing still goes ahead, and the hint
  // tells the agent why nothing appeared.
  if (spec.value->show && !enabled_block(settings()->interact)) {
    spec.value->show = false;
    hint = SHOW_OFF_HINT;
  }
  if (!host || !host->annotate_capture) return error_text("This VeltrinVoice can't annotate captures for an agent.");
  Json res;
  try {
    res = host->annotate_capture(to_json(*spec.value), client);
  } catch (...) {
    const std::string error = what_of(std::current_exception());
    host_failed("annotate_capture", error);
    return error_text("VeltrinVoice could not mark the capture up: " + error);
  }
  // An answer without ok is an ordinary refusal by the host and is not logged as a failed call;
  // only exceptions are.
  if (auto refusal = not_ok(res, "Nothing was drawn.")) return error_text(*refusal);
  return _annotate_result(res, hint);
}

// Same steps as the other host tools: check the arguments, check the callback, make the call, then
// check ok. The shown flag can be a constant because it is reached only after the host reported
// success.
Json BridgeCore::_run_show(const Json& args, const std::string& client) const {
  const auto spec = sanitize_show(args);
  if (!spec) return error_text(spec.refusal);
  if (!host || !host->show_capture) return error_text("This VeltrinVoice can't open captures for an agent.");
  Json res;
  try {
    res = host->show_capture(spec.value->path, client);
  } catch (...) {
    const std::string error = what_of(std::current_exception());
    host_failed("show_capture", error);
    return error_text("VeltrinVoice could not open the capture: " + error);
  }
  if (auto refusal = not_ok(res, "The capture was not opened.")) return error_text(*refusal);
  return _json_result(Json{{"ok", true}, {"path", text_of(util::field(res, "path"))}, {"shown", true}});
}

Json BridgeCore::_run_focus(const Json& args, const std::string& client) const {
  const auto spec = sanitize_focus(args);
  if (!spec) return error_text(spec.refusal);
  if (!host || !host->focus_window) return error_text("This VeltrinVoice can't bring windows to the front for an agent.");
  Json res;
  try {
    res = host->focus_window(spec.value->window, client);
  } catch (...) {
    const std::string error = what_of(std::current_exception());
    host_failed("focus_window", error);
    return error_text("VeltrinVoice could not focus the window: " + error);
  }
  if (auto refusal = not_ok(res, "The window was not focused.")) return error_text(*refusal);
  // A denied switch is not an error: ok stays true, focused becomes false and the hint explains
  // it. An agent therefore has to read focused, not just ok.
  const bool focused = util::truthy(util::field(res, "focused"));
  Json payload = Json{{"ok", true}, {"window", text_of(util::field(res, "window"))}, {"focused", focused}};
  if (!focused) payload["hint"] = FOCUS_DENIED_HINT;
  return _json_result(payload);
}

// ---- the dispatch ----------------------------------------------------------------------------

RpcAnswer BridgeCore::_tools_call(const Json& id, const Json& params, const Json& body, const Headers* headers) {
  const Json& name_value = util::field(params, "name");
  const Json& given_args = util::field(params, "arguments");
  // A missing or non-object arguments value is replaced by an empty object, so the tools below can
  // rely on getting an object.
  const Json args = given_args.is_object() ? given_args : Json::object();
  const std::string client = client_name_from(body, headers);

  const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
  if (!name_value.is_string() || !listed(ALL_TOOLS, name)) {
    std::string shown = name_value.is_string() ? name : util::printed_form(name_value);
    // A name of 150 code points is echoed as its first 100 plus an ellipsis. Cutting by code
    // points keeps a multi-byte character from being split.
    if (util::cp_length(shown) > SHOWN_NAME_MAX) shown = util::cp_cut(shown, SHOWN_NAME_MAX) + "\u2026";
    return {200, _rpc_error(id, INVALID_PARAMS, "unknown tool: " + quoted_literal(shown))};
  }
  if (!tool_enabled(name)) return {200, _rpc_result(id, error_text(off_message(name)))};
  // Placed after the name and switch checks but before the argument checks, so a call refused for
  // bad arguments still counts as activity, while one to an unknown or switched-off tool does not.
  _activity(client, name);
  if (auto refusal = long_call_precheck(name, args)) return {200, _rpc_error(id, INVALID_PARAMS, *refusal)};

  const double started = monotonic_now();
  try {
    Json result;
    if (name == TOOL_LAST_CAPTURE) {
      result = _run_last_capture();
    } else if (name == TOOL_RECENT_DICTATIONS) {
      const Json& kind = util::field(args, "kind");
      // A missing kind is allowed and means no filter was given. This return leaves from inside
      // the try block, so a refused kind writes no timing line.
      if (!kind.is_null() && !(kind.is_string() && listed(HISTORY_KINDS, kind.get<std::string>())))
        return {200, _rpc_error(id, INVALID_PARAMS, KIND_REFUSAL)};
      result = _run_recent(args);
    } else if (name == TOOL_LIST_WINDOWS) {
      result = _run_list_windows();
    } else if (name == TOOL_ANNOTATE) {
      result = _run_annotate(args, client);
    } else if (name == TOOL_SHOW_CAPTURE) {
      result = _run_show(args, client);
    } else if (name == TOOL_FOCUS_WINDOW) {
      result = _run_focus(args, client);
    } else if (name == TOOL_REQUEST_CAPTURE) {
      // The three capture-like tools hold this thread until their ticket settles or the wait runs
      // out, so the time logged below includes waiting for the user.
      result = run_request_capture_blocking(args, client);
    } else if (name == TOOL_ASK_VOICE) {
      result = run_ask_voice_blocking(args, client);
    } else {
      // Whatever listed name is left is run as a scroll capture, so a new entry in ALL_TOOLS needs
      // its own branch above.
      result = run_scroll_capture_blocking(args, client);
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", monotonic_now() - started);
    log("mcp: " + name + " for " + client + " took " + took + "s");
    return {200, _rpc_result(id, std::move(result))};
  } catch (...) {
    const std::string error = what_of(std::current_exception());
    log("mcp: tool " + name + " failed: " + error, "warning");
    return {200, _rpc_result(id, error_text("The " + name + " tool failed inside VeltrinVoice: " + error))};
  }
}

}  // namespace vv::mcp_bridge
