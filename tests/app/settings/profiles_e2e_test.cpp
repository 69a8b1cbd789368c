// A per-app profile on the real app, as a user sets it up: the program as a source run on a
// real X desktop, its Settings opened from the pill's menu, the profile bound to the tiny target
// application given "Press Enter  (send / run)" on the Per-app context profiles page and saved;
// the next dictation into the target lands the text and then presses Enter there.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <sstream>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "support/x_probe.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv {
namespace {

using test::spin_until;
using util::Json;

const std::string PROFILES_SETTINGS_TITLE = "^Settings( .*)?$";

const Json BOUND = {{"id", "p_target"},
                    {"name", "Target"},
                    {"enabled", true},
                    {"match", {{"app_id", "vvpastetarget"}, {"platform", "x11"}, {"label", "VvPasteTarget"}}},
                    {"override", Json::object()}};

class ProfileE2E : public test::DictationAppTest {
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
  bool choose_settings_from_the_menu() { return choose_from_menu(BUTTON_POS + QPoint(20, 20), {"Down", "Return"}); }

  // Where things are inside the app's window: a twin of the window laid out here with the same
  // fonts, style, inputs and size (never shown on the screen), on the Profiles page.
  struct Places {
    QPoint nav_row, header, after_combo, save;
  };
  Places places(const QSize& size, bool open) {
    assets::load_fonts();
    theme::manager().set_mode("light");
    QWidget owner;
    app::SettingsInputs in;
    in.profiles = Json::array({BOUND});
    in.voice_modes = profiles::_seed_voice_modes();  // as a first run stores them
    app::SettingsDialog twin(&owner, in);
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.resize(size);
    twin.show();
    twin.go_to_page("Per-app context profiles");
    if (open) {
      twin._profiles->expanded_id = "p_target";
      twin._apply_profile_expansion();
    }
    for (int i = 0; i < 5; ++i) QGuiApplication::processEvents();
    Places p;
    auto* row = twin._nav->row(app::settings_pages::PROFILES);
    p.nav_row = row->mapTo(&twin, row->rect().center());
    QWidget* card = twin._profiles->cards->itemAt(0)->widget();
    auto* header = card->findChild<QWidget*>(QStringLiteral("vmHeader"));
    p.header = header->mapTo(&twin, QPoint(header->width() - 18, header->height() / 2));
    auto* combo = card->findChildren<ui_controls::SettingsCombo*>()[1];
    p.after_combo = combo->mapTo(&twin, combo->rect().center());
    auto* save = twin._buttons->button(QDialogButtonBox::Save);
    p.save = save->mapTo(&twin, save->rect().center());
    return p;
  }
};

TEST_F(ProfileE2E, ProfileSavedFromThePagePressesEnterAfterTheDictationLands) {
  install_model();
  write_config({{"theme", "light"},
                {"profiles", Json::array({BOUND})}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  util::Environ env = app_env();
  env["WHISPER_DEBUG"] = "true";  // the page shown is a debug line
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());

  // Settings, the Profiles page, the card opened, "Press Enter" chosen, Save.
  ASSERT_TRUE(choose_settings_from_the_menu());
  ASSERT_TRUE(spin_until([&] { return windows_named(PROFILES_SETTINGS_TITLE).size() == 1; }, 10)) << app.stderr_text();
  const std::uint64_t window = windows_named(PROFILES_SETTINGS_TITLE)[0];
  const auto g = settled_geometry(x, window);
  ASSERT_TRUE(g);
  const QPoint origin(g->x, g->y);
  const QSize size(g->width, g->height);
  const Places closed = places(size, false);
  ASSERT_TRUE(click(origin + closed.nav_row));
  ASSERT_TRUE(spin_until([&] { return app.stderr_text().find("Settings page shown: Per-app") != std::string::npos; }, 5))
      << app.stderr_text();
  ASSERT_TRUE(click(origin + closed.header));
  spin_until([] { return false; }, 0.4);

  const Places open = places(size, true);
  const std::uint64_t list = popup_after([&] { return click(origin + open.after_combo); });
  ASSERT_NE(list, 0u) << "the list did not open";  // it opens on "Do nothing"
  ASSERT_TRUE(xdotool({"key", "Down", "Return"}));
  ASSERT_TRUE(spin_until([&] { return !popup_up(list); }, 5));
  test::save_screen(area_shot(QRect(origin, size)), "settings_profiles_e2e_after_insert");
  ASSERT_TRUE(click(origin + open.save));
  ASSERT_TRUE(spin_until([&] { return windows_named(PROFILES_SETTINGS_TITLE).empty(); }, 10));
  // Save writes the file before the window goes; read it once it names the key.
  Json ov;
  spin_until(
      [&] {
        const auto doc = util::parse_json(test::read_text(profile_dir() / "config.json"));
        const Json list = doc ? util::field(*doc, "profiles") : Json();
        ov = list.is_array() && !list.empty() ? util::field(list[0], "override") : Json();
        return ov.is_object() && ov.contains("after_insert");
      },
      5);
  ASSERT_TRUE(ov.is_object()) << test::read_text(profile_dir() / "config.json");
  EXPECT_EQ(ov.value("after_insert", ""), "<enter>");
  EXPECT_EQ(ov.value("after_insert_label", ""), "Press Enter  (send / run)");

  // The next dictation into the target: the text, then Enter.
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(target.window())}));
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 5));
  bool recording = false;
  for (int attempt = 0; attempt < 30 && !recording; ++attempt) {
    ASSERT_TRUE(click(mic_point()));
    recording = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
  }
  ASSERT_TRUE(recording) << app.stderr_text();
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  const std::filesystem::path quiet = tmp_ / "quiet.wav";
  test::VirtualMic::write_silence_wav(quiet, 0.6);
  ASSERT_TRUE(mic_.play(quiet));
  ASSERT_TRUE(click(mic_point()));
  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app.stderr_text();
  EXPECT_TRUE(spin_until(
      [&] {
        const auto keys = target.keys();
        return !keys.empty() && keys.back() == "Return";
      },
      5))
      << [&] {
           std::string all;
           for (const QString& k : target.keys()) all += k.toStdString() + " ";
           return "keys: " + all + "\n" + app.stderr_text();
         }();

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
