#include "veltrinvoice/app/settings/settings_dialog.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTransform>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <utility>

#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/settings/pages/about.h"
#include "veltrinvoice/app/settings/pages/appearance.h"
#include "veltrinvoice/app/settings/pages/capture.h"
#include "veltrinvoice/app/settings/pages/cleanup.h"
#include "veltrinvoice/app/settings/pages/connect_ai.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/history.h"
#include "veltrinvoice/app/settings/pages/output_actions.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/privacy.h"
#include "veltrinvoice/app/settings/pages/profiles.h"
#include "veltrinvoice/app/settings/pages/speech.h"
#include "veltrinvoice/app/settings/pages/updates.h"
#include "veltrinvoice/app/settings/pages/vocabulary.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/app/settings/settings_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {

namespace {

using ui::q;

// Rebuilding a label's text re-parses it, which bakes the link colour of the palette now.
void reparse(QLabel* label) {
  const QString text = label->text();
  label->setText(QString());
  label->setText(text);
}

bool is_web_link(const QString& target) {
  return target.startsWith(QLatin1String("http://"), Qt::CaseSensitive) ||
         target.startsWith(QLatin1String("https://"), Qt::CaseSensitive);
}

}  // namespace

// ---- Worker reports -------------------------------------------------------------------------

void SettingsReports::dl_tick(const QString& key, double done_mb, double total_mb) {
  _post([&](SettingsDialog* w) { emit w->_dl_tick(key, done_mb, total_mb); });
}
void SettingsReports::dl_done(const QString& key, bool ok, const QString& error) {
  _post([&](SettingsDialog* w) { emit w->_dl_done(key, ok, error); });
}
void SettingsReports::compat_done(const QString& repo, const std::optional<bool>& ok, const QString& message) {
  _post([&](SettingsDialog* w) { emit w->_compat_done(repo, ok, message); });
}
void SettingsReports::chk_done(const AvailableUpdate& info, const QString& error) {
  _post([&](SettingsDialog* w) { emit w->_chk_done(info, error); });
}
void SettingsReports::oa_test_done(bool ok, const QString& label, const QString& detail, const QString& preview) {
  _post([&](SettingsDialog* w) { emit w->_oa_test_done(ok, label, detail, preview); });
}
void SettingsReports::mcp_test_done(bool ok, const QString& detail) {
  _post([&](SettingsDialog* w) { emit w->_mcp_test_done(ok, detail); });
}
void SettingsReports::mcp_connect_done(const QString& client, bool ok, const QString& detail) {
  _post([&](SettingsDialog* w) { emit w->_mcp_connect_done(client, ok, detail); });
}
bool SettingsReports::window_alive() const {
  std::lock_guard lock(mutex_);
  return window_ != nullptr;
}
void SettingsReports::_detach() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
}

// ---- Construction ---------------------------------------------------------------------------

SettingsDialog::SettingsDialog(QWidget* parent, const SettingsInputs& inputs, SettingsOwner owner)
    : QDialog(parent), _owner(std::move(owner)) {
  // 1. The frame's look; the link palette first, so every rich-text label built from here on
  //    bakes its links in the theme's accent.
  setWindowTitle(QStringLiteral("Settings"));
  setWindowIcon(assets::app_icon_qicon("dark"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setStyleSheet(_build_settings_style());
  _apply_link_palette();
  _reports->window_ = this;

  // 2. Worker reports arrive on other threads: always queued onto this one.
  connect(this, &SettingsDialog::_dl_tick, this, &SettingsDialog::_on_dl_tick, Qt::QueuedConnection);
  connect(this, &SettingsDialog::_dl_done, this, &SettingsDialog::_on_dl_done, Qt::QueuedConnection);
  connect(this, &SettingsDialog::_compat_done, this, &SettingsDialog::_on_compat_done, Qt::QueuedConnection);
  connect(this, &SettingsDialog::_chk_done, this, &SettingsDialog::_on_chk_done, Qt::QueuedConnection);
  connect(this, &SettingsDialog::_oa_test_done, this, &SettingsDialog::_on_oa_test_done, Qt::QueuedConnection);
  connect(this, &SettingsDialog::_mcp_test_done, this, &SettingsDialog::_on_mcp_test_done, Qt::QueuedConnection);
  connect(this, &SettingsDialog::_mcp_connect_done, this, &SettingsDialog::_on_mcp_connect_done,
          Qt::QueuedConnection);

  // 3. The working copies; 4. no shortcut is being recorded.
  _w = normalize_settings_inputs(inputs);
  _capturing = false;
  _capture_field.reset();
  _choose_folder = [](QWidget* parent_widget, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(parent_widget, caption, start, QFileDialog::ShowDirsOnly);
  };

  // 5. Sidebar beside the page stack.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  _nav = new detail::SettingsNav(this);
  _nav->setFixedWidth(NAV_WIDTH);
  _stack = new QStackedWidget(this);
  body->addWidget(_nav);
  body->addWidget(_stack, 1);
  root->addLayout(body, 1);

  // 6. The sidebar lists every page at once; each page holds an empty place in the stack until
  //    it is first shown.
  for (const settings_pages::PageEntry& e : settings_pages::PAGES) {
    if (!_cur_group || *_cur_group != q(e.group)) {
      _nav->add_header(q(e.group));
      _cur_group = q(e.group);
    }
    _nav->add_item(q(e.title), std::string(e.icon));
    _stack->addWidget(new QWidget());
  }
  // Voice modes without an id get theirs now: whichever page lists the modes first shows the
  // same ones the Voice modes page will.
  settings_pages::give_voice_modes_ids(_w.voice_modes);

  // 7. Footer.
  auto* rule = new QFrame(this);
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.06); border: none;"));
  root->addWidget(rule);
  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(16, 10, 18, 12);
  footer->addStretch(1);
  _buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  for (QAbstractButton* b : _buttons->buttons()) {
    b->setCursor(Qt::PointingHandCursor);
    // Some desktop styles put stock icons on dialog buttons; the window's own look has none.
    b->setIcon(QIcon());
  }
  connect(_buttons->button(QDialogButtonBox::Save), &QPushButton::clicked, this, &QDialog::accept);
  connect(_buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
  footer->addWidget(_buttons);
  root->addLayout(footer);

  // 8-9. Page 0, built now (each page sizes its combo boxes when built).
  connect(_nav, &detail::SettingsNav::currentRowChanged, this, &SettingsDialog::_on_nav_changed);
  _ensure_page(0);
  _nav->setCurrentRow(0);
  _stack->setCurrentIndex(0);
  // A known update marks the Updates row in the sidebar from the start; that page owns the mark.
  if (_w.available_update) _ensure_page(settings_pages::UPDATES);

  // 10.
  setMinimumSize(680, 560);
  resize(760, 700);
}

SettingsDialog::~SettingsDialog() {
  // First: a worker reporting from now on finds no window.
  _reports->_detach();
  // Destroyed without being hidden first: the grab and the owner's paused shortcuts still end.
  if (_capturing) _end_capture();
  // The children go after this body, when the members are gone: nothing they signal on the way
  // (a control's `destroyed`, a field losing the focus) may reach the window.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void SettingsDialog::_size_combos(QWidget* root) {
  if (!root) root = this;
  const QList<QComboBox*> combos = root->findChildren<QComboBox*>();
  for (QComboBox* combo : combos) {
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(10);
  }
  for (QComboBox* combo : combos) {
    if (!combo->property(WIDE_PICKER_PROPERTY).toBool()) continue;
    combo->setMinimumContentsLength(18);
    // Text inset and chevron reserve of the settings combo around 36 average characters.
    combo->setMaximumWidth(fontMetrics().averageCharWidth() * 36 + 10 + 34);
    combo->updateGeometry();
  }
}

// ---- Pages ----------------------------------------------------------------------------------

namespace {
using PageBuilder = void (*)(SettingsDialog&);
constexpr std::array<PageBuilder, settings_pages::PAGE_COUNT> BUILDERS{
    settings_pages::build_general,     settings_pages::build_capture,        settings_pages::build_speech,
    settings_pages::build_enhancement, settings_pages::build_voice_modes,    settings_pages::build_cleanup,
    settings_pages::build_vocabulary,  settings_pages::build_profiles,       settings_pages::build_output_actions,
    settings_pages::_build_mcp_page,   settings_pages::build_history,        settings_pages::build_appearance,
    settings_pages::build_updates,     settings_pages::build_privacy,        settings_pages::build_about};
}  // namespace

void SettingsDialog::_ensure_page(int index) {
  if (index < 0 || index >= settings_pages::PAGE_COUNT || _built_pages[static_cast<size_t>(index)]) return;
  // Marked first: a builder that reaches back to its own page finds it under way, not missing.
  _built_pages[static_cast<size_t>(index)] = true;
  const int outer = std::exchange(_building_page, index);
  BUILDERS[static_cast<size_t>(index)](*this);
  _building_page = outer;
  _size_combos(_stack->widget(index));
}

bool SettingsDialog::_page_built(int index) const {
  return index >= 0 && index < settings_pages::PAGE_COUNT && _built_pages[static_cast<size_t>(index)];
}

void SettingsDialog::_ensure_all_pages() {
  for (int i = 0; i < settings_pages::PAGE_COUNT; ++i) _ensure_page(i);
}

QVBoxLayout* SettingsDialog::_page(const QString& title, const QString& description, const std::string& icon,
                                   const QString& group, QWidget* header) {
  auto* inner = new QWidget();
  inner->setObjectName(QStringLiteral("settingsPage"));
  auto* outer = new QVBoxLayout(inner);
  outer->setContentsMargins(30, 26, 30, 26);
  outer->setSpacing(0);

  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* title_label = new QLabel(title, inner);
  title_label->setObjectName(QStringLiteral("pageTitle"));
  title_label->setTextFormat(Qt::PlainText);
  column->addWidget(title_label);
  if (!description.isEmpty()) {
    auto* desc = new QLabel(description, inner);
    desc->setObjectName(QStringLiteral("pageDesc"));
    desc->setTextFormat(Qt::PlainText);
    desc->setWordWrap(true);
    desc->setContentsMargins(0, 5, 0, 0);
    column->addWidget(desc);
  }
  if (header) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->addLayout(column, 1);
    row->addWidget(header, 0, Qt::AlignTop);
    outer->addLayout(row);
  } else {
    outer->addLayout(column);
  }
  outer->addSpacing(14);
  auto* body = new QVBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  outer->addLayout(body);
  outer->addStretch(1);

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(inner);

  if (_building_page >= 0 && _building_page < _stack->count()) {
    // The page's place in the stack, held empty until now; the sidebar row is there already.
    QWidget* holder = _stack->widget(_building_page);
    _stack->insertWidget(_building_page, scroll);
    _stack->removeWidget(holder);
    delete holder;
    return body;
  }
  if (!_cur_group || *_cur_group != group) {
    _nav->add_header(group);
    _cur_group = group;
  }
  _nav->add_item(title, icon);
  _stack->addWidget(scroll);
  return body;
}

std::pair<QWidget*, QFrame*> SettingsDialog::_make_explainer(const QString& html) {
  auto* panel = new QFrame();
  panel->setObjectName(QStringLiteral("helpPanel"));
  auto* panel_lay = new QVBoxLayout(panel);
  panel_lay->setContentsMargins(16, 13, 16, 13);
  panel_lay->setSpacing(0);
  auto* body = new QLabel(html, panel);
  body->setObjectName(QStringLiteral("helpBody"));
  _wire_page_links(body);
  panel_lay->addWidget(body);
  panel->hide();

  auto* trigger = new ui_controls::detail::ClickableRow();
  trigger->setObjectName(QStringLiteral("helpTrigger"));
  trigger->setAttribute(Qt::WA_StyledBackground, true);
  trigger->setCursor(Qt::PointingHandCursor);
  trigger->setToolTip(QStringLiteral("Show a short explanation of how this works"));
  // Its 13 px corners make a pill only at 26 px or more: a smaller radius than half the height
  // is drawn square.
  trigger->setMinimumHeight(26);
  auto* lay = new QHBoxLayout(trigger);
  lay->setContentsMargins(9, 4, 11, 4);
  lay->setSpacing(6);
  auto* mark = new QLabel(QStringLiteral("?"), trigger);
  mark->setObjectName(QStringLiteral("helpQ"));
  mark->setFixedSize(16, 16);
  mark->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(QString::fromLatin1(HOW_IT_WORKS), trigger);
  text->setObjectName(QStringLiteral("helpTriggerText"));
  auto* chevron = new QLabel(trigger);
  chevron->setFixedSize(14, 14);
  chevron->setAlignment(Qt::AlignCenter);
  lay->addWidget(mark);
  lay->addWidget(text);
  lay->addWidget(chevron);

  // Drawn once, in the accent of this moment.
  const QPixmap down = assets::icon_pixmap("chevron", theme::manager().hex("accent"), 12);
  QPixmap up = down.transformed(QTransform().rotate(180), Qt::SmoothTransformation);
  up.setDevicePixelRatio(down.devicePixelRatio());
  chevron->setPixmap(down);

  auto open = std::make_shared<bool>(false);
  connect(trigger, &ui_controls::detail::ClickableRow::clicked, panel, [=] {
    *open = !*open;
    panel->setVisible(*open);
    text->setText(*open ? QStringLiteral("Hide") : QString::fromLatin1(HOW_IT_WORKS));
    chevron->setPixmap(*open ? up : down);
  });
  return {trigger, panel};
}

// ---- Rows -----------------------------------------------------------------------------------

QWidget* SettingsDialog::_label_block(const QString& label, const QString& description) {
  auto* block = new QWidget();
  auto* lay = new QVBoxLayout(block);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(2);
  auto* name = new QLabel(label, block);
  name->setObjectName(QStringLiteral("fieldLabel"));
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(false);
  lay->addWidget(name);
  if (!description.isEmpty()) {
    auto* desc = new QLabel(description, block);
    desc->setObjectName(QStringLiteral("fieldDesc"));
    desc->setWordWrap(true);
    lay->addWidget(desc);
  }
  return block;
}

std::pair<QWidget*, QWidget*> SettingsDialog::_row_shell(QVBoxLayout* body, bool separator) {
  auto* row = new QWidget();
  row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  auto* lay = new QVBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  // The hairline belongs to the row: hiding a conditional row hides its rule, so no orphan
  // separators are left behind.
  if (separator && body->count() > 0) {
    auto* rule = new QFrame(row);
    rule->setObjectName(QStringLiteral("fieldRule"));
    rule->setFixedHeight(1);
    lay->addWidget(rule);
  }
  auto* host = new QWidget(row);
  lay->addWidget(host);
  body->addWidget(row);
  return {row, host};
}

namespace {
// The control's registration goes when the control does: its address may be reused.
void register_row(SettingsDialog& d, QWidget* control, QWidget* row) {
  d._row_of.insert(control, row);
  QObject::connect(control, &QObject::destroyed, &d, [&d, control] { d._row_of.remove(control); });
}
}  // namespace

QWidget* SettingsDialog::_field(QVBoxLayout* body, const QString& label, const QString& description, QWidget* control,
                                bool separator) {
  auto [row, host] = _row_shell(body, separator);
  auto* lay = new QHBoxLayout(host);
  lay->setContentsMargins(0, 15, 0, 15);
  lay->setSpacing(16);
  lay->addWidget(_label_block(label, description), 1);
  lay->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
  register_row(*this, control, row);
  return row;
}

QWidget* SettingsDialog::_stacked(QVBoxLayout* body, const QString& label, const QString& description,
                                  QWidget* control, bool separator) {
  auto [row, host] = _row_shell(body, separator);
  auto* lay = new QVBoxLayout(host);
  lay->setContentsMargins(0, 15, 0, 15);
  lay->setSpacing(0);
  lay->addWidget(_label_block(label, description));
  lay->addSpacing(9);
  lay->addWidget(control);
  register_row(*this, control, row);
  return row;
}

QWidget* SettingsDialog::_note(QVBoxLayout* body, QWidget* widget, int bottom) {
  widget->setContentsMargins(0, 0, 0, bottom);
  QSizePolicy policy = widget->sizePolicy();
  policy.setVerticalPolicy(QSizePolicy::Minimum);
  widget->setSizePolicy(policy);
  body->addWidget(widget);
  register_row(*this, widget, widget);
  return widget;
}

void SettingsDialog::_row_visible(QWidget* widget, bool visible) {
  if (!widget) return;
  QWidget* row = _row_of.value(widget);
  (row ? row : widget)->setVisible(visible);
}

bool SettingsDialog::_row_is_visible(QWidget* widget) const {
  if (!widget) return false;
  QWidget* row = _row_of.value(widget);
  return !(row ? row : widget)->isHidden();
}

QWidget* SettingsDialog::_path_row(QLineEdit* edit, const QString& caption) {
  auto* row = new QWidget();
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  lay->addWidget(edit, 1);
  auto* browse = new QPushButton(QStringLiteral("Browse\u2026"), row);
  browse->setObjectName(QStringLiteral("browseBtn"));
  browse->setCursor(Qt::PointingHandCursor);
  lay->addWidget(browse);
  QPointer<QLineEdit> guarded(edit);
  connect(browse, &QPushButton::clicked, this, [this, guarded, caption] {
    if (guarded) _browse_folder(guarded, caption);
  });
  return row;
}

void SettingsDialog::_browse_folder(QLineEdit* edit, const QString& caption) {
  if (!edit) return;
  QString start = edit->text().trimmed();
  if (start.isEmpty()) start = QDir::homePath();
  QPointer<QLineEdit> guarded(edit);
  const QString chosen = _choose_folder ? _choose_folder(this, caption, start) : QString();
  // The dialog runs its own event loop: the field may be gone by now.
  if (chosen.isEmpty() || !guarded) return;
  guarded->setText(QDir::toNativeSeparators(chosen));
  // Whatever the page connected to the end of typing runs as after typing.
  emit guarded->editingFinished();
}

// ---- Hints, links and notes -----------------------------------------------------------------

QLabel* SettingsDialog::_key_hint(const QString& html) {
  auto* label = new QLabel(html);
  label->setObjectName(QStringLiteral("hint"));
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  // Its links open in the web browser; only web addresses are ever handed to the desktop.
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(label, &QLabel::linkActivated, this, [](const QString& target) {
    if (is_web_link(target)) QDesktopServices::openUrl(QUrl(target));
  });
  _style_links(label);
  return label;
}

QLabel* SettingsDialog::_secret_note() {
  if (secret_store::is_encrypted()) {
    const QString backend = QString::fromStdString(secret_store::backend_label()).toHtmlEscaped();
    QLabel* note = _key_hint(
        QStringLiteral("\U0001F512 Encrypted at rest in <b>%1</b> \u2014 never stored in plain text in config.json, so "
                       "another app or a copied / cloud-synced settings file can\u2019t read it.")
            .arg(backend));
    note->setToolTip(QStringLiteral(
        "The stored value is encrypted and the key is held by your OS keychain (or a machine-locked key), so it "
        "isn\u2019t human-readable or easily parsable."));
    return note;
  }
  return _key_hint(QStringLiteral(
      "\u26A0 This key could not be encrypted on this system \u2014 treat your settings file as sensitive."));
}

void SettingsDialog::_wire_page_links(QLabel* label) {
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(label, &QLabel::linkActivated, this, &SettingsDialog::_on_hint_link);
  _style_links(label);
}

void SettingsDialog::_style_links(QLabel* label) {
  if (!label) return;
  const bool known = std::any_of(_link_labels.begin(), _link_labels.end(),
                                 [label](const QPointer<QLabel>& l) { return l.data() == label; });
  if (!known) _link_labels.emplace_back(label);
}

void SettingsDialog::_on_hint_link(const QString& target) {
  if (is_web_link(target)) {
    QDesktopServices::openUrl(QUrl(target));
    return;
  }
  go_to_page(target);
}

QString SettingsDialog::_warn_css() {
  return QStringLiteral("color: %1; font-size: 11px; font-weight: 600; font-family: %2;")
      .arg(QString::fromLatin1(WARN_COLOR), QString::fromLatin1(_UI_FONT_QSS));
}

QString SettingsDialog::_error_red() {
  // The red of the theme's ink pair: readable on the light and on the dark page.
  return theme::manager().is_dark() ? QStringLiteral("#FB6A6A") : QStringLiteral("#EF4444");
}

QString SettingsDialog::_error_css() {
  return QStringLiteral("color: %1; font-size: 11px; font-weight: 600; font-family: %2;")
      .arg(_error_red(), QString::fromLatin1(_UI_FONT_QSS));
}

// ---- Navigation -----------------------------------------------------------------------------

void SettingsDialog::go_to_page(const QString& title) {
  for (int i = 0; i < _nav->count(); ++i) {
    if (_nav->item_text(i) == title) {
      _nav->setCurrentRow(i);
      return;
    }
  }
}

void SettingsDialog::_on_nav_changed(int row) {
  if (row >= 0 && row < _stack->count()) {
    _ensure_page(row);
    _stack->setCurrentIndex(row);
    log("Settings page shown: " + _nav->item_text(row).toStdString(), "debug");
  }
  // Showing a page for the first time can reset which of its rows show.
  _update_enh_rows();
}

// ---- Events ---------------------------------------------------------------------------------

void SettingsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  _update_enh_rows();
}

void SettingsDialog::hideEvent(QHideEvent* event) {
  // Save, Cancel or a close during a recording: the owner's shortcuts always come back.
  if (_capturing) _end_capture();
  // A countdown never outlives the window's showing.
  _cancel_profile_capture();
  QDialog::hideEvent(event);
}

// ---- Theme ----------------------------------------------------------------------------------

void SettingsDialog::apply_theme() {
  setStyleSheet(_build_settings_style());
  _nav->retheme();
  _refresh_logo_lockup();
  _apply_link_palette();
  // Links take the new accent only when their label's text is parsed again.
  _link_labels.erase(std::remove_if(_link_labels.begin(), _link_labels.end(),
                                    [](const QPointer<QLabel>& l) { return l.isNull(); }),
                     _link_labels.end());
  for (const QPointer<QLabel>& label : _link_labels) reparse(label);
  // The enhancement page's network hint is coloured from the theme when it is set.
  _update_network_hint();
}

namespace settings_pages {

QVBoxLayout* open_page(SettingsDialog& d, PageIndex index, QWidget* header) {
  const PageEntry& e = PAGES[static_cast<size_t>(index)];
  return d._page(q(e.title), q(e.description), std::string(e.icon), q(e.group), header);
}

}  // namespace settings_pages

}  // namespace vv::app
