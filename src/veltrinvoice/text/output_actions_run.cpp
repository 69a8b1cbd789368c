// The output-action runners: append to a file, call a webhook, run a program.
#include <fcntl.h>
#ifndef _WIN32
#include <pwd.h>
#endif
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <variant>

#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/net/net_errors.h"
#include "veltrinvoice/net/net_guard.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/hex.h"
#include "veltrinvoice/util/join.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::output_actions {

namespace fs = std::filesystem;

namespace {

using util::field;

std::string text(const Json& map, std::string_view key) { return util::string_or_empty(field(map, key)); }

std::string ctx_value(const TemplateContext& ctx, std::string_view key) {
  auto it = ctx.find(key);
  return it == ctx.end() ? std::string() : it->second;
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

// The definition as the normaliser would store it, so that a copy handed over unnormalised
// (the settings editor's test run of a definition being edited) gets the same header, NUL and
// time-out rules as a saved one. Normalising is idempotent, so saved definitions are unchanged.
Json renormalized(const Json& defn, std::string_view type) {
  if (!defn.is_object()) return Json::object();
  Json copy = defn;
  copy["type"] = type;
  std::string id = util::trim(text(defn, "id"));
  auto out = coerce_action(id.empty() ? std::string("action") : id, copy);
  return out ? *out : Json::object();
}

// White space as the usual Unicode-aware split sees it.
bool is_blank(UChar32 c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || (c >= 0x80 && u_isUWhiteSpace(c));
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// White-space runs collapsed to single blanks, ends trimmed, cut to `limit` characters.
std::string collapse_cut(std::string_view raw, std::size_t limit) {
  const std::string s = net_errors::utf8_lossy(raw);
  std::string out;
  bool pending = false;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  std::size_t count = 0;
  while (i < n && count < limit) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (is_blank(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) {
      out += ' ';
      ++count;
      pending = false;
      if (count >= limit) break;
    }
    out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    ++count;
  }
  return out;
}

using util::join;

// Pieces of an http(s) URL that the webhook runner needs.
struct WebhookTarget {
  std::string url;
  std::string scheme;
  std::string host;
};

// The URL checks of a webhook, in order; the failure detail when one fails.
std::variant<WebhookTarget, std::string> check_webhook_url(const Json& d) {
  const std::string url = util::cp_cut(util::trim(text(d, "url")), URL_MAXLEN);
  if (url.empty()) return std::string("no URL is set");
  if (!placeholders_in(url).empty()) return std::string("the URL can't contain placeholders");
  const bool blank_or_control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  const auto parts = detail::split_url(url);
  if (!parts || blank_or_control || !detail::port_ok(parts->port)) return std::string("the URL isn't valid");
  if ((parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return std::string("the URL must start with https:// (or http:// on your own network)");
  if (!util::parse_url(url)) return std::string("the URL isn't valid");
  return WebhookTarget{url, parts->scheme, parts->host};
}

std::string base64(const std::string& bytes) {
  if (bytes.empty()) return {};
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string too_large(std::size_t cap) {
  return cap == IMAGE_BODY_CAP ? "the rendered body is too large (24 MB cap)"
                               : "the rendered body is too large (256 KB cap)";
}

// The JSON text of one string as the command signature writes it: non-ASCII as itself.
void sig_string(std::string_view s, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// ---- The running system's program lookup ------------------------------------------------------

#ifdef _WIN32
// Windows has no execute bit: a program is a file its extension makes one.
bool is_exec_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
#else
bool is_exec_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
#endif

class PosixProgramHost : public detail::ProgramHost {
 public:
  OsKind os() const override { return current_os(); }

  std::optional<std::string> which(const std::string& name) const override {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    const fs::path home = util::home_dir();
    if (name.find('/') != std::string::npos) {
      fs::path p(name);
      if (p.is_relative()) p = home / p;
      if (is_exec_file(p)) return p.lexically_normal().string();
      return std::nullopt;
    }
    const std::string path = util::getenv_opt("PATH").value_or("");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";
      fs::path candidate = fs::path(dir) / name;
      if (is_exec_file(candidate)) {
        std::error_code ec;
        fs::path abs = fs::absolute(candidate, ec);
        return (ec ? candidate : abs).lexically_normal().string();
      }
      start = end + 1;
    }
    return std::nullopt;
  }

  std::optional<std::string> existing_file(const std::string& path) const override {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    const fs::path p = fs::path(detail::expand_home_path(path)).lexically_normal();
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p.string();
    return std::nullopt;
  }
};

}  // namespace

// ---- Program resolution ---------------------------------------------------------------------

namespace detail {

const ProgramHost& native_program_host() {
  static const PosixProgramHost host;
  return host;
}

std::string ps_interpreter(const ProgramHost& host) {
  const bool windows = host.os() == OsKind::Windows;
  for (const char* name : windows ? std::array<const char*, 2>{"powershell", "pwsh"}
                                  : std::array<const char*, 2>{"pwsh", "powershell"})
    if (auto found = host.which(name)) return *found;
  return {};
}

CommandInvocation command_invocation(std::string_view program, const ProgramHost& host) {
  const std::string p = util::cp_cut(util::trim(program), PROGRAM_MAXLEN);
  if (p.empty()) return {"empty", {}, ""};
  if (!placeholders_in(p).empty()) return {"placeholder", {}, ""};
  if (ends_with_ci(p, ".ps1")) {
    auto script = host.which(p);
    if (!script) script = host.existing_file(p);
    if (!script) return {"not_found", {}, ""};
    const std::string interp = ps_interpreter(host);
    if (interp.empty()) return {"no_interpreter", {}, *script};
    std::vector<std::string> prefix{interp, "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", *script};
    return {"ok", prefix, join(prefix, " ")};
  }
  auto found = host.which(p);
  if (!found) return {"not_found", {}, ""};
  // cmd.exe parses a batch file's arguments a second time, so dictated text could run as a
  // command there.
  if (host.os() == OsKind::Windows && (ends_with_ci(*found, ".bat") || ends_with_ci(*found, ".cmd")))
    return {"unsupported", {}, *found};
  return {"ok", {*found}, *found};
}

std::string platform_line_breaks(std::string_view text, OsKind os) {
  if (os != OsKind::Windows) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string expand_home_path(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p[0] == '~') {
    const auto slash = p.find('/');
    const std::string user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home;
    if (user.empty()) {
      home = util::home_dir();
    } else {
#ifndef _WIN32
      // Windows keeps no table of other users' home folders: "~name" stays as written there.
      struct passwd pw {};
      struct passwd* res = nullptr;
      std::vector<char> buf(16384);
      if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        home = std::string(res->pw_dir);
#endif
    }
    if (home) p = *home + (slash == std::string::npos ? std::string() : p.substr(slash));
  }
  fs::path out(p);
  if (out.is_relative()) out = fs::path(util::home_dir()) / out;
  return out.string();
}

}  // namespace detail

CommandInvocation command_invocation(std::string_view program) {
  return detail::command_invocation(program, detail::native_program_host());
}

ProgramCheck resolve_program(std::string_view program) {
  auto inv = command_invocation(program);
  return {inv.status, inv.display};
}

std::string _ps_interpreter() { return detail::ps_interpreter(detail::native_program_host()); }

std::string command_sig(const Json& defn) {
  std::string doc = "[";
  sig_string(text(defn, "program"), doc);
  const Json& argv = field(defn, "argv");
  if (argv.is_array())
    for (const auto& a : argv) {
      if (!a.is_string()) continue;
      doc += ',';
      sig_string(a.get<std::string>(), doc);
    }
  doc += ']';
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  return util::to_hex(digest, sizeof digest);
}

// ---- Bodies and previews ----------------------------------------------------------------------

bool body_is_json(std::string_view tmpl) {
  auto i = static_cast<std::int32_t>(0);
  const auto n = static_cast<std::int32_t>(tmpl.size());
  while (i < n) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(tmpl.data()), next, n, c);
    if (!is_blank(c)) break;
    i = next;
  }
  const std::string_view rest = tmpl.substr(static_cast<std::size_t>(i));
  if (rest.empty()) return false;
  if (rest[0] == '[') return true;
  return rest[0] == '{' && rest.substr(0, 2) != "{{";
}

WebhookBody _webhook_body(const Json& defn, const TemplateContext& ctx) {
  std::string tmpl = text(defn, "body");
  if (tmpl.empty()) tmpl = std::string(DEFAULT_BODY);
  const bool is_json = body_is_json(tmpl);
  std::size_t cap = RENDERED_BODY_CAP;
  const TemplateContext* use = &ctx;
  TemplateContext with_image;
  if (placeholders_in(tmpl).count("image_b64")) {
    cap = IMAGE_BODY_CAP;
    with_image = ctx;
    std::string encoded;
    const std::string path = ctx_value(ctx, "image_path");
    std::error_code ec;
    if (!path.empty() && path.find('\0') == std::string::npos && fs::is_regular_file(path, ec)) {
      const auto size = fs::file_size(path, ec);
      // The encoded image alone would pass the cap: don't read it at all.
      if (!ec && 4 * ((size + 2) / 3) > IMAGE_BODY_CAP) throw WebhookBodyError(too_large(cap));
      std::string bytes;
      if (!ec && util::read_file(path, bytes, ec)) encoded = base64(bytes);
    }
    with_image["image_b64"] = std::move(encoded);
    use = &with_image;
  }
  std::string body = render_template(tmpl, *use, is_json);
  if (is_json && !util::parse_json(body))
    throw WebhookBodyError("the body template didn't produce valid JSON — check its quotes and braces");
  if (body.size() > cap) throw WebhookBodyError(too_large(cap));
  return {std::move(body), is_json ? "application/json" : "text/plain; charset=utf-8"};
}

std::string render_preview(const Json& defn, const TemplateContext& ctx) {
  try {
    const std::string type = text(defn, "type");
    if (type == "append_file") {
      std::string path = util::trim(text(defn, "path"));
      std::string line = text(defn, "line");
      if (line.empty()) line = std::string(DEFAULT_LINE);
      return "Append to " + (path.empty() ? std::string("(no file set)") : path) + "\n\n" +
             render_template(line, ctx);
    }
    if (type == "webhook") {
      std::string method = text(defn, "method");
      if (!is_one_of(method, WEBHOOK_METHODS)) method = "POST";
      std::string url = util::trim(text(defn, "url"));
      const std::string head = method + " " + (url.empty() ? std::string("(no URL set)") : url);
      if (is_one_of(method, BODYLESS_METHODS)) return head + "\n\n(no body \u2014 " + method + " calls the URL only)";
      try {
        const WebhookBody body = _webhook_body(defn, ctx);
        return head + "\nContent-Type: " + body.content_type + "\n\n" + net_errors::utf8_lossy(body.bytes);
      } catch (const WebhookBodyError& e) {
        return head + "\n\n(cannot build body \u2014 " + e.what() + ")";
      }
    }
    if (type == "command") {
      std::string program = util::trim(text(defn, "program"));
      std::string line = program.empty() ? std::string("(no program set)") : program;
      line += ' ';
      const Json& argv = field(defn, "argv");
      std::vector<std::string> args;
      if (argv.is_array())
        for (const auto& a : argv)
          if (a.is_string()) args.push_back(render_template(a.get<std::string>(), ctx));
      line += join(args, " ");
      while (!line.empty() && line.back() == ' ') line.pop_back();
      const Json& stdin_text = field(defn, "stdin_text");
      const bool on_stdin = stdin_text.is_null() ? true : util::truthy(stdin_text);
      return line + "\n\n" + (on_stdin ? "(text on stdin)" : "(text only in the arguments)");
    }
    return {};
  } catch (const std::exception& e) {
    return std::string("(preview unavailable: ") + e.what() + ")";
  }
}

// ---- Runners ----------------------------------------------------------------------------------

ActionResult run_append_file(const Json& defn_in, const TemplateContext& ctx) {
  const Json d = renormalized(defn_in, "append_file");
  const std::string path_tmpl = util::cp_cut(util::trim(text(d, "path")), PATH_MAXLEN);
  if (path_tmpl.empty()) return {false, "no file path is set"};
  if (!path_placeholders_ok(path_tmpl)) return {false, "the file path may only use the {{date}} placeholder"};

  const std::string path = detail::expand_home_path(render_template(path_tmpl, ctx));
  std::string line_tmpl = text(d, "line");
  if (line_tmpl.empty()) line_tmpl = std::string(DEFAULT_LINE);
  const std::string line = render_template(line_tmpl, ctx);

  auto fail = [&](const std::string& reason) {
    return ActionResult{false, "couldn't write to " + path + ": " + reason};
  };
  if (path.find('\0') != std::string::npos) return fail("embedded null byte");
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {false, path + " is a folder, not a file"};
  const fs::path target(path);
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }

#ifdef _WIN32
  // Binary: the line breaks below are already the system's own. The path is UTF-8 text.
  const fs::path wide_path(std::u8string(path.begin(), path.end()));
  const int fd = ::_wopen(wide_path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(errno_text(errno));
  std::string data;
  struct _stat64 st {};
  if (::_fstat64(fd, &st) == 0 && st.st_size > 0) {
    const int rfd = ::_wopen(wide_path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    char last = '\n';
    if (rfd >= 0) {
      if (::_lseeki64(rfd, st.st_size - 1, SEEK_SET) < 0 || ::_read(rfd, &last, 1) != 1) last = '\n';
      ::_close(rfd);
    }
    if (last != '\n') data += '\n';
  }
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (rfd >= 0) {
      if (::pread(rfd, &last, 1, st.st_size - 1) != 1) last = '\n';
      ::close(rfd);
    }
    if (last != '\n') data += '\n';
  }
#endif
  data += line;
  data += '\n';
  data = detail::platform_line_breaks(data, current_os());
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    off += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {true, "Appended to " + target.filename().string()};
}

ActionResult run_webhook(const Json& defn_in, const TemplateContext& ctx) {
  const Json d = renormalized(defn_in, "webhook");
  auto checked = check_webhook_url(d);
  if (auto* why = std::get_if<std::string>(&checked)) return {false, *why};
  const WebhookTarget target = std::get<WebhookTarget>(checked);

  const std::string secret = util::cp_cut(util::trim(text(d, "auth")), AUTH_MAXLEN);
  const Json& headers = field(d, "headers");
  // A key or token in an extra header (X-Webhook-Secret, Private-Token...) is as much a
  // credential as the secret itself: the vault's rule decides, as it does for storing them.
  bool carries_credential = !secret.empty();
  if (headers.is_object())
    for (auto it = headers.begin(); it != headers.end() && !carries_credential; ++it)
      carries_credential = secret_store::is_credential_header(it.key()) && !util::string_or_empty(it.value()).empty();
  if (carries_credential && target.scheme == "http" && host_kind(target.host) == "public")
    return {false,
            "refusing to send your access token unencrypted over the public internet — use https:// or remove "
            "the token"};

  std::string method = text(d, "method");
  if (!is_one_of(method, WEBHOOK_METHODS)) method = "POST";
  const bool bodyless = is_one_of(method, BODYLESS_METHODS);

  util::HttpRequest req;
  req.url = target.url;
  req.method = method;
  std::string content_type;
  if (!bodyless) {
    try {
      WebhookBody body = _webhook_body(d, ctx);
      req.body = std::move(body.bytes);
      content_type = std::move(body.content_type);
    } catch (const WebhookBodyError& e) {
      return {false, e.what()};
    }
  }
  if (headers.is_object())
    for (auto it = headers.begin(); it != headers.end(); ++it)
      req.headers.add(it.key(), util::string_or_empty(it.value()));
  if (!bodyless && !req.headers.has("Content-Type")) req.headers.add("Content-Type", content_type);
  if (!secret.empty())
    req.headers.set("Authorization", secret.find(' ') != std::string::npos ? secret : "Bearer " + secret);

  const auto timeout = static_cast<double>(field(d, "timeout_s").get<std::int64_t>());
  const std::string label = "Webhook " + target.host;
  try {
    auto resp = net_guard::urlopen(req, timeout);
    try {
      (void)net_guard::read_capped(*resp, RESPONSE_CAP);
    } catch (const net_guard::SizeLimitError&) {
      // The server accepted the call; what it says beyond the cap is not needed.
    }
    return {true, (bodyless ? "Called " : "Posted to ") + target.host};
  } catch (const util::HttpError& e) {
    return {false, net_errors::api_error_message(label, e.status(),
                                                 net_errors::utf8_lossy(e.read_body(net_guard::ERROR_BODY_CAP)))};
  } catch (const util::TransportError& e) {
    return {false, net_errors::network_error_message(label, e.reason())};
  } catch (const std::exception& e) {
    return {false, label + ": " + e.what()};
  }
}

ActionResult run_command(const Json& defn_in, const TemplateContext& ctx) {
  const Json d = renormalized(defn_in, "command");
  const std::string program = util::cp_cut(util::trim(text(d, "program")), PROGRAM_MAXLEN);
  if (program.empty()) return {false, "no program is set"};
  const Json& enabled = field(d, "enabled");
  if (!(enabled.is_boolean() && enabled.get<bool>()))
    return {false, "the command action is disabled — enable and confirm it in Settings"};
  if (util::trim(text(d, "confirmed_sig")) != command_sig(d))
    return {false, "the command changed since it was last confirmed — re-confirm it in Settings"};

  const CommandInvocation inv = command_invocation(program);
  if (inv.status == "placeholder") return {false, "the program itself can't contain placeholders"};
  if (inv.status == "not_found" || inv.status == "empty") return {false, "program not found: " + program};
  if (inv.status == "unsupported")
    return {false,
            "batch files (.bat/.cmd) can't be run safely — Windows re-parses their arguments through cmd.exe; call "
            "the program's .exe, an interpreter, or a PowerShell .ps1 script instead"};
  if (inv.status == "no_interpreter")
    return {false, "PowerShell isn't available to run this .ps1 — install PowerShell (pwsh) or use another program"};

  const std::string shown = fs::path(inv.prefix.back()).filename().string();
  std::vector<std::string> argv = inv.prefix;
  const Json& args = field(d, "argv");
  if (args.is_array())
    for (const auto& a : args) {
      // Each element stays exactly one argument; a NUL (which would cut it short) is dropped.
      std::string rendered = render_template(util::string_or_empty(a), ctx);
      rendered.erase(std::remove(rendered.begin(), rendered.end(), '\0'), rendered.end());
      argv.push_back(std::move(rendered));
    }

  const std::int64_t seconds = field(d, "timeout_s").get<std::int64_t>();
  util::RunOptions opts;
  const Json& stdin_flag = field(d, "stdin_text");
  if (stdin_flag.is_null() || util::truthy(stdin_flag)) opts.stdin_text = ctx_value(ctx, "text");
  opts.timeout_s = static_cast<double>(seconds);
  opts.cwd = util::home_dir();
  const util::RunResult r = util::run(argv, opts);

  if (!r.started) {
    std::string reason = r.error;
    if (auto colon = reason.rfind(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return {false, "couldn't run " + program + ": " + reason};
  }
  if (r.timed_out) return {false, shown + " timed out after " + std::to_string(seconds) + "s"};
  const int code = r.term_signal != 0 ? -r.term_signal : r.exit_code;
  if (code != 0) {
    const std::string said = collapse_cut(!r.err.empty() ? r.err : r.out, 200);
    return {false, shown + " exited " + std::to_string(code) + (said.empty() ? std::string() : ": " + said)};
  }
  return {true, "Ran " + shown};
}

ActionResult run_action(const Json& defn, const TemplateContext& ctx) {
  try {
    const std::string type = text(defn, "type");
    if (type == "append_file") return run_append_file(defn, ctx);
    if (type == "webhook") return run_webhook(defn, ctx);
    if (type == "command") return run_command(defn, ctx);
    const Json& raw = field(defn, "type");
    return {false, "unknown action type '" + (raw.is_string() ? type : util::printed_form(raw)) + "'"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "the action failed"};
  }
}

}  // namespace vv::output_actions
