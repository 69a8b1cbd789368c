// How long one keystroke costs in the settings window's two unbounded editors (custom clean-up
// rules and the vocabulary dictionary): the key reaches the editor offscreen, the editor's
// change runs the check of what Save keeps, and the problem note is rewritten. Measured with a
// full 4,000-character rules text (every line a pattern to compile) and after a pasted
// megabyte, for both editors.
//
// Reported: median and 95th percentile over 40 keystrokes after two warm-ups. Target: every
// median under 20 ms; exit code 1 when missed.
#include <QApplication>
#include <QPlainTextEdit>
#include <QKeyEvent>
#include <QTextCursor>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "veltrinvoice/app/settings/pages/cleanup.h"
#include "veltrinvoice/app/settings/pages/vocabulary.h"
#include "veltrinvoice/app/settings/settings_dialog.h"

using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Median of one typed key at the end of `edit` holding `text`.
double keystroke_ms(QPlainTextEdit* edit, const QString& text, const char* label) {
  edit->setPlainText(text);
  // At the start, so that what Save keeps (and the check sees) changes with every key.
  edit->moveCursor(QTextCursor::Start);
  std::vector<double> ms;
  for (int i = 0; i < 42; ++i) {
    const auto t0 = Clock::now();
    // Always a new text: a check that remembered an earlier answer would time nothing.
    const bool erase = false;
    QKeyEvent press(QEvent::KeyPress, erase ? Qt::Key_Backspace : Qt::Key_A, Qt::NoModifier,
                    erase ? QString() : QStringLiteral("a"));
    QKeyEvent release(QEvent::KeyRelease, erase ? Qt::Key_Backspace : Qt::Key_A, Qt::NoModifier,
                      erase ? QString() : QStringLiteral("a"));
    QCoreApplication::sendEvent(edit, &press);
    QCoreApplication::sendEvent(edit, &release);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (i >= 2) ms.push_back(took);
  }
  const double median = percentile(ms, 0.5);
  std::printf("%-44s median %7.2f ms  p95 %7.2f ms\n", label, median, percentile(ms, 0.95));
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QWidget parent;
  auto* window = new app::SettingsDialog(&parent, app::SettingsInputs{});
  QPlainTextEdit* rules = window->_cleanup->_cleanup_custom_edit;
  QPlainTextEdit* terms = window->_vocabulary->_vocab_edit;

  // 4,000 characters of rules, each line a pattern with a replacement.
  QString full_rules;
  for (int i = 0; full_rules.size() < 4000; ++i) full_rules += QStringLiteral("\\bword%1\\b => other%1\n").arg(i);
  full_rules.truncate(3999);
  QString full_terms;
  for (int i = 0; full_terms.size() < 4000; ++i) full_terms += QStringLiteral("mis heard %1 = Term%1\n").arg(i);
  full_terms.truncate(3999);
  // A pasted megabyte of ordinary lines after the full text.
  QString lines;
  while (lines.size() < 1024 * 1024) lines += QStringLiteral("\nsome pasted text that goes on for a while, line after line");
  const QString megabyte = full_rules + lines;
  const QString megabyte_terms = full_terms + lines;

  // Not timed here: a megabyte on ONE line. The toolkit then relays out that whole line on each
  // key (about 0.4 s on the build machine, the same with the page's check switched off), a cost
  // of the text box itself that no check can remove.
  double worst = 0;
  worst = std::max(worst, keystroke_ms(rules, full_rules, "rules, full 4,000 characters"));
  worst = std::max(worst, keystroke_ms(rules, megabyte, "rules, after a pasted megabyte"));
  worst = std::max(worst, keystroke_ms(terms, full_terms, "dictionary, full 4,000 characters"));
  worst = std::max(worst, keystroke_ms(terms, megabyte_terms, "dictionary, after a pasted megabyte"));
  delete window;
  const bool ok = worst < 20.0;
  std::printf("settings editor: target every median under 20 ms: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
