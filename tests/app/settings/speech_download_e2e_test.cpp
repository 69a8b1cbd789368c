// A model fetched from the Speech model page of the real app: a source run on a real X desktop
// with openbox, its hub on loopback serving the generated model, nothing cached yet. The user
// opens Settings from the pill's menu, picks the model, clicks "Download now", waits for the
// check mark and saves; the pill loads the new model and becomes ready on it.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <sstream>

#include "app/dictation_e2e_harness.h"
#include "support/fake_keystores.h"
#include "support/log_files.h"
#include "support/x_probe.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv {
namespace {

using test::spin_until;

const QPoint DOWNLOAD_PILL_AT(80, 280);

class SpeechDownloadE2E : public test::DictationAppTest {
 protected:
  std::vector<std::uint64_t> windows_named(const std::string& pattern) {
    util::RunOptions o;
    o.timeout_s = 5;
    std::vector<std::uint64_t> ids;
    std::istringstream in(util::run({"xdotool", "search", "--onlyvisible", "--name", pattern}, o).out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(std::stoull(line));
    return ids;
  }
  // The app's own log, mirrored to its standard error in debug mode. (A source run's session log
  // goes to the checkout's logs folder, which every app that other tests start writes into too.)
  std::string session_log() { return app_ ? app_->stderr_text() : std::string(); }
  test::Child* app_ = nullptr;
};

TEST_F(SpeechDownloadE2E, ChosenDownloadedAndSavedThePillBecomesReadyOnIt) {
  const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
  ASSERT_TRUE(spec);
  test::HubStandIn hub;
  hub.add_repo_from_dir(spec->repo, test::word_ctc_model());
  hub.delay_downloads(0.5);  // long enough to see the download row at work
  const std::filesystem::path cache = tmp_ / "hub";
  // The layout twin below probes the same cache as the app.
  test::ScopedEnvVar cache_var("HF_HUB_CACHE", cache.string());
  // The app starts on an online model: ready at once, nothing local cached.
  write_config({{"theme", "light"},
                {"speech_model", "online-deepgram"},
                {"button_pos", {{"x", DOWNLOAD_PILL_AT.x()}, {"y", DOWNLOAD_PILL_AT.y()}}}});
  util::Environ env = app_env();
  env.erase("HF_HUB_OFFLINE");
  env["HF_ENDPOINT"] = hub.endpoint();
  env["WHISPER_DEBUG"] = "true";
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  app_ = &app;
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();

  // Settings… from the pill's menu.
  ASSERT_TRUE(choose_from_menu(DOWNLOAD_PILL_AT + QPoint(20, 20), {"Down", "Return"}));
  ASSERT_TRUE(spin_until([&] { return windows_named("^Settings( .*)?$").size() == 1; }, 10)) << app.stderr_text();
  const std::uint64_t window = windows_named("^Settings( .*)?$")[0];
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  const auto g = settled_geometry(x, window);
  ASSERT_TRUE(g);
  const QPoint origin(g->x, g->y);

  // Where things are: a twin of the window laid out here with the same fonts, style and inputs.
  assets::load_fonts();
  theme::manager().set_mode("light");
  QWidget owner;
  app::SettingsInputs inputs;
  inputs.speech_model = "online-deepgram";
  app::SettingsDialog twin(&owner, inputs);
  twin.setAttribute(Qt::WA_DontShowOnScreen);
  twin.resize(g->width, g->height);
  twin.show();
  twin.go_to_page("Speech model");
  QCoreApplication::processEvents();
  auto centre = [&](QWidget* w) { return origin + w->mapTo(&twin, w->rect().center()); };
  auto* nav_row = twin._nav->row(app::settings_pages::SPEECH);
  ASSERT_TRUE(click(origin + nav_row->mapTo(&twin, nav_row->rect().center())));
  ASSERT_TRUE(spin_until([&] { return session_log().find("Settings page shown: Speech model") != std::string::npos; }, 5));

  // The model, picked from its list by typing its name.
  QComboBox* model = twin._speech->model_combo;
  ASSERT_TRUE(click(centre(model)));
  spin_until([] { return false; }, 0.4);
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "Omnilingual"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  model->setCurrentIndex(model->findData(QString::fromLatin1(MODEL_ID)));
  QCoreApplication::processEvents();
  QPushButton* download = twin._speech->dl_rows.at("speech").download;
  ASSERT_FALSE(download->isHidden()) << "the twin sees the model as cached already";
  spin_until([] { return false; }, 0.4);
  ASSERT_TRUE(click(centre(download)));

  // The download lands in the cache; the page says so.
  hub::HubOptions o;
  o.cache_dir = cache;
  ASSERT_TRUE(spin_until([&] { return hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o); }, 60)) << app.stderr_text();
  spin_until([] { return false; }, 1.0);
  const auto f = x.geometry(window);
  ASSERT_TRUE(f);
  EXPECT_FALSE(test::save_screen(area_shot(QRect(f->x, f->y, f->width, f->height)), "settings_speech_e2e_downloaded")
                   .empty());

  // Save: the pill loads the model it now has and is ready on it.
  ASSERT_TRUE(click(centre(twin._buttons->button(QDialogButtonBox::Save))));
  ASSERT_TRUE(spin_until([&] { return windows_named("^Settings( .*)?$").empty(); }, 10));
  // The running app switches to it, loads it and is ready on it (it began in error: the online
  // model it started on has no key).
  ASSERT_TRUE(spin_until(
      [&] {
        const auto lines = test::split_lines(session_log());
        const int page = test::find_line(lines, ".*Settings page shown: Speech model.*");
        if (page < 0) return false;
        const int loading = test::find_line(lines, ".*Loading sherpa-onnx \\[omnilingual\\].*", size_t(page));
        if (loading < 0) return false;
        const int loaded = test::find_line(lines, ".*Model loaded successfully.*", size_t(loading));
        return loaded >= 0 && test::find_line(lines, ".*State \u2192 ready.*", size_t(loaded)) >= 0;
      },
      60))
      << session_log();
  EXPECT_FALSE(test::save_screen(pill_shot(), "settings_speech_e2e_pill_ready").empty());
  const auto doc = util::parse_json(test::read_text(profile_dir() / "config.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["speech_model"], MODEL_ID);
  EXPECT_EQ(session_log().find("Download now failed"), std::string::npos);

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
