/*
 * Builds the settings list of voice modes as expandable cards and turns what is edited there back
 * into saved records. Building the page copies each record into a shared Json object; a card's
 * widgets write straight into that object, so saving reads the records and not the widgets. Adding
 * or removing a mode rebuilds all the cards, while smaller updates run through callback lists that
 * the cards register as they are made. Editors elsewhere in the window are told of changes through
 * zero-interval timers, which merge a burst of edits into one update. Saving fills in blank names,
 * passes each record through coerce_voice_mode and stores the result in the working copy as well
 * as in the returned settings.
 */
#include "veltrinvoice/app/settings/pages/voice_modes.h"

#include <QAbstractTextDocumentLayout>
#include <QColorDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "veltrinvoice/app/settings/pages/card_kit.h"
#include "veltrinvoice/app/settings/pages/enhancement.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

using util::Json;
using settings_pages::ModeRef;
using settings_pages::VoiceModesPage;

namespace {

using settings_pages::chevron_pixmap;
using settings_pages::clear_column;
using settings_pages::link;
using settings_pages::make_hint;
using settings_pages::run_all;

using ui::q;

// A record's field as trimmed text, whatever type it was stored with.
QString mode_text_of(const Json& map, std::string_view key) {
  return q(util::trim(util::text_form(util::field(map, key))));
}

// The label is UTF-8 text for the list; the value is what a mode stores as provider_ref, and what
// every comparison uses, because the shown label can gain a tick.
struct RouteChoice {
  const char* label;
  const char* value;
};

// "Runs on" choices: the empty value inherits the global provider.
constexpr RouteChoice MODE_ROUTE_PROVIDERS[] = {
    {"Default provider", ""},
    {"Local  (offline)", "local"},
    {"OpenAI  (online)", "openai"},
    {"Claude / Anthropic  (online)", "claude"},
    {"Ollama  (local server)", "ollama"},
};

// These are the non-empty values of MODE_ROUTE_PROVIDERS, spelled out again. A provider added to
// that table but not here would keep its Model row hidden, and commit_model would blank its model.
// The match is case-sensitive, so callers pass the list's own lower-case data.
bool is_pinned_ref(const QString& ref) {
  return ref == QLatin1String("local") || ref == QLatin1String("openai") || ref == QLatin1String("claude") ||
         ref == QLatin1String("ollama");
}

// Gives the colour to draw with and leaves the record as it is. "#1a2" and "#11aa22" come back
// unchanged; a missing value, "red" or the five-digit "#11aa2" gives DEFAULT_COLOR.
QString valid_color(const Json& mode) {
  const QString c = mode_text_of(mode, "color");
  // Only "#rgb" and "#rrggbb" reach a style sheet; anything else could change more than a colour.
  static const QRegularExpression hex(QStringLiteral("^#([0-9A-Fa-f]{3}|[0-9A-Fa-f]{6})$"));
  return hex.match(c).hasMatch() ? c : QString::fromLatin1(VoiceModesPage::DEFAULT_COLOR);
}

// The fallback is the same text that _result_voice_modes stores for a blank title. Change both
// together, or the name shown and the name saved will differ.
QString mode_title_shown(const Json& mode) {
  const QString t = mode_text_of(mode, "title");
  return t.isEmpty() ? QStringLiteral("Untitled mode") : t;
}






}  // namespace

namespace settings_pages {

// Works on the list in place. Entries that are not objects are passed over and an id already
// present is not replaced, so lookups by id keep finding their mode.
void give_voice_modes_ids(Json& modes) {
  if (!modes.is_array()) return;
  for (Json& mode : modes)
    if (mode.is_object() && text_of(mode, "id").isEmpty()) mode["id"] = profiles::_new_mode_id();
}

// The page state has to exist, with its callbacks set, before the cards are built at the end: each
// card asks output_actions_line for its text while it is being made.
void build_voice_modes(SettingsDialog& d) {
  d._voice_modes_page = std::make_unique<VoiceModesPage>();
  VoiceModesPage& p = *d._voice_modes_page;
  // Each record is copied into its own shared object. The page's list and the card's handlers then
  // point at the same Json, and edits stay out of _w.voice_modes until _result_voice_modes runs.
  for (const Json& item : d._w.voice_modes) {
    if (!item.is_object()) continue;
    auto mode = std::make_shared<Json>(item);
    // A record without a usable id could neither be opened alone nor keep a shortcut; it gets
    // its own id so what it holds can still be edited and saved.
    if (mode_text_of(*mode, "id").isEmpty()) (*mode)["id"] = profiles::_new_mode_id();
    p.modes.push_back(std::move(mode));
  }
  p.toggle_capture = [&d](const QString& field) { d._toggle_capture(field); };
  // The output actions editor's routing and each mode's actions line; the line reads the working
  // copy of the actions, so it is right before that editor is built too.
  p.rebuild_oa_routing = [&d] { d._rebuild_oa_routing(); };
  p.output_actions_line = [&d](const QString& mode_id) { return d._oa_mode_line(mode_id); };
  // Cancelling the dialog returns an invalid colour, which _pick_mode_color takes as no change.
  p.pick_color = [](QWidget* parent, const QColor& start, const QString& title) {
    return QColorDialog::getColor(start, parent, title);
  };

  QVBoxLayout* page = open_page(d, VOICE_MODES);
  auto* host = new QWidget();
  auto* body = new QVBoxLayout(host);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(8);
  page->addWidget(host);

  body->addWidget(make_hint(QStringLiteral(
      "Dictation can run through AI \u201cmodes\u201d that rewrite what you say \u2014 fix grammar, turn notes into "
      "a prompt, draft an email, \u2026 Toggle the presets, edit them, or add your own. Plain <b>Voice</b> is "
      "always available (not shown here). The mode button only appears on the app when a mode is on.")));
  QLabel* provider_link = make_hint(
      link(QStringLiteral("AI enhancement"),
           QStringLiteral("These modes need an AI provider \u2014 set one up in AI enhancement.")));
  d._wire_page_links(provider_link);
  body->addWidget(provider_link);

  auto* cards = new QVBoxLayout();
  cards->setContentsMargins(0, 4, 0, 0);
  cards->setSpacing(10);
  body->addLayout(cards);
  // Only this inner column is emptied and refilled on a rebuild, so the hints and the Add button
  // around it stay put.
  p.cards = cards;

  p.ram_note = make_hint(
      QStringLiteral("Modes that use different local models switch with a short load pause (only one local model "
                     "stays in memory)."));
  p.ram_note->setTextFormat(Qt::PlainText);
  // Stays hidden until _update_vm_ram_note counts more than one local model in use.
  p.ram_note->hide();
  body->addWidget(p.ram_note);

  auto* add_row = new QHBoxLayout();
  auto* add = new QPushButton(QStringLiteral("+  Add mode"));
  add->setObjectName(QStringLiteral("vmAddBtn"));
  add->setCursor(Qt::PointingHandCursor);
  QObject::connect(add, &QPushButton::clicked, &d, [&d] { d._add_voice_mode(); });
  add_row->addWidget(add);
  add_row->addStretch(1);
  body->addLayout(add_row);

  QLabel* oa_hint = make_hint(
      QStringLiteral("A mode can also send each finished dictation somewhere \u2014 append it to a file, post a "
                     "webhook, or run a command \u2014 routed per mode in ") +
      link(QStringLiteral("Output actions"), QStringLiteral("Output actions")) + QStringLiteral("."));
  d._wire_page_links(oa_hint);
  body->addWidget(oa_hint);
  body->addStretch(1);

  // Comes last because it fills p.cards and decides whether p.ram_note shows, and both are set
  // above.
  d._rebuild_voice_mode_cards();
}

}  // namespace settings_pages

// ---- Cards ------------------------------------------------------------------------------------

void SettingsDialog::_rebuild_voice_mode_cards() {
  // These lists hold callbacks and buttons that belong to the old cards. They are emptied before
  // the column is cleared, and the new cards register themselves again below; otherwise every
  // rebuild would leave stale entries behind.
  VoiceModesPage& p = *_voice_modes_page;
  p.expand_appliers.clear();
  p.route_refreshers.clear();
  p.oa_line_refreshers.clear();
  p.hotkey_btns.clear();
  clear_column(p.cards);
  if (!p.cards) return;
  if (p.modes.empty()) {
    p.cards->addWidget(make_hint(QStringLiteral("No modes yet \u2014 add one to show the input-mode button.")));
    _update_vm_ram_note();
    return;
  }
  // The open mode may just have been removed. Forgetting its id leaves all cards closed instead of
  // keeping an id that matches nothing.
  if (p.expanded_id && std::none_of(p.modes.begin(), p.modes.end(), [&](const ModeRef& m) {
        return mode_text_of(*m, "id") == *p.expanded_id;
      }))
    p.expanded_id.reset();
  // Each card keeps its position for its Remove button. That position stays right only because
  // both adding and removing a mode rebuild the whole column.
  for (int i = 0; i < static_cast<int>(p.modes.size()); ++i) p.cards->addWidget(_voice_mode_card(p.modes[i], i));
  // A new card holds its closed and open widgets side by side; this call hides the half that does
  // not apply, so it must follow the creation of the cards.
  _apply_vm_expansion();
  _update_vm_ram_note();
}

// Each applier compares its own id with expanded_id, so one pass both opens the chosen card and
// closes the one that was open.
void SettingsDialog::_apply_vm_expansion() { run_all(_voice_modes_page->expand_appliers, "card expansion"); }

// The handlers below capture the shared pointer by value. If a removed mode's card still gets a
// signal, it writes to a live record, though one that is no longer in the list and so is not
// saved.
QWidget* SettingsDialog::_voice_mode_card(const std::shared_ptr<Json>& mode, int index) {
  VoiceModesPage& p = *_voice_modes_page;
  const QString id = mode_text_of(*mode, "id");
  // Only a missing or non-string colour is replaced in the record. A string such as "red" stays
  // stored, while valid_color makes the card draw the default.
  if (!mode->contains("color") || !util::field(*mode, "color").is_string()) (*mode)["color"] = VoiceModesPage::DEFAULT_COLOR;

  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("vmCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  auto* card_lay = new QVBoxLayout(card);
  card_lay->setContentsMargins(0, 0, 0, 0);
  card_lay->setSpacing(0);

  // Header.
  auto* header = new ui_controls::detail::ClickableRow(card);
  header->setObjectName(QStringLiteral("vmHeader"));
  header->setCursor(Qt::PointingHandCursor);
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(12, 8, 12, 8);
  hl->setSpacing(8);
  auto* toggle = new ui_controls::ToggleSwitch(header);
  toggle->setToolTip(QStringLiteral("Enable this mode"));
  // A record without "enabled" counts as on, the same rule as in _update_vm_ram_note. The state is
  // set before the handler is connected, so building a card does not report a change.
  toggle->setChecked(mode->contains("enabled") ? util::truthy((*mode)["enabled"]) : true);
  auto* name_label = new QLabel(mode_title_shown(*mode), header);
  name_label->setObjectName(QStringLiteral("vmTitleLabel"));
  name_label->setTextFormat(Qt::PlainText);
  auto* name_edit = new QLineEdit(header);
  name_edit->setObjectName(QStringLiteral("vmTitle"));
  // The limit is set before the text, so a longer stored title appears cut in the box. The record
  // keeps the full title until the user types, because textChanged is connected only later.
  name_edit->setMaxLength(VoiceModesPage::NAME_MAXLEN);
  name_edit->setPlaceholderText(QStringLiteral("Mode name"));
  name_edit->setText(mode_text_of(*mode, "title"));
  auto* dot = new QLabel(header);
  dot->setObjectName(QStringLiteral("vmColorDot"));
  dot->setFixedSize(16, 16);
  auto* swatch = new QPushButton(header);
  swatch->setObjectName(QStringLiteral("vmSwatch"));
  swatch->setCursor(Qt::PointingHandCursor);
  swatch->setToolTip(QStringLiteral("Pick the mode colour"));
  _style_color_dot(dot, valid_color(*mode));
  _style_swatch(swatch, valid_color(*mode));
  auto* chevron = new QLabel(header);
  chevron->setFixedSize(20, 20);
  chevron->setAlignment(Qt::AlignCenter);
  hl->addWidget(toggle);
  hl->addWidget(name_label, 1);
  hl->addWidget(name_edit, 1);
  hl->addWidget(dot);
  hl->addWidget(swatch);
  hl->addWidget(chevron);
  card_lay->addWidget(header);

  connect(toggle, &QCheckBox::toggled, this, [this, mode](bool on) {
    (*mode)["enabled"] = on;
    _on_voice_modes_changed();
    // Only modes that are switched on count towards the local models in use, so the note can
    // appear or vanish here.
    _update_vm_ram_note();
  });
  // The label is hidden while the name is edited, but it is kept current so that it is right when
  // the card closes. Clearing the box stores an empty title and makes the label read "Untitled
  // mode".
  connect(name_edit, &QLineEdit::textChanged, this, [this, mode, name_label](const QString& text) {
    (*mode)["title"] = text.trimmed().toStdString();
    name_label->setText(mode_title_shown(*mode));
    _on_voice_modes_changed();
  });
  connect(swatch, &QPushButton::clicked, this, [this, mode, swatch, dot] { _pick_mode_color(mode, swatch, dot); });

  // Body.
  auto* body = new QWidget(card);
  body->setObjectName(QStringLiteral("vmBody"));
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(12, 0, 12, 12);
  bl->setSpacing(8);

  auto* keycap = new QPushButton();
  keycap->setObjectName(QStringLiteral("keycap"));
  keycap->setCheckable(true);
  keycap->setCursor(Qt::PointingHandCursor);
  const QString shown = mode_text_of(util::field(*mode, "hotkey"), "display");
  keycap->setText(shown.isEmpty() ? QStringLiteral("Not set") : shown);
  keycap->setToolTip(QStringLiteral(
      "Global shortcut: switch to this mode (and, while a dictation is recording, send that take through this mode)"));
  p.hotkey_btns.insert(id, keycap);
  // The capture field is made from the id: a mode with id "ab12" asks for "mode:ab12". A checkable
  // button has already switched itself on when clicked arrives, which is why the branch without a
  // recorder has to switch it off again.
  connect(keycap, &QPushButton::clicked, this, [this, id, keycap] {
    VoiceModesPage& page = *_voice_modes_page;
    if (page.toggle_capture) {
      page.toggle_capture(QStringLiteral("mode:") + id);
    } else {
      keycap->setChecked(false);  // nothing records without the recorder
    }
  });
  _field(bl, QStringLiteral("Shortcut"),
         QStringLiteral("Makes this mode active from anywhere. While a dictation is recording it also sends that take "
                        "through this mode. It never starts recording on its own."),
         keycap, false);

  auto* caption = new QLabel(QStringLiteral("How your dictation should be rewritten"), body);
  caption->setObjectName(QStringLiteral("vmInstrLabel"));
  bl->addWidget(caption);
  auto* instr = new QPlainTextEdit(body);
  instr->setPlaceholderText(
      QStringLiteral("e.g. Rewrite as a concise, professional email. Keep the meaning; output only the email."));
  instr->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Loaded without trimming and before the handler is connected, so opening the page leaves the
  // stored instruction untouched. Trimming happens only on the way back, once the text changes.
  instr->setPlainText(q(util::text_form(util::field(*mode, "instruction"))));
  _autogrow_textedit(instr, VoiceModesPage::INSTR_MIN_H, VoiceModesPage::INSTR_MAX_H);
  connect(instr, &QPlainTextEdit::textChanged, this,
          [mode, instr] { (*mode)["instruction"] = instr->toPlainText().trimmed().toStdString(); });
  bl->addWidget(instr);

  bl->addWidget(_voice_mode_routing(mode));

  auto* oa_line = new QLabel(body);
  oa_line->setObjectName(QStringLiteral("fieldDesc"));
  oa_line->setWordWrap(true);
  _wire_page_links(oa_line);
  QPointer<QLabel> oa_guard(oa_line);
  // This callback stays in the page's list until the next rebuild and may outlive the label, hence
  // the guard. A mode with no actions gives an empty line, and hiding the label then avoids a gap
  // in the card.
  auto refresh_oa = [this, oa_guard, id] {
    if (!oa_guard) return;
    const QString line = _vm_output_actions_line(id);
    oa_guard->setText(line);
    oa_guard->setVisible(!line.isEmpty());
  };
  refresh_oa();
  p.oa_line_refreshers.push_back(refresh_oa);
  bl->addWidget(oa_line);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  const std::string sid = id.toStdString();
  // A built-in preset offers a reset where any other mode offers removal; a card never shows both.
  const bool builtin = std::find(profiles::BUILTIN_PRESET_IDS.begin(), profiles::BUILTIN_PRESET_IDS.end(), sid) !=
                       profiles::BUILTIN_PRESET_IDS.end();
  if (builtin) {
    auto* reset = new QPushButton(QStringLiteral("Reset to default"), body);
    reset->setObjectName(QStringLiteral("vmReset"));
    reset->setToolTip(QStringLiteral("Restore this mode's original instruction"));
    // Setting the box's text fires textChanged, and that handler writes the record, so nothing
    // more is needed here. Title, colour and routing are not reset. If no task has this id, the
    // click does nothing.
    connect(reset, &QPushButton::clicked, this, [instr, sid] {
      for (const auto& [task, text] : text_enhance::TASKS)
        if (task == sid) instr->setPlainText(q(text));
    });
    actions->addWidget(reset);
  } else {
    auto* remove = new QPushButton(QStringLiteral("Remove"), body);
    remove->setObjectName(QStringLiteral("vmRemove"));
    connect(remove, &QPushButton::clicked, this, [this, index] { _delete_voice_mode(index); });
    actions->addWidget(remove);
  }
  bl->addLayout(actions);
  card_lay->addWidget(body);

  // Expansion.
  QPointer<QWidget> guard(card);
  auto apply = [this, guard, id, body, name_label, name_edit, dot, swatch, chevron] {
    if (!guard) return;
    const bool open = _voice_modes_page->expanded_id && *_voice_modes_page->expanded_id == id;
    body->setVisible(open);
    name_edit->setVisible(open);
    swatch->setVisible(open);
    name_label->setVisible(!open);
    dot->setVisible(!open);
    chevron->setPixmap(chevron_pixmap(open));
  };
  p.expand_appliers.push_back(apply);
  // With mode "a" open, a click on "b" sets expanded_id to "b" and the appliers close "a"; a
  // second click on "b" clears it. Nothing is rebuilt, so text and cursor positions in the cards
  // survive.
  connect(header, &ui_controls::detail::ClickableRow::clicked, this, [this, id] {
    auto& expanded = _voice_modes_page->expanded_id;
    if (expanded && *expanded == id)
      expanded.reset();
    else
      expanded = id;
    _apply_vm_expansion();
  });
  return card;
}

// The provider list decides which models are offered, and the model list decides whether the
// custom box shows. The small functions below read the widgets when they are called, not when they
// are made, so the order in which the handlers call them matters.
QWidget* SettingsDialog::_voice_mode_routing(const std::shared_ptr<Json>& mode) {
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("vmRoute"));
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 2, 0, 0);
  lay->setSpacing(6);

  auto* prow = new QHBoxLayout();
  auto* plabel = new QLabel(QStringLiteral("Runs on"), box);
  plabel->setObjectName(QStringLiteral("vmRouteLabel"));
  plabel->setFixedWidth(56);
  auto* providers = new ui_controls::SettingsCombo(box);
  for (const RouteChoice& c : MODE_ROUTE_PROVIDERS) providers->addItem(QString::fromUtf8(c.label), QString::fromLatin1(c.value));
  {
    // A stored "OpenAI" is lowered and finds its row. An unknown provider finds none and shows the
    // first row, "Default provider", while the record keeps its value until the user picks
    // something.
    const int at = providers->findData(mode_text_of(*mode, "provider_ref").toLower());
    providers->setCurrentIndex(at >= 0 ? at : 0);
  }
  prow->addWidget(plabel);
  prow->addWidget(providers, 1);
  lay->addLayout(prow);

  auto* model_row = new QWidget(box);
  model_row->setObjectName(QStringLiteral("vmRouteModelRow"));
  auto* mrow = new QHBoxLayout(model_row);
  mrow->setContentsMargins(0, 0, 0, 0);
  auto* mlabel = new QLabel(QStringLiteral("Model"), model_row);
  mlabel->setObjectName(QStringLiteral("vmRouteLabel"));
  mlabel->setFixedWidth(56);
  auto* models = new ui_controls::SettingsCombo(model_row);
  mrow->addWidget(mlabel);
  mrow->addWidget(models, 1);
  lay->addWidget(model_row);

  auto* custom = new QLineEdit(box);
  custom->setPlaceholderText(QStringLiteral("Custom model id or local model folder"));
  lay->addWidget(custom);

  auto* status = make_hint(QString(), box);
  status->setOpenExternalLinks(false);
  status->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // Whatever the line links to, it is the AI enhancement page that sets a provider up.
  connect(status, &QLabel::linkActivated, this, [this] { go_to_page(QStringLiteral("AI enhancement")); });
  _style_links(status);
  lay->addWidget(status);

  // This value marks the "Custom…" row in the model list. It stands for "read the text box" and is
  // not itself a model id.
  const QString custom_marker = QString::fromLatin1(LOCAL_CUSTOM);
  auto ref = [providers] { return providers->currentData().toString(); };
  auto sync_custom = [=, this] {
    custom->setVisible(is_pinned_ref(ref()) && models->currentData().toString() == custom_marker);
  };
  auto rebuild_models = [=, this] {
    {
      // clear and addItem move the current index. Without the block, the models handler would run
      // commit_model halfway through and overwrite the stored model with "Provider default" before
      // it is read below.
      const QSignalBlocker block(models);
      models->clear();
      const QString r = ref();
      if (is_pinned_ref(r)) {
        models->addItem(QStringLiteral("Provider default"), QString());
        for (const auto& [label, value] : _mode_model_presets(r)) models->addItem(label, value);
        models->addItem(QStringLiteral("Custom\u2026"), custom_marker);
        const QString stored = mode_text_of(*mode, "model");
        // Row 0 is "Provider default" and serves an empty model. A stored id that matches a preset
        // selects that row. One that is not listed, say "my-model", makes findData return -1, so
        // the last row, "Custom…", is selected and the id goes into the text box.
        int at = 0;
        if (!stored.isEmpty()) {
          at = models->findData(stored);
          if (at < 0 || stored == custom_marker) {
            at = models->count() - 1;
            custom->setText(stored);
          }
        }
        models->setCurrentIndex(at);
        model_row->setVisible(true);
      } else {
        model_row->setVisible(false);
      }
    }
    // Needed here because the blocked signals also kept the models handler from showing or hiding
    // the custom box.
    sync_custom();
  };
  // Copies what the lists show into the record. With "Custom…" selected it stores the trimmed text
  // box, so an empty box stores an empty model, which reads back as "Provider default". Without a
  // pinned provider the model is cleared, as it would belong to no provider.
  auto commit_model = [=, this] {
    const QString r = ref();
    if (!is_pinned_ref(r)) {
      (*mode)["model"] = "";
      return;
    }
    const QString v = models->currentData().toString();
    (*mode)["model"] = (v == custom_marker ? custom->text().trimmed() : v).toStdString();
  };
  auto update_status = [=, this] {
    const QString r = ref();
    QString text;
    bool warn = false;
    // The default and local routes only get an explanation. The setup check below covers the other
    // three, and whatever is neither OpenAI nor Claude there must be Ollama, because the list
    // holds only the table's values.
    if (r.isEmpty()) {
      text = QStringLiteral("Uses your global AI provider (Settings \u2192 AI enhancement).");
    } else if (r == QLatin1String("local")) {
      text = QStringLiteral("Runs on your device \u2014 the model downloads on first use.");
    } else {
      const QString name = r == QLatin1String("openai") ? QStringLiteral("OpenAI")
                           : r == QLatin1String("claude") ? QStringLiteral("Claude")
                                                          : QStringLiteral("Ollama");
      const QString need = r == QLatin1String("ollama") ? QStringLiteral("a base URL and model")
                                                        : QStringLiteral("an API key");
      if (!text_enhance::provider_configured(_vm_live_enhance(), r.toStdString())) {
        warn = true;
        text = QStringLiteral("\u26A0 %1 isn\u2019t set up yet \u2014 it needs %2. ").arg(name, need) +
               link(QStringLiteral("AI enhancement"), QStringLiteral("Set it up in AI enhancement")) +
               QStringLiteral(" \u2014 choose %1 in the Provider dropdown there, then configure it.").arg(name);
      } else if (r == QLatin1String("ollama")) {
        text = QStringLiteral("\u2713 Uses the settings from Settings \u2192 AI enhancement.");
      } else {
        text = QStringLiteral("\u2713 Uses the API key from Settings \u2192 AI enhancement.");
      }
    }
    status->setStyleSheet(warn ? _warn_css() : QString());
    status->setText(text);
  };
  // Uses the enhancement fields as they stand now, so the ticks and the status line agree even
  // before those fields are saved.
  auto refresh = [this, providers, update_status] {
    const Json live = _vm_live_enhance();
    for (int i = 0; i < providers->count(); ++i) {
      const QString value = providers->itemData(i).toString();
      QString base = providers->itemText(i);
      // The plain label is taken from the table again each time. Building on the shown text would
      // add another tick at every refresh: "OpenAI  (online)  ✓  ✓".
      for (const RouteChoice& c : MODE_ROUTE_PROVIDERS)
        if (value == QLatin1String(c.value)) base = QString::fromUtf8(c.label);
      // The default row has an empty value and so is never ticked.
      const bool mark = !value.isEmpty() && text_enhance::provider_configured(live, value.toStdString());
      providers->setItemText(i, mark ? base + QStringLiteral("  \u2713") : base);
    }
    update_status();
  };

  connect(providers, &QComboBox::currentIndexChanged, this, [=, this](int) {
    const QString r = ref();
    (*mode)["provider_ref"] = r.toStdString();
    if (r.isEmpty()) (*mode)["model"] = "";
    // The models must be rebuilt before they are committed: until then the list still holds the
    // previous provider's rows, and commit_model would store one of those.
    rebuild_models();
    commit_model();
    refresh();
    _update_vm_ram_note();
  });
  connect(models, &QComboBox::currentIndexChanged, this, [=, this](int) {
    sync_custom();
    commit_model();
    _update_vm_ram_note();
  });
  // Fires on Enter or when the box loses focus, so a half-typed id is not written to the record at
  // every key.
  connect(custom, &QLineEdit::editingFinished, this, [=, this] {
    commit_model();
    _update_vm_ram_note();
  });
  // The first fill reads the record without writing it: the model list's signals are blocked, and
  // refresh changes only item texts and the status line.
  rebuild_models();
  refresh();
  QPointer<QWidget> guard(box);
  // The lists and the status line are children of this box, so they are alive as long as it is.
  _voice_modes_page->route_refreshers.push_back([guard, refresh] {
    if (guard) refresh();
  });
  return box;
}

// Each pair is the label to show and the model id to store. An unknown provider gives an empty
// list.
std::vector<std::pair<QString, QString>> SettingsDialog::_mode_model_presets(const QString& ref) {
  std::vector<std::pair<QString, QString>> out;
  auto add_names = [&out](const auto& models) {
    for (const char* m : models) out.emplace_back(QString::fromLatin1(m), QString::fromLatin1(m));
  };
  if (ref == QLatin1String("local")) {
    // Remembers the offered repos so that a discontinued model which is still among the presets is
    // not listed twice.
    std::set<std::string> presets;
    for (const auto& preset : settings_pages::LOCAL_MODELS) {
      const QString repo = QString::fromLatin1(preset.repo);
      out.emplace_back(settings_pages::_local_model_label(repo, QString::fromLatin1(preset.size)), repo);
      presets.insert(preset.repo);
    }
    try {
      for (const auto& [repo, retired] : stt::model_retirement::discontinued_llm_repos())
        if (!presets.count(repo)) out.emplace_back(q(retired.label) + QStringLiteral("  (discontinued)"), q(repo));
    } catch (...) {
      // An unreadable model cache lists no retired models.
    }
  } else if (ref == QLatin1String("openai")) {
    add_names(settings_pages::OPENAI_MODELS);
  } else if (ref == QLatin1String("claude")) {
    add_names(settings_pages::CLAUDE_MODELS);
  } else if (ref == QLatin1String("ollama")) {
    add_names(settings_pages::OLLAMA_MODELS);
  }
  return out;
}

// Counts the distinct local models among the modes that are on. With the global provider "local"
// and model "A", an inheriting mode and a mode pinned to local "A" make one entry and the note
// stays hidden; a third mode pinned to local "B" makes two and shows it.
void SettingsDialog::_update_vm_ram_note() {
  if (!_voice_modes_page || !_voice_modes_page->ram_note) return;
  const Json& enh = _w.enhance;
  const std::string global_provider = [&] {
    std::string v = util::trim(util::text_form(util::field(enh, "provider")));
    // A blank provider reads as "off", so modes that inherit it add nothing to the count.
    return v.empty() ? std::string("off") : util::to_lower(v);
  }();
  const std::string global_model = util::trim(util::text_form(util::field(enh, "local_model")));
  std::set<std::string> used;
  for (const ModeRef& m : _voice_modes_page->modes) {
    if (!(m->contains("enabled") ? util::truthy((*m)["enabled"]) : true)) continue;
    const std::string ref = mode_text_of(*m, "provider_ref").toLower().toStdString();
    if (ref == "local") {
      const std::string model = mode_text_of(*m, "model").toStdString();
      // A local mode without its own model is counted under the global local model, so it shares
      // one entry with the modes that inherit that model.
      used.insert(model.empty() ? global_model : model);
    } else if (ref.empty() && global_provider == "local") {
      used.insert(global_model);
    }
  }
  _voice_modes_page->ram_note->setVisible(used.size() > 1);
}

// ---- Adding and removing ------------------------------------------------------------------------

void SettingsDialog::_add_voice_mode() {
  VoiceModesPage& p = *_voice_modes_page;
  const std::string id = profiles::_new_mode_id();
  p.modes.push_back(std::make_shared<Json>(Json{{"id", id},
                                                {"title", "New mode"},
                                                {"color", VoiceModesPage::NEW_COLOR},
                                                {"instruction", ""},
                                                {"enabled", true},
                                                {"provider_ref", ""},
                                                {"model", ""}}));
  // Set after the record is added and before the rebuild: the rebuild drops an expanded id it
  // cannot find in the list, and then opens the card that matches, so the new mode appears ready
  // for editing.
  p.expanded_id = q(id);
  _rebuild_voice_mode_cards();
  _on_voice_modes_changed();
}

// The index comes from the card's Remove button; one out of range is ignored. The rebuild gives
// the remaining cards their new positions and closes the expansion if it belonged to this mode.
void SettingsDialog::_delete_voice_mode(int index) {
  VoiceModesPage& p = *_voice_modes_page;
  if (index < 0 || index >= static_cast<int>(p.modes.size())) return;
  p.modes.erase(p.modes.begin() + index);
  _rebuild_voice_mode_cards();
  _on_voice_modes_changed();
}

// Returns copies of the records as they are being edited, before saving has coerced them, so a
// title may still be blank here. Changing the result does not change the page.
util::Json SettingsDialog::_voice_modes_json() const {
  Json out = Json::array();
  if (_voice_modes_page) {
    for (const ModeRef& m : _voice_modes_page->modes) out.push_back(*m);
  } else if (_w.voice_modes.is_array()) {
    // Not built yet: the working copy is the list that page will start from.
    for (const Json& m : _w.voice_modes)
      if (m.is_object()) out.push_back(m);
  }
  return out;
}

// Writes the binding into the first record with this id and leaves the keycap's text alone. False
// means that nothing was stored, either because the page is not built or because no mode has the
// id.
bool SettingsDialog::_vm_store_hotkey(const QString& mode_id, const HotkeyBinding& binding) {
  if (!_voice_modes_page) return false;
  for (const ModeRef& m : _voice_modes_page->modes) {
    if (mode_text_of(*m, "id") == mode_id) {
      (*m)["hotkey"] = binding.to_json();
      return true;
    }
  }
  return false;  // the mode went while its shortcut was being recorded
}

// The AI enhancement fields as typed (keys, Ollama address and model), not as the window opened.
util::Json SettingsDialog::_vm_live_enhance() const { return const_cast<SettingsDialog*>(this)->_live_enhance_cfg(); }

// ---- Keeping the other editors in step ------------------------------------------------------------

void SettingsDialog::_on_voice_modes_changed() {
  // Starting a running single-shot timer restarts it, so many changes in one pass of the event
  // loop lead to one update. That update also runs after the handler that caused it has returned.
  // The page must exist, as it holds the timer.
  auto& timer = _voice_modes_page->vm_change_timer;
  if (!timer) {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, &SettingsDialog::_apply_voice_modes_changed);
  }
  timer->start();
}

void SettingsDialog::_apply_voice_modes_changed() {
  run_all({_voice_modes_page->rebuild_oa_routing}, "routing rebuild");
  _refresh_profile_vm_items();
}

void SettingsDialog::_on_output_actions_changed() {
  if (!_voice_modes_page) return;  // its cards read the actions when they are built
  // Has its own timer and target: a change to the actions only redraws the cards' action lines and
  // does not start the routing rebuild.
  auto& timer = _voice_modes_page->oa_change_timer;
  if (!timer) {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, &SettingsDialog::_refresh_vm_oa_lines);
  }
  timer->start();
}

void SettingsDialog::_refresh_vm_oa_lines() {
  if (_voice_modes_page) run_all(_voice_modes_page->oa_line_refreshers, "output-actions line");
}

// Reruns each card's refresh, which reads the provider fields again and updates the ticks and
// status lines without touching the chosen provider or model.
void SettingsDialog::_refresh_vm_routes() {
  if (_voice_modes_page) run_all(_voice_modes_page->route_refreshers, "mode route refresher");
}

QString SettingsDialog::_vm_output_actions_line(const QString& mode_id) {
  // The conditional yields a temporary function object, which the const reference keeps alive
  // until the return. Without a page or a callback it is empty, and the empty text makes the card
  // hide its line.
  const auto& fn = _voice_modes_page ? _voice_modes_page->output_actions_line : nullptr;
  return fn ? fn(mode_id) : QString();
}

// ---- Colour and the growing text box --------------------------------------------------------------

void SettingsDialog::_pick_mode_color(const std::shared_ptr<Json>& mode, QPushButton* swatch, QLabel* dot) {
  const auto& pick = _voice_modes_page->pick_color;
  if (!pick) return;
  QPointer<QPushButton> swatch_guard(swatch);
  QPointer<QLabel> dot_guard(dot);
  const QColor chosen = pick(this, QColor(valid_color(*mode)), QStringLiteral("Mode colour"));
  if (!chosen.isValid()) return;
  // HexRgb gives "#rrggbb" without alpha, one of the two forms that valid_color accepts when the
  // record is read again.
  const QString hex = chosen.name(QColor::HexRgb);
  (*mode)["color"] = hex.toStdString();
  // The dialog runs its own event loop: the card may have gone meanwhile.
  if (swatch_guard) _style_swatch(swatch_guard, hex);
  if (dot_guard) _style_color_dot(dot_guard, hex);
}

// The colour goes into the style sheet as it is, so pass only text from valid_color or
// QColor::name. The same rule is used for the normal and hover states, so that hovering does not
// change the swatch.
void SettingsDialog::_style_swatch(QPushButton* button, const QString& colour) {
  const QString border = q(theme::manager().hex("field_border"));
  const QString rule = QStringLiteral(
                           "background: %1; border: 1px solid %2; min-width: 0px; max-width: 28px; min-height: 24px; "
                           "border-radius: 6px;")
                           .arg(colour, border);
  button->setStyleSheet(QStringLiteral("QPushButton#vmSwatch { %1 } QPushButton#vmSwatch:hover { %1 }").arg(rule));
}

// The radius of 8 is half of the dot's fixed 16 pixels, which makes it round; change the two
// together.
void SettingsDialog::_style_color_dot(QLabel* label, const QString& colour) {
  label->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 8px;")
                           .arg(colour, q(theme::manager().hex("field_border"))));
}

void SettingsDialog::_autogrow_textedit(QPlainTextEdit* edit, int min_h, int max_h) {
  QPointer<QPlainTextEdit> guard(edit);
  auto fit = [guard, min_h, max_h] {
    if (!guard) return;
    // A plain text edit's document layout gives its height in lines, not pixels, hence the
    // multiplication. Four lines at 16 pixels, with a margin of 4 and a frame of 1, give 64 + 8 +
    // 2 + 6 = 80, which is then held between min_h and max_h. Text beyond max_h scrolls.
    const double lines = guard->document()->size().height();
    const double h = lines * guard->fontMetrics().lineSpacing() + 2 * guard->document()->documentMargin() +
                     2 * guard->frameWidth() + 6;
    guard->setFixedHeight(std::clamp(static_cast<int>(h), min_h, max_h));
  };
  connect(edit->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, edit,
          [fit](const QSizeF&) { fit(); });
  new detail::EditRefit(edit, fit);
  // The text is already in the box when this is called, so no size signal will come for it and the
  // first fit is done by hand.
  fit();
}

// ---- Save ---------------------------------------------------------------------------------------

void SettingsDialog::_result_voice_modes(util::Json& r) {
  // If the page was never built there is nothing to save, and r gets no "voice_modes" entry from
  // here.
  if (!_voice_modes_page) return;
  Json out = Json::array();
  for (const ModeRef& m : _voice_modes_page->modes) {
    // Works on a copy, so the name filled in below does not appear in the box that the user left
    // blank.
    Json mode = *m;
    // A cleared name would drop the mode and its instruction at Save: it keeps the name it shows.
    if (mode_text_of(mode, "title").isEmpty()) mode["title"] = "Untitled mode";
    // A mode for which coerce_voice_mode returns nothing is left out of both the working copy and
    // the result.
    if (auto kept = profiles::coerce_voice_mode(mode)) out.push_back(std::move(*kept));
  }
  // The working copy is taken before the move; the other way round it would receive an emptied
  // value.
  _w.voice_modes = out;
  r["voice_modes"] = std::move(out);
}

}  // namespace vv::app
