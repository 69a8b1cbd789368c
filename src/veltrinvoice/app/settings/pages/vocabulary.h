#pragma once
// The Vocabulary page's own state: its dictionary, held by the settings window for its life.
#include <QPointer>

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace vv::ui_controls {
class ToggleSwitch;
}

namespace vv::app::settings_pages {

struct VocabularyPage {
  QPointer<ui_controls::ToggleSwitch> _vocab_enabled_chk;
  QPointer<QPlainTextEdit> _vocab_edit;
  QPointer<QWidget> _vocab_examples;
  QPointer<ui_controls::ToggleSwitch> _vocab_fuzzy_chk;
  QPointer<QLabel> _vocab_capability;
  QPointer<QLabel> _vocab_note;
  QPointer<QLabel> _vocab_always_note;
};

}  // namespace vv::app::settings_pages
