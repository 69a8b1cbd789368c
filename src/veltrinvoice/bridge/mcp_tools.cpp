/*
 * Builds the texts an AI client reads about this server: the list of tools with their input
 * schemas, and the longer guide on using them. Both are produced from the same ToolInputs, which
 * shape_of first reduces to a few flags, so the list and the guide agree on what is switched on. A
 * catalog function per tool gives the fixed wording; tool_specs then filters the catalog and adds
 * or replaces sentences according to the settings and to what this machine's window system can do.
 * No state is kept between calls, so changed inputs show up in the next result.
 */
#include "veltrinvoice/bridge/mcp_tools.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/join.h"
#include "veltrinvoice/util/executable.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// --- reading the shaping inputs --------------------------------------------------------------------

bool map_enabled(const Json& block) {
  // Strict on purpose of the result: just a JSON true under `enabled` counts as on. A missing
  // block, a missing key, the number 1 or the string "true" all read as off, so these features
  // stay off unless the setting is explicit.
  if (!block.is_object()) return false;
  auto it = block.find("enabled");
  return it != block.end() && it->is_boolean() && it->get<bool>();
}

// A switch is on unless the map holds its key with a false value; an absent or empty map turns
// every switch on.
bool switch_on(const Json& tools_enabled, std::string_view tool) {
  // The opposite default to map_enabled: without settings the tools are on. The lookup goes
  // through TOOL_TOGGLE because the map is keyed by the settings key paired with a tool, not by
  // the tool's own name.
  if (!tools_enabled.is_object() || tools_enabled.empty()) return true;
  for (const auto& [name, key] : TOOL_TOGGLE) {
    if (name != tool) continue;
    auto it = tools_enabled.find(key);
    if (it == tools_enabled.end()) return true;
    return util::truthy(*it);  // as the settings block's own normaliser reads it
  }
  // A name without a TOOL_TOGGLE entry has no switch that could turn it off. shape_of passes in
  // names taken from that table, so it does not reach this return.
  return true;
}

// The inputs boiled down to the decisions that tool_specs and server_instructions both branch on.
// The window_grab and window_scroll values are not held here; those are read straight from
// ToolInputs by the functions that word them.
struct Shape {
  // shape_of writes one element per TOOL_TOGGLE entry, so this size has to grow together with that
  // table.
  bool on[5];  // in TOOL_TOGGLE order
  bool auto_on = false;
  std::string scope;  // meaningful only with auto_on
  bool interact = false;
  bool stream = false;
  bool focus_off = false;

  bool tool_on(std::string_view tool) const {
    // A tool that is not in TOOL_TOGGLE gives false here, although switch_on would give true for
    // it. Callers therefore have to ask about toggled tools alone, and tool_specs settles the
    // others before it gets to this call.
    for (std::size_t i = 0; i < TOOL_TOGGLE.size(); ++i)
      if (TOOL_TOGGLE[i].first == tool) return on[i];
    return false;
  }
  // True when the client may choose the target of each capture itself. It implies auto_on, which
  // matters for the order in which callers test the two.
  bool agent_scope() const { return auto_on && scope == "agent"; }
};

Shape shape_of(const ToolInputs& in) {
  Shape s{};
  for (std::size_t i = 0; i < TOOL_TOGGLE.size(); ++i) s.on[i] = switch_on(in.tools_enabled, TOOL_TOGGLE[i].first);
  s.auto_on = map_enabled(in.auto_capture);
  if (s.auto_on) {
    // An enabled block without a `scope` key means the active window. A scope that is present but
    // not a string becomes empty instead, which matches no known scope: scope_note then adds
    // nothing and scope_words falls back to "the screen".
    s.scope = "active_window";
    auto it = in.auto_capture.find("scope");
    if (it != in.auto_capture.end()) s.scope = it->is_string() ? it->get<std::string>() : std::string();
  }
  s.interact = map_enabled(in.interact);
  s.stream = map_enabled(in.capture_stream);
  // Needs an explicit false. An absent or non-boolean value means the ability is not known, and
  // then no sentence about focus being unavailable is added.
  s.focus_off = in.window_focus.is_boolean() && !in.window_focus.get<bool>();
  return s;
}

// Whether a window capture yields the window's own content (Yes), a crop of the screen (No), or
// whether that is not known. Keeping Unknown apart from No stops the texts from promising or
// denying something that has not been established.
enum class Grab { Yes, No, Unknown };
Grab grab_of(const Json& window_grab) {
  if (!window_grab.is_boolean()) return Grab::Unknown;
  return window_grab.get<bool>() ? Grab::Yes : Grab::No;
}

// --- schema pieces ---------------------------------------------------------------------------------

template <std::size_t N>
Json enum_of(const std::array<std::string_view, N>& values) {
  // Starting from an explicit array keeps the result a JSON list whatever N is. The views are
  // copied into strings, so the schema does not depend on the constants' storage.
  Json out = Json::array();
  for (auto v : values) out.push_back(std::string(v));
  return out;
}

// Closes the object to undeclared keys through additionalProperties, so a new argument has to be
// added to `properties` before the schema admits it. `required` is left out altogether when
// nothing is required, as in the schemas without arguments.
Json object_schema(Json properties, std::vector<std::string> required = {}) {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = required;
  out["additionalProperties"] = false;
  return out;
}

Json with_description(Json schema, std::string description) {
  schema["description"] = std::move(description);
  return schema;
}

// The limit is converted to a signed 64-bit integer so that it can be negated and so that both
// bounds are written as whole numbers, also where `type` is "number". The range is symmetric
// because a coordinate can be negative, for example on a screen to the left of the primary one.
Json coord(const char* type) {
  const auto limit = static_cast<std::int64_t>(COORD_ABS_MAX);
  return Json{{"type", type}, {"minimum", -limit}, {"maximum", limit}};
}

Json point_schema() {
  return object_schema(Json{{"x", coord("number")}, {"y", coord("number")}}, {"x", "y"});
}

Json mark_rect_schema() {
  // The lower bound is exclusive: a width of 0.5 fits the schema, a width of 0 does not. x and y
  // may still be negative, since they come from coord().
  Json edge = Json{{"type", "number"}, {"exclusiveMinimum", 0}, {"maximum", static_cast<std::int64_t>(COORD_ABS_MAX)}};
  return object_schema(Json{{"x", coord("number")}, {"y", coord("number")}, {"w", edge}, {"h", edge}},
                       {"x", "y", "w", "h"});
}

Json capture_rect_schema() {
  // Unlike a mark's rectangle this one takes whole numbers, and its edges have inclusive limits at
  // both ends, so RECT_MIN_EDGE itself is accepted.
  Json edge = Json{{"type", "integer"}, {"minimum", RECT_MIN_EDGE}, {"maximum", RECT_MAX_EDGE}};
  return object_schema(Json{{"x", coord("integer")}, {"y", coord("integer")}, {"w", edge}, {"h", edge}},
                       {"x", "y", "w", "h"});
}

// Puts together the three fields of an MCP tool entry. tool_specs relies on this form later: it
// takes `description` as a string to extend and passes `inputSchema` on to have properties added.
Json spec(std::string_view name, std::string description, Json input_schema) {
  Json out = Json::object();
  out["name"] = std::string(name);
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(input_schema);
  return out;
}

// --- the nine specs as the catalog holds them ------------------------------------------------------

Json last_capture_spec() {
  return spec(TOOL_LAST_CAPTURE,
              "Get the user's most recent VeltrinVoice screen capture (Zori & Vodaz): the image plus a JSON block "
              "with the spoken note (`note`), the time stamp (`ts`), the app it was taken over (`app`), the image "
              "file's local `path` (always the full-quality original; large images are attached downscaled), the "
              "file's and the attached copy's pixel sizes (`file`, `wire`), the display's device-pixel ratio "
              "(`file.dpr`), the screen `region` captured, whether the user redacted part of it (`redacted`, with "
              "the redacted rectangles in file pixels in `redactions`: reason about them as deliberately hidden, "
              "not as content) and `source` (`screen`: a crop of the composited screen, anything covering that "
              "area is in the picture; `window`: one window's own content).",
              object_schema(Json::object()));
}

Json recent_dictations_spec() {
  Json props = Json::object();
  props["limit"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10},
                        {"description", "How many entries to return (newest first)."}};
  // The image limit is written into the sentence from INLINE_IMAGES_MAX, so the text a client
  // reads follows the constant when that changes.
  props["include_images"] =
      Json{{"type", "boolean"},
           {"default", false},
           {"description", "Also attach the crop entries' images as image blocks after the JSON, newest first, at most " +
                               std::to_string(INLINE_IMAGES_MAX) +
                               ", downscaled to share one transfer budget; each such row then carries `image`, the "
                               "index of its block. Off by default: on this machine reading the file at `path` costs "
                               "no context."}};
  props["query"] = Json{{"type", "string"}, {"description", "Optional case-insensitive substring filter."}};
  props["kind"] =
      Json{{"type", "string"}, {"enum", enum_of(HISTORY_KINDS)}, {"description", "Optional entry-kind filter."}};
  return spec(TOOL_RECENT_DICTATIONS,
              "Search the user's VeltrinVoice dictation history and return the newest matching entries as a JSON "
              "list of {ts, kind, text}. A crop entry (a screen capture) also carries the capture's local file "
              "`path`, its pixel `width`/`height`, `redacted` (true/false, or \"unknown\" for an older entry) and "
              "`source` (`screen` or `window`, as in get_last_capture), so several captures can be compared by "
              "reading the files. Images are not inlined unless `include_images` is true.",
              object_schema(std::move(props)));
}

Json with_voice_property() {
  return Json{{"type", "boolean"},
              {"default", false},
              {"description", "Also record a short spoken note while the user captures."}};
}

Json request_capture_spec() {
  // This wording describes the overlay and is used while automatic capture is off. With it on,
  // tool_specs replaces the description but keeps this schema, so `with_voice` is offered in both
  // modes.
  return spec(TOOL_REQUEST_CAPTURE,
              "Ask the user to snip part of their screen: VeltrinVoice opens its normal capture overlay, the user "
              "selects a region, may annotate or redact it, and confirms, or declines with Esc. Nothing is shared "
              "until the user finishes. The result is the image (plus a spoken note if `with_voice` was requested). "
              "This can take a while; if it times out, the finished capture is still retrievable with "
              "get_last_capture. The result carries the same JSON metadata as get_last_capture (sizes, "
              "device-pixel ratio, region, redaction).",
              object_schema(Json{{"with_voice", with_voice_property()}}));
}

Json ask_voice_spec() {
  // ASK_QUESTION_MAX sets the schema's maxLength and is also printed in the description below, so
  // a client learns the limit from either place. minLength 1 rules out an empty question.
  Json question = Json{{"type", "string"},
                       {"minLength", 1},
                       {"maxLength", ASK_QUESTION_MAX},
                       {"description",
                        "The question to show the user \u2014 one sentence, specific, answerable in a few spoken "
                        "words."}};
  return spec(TOOL_ASK_VOICE,
              "Ask the user ONE short question and get their spoken answer as text. VeltrinVoice shows the question "
              "beside its floating button with an Answer button; the user answers by speaking (transcribed on the "
              "device by their normal dictation pipeline) or declines. Nothing is recorded until they press "
              "Answer, and the answer comes only to you, never typed into the app they are working in. Use it for "
              "a quick decision or a fact only the user has; keep the question specific and under " +
                  std::to_string(ASK_QUESTION_MAX) +
                  " characters. A declined or ignored question comes back as an error and starts a short cooldown "
                  "\u2014 don't repeat it right away. The wait is bounded (about two minutes); if it times out and "
                  "the user answers later, the answer is in the dictation history (get_recent_dictations). Returns "
                  "JSON {ok, answer, ts, question}.",
              object_schema(Json{{"question", std::move(question)}}, {"question"}));
}

Json list_windows_spec() {
  return spec(TOOL_LIST_WINDOWS,
              "List the user's open windows (title, app and size, front-most first) so that a capture can be aimed "
              "at one by name with request_capture's `window` argument (offered when the user's auto-capture scope "
              "lets you choose). Available on Windows, macOS and X11 Linux; on Wayland it reports that window "
              "listing is unavailable. On macOS the titles need the Screen Recording permission: without it rows "
              "carry the app name only, and aiming by app name still works. Returns a JSON list of {title, app, "
              "width, height}.",
              object_schema(Json::object()));
}

Json window_property(std::string description) {
  return Json{{"type", "string"}, {"minLength", 1}, {"description", std::move(description)}};
}

// Only `window` is required. `direction`, `clicks` and `capture` have a meaning in step mode
// alone, but the schema does not tie them to `mode`; their descriptions carry that rule. What
// scrolling does to the pointer or the focus differs between systems, so tool_specs appends that
// sentence from scroll_note instead of having it here.
Json scroll_capture_spec() {
  Json props = Json::object();
  props["window"] = window_property(
      "The window: a case-insensitive substring of its title or app (see list_windows). Exactly one must match "
      "\u2014 none or several is refused with the candidates listed.");
  props["mode"] = Json{{"type", "string"},
                       {"enum", enum_of(SCROLL_MODES)},
                       {"default", "step"},
                       {"description",
                        "step scrolls by `clicks` and captures once; full takes the whole scrollable content as ONE "
                        "tall image and scrolls the window back afterwards."}};
  props["direction"] = Json{{"type", "string"},
                            {"enum", enum_of(SCROLL_DIRECTIONS)},
                            {"default", "down"},
                            {"description", "step mode: which way to scroll."}};
  props["clicks"] = Json{{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", SCROLL_CLICKS_MAX},
                         {"default", SCROLL_CLICKS_DEFAULT},
                         {"description", "step mode: wheel notches to send (about three lines each in most apps)."}};
  props["at"] = with_description(
      point_schema(),
      "Where in the window to aim the wheel, in the window's own logical coordinates (0..width, 0..height as "
      "list_windows reports; default its centre), for a side panel or a file tree.");
  props["capture"] = Json{{"type", "boolean"},
                          {"default", true},
                          {"description",
                           "step mode: also return a capture (the `changed` verdict needs the pixels either way; "
                           "false saves the transfer)."}};
  props["focus"] = Json{{"type", "boolean"},
                        {"default", false},
                        {"description", "Bring the window to the front first (where this system supports it)."}};
  // No `default` key is declared for this property, unlike `mode` or `clicks`; the default tier is
  // named in the description only.
  props["quality"] = Json{{"type", "string"},
                          {"enum", enum_of(QUALITY_TIERS)},
                          {"description",
                           "Saved image tier; default high (lossless). For a full-mode page a smaller tier caps the "
                           "WIDTH, not the height."}};
  return spec(TOOL_SCROLL_CAPTURE,
              "Scroll ONE open window (aimed by name, like request_capture's `window`) and capture it. The app takes "
              "the capture itself: no overlay and nothing for the user to do; the button animates and a "
              "notification names the window each time. Two modes. `step` (the default) sends `clicks` wheel "
              "notches in `direction` and returns a fresh capture with `changed`: whether the picture actually "
              "moved, judged from the pixels and never from the OS's return value, so loop until `changed` is "
              "false (the end of the content, or an app that ignores wheel input). There is no keyboard here (no "
              "Home/End/PageDown): read screen by screen with `clicks`. `full`: the app scrolls the window itself, "
              "screen by screen, stitches the shots into ONE tall image, saves it as one file and scrolls the "
              "window back to where it started; it returns `pages`, `scrolled_px`, `truncated` (a cap or a lost "
              "match ended it early; what was stitched so far is still returned) and `restored`. A tall image is "
              "attached heavily downscaled (`wire` says so): read the full file at `path`, or use step mode. `at` "
              "aims the wheel inside the window (a side panel, a file tree) in the window's own logical "
              "coordinates, 0 to width and height as list_windows reports them (a capture's file pixels divided by "
              "its `dpr`), by default its centre. Returns the same JSON as get_last_capture plus the scroll fields "
              "and `content_hash`.",
              object_schema(std::move(props), {"window"}));
}

Json annotate_spec() {
  // One mark of the list. Which geometry a mark needs depends on its type: a box takes `rect`, an
  // arrow takes `from` and `to`, and an underline takes either. The schema therefore requires just
  // `type`, and the pairing is explained in the tool's description.
  Json mark = Json::object();
  mark["type"] = Json{{"type", "string"}, {"enum", enum_of(MARK_TYPES)}};
  mark["rect"] = mark_rect_schema();
  mark["from"] = point_schema();
  mark["to"] = point_schema();
  mark["color"] = Json{{"type", "string"}, {"minLength", 1}, {"maxLength", MARK_COLOR_MAX}};
  mark["width"] = Json{{"type", "string"}, {"enum", enum_of(MARK_WIDTHS)}};
  mark["style"] = Json{{"type", "string"}, {"enum", enum_of(MARK_STYLES)}};

  Json props = Json::object();
  // MARKS_MAX bounds the array here and is repeated in the description, so the two limits cannot
  // drift apart. At least one mark is needed; an empty list does not fit the schema.
  props["marks"] = Json{{"type", "array"},
                        {"minItems", 1},
                        {"maxItems", MARKS_MAX},
                        {"items", object_schema(std::move(mark), {"type"})},
                        {"description", "The marks to draw, in order."}};
  props["coord_space"] = Json{{"type", "string"},
                              {"enum", enum_of(COORD_SPACES)},
                              {"default", "file"},
                              {"description", "The space the marks are in: the file's pixels, or the downscaled wire "
                                              "copy's."}};
  props["path"] = Json{{"type", "string"},
                       {"maxLength", PATH_ARG_MAX},
                       {"description",
                        "Which capture: a local `path` from a capture answer or the history (it must be one "
                        "VeltrinVoice saved); by default the newest."}};
  props["show"] = Json{{"type", "boolean"},
                       {"default", false},
                       {"description",
                        "Also open the marked copy in the user's image viewer (needs the interaction switch)."}};
  return spec(TOOL_ANNOTATE,
              "Draw on a COPY of a capture with the same marks as the user's Zori & Vodaz toolbar \u2014 `box` (a "
              "rectangle round something), `arrow`, `line`, `underline`, `highlight` (a translucent marker) and "
              "`redact` (blur or block: the pixels are destroyed in the copy) \u2014 and get the copy back as a new "
              "capture. The original file is never changed; the copy lands in the user's History marked as yours. "
              "Use it to point out something the user can't find: box it, arrow it, then `show: true` opens the "
              "copy on their screen (needs the interaction switch), or call show_capture with the returned path. "
              "Coordinates are FILE pixels of the source capture by default (`file.width`/`file.height` in its "
              "JSON); if you worked from the downscaled attached image, say `coord_space: \"wire\"` and give wire "
              "pixels, which the app scales. Each mark: `type`, then `rect {x, y, w, h}` for box, redact, underline "
              "and highlight, or `from {x, y}` and `to {x, y}` for arrow and line (underline and highlight take "
              "either), optional `color` (red, amber, green, blue, black, white or #rrggbb; default red), `width` "
              "(thin, medium, thick; default medium, scaled up on large images) and `style` (blur or block, redact "
              "only). At most " +
                  std::to_string(MARKS_MAX) +
                  " marks; a bad mark refuses the whole call with its index and reason, nothing half-drawn. Returns "
                  "the new capture's JSON (path, sizes, redactions including the source's own, `content_hash`) plus "
                  "`marks` (how many were drawn) and `shown`.",
              object_schema(std::move(props), {"marks"}));
}

Json show_capture_spec() {
  Json props = Json::object();
  props["path"] = Json{{"type", "string"},
                       {"maxLength", PATH_ARG_MAX},
                       {"description", "The capture's local path; default the newest."}};
  // `path` is optional, so object_schema gets no required names and a call with an empty argument
  // object fits the schema, which means the newest capture.
  return spec(TOOL_SHOW_CAPTURE,
              "Open a capture in the user's own image viewer (the system's default app for images) so that they SEE "
              "it \u2014 the way to hand them a picture such as a marked-up copy from annotate_capture. `path` must "
              "be a capture VeltrinVoice itself saved (from any capture answer or the history), never an arbitrary "
              "file; by default the newest capture. The user gets a notification naming you. Returns JSON {ok, "
              "path, shown}.",
              object_schema(std::move(props)));
}

Json focus_window_spec() {
  return spec(TOOL_FOCUS_WINDOW,
              "Bring ONE open window (aimed by name, see list_windows) to the front and give it keyboard focus, "
              "un-minimising it first. It is refused while the user is dictating (it would steal their focus "
              "mid-typing). An OS that denies the switch is reported honestly (`focused: false`). The user sees "
              "the window come forward and a notification naming you. Returns JSON {ok, window, focused}.",
              object_schema(Json{{"window", window_property("The window: a case-insensitive substring of its title "
                                                            "or app; exactly one must match.")}},
                            {"window"}));
}

// A fresh copy of each catalog spec, in ALL_TOOLS order.
Json catalog_spec(std::string_view tool) {
  if (tool == TOOL_LAST_CAPTURE) return last_capture_spec();
  if (tool == TOOL_RECENT_DICTATIONS) return recent_dictations_spec();
  if (tool == TOOL_REQUEST_CAPTURE) return request_capture_spec();
  if (tool == TOOL_ASK_VOICE) return ask_voice_spec();
  if (tool == TOOL_LIST_WINDOWS) return list_windows_spec();
  if (tool == TOOL_SCROLL_CAPTURE) return scroll_capture_spec();
  if (tool == TOOL_ANNOTATE) return annotate_spec();
  if (tool == TOOL_SHOW_CAPTURE) return show_capture_spec();
  // The fallback for a name that matched none of the tests above. A tool added to ALL_TOOLS needs
  // its own test before this line, or it would be listed under the wrong name and schema.
  return focus_window_spec();
}

// The text starts with its own space so that it can be spliced in front of a full stop:
// "full_screen" gives "no confirmation (the full screen). A brief on-screen flash". The scope
// "agent" adds nothing, because there the target is chosen per call and aim_summary explains it.
std::string scope_note(const std::string& scope) {
  if (scope == "active_window") return " (the active window only)";
  if (scope == "full_screen") return " (the full screen)";
  if (scope == "last_region") return " (the region the user last snipped)";
  return "";
}

// The same scopes as scope_note, worded to stand inside a sentence. server_instructions calls it
// after it has dealt with the agent scope, so the last return serves scopes that were not
// recognised.
std::string scope_words(const std::string& scope) {
  if (scope == "active_window") return "the active window";
  if (scope == "full_screen") return "the full screen";
  if (scope == "last_region") return "the region the user last snipped";
  return "the screen";
}

std::string auto_capture_description(const std::string& scope) {
  return "Capture the user's screen and return it immediately. The user has enabled automatic capture in "
         "VeltrinVoice, so this returns a screenshot right away with no overlay and no confirmation" +
         scope_note(scope) +
         ". A brief on-screen flash and a notification tell the user it happened. The result is the image plus the "
         "same JSON metadata as get_last_capture (local path, sizes, device-pixel ratio, region).";
}

// Changes the given schema in place and expects the `properties` object that object_schema made.
// The new arguments join `with_voice` and none of them becomes required, so a call without a
// target remains valid and falls to the default area, the active window.
void add_agent_aims(Json& schema, const Json& window_grab) {
  Json& props = schema["properties"];
  props["area"] = Json{{"type", "string"},
                       {"enum", enum_of(AGENT_AREAS)},
                       {"default", "active_window"},
                       {"description",
                        "Which area to capture: active_window (the active window only), full_screen, or last_region "
                        "(the rectangle of the user's most recent Zori & Vodaz selection, to re-check the same spot "
                        "after a change)."}};
  props["rect"] = with_description(
      capture_rect_schema(),
      "Capture exactly this rectangle instead of `area`, in virtual-desktop logical coordinates (the space the app "
      "reports window and screen geometry in). Refused when it lies off every connected screen.");
  // The order of precedence is told to the client here: with all three given, `rect` is used, then
  // `window`, then `area`. The sentence on what a window capture contains is appended last because
  // it depends on the machine.
  props["window"] =
      Json{{"type", "string"},
           {"description",
            "Capture one open window by name: a case-insensitive substring of its title or app (see list_windows). "
            "Exactly one window must match; none or several is refused with the candidates listed, never a guess (an "
            "exact title or app match breaks a tie). `rect` wins over `window`; both win over `area`. " +
                window_grab_note(window_grab)}};
}

using util::join;

// --- the await command -----------------------------------------------------------------------------

bool posix_plain(unsigned char c) {
  // Characters that can stand in a shell word without quotes. The parameter is unsigned so that
  // bytes from 0x80 up, the parts of a UTF-8 character, compare as large values; an accented
  // letter in a path therefore does not force quoting.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
         std::string_view("_-./:@%+=,").find(static_cast<char>(c)) != std::string_view::npos;
}


}  // namespace

// Makes one word of a command line that a person or a client can paste. A plain word such as
// /opt/app/run stays as it is, /opt/My App/run gets double quotes, and a word in which double
// quotes would still let the shell act on something gets single quotes.
std::string shell_part(std::string_view part) {
  // A backslash is taken as the sign of a Windows path. Such a path is put in double quotes
  // whatever else it holds, because cmd.exe does not treat single quotes as quoting.
  const bool windows_path = part.find('\\') != std::string_view::npos;
  if (windows_path || part.find(' ') != std::string_view::npos) {
    if (windows_path || part.find_first_of("\"$`") == std::string_view::npos)
      return "\"" + std::string(part) + "\"";
  } else {
    // An empty part is not plain. It passes on to the next test and comes out as "", so it still
    // counts as an argument instead of vanishing from the command.
    bool plain = !part.empty();
    for (unsigned char c : part) plain = plain && posix_plain(c);
    if (plain) return std::string(part);
    // Reached by words without a space that hold some other special character, for example
    // /opt/app(1)/run, whose parentheses lose their meaning inside double quotes.
    if (part.find_first_of("\"$`") == std::string_view::npos) return "\"" + std::string(part) + "\"";
  }
  // Double quotes would still expand $ and ` or end on ": single quotes hold everything but
  // themselves.
  std::string out = "'";
  // A single quote cannot be escaped within single quotes, so the string is closed, an escaped
  // quote is added and the string is opened again: a$'b becomes 'a$'\''b'.
  for (char c : part) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// When the path cannot be determined the bare name is used, which leaves it to the shell's search
// path to find the program.
std::string own_executable() { return util::own_executable().value_or("veltrinvoice"); }

// --- per-machine sentences -------------------------------------------------------------------------

std::string scroll_note(const Json& window_scroll) {
  // A value that is not a string becomes an empty style and ends, like a style not named below, at
  // the last sentence, which makes no promise about this system.
  const std::string style = window_scroll.is_string() ? window_scroll.get<std::string>() : std::string();
  if (style == "posted")
    return "On this system scrolling is a message posted to the window: no pointer or focus change, and it works "
           "while the window is behind other windows; the window need not be visible or in front.";
  if (style == "pointer")
    return "On this system scrolling moves the user's pointer onto the window for a moment (they will see it "
           "jump), and the window must not be covered by another: a covered window is refused naming what covers "
           "it; bring it to the front first (focus_window).";
  if (style == "accessibility")
    return "On this system scrolling goes through macOS Accessibility (the user granted it): it targets the "
           "window's own scroll area and works on a background window; an app without an accessibility tree gets a "
           "posted event instead, which reaches that app's window under the point.";
  return "Whether the window must be in front depends on this system; a refusal says why.";
}

// The full explanation, used in the `window` argument's description and in the guide. Unknown
// leaves the switch for the text below it, which sends the client to the result's `source` field
// instead of stating in advance what it will get.
std::string window_grab_note(const Json& window_grab) {
  switch (grab_of(window_grab)) {
    case Grab::Yes:
      return "A window capture is that window's own content: you get the window even when it is behind other "
             "windows (only a minimised window can't be captured); the result's `source` is `window`, or `screen` "
             "if the OS refused that one window and a crop of the screen came back instead.";
    case Grab::No:
      return "A window capture is a crop of the screen: only what is visible counts, anything covering the window "
             "is in the picture (`source: \"screen\"`), so bring the window to the front first.";
    case Grab::Unknown:
      break;
  }
  return "The result's `source` says whether you got the window's own content (`window`, right even if the window "
         "was behind others) or a crop of the screen (`screen`, anything covering the window is in the picture).";
}

// Each variant is a clause without closing punctuation, because the return statement continues it
// with "; `rect` captures". A new variant has to keep to that form.
std::string aim_summary(const Json& window_grab) {
  std::string window_gives;
  switch (grab_of(window_grab)) {
    case Grab::Yes:
      window_gives = "`window` (one open window by name) gives the window's own content, even when it is behind "
                     "other windows (it need not be visible or in front; only a minimised window can't be captured)";
      break;
    case Grab::No:
      window_gives = "`window` (one open window by name) gives a crop of the screen to that window: only what is "
                     "visible counts, so the window must be in front";
      break;
    case Grab::Unknown:
      window_gives = "`window` picks one window by name, and the result's `source` says whether it is its own "
                     "content or a crop of the screen";
      break;
  }
  return "You aim each call: " + window_gives +
         "; `rect` captures an exact rectangle; `area` captures the active window, the full screen or the user's "
         "last snip.";
}

// Unknown gives an empty string, and tool_specs tests for that before it adds a separating space.
std::string list_windows_reach(const Json& window_grab) {
  switch (grab_of(window_grab)) {
    case Grab::Yes:
      return "Any listed window can be captured by name whether it is in front or behind other windows.";
    case Grab::No:
      return "On this system a window must be in front to be captured cleanly (a window capture is a crop of the "
             "screen).";
    case Grab::Unknown:
      break;
  }
  return "";
}

// Advice for the guide, empty when the grab ability is not known. The Yes text tells the client to
// call list_windows, so server_instructions adds the advice only while that tool is switched on.
std::string window_grab_howto(const Json& window_grab) {
  switch (grab_of(window_grab)) {
    case Grab::Yes:
      return "You are not limited to what is on screen: to look at an app the user has open but not in front, call "
             "list_windows, then request_capture with `window: <its name>`; that window's own content comes back "
             "even though another window covers it.";
    case Grab::No:
      return "You are limited to what is visible on screen: a window behind others must be brought to the front "
             "before a capture shows it.";
    case Grab::Unknown:
      break;
  }
  return "";
}

// --- the await command -----------------------------------------------------------------------------

std::string await_command_for(std::string_view executable) {
  // Only the program's path is quoted; the flags are fixed words that need none. /opt/My App/run
  // gives "/opt/My App/run" --await-capture --follow.
  return shell_part(executable) + " --await-capture --follow";
}

std::string await_command() { return await_command_for(own_executable()); }

// The command is worked out anew for each call, so the hint names the executable that is running
// now. tool_specs appends this to get_last_capture, while server_instructions words its own
// version from await_command, depending on whether the stream is enabled.
std::string await_hint() {
  return "To be told about the user's captures as they happen instead of asking, run this in the background and "
         "read one JSON line per capture from its stdout (the image is never inlined \u2014 read the file at "
         "`path`): " +
         await_command() +
         "  \u2014 the user enables it with \u201cShare captures with a waiting AI app\u201d in VeltrinVoice "
         "Settings \u2192 Connect AI apps (MCP).";
}

// --- specs and the guide ---------------------------------------------------------------------------

Json tool_specs(const ToolInputs& in) {
  // Walks ALL_TOOLS, so the listing keeps that order whatever is switched off. A hidden tool is
  // left out completely instead of being listed as unavailable.
  const Shape s = shape_of(in);
  Json out = Json::array();
  for (std::string_view tool : ALL_TOOLS) {
    bool listed = true;
    // Three rules decide the listing: the tools that act on the user's windows or screen share the
    // single interaction setting, annotate_capture is listed regardless because it works on a
    // copy, and the remaining tools follow their own switches.
    if (tool == TOOL_SCROLL_CAPTURE || tool == TOOL_SHOW_CAPTURE || tool == TOOL_FOCUS_WINDOW) listed = s.interact;
    else if (tool != TOOL_ANNOTATE) listed = s.tool_on(tool);
    if (!listed) continue;

    Json item = catalog_spec(tool);
    // A reference into `item`, so the edits below change the entry itself. It stays valid across
    // add_agent_aims, which adds keys inside the existing `inputSchema` and none to `item`. It
    // must not be used after `item` has been moved into the list.
    std::string& description = item["description"].get_ref<std::string&>();
    if (tool == TOOL_SCROLL_CAPTURE) {
      description += " " + scroll_note(in.window_scroll);
    } else if (tool == TOOL_FOCUS_WINDOW) {
      if (s.focus_off) description += " On this system bringing a window to the front is not available \u2014 the call reports so.";
    } else if (tool == TOOL_LAST_CAPTURE) {
      description += " " + await_hint();
    } else if (tool == TOOL_REQUEST_CAPTURE && s.auto_on) {
      // Assigned, not appended: the catalog text speaks of an overlay and a confirmation, and
      // neither happens in automatic mode.
      description = auto_capture_description(s.scope);
      // Only the agent scope gets the aiming arguments. With a fixed scope the schema stays at
      // `with_voice`, so a client is not offered a choice that the user's setting has already
      // made.
      if (s.agent_scope()) {
        description += " " + aim_summary(in.window_grab);
        add_agent_aims(item["inputSchema"], in.window_grab);
      }
    } else if (tool == TOOL_LIST_WINDOWS && s.agent_scope()) {
      // The sentence speaks of capturing a window by name, which a client can do in the agent
      // scope alone; in the other scopes the listing keeps its catalog text.
      const std::string reach = list_windows_reach(in.window_grab);
      if (!reach.empty()) description += " " + reach;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Composes the guide as one entry per topic, joined by line breaks at the end. The introduction,
// the entry on receiving captures and the one on annotating are present in some form for all
// settings; the rest depend on the switches, so the guide does not recommend a tool that
// tool_specs has left out.
std::string server_instructions(const ToolInputs& in) {
  const Shape s = shape_of(in);
  const bool list_on = s.tool_on(TOOL_LIST_WINDOWS);
  std::vector<std::string> lines;

  lines.push_back(
      "VeltrinVoice is the user's on-device dictation and screen-capture app on this computer. It gives you eyes on "
      "their desktop and a voice channel to them, always with the user in the loop: every capture and every answer "
      "is shown to them (a flash or a notification plus a marked History entry), and they can decline any request. "
      "A decline starts a short cooldown \u2014 do not retry immediately.");

  // Both branches give the command. With the stream off the text first says that the user has to
  // turn the setting on, so the client can pass that on.
  if (s.stream)
    lines.push_back(
        "Captures the user takes arrive on their own: run this in the background and read one JSON line per capture "
        "from its stdout, then read the image file at `path` \u2014 " +
        await_command());
  else
    lines.push_back(
        "To be told about the user's captures as they happen, the user can turn on \u201cShare captures with a "
        "waiting AI app\u201d (VeltrinVoice Settings \u2192 Connect AI apps (MCP)); then run this in the background "
        "and read one JSON line per capture from its stdout \u2014 " +
        await_command());

  if (s.tool_on(TOOL_REQUEST_CAPTURE)) {
    // The agent scope has to be tested before plain auto_on, because it implies auto_on. The other
    // way round, a client that may aim its captures would be told that it cannot.
    if (s.agent_scope()) {
      std::string line =
          "request_capture returns a screenshot immediately, no overlay; aim it: `window` (a name from list_windows) "
          "is the reliable choice, since the active window is usually the one you run in, not the app you want to "
          "see; `rect` re-checks an exact area; `area: last_region` repeats the user's last snip.";
      // `window` relies on names from list_windows, so with that tool off the text points to
      // `rect` and `area`, and the how-to further down is held back for the same reason.
      if (!list_on) line += " (list_windows is switched off, so aim with `rect` or `area`.)";
      line += " " + window_grab_note(in.window_grab);
      const std::string howto = window_grab_howto(in.window_grab);
      if (!howto.empty() && list_on) line += " " + howto;
      lines.push_back(std::move(line));
    } else if (s.auto_on) {
      // The scope is spliced into the sentence: "last_region" gives "a screenshot of the region
      // the user last snipped immediately, no overlay".
      lines.push_back("request_capture returns a screenshot of " + scope_words(s.scope) +
                      " immediately, no overlay \u2014 the user chose that scope in Settings; it cannot be aimed per "
                      "call.");
    } else {
      lines.push_back(
          "request_capture opens the user's capture overlay; they select a region, may redact it, and confirm (or "
          "press Esc). It can take a while, so wait for it; if it times out, the finished capture is retrievable "
          "with get_last_capture.");
    }
  }

  const bool last_on = s.tool_on(TOOL_LAST_CAPTURE), recent_on = s.tool_on(TOOL_RECENT_DICTATIONS);
  // Checked before building, since with both tools off the entry would announce reading and then
  // name nothing. With one of them on, the list holds a single part and no separator is needed.
  if (last_on || recent_on) {
    std::vector<std::string> parts;
    if (last_on) parts.emplace_back("get_last_capture is the newest capture");
    if (recent_on)
      parts.emplace_back("get_recent_dictations searches what the user dictated and lists earlier captures (path, "
                         "size, redaction)");
    lines.push_back("Reading: " + join(parts, "; ") +
                    ". On this machine read the full-quality file at `path`, since the attached image may be "
                    "downscaled (`wire` says so); `file` has the real pixel size and `dpr` the logical-to-pixel "
                    "factor.");
  }

  // Tied to the tools whose answers describe a capture and can carry the `redacted` field. It is a
  // separate test from the one above because request_capture alone is enough to need this advice.
  if (last_on || recent_on || s.tool_on(TOOL_REQUEST_CAPTURE))
    lines.push_back(
        "`redacted: true` means the user deliberately hid those rectangles (`redactions`): treat them as hidden and "
        "never guess at what is under them; the value \"unknown\" marks an older capture that predates the record.");

  if (s.tool_on(TOOL_ASK_VOICE))
    lines.push_back(
        "ask_voice shows the user one short question beside the app's button; they answer by speaking (transcribed "
        "on the device) or decline. Use it for a quick decision or a fact only they have, one specific question at "
        "a time.");

  if (s.interact) {
    // Ends with the same scroll_note sentence that tool_specs puts in the tool's description, so
    // the guide and the listing say the same about pointer, focus and covered windows.
    std::string scroll =
        "To read a whole scrollable window, call scroll_and_capture with `window: <a name from list_windows>` and "
        "`mode: \"full\"`: one call returns ONE tall image (read the file at `path`; the attached copy is "
        "downscaled) and the window is scrolled back afterwards. To read screen by screen instead, call it in `step` "
        "mode with `clicks` and repeat while `changed` is true; `changed: false` means the end of the content or an "
        "app that ignores wheel input, and there is no keyboard. Scrolling is verified from the pixels, never "
        "assumed. " +
        scroll_note(in.window_scroll);
    if (!list_on) scroll += " (list_windows is switched off \u2014 aim with a title you know.)";
    lines.push_back(std::move(scroll));

    // Left without a full stop so that the remark about focus_window can still follow its name;
    // the sentence appended afterwards starts with the full stop that closes this one.
    std::string point =
        "To point something out: annotate_capture draws a box, arrow, line, underline, highlight or redaction on a "
        "COPY of a capture (file pixels, or `coord_space: \"wire\"` for the downscaled copy you saw), show_capture "
        "(or `show: true`) opens a capture in the user's own image viewer, and focus_window brings a window to the "
        "front";
    if (s.focus_off) point += " (not available on this system \u2014 it reports so)";
    point += ". Every one of these is announced to the user and marked in their History.";
    lines.push_back(std::move(point));
  } else {
    // annotate_capture is explained here too, because tool_specs lists it even with interaction
    // off. Naming the actions that are off, and the setting for them, lets the client tell the
    // user how to get them.
    lines.push_back(
        "annotate_capture draws a box, arrow, line, underline, highlight or redaction on a COPY of a capture and "
        "returns the copy (the original is never changed). Scrolling a window, opening a capture on the user's "
        "screen and bringing a window to the front are OFF; the user can turn on \u201cAllow AI apps to interact "
        "with your windows\u201d in VeltrinVoice Settings \u2192 Connect AI apps (MCP).");
  }
  return join(lines, "\n");
}

}  // namespace vv::mcp_bridge
