// The button's delivery of a text with a captured image: the user's capture settings reach the
// delivery, the status line comes back for the tooltip, and a toast shows only when something
// waits for a manual paste (the elevated prompt for an elevated target).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"

namespace vv::app {
namespace {

class ButtonCombo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    image_ = (home_.path() / "shot.png").string();
    QImage img(20, 10, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(QString::fromStdString(image_)));
    ButtonOptions o;
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = home_.path() / "profile";
    b_ = std::make_unique<FloatingButton>(o);
  }
  void TearDown() override {
    b_.reset();
    publish_settings(Settings{});
  }
  void settings_with(const util::Json& doc) { publish_settings(derive_settings(doc, std::nullopt)); }
  QString toast() { return b_->_toast_widget && b_->_toast_widget->isVisible() ? b_->_toast_widget->text() : QString(); }

  test::PrivateHome home_;
  test::FakeDesktop desk_;
  std::string image_;
  std::unique_ptr<FloatingButton> b_;
};

TEST_F(ButtonCombo, PastedQuietlyOrStagedWithAToast) {
  settings_with(util::Json::object());
  desk_.backend->capability = "text";
  EXPECT_EQ(b_->_deliver_combo("note", image_), "Zori & Vodaz: text + image path pasted");
  ASSERT_EQ(desk_.backend->pastes.size(), 1u);
  EXPECT_TRUE(toast().isEmpty());

  // Clipboard insert mode: nothing is pasted, the status waits in a 6500 ms toast.
  settings_with({{"insert_mode", "clipboard"}});
  const std::string s = b_->_deliver_combo("note", image_);
  EXPECT_EQ(s, "Image + text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V");
  EXPECT_EQ(desk_.backend->pastes.size(), 1u);
  EXPECT_EQ(toast(), QString::fromStdString(s));
  EXPECT_EQ(b_->_toast_widget->dismiss_timer()->interval(), 6500);
}

TEST_F(ButtonCombo, ElevatedTargetRaisesTheElevatedPrompt) {
  settings_with(util::Json::object());
  desk_.backend->blocks_injection = true;
  EXPECT_EQ(b_->_deliver_combo("note", ""), "Text on clipboard \xE2\x80\x94 press Ctrl+V (elevated window blocks auto-paste)");
  EXPECT_TRUE(toast().contains("Target window is running as administrator"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "note ");
}

}  // namespace
}  // namespace vv::app
