// The window tools on a real desktop (Xvfb, openbox and a compositing manager): the button with
// its bridge in this process, the official MCP SDK client over loopback HTTP, and the tiny
// scrolling page application as the agent's target. Step and whole-page scroll captures,
// bringing a covered window forward, opening a capture in the desktop's viewer (a stand-in
// xdg-open) and marking up a copy.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/button/button_fixture.h"
#include "support/mcp_sdk_client.h"
#include "support/paste_target.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/veltrin/stitch.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

// Port 0, left by the zero-initialised address, makes bind pick an unused loopback port, and
// getsockname reads back which one it was. The number goes into both the bridge's configuration
// and the client's URL.
std::int64_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A file that cannot be opened gives an empty array, which can never equal the 32 bytes of a real
// digest.
QByteArray sha256(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The scrolling application as a second process.
class ScrollPage {
 public:
  // Asks the page to quit over its standard input and gives it 3 seconds, then kills it. The wait
  // after the kill collects the process before the QProcess member is destroyed.
  ~ScrollPage() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.write("quit\n");
      if (!proc_.waitForFinished(3000)) {
        proc_.kill();
        proc_.waitForFinished(3000);
      }
    }
  }
  // Returns true only when the page has sent its "ready" event. Its sizes and window id come from
  // that event, so value() and wid() mean nothing before this succeeds.
  bool start(const fs::path& expect) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    proc_.setProcessEnvironment(env);
    QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] {
      pending_.append(proc_.readAllStandardOutput());
      int nl;
      // One read can hold half a line or several lines. Only text up to a newline is parsed, and
      // the rest stays in pending_ for the next read.
      while ((nl = pending_.indexOf('\n')) >= 0) {
        const QJsonObject obj = QJsonDocument::fromJson(pending_.left(nl)).object();
        pending_.remove(0, nl + 1);
        if (obj.value("event").toString() == "ready") ready_ = obj;
        if (obj.value("event").toString() == "position") position_ = obj.value("value").toInt();
      }
    });
    proc_.start(QStringLiteral(VV_TEST_SCROLL_PAGE_EXE),
                {"--vv-title", "VV Scroll Page", "--vv-rect", "120,60,400", "--vv-page", "1560", "--vv-view", "360",
                 "--vv-notch", "40", "--vv-expect", QString::fromStdString(expect.string())});
    if (!proc_.waitForStarted(5000)) return false;
    // The wait also ends when the process dies, so that a failed launch does not cost the full 15
    // seconds. For that reason ready_ has to be tested again afterwards.
    return spin_until([this] { return !ready_.isEmpty() || proc_.state() == QProcess::NotRunning; }, 15) &&
           !ready_.isEmpty();
  }
  // A key the page did not report reads as 0.
  int value(const char* key) const { return ready_.value(key).toInt(); }
  std::uint64_t wid() const { return static_cast<std::uint64_t>(ready_.value("wid").toInteger()); }
  std::optional<int> position() {
    // Clearing the old value first means that only a reply to this request can end the wait. With
    // no reply within 5 seconds the caller gets nullopt, which compares unequal to any number.
    position_.reset();
    proc_.write("position\n");
    spin_until([this] { return position_.has_value(); }, 5);
    return position_;
  }

 private:
  QProcess proc_;
  QByteArray pending_;
  QJsonObject ready_;
  std::optional<int> position_;
};

// Joins three parties: the button with its bridge on the test's thread, the SDK client that calls
// it, and the desktop both act on. SetUp only writes the configuration; start_button() builds the
// button from it and connects, so it has to run before tool().
class BridgeWindowsX11 : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
    compositor_ = test::start_compositor(display_);
    if (auto why = test::compositor_unavailable(compositor_)) GTEST_SKIP() << *why;
    ButtonTest::SetUp();
    // The real window system of the desktop, not the fixture's scripted one.
    winsys::reset_cache();
    // Guards against testing the scripted window system by accident, which could pass without
    // touching the desktop.
    ASSERT_EQ(winsys::current()->name(), "x11");
    captures_ = home_.path() / "captures";
    fs::create_directories(captures_);
    port_ = free_port();
    // The bridge settings must be in place before start_button() makes the button, since the
    // bridge is expected to be running as soon as that button exists.
    use_config(Json{{"veltrin", {{"save_dir", captures_.string()}}},
                    {"history_enabled", true},
                    {"mcp", {{"enabled", true}, {"port", port_}, {"interact", {{"enabled", true}}}}}});
    ASSERT_EQ(sdk_.error(), "");
  }
  void TearDown() override {
    // The client is closed while the button still exists to serve the call. Only then does the
    // fixture take the button down.
    if (connected_) call_sdk(Json{{"op", "close"}});
    ButtonTest::TearDown();
    // Drops the cached X11 window system so that a later test in this process does not inherit it.
    winsys::reset_cache();
  }
  FloatingButton& start_button() {
    auto& b = make();
    b._state = "ready";
    EXPECT_TRUE(b._mcp_bridge) << "the bridge did not start";
    // The token is read from the running bridge. If there is no bridge, an empty string is sent
    // and the failure shows up as a failed expectation instead of a null dereference.
    const Json c = call_sdk(Json{{"op", "connect_http"},
                                 {"url", "http://127.0.0.1:" + std::to_string(port_) + "/mcp"},
                                 {"token", b._mcp_bridge ? b._mcp_bridge->token() : std::string()}});
    EXPECT_EQ(c["ok"], true) << util::dump_json(c);
    // Set even when the connection was refused, so TearDown sends a close after any attempt.
    connected_ = true;
    return b;
  }
  // One SDK step on its own thread while this thread serves the button.
  Json call_sdk(const Json& step, double limit_s = 120) {
    Json out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = sdk_.step(step, limit_s);
      done = true;
    });
    // The extra 5 seconds let the step's own limit expire first: with the default of 120 the loop
    // spins for up to 125 seconds.
    spin_until([&] { return done.load(); }, limit_s + 5);
    // The join makes the worker's write to out visible here, and it must come before the locals
    // captured by reference go out of scope.
    t.join();
    QCoreApplication::processEvents();
    return out;
  }
  Json tool(const std::string& name, const Json& args, bool progress = false) {
    // The 120000 ms match the default limit of 120 seconds in call_sdk().
    Json step{{"op", "call_tool"}, {"name", name}, {"arguments", args}, {"timeout_ms", 120000}};
    if (progress) step["progress"] = true;
    return call_sdk(step);
  }
  // An answer without structured content, such as a refusal, becomes an empty object, so the tests
  // can still ask it for values with a default.
  static Json structured(const Json& answer) {
    const Json& result = util::field(answer, "result");
    const Json& sc = util::field(result, "structuredContent");
    return sc.is_object() ? sc : Json::object();
  }

  std::string display_;
  test::HelperProcess compositor_;
  fs::path captures_;
  std::int64_t port_ = 0;
  test::McpSdkClient sdk_;
  bool connected_ = false;
};

// Rows of the page's own rendering against the same rows of a capture of the window.
int differing_rows(const QImage& want, const QImage& got) {
  const auto a = veltrin::stitch::to_array(want), b = veltrin::stitch::to_array(got);
  // Returns -1 when an image cannot be converted or the sizes differ. Callers compare with 0, so
  // this fails just as differing rows do.
  if (!a || !b || a->height != b->height || a->width != b->width) return -1;
  int bad = 0;
  for (int y = 0; y < a->height; ++y)
    if (std::memcmp(a->row(y), b->row(y), a->row_bytes()) != 0) ++bad;
  return bad;
}

// The parts build on each other: the step part leaves the page at the top for the full capture,
// and the file from that capture is then shown and annotated. Moving or removing one part changes
// what the next one starts from.
TEST_F(BridgeWindowsX11, ScrollCapturesFocusShowAndMarkUpThroughTheSdk) {
  test::TempDir dir;
  ScrollPage app;
  ASSERT_TRUE(app.start(dir / "expected.png"));
  const QImage expected(QString::fromStdString((dir / "expected.png").string()));
  ASSERT_FALSE(expected.isNull());
  // The sizes come from the page's own report rather than from the arguments it was started with,
  // so the arithmetic below follows what was really laid out.
  const int header = app.value("header"), view = app.value("view"), page = app.value("page");
  const int notch = app.value("notch"), viewport_w = app.value("viewport_width");
  auto& b = start_button();
  test::XProbe x(display_);
  const auto client = x.geometry(app.wid());
  ASSERT_TRUE(client);
  ASSERT_TRUE(spin_until([&] { return b._bridge_list_windows().dump().find("VV Scroll Page") != std::string::npos; }, 10));
  // The compositor paints the redirected window once it has seen it.
  spin_until([&] { return false; }, 1.0);

  // ---- Step mode: three notches down move the page, and the capture shows the moved page.
  const Json step_args{{"window", "VV Scroll Page"}, {"mode", "step"}, {"direction", "down"}, {"clicks", 3}};
  Json r = tool("scroll_and_capture", step_args);
  Json s = structured(r);
  ASSERT_EQ(s.value("ok", false), true) << util::dump_json(r).substr(0, 3000);
  EXPECT_EQ(s["changed"], true);
  // With a notch of 40 pixels, three clicks must land on exactly 120.
  EXPECT_EQ(app.position(), 3 * notch);
  {
    const QImage shot(QString::fromStdString(s["path"].get<std::string>()));
    ASSERT_FALSE(shot.isNull());
    const Json region = s["region"];
    // The region says where the capture begins on the screen, and the difference is where the
    // client area begins inside the image. A region at x 118 with the client at x 120 gives ox 2.
    const int ox = client->x - region["x"].get<int>(), oy = client->y - region["y"].get<int>();
    // The header stays in place while the page moves under it. The capture's rows below the header
    // must therefore equal the rendering's rows from header plus 120 onwards, for a notch of 40.
    EXPECT_EQ(differing_rows(expected.copy(0, header + 3 * notch, viewport_w, view),
                             shot.copy(ox, oy + header, viewport_w, view)),
              0);
  }
  // At the end nothing changes any more, and the answer says why.
  for (int i = 0; i < 6; ++i) {
    // No direction is given, and the check on the final position relies on the tool scrolling down
    // by default. With page 1560, view 360 and notch 40, the position goes 120, 520, 920, 1200, so
    // the fourth call is the first without a change.
    s = structured(tool("scroll_and_capture", Json{{"window", "VV Scroll Page"}, {"mode", "step"}, {"clicks", 10},
                                                   {"capture", false}}));
    if (s.value("changed", true) == false) break;
  }
  EXPECT_EQ(s["changed"], false) << util::dump_json(s);
  EXPECT_EQ(s["hint"],
            "The picture did not change: the end of the content in that direction, or an app that ignores wheel input.");
  EXPECT_EQ(app.position(), page - view);
  // A point outside the window is refused: the wheel would land on whatever lies there.
  r = tool("scroll_and_capture", Json{{"window", "VV Scroll Page"}, {"mode", "step"}, {"direction", "up"},
                                      {"clicks", 1}, {"at", {{"x", 5000}, {"y", -5000}}}});
  EXPECT_EQ(r["result"].value("isError", false), true) << util::dump_json(r);
  EXPECT_NE(util::dump_json(r).find("lies outside"), std::string::npos) << util::dump_json(r);
  // The refused call asked for one click up, so an unmoved position proves that no wheel event
  // reached the page.
  EXPECT_EQ(app.position(), page - view);

  // Back to the top (the whole page is read from where the window stands).
  for (int i = 0; i < 6 && app.position() != 0; ++i)
    tool("scroll_and_capture",
         Json{{"window", "VV Scroll Page"}, {"mode", "step"}, {"direction", "up"}, {"clicks", 10}, {"capture", false}});
  ASSERT_EQ(app.position(), 0);

  // ---- Whole page: one stitched image equal to the page's own rendering.
  r = tool("scroll_and_capture", Json{{"window", "VV Scroll Page"}, {"mode", "full"}}, true);
  s = structured(r);
  ASSERT_EQ(s.value("ok", false), true) << util::dump_json(r).substr(0, 2000);
  ASSERT_FALSE(r["progress"].empty());
  for (const Json& p : r["progress"]) {
    // A progress message may not promise a total; a missing field and a null one are both
    // accepted.
    EXPECT_FALSE(p.contains("total") && !p["total"].is_null()) << util::dump_json(p);
    EXPECT_NE(p.value("message", "").find("Screen "), std::string::npos);
  }
  EXPECT_EQ(s["restored"], true);
  EXPECT_EQ(s["stitched"], true);
  const std::string full_path = s["path"].get<std::string>();
  {
    const QImage stitched(QString::fromStdString(full_path));
    test::save_screen(stitched, "bridge_scroll_full");
    const Json region = s["region"];
    const int ox = client->x - region["x"].get<int>(), oy = client->y - region["y"].get<int>();
    // The comparison covers the full height of the rendering, so a repeated header, a lost row or
    // a doubled row at a seam would show up as differing rows.
    EXPECT_EQ(differing_rows(expected.copy(0, 0, viewport_w, expected.height()),
                             stitched.copy(ox, oy, viewport_w, expected.height())),
              0);
  }
  ASSERT_FALSE(b._history.empty());
  EXPECT_EQ(b._history[0].meta["agent"], "an MCP client");  // a tools/call names no client
  EXPECT_EQ(b._history[0].meta["agent_mode"], "scrolled");

  // ---- focus_window brings the covered page forward.
  test::PasteTarget cover;
  ASSERT_TRUE(cover.start());
  // The cover has to be active first, otherwise the page might still have the focus and the next
  // call would prove nothing.
  ASSERT_TRUE(spin_until([&] { return x.active_window() == cover.window(); }, 10));
  s = structured(tool("focus_window", Json{{"window", "VV Scroll Page"}}));
  EXPECT_EQ(s["focused"], true) << util::dump_json(s);
  // Asks the X server itself, independently of what the tool answered.
  EXPECT_TRUE(spin_until([&] { return x.active_window() == app.wid(); }, 5));

  // ---- show_capture hands the real path to the desktop's opener.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = home_.path() / "opened.txt";
  // The script stores its first argument without a trailing newline, so the file can be compared
  // as it is.
  test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  test::ScopedEnv path_env("PATH", bin.string() + ":" + (old_path ? old_path : ""));
  s = structured(tool("show_capture", Json{{"path", full_path}}));
  EXPECT_EQ(s.value("ok", false), true) << util::dump_json(s);
  ASSERT_TRUE(spin_until([&] { return fs::exists(opened); }, 10));
  std::string url = test::read_text(opened);
  // Accepts a file URL as well as a plain path by cutting off the 7 characters of the scheme.
  if (url.rfind("file://", 0) == 0) url = url.substr(7);
  EXPECT_EQ(url, fs::canonical(full_path).string());

  // ---- annotate_capture writes a new file and leaves the source as it was.
  const QByteArray before = sha256(full_path);
  r = tool("annotate_capture",
           Json{{"path", full_path},
                {"marks", Json::array({Json{{"type", "box"}, {"rect", {{"x", 20}, {"y", 30}, {"w", 120}, {"h", 60}}}}})}});
  s = structured(r);
  ASSERT_EQ(s.value("ok", true), true) << util::dump_json(r).substr(0, 2000);
  EXPECT_NE(s["path"], full_path);
  EXPECT_TRUE(fs::exists(s["path"].get<std::string>()));
  EXPECT_EQ(sha256(full_path), before);
  // New entries go to the front of the history, so index 0 is now the annotated copy and no longer
  // the scrolled capture.
  EXPECT_EQ(b._history[0].meta["agent_mode"], "annotated");
}

}  // namespace
}  // namespace vv::app
