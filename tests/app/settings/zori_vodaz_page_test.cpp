// The Zori & Vodaz page offscreen, through the button's own settings window: its rows, the
// values stored ones show (odd ones included), the auto-paste switch governed by the General
// page, and the `veltrin` block Save writes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QLineEdit>
#include <QPushButton>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "veltrinvoice/app/settings/pages/capture.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using test::SettingsHarness;
using util::Json;

QString zori_u(const char* s) { return QString::fromUtf8(s); }
const QString ZORI_PAGE = zori_u("Zori & Vodaz");

TEST(ZoriVodazPage, RowsTablesAndTheStoredBlock) {
  // The stored folder has two spaces on each side, so a field that reads "/srv/caps" right after
  // opening shows that trimming happens on load and does not wait for Save.
  SettingsHarness h({.config = {{"veltrin",
                                 {{"hotkey", {{"display", "F3"}, {"combo", "<f3>"}}},
                                  {"hotkey_novoice", {{"display", "Shift+F3"}, {"combo", "<shift>+<f3>"}}},
                                  {"delivery", "path"},
                                  {"quality", "low"},
                                  {"auto_paste_image", false},
                                  {"save_dir", "  /srv/caps  "}}}}});
  SettingsDialog& d = h.open();
  auto& c = *d._capture;
  // control() finds a widget by row label and page title. Comparing it with the page's own member
  // ties the label a user reads to the widget the rest of the test drives.
  EXPECT_EQ(h.control(zori_u("Capture + voice"), ZORI_PAGE), static_cast<QWidget*>(c.keycap_voice));
  EXPECT_EQ(h.control(zori_u("Capture only (no voice)"), ZORI_PAGE), static_cast<QWidget*>(c.keycap_novoice));
  EXPECT_EQ(h.control(zori_u("Delivery"), ZORI_PAGE), static_cast<QWidget*>(c.delivery_combo));
  EXPECT_EQ(h.control(zori_u("Image quality"), ZORI_PAGE), static_cast<QWidget*>(c.quality));
  EXPECT_EQ(h.control(zori_u("Auto-paste image"), ZORI_PAGE), static_cast<QWidget*>(c.auto_paste_switch));
  // The row is just required to exist. The edit sits in a parent that also holds the browse
  // button, so the row's control need not be the edit itself.
  EXPECT_NE(h.control(zori_u("Save captures to"), ZORI_PAGE), nullptr);
  EXPECT_EQ(c.keycap_voice->text(), "F3");
  EXPECT_EQ(c.keycap_novoice->text(), "Shift+F3");
  for (QPushButton* cap : {c.keycap_voice, c.keycap_novoice}) {
    EXPECT_EQ(cap->objectName(), "keycap");
    EXPECT_TRUE(cap->isCheckable());
  }
  std::vector<QString> delivery;
  for (int i = 0; i < c.delivery_combo->count(); ++i) delivery.push_back(c.delivery_combo->itemText(i));
  // The whole list is compared, order included, because the test later picks a delivery by index.
  EXPECT_EQ(delivery, (std::vector<QString>{zori_u("Auto \u2014 detect the target app"), zori_u("Image + text where supported"),
                                            zori_u("Text + image path")}));
  ASSERT_EQ(c.quality->count(), 3);
  EXPECT_EQ(c.quality->itemText(0), "Low");
  EXPECT_EQ(c.quality->itemText(1), "Medium");
  EXPECT_EQ(c.quality->itemText(2), "High");
  EXPECT_EQ(c.quality->currentText(), "Low");
  // The combo carries the stored word as item data, separate from the label shown, so relabelling
  // an entry need not change what is saved.
  EXPECT_EQ(c.delivery_combo->currentData(), "path");
  EXPECT_FALSE(c.auto_paste_switch->isChecked());
  EXPECT_EQ(c.save_dir_edit->text(), "/srv/caps");
  EXPECT_EQ(c.save_dir_edit->placeholderText(), "OS temp folder (default)");
  bool recommends_function_keys = false;
  // The results are ORed, so the recommendation may sit in any one of the page's hint labels.
  for (QLabel* l : h.page(ZORI_PAGE)->findChildren<QLabel*>(zori_u("hint")))
    recommends_function_keys |= l->text().contains(zori_u("A function key (F1\u2013F12, optionally with Ctrl/Shift) is recommended"));
  EXPECT_TRUE(recommends_function_keys);

  // Index 1 is "Image + text where supported", saved as "image"; index 1 of the quality list is
  // Medium, saved as "mid"; one click takes the switch from off to on. The two shortcuts are left
  // alone, so Save has to carry their display and combo through unchanged.
  c.delivery_combo->setCurrentIndex(1);
  c.quality->setCurrentIndex(1);
  c.auto_paste_switch->click();
  h.save();
  const Json v = h.config_on_disk()["veltrin"];
  EXPECT_EQ(v["hotkey"], (Json{{"display", "F3"}, {"combo", "<f3>"}}));
  EXPECT_EQ(v["hotkey_novoice"], (Json{{"display", "Shift+F3"}, {"combo", "<shift>+<f3>"}}));
  EXPECT_EQ(v["delivery"], "image");
  EXPECT_EQ(v["quality"], "mid");
  EXPECT_EQ(v["auto_paste_image"], true);
  EXPECT_EQ(v["save_dir"], "/srv/caps");
}

TEST(ZoriVodazPage, OddStoredValuesShowAndSaveTheirNeutralChoice) {
  // The stored values are Json and not strings, so that a case can hold the wrong type, such as
  // the number 42.
  struct Case {
    Json quality, delivery;
    const char* shown_quality;
    const char* saved_quality;
    const char* saved_delivery;
  };
  // Quality ignores case but not padding: "MID" reads as Medium, while "ultra", 42 and " low " all
  // fall back to High. Delivery must match exactly: "image" survives, but "IMAGE" and "teleport"
  // become "auto".
  for (const Case& c : {Case{"MID", "auto", "Medium", "mid", "auto"}, Case{"ultra", "teleport", "High", "high", "auto"},
                        Case{42, "IMAGE", "High", "high", "auto"}, Case{" low ", "image", "High", "high", "image"}}) {
    SCOPED_TRACE(c.quality.dump() + " " + c.delivery.dump());
    SettingsHarness h({.config = {{"veltrin", {{"quality", c.quality}, {"delivery", c.delivery}}}}});
    SettingsDialog& d = h.open();
    EXPECT_EQ(d._capture->quality->currentText(), zori_u(c.shown_quality));
    // Saved without touching a control, so the file receives what the page made of the odd value
    // when it loaded.
    h.save();
    const Json v = h.config_on_disk()["veltrin"];
    EXPECT_EQ(v["quality"], c.saved_quality);
    EXPECT_EQ(v["delivery"], c.saved_delivery);
  }
}

TEST(ZoriVodazPage, SaveFolderTrimmedBlankIsNullAndBrowseFillsIt) {
  for (const char* typed : {"", "    ", "\t \t"}) {
    // Starting from a real folder means a null on disk can come from nothing but the cleared
    // field.
    SettingsHarness h({.config = {{"veltrin", {{"save_dir", "/srv/caps"}}}}});
    SettingsDialog& d = h.open();
    d._capture->save_dir_edit->setText(zori_u(typed));
    h.save();
    EXPECT_TRUE(h.config_on_disk()["veltrin"]["save_dir"].is_null()) << "'" << typed << "'";
  }
  SettingsHarness h;
  SettingsDialog& d = h.open();
  QString caption, start;
  // The dialog's folder chooser is a replaceable function. This one notes what it was asked and
  // answers at once, so no modal window opens to block the test.
  d._choose_folder = [&](QWidget*, const QString& cap, const QString& from) {
    caption = cap;
    start = from;
    return zori_u("/home/someone/Captures");
  };
  // The button has no member used here; it is looked up by object name under the parent it shares
  // with the edit.
  d._capture->save_dir_edit->parentWidget()->findChild<QPushButton*>(zori_u("browseBtn"))->click();
  EXPECT_EQ(caption, zori_u("Choose a folder for saved captures"));
  EXPECT_EQ(d._capture->save_dir_edit->text(), zori_u("/home/someone/Captures"));
  h.save();
  // Not checked for existence: the folder is the user's to make.
  EXPECT_EQ(h.config_on_disk()["veltrin"]["save_dir"], "/home/someone/Captures");
}

TEST(ZoriVodazPage, AutoPasteGreyedUnderClipboardOnlyIsStillSaved) {
  // Both stored states are tried, because a greyed switch that always saved one fixed value would
  // pass with a single state.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    SettingsHarness h({.config = {{"insert_mode", "clipboard"}, {"veltrin", {{"auto_paste_image", on}}}}});
    SettingsDialog& d = h.open();
    auto* paste = d._capture->auto_paste_switch;
    EXPECT_FALSE(paste->isEnabled());
    EXPECT_EQ(paste->isChecked(), on);
    // The hint holds a link and is therefore rich text, which is why the ampersand in the page
    // name is expected as an entity.
    EXPECT_EQ(d._capture->auto_paste_hint->text(),
              zori_u("Auto-paste is off \u2014 Zori &amp; Vodaz captures stay on the clipboard for a manual Ctrl/Cmd+V. Turn "
                "it on under <a href=\"General\">General \u2192 \u201CWhen text is ready\u201D</a> (Smart or Insert); "
                "it applies to both dictation and Zori &amp; Vodaz."));
    // Its link selects the General page.
    d.go_to_page(ZORI_PAGE);
    // Emitting the signal by hand stands for a click on the link. The page was switched away from
    // General just before, so index 0 afterwards shows that the link did the moving.
    emit d._capture->auto_paste_hint->linkActivated(zori_u("General"));
    EXPECT_EQ(d._stack->currentIndex(), 0);
    h.save();
    EXPECT_EQ(h.config_on_disk()["veltrin"]["auto_paste_image"], on);
  }
  SettingsHarness h({.config = {{"insert_mode", "smart"}}});
  SettingsDialog& d = h.open();
  // Only insert_mode differs from the loop's setup in kind: with "smart" the switch becomes usable
  // and the hint explains what turning it off does.
  EXPECT_TRUE(d._capture->auto_paste_switch->isEnabled());
  EXPECT_EQ(d._capture->auto_paste_hint->text(),
            zori_u("Off leaves the image on the clipboard for a manual Ctrl/Cmd+V. (Auto-paste needs the OS input permission "
              "\u2014 e.g. Accessibility on macOS.) Governed by <a href=\"General\">General \u2192 \u201CWhen text is "
              "ready\u201D</a>."));
}

TEST(ZoriVodazPage, WindowSnapPassesThroughUnchanged) {
  // The null entry stands for a missing key: the loop leaves window_snap out instead of storing
  // null, and the expected result is then true.
  for (const Json& stored : {Json(false), Json(true), Json()}) {
    SCOPED_TRACE(stored.dump());
    Json veltrin = {{"delivery", "auto"}};
    if (!stored.is_null()) veltrin["window_snap"] = stored;
    SettingsHarness h({.config = {{"veltrin", veltrin}}});
    SettingsDialog& d = h.open();
    // Checked twice, first in the configuration the dialog would hand over and then in the file.
    // The conditional keeps get<bool>() away from the null case.
    EXPECT_EQ(d.result_config()["veltrin"]["window_snap"], stored.is_null() ? true : stored.get<bool>());
    h.save();
    EXPECT_EQ(h.config_on_disk()["veltrin"]["window_snap"], stored.is_null() ? true : stored.get<bool>());
  }
}

}  // namespace
}  // namespace vv::app
