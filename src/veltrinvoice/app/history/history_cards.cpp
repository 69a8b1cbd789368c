// One card per history entry in the panel's list: the kind badge, the time, Polish, Prompt and
// delete, the entry's text, a capture's preview and the chips that tell what was applied.
// Cards hold nothing but their widgets; what they call later goes by the entry's id or by a
// copy of the entry, never by its place in a list that may have been rebuilt meanwhile.
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <memory>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

namespace {

using ui::q;

// The one fallback or custom colour a badge does not paint as given: _build_history_badge trades
// it for the theme's accent pair.
constexpr const char* BLUE = "#4F8FF0";

// Tests only that a path is recorded, not that the file still exists; _on_history_text_click
// checks the file itself before it offers the image for pasting.
bool has_image(const HistoryEntry& e) { return e.image_path && !e.image_path->empty(); }

// The kind colour, or the given one when it reads as a colour at all.
QColor badge_colour(const HistoryEntry& e, std::string_view fallback) {
  // A string of blanks trims to an empty one, which gives an invalid QColor, so it ends at the
  // fallback just like a misspelt colour. Names such as "red" are accepted as well as "#rrggbb".
  if (e.kind_color && !e.kind_color->empty()) {
    const QColor c(QString::fromStdString(util::trim(*e.kind_color)));
    if (c.isValid()) return c;
  }
  // A string_view need not end in a null character, so the length goes along with the pointer.
  return QColor(QString::fromUtf8(fallback.data(), static_cast<qsizetype>(fallback.size())));
}

}  // namespace

// Builds the whole card first and puts it into the layout last. The entry is only borrowed for the
// length of this call, so whatever a later click or drag needs is copied into its lambda.
void FloatingButton::_add_history_entry_widget(QBoxLayout* layout, const HistoryEntry& entry, std::optional<int> index) {
  if (!layout) return;
  const auto& tm = theme::manager();
  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("historyCard"));
  card->setProperty("entry_id", q(entry.id));
  // A plain QWidget needs this attribute to be sure of painting a style-sheet background; WA_Hover
  // below repaints the card as the pointer enters and leaves, which a :hover rule depends on.
  card->setAttribute(Qt::WA_StyledBackground);
  card->setAttribute(Qt::WA_Hover);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(11, 10, 11, 10);
  v->setSpacing(8);

  // Top row: badge, time, controls.
  auto* top = new QHBoxLayout();
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(7);
  top->addWidget(_build_history_badge(entry));
  auto* time = new QLabel(q(entry.ts));
  time->setObjectName(QStringLiteral("historyTime"));
  time->setTextFormat(Qt::PlainText);
  time->setFont(_mono_font(10, QFont::Medium));
  top->addWidget(time);
  top->addStretch(1);
  auto* controls = new QHBoxLayout();
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(2);

  // Decides two things: whether Polish and Prompt can work at all, and whether the card gets a
  // text label.
  const bool text_blank = util::is_blank(entry.text);
  auto make_action = [&](const char* text, const char* name) {
    auto* b = new QPushButton(QString::fromUtf8(text));
    b->setObjectName(QString::fromUtf8(name));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedHeight(23);
    return b;
  };
  QPushButton* polish = make_action("Polish", "historyPolishBtn");
  QPushButton* prompt = make_action("Prompt", "historyPromptBtn");
  const util::Json& enhance = settings()->ENHANCE;
  // Case and outer blanks do not count, so " OFF " reads as "off", and so does an empty name. The
  // setting is read while the card is built: a card already on screen keeps its buttons as they
  // are until it is built again.
  std::string provider = util::trimmed_lower(util::field(enhance, "provider"));
  if (provider.empty()) provider = "off";
  // Blank text is tested before the provider, so an image-only entry gives its own reason and does
  // not send the user to the settings, where switching a provider on would not help.
  if (text_blank) {
    const QString why = has_image(entry) ? QStringLiteral("Image-only entry \u2014 no text to enhance")
                                         : QStringLiteral("No text to enhance");
    for (QPushButton* b : {polish, prompt}) {
      b->setEnabled(false);
      b->setToolTip(why);
    }
  } else if (provider != "off") {
    polish->setToolTip(QStringLiteral("Fix grammar, punctuation & capitalization"));
    prompt->setToolTip(QStringLiteral("Turn this into a structured AI prompt"));
    // The clicks come long after this call, when the entry may have been moved or erased. The
    // mode, in contrast, is looked up at the click.
    const std::string text = entry.text;
    const std::optional<std::string> image = entry.image_path;
    connect(polish, &QPushButton::clicked, this,
            [this, text, image] { _run_enhance(_builtin_mode("polish"), text, image); });
    connect(prompt, &QPushButton::clicked, this,
            [this, text, image] { _run_enhance(_builtin_mode("prompt"), text, image); });
  } else {
    for (QPushButton* b : {polish, prompt}) {
      b->setEnabled(false);
      b->setToolTip(QStringLiteral("Enable an AI provider in Settings \u2192 AI enhancement"));
    }
  }
  controls->addWidget(polish);
  controls->addWidget(prompt);

  auto* del = new detail::HoverIconButton("cancel", tm.color("text_faint"), QColor(_history_red(tm)), 13);
  del->setObjectName(QStringLiteral("historyDeleteBtn"));
  del->setFixedSize(23, 23);
  del->setToolTip(QStringLiteral("Delete entry"));
  // Turns null if the card is destroyed first. _remove_history_entry then still removes the entry
  // by its id and merely skips the animation.
  QPointer<QWidget> card_ref = card;
  const std::string id = entry.id;
  connect(del, &QPushButton::clicked, this, [this, card_ref, id] { _remove_history_entry(card_ref.data(), id); });
  controls->addWidget(del);
  top->addLayout(controls);
  v->addLayout(top);

  // The text: a click re-pastes it, a drag carries it out.
  if (!text_blank) {
    // Each of the two callbacks below keeps its own copy, so a click or drag still has its text
    // and image path after the history changes.
    const HistoryEntry copy = entry;
    auto* text = new detail::DraggableThumb([this, copy](QMouseEvent* e) { _on_history_text_click(copy, e); }, nullptr);
    // The drag callback needs the label as its drag source, and the label does not exist until it
    // is constructed; hence the null callback above and set_on_drag here. The guarded pointer also
    // covers a label deleted before the callback runs.
    QPointer<detail::DraggableThumb> text_ref = text;
    text->set_on_drag([this, copy, text_ref] {
      if (text_ref) _drag_history_text(text_ref, copy);
    });
    text->setText(q(entry.text));
    text->setObjectName(QStringLiteral("historyText"));
    // QLabel would otherwise guess the format, and an entry reading "<b>hi</b>" would show a bold
    // "hi" instead of its own characters.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    // Vertically the size hint is the upper limit, so spare height in the card does not stretch
    // the label.
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    text->setCursor(Qt::PointingHandCursor);
    // A click delivers the text again, pasting it unless the user chose clipboard-only delivery.
    text->setToolTip(has_image(entry)                             ? QStringLiteral("Click to paste text + image")
                     : settings()->INSERT_MODE == "clipboard" ? QStringLiteral("Click to copy")
                                                              : QStringLiteral("Click to paste text"));
    v->addWidget(text);
  }
  if (has_image(entry)) {
    // A null preview is allowed and leaves the card without one.
    if (QWidget* preview = _build_history_preview(entry)) v->addWidget(preview);
  }
  const auto chips = history_meta_chips(entry);
  if (!chips.empty()) v->addWidget(_build_history_meta_row(entry, chips));

  // Tests whether an index was given, not its value: 0 puts the card at the top, and no index puts
  // it at the end.
  if (index) layout->insertWidget(*index, card);
  else layout->addWidget(card);
}

// Label and colour are settled separately: the entry's own value where it has a usable one, else
// the table row for its kind. An entry may thus bring a label and still take the kind's colour.
QWidget* FloatingButton::_build_history_badge(const HistoryEntry& entry) {
  const auto& tm = theme::manager();
  const HistoryKindBadge row = history_kind_badge(entry.kind);
  const bool labelled = entry.kind_label && !entry.kind_label->empty();
  const QString label = labelled ? q(*entry.kind_label) : QString::fromUtf8(row.label.data(), row.label.size());
  const QColor colour = badge_colour(entry, row.color);
  QColor base = colour;
  QColor fg = colour;
  // Compares the resolved colour, so an entry's own "#4f8ff0" is replaced too. Fill and border
  // then follow "accent" and the text "accent_deep"; any other colour serves for all three.
  if (colour.name(QColor::HexRgb).compare(QString::fromUtf8(BLUE), Qt::CaseInsensitive) == 0) {
    base = tm.color("accent");
    fg = tm.color("accent_deep");
  }
  const double bg_alpha = tm.is_dark() ? 0.14 : 0.08;
  const double border_alpha = tm.is_dark() ? 0.5 : 0.45;

  auto* badge = new QWidget();
  badge->setObjectName(QStringLiteral("historyBadge"));
  badge->setAttribute(Qt::WA_StyledBackground);
  badge->setFixedHeight(20);
  // The one sheet a card sets itself: the badge's colours are the entry's own.
  badge->setStyleSheet(QStringLiteral("QWidget#historyBadge { background: %1; border: 1px solid %2; border-radius: 10px; } "
                                      "QLabel#historyBadgeText { color: %3; }")
                           .arg(_rgba(base, bg_alpha), _rgba(base, border_alpha), fg.name(QColor::HexRgb)));
  auto* row_layout = new QHBoxLayout(badge);
  row_layout->setContentsMargins(6, 0, 8, 0);
  row_layout->setSpacing(4);
  // A label of the entry's own suppresses the icon, even on a voice entry.
  if (!labelled && (entry.kind == "voice" || entry.kind == "veltrin")) {
    auto* mark = new QLabel();
    mark->setObjectName(QStringLiteral("historyBadgeMark"));
    mark->setProperty("icon_name", entry.kind == "voice" ? QStringLiteral("mic") : QStringLiteral("crop-frame"));
    // The new badge has no parent yet, so the pixel ratio is taken from the button.
    mark->setPixmap(assets::icon_pixmap(entry.kind == "voice" ? "mic" : "crop-frame", fg, 10, _widget_dpr(this)));
    row_layout->addWidget(mark);
  }
  auto* text = new QLabel(_elide_chip(label));
  text->setObjectName(QStringLiteral("historyBadgeText"));
  text->setTextFormat(Qt::PlainText);
  text->setFont(_mono_font(9, QFont::DemiBold, 0.7 * HISTORY_SCALE));
  // The badge may show a shortened label, so the tooltip carries all of it.
  if (labelled) text->setToolTip(plain_tooltip(label));
  row_layout->addWidget(text);
  return badge;
}

// Lays the chips out as clickable pills over one shared detail line, which is hidden until a chip
// is clicked.
QWidget* FloatingButton::_build_history_meta_row(const HistoryEntry& entry, const std::vector<HistoryMetaChip>& chips) {
  (void)entry;
  const auto& tm = theme::manager();
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("historyMetaRow"));
  box->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(4);
  // Created without a parent because the box already has its layout; addLayout takes it over.
  auto* flow = new detail::FlowLayout(nullptr, 4, 4);
  v->addLayout(flow);
  auto* detail_line = new QLabel();
  detail_line->setObjectName(QStringLiteral("historyMetaDetail"));
  detail_line->setTextFormat(Qt::PlainText);
  detail_line->setWordWrap(true);
  // Hidden explicitly, since showing the card would otherwise show this empty label with it.
  detail_line->hide();
  v->addWidget(detail_line);

  // Which chip's detail shows now (-1: none); the only state a card keeps.
  auto showing = std::make_shared<int>(-1);
  // The callbacks share the counter above through their copies of the shared pointer, so it lives
  // as long as any of them is connected.
  QPointer<QLabel> line_ref = detail_line;
  const double dpr = _widget_dpr(this);
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const HistoryMetaChip& chip = chips[i];
    auto* pill = new QLabel();
    pill->setObjectName(QStringLiteral("historyChipPill"));
    pill->setTextFormat(Qt::PlainText);
    // A chip with an icon shows only that, its words being left to the tooltip and the detail
    // line. Only the icon is coloured here; a text pill just carries the "bad" property.
    if (!chip.icon.empty()) {
      const QColor c = chip.bad ? QColor(_history_red(tm)) : tm.color("text_tertiary");
      pill->setPixmap(assets::icon_pixmap(chip.icon, c, 10, dpr));
      pill->setProperty("icon_name", q(chip.icon));
    } else {
      pill->setText(_elide_chip(q(chip.text)));
    }
    pill->setProperty("bad", chip.bad);
    auto* holder = new ui_controls::detail::ClickableRow();
    holder->setObjectName(QStringLiteral("historyChipHolder"));
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(pill);
    holder->setCursor(Qt::PointingHandCursor);
    holder->setToolTip(plain_tooltip(q(chip.tip)));
    // Falls back to the tip when there is no detail. The string is copied into the callback
    // because the chips belong to the caller and are gone once the card is built.
    const QString shown = q(chip.detail.empty() ? chip.tip : chip.detail);
    const int n = static_cast<int>(i);
    // The box is the context object, so the connection ends with the row.
    connect(holder, &ui_controls::detail::ClickableRow::clicked, box, [showing, line_ref, shown, n] {
      QLabel* line = line_ref.data();
      if (!line) return;
      // Clicking chip 0 shows its detail and stores 0; chip 2 then replaces the text and stores 2;
      // chip 2 again hides the line and stores -1.
      if (*showing == n) {
        line->hide();
        *showing = -1;
        return;
      }
      line->setText(shown);
      line->show();
      *showing = n;
    });
    flow->addWidget(holder);
  }
  return box;
}

}  // namespace vv::app
