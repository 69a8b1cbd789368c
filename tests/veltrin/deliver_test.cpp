// Capture delivery on a scripted backend with the real (in-process) clipboard: what each paste
// carried, in which order and after which wait, what is left staged, the result flags, the
// status lines, and a path token a POSIX shell reads back as the very path.
#include "veltrinvoice/veltrin/deliver.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QDir>
#include <QProcess>
#include <chrono>
#include <fstream>

#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"

namespace vv::veltrin {
namespace {

using Clock = std::chrono::steady_clock;
using detail::_path_token;

// A floating-point representation keeps the fraction; a cast to whole seconds would turn a wait of
// 0.37 s into 0 and make the bounds below meaningless.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each test starts with the target window 7 already in front and none of our own windows focused,
// so a plain run() has no focus change to wait for. Tests then alter ws_ and opts_ in place to
// describe a different desktop, and read what happened from ws_->pastes and from the clipboard.
class Deliver : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before the clipboard is fetched, since QGuiApplication::clipboard() needs a
    // live application object.
    ASSERT_NE(test::gui_app(), nullptr);
    cb_ = QGuiApplication::clipboard();
    // The clipboard outlives a single test, so content left by an earlier one could otherwise
    // satisfy a check here.
    cb_->clear();
    std::filesystem::create_directories(dir_.path() / "my caps");
    // The spaces in both the directory and the file name force the path token to be quoted; plain_
    // adds none, for the unquoted form.
    image_ = (dir_.path() / "my caps" / "shot 1.png").string();
    plain_ = (dir_.path() / "shot.png").string();
    // The uneven 40 x 30 size is checked again on the pasted image, where swapped sides would
    // show.
    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(QColor(10, 200, 30));
    ASSERT_TRUE(img.save(QString::fromStdString(image_)));
    ASSERT_TRUE(img.save(QString::fromStdString(plain_)));
    opts_.ws = ws_;
    opts_.clipboard = cb_;
    opts_.own_focus = [] { return false; };
    // Must equal the default ref of run(); any other number makes the delivery wait until its
    // focus timeout.
    ws_->foreground = std::int64_t{7};
  }
  DeliveryResult run(const std::optional<std::string>& text, const std::string& path,
                     winsys::TargetRef ref = std::int64_t{7}) {
    // opts_ is read at the time of the call, so a test can change one option between two runs and
    // keep the rest.
    return deliver(text, path, ref, opts_);
  }
  // Valid for image_ because its path needs quoting for white space only; other special characters
  // lead to single quotes, as the PathToken cases show.
  QString quoted() const { return "\"" + QString::fromStdString(image_) + "\""; }

  test::TempDir dir_;
  std::string image_, plain_;
  QClipboard* cb_ = nullptr;
  // Shared ownership lets opts_ and the timer callbacks hold the same fake, and lets CaseTable
  // swap in a new one for each row.
  std::shared_ptr<test::FakeWindowSystem> ws_ = std::make_shared<test::FakeWindowSystem>();
  DeliverOptions opts_;
};

TEST_F(Deliver, TextTargetGetsOnePasteOfTextAndQuotedPath) {
  ws_->capability = "text";
  const DeliveryResult r = run("  note \n", image_);
  ASSERT_EQ(ws_->pastes.size(), 1u);
  // The caption is trimmed and set between single spaces: "  note \n" becomes " note ", then the
  // quoted path, then one closing space so that typing can go on directly.
  EXPECT_EQ(ws_->pastes[0].text, " note " + quoted() + " ");
  EXPECT_TRUE(ws_->pastes[0].image.isNull());
  EXPECT_EQ(r.delivered, "path+text");
  EXPECT_EQ(r.capability, "text");
  EXPECT_TRUE(r.pasted && r.can_paste);
  EXPECT_FALSE(r.needs_manual_paste);
  EXPECT_EQ(status_text(r), "Zori & Vodaz: text + image path pasted");
  // A path without white space is never quoted; image only gives "path".
  ws_->pastes.clear();
  EXPECT_EQ(run(std::nullopt, plain_).delivered, "path");
  // pastes was emptied first, so index 0 belongs to this second run. Without a caption there is no
  // leading space, even on a text target.
  EXPECT_EQ(ws_->pastes[0].text, QString::fromStdString(plain_) + " ");
}

TEST_F(Deliver, ImageTargetGetsTheImageThenTheCaptionAfterTheWaits) {
  ws_->capability = "image";
  const auto t0 = Clock::now();
  const DeliveryResult r = run("note", image_);
  const auto t1 = Clock::now();
  ASSERT_EQ(ws_->pastes.size(), 2u);
  EXPECT_FALSE(ws_->pastes[0].image.isNull());
  // The first item offers no plain text, so the target cannot choose the path over the picture.
  EXPECT_FALSE(ws_->pastes[0].formats.contains("text/plain"));
  EXPECT_EQ(ws_->pastes[1].text, " note ");  // the image went through: one leading space, no path
  EXPECT_FALSE(ws_->pastes[1].formats.contains("image/png"));
  // The lower bound is the rule under test: the caption must not follow so closely that it
  // overtakes the image. The upper bound is loose to leave room for a slow machine.
  const double caption_wait = seconds(ws_->pastes[1].at - ws_->pastes[0].at);
  EXPECT_GE(caption_wait, 0.37);
  EXPECT_LT(caption_wait, 1.5);
  // After the last paste the call holds on before it returns. The clipboard ends up with a
  // different item than the one pasted, and a target that reads it late would receive that one
  // instead.
  EXPECT_GE(seconds(t1 - ws_->pastes[1].at), 0.145);
  // The target is in front from the start, so the first paste must not be held up by a focus wait.
  EXPECT_LT(seconds(ws_->pastes[0].at - t0), 0.5);
  // Afterwards the recovery item: text with the path, and the image.
  EXPECT_EQ(cb_->text(), " note " + quoted() + " ");
  EXPECT_FALSE(cb_->image().isNull());
  EXPECT_EQ(r.delivered, "image+text");
  EXPECT_FALSE(r.needs_manual_paste);
  EXPECT_EQ(status_text(r), "Zori & Vodaz: image + text pasted");
}

TEST_F(Deliver, UnknownTargetWithImageOnlyGetsTheUniversalItemOnce) {
  const DeliveryResult r = run("", image_);
  ASSERT_EQ(ws_->pastes.size(), 1u);
  // With an unknown capability one item offers text, image data and file URL together, and the
  // target takes whichever form it understands. The result still reports "image", although the
  // path was offered too.
  const auto& p = ws_->pastes[0];
  EXPECT_EQ(p.text, quoted() + " ");
  EXPECT_EQ(p.image.size(), QSize(40, 30));
  ASSERT_EQ(p.urls.size(), 1);
  EXPECT_EQ(p.urls[0], QUrl::fromLocalFile(QString::fromStdString(image_)));
  EXPECT_EQ(r.delivered, "image");
  EXPECT_EQ(r.capability, "unknown");
  EXPECT_EQ(status_text(r), "Zori & Vodaz: image pasted");
}

TEST_F(Deliver, UnknownTargetStillGetsTextAndPathWhenTheImagePhaseDoesNothing) {
  // Answers are used up in paste order: the image phase is refused, the text phase accepted.
  ws_->paste_answers = {false, true};
  const DeliveryResult r = run("note", plain_);
  ASSERT_EQ(ws_->pastes.size(), 2u);
  // Because the image did not arrive, the caption now carries the path; after a successful image
  // phase it is the caption alone. Unlike on a known text or image target, there is no leading
  // space.
  EXPECT_EQ(ws_->pastes[1].text, "note " + QString::fromStdString(plain_) + " ");
  EXPECT_TRUE(r.text_pasted);
  // pasted stays false although the text went through, which is how the status line can ask for
  // the image only.
  EXPECT_FALSE(r.pasted);
  EXPECT_TRUE(r.needs_manual_paste);
  EXPECT_EQ(status_text(r), "Text pasted \xE2\x80\x94 image on clipboard, press Ctrl/Cmd+V");
}

TEST_F(Deliver, CaseTable) {
  struct Case {
    const char* name;
    // Runs after the defaults are restored, so a row states only what differs from them.
    std::function<void(test::FakeWindowSystem&, DeliverOptions&)> setup;
    std::optional<std::string> text;
    // False means an empty image path is passed.
    bool image;
    const char* delivered;
    // Counts attempts, including those the fake answers with false: "text phase fails" expects 2.
    int pastes;
    // Tells whether any attempt carried image data, whatever its outcome.
    bool any_image_pasted;
    const char* status;
  };
  // In these rows delivered names what was meant for the target, not what arrived: "clipboard
  // insert mode" expects "image+text" with 0 pastes. An explicit mode wins over the capability in
  // both directions. In the last two rows the short focus_timeout ends the wait and nothing is
  // pasted, because either our own window keeps the focus or no window has it.
  const Case cases[] = {
      {"mode path never sends image data",
       [](auto& ws, auto& o) { ws.capability = "image"; o.mode = "path"; }, "note", true, "path+text", 1, false,
       "Zori & Vodaz: text + image path pasted"},
      {"auto paste image off", [](auto& ws, auto& o) { ws.capability = "image"; o.auto_paste_image = false; },
       "note", true, "image+text", 1, false, "Text pasted \xE2\x80\x94 image on clipboard, press Ctrl/Cmd+V"},
      {"text phase fails", [](auto& ws, auto&) { ws.capability = "image"; ws.paste_answers = {true, false}; },
       "note", true, "image+text", 2, true, "Image pasted \xE2\x80\x94 text on clipboard, press Ctrl/Cmd+V"},
      {"clipboard insert mode", [](auto& ws, auto& o) { ws.capability = "image"; o.auto_insert = false; }, "note",
       true, "image+text", 0, false, "Image + text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
      {"elevated target", [](auto& ws, auto&) { ws.blocks_injection = true; }, "note", false, "text", 0, false,
       "Text on clipboard \xE2\x80\x94 press Ctrl+V (elevated window blocks auto-paste)"},
      {"integrity query throws: counts as not elevated", [](auto& ws, auto&) { ws.blocks_injection_throws = true; },
       "note", false, "text", 1, false, "Zori & Vodaz: text pasted"},
      {"no synthetic paste", [](auto& ws, auto&) { ws.synth_paste_possible = false; }, std::nullopt, true, "image", 0,
       false, "Image (or its path) on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
      {"permission missing", [](auto& ws, auto&) { ws.input_permitted = false; }, "note", false, "text", 0, false,
       "Text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
      {"target not refocused",
       [](auto& ws, auto&) { ws.capability = "text"; ws.refocus_possible = true; ws.refocus_ok = false; }, "note", true,
       "path+text", 0, false, "Text + path on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
      {"mode image on a text target", [](auto& ws, auto& o) { ws.capability = "text"; o.mode = "image"; }, "",
       true, "image", 1, true, "Zori & Vodaz: image pasted"},
      {"image path only, manual", [](auto&, auto& o) { o.mode = "path"; o.auto_insert = false; }, "", true, "path", 0,
       false, "Image path on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
      {"focus never leaves our windows",
       [](auto& ws, auto& o) { ws.capability = "image"; o.own_focus = [] { return true; }; o.focus_timeout = 0.1; },
       "note", true, "image+text", 0, false, "Image + text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
      {"no window takes the focus back",
       [](auto& ws, auto& o) { ws.capability = "image"; ws.foreground = {}; o.focus_timeout = 0.1; },
       "note", true, "image+text", 0, false, "Image + text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake drops the recorded pastes, queued answers and flags of the previous row. It has
    // to be made before opts_.ws is set, or the options would keep pointing to the old one.
    ws_ = std::make_shared<test::FakeWindowSystem>();
    ws_->foreground = std::int64_t{7};
    // Resets every option, so the backend, the clipboard and the focus callback must all be
    // supplied again.
    opts_ = DeliverOptions{};
    opts_.ws = ws_;
    opts_.clipboard = cb_;
    opts_.own_focus = [] { return false; };
    opts_.settle = 0.01;  // the waits themselves are measured above
    // Cleared for each row, so the check for something left to paste cannot pass on the previous
    // row's item.
    cb_->clear();
    c.setup(*ws_, opts_);
    const DeliveryResult r = run(c.text, c.image ? image_ : std::string());
    EXPECT_EQ(r.delivered, c.delivered);
    EXPECT_EQ(static_cast<int>(ws_->pastes.size()), c.pastes);
    bool image_pasted = false;
    for (const auto& p : ws_->pastes) image_pasted |= !p.image.isNull();
    EXPECT_EQ(image_pasted, c.any_image_pasted);
    EXPECT_EQ(status_text(r), c.status);
    // Something is always left to paste by hand after a failure, and it ends in one space.
    if (r.needs_manual_paste && !r.clipboard_failed) {
      EXPECT_FALSE(cb_->text().isEmpty());
      // Exactly one closing space: "note " passes, "note" and "note  " do not.
      EXPECT_TRUE(cb_->text().endsWith(' ') && !cb_->text().endsWith("  "));
    }
    // Holds for the staged leftovers as well as for the pastes: path mode puts no image data on
    // the clipboard at any point.
    if (opts_.mode == "path") EXPECT_TRUE(cb_->image().isNull());
  }
}

TEST_F(Deliver, FocusReturningFromOurWindowsIsWaitedFor) {
  int asked = 0;
  // Answers true for the first three calls and false from the fourth on, so a delivery that asks
  // once and gives up cannot paste.
  opts_.own_focus = [&] { return ++asked < 4; };
  ws_->capability = "text";
  const DeliveryResult r = run("note", "");
  EXPECT_TRUE(r.pasted);
  EXPECT_GE(asked, 4);
  // So is a moment in which no window has the focus, once the overlays are gone.
  ws_->foreground = {};
  // The timer fires only if deliver() processes Qt events while it waits; a blocking sleep would
  // leave the foreground empty until the timeout. The copied pointer keeps the fake alive should
  // the callback run late.
  QTimer::singleShot(60, [ws = ws_] { ws->foreground = std::int64_t{7}; });
  // Baseline for the rest of the test: each following run that is counted must add exactly one
  // paste.
  const std::size_t before = ws_->pastes.size();
  EXPECT_TRUE(run("note", "").pasted);
  EXPECT_EQ(ws_->pastes.size(), before + 1);
  // And one in which the desktop still names a window of ours (the overlay it has not yet
  // noticed is gone), although Qt already says none of ours has the focus.
  winsys::AppIdentity ours;
  // The process id is what marks window 9 as ours; own_focus already answers false by this point.
  ours.pid = QCoreApplication::applicationPid();
  ws_->foreground = std::int64_t{9};
  ws_->foreground_owner = ours;
  // A default time_point stands for "not yet happened", so a paste that came before the callback
  // is caught even though no time was recorded.
  auto handed_back = std::make_shared<Clock::time_point>();
  QTimer::singleShot(60, [ws = ws_, handed_back] {
    ws->foreground = std::int64_t{7};
    // Cleared together with the switch to window 7, which would otherwise still be reported as
    // owned by this process.
    ws->foreground_owner.reset();
    *handed_back = Clock::now();
  });
  EXPECT_TRUE(run("note", "").pasted);
  ASSERT_EQ(ws_->pastes.size(), before + 2);
  EXPECT_NE(*handed_back, Clock::time_point{}) << "pasted while the desktop still named our window";
  EXPECT_GE(ws_->pastes.back().at, *handed_back);
  // And one in which another window (the window manager's own, say) holds the focus before the
  // target gets it back: the paste waits for the target...
  ws_->foreground = std::int64_t{8};
  auto target_back = std::make_shared<Clock::time_point>();
  QTimer::singleShot(60, [ws = ws_, target_back] {
    ws->foreground = std::int64_t{7};
    *target_back = Clock::now();
  });
  EXPECT_TRUE(run("note", "").pasted);
  ASSERT_EQ(ws_->pastes.size(), before + 3);
  EXPECT_NE(*target_back, Clock::time_point{}) << "pasted while another window had the focus";
  EXPECT_GE(ws_->pastes.back().at, *target_back);
  // ...but not for ever: after the bound the paste goes where the focus is.
  ws_->foreground = std::int64_t{8};
  // Shortened so the bound is reached quickly. A foreign window in front ends in a paste, whereas
  // the table's row with no focused window at all ends without one.
  opts_.focus_timeout = 0.1;
  EXPECT_TRUE(run("note", "").pasted);
  EXPECT_EQ(ws_->pastes.size(), before + 4);
  // Where the backend refocuses, a missing reference does not stop the paste.
  ws_->refocus_possible = true;
  // The same two settings stop the paste in the row "target not refocused", where a reference is
  // given. With an empty reference there is nothing to refocus, so the failed refocus must not
  // count.
  ws_->refocus_ok = false;
  EXPECT_TRUE(run("note", "", winsys::TargetRef{}).pasted);
}

TEST_F(Deliver, BadInputAndFailingClipboards) {
  // Nothing to deliver.
  DeliveryResult r = run(std::nullopt, (dir_.path() / "gone.png").string());
  EXPECT_EQ(r.delivered, "nothing");
  EXPECT_EQ(r.capability, "none");
  EXPECT_FALSE(r.needs_manual_paste);
  EXPECT_TRUE(ws_->pastes.empty());
  EXPECT_EQ(status_text(r), "Zori & Vodaz: nothing to deliver (the capture is no longer available)");
  // Text made only of white space counts as no text.
  EXPECT_EQ(run("   ", "").delivered, "nothing");

  // An image that does not load is delivered as text with its path.
  const auto junk = dir_.path() / "junk.png";
  { std::ofstream(junk) << "not a picture"; }
  // The stream was a temporary, so the file is already written and closed. The capability is set
  // to "image" to show that an unreadable picture falls back to the path even there.
  ws_->capability = "image";
  r = run("note", junk.string());
  EXPECT_EQ(r.delivered, "path+text");
  ASSERT_EQ(ws_->pastes.size(), 1u);
  EXPECT_EQ(ws_->pastes[0].text, " note " + QString::fromStdString(junk.string()) + " ");

  // A clipboard refusing the combined item: the image alone is staged, and the read-back says
  // the text is missing.
  opts_.auto_insert = false;
  // The callback owns the item it receives, so it must delete it before throwing.
  opts_.set_item = [](QClipboard*, QMimeData* d) {
    delete d;
    throw std::runtime_error("refused");
  };
  cb_->clear();
  r = run("note", image_);
  // The image is there and the delivery still counts as failed, because the staged content lacks
  // the text that was asked for.
  EXPECT_FALSE(cb_->image().isNull());
  EXPECT_TRUE(r.clipboard_failed);
  EXPECT_EQ(status_text(r), "Couldn't reach the clipboard on this system \xE2\x80\x94 nothing was staged");
  // An item silently lost (a write without focus) is noticed...
  opts_.set_item = [](QClipboard*, QMimeData* d) { delete d; };
  // Older content makes the clipboard non-empty, so the read-back must look for the new item and
  // not just for anything at all.
  cb_->setText("older");
  EXPECT_TRUE(run("note", image_).clipboard_failed);
  // ...but a clipboard that cannot be read back at all counts as staged.
  opts_.readable = [](QClipboard*) { return false; };
  // set_item still drops the item here; only the missing read-back changes the verdict. Manual
  // paste is needed because auto_insert is still off.
  r = run("note", image_);
  EXPECT_FALSE(r.clipboard_failed);
  EXPECT_TRUE(r.needs_manual_paste);
}

TEST(PathToken, IsOneLiteralShellWord) {
  struct Case {
    std::string path;
    std::string token;
  };
  // The cases go from no quotes, through double quotes for plain spaces, to single quotes for
  // characters a shell would act on, some of them even inside double quotes. A single quote cannot
  // appear within single quotes, so it's becomes 'it'\''s: close, escaped quote, reopen.
  const Case cases[] = {
      {"/tmp/VeltrinVoice/veltrin/veltrin-20240101-120000-0a1b2c3d.png",
       "/tmp/VeltrinVoice/veltrin/veltrin-20240101-120000-0a1b2c3d.png"},
      {"/home/ana/Bilder/Übersicht.png", "/home/ana/Bilder/Übersicht.png"},
      {"/home/ana/my caps/a.png", "\"/home/ana/my caps/a.png\""},
      {"/tmp/a\"b.png", "'/tmp/a\"b.png'"},
      {"/tmp/$(touch x)/a.png", "'/tmp/$(touch x)/a.png'"},
      {"/tmp/`id`.png", "'/tmp/`id`.png'"},
      {"/tmp/a\\b!c.png", "'/tmp/a\\b!c.png'"},
      {"/tmp/it's here.png", "'/tmp/it'\\''s here.png'"},
      {"/tmp/a\nb.png", "'/tmp/a\nb.png'"},
      {"/tmp/a;b&c|d*.png", "'/tmp/a;b&c|d*.png'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(_path_token(c.path, true), c.token);
    // What a shell makes of the token is the path itself, and nothing runs.
    QProcess sh;
    // Should a token ever be executed, the file made by the touch case would land in the temp
    // directory, not in the source or build tree.
    sh.setWorkingDirectory(QDir::tempPath());
    // Arguments go to the shell as a list, so /bin/sh is the only one to parse the token. The
    // fixed '%s' format prints backslashes unchanged and adds no newline, which allows an exact
    // comparison.
    sh.start("/bin/sh", {"-c", QString::fromStdString("printf '%s' " + c.token)});
    ASSERT_TRUE(sh.waitForFinished(5000));
    EXPECT_EQ(sh.readAllStandardOutput().toStdString(), c.path);
  }
  // On Windows only white space matters; its separator is a backslash.
  EXPECT_EQ(_path_token("C:\\Users\\ana\\a.png", false), "C:\\Users\\ana\\a.png");
  // Double quotes are enough here, and the backslashes stay single.
  EXPECT_EQ(_path_token("C:\\Users\\ana\\my caps\\a.png", false), "\"C:\\Users\\ana\\my caps\\a.png\"");
}

TEST(StatusText, EveryLine) {
  struct Case {
    // Json instead of DeliveryResult, so a row can leave out keys or not be an object at all, as
    // "junk" does.
    util::Json result;
    const char* line;
  };
  const char* dash = "\xE2\x80\x94";
  auto manual = [](const char* word) { return util::Json{{"delivered", word}, {"needs_manual_paste", true}}; };
  // Rows with an empty line take their text from want, by position. Their order also shows which
  // flag wins: clipboard_failed and blocked_elevated each override the general manual-paste line,
  // and an unlisted word such as "agent" gets the text line.
  const Case cases[] = {
      {{{"delivered", "nothing"}}, "Zori & Vodaz: nothing to deliver (the capture is no longer available)"},
      {{{"delivered", "image"}, {"clipboard_failed", true}, {"needs_manual_paste", true}}, ""},
      {{{"delivered", "image"}, {"text_pasted", true}, {"needs_manual_paste", true}}, ""},
      {{{"delivered", "path"}, {"text_pasted", true}, {"needs_manual_paste", true}}, ""},
      {{{"delivered", "image+text"}, {"pasted", true}, {"text_failed", true}, {"needs_manual_paste", true}}, ""},
      {manual("image+text"), ""},
      {manual("image"), ""},
      {manual("path+text"), ""},
      {manual("path"), ""},
      {manual("text"), ""},
      {manual("agent"), ""},
      {{{"delivered", "text"}, {"needs_manual_paste", true}, {"blocked_elevated", true}}, ""},
      {{{"delivered", "image+text"}}, "Zori & Vodaz: image + text pasted"},
      {{{"delivered", "image"}}, "Zori & Vodaz: image pasted"},
      {{{"delivered", "path+text"}}, "Zori & Vodaz: text + image path pasted"},
      {{{"delivered", "path"}}, "Zori & Vodaz: image path pasted"},
      {{{"delivered", "text"}}, "Zori & Vodaz: text pasted"},
      {{{"delivered", "agent"}, {"needs_manual_paste", false}}, "Zori & Vodaz: delivered"},
      {"junk", "Zori & Vodaz: delivered"},
  };
  // Entry i belongs to cases[i] for the first 12 rows, so a row added or moved among them needs
  // the same change here. Rows from index 12 on carry their own line.
  const std::string want[] = {
      cases[0].line,
      std::string("Couldn't reach the clipboard on this system ") + dash + " nothing was staged",
      std::string("Text pasted ") + dash + " image on clipboard, press Ctrl/Cmd+V",
      std::string("Image path on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Image pasted ") + dash + " text on clipboard, press Ctrl/Cmd+V",
      std::string("Image + text on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Image (or its path) on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Text + path on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Image path on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Text on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Text on clipboard ") + dash + " press Ctrl/Cmd+V",
      std::string("Text on clipboard ") + dash + " press Ctrl+V (elevated window blocks auto-paste)",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].result.dump());
    EXPECT_EQ(status_text(cases[i].result), i < std::size(want) ? want[i] : std::string(cases[i].line));
  }
  // The map form carries every flag in order.
  DeliveryResult r;
  r.delivered = "image";
  r.pasted = true;
  // Going through from_json and back shows that no value is lost on the way, including the flags
  // left at their defaults.
  EXPECT_EQ(DeliveryResult::from_json(r.to_json()).to_json(), r.to_json());
  // Checks that keys keep insertion order; in a container that sorts them, a name such as
  // "blocked_elevated" would come before "delivered".
  EXPECT_EQ(r.to_json().begin().key(), "delivered");
}

}  // namespace
}  // namespace vv::veltrin
