/*
 * Puts the theme and floating-button choices on screen, passes changes to the running app at once
 * through the owner's optional hooks, and adds the final values to the result. Sliders count in
 * whole percent while the working copy holds fractions, so values are converted on the way in and
 * on the way out. `build_appearance` has to come first, because it creates the state that the
 * change handlers and `_result_appearance` look up through `_appearance`. Scale and opacity are
 * saved from `_w`, which the sliders update; theme, layout and idle fade are read from their
 * controls.
 */
#include "veltrinvoice/app/settings/pages/appearance.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {

namespace settings_pages {

namespace {

// Rounds instead of truncating: 0.29 * 100.0 comes out just under 29 in binary, and a plain cast
// would turn it into 28.
int percent(double v) { return static_cast<int>(std::lround(v * 100.0)); }

// The slider (stretching) and its readout side by side.
QWidget* slider_row(QSlider* slider, QLabel* readout) {
  auto* box = new QWidget();
  box->setMinimumWidth(220);
  auto* lay = new QHBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(10);
  // Adding the slider and the readout to the layout makes `box` their parent, so whoever places
  // the box owns all three.
  lay->addWidget(slider, 1);
  readout->setObjectName(QStringLiteral("sizeValue"));
  readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lay->addWidget(readout);
  return box;
}

// Takes fractions and gives a slider in whole percent, so limits of 0.5 and 2.0 would become 50
// and 200. Arrow keys move by 5 and page steps by 10, but a drag can stop on any percent in
// between.
QSlider* make_slider(double min, double max, double start) {
  auto* s = new QSlider(Qt::Horizontal);
  s->setRange(percent(min), percent(max));
  s->setSingleStep(5);
  s->setPageStep(10);
  // A stored value outside the limits is shown at the nearer end. This changes the slider alone;
  // the working copy keeps its number until the slider moves or the result is collected.
  s->setValue(std::clamp(percent(start), percent(min), percent(max)));
  return s;
}

void select_data(ui_controls::SegmentedControl* c, const std::string& value) {
  const int at = c->findData(QString::fromStdString(value));
  // `findData` gives -1 for a value no segment carries, and the first segment is then selected.
  // The order in which the items are added therefore decides the fallback.
  c->setCurrentIndex(at < 0 ? 0 : at);
}

}  // namespace

void build_appearance(SettingsDialog& d) {
  d._appearance = std::make_unique<AppearancePage>();
  AppearancePage& p = *d._appearance;
  QVBoxLayout* body = open_page(d, APPEARANCE);

  auto* theme = new ui_controls::SegmentedControl();
  theme->addItem(QStringLiteral("Follow system"), QStringLiteral("system"));
  theme->addItem(QStringLiteral("Light"), QStringLiteral("light"));
  theme->addItem(QStringLiteral("Dark"), QStringLiteral("dark"));
  select_data(theme, d._w.theme_mode);
  p._theme_combo = theme;
  d._field(body, QStringLiteral("Theme"), QStringLiteral("Light or dark, or follow the OS setting."), theme);

  auto* layout = new ui_controls::SegmentedControl();
  layout->addItem(QStringLiteral("Horizontal"), QStringLiteral("horizontal"));
  layout->addItem(QStringLiteral("Vertical"), QStringLiteral("vertical"));
  select_data(layout, d._w.button_layout);
  p._layout_combo = layout;
  d._field(body, QStringLiteral("Layout"), QStringLiteral("Row or column arrangement of the button."), layout);

  QSlider* size = make_slider(BUTTON_SCALE_MIN, BUTTON_SCALE_MAX, d._w.button_scale);
  p._size_slider = size;
  // The text is taken from the slider, not from the stored fraction, so both show the same rounded
  // and clamped percent: a stored 1.234 within the limits reads 123%.
  p._size_value = new QLabel(QStringLiteral("%1%").arg(size->value()));
  d._field(body, QStringLiteral("Button size"), QStringLiteral("Scale of the floating button."),
           slider_row(size, p._size_value));

  QSlider* opacity = make_slider(BUTTON_OPACITY_MIN, BUTTON_OPACITY_MAX, d._w.button_opacity);
  p._opacity_slider = opacity;
  p._opacity_value = new QLabel(QStringLiteral("%1%").arg(opacity->value()));
  d._field(body, QStringLiteral("Button opacity"), QStringLiteral("How see-through the button is."),
           slider_row(opacity, p._opacity_value));

  auto* fade = new ui_controls::ToggleSwitch();
  // This switch has no change handler on the page. Its state is read once, when the result is
  // collected.
  fade->setChecked(d._w.button_idle_fade);
  p._idle_fade_chk = fade;
  d._field(body, QStringLiteral("Fade out when unused"),
           QStringLiteral("Dim the button after a few idle seconds; any use restores it."), fade);

  auto* reset = new QPushButton(QStringLiteral("Reset to default position"));
  reset->setCursor(Qt::PointingHandCursor);
  p._reset_pos_btn = reset;
  d._field(body, QStringLiteral("Window position"), QStringLiteral("Move the button back to a default on-screen spot."),
           reset);

  // Connected only now: setting the starting values above previewed nothing.
  QObject::connect(theme, &ui_controls::SegmentedControl::currentIndexChanged, &d, &SettingsDialog::_on_theme_combo_changed);
  QObject::connect(layout, &ui_controls::SegmentedControl::currentIndexChanged, &d,
                   &SettingsDialog::_on_layout_combo_changed);
  QObject::connect(size, &QSlider::valueChanged, &d, &SettingsDialog::_on_size_changed);
  QObject::connect(opacity, &QSlider::valueChanged, &d, &SettingsDialog::_on_opacity_changed);
  QObject::connect(reset, &QPushButton::clicked, &d, &SettingsDialog::_reset_position);
}

}  // namespace settings_pages

// Receives whole percent, so 125 becomes a scale of 1.25. The working copy is updated even when
// the owner offers no hook, because that copy is what gets saved.
void SettingsDialog::_on_size_changed(int value) {
  auto* p = _appearance.get();
  if (p && p->_size_value) p->_size_value->setText(QStringLiteral("%1%").arg(value));
  _w.button_scale = std::clamp(value / 100.0, BUTTON_SCALE_MIN, BUTTON_SCALE_MAX);
  if (_owner.set_button_scale) _owner.set_button_scale(value / 100.0);
}

// Follows the same path as the size: readout first, then the working copy that will be saved, then
// the live button.
void SettingsDialog::_on_opacity_changed(int value) {
  auto* p = _appearance.get();
  if (p && p->_opacity_value) p->_opacity_value->setText(QStringLiteral("%1%").arg(value));
  _w.button_opacity = std::clamp(value / 100.0, BUTTON_OPACITY_MIN, BUTTON_OPACITY_MAX);
  if (_owner.set_button_opacity) _owner.set_button_opacity(value / 100.0);
}

void SettingsDialog::_on_theme_combo_changed(int index) {
  auto* p = _appearance.get();
  if (!p || !p->_theme_combo) return;
  // An index of -1, or an item without data, yields an invalid variant, and the owner is then told
  // "system". `_w.theme_mode` stays as it was; the result reads the control instead.
  const QVariant v = p->_theme_combo->itemData(index);
  if (_owner.apply_theme_mode) _owner.apply_theme_mode(v.isValid() ? v.toString().toStdString() : "system");
}

void SettingsDialog::_on_layout_combo_changed(int index) {
  auto* p = _appearance.get();
  if (!p || !p->_layout_combo) return;
  // The same rule as for the theme, with "horizontal" as the value for an index that has no data.
  const QVariant v = p->_layout_combo->itemData(index);
  if (_owner.set_button_layout) _owner.set_button_layout(v.isValid() ? v.toString().toStdString() : "horizontal");
}

void SettingsDialog::_reset_position() {
  if (_owner.reset_button_position) _owner.reset_button_position();
}

void SettingsDialog::_result_appearance(util::Json& r) {
  auto* p = _appearance.get();
  // A page that was never built adds nothing, which leaves the keys already in `r` as they are.
  if (!p) return;
  // Copes with a control that is already destroyed (its `QPointer` is then null) as well as with
  // one that has no current item.
  auto data_or = [](ui_controls::SegmentedControl* c, const char* fallback) {
    const QVariant v = c ? c->currentData() : QVariant();
    return v.isValid() ? v.toString().toStdString() : std::string(fallback);
  };
  r["theme"] = data_or(p->_theme_combo, "system");
  r["button_layout"] = data_or(p->_layout_combo, "horizontal");
  // The sliders keep the working copies in step as they move (an untouched slider leaves a
  // stored 1.234 as it was rather than rounding it to a step).
  r["button_scale"] = std::clamp(_w.button_scale, BUTTON_SCALE_MIN, BUTTON_SCALE_MAX);
  // Clamped here too, since the slider handler may never have run: an opacity stored above the
  // maximum is saved as the maximum.
  r["button_opacity"] = std::clamp(_w.button_opacity, BUTTON_OPACITY_MIN, BUTTON_OPACITY_MAX);
  if (p->_idle_fade_chk) r["button_idle_fade"] = p->_idle_fade_chk->isChecked();
}

}  // namespace vv::app
