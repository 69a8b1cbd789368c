// An AI application asks for a capture, end to end: the real app as a source run with its own
// per-user and temporary folders, the generated speech model, the virtual microphone and the
// target application focused on a real X desktop, with the agent bridge on. The official MCP
// SDK client calls request_capture with a voice note; the user speaks, drags and presses Enter,
// and the picture goes to the agent, not the target. Then a declined request and the cooldown,
// and an agent parked on the capture stream receiving the user's next capture of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "support/mcp_sdk_client.h"
#include "support/raw_http.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

constexpr const char* CHORD = "<ctrl>+<alt>+s";
constexpr const char* XDO_CHORD = "ctrl+alt+s";
const char* const TARGET_COLOR = "#2a9d6f";
const char* const CLIPBOARD_TEXT = "what the user had";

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

class AgentCaptureE2E : public test::DictationAppTest {
 protected:
  // The focus is with a window besides the target: on this desktop, the overlay under the pointer.
  bool overlay_focused(const test::PasteTarget& target) {
    auto fg = winsys::current()->foreground_app();
    return fg && fg->pid != target.pid();
  }
  std::unique_ptr<test::Child> launch() {
    DictationAppTest::write_config({
        {"history_enabled", true},
        {"veltrin", {{"hotkey", {{"display", "Ctrl+Alt+S"}, {"combo", CHORD}}}}},
        {"mcp", {{"enabled", true}, {"port", port_}, {"capture_stream", {{"enabled", true}}}}},
    });
    util::Environ env = app_env();
    env["TMPDIR"] = (tmp_ / "tmp").string();
    env["WHISPER_DEBUG"] = "true";
    fs::create_directories(tmp_ / "tmp");
    return std::make_unique<test::Child>(std::vector<std::string>{test::source_exe()}, env, tmp_ / "app-out");
  }
  static int said(test::Child& app, const std::string& text) {
    const std::string err = app.stderr_text();
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++n;
    return n;
  }
  static bool wait_said(test::Child& app, const std::string& text, double timeout_s, int times = 1) {
    return spin_until([&] { return !app.running() || said(app, text) >= times; }, timeout_s) &&
           said(app, text) >= times;
  }
  static int image_events(const test::PasteTarget& target) {
    int n = 0;
    for (const auto& e : target.events())
      if (e.value("event").toString() == "image") ++n;
    return n;
  }
  bool drag(const QPoint& from, const QPoint& to) {
    return xdotool({"mousemove", "--sync", std::to_string(from.x()), std::to_string(from.y())}) &&
           xdotool({"mousedown", "1"}) &&
           xdotool({"mousemove", "--sync", std::to_string((from.x() + to.x()) / 2),
                    std::to_string((from.y() + to.y()) / 2)}) &&
           xdotool({"mousemove", "--sync", std::to_string(to.x()), std::to_string(to.y())}) &&
           xdotool({"mouseup", "1"});
  }
  bool speak() {
    const fs::path quiet = tmp_ / "quiet.wav";
    test::VirtualMic::write_silence_wav(quiet, 0.6);
    return mic_.play(test::spoken_wav("hello")) && mic_.play(quiet);
  }
  Json file(const std::string& name) const {
    return util::parse_json(test::read_text(profile_dir() / name)).value_or(Json::object());
  }
  // The tool call on its own thread (it waits for the user), answered into `out`.
  std::thread call(test::McpSdkClient& sdk, Json args, Json& out) {
    return std::thread([&sdk, args = std::move(args), &out] {
      out = sdk.step(Json{{"op", "call_tool"}, {"name", "request_capture"}, {"arguments", args}, {"timeout_ms", 120000}},
                     130);
    });
  }
  static std::string text_of(const Json& answer) {
    for (const Json& block : answer["result"].value("content", Json::array()))
      if (block.value("type", "") == "text") return block.value("text", "");
    return {};
  }

  // Joins a call's thread however the test ends (an assertion returns early).
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  };

  std::int64_t port_ = free_port();
};

TEST_F(AgentCaptureE2E, TheSdkClientGetsTheUsersSnipThenADeclineAndTheCooldownThenTheStreamGetsTheNextOne) {
  install_model();
  std::unique_ptr<test::Child> app = launch();
  test::PasteTarget::Options to;
  to.title = "VV Agent Target";
  to.app_class = "VvSlackTarget";
  to.geometry = "560,300,560,420";
  to.color = TARGET_COLOR;
  test::PasteTarget target(to);
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request(QString("copy_text ") + CLIPBOARD_TEXT));
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
  ASSERT_TRUE(spin_until([&] { return !app->running() || app_window_shown(); }, 20)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, "Model loaded successfully", 30)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, std::string("Global hotkey listener started (1 combo(s): ") + CHORD + ")", 5));
  ASSERT_TRUE(spin_until([&] { return file("mcp-bridge.json").value("status", "") == "running"; }, 10))
      << app->stderr_text();
  const std::string token = file("mcp-bridge.json").value("token", "");
  ASSERT_FALSE(token.empty());

  test::McpSdkClient sdk;
  ASSERT_EQ(sdk.error(), "");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  // Named as the connection help tells AI applications to name themselves to the bridge.
  ASSERT_EQ(sdk.step(Json{{"op", "connect_http"},
                          {"url", url},
                          {"token", token},
                          {"headers", {{"X-VeltrinVoice-Client", "vv-sdk-test"}}}})["ok"],
            true);

  // 1. The agent asks with a voice note: the overlays come up and the microphone records.
  Json first;
  Joined asking{call(sdk, Json{{"with_voice", true}}, first)};
  ASSERT_TRUE(wait_said(*app, "mcp: request_capture from vv-sdk-test (voice=true)", 15)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting (button recording)", 10)) << app->stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return mic_.has_recording_client(); }, 5.0)) << app->stderr_text();
  ASSERT_TRUE(speak());
  const QPoint from(620, 420), to_pt(1059, 659);  // 440 x 240 over the target
  ASSERT_TRUE(drag(from, to_pt));
  spin_until([] { return false; }, 0.3);
  test::save_screen(area_shot(QRect(0, 0, 1280, 800)), "e2e_agent_capture_overlay");
  ASSERT_TRUE(xdotool({"key", "Return"}));
  asking.t.join();

  // The agent holds the picture (the region's size and colour) and the payload.
  ASSERT_EQ(first["ok"], true) << util::dump_json(first) << app->stderr_text();
  const Json& result = first["result"];
  ASSERT_NE(result.value("isError", false), true) << util::dump_json(result);
  const Json& payload = result["structuredContent"];
  EXPECT_EQ(payload["note"], "Hello") << util::dump_json(payload);
  EXPECT_EQ(payload["source"], "screen");
  EXPECT_EQ(payload["region"], (Json{{"x", 620}, {"y", 420}, {"w", 440}, {"h", 240}}));
  QImage got;
  for (const Json& block : result["content"])
    if (block.value("type", "") == "image")
      got.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(block.value("data", ""))));
  ASSERT_FALSE(got.isNull()) << "no image block";
  EXPECT_EQ(got.size(), QSize(440, 240));
  EXPECT_EQ(got.pixelColor(220, 120).name().toStdString(), TARGET_COLOR);

  // The target got nothing and the clipboard is as it was; the toast names the agent.
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 10)) << app->stderr_text();
  EXPECT_TRUE(spin_until([&] { return window_titled("Sent to vv-sdk-test"); }, 5)) << app->stderr_text();
  test::save_screen(area_shot(QRect(0, 0, 1280, 800)), "e2e_agent_capture_sent");
  EXPECT_EQ(image_events(target), 0);
  EXPECT_EQ(target.text(), "");
  const auto clip = target.request("clipboard").value_or(QJsonObject{});
  EXPECT_EQ(clip.value("text").toString().toStdString(), CLIPBOARD_TEXT);
  EXPECT_FALSE(clip.value("has_image").toBool());

  // 2. A second request, declined with Esc; 3. a third at once meets the cooldown.
  Json second;
  Joined declining{call(sdk, Json::object(), second)};
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting", 15, 2)) << app->stderr_text();
  // The user declines once the overlay is up and holds the keyboard, so the window manager
  // hands the focus back to the target when it goes.
  ASSERT_TRUE(spin_until([&] { return overlay_focused(target); }, 10)) << app->stderr_text();
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  declining.t.join();
  EXPECT_EQ(second["result"].value("isError", false), true) << util::dump_json(second);
  EXPECT_EQ(text_of(second), "The user declined the capture.");
  Json third;
  call(sdk, Json::object(), third).join();
  EXPECT_EQ(text_of(third), "The user just declined a capture \xE2\x80\x94 ask before trying again.");
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 10, 2)) << app->stderr_text();

  // 4. The capture stream: a capture the user began before the agent parked is not delivered...
  ASSERT_TRUE(target.request("clear"));
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 5)) << [&] {
    auto fg = winsys::current()->foreground_app();
    return "the focus is with " + (fg ? fg->name + " " + fg->title + " (pid " + std::to_string(fg->pid.value_or(-1)) + ")" : std::string("nobody")) +
           ", not the target (pid " + std::to_string(target.pid()) + ")\n" + app->stderr_text();
  }();
  const QPoint crop = BUTTON_POS + app::pill_layout(false).crop.center().toPoint();
  // The agent's declined capture also said "selecting": wait for this capture's own line, or
  // the stream could park before the user's capture has begun.
  const int selecting_before = said(*app, "Zori & Vodaz: selecting");
  ASSERT_TRUE(click(crop));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting", 10, selecting_before + 1)) << app->stderr_text();
  test::RawConnection stream(port_);
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.send("GET /captures/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nX-VeltrinVoice-Client: vv-stream-test\r\n\r\n"));
  auto head = stream.read_head(10);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  auto line = stream.read_line(5);
  ASSERT_TRUE(line && line->find("parked") != std::string::npos) << line.value_or("(none)");
  ASSERT_TRUE(drag(QPoint(600, 600), QPoint(699, 679)));
  spin_until([] { return false; }, 0.2);
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(spin_until([&] { return image_events(target) == 1; }, 10)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 10, 3)) << app->stderr_text();
  EXPECT_EQ(said(*app, "mcp: capture shared with waiting"), 0);

  // ...the next one, by shortcut, reaches the agent as one event with the path and no pixels.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", XDO_CHORD}));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting (button recording)", 10, 2)) << app->stderr_text();
  ASSERT_TRUE(drag(QPoint(640, 320), QPoint(739, 399)));  // 100 x 80
  spin_until([] { return false; }, 0.2);
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(wait_said(*app, "mcp: capture shared with waiting vv-stream-test (image=true)", 20))
      << app->stderr_text();
  Json event;
  for (int i = 0; i < 20 && event.is_null(); ++i) {
    auto l = stream.read_line(5);
    if (!l) break;
    if (l->rfind("data:", 0) == 0) {
      auto j = util::parse_json(l->substr(5));
      if (j && j->contains("path")) event = *j;
    }
  }
  ASSERT_TRUE(event.is_object()) << app->stderr_text();
  EXPECT_TRUE(fs::exists(event.value("path", ""))) << util::dump_json(event);
  EXPECT_EQ(event["region"], (Json{{"x", 640}, {"y", 320}, {"w", 100}, {"h", 80}}));
  EXPECT_FALSE(event.contains("wire"));
  EXPECT_FALSE(event.contains("image"));
  EXPECT_TRUE(stream.closed_by_peer(5)) << "a wait without follow ends after one capture";
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 15, 4)) << app->stderr_text();

  EXPECT_EQ(sdk.step(Json{{"op", "close"}})["ok"], true);
  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app->wait(20), 0) << app->stderr_text();

  // History: the stream's capture (marked waiting), the user's earlier one (unmarked), the
  // agent's requested one with its note.
  const Json rows = util::parse_json(test::read_text(profile_dir() / "history.json")).value_or(Json::array());
  ASSERT_EQ(rows.size(), 3u) << util::dump_json(rows);
  EXPECT_EQ(rows[0]["meta"]["agent"], "vv-stream-test");
  EXPECT_EQ(rows[0]["meta"]["agent_mode"], "waiting");
  EXPECT_FALSE(rows[1]["meta"].contains("agent"));
  EXPECT_EQ(rows[2]["text"], "Hello");
  EXPECT_EQ(rows[2]["meta"]["agent"], "vv-sdk-test");
  EXPECT_FALSE(rows[2]["meta"].contains("agent_mode"));
  EXPECT_EQ(rows[2]["meta"]["capture"]["region"], (Json{{"x", 620}, {"y", 420}, {"w", 440}, {"h", 240}}));
}

}  // namespace
}  // namespace vv
