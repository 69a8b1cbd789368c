/*
 * Builds the settings sidebar out of clickable rows and group headers, and moves the selection and
 * hover marks between them. A left press on a row, or the pointer entering or leaving it, goes up
 * as a signal carrying the row's index; the sidebar answers by setting flags on its rows, which
 * then repaint. Rows are only ever appended, so that index is also the position in rows_. Nothing
 * is selected until setCurrentRow is first called with a valid index.
 */
#include "veltrinvoice/app/settings/settings_nav.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <algorithm>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app::detail {

// ---- NavRow ---------------------------------------------------------------------------------

namespace {
// The row's title: as tall as its text needs in the heavier of its two weights, so selecting a
// row (which makes its title bold and may wrap it) never moves the rows below.
class NavText : public QLabel {
 public:
  using QLabel::QLabel;

  int heightForWidth(int width) const override {
    int h = QLabel::heightForWidth(width);
    const QMargins m = contentsMargins();
    // At least 1, so margins wider than the label can't hand the text layout a zero or negative
    // width.
    const int inner = std::max(1, width - m.left() - m.right());
    // Both weights are measured whichever is in use; they match the 400 and 600 that
    // NavRow::retheme sets, and a third weight there would have to be added here.
    for (QFont::Weight w : {QFont::Normal, QFont::DemiBold}) {
      QFont f = font();
      f.setWeight(w);
      const QRect r = QFontMetrics(f).boundingRect(QRect(0, 0, inner, 100000), Qt::TextWordWrap | alignment(), text());
      h = std::max(h, r.height() + m.top() + m.bottom());
    }
    return h;
  }
};
}  // namespace

NavRow::NavRow(int index, const QString& text, std::string icon, QWidget* parent)
    : QFrame(parent), index_(index), icon_(std::move(icon)) {
  // The settings style sheet selects on object names (navRow, navLabel, and navHeader and
  // settingsNav below), so renaming one drops its rules without any error.
  setObjectName(QStringLiteral("navRow"));
  setCursor(Qt::PointingHandCursor);
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(10, 7, 10, 7);
  lay->setSpacing(11);
  icon_label_ = new QLabel(this);
  icon_label_->setFixedSize(16, 16);
  text_label_ = new NavText(text, this);
  text_label_->setObjectName(QStringLiteral("navLabel"));
  text_label_->setTextFormat(Qt::PlainText);
  text_label_->setWordWrap(true);
  dot_ = new QLabel(this);
  dot_->setFixedSize(7, 7);
  // A hidden widget takes no room in the layout, so showing the dot narrows the title by 18 px: 7
  // for the dot and 11 for the spacing.
  dot_->hide();
  // Every press, enter and leave belongs to the row itself.
  for (QLabel* child : {icon_label_, text_label_, dot_}) child->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  lay->addWidget(icon_label_, 0, Qt::AlignTop);
  lay->addWidget(text_label_, 1);
  lay->addWidget(dot_, 0, Qt::AlignTop);
  // Last, since it writes to all three labels.
  retheme();
}

QString NavRow::text() const { return text_label_->text(); }

// isHidden() reads the dot's own show or hide state, so the answer holds even while the window
// around it isn't on screen.
bool NavRow::badge_visible() const { return !dot_->isHidden(); }

void NavRow::set_hovered(bool on) {
  if (hovered_ == on) return;
  hovered_ = on;
  repaint();
}

void NavRow::set_active(bool on) {
  if (active_ == on) return;
  active_ = on;
  retheme();
  repaint();
}

void NavRow::set_badge(bool on) { dot_->setVisible(on); }

void NavRow::retheme() {
  auto& tm = theme::manager();
  const std::string colour = tm.hex(active_ ? "nav_active_fg" : "nav_fg");
  icon_label_->setPixmap(assets::icon_pixmap(icon_, colour, 16));
  const QString weight = active_ ? QStringLiteral("600") : QStringLiteral("400");
  text_label_->setStyleSheet(
      QStringLiteral("color: %1; font-size: 13px; background: transparent; font-weight: %2; font-family: %3;")
          .arg(QString::fromStdString(colour), weight, QString::fromLatin1(_UI_FONT_QSS)));
  dot_->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 3px;").arg(QString::fromStdString(tm.hex("accent"))));
}

void NavRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    event->accept();
    emit clicked(index_);
    return;
  }
  QFrame::mousePressEvent(event);
}

void NavRow::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  emit hoverChanged(index_, true);
}

void NavRow::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  emit hoverChanged(index_, false);
}

void NavRow::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (!active_ && !hovered_) return;
  // Active wins over hovered, so a selected row keeps its pill under the pointer.
  const QColor fill = theme::manager().color(active_ ? "nav_active_bg" : "accent_tint");
  if (fill.alpha() == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

// ---- SettingsNav ----------------------------------------------------------------------------

SettingsNav::SettingsNav(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settingsNav"));
  // A plain widget paints its style-sheet background only when asked to.
  setAttribute(Qt::WA_StyledBackground, true);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(12, 12, 12, 12);
  layout_->setSpacing(1);
  layout_->addStretch(1);
}

// Inserts just before the trailing stretch, which must stay last to keep the rows packed at the
// top; with only the stretch present, count() - 1 is 0.
void SettingsNav::_insert(QWidget* w) { layout_->insertWidget(layout_->count() - 1, w); }

void SettingsNav::add_header(const QString& text) {
  auto* label = new QLabel(text, this);
  label->setObjectName(QStringLiteral("navHeader"));
  label->setTextFormat(Qt::PlainText);
  QFont f = label->font();
  f.setLetterSpacing(QFont::PercentageSpacing, 113);
  label->setFont(f);
  // Judged by rows, not headers: a header added before the first row gets 4 px above it, a later
  // one 10 px.
  label->setContentsMargins(10, rows_.empty() ? 4 : 10, 10, 6);
  headers_.push_back(label);
  _insert(label);
}

int SettingsNav::add_item(const QString& text, const std::string& icon) {
  const int index = count();
  auto* row = new NavRow(index, text, icon, this);
  connect(row, &NavRow::clicked, this, &SettingsNav::setCurrentRow);
  connect(row, &NavRow::hoverChanged, this, &SettingsNav::_on_row_hover);
  rows_.push_back(row);
  _insert(row);
  return index;
}

QString SettingsNav::item_text(int i) const {
  const NavRow* r = row(i);
  return r ? r->text() : QString();
}

NavRow* SettingsNav::row(int i) const { return i >= 0 && i < count() ? rows_[static_cast<size_t>(i)] : nullptr; }

void SettingsNav::setCurrentRow(int i) {
  if (i < 0 || i >= count() || i == current_) return;
  // Stored before the signal, so a slot that reads currentRow() already sees the new row.
  current_ = i;
  for (int j = 0; j < count(); ++j) rows_[static_cast<size_t>(j)]->set_active(j == i);
  emit currentRowChanged(i);
}

void SettingsNav::set_badge(int i, bool on) {
  if (NavRow* r = row(i)) r->set_badge(on);
}

void SettingsNav::retheme() {
  for (NavRow* r : rows_) r->retheme();
}

std::vector<int> SettingsNav::hovered_rows() const {
  std::vector<int> out;
  for (const NavRow* r : rows_)
    if (r->is_hovered()) out.push_back(r->index());
  return out;
}

void SettingsNav::_on_row_hover(int index, bool entered) {
  if (!entered) {
    // Only the row that was left is cleared: if entering row 2 is reported before leaving row 1,
    // row 2 keeps its highlight.
    if (NavRow* r = row(index)) r->set_hovered(false);
    return;
  }
  for (NavRow* r : rows_) r->set_hovered(r->index() == index);
}

void SettingsNav::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  for (NavRow* r : rows_) r->set_hovered(false);
}

}  // namespace vv::app::detail
