/*
 * Checks taking a snapshot of the clipboard, putting it back at once and putting it back after a
 * delay. The fixture fetches the GUI application and starts each test from a cleared clipboard.
 * The usual path is to place the user's content, call snapshot, overwrite the clipboard with a
 * payload and then restore, which goes ahead only while the clipboard text still equals the
 * payload. The last test needs the opposite setting, a process without an application, so it does
 * not use the fixture.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

#include "support/gui_app.h"
#include "support/x_session.h"
#include "veltrinvoice/winsys/clipboard_safe.h"

namespace vv::clipboard_safe {
namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::gui_app();
    // GTEST_SKIP returns from SetUp, so clipboard_ stays null here; gtest then leaves out the test
    // body, which would dereference it.
    if (!app_) GTEST_SKIP() << "no GUI application can be created in this process";
    clipboard_ = QGuiApplication::clipboard();
    clipboard_->clear();
  }
  QImage image(QColor color) {
    QImage img(16, 8, QImage::Format_RGB32);
    img.fill(color);
    return img;
  }
  QApplication* app_ = nullptr;
  QClipboard* clipboard_ = nullptr;
};

TEST_F(ClipboardTest, SnapshotRecordsEachFlavour) {
  // setMimeData takes ownership of the object, so the test must not delete it.
  auto* data = new QMimeData;
  data->setHtml("<b>bold</b>");
  data->setText("bold");
  data->setUrls({QUrl("https://example.org/a"), QUrl::fromLocalFile("/tmp/b.txt")});
  clipboard_->setMimeData(data);
  auto snap = snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->empty);
  EXPECT_EQ(snap->html, "<b>bold</b>");
  EXPECT_EQ(snap->text, "bold");
  ASSERT_TRUE(snap->urls);
  EXPECT_EQ(snap->urls->size(), 2);
  EXPECT_FALSE(snap->image);

  clipboard_->clear();
  auto empty = snapshot();
  // A cleared clipboard still yields a snapshot, with its empty flag set and no flavour in it;
  // that differs from no snapshot at all.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty);
  EXPECT_FALSE(empty->text || empty->html || empty->urls || empty->image);
}

TEST_F(ClipboardTest, RestoreOnlyWhileThePayloadIsThere) {
  clipboard_->setText("what the user copied");
  auto snap = snapshot();
  const std::string payload = "hello ";
  clipboard_->setText(QString::fromStdString(payload));
  EXPECT_TRUE(restore_if_ours(clipboard_, snap, payload));
  EXPECT_EQ(clipboard_->text(), "what the user copied");

  // The user copied something else meanwhile: their copy stays.
  clipboard_->setText("newer copy");
  EXPECT_FALSE(restore_if_ours(clipboard_, snap, payload));
  EXPECT_EQ(clipboard_->text(), "newer copy");

  // The trailing space counts.
  clipboard_->setText("hello");
  EXPECT_FALSE(restore_if_ours(clipboard_, snap, payload));

  // The user copied exactly the payload again: indistinguishable, the restore runs.
  clipboard_->setText("hello ");
  EXPECT_TRUE(restore_if_ours(clipboard_, snap, payload));
  EXPECT_EQ(clipboard_->text(), "what the user copied");
}

TEST_F(ClipboardTest, RestoreBringsBackWhatWasThere) {
  // HTML with its plain-text twin comes back as one item.
  auto* data = new QMimeData;
  data->setHtml("<i>x</i>");
  data->setText("x");
  clipboard_->setMimeData(data);
  auto html = snapshot();
  clipboard_->setText("p ");
  ASSERT_TRUE(restore_if_ours(clipboard_, html, "p "));
  const QMimeData* back = clipboard_->mimeData();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->html(), "<i>x</i>");
  EXPECT_EQ(back->text(), "x");

  // Only an image: the payload text is still there afterwards, so the image comes back.
  clipboard_->setImage(image(Qt::green));
  auto img = snapshot();
  ASSERT_TRUE(img && img->image);
  EXPECT_FALSE(img->text);
  clipboard_->setText("p ");
  ASSERT_TRUE(restore_if_ours(clipboard_, img, "p "));
  EXPECT_EQ(QColor(clipboard_->image().pixel(0, 0)), QColor(Qt::green));
  EXPECT_FALSE(clipboard_->mimeData()->hasText());

  // An empty clipboard before the paste is empty again after it.
  clipboard_->clear();
  auto empty = snapshot();
  clipboard_->setText("p ");
  ASSERT_TRUE(restore_if_ours(clipboard_, empty, "p "));
  EXPECT_TRUE(clipboard_->text().isEmpty());
  // After a clear, mimeData may be null or an object without formats; either counts as empty.
  EXPECT_TRUE(clipboard_->mimeData() == nullptr || clipboard_->mimeData()->formats().isEmpty());
}

TEST_F(ClipboardTest, ScheduledRestoreRunsOnceLater) {
  clipboard_->setText("before");
  auto snap = snapshot();
  clipboard_->setText("payload ");
  schedule_restore(snap, "payload ", 0);  // 0 counts as 1 ms
  EXPECT_EQ(clipboard_->text(), "payload ");  // never synchronous
  EXPECT_TRUE(test::spin_until([&] { return clipboard_->text() == "before"; }, 2));

  // A missing snapshot schedules nothing.
  clipboard_->setText("payload ");
  schedule_restore(std::nullopt, "payload ", 1);
  // The predicate never holds, so this waits out the full 0.05 and gives a restore scheduled by
  // mistake the time to run. The return value has no meaning here.
  test::spin_until([] { return false; }, 0.05);
  EXPECT_EQ(clipboard_->text(), "payload ");
}

TEST(ClipboardWithoutApplication, NothingIsReadOrScheduled) {
  // If an application already exists in the process, this test skips, so it does its work only
  // when run apart from tests that create one.
  if (QCoreApplication::instance()) GTEST_SKIP() << "needs a process without a GUI application";
  ::testing::internal::CaptureStderr();
  auto snap = snapshot();
  schedule_restore(ClipboardSnapshot{}, "x", 10);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(snap);
  EXPECT_EQ(err,
            "clipboard snapshot failed: no QApplication for clipboard access\n"
            "clipboard restore not scheduled: no QApplication for clipboard access\n");
  // With a null clipboard and no snapshot the answer is a plain false.
  EXPECT_FALSE(restore_if_ours(nullptr, snap, "x"));
}

}  // namespace
}  // namespace vv::clipboard_safe
