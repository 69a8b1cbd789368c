#pragma once
// The part of a settings text editor that Save keeps, read without copying the rest: the rules
// and dictionary editors have no limit of their own, and a pasted megabyte must not slow every
// keystroke down.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <string>

class QPlainTextEdit;

class QWidget;

namespace vv::app::detail {
class Hint;
}

namespace vv::app::settings_pages {

struct KeptText {
  std::string text;  // UTF-8, at most `limit` code points
  bool cut = false;  // the editor holds more than that
};

// The first `limit` code points of the editor's text, lines joined by "\n".
KeptText kept_text(const QPlainTextEdit* edit, std::size_t limit);

// The note under an editor: the parser's note, then, when the text is longer than Save keeps,
// a line saying so.
QString editor_note(const std::string& problems_note, bool cut, std::size_t limit);

// "Examples" over a selectable block of sample lines (style name `codeExample`).
QWidget* examples_block(const QStringList& lines);

// A word-wrapped hint that never reads its text as markup: problem notes quote what was typed.
detail::Hint* plain_note();
// Puts an editor's problem note under it: red while it reports something, plain when empty.
void show_editor_note(detail::Hint* note, const QString& text);

}  // namespace vv::app::settings_pages
