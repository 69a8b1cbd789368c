/*
 * Reads a plain-text editor only as far as a character limit requires, then words and shows the
 * note about it. The cut flag from kept_text and the same limit feed editor_note, whose text goes
 * to show_editor_note. No state is held between calls.
 */
#include "veltrinvoice/app/settings/pages/editor_text.h"

#include <QLocale>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app::settings_pages {

KeptText kept_text(const QPlainTextEdit* edit, std::size_t limit) {
  KeptText out;
  if (!edit) return out;
  QTextDocument* doc = edit->document();
  // The document counts UTF-16 units plus one closing paragraph mark; a code point takes at
  // most two units, so twice the limit and one more always holds enough to tell a cut.
  const qsizetype total = std::max<qsizetype>(0, doc->characterCount() - 1);
  // With a limit of 3, at most 7 units are read: 6 can be three surrogate pairs that fit, while 7
  // must hold a fourth character.
  const qsizetype take = std::min<qsizetype>(total, static_cast<qsizetype>(limit) * 2 + 1);
  QTextCursor cursor(doc);
  cursor.setPosition(0);
  cursor.setPosition(static_cast<int>(take), QTextCursor::KeepAnchor);
  QString head = cursor.selectedText();
  // selectedText marks block breaks with U+2029, not a newline; each swap is one for one, so the
  // count stays true.
  head.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  head.replace(QChar::LineSeparator, QLatin1Char('\n'));
  const std::string utf8 = head.toStdString();
  out.cut = take < total || util::cp_length(utf8) > limit;
  out.text = out.cut ? util::cp_cut(utf8, limit) : utf8;
  return out;
}

QString editor_note(const std::string& problems_note, bool cut, std::size_t limit) {
  QString note = QString::fromStdString(problems_note);
  if (cut) {
    if (!note.isEmpty()) note += QLatin1Char('\n');
    // The fixed English locale groups digits the same on every machine: 20000 reads 20,000.
    note += QStringLiteral("\u26A0 Only the first %1 characters are kept when you save.")
                .arg(QLocale(QLocale::English).toString(static_cast<qlonglong>(limit)));
  }
  return note;
}

void show_editor_note(detail::Hint* note, const QString& text) {
  if (!note) return;
  // An empty note also drops the error style, so it doesn't linger on the label.
  note->setStyleSheet(text.isEmpty() ? QString() : SettingsDialog::_error_css());
  note->setText(text);
}

}  // namespace vv::app::settings_pages
