// The voice-mode picker that the mode dot opens, and the rule that places a flyout beside one
// of the button's tabs on the button's own screen (the history flyout uses it too). GUI thread.
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidgetAction>

#include <algorithm>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/flyout_placement.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/config/voice_modes.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::app {

namespace {

// Builds a fresh menu from the enabled voice modes each time the picker opens and shows it beside
// the mode tab. _open_mode_popup fills the menu first, because _popup_next_to_button places it by
// its size hint. That second step turns the tab's geometry into a button rectangle, picks a screen
// and leaves the final position to _flyout_position. _mode_menu and the tab's active look last as
// long as the menu is open; aboutToHide ends both.
constexpr int NOTE_MIN_WIDTH = 210;
constexpr int NOTE_TITLE_ALLOWANCE = 54;
constexpr int SWATCH_SIZE = 14;

const char* const NOTE_NO_PROVIDER =
    "AI modes need an enhancement provider \xE2\x80\x94 turn one on in Settings \xE2\x86\x92 AI enhancement.";
const char* const NOTE_READY = "AI modes rewrite your dictation, so they take a little longer.";

// A non-object or a missing key gives an empty string, so a mode without a "color" simply falls
// through to the default colour below.
std::string picker_text_of(const util::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it == obj.end() ? std::string() : util::string_or_empty(*it);
}

}  // namespace

void FloatingButton::_open_mode_popup() {
  if (_hint) _hint->hide_hint();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("modeMenu"));
  menu->setStyleSheet(_menu_style());
  keep_menu_outline(menu);
  _mode_menu = menu;

  const util::Json modes = profiles::voice_modes_enabled(settings()->VOICE_MODES_CFG);
  // One readiness value for the whole menu: that of the active mode.
  const bool ready = _provider_available();
  const std::string active = picker_text_of(voice_mode_active(), "id");
  const QFontMetrics metrics(menu->font());
  int widest = 0;
  for (const auto& mode : modes) {
    const std::string id = picker_text_of(mode, "id");
    const QString title = QString::fromStdString(picker_text_of(mode, "title"));
    std::string colour = picker_text_of(mode, "color");
    if (colour.empty()) colour = profiles::DEFAULT_MODE_COLOR;
    QAction* entry = menu->addAction(profiles::_mode_swatch(colour, SWATCH_SIZE), menu_entry_text(title));
    if (id == active) {
      QFont bold = entry->font();
      bold.setBold(true);
      entry->setFont(bold);
      menu->setDefaultAction(entry);  // what the style sheet draws bold
    }
    widest = std::max(widest, metrics.horizontalAdvance(title));
    // Without a ready provider only the plain mode stays usable. The continue also skips the
    // connect, so a greyed entry has no handler at all.
    if (!ready && id != profiles::PLAIN_MODE_ID) {
      entry->setEnabled(false);
      continue;
    }
    // The id is captured by value because the click comes after this loop's variables are gone.
    connect(entry, &QAction::triggered, this, [this, id] { _set_voice_mode(id); });
  }
  if (modes.size() > 1) {
    menu->addSeparator();
    auto* note = new QLabel(QString::fromUtf8(ready ? NOTE_READY : NOTE_NO_PROVIDER));
    note->setObjectName(QStringLiteral("modeNote"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // A widest title of 180 px gives a 234 px note; one of 120 px gives 174, which is raised to
    // 210.
    note->setFixedWidth(std::max(widest + NOTE_TITLE_ALLOWANCE, NOTE_MIN_WIDTH));
    note->setStyleSheet(QStringLiteral("QLabel#modeNote { color: %1; background: transparent; "
                                       "padding: 5px 12px 8px 12px; font-size: 11px; }")
                            .arg(QString::fromStdString(theme::manager().hex("text_tertiary"))));
    // The action takes ownership of the label and the menu owns the action, so deleting the menu
    // frees both.
    auto* holder = new QWidgetAction(menu);
    holder->setDefaultWidget(note);
    menu->addAction(holder);
  }

  // The pointer is cleared only if it still names this menu, so a late hide cannot wipe out a
  // newer one. Deletion is deferred because the menu is still emitting its own signal here.
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    if (_mode_menu == menu) _mode_menu = nullptr;
    if (_mode_tab) _mode_tab->set_active(false);
    menu->deleteLater();
  });
  _mode_tab->set_active(true);
  _mode_tab->raise();
  _popup_next_to_button(menu, _mode_tab, "right");
}

void FloatingButton::_popup_next_to_button(QMenu* menu, QWidget* tab, const std::string& prefer) {
  if (!menu) return;
  // With no tab given the hover tab is used, and with neither the pill's own frame serves as the
  // anchor.
  QWidget* t = tab ? tab : static_cast<QWidget*>(_hover_tab);
  QRect button;
  if (auto* mode_tab = qobject_cast<ModeTab*>(t)) {
    button = tab_button_rect(mode_tab->frameGeometry().topLeft(), ModeTab::MX, ModeTab::MT, ModeTab::BTN_W,
                             ModeTab::BTN_H, _scale);
  } else if (auto* history_tab = qobject_cast<HoverTab*>(t)) {
    button = tab_button_rect(history_tab->frameGeometry().topLeft(), HoverTab::MX, HoverTab::MT, HoverTab::BTN_W,
                             HoverTab::BTN_H, _scale);
  } else {
    button = t ? t->frameGeometry() : frameGeometry();
  }
  // Doubling in 64 bits avoids int overflow, and flooring keeps rounding in one direction on
  // screens with negative coordinates: x = -100 and width 35 give -165 / 2 = -83, where plain
  // division would give -82.
  const QPoint centre(static_cast<int>(util::floor_div(2LL * button.x() + button.width(), 2)),
                      static_cast<int>(util::floor_div(2LL * button.y() + button.height(), 2)));
  // screenAt returns null when the centre lies on no screen, for example when the button is partly
  // dragged off the edge.
  QScreen* screen = QGuiApplication::screenAt(centre);
  if (!screen) screen = this->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  // Polishing applies the style sheet first; otherwise the size hint could miss its fonts and
  // padding.
  menu->ensurePolished();
  const QSize size = menu->sizeHint();
  if (!screen) {
    // With no screen to fit into, the preferred side is ignored and the menu opens to the right,
    // level with the button's top.
    menu->popup(QPoint(button.x() + button.width() + FLYOUT_GAP, button.y()));
    return;
  }
  menu->popup(_flyout_position(button, size, screen->availableGeometry(), prefer));
}

}  // namespace vv::app
