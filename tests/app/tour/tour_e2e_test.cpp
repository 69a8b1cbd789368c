// The first-run tour as a new user meets it: the real app as a source run with no onboarding
// block and no override, its speech model served by the hub stand-in and slow to arrive. The
// card shows beside the pill, the user clicks through it, the last card waits for the model
// and unlocks in place, a first dictation lands in the practice box, and Done stores the block
// so the next start shows no tour. A quit mid-tour stores nothing.
// Screenshots: build/screens/tour_e2e_*.png.
#include <QThread>
#include <chrono>
#include <map>
#include <sstream>

#include "app/dictation_e2e_harness.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

class TourE2E : public test::DictationAppTest {
 protected:
  // A new user's environment: no override, the model hub reachable (the stand-in); the log
  // mirrored to standard error, which the test reads.
  util::Environ tour_env(const std::string& hub) {
    util::Environ env = app_env();
    env.erase("VELTRINVOICE_ONBOARDING");
    env.erase("HF_HUB_OFFLINE");
    env["HF_ENDPOINT"] = hub;
    env["WHISPER_DEBUG"] = "true";
    return env;
  }
  std::unique_ptr<test::Child> launch(const std::string& hub, const std::string& out) {
    auto app = std::make_unique<test::Child>(std::vector<std::string>{test::source_exe()}, tour_env(hub), tmp_ / out);
    app_ = app.get();
    return app;
  }
  std::string log_text() { return app_ ? app_->stderr_text() : std::string(); }
  bool logged(const std::string& text, double timeout_s = 10) {
    return spin_until([&] { return log_text().find(text) != std::string::npos; }, timeout_s);
  }
  test::Child* app_ = nullptr;
  util::RunResult run_x(std::vector<std::string> args) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    return util::run(args, o);
  }
  // The card's window and where it is on the desktop (it is frameless).
  std::string card_window() {
    const std::string out = run_x({"xdotool", "search", "--onlyvisible", "--name", "^Welcome tour$"}).out;
    return out.substr(0, out.find('\n'));
  }
  std::optional<QRect> card_rect() { return window_rect(card_window()); }
  std::optional<QRect> window_rect(const std::string& id) {
    if (id.empty()) return std::nullopt;
    const std::string out = run_x({"xdotool", "getwindowgeometry", "--shell", id}).out;
    std::map<std::string, int> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    if (!v.count("WIDTH")) return std::nullopt;
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
  }
  QRect pill_rect() const { return QRect(BUTTON_POS, app::pill_window_logical(false).toSize()); }
  // The primary footer button sits at the card's bottom right, inside the shadow margin and
  // the padding (34 px); the last link row and the practice box sit right above the footer.
  QPoint primary_point(const QRect& card) const { return {card.right() - 34 - 22, card.bottom() - 34 - 14}; }
  QPoint above_footer(const QRect& card, int row_half) const {
    return {card.center().x(), card.bottom() - 34 - 32 - 11 - row_half};
  }
  bool click_card(const QPoint& p) { return click(p); }
  void shot(const QRect& r, const std::string& name) {
    QThread::msleep(120);
    test::save_screen(area_shot(r.adjusted(-10, -10, 10, 10)), name);
  }
  // Waits for the card to show step `id`, as the app logs it.
  bool on_step(const std::string& id, int number) {
    return logged("Onboarding step \xE2\x86\x92 " + id + " (" + std::to_string(number) + "/5)");
  }
};

TEST_F(TourE2E, ANewUserIsGuidedToAFirstDictationAndTheTourIsDoneForGood) {
  const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
  ASSERT_TRUE(spec);
  test::HubStandIn hub;
  hub.add_repo_from_dir(spec->repo, test::word_ctc_model());
  hub.hold_downloads(true);  // a first download takes its time: until the user is on the last card
  write_config();

  auto app = launch(hub.endpoint(), "app-out");
  ASSERT_TRUE(spin_until([&] { return !app->running() || app_window_shown(); }, 20));
  ASSERT_TRUE(app->running()) << app->stderr_text();
  const auto shown_at = std::chrono::steady_clock::now();

  // The card appears beside the pill about 1.2 s after it, never over it.
  std::optional<QRect> card;
  ASSERT_TRUE(spin_until([&] { return (card = card_rect()).has_value(); }, 15)) << app->stderr_text();
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown_at).count();
  EXPECT_GT(after, 0.8) << "the tour did not wait for the launch";
  EXPECT_LT(after, 10.0);
  EXPECT_FALSE(card->intersects(pill_rect()));
  EXPECT_EQ(card->width(), 424);
  ASSERT_TRUE(on_step("welcome", 1)) << log_text();
  ASSERT_TRUE(logged("Onboarding tour started (5 steps, replay=False)"));
  // Welcome narrates the download while it is under way.
  EXPECT_GT(hub.download_requests(), 0u);
  EXPECT_EQ(log_text().find("State \xE2\x86\x92 ready"), std::string::npos);
  shot(card->united(pill_rect()), "tour_e2e_welcome");
  const std::string window = card_window();

  // Show me around, then Next to the settings card.
  ASSERT_TRUE(click_card(primary_point(*card)));
  ASSERT_TRUE(on_step("button", 2));
  card = card_rect();
  ASSERT_TRUE(click_card(primary_point(*card)));
  ASSERT_TRUE(on_step("settings", 3));
  card = card_rect();
  shot(card->united(pill_rect()), "tour_e2e_settings");

  // "Looks": the settings window opens on Appearance and the card moves clear of it and of the pill.
  ASSERT_TRUE(click_card(above_footer(*card, 24)));
  ASSERT_TRUE(
      spin_until([&] { return !run_x({"xdotool", "search", "--onlyvisible", "--name", "^Settings$"}).out.empty(); }, 4))
      << "the Looks link opened no settings window\n" << log_text();
  EXPECT_TRUE(logged("Settings page shown: Appearance", 3)) << log_text();
  const std::string sid = run_x({"xdotool", "search", "--onlyvisible", "--name", "^Settings$"}).out;
  const auto settings = window_rect(sid.substr(0, sid.find('\n')));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(spin_until([&] { return card_rect() && !card_rect()->intersects(*settings); }, 5))
      << "the card stayed over the settings window";
  card = card_rect();
  EXPECT_FALSE(card->intersects(pill_rect()));
  test::save_screen(area_shot(QGuiApplication::primaryScreen()->geometry()), "tour_e2e_dodge");

  card = card_rect();
  ASSERT_TRUE(click_card(primary_point(*card)));
  ASSERT_TRUE(on_step("ai_apps", 4));
  card = card_rect();
  ASSERT_TRUE(click_card(primary_point(*card)));
  ASSERT_TRUE(on_step("try", 5));
  // The model is still on its way: the try card waits.
  EXPECT_EQ(log_text().find("State \xE2\x86\x92 ready"), std::string::npos) << "the download was not held";
  card = card_rect();
  shot(card->united(pill_rect()), "tour_e2e_try_waiting");
  hub.hold_downloads(false);

  // Once the model is ready the card unlocks in place: the same window, no new page.
  ASSERT_TRUE(logged("State \xE2\x86\x92 ready", 60)) << app->stderr_text();
  ASSERT_TRUE(spin_until([&] { return card_rect() && card_rect()->height() < card->height(); }, 5))
      << "the model row stayed";
  EXPECT_EQ(card_window(), window);
  EXPECT_EQ(log_text().find("Onboarding step \xE2\x86\x92 try (5/5)"), log_text().rfind("Onboarding step"));
  card = card_rect();
  shot(card->united(pill_rect()), "tour_e2e_try_ready");

  // Click into the practice box, then the pill's mic, and say "hello".
  ASSERT_TRUE(click_card(above_footer(*card, 31)));
  bool recording = false;
  for (int attempt = 0; attempt < 10 && !recording; ++attempt) {
    ASSERT_TRUE(click(mic_point()));
    recording = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
  }
  ASSERT_TRUE(recording) << "the app never started recording\n" << app->stderr_text();
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  const fs::path quiet = tmp_ / "quiet.wav";
  test::VirtualMic::write_silence_wav(quiet, 0.6);
  ASSERT_TRUE(mic_.play(quiet));
  ASSERT_TRUE(click(mic_point()));

  // The practice box holds the words: select them there and copy them out, as a user would.
  // (The app also leaves them on the clipboard for a paste, so start from something else.)
  const bool landed = spin_until(
      [&] {
        util::RunOptions o;
        o.timeout_s = 5;
        o.env = util::current_environ();
        o.env->insert_or_assign("DISPLAY", display_);
        o.stdin_text = "sentinel";
        o.capture_output = false;  // xclip stays behind as the owner of the selection
        util::run({"xclip", "-selection", "clipboard", "-i"}, o);
        run_x({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"});
        QThread::msleep(150);
        return run_x({"xclip", "-selection", "clipboard", "-o"}).out == "Hello ";
      },
      30);
  EXPECT_TRUE(landed) << app->stderr_text();
  card = card_rect();
  shot(card->united(pill_rect()), "tour_e2e_it_works");

  // Done stores the block: done, version 2 and all five cards.
  ASSERT_TRUE(click_card(primary_point(*card)));
  ASSERT_TRUE(logged("Onboarding tour closed"));
  EXPECT_TRUE(spin_until([&] { return !card_rect(); }, 5));
  const auto stored = [&] {
    auto doc = util::parse_json(test::read_text(profile_dir() / "config.json"));
    return doc ? (*doc)["onboarding"] : Json();
  };
  EXPECT_EQ(stored(), (Json{{"done", true}, {"version", 2}, {"seen", {"welcome", "button", "settings", "ai_apps", "try"}}}));
  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app->wait(20), 0) << app->stderr_text();
  app.reset();

  // The next start shows no tour.
  app = launch(hub.endpoint(), "app-out2");
  ASSERT_TRUE(spin_until([&] { return !app->running() || app_window_shown(); }, 20));
  ASSERT_TRUE(logged("Window shown"));
  EXPECT_FALSE(spin_until([&] { return card_rect().has_value(); }, 3.5)) << "the tour came back";
  EXPECT_EQ(log_text().find("Onboarding tour started"), std::string::npos);
  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app->wait(20), 0) << app->stderr_text();
}

TEST_F(TourE2E, QuittingMidTourStoresNothing) {
  install_model();
  write_config();
  test::HubStandIn hub;
  auto child = launch(hub.endpoint(), "app-out");
  test::Child& app = *child;
  ASSERT_TRUE(spin_until([&] { return !app.running() || card_rect().has_value(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();
  ASSERT_TRUE(click_card(primary_point(*card_rect())));
  ASSERT_TRUE(on_step("button", 2));
  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
  auto doc = util::parse_json(test::read_text(profile_dir() / "config.json"));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("onboarding")) << util::dump_json(*doc);
  EXPECT_EQ(log_text().find("Onboarding tour closed"), std::string::npos);
}

}  // namespace
}  // namespace vv
