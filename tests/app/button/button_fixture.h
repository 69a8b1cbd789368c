#pragma once
// A floating button in a private profile for widget tests: the configuration folder under a
// temporary home, the settings globals derived from a given document, a hand-driven clock,
// and a subclass that records what its clicks reach.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::app::testing_support {

// Records the entry points a click reaches instead of acting on them.
class RecordingButton : public FloatingButton {
 public:
  using FloatingButton::FloatingButton;
  int dictation_clicks = 0;
  std::vector<bool> captures;  // with_voice of each capture request
  void _handle_click() override { ++dictation_clicks; }
  void _veltrin_hotkey(bool with_voice) override { captures.push_back(with_voice); }
  std::vector<std::optional<std::string>> settings_pages;  // each opening of the settings window
  void _open_settings(const std::optional<std::string>& page) override { settings_pages.push_back(page); }
};

// A capture tool stand-in whose state a test sets.
class FakeCapture : public CaptureView {
 public:
  bool is_active = false;
  std::string st = "idle";
  bool voice = false;
  std::vector<double> levels;
  bool active() const override { return is_active; }
  std::string state() const override { return st; }
  bool with_voice() const override { return voice; }
  void push_mic_level(double l) override { levels.push_back(l); }
};

class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    use_config(util::Json::object());
  }
  void TearDown() override {
    buttons_.clear();
    publish_settings(Settings{});
  }

  void use_config(const util::Json& doc) { publish_settings(derive_settings(doc, std::nullopt)); }

  std::filesystem::path profile_dir() const { return home_.path() / ".config" / "VeltrinVoice" / "dev"; }
  util::Json config_on_disk() const {
    auto j = util::parse_json(test::read_text(profile_dir() / "config.json"));
    return j ? *j : util::Json();
  }

  // A button on a hand-driven clock whose tick runs only when the test calls it, or, with
  // `timers`, on its real timers (the clock stays the test's).
  RecordingButton& make(ButtonOptions o = {}, bool with_recorder = false, bool timers = false) {
    o.monotonic = [this] { return now_; };
    o.start_tick = timers;
    o.arm_request_watch = false;
    o.start_recorder = with_recorder;
    if (!o.profile_dir) o.profile_dir = profile_dir();
    buttons_.push_back(std::make_unique<RecordingButton>(o));
    return *buttons_.back();
  }

  static QRect primary_area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  // Mouse input with explicit global positions (local is derived from the window's place).
  static void mouse(QWidget& w, QEvent::Type type, const QPoint& global, Qt::MouseButton button,
                    Qt::MouseButtons buttons) {
    const QPointF local = QPointF(global - w.pos());
    QMouseEvent ev(type, local, local, QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &ev);
  }
  static void press(QWidget& w, const QPoint& g) { mouse(w, QEvent::MouseButtonPress, g, Qt::LeftButton, Qt::LeftButton); }
  static void move_held(QWidget& w, const QPoint& g) { mouse(w, QEvent::MouseMove, g, Qt::NoButton, Qt::LeftButton); }
  static void hover(QWidget& w, const QPoint& g) { mouse(w, QEvent::MouseMove, g, Qt::NoButton, Qt::NoButton); }
  static void release(QWidget& w, const QPoint& g) { mouse(w, QEvent::MouseButtonRelease, g, Qt::LeftButton, Qt::NoButton); }

  // The global point of a logical pill point of `b`.
  static QPoint at(const FloatingButton& b, double lx, double ly) {
    return b.pos() + QPoint(static_cast<int>(lx * b._scale), static_cast<int>(ly * b._scale));
  }

  double now_ = 1000.0;
  test::PrivateHome home_;
  // No button test reaches the real keyboard or window system: shortcuts and Esc bind here.
  test::FakeDesktop desk_;

 private:
  std::vector<std::unique_ptr<RecordingButton>> buttons_;
};

}  // namespace vv::app::testing_support
