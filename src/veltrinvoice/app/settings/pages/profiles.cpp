/*
 * Builds and runs the settings page on which a profile is bound to an app and given overrides.
 * Each profile is a shared JSON record that the card controls write into directly, so Save reads
 * records and not widgets. A change to the list or to a binding rebuilds all cards, which first
 * cancels a running countdown and drops the callbacks that point into the old widgets; opening a
 * card only toggles visibility. The builder has to run first, since the card methods use the page
 * state unchecked.
 */
#include "veltrinvoice/app/settings/pages/profiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "veltrinvoice/app/button/dictation_profile.h"
#include "veltrinvoice/app/settings/pages/card_kit.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/hotkeys.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {

using settings_pages::ProfileRef;
using settings_pages::ProfilesPage;
using util::Json;

namespace settings_pages {

ProfilesPage::~ProfilesPage() {
  // The window owns the timer, but its ticks reach this page: it goes with the page.
  capture_active = false;
  // Deleted at once rather than later, so no tick can arrive after the page is gone. If the window
  // has already destroyed the timer, the pointer is null and the delete does nothing.
  delete capture_timer.data();
}

}  // namespace settings_pages

namespace {

using settings_pages::chevron_pixmap;
using settings_pages::clear_column;
using settings_pages::link;
using settings_pages::make_hint;
using settings_pages::run_all;

using ui::q;
// Goes through a text form instead of a string getter, so a field that holds a number can still be
// read, and trims the result. Ids, pins and app ids on this page are read this way before they are
// compared, so surrounding blanks do not make them differ.
QString text_of(const Json& map, std::string_view key) { return q(util::trim(util::text_form(util::field(map, key)))); }

// Turns a missing or wrongly typed override into an empty object and returns a reference into the
// record, so callers can assign keys straight away. The record itself has to be an object, which
// the page builder ensures by skipping other items.
Json& override_of(Json& profile) {
  if (!profile["override"].is_object()) profile["override"] = Json::object();
  return profile["override"];
}

// Stopped at once, deleted later: the call may come from the timer's own tick.
void drop_timer(QPointer<QTimer>& timer) {
  if (!timer) return;
  timer->stop();
  timer->disconnect();
  timer->deleteLater();
  // Cleared now although the object lives on until the event loop deletes it; the next countdown
  // can store its own timer here without touching the old one.
  timer = nullptr;
}

QString countdown_text(int n) { return QStringLiteral("Switch to your target app\u2026  %1").arg(n); }

// A row of the overrides box: the right-aligned 118 px label, 8 px, the control.
QWidget* override_row(const QString& label, QWidget* control) {
  auto* row = new QWidget();
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  auto* name = new QLabel(label, row);
  name->setObjectName(QStringLiteral("fieldDesc"));
  name->setFixedWidth(118);
  name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lay->addWidget(name);
  lay->addWidget(control, 1);
  return row;
}

}  // namespace

namespace settings_pages {

// Copies the window's profiles into shared records, lays the page out and fills the card column.
// Edits stay in these copies until _result_profiles writes them back to the working copy.
void build_profiles(SettingsDialog& d) {
  d._profiles = std::make_unique<ProfilesPage>();
  ProfilesPage& p = *d._profiles;
  // Seconds from a steady clock: setting the system time during a countdown neither shortens nor
  // stretches it.
  p.clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  for (const Json& item : d._w.profiles) {
    // An entry that is not an object gets no record, so it is also absent from the list written at
    // Save.
    if (!item.is_object()) continue;
    auto profile = std::make_shared<Json>(item);
    // A number as id would be lost at Save, and a missing one would drop the profile: the
    // record keeps its id as text, or gets a fresh one.
    const Json& id = util::field(*profile, "id");
    if (!id.is_string() || util::trim(id.get<std::string>()).empty()) {
      // Copied out before the assignment, because id refers into the same record that the next
      // line changes.
      const std::string as_text = util::trim(util::text_form(id));
      (*profile)["id"] = as_text.empty() ? _new_profile_id() : as_text;
    }
    override_of(*profile);
    p.profiles.push_back(std::move(profile));
  }

  auto [trigger, panel] = d._make_explainer(_help_html_profiles());
  QVBoxLayout* page = open_page(d, PROFILES, trigger);
  page->addWidget(panel);
  auto* host = new QWidget();
  auto* body = new QVBoxLayout(host);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(8);
  page->addWidget(host);

  QLabel* intro = make_hint(QStringLiteral(
      "To add one, press \u201cUse current app\u201d and switch to your target app during the short countdown to "
      "bind it, then choose what it changes."));
  intro->setTextFormat(Qt::PlainText);
  body->addWidget(intro);
  QLabel* detection = make_hint(d._profile_detection_text());
  detection->setTextFormat(Qt::PlainText);
  detection->setObjectName(QStringLiteral("hint"));
  detection->setProperty("vvProfileDetection", true);
  body->addWidget(detection);
  // The first argument of each link() is the target page's title, which is also its key. Renaming
  // a page in the table means changing it here too, or the link no longer finds its page.
  QLabel* links = make_hint(
      QStringLiteral("A profile's Cleanup and Vocabulary switches override what you set up on the ") +
      link(QStringLiteral("Cleanup"), QStringLiteral("Cleanup")) + QStringLiteral(" and ") +
      link(QStringLiteral("Vocabulary"), QStringLiteral("Vocabulary")) +
      QStringLiteral(" pages; a pinned voice mode comes from ") +
      link(QStringLiteral("Voice modes"), QStringLiteral("Voice modes")) + QStringLiteral("."));
  d._wire_page_links(links);
  body->addWidget(links);

  body->addSpacing(12);
  auto* cards = new QVBoxLayout();
  cards->setContentsMargins(0, 4, 0, 0);
  cards->setSpacing(10);
  body->addLayout(cards);
  // Has to be set before the rebuild at the end of this function, which makes no cards while the
  // pointer is null.
  p.cards = cards;
  body->addSpacing(12);

  auto* add_row = new QHBoxLayout();
  auto* add = new QPushButton(QStringLiteral("+  Add profile"));
  add->setObjectName(QStringLiteral("vmAddBtn"));
  add->setCursor(Qt::PointingHandCursor);
  QObject::connect(add, &QPushButton::clicked, &d, [&d] { d._add_profile(); });
  add_row->addWidget(add);
  add_row->addStretch(1);
  body->addLayout(add_row);
  body->addStretch(1);

  d._rebuild_profile_cards();
}

}  // namespace settings_pages

// ---- App detection --------------------------------------------------------------------------------

bool SettingsDialog::_app_detection_available() {
  // False stands for three cases: no backend, a backend that cannot identify apps, and one that
  // throws when asked. A caller therefore needs no error handling of its own.
  try {
    auto backend = winsys::current();
    return backend && backend->can_identify_app();
  } catch (...) {
    return false;
  }
}

// Chooses the sentence from the backend's ability first and its name second. With detection, "x11"
// reads as "Linux (X11)"; without it, "wayland" gets its own explanation. No backend, or an
// exception on the way, ends in the general sentence.
QString SettingsDialog::_profile_detection_text() {
  const QString none = QStringLiteral(
      "Your system can't identify the active app, so profiles can't match \u2014 your global settings are always "
      "used.");
  try {
    auto backend = winsys::current();
    if (!backend) return none;
    const std::string name = backend->name();
    if (backend->can_identify_app()) {
      // A new backend that can detect apps needs its display name added here, since a null name
      // falls through to the general sentence at the end.
      const char* friendly = name == "windows" ? "Windows" : name == "macos" ? "macOS" : name == "x11" ? "Linux (X11)" : nullptr;
      if (friendly)
        return QStringLiteral(
                   "On your system (%1), VeltrinVoice can detect the active app, so profiles match automatically.")
            .arg(QString::fromLatin1(friendly));
    } else if (name == "wayland") {
      return QStringLiteral(
          "Your system (Wayland) doesn't let apps see which window is active, so profiles can't match here \u2014 "
          "your global settings are always used.");
    }
  } catch (...) {
  }
  return none;
}

// ---- Chip texts ---------------------------------------------------------------------------------

QString SettingsDialog::_profile_app_summary(const util::Json& profile) {
  // The short form for the closed card's header: the label if there is one, otherwise the app id,
  // and empty when both are blank.
  const Json& match = util::field(profile, "match");
  const QString label = text_of(match, "label");
  return label.isEmpty() ? text_of(match, "app_id") : label;
}

// The long form for the open card. Label "Editor" with id "editor.exe" gives both, joined by a
// dot; an unbound profile gives an empty text, on which the card hides the chip even if a label is
// stored.
QString SettingsDialog::_profile_chip_text(const util::Json& profile) {
  const Json& match = util::field(profile, "match");
  const QString app_id = text_of(match, "app_id");
  if (app_id.isEmpty()) return {};
  QString label = text_of(match, "label");
  if (label.isEmpty()) label = app_id;
  // Saying the same word twice is avoided: label "Editor" with id "editor" shows just "editor".
  if (label.compare(app_id, Qt::CaseInsensitive) == 0) return app_id;
  return label + QStringLiteral(" \u00B7 ") + app_id;
}

// The counterpart of the chip text: it is empty exactly when an app id is set, so a new card shows
// either the chip or this prompt and not both.
QString SettingsDialog::_profile_bound_text(const util::Json& profile) {
  if (!text_of(util::field(profile, "match"), "app_id").isEmpty()) return {};
  return QStringLiteral("<b><span style=\"color:%1\">No app selected yet.</span></b> Press <b>Use current app</b> "
                        "and switch to the app you want during the countdown \u2014 this profile does nothing until "
                        "an app is set.")
      .arg(QString::fromLatin1(WARN_COLOR));
}

// ---- Cards --------------------------------------------------------------------------------------

void SettingsDialog::_rebuild_profile_cards() {
  ProfilesPage& p = *_profiles;
  // Comes first because the countdown's button, label and bar belong to a card that is about to be
  // removed.
  _cancel_profile_capture();
  // These callbacks hold raw pointers to controls of the old cards, so the three lists are emptied
  // together with the column and filled again as the new cards are made.
  p.expand_appliers.clear();
  p.vm_refreshers.clear();
  p.vm_item_refreshers.clear();
  clear_column(p.cards);
  if (!p.cards) return;
  if (p.profiles.empty()) {
    QLabel* empty = make_hint(QStringLiteral("No profiles yet \u2014 add one and bind it to an app."));
    empty->setTextFormat(Qt::PlainText);
    p.cards->addWidget(empty);
    return;
  }
  // After a removal the remembered id may match no record; it is forgotten so that it does not
  // linger as the open card.
  if (p.expanded_id && std::none_of(p.profiles.begin(), p.profiles.end(), [&](const ProfileRef& x) {
        return text_of(*x, "id") == *p.expanded_id;
      }))
    p.expanded_id.reset();
  // Each card keeps its position for its Remove button. That stays right because adding and
  // deleting both come back through this rebuild.
  for (int i = 0; i < static_cast<int>(p.profiles.size()); ++i)
    p.cards->addWidget(_profile_card(p.profiles[i], i));
  // A new card has its body, its title label and its title editor all showing until this pass sets
  // them from expanded_id.
  _apply_profile_expansion();
}

void SettingsDialog::_apply_profile_expansion() { run_all(_profiles->expand_appliers, "card expansion"); }

// Makes a header that stays visible and a body that opens below it. The handlers hold the shared
// record and not a list position, so their writes stay valid even when the list has already
// dropped that record.
QWidget* SettingsDialog::_profile_card(const std::shared_ptr<util::Json>& profile, int index) {
  ProfilesPage& p = *_profiles;
  const QString id = text_of(*profile, "id");
  override_of(*profile);

  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("vmCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  auto* card_lay = new QVBoxLayout(card);
  card_lay->setContentsMargins(0, 0, 0, 0);
  card_lay->setSpacing(0);

  auto* header = new ui_controls::detail::ClickableRow(card);
  header->setObjectName(QStringLiteral("vmHeader"));
  header->setCursor(Qt::PointingHandCursor);
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(12, 8, 12, 8);
  hl->setSpacing(8);
  auto* toggle = new ui_controls::ToggleSwitch(header);
  toggle->setToolTip(QStringLiteral("Enable this profile"));
  // A record without the key counts as enabled. contains() is asked first because indexing would
  // add the key just by drawing the card.
  toggle->setChecked(profile->contains("enabled") ? util::truthy((*profile)["enabled"]) : true);
  auto shown_name = [](const Json& pr) {
    const QString n = text_of(pr, "name");
    return n.isEmpty() ? QStringLiteral("Untitled profile") : n;
  };
  auto* name_label = new QLabel(shown_name(*profile), header);
  name_label->setObjectName(QStringLiteral("vmTitleLabel"));
  name_label->setTextFormat(Qt::PlainText);
  auto* name_edit = new QLineEdit(header);
  name_edit->setObjectName(QStringLiteral("vmTitle"));
  // The limit is in place before the text is set and the change handler is connected after it, so
  // a longer stored name is cut in the editor while the record keeps it until somebody types.
  name_edit->setMaxLength(static_cast<int>(profiles::PROFILE_NAME_MAXLEN));
  name_edit->setPlaceholderText(QStringLiteral("Profile name"));
  name_edit->setText(text_of(*profile, "name"));
  auto* app_chip = new QLabel(header);
  app_chip->setTextFormat(Qt::PlainText);  // names from other programs are never markup
  const QString summary = _profile_app_summary(*profile);
  // Tests the app id and not the summary: a label alone binds nothing, so such a profile still
  // gets the warning.
  if (text_of(util::field(*profile, "match"), "app_id").isEmpty()) {
    app_chip->setText(QStringLiteral("\u26A0 No app set"));
    app_chip->setStyleSheet(_warn_css());
  } else {
    app_chip->setObjectName(QStringLiteral("vmInstrLabel"));
    app_chip->setText(summary);
  }
  auto* chevron = new QLabel(header);
  chevron->setFixedSize(20, 20);
  chevron->setAlignment(Qt::AlignCenter);
  hl->addWidget(toggle);
  hl->addWidget(name_label, 1);
  hl->addWidget(name_edit, 1);
  hl->addWidget(app_chip);
  hl->addWidget(chevron);
  card_lay->addWidget(header);
  connect(toggle, &QCheckBox::toggled, this, [profile](bool on) { (*profile)["enabled"] = on; });
  // The record takes the trimmed text while the editor keeps what was typed: " Mail " is stored as
  // "Mail". A blank name stays blank in the record, and just the closed header shows "Untitled
  // profile".
  connect(name_edit, &QLineEdit::textChanged, this, [profile, name_label, shown_name](const QString& text) {
    (*profile)["name"] = text.trimmed().toStdString();
    name_label->setText(shown_name(*profile));
  });

  auto* body = new QWidget(card);
  body->setObjectName(QStringLiteral("vmBody"));
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(12, 0, 12, 12);
  bl->setSpacing(8);
  auto* caption = new QLabel(QStringLiteral("Which app this profile matches"), body);
  caption->setObjectName(QStringLiteral("vmInstrLabel"));
  bl->addWidget(caption);

  auto* app_row = new QHBoxLayout();
  auto* chip = new QLabel(_profile_chip_text(*profile), body);
  chip->setObjectName(QStringLiteral("profileAppChip"));
  chip->setTextFormat(Qt::PlainText);
  chip->setWordWrap(true);
  chip->setVisible(!chip->text().isEmpty());
  auto* cta = new detail::Hint(_profile_bound_text(*profile), body);
  cta->setObjectName(QStringLiteral("hint"));
  cta->setTextFormat(Qt::RichText);
  cta->setWordWrap(true);
  cta->setVisible(!cta->text().isEmpty());
  auto* bar = new QProgressBar(body);
  bar->setObjectName(QStringLiteral("profileCountdownBar"));
  // The bar counts thousandths of the countdown; the range has to agree with the 1000 used in
  // _profile_capture_tick.
  bar->setRange(0, 1000);
  bar->setValue(0);
  bar->setTextVisible(true);
  bar->setFormat(countdown_text(3));
  bar->setFixedHeight(26);
  bar->hide();
  auto* use = new QPushButton(QStringLiteral("Use current app"), body);
  use->setObjectName(QStringLiteral("vmReset"));
  use->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  use->setCursor(Qt::PointingHandCursor);
  use->setToolTip(
      QStringLiteral("Switch to your target app during the countdown; VeltrinVoice binds whatever is focused then."));
  // Settled when the card is made, which may be long before the click, so _start_profile_capture
  // asks again.
  use->setEnabled(_app_detection_available());
  // The button, label and bar are children of the same body, so these raw pointers last as long as
  // the button whose click uses them.
  connect(use, &QPushButton::clicked, this,
          [this, profile, use, cta, bar] { _start_profile_capture(profile, use, cta, bar); });
  app_row->addWidget(chip, 1);
  app_row->addWidget(cta, 1);
  app_row->addWidget(bar, 1);
  app_row->addWidget(use, 0, Qt::AlignTop);
  bl->addLayout(app_row);

  bl->addWidget(_profile_overrides(profile));

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* remove = new QPushButton(QStringLiteral("Remove"), body);
  remove->setObjectName(QStringLiteral("vmRemove"));
  connect(remove, &QPushButton::clicked, this, [this, index] { _delete_profile(index); });
  actions->addWidget(remove);
  bl->addLayout(actions);
  card_lay->addWidget(body);

  // The applier list belongs to the page and can outlast a card; the guard is checked before the
  // raw pointers below are used.
  QPointer<QWidget> guard(card);
  p.expand_appliers.push_back([this, guard, id, body, name_label, name_edit, app_chip, chevron] {
    if (!guard) return;
    // Each card compares its own id with the remembered one, so a single pass opens the new card
    // and closes the previous one.
    const bool open = _profiles->expanded_id && *_profiles->expanded_id == id;
    body->setVisible(open);
    name_edit->setVisible(open);
    name_label->setVisible(!open);
    // The header drops the app while the card is open, since the body then shows it in full.
    app_chip->setVisible(!open);
    chevron->setPixmap(chevron_pixmap(open));
  });
  // A click on the open card closes it, and a click on another moves the opening there. Nothing is
  // rebuilt, so a running countdown carries on.
  connect(header, &ui_controls::detail::ClickableRow::clicked, this, [this, id] {
    auto& expanded = _profiles->expanded_id;
    if (expanded && *expanded == id)
      expanded.reset();
    else
      expanded = id;
    _apply_profile_expansion();
  });
  return card;
}

// Builds the controls for "override" and loads each stored value before its handler is connected.
// Opening the page thus leaves the record unchanged, apart from a voice mode pin that no longer
// exists, which is cleared.
QWidget* SettingsDialog::_profile_overrides(const std::shared_ptr<util::Json>& profile) {
  ProfilesPage& p = *_profiles;
  auto* box = new QWidget();
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 4, 0, 0);
  lay->setSpacing(8);
  auto* caption = new QLabel(QStringLiteral("What this profile changes"), box);
  caption->setObjectName(QStringLiteral("vmInstrLabel"));
  lay->addWidget(caption);

  // 1. Voice mode.
  auto* vm = new ui_controls::SettingsCombo(box);
  vm->setProperty("vvProfileVoiceMode", true);
  lay->addWidget(override_row(QStringLiteral("Voice mode"), vm));
  auto* gate_hint = new detail::Hint(
      QStringLiteral("Polish / Prompt modes need an AI provider \u2014 ") +
          link(QStringLiteral("AI enhancement"), QStringLiteral("set one up in AI enhancement")) +
          QStringLiteral(" to use them here."),
      box);
  gate_hint->setObjectName(QStringLiteral("fieldDesc"));
  _wire_page_links(gate_hint);
  gate_hint->setStyleSheet(_warn_css());
  // 118 for the label plus 8 for the gap in override_row: the hint starts under the control. The
  // three numbers have to change together.
  gate_hint->setContentsMargins(126, 0, 0, 0);
  lay->addWidget(gate_hint);
  auto* disabled_hint = new detail::Hint(
      QStringLiteral("This pinned mode is disabled globally \u2014 the per-app pin still runs it. ") +
          link(QStringLiteral("Voice modes"), QStringLiteral("Manage it in Voice modes")) + QStringLiteral("."),
      box);
  disabled_hint->setObjectName(QStringLiteral("fieldDesc"));
  _wire_page_links(disabled_hint);
  disabled_hint->setContentsMargins(126, 0, 0, 0);
  lay->addWidget(disabled_hint);

  // Each item carries the mode's id as its data; inherit carries an empty string and raw carries
  // "raw". These two always come first, and refresh_gate relies on that.
  auto fill_modes = [this, vm] {
    vm->clear();
    vm->addItem(QStringLiteral("Inherit (selected mode)"), QString());
    vm->addItem(QStringLiteral("Raw \u2014 no AI polish"), QStringLiteral("raw"));
    for (const Json& m : _voice_modes_json()) {
      QString title = text_of(m, "title");
      if (title.isEmpty()) title = QStringLiteral("Untitled mode");
      const bool on = m.contains("enabled") ? util::truthy(m["enabled"]) : true;
      // A mode switched off globally is marked but stays selectable, because a pin may still use
      // it.
      vm->addItem(on ? title : title + QStringLiteral("  (disabled)"), text_of(m, "id"));
    }
  };
  // Selects the stored pin; a pin to a mode that is not in the list falls back to inherit.
  auto select_stored = [profile, vm] {
    Json& ov = override_of(*profile);
    const QString stored = text_of(ov, "voice_mode");
    int at = vm->findData(stored);
    if (stored.isEmpty() || at < 0) {
      // The record is cleared along with the selection. The signal is blocked while this runs, so
      // without this line Save would keep a pin that the page shows as inherit.
      if (!stored.isEmpty()) ov["voice_mode"] = "";
      at = 0;
    }
    vm->setCurrentIndex(at);
  };
  QPointer<QWidget> guard(box);
  // Looks up the selected id among the modes and shows the hint if that mode is switched off.
  // Inherit has an empty id, so it leaves the hint hidden.
  auto refresh_disabled = [this, guard, vm, disabled_hint] {
    if (!guard) return;
    const QString chosen = vm->currentData().toString();
    bool off = false;
    for (const Json& m : _voice_modes_json())
      if (!chosen.isEmpty() && text_of(m, "id") == chosen)
        off = !(m.contains("enabled") ? util::truthy(m["enabled"]) : true);
    disabled_hint->setVisible(off);
  };
  // Checks each listed mode against the provider values that _vm_live_enhance returns and disables
  // those that cannot run; one such mode is enough to show the hint. The loop leaves the selection
  // alone, so an existing pin is not lost while its provider is missing.
  auto refresh_gate = [this, guard, vm, gate_hint] {
    if (!guard) return;
    const Json live = _vm_live_enhance();
    bool any_blocked = false;
    const Json modes = _voice_modes_json();
    // Starts after inherit at 0 and raw at 1, which need no provider.
    for (int i = 2; i < vm->count(); ++i) {
      const QString id = vm->itemData(i).toString();
      bool runnable = true;
      for (const Json& m : modes)
        if (text_of(m, "id") == id) runnable = profiles::_mode_provider_configured(m, live);
      _set_combo_item_enabled(vm, i, runnable);
      any_blocked = any_blocked || !runnable;
    }
    gate_hint->setVisible(any_blocked);
  };
  auto refresh_items = [profile, guard, vm, fill_modes, select_stored, refresh_disabled, refresh_gate] {
    if (!guard) return;
    {
      // Clearing and refilling the combo moves its current index. Unblocked, the change handler
      // would write an empty pin into the record before select_stored could read the stored one.
      const QSignalBlocker block(vm);
      fill_modes();
      select_stored();
    }
    // The blocked signal did not reach the handler, so the hints are brought up to date by hand.
    refresh_disabled();
    refresh_gate();
  };
  {
    const QSignalBlocker block(vm);
    fill_modes();
    select_stored();
  }
  refresh_disabled();
  refresh_gate();
  connect(vm, &QComboBox::currentIndexChanged, this, [profile, vm, refresh_disabled](int) {
    override_of(*profile)["voice_mode"] = vm->currentData().toString().toStdString();
    // The gate is not recomputed here: it depends on the mode list and the provider, not on which
    // mode is selected.
    refresh_disabled();
  });
  // Two lists for two kinds of change: new provider values need just the gate, while a changed
  // mode list needs the items refilled, which runs the gate as well.
  p.vm_refreshers.push_back(refresh_gate);
  p.vm_item_refreshers.push_back(refresh_items);

  // 2. Clean-up and vocabulary.
  for (const auto& [label, key] : {std::pair{QStringLiteral("Cleanup"), "cleanup"},
                                   std::pair{QStringLiteral("Vocabulary"), "vocab"}}) {
    auto* seg = new ui_controls::SegmentedControl(box);
    seg->addItem(QStringLiteral("Inherit"), QString());
    seg->addItem(QStringLiteral("On"), QStringLiteral("on"));
    seg->addItem(QStringLiteral("Off"), QStringLiteral("off"));
    // Anything other than "on" or "off" is shown as inherit. The record keeps the odd value until
    // the control is used.
    const int at = seg->findData(util::string_or_empty(util::field(override_of(*profile), key)) == "on"    ? "on"
                                 : util::string_or_empty(util::field(override_of(*profile), key)) == "off" ? "off"
                                                                                                           : "");
    // A negative lookup result becomes 0, the Inherit segment.
    seg->setCurrentIndex(std::max(0, at));
    // The handler runs long after this loop has ended, so it gets its own copy of the key.
    const std::string k = key;
    connect(seg, &ui_controls::SegmentedControl::currentIndexChanged, this,
            [profile, seg, k](int) { override_of(*profile)[k] = seg->currentData().toString().toStdString(); });
    // override_row stretches its control over the row; inside this holder the spare width goes to
    // the stretch and the segments keep their size.
    auto* holder = new QWidget();
    auto* hl = new QHBoxLayout(holder);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->addWidget(seg);
    hl->addStretch(1);
    lay->addWidget(override_row(label, holder));
  }

  // 3. After inserting.
  auto* after = new ui_controls::SettingsCombo(box);
  after->setProperty("vvProfileAfterInsert", true);
  const QString custom_marker = QString::fromLatin1(ProfilesPage::AFTER_INSERT_CUSTOM);
  for (const auto& preset : profiles::after_insert_presets(p.os)) after->addItem(q(preset.label), q(preset.combo));
  after->addItem(QStringLiteral("Custom keys\u2026"), custom_marker);
  auto* keys = new QKeySequenceEdit(box);
  keys->setObjectName(QStringLiteral("afterInsertKeys"));
  auto* after_box = new QWidget();
  auto* abl = new QVBoxLayout(after_box);
  abl->setContentsMargins(0, 0, 0, 0);
  abl->setSpacing(6);
  abl->addWidget(after);
  abl->addWidget(keys);
  lay->addWidget(override_row(QStringLiteral("After inserting"), after_box));
  {
    const Json& ov = override_of(*profile);
    const QString stored = text_of(ov, "after_insert");
    int at = after->findData(stored);
    // Index 0 is treated as no action, both here and in the handler, which stores an empty label
    // for it. The preset list therefore has to begin with that entry.
    if (stored.isEmpty()) at = 0;
    // A stored combination that matches no preset is shown as custom keys. That entry was added
    // last, hence count() - 1, and the key field is filled from the separately stored sequence,
    // such as "Ctrl+Return".
    if (at < 0 || stored == custom_marker) {
      at = after->count() - 1;
      const QString seq = text_of(ov, "after_insert_seq");
      if (!seq.isEmpty()) keys->setKeySequence(QKeySequence::fromString(seq, QKeySequence::PortableText));
    }
    // Done before the handlers are connected, so loading does not write back to the record.
    after->setCurrentIndex(at);
    keys->setVisible(at == after->count() - 1);
  }
  connect(after, &QComboBox::currentIndexChanged, this, [this, profile, after, keys, custom_marker](int) {
    // The marker is not stored. The record gets whatever the key field holds at this moment, and
    // an empty field clears the action until a combination is typed.
    if (after->currentData().toString() == custom_marker) {
      keys->show();
      _store_after_insert(keys, profile);
      keys->setFocus();
      return;
    }
    keys->hide();
    Json& ov = override_of(*profile);
    ov["after_insert"] = after->currentData().toString().toStdString();
    ov["after_insert_label"] = after->currentIndex() == 0 ? std::string() : after->currentText().toStdString();
    // The sequence belongs to custom keys; left in place, it would describe a combination that is
    // no longer chosen.
    ov["after_insert_seq"] = "";
  });
  connect(keys, &QKeySequenceEdit::keySequenceChanged, this, [this, profile, keys](const QKeySequence& seq) {
    // One combination: a second one typed replaces the first.
    if (seq.count() > 1) {
      // Ctrl+K followed by Ctrl+L arrives with a count of 2 and is cut to Ctrl+L. Setting it
      // raises this signal again with one combination, and that second call does the storing.
      keys->setKeySequence(QKeySequence(seq[seq.count() - 1]));
      return;
    }
    _store_after_insert(keys, profile);
  });
  return box;
}

// Writes the combination, its label and its sequence as one group so that they describe the same
// keys. A null or empty key field, or keys that yield no usable binding, clears all three.
void SettingsDialog::_store_after_insert(QKeySequenceEdit* keys, const std::shared_ptr<util::Json>& profile) {
  Json& ov = override_of(*profile);
  const QKeySequence seq = keys ? keys->keySequence() : QKeySequence();
  std::optional<HotkeyBinding> binding;
  if (!seq.isEmpty()) binding = hotkey_from_key_sequence(QKeySequence(seq[0]));
  if (!binding || binding->combo.empty()) {
    ov["after_insert"] = "";
    ov["after_insert_label"] = "";
    ov["after_insert_seq"] = "";
    return;
  }
  ov["after_insert"] = binding->combo;
  ov["after_insert_label"] = binding->display;
  // Portable text does not depend on the system's language, and the card parses the same format
  // when it is built again.
  ov["after_insert_seq"] = QKeySequence(seq[0]).toString(QKeySequence::PortableText).toStdString();
}

// A page not built yet reads the modes and the provider fields when it is built.
void SettingsDialog::_refresh_profile_vm_items() {
  if (_profiles) run_all(_profiles->vm_item_refreshers, "profile mode list");
}
void SettingsDialog::_refresh_profile_vm_gates() {
  if (_profiles) run_all(_profiles->vm_refreshers, "profile mode gate");
}

// ---- Adding and removing --------------------------------------------------------------------------

void SettingsDialog::_add_profile() {
  ProfilesPage& p = *_profiles;
  const std::string id = _new_profile_id();
  // The blank app id makes the new profile show its warning and prompt until an app is bound, and
  // the blank overrides all mean inherit.
  p.profiles.push_back(std::make_shared<Json>(
      Json{{"id", id},
           {"name", "New profile"},
           {"enabled", true},
           {"match", {{"app_id", ""}, {"platform", ""}, {"label", ""}}},
           {"override",
            {{"voice_mode", ""}, {"cleanup", ""}, {"vocab", ""}, {"after_insert", ""}, {"after_insert_label", ""}}}}));
  // Set before the rebuild, which applies the expansion, so the new card appears open.
  p.expanded_id = q(id);
  _rebuild_profile_cards();
}

void SettingsDialog::_delete_profile(int index) {
  ProfilesPage& p = *_profiles;
  // The position was fixed when the card was made; the test covers one that no longer fits the
  // list.
  if (index < 0 || index >= static_cast<int>(p.profiles.size())) return;
  p.profiles.erase(p.profiles.begin() + index);
  // With cards 0, 1 and 2, removing 1 turns the old 2 into 1. The rebuild gives the remaining
  // Remove buttons their new positions.
  _rebuild_profile_cards();
}

// ---- Binding by countdown -------------------------------------------------------------------------

void SettingsDialog::_start_profile_capture(const std::shared_ptr<util::Json>& profile, QPushButton* button,
                                            QLabel* label, QProgressBar* bar) {
  ProfilesPage& p = *_profiles;
  // One countdown for the whole page: a click on another card's button is ignored until the
  // current one ends or is cancelled.
  if (p.capture_active) return;
  if (!_app_detection_available()) {
    if (label) {
      label->setText(QStringLiteral("App detection isn't available on this system."));
      label->show();
    }
    return;
  }
  p.capture_active = true;
  p.capture_profile = profile;
  p.capture_button = button;
  p.capture_label = label;
  p.capture_bar = bar;
  if (button) button->setEnabled(false);
  if (label) label->hide();
  if (bar) {
    bar->setValue(0);
    bar->setFormat(countdown_text(3));
    bar->show();
  }
  // Progress is measured from this reading and not by counting ticks, so late ticks do not
  // lengthen the countdown.
  p.capture_start = p.clock();
  p.capture_timer = new QTimer(this);
  p.capture_timer->setInterval(ProfilesPage::CAPTURE_TICK_MS);
  connect(p.capture_timer, &QTimer::timeout, this, &SettingsDialog::_profile_capture_tick);
  p.capture_timer->start();
}

void SettingsDialog::_profile_capture_tick() {
  ProfilesPage& p = *_profiles;
  if (!p.capture_active) return;
  const double elapsed = p.clock() - p.capture_start;
  const double d = ProfilesPage::CAPTURE_SECONDS;
  // If the bar is gone, just the display is skipped; the time check below still ends the
  // countdown.
  if (p.capture_bar) {
    p.capture_bar->setValue(static_cast<int>(std::clamp(std::floor(1000.0 * elapsed / d), 0.0, 1000.0)));
    // For a duration of 3: at 0.5 s, 2.5 floors to 2 and gives 3; at exactly 1 s the tiny
    // subtraction makes it just under 2, which floors to 1 and gives 2. Without it, whole seconds
    // would show one too many. At the end the result would be 0, and max() holds it at 1.
    const int n = std::max(1, static_cast<int>(std::floor(d - elapsed - 1e-9)) + 1);
    p.capture_bar->setFormat(countdown_text(std::min(n, 3)));
  }
  if (elapsed >= d) _finish_profile_capture();
}

// Ends the countdown: takes over the record and label, resets the capture state and the card's
// controls, reads the focused app, brings the window back and then either binds the app or says
// why not. State is reset first, so each early return leaves the page ready for another try.
void SettingsDialog::_finish_profile_capture() {
  ProfilesPage& p = *_profiles;
  ProfileRef profile = p.capture_profile;
  QPointer<QLabel> label = p.capture_label;
  p.capture_active = false;
  drop_timer(p.capture_timer);
  if (p.capture_bar) p.capture_bar->hide();
  if (p.capture_button) p.capture_button->setEnabled(true);
  // Brings back the prompt that was hidden at the start. On a bound card the label is empty and
  // stays hidden.
  if (label) label->setVisible(!label->text().isEmpty());
  p.capture_profile.reset();

  std::optional<winsys::AppIdentity> app;
  try {
    // Has to happen before the window is raised below; otherwise the settings window itself would
    // be the focused one and be turned down as the own app.
    if (auto backend = winsys::current()) app = backend->foreground_app();
  } catch (const std::exception& e) {
    log(std::string("Settings: the focused app could not be read: ") + e.what(), "warning");
  } catch (...) {
  }
  try {
    raise();
    activateWindow();
  } catch (...) {
  }
  // The failure cases write here and return without a rebuild, which would replace the label and
  // lose the message. The record keeps its previous binding.
  auto say = [&](const QString& text) {
    if (!label) return;
    label->setText(text);
    label->show();
  };
  if (!profile) return;
  // No result and a result with a blank id are treated alike, since a profile without an app id
  // matches nothing.
  if (!app || util::trim(app->app_id).empty()) {
    say(QStringLiteral(
        "Couldn't identify an app \u2014 try again and click into your target app during the countdown."));
    return;
  }
  if (_looks_like_own_app(*app)) {
    say(QStringLiteral("That's VeltrinVoice itself \u2014 try again and click your target app during the countdown."));
    return;
  }
  (*profile)["match"] = profiles::match_from_app(*app);
  const std::string old = util::trim(util::text_form(util::field(*profile, "name")));
  // A name the user has chosen is kept; just a blank one or the default is replaced. The literal
  // has to equal the name _add_profile gives.
  if (old.empty() || old == "New profile") {
    std::string name = profiles::suggest_name(*app);
    // An empty suggestion falls back to the old name, and if that is blank too, to the default.
    if (name.empty()) name = old;
    if (name.empty()) name = "New profile";
    (*profile)["name"] = name;
  }
  p.expanded_id = text_of(*profile, "id");
  // Redraws the header, chip and prompt from the new binding. It comes last because it replaces
  // the widgets this function has been working with.
  _rebuild_profile_cards();
}

// Can be called with no page or no countdown. It restores nothing on the card, so the button stays
// disabled and the bar visible; that suits the rebuild, where the cards go next.
void SettingsDialog::_cancel_profile_capture() {
  if (!_profiles) return;
  ProfilesPage& p = *_profiles;
  p.capture_active = false;
  drop_timer(p.capture_timer);
  p.capture_profile.reset();
}

bool SettingsDialog::_looks_like_own_app(const winsys::AppIdentity& app) {
  // A matching process id settles it. The name tests below serve when the id is absent or belongs
  // to another process of the same program.
  if (app.pid && *app.pid == QCoreApplication::applicationPid()) return true;
  const QString app_id = q(app.app_id).trimmed().toLower();
  if (app_id.isEmpty()) return false;
  if (app_id.contains(QLatin1String("veltrin"))) return true;
  // Compares against the bare file name in lower case, so "Tool.exe" matches "tool.exe" but a full
  // path does not.
  return app_id == QFileInfo(QCoreApplication::applicationFilePath()).fileName().toLower();
}

// ---- Save ---------------------------------------------------------------------------------------

void SettingsDialog::_result_profiles(util::Json& r) {
  // If the page was not built, neither the result nor the working copy is touched.
  if (!_profiles) return;
  Json out = Json::array();
  // Each record passes through coerce_profile, and one it returns nothing for is left out of the
  // result, though it stays in the page's own list.
  for (const ProfileRef& pr : _profiles->profiles)
    if (auto kept = profiles::coerce_profile(*pr)) out.push_back(std::move(*kept));
  // Copied before the move on the next line, which leaves out without its contents.
  _w.profiles = out;
  r["profiles"] = std::move(out);
}

}  // namespace vv::app
