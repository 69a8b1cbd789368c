// The Connect AI apps (MCP) page offscreen, on the real button and its real bridge: the switches
// and what Save stores, the token, the self-test, the live rows and activity, and connecting AI
// apps (stand-in client programs on PATH, the desktop's handler replaced by the test's own).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

#include "support/gui_app.h"
#include "support/mcp_sdk_client.h"
#include "support/settings_harness.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/pages/connect_ai.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_connect.h"
#include "veltrinvoice/bridge/mcp_tools.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app {
namespace {

using settings_pages::ConnectAiPage;
using test::SettingsHarness;
using test::spin_until;
using util::Json;
namespace sp = settings_pages;

const QString PAGE = QStringLiteral("Connect AI apps (MCP)");

// Port 0 asks the kernel for an unused port. The listener is closed before returning so that the
// bridge can bind the number itself, which means the port is known to be free only at the moment
// of the call and should be used soon after.
std::int64_t free_port() {
  const int fd = mcp_bridge::open_loopback_listener(0);
  const auto port = mcp_bridge::bound_port(fd);
  ::close(fd);
  return port;
}

// The body is plain shell text and supplies its own final newline. The mode set at the end matters
// as much as the text, because a lookup along PATH passes over a file that cannot be executed.
void make_program(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  test::write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// PATH narrowed to one folder (plus the system's) for the life of the object.
class PathTo {
 public:
  // The given folder comes first, so a fake `claude` there wins over a system one, while programs
  // installed elsewhere, such as under a home folder, drop out of sight. The system folders stay
  // because the fake scripts call `sleep` and one test runs `unzip`.
  explicit PathTo(const std::filesystem::path& dir) : old_(util::getenv_opt("PATH")) {
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathTo() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  // The PATH found at construction, empty when the variable was not set.
  std::optional<std::string> old_;
};

// An SDK step run off the GUI thread while the button's events keep flowing.
Json sdk_step(test::McpSdkClient& sdk, const Json& step) {
  // The bridge's work needs this thread's event loop, so waiting here directly for the step could
  // leave both sides waiting on each other. The lambda borrows `sdk` and `step` by reference,
  // which holds because get() below does not return before the step has finished, even when the
  // spin gives up first.
  auto f = std::async(std::launch::async, [&] { return sdk.step(step); });
  spin_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 40);
  return f.get();
}

// Holds nothing but the bridge's block. Tests that need tool or interaction switches add them
// under "mcp" before the harness is built from it.
Json harness_config(std::int64_t port, bool enabled = true) {
  return Json{{"mcp", {{"enabled", enabled}, {"port", port}}}};
}

// The page belongs to the dialog, so the reference must not be used once that window has been
// saved or cancelled. Tests fetch it again after each open.
ConnectAiPage& page_of(SettingsDialog& d) { return *d._connect_ai; }

// Reads the Claude Code row, so it suits tests that put a `claude` program on PATH and thereby get
// that row.
bool status_has(ConnectAiPage& p) {
  return p.connect_status["Claude Code"]->text().contains(QStringLiteral("\u25CF Connected now"));
}

// A thread that is still listed but has finished does not count, so this can be used to wait for a
// named worker to end.
bool thread_alive(const std::string& name) {
  for (const auto& t : util::live_threads())
    if (t.name == name && t.alive) return true;
  return false;
}

// A keep-alive listener answering every request with `status` and an empty body.
class StubServer {
 public:
  // The listener is open before the thread starts, so a client can connect as soon as the
  // constructor returns, even if accept has not been reached yet. The thread is started in the
  // body, when `fd_` already has its value.
  explicit StubServer(int status) : fd_(mcp_bridge::open_loopback_listener(0)), port_(mcp_bridge::bound_port(fd_)) {
    thread_ = std::thread([this, status] {
      // Accepts a single connection and serves requests on it until the client hangs up. A client
      // that opened a second connection would get no answer on it.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char tmp[4096];
      for (;;) {
        const auto end = buf.find("\r\n\r\n");
        // The head may arrive in pieces, so bytes are collected until the blank line that ends it
        // is in the buffer.
        if (end == std::string::npos) {
          const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
          continue;
        }
        // A missing header gives npos, which is never less than `end`, so the length falls back to
        // 0. Comparing with `end` also keeps a match inside the body from counting. The 16 skips
        // the header name, colon and space, and stoul stops at the line break after the digits.
        const auto cl = buf.find("Content-Length: ");
        const std::size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
        // The body has to be read off before answering, or its bytes would be taken for the start
        // of the next request. With the head ending at 100 and a length of 20, this reads until
        // 124 bytes are held, 4 of them the blank line's.
        while (buf.size() < end + 4 + len) {
          const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
        }
        // Removes just the request that was answered and keeps bytes of a following one that
        // arrived with it.
        buf.erase(0, end + 4 + len);
        // The explicit zero length tells the client where the answer ends, so it can send its next
        // request on the same connection.
        const std::string reply = "HTTP/1.1 " + std::to_string(status) + " No\r\nContent-Length: 0\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // Shutting the listener down wakes a thread still blocked in accept, which then returns. The
  // join comes last and is required, since destroying a joinable thread ends the program. If a
  // client did connect, the join lasts until that client closes its side.
  ~StubServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::int64_t port() const { return port_; }

 private:
  int fd_;
  std::int64_t port_;
  std::thread thread_;
};

// ---- the self-test --------------------------------------------------------------------------------

TEST(ConnectAiTest, SelfTestAgainstTheButtonsBridge) {
  const auto port = free_port();
  Json cfg = harness_config(port);
  // Two tools are switched off so that the expected count depends on the configuration and a fixed
  // total would not pass.
  cfg["mcp"]["tools"] = {{"ask_voice", false}, {"list_windows", false}};
  SettingsHarness h({.config = cfg});
  ASSERT_TRUE(h.button()._mcp_bridge && h.button()._mcp_bridge->running());
  SettingsDialog& d = h.open(PAGE.toStdString());
  ConnectAiPage& p = page_of(d);
  EXPECT_TRUE(p.status->text().contains(QStringLiteral("\u25CF Running"))) << p.status->text().toStdString();

  // What the official client lists with the bridge's token is the count the test reports.
  test::McpSdkClient sdk;
  ASSERT_EQ(sdk.error(), "");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  ASSERT_EQ(sdk_step(sdk, {{"op", "connect_http"}, {"url", url}, {"token", h.button()._mcp_bridge->token()}})["ok"], true);
  const Json listed = sdk_step(sdk, {{"op", "list_tools"}});
  // The expected number comes from a real client's list, so adding or removing a tool does not
  // call for an edit here.
  const std::size_t n = listed["result"]["tools"].size();
  ASSERT_GT(n, 1u);

  p.test->click();
  // No events have been processed since the click, so these checks see the state the click handler
  // itself set, before an answer can arrive.
  EXPECT_TRUE(p.busy);
  EXPECT_FALSE(p.test->isEnabled());
  EXPECT_EQ(p.msg->text(), QStringLiteral("Testing\u2026"));
  // Calls the handler directly because a disabled button ignores click(), and the handler's own
  // guard is what is being checked.
  sp::_on_mcp_test_clicked(d);  // a second click while it runs does nothing
  EXPECT_EQ(p.msg->text(), QStringLiteral("Testing\u2026"));
  ASSERT_TRUE(spin_until([&] { return !p.busy; }, 10));
  EXPECT_EQ(p.msg->text().toStdString(), "Bridge answering \u2713 \u2014 " + std::to_string(n) + " tools available");
  EXPECT_TRUE(p.test->isEnabled());
  // The test's own contact shows in the activity.
  EXPECT_TRUE(spin_until([&] { return p.activity->text().contains(QStringLiteral("Settings test")); }, 5))
      << p.activity->text().toStdString();
}

TEST(ConnectAiTest, SelfTestFailures) {
  // The bridge is off in this configuration, so the click has to be refused before any work
  // starts. That is why the message is there at once and no test thread exists afterwards.
  SettingsHarness h({.config = harness_config(free_port(), false)});
  SettingsDialog& d = h.open(PAGE.toStdString());
  ConnectAiPage& p = page_of(d);
  EXPECT_TRUE(p.status->text().startsWith(QStringLiteral("<b>\u25CB Off</b>"))) << p.status->text().toStdString();
  p.test->click();
  EXPECT_EQ(p.msg->text(), QStringLiteral("The bridge isn't running \u2014 turn it on and Save first, then test."));
  EXPECT_FALSE(p.busy);
  EXPECT_FALSE(thread_alive("McpBridgeTest"));

  // A listener that never answers: the time limit ends it.
  const int silent = mcp_bridge::open_loopback_listener(0);
  // Nobody accepts on this socket, but the kernel still completes the connection from its queue.
  // Connecting therefore succeeds and it is the wait for an answer that runs out, after the half
  // second passed in. The three-second bound leaves room for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  auto r = sp::_mcp_bridge_self_test(mcp_bridge::bound_port(silent), "t", 0.5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(r, std::make_pair(false, std::string("couldn't reach the bridge: timed out")));
  ::close(silent);
  // Nothing listening at all.
  r = sp::_mcp_bridge_self_test(free_port(), "t", 0.5);
  // Just the beginning is compared, because the rest carries the system's own wording for the
  // failed connection.
  EXPECT_EQ(r.second.rfind("couldn't reach the bridge: ", 0), 0u) << r.second;
  // The three codes in the expected text show that the self-test reports the status of three
  // requests. They share one connection, as the stub accepts no more than one.
  StubServer stub(401);
  EXPECT_EQ(sp::_mcp_bridge_self_test(stub.port(), "t", 2),
            std::make_pair(false, std::string("unexpected answer (HTTP 401/401/401)")));
}

// ---- switches, port and preset --------------------------------------------------------------------

TEST(ConnectAiTest, PortEntriesAutoCaptureRowsAndTheResult) {
  // 40123 is the valid saved port that refused entries must fall back to.
  SettingsHarness h({.config = harness_config(40123, false)});
  SettingsDialog& d = h.open(PAGE.toStdString());
  ConnectAiPage& p = page_of(d);
  // Two ports are reserved, one per build. Whichever is not this build's default has to be
  // refused, while the build's own default is accepted further down.
  const std::int64_t other_reserved =
      mcp_bridge::default_port() == mcp_bridge::PORT_DEV ? mcp_bridge::PORT_PACKAGED : mcp_bridge::PORT_DEV;
  // "80" and "65536" lie outside 1024 to 65535, with 65536 just one past the end. "4e4" would be
  // 40000 if read as a floating-point number, so it shows that digits alone count. The twenty
  // nines do not fit in 64 bits, so a failed conversion must also end in a refusal and not in a
  // wrapped value.
  for (QString entry : {QStringLiteral("abc"), QStringLiteral("80"), QStringLiteral("65536"), QStringLiteral(""),
                        QStringLiteral("4e4"), QStringLiteral("99999999999999999999"), QString::number(other_reserved)}) {
    p.port->setText(entry);
    EXPECT_EQ(d.result_config()["mcp"]["port"], 40123) << entry.toStdString();
    // Refused at once, right under the field, naming the port Save keeps.
    EXPECT_FALSE(p.port_error->isHidden()) << entry.toStdString();
    EXPECT_TRUE(p.port_error->text().endsWith(QString::fromUtf8(" \u2014 Save keeps 40123."))) << p.port_error->text().toStdString();
  }
  // Port refusals belong under the field and must not use the page's general message line.
  EXPECT_TRUE(p.msg->text().isEmpty());
  // Each kind of refusal says what is wrong with the entry.
  const std::vector<std::pair<QString, QString>> why = {
      {QStringLiteral("abc99999"), QStringLiteral("Not a port number: use digits only")},
      {QStringLiteral("80"), QStringLiteral("Out of range: use a port from 1024 to 65535")},
      {QStringLiteral("99999999999999999999"), QStringLiteral("Out of range: use a port from 1024 to 65535")},
      {QString::number(other_reserved), QString::number(other_reserved) + QStringLiteral(" belongs to the other VeltrinVoice build")}};
  for (const auto& [entry, start] : why) {
    p.port->setText(entry);
    EXPECT_TRUE(p.port_error->text().startsWith(start)) << entry.toStdString() << ": " << p.port_error->text().toStdString();
  }
  p.port->setText(QStringLiteral("abc99999"));
  EXPECT_TRUE(p.port_error->styleSheet().contains(SettingsDialog::_error_red()));
  EXPECT_TRUE(p.port->styleSheet().contains(SettingsDialog::_error_red()));
  // Walks up from the field to the scroll area around it, so that the error line can be brought
  // into view before the picture is taken. Without such an area the scrolling is skipped.
  if (auto* area = [&]() -> QScrollArea* {
        for (QWidget* w = p.port; w; w = w->parentWidget())
          if (auto* a = qobject_cast<QScrollArea*>(w)) return a;
        return nullptr;
      }())
    area->ensureWidgetVisible(p.port_error, 0, 160);
  EXPECT_EQ(h.screenshot_page(PAGE, "connect_ai_port_refused").size(), 2u);
  // Blanks around the number are trimmed. A good entry must also clear what the refused one left
  // behind, both the error line and the red style.
  p.port->setText(QStringLiteral(" 40200 "));
  EXPECT_TRUE(p.port_error->isHidden());
  EXPECT_TRUE(p.port->styleSheet().isEmpty());
  EXPECT_EQ(d.result_config()["mcp"]["port"], 40200);
  p.port->setText(QString::number(mcp_bridge::default_port()));
  EXPECT_EQ(d.result_config()["mcp"]["port"], mcp_bridge::default_port());

  // "Request a capture" off: "Capture without asking" disabled, its rows hidden, its state kept.
  p.tools["request_capture"]->setChecked(true);
  p.autocap->setChecked(true);
  EXPECT_TRUE(d._row_is_visible(p.autocap_warn));
  EXPECT_TRUE(d._row_is_visible(p.scope));
  // Turning the parent switch off hides the dependent rows but must not uncheck "Capture without
  // asking". The result therefore holds request_capture false next to auto_capture enabled true,
  // and turning the parent on again brings the earlier choice back.
  p.tools["request_capture"]->setChecked(false);
  EXPECT_FALSE(p.autocap->isEnabled());
  EXPECT_FALSE(d._row_is_visible(p.autocap_warn));
  EXPECT_FALSE(d._row_is_visible(p.scope));
  const Json m = d.result_config()["mcp"];
  EXPECT_EQ(m["auto_capture"]["enabled"], true);
  EXPECT_EQ(m["tools"]["request_capture"], false);
  EXPECT_EQ(m["auto_capture"]["scope"], "active_window");
  EXPECT_EQ(m["token"], "");
}

// The page's live part (rows, activity) follows the bridge on its own while the window is open.
TEST(ConnectAiTest, TheLiveRowsAreRefreshedEveryTwoSecondsByTheWindow) {
  SettingsHarness h({.config = harness_config(40125, false)});
  SettingsDialog& d = h.open(PAGE.toStdString());
  // The timer is inspected and not waited for, which keeps the test quick. Being a child of the
  // dialog, it is deleted with it and cannot fire for a window that has gone.
  QTimer* timer = page_of(d).timer;
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  EXPECT_FALSE(timer->isSingleShot());
  EXPECT_EQ(timer->interval(), 2000);
  EXPECT_EQ(timer->parent(), &d);
}

TEST(ConnectAiTest, PresetAndTheInteractionSwitch) {
  Json cfg = harness_config(40124, false);
  // Stored as on although this desktop cannot offer it. The page has to show the switch checked
  // but disabled, and saving must not lose the stored choice.
  cfg["mcp"]["interact"] = {{"enabled", true}};
  cfg["mcp"]["tools"] = {{"ask_voice", false}};
  SettingsHarness h({.config = cfg});
  // The harness's desktop has no scroll style (as on Wayland).
  SettingsDialog& d = h.open(PAGE.toStdString());
  ConnectAiPage& p = page_of(d);
  EXPECT_FALSE(p.interact->isEnabled());
  EXPECT_TRUE(p.interact->isChecked());

  std::vector<QString> texts;
  // Takes the place of running the modal box, which would block the test. The texts are copied
  // while the box is alive, and the return value acts as the button pressed. Cancel being the
  // default means that pressing Enter applies nothing.
  p.exec_box = [&](QMessageBox& box) {
    texts = {box.windowTitle(), box.text(), box.informativeText()};
    EXPECT_EQ(box.defaultButton(), box.button(QMessageBox::Cancel));
    return static_cast<int>(QMessageBox::Cancel);
  };
  // Snapshot for the comparison after Cancel, which must leave the whole block equal and the
  // preset's note hidden.
  const Json before = d.result_config()["mcp"];
  sp::_on_mcp_preset_clicked(d);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], QStringLiteral("Set up for a coding agent?"));
  EXPECT_EQ(texts[1], QStringLiteral("With this preset, an AI app you connect (on this computer only) may:"));
  EXPECT_EQ(texts[2].count(QStringLiteral("\u2022  ")), 7);
  EXPECT_TRUE(texts[2].endsWith(QStringLiteral("Nothing applies until you Save.")));
  EXPECT_EQ(d.result_config()["mcp"], before);
  EXPECT_FALSE(d._row_is_visible(p.preset_note));

  p.exec_box = [](QMessageBox&) { return static_cast<int>(QMessageBox::Ok); };
  sp::_on_mcp_preset_clicked(d);
  const Json m = d.result_config()["mcp"];
  EXPECT_EQ(m["enabled"], true);
  // ask_voice started as off, so this also shows that the preset overrides earlier choices and
  // does not merely fill in missing ones.
  for (const char* key : mcp_bridge::TOOL_SWITCH_KEYS) EXPECT_EQ(m["tools"][key], true) << key;
  EXPECT_EQ(m["auto_capture"], (Json{{"enabled", true}, {"scope", "agent"}}));
  EXPECT_EQ(m["capture_stream"]["enabled"], true);
  EXPECT_EQ(m["interact"]["enabled"], true);  // left as it was: the switch is disabled here
  EXPECT_TRUE(d._row_is_visible(p.preset_note));
  // Nothing was saved.
  EXPECT_EQ(h.config_on_disk()["mcp"]["enabled"], false);
}

// ---- activity and rows ----------------------------------------------------------------------------

TEST(ConnectAiTest, ActivityLinesFromALedgerFixture) {
  // A fixed clock makes the ages exact. The entries are 100 seconds apart and whole minutes are
  // rounded down, so app0 at 100 s reads 1 min, app1 at 200 s reads 3 min and app4 at 500 s reads
  // 8 min.
  const double now = 1'800'000'000;
  Json ledger = Json::object();
  for (int i = 0; i < 9; ++i)
    ledger["app" + std::to_string(i)] = Json{{"last", now - 100 * (i + 1)}, {"calls", {{"ask_voice", i + 1}}}};
  // The most recent entry, so it leads the list, and with no calls it gets the wording for that
  // case. Its markup characters are there to show that the lines carry names unchanged.
  ledger["<b>bold</b> & co"] = Json{{"last", now - 10}, {"calls", Json::object()}};
  // Neither a bare string nor a boolean "last" counts as a time, so both entries must be left out
  // without spoiling the valid ones.
  ledger["junk"] = "yesterday";
  ledger["junk2"] = Json{{"last", true}};
  // The latest contact comes first. The other two are tied and then go by name without regard to
  // case, since plain byte order would put "Zed" before "alpha".
  const std::map<std::string, double> live{{"Zed", now - 1}, {"alpha", now - 1}, {"newest", now}};
  const Json activity{{"client", "<b>bold</b> & co"}, {"connected", "10:00"}, {"last_tool", "ask_voice"}, {"last_at", "10:05"}};
  const auto lines = sp::_mcp_activity_lines(live, activity, ledger, now);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Connected now: newest \u00B7 alpha \u00B7 Zed");
  EXPECT_EQ(lines[1], "Connected this session: <b>bold</b> & co (10:00)");
  EXPECT_EQ(lines[2], "Last request: ask_voice \u2014 10:05");
  EXPECT_EQ(lines[3],
            "Connected apps: <b>bold</b> & co \u2014 just now, no tool calls yet \u00B7 app0 \u2014 1 min ago, 1 tool "
            "call: ask_voice 1 \u00B7 app1 \u2014 3 min ago, 2 tool calls: ask_voice 2 \u00B7 app2 \u2014 5 min ago, 3 "
            "tool calls: ask_voice 3 \u00B7 app3 \u2014 6 min ago, 4 tool calls: ask_voice 4 \u00B7 app4 \u2014 8 min "
            "ago, 5 tool calls: ask_voice 5");
  // Wrong types and nothing to show.
  EXPECT_TRUE(sp::_mcp_activity_lines({}, Json{{"client", 5}}, Json::array(), now).empty());
  EXPECT_TRUE(sp::_mcp_activity_lines({}, "junk", Json{{"x", "y"}}, now).empty());
  // Thousands of entries: still six.
  Json big = Json::object();
  // These entries are bare numbers where the earlier ones were objects, and they still produce a
  // line.
  for (int i = 0; i < 5000; ++i) big["c" + std::to_string(i)] = now - i;
  const auto many = sp::_mcp_activity_lines({}, Json(), big, now);
  ASSERT_EQ(many.size(), 1u);
  // Counts the last byte of the UTF-8 middle dot, C2 B7, which separates the entries. Five
  // separators mean six entries.
  EXPECT_EQ(std::count(many[0].begin(), many[0].end(), '\xB7'), 5);

  // On the page the names stay literal, and a failing owner gives the fallbacks.
  SettingsOwner owner;
  // The callbacks refer to locals of this test. That holds because `parent` is declared after them
  // and so is destroyed first, taking the dialog with it.
  owner._bridge_clients = [&] { return ledger; };
  owner._bridge_activity = [&] { return activity; };
  owner._bridge_status_line = []() -> std::pair<std::string, std::string> { return {"error", "port <b> & busy"}; };
  // The bridge lookup throws while the other callbacks work. The page must still open and fill its
  // status and activity from them.
  owner._mcp_bridge = []() -> mcp_bridge::MCPBridge* { throw std::runtime_error("gone"); };
  test::gui_app();
  QWidget parent;
  auto* d = new SettingsDialog(&parent, SettingsInputs{}, owner);
  ConnectAiPage& p = page_of(*d);
  EXPECT_EQ(p.activity->textFormat(), Qt::PlainText);
  EXPECT_TRUE(p.activity->text().contains(QStringLiteral("<b>bold</b> & co")));
  // The status label is rich text, so the same kind of characters must arrive escaped here, while
  // the plain-text activity label shows them as they are.
  EXPECT_TRUE(p.status->text().endsWith(QStringLiteral(" \u2014 port &lt;b&gt; &amp; busy")));
  EXPECT_TRUE(p.status->text().contains(QStringLiteral("\u26A0 Not running")));
  // The button reaches the refresh by name whenever a client acts.
  p.activity->clear();
  // The slot is looked up by its name at run time, so renaming it would still compile and would
  // fail here. The direct connection runs it before the call returns, which lets the next line
  // check the text at once.
  ASSERT_TRUE(QMetaObject::invokeMethod(d, "refresh_bridge_activity", Qt::DirectConnection));
  EXPECT_TRUE(p.activity->text().contains(QStringLiteral("Last request: ask_voice")));
}

// ---- connecting AI apps ---------------------------------------------------------------------------

class ConnectAiApps : public ::testing::Test {
 protected:
  // PATH is narrowed before a harness or a page exists, so detection cannot pick up AI apps
  // installed on the machine that runs the tests.
  void SetUp() override {
    bin_ = std::make_unique<test::TempDir>();
    path_ = std::make_unique<PathTo>(bin_->path());
  }
  // The window on a harness whose HOME and PATH make `programs` (name -> script) and `dirs` found.
  // `loop`: a folder probed on the way made a symbolic-link loop, so detection stops there.
  SettingsDialog& open(const std::map<std::string, std::string>& programs, const std::vector<std::string>& dirs = {},
                       const std::string& loop = {}) {
    // The harness comes first because the folders below go under its HOME. Programs and folders
    // must then be in place before the window opens, as the tests read the detection result
    // straight after opening.
    h_ = std::make_unique<SettingsHarness>(test::SettingsHarnessOptions{.config = harness_config(free_port(), false)});
    for (const auto& [name, body] : programs) make_program(bin_->path() / name, body);
    for (const auto& dir : dirs) std::filesystem::create_directories(std::filesystem::path(util::home_dir()) / dir);
    if (!loop.empty()) {
      const auto at = std::filesystem::path(util::home_dir()) / loop;
      // A link that points to itself cannot be resolved, so probing it is an error and not a plain
      // "not there". That difference is what interrupts the detection.
      std::filesystem::create_symlink(at, at);
    }
    SettingsDialog& d = h_->open(PAGE.toStdString());
    // Keeps the hanging program's test to about a second.
    page_of(d).registration_limit_s = 1.0;
    // Records the address and hands back `accept_`, so nothing reaches the desktop and a test can
    // play a desktop that refuses to open it. Refused addresses are recorded as well.
    page_of(d).open_url = [this](const QUrl& url) {
      opened_.push_back(url);
      return accept_;
    };
    return d;
  }
  QString status(SettingsDialog& d, const std::string& client) { return page_of(d).connect_status[client]->text(); }

  // Members are destroyed in reverse order: the harness goes first, then PATH is restored, then
  // the programs' folder is removed.
  std::unique_ptr<test::TempDir> bin_;
  std::unique_ptr<PathTo> path_;
  std::unique_ptr<SettingsHarness> h_;
  std::vector<QUrl> opened_;
  bool accept_ = true;
};

TEST_F(ConnectAiApps, NothingFoundStillOffersEveryClient) {
  SettingsDialog& d = open({});
  ConnectAiPage& p = page_of(d);
  EXPECT_TRUE(p.found.empty());
  EXPECT_TRUE(p.found_note->text().startsWith(QStringLiteral("No AI apps were detected")));
  ASSERT_EQ(p.picker->count(), 11);
  EXPECT_EQ(p.picker->itemText(10), QStringLiteral("Other (any MCP client)"));
}

TEST_F(ConnectAiApps, ADetectionPassFailingHalfWay) {
  SettingsDialog& d = open({{"claude", "exit 0\n"}}, {".codex"}, ".cursor");
  ConnectAiPage& p = page_of(d);
  // What was found before the failure is kept. Codex is missing although its .codex folder exists,
  // because the pass broke off at .cursor before getting to it.
  EXPECT_EQ(p.found, (std::vector<std::string>{"Claude Code"}));
  EXPECT_EQ(p.connect_btns.size(), 1u);
  p.picker->setCurrentIndex(p.picker->findData(QStringLiteral("Codex")));  // not reached: no verdict
  EXPECT_TRUE(p.detect_note->text().isEmpty());
  p.picker->setCurrentIndex(p.picker->findData(QStringLiteral("Claude Desktop")));  // reached: not there
  EXPECT_FALSE(p.detect_note->text().isEmpty());
}

TEST_F(ConnectAiApps, RegistrationThroughTheClientsProgram) {
  // The two programs cover a quick success and a hang far beyond the one-second limit. The two
  // folders show that Claude Desktop and OpenCode are found without a program on PATH.
  SettingsDialog& d = open({{"claude", "exit 0\n"}, {"codex", "sleep 20\n"}}, {".config/Claude", ".config/opencode"});
  ConnectAiPage& p = page_of(d);
  EXPECT_EQ(p.found, (std::vector<std::string>{"Claude Code", "Claude Desktop", "Codex", "OpenCode"}));
  EXPECT_EQ(p.found_note->text(), QStringLiteral("Found on this computer:"));

  p.connect_btns["Claude Code"]->click();
  // Read before events run again, so this is the waiting state. The button stays disabled until
  // the result is in, and the waits below use that as the sign that the registration has ended.
  EXPECT_FALSE(p.connect_btns["Claude Code"]->isEnabled());
  EXPECT_EQ(status(d, "Claude Code"), QStringLiteral("Registering with Claude Code\u2026"));
  ASSERT_TRUE(spin_until([&] { return p.connect_btns["Claude Code"]->isEnabled(); }, 10));
  EXPECT_EQ(status(d, "Claude Code"),
            QStringLiteral("Registered \u2713 \u2014 open a NEW Claude Code session and it connects on its own (this line "
                           "then flips to \u2713). Try: \u201cGrab my last VeltrinVoice capture.\u201d Also turn the "
                           "bridge on above and Save, so there's something to connect to."));

  // A hang ends at the (shortened) limit and gives the button back.
  p.connect_btns["Codex"]->click();
  ASSERT_TRUE(spin_until([&] { return p.connect_btns["Codex"]->isEnabled(); }, 10));
  EXPECT_EQ(status(d, "Codex"), QStringLiteral("\u2717 The codex command didn't answer in time. You can still use the setup steps below."));

  // The program gone by the time of the click.
  std::filesystem::remove(bin_->path() / "claude");
  // The row and its button remain from detection, so the missing program has to be noticed when
  // the registration runs and reported in the row.
  p.connect_btns["Claude Code"]->click();
  ASSERT_TRUE(spin_until([&] { return p.connect_btns["Claude Code"]->isEnabled(); }, 10));
  EXPECT_EQ(status(d, "Claude Code").toStdString(),
            "\u2717 The `claude` command wasn't found on this computer \u2014 use the setup steps below instead. You can "
            "still use the setup steps below.");

  // OpenCode copies its block.
  p.connect_btns["OpenCode"]->click();
  EXPECT_EQ(p.msg->text(), QStringLiteral("Copied."));
  // OpenCode's button runs no program. The clipboard must equal the block built from the same
  // launch command and server name, so the test does not depend on where the program is installed.
  const auto launch = mcp_bridge::_mcp_launch_command();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            mcp_bridge::mcp_opencode_json(mcp_bridge::server_name(), launch.command, launch.args));
  EXPECT_TRUE(status(d, "OpenCode").startsWith(QStringLiteral("Config copied \u2014 paste it into opencode.json and restart OpenCode.")));
}

TEST_F(ConnectAiApps, RegistrationRunsOnAThreadThatOutlivesTheWindow) {
  SettingsDialog& d = open({{"claude", "sleep 0.5\n"}});
  // The half-second sleep keeps the registration going past the cancel below. After that the page
  // must not be touched again, so the check looks at the thread by name.
  page_of(d).connect_btns["Claude Code"]->click();
  h_->cancel();  // the window goes while the registration runs
  EXPECT_TRUE(spin_until([] { return !thread_alive("McpConnect"); }, 10));
}

TEST_F(ConnectAiApps, ClaudeDesktopBundleAndInstallLinks) {
  SettingsDialog& d = open({{"cursor", "exit 0\n"}, {"code", "exit 0\n"}}, {".config/Claude"});
  ConnectAiPage& p = page_of(d);
  // A distinctive text placed in the dialog's working settings, so that a later search can tell
  // whether the token leaked into a connector or a link.
  const std::string token = "planted-token-7f3a";
  d._w.mcp["token"] = token;

  p.connect_btns["Claude Desktop"]->click();
  const auto bundle = _user_app_dir() / "connectors" / (mcp_bridge::server_name() + ".mcpb");
  ASSERT_TRUE(std::filesystem::exists(bundle));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QString::fromStdString(bundle.string())));
  EXPECT_TRUE(status(d, "Claude Desktop").startsWith(QStringLiteral("The connector opened in Claude Desktop")));
  const auto listing = util::run({"unzip", "-l", bundle.string()});
  EXPECT_NE(listing.out.find("manifest.json"), std::string::npos) << listing.out;
  EXPECT_EQ(test::read_text(bundle).find(token), std::string::npos);
  // The bundle is a zip archive, and compression could hide the token from the search of the raw
  // bytes above. The unpacked contents are therefore searched as well.
  EXPECT_EQ(util::run({"unzip", "-p", bundle.string()}).out.find(token), std::string::npos);

  // When the desktop refuses, the connector is still on disk and the row must give its path so
  // that the user can open it by hand.
  accept_ = false;
  p.connect_btns["Claude Desktop"]->click();
  EXPECT_EQ(status(d, "Claude Desktop").toStdString(),
            "Couldn't open it automatically \u2014 double-click the saved connector instead: " + bundle.string());

  p.connect_btns["Cursor"]->click();
  p.connect_btns["VS Code"]->click();
  // Two openings of the connector, the accepted and the refused one, then Cursor and VS Code. That
  // puts the two install links at positions 2 and 3.
  ASSERT_EQ(opened_.size(), 4u);
  EXPECT_EQ(opened_[2].scheme(), QStringLiteral("cursor"));
  EXPECT_EQ(opened_[3].toString(QUrl::FullyEncoded).left(19), QStringLiteral("vscode:mcp/install?"));
  EXPECT_EQ(opened_[2].toString(QUrl::FullyEncoded).indexOf(QString::fromStdString(token)), -1);
  EXPECT_TRUE(status(d, "Cursor").startsWith(QStringLiteral("Approve the install in Cursor \u2014")));

  // An unwritable per-user folder: the connector cannot be written.
  std::filesystem::remove_all(_user_app_dir() / "connectors");
  // A plain file under the folder's name makes creating the folder fail for any user. Taking away
  // write permission would not stop the tests when they run as root.
  test::write_text(_user_app_dir() / "connectors", "a file where the folder should be");
  p.connect_btns["Claude Desktop"]->click();
  EXPECT_TRUE(status(d, "Claude Desktop").startsWith(QStringLiteral("Couldn't write the connector file: ")));

  // Export: cancelled writes nothing and says nothing; saved says so.
  p.msg->clear();
  // An empty path is what a file dialog gives back when it is cancelled.
  p.save_file = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
  sp::_on_mcp_export_mcpb(d);
  EXPECT_TRUE(p.msg->text().isEmpty());
  const auto target = std::filesystem::path(util::home_dir()) / "out.mcpb";
  // Checks the caption, suggested name and filter the page passes on, then answers as if the user
  // had chosen `target`.
  p.save_file = [&](QWidget*, const QString& caption, const QString& name, const QString& filter) {
    EXPECT_EQ(caption, QStringLiteral("Save the Claude Desktop connector"));
    EXPECT_EQ(name.toStdString(), mcp_bridge::server_name() + ".mcpb");
    EXPECT_EQ(filter, QStringLiteral("MCP Bundle (*.mcpb)"));
    return QString::fromStdString(target.string());
  };
  sp::_on_mcp_export_mcpb(d);
  EXPECT_EQ(p.msg->text(), QStringLiteral("Connector saved \u2014 double-click it to install in Claude Desktop."));
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(ConnectAiApps, SetupStepsPerClientKind) {
  SettingsDialog& d = open({}, {".codex"});
  ConnectAiPage& p = page_of(d);
  const std::string token = "planted-token-7f3a";
  d._w.mcp["token"] = token;
  // Selects a client by its stored data and returns the captions of the action buttons in layout
  // order. Items that are not buttons, such as stretches, have no matching widget and are skipped.
  // The page refills its steps during the selection, so the caller can check the other labels
  // right after.
  auto pick = [&](const QString& client) {
    p.picker->setCurrentIndex(p.picker->findData(client));
    std::vector<QString> buttons;
    for (int i = 0; i < p.actions->count(); ++i)
      if (auto* b = qobject_cast<QPushButton*>(p.actions->itemAt(i)->widget())) buttons.push_back(b->text());
    return buttons;
  };
  EXPECT_EQ(pick("Codex"), (std::vector<QString>{"Copy command", "Copy config"}));
  EXPECT_EQ(p.detect_note->text(), QStringLiteral("\u2713 Codex looks installed on this computer."));
  EXPECT_TRUE(p.steps->text().contains(QStringLiteral("Manual fallback \u2014 add this to <b>~/.codex/config.toml</b>:")));
  EXPECT_TRUE(p.snippet->text().contains(QStringLiteral("[mcp_servers.")));
  EXPECT_TRUE(p.snippet->text().contains(QString::fromStdString(mcp_bridge::await_command())));

  EXPECT_EQ(pick("Claude Desktop"), (std::vector<QString>{"Download the connector (.mcpb)", "Open the config folder"}));
  EXPECT_EQ(p.detect_note->text(),
            QStringLiteral("Claude Desktop wasn't detected on this computer \u2014 the steps still work once it's installed."));
  // Claude Desktop's steps leave out the await-capture command that Codex's steps include.
  EXPECT_FALSE(p.snippet->text().contains(QStringLiteral("--await-capture")));
  p.msg->clear();
  sp::_on_mcp_open_claude_dir(d);
  EXPECT_EQ(p.msg->text(), QStringLiteral("Claude Desktop's config folder wasn't found \u2014 is it installed?"));

  EXPECT_EQ(pick("Cursor"), (std::vector<QString>{"Add to Cursor"}));
  EXPECT_EQ(pick("VS Code"), (std::vector<QString>{"Add to VS Code"}));
  EXPECT_EQ(pick("Antigravity"), (std::vector<QString>{"Copy config"}));
  EXPECT_TRUE(p.steps->text().contains(QStringLiteral("Restart Antigravity.")));
  EXPECT_EQ(pick("Claude Code"), (std::vector<QString>{"Copy command"}));

  // "Other": the port from when the steps were filled, never the token.
  p.port->setText(QStringLiteral("40555"));
  // The port is typed before "Other" is picked, because the snippet takes the field's value at the
  // time it is filled. The later change to 40556 therefore does not show up in it.
  EXPECT_EQ(pick(sp::MCP_OTHER_CLIENT), (std::vector<QString>{"Copy stdio config"}));
  EXPECT_TRUE(p.detect_note->text().isEmpty());
  EXPECT_TRUE(p.snippet->text().contains(QStringLiteral("#   POST http://127.0.0.1:40555/mcp")));
  EXPECT_TRUE(p.snippet->text().contains(QStringLiteral("<your access token \u2014 see below>")));
  p.port->setText(QStringLiteral("40556"));
  EXPECT_FALSE(p.snippet->text().contains(QStringLiteral("40556")));
  // Goes through the labels of the whole dialog, tooltips included, as the steps are meant to be
  // read and copied freely. The token's own field is a line edit and is not part of this search.
  for (QLabel* l : d.findChildren<QLabel*>()) {
    EXPECT_EQ(l->text().indexOf(QString::fromStdString(token)), -1) << l->objectName().toStdString();
    EXPECT_EQ(l->toolTip().indexOf(QString::fromStdString(token)), -1);
  }
  // Copy stdio config.
  qobject_cast<QPushButton*>(p.actions->itemAt(0)->widget())->click();
  EXPECT_EQ(p.msg->text(), QStringLiteral("Copied."));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("\"mcpServers\"")));
}

// ---- the token on the real bridge -----------------------------------------------------------------

TEST(ConnectAiTest, TokenOnTheRealBridgeAndALiveRow) {
  test::TempDir bin;
  // Must be in force before the harness opens a window, so that the fake `claude` gives the page a
  // Claude Code row.
  PathTo path(bin.path());
  make_program(bin.path() / "claude", "exit 0\n");
  const auto port = free_port();
  SettingsHarness h({.config = harness_config(port, false)});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  test::McpSdkClient sdk;
  ASSERT_EQ(sdk.error(), "");
  // True when the bridge both lets this token connect and lists its tools. A session that was
  // opened is closed again, so the one client can be used for call after call with different
  // tokens.
  auto lists_with = [&](const std::string& token, const std::string& name = "vv-sdk-test") {
    const Json c = sdk_step(sdk, {{"op", "connect_http"}, {"url", url}, {"token", token}, {"name", name}});
    if (c["ok"] != true) return false;
    const bool ok = sdk_step(sdk, {{"op", "list_tools"}})["ok"] == true;
    sdk_step(sdk, {{"op", "close"}});
    return ok;
  };

  // The bridge switched on in the page and saved.
  {
    SettingsDialog& d = h.open(PAGE.toStdString());
    ConnectAiPage& p = page_of(d);
    // With no token stored yet, copying has to explain how one comes about and not report success.
    sp::_on_mcp_copy_token(d);
    EXPECT_EQ(p.msg->text(), QStringLiteral("No token yet \u2014 it's generated the first time you enable the bridge and Save."));
    p.enable->setChecked(true);
    h.save();
  }
  ASSERT_TRUE(h.button()._mcp_bridge && h.button()._mcp_bridge->running());
  // The save creates the token and puts it in the vault. The field in config.json stays empty, and
  // searching the file's whole text also rules out a copy under some other key.
  const auto vaulted = h.vault_secret("mcp.token");
  ASSERT_TRUE(vaulted && !vaulted->empty());
  EXPECT_EQ(h.config_on_disk()["mcp"].value("token", ""), "");
  EXPECT_EQ(test::read_text(h.profile_dir() / "config.json").find(*vaulted), std::string::npos);

  std::string first;
  {
    SettingsDialog& d = h.open(PAGE.toStdString());
    ConnectAiPage& p = page_of(d);
    EXPECT_TRUE(p.status->text().contains(QStringLiteral("\u25CF Running")));
    EXPECT_EQ(p.token->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(p.token->isReadOnly());
    sp::_on_mcp_copy_token(d);
    EXPECT_EQ(p.msg->text(), QStringLiteral("Token copied."));
    first = QGuiApplication::clipboard()->text().toStdString();
    // The page must hand out the very token held in the vault, even though config.json has none.
    EXPECT_EQ(first, *vaulted);
    EXPECT_TRUE(lists_with(first));

    // The SDK connecting as Claude Code turns its row live.
    EXPECT_EQ(p.connect_btns.count("Claude Code"), 1u);
    EXPECT_EQ(p.connect_btns["Claude Code"]->text(), QStringLiteral("Connect"));
    // The client's name is what ties the connection to a row. "claude-code" belongs to Claude
    // Code, whereas the default name used by `lists_with` left the button at "Connect" just above.
    const Json c = sdk_step(sdk, {{"op", "connect_http"}, {"url", url}, {"token", first}, {"name", "claude-code"}});
    ASSERT_EQ(c["ok"], true);
    EXPECT_TRUE(spin_until([&] { return status_has(p); }, 3)) << p.connect_status["Claude Code"]->text().toStdString();
    EXPECT_EQ(p.connect_btns["Claude Code"]->text(), QStringLiteral("Reconnect"));
    sdk_step(sdk, {{"op", "close"}});

    // Regenerate, then Cancel: the running bridge keeps the old token.
    sp::_on_mcp_regen_token(d);
    // The new token lives in the dialog's working settings until Save. Cancel throws it away, so
    // the old one must still open the bridge afterwards.
    EXPECT_NE(d._w.mcp["token"], first);
    h.cancel();
  }
  EXPECT_TRUE(lists_with(first));

  {
    SettingsDialog& d = h.open(PAGE.toStdString());
    sp::_on_mcp_regen_token(d);
    // Copy reads the working settings too, so the clipboard holds the new token before it is
    // saved. This is how the test learns its value.
    sp::_on_mcp_copy_token(d);
    const std::string second = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_NE(second, first);
    h.save();
    // After Save the old token must stop working and the new one must be in use by the bridge and
    // stored in the vault, with no restart by the test.
    EXPECT_FALSE(lists_with(first));
    EXPECT_TRUE(lists_with(second));
    EXPECT_EQ(h.vault_secret("mcp.token"), second);
  }

  // Photographs: the page running with one connected app, and the fold open on "Other".
  {
    SettingsDialog& d = h.open(PAGE.toStdString());
    ConnectAiPage& p = page_of(d);
    const Json c = sdk_step(sdk, {{"op", "connect_http"}, {"url", url}, {"token", h.button()._mcp_bridge->token()}, {"name", "claude-code"}});
    ASSERT_EQ(c["ok"], true);
    spin_until([&] { return status_has(p); }, 3);
    // A scroll area puts its widget inside a viewport, so two steps up from the page lead to the
    // area itself. The assertion catches a change in that nesting before the pointer is used.
    auto* scroll = qobject_cast<QScrollArea*>(h.page(PAGE)->parentWidget()->parentWidget());
    ASSERT_NE(scroll, nullptr);
    scroll->ensureWidgetVisible(p.connect_btns["Claude Code"], 0, 250);
    const auto shots = h.screenshot_page(PAGE, "mcp_running");
    for (const auto& s : shots) EXPECT_TRUE(std::filesystem::exists(s)) << s;
    p.picker->setCurrentIndex(p.picker->findData(QString::fromLatin1(sp::MCP_OTHER_CLIENT)));
    // Sets the flag and the panel's visibility together, since the test opens the fold without its
    // button. Events are then processed so that the layout is up to date, otherwise scrolling to
    // the snippet would use its old position.
    p.setup_open = true;
    p.setup_panel->setVisible(true);
    QApplication::processEvents();
    scroll->ensureWidgetVisible(p.snippet, 0, 20);
    for (const auto& s : h.screenshot_page(PAGE, "mcp_other")) EXPECT_TRUE(std::filesystem::exists(s)) << s;
    sdk_step(sdk, {{"op", "close"}});
    h.cancel();
  }
}

}  // namespace
}  // namespace vv::app
