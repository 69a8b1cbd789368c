// A new record shortcut chosen in the real app, as a user does it: the source run on a real X
// desktop with the generated model and the virtual microphone, Settings opened from the pill's
// menu, the Recording shortcut keycap clicked and keys sent through XTEST by xdotool. The old
// chord pressed while recording starts no take and becomes the recorded text; F9 recorded and
// saved lands in config.json, and from then on F9 starts a take while the old chord does not.
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPushButton>
#include <sstream>

#include "app/dictation_e2e_harness.h"
#include "support/x_probe.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"

namespace vv {
namespace {

using test::spin_until;
using util::Json;

const std::string KEYCAP_SETTINGS_TITLE = "^Settings( .*)?$";
const Json OLD_CHORD = {{"display", "Ctrl+Alt+R"}, {"combo", "<ctrl>+<alt>+r"}};

class ShortcutKeycapE2E : public test::DictationAppTest {
 protected:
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
  std::vector<std::uint64_t> windows_named(const std::string& pattern) {
    util::RunOptions o;
    o.timeout_s = 5;
    std::vector<std::uint64_t> ids;
    std::istringstream in(util::run({"xdotool", "search", "--onlyvisible", "--name", pattern}, o).out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(std::stoull(line));
    return ids;
  }
  // Where a widget of the window is inside a window of `size`: a twin laid out here with the
  // same fonts, style and inputs (never shown on the screen).
  struct Spots {
    QPoint keycap, save;
  };
  Spots spots_in_window(const QSize& size) {
    assets::load_fonts();
    theme::manager().set_mode("light");
    QWidget owner;
    app::SettingsInputs in;
    in.hotkey = OLD_CHORD;
    app::SettingsDialog twin(&owner, in);
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.resize(size);
    twin.show();
    QWidget* cap = twin._general->keycap;
    QWidget* save = twin._buttons->button(QDialogButtonBox::Save);
    return {cap->mapTo(&twin, cap->rect().center()), save->mapTo(&twin, save->rect().center())};
  }
  // No recording client within `seconds`.
  bool no_take_for(double seconds) { return !test::wait_until([&] { return mic_.has_recording_client(); }, seconds); }
};

TEST_F(ShortcutKeycapE2E, TheOldChordIsRecordedNotFiredAndTheSavedF9TakesOver) {
  install_model();
  write_config({{"hotkey", OLD_CHORD}, {"theme", "light"}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  util::Environ env = app_env();
  env["WHISPER_DEBUG"] = "true";
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  const std::string listening_old = "Global hotkey listener started (1 combo(s): <ctrl>+<alt>+r)";
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10));
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(wait_said(app, "Model loaded successfully", 30)) << app.stderr_text();
  ASSERT_TRUE(wait_said(app, listening_old, 5)) << app.stderr_text();

  // Settings… from the pill's menu.
  ASSERT_TRUE(choose_from_menu(BUTTON_POS + QPoint(20, 20), {"Down", "Return"}));
  ASSERT_TRUE(spin_until([&] { return windows_named(KEYCAP_SETTINGS_TITLE).size() == 1; }, 10)) << app.stderr_text();
  const std::uint64_t window = windows_named(KEYCAP_SETTINGS_TITLE)[0];
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  const auto g = settled_geometry(x, window);  // settled beside the pill
  ASSERT_TRUE(g);
  const QPoint origin(g->x, g->y);
  const Spots at = spots_in_window(QSize(g->width, g->height));

  // Recording: the old chord is taken as the new text and starts nothing.
  ASSERT_TRUE(click(origin + at.keycap));
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+r"}));
  EXPECT_TRUE(wait_said(app, "Settings shortcut recorded (record): Ctrl+Alt+R", 5)) << app.stderr_text();
  EXPECT_TRUE(no_take_for(1.0)) << "the chord started a take while it was being recorded";
  EXPECT_EQ(said(app, "Recording hotkey fired"), 0);
  // The shortcuts listen again once the recording is over.
  EXPECT_TRUE(wait_said(app, listening_old, 5, 2)) << app.stderr_text();

  // Clicked again: F9, then Save.
  ASSERT_TRUE(click(origin + at.keycap));
  ASSERT_TRUE(xdotool({"key", "F9"}));
  ASSERT_TRUE(wait_said(app, "Settings shortcut recorded (record): F9", 5)) << app.stderr_text();
  spin_until([] { return false; }, 0.2);
  test::save_screen(area_shot(QRect(origin, QSize(g->width, g->height))), "settings_e2e_keycap_f9");
  ASSERT_TRUE(click(origin + at.save));
  const auto hotkey_on_disk = [&] {
    const auto doc = util::parse_json(test::read_text(profile_dir() / "config.json"));
    return doc ? Json(util::field(*doc, "hotkey")) : Json();
  };
  EXPECT_TRUE(spin_until([&] { return hotkey_on_disk() == Json{{"display", "F9"}, {"combo", "<f9>"}}; }, 10))
      << hotkey_on_disk().dump();
  ASSERT_TRUE(wait_said(app, "Global hotkey listener started (1 combo(s): <f9>)", 10)) << app.stderr_text();
  EXPECT_TRUE(windows_named(KEYCAP_SETTINGS_TITLE).empty());

  // The target focused again: the old chord does nothing, F9 starts a take and ends it.
  ASSERT_TRUE(click(QPoint(280, 220)));
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 5));
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+r"}));
  EXPECT_TRUE(no_take_for(1.0)) << "the old chord still starts a take";
  EXPECT_EQ(said(app, "Recording hotkey fired"), 0);
  ASSERT_TRUE(xdotool({"key", "F9"}));
  EXPECT_TRUE(test::wait_until([&] { return mic_.has_recording_client(); }, 5)) << app.stderr_text();
  EXPECT_EQ(said(app, "Recording hotkey fired (state=ready"), 1);
  ASSERT_TRUE(xdotool({"key", "F9"}));
  EXPECT_TRUE(test::wait_until([&] { return !mic_.has_recording_client(); }, 10));

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
