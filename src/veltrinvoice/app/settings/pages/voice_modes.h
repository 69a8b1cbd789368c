#pragma once
// The Voice modes page's own state: the working list of modes, its cards and the registries
// other pages reach them through, held by the settings window for its life.
#include <QColor>
#include <QHash>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "veltrinvoice/util/json_text.h"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace vv::app::settings_pages {

// One working record. Cards hold it shared, so a card whose mode was removed (and whose widgets
// wait for deletion) writes into a record nobody reads any more, never into freed memory.
using ModeRef = std::shared_ptr<util::Json>;

struct VoiceModesPage {
  static constexpr const char* DEFAULT_COLOR = "#4F8FF0";
  static constexpr const char* NEW_COLOR = "#7C5CFC";
  static constexpr int NAME_MAXLEN = 40;
  static constexpr int INSTR_MIN_H = 170;
  static constexpr int INSTR_MAX_H = 340;

  std::vector<ModeRef> modes;  // `_voice_modes`, in stored order
  std::optional<QString> expanded_id;  // `_vm_expanded_id`

  // Per-build registries, emptied at every rebuild.
  std::vector<std::function<void()>> expand_appliers;      // `_vm_expand_appliers`
  std::vector<std::function<void()>> route_refreshers;     // `_vm_route_refreshers`
  std::vector<std::function<void()>> oa_line_refreshers;   // `_vm_oa_line_refreshers`
  QHash<QString, QPointer<QPushButton>> hotkey_btns;       // `_vm_hotkey_btns`, mode id -> keycap

  QPointer<QLabel> ram_note;  // `_vm_ram_note`
  QPointer<QVBoxLayout> cards;
  QPointer<QTimer> vm_change_timer;  // `_vm_change_timer`
  QPointer<QTimer> oa_change_timer;  // `_oa_change_timer`

  // Seams to neighbouring editors; each is skipped while unset.
  // The output actions editor's per-mode routing rebuild (`_rebuild_oa_routing`).
  std::function<void()> rebuild_oa_routing;
  // The rich-text output-actions line of a mode (`_vm_output_actions_line`), from that editor.
  std::function<QString(const QString& mode_id)> output_actions_line;
  // The shortcut recorder: starts or ends a recording for a keycap's field ("mode:<id>").
  std::function<void(const QString& field)> toggle_capture;
  // The colour dialog: (parent, start colour, title) -> the chosen colour, invalid when cancelled.
  std::function<QColor(QWidget*, const QColor&, const QString&)> pick_color;
};

// Gives every mode record of `modes` that has no usable id a new one, so the pages that list
// the modes before the Voice modes page is built see the ids that page will show.
void give_voice_modes_ids(util::Json& modes);

}  // namespace vv::app::settings_pages
