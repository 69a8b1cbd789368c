#pragma once
// The nine tools the agent bridge offers: their names and groups, the bounds of their arguments,
// the specs tools/list returns, the server's usage guide and the shell line that streams the
// user's captures to an agent.
//
// Everything is computed from a settings snapshot and nothing else, so the same settings always
// give byte-identical specs and text (the tools fingerprint relies on it); nothing is cached, and
// every spec handed out is a fresh copy the caller may change.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

inline constexpr std::string_view TOOL_LAST_CAPTURE = "get_last_capture";
inline constexpr std::string_view TOOL_RECENT_DICTATIONS = "get_recent_dictations";
inline constexpr std::string_view TOOL_REQUEST_CAPTURE = "request_capture";
inline constexpr std::string_view TOOL_ASK_VOICE = "ask_voice";
inline constexpr std::string_view TOOL_LIST_WINDOWS = "list_windows";
inline constexpr std::string_view TOOL_SCROLL_CAPTURE = "scroll_and_capture";
inline constexpr std::string_view TOOL_ANNOTATE = "annotate_capture";
inline constexpr std::string_view TOOL_SHOW_CAPTURE = "show_capture";
inline constexpr std::string_view TOOL_FOCUS_WINDOW = "focus_window";

// Tool name -> its key in the `tools` switch map of the settings block.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> TOOL_TOGGLE{{
    {TOOL_LAST_CAPTURE, "last_capture"},
    {TOOL_RECENT_DICTATIONS, "recent_dictations"},
    {TOOL_REQUEST_CAPTURE, "request_capture"},
    {TOOL_ASK_VOICE, "ask_voice"},
    {TOOL_LIST_WINDOWS, "list_windows"},
}};
// The tools that follow the one interaction switch.
inline constexpr std::array<std::string_view, 3> INTERACT_TOOLS{TOOL_SCROLL_CAPTURE, TOOL_SHOW_CAPTURE,
                                                                TOOL_FOCUS_WINDOW};
// Catalog order; tools/list keeps it.
inline constexpr std::array<std::string_view, 9> ALL_TOOLS{
    TOOL_LAST_CAPTURE, TOOL_RECENT_DICTATIONS, TOOL_REQUEST_CAPTURE, TOOL_ASK_VOICE,   TOOL_LIST_WINDOWS,
    TOOL_SCROLL_CAPTURE, TOOL_ANNOTATE,        TOOL_SHOW_CAPTURE,    TOOL_FOCUS_WINDOW};
// The tools that wait for a person or a long job, answered over an event stream.
inline constexpr std::array<std::string_view, 3> LONG_WAIT_TOOLS{TOOL_REQUEST_CAPTURE, TOOL_ASK_VOICE,
                                                                 TOOL_SCROLL_CAPTURE};
// What the client ledger counts per client: every tool, then a parked capture-stream wait.
inline constexpr std::array<std::string_view, 10> COUNTED_ACTIVITY{
    TOOL_LAST_CAPTURE, TOOL_RECENT_DICTATIONS, TOOL_REQUEST_CAPTURE, TOOL_ASK_VOICE, TOOL_LIST_WINDOWS,
    TOOL_SCROLL_CAPTURE, TOOL_ANNOTATE, TOOL_SHOW_CAPTURE, TOOL_FOCUS_WINDOW, "await_capture"};

// Argument bounds; the schemas below state the same numbers.
inline constexpr std::array<std::string_view, 2> SCROLL_MODES{"step", "full"};
inline constexpr std::array<std::string_view, 4> SCROLL_DIRECTIONS{"down", "up", "left", "right"};
inline constexpr int SCROLL_CLICKS_DEFAULT = 3;
inline constexpr int SCROLL_CLICKS_MAX = 10;
inline constexpr std::array<std::string_view, 3> QUALITY_TIERS{"low", "mid", "high"};
inline constexpr std::array<std::string_view, 6> MARK_TYPES{"box", "arrow", "line", "underline", "highlight", "redact"};
inline constexpr std::array<std::string_view, 3> MARK_WIDTHS{"thin", "medium", "thick"};
inline constexpr std::array<std::string_view, 2> MARK_STYLES{"blur", "block"};
inline constexpr std::size_t MARKS_MAX = 40;
inline constexpr std::array<std::string_view, 2> COORD_SPACES{"file", "wire"};
// Most code points in a path argument (the system header owns the name PATH_MAX).
inline constexpr std::size_t PATH_ARG_MAX = 4096;
inline constexpr std::size_t ASK_QUESTION_MAX = 500;
inline constexpr std::array<std::string_view, 4> HISTORY_KINDS{"voice", "polished", "prompt", "crop"};
inline constexpr std::size_t INLINE_IMAGES_MAX = 10;
inline constexpr std::array<std::string_view, 4> AUTO_CAPTURE_SCOPES{"active_window", "full_screen", "last_region",
                                                                     "agent"};
inline constexpr std::array<std::string_view, 3> AGENT_AREAS{"active_window", "full_screen", "last_region"};
inline constexpr int RECT_MIN_EDGE = 8;
// Bounds of coordinates and of a capture rectangle's edges, in logical pixels.
inline constexpr double COORD_ABS_MAX = 1'000'000;
inline constexpr int RECT_MAX_EDGE = 100'000;
// Most code points kept of a window name, and most in a mark's colour.
inline constexpr std::size_t WINDOW_NAME_MAX = 200;
inline constexpr std::size_t MARK_COLOR_MAX = 32;

// What shapes the specs and the guide: the bridge's settings snapshot and what the window system
// can do. Null means absent; every value of the wrong shape falls back as described.
struct ToolInputs {
  util::Json tools_enabled;   // switch key -> boolean; absent or empty: all on; a missing key is on
  util::Json auto_capture;    // {enabled, scope}; on only when a map with enabled true
  util::Json capture_stream;  // {enabled}; the guide only
  util::Json window_grab;     // true, false, anything else unknown
  util::Json interact;        // {enabled}; on only when a map with enabled true
  util::Json window_scroll;   // "posted", "pointer", "accessibility"; anything else unknown
  util::Json window_focus;    // only false counts; true and anything else add nothing
};

// The specs of the offered tools, in catalog order: each exactly {name, description,
// inputSchema}. A fresh list of fresh specs on every call.
util::Json tool_specs(const ToolInputs& in = {});

// The usage guide: lines joined by line feeds, no trailing one.
std::string server_instructions(const ToolInputs& in = {});

// The per-machine sentences (possibly empty), keyed by the scroll style or the grab flag.
std::string scroll_note(const util::Json& window_scroll);
std::string window_grab_note(const util::Json& window_grab);
std::string aim_summary(const util::Json& window_grab);
std::string list_windows_reach(const util::Json& window_grab);
std::string window_grab_howto(const util::Json& window_grab);

// The sentence that ends get_last_capture's description: how to receive captures as they happen.
std::string await_hint();

// The shell line that starts this program as the await-capture connector, following new captures:
// the running executable (a source run is the dev build's own executable too: there is no
// interpreter or launcher script to name, and the line must start a connector, not a build).
std::string await_command();
// The running program's path ("veltrinvoice" when unknown); a file replaced while it runs is
// named without the " (deleted)" mark.
std::string own_executable();
// The same line for a given executable path. A part holding a blank or a backslash (a Windows
// path) is double-quoted. So is a POSIX path holding another character a shell treats specially
// (; & | < > ( ) ' * ? and the like), and one holding a character that double quotes would still
// expand or end on (" $ `) is single-quoted instead: the line must start this program, whatever
// folder it sits in.
std::string await_command_for(std::string_view executable);
// One part of such a line, quoted by those rules.
std::string shell_part(std::string_view part);

}  // namespace vv::mcp_bridge
