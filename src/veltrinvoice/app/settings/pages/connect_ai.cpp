/*
 * Configures the local MCP bridge and links AI apps to it: it builds the page, registers or opens
 * a connector for each app, tests the running bridge over a loopback socket and gathers the
 * choices into the "mcp" result. `_build_mcp_page` creates the `ConnectAiPage` state the other
 * page functions rely on, and a timer then calls `_mcp_refresh_live` to update status, rows and
 * activity. The self-test and CLI registration run on detached threads that touch no widget and
 * report through `SettingsReports`. The token is kept in `_w.mcp`; the port and switches are read
 * from their controls on saving.
 */
#include "veltrinvoice/app/settings/pages/connect_ai.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_connect.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app::settings_pages {

using ui_controls::SettingsCombo;
using ui_controls::ToggleSwitch;
using util::Json;
namespace mb = vv::mcp_bridge;

namespace {

using ui::q;
// For text that goes into a rich-text label: an app name or error detail containing `<` or `&` is
// shown literally instead of being read as markup.
QString esc(const std::string& s) { return q(s).toHtmlEscaped(); }

// Dereferences without a check, so it may be called only after `_build_mcp_page` has created the
// state. Entry points that can run earlier test `_connect_ai` first.
ConnectAiPage& page(SettingsDialog& d) { return *d._connect_ai; }

// Wall-clock seconds since the epoch, not a steady clock, because a click time is later compared
// with the last-seen times taken from the ledger.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Anything but a string, null included, reads as empty text.
std::string json_text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Only a real boolean counts. With a fallback of true, a missing key gives true, and so does a
// stored 0 or "false", since neither is of boolean type.
bool bool_at(const Json& block, const char* key, bool fallback) {
  if (!block.is_object()) return fallback;
  auto it = block.find(key);
  return it != block.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

QLabel* heading(const QString& text) {
  auto* l = new QLabel(text);
  l->setObjectName(QStringLiteral("fieldLabel"));
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
  return l;
}

// Plain text unless asked otherwise. A caller that asks for rich text has to escape whatever
// variable text it puts in.
detail::Hint* note_label(const QString& text = {}, Qt::TextFormat format = Qt::PlainText) {
  auto* l = new detail::Hint(text);
  l->setObjectName(QStringLiteral("hint"));
  l->setTextFormat(format);
  l->setWordWrap(true);
  return l;
}

QPushButton* add_button(const QString& text) {
  auto* b = new QPushButton(text);
  b->setObjectName(QStringLiteral("vmAddBtn"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The thread is detached, so nothing waits for it and it may outlive the dialog. `body` must
// therefore own what it uses, by value or shared pointer, and must not hold the dialog or its
// widgets.
void start_daemon(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] { util::detail::run_named(name, body); }).detach();
}

const char* const SHARED_TAG = "\n\u26A0 Shared with the connected AI app";

// `key` is the name under which the switch is stored in the "tools" block and found in `p.tools`;
// the other two texts are for display.
struct ToolRow {
  const char* key;
  const char* label;
  const char* description;
};
// The row order is the order on the page. The "request_capture" row has to exist, because
// `_build_mcp_page` connects to that switch and the automatic-capture rows depend on it.
constexpr ToolRow TOOL_ROWS[] = {
    {"last_capture", "Latest capture", "Read your most recent Zori & Vodaz snip: the image and what you said."},
    {"recent_dictations", "Dictation history", "Search and read your dictation history (text only)."},
    {"request_capture", "Request a capture",
     "Ask you to snip your screen. The normal overlay opens; nothing is shared until you finish it \u2014 you can "
     "redact first, or press Esc to decline."},
    {"ask_voice", "Ask you a question",
     "Show a question beside the button that you answer by speaking \u2014 only if you press Answer; the answer goes "
     "to that app alone, never into the app you're working in. Ignore or decline it otherwise."},
    {"list_windows", "Open windows",
     "List the titles of your open windows and the apps they belong to, so a capture can be aimed at one by name "
     "(Windows, macOS and Linux/X11; not Wayland)."},
};

// Shown as bullets before the preset is applied, so the list has to keep matching what
// `_mcp_apply_preset` turns on. The size is fixed at 7: removing a text without lowering it would
// leave a null entry and an empty bullet.
constexpr std::array<const char*, 7> MCP_PRESET_SHARES{
    "read your latest Zori & Vodaz capture (the image and what you said)",
    "search your dictation history (text)",
    "capture your screen at any time with NO overlay and NO confirmation \u2014 a window, the full screen, your last "
    "snipped region or a rectangle it chooses (the button animates and a notification appears each time)",
    "list the titles of your open windows and their apps",
    "receive a copy of your next Zori & Vodaz snips while it waits (a dot on the button shows; right-click stops it)",
    "ask you questions that you answer by speaking (only when you press Answer)",
    "scroll your windows (screen by screen, or a whole page at once) and bring them to the front, and open a picture "
    "on your screen (you'll see it happen)",
};

QString connect_description(std::string_view client) {
  static const std::map<std::string_view, const char*> table{
      {"Claude Code", "Registers the bridge with the claude CLI \u2014 no terminal needed. New sessions pick it up."},
      {"Claude Desktop", "Opens the connector in Claude Desktop \u2014 approve the install there."},
      {"Cursor", "Opens Cursor's own install prompt for the bridge."},
      {"VS Code", "Opens VS Code's own install prompt for the bridge."},
      {"Codex",
       "Registers the bridge with the codex CLI \u2014 the same setup the ChatGPT desktop app and the IDE extension "
       "read."},
      {"GitHub Copilot CLI", "Registers the bridge with the copilot CLI \u2014 no terminal needed."},
      {"OpenCode", "Copies OpenCode's config block \u2014 paste it into opencode.json."},
      {"Antigravity", "Copies Antigravity's config block \u2014 the IDE, the CLI and 2.0 all read the one file."},
      {"OpenClaw", "Registers the bridge with the openclaw CLI \u2014 no terminal needed."},
      {"Hermes Agent", "Registers the bridge with the hermes CLI \u2014 no terminal needed."},
  };
  // An app that isn't in the table gets an empty description, so its row can still be built.
  auto it = table.find(client);
  return it == table.end() ? QString() : QString::fromUtf8(it->second);
}

// The parent's view of the bridge, each part falling back when the owner does not offer it.
Json owner_json(const std::function<Json()>& hook) {
  // A hook that is missing, throws or returns something other than an object gives an empty
  // object, so callers can look up keys and iterate without checking.
  if (!hook) return Json::object();
  try {
    Json v = hook();
    return v.is_object() ? v : Json::object();
  } catch (...) {
    return Json::object();
  }
}

// ---- the self-test's HTTP exchange --------------------------------------------------------------

struct Conn {
  // -1 means no socket yet. The destructor closes it on every way out of the self-test, exceptions
  // included. A copy would close the same descriptor twice, so the object stays where it was
  // created.
  int fd = -1;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) {
  std::string s = std::strerror(e);
  // The text follows a colon in the final message, so "Connection refused" is shown as "couldn't
  // reach the bridge: connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Answer {
  // The number from the status line. `body` holds the parsed JSON, or an empty object when the
  // answer had no content.
  int status = 0;
  Json body;
};

// One request and its answer on the open connection; throws with the reason on any failure.
Answer exchange(int fd, std::int64_t port, const std::string& token, const std::string& body, std::string& buf) {
  const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
                          "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  // `send` may take only part of the request, so the loop carries on from what was accepted.
  // `MSG_NOSIGNAL` turns a connection closed by the other side into an error code; without it the
  // SIGPIPE signal could end the whole app.
  for (std::size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    // The socket is in blocking mode with a send timeout by now, so EAGAIN here means the time ran
    // out, not that a retry is due.
    if (n <= 0) throw std::runtime_error(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "timed out" : errno_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  // Appends whatever arrives next to `buf` and throws on a close, an error or a timeout. Callers
  // loop until `buf` holds what they need. The receive timeout applies to each call, so a slow
  // answer in many pieces can take longer in total.
  auto fill = [&] {
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n == 0) throw std::runtime_error("the connection closed");
    if (n < 0) throw std::runtime_error(errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : errno_text(errno));
    // 8 << 20 is 8,388,608 bytes (8 MiB), the most that may wait unread in `buf`.
    if (buf.size() + static_cast<std::size_t>(n) > (8u << 20)) throw std::runtime_error("answer too large");
    buf.append(tmp, static_cast<std::size_t>(n));
  };
  // `buf` belongs to the caller and outlives this call, because the connection is reused: bytes
  // read past the end of one answer are the start of the next. Everything consumed below is
  // therefore erased from its front.
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) fill();
  std::string head = buf.substr(0, head_end);
  // The 4 extra bytes are the blank line that ends the headers.
  buf.erase(0, head_end + 4);
  Answer a;
  // "HTTP/1.1 200" is 12 characters long, with the status code starting at index 9. The length
  // check keeps the read below inside the string.
  if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) throw std::runtime_error("not an HTTP answer");
  a.status = std::atoi(head.c_str() + 9);
  std::string lower = head;
  // Header names may come in any letter case, so the searches run on a lower-case copy.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string payload;
  if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:", so parsing starts right behind the colon;
    // `strtoull` skips the space that usually follows.
    const std::size_t length = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    // Refused before waiting for the data, so an absurd length fails at once instead of filling
    // the buffer first.
    if (length > (8u << 20)) throw std::runtime_error("answer too large");
    while (buf.size() < length) fill();
    payload = buf.substr(0, length);
    buf.erase(0, length);
  } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // Each chunk is a line with its size in hexadecimal, the data, and a closing line break. A
    // size line of "1a" means 26 bytes of data, so 28 bytes have to be present before the chunk is
    // taken.
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) fill();
      const std::size_t size = std::strtoull(buf.c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      while (buf.size() < size + 2) fill();
      payload += buf.substr(0, size);
      buf.erase(0, size + 2);
      // The chunk of size 0 marks the end. It is tested after the erase above, so its closing line
      // break is gone from `buf` before the next answer is read.
      if (size == 0) break;
    }
  }
  // An event-stream answer carries the JSON in its data lines.
  if (lower.find("content-type: text/event-stream") != std::string::npos) {
    std::string data;
    std::size_t pos = 0;
    while ((pos = payload.find("data:", pos)) != std::string::npos) {
      auto end = payload.find('\n', pos);
      // Skips the 5 characters of "data:" and leaves out the line break. The pieces are joined
      // directly, and a space left after the colon doesn't matter to the JSON parser.
      data += payload.substr(pos + 5, end == std::string::npos ? std::string::npos : end - pos - 5);
      pos = end == std::string::npos ? payload.size() : end;
    }
    payload = data;
  }
  // An empty or blank body is accepted as an empty object, so the caller judges such an answer by
  // its status instead of getting a parse error.
  if (payload.find_first_not_of(" \t\r\n") == std::string::npos) {
    a.body = Json::object();
  } else {
    std::string error;
    auto parsed = util::parse_json(payload, &error);
    if (!parsed) throw std::runtime_error("the answer is not JSON (" + error + ")");
    a.body = *parsed;
  }
  return a;
}

}  // namespace

// Asks the bridge three questions over one connection and returns success plus a text for the
// user; failures raised as standard exceptions become such a text too. It blocks while waiting, so
// `_on_mcp_test_clicked` runs it on a thread of its own. The timeout limits the connect and each
// single send or receive, not the test as a whole.
std::pair<bool, std::string> _mcp_bridge_self_test(std::int64_t port, const std::string& token, double timeout_s) {
  try {
    Conn c;
    // Non-blocking at first so that the connect can be limited by `poll`. Blocking mode is
    // restored afterwards, which `exchange` needs for the send and receive timeouts to work.
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0) throw std::runtime_error(errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ms = static_cast<int>(timeout_s * 1000);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // EINPROGRESS is the normal reply of a non-blocking connect and means that the outcome will
      // come later. Any other code is a failure already.
      if (errno != EINPROGRESS) throw std::runtime_error(errno_text(errno));
      pollfd p{c.fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, ms);
      if (r == 0) throw std::runtime_error("timed out");
      // `poll` also reports a failed connect as writable, so the real outcome has to be fetched
      // through SO_ERROR. A port with no listener shows up here as a refused connection.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (r < 0 || err != 0) throw std::runtime_error(errno_text(err ? err : errno));
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
    // Splits the seconds into whole and fractional parts: 2.5 becomes 2 seconds and 500000
    // microseconds.
    timeval tv{static_cast<time_t>(timeout_s), static_cast<suseconds_t>((timeout_s - static_cast<time_t>(timeout_s)) * 1e6)};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Sends each small request at once instead of letting the system hold it back to combine it
    // with later data.
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The order matches the checks below: answer 0 belongs to "initialize", answer 1 to the tool
    // list and answer 2 to "server/discover".
    const Json bodies[] = {
        {{"jsonrpc", "2.0"},
         {"id", 1},
         {"method", "initialize"},
         {"params",
          {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}, {"clientInfo", {{"name", "Settings test"}, {"version", std::string(APP_VERSION)}}}}}},
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}},
        {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "server/discover"}},
    };
    // Shared by the three exchanges, so bytes that arrive early for the next answer are not lost.
    std::string buf;
    Answer a[3];
    for (int i = 0; i < 3; ++i) a[i] = exchange(c.fd, port, token, util::dump_json(bodies[i]), buf);
    // All three need HTTP 200, and the first and third also need a "result". The tool list is not
    // required to have one: without it the test still passes and reports 0 tools.
    const bool ok = a[0].status == 200 && a[1].status == 200 && a[2].status == 200 && a[0].body.is_object() &&
                    a[0].body.contains("result") && a[2].body.is_object() && a[2].body.contains("result");
    if (!ok)
      return {false, "unexpected answer (HTTP " + std::to_string(a[0].status) + "/" + std::to_string(a[1].status) + "/" +
                         std::to_string(a[2].status) + ")"};
    std::size_t n = 0;
    if (a[1].body.is_object() && a[1].body.contains("result") && a[1].body["result"].is_object()) {
      const Json& tools = a[1].body["result"]["tools"];
      if (tools.is_array()) n = tools.size();
    }
    return {true, "Bridge answering \u2713 \u2014 " + std::to_string(n) + " tool" + (n == 1 ? "" : "s") + " available"};
  } catch (const std::exception& e) {
    return {false, std::string("couldn't reach the bridge: ") + e.what()};
  }
}

// ---- texts ------------------------------------------------------------------------------------------

QString _help_html_mcp() {
  return QStringLiteral(
      "<p><b>What is this?</b> An AI app you already use \u2014 Claude Code, Codex, Cursor, VS Code, Copilot CLI and "
      "others \u2014 can pull from VeltrinVoice, only with the permissions below: your latest Zori &amp; Vodaz "
      "capture, your dictation history, or a fresh snip it asks you for. It works through MCP, the open standard "
      "these apps use to reach tools.</p>"
      "<p><b>Set it up in 3 steps:</b> \u2460 turn the bridge on and Save; \u2461 click <b>Connect</b> next to your "
      "app, or open \u201cSetup steps &amp; other apps\u201d for the copy-paste path; \u2462 in that app try "
      "<i>\u201cGrab my last VeltrinVoice capture.\u201d</i> A coding agent can use \u201cApply preset\u2026\u201d. "
      "Quitting VeltrinVoice also closes its connector processes; the AI app starts a fresh one when it next "
      "connects.</p>"
      "<p><b>Privacy:</b> the bridge only answers the apps you connect, on this computer (127.0.0.1), and never "
      "connects out; every request needs the access token on this page. An app can ask for a screenshot but you "
      "take it, unless \u201cCapture without asking\u201d is on. With \u201cShare captures with a waiting AI "
      "app\u201d an app can wait for your next snip and receive a copy (a dot on the button shows; the button's "
      "right-click menu stops it). A question is shown beside the button and answered by speaking only after you "
      "press Answer. What the app reads becomes part of your conversation with that app's AI model, usually in the "
      "cloud. Leave this off if that's not what you want.</p>");
}

std::string _mcp_server_name() { return mb::server_name(); }

// Names the way this system can scroll windows, or returns an empty text when it can't, which
// disables the interaction switch. "accessibility" is returned without asking `can_scroll_window`,
// so the page can offer its permission button. Other styles count only if scrolling is possible at
// present.
std::string _mcp_scroll_style() {
  try {
    auto ws = winsys::current();
    if (!ws) return {};
    const std::string style = ws->scroll_style();
    if (style == "accessibility") return style;
    if (style.empty()) return {};
    return ws->can_scroll_window() ? style : std::string();
  } catch (...) {
    return {};
  }
}

namespace {
// Why a typed port can or can't be used; `_mcp_port_refusal` turns the reason into the text under
// the field.
enum class PortEntry { ok, not_number, out_of_range, reserved };

PortEntry check_port_entry(const QString& text, std::int64_t* value) {
  // At most 5 digits, so the conversion below can't overflow. Only 0 to 9 are accepted, because
  // `QChar` would also call digits of other scripts digits.
  const bool digits = !text.isEmpty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
  if (!digits) {
    // Separates a number that is too long from something that is no number: "123456" is out of
    // range, while "80a" and an empty field are not numbers.
    const bool long_digits = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
      return c >= u'0' && c <= u'9';
    });
    return long_digits ? PortEntry::out_of_range : PortEntry::not_number;
  }
  const std::int64_t v = text.toLongLong();
  // Stored before the remaining checks so that the refusal text can name a reserved port. Entries
  // turned away above leave `value` untouched.
  if (value) *value = v;
  // 1024 and 65535 themselves are accepted. Lower ports commonly need elevated rights, and a TCP
  // port number has no room for higher ones.
  if (v < 1024 || v > 65535) return PortEntry::out_of_range;
  const bool reserved = std::find(mb::RESERVED_PORTS.begin(), mb::RESERVED_PORTS.end(), v) != mb::RESERVED_PORTS.end();
  // A reserved port is still allowed when it is this build's own default.
  if (reserved && v != mb::default_port()) return PortEntry::reserved;
  return PortEntry::ok;
}

// A field that doesn't exist yet reads as empty, which counts as no number and so leads the
// callers to the stored port.
QString port_text(SettingsDialog& d) { return page(d).port ? page(d).port->text().trimmed() : QString(); }

std::int64_t kept_port(SettingsDialog& d) {
  // The conditional produces a copy, not a reference into `_w.mcp`, and binding it to `stored`
  // keeps that copy alive until the return.
  const Json& stored = d._w.mcp.is_object() && d._w.mcp.contains("port") ? d._w.mcp["port"] : Json();
  return stored.is_number_integer() ? stored.get<std::int64_t>() : mb::default_port();
}
}  // namespace

// The port that would be saved now: the typed one if it is usable, otherwise the stored one.
// Saving and the setup snippet both use it, so a refused entry reaches neither.
std::int64_t _mcp_port_int(SettingsDialog& d) {
  std::int64_t v = 0;
  if (check_port_entry(port_text(d), &v) == PortEntry::ok) return v;
  return kept_port(d);
}

// Returns an empty text for a usable entry. With 30000 stored and "80" typed, it gives the
// out-of-range reason followed by "Save keeps 30000."
QString _mcp_port_refusal(SettingsDialog& d) {
  std::int64_t v = 0;
  const PortEntry verdict = check_port_entry(port_text(d), &v);
  if (verdict == PortEntry::ok) return {};
  const QString keeps = QStringLiteral(" \u2014 Save keeps %1.").arg(kept_port(d));
  switch (verdict) {
    case PortEntry::not_number:
      return QStringLiteral("Not a port number: use digits only") + keeps;
    case PortEntry::out_of_range:
      return QStringLiteral("Out of range: use a port from 1024 to 65535") + keeps;
    case PortEntry::reserved:
      return QStringLiteral("%1 belongs to the other VeltrinVoice build").arg(v) + keeps;
    case PortEntry::ok:
      break;
  }
  return {};
}

static void _sync_port_refusal(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  if (!p.port || !p.port_error) return;
  const QString why = _mcp_port_refusal(d);
  // An accepted entry gives an empty reason, which hides the label and, through the empty style
  // sheet below, takes the red border off the field.
  p.port_error->setStyleSheet(SettingsDialog::_error_css());
  p.port_error->setText(why);
  p.port_error->setVisible(!why.isEmpty());
  // The field's own error state: the red of the refusal as its border.
  p.port->setStyleSheet(why.isEmpty() ? QString()
                                      : QStringLiteral("QLineEdit { border: 1px solid %1; }")
                                            .arg(SettingsDialog::_error_red()));
}

// "on" and "error" have their own heads and any other state shows as off. The detail is escaped
// because the result is rich text; the state itself is not printed.
QString _mcp_status_html(const std::string& state, const std::string& detail) {
  QString head;
  if (state == "on") head = QStringLiteral("<b style=\"color:#22C55E\">\u25CF Running</b>");
  else if (state == "error")
    head = QStringLiteral("<b style=\"color:%1\">\u26A0 Not running</b>").arg(QString::fromLatin1(SettingsDialog::WARN_COLOR));
  else head = QStringLiteral("<b>\u25CB Off</b>");
  if (!detail.empty()) head += QStringLiteral(" \u2014 ") + esc(detail);
  return head;
}

QString _mcp_connected_now_html(const std::string& detail) {
  QString html = QStringLiteral("<b style=\"color:#22C55E\">\u25CF Connected now</b>");
  if (!detail.empty()) html += QStringLiteral(" \u2014 ") + esc(detail);
  return html;
}

// Gives the apps connected at this moment with a time value for each. No bridge, a stopped one and
// a failing call all give an empty map, so the refresh can go on in each case.
std::map<std::string, double> _mcp_live_clients(SettingsDialog& d) {
  try {
    mb::MCPBridge* bridge = d._owner._mcp_bridge ? d._owner._mcp_bridge() : nullptr;
    if (!bridge || !bridge->running()) return {};
    return bridge->live_clients();
  } catch (...) {
    return {};
  }
}

// Tells whether the bridge is running in the app now, which can differ from the page's switch
// until the user saves.
bool _mcp_bridge_running_now(SettingsDialog& d) {
  try {
    mb::MCPBridge* bridge = d._owner._mcp_bridge ? d._owner._mcp_bridge() : nullptr;
    return bridge && bridge->running();
  } catch (...) {
    return false;
  }
}

// A hint to add to a connect message while nothing is there to connect to. It starts with a space
// because callers append it to a finished sentence, and it is empty once the bridge runs.
std::string _mcp_waiting_suffix(SettingsDialog& d) {
  if (_mcp_bridge_running_now(d)) return {};
  if (page(d).enable && page(d).enable->isChecked()) return " The bridge isn't running yet \u2014 Save to start it.";
  return " Also turn the bridge on above and Save, so there's something to connect to.";
}

// Builds the activity text from its arguments without touching a widget. It yields up to four
// kinds of line: connected now, this session's app, its last request, and the apps on record.
std::vector<std::string> _mcp_activity_lines(const std::map<std::string, double>& live, const Json& activity,
                                             const Json& ledger, std::optional<double> now) {
  std::vector<std::string> lines;
  if (!live.empty()) {
    // Copied into a vector because a map can't be reordered. The largest time comes first and
    // equal times are ordered by name without regard to case: c at 9, b at 5 and A at 5 give c, A,
    // b.
    std::vector<std::pair<std::string, double>> names(live.begin(), live.end());
    auto fold = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    std::stable_sort(names.begin(), names.end(), [&](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : fold(a.first) < fold(b.first);
    });
    std::string line = "Connected now: ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? " \u00B7 " : "") + names[i].first;
    lines.push_back(line);
  }
  if (activity.is_object()) {
    const std::string client = json_text_of(activity.value("client", Json()));
    // The session lines need a client name, and the last request is listed only below such a line.
    if (!client.empty()) {
      lines.push_back("Connected this session: " + client + " (" + json_text_of(activity.value("connected", Json())) +
                      ")");
      const std::string tool = json_text_of(activity.value("last_tool", Json()));
      if (!tool.empty())
        lines.push_back("Last request: " + tool + " \u2014 " + json_text_of(activity.value("last_at", Json())));
    }
  }
  if (ledger.is_object() && !ledger.empty()) {
    // The pointers refer to values inside `ledger`, so they are good only while that object lives
    // and stays unchanged. Entries without a last-seen time are left out, as they can't be ranked.
    std::vector<std::tuple<double, std::string, const Json*>> seen;
    for (auto it = ledger.begin(); it != ledger.end(); ++it)
      if (auto t = mb::mcp_last_seen(it.value())) seen.emplace_back(*t, it.key(), &it.value());
    // Shows the 6 most recent at most. With 9 usable entries the newest 6 are sorted to the front
    // and the rest ignored; with 2, both are shown.
    const std::size_t keep = std::min<std::size_t>(6, seen.size());
    std::partial_sort(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(keep), seen.end(),
                      [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    std::string line;
    for (std::size_t i = 0; i < keep; ++i) {
      const auto& [t, name, value] = seen[i];
      line += (i ? " \u00B7 " : "") + name + " \u2014 " + mb::mcp_ago(t, now) + ", " + mb::mcp_calls_summary(*value);
    }
    if (!line.empty()) lines.push_back("Connected apps: " + line);
  }
  return lines;
}

// ---- live refresh -----------------------------------------------------------------------------------

namespace {

// Sets one app's button and status from what is known about it, on each refresh. The cases are
// tried in order: connected now, never seen, seen since the last click, and seen with no click
// pending. A client without a row is ignored.
void update_connect_row(SettingsDialog& d, const std::string& client, const Json& ledger,
                        const std::map<std::string, double>& live) {
  ConnectAiPage& p = page(d);
  auto btn = p.connect_btns.find(client);
  if (btn == p.connect_btns.end()) return;
  const auto entry = mb::mcp_ledger_entry_for(client, ledger);
  std::optional<double> seen;
  if (entry) seen = mb::mcp_last_seen(entry->second);
  // The bridge knows apps by the names they report, so they are matched to the page's name by
  // `mcp_client_matches` and not compared directly.
  const bool live_now =
      std::any_of(live.begin(), live.end(), [&](const auto& kv) { return mb::mcp_client_matches(client, kv.first); });
  // One sign is enough for "Reconnect": a live connection or an earlier one on record.
  if (live_now || seen) {
    btn->second->setText(QStringLiteral("Reconnect"));
    btn->second->setToolTip(QStringLiteral("Already set up \u2014 registers it again (after a moved install or a changed setup)."));
  } else {
    btn->second->setText(QStringLiteral("Connect"));
    btn->second->setToolTip(QString());
  }
  // `awaiting` holds the time of a click until the app makes contact. Clicked at 1000 and last
  // seen at 1003 means the setup worked. Clicked at 1000 and last seen at 900 fits none of the
  // branches, so the instructions shown after the click stay in place.
  auto awaiting = p.awaiting.find(client);
  if (live_now) {
    // Contact has been made, so the click is settled. If the app disconnects later, the row can
    // then fall through to its "last seen" text.
    if (awaiting != p.awaiting.end()) p.awaiting.erase(awaiting);
    _mcp_show_connect_status(d, client, _mcp_connected_now_html(entry ? mb::mcp_calls_summary(entry->second) : std::string()));
  } else if (!seen) {
    // Never seen: the Connect message (if any) stays.
  } else if (awaiting != p.awaiting.end() && awaiting->second <= *seen) {
    // Removed once reported, so this message lasts until the next refresh and the row then shows
    // its usual state.
    p.awaiting.erase(awaiting);
    _mcp_show_connect_status(d, client, QStringLiteral("\u2713 Connected just now."));
  } else if (awaiting == p.awaiting.end()) {
    _mcp_show_connect_status(
        d, client,
        esc("\u25CB Set up \u2014 last seen " + mb::mcp_ago(*seen) +
            "; not connected right now (it connects when you start a session in that app)."));
  }
}

}  // namespace

void _mcp_refresh_live(SettingsDialog& d) {
  // Can be reached before the page is built, so it checks the pointer itself instead of relying on
  // `page`.
  if (!d._connect_ai) return;
  ConnectAiPage& p = page(d);
  // Stands when the owner has no status hook or the hook throws.
  std::pair<std::string, std::string> line{"off", "turns on when you enable the bridge and Save."};
  if (d._owner._bridge_status_line) {
    try {
      line = d._owner._bridge_status_line();
    } catch (...) {
    }
  }
  if (p.status) p.status->setText(_mcp_status_html(line.first, line.second));
  // Read once per refresh and used for both the rows and the activity text, so the two can't
  // disagree within one pass.
  const Json ledger = owner_json(d._owner._bridge_clients);
  const auto live = _mcp_live_clients(d);
  for (const auto& client : p.found) update_connect_row(d, client, ledger, live);
  const auto lines = _mcp_activity_lines(live, owner_json(d._owner._bridge_activity), ledger);
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  if (p.activity) p.activity->setText(text.empty() ? QStringLiteral("No agent has connected this session.") : q(text));
}

// ---- switches and the preset ----------------------------------------------------------------------

void _sync_mcp_autocap_rows(SettingsDialog& d) {
  // Brings the automatic-capture rows in line with the switches above them. With "request_capture"
  // off, the automatic switch is greyed and its warning and scope are hidden, but its checked
  // state is kept and comes back later.
  ConnectAiPage& p = page(d);
  // `count` comes first because `operator[]` on a missing key would insert a null pointer and then
  // call through it.
  const bool request = p.tools.count("request_capture") && p.tools["request_capture"]->isChecked();
  p.autocap->setEnabled(request);
  const bool both = request && p.autocap->isChecked();
  d._row_visible(p.autocap_warn, both);
  d._row_visible(p.scope, both);
  p.scope->setEnabled(both);
}

// Returns true only when the user presses OK. Cancelling or closing the box counts as no.
bool _mcp_confirm_preset(SettingsDialog& d) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Set up for a coding agent?"),
                  QStringLiteral("With this preset, an AI app you connect (on this computer only) may:"),
                  QMessageBox::Cancel | QMessageBox::Ok, &d);
  box.setTextFormat(Qt::PlainText);
  QString info;
  for (const char* share : MCP_PRESET_SHARES) info += QStringLiteral("\u2022  ") + QString::fromUtf8(share) + "\n";
  info += QStringLiteral(
      "\nWhat it reads becomes part of your conversation with that app's AI model \u2014 usually in the cloud. Every "
      "switch can be turned off again on this page. Nothing applies until you Save.");
  box.setInformativeText(info);
  // Pressing Enter straight away cancels, so the broad permissions need a deliberate choice.
  box.setDefaultButton(QMessageBox::Cancel);
  // `exec_box`, when set, answers in place of the modal dialog, which would otherwise block until
  // someone clicks.
  const int result = page(d).exec_box ? page(d).exec_box(box) : box.exec();
  return result == QMessageBox::Ok;
}

// Moves the controls and nothing else: the values take effect when the result is collected on
// Save. The port and the token are left alone.
void _mcp_apply_preset(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  p.enable->setChecked(true);
  for (auto& [key, sw] : p.tools) sw->setChecked(true);
  p.autocap->setChecked(true);
  p.stream->setChecked(true);
  const int agent = p.scope->findData(QStringLiteral("agent"));
  if (agent >= 0) p.scope->setCurrentIndex(agent);
  // The switch is disabled where windows can't be scrolled; it then keeps its stored state.
  if (p.interact->isEnabled()) p.interact->setChecked(true);
  // Called directly because a switch that was already on emits no signal, and the dependent rows
  // still have to match.
  _sync_mcp_autocap_rows(d);
}

void _on_mcp_preset_clicked(SettingsDialog& d) {
  if (!_mcp_confirm_preset(d)) return;
  _mcp_apply_preset(d);
  ConnectAiPage& p = page(d);
  p.preset_note->setText(QStringLiteral(
      "Preset applied \u2014 Save to start the bridge with these permissions, then click Connect next to your app "
      "below."));
  d._row_visible(p.preset_note, true);
}

// ---- token and self-test --------------------------------------------------------------------------

void _on_mcp_copy_token(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  // Taken from the working copy, so a token regenerated but not yet saved is the one that gets
  // copied.
  const std::string token = json_text_of(d._w.mcp.value("token", Json()));
  if (token.empty()) {
    p.msg->setText(QStringLiteral("No token yet \u2014 it's generated the first time you enable the bridge and Save."));
    return;
  }
  QGuiApplication::clipboard()->setText(q(token));
  p.msg->setText(QStringLiteral("Token copied."));
}

void _on_mcp_regen_token(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  // Goes into the working copy, which `_result_connect_ai` saves. The token of the running bridge
  // is not touched here.
  d._w.mcp["token"] = mb::new_token();
  p.token->setText(q(json_text_of(d._w.mcp["token"])));
  p.msg->setText(QStringLiteral(
      "New token on Save. Manually configured (HTTP) connections stop working until you update their config; "
      "one-click connectors reconnect on their own."));
}

void _on_mcp_test_clicked(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  // One test at a time: the flag stays set until `_on_mcp_test_done` clears it.
  if (p.busy) return;
  mb::MCPBridge* bridge = nullptr;
  try {
    bridge = d._owner._mcp_bridge ? d._owner._mcp_bridge() : nullptr;
    // A stopped bridge is treated like a missing one, so both lead to the same advice.
    if (bridge && !bridge->running()) bridge = nullptr;
  } catch (...) {
    bridge = nullptr;
  }
  if (!bridge) {
    p.msg->setText(QStringLiteral("The bridge isn't running \u2014 turn it on and Save first, then test."));
    return;
  }
  p.busy = true;
  p.test->setEnabled(false);
  p.msg->setText(QStringLiteral("Testing\u2026"));
  // The running bridge's own port and token, not the page's unsaved entries.
  const std::int64_t port = bridge->port();
  // Copied before the thread starts, so the thread never touches the bridge object, which may be
  // stopped or replaced meanwhile.
  const std::string token = bridge->token();
  // The thread shares ownership of the report object and doesn't hold the dialog, so closing the
  // window during a test leaves it no dangling reference.
  std::shared_ptr<SettingsReports> reports = d.reports();
  start_daemon("McpBridgeTest", [reports, port, token] {
    const auto [ok, detail] = _mcp_bridge_self_test(port, token);
    reports->mcp_test_done(ok, q(detail));
  });
}

// ---- the connect section --------------------------------------------------------------------------

void _mcp_show_connect_status(SettingsDialog& d, const std::string& client, const QString& html) {
  // Ignores a client without a row. The text is shown as rich text, so the caller has to escape
  // it; an empty text hides the row.
  auto it = page(d).connect_status.find(client);
  if (it == page(d).connect_status.end()) return;
  it->second->setText(html);
  d._row_visible(it->second, !html.isEmpty());
}

void _mcp_copy_text(SettingsDialog& d, const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  page(d).msg->setText(QStringLiteral("Copied."));
}

void _mcp_open_url(SettingsDialog& d, const QUrl& url) {
  if (page(d).open_url) page(d).open_url(url);
}

namespace {
// Puts the bundle together on each call from the current launch command, so a new export follows
// the app after it has moved.
std::string mcpb_bytes_now() {
  const auto launch = mb::_mcp_launch_command();
  return mb::mcp_mcpb_bytes(_mcp_server_name(), APP_DISPLAY_NAME, launch.command, launch.args, std::string(APP_VERSION));
}

// Writes `bytes` over `path`; the failure's text, or nothing.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Makes missing parent folders, since the "connectors" folder may not exist on first use. An
  // existing folder is not an error.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Streams aren't required to set `errno`. Falling back to EIO avoids reporting a failure with
  // the text for "success".
  if (!out) return errno_text(errno ? errno : EIO);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a full disk may show up only here. That is why the
  // stream is tested again afterwards.
  out.close();
  if (!out) return errno_text(errno ? errno : EIO);
  return std::nullopt;
}
}  // namespace

// Writes the connector into the per-user folder and asks the system to open it. Success means that
// it was opened, not installed. The file stays in place, so the failure text can point the user to
// it.
std::pair<bool, std::string> _mcp_install_mcpb_for_desktop(SettingsDialog& d) {
  const auto path = _user_app_dir() / "connectors" / (_mcp_server_name() + ".mcpb");
  if (auto error = write_file(path, mcpb_bytes_now())) return {false, "Couldn't write the connector file: " + *error};
  const bool opened = page(d).open_url && page(d).open_url(QUrl::fromLocalFile(q(path.string())));
  if (opened) return {true, {}};
  return {false, "Couldn't open it automatically \u2014 double-click the saved connector instead: " + path.string()};
}

void _on_mcp_export_mcpb(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  const QString name = q(_mcp_server_name() + ".mcpb");
  const QString chosen = p.save_file ? p.save_file(&d, QStringLiteral("Save the Claude Desktop connector"), name,
                                                   QStringLiteral("MCP Bundle (*.mcpb)"))
                                     : QString();
  // A cancelled dialog and a missing `save_file` hook both give an empty name, and nothing is
  // written.
  if (chosen.isEmpty()) return;
  if (auto error = write_file(std::filesystem::path(chosen.toStdString()), mcpb_bytes_now()))
    p.msg->setText(QStringLiteral("Couldn't save the connector: ") + q(*error));
  else
    p.msg->setText(QStringLiteral("Connector saved \u2014 double-click it to install in Claude Desktop."));
}

void _on_mcp_open_claude_dir(SettingsDialog& d) {
  const auto dir = mb::mcp_claude_desktop_config_dir();
  std::error_code ec;
  // The form with an error code doesn't throw, so an unreadable path simply counts as not found.
  if (std::filesystem::is_directory(dir, ec)) {
    _mcp_open_url(d, QUrl::fromLocalFile(q(dir.string())));
    return;
  }
  page(d).msg->setText(QStringLiteral("Claude Desktop's config folder wasn't found \u2014 is it installed?"));
}

// Picks the way to connect by what the app supports: its own CLI, then a config to paste, then the
// Claude Desktop bundle, then an install link for Cursor or VS Code. The first match ends the
// function.
void _on_mcp_connect_clicked(SettingsDialog& d, const std::string& client) {
  ConnectAiPage& p = page(d);
  // Noted before anything is started, so that a contact made while registration is still under way
  // counts as coming after the click.
  p.awaiting[client] = now_s();
  const std::string suffix = _mcp_waiting_suffix(d);
  const std::string name = _mcp_server_name();
  const auto launch = mb::_mcp_launch_command();
  if (mb::cli_registrar(client)) {
    // Disabled until `_on_mcp_connect_done` enables it again, so the same registration isn't
    // started twice.
    if (auto it = p.connect_btns.find(client); it != p.connect_btns.end()) it->second->setEnabled(false);
    _mcp_show_connect_status(d, client, esc("Registering with " + client + "\u2026"));
    std::shared_ptr<SettingsReports> reports = d.reports();
    const double limit = p.registration_limit_s;
    // Everything is captured by value, since this function returns long before an external program
    // has finished.
    start_daemon("McpConnect", [reports, client, name, launch, limit] {
      const auto [ok, detail] = mb::mcp_register_agent_cli(client, name, launch.command, launch.args, limit);
      reports->mcp_connect_done(q(client), ok, q(detail));
    });
    return;
  }
  // No program is run for these apps. The user pastes the copied block, and the periodic refresh
  // notices when the app makes contact.
  if (auto file = mb::paste_client_file(client)) {
    const auto config = mb::manual_config(client);
    if (config) _mcp_copy_text(d, q(config->snippet(name, launch.command, launch.args)));
    _mcp_show_connect_status(d, client,
                             esc("Config copied \u2014 paste it into " + std::string(*file) + " and restart " + client +
                                 ". This line flips to \u2713 when it connects." + suffix));
    return;
  }
  if (client == "Claude Desktop") {
    const auto [ok, detail] = _mcp_install_mcpb_for_desktop(d);
    // The hint about a stopped bridge is added only on success; after a failure the reason alone
    // is shown.
    _mcp_show_connect_status(d, client,
                             esc(ok ? "The connector opened in Claude Desktop \u2014 approve the install there. This "
                                      "line flips to \u2713 when it connects (a Claude Desktop restart can be needed)." +
                                          suffix
                                    : detail));
    return;
  }
  if (client == "Cursor" || client == "VS Code") {
    const std::string link = client == "Cursor" ? mb::mcp_cursor_deeplink(name, launch.command, launch.args)
                                                : mb::mcp_vscode_deeplink(name, launch.command, launch.args);
    // The link is already encoded. Strict parsing makes a malformed one invalid, where the default
    // mode would try to repair it.
    _mcp_open_url(d, QUrl(q(link), QUrl::StrictMode));
    _mcp_show_connect_status(d, client,
                             esc("Approve the install in " + client + " \u2014 this line flips to \u2713 when it connects." +
                                 suffix));
  }
}

// Rebuilds the whole setup panel for the app chosen in the picker: the detection note, the
// buttons, the steps and the snippet. It runs once when the page is built and again on each change
// of the picker.
void _mcp_refresh_wizard(SettingsDialog& d) {
  ConnectAiPage& p = page(d);
  if (!p.picker) return;
  std::string client = p.picker->currentData().toString().toStdString();
  // With no current item the panel shows the steps for Claude Code and doesn't stay empty.
  if (client.empty()) client = "Claude Code";
  const std::string name = _mcp_server_name();
  const auto launch = mb::_mcp_launch_command();
  const std::string& cmd = launch.command;
  const auto& args = launch.args;
  // Takes the port as it stands in the field, so the HTTP form can show an unsaved but valid
  // entry.
  const std::int64_t port = _mcp_port_int(d);
  // Two flags, because "not installed" and "not checked" have to be told apart: only an app that
  // was checked gets a verdict.
  bool installed = false, known = false;
  for (const auto& [c, yes] : mb::mcp_detected_clients())
    if (c == client) known = true, installed = yes;
  const bool other = client == MCP_OTHER_CLIENT;
  // A client the pass did not reach (a probe failed before it) gets no verdict.
  if (other || !known) p.detect_note->setText(QString());
  else if (installed) p.detect_note->setText(q("\u2713 " + client + " looks installed on this computer."));
  else p.detect_note->setText(q(client + " wasn't detected on this computer \u2014 the steps still work once it's installed."));
  d._row_visible(p.detect_note, !p.detect_note->text().isEmpty());

  // Clears the buttons of the previous app. The layout items go at once, the buttons when the
  // event loop next handles deletions.
  while (QLayoutItem* item = p.actions->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  auto button = [&](const QString& text, std::function<void()> action) {
    QPushButton* b = add_button(text);
    // With the dialog as context object, the connection ends when the dialog is destroyed, so the
    // action can't run on a dead reference.
    QObject::connect(b, &QPushButton::clicked, &d, std::move(action));
    p.actions->addWidget(b);
  };
  // Returns an action that holds its own copy of the text, because the strings built below are
  // gone by the time a button is clicked.
  auto copy = [&d](std::string text) { return [&d, text] { _mcp_copy_text(d, q(text)); }; };

  const QString ask = QStringLiteral("<b>\u2462</b> Ask: <i>\u201cGrab my last VeltrinVoice capture.\u201d</i>");
  const std::string stdio = mb::mcp_stdio_config_json(name, cmd, args);
  QString steps;
  std::string snippet;
  if (client == "Claude Code") {
    // Dereferences the check step directly, so `cli_check_step` must have one for Claude Code. The
    // other CLI apps further down have a substitute text.
    steps = QStringLiteral("<b>\u2460</b> Copy the command below and run it in any terminal.<br><b>\u2461</b> ") +
            q(*mb::cli_check_step(client, name)) + "<br>" + ask;
    snippet = mb::mcp_claude_code_line(name, cmd, args);
    button(QStringLiteral("Copy command"), copy(snippet));
  } else if (client == "Claude Desktop") {
    steps = QStringLiteral(
                "<b>\u2460</b> Download the connector and double-click it (or drag it onto Settings \u2192 Extensions "
                "in Claude Desktop).<br><b>\u2461</b> Restart Claude Desktop.<br>") +
            ask +
            QStringLiteral("<br>Manual fallback \u2014 add this to <b>claude_desktop_config.json</b> (button opens its "
                           "folder):");
    snippet = stdio;
    button(QStringLiteral("Download the connector (.mcpb)"), [&d] { _on_mcp_export_mcpb(d); });
    button(QStringLiteral("Open the config folder"), [&d] { _on_mcp_open_claude_dir(d); });
  } else if (client == "Cursor" || client == "VS Code") {
    const bool cursor = client == "Cursor";
    steps = cursor ? QStringLiteral(
                         "<b>\u2460</b> Click <b>Add to Cursor</b> and confirm in Cursor.<br><b>\u2461</b> Check "
                         "Settings \u2192 MCP.<br>Manual fallback \u2014 add this to <b>~/.cursor/mcp.json</b>:")
                   : QStringLiteral(
                         "<b>\u2460</b> Click <b>Add to VS Code</b> and confirm.<br><b>\u2461</b> Check the MCP "
                         "view.<br>Manual fallback \u2014 add this to your workspace's <b>mcp.json</b>:");
    snippet = stdio;
    // The button opens the same kind of link as the Connect row, while the snippet offers the
    // manual route.
    const std::string link = cursor ? mb::mcp_cursor_deeplink(name, cmd, args) : mb::mcp_vscode_deeplink(name, cmd, args);
    button(cursor ? QStringLiteral("Add to Cursor") : QStringLiteral("Add to VS Code"),
           [&d, link] { _mcp_open_url(d, QUrl(q(link), QUrl::StrictMode)); });
  } else if (auto config = mb::manual_config(client)) {
    const std::string block = config->snippet(name, cmd, args);
    // An app with its own CLI gets the command first and the config block as a fallback. The
    // snippet shows both, and each has its own copy button so that one can be taken without the
    // other.
    if (mb::cli_registrar(client)) {
      const QString check = mb::cli_check_step(client, name)
                                ? q(*mb::cli_check_step(client, name))
                                : QStringLiteral("Restart it \u2014 <b>%1</b> is then listed among its MCP servers.").arg(esc(name));
      steps = QStringLiteral("<b>\u2460</b> Copy the command below and run it in any terminal.<br><b>\u2461</b> ") +
              check + "<br>" + ask + QStringLiteral("<br>Manual fallback \u2014 add this to <b>%1</b>:").arg(q(config->file).toHtmlEscaped());
      const std::string line = mb::mcp_cli_add_line(client, name, cmd, args);
      snippet = line + "\n\n" + block;
      button(QStringLiteral("Copy command"), copy(line));
      button(QStringLiteral("Copy config"), copy(block));
    } else {
      steps = QStringLiteral(
                  "<b>\u2460</b> Add the block below to <b>%1</b> (create the file if it isn't there).<br><b>\u2461</b> "
                  "Restart %2.<br>")
                  .arg(q(config->file).toHtmlEscaped(), esc(client)) +
              ask;
      snippet = block;
      button(QStringLiteral("Copy config"), copy(block));
    }
  } else {
    steps = QStringLiteral(
        "Any MCP client works with one of these two forms. The stdio command needs no token (it discovers the running "
        "app itself); the HTTP endpoint needs the access token below.");
    // A placeholder stands where the token belongs, so the real one isn't shown in this text. The
    // port is the current one.
    snippet = "# stdio (recommended \u2014 no token needed):\n" + stdio + "\n\n# Streamable HTTP:\n#   POST http://127.0.0.1:" +
              std::to_string(port) + "/mcp\n#   Authorization: Bearer <your access token \u2014 see below>\n" +
              "# Claude Code (HTTP form):\n# " + mb::mcp_claude_code_http_line(name, port);
    button(QStringLiteral("Copy stdio config"), copy(stdio));
  }
  // Added to the displayed text after the buttons have taken their copies, so "Copy command" and
  // "Copy config" deliver the setup text without this extra part.
  if (client != "Claude Desktop")
    snippet += "\n\n# Let it receive your captures as they happen (turn on \u201cShare captures with a waiting AI app\u201d "
               "above first):\n" +
               mb::await_command();
  // The stretch takes up the free width and keeps the buttons together at the left.
  p.actions->addStretch(1);
  p.steps->setText(steps);
  p.snippet->setText(q(snippet));
  p.snippet->setVisible(!snippet.empty());
}

namespace {

// Adds a Connect row for each detected app, then the folded panel with steps for the rest. It
// fills `p.found`, `p.connect_btns` and `p.connect_status`, which the later refreshes use to find
// the rows.
void build_connect_section(SettingsDialog& d, QVBoxLayout* body) {
  ConnectAiPage& p = page(d);
  body->addWidget(heading(QStringLiteral("Connect your AI apps")));
  body->addSpacing(2);
  // A failed detection leaves the list empty. The page is still built, and the fold below offers
  // the steps for every app.
  try {
    for (const auto& [client, yes] : mb::mcp_detected_clients())
      if (yes) p.found.push_back(client);
  } catch (...) {
  }
  p.found_note = note_label(p.found.empty() ? QStringLiteral(
                                                  "No AI apps were detected on this computer \u2014 open \u201cSetup "
                                                  "steps & other apps\u201d below for any MCP client.")
                                            : QStringLiteral("Found on this computer:"));
  p.found_note->setContentsMargins(0, 4, 0, 0);
  d._note(body, p.found_note, 4);
  bool first = true;
  for (const auto& client : p.found) {
    QPushButton* b = add_button(QStringLiteral("Connect"));
    d._field(body, q(client), connect_description(client), b, !first);
    first = false;
    // `client` is captured by value, as the loop variable is gone when the click comes.
    QObject::connect(b, &QPushButton::clicked, &d, [&d, client] { _on_mcp_connect_clicked(d, client); });
    p.connect_btns[client] = b;
    QLabel* status = note_label({}, Qt::RichText);
    d._note(body, status);
    // Hidden until there is something to say; `_mcp_show_connect_status` shows it with the first
    // text.
    d._row_visible(status, false);
    p.connect_status[client] = status;
  }
  auto* tries = note_label(QStringLiteral(
      "Then try asking it: \u201cGrab my last VeltrinVoice capture\u201d \u00B7 \u201cWhat did I just dictate?\u201d "
      "\u00B7 \u201cSnip the error on my screen for me.\u201d \u00B7 \u201cAsk me by voice which option I "
      "prefer.\u201d"));
  tries->setContentsMargins(0, 4, 0, 0);
  d._note(body, tries, 4);
  QLabel* running = d._key_hint(QStringLiteral(
                                    "VeltrinVoice must be running for connected apps to reach the bridge. <a href=\"%1\">Full "
                                    "setup guide \u2197</a>")
                                    .arg(QString::fromLatin1(MCP_SETUP_GUIDE_URL)));
  d._note(body, running, 8);

  // The fold.
  auto* fold = new ui_controls::detail::ClickableRow();
  fold->setCursor(Qt::PointingHandCursor);
  auto* fold_lay = new QHBoxLayout(fold);
  fold_lay->setContentsMargins(0, 0, 0, 0);
  fold_lay->setSpacing(6);
  auto* fold_text = new QLabel(QStringLiteral("Setup steps & other apps"), fold);
  fold_text->setObjectName(QStringLiteral("fieldLabel"));
  fold_text->setTextFormat(Qt::PlainText);
  p.chevron = new QLabel(fold);
  p.chevron->setFixedSize(14, 14);
  const QPixmap down = assets::icon_pixmap("chevron", theme::manager().hex("accent"), 12);
  // The open state uses the same picture turned by half a circle. Its pixel density is copied on
  // the next line so that both states have equal size.
  QPixmap up = down.transformed(QTransform().rotate(180), Qt::SmoothTransformation);
  up.setDevicePixelRatio(down.devicePixelRatio());
  p.chevron->setPixmap(down);
  fold_lay->addWidget(fold_text);
  fold_lay->addWidget(p.chevron);
  fold_lay->addStretch(1);
  d._note(body, fold, 4);

  p.setup_panel = new QWidget();
  auto* panel = new QVBoxLayout(p.setup_panel);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->setSpacing(0);
  p.picker = new SettingsCombo();
  for (auto c : mb::MCP_CONNECT_CLIENTS) p.picker->addItem(q(c), q(c));
  p.picker->addItem(QString::fromLatin1(MCP_OTHER_CLIENT), QString::fromLatin1(MCP_OTHER_CLIENT));
  d._field(panel, QStringLiteral("Your AI app"),
           QStringLiteral("Not limited to one app \u2014 every app you connect can use the bridge at the same time. "
                          "This picker only chooses which app's setup steps to show; one-click where the app supports "
                          "it, copy-paste otherwise."),
           p.picker, false);
  p.detect_note = note_label();
  d._note(panel, p.detect_note, 6);
  p.steps = note_label({}, Qt::RichText);
  p.steps->setObjectName(QStringLiteral("infoBody"));
  panel->addWidget(p.steps);
  panel->addSpacing(6);
  auto* actions_host = new QWidget();
  p.actions = new QHBoxLayout(actions_host);
  p.actions->setContentsMargins(0, 0, 0, 0);
  p.actions->setSpacing(8);
  panel->addWidget(actions_host);
  panel->addSpacing(6);
  p.snippet = new QLabel();
  p.snippet->setObjectName(QStringLiteral("codeExample"));
  detail::no_ligatures(p.snippet);
  p.snippet->setTextFormat(Qt::PlainText);
  p.snippet->setWordWrap(true);
  p.snippet->setTextInteractionFlags(Qt::TextSelectableByMouse);
  panel->addWidget(p.snippet);
  body->addWidget(p.setup_panel);
  // Starts folded, with the downward arrow set above. The click handler flips `setup_open` and
  // derives both the panel and the arrow from it, so the two can't drift apart.
  p.setup_panel->hide();
  QObject::connect(fold, &ui_controls::detail::ClickableRow::clicked, &d, [&d, down, up] {
    ConnectAiPage& pg = page(d);
    pg.setup_open = !pg.setup_open;
    pg.setup_panel->setVisible(pg.setup_open);
    pg.chevron->setPixmap(pg.setup_open ? up : down);
  });
  // Connected after the picker is filled and the panel's widgets exist. Adding the first item
  // changes the index, and a refresh at that point would use labels that aren't there yet.
  QObject::connect(p.picker, &QComboBox::currentIndexChanged, &d, [&d] { _mcp_refresh_wizard(d); });
}

}  // namespace

// Builds the page from top to bottom out of `_w.mcp`. The order matters in places: each sync or
// refresh call comes after the widgets it writes to, and signals are connected once the starting
// values are set.
void _build_mcp_page(SettingsDialog& d) {
  d._connect_ai = std::make_unique<ConnectAiPage>();
  ConnectAiPage& p = *d._connect_ai;
  // The default ways to open a link and choose a file. They are set on every build, so a
  // replacement has to be assigned afterwards. `exec_box` is left unset, which means the real
  // message box.
  p.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  p.save_file = [](QWidget* parent, const QString& caption, const QString& path, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, path, filter);
  };
  const Json& m = d._w.mcp;

  // 1. Explainer.
  auto [trigger, panel] = d._make_explainer(_help_html_mcp());
  QVBoxLayout* body = open_page(d, CONNECT_AI, trigger);
  body->addWidget(panel);
  body->addSpacing(4);

  // 2. The bridge switch and its status line.
  p.enable = new ToggleSwitch();
  // Off unless a stored true says otherwise.
  p.enable->setChecked(bool_at(m, "enabled", false));
  d._field(body, QStringLiteral("Enable the agent bridge"),
           QStringLiteral("Answers connected AI apps on this computer only (127.0.0.1). Applies when you Save."), p.enable);
  p.status = note_label({}, Qt::RichText);
  d._note(body, p.status);

  // 3. The coding-agent preset.
  auto* preset = new QPushButton(QStringLiteral("Apply preset\u2026"));
  preset->setCursor(Qt::PointingHandCursor);
  d._field(body, QStringLiteral("Quick setup for a coding agent"),
           QStringLiteral("Turns on everything a coding agent on this computer uses \u2014 the bridge, every ability "
                          "below, capture without asking (the agent aims), sharing your next captures, and voice "
                          "answers. You confirm what it shares first; nothing applies until you Save."),
           preset);
  QObject::connect(preset, &QPushButton::clicked, &d, [&d] { _on_mcp_preset_clicked(d); });
  p.preset_note = note_label();
  d._note(body, p.preset_note);
  d._row_visible(p.preset_note, false);

  // 4. What a connected agent may do.
  body->addSpacing(10);
  body->addWidget(heading(QStringLiteral("What a connected agent may do")));
  body->addSpacing(2);
  const Json tools = m.is_object() ? m.value("tools", Json::object()) : Json::object();
  bool first = true;
  for (const ToolRow& row : TOOL_ROWS) {
    auto* sw = new ToggleSwitch();
    // The abilities count as on when nothing is stored, unlike the bridge itself, automatic
    // capture, sharing and window interaction, which start off.
    sw->setChecked(bool_at(tools, row.key, true));
    d._field(body, QString::fromUtf8(row.label), QString::fromUtf8(row.description) + QString::fromUtf8(SHARED_TAG), sw,
             !first);
    first = false;
    // Filed under the stored key; the sync, the preset and the result find the switch through it.
    p.tools[row.key] = sw;
  }

  // 5. Capture without asking and its scope.
  const Json autocap = m.is_object() ? m.value("auto_capture", Json::object()) : Json::object();
  p.autocap = new ToggleSwitch();
  p.autocap->setChecked(bool_at(autocap, "enabled", false));
  d._field(body, QStringLiteral("Capture without asking"),
           QStringLiteral("When on, \u201cRequest a capture\u201d takes the screenshot itself and returns it to the "
                          "agent \u2014 no overlay, no click."),
           p.autocap);
  p.autocap_warn = note_label(QStringLiteral(
      "\u26A0 While this is on, a connected AI app can capture your screen at any time \u2014 with no overlay and no "
      "confirmation. The button animates and a notification tells you each time it happens."));
  p.autocap_warn->setStyleSheet(SettingsDialog::_warn_css());
  d._note(body, p.autocap_warn);
  p.scope = new SettingsCombo();
  for (auto [text, value] : {std::pair{"Active window", "active_window"}, std::pair{"Full screen", "full_screen"},
                             std::pair{"Last snipped region", "last_region"}, std::pair{"Agent chooses", "agent"}})
    p.scope->addItem(QString::fromUtf8(text), QString::fromUtf8(value));
  const int stored_scope = p.scope->findData(q(json_text_of(autocap.value("scope", Json()))));
  // A missing or unknown scope selects the first entry, the active window, which is also what
  // `_result_connect_ai` falls back to.
  p.scope->setCurrentIndex(stored_scope >= 0 ? stored_scope : 0);
  d._field(body, QStringLiteral("What it captures"),
           QStringLiteral(
               "Active window: only the app in front. Full screen: everything visible. Last snipped region: the area "
               "of your most recent Zori & Vodaz selection, again. Agent chooses: the connected app aims each time "
               "\u2014 the active window, the full screen, the last region, a rectangle of its own, or one open window "
               "by name. A window aimed by name is captured as its own content where the OS allows it (Windows; "
               "macOS; Linux/X11 with a compositor), so it comes out right even behind other windows; elsewhere it is "
               "a crop of the screen, which the capture says."),
           p.scope, false);
  QObject::connect(p.autocap, &QCheckBox::toggled, &d, [&d] { _sync_mcp_autocap_rows(d); });
  // Both switches lead to the same sync, because the warning and the scope show only when both are
  // on.
  QObject::connect(p.tools["request_capture"], &QCheckBox::toggled, &d, [&d] { _sync_mcp_autocap_rows(d); });
  // Run once by hand, since the starting values were set before the connections were made.
  _sync_mcp_autocap_rows(d);

  // 6. Sharing captures with a waiting app.
  p.stream = new ToggleSwitch();
  p.stream->setChecked(bool_at(m.is_object() ? m.value("capture_stream", Json::object()) : Json(), "enabled", false));
  d._field(body, QStringLiteral("Share captures with a waiting AI app"),
           QStringLiteral("A connected app can wait for your next Zori & Vodaz snip and receive a copy the moment you "
                          "finish it \u2014 you still get it as usual. A dot on the button shows while an app is "
                          "waiting; right-click the button to stop sharing; the History entry names the app.") +
               QString::fromUtf8(SHARED_TAG),
           p.stream);

  // 7. Window interaction, where this system can scroll windows.
  const std::string style = _mcp_scroll_style();
  static const std::map<std::string, const char*> notes{
      {"posted",
       "On Windows the scroll is a message sent to the window itself, so it works even while the window is behind "
       "others and never moves your pointer."},
      {"pointer",
       "On Linux/X11 your pointer jumps onto the window for a moment and the window must not be covered by another."},
      {"accessibility",
       "On macOS this needs the Accessibility permission, which macOS grants to the whole app, not just to scrolling."},
      {"",
       "Not available on this system (Wayland): scrolling and raising windows need a desktop portal session that "
       "isn't wired yet, so this switch has no effect here."},
  };
  p.interact = new ToggleSwitch();
  p.interact->setChecked(bool_at(m.is_object() ? m.value("interact", Json::object()) : Json(), "enabled", false));
  // Greyed but not cleared where scrolling isn't available, so the stored choice is saved back
  // unchanged.
  p.interact->setEnabled(!style.empty());
  const auto note = notes.find(style);
  d._field(body, QStringLiteral("Allow AI apps to interact with your windows"),
           QStringLiteral("Scroll a window it names (screen by screen, or a whole page stitched into one image \u2014 "
                          "the window is scrolled back afterwards), bring a window to the front, and open a capture in "
                          "your image viewer. Never a click or a keystroke \u2014 those are not part of this. Marking "
                          "up a copy of a capture needs no switch: it shows the app nothing new. ") +
               QString::fromUtf8(note != notes.end() ? note->second : "") + QString::fromUtf8(SHARED_TAG),
           p.interact);
  // Elsewhere `p.grant` and `p.access_state` are not created, and only the handlers made in this
  // block use them.
  if (style == "accessibility") {
    auto* row = new QWidget();
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    p.grant = new QPushButton(QStringLiteral("Grant Accessibility access\u2026"));
    p.access_state = note_label();
    lay->addWidget(p.grant);
    lay->addWidget(p.access_state, 1);
    d._note(body, row);
    // Asks for the permission's state and shows it. An error or a missing window system counts as
    // not granted, which keeps the button usable.
    auto refresh = [&d] {
      ConnectAiPage& pg = page(d);
      bool granted = false;
      try {
        auto ws = winsys::current();
        granted = ws && ws->has_input_permission();
      } catch (...) {
      }
      pg.access_state->setText(granted ? QStringLiteral("Accessibility access is granted.")
                                       : QStringLiteral("Not granted yet \u2014 scrolling is refused until it is. macOS "
                                                        "asks once; the grant covers the whole app."));
      pg.grant->setEnabled(!granted);
    };
    refresh();
    QObject::connect(p.grant, &QPushButton::clicked, &d, [&d, refresh] {
      try {
        if (auto ws = winsys::current()) ws->request_input_permission();
      } catch (const std::exception& e) {
        log(std::string("mcp: Accessibility prompt failed: ") + e.what(), "warning");
      }
      // The system's answer isn't known when the request returns, so the state is read again 1.5
      // seconds later. With the dialog as context, the call is dropped if the window is gone by
      // then.
      QTimer::singleShot(1500, &d, refresh);
    });
  }

  // 8. Connecting the AI apps.
  body->addSpacing(14);
  build_connect_section(d, body);

  // 9. The self-test and the page's message line.
  body->addSpacing(10);
  auto* test_row = new QWidget();
  auto* test_lay = new QHBoxLayout(test_row);
  test_lay->setContentsMargins(0, 0, 0, 0);
  test_lay->setSpacing(10);
  p.test = new QPushButton(QStringLiteral("Test the bridge"));
  p.test->setCursor(Qt::PointingHandCursor);
  p.msg = note_label();
  test_lay->addWidget(p.test);
  test_lay->addWidget(p.msg, 1);
  d._note(body, test_row, 0);
  QObject::connect(p.test, &QPushButton::clicked, &d, [&d] { _on_mcp_test_clicked(d); });

  // 10. Access & security.
  body->addSpacing(14);
  body->addWidget(heading(QStringLiteral("Access & security")));
  body->addSpacing(2);
  p.port = new QLineEdit();
  p.port->setFixedWidth(90);
  // The field has just been created and is still empty, so this yields the stored port or the
  // default. The change signal is connected further down, so filling it in shows no refusal.
  p.port->setText(QString::number(_mcp_port_int(d)));
  d._field(body, QStringLiteral("Port"),
           QStringLiteral("Change only if another program uses %1. (27181 and 27182 are VeltrinVoice's own dev / "
                          "installed pair.)")
               .arg(mb::default_port()),
           p.port, false);
  // Right under the field, as soon as an entry cannot be used: Save would quietly keep the
  // previous port otherwise.
  p.port_error = new QLabel();
  p.port_error->setObjectName(QStringLiteral("portError"));
  p.port_error->setTextFormat(Qt::PlainText);
  p.port_error->setWordWrap(true);
  p.port_error->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  p.port_error->hide();
  d._note(body, p.port_error, 6);
  QObject::connect(p.port, &QLineEdit::textChanged, &d, [&d] { _sync_port_refusal(d); });
  auto* token_row = new QWidget();
  auto* token_lay = new QHBoxLayout(token_row);
  token_lay->setContentsMargins(0, 0, 0, 0);
  token_lay->setSpacing(8);
  p.token = new QLineEdit();
  p.token->setReadOnly(true);
  // Shown as dots. Qt doesn't copy out of a field in this mode, so the Copy button takes the token
  // from the working copy instead.
  p.token->setEchoMode(QLineEdit::Password);
  p.token->setPlaceholderText(QStringLiteral("generated when you first enable"));
  p.token->setText(q(json_text_of(m.value("token", Json()))));
  p.copy = new QPushButton(QStringLiteral("Copy"));
  p.regen = new QPushButton(QStringLiteral("Regenerate"));
  for (QPushButton* b : {p.copy, p.regen}) b->setCursor(Qt::PointingHandCursor);
  token_lay->addWidget(p.token, 1);
  token_lay->addWidget(p.copy);
  token_lay->addWidget(p.regen);
  d._stacked(body, QStringLiteral("Access token"),
             QStringLiteral("Every request to the bridge must carry this token \u2014 connected apps pick it up on their "
                            "own.\n\u26A0 Regenerating breaks manually configured (HTTP) connections until you update "
                            "their config \u2014 one-click connectors reconnect on their own."),
             token_row);
  d._note(body, d._secret_note());
  QObject::connect(p.copy, &QPushButton::clicked, &d, [&d] { _on_mcp_copy_token(d); });
  QObject::connect(p.regen, &QPushButton::clicked, &d, [&d] { _on_mcp_regen_token(d); });

  // 11. Activity.
  body->addSpacing(10);
  body->addWidget(heading(QStringLiteral("Activity")));
  body->addSpacing(2);
  p.activity = note_label(QStringLiteral("No agent has connected this session."));
  d._note(body, p.activity);

  // Both need the whole page: the wizard reads the port field, and the live refresh writes to the
  // status, the rows and the activity label.
  _mcp_refresh_wizard(d);
  _mcp_refresh_live(d);
  // Owned by the dialog, so the refreshes end with it. Until then they go on whichever page is in
  // front.
  p.timer = new QTimer(&d);
  p.timer->setInterval(static_cast<int>(MCP_REFRESH_MS));
  QObject::connect(p.timer, &QTimer::timeout, &d, [&d] { _mcp_refresh_live(d); });
  p.timer->start();
}

}  // namespace vv::app::settings_pages

namespace vv::app {

using settings_pages::ConnectAiPage;

// The success flag isn't needed, as `detail` already words the outcome. Clearing `busy` and
// enabling the button here is what allows the next test.
void SettingsDialog::_on_mcp_test_done(bool, const QString& detail) {
  if (!_connect_ai) return;
  ConnectAiPage& p = *_connect_ai;
  p.busy = false;
  p.test->setEnabled(true);
  p.msg->setText(detail);
}

void SettingsDialog::_on_mcp_connect_done(const QString& client, bool ok, const QString& detail) {
  if (!_connect_ai) return;
  ConnectAiPage& p = *_connect_ai;
  const std::string c = client.toStdString();
  // Enabled again after a failure as well as a success, so the user can try once more.
  if (auto it = p.connect_btns.find(c); it != p.connect_btns.end()) it->second->setEnabled(true);
  std::string text;
  if (ok) {
    const auto hint = mcp_bridge::cli_connected_hint(c);
    // Registered doesn't mean connected: the click time in `awaiting` is kept, and a later refresh
    // replaces this text when the app makes contact.
    text = "Registered \u2713 \u2014 " + (hint ? std::string(*hint) : "restart " + c + " and it connects on its own") +
           " (this line then flips to \u2713). Try: \u201cGrab my last VeltrinVoice capture.\u201d" +
           settings_pages::_mcp_waiting_suffix(*this);
  } else {
    text = "\u2717 " + detail.toStdString() + " You can still use the setup steps below.";
  }
  // The whole text is escaped at the end, so output from an external program can't bring markup
  // into the rich-text row.
  settings_pages::_mcp_show_connect_status(*this, c, QString::fromStdString(text).toHtmlEscaped());
}

// Lets the owner update the page at once instead of waiting for the next timer tick. It does
// nothing while the page isn't built.
void SettingsDialog::refresh_bridge_activity() {
  if (_connect_ai) settings_pages::_mcp_refresh_live(*this);
}

// Builds the "mcp" block from scratch, so anything under that key in `r` is replaced and a key not
// set here is lost. A new setting therefore has to be added in this method too.
void SettingsDialog::_result_connect_ai(util::Json& r) {
  if (!_connect_ai) return;
  ConnectAiPage& p = *_connect_ai;
  util::Json tools = util::Json::object();
  // Goes through the bridge's own list of keys and not the page's rows; a key without a switch is
  // saved as false.
  for (const char* key : mcp_bridge::TOOL_SWITCH_KEYS) tools[key] = p.tools.count(key) && p.tools[key]->isChecked();
  const QString scope = p.scope->currentData().toString();
  util::Json m = util::Json::object();
  m["enabled"] = p.enable->isChecked();
  // An unusable entry doesn't block saving: the previously stored port is written, as the text
  // under the field announces.
  m["port"] = settings_pages::_mcp_port_int(*this);
  m["tools"] = tools;
  m["auto_capture"] = {{"enabled", p.autocap->isChecked()},
                       {"scope", scope.isEmpty() ? std::string("active_window") : scope.toStdString()}};
  m["capture_stream"] = {{"enabled", p.stream->isChecked()}};
  m["interact"] = {{"enabled", p.interact->isChecked()}};
  // Comes from the working copy, which holds a regenerated token if there is one. Without a stored
  // string it is saved as an empty text.
  m["token"] = _w.mcp.is_object() && _w.mcp.contains("token") && _w.mcp["token"].is_string() ? _w.mcp["token"]
                                                                                              : util::Json("");
  r["mcp"] = std::move(m);
}

}  // namespace vv::app
