// The Output actions page: the recipes of an empty block, one accordion card per action (its
// body is the field editor of output_action_editor.cpp), Test with sample text, and the
// per-mode routing cards. Everything edits the window's working block; Save hands it on
// normalised, and nothing runs from here but Test.
#include "veltrinvoice/app/settings/pages/output_actions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/settings/pages/card_kit.h"
#include "veltrinvoice/app/settings/pages/output_action_editor.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/text/profiles.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app::settings_pages {

using util::Json;
namespace oax = vv::output_actions;
using oa::q;

namespace oa {

// The repair is made in the window's own block, not in a copy, so even a call that only wants to
// read can change what Save hands on. The const readers, `_oa_action_routed` and `_oa_mode_line`,
// therefore go to `_w.output_actions` directly and repair nothing.
Json& block(SettingsDialog& d) {
  if (!d._w.output_actions.is_object()) d._w.output_actions = empty_output_actions();
  return d._w.output_actions;
}

// Goes through `block` first, so the map it returns sits in a valid block. A `definitions` entry
// of the wrong kind, such as an array, is replaced by an empty map and its contents are dropped.
Json& definitions(SettingsDialog& d) {
  Json& b = block(d);
  if (!b.contains("definitions") || !b["definitions"].is_object()) b["definitions"] = Json::object();
  return b["definitions"];
}

// An entry that exists but is not a map gives null just like a missing one, so callers need a
// single check. The pointer leads into the working block, so writing through it is an edit.
Json* defn_of(SettingsDialog& d, const std::string& aid) {
  Json& defs = definitions(d);
  auto it = defs.find(aid);
  if (it == defs.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The kind is checked before the value is read, so a number or null stored under the key gives ""
// instead of an exception.
std::string text_of(const Json& defn, const char* key) {
  if (!defn.is_object()) return {};
  auto it = defn.find(key);
  return (it != defn.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A label of spaces counts as none: "  Journal " shows as "Journal", while "   " shows as
// "Action".
QString label_of(const Json& defn) {
  const QString label = q(text_of(defn, "label")).trimmed();
  return label.isEmpty() ? QStringLiteral("Action") : label;
}

// A null label or an action that is gone leaves the header as it was. The result depends on the
// routes as well as the definition, so it has to run again after either changes.
void apply_header(SettingsDialog& d, const std::string& aid, QLabel* summary) {
  if (!summary) return;
  const Json* defn = defn_of(d, aid);
  if (!defn) return;
  if (d._oa_action_routed(aid)) {
    // The same label may carry the warning style from an earlier call, so the style is cleared
    // before the ordinary summary is shown.
    summary->setStyleSheet(QString());
    summary->setText(q(oax::action_summary(*defn)));
  } else {
    summary->setStyleSheet(SettingsDialog::_warn_css());
    summary->setText(QString::fromUtf8(NOT_RUNNING));
  }
}

}  // namespace oa

namespace {

// A recipe of the empty page: emoji, title, description and the action it adds.
struct OaRecipe {
  // The three texts point at string literals, which live as long as the program. They hold UTF-8
  // and are decoded with `fromUtf8` when the row is built.
  const char* emoji;
  const char* title;
  const char* description;
  // Has no id yet: `_oa_add_action` picks one and passes the template through `coerce_action`
  // before it is stored.
  Json tmpl;
};

// The double-brace placeholders are stored as they stand. Nothing on this page fills them in until
// Test renders and runs the action with its sample context.
Json journal_template() {
  return {{"type", "append_file"}, {"label", "Journal"}, {"path", "~/notes/{{date}}.md"}, {"line", "- {{time}} {{text}}"}};
}
Json ntfy_template() {
  return {{"type", "webhook"},
          {"label", "ntfy"},
          {"service", "ntfy"},
          {"body", "{{text}}"},
          {"url", std::string(oax::NTFY_BASE_URL)},
          {"headers", {{"Title", "Dictation"}}}};
}
// The address is left empty for the user to fill in. `body` is itself JSON text, with the text
// placeholder inside a quoted string value.
Json webhook_template(const char* label, const char* service, const char* body) {
  return {{"type", "webhook"}, {"label", label}, {"service", service}, {"body", body}, {"url", ""}};
}
Json slack_template() { return webhook_template("Slack", "slack", R"({"text": "{{text}}"})"); }
// Discord takes the message under `content` where Slack takes it under `text`, which is why the
// two bodies differ.
Json discord_template() { return webhook_template("Discord", "discord", R"({"content": "{{text}}"})"); }
// Carries neither `enabled` nor `confirmed_sig`, so nothing in the template itself counts as a
// confirmation; Test asks for one when the stored action lacks it.
Json command_template() {
  return {{"type", "command"}, {"label", "Command"}, {"program", ""}, {"argv", Json::array()}, {"stdin_text", true}};
}

// Built afresh on each call and returned by value, so anything that must outlive the caller's loop
// has to be copied out of it.
std::vector<OaRecipe> oa_recipes() {
  return {
      {"\U0001F4D3", "Journal to a daily note", "Append every dictation to a dated Markdown note.", journal_template()},
      {"\U0001F514", "Push to your phone (ntfy)",
       "Send each dictation to your phone as a notification through the public ntfy service.", ntfy_template()},
      {"\U0001F4AC", "Post to Slack", "Send each dictation to a Slack channel via a webhook.", slack_template()},
      {"\U0001F3AE", "Post to Discord", "Send each dictation to a Discord channel via a webhook.", discord_template()},
      {"\U0001F5A5", "Run a script", "Pipe each dictation into a local command or script.", command_template()},
  };
}

// Uses the same template functions as the recipes, so an action added from the menu starts out
// identical to one added from the empty page. Home Assistant and the custom endpoint are offered
// only here.
std::vector<std::pair<const char*, Json>> oa_presets() {
  return {
      {"Append to a file \u2014 journal / daily note", journal_template()},
      {"Webhook \u2014 Slack", slack_template()},
      {"Webhook \u2014 Discord", discord_template()},
      {"Webhook \u2014 ntfy (push to your phone)", ntfy_template()},
      {"Webhook \u2014 Home Assistant", webhook_template("Home Assistant", "home_assistant", R"({"text": "{{text}}"})")},
      {"Webhook \u2014 custom endpoint", webhook_template("Webhook", "", R"({"text": "{{text}}"})")},
      {"Run a command / script (pipe the text)", command_template()},
  };
}

// The safety tag of a type: its text and whether it is a warning.
std::pair<QString, bool> type_tag(const std::string& type) {
  // Types are matched exactly. A type that is none of these three gets an empty text and no
  // warning, and `tag_label` then hides the tag.
  if (type == "append_file") return {QStringLiteral("\u2705 on device"), false};
  if (type == "webhook") return {QStringLiteral("\u26A0 leaves device"), true};
  if (type == "command") return {QStringLiteral("\u26A0 runs code"), true};
  return {};
}

QLabel* tag_label(const std::string& type, QWidget* parent) {
  auto [text, warn] = type_tag(type);
  auto* tag = new QLabel(text, parent);
  tag->setObjectName(QStringLiteral("vmInstrLabel"));
  tag->setTextFormat(Qt::PlainText);
  if (warn) tag->setStyleSheet(SettingsDialog::_warn_css());
  // The label is still created and returned when it has no text, so callers can add it to a layout
  // without a null check.
  if (text.isEmpty()) tag->hide();
  return tag;
}

// Returns a reference into the route, so pushing to it edits the working block. The route must
// already be a map, which `_oa_route_for` ensures before it calls this.
Json& route_chain(Json& route) {
  if (!route.contains("chain") || !route["chain"].is_array()) route["chain"] = Json::array();
  return route["chain"];
}

// Reads without repairing: a missing or malformed chain counts as empty, and entries that are not
// strings are passed over.
bool chain_has(const Json& route, const std::string& aid) {
  const Json& chain = util::field(route, "chain");
  if (!chain.is_array()) return false;
  return std::any_of(chain.begin(), chain.end(), [&](const Json& id) { return id.is_string() && id == aid; });
}

QString explainer_html() {
  // The accent colour is written into the text at this moment, so the returned HTML keeps that
  // colour until it is built again.
  const QString accent = q(theme::manager().hex("accent"));
  return QStringLiteral(
             "<b>Output actions turn a finished dictation into an automation trigger.</b> Besides the usual clipboard "
             "or paste, a chain of actions can run: append to a file, POST a webhook, or run a local command."
             "<br><br><b>How a dictation flows</b><br>"
             "<b>1 \u00B7 You speak</b> \u2014 transcribed on the device.<br>"
             "<b>2 \u00B7 Clean up</b> \u2014 cleanup and vocabulary.<br>"
             "<b>3 \u00B7 Voice mode</b> \u2014 raw text, or an AI polish or prompt rewrite.<br>"
             "<b>4 \u00B7 Deliver</b> \u2014 pasted or copied, unless a mode is set to actions only.<br>"
             "<b>5 \u00B7 Output actions</b> \u2014 <span style=\"color:%1\">this page</span>: the chain runs with the "
             "final text.<br><br>"
             "Actions are additive and routed per voice mode. A "
             "<a href=\"Per-app context profiles\">per-app profile</a> can change steps 2 to 4 for an app, and "
             "because actions follow the voice mode, the profile\u2019s mode also decides which actions run.")
      .arg(accent);
}

}  // namespace

// Creates the page state first, then the widgets, then fills the two columns. The rebuild
// functions reach the columns through `_output_actions`, so `p.cards` and `p.routing` must both be
// set before they are called.
void build_output_actions(SettingsDialog& d) {
  // Fresh state also means that no card is remembered as open and no applier of an earlier page is
  // left.
  d._output_actions = std::make_unique<OutputActionsPage>();
  OutputActionsPage& p = *d._output_actions;
  auto [trigger, panel] = d._make_explainer(explainer_html());
  QVBoxLayout* body = open_page(d, OUTPUT_ACTIONS, trigger);
  body->addWidget(panel);
  body->addSpacing(4);

  auto* warning = new detail::Hint(QStringLiteral(
      "\u26A0 A <b>webhook</b> sends your dictated text over the network \u2014 it <b>leaves your device</b>, the one "
      "exception to \u201Cnothing leaves your computer\u201D. A <b>command</b> runs a program on your computer with "
      "your dictated text. Both are off until you add them, and each carries a tag below."));
  warning->setTextFormat(Qt::RichText);
  warning->setWordWrap(true);
  warning->setStyleSheet(SettingsDialog::_warn_css());
  body->addWidget(warning);
  body->addSpacing(12);

  // Stays empty here. `_rebuild_oa_cards` clears and refills this column after changes, while the
  // warning above it and the button below it stay in place.
  auto* cards = new QVBoxLayout();
  cards->setContentsMargins(0, 4, 0, 0);
  cards->setSpacing(10);
  body->addLayout(cards);
  p.cards = cards;
  body->addSpacing(12);

  auto* add_row = new QHBoxLayout();
  add_row->setContentsMargins(0, 0, 0, 0);
  p.add_btn = new QPushButton(QStringLiteral("+  Add action"));
  p.add_btn->setObjectName(QStringLiteral("vmAddBtn"));
  p.add_btn->setCursor(Qt::PointingHandCursor);
  // The dialog is the context object of the connection, so Qt drops it when the dialog is
  // destroyed and the captured reference is not used after that.
  QObject::connect(p.add_btn, &QPushButton::clicked, &d, [&d] { d._oa_show_add_menu(); });
  add_row->addWidget(p.add_btn);
  add_row->addStretch(1);
  body->addLayout(add_row);

  body->addSpacing(16);
  auto* heading = new QLabel(QStringLiteral("Per-mode routing"));
  heading->setObjectName(QStringLiteral("fieldLabel"));
  body->addWidget(heading);
  auto* note = new detail::Hint(QStringLiteral(
      "Open a mode below and switch on the actions it should run. A mode with nothing switched on uses the "
      "<b>Default</b> chain. \u201CActions only\u201D skips the clipboard/paste for that mode \u2014 for a "
      "dictate-to-journal flow that never touches the app you\u2019re in. Modes come from "
      "<a href=\"Voice modes\">Voice modes</a>."));
  note->setObjectName(QStringLiteral("fieldDesc"));
  d._wire_page_links(note);
  body->addWidget(note);

  auto* routing = new QVBoxLayout();
  routing->setContentsMargins(0, 8, 0, 0);
  routing->setSpacing(8);
  body->addLayout(routing);
  p.routing = routing;

  // The voice modes page shows each mode's line from here and asks for the routing cards again
  // whenever its modes change.
  if (d._voice_modes_page) {
    // Both hooks capture the dialog by reference, so they must not be called after it is gone.
    // They are set only if the voice modes page exists by now, which makes the order in which the
    // pages are built matter.
    d._voice_modes_page->rebuild_oa_routing = [&d] { d._rebuild_oa_routing(); };
    d._voice_modes_page->output_actions_line = [&d](const QString& mode_id) { return d._oa_mode_line(mode_id); };
  }
  // The routing rebuild comes last because it ends with `_on_output_actions_changed`, by which
  // time both columns are filled.
  d._rebuild_oa_cards();
  d._rebuild_oa_routing();
}

}  // namespace vv::app::settings_pages

namespace vv::app {

using util::Json;
namespace oax = vv::output_actions;
using settings_pages::oa::q;

// Drawing a routing card is enough to create a route with an empty chain, so the working block can
// hold routes the user never touched. They go through `normalize` here along with everything else.
void SettingsDialog::_result_output_actions(util::Json& r) { r["output_actions"] = oax::normalize(_w.output_actions); }

// ---- Action cards ---------------------------------------------------------------------------

void SettingsDialog::_rebuild_oa_cards() {
  auto& p = *_output_actions;
  // The appliers belong to the cards about to be cleared. Their guarded pointers would turn them
  // into no-ops, but the list would grow with every rebuild.
  p.expand_appliers.clear();
  settings_pages::clear_column(p.cards);
  const Json& defs = settings_pages::oa::definitions(*this);
  // The ids are gathered before any card is built, so the loop that builds them does not walk a
  // map that the editor might change. Entries that are not maps get no card.
  std::vector<std::string> ids;
  for (auto it = defs.begin(); it != defs.end(); ++it)
    if (it->is_object()) ids.push_back(it.key());
  if (ids.empty()) {
    p.cards->addWidget(_oa_empty_state());
    return;
  }
  // Forgets the open card when its action no longer exists, so the page does not hold on to a
  // stale id.
  if (p.expanded_id && std::find(ids.begin(), ids.end(), *p.expanded_id) == ids.end()) p.expanded_id.reset();
  // The lookup below is dereferenced without a check. That holds because the ids were taken from
  // map entries just above, and it relies on building a card not removing an action.
  for (const std::string& aid : ids) {
    // A copy: building one card must not hold a reference into a block the next may change.
    const Json defn = *settings_pages::oa::defn_of(*this, aid);
    p.cards->addWidget(_oa_card(aid, defn));
  }
  // Runs once all cards exist. A new card has no open or closed state of its own until its applier
  // has set the body's visibility and the chevron.
  for (const auto& apply : p.expand_appliers) apply();
}

QWidget* SettingsDialog::_oa_empty_state() {
  auto* box = new QWidget();
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  auto* hint = new detail::Hint(QStringLiteral(
      "No actions yet. Start from a recipe \u2014 it\u2019s added ready to run; you just fill in the details:"));
  hint->setObjectName(QStringLiteral("fieldDesc"));
  hint->setWordWrap(true);
  lay->addWidget(hint);
  for (const auto& recipe : settings_pages::oa_recipes()) {
    auto* row = new ui_controls::detail::ClickableRow();
    row->setObjectName(QStringLiteral("oaRecipeRow"));
    row->setAttribute(Qt::WA_StyledBackground, true);
    row->setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(12, 10, 12, 10);
    h->setSpacing(10);
    auto* emoji = new QLabel(QString::fromUtf8(recipe.emoji), row);
    emoji->setFixedWidth(20);
    emoji->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    h->addWidget(emoji, 0, Qt::AlignTop);
    auto* col = new QVBoxLayout();
    col->setSpacing(2);
    auto* title = new QLabel(QString::fromUtf8(recipe.title), row);
    title->setObjectName(QStringLiteral("oaRecipeTitle"));
    auto* desc = new detail::Hint(QString::fromUtf8(recipe.description), row);
    desc->setObjectName(QStringLiteral("fieldDesc"));
    desc->setWordWrap(true);
    col->addWidget(title);
    col->addWidget(desc);
    h->addLayout(col, 1);
    auto* add = new QLabel(QStringLiteral("Add  \u2192"), row);
    add->setObjectName(QStringLiteral("helpTriggerText"));
    h->addWidget(add, 0, Qt::AlignVCenter);
    // Copied because `recipe` refers into a temporary list that is gone when the loop ends, long
    // before a click.
    const Json tmpl = recipe.tmpl;
    // Adding an action rebuilds the column that holds this row, so nothing may touch the row after
    // the call.
    connect(row, &ui_controls::detail::ClickableRow::clicked, this, [this, tmpl] { _oa_add_action(tmpl); });
    lay->addWidget(row);
  }
  return box;
}

// `defn` serves only to fill the widgets at build time. The handlers carry the id instead and look
// the action up again when they fire, since the definition may have been edited by then.
QWidget* SettingsDialog::_oa_card(const std::string& aid, const Json& defn) {
  auto& p = *_output_actions;
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("vmCard"));
  card->setProperty("vvActionId", q(aid));
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  auto* header = new ui_controls::detail::ClickableRow(card);
  header->setObjectName(QStringLiteral("vmHeader"));
  header->setAttribute(Qt::WA_StyledBackground, true);
  header->setCursor(Qt::PointingHandCursor);
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(12, 8, 12, 8);
  h->setSpacing(8);
  auto* title = new QLabel(settings_pages::oa::label_of(defn), header);
  title->setObjectName(QStringLiteral("vmTitleLabel"));
  // The label is typed by the user; as plain text, a label such as "<b>x</b>" shows exactly as
  // typed.
  title->setTextFormat(Qt::PlainText);
  auto* summary = new QLabel(header);
  summary->setObjectName(QStringLiteral("vmInstrLabel"));
  summary->setTextFormat(Qt::PlainText);
  summary->setWordWrap(true);
  summary->setProperty("vvOaField", QStringLiteral("summary"));
  // Reads the routes as they are now, so the chains must be up to date before a card is built or
  // the header shows the wrong state.
  settings_pages::oa::apply_header(*this, aid, summary);
  QLabel* tag = settings_pages::tag_label(settings_pages::oa::text_of(defn, "type"), header);
  tag->setProperty("vvOaField", QStringLiteral("tag"));
  auto* chevron = new QLabel(header);
  chevron->setFixedSize(20, 20);
  chevron->setAlignment(Qt::AlignCenter);
  h->addWidget(title);
  h->addWidget(summary, 1);
  h->addWidget(tag);
  h->addWidget(chevron);
  lay->addWidget(header);

  auto* body = new QWidget(card);
  body->setObjectName(QStringLiteral("vmBody"));
  auto* form = new QVBoxLayout(body);
  form->setContentsMargins(12, 0, 12, 12);
  form->setSpacing(8);
  // The editor gets the header's summary and title labels because they show values that are edited
  // in the body. It fills the form before the buttons are added, which keeps Test and Remove at
  // the bottom.
  _oa_editor(aid, defn, form, summary, title);
  auto* buttons = new QHBoxLayout();
  auto* test = new QPushButton(QStringLiteral("Test"), body);
  test->setObjectName(QStringLiteral("vmReset"));
  test->setCursor(Qt::PointingHandCursor);
  test->setToolTip(QStringLiteral("Run this action once now with sample text."));
  auto* remove = new QPushButton(QStringLiteral("Remove"), body);
  remove->setObjectName(QStringLiteral("vmRemove"));
  remove->setCursor(Qt::PointingHandCursor);
  buttons->addWidget(test);
  buttons->addStretch(1);
  buttons->addWidget(remove);
  form->addLayout(buttons);
  lay->addWidget(body);
  connect(test, &QPushButton::clicked, this, [this, aid] { _oa_test_action(aid); });
  connect(remove, &QPushButton::clicked, this, [this, aid] { _oa_delete_action(aid); });

  QPointer<QWidget> body_ref(body);
  QPointer<QLabel> chevron_ref(chevron);
  // An unset `expanded_id` equals no id, so every card closes. With "a" open, the applier of card
  // "b" hides its body and that of "a" shows its own. The guarded pointers let an applier outlive
  // its widgets.
  p.expand_appliers.push_back([this, aid, body_ref, chevron_ref] {
    if (!body_ref || !chevron_ref) return;
    const bool open = _output_actions->expanded_id == aid;
    body_ref->setVisible(open);
    chevron_ref->setPixmap(settings_pages::chevron_pixmap(open));
  });
  // One id is held for the whole page, so opening a card closes the one before it, and a second
  // click on the open card closes it. All appliers run because two cards may change, and no widget
  // is rebuilt.
  connect(header, &ui_controls::detail::ClickableRow::clicked, this, [this, aid] {
    auto& page = *_output_actions;
    if (page.expanded_id == aid)
      page.expanded_id.reset();
    else
      page.expanded_id = aid;
    for (const auto& apply : page.expand_appliers) apply();
  });
  return card;
}

// True as soon as the Default chain or any mode's chain lists the id. Only chains are looked at,
// not whether the mode itself is enabled.
bool SettingsDialog::_oa_action_routed(const std::string& aid) const {
  const Json& b = _w.output_actions;
  if (settings_pages::chain_has(util::field(b, "default"), aid)) return true;
  const Json& by_mode = util::field(b, "by_mode");
  if (!by_mode.is_object()) return false;
  return std::any_of(by_mode.begin(), by_mode.end(),
                     [&](const Json& route) { return settings_pages::chain_has(route, aid); });
}

void SettingsDialog::_oa_show_add_menu() {
  auto& p = *_output_actions;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("oaAddMenu"));
  // `popup` returns at once and the menu has to live on until the user chooses, so it deletes
  // itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(_menu_style());
  for (const auto& [label, tmpl] : settings_pages::oa_presets()) {
    QAction* act = menu->addAction(QString::fromUtf8(label));
    // The preset list is a temporary, so each entry keeps its own copy for the time it is chosen.
    const Json t = tmpl;
    connect(act, &QAction::triggered, this, [this, t] { _oa_add_action(t); });
  }
  // The button's lower left corner is turned into screen coordinates so that the menu opens right
  // under it; without a button it opens at the mouse pointer.
  menu->popup(p.add_btn ? p.add_btn->mapToGlobal(p.add_btn->rect().bottomLeft()) : QCursor::pos());
}

// Stores the preset under a new id, puts it on the Default chain, opens its card and redraws both
// columns. The early returns all come before the first write to the definitions, so a refused
// preset adds nothing.
void SettingsDialog::_oa_add_action(const util::Json& preset) {
  Json& defs = settings_pages::oa::definitions(*this);
  // At the limit the call does nothing. The count includes entries that are not maps and so have
  // no card.
  if (defs.size() >= oax::MAX_DEFINITIONS) return;
  // Draws ids until one is free, since assigning to an id in use would overwrite that action.
  std::string aid = oax::new_action_id();
  while (defs.contains(aid)) aid = oax::new_action_id();
  auto defn = oax::coerce_action(aid, preset);
  if (!defn) return;
  defs[aid] = std::move(*defn);
  // The empty mode id stands for Default, so the new action runs in every mode without a chain of
  // its own. This may add a `default` entry to the block, and `defs` is not used past this point.
  Json& chain = settings_pages::route_chain(_oa_route_for(""));
  // Keeps the chain free of duplicates even if it already held this id without a definition.
  if (std::none_of(chain.begin(), chain.end(), [&](const Json& id) { return id == aid; })) chain.push_back(aid);
  // Set before the rebuild, so the new card is drawn open. The chain is also written by then, so
  // its header shows the summary and not the not-running warning.
  _output_actions->expanded_id = aid;
  _rebuild_oa_cards();
  _rebuild_oa_routing();
}

// Removes the definition and then its id from the Default chain and every mode's chain, so that no
// route keeps a reference to it.
void SettingsDialog::_oa_delete_action(const std::string& aid) {
  Json& defs = settings_pages::oa::definitions(*this);
  defs.erase(aid);
  // Drops every occurrence and keeps the order of the rest: deleting "a" from a, b, a leaves b.
  // Entries that are not strings are kept, and a route without a valid chain is left alone.
  auto drop = [&](Json& route) {
    if (!route.is_object() || !route.contains("chain") || !route["chain"].is_array()) return;
    Json kept = Json::array();
    for (const Json& id : route["chain"])
      if (!(id.is_string() && id == aid)) kept.push_back(id);
    route["chain"] = std::move(kept);
  };
  Json& b = settings_pages::oa::block(*this);
  if (b.contains("default")) drop(b["default"]);
  if (b.contains("by_mode") && b["by_mode"].is_object())
    for (auto& route : b["by_mode"]) drop(route);
  // `aid` may belong to the handler of the Remove button, which this rebuild clears away, so it is
  // not read from here on.
  _rebuild_oa_cards();
  // Comes after the chains are cut. For the cards it draws, `sync_deliver` then puts a route that
  // the deletion left empty back to "normal".
  _rebuild_oa_routing();
}

// ---- Test -----------------------------------------------------------------------------------

void SettingsDialog::_oa_test_action(const std::string& aid) {
  const Json* stored = settings_pages::oa::defn_of(*this, aid);
  if (!stored) return;
  // Everything below works on this copy. The confirmation box can let other events run and the
  // block change under it, so `stored` is not used again.
  Json copy = *stored;
  if (settings_pages::oa::text_of(copy, "type") == "command") {
    // A command runs only as the user confirmed it. One whose stored confirmation does not
    // match what it would run now (never armed, edited, or changed outside this window) is
    // shown for confirmation first; Cancel runs nothing. Either way the stored action keeps
    // its own state: only this run's copy is armed.
    const Json& enabled = util::field(copy, "enabled");
    // All three must hold: `enabled` is a real boolean, it is true, and the stored signature
    // equals the one computed now. A missing `enabled` counts as not armed.
    const bool armed = enabled.is_boolean() && enabled.get<bool>() &&
                       settings_pages::oa::text_of(copy, "confirmed_sig") == oax::command_sig(copy);
    if (!armed) {
      // The dialog may be destroyed while the confirmation is open. The guard is tested after the
      // box returns and before any member is used again.
      QPointer<SettingsDialog> self(this);
      if (!_oa_confirm_command(copy) || !self) return;
    }
    copy["enabled"] = true;
    copy["confirmed_sig"] = oax::command_sig(copy);
  }
  oax::ContextFields fields;
  fields.mode_title = "Test";
  fields.mode_id = "test";
  fields.app = "VeltrinVoice";
  oax::TemplateContext ctx = oax::make_ctx("This is a test dictation from VeltrinVoice.", fields);
  const QString label = settings_pages::oa::label_of(copy);
  // The label and the preview are made before the thread starts, because `copy` and `ctx` are
  // moved into it and cannot be read here afterwards.
  const QString preview = q(oax::render_preview(copy, ctx));
  // The thread owns its copies and reaches the window only through the reports handle, which
  // drops the result once the window is gone.
  std::thread([reports = _reports, copy = std::move(copy), ctx = std::move(ctx), label, preview] {
    // An exception that left the thread function would end the whole program, so both handlers
    // turn it into a failed result and the user still gets an answer.
    oax::ActionResult result;
    try {
      result = oax::run_action(copy, ctx);
    } catch (const std::exception& e) {
      result = {false, e.what()};
    } catch (...) {
      result = {false, "the action failed"};
    }
    reports->oa_test_done(result.ok, label, q(result.detail), preview);
  }).detach();
}

// Shows the outcome of a test. A detail of "done" and a preview of "hi" give "done", a blank line,
// "Sent:" and "hi"; a part that is blank is left out with its heading.
void SettingsDialog::_on_oa_test_done(bool ok, const QString& label, const QString& detail, const QString& preview) {
  QStringList parts;
  if (!detail.trimmed().isEmpty()) parts << detail.trimmed();
  if (!preview.trimmed().isEmpty()) parts << QStringLiteral("Sent:\n") + preview;
  const QString info = parts.join(QStringLiteral("\n\n")).trimmed();
  auto* box = new QMessageBox(ok ? QMessageBox::Information : QMessageBox::Warning, QStringLiteral("Test action"),
                              label + QStringLiteral(": ") + (ok ? QStringLiteral("succeeded") : QStringLiteral("failed")) +
                                  QStringLiteral("  (with sample text)"),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("oaTestBox"));
  // The box is shown without waiting for it, so no code is left to delete it and it has to do so
  // itself on closing.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Labels, addresses and what a server answered are the user's or the server's text, never markup.
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(info);
  // Qt keeps the informative text in a separate label, known by this object name, which
  // `setInformativeText` creates. The lookup therefore has to follow that call, and if nothing is
  // found the step is skipped.
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    informative->setTextFormat(Qt::PlainText);
  box->setModal(false);
  box->show();
}

// ---- Routing --------------------------------------------------------------------------------

void SettingsDialog::_rebuild_oa_routing() {
  auto& p = *_output_actions;
  p.route_expand_appliers.clear();
  settings_pages::clear_column(p.routing);
  // A copy, because building the cards calls `_oa_route_for`, which may add routes to the block
  // that holds the definitions.
  const Json defs = settings_pages::oa::definitions(*this);
  const bool any = std::any_of(defs.begin(), defs.end(), [](const Json& d) { return d.is_object(); });
  if (!any) {
    auto* hint = new detail::Hint(QStringLiteral("Add an action above, then choose which modes run it."));
    hint->setObjectName(QStringLiteral("fieldDesc"));
    hint->setWordWrap(true);
    p.routing->addWidget(hint);
  } else {
    const auto targets = _oa_routing_targets();
    // An unset value means no card is open, while "" is a real value and means that Default is
    // open. Only an id that is no longer among the targets is forgotten.
    if (p.route_expanded_id &&
        std::none_of(targets.begin(), targets.end(), [&](const auto& t) { return t.mode_id == *p.route_expanded_id; }))
      p.route_expanded_id.reset();
    for (const auto& t : targets) p.routing->addWidget(_oa_routing_card(t.mode_id, t.title, t.sub, defs));
    for (const auto& apply : p.route_expand_appliers) apply();
  }
  // Reached with or without cards, so callers of this function need not report the change
  // themselves.
  _on_output_actions_changed();
}

// Lists the cards in order: Default under the empty id, the built-in voice mode, then the modes of
// the voice modes page.
std::vector<SettingsDialog::OaRoutingTarget> SettingsDialog::_oa_routing_targets() const {
  std::vector<OaRoutingTarget> out;
  out.push_back({"", QStringLiteral("Default"), QStringLiteral("every mode without its own routing")});
  const QString voice_title = q(settings_pages::oa::text_of(profiles::VOICE_DEFAULT_MODE, "title")).trimmed();
  out.push_back({"voice", voice_title.isEmpty() ? QStringLiteral("Voice") : voice_title, QString()});
  const Json modes = _voice_modes_json();  // the voice modes page's working list, as edited
  if (modes.is_array()) {
    for (const Json& mode : modes) {
      const std::string id = util::trim(settings_pages::oa::text_of(mode, "id"));
      // The list already holds "" and "voice", so a mode that uses "voice" as its id gets no
      // second card. Among modes that share an id the first wins.
      if (id.empty() ||
          std::any_of(out.begin(), out.end(), [&](const OaRoutingTarget& t) { return t.mode_id == id; }))
        continue;
      const QString title = q(settings_pages::oa::text_of(mode, "title")).trimmed();
      const Json& enabled = util::field(mode, "enabled");
      // Only an explicit false counts as off; a missing or odd value counts as on. A disabled mode
      // still gets a card, so its routing can be set beforehand.
      const bool off = enabled.is_boolean() && !enabled.get<bool>();
      out.push_back({id, title.isEmpty() ? QStringLiteral("Untitled mode") : title,
                     off ? QStringLiteral("disabled") : QString()});
    }
  }
  return out;
}

// Finds or creates the route and repairs it, so callers can use `chain` as an array and `deliver`
// as "normal" or "off" without checks. The reference leads into the working block and should be
// fetched again after anything is added there.
util::Json& SettingsDialog::_oa_route_for(const std::string& mode_id) {
  Json& b = settings_pages::oa::block(*this);
  Json* route = nullptr;
  if (mode_id.empty()) {
    // Indexing creates a null entry when none exists, and the map check further down turns that
    // into a proper empty route.
    route = &b["default"];
  } else {
    if (!b.contains("by_mode") || !b["by_mode"].is_object()) b["by_mode"] = Json::object();
    route = &b["by_mode"][mode_id];
  }
  if (!route->is_object()) *route = Json{{"chain", Json::array()}, {"deliver", "normal"}};
  settings_pages::route_chain(*route);
  const Json& deliver = util::field(*route, "deliver");
  // Anything but the two known values becomes "normal", so a `deliver` of "later" or 3 means the
  // usual paste and copy.
  if (!(deliver.is_string() && (deliver == "normal" || deliver == "off"))) (*route)["deliver"] = "normal";
  return *route;
}

// Ids without a definition are passed over: a chain of "a" and "x", where only "a" exists with the
// label Journal, reads "Journal".
QString SettingsDialog::_oa_routing_summary(const std::string& mode_id, const util::Json& route,
                                            const util::Json& defs) {
  QStringList labels;
  const Json& chain = util::field(route, "chain");
  if (chain.is_array() && defs.is_object()) {
    for (const Json& id : chain) {
      if (!id.is_string()) continue;
      auto it = defs.find(id.get<std::string>());
      if (it != defs.end() && it->is_object()) labels << settings_pages::oa::label_of(*it);
    }
  }
  // An empty chain means different things: on Default nothing runs, while a mode without a chain
  // falls back to Default.
  if (labels.isEmpty())
    return mode_id.empty() ? QStringLiteral("No actions \u2014 just paste/copy") : QStringLiteral("Inherits Default");
  QString text = labels.join(QStringLiteral(", "));
  if (settings_pages::oa::text_of(route, "deliver") == "off") text += QStringLiteral("  \u00B7  actions only");
  return text;
}

QWidget* SettingsDialog::_oa_routing_card(const std::string& mode_id, const QString& title, const QString& sub,
                                          const util::Json& defs) {
  auto& p = *_output_actions;
  // Called for its effect: it creates and repairs the route before the switches and the combo read
  // it.
  _oa_route_for(mode_id);
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("vmCard"));
  card->setProperty("vvModeId", q(mode_id));
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  auto* header = new ui_controls::detail::ClickableRow(card);
  header->setObjectName(QStringLiteral("vmHeader"));
  header->setAttribute(Qt::WA_StyledBackground, true);
  header->setCursor(Qt::PointingHandCursor);
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(12, 8, 12, 8);
  h->setSpacing(8);
  // Mode titles and action labels are the user's text: plain, never markup.
  auto* name = new QLabel(sub.isEmpty() ? title : title + QStringLiteral("  (") + sub + QStringLiteral(")"), header);
  name->setObjectName(QStringLiteral("vmTitleLabel"));
  name->setTextFormat(Qt::PlainText);
  auto* summary = new QLabel(header);
  summary->setObjectName(QStringLiteral("vmInstrLabel"));
  summary->setTextFormat(Qt::PlainText);
  summary->setProperty("vvOaField", QStringLiteral("routeSummary"));
  auto* chevron = new QLabel(header);
  chevron->setFixedSize(20, 20);
  chevron->setAlignment(Qt::AlignCenter);
  h->addWidget(name);
  h->addWidget(summary, 1);
  h->addWidget(chevron);
  lay->addWidget(header);

  auto* body = new QWidget(card);
  body->setObjectName(QStringLiteral("vmBody"));
  auto* b = new QVBoxLayout(body);
  b->setContentsMargins(12, 0, 12, 12);
  b->setSpacing(6);
  auto* run = new QLabel(QStringLiteral("Run these actions"), body);
  run->setObjectName(QStringLiteral("vmInstrLabel"));
  b->addWidget(run);

  // Created ahead of the switches because their handlers reach it through `sync_deliver`, though
  // it is added to the layout below them. The item data are the very values stored in `deliver`.
  auto* when = new ui_controls::SettingsCombo(body);
  when->addItem(QStringLiteral("Paste & copy as usual"), QStringLiteral("normal"));
  when->addItem(QStringLiteral("Actions only \u2014 no paste or clipboard"), QStringLiteral("off"));
  when->setProperty("vvOaField", QStringLiteral("whenDone"));
  QPointer<QLabel> summary_ref(summary);
  QPointer<QComboBox> when_ref(when);
  // Fetches the route and definitions anew on each call instead of holding references, since other
  // edits may have moved or replaced them.
  auto refresh_summary = [this, mode_id, summary_ref] {
    if (!summary_ref) return;
    summary_ref->setText(
        _oa_routing_summary(mode_id, _oa_route_for(mode_id), settings_pages::oa::definitions(*this)));
  };
  // Keeps the combo in step with the chain. With no action switched on, the mode has nothing of
  // its own to deliver to, so "off" goes back to "normal" and the combo is disabled.
  auto sync_deliver = [this, mode_id, when_ref, refresh_summary] {
    Json& route = _oa_route_for(mode_id);
    const bool has_chain = !route["chain"].empty();
    if (when_ref) when_ref->setEnabled(has_chain);
    if (!has_chain && route["deliver"] == "off") {
      route["deliver"] = "normal";
      if (when_ref) {
        // Without the blocker, setting the index would fire the combo's own handler, which writes
        // `deliver` and reports a change a second time.
        const QSignalBlocker block(when_ref);
        when_ref->setCurrentIndex(0);
      }
    }
    refresh_summary();
  };

  for (auto it = defs.begin(); it != defs.end(); ++it) {
    if (!it->is_object()) continue;
    const std::string aid = it.key();
    auto* row = new QWidget(body);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    auto* sw = new ui_controls::ToggleSwitch(row);
    // Set before `toggled` is connected, so showing the stored state does not count as a click and
    // rewrite the chain.
    sw->setChecked(settings_pages::chain_has(_oa_route_for(mode_id), aid));
    sw->setProperty("vvActionId", q(aid));
    auto* label = new QLabel(settings_pages::oa::label_of(*it), row);
    label->setTextFormat(Qt::PlainText);
    r->addWidget(sw);
    r->addWidget(label, 1);
    r->addWidget(settings_pages::tag_label(settings_pages::oa::text_of(*it, "type"), row));
    b->addWidget(row);
    // Builds the whole chain anew from the definitions. With definitions a, b, c and a chain of c,
    // switching on a gives a, c. Ids that have no definition drop out on the way.
    connect(sw, &QCheckBox::toggled, this, [this, mode_id, aid, sync_deliver](bool on) {
      Json& route = _oa_route_for(mode_id);
      Json chain = Json::array();
      // The chain follows the order of the definitions, whatever the order of the clicks.
      for (auto d = settings_pages::oa::definitions(*this).begin(); d != settings_pages::oa::definitions(*this).end();
           ++d) {
        // The clicked action takes the switch's new state and the others keep the state in the old
        // chain, which is why the route is overwritten only after the loop.
        const bool in = d.key() == aid ? on : settings_pages::chain_has(route, d.key());
        if (in && d->is_object()) chain.push_back(d.key());
      }
      route["chain"] = std::move(chain);
      sync_deliver();
      // Whether an action is routed decides what its card header shows, so the action cards are
      // redrawn. The routing cards are not, because this switch is still inside its own signal.
      _rebuild_oa_cards();
      _on_output_actions_changed();
    });
  }

  b->addSpacing(6);
  auto* when_row = new QWidget(body);
  auto* wr = new QHBoxLayout(when_row);
  wr->setContentsMargins(0, 0, 0, 0);
  wr->setSpacing(8);
  auto* when_label = new QLabel(QStringLiteral("When done"), when_row);
  when_label->setObjectName(QStringLiteral("fieldDesc"));
  wr->addWidget(when_label);
  wr->addWidget(when, 1);
  b->addWidget(when_row);
  // Set before the handler is connected, so opening the page does not write to the route or report
  // a change.
  when->setCurrentIndex(_oa_route_for(mode_id)["deliver"] == "off" ? 1 : 0);
  connect(when, &QComboBox::currentIndexChanged, this, [this, mode_id, when_ref, refresh_summary](int) {
    if (!when_ref) return;
    _oa_route_for(mode_id)["deliver"] = when_ref->currentData().toString().toStdString();
    refresh_summary();
    _on_output_actions_changed();
  });
  // Runs once at the end to set the combo's enabled state and fill in the summary, which has no
  // text until now.
  sync_deliver();
  lay->addWidget(body);

  QPointer<QWidget> body_ref(body);
  QPointer<QLabel> chevron_ref(chevron);
  // Works like the applier of the action cards, but also hides the summary while the card is open,
  // since the switches below then show the same thing.
  p.route_expand_appliers.push_back([this, mode_id, body_ref, chevron_ref, summary_ref] {
    if (!body_ref || !chevron_ref) return;
    const bool open = _output_actions->route_expanded_id == mode_id;
    body_ref->setVisible(open);
    if (summary_ref) summary_ref->setVisible(!open);
    chevron_ref->setPixmap(settings_pages::chevron_pixmap(open));
  });
  connect(header, &ui_controls::detail::ClickableRow::clicked, this, [this, mode_id] {
    auto& page = *_output_actions;
    if (page.route_expanded_id == mode_id)
      page.route_expanded_id.reset();
    else
      page.route_expanded_id = mode_id;
    for (const auto& apply : page.route_expand_appliers) apply();
  });
  return card;
}

// Builds the line that the voice modes page shows for a mode. It is const and reads the block
// without repairing or creating a route, so asking about a mode leaves no trace in it.
QString SettingsDialog::_oa_mode_line(const QString& mode_id) const {
  const Json& b = _w.output_actions;
  const Json& own = util::field(util::field(b, "by_mode"), mode_id.toStdString());
  const Json& own_chain = util::field(own, "chain");
  // A mode has its own routing only when its chain is a non-empty array. Otherwise the whole
  // Default route is used, its `deliver` included, so a mode's own `deliver` has no say without a
  // chain.
  const bool inherited = !(own_chain.is_array() && !own_chain.empty());
  const Json& route = inherited ? util::field(b, "default") : own;
  const Json& chain = util::field(route, "chain");
  const Json& defs = util::field(b, "definitions");
  QStringList labels;
  if (chain.is_array() && defs.is_object())
    for (const Json& id : chain) {
      if (!id.is_string()) continue;
      auto it = defs.find(id.get<std::string>());
      // The finished line is HTML with a link in it, so the labels are escaped here, unlike in the
      // plain-text labels of this page.
      if (it != defs.end() && it->is_object()) labels << settings_pages::oa::label_of(*it).toHtmlEscaped();
    }
  // No known action gives an empty string and not a line that ends after the colon.
  if (labels.isEmpty()) return {};
  QString line = QStringLiteral("Output actions");
  if (inherited) line += QStringLiteral(" (inherited from Default)");
  line += QStringLiteral(": ") + labels.join(QStringLiteral(", "));
  if (settings_pages::oa::text_of(route, "deliver") == "off") line += QStringLiteral("  \u00B7  actions only, no paste");
  return line + QStringLiteral(" \u2014 <a href=\"Output actions\">edit</a>");
}

}  // namespace vv::app
