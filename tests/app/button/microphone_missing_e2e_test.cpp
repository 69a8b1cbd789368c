// A click on the pill of the real app on a machine where no microphone can be opened (no sound
// card, and the default device a sound server that isn't there): the speech model is loaded,
// the take starts, ends at once because the input can't be opened, the toast says why, and the
// pill is ready for the next click rather than stuck in its recording look.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include "support/gui_app.h"
#include "support/hub_stand_in.h"
#include "support/log_files.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

constexpr const char* MODEL_ID = "omnilingual-asr-300m-ctc";
const QPoint BUTTON_POS(760, 520);

class MicrophoneMissingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
  }

  fs::path home() const { return tmp_ / "home"; }
  fs::path user_dir() const { return home() / ".config" / "VeltrinVoice"; }

  // The generated model in a private hub cache, fetched by the real hub client.
  void install_model() {
    const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
    ASSERT_TRUE(spec);
    test::HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, test::word_ctc_model());
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = tmp_ / "hub";
    hub::snapshot_download(spec->repo, {}, o);
    ASSERT_TRUE(hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o));
  }

  util::Environ app_env() {
    util::Environ env = test::isolated_env(home());
    env["QT_QPA_PLATFORM"] = "xcb";
    env["DISPLAY"] = display_;
    env["HF_HUB_CACHE"] = (tmp_ / "hub").string();
    env["HF_HUB_OFFLINE"] = "1";
    env["VELTRINVOICE_ONBOARDING"] = "hide";
    // ALSA's default device is a sound server that isn't running, so even a machine with a
    // sound card has no microphone that opens.
    env["PULSE_SERVER"] = "unix:" + (tmp_ / "no-sound-server").string();
    env.erase("JACK_NO_START_SERVER");
    env.erase("WHISPER_LANG");
    return env;
  }

  std::string session_log() {
    auto files = test::session_logs(user_dir() / "logs");
    return files.empty() ? std::string() : test::read_text(files.back());
  }
  int count_lines(const std::string& pattern) {
    int n = 0;
    const auto lines = test::split_lines(session_log());
    const std::string line = test::LOG_STAMP + " " + pattern;
    for (int at = 0; (at = test::find_line(lines, line, static_cast<size_t>(at))) != -1; ++at) ++n;
    return n;
  }
  bool click(const QPoint& p) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    return util::run({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "1"}, o)
        .ok();
  }

  test::TempDir tmp_;
  std::string display_;
};

TEST_F(MicrophoneMissingE2E, AClickEndsTheTakeAtOnceSaysSoAndLeavesThePillReady) {
  install_model();
  test::write_text(home() / ".asoundrc", "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
  test::write_text(user_dir() / "config.json",
                   util::dump_json(Json{{"speech_model", MODEL_ID},
                                        {"button_pos", {{"x", BUTTON_POS.x()}, {"y", BUTTON_POS.y()}}}},
                                   util::JsonTextOptions::indented(2)));
  test::Child app({test::packaged_exe()}, app_env(), tmp_ / "app-out");
  ASSERT_TRUE(spin_until([&] { return !app.running() || count_lines(".*Model loaded successfully") == 1; }, 30))
      << session_log() << app.stderr_text();

  const QPoint mic = BUTTON_POS + app::pill_layout(false).mic.center().toPoint();
  const std::string ended = ".*No microphone could be opened — the take ends without audio";
  ASSERT_TRUE(click(mic));
  ASSERT_TRUE(spin_until([&] { return count_lines(ended) == 1; }, 10)) << session_log();
  EXPECT_EQ(count_lines(R"(\[ERROR   \] .*Recording error: .+)"), 1);
  spin_until([] { return false; }, 0.6);  // the toast fades in
  const QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, BUTTON_POS.x() - 260, BUTTON_POS.y() - 170, 680, 270).toImage();
  EXPECT_FALSE(test::save_screen(shot, "no-microphone-toast").empty());

  // The pill is ready again without a second click: the next click starts a new take instead of
  // stopping the old one.
  ASSERT_TRUE(click(mic));
  EXPECT_TRUE(spin_until([&] { return count_lines(ended) == 2; }, 10)) << session_log();
  EXPECT_EQ(count_lines(".*Recording started"), 2);
  EXPECT_EQ(count_lines(".*Recording stopped — transcribing…"), 0);
  EXPECT_EQ(count_lines(".*Transcribing .*"), 0);

  test::write_text(user_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
