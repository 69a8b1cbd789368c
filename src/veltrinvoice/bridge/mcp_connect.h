#pragma once
// Connecting AI applications to the bridge: the supported clients and their tables, the command
// that starts this install's stdio connector, the configuration snippets in each client's own
// format, the install links, the Claude Desktop bundle, detection of installed clients, the
// one-click registration through a client's own command-line tool, and the texts that tell when
// a client was last seen. Every snippet, link and bundle carries only the launch command: the
// connector finds the running app and its token by itself, so none of them holds the token.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"

namespace vv::mcp_bridge {

// In the order the settings page offers them; the labels are the keys of every table below.
inline constexpr std::array<std::string_view, 10> MCP_CONNECT_CLIENTS{
    "Claude Code", "Claude Desktop", "Cursor",    "VS Code",  "Codex", "GitHub Copilot CLI",
    "OpenCode",    "Antigravity",    "OpenClaw", "Hermes Agent"};

// Name fragments that identify a client in the (normalised) names clients report.
std::vector<std::string_view> client_aliases(std::string_view client);

// A client's command-line registrar: its program, and the argument vectors that add and remove
// the server. Nothing for a client without one.
struct CliRegistrar {
  std::string_view client;
  std::string_view program;
};
std::optional<CliRegistrar> cli_registrar(std::string_view client);
std::vector<std::string> cli_add_args(std::string_view client, const std::string& name, const std::string& cmd,
                                      const std::vector<std::string>& args);
std::vector<std::string> cli_remove_args(std::string_view client, const std::string& name);

using SnippetFn = std::string (*)(const std::string& name, const std::string& cmd,
                                  const std::vector<std::string>& args);
// The file the user edits and the snippet that goes into it.
struct ManualConfig {
  std::string_view file;
  SnippetFn snippet;
};
std::optional<ManualConfig> manual_config(std::string_view client);
// Clients whose Connect button copies a snippet: the file the copy message names.
std::optional<std::string_view> paste_client_file(std::string_view client);
// Rich text telling how to check a registration, {name} filled in (HTML-escaped).
std::optional<std::string> cli_check_step(std::string_view client, std::string_view name);
// Plain text: what to do after a successful one-click registration.
std::optional<std::string_view> cli_connected_hint(std::string_view client);

struct LaunchCommand {
  std::string command;
  std::vector<std::string> args;
};
// This install's stdio connector: the running executable with --mcp (a source run is the dev
// build's own executable: there is no interpreter or launcher script to name).
LaunchCommand _mcp_launch_command();

// Double-quoted when the part holds a blank or a backslash, bare when plain; a POSIX part that
// double quotes would expand or end on ($ ` ") is single-quoted, one with another shell
// character double-quoted.
std::string _mcp_shell_quote(std::string_view part);
// A TOML basic string / YAML double-quoted scalar: backslashes doubled, quotes escaped.
std::string _mcp_quoted(std::string_view part);

// The registrar's program and its add arguments, each shell-quoted, joined by blanks; empty for
// a client without a registrar. Built from the same table as the one-click registration.
std::string mcp_cli_add_line(std::string_view client, const std::string& name, const std::string& cmd,
                             const std::vector<std::string>& args);
std::string mcp_claude_code_line(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
// The HTTP form needs the token: a literal placeholder stands where it goes.
std::string mcp_claude_code_http_line(const std::string& name, std::int64_t port);

std::string mcp_stdio_config_json(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
std::string mcp_copilot_config_json(const std::string& name, const std::string& cmd,
                                    const std::vector<std::string>& args);
std::string mcp_opencode_json(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
std::string mcp_openclaw_json(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
std::string mcp_codex_toml(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
std::string mcp_hermes_yaml(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);

inline constexpr std::string_view OPENCODE_SCHEMA_URL = "https://opencode.ai/config.json";
inline constexpr std::string_view CURSOR_DEEPLINK_AUTHORITY = "anysphere.cursor-deeplink";
std::string mcp_cursor_deeplink(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
std::string mcp_vscode_deeplink(const std::string& name, const std::string& cmd, const std::vector<std::string>& args);
// Every byte but ASCII letters, digits, _ . - ~ as %XX.
std::string _percent_encode(std::string_view text);

// The .mcpb bundle for Claude Desktop: a zip with one deflated member, manifest.json. Empty
// bytes only when the archive library itself fails.
std::string mcp_mcpb_bytes(const std::string& name, const std::string& display_name, const std::string& cmd,
                           const std::vector<std::string>& args, const std::string& version);
// manifest.json as it goes into the bundle.
std::string mcp_mcpb_manifest(const std::string& name, const std::string& display_name, const std::string& cmd,
                              const std::vector<std::string>& args, const std::string& version);

std::filesystem::path mcp_claude_desktop_config_dir();

// A client's program: the search path first, then ~/.local/bin/{exe}.exe and ~/.local/bin/{exe}
// when a regular file (a desktop menu's search path often misses the native installers' folder).
std::optional<std::filesystem::path> _agent_cli_path(const std::string& exe);

// Cheap probes in table order; a probe that fails ends the pass with what was found so far, so a
// client may be missing from the answer.
std::vector<std::pair<std::string, bool>> mcp_detected_clients();

std::string _mcp_norm_client(std::string_view seen_name);
bool mcp_client_matches(std::string_view client, std::string_view seen_name);
// The newest ledger entry whose name matches the client, or nothing.
std::optional<std::pair<std::string, util::Json>> mcp_ledger_entry_for(std::string_view client,
                                                                        const util::Json& ledger);
// The ledger value's last-seen time (the ledger's own reading of either shape).
std::optional<double> mcp_last_seen(const util::Json& value);
std::string mcp_calls_summary(const util::Json& value, std::size_t top = 3);
std::string mcp_ago(double ts, std::optional<double> now = std::nullopt);

inline constexpr double CLI_RUN_LIMIT_S = 30.0;
// The one-click registration: (ok, detail). Never throws; blocks up to three runs of at most
// `limit_s` each, so callers run it off the GUI thread.
std::pair<bool, std::string> mcp_register_agent_cli(std::string_view client, const std::string& name,
                                                    const std::string& cmd, const std::vector<std::string>& args,
                                                    double limit_s = CLI_RUN_LIMIT_S);

// cmd.exe reads a .cmd/.bat program's command line itself: the line with each part quoted for
// it, or nothing when a part holds a character cmd.exe would act on (& | < > ^ % ! " ( ) or a
// line break), which no quoting makes safe.
std::optional<std::string> _cmd_shim_line(const std::vector<std::string>& argv);

}  // namespace vv::mcp_bridge
