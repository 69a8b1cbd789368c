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

// The capture delivery mode and image auto-paste reach the delivery: "path" sends the text
// with the path and never the image; auto-paste off pastes the text alone and leaves the
// image waiting on the clipboard, with a toast saying so.
TEST_F(ButtonCombo, DeliveryModeAndImageAutoPasteReachTheDelivery) {
  const std::string TEXT_PASTED = "Text pasted \xE2\x80\x94 image on clipboard, press Ctrl/Cmd+V";
  struct Case {
    const char* name;
    util::Json veltrin;
    std::string capability;  // of the target
    std::string status;
    QString pasted_text;  // of the one paste
    bool toast;
  } cases[] = {
      {"path", {{"delivery", "path"}}, "image", "Zori & Vodaz: text + image path pasted",
       QString::fromStdString(" note " + image_ + " "), false},
      {"auto-paste off", {{"delivery", "auto"}, {"auto_paste_image", false}}, "image", TEXT_PASTED, "note ", true},
      // "image" takes even a text-only target for one that takes images: no path in the text.
      {"image, auto-paste off", {{"delivery", "image"}, {"auto_paste_image", false}}, "text", TEXT_PASTED, "note ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk_.backend->pastes.clear();
    desk_.backend->capability = c.capability;
    if (b_->_toast_widget) b_->_toast_widget->hide();
    settings_with({{"veltrin", c.veltrin}});
    const std::string status = b_->_deliver_combo("note", image_);
    EXPECT_EQ(status, c.status);
    ASSERT_EQ(desk_.backend->pastes.size(), 1u);
    const auto& paste = desk_.backend->pastes.front();
    EXPECT_EQ(paste.text, c.pasted_text);
    EXPECT_TRUE(paste.image.isNull()) << "no image data was pasted";
    if (c.toast) {
      EXPECT_EQ(toast(), QString::fromStdString(status));
      EXPECT_EQ(b_->_toast_widget->dismiss_timer()->interval(), 6500);
      // What waits for the manual paste: the image, with the text and its path.
      EXPECT_FALSE(QGuiApplication::clipboard()->image().isNull());
    } else {
      EXPECT_TRUE(toast().isEmpty()) << toast().toStdString();
      EXPECT_TRUE(QGuiApplication::clipboard()->image().isNull()) << "path mode never stages the image";
    }
  }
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
