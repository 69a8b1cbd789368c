// Capture previews and their thumbnails on a real (offscreen) button with generated image files:
// the placeholder has the final size and the pixels come from the "history-thumbs" worker only;
// folds, rewrites, the cache's bound, shared decodes, late and forgotten results, files that are
// gone, empty, truncated, not images or absurdly large; and what may be opened in a viewer.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/history/history_fixture.h"
#include "support/log_files.h"
#include "veltrinvoice/app/history/history_thumbs.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::Spec;
using util::Json;

// Holds the worker before each decode until released.
class Gate {
 public:
  // Only raises the flag: a decode that has already passed wait() runs on. The tests therefore
  // close the gate before they make the request they want to catch.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Notified after the inner scope has given up the mutex, so a woken worker does not run
    // straight into a lock that is still held.
    cv_.notify_all();
  }
  // Runs on the worker through the hook that loader() installs. The arrival is counted before
  // blocking, so a test that sees the number knows the decode has started and stands at the gate.
  // Arrivals at an open gate count too, so the number is a running total for the whole test.
  void wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.wait(lock, [&] { return !held_; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int arrived_ = 0;
};

// Fixture that writes image files below the test's home directory and reads the results back from
// the widgets by object name. A test that needs to stop the worker goes through loader(), which
// ties the gate to the button's thumbnail loader.
class HistoryThumbs : public testing_support::HistoryTest {
 protected:
  // Writing an existing name again replaces the file under the same path, which the rewrite test
  // relies on.
  std::string png(const std::string& name, int w, int h, const char* colour) {
    const fs::path p = home_.path() / "caps" / name;
    fs::create_directories(p.parent_path());
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor(colour));
    EXPECT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
    return p.string();
  }
  std::string raw(const std::string& name, const std::string& bytes) {
    const fs::path p = home_.path() / "caps" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is handed out.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  detail::HistoryThumbLoader& loader(FloatingButton& b) {
    auto& l = b._history_thumbs();
    // The hook owns a share of the gate, so a worker that outlives the loader, or even the test
    // body, still waits on a live object. A loader created after a reset has no hook until this
    // runs again.
    l.set_before_decode([g = gate_](const std::string&) { g->wait(); });
    return l;
  }
  // Gives null when the card has no thumbnail label, as for a file that is gone; the card index
  // itself must exist.
  static QLabel* thumb(FloatingButton& b, int card = 0) {
    return cards(b)[static_cast<std::size_t>(card)]->findChild<QLabel*>(QStringLiteral("historyThumb"));
  }
  static QString title(FloatingButton& b, int card = 0) {
    auto* t = cards(b)[static_cast<std::size_t>(card)]->findChild<QLabel*>(QStringLiteral("historyPreviewTitle"));
    return t ? t->text() : QString();
  }
  // The colour in the middle of what a label shows, or nothing when it shows no opaque pixels.
  static std::optional<QString> shown(QLabel* l) {
    if (!l || l->pixmap().isNull()) return std::nullopt;
    const QImage img = l->pixmap().toImage();
    // The test images are filled with one colour, so the centre pixel stands for the whole picture
    // at whatever scale. A transparent placeholder and a missing pixmap both read as nothing here;
    // where the difference matters, the tests look at the pixmap itself.
    const QColor c = img.pixelColor(img.width() / 2, img.height() / 2);
    if (c.alpha() == 0) return std::nullopt;
    return c.name();
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(HistoryThumbs, ThePlaceholderHasTheFinalSizeAndPixelsComeOnlyFromTheWorker) {
  auto& b = make_enhancing();
  const std::string wide = png("veltrin-wide.png", 640, 400, "#3366cc");
  const std::string small = png("veltrin-small.png", 120, 80, "#cc3333");
  set_history(b, {{.kind = "veltrin", .text = "", .image = wide}, {.kind = "veltrin", .text = "note", .image = small}});
  auto& l = loader(b);
  // With the worker stopped before the popup opens, no pixels can arrive ahead of the first-frame
  // checks.
  gate_->hold();
  b._open_history_popup();
  // The first frame: only headers were read, each label holds a transparent image of its size.
  QLabel* a = thumb(b, 0);
  QLabel* c = thumb(b, 1);
  ASSERT_TRUE(a && c);
  // The height is the tighter limit: 171 / 400 = 0.4275, and 640 * 0.4275 = 273.6, cut to 273.
  EXPECT_EQ(a->pixmap().size(), QSize(273, 171)) << "fitted into 297 x 171, aspect kept";
  EXPECT_EQ(c->pixmap().size(), QSize(120, 80)) << "a small image at its own size";
  EXPECT_EQ(shown(a), std::nullopt);
  EXPECT_EQ(title(b, 0), "Screen capture \u00B7 640\u00D7400");
  EXPECT_EQ(a->toolTip(), "Click to paste image \u2014 or drag it into another app");
  EXPECT_EQ(c->toolTip(), "Click to paste text + image \u2014 or drag it into another app");
  gate_->release();
  // Waiting runs the event loop, which the results need in order to reach the labels on this
  // thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(a) && shown(c); }, 5000));
  EXPECT_EQ(*shown(a), "#3366cc");
  EXPECT_EQ(*shown(c), "#cc3333");
  EXPECT_EQ(a->pixmap().size(), QSize(273, 171)) << "no new layout when the pixels arrive";
  const auto decodes = l.decodes();
  ASSERT_EQ(decodes.size(), 2u);
  for (const auto& [path, thread] : decodes) EXPECT_EQ(thread, "history-thumbs");
  EXPECT_NE(util::current_thread_name(), "history-thumbs");
}

TEST_F(HistoryThumbs, AFoldSurvivesReopeningWithoutADecodeAndExpandingDecodesOnce) {
  auto& b = make_enhancing();
  set_history(b, {{.kind = "veltrin", .text = "", .image = png("veltrin-f.png", 300, 200, "#118811")}});
  auto& l = loader(b);
  open(b);
  auto* fold = cards(b)[0]->findChild<QPushButton*>(QStringLiteral("historyFoldBtn"));
  EXPECT_EQ(fold->toolTip(), "Collapse preview");
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.decodes().size() == 1u; }, 5000));
  fold->click();
  EXPECT_EQ(fold->toolTip(), "Expand preview");
  EXPECT_TRUE(thumb(b)->isHidden());
  // The fold is remembered on the button, not in the loader or the card, so it outlasts both the
  // closed menu and the loader reset below.
  EXPECT_EQ(b._history_collapsed, std::set<std::string>{"1"});
  b._history_menu->close();

  // A fresh start of the loader: a folded preview asks it for nothing.
  b._history_thumb_loader.reset();
  auto& fresh = loader(b);
  open(b);
  fold = cards(b)[0]->findChild<QPushButton*>(QStringLiteral("historyFoldBtn"));
  EXPECT_EQ(fold->toolTip(), "Expand preview");
  EXPECT_TRUE(thumb(b)->isHidden());
  // A decode that must not happen gives nothing to wait for, so the test lets things settle before
  // it looks at the empty list.
  settle();
  EXPECT_TRUE(fresh.decodes().empty());
  fold->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(thumb(b)).has_value(); }, 5000));
  // One click folds and the next unfolds. The count of one below shows that the second unfolding
  // started no further decode.
  fold->click();
  fold->click();
  settle();
  EXPECT_EQ(fresh.decodes().size(), 1u) << "expanding again uses what it has";
  EXPECT_TRUE(b._history_collapsed.empty());
}

TEST_F(HistoryThumbs, ARewrittenFileGetsItsNewThumbnail) {
  auto& b = make_enhancing();
  const std::string p = png("veltrin-r.png", 200, 100, "#ff0000");
  set_history(b, {{.kind = "veltrin", .text = "", .image = p}});
  auto& l = loader(b);
  open(b);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(thumb(b)) == "#ff0000"; }, 5000));
  b._history_menu->close();
  // Same path, but the width changes along with the colour, so the two versions differ in size as
  // well as in content.
  png("veltrin-r.png", 210, 100, "#0000ff");
  open(b);
  // Having no pixels yet also passes: the placeholder may show until the new decode arrives, but
  // not the old red.
  EXPECT_NE(shown(thumb(b)), "#ff0000") << "never the predecessor's pixels";
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(thumb(b)) == "#0000ff"; }, 5000));
  EXPECT_EQ(l.decodes().size(), 2u);
  EXPECT_EQ(l.cached(), 1u) << "the old version left the cache";
}

TEST_F(HistoryThumbs, TheCacheKeeps28AndTwoWaitersShareOneDecode) {
  auto& b = make_enhancing();
  auto& l = loader(b);
  std::vector<std::string> files;
  std::vector<std::unique_ptr<QLabel>> labels;
  // One file more than the 28 the cache keeps, so exactly one has to go. The labels are owned by
  // the vector because the loader is given plain pointers and has to find them alive when results
  // arrive.
  for (int i = 0; i < 29; ++i) {
    files.push_back(png("veltrin-" + std::to_string(i) + ".png", 20, 20, "#445566"));
    labels.push_back(std::make_unique<QLabel>());
    l.request(files.back(), QSize(20, 20), 1.0, labels.back().get());
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.decodes().size() == 29u && l.waiting() == 0u; }, 10000));
  EXPECT_EQ(l.cached(), 28u);
  EXPECT_FALSE(l.is_cached(files[0])) << "the least recently used went";
  QLabel again;
  // The last file requested is still cached, and no events are processed before the check, so the
  // pixmap must have been set inside request() itself.
  l.request(files[28], QSize(20, 20), 1.0, &again);
  EXPECT_FALSE(again.pixmap().isNull()) << "a cached thumbnail is set at once";
  l.request(files[0], QSize(20, 20), 1.0, &again);
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.decodes().size() == 30u; }, 5000)) << "decoded again";

  // Two cards of one file while it is being decoded: one decode, both painted.
  const std::string shared = png("veltrin-shared.png", 50, 40, "#abcdef");
  gate_->hold();
  QLabel first, second;
  l.request(shared, QSize(50, 40), 1.0, &first);
  l.request(shared, QSize(50, 40), 1.0, &second);
  // 29 arrivals from the loop, one for the repeated first file and one for this shared file make
  // 31. A separate decode for the second label would push the decode count checked below to 32.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_->arrived() == 31; }, 5000));
  gate_->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(&first) && shown(&second); }, 5000));
  EXPECT_EQ(l.decodes().size(), 31u);
}

TEST_F(HistoryThumbs, ALateResultIsCachedForTheNextOpeningAndAForgottenOneIsDropped) {
  auto& b = make_enhancing();
  const std::string p = png("veltrin-late.png", 100, 60, "#228822");
  set_history(b, {{.kind = "veltrin", .text = "", .image = p}});
  auto& l = loader(b);
  gate_->hold();
  open(b);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_->arrived() == 1; }, 5000));
  b._history_menu->close();
  // Closing the menu may only schedule its widgets for deletion. Delivering the deferred deletes
  // now makes sure the label is really gone before the gate lets the decode finish.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  gate_->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.is_cached(p); }, 5000)) << "cached although its label is gone";
  // The check follows directly, with no wait in between, so the colour can only come from the
  // cached result.
  b._open_history_popup();
  EXPECT_EQ(shown(thumb(b)), "#228822") << "painted in the next opening's first frame";
  b._history_menu->close();

  // Forgotten while its decode runs: the result finds nobody and is not kept.
  const std::string q = png("veltrin-forgotten.png", 100, 60, "#882222");
  gate_->hold();
  QLabel label;
  l.request(q, QSize(100, 60), 1.0, &label);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_->arrived() == 2; }, 5000));
  // The decode is already under way at this point, so forgetting cannot prevent it and has to take
  // effect on its result.
  b._history_thumbs_forget(q);
  gate_->release();
  // A dropped result still counts as a decode, which gives the test something to wait for before
  // it checks that nothing was kept.
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.decodes().size() == 2u; }, 5000));
  settle();
  EXPECT_FALSE(l.is_cached(q));
  EXPECT_TRUE(label.pixmap().isNull());
}

TEST_F(HistoryThumbs, FilesThatAreGoneEmptyTruncatedOrNotImages) {
  auto& b = make_enhancing();
  const std::string gone = png("veltrin-gone.png", 40, 40, "#000000");
  fs::remove(gone);
  const std::string full = png("veltrin-full.png", 400, 300, "#123456");
  std::string bytes;
  {
    std::ifstream in(full, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A PNG begins with its header chunk, so the first half still names 400 x 300 while part of the
  // pixel data is missing.
  const std::string truncated = raw("veltrin-trunc.png", bytes.substr(0, bytes.size() / 2));
  const std::string empty = raw("veltrin-empty.png", "");
  const std::string text = raw("veltrin-text.png", "just some words, not an image");
  set_history(b, {{.kind = "veltrin", .text = "", .image = gone},
                  {.kind = "veltrin", .text = "", .image = truncated},
                  {.kind = "veltrin", .text = "", .image = empty},
                  {.kind = "veltrin", .text = "", .image = text}});
  auto& l = loader(b);
  open(b);
  auto* missing = cards(b)[0]->findChild<QLabel*>(QStringLiteral("historyPreviewMissing"));
  ASSERT_TRUE(missing);
  // "⤬ image unavailable": the crossed-out mark is U+292C (UTF-8 E2 A4 AC).
  EXPECT_EQ(missing->text().toUtf8(), QByteArray("\xE2\xA4\xAC image unavailable"));
  EXPECT_FALSE(cards(b)[0]->findChild<QPushButton*>(QStringLiteral("historyFoldBtn"))) << "no fold or open button";
  // The header of a truncated file still names its size; the decode fails and the placeholder stays.
  EXPECT_EQ(title(b, 1), "Screen capture \u00B7 400\u00D7300");
  // 171 / 300 = 0.57, and 400 * 0.57 = 228.
  EXPECT_EQ(thumb(b, 1)->pixmap().size(), QSize(228, 171));
  for (int i : {2, 3}) {
    EXPECT_EQ(title(b, i), "Screen capture") << i;
    EXPECT_TRUE(thumb(b, i)->pixmap().isNull()) << "no placeholder without a size";
    EXPECT_TRUE(cards(b)[static_cast<std::size_t>(i)]->findChild<QPushButton*>(QStringLiteral("historyThumbOpen")));
  }
  // A failed decode is listed as well. The missing file and the two without a readable size add
  // nothing, so the count stays at one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.decodes().size() == 1u; }, 5000)) << "only the truncated file was asked for";
  settle();
  EXPECT_EQ(shown(thumb(b, 1)), std::nullopt);
  EXPECT_EQ(l.cached(), 0u);
}

// A PNG whose header claims `w` x `h` pixels, with nothing behind it.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  // The CRC-32 that PNG chunks carry, bit by bit. 0 - (c & 1) is all ones when the low bit is set
  // and zero otherwise, so the polynomial is mixed in without a branch. Reading the bytes as
  // unsigned matters: 60000 is 0xEA60, and 0xEA as a signed char would spread ones over the upper
  // bits.
  auto crc32 = [](const std::string& data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : data) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  // PNG stores its integers with the high byte first: 13 becomes 00 00 00 0D.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The explicit length keeps the zero bytes, at which a plain literal would end. Width, height
  // and these five bytes make 4 + 4 + 5 = 13, the chunk length written below; the checksum covers
  // the type and data but not the length.
  const std::string body = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc32(body)) + be32(0) + "IDAT" +
         be32(crc32("IDAT")) + be32(0) + "IEND" + be32(crc32("IEND"));
}

TEST_F(HistoryThumbs, AnAbsurdHeaderSizeIsFittedAndNeverDecodedAtFullSize) {
  auto& b = make_enhancing();
  const std::string huge = raw("veltrin-huge.png", png_header(60000, 60000));
  set_history(b, {{.kind = "veltrin", .text = "", .image = huge}});
  auto& l = loader(b);
  open(b);
  EXPECT_EQ(title(b), "Screen capture \u00B7 60000\u00D760000");
  // A square is bound by the height limit, 171, not by the width limit of 297.
  EXPECT_EQ(thumb(b)->pixmap().size(), QSize(171, 171));
  ASSERT_TRUE(QTest::qWaitFor([&] { return l.decodes().size() == 1u; }, 10000));
  settle();
  EXPECT_EQ(l.cached(), 0u);
  // Called directly on this thread, without loader or cache. At four bytes a pixel the claimed
  // size would need 14.4 GB, so the call has to fail without building the full picture.
  EXPECT_TRUE(detail::decode_thumbnail(huge, 171, 171).isNull());
}

TEST_F(HistoryThumbs, TheLoaderGoesWithoutWaitingForADecodeAndTheWorkerNeverReportsToIt) {
  auto& b = make_enhancing();
  const std::string p = png("veltrin-quit.png", 100, 60, "#777777");
  auto& l = loader(b);
  gate_->hold();
  QLabel label;
  l.request(p, QSize(100, 60), 1.0, &label);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_->arrived() == 1; }, 5000));
  EXPECT_TRUE(l.worker_alive());
  b._history_thumb_loader.reset();  // returns while the decode is held
  gate_->release();
  // The worker ends on its own: the block it shared (and the hook in it) goes with it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate_.use_count() == 1; }, 5000));
  // Delivers anything the worker might have posted before it ended, so the empty label below is
  // not just a result still in the queue.
  QCoreApplication::processEvents();
  EXPECT_TRUE(label.pixmap().isNull()) << "nothing arrived anywhere";
}

// ---- Opening a capture ---------------------------------------------------------------------

TEST_F(HistoryThumbs, OnlyTheAppsOwnCapturesThatReadAsImagesAreOpened) {
  auto& b = make_enhancing();
  std::vector<QUrl> opened;
  // Records the URLs in place of starting the desktop's viewer, so the list shows exactly what
  // would have been opened.
  b._open_url = [&](const QUrl& u) {
    opened.push_back(u);
    return true;
  };
  const fs::path own = history_store::images_dir();
  fs::create_directories(own);
  QImage img(10, 10, QImage::Format_RGB32);
  img.fill(Qt::red);
  ASSERT_TRUE(img.save(QString::fromStdString((own / "veltrin-a.png").string())));
  const fs::path chosen = home_.path() / "my-captures";
  fs::create_directories(chosen);
  ASSERT_TRUE(img.save(QString::fromStdString((chosen / "veltrin-b.png").string())));
  // Makes the configured save directory a second place whose captures may be opened, beside the
  // app's own image directory.
  use_config(Json{{"veltrin", {{"save_dir", chosen.string()}}}});
  const std::string outside = png("veltrin-outside.png", 10, 10, "#00ff00");
  const std::string script = (own / "veltrin-x.png").string();
  // Right directory and right ending, so only a look at the content can tell that this is no
  // image.
  std::ofstream(script) << "#!/bin/sh\necho not an image\n";
  // The link lies in the app's directory and leads to a valid image, so it is refused only if the
  // place it points to counts, not the place it is named in.
  fs::create_symlink(outside, own / "veltrin-link.png");

  b._open_image((own / "veltrin-a.png").string());
  b._open_image((chosen / "veltrin-b.png").string());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString((own / "veltrin-a.png").string())));

  for (const std::string& refused : {outside, script, (own / "veltrin-link.png").string(),
                                     (own / "veltrin-missing.png").string(), std::string()}) {
    // Cleared each time, so that every refusal has to set the message itself and cannot pass on
    // the one left by the case before.
    b.setToolTip(QString());
    b._open_image(refused);
    EXPECT_EQ(b.toolTip(), "Image no longer available") << refused;
  }
  EXPECT_EQ(opened.size(), 2u) << "nothing else reached the desktop's handler";
}

}  // namespace
}  // namespace vv::app
