/*
 * Checks both directions of the hotkey text: key presses and key sequences turned into a binding,
 * and combo strings split back into tokens. A binding holds a display text for people and a combo
 * text for the code that reads it. The table and the event tests fix the exact spelling, the token
 * tests fix what the grammar accepts, and the final test joins the two by feeding recorder output
 * to the splitter.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>

#include <stdexcept>

#include "veltrinvoice/winsys/hotkeys.h"

namespace vv {
namespace {

// Joining both texts lets one comparison cover them; a missing binding reads as "null".
std::string describe(const std::optional<HotkeyBinding>& b) {
  return b ? b->display + " | " + b->combo : "null";
}

TEST(ComboFromKey, Table) {
  using Qt::AltModifier;
  using Qt::ControlModifier;
  using Qt::KeypadModifier;
  using Qt::MetaModifier;
  using Qt::ShiftModifier;
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    OsKind os;
    const char* expected;  // "display | combo" or "null"
  };
  // Modifiers come out in a fixed order: Ctrl, Alt, Shift, then Win or Cmd. The keypad flag adds
  // no token, and Enter and Return share one name. The accented key takes its character from the
  // typed text: with Shift, the display keeps É while the combo stores é.
  const std::vector<Case> cases = {
      {Qt::Key_1, ControlModifier, "", OsKind::Other, "Ctrl+1 | <ctrl>+1"},
      {Qt::Key_QuoteLeft, ControlModifier, "", OsKind::Other, "Ctrl+` | <ctrl>+`"},
      {Qt::Key_A, ControlModifier | ShiftModifier, "", OsKind::Other, "Ctrl+Shift+A | <ctrl>+<shift>+a"},
      {Qt::Key_F5, MetaModifier, "", OsKind::Other, "Win+F5 | <cmd>+<f5>"},
      {Qt::Key_F5, MetaModifier, "", OsKind::Windows, "Win+F5 | <cmd>+<f5>"},
      {Qt::Key_F5, MetaModifier, "", OsKind::MacOS, "Cmd+F5 | <cmd>+<f5>"},
      {Qt::Key_Enter, AltModifier | KeypadModifier, "", OsKind::Other, "Alt+Enter | <alt>+<enter>"},
      {Qt::Key_Return, AltModifier, "", OsKind::Other, "Alt+Enter | <alt>+<enter>"},
      {Qt::Key_F30, {}, "", OsKind::Other, "F30 | <f30>"},
      {Qt::Key_F35, {}, "", OsKind::Other, "F35 | <f35>"},
      {Qt::Key_Eacute, {}, "é", OsKind::Other, "é | é"},
      {Qt::Key_Eacute, ShiftModifier, "É", OsKind::Other, "Shift+É | <shift>+é"},
      {Qt::Key_PageDown, ControlModifier | AltModifier | ShiftModifier | MetaModifier, "", OsKind::Other,
       "Ctrl+Alt+Shift+Win+PgDn | <ctrl>+<alt>+<shift>+<cmd>+<page_down>"},
      {Qt::Key_Delete, {}, "", OsKind::Other, "Del | <delete>"},
      {Qt::Key_Backslash, AltModifier, "", OsKind::Other, "Alt+\\ | <alt>+\\"},
      {Qt::Key_Shift, ShiftModifier, "", OsKind::Other, "null"},
      {Qt::Key_Control, ControlModifier, "", OsKind::Other, "null"},
      {Qt::Key_AltGr, {}, "", OsKind::Other, "null"},
      {0, ControlModifier, "x", OsKind::Other, "null"},
      {Qt::Key_CapsLock, {}, "", OsKind::Other, "null"},
      {Qt::Key_Print, {}, "  ", OsKind::Other, "null"},
      // "+" would read back as the separator, so no combo is made of it.
      {Qt::Key_Plus, ShiftModifier, "+", OsKind::Other, "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(_combo_from_key(c.key, c.mods, c.text, c.os)), c.expected)
        << "key " << c.key << " text '" << c.text.toStdString() << "'";
}

TEST(ComboFromKey, RecorderEvent) {
  QKeyEvent ev(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier | Qt::AltModifier, "s");
  EXPECT_EQ(describe(_hotkey_from_qt_event(ev)), "Ctrl+Alt+S | <ctrl>+<alt>+s");
  QKeyEvent lone(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  EXPECT_FALSE(_hotkey_from_qt_event(lone));
}

TEST(HotkeyFromKeySequence, FirstChordOnly) {
  EXPECT_EQ(describe(hotkey_from_key_sequence(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key_Return), QKeyCombination(Qt::Key_A)))),
            "Ctrl+Enter | <ctrl>+<enter>");
  EXPECT_EQ(describe(hotkey_from_key_sequence(QKeySequence("Shift+Tab"))), "Shift+Tab | <shift>+<tab>");
  // Escape alone gives no binding here, although the grammar tested below accepts it as a token.
  EXPECT_EQ(describe(hotkey_from_key_sequence(QKeySequence(Qt::Key_Escape))), "null");
  EXPECT_EQ(describe(hotkey_from_key_sequence(QKeySequence(Qt::Key_Eacute))), "null");  // no typed text here
  EXPECT_EQ(describe(hotkey_from_key_sequence(QKeySequence())), "null");
}

TEST(ComboGrammar, Tokens) {
  using V = std::vector<std::string>;
  EXPECT_EQ(combo_tokens("<ctrl>+<shift>+1"), (V{"<ctrl>", "<shift>", "1"}));
  EXPECT_EQ(combo_tokens("<shift>+<ctrl>+A"), (V{"<shift>", "<ctrl>", "A"}));  // any order, either case
  EXPECT_EQ(combo_tokens("<ctrl>+`"), (V{"<ctrl>", "`"}));
  EXPECT_EQ(combo_tokens("<esc>"), (V{"<esc>"}));
  EXPECT_EQ(combo_tokens("<alt>+<f35>"), (V{"<alt>", "<f35>"}));
  EXPECT_EQ(combo_tokens("<ctrl>+é"), (V{"<ctrl>", "é"}));
  EXPECT_EQ(combo_tokens("<ctrl>+<"), (V{"<ctrl>", "<"}));
  EXPECT_EQ(combo_tokens("<ctrl>+<shift>"), (V{"<ctrl>", "<shift>"}));  // no key: a reader decides
  // The rejected strings include two keys in one combo, an empty part on either side of the
  // separator, function keys outside f1 to f35 or with a leading zero, a stray space, an
  // upper-case modifier name and a byte that is not valid UTF-8.
  for (const char* bad : {"", "+", "<shift>++", "<ctrl>+", "+a", "<ctrl>+a+b", "<ctrl>+<bogus>", "<f0>", "<f36>",
                          "<f01>", "ab", "<ctrl> +a", "<CTRL>+a", "\xff"}) {
    EXPECT_THROW(combo_tokens(bad), std::invalid_argument) << "'" << bad << "'";
  }
  EXPECT_TRUE(is_modifier_token("<cmd>"));
  EXPECT_FALSE(is_modifier_token("<esc>"));
}

TEST(ComboGrammar, RecorderOutputParses) {
  // Whatever the recorder makes, every reader can split again.
  for (int key = Qt::Key_Space; key <= Qt::Key_AsciiTilde; ++key) {
    // In this range Qt key codes equal the ASCII codes, so the key number can be turned into its
    // own typed text.
    auto b = _combo_from_key(key, Qt::ControlModifier, QString(QChar(key)).toLower());
    // A key the recorder declines is not an error here; only the bindings it does make have to
    // parse.
    if (!b) continue;
    EXPECT_NO_THROW(combo_tokens(b->combo)) << b->combo;
  }
  // Counts through the numeric range, so it also meets modifier keys and codes without a key name.
  for (int key = Qt::Key_Escape; key <= Qt::Key_F35; ++key) {
    auto b = _combo_from_key(key, Qt::AltModifier);
    if (!b) continue;
    EXPECT_NO_THROW(combo_tokens(b->combo)) << b->combo;
  }
}

}  // namespace
}  // namespace vv
