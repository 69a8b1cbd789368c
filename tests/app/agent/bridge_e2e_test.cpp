// The running app serving the agent bridge: the source-run program started for real in a
// private per-user folder on the test session's display, talked to by the official MCP SDK
// client over loopback HTTP with the token the app made and keeps in its vault, answering from
// the user's stored history and the real windows of the desktop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>

#include <cstdlib>

#include "support/mcp_sdk_client.h"
#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/util/json_text.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using util::Json;

// A loopback port held open (listening) while `fd` stays open.
std::int64_t hold_port(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class BridgeApp : public ::testing::Test {
 protected:
  // The app and the target application share the suite's private X desktop.
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
  }
  fs::path profile() const { return home_.path() / ".config" / "VeltrinVoice" / "dev"; }
  util::Environ env() const {
    util::Environ e = test::isolated_env(home_.path());
    e["QT_QPA_PLATFORM"] = "xcb";
    e["DISPLAY"] = test::x11_desktop_display();
    e["HF_HUB_CACHE"] = (home_.path() / "hub").string();
    e["HF_HUB_OFFLINE"] = "1";
    e["VELTRINVOICE_ONBOARDING"] = "0";
    e.erase("WHISPER_LANG");
    return e;
  }
  void write_config(std::int64_t port) {
    test::write_text(profile() / "config.json",
                     util::dump_json(Json{{"mcp", {{"enabled", true}, {"port", port}}}, {"history_enabled", true}}));
  }
  // With `log_to_stderr`, the session log is mirrored to standard error (debug logging).
  std::unique_ptr<test::Child> start(bool log_to_stderr = false) {
    util::Environ e = env();
    if (log_to_stderr) e["WHISPER_DEBUG"] = "true";
    auto child = std::make_unique<test::Child>(std::vector<std::string>{test::source_exe()}, e,
                                               home_.path() / "out");
    // A source run logs into the source tree; its console line says the window is up.
    EXPECT_TRUE(test::wait_until([&] { return child->stderr_text().find("VeltrinVoice is running") != std::string::npos; }, 30))
        << child->stderr_text();
    return child;
  }
  void quit(test::Child& child) {
    for (int i = 0; i < 40 && child.running(); ++i) {
      test::write_text(profile() / "quit.request", "");
      child.wait(0.25);
    }
    EXPECT_EQ(child.wait(5), 0) << child.stderr_text();
  }
  // The user's stored history: one dictation and one capture whose picture is in the private
  // images folder. Returns the picture's path.
  fs::path write_history() {
    const fs::path image = profile() / "history_images" / "cap_fixture.png";
    fs::create_directories(image.parent_path());
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor("#3366aa"));
    EXPECT_TRUE(picture.save(QString::fromStdString(image.string()), "PNG"));
    const Json rows = Json::array(
        {Json{{"id", "h2"}, {"ts", "10:42"}, {"text", "a note about the chart"}, {"kind", "veltrin"},
              {"image_path", image.string()}, {"day", "2026-12-17"}, {"meta", Json::object()}},
         Json{{"id", "h1"}, {"ts", "10:40"}, {"text", "remember the milk"}, {"kind", "voice"},
              {"image_path", nullptr}, {"day", "2026-12-17"}, {"meta", Json::object()}}});
    test::write_text(profile() / "history.json", util::dump_json(rows));
    return image;
  }
  // A tool call's text content parsed as JSON (null when it is not), and its image parts.
  static Json text_json(const Json& called) {
    for (const auto& part : called["result"]["content"])
      if (part.value("type", "") == "text") return util::parse_json(part.value("text", "")).value_or(Json());
    return Json();
  }
  static int image_parts(const Json& called) {
    int n = 0;
    for (const auto& part : called["result"]["content"]) n += part.value("type", "") == "image";
    return n;
  }
  Json file(const std::string& name) const {
    return util::parse_json(test::read_text(profile() / name)).value_or(Json::object());
  }

  test::TempDir home_;
};

TEST_F(BridgeApp, EnabledBridgeServesTheSdkClientKeepsItsTokenInTheVaultAndLeavesRecordsAtQuit) {
  int fd = -1;
  const std::int64_t port = hold_port(fd);
  ::close(fd);
  write_config(port);
  const fs::path picture = write_history();
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  auto app = start();

  const fs::path state = profile() / "mcp-bridge.json";
  ASSERT_TRUE(test::wait_until([&] { return file("mcp-bridge.json").value("status", "") == "running"; }, 10));
  const Json running = file("mcp-bridge.json");
  EXPECT_EQ(running["port"], port);
  ASSERT_TRUE(running["pid"].is_number_integer());
  EXPECT_EQ(::kill(running["pid"].get<pid_t>(), 0), 0);
  EXPECT_EQ(running["version"], "1.4.0");
  EXPECT_EQ(running["tools_rev"].get<std::string>().size(), 12u);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = running["token"].get<std::string>();
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(test::read_text(profile() / "config.json").find(token), std::string::npos);
  EXPECT_EQ(file("config.json")["mcp"].value("token", ""), "");

  {
    test::McpSdkClient sdk;
    ASSERT_EQ(sdk.error(), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    const Json connected = sdk.step(Json{{"op", "connect_http"}, {"url", url}, {"token", token}});
    ASSERT_EQ(connected["ok"], true) << util::dump_json(connected);
    EXPECT_EQ(connected["serverInfo"]["name"], "veltrinvoice-dev");
    const Json tools = sdk.step(Json{{"op", "list_tools"}});
    ASSERT_EQ(tools["ok"], true) << util::dump_json(tools);
    EXPECT_FALSE(tools["result"]["tools"].empty());

    // The user's real history, newest first, each row saying what it is.
    const Json recent = sdk.step(Json{{"op", "call_tool"}, {"name", "get_recent_dictations"}, {"arguments", Json::object()}});
    ASSERT_EQ(recent["ok"], true) << util::dump_json(recent);
    const Json rows = text_json(recent);
    ASSERT_TRUE(rows.is_array() && rows.size() == 2) << util::dump_json(recent);
    EXPECT_EQ(rows[0]["kind"], "crop");
    EXPECT_EQ(rows[0]["text"], "a note about the chart");
    EXPECT_EQ(rows[0]["path"], picture.string());
    EXPECT_EQ(rows[0]["width"], 320);
    EXPECT_EQ(rows[0]["height"], 200);
    EXPECT_EQ(rows[0]["redacted"], "unknown");  // no record says whether it was
    EXPECT_EQ(rows[0]["source"], "screen");
    EXPECT_EQ(rows[1]["kind"], "voice");
    EXPECT_EQ(rows[1]["text"], "remember the milk");

    // The last capture comes with its picture.
    const Json last = sdk.step(Json{{"op", "call_tool"}, {"name", "get_last_capture"}, {"arguments", Json::object()}});
    ASSERT_EQ(last["ok"], true) << util::dump_json(last);
    EXPECT_EQ(image_parts(last), 1) << util::dump_json(last).substr(0, 2000);
    const std::string last_text = util::dump_json(text_json(last));
    EXPECT_NE(last_text.find(picture.filename().string()), std::string::npos) << last_text;

    // The desktop's windows, the target among them.
    const Json windows = sdk.step(Json{{"op", "call_tool"}, {"name", "list_windows"}, {"arguments", Json::object()}});
    ASSERT_EQ(windows["ok"], true) << util::dump_json(windows);
    EXPECT_NE(util::dump_json(windows["result"]).find("VV Paste Target"), std::string::npos)
        << util::dump_json(windows["result"]);
    EXPECT_EQ(sdk.step(Json{{"op", "close"}})["ok"], true);
  }
  quit(*app);

  const Json stopped = file("mcp-bridge.json");
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_FALSE(stopped.contains("token"));
  const Json clients = file("mcp-clients.json");
  ASSERT_TRUE(clients.contains("vv-sdk-test")) << util::dump_json(clients);

  // The next start reuses the vault's token.
  auto again = start();
  ASSERT_TRUE(test::wait_until([&] { return file("mcp-bridge.json").value("status", "") == "running"; }, 10));
  EXPECT_EQ(file("mcp-bridge.json")["token"], token);
  quit(*again);
}

TEST_F(BridgeApp, PortHeldByAnotherProgramIsLoggedAndTheAppRunsOn) {
  int fd = -1;
  const std::int64_t port = hold_port(fd);
  write_config(port);
  auto app = start(true);
  // The warning names the port and the bind failure; the state file never says running; the
  // app itself runs on (the status row is the fixture's).
  const std::string warning = "[WARNING] mcp: could not bind 127.0.0.1:" + std::to_string(port) + ": bind 127.0.0.1:" +
                              std::to_string(port) + ": Address already in use";
  EXPECT_TRUE(test::wait_until([&] { return app->stderr_text().find(warning) != std::string::npos; }, 10))
      << app->stderr_text();
  EXPECT_NE(file("mcp-bridge.json").value("status", ""), "running");
  EXPECT_TRUE(app->running());
  quit(*app);
  ::close(fd);
}

}  // namespace
}  // namespace vv
