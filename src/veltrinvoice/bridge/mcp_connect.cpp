/*
 * Turns the way to start this app's connector into the forms different AI applications take: a
 * command line, a JSON, TOML or YAML snippet, an install link or a zipped manifest. A client label
 * such as "Codex" picks the row or branch in the lookup functions, which answer empty or nothing
 * for a label they don't hold. cli_add_args feeds both the line the user pastes and the process
 * mcp_register_agent_cli starts, so the two stay alike. Detection looks at the search path and
 * per-user folders, while the ledger functions match the names clients report to labels by
 * fragment. Only constant tables outlive a call, and no call has to come before another.
 */
#include "veltrinvoice/bridge/mcp_connect.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "veltrinvoice/bridge/mcp_clients.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/local_time.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::mcp_bridge {

using util::Json;

namespace {

// A single quote passes through unchanged, so the result belongs in element text or in a
// double-quoted attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Starting from Json::array() makes an empty vector print as [] and not as null.
Json string_list(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::string pretty(const Json& v) { return util::dump_json(v, util::JsonTextOptions::indented(2)); }

// Standard alphabet with = padding. A lone byte "M" (77) becomes v = 77 << 16; its top six bits
// are 19 (T), the next six 16 (Q), giving "TQ==".
std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The bound adds to i instead of subtracting from size(), which is unsigned and would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through unsigned char first: a plain char of 0x80 or more can be negative,
    // and its sign bits would spill over the neighbouring bytes.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Text of nothing but whitespace gives an empty string; the npos test has to come before b is used
// as a start position.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Trimming first skips leading blank lines, so the answer is empty only for blank input. The
// second trim drops the \r that a CRLF line leaves behind.
std::string first_line(std::string_view s) {
  std::string t = trim(s);
  auto nl = t.find('\n');
  return trim(nl == std::string::npos ? t : t.substr(0, nl));
}

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF, which bytes above 0x7F can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Counted in bytes, not characters; the ellipsis is added on top of it.
constexpr std::size_t DETAIL_CAP = 400;

std::filesystem::path home() { return std::filesystem::path(util::home_dir()); }

// True / false for a probed folder; nothing when the probe itself failed (a loop, no access).
std::optional<bool> dir_exists(const std::filesystem::path& p) {
  // status() follows links, so a link to a folder counts as a folder. A missing path may set ec as
  // well, which is why not_found is tested separately: it is an answer (false), not a failed
  // probe.
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec && st.type() != std::filesystem::file_type::not_found) return std::nullopt;
  return st.type() == std::filesystem::file_type::directory;
}

}  // namespace

// --- tables -----------------------------------------------------------------------------------------

std::vector<std::string_view> client_aliases(std::string_view client) {
  // Fragments must be lower-case ASCII letters and digits, because they are searched for in the
  // output of _mcp_norm_client; one with a blank or hyphen would never match. A reported
  // "claude-ai" is normalised to "claudeai" and so belongs to Claude Desktop.
  static const std::map<std::string_view, std::vector<std::string_view>> table{
      {"Claude Code", {"claudecode"}},
      {"Claude Desktop", {"claudedesktop", "claudeai"}},
      {"Cursor", {"cursor"}},
      {"VS Code", {"vscode", "visualstudiocode"}},
      {"Codex", {"codex", "chatgpt"}},
      {"GitHub Copilot CLI", {"copilotcli", "githubcopilot", "copilot"}},
      {"OpenCode", {"opencode"}},
      {"Antigravity", {"antigravity"}},
      {"OpenClaw", {"openclaw"}},
      {"Hermes Agent", {"hermes"}},
  };
  auto it = table.find(client);
  return it == table.end() ? std::vector<std::string_view>{} : it->second;
}

std::optional<CliRegistrar> cli_registrar(std::string_view client) {
  // A client added here also needs a branch in cli_add_args. Without one the argument vector is
  // empty, and the one-click registration would start the program with no arguments.
  // cli_remove_args has a general form that covers a new row.
  static constexpr std::array<CliRegistrar, 5> table{{{"Claude Code", "claude"},
                                                      {"Codex", "codex"},
                                                      {"GitHub Copilot CLI", "copilot"},
                                                      {"OpenClaw", "openclaw"},
                                                      {"Hermes Agent", "hermes"}}};
  for (const auto& r : table)
    if (r.client == client) return r;
  return std::nullopt;
}

// The "--" ends the registrar's own options, so that a server argument such as --mcp is stored and
// not parsed as an option of the registrar. For Codex the result is: mcp add NAME -- CMD --mcp.
// OpenClaw and Hermes Agent name the command with --command instead.
std::vector<std::string> cli_add_args(std::string_view client, const std::string& name, const std::string& cmd,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (client == "Claude Code") out = {"mcp", "add", "--scope", "user", name, "--", cmd};
  else if (client == "Codex" || client == "GitHub Copilot CLI") out = {"mcp", "add", name, "--", cmd};
  else if (client == "OpenClaw") {
    // Here each argument needs its own --arg in front, so {"--mcp"} becomes --arg --mcp.
    out = {"mcp", "add", name, "--command", cmd};
    for (const auto& a : args) {
      out.push_back("--arg");
      out.push_back(a);
    }
    // Returns early because the arguments are already in; the shared insert below would add them a
    // second time.
    return out;
  } else if (client == "Hermes Agent") out = {"mcp", "add", name, "--command", cmd, "--args"};
  else return {};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The scope given for Claude Code has to stay the one cli_add_args uses, or the removal would look
// for the entry in another scope than the one it was added to.
std::vector<std::string> cli_remove_args(std::string_view client, const std::string& name) {
  if (client == "Claude Code") return {"mcp", "remove", "--scope", "user", name};
  if (client == "OpenClaw") return {"mcp", "unset", name};
  if (cli_registrar(client)) return {"mcp", "remove", name};
  return {};
}

std::optional<ManualConfig> manual_config(std::string_view client) {
  // Clients missing here are set up in other ways, so nothing is a normal answer. The rows hold
  // function pointers: a snippet function must keep the exact SnippetFn signature to be listed.
  static const std::array<std::pair<std::string_view, ManualConfig>, 6> table{{
      {"Codex", {"~/.codex/config.toml", &mcp_codex_toml}},
      {"GitHub Copilot CLI", {"~/.copilot/mcp-config.json", &mcp_copilot_config_json}},
      {"OpenCode", {"opencode.json", &mcp_opencode_json}},
      {"Antigravity", {"~/.gemini/config/mcp_config.json", &mcp_stdio_config_json}},
      {"OpenClaw", {"~/.openclaw/openclaw.json", &mcp_openclaw_json}},
      {"Hermes Agent", {"~/.hermes/config.yaml", &mcp_hermes_yaml}},
  }};
  for (const auto& [c, m] : table)
    if (c == client) return m;
  return std::nullopt;
}

// These paths repeat the ones in manual_config; change both together, or the copy message and the
// setup steps name different files.
std::optional<std::string_view> paste_client_file(std::string_view client) {
  if (client == "OpenCode") return "opencode.json";
  if (client == "Antigravity") return "~/.gemini/config/mcp_config.json";
  return std::nullopt;
}

std::optional<std::string> cli_check_step(std::string_view client, std::string_view name) {
  // The answer is rich text, so the name is escaped once here, before it goes between the tags;
  // callers must not escape the result again.
  const std::string n = html_escape(name);
  if (client == "Claude Code") return "In Claude Code, check with <b>/mcp</b> \u2014 <b>" + n + "</b> should be listed.";
  if (client == "Codex")
    return "Start a new Codex session \u2014 <b>" + n +
           "</b> is then listed among its MCP servers. (The ChatGPT desktop app and the IDE extension read this "
           "same file.)";
  if (client == "GitHub Copilot CLI")
    return "Start a new copilot session \u2014 <b>" + n + "</b> is then listed among its MCP servers.";
  if (client == "OpenClaw") return std::string("Check it with <b>openclaw mcp doctor --probe</b>.");
  if (client == "Hermes Agent") return "Restart Hermes \u2014 <b>" + n + "</b> is then listed among its MCP servers.";
  return std::nullopt;
}

std::optional<std::string_view> cli_connected_hint(std::string_view client) {
  if (client == "Claude Code") return "open a NEW Claude Code session and it connects on its own";
  if (client == "Codex")
    return "start a NEW Codex session \u2014 the ChatGPT desktop app and the IDE extension read the same setup";
  if (client == "GitHub Copilot CLI") return "start a NEW copilot session";
  if (client == "OpenClaw") return "reload OpenClaw \u2014 `openclaw mcp doctor --probe` checks it for you";
  if (client == "Hermes Agent") return "restart Hermes";
  return std::nullopt;
}

// --- the launch command and its forms ---------------------------------------------------------------

LaunchCommand _mcp_launch_command() { return {own_executable(), {"--mcp"}}; }

std::string _mcp_shell_quote(std::string_view part) {
  // A blank or a backslash (a Windows path) means double quotes. A POSIX part that double quotes
  // would still expand or end on (" $ `), or that holds another character a shell acts on, is
  // quoted as the await line's parts are, so the line the user pastes starts this program
  // whatever folder it sits in.
  return shell_part(part);
}

// In both formats a backslash starts an escape, so C:\VV\a.exe has to be written as
// "C:\\VV\\a.exe". The surrounding quotes are part of the result.
std::string _mcp_quoted(std::string_view part) {
  std::string out = "\"";
  for (char c : part) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

// Parts are quoted one by one before joining, so a program path with a blank in it stays one
// argument when the shell splits the line.
std::string mcp_cli_add_line(std::string_view client, const std::string& name, const std::string& cmd,
                             const std::vector<std::string>& args) {
  auto reg = cli_registrar(client);
  if (!reg) return {};
  std::string line = _mcp_shell_quote(reg->program);
  for (const auto& part : cli_add_args(client, name, cmd, args)) line += " " + _mcp_shell_quote(part);
  return line;
}

std::string mcp_claude_code_line(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  return mcp_cli_add_line("Claude Code", name, cmd, args);
}

// The quotes around the header keep it one argument and stop the shell from reading < and > of the
// placeholder as redirections. The loopback address means the line works only on the computer the
// app runs on.
std::string mcp_claude_code_http_line(const std::string& name, std::int64_t port) {
  return "claude mcp add --transport http --header \"Authorization: Bearer <your access token>\" " + name +
         " http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

// Program and arguments stay in separate fields here, unlike the OpenCode form. manual_config also
// hands this function out for Antigravity.
std::string mcp_stdio_config_json(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  Json server{{"command", cmd}, {"args", string_list(args)}};
  Json servers = Json::object();
  servers[name] = server;
  return pretty(Json{{"mcpServers", servers}});
}

// The mcpServers layout with two more fields, type and tools. Json::array spells out that tools is
// a list, even with its single "*".
std::string mcp_copilot_config_json(const std::string& name, const std::string& cmd,
                                    const std::vector<std::string>& args) {
  Json server{{"type", "local"}, {"command", cmd}, {"args", string_list(args)}, {"tools", Json::array({"*"})}};
  Json servers = Json::object();
  servers[name] = server;
  return pretty(Json{{"mcpServers", servers}});
}

// This format has no args field: the program and its arguments form one list, such as ["/opt/app",
// "--mcp"].
std::string mcp_opencode_json(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  std::vector<std::string> command{cmd};
  command.insert(command.end(), args.begin(), args.end());
  Json server{{"type", "local"}, {"command", string_list(command)}, {"enabled", true}};
  Json servers = Json::object();
  servers[name] = server;
  Json doc = Json::object();
  doc["$schema"] = std::string(OPENCODE_SCHEMA_URL);
  doc["mcp"] = servers;
  return pretty(doc);
}

// The servers sit one level deeper than in the mcpServers forms: mcp, then servers, then the name.
std::string mcp_openclaw_json(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  Json servers = Json::object();
  servers[name] = Json{{"command", cmd}, {"args", string_list(args)}};
  return pretty(Json{{"mcp", Json{{"servers", servers}}}});
}

namespace {
// Gives the inside of a bracketed list without the brackets. The same text is valid in a TOML
// array and in a YAML flow sequence, so both snippets below share it; no arguments give an empty
// string and thus [].
std::string quoted_list(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + _mcp_quoted(args[i]);
  return out;
}
}  // namespace

// The name goes in as a bare TOML key, which may hold ASCII letters, digits, _ and -; a dot in it
// would split it into nested tables.
std::string mcp_codex_toml(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  return "[mcp_servers." + name + "]\ncommand = " + _mcp_quoted(cmd) + "\nargs = [" + quoted_list(args) + "]\n";
}

// The nesting is carried by the leading blanks alone (two, then four), and YAML allows no tabs
// there, so keep these strings exact.
std::string mcp_hermes_yaml(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  return "mcp_servers:\n  " + name + ":\n    command: " + _mcp_quoted(cmd) + "\n    args: [" + quoted_list(args) +
         "]\n";
}

// Works on bytes, so a UTF-8 character becomes several groups: é is C3 A9 and gives %C3%A9. A
// blank is 0x20, high half 2 and low half 0, hence %20. The c < 0x80 test keeps out bytes that a
// locale might count as letters.
std::string _percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
    else if (c == '_' || c == '.' || c == '-' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The name travels as its own query parameter, so the encoded JSON holds only command and args.
std::string mcp_cursor_deeplink(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  const std::string config = util::dump_json(Json{{"command", cmd}, {"args", string_list(args)}});
  return "cursor://" + std::string(CURSOR_DEEPLINK_AUTHORITY) + "/mcp/install?name=" + _percent_encode(name) +
         "&config=" + base64(config);
}

// Unlike the Cursor link there is no separate name parameter: the name is inside the JSON, and the
// whole JSON, percent-encoded, is the query.
std::string mcp_vscode_deeplink(const std::string& name, const std::string& cmd, const std::vector<std::string>& args) {
  const std::string config = util::dump_json(Json{{"name", name}, {"command", cmd}, {"args", string_list(args)}});
  return "vscode:mcp/install?" + _percent_encode(config);
}

// --- the Claude Desktop bundle -----------------------------------------------------------------------

std::string mcp_mcpb_manifest(const std::string& name, const std::string& display_name, const std::string& cmd,
                              const std::vector<std::string>& args, const std::string& version) {
  Json m = Json::object();
  m["manifest_version"] = "0.2";
  m["name"] = name;
  m["display_name"] = display_name;
  // An empty version falls back to a placeholder number, so the field is never blank.
  m["version"] = version.empty() ? std::string("0.0.0") : version;
  m["description"] =
      "Read your latest VeltrinVoice capture, search dictation history, ask for a screen snip, or ask you a question "
      "you answer by voice \u2014 served by the VeltrinVoice app running on this computer.";
  m["author"] = Json{{"name", "Veltrin"}};
  // The command stands in both entry_point and mcp_config and must be the same in both. It points
  // at the program already installed: the bundle carries the manifest and no executable.
  m["server"] = Json{{"type", "binary"},
                     {"entry_point", cmd},
                     {"mcp_config", Json{{"command", cmd}, {"args", string_list(args)}}}};
  return pretty(m);
}

std::string mcp_mcpb_bytes(const std::string& name, const std::string& display_name, const std::string& cmd,
                           const std::vector<std::string>& args, const std::string& version) {
  const std::string manifest = mcp_mcpb_manifest(name, display_name, cmd, args, version);
  // Declared before the archive handle so that it is destroyed after it. On an early return
  // archive_write_free may still flush through write_cb, which appends to this string.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  if (!a) return {};
  // Captures nothing, as it must convert to a C function pointer; the target string arrives
  // through user. Returning n tells libarchive that the whole block was taken.
  auto write_cb = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // Format and block settings have to be made before the open. A last block of 1 byte turns off
  // padding; otherwise the output would be filled up with zeros to a full block after the end of
  // the zip.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, write_cb, nullptr) != ARCHIVE_OK)
    return {};
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(e.get(), "manifest.json");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  // Must be set before the header is written, and has to equal the number of bytes passed to
  // archive_write_data below.
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(manifest.size()));
  // The current time goes into the entry, so two bundles built from the same arguments can differ
  // in their bytes.
  archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
  // Closing writes the zip's central directory, without which the data is no readable archive. It
  // is therefore checked like the other steps, and a failure gives empty bytes instead of a
  // partial bundle.
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
      archive_write_data(a.get(), manifest.data(), manifest.size()) != static_cast<la_ssize_t>(manifest.size()) ||
      archive_write_close(a.get()) != ARCHIVE_OK)
    return {};
  return out;
}

// mcp_detected_clients takes the existence of this folder as the sign that Claude Desktop is
// installed, so a change here also changes detection.
std::filesystem::path mcp_claude_desktop_config_dir() {
  switch (current_os()) {
    case OsKind::Windows: return std::filesystem::path(util::getenv_opt("APPDATA").value_or("")) / "Claude";
    case OsKind::MacOS: return home() / "Library" / "Application Support" / "Claude";
    default: return home() / ".config" / "Claude";
  }
}

// --- detection -----------------------------------------------------------------------------------------

std::optional<std::filesystem::path> _agent_cli_path(const std::string& exe) {
  if (exe.empty()) return std::nullopt;
  if (auto found = util::which(exe)) return std::filesystem::path(*found);
  const auto bin = home() / ".local" / "bin";
  // Both names are tried on every system, .exe first. The error_code overload keeps an unreadable
  // folder from throwing; such a candidate just counts as absent.
  for (const auto& candidate : {bin / (exe + ".exe"), bin / exe}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A pair with false means the probe looked and found nothing; a client that is absent from the
// list was not determined. Callers need to keep the two apart.
std::vector<std::pair<std::string, bool>> mcp_detected_clients() {
  std::vector<std::pair<std::string, bool>> found;
  const auto h = home();
  // on_path asks the search path alone, while program also tries ~/.local/bin through
  // _agent_cli_path.
  auto on_path = [](const char* exe) { return util::which(exe).has_value(); };
  auto program = [](const char* exe) { return _agent_cli_path(exe).has_value(); };
  // Each probe answers nothing when it could not look; the pass then ends.
  auto any_dir = [&](std::initializer_list<std::filesystem::path> dirs) -> std::optional<bool> {
    // The first existing folder settles the answer, so a later one that can't be read does no
    // harm; one that can't be read before any hit makes the whole answer unknown.
    for (const auto& d : dirs) {
      auto r = dir_exists(d);
      if (!r) return std::nullopt;
      if (*r) return true;
    }
    return false;
  };
  // Antigravity comes last here but not in MCP_CONNECT_CLIENTS, so pair results with clients by
  // name, not by index. The lambdas hold references to locals and must not outlive this call.
  const std::array<std::pair<const char*, std::function<std::optional<bool>()>>, 10> probes{{
      {"Claude Code", [&]() -> std::optional<bool> { return program("claude"); }},
      {"Claude Desktop", [&]() { return dir_exists(mcp_claude_desktop_config_dir()); }},
      {"Cursor", [&]() -> std::optional<bool> { return on_path("cursor") ? std::optional<bool>(true) : any_dir({h / ".cursor"}); }},
      {"VS Code", [&]() -> std::optional<bool> { return on_path("code"); }},
      {"Codex", [&]() -> std::optional<bool> { return program("codex") ? std::optional<bool>(true) : any_dir({h / ".codex"}); }},
      {"GitHub Copilot CLI",
       [&]() -> std::optional<bool> { return program("copilot") ? std::optional<bool>(true) : any_dir({h / ".copilot"}); }},
      {"OpenCode",
       [&]() -> std::optional<bool> {
         return program("opencode") ? std::optional<bool>(true) : any_dir({h / ".config" / "opencode", h / ".opencode"});
       }},
      {"OpenClaw",
       [&]() -> std::optional<bool> { return program("openclaw") ? std::optional<bool>(true) : any_dir({h / ".openclaw"}); }},
      {"Hermes Agent",
       [&]() -> std::optional<bool> { return program("hermes") ? std::optional<bool>(true) : any_dir({h / ".hermes"}); }},
      {"Antigravity",
       [&]() -> std::optional<bool> {
         return program("antigravity") ? std::optional<bool>(true)
                                       : any_dir({h / ".antigravity", h / ".gemini" / "config"});
       }},
  }};
  for (const auto& [client, probe] : probes) {
    std::optional<bool> r;
    // A probe that throws is treated like one that could not look, so nothing escapes from the
    // probes to the caller.
    try {
      r = probe();
    } catch (...) {
      r.reset();
    }
    // Ends the pass instead of skipping one client: if the Claude Desktop folder can't be
    // examined, the answer holds Claude Code alone.
    if (!r) break;
    found.emplace_back(client, *r);
  }
  return found;
}

// --- matching, ledger and texts ----------------------------------------------------------------------

std::string _mcp_norm_client(std::string_view seen_name) {
  // Drops blanks, punctuation and non-ASCII bytes, so "Visual Studio Code" and
  // "visual-studio-code" both become "visualstudiocode".
  std::string out;
  for (unsigned char c : seen_name)
    if (c < 0x80 && std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  return out;
}

bool mcp_client_matches(std::string_view client, std::string_view seen_name) {
  const std::string n = _mcp_norm_client(seen_name);
  if (n.empty()) return false;
  // A Cursor name can also contain "vscode": "cursor-vscode" becomes "cursorvscode" and would
  // otherwise count for both clients.
  if (client == "VS Code" && n.find("cursor") != std::string::npos) return false;
  // Copilot inside the editor belongs to VS Code, not to the command-line tool: "GitHub Copilot in
  // VS Code" becomes "githubcopilotinvscode", which holds the fragment "githubcopilot" too. This
  // has to be decided before the fragments are tried.
  if (client == "GitHub Copilot CLI" &&
      (n.find("vscode") != std::string::npos || n.find("visualstudio") != std::string::npos))
    return false;
  for (auto f : client_aliases(client))
    if (n.find(f) != std::string::npos) return true;
  return false;
}

// Several reported names can match one client; only the newest entry is returned, and the counts
// of the others are not added to it.
std::optional<std::pair<std::string, Json>> mcp_ledger_entry_for(std::string_view client, const Json& ledger) {
  if (!ledger.is_object()) return std::nullopt;
  std::optional<std::pair<std::string, Json>> best;
  double best_ts = 0;
  for (auto it = ledger.begin(); it != ledger.end(); ++it) {
    auto seen = client_last_seen(it.value());
    if (!seen || !mcp_client_matches(client, it.key())) continue;
    // The !best test lets the first match in whatever its time is. With equal times the entry met
    // first stays.
    if (!best || *seen > best_ts) {
      best = std::make_pair(it.key(), it.value());
      best_ts = *seen;
    }
  }
  return best;
}

std::optional<double> mcp_last_seen(const Json& value) { return client_last_seen(value); }

// With counts a 3, b 3, c 1, d 1 and top 3 the text is "8 tool calls: a 3, b 3, c 1, …": the total
// covers the entries left out as well, and the ellipsis marks that there are some.
std::string mcp_calls_summary(const Json& value, std::size_t top) {
  auto entry = _coerce_client_entry(value);
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::int64_t total = 0;
  if (entry && entry->contains("calls") && (*entry)["calls"].is_object()) {
    for (auto it = (*entry)["calls"].begin(); it != (*entry)["calls"].end(); ++it) {
      if (!it.value().is_number()) continue;
      auto n = it.value().get<std::int64_t>();
      if (n <= 0) continue;
      counts.emplace_back(it.key(), n);
      total += n;
    }
  }
  // Reached for junk, for the older bare-number form and for an entry whose counts are empty.
  if (total == 0) return "no tool calls yet";
  // Highest count first, equal counts by name. The tie-break is needed for a steady text, since
  // std::sort may put equal elements in any order.
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string out = std::to_string(total) + (total == 1 ? " tool call: " : " tool calls: ");
  for (std::size_t i = 0; i < counts.size() && i < top; ++i)
    out += (i ? ", " : "") + counts[i].first + " " + std::to_string(counts[i].second);
  if (counts.size() > top) out += ", \u2026";
  return out;
}

// Short gaps go by elapsed seconds, longer ones by local calendar day. 89 s is "just now", 90 s is
// "1 min ago" (1.5 cut down), 3599 s is "59 min ago". Seen at 23:30 and asked at 00:10 thus reads
// "40 min ago", not "yesterday".
std::string mcp_ago(double ts, std::optional<double> now) {
  const double n = now ? *now : static_cast<double>(std::time(nullptr));
  double d = n - ts;
  // A time in the future, as after a clock change, or one that is not finite counts as no gap and
  // ends at "just now".
  if (!std::isfinite(d) || d < 0) d = 0;
  if (d < 90) return "just now";
  if (d < 3600) return std::to_string(static_cast<long long>(d / 60)) + " min ago";
  // Non-finite times have already returned, since their gap was set to 0; converting them to
  // time_t would be undefined.
  std::time_t t = static_cast<std::time_t>(ts), tn = static_cast<std::time_t>(n);
  const std::tm a = util::local_tm(t), b = util::local_tm(tn);
  char buf[32];
  // The year is compared too, because tm_yday repeats every year.
  if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) {
    std::snprintf(buf, sizeof buf, "today %02d:%02d", a.tm_hour, a.tm_min);
    return buf;
  }
  // The calendar day before now's: step back from now's local noon, clear of DST edges.
  std::tm y = b;
  y.tm_hour = 12;
  // On the first of a month this gives day 0, which mktime normalises: 1 March turns into the last
  // day of February, 1 January into 31 December of the year before.
  y.tm_mday -= 1;
  // Lets mktime work out whether summer time applied on that day, instead of carrying over today's
  // setting.
  y.tm_isdst = -1;
  std::time_t yt = std::mktime(&y);
  const std::tm yl = util::local_tm(yt);
  if (a.tm_year == yl.tm_year && a.tm_yday == yl.tm_yday) return "yesterday";
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday);
  return buf;
}

// --- one-click registration ---------------------------------------------------------------------------

std::optional<std::string> _cmd_shim_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& part : argv) {
    // A double quote is among the refused characters, so a part can be wrapped in quotes below
    // without any escaping.
    if (part.find_first_of("&|<>^%!\"()\r\n") != std::string::npos) return std::nullopt;
    // An empty part needs quotes to remain an argument at all. Comma, semicolon and equals sign
    // separate batch parameters just as blanks do, so a bare a=b would arrive as two.
    const bool quote = part.empty() || part.find_first_of(" \t,;=") != std::string::npos;
    if (!line.empty()) line += ' ';
    line += quote ? "\"" + part + "\"" : part;
  }
  return line;
}

// Finds the registrar's program, runs its add command and, when the name is already taken, removes
// the entry and adds it again. On success the detail is empty; otherwise it is a message to show.
std::pair<bool, std::string> mcp_register_agent_cli(std::string_view client, const std::string& name,
                                                    const std::string& cmd, const std::vector<std::string>& args,
                                                    double limit_s) {
  try {
    auto reg = cli_registrar(client);
    if (!reg) return {false, std::string(client) + " has no command-line registration."};
    const std::string exe(reg->program);
    auto path = _agent_cli_path(exe);
    if (!path)
      return {false, "The `" + exe + "` command wasn't found on this computer \u2014 use the setup steps below instead."};

    // Starts the program by the full path found above, so one that sits only in ~/.local/bin runs
    // even though the search path misses it.
    auto run_with = [&](const std::vector<std::string>& rest) {
      std::vector<std::string> argv{path->string()};
      argv.insert(argv.end(), rest.begin(), rest.end());
#ifdef _WIN32
      // An npm shim (.cmd/.bat) is run by cmd.exe, which reads metacharacters in its line.
      const std::string ext = lower(path->extension().string());
      // Only whether a line can be formed matters here. The line itself is dropped, and util::run
      // gets the argument vector.
      if ((ext == ".cmd" || ext == ".bat") && !_cmd_shim_line(argv)) {
        util::RunResult refused;
        refused.error = "an argument holds a character the Windows command interpreter would act on";
        return refused;
      }
#endif
      util::RunOptions o;
      o.timeout_s = limit_s;
      return util::run(argv, o);
    };

    const auto add = cli_add_args(client, name, cmd, args);
    util::RunResult r = run_with(add);
    // Output and exit code count only for a run that started and finished. The phrase is looked
    // for in both streams and in any letter case, as registrars differ in where they print it.
    if (r.started && !r.timed_out && r.exit_code != 0 &&
        lower(r.out + "\n" + r.err).find("already exists") != std::string::npos) {
      // The result of the removal is ignored on purpose: if it failed, the second add fails too,
      // and that message is the one reported.
      run_with(cli_remove_args(client, name));
      r = run_with(add);
    }
    // The order matters: the exit code says something only once the program is known to have
    // started and not to have timed out.
    if (!r.started) return {false, "Couldn't run the " + exe + " command: " + r.error};
    if (r.timed_out) return {false, "The " + exe + " command didn't answer in time."};
    if (r.exit_code == 0) return {true, std::string()};
    // Error output goes first, so its first non-blank line wins; standard output supplies the line
    // only when the error output is blank.
    std::string detail = first_line(trim(trim(r.err) + "\n" + trim(r.out)));
    if (detail.empty()) detail = exe + " mcp add failed (exit " + std::to_string(r.exit_code) + ")";
    // A program that prints megabytes on one line still gives a line the page can show.
    if (detail.size() > DETAIL_CAP) {
      // detail[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
      // moves back, so no character is split: with a three-byte character at 399 to 401, cut goes
      // from 400 to 399 and the character is left out whole.
      std::size_t cut = DETAIL_CAP;
      while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
      detail = detail.substr(0, cut) + "\u2026";
    }
    return {false, detail};
  } catch (const std::exception& e) {
    return {false, std::string("Couldn't run the registration: ") + e.what()};
  }
}

}  // namespace vv::mcp_bridge
