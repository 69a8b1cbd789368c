// A word of the user's own dictionary on the real app: "Settings…" from the pill's menu, the
// Vocabulary page, a rule typed into "Your dictionary" with real keys, Save, and the next
// dictation lands the user's spelling in the focused application.
#include <QApplication>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <sstream>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "support/x_probe.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/vocabulary.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv {
namespace {

using test::spin_until;
namespace fs = std::filesystem;

const std::string VOCABULARY_SETTINGS_TITLE = "^Settings( .*)?$";

class VocabularyE2E : public test::DictationAppTest {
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
  // Where things stand inside a window of `size` on the Vocabulary page: a twin laid out here
  // with the same fonts, theme and (first-run) settings, never shown on the screen.
  struct Spots {
    QPoint nav_row, editor, save;
  };
  Spots spots(const QSize& size) {
    assets::load_fonts();
    theme::manager().set_mode("light");
    QWidget owner;
    app::SettingsDialog twin(&owner, app::SettingsInputs{});
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.resize(size);
    twin.show();
    auto* row = twin._nav->row(app::settings_pages::VOCABULARY);
    Spots s;
    s.nav_row = row->mapTo(&twin, row->rect().center());
    twin.go_to_page("Vocabulary");
    QApplication::processEvents();
    QWidget* edit = twin._vocabulary->_vocab_edit;
    s.editor = edit->mapTo(&twin, QPoint(20, 12));
    QWidget* save = twin._buttons->button(QDialogButtonBox::Save);
    s.save = save->mapTo(&twin, save->rect().center());
    return s;
  }
};

TEST_F(VocabularyE2E, ARuleTypedIntoYourDictionaryAndSavedCorrectsTheNextDictation) {
  install_model();
  write_config({{"theme", "light"}});

  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  util::Environ env = app_env();
  env["WHISPER_DEBUG"] = "true";  // the page shown is a debug line
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());

  // "Settings…", the first entry of the pill's menu.
  ASSERT_TRUE(choose_from_menu(BUTTON_POS + QPoint(20, 20), {"Down", "Return"}));
  ASSERT_TRUE(spin_until([&] { return windows_named(VOCABULARY_SETTINGS_TITLE).size() == 1; }, 10)) << app.stderr_text();
  const std::uint64_t window = windows_named(VOCABULARY_SETTINGS_TITLE)[0];
  const auto g = settled_geometry(x, window);
  ASSERT_TRUE(g);
  const QPoint origin(g->x, g->y);
  const Spots s = spots(QSize(g->width, g->height));

  ASSERT_TRUE(click(origin + s.nav_row));
  ASSERT_TRUE(spin_until([&] { return app.stderr_text().find("Settings page shown: Vocabulary") != std::string::npos; }, 5))
      << app.stderr_text();
  ASSERT_TRUE(click(origin + s.editor));
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "hello = Hullo"}));
  spin_until([] { return false; }, 0.3);  // painted, for the picture
  test::save_screen(area_shot(QRect(origin, QSize(g->width, g->height))), "settings_e2e_vocabulary_typed");
  ASSERT_TRUE(click(origin + s.save));
  ASSERT_TRUE(spin_until([&] { return windows_named(VOCABULARY_SETTINGS_TITLE).empty(); }, 10));
  ASSERT_TRUE(spin_until(
      [&] {
        auto doc = util::parse_json(test::read_text(profile_dir() / "config.json"));
        return doc && (*doc)["vocabulary"]["terms"] == "hello = Hullo";
      },
      5))
      << test::read_text(profile_dir() / "config.json");

  // The target gets the focus back, then the next dictation.
  xdotool({"windowactivate", "--sync", std::to_string(target.window())});
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10));
  bool recording = false;
  for (int attempt = 0; attempt < 30 && !recording; ++attempt) {
    ASSERT_TRUE(click(mic_point()));
    recording = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
  }
  ASSERT_TRUE(recording) << app.stderr_text();
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  const fs::path quiet = tmp_ / "quiet.wav";
  test::VirtualMic::write_silence_wav(quiet, 0.6);
  ASSERT_TRUE(mic_.play(quiet));
  ASSERT_TRUE(click(mic_point()));
  EXPECT_TRUE(target.wait_text("Hullo ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app.stderr_text();

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
