// An AI rewrite end to end: the real app (source run, private profile, generated speech model,
// virtual microphone) with the Polish mode active and routed to the Ollama settings, whose
// address is a loopback server speaking the OpenAI chat format. A dictation lands in the
// focused target as the server's rewrite and is recorded as a Polish entry; with the server
// gone the next dictation lands as it was said, with the fallback notice and a plain entry.
#include <atomic>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "support/provider_stand_ins.h"
#include "veltrinvoice/text/text_enhance.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

class EnhanceE2E : public test::DictationAppTest {
 protected:
  void write_config(const std::string& base_url) {
    DictationAppTest::write_config({
        {"history_enabled", true},
        {"voice_mode", "polish"},
        {"voice_modes", Json::array({{{"id", "polish"},
                                      {"title", "Polish"},
                                      {"color", "#22C55E"},
                                      {"instruction", std::string(text_enhance::POLISH_SYSTEM)},
                                      {"enabled", true},
                                      {"provider_ref", "ollama"},
                                      {"model", ""},
                                      {"hotkey", ""}}})},
        {"enhance", {{"provider", "off"}, {"ollama", {{"base_url", base_url}, {"model", "tiny-polisher"}}}}},
    });
  }

  // One take by clicks on the pill: "hello" into the microphone, then the stop click.
  void dictate(test::Child& app) {
    bool recording = false;
    for (int attempt = 0; attempt < 30 && !recording; ++attempt) {
      ASSERT_TRUE(click(mic_point()));
      recording = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
    }
    ASSERT_TRUE(recording) << "the app never started recording\n" << app.stderr_text();
    const fs::path quiet = tmp_ / "quiet.wav";
    test::VirtualMic::write_silence_wav(quiet, 0.6);
    ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
    ASSERT_TRUE(mic_.play(quiet));
    ASSERT_TRUE(click(mic_point()));
  }

  Json history() {
    auto rows = util::parse_json(test::read_text(profile_dir() / "history.json"));
    return rows ? *rows : Json();
  }
};

TEST_F(EnhanceE2E, ADictationLandsAsTheServersRewriteAndFallsBackToTheRawTextWhenTheServerIsGone) {
  install_model();
  auto server = std::make_unique<test::ProviderStandIn>();
  server->set_completion("\"Polished by the server.\"");
  write_config(server->base_url("/v1"));

  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  test::Child app({test::source_exe()}, app_env(), tmp_ / "app-out");
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20));
  ASSERT_TRUE(app.running()) << app.stderr_text();

  dictate(app);
  EXPECT_TRUE(target.wait_text("Polished by the server. ", 30))
      << "target has '" << target.text().toStdString() << "'\n" << app.stderr_text();
  // The server was asked the Ollama way, with the transcript as the input to transform.
  ASSERT_EQ(server->call_count(), 1u);
  const test::ProviderCall call = server->last_call();
  EXPECT_EQ(call.kind, test::ProviderCall::Kind::Chat);
  EXPECT_EQ(call.json["model"], "tiny-polisher");
  EXPECT_EQ(call.json["think"], false);
  EXPECT_EQ(call.json["messages"][0]["content"].get<std::string>().find(text_enhance::POLISH_SYSTEM), 0u);
  const std::string user = call.json["messages"][1]["content"];
  EXPECT_EQ(user.substr(user.size() - 5), "Hello");
  EXPECT_TRUE(spin_until([&] { return history().size() == 1; }, 5));
  EXPECT_TRUE(target_focused(target));

  // The server goes away: the next take lands as it was said, and says so.
  server.reset();
  dictate(app);
  EXPECT_TRUE(target.wait_text("Polished by the server. Hello ", 30))
      << "target has '" << target.text().toStdString() << "'\n" << app.stderr_text();
  EXPECT_TRUE(spin_until([&] { return window_titled("^Polish failed, so your dictation was delivered as-is\\. "); }, 5))
      << "no fallback notice";
  test::save_screen(area_shot(QRect(BUTTON_POS - QPoint(200, 160), QSize(560, 260))), "e2e_enhance_fallback");

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();

  const Json rows = history();
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << rows.dump();
  EXPECT_EQ(rows[0]["kind"], "voice");
  EXPECT_EQ(rows[0]["text"], "Hello");
  EXPECT_TRUE(rows[0]["kind_label"].is_null());
  EXPECT_EQ(rows[1]["kind"], "polished");
  EXPECT_EQ(rows[1]["text"], "Polished by the server.");
  EXPECT_EQ(rows[1]["kind_label"], "POLISH");
  EXPECT_EQ(rows[1]["kind_color"], "#22C55E");
}

}  // namespace
}  // namespace vv
