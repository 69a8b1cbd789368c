#pragma once
// Output actions: extra destinations for a finished dictation (append a line to a file, call a
// webhook, run a program), chained per voice mode.
//
// The first half is pure: the stored block is normalised into definitions and routes, a route
// is resolved for a voice mode, the template context is built and `{{placeholder}}` templates
// are rendered, webhook hosts are classified. The second half carries one action out
// (`run_action` and the three runners); runners block, so they belong on worker threads, and
// they never throw: every outcome is an (ok, detail) pair with a one-sentence detail.
//
// Safety rules kept by the runners: dictated text never shapes a file path (only {{date}} may),
// never rides in a webhook URL, and reaches a program only as whole argument elements or on its
// standard input (no shell, ever); a webhook token never goes over plain http to a public host;
// a command runs only when enabled and confirmed for exactly its current program and arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::output_actions {

using util::Json;

// ---- Limits and constants -------------------------------------------------------------------

inline constexpr std::size_t MAX_DEFINITIONS = 32;
inline constexpr std::size_t MAX_CHAIN = 8;
inline constexpr std::size_t ID_MAXLEN = 64;
inline constexpr std::size_t LABEL_MAXLEN = 40;
inline constexpr std::size_t PATH_MAXLEN = 1024;
inline constexpr std::size_t LINE_MAXLEN = 4000;
inline constexpr std::size_t URL_MAXLEN = 2048;
inline constexpr std::size_t BODY_MAXLEN = 16000;
inline constexpr std::size_t AUTH_MAXLEN = 4096;
inline constexpr std::size_t SERVICE_MAXLEN = 32;
inline constexpr std::size_t MAX_HEADERS = 16;
inline constexpr std::size_t HEADER_NAME_MAXLEN = 64;
inline constexpr std::size_t HEADER_VALUE_MAXLEN = 1024;
inline constexpr std::size_t MAX_ARGV = 16;
inline constexpr std::size_t ARG_MAXLEN = 2000;
inline constexpr std::size_t PROGRAM_MAXLEN = 512;
inline constexpr std::size_t SIG_MAXLEN = 64;
inline constexpr std::int64_t WEBHOOK_TIMEOUT_MIN = 3;
inline constexpr std::int64_t WEBHOOK_TIMEOUT_MAX = 60;
inline constexpr std::int64_t WEBHOOK_TIMEOUT_DEFAULT = 10;
inline constexpr std::int64_t COMMAND_TIMEOUT_MIN = 1;
inline constexpr std::int64_t COMMAND_TIMEOUT_MAX = 120;
inline constexpr std::int64_t COMMAND_TIMEOUT_DEFAULT = 10;
inline constexpr std::size_t RENDERED_BODY_CAP = 262144;  // 256 KB
inline constexpr std::size_t IMAGE_BODY_CAP = 25165824;   // 24 MB, a body that embeds the image
inline constexpr std::size_t RESPONSE_CAP = 1048576;      // what is read of a webhook's answer

inline constexpr std::array<std::string_view, 3> ACTION_TYPES{"append_file", "webhook", "command"};
inline constexpr std::array<std::string_view, 5> WEBHOOK_METHODS{"POST", "PUT", "PATCH", "GET", "DELETE"};
inline constexpr std::array<std::string_view, 2> BODYLESS_METHODS{"GET", "DELETE"};
inline constexpr std::array<std::string_view, 2> DELIVER_MODES{"normal", "off"};
inline constexpr std::string_view DEFAULT_LINE = "{{text}}";
inline constexpr std::string_view DEFAULT_BODY = R"({"text": "{{text}}"})";
inline constexpr std::array<std::string_view, 8> TEMPLATE_KEYS{"text", "mode", "mode_id", "app",
                                                               "image_path", "date", "time", "datetime"};
inline constexpr std::array<std::string_view, 1> PATH_TEMPLATE_KEYS{"date"};

// The inert block: no definitions, default route {chain [], deliver "normal"}, no per-mode routes.
extern const Json DEFAULT_OUTPUT_ACTIONS;

// The label a definition of that type gets when it has none ("Append to file", "Webhook",
// "Run command"); empty for an unknown type.
std::string default_label(std::string_view type);

// ---- Definitions and routes -----------------------------------------------------------------

// One definition normalised under `action_id` (the key it is stored under; an `id` field inside
// the value is ignored). Nothing when the value is not a map, the trimmed id is empty or the
// type is not one of ACTION_TYPES. Every other field falls back to its default, so a half
// filled definition survives.
std::optional<Json> coerce_action(std::string_view action_id, const Json& value);

// The canonical block {definitions, default, by_mode} from any stored value. Idempotent.
Json normalize(const Json& value);

// A route as a dictation uses it: the definitions to run, in order, and "normal" or "off".
struct Route {
  std::vector<Json> chain;
  std::string deliver = "normal";
};

// The route of a voice mode: its own when `by_mode` has one, else the default route; ids
// without a definition are skipped, and an empty chain always delivers normally.
Route resolve_route(const Json& block, std::string_view mode_id);

// Some route (default or per mode) has a non-empty chain.
bool any_active(const Json& block);

// The definition ids of a block, in stored order (empty for anything that is not a block).
std::vector<std::string> definition_ids(const Json& block);

// "a_" followed by the first 8 lower-case hex digits of a random UUID.
std::string new_action_id();

// ---- Templates ------------------------------------------------------------------------------

using TemplateContext = std::map<std::string, std::string, std::less<>>;

// A local calendar time, as the context shows it.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
LocalTime local_now();

struct ContextFields {
  std::string mode_title;
  std::string mode_id;
  std::string app;
  std::string image_path;
  std::optional<LocalTime> now;  // none: the clock is read once, now
};

// The template context of one dictation: text, mode, mode_id, app, image_path, and date
// (YYYY-MM-DD), time (HH:MM) and datetime (YYYY-MM-DDTHH:MM:SS) from one clock reading.
TemplateContext make_ctx(std::string_view text, const ContextFields& fields = {});

// Replaces every {{name}} (name: one or more letters, digits or underscores) that names a
// context key by its value, literally; unknown names stay as written. With `json_escape` each
// value is written as the inside of a JSON string (ASCII only, \u escapes in lower-case hex).
std::string render_template(std::string_view tmpl, const TemplateContext& ctx, bool json_escape = false);

// The placeholder names a template uses, known or not.
std::set<std::string> placeholders_in(std::string_view tmpl);

// The path template uses no placeholder other than {{date}}.
bool path_placeholders_ok(std::string_view path_template);

// ---- Hosts and summaries --------------------------------------------------------------------

// "loopback", "private" or "public", from the host text alone (no name lookup).
std::string host_kind(std::string_view host);
// `host_kind` of an http(s) URL's host; empty when the URL is not a usable http or https URL.
std::string webhook_url_kind(std::string_view url);
// The URL's host, lower-cased, without port, user information or brackets; empty when it has
// none or does not parse.
std::string webhook_host(std::string_view url);

// One line describing a definition for its settings row.
std::string action_summary(const Json& defn);

// The choices offered when the user adds an action: a key, the title of the choice, and the
// stored fields of the new definition (type and label included) for `coerce_action`.
struct ActionPreset {
  std::string key;
  std::string title;
  Json fields;
};
std::vector<ActionPreset> presets();
// The public ntfy server the ntfy preset points at.
inline constexpr std::string_view NTFY_BASE_URL = "https://ntfy.sh/";

// The vault name of a definition's webhook secret: "output_actions.definitions.{id}.auth".
std::string auth_secret_name(std::string_view action_id);

// On a settings save: deletes the vaulted secret of every id of `prev_ids` that is not among
// `new_ids`. Failures are logged, never raised.
void _sweep_output_action_secrets(const std::vector<std::string>& prev_ids, const std::vector<std::string>& new_ids);

// ---- Runners --------------------------------------------------------------------------------

struct ActionResult {
  bool ok = false;
  std::string detail;
  bool operator==(const ActionResult&) const = default;
};

// Dispatches on the definition's type; an unknown type and anything a runner lets escape give
// a failure result.
ActionResult run_action(const Json& defn, const TemplateContext& ctx);
ActionResult run_append_file(const Json& defn, const TemplateContext& ctx);
ActionResult run_webhook(const Json& defn, const TemplateContext& ctx);
// A command gets the dictated text on its standard input (by default) and/or as whole argument
// elements; it starts in the home folder with the app's environment and is killed at its
// time-out. A text that begins with "-" reaches the program as it is, so an argument "{{text}}"
// may look like an option to it: put "--" before it in the arguments when the program reads
// options (the command preset passes the text on standard input only).
ActionResult run_command(const Json& defn, const TemplateContext& ctx);

// The body template is JSON: after leading white space it begins with "{" or "[" but not "{{".
bool body_is_json(std::string_view tmpl);

// A webhook body that cannot be built; the message is for the user.
class WebhookBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WebhookBody {
  std::string bytes;
  std::string content_type;
};
// The rendered body and its content type. Throws WebhookBodyError (invalid JSON, over the cap).
WebhookBody _webhook_body(const Json& defn, const TemplateContext& ctx);

// What the action would do, without doing it; never fails and never shows the secret or the
// extra headers.
std::string render_preview(const Json& defn, const TemplateContext& ctx);

// SHA-256 (lower-case hex) of the compact JSON array [program, argv...] as UTF-8.
std::string command_sig(const Json& defn);

// How a command's program is started. Status: "empty", "placeholder", "not_found",
// "unsupported", "no_interpreter" or "ok"; `prefix` (when ok) is what the rendered arguments
// are appended to; `display` is the line the settings editor shows.
struct CommandInvocation {
  std::string status;
  std::vector<std::string> prefix;
  std::string display;
};
CommandInvocation command_invocation(std::string_view program);

struct ProgramCheck {
  std::string status;
  std::string display;
};
// The same resolution as `command_invocation`, without the prefix.
ProgramCheck resolve_program(std::string_view program);

// The PowerShell executable found on the search path, or empty.
std::string _ps_interpreter();

namespace detail {

// A URL split into scheme and network location, validating no more than it must: only an
// unbalanced IPv6 bracket does not split. Scheme and host lower-cased; the host without
// brackets, user information or port.
struct UrlSplit {
  std::string scheme;
  std::string netloc;
  std::string host;
  std::string port;
  bool has_netloc = false;
};
std::optional<UrlSplit> split_url(std::string_view url);
// The port part is absent or a number in 0..65535.
bool port_ok(const std::string& port);

// What program resolution needs from the platform, so that the rules of every platform can be
// exercised on this one.
class ProgramHost {
 public:
  virtual ~ProgramHost() = default;
  virtual OsKind os() const = 0;
  // The absolute path of the executable that `name` names: a name with a folder part as
  // written (relative to the home folder, where commands run), any other name on the search
  // path (on Windows trying the PATHEXT extensions). Nothing when there is none.
  virtual std::optional<std::string> which(const std::string& name) const = 0;
  // `path` with a leading "~" expanded, made absolute against the home folder, when it names
  // an existing regular file.
  virtual std::optional<std::string> existing_file(const std::string& path) const = 0;
};

// The host of the running system.
const ProgramHost& native_program_host();

CommandInvocation command_invocation(std::string_view program, const ProgramHost& host);
std::string ps_interpreter(const ProgramHost& host);

// A text with its line breaks written as the platform writes them in text files.
std::string platform_line_breaks(std::string_view text, OsKind os);

// `path` with a leading "~" or "~user" expanded; a path that is still relative is taken under
// the home folder.
std::string expand_home_path(std::string_view path);

}  // namespace detail

}  // namespace vv::output_actions
