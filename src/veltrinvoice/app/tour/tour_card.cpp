/*
 * Builds the tour's window and turns clicks, Escape and closing into calls on the listener, which
 * decides what happens next. set_step makes a whole new page, swaps it for the old one, then
 * replays the context's trouble and model status through the same update methods that later change
 * the page in place. Those methods reach their widgets through raw pointers that set_step clears
 * first, so null means the current page lacks that part. Content changes end in
 * _resize_to_content, which polishes fonts, pins label heights and settles the layouts, and the
 * root layout then fixes the window to that size.
 */
#include "veltrinvoice/app/tour/tour_card.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QResizeEvent>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>
#include <cmath>
#include <stdexcept>

#include "veltrinvoice/app/button/toast.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app::onboarding {

namespace {

using ui::q;

// Plain colours as "#rrggbb"; a token with transparency keeps it as rgba().
std::string css(std::string_view token) {
  // A token that is missing from the table also takes the hex path; only a found, non-hex value
  // becomes rgba().
  const theme::TokenValue* v = theme::find_token(theme::tokens(), token);
  if (v && !v->is_hex()) return theme::manager().rgba_css(token);
  return theme::manager().hex(token);
}
std::string hex(std::string_view token) { return theme::manager().hex(token); }

// Cuts trailing spaces, tabs and line ends only: "hello \n" gives "hello", and a text of nothing
// but blanks gives an empty string, which callers treat as nothing to insert.
std::string tour_rstrip(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  return s.substr(0, end);
}

QPushButton* footer_button(const QString& text, const char* object, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  // The object name is what ties the button to its rule in style_sheet(), so the two must change
  // together.
  b->setObjectName(QLatin1String(object));
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoDefault(false);
  return b;
}

}  // namespace

QString tour_rich_text(const std::string& text) { return toast_body_markup(q(text)); }

// ---- WrapLabel ------------------------------------------------------------------------------

namespace detail {

// The width is fixed before the first pin, because the height is measured for whatever width the
// label has then. A width of 0 leaves the label to its layout, and resizeEvent pins it instead.
WrapLabel::WrapLabel(const QString& text, int width, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(true);
  if (width > 0) {
    setFixedWidth(width);
    _fixed_width = true;
  }
  pin();
}

// QLabel::setText is not virtual, so this only hides it: a call through a QLabel pointer would
// change the text and keep the old height.
void WrapLabel::setText(const QString& text) {
  QLabel::setText(text);
  pin();
}

void WrapLabel::pin() {
  const int w = width();
  if (w <= 0) return;
  // The label's own answer never goes below its minimum: drop the old pin before asking.
  setMinimumHeight(0);
  // The answer depends on the font and text format in force now, so a change to either needs
  // another pin. An answer of zero or less fixes no height.
  const int h = heightForWidth(w);
  if (h > 0) setFixedHeight(h);
}

void WrapLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  // Pinning changes the height and so brings another resize event; comparing widths keeps that one
  // from pinning again.
  if (!_fixed_width && e->oldSize().width() != width()) pin();
}

LinkRow::LinkRow(const StepLink& link, std::function<void()> on_press, QWidget* parent)
    : QFrame(parent), _on_press(std::move(on_press)) {
  setObjectName(QStringLiteral("tourLink"));
  setCursor(Qt::PointingHandCursor);
  // Hover tracking makes the frame repaint when the pointer enters or leaves, which the sheet's
  // :hover rule needs.
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  auto* col = new QVBoxLayout();
  col->setSpacing(1);
  col->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(q(link.label), this);
  title->setObjectName(QStringLiteral("tourLinkTitle"));
  title->setTextFormat(Qt::PlainText);
  // Width 0 lets the description take what the column leaves beside the chevron, and wrap again
  // when that changes.
  auto* desc = new WrapLabel(q(link.description), 0, this);
  desc->setObjectName(QStringLiteral("tourLinkDesc"));
  desc->setTextFormat(Qt::PlainText);
  col->addWidget(title);
  col->addWidget(desc);
  row->addLayout(col, 1);
  auto* chevron = new QLabel(QStringLiteral("\u203A"), this);
  chevron->setObjectName(QStringLiteral("tourLinkChevron"));
  row->addWidget(chevron, 0, Qt::AlignVCenter);
}

void LinkRow::mousePressEvent(QMouseEvent* e) {
  // Accepting keeps the press from travelling up to the card, where it would start a window drag.
  e->accept();
  if (_on_press) _on_press();
}

}  // namespace detail

// ---- The window -----------------------------------------------------------------------------

TourCard::TourCard(TourCardListener* controller, QWidget* parent) : QWidget(parent), _controller(controller) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // The outline is computed from the current rect() at each call, so it fits whatever size the
  // page gave the window. It must match the rounded rectangle in paintEvent, and it leaves out the
  // MARGIN band that holds the shadow.
  winsys::keep_outline(this, [this] {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN), RAD, RAD);
    return path;
  });
  // Closing the card never ends the app, even while the button is hidden to the tray.
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("Welcome tour"));
  _root = new QVBoxLayout(this);
  // Each side takes 16 + 18 = 34 pixels, so a 356-pixel content column gives a window 424 wide,
  // the WIDTH constant.
  _root->setContentsMargins(MARGIN + PAD, MARGIN + PAD, MARGIN + PAD, MARGIN + PAD);
  _root->setSpacing(0);
  // The window's size follows the layout's size hint and nothing else: to resize the card, change
  // its content and activate the layout.
  _root->setSizeConstraint(QLayout::SetFixedSize);
  setStyleSheet(style_sheet());
}

// Colours are read from the theme when this runs and end up as fixed text, so a theme change needs
// a new sheet. Rules match widgets by object name, and a name that differs from its selector
// silently loses its style. Tokens that may be transparent go through css(), the others through
// hex().
QString TourCard::style_sheet() {
  const std::string font = "font-family: 'Segoe UI', 'SF Pro Text', sans-serif;";
  std::string s;
  s += "QLabel { background: transparent; " + font + " }\n";
  s += "QPushButton { " + font + " }\n";
  s += "QLabel#tourTitle { color: " + hex("text_primary") + "; font-size: 17px; font-weight: 700; }\n";
  s += "QLabel#tourBody, QLabel#tourTrouble { color: " + hex("text_secondary") + "; font-size: 13px; }\n";
  s += "QLabel#tourModel { color: " + hex("text_tertiary") + "; font-size: 12px; }\n";
  s += "QLabel#tourTileCap { color: " + hex("text_tertiary") + "; font-size: 11px; }\n";
  s += "QFrame#tourTile { background: " + css("tile_bg") + "; border: 1px solid " + css("tile_border") +
       "; border-radius: 10px; }\n";
  s += "QFrame#tourLink { background: transparent; border: 1px solid " + css("border_soft") +
       "; border-radius: 10px; }\n";
  s += "QFrame#tourLink:hover { background: " + css("accent_tint") + "; border: 1px solid " + css("accent_tint_hi") +
       "; }\n";
  s += "QLabel#tourLinkTitle { color: " + hex("text_strong") + "; font-size: 13px; font-weight: 600; }\n";
  s += "QLabel#tourLinkDesc { color: " + hex("text_tertiary") + "; font-size: 11px; }\n";
  s += "QLabel#tourLinkChevron { color: " + hex("text_faint") + "; font-size: 16px; }\n";
  s += "QPushButton#tourPrimary { background: " + css("accent") +
       "; color: #ffffff; border: none; border-radius: 7px; padding: 7px 16px; font-size: 12px; font-weight: 600; }\n";
  s += "QPushButton#tourPrimary:hover { background: " + css("accent_hover") + "; }\n";
  s += "QPushButton#tourGhost { background: transparent; color: " + hex("text_tertiary") +
       "; border: none; padding: 7px 6px; font-size: 12px; }\n";
  s += "QPushButton#tourGhost:hover { color: " + hex("text_strong") + "; }\n";
  s += "QPlainTextEdit#tourPractice { color: " + hex("field_fg") + "; background: " + css("field_bg") +
       "; border: 1px solid " + css("field_border") + "; border-radius: 8px; padding: 6px 8px; font-size: 12px; " +
       font + " }\n";
  s += "QPlainTextEdit#tourPractice:focus { border: 1px solid " + css("accent") + "; }\n";
  // The 6-pixel height repeats the fixed height set in _build_model_row, and the radius of 3 is
  // half of it, which gives round ends.
  s += "QProgressBar#tourBar { border: none; background: " + css("segment_track") +
       "; border-radius: 3px; min-height: 6px; max-height: 6px; }\n";
  s += "QProgressBar#tourBar::chunk { background: " + css("accent") + "; border-radius: 3px; }\n";
  return q(s);
}

void TourCard::retheme() {
  // The sheet recolours the child widgets; the card's own background and border are painted by
  // hand, so they need the update() below.
  setStyleSheet(style_sheet());
  update();
}

void TourCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF content = QRectF(rect()).adjusted(MARGIN, MARGIN, -MARGIN, -MARGIN);
  // Without this, each shadow layer would get an outline of its own.
  p.setPen(Qt::NoPen);
  // Only alpha shows the shadow; the card is cut to its outline where there is none.
  for (int i = 0; i < (winsys::translucency_shown() ? 10 : 0); ++i) {
    // t runs from 0 to 1 over the ten layers, so they grow from the card's own size to 6 pixels
    // beyond it. With the 2.5-pixel shift the shadow reaches 8.5 pixels below the card, well
    // within the 16-pixel MARGIN; a larger spread needs a larger margin.
    const double t = i / 9.0;
    const double g = 6.0 * t;
    QColor c = theme::color("pill_shadow");
    // Opacity falls from 0.05 at the innermost layer to 0 at the outermost, about 0.027 at i = 3.
    // The layers overlap, so the shadow is darkest next to the card.
    c.setAlphaF(static_cast<float>(0.05 * std::pow(1.0 - t, 1.5)));
    p.setBrush(c);
    p.drawRoundedRect(content.adjusted(-g, -g, g, g).translated(0, 2.5), RAD + g, RAD + g);
  }
  // The body is drawn after the shadow so that it covers the layers lying beneath it.
  p.setBrush(theme::color("popover_bg"));
  p.setPen(QPen(theme::color("popover_border"), 1));
  // A 1-pixel pen is centred on its path; the half-pixel inset puts the straight edges on whole
  // pixels instead of smearing them over two.
  p.drawRoundedRect(content.adjusted(0.5, 0.5, -0.5, -0.5), RAD, RAD);
}

// ---- Pages ----------------------------------------------------------------------------------

void TourCard::_clear_refs() {
  // These point into the page about to be replaced and would dangle once it is deleted. _page is
  // left alone, since set_step still has to take the old page out of the layout.
  _title = _body = _model_label = _trouble = nullptr;
  _model_row = nullptr;
  _model_bar = nullptr;
  _practice = nullptr;
  _primary = nullptr;
  _dots = nullptr;
}

void TourCard::set_step(const OnboardingStep& step, const TourContext& ctx, int index, int total) {
  _clear_refs();
  auto* page = new QWidget(this);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(11);

  // Coming back to the try card after a dictation has worked shows it in its success state at
  // once, as show_try_success would have left it.
  const bool success = step.kind == "try" && ctx.transcribed_seen;
  _title = new detail::WrapLabel(q(success ? std::string("It works!") : step.title), CONTENT_W, page);
  _title->setObjectName(QStringLiteral("tourTitle"));
  _title->setTextFormat(Qt::PlainText);
  // The constructor measured the text before its format was set to plain, so the height is taken
  // again.
  _title->pin();
  col->addWidget(_title);

  _body = new detail::WrapLabel({}, CONTENT_W, page);
  _body->setObjectName(QStringLiteral("tourBody"));
  _body->setTextFormat(Qt::RichText);
  // An empty std::function throws when called, so a step without a body gets an empty text.
  _body->setText(tour_rich_text(step.body ? step.body(ctx) : std::string()));
  col->addWidget(_body);

  // The first match wins: the welcome card shows the model row even when it has icons, and a links
  // or try step with icons shows the icon row in place of its own content.
  if (step.kind == "welcome") {
    col->addWidget(_build_model_row());
  } else if (!step.icons.empty()) {
    col->addWidget(_build_icon_row(step));
  } else if (step.kind == "links") {
    for (const StepLink& link : step.links) {
      // The title is copied into the callback because the step is only borrowed for this call,
      // while the row can be pressed much later.
      const std::string page_title = link.page;
      col->addWidget(new detail::LinkRow(link, [this, page_title] {
        if (_controller) _controller->open_settings(page_title);
      }, page));
    }
  } else if (step.kind == "try") {
    // With no row built in the success state, update_model finds null pointers and does nothing.
    if (!ctx.transcribed_seen) col->addWidget(_build_model_row());
    _practice = new QPlainTextEdit(page);
    _practice->setObjectName(QStringLiteral("tourPractice"));
    _practice->setFixedHeight(62);
    // Tab moves on to the next control, so the keyboard user is not caught in the box.
    _practice->setTabChangesFocus(true);
    const std::string mode = ctx.insert_mode.empty() ? "clipboard" : ctx.insert_mode;
    _practice->setPlaceholderText(mode == "clipboard"
                                      ? QStringLiteral("Practice box \u2014 after dictating, paste here with Ctrl/Cmd+V.")
                                      : QStringLiteral("Practice box \u2014 click here, then dictate."));
    // A rebuilt page has an empty box, so the last transcript is put back. In clipboard mode the
    // user pastes it, and the box stays empty.
    if (mode != "clipboard" && ctx.transcribed_seen) {
      const std::string last = tour_rstrip(ctx.last_transcript);
      if (!last.empty()) {
        _practice->setPlainText(q(last + " "));
        _practice->moveCursor(QTextCursor::End);
      }
    }
    col->addWidget(_practice);
    _trouble = new detail::WrapLabel({}, CONTENT_W, page);
    _trouble->setObjectName(QStringLiteral("tourTrouble"));
    _trouble->setTextFormat(Qt::RichText);
    // Hidden until update_trouble gets a text, so an untroubled page keeps no room for it.
    _trouble->hide();
    col->addWidget(_trouble);
  }
  col->addWidget(_build_footer(step, index, total));

  QWidget* old = _page;
  _root->addWidget(page);
  if (old) {
    _root->removeWidget(old);
    old->hide();
    // A footer button of the old page may be the one whose click brought us here.
    old->deleteLater();
  }
  _page = page;
  // A child made under a window that is already visible stays hidden until shown; before the
  // card's first show, the card brings it along.
  if (isVisible()) page->show();

  // The new page's trouble line and model row are still blank, so the context's last values are
  // replayed into them.
  if (step.kind == "try" && ctx.trouble) update_trouble(*ctx.trouble);
  update_model(ctx.model);
  // Needed even after update_model, which returns early, without resizing, on a page that has no
  // model row.
  _resize_to_content();
}

QWidget* TourCard::_build_model_row() {
  // Made without a parent: adding the row to the page's layout hands it to the page. The label and
  // bar stay blank until update_model fills them.
  _model_row = new QWidget();
  auto* col = new QVBoxLayout(_model_row);
  col->setContentsMargins(0, 2, 0, 0);
  col->setSpacing(6);
  _model_label = new detail::WrapLabel({}, CONTENT_W, _model_row);
  _model_label->setObjectName(QStringLiteral("tourModel"));
  _model_label->setTextFormat(Qt::PlainText);
  _model_bar = new QProgressBar(_model_row);
  _model_bar->setObjectName(QStringLiteral("tourBar"));
  _model_bar->setTextVisible(false);
  _model_bar->setRange(0, 100);
  _model_bar->setFixedHeight(6);
  col->addWidget(_model_label);
  col->addWidget(_model_bar);
  return _model_row;
}

QWidget* TourCard::_build_icon_row(const OnboardingStep& step) {
  auto* row_w = new QWidget();
  auto* row = new QHBoxLayout(row_w);
  row->setContentsMargins(0, 2, 0, 2);
  row->setSpacing(8);
  for (const auto& [name, caption] : step.icons) {
    auto* tile = new QFrame(row_w);
    tile->setObjectName(QStringLiteral("tourTile"));
    auto* col = new QVBoxLayout(tile);
    col->setContentsMargins(10, 9, 10, 8);
    col->setSpacing(4);
    // A missing or broken icon costs only its picture: the failure is logged, and the tile still
    // gets its caption and its share of the row.
    try {
      QPixmap pm;
      if (name == "mark") {
        if (!assets::asset_path("logo", theme::is_dark() ? "mark-on-dark" : "mark"))
          throw std::runtime_error("the app mark is missing");
        pm = assets::mark_pixmap(theme::is_dark(), 24, devicePixelRatioF());
      } else {
        if (!assets::asset_path("icons", name)) throw std::runtime_error("no such icon");
        pm = assets::icon_pixmap(name, theme::color("slot_icon"), 22, devicePixelRatioF());
      }
      // The label is made only once the pixmap exists, so a failure above leaves no empty label in
      // the tile.
      auto* image = new QLabel(tile);
      image->setPixmap(pm);
      image->setAlignment(Qt::AlignCenter);
      col->addWidget(image, 0, Qt::AlignHCenter);
    } catch (const std::exception& e) {
      log("onboarding icon '" + name + "' failed: " + e.what(), "warning");
    }
    auto* cap = new QLabel(q(caption), tile);
    cap->setObjectName(QStringLiteral("tourTileCap"));
    cap->setTextFormat(Qt::PlainText);
    cap->setAlignment(Qt::AlignCenter);
    col->addWidget(cap);
    row->addWidget(tile, 1);
  }
  return row_w;
}

QWidget* TourCard::_build_footer(const OnboardingStep& step, int index, int total) {
  auto* foot_w = new QWidget();
  auto* foot = new QHBoxLayout(foot_w);
  foot->setContentsMargins(0, 4, 0, 0);
  foot->setSpacing(6);
  // The colours are written into the dots' markup when the page is built, so the style sheet does
  // not govern them.
  QString dots;
  for (int i = 0; i < total; ++i) {
    if (i) dots += QLatin1Char(' ');
    dots += QStringLiteral("<span style=\"color:%1\">\u25CF</span>")
                .arg(q(hex(i == index ? "accent" : "text_faint")));
  }
  _dots = new QLabel(dots, foot_w);
  _dots->setObjectName(QStringLiteral("tourDots"));
  _dots->setTextFormat(Qt::RichText);
  foot->addWidget(_dots);
  foot->addStretch(1);
  // index counts from 0. With five steps, index 0 shows Skip and Next, index 2 adds Back, and
  // index 4 has Back and Done; a run of one step shows Done alone.
  const bool last = index + 1 >= total;
  if (!last) {
    auto* skip = footer_button(q(step.ghost.value_or("Skip tour")), "tourGhost", foot_w);
    connect(skip, &QPushButton::clicked, this, [this] {
      // The pointer is read at the click, not captured, because closing the card sets it to null.
      if (_controller) _controller->skip();
    });
    foot->addWidget(skip);
  }
  if (index > 0) {
    auto* back = footer_button(QStringLiteral("Back"), "tourGhost", foot_w);
    connect(back, &QPushButton::clicked, this, [this] {
      if (_controller) _controller->back();
    });
    foot->addWidget(back);
  }
  // Kept in a member so that show_try_success can relabel it. The last card's button calls next()
  // as well, and ending the run is up to the listener.
  _primary = footer_button(q(step.primary.value_or(last ? "Done" : "Next")), "tourPrimary", foot_w);
  connect(_primary, &QPushButton::clicked, this, [this] {
    if (_controller) _controller->next();
  });
  foot->addWidget(_primary);
  return foot_w;
}

// ---- In-place updates -----------------------------------------------------------------------

void TourCard::update_model(const util::Json& status) {
  if (!_model_row || !_model_label || !_model_bar) return;
  const std::string state = [&] {
    // A missing or empty state counts as loading, and the final branch below treats any unknown
    // state the same way.
    const std::string s = util::string_or_empty(util::field(status, "state"));
    return s.empty() ? std::string("loading") : s;
  }();
  std::string name = util::string_or_empty(util::field(status, "name"));
  if (name.empty()) name = "speech model";
  const std::string size = util::string_or_empty(util::field(status, "size"));
  const std::string detail = util::string_or_empty(util::field(status, "detail"));
  const std::optional<double> pct = util::to_finite_number(util::field(status, "pct"), false);
  std::string text;
  if (state == "ready") {
    text = "\u2713 Your speech model is ready \u2014 " + name + ".";
    _model_bar->hide();
  } else if (state == "downloading") {
    text = "Getting your speech model" + (size.empty() ? std::string() : " (" + size + ")") +
           " \u2014 a one-time download; it finishes in the background.";
    if (!detail.empty()) text += "\n" + detail;
    // pct is a fraction: 0.42 shows 42, and 1.2 is held at 100. The range is set again each time
    // because an earlier status may have left the bar in its busy state.
    if (pct) {
      _model_bar->setRange(0, 100);
      _model_bar->setValue(static_cast<int>(std::clamp(*pct * 100.0, 0.0, 100.0)));
    } else {
      // A range of 0 to 0 makes Qt draw a busy bar with no percentage, for when the progress is
      // unknown.
      _model_bar->setRange(0, 0);
    }
    // An earlier ready or error status may have hidden the bar.
    _model_bar->show();
  } else if (state == "error") {
    text =
        "The speech model couldn't load. Click the floating button to retry (an internet connection is needed the "
        "first time).";
    _model_bar->hide();
  } else {
    text = "Loading your speech model \u2014 " + name + "\u2026";
    _model_bar->setRange(0, 0);
    _model_bar->show();
  }
  _model_label->setText(q(text));
  _resize_to_content();
}

void TourCard::update_trouble(const std::string& text) {
  if (!_trouble) return;
  // The caller's text goes through the same markup as the bodies, so it is escaped and may use
  // **bold**.
  _trouble->setText(tour_rich_text("**Hmm \u2014 that didn't work.** " + text));
  // An empty text takes the line away, lead-in and all.
  _trouble->setVisible(!text.empty());
  _resize_to_content();
}

void TourCard::update_body(const OnboardingStep& step, const TourContext& ctx) {
  if (!_body) return;
  const QString text = tour_rich_text(step.body ? step.body(ctx) : std::string());
  // An unchanged body returns here, which spares the page a new layout on repeated calls.
  if (_body->text() == text) return;
  _body->setText(text);
  _resize_to_content();
}

void TourCard::show_try_ready(const OnboardingStep& step, const TourContext& ctx) {
  if (_body) _body->setText(tour_rich_text(step.body ? step.body(ctx) : std::string()));
  // The row is hidden, not forgotten: later update_model calls still write to it but switch only
  // its bar, so the row stays out of sight.
  if (_model_row) _model_row->hide();
  _resize_to_content();
}

void TourCard::fill_practice(const std::string& text) {
  const std::string t = tour_rstrip(text);
  if (!_practice || t.empty()) return;
  _practice->setFocus();
  // Moving to the end also drops any selection, which the insertion would otherwise replace. The
  // added space separates dictations: "one" and then "two" leaves "one two ".
  _practice->moveCursor(QTextCursor::End);
  _practice->insertPlainText(q(t + " "));
  _practice->moveCursor(QTextCursor::End);
}

// Brings the visible page to the state set_step builds once a transcript was seen, without
// replacing the practice box or its text. The two must be kept alike.
void TourCard::show_try_success(const OnboardingStep&, const TourContext& ctx) {
  if (_title) _title->setText(QStringLiteral("It works!"));
  if (_body) _body->setText(tour_rich_text(try_success_text(ctx)));
  if (_model_row) _model_row->hide();
  if (_trouble) _trouble->hide();
  if (_primary) _primary->setText(QStringLiteral("Done"));
  _resize_to_content();
}

void TourCard::_resize_to_content() {
  // The style sheet's fonts count only once polished; before the first show they are not yet.
  ensurePolished();
  // Null before the first set_step, when only the empty root layout is left to settle.
  if (_page) {
    _page->ensurePolished();
    for (auto* w : _page->findChildren<QWidget*>()) w->ensurePolished();
    // Pinned only after polishing, since the height comes from the sheet's font sizes.
    for (auto* label : _page->findChildren<detail::WrapLabel*>()) label->pin();
    // Nested layouts hear of a changed row only through posted events: settle them now.
    // Innermost first (the list has every layout before those inside it), so each size
    // reaches the layout around it.
    const auto layouts = _page->findChildren<QLayout*>();
    for (auto* layout : layouts) layout->invalidate();
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it) (*it)->activate();
  }
  // The root comes last: its fixed-size constraint turns the page's settled size into the window's
  // size.
  _root->invalidate();
  _root->activate();
}

// ---- Window behaviour -----------------------------------------------------------------------

void TourCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  _resize_to_content();
}

void TourCard::close_silently() {
  // Both are set before close(), which delivers closeEvent before it returns; set later, the
  // listener would get a dismiss().
  _closing = true;
  _controller = nullptr;
  close();
}

void TourCard::closeEvent(QCloseEvent* e) {
  if (!_closing) {
    // The flag and the pointer change before the callback, so if dismiss() closes the card in
    // turn, the nested closeEvent calls nothing. The listener hears of a close at most once.
    _closing = true;
    TourCardListener* c = _controller;
    _controller = nullptr;
    if (c) c->dismiss();
  }
  e->accept();
}

void TourCard::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    // Escape only reports; the card does not close itself here and leaves that to the listener.
    if (_controller) _controller->dismiss();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void TourCard::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // Holds the pointer's offset within the window. Pressed at (520, 310) on a card at (500, 300),
    // it is (20, 10), and moving the pointer to (600, 400) puts the card at (580, 390).
    _drag_origin = e->globalPosition().toPoint() - frameGeometry().topLeft();
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void TourCard::mouseMoveEvent(QMouseEvent* e) {
  // The origin is set only by a left press that reached the card itself, so a move that began on a
  // link row does not drag the window.
  if (_drag_origin && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - *_drag_origin);
    e->accept();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void TourCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) _drag_origin.reset();
  QWidget::mouseReleaseEvent(e);
}

}  // namespace vv::app::onboarding
