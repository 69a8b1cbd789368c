// An agent's question answered by voice, end to end: the real app (source run) with its bridge
// on, the official MCP SDK client calling ask_voice over loopback HTTP, the question toast on
// the test desktop, "Answer by voice" pressed with real pointer input, "hello" spoken into the
// virtual microphone and the pill clicked to stop. The answer reaches only the agent and the
// history: the focused application's text and the clipboard stay as they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "support/mcp_sdk_client.h"
#include "veltrinvoice/ui/theme.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

std::int64_t ask_free_port() {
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

class AgentQuestionE2E : public test::DictationAppTest {
 protected:
  // The mapped window whose title matches, with its place on the desktop.
  std::optional<QRect> window_rect(const std::string& pattern, double timeout_s) {
    std::optional<QRect> found;
    spin_until(
        [&] {
          util::RunOptions o;
          o.timeout_s = 5;
          auto r = util::run({"xdotool", "search", "--onlyvisible", "--name", pattern}, o);
          if (!r.ok() || r.out.empty()) return false;
          std::istringstream ids(r.out);
          std::string id;
          std::getline(ids, id);
          auto g = util::run({"xdotool", "getwindowgeometry", "--shell", id}, o);
          if (!g.ok()) return false;
          std::map<std::string, int> v;
          std::istringstream lines(g.out);
          for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
          if (v["WIDTH"] <= 1) return false;
          found = QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
          return true;
        },
        timeout_s);
    return found;
  }
  // The toast's "Answer by voice": the one patch filled with the theme's accent colour (the
  // title is accent-coloured text, whose rows are sparse).
  static std::optional<QPoint> answer_button(const QImage& img) {
    std::optional<QPoint> found;
    for (const char* mode : {"light", "dark"}) {
      theme::manager().set_mode(mode);
      const QColor accent = theme::manager().color("accent");
      QRect box;
      for (int y = 0; y < img.height(); ++y) {
        int n = 0, first = -1, last = -1;
        for (int x = 0; x < img.width(); ++x) {
          const QColor c = img.pixelColor(x, y);
          if (std::abs(c.red() - accent.red()) < 12 && std::abs(c.green() - accent.green()) < 12 &&
              std::abs(c.blue() - accent.blue()) < 12) {
            ++n;
            if (first < 0) first = x;
            last = x;
          }
        }
        if (n >= 40) box |= QRect(first, y, last - first + 1, 1);
      }
      if (box.width() >= 30 && box.height() >= 10) found = box.center();
      if (found) break;
    }
    theme::manager().set_mode("system");
    return found;
  }
};

TEST_F(AgentQuestionE2E, AskVoiceAnswerReachesOnlyTheAgentAndTheHistory) {
  test::McpSdkClient sdk;
  ASSERT_EQ(sdk.error(), "");
  install_model();
  const std::int64_t port = ask_free_port();
  write_config(Json{{"history_enabled", true}, {"mcp", {{"enabled", true}, {"port", port}}}});

  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request("copy_text what the user had"));
  test::Child app({test::source_exe()}, app_env(), tmp_ / "app-out");
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20));
  ASSERT_TRUE(app.running()) << app.stderr_text();
  const fs::path state = profile_dir() / "mcp-bridge.json";
  ASSERT_TRUE(spin_until(
      [&] { return util::parse_json(test::read_text(state)).value_or(Json::object()).value("status", "") == "running"; },
      15));
  const std::string token = util::parse_json(test::read_text(state))->value("token", "");
  const Json connected = sdk.step(Json{{"op", "connect_http"},
                                       {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                                       {"token", token}});
  ASSERT_EQ(connected["ok"], true) << util::dump_json(connected);

  // The question waits while the model loads ("can't record right now"); the agent asks again.
  const std::string question = "What should I call the release?";
  Json answer;
  std::atomic<bool> answered{false};
  std::thread agent([&] {
    for (int attempt = 0; attempt < 60; ++attempt) {
      answer = sdk.step(Json{{"op", "call_tool"},
                             {"name", "ask_voice"},
                             {"arguments", {{"question", question}}},
                             {"timeout_ms", 130000}},
                        140);
      if (util::dump_json(answer).find("can't record right now") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    answered = true;
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{agent};

  const auto toast = window_rect("asks:", 60);
  ASSERT_TRUE(toast) << "no question toast\n" << app.stderr_text();
  spin_until([] { return false; }, 0.4);  // faded in
  const QImage toast_look = area_shot(*toast);
  EXPECT_FALSE(test::save_screen(toast_look, "e2e_agent_question").empty());
  const auto button = answer_button(toast_look);
  ASSERT_TRUE(button) << "no Answer button found on the toast";
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(toast->x() + button->x()), std::to_string(toast->y() + button->y()),
                       "sleep", "0.1", "click", "1"}));
  ASSERT_TRUE(test::wait_until([&] { return mic_.has_recording_client(); }, 10))
      << "pressing Answer did not start the take\n" << app.stderr_text();

  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  const fs::path quiet = tmp_ / "quiet.wav";
  test::VirtualMic::write_silence_wav(quiet, 0.6);
  ASSERT_TRUE(mic_.play(quiet));
  ASSERT_TRUE(click(mic_point()));
  ASSERT_TRUE(spin_until([&] { return answered.load(); }, 60)) << app.stderr_text();
  agent.join();

  ASSERT_EQ(answer["ok"], true) << util::dump_json(answer);
  const Json s = answer["result"].value("structuredContent", Json());
  EXPECT_EQ(s["ok"], true) << util::dump_json(answer);
  EXPECT_EQ(s["answer"], "Hello");
  EXPECT_EQ(s["question"], question);
  EXPECT_EQ(s.value("ts", "").size(), 16u);
  // Nothing was typed or copied.
  spin_until([] { return false; }, 0.5);
  EXPECT_EQ(target.text().toStdString(), "");
  EXPECT_EQ(target.request("clipboard").value_or(QJsonObject{}).value("text").toString(), "what the user had");
  sdk.step(Json{{"op", "close"}});

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
  auto rows = util::parse_json(test::read_text(profile_dir() / "history.json"));
  ASSERT_TRUE(rows && rows->is_array() && !rows->empty()) << test::read_text(profile_dir() / "history.json");
  const Json& row = (*rows)[0];
  EXPECT_EQ(row["text"], "Hello");
  EXPECT_EQ(row["kind"], "voice");
  EXPECT_EQ(row["meta"]["agent"], "an MCP client");  // a tools/call names no client
  EXPECT_EQ(row["meta"]["agent_mode"], "asked");
  EXPECT_EQ(row["meta"]["question"], question);
}

}  // namespace
}  // namespace vv
