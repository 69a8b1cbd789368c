// The body of an output action's card: its fields by type, the pickers that insert
// placeholders and headers, the guidance that follows what is typed, the arming of a command
// behind an explicit confirmation, and a foldable preview rendered with sample text. Every
// change is written into the definition inside the window's working block at once.
#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>

#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/settings/pages/output_action_editor.h"
#include "veltrinvoice/app/settings/pages/output_actions.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/text/output_actions.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {

using util::Json;
namespace oax = vv::output_actions;
using settings_pages::oa::q;

namespace {

// One row of the Insert menu. The token is what lands in the field, the description is shown
// beside it in the menu, and the key is what _oa_templatable compares with a field's allowed list.
struct OaVar {
  const char* token;
  const char* description;
  const char* key;
};
// The variable picker's rows, in order.
constexpr OaVar OA_VARS[] = {
    {"{{text}}", "the dictated text", "text"},
    {"{{app}}", "the app you dictated into", "app"},
    {"{{mode}}", "the voice mode's name", "mode"},
    {"{{date}}", "today's date (2026-07-15)", "date"},
    {"{{time}}", "the time (15:04)", "time"},
    {"{{datetime}}", "date + time", "datetime"},
    {"{{image_path}}", "Zori & Vodaz screenshot path", "image_path"},
    {"{{image_b64}}", "screenshot as base64 (webhook only)", "image_b64"},
};
// The first string is inserted as a whole header line; the second appears only in the menu label.
constexpr std::pair<const char*, const char*> OA_COMMON_HEADERS[] = {
    {"Title: Dictation", "notification title (ntfy)"},
    {"Priority: high", "notification priority (ntfy)"},
    {"Tags: memo", "notification tags/emoji (ntfy)"},
    {"Markdown: yes", "render Markdown (ntfy)"},
    {"Content-Type: application/json", "override the body type"},
    {"Accept: application/json", "ask for a JSON response"},
};
// Placeholders offered for the file line and for command arguments. image_b64 is left out here and
// offered for the webhook body alone, as its menu text says.
const std::vector<std::string> LINE_KEYS{"text", "app", "mode", "date", "time", "datetime", "image_path"};
const std::vector<std::string> BODY_KEYS{"text", "app", "mode", "date", "time", "datetime", "image_path", "image_b64"};

constexpr const char* OK_GREEN = "#22C55E";
// The interpreter the command examples name.
constexpr const char* INTERPRETER_WIN = "python";
constexpr const char* INTERPRETER = "python3";

QString ok_css() {
  return QStringLiteral("color: %1; font-size: 11px; font-weight: 600; font-family: %2;")
      .arg(QString::fromLatin1(OK_GREEN), QString::fromLatin1(_UI_FONT_QSS));
}

void set_warn(QLabel* label, bool warn) { label->setStyleSheet(warn ? SettingsDialog::_warn_css() : QString()); }

// The fit of one auto-sizing box; the pass count caps the verification (a line taller than
// the box, or a font that never settles, would otherwise grow `extra` without end).
struct AutosizeState {
  // Pixels added on top of the computed height. It grows when a check finds the box still
  // scrolling, and it carries over into later fits; a text change resets the pass count but not
  // this.
  int extra = 0;
  int passes = 0;
  int min_lines = 2;
  int max_lines = 8;
};
constexpr int MAX_VERIFY_PASSES = 3;

// Height in pixels of one laid-out line in the box's font. A tiny layout is measured instead of
// trusting the font's nominal spacing, because the two can differ; the nominal spacing is the
// fallback when no line could be laid out.
qreal line_advance(const QPlainTextEdit* edit) {
  QTextLayout layout(QStringLiteral("Xg"), edit->font());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  const qreal h = line.isValid() ? line.height() : 0;
  return h > 0 ? h : QFontMetricsF(edit->font()).lineSpacing();
}

int laid_out_lines(const QPlainTextEdit* edit) {
  // The plain-text layout measures its document in lines, wrapping included.
  return static_cast<int>(std::ceil(edit->document()->documentLayout()->documentSize().height()));
}

void autosize_fit(QPlainTextEdit* edit, const std::shared_ptr<AutosizeState>& st);

// Second look at a fit, run from the event loop once the new height has been applied. If the box
// can still scroll although its text is within the line limit, the computed height was short, so
// the missing lines are added to extra and the fit runs again. With a range of 1 and a 15 px line,
// extra grows by 15.
void autosize_verify(QPointer<QPlainTextEdit> edit, std::shared_ptr<AutosizeState> st) {
  // A hidden box has no layout worth measuring, and a text longer than max_lines is meant to
  // scroll, so neither is a reason to grow.
  if (!edit || edit->isHidden() || laid_out_lines(edit) > st->max_lines) return;
  const int range = edit->verticalScrollBar()->maximum() - edit->verticalScrollBar()->minimum();
  // A range of 0 means everything fits. The pass limit ends the fit and verify cycle, since each
  // fit schedules another verify.
  if (range <= 0 || st->passes >= MAX_VERIFY_PASSES) return;
  ++st->passes;
  st->extra += static_cast<int>(std::ceil(range * line_advance(edit)));
  autosize_fit(edit, st);
}

// Sets the box to the height of its text, held between min_lines and max_lines. For example, one
// line of text with a minimum of 2, a 15 px line, a document margin of 4 and the assumed frame of
// 20 gives 2 * 15 + 8 + 20 + 1 = 59 px, plus extra.
void autosize_fit(QPlainTextEdit* edit, const std::shared_ptr<AutosizeState>& st) {
  const int lines = std::clamp(laid_out_lines(edit), st->min_lines, st->max_lines);
  const int viewport_h = edit->viewport()->height();
  // The space taken by borders and padding is the difference between the box and its viewport,
  // which means something only once the box is on screen. Before that, 20 px is assumed.
  const int frame = (edit->isVisible() && viewport_h > 0 && viewport_h < edit->height())
                        ? edit->height() - viewport_h
                        : 20;
  const int h = static_cast<int>(std::ceil(lines * line_advance(edit) + 2 * edit->document()->documentMargin())) +
                frame + 1 + st->extra;
  // setFixedHeight sets the minimum too, so the minimum tells which height was applied last.
  // Skipping an equal height avoids a resize that could set off another round of layout.
  if (edit->minimumHeight() != h) edit->setFixedHeight(h);
  QPointer<QPlainTextEdit> guarded(edit);
  // The scroll range is current only after the resize has been processed, hence the zero timer.
  // The edit is the timer's context object, so the call is dropped if the edit is destroyed first.
  QTimer::singleShot(0, edit, [guarded, st] { autosize_verify(guarded, st); });
}

}  // namespace

// ---- Building blocks ------------------------------------------------------------------------

QWidget* SettingsDialog::_oa_row(QVBoxLayout* form, const QString& label_text, QWidget* widget, int label_w) {
  auto* row = new QWidget();
  // The label text is kept as a dynamic property so that a row can be told apart without reading
  // its child label.
  row->setProperty("vvOaRow", label_text);
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  auto* label = new QLabel(label_text, row);
  label->setObjectName(QStringLiteral("fieldDesc"));
  label->setFixedWidth(label_w);
  label->setAlignment(Qt::AlignRight | Qt::AlignTop);
  lay->addWidget(label, 0, Qt::AlignTop);
  // Adding the widget to this layout makes the row its parent, so a caller may pass a widget it
  // created without one.
  lay->addWidget(widget, 1);
  form->addWidget(row);
  return row;
}

QLabel* SettingsDialog::_oa_hint(QVBoxLayout* form, const QString& text, bool warn) {
  auto* hint = new detail::Hint(text);
  hint->setObjectName(QStringLiteral("fieldDesc"));
  hint->setWordWrap(true);
  // The same left inset is set on the secret note under Authorization; change both together to
  // keep them aligned.
  hint->setContentsMargins(118, 0, 0, 2);
  if (warn) set_warn(hint, true);
  form->addWidget(hint);
  return hint;
}

// Puts the token at the cursor, replacing any selection. The insertion emits the field's
// textChanged signal, so the handlers connected in _oa_editor store the new text without further
// work here. Focus goes back to the field because the menu button took the click. Other widget
// types are left alone.
void SettingsDialog::_oa_insert_token(QWidget* target, const QString& token) {
  if (auto* line = qobject_cast<QLineEdit*>(target)) {
    line->insert(token);
    line->setFocus();
  } else if (auto* box = qobject_cast<QPlainTextEdit*>(target)) {
    box->insertPlainText(token);
    box->setFocus();
  }
}

void SettingsDialog::_oa_insert_line(QWidget* target, const QString& line) {
  auto* box = qobject_cast<QPlainTextEdit*>(target);
  if (!box) return;
  // A picked header never lands inside an existing line.
  QTextCursor cursor = box->textCursor();
  // The insertion point moves to the end of the text wherever the caret was, so picking a header
  // while the caret sits in the middle of another one cannot split it.
  cursor.movePosition(QTextCursor::End);
  const QString text = box->toPlainText();
  // A separator is added only when the text has content and no closing line break: after "Tags:
  // memo" a new line is started first, while an empty box or one ending in a line break takes the
  // header directly.
  if (!text.trimmed().isEmpty() && !text.endsWith(QLatin1Char('\n'))) cursor.insertText(QStringLiteral("\n"));
  cursor.insertText(line);
  box->setTextCursor(cursor);
  box->setFocus();
}

// Wraps a field and a menu button in one widget, which the caller then places in a row. Each entry
// pairs a menu label with the payload handed to on_pick, so the same code serves placeholders,
// inserted at the cursor, and header lines, appended at the end.
QWidget* SettingsDialog::_oa_menu_box(QWidget* target, const std::vector<std::pair<QString, QString>>& entries,
                                      OaPick on_pick, const QString& btn_text) {
  auto* box = new QWidget();
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(3);
  lay->addWidget(target);
  auto* btn = new QPushButton(btn_text, box);
  btn->setObjectName(QStringLiteral("vmReset"));
  btn->setCursor(Qt::PointingHandCursor);
  lay->addWidget(btn, 0, Qt::AlignRight);
  QPointer<QWidget> field(target);
  connect(btn, &QPushButton::clicked, this, [btn, field, entries, on_pick] {
    // The menu is created for each click and deletes itself on closing. It has to live on the heap
    // because popup returns at once, while the user is still choosing.
    auto* menu = new QMenu(btn);
    menu->setObjectName(QStringLiteral("oaPickMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(_menu_style());
    for (const auto& [label, payload] : entries) {
      QAction* act = menu->addAction(label);
      // Copied out of the loop so that each action's handler owns its payload after the loop has
      // ended.
      const QString value = payload;
      QObject::connect(act, &QAction::triggered, btn, [field, on_pick, value] {
        if (field) on_pick(field, value);
      });
    }
    menu->popup(btn->mapToGlobal(btn->rect().bottomLeft()));
  });
  return box;
}

// Offers the variables whose key is in the given list, in the order of the table and not of the
// list. With LINE_KEYS that makes seven entries. The label joins token and description, but only
// the token is inserted.
QWidget* SettingsDialog::_oa_templatable(QWidget* target, const std::vector<std::string>& keys) {
  std::vector<std::pair<QString, QString>> entries;
  for (const OaVar& v : OA_VARS)
    if (std::find(keys.begin(), keys.end(), v.key) != keys.end())
      entries.emplace_back(QString::fromUtf8(v.token) + QStringLiteral("   ") + QString::fromUtf8(v.description),
                           QString::fromUtf8(v.token));
  return _oa_menu_box(target, entries, &SettingsDialog::_oa_insert_token);
}

// Keeps the box as tall as its text from now on and returns the same box. The fit state is shared
// by the handlers connected here, so it lives as long as any of them does.
QPlainTextEdit* SettingsDialog::_autosize_edit(QPlainTextEdit* edit, int min_lines, int max_lines) {
  auto st = std::make_shared<AutosizeState>();
  st->min_lines = min_lines;
  st->max_lines = max_lines;
  auto fit = [edit, st] {
    autosize_fit(edit, st);
  };
  // Each edit starts a new round of verification passes.
  QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, st] {
    st->passes = 0;
    autosize_fit(edit, st);
  });
  // The document also changes size without an edit, for instance when a new width changes the
  // wrapping. That path leaves the pass count alone, so a resize caused by the fit itself cannot
  // renew its own allowance.
  QObject::connect(edit->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, edit, fit);
  new detail::EditRefit(edit, fit);
  fit();
  return edit;
}

// Lets the user pick the path and writes it into the field. The dialog opens at the typed path
// with its home prefix expanded, or in the home folder when the field is blank.
void SettingsDialog::_oa_browse_file(QLineEdit* line_edit) {
  if (!line_edit) return;
  const QString typed = line_edit->text().trimmed();
  const QString start =
      typed.isEmpty() ? QDir::homePath() : q(oax::detail::expand_home_path(typed.toStdString()));
  // The dialog runs its own event loop, and the card may be rebuilt or closed meanwhile, so the
  // field is checked again before it is written to.
  QPointer<QLineEdit> guarded(line_edit);
  const QString caption = QStringLiteral("Choose or name a file to append to");
  // No overwrite question: the action only ever appends.
  const QString chosen =
      _oa_choose_file ? _oa_choose_file(this, caption, start)
                      : QFileDialog::getSaveFileName(this, caption, start,
                                                     QStringLiteral("Text / Markdown (*.md *.txt);;All files (*)"),
                                                     nullptr, QFileDialog::DontConfirmOverwrite);
  if (chosen.isEmpty() || !guarded) return;
  // setText emits textChanged, and that handler stores the path and refreshes the header and
  // preview. Cancelling gives an empty choice and leaves the field as it was.
  guarded->setText(chosen);
}

// Picks the setup help for a webhook from the action's service name or, for three of the services,
// from the host typed. The first match wins, so a stored service of slack gets the Slack text even
// if the host names another. With no match the result is empty, and the caller hides the label.
QString SettingsDialog::_oa_webhook_url_help(const QString& service_in, const QString& host) {
  const QString service = service_in.trimmed().toLower();
  // Slack is matched as the exact host or a dotted suffix: hooks.slack.com qualifies, notslack.com
  // does not. The Discord and ntfy tests accept the name anywhere in the host.
  if (service == QLatin1String("slack") || host == QLatin1String("slack.com") ||
      host.endsWith(QLatin1String(".slack.com")))
    return QStringLiteral(
        "Create one in Slack: <a href=\"https://api.slack.com/apps\">api.slack.com/apps</a> \u2192 your app \u2192 "
        "<b>Incoming Webhooks</b> \u2192 <i>Add New Webhook to Workspace</i>, then copy the URL.");
  if (service == QLatin1String("discord") || host.contains(QLatin1String("discord")))
    return QStringLiteral(
        "Create one in Discord: <b>Server Settings \u2192 Integrations \u2192 Webhooks \u2192 New Webhook</b>, then "
        "<i>Copy Webhook URL</i> \u2014 see <a "
        "href=\"https://support.discord.com/hc/en-us/articles/228383668-Intro-to-Webhooks\">Discord\u2019s webhook "
        "guide</a>.");
  if (service == QLatin1String("ntfy") || host.contains(QLatin1String("ntfy")))
    return QStringLiteral(
               "Pick any hard-to-guess topic name and add it to the address: <b>%1your-topic</b> \u2014 the topic is "
               "your password. Install the ntfy app, or open the <a href=\"%1app\">web app</a>, and subscribe to "
               "that topic.")
        .arg(q(oax::NTFY_BASE_URL));
  // Matched by service name alone, because the address is the user's own machine and its host name
  // gives no clue.
  if (service == QLatin1String("home_assistant"))
    return QStringLiteral(
        "In Home Assistant, add a <b>Webhook</b> trigger to an automation; it gives you the URL \u2014 see <a "
        "href=\"https://www.home-assistant.io/docs/automation/trigger/#webhook-trigger\">the webhook-trigger "
        "docs</a>. Keep it on your local network.");
  return {};
}

// Returns two texts for the Program field: first the short placeholder shown while it is empty,
// then the rich-text examples placed in the hint. The platform is passed in, so the texts follow a
// pretended host as well as the real one.
std::pair<QString, QString> SettingsDialog::_oa_command_examples(OsKind os) {
  if (os == OsKind::Windows)
    return {QString::fromLatin1(INTERPRETER_WIN),
            QStringLiteral("For example <b>%1</b> (run a script that reads the text), a full path like "
                           "<b>C:\\Tools\\notify.exe</b>, or a PowerShell script like <b>C:\\Tools\\notify.ps1</b> "
                           "(run safely via <b>powershell -File</b>). Batch files (.bat/.cmd) can\u2019t be made safe "
                           "\u2014 cmd.exe re-parses their arguments.")
                .arg(QString::fromLatin1(INTERPRETER_WIN))};
  if (os == OsKind::MacOS)
    return {QStringLiteral("say"),
            QStringLiteral("For example <b>say</b> (speak the text aloud), <b>osascript</b>, <b>%1</b>, a shell "
                           "script (<b>~/bin/notify.sh</b>, executable), or a full path like <b>/usr/bin/open</b>.")
                .arg(QString::fromLatin1(INTERPRETER))};
  return {QStringLiteral("notify-send"),
          QStringLiteral("For example <b>notify-send</b> (a desktop notification), <b>%1</b>, a shell script "
                         "(<b>~/bin/notify.sh</b>, executable), or a full path like <b>/usr/bin/logger</b>.")
              .arg(QString::fromLatin1(INTERPRETER))};
}

// Writes the stored headers as one "Name: value" line each, the form _oa_text_to_headers reads
// back. A value that is not a string is shown in its printed form, so it becomes a string once the
// box is edited. Anything but an object gives an empty box.
QString SettingsDialog::_oa_headers_to_text(const util::Json& headers) {
  if (!headers.is_object()) return {};
  QStringList lines;
  for (auto it = headers.begin(); it != headers.end(); ++it)
    lines << q(it.key()) + QStringLiteral(": ") +
                 (it->is_string() ? q(it->get<std::string>()) : q(util::printed_form(*it)));
  return lines.join(QLatin1Char('\n'));
}

// Parses the header box, one header per line. A line without a colon or without a name is skipped,
// so a half-typed line stays in the box but not in the definition. A name given twice keeps its
// last value.
util::Json SettingsDialog::_oa_text_to_headers(const QString& text) {
  Json out = Json::object();
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // Only the first colon separates, so a value may hold more of them: "Title: at 10:30" gives
    // the name Title and the value "at 10:30".
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0) continue;
    const QString name = line.left(colon).trimmed();
    if (name.isEmpty()) continue;
    out[name.toStdString()] = line.mid(colon + 1).trimmed().toStdString();
  }
  return out;
}

namespace {

// Looks the program up on the substitute host when the dialog has one, otherwise on the running
// system. The status line, the enable hint, the enable handler and the confirmation all come
// through here, so they judge a program by the same rule.
oax::ProgramCheck check_program(const SettingsDialog& d, const std::string& program) {
  if (d._oa_program_host) {
    const oax::CommandInvocation inv = oax::detail::command_invocation(program, *d._oa_program_host);
    return {inv.status, inv.display};
  }
  return oax::resolve_program(program);
}

}  // namespace

// Asks whether this program may be run with these arguments, and returns true only for an explicit
// OK. It changes nothing in the definition; the enable handler decides what to store.
bool SettingsDialog::_oa_confirm_command(const util::Json& defn) {
  const std::string program = util::trim(settings_pages::oa::text_of(defn, "program"));
  const oax::ProgramCheck check = check_program(*this, program);
  // When the lookup succeeds, the resolved form is shown, so the user sees which file a short name
  // leads to. Otherwise the typed name is shown.
  const QString shown = check.status == "ok" ? q(check.display) : q(program);
  QStringList args;
  const Json& argv = util::field(defn, "argv");
  if (argv.is_array())
    for (const Json& a : argv)
      if (a.is_string()) args << q(a.get<std::string>());
  const QString joined = args.join(QLatin1Char(' '));
  // A callback, when set, answers in place of the dialog and receives the same program and
  // argument text.
  if (_oa_ask_confirm) return _oa_ask_confirm(shown, joined);
  // On the heap: should the window go while the question is open, the box goes with it.
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Enable this command?"),
                                              QStringLiteral("VeltrinVoice will run this program with your dictated text:"),
                                              QMessageBox::Cancel | QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("oaConfirmBox"));
  // Cancel is the default, so pressing Enter by reflex declines.
  box->setDefaultButton(QMessageBox::Cancel);
  box->setTextFormat(Qt::PlainText);
  // Program and arguments are joined with blanks, as in "say hello"; trimming removes the blank
  // left over when there are no arguments.
  box->setInformativeText((shown + QLatin1Char(' ') + joined).trimmed() +
                          QStringLiteral("\n\nOnly enable commands you trust."));
  // What will run is shown exactly as typed, never read as markup.
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    informative->setTextFormat(Qt::PlainText);
  const int answer = box->exec();
  // The box is a child of the window and goes with it, so a null pointer here means there is no
  // one left to answer and counts as a refusal. Nothing of the window may be touched on this path.
  if (!box) return false;
  delete box.data();
  return answer == QMessageBox::Ok;
}

// ---- The editor -----------------------------------------------------------------------------

void SettingsDialog::_oa_editor(const std::string& aid, const util::Json& defn, QVBoxLayout* form,
                                QLabel* summary_lbl, QLabel* title_lbl) {
  namespace oa = settings_pages::oa;
  const std::string type = oa::text_of(defn, "type");
  // The two header labels belong to the card, not to this form, so the handlers hold guarded
  // pointers and skip a label that has been destroyed.
  QPointer<QLabel> summary(summary_lbl);
  QPointer<QLabel> title(title_lbl);

  // 1. The preview, placed at the end.
  auto* preview = new QPlainTextEdit();
  preview->setObjectName(QStringLiteral("codeExample"));
  detail::no_ligatures(preview);
  preview->setReadOnly(true);
  preview->setProperty("vvOaField", QStringLiteral("preview"));
  // The preview is built first because the field handlers capture it, though it joins the form
  // last. It shows between 3 and 12 lines and starts folded.
  _autosize_edit(preview, 3, 12);
  preview->hide();
  QPointer<QPlainTextEdit> preview_ref(preview);
  oax::ContextFields fields;
  fields.mode_title = "Voice";
  fields.mode_id = "voice";
  fields.app = "Slack";
  fields.image_path = "~/Pictures/screenshot.png";
  // The sample context never changes, so one shared copy serves each handler that holds
  // refresh_preview.
  const auto sample = std::make_shared<const oax::TemplateContext>(
      oax::make_ctx("This is a test dictation from VeltrinVoice.", fields));

  // Looks the definition up by its id on each call. The defn argument is a reference valid during
  // construction; a handler that kept it could read an entry that has since been moved or deleted.
  auto refresh_preview = [this, aid, preview_ref, sample] {
    const Json* d = oa::defn_of(*this, aid);
    if (d && preview_ref) preview_ref->setPlainText(q(oax::render_preview(*d, *sample)));
  };
  auto refresh_header = [this, aid, summary] { oa::apply_header(*this, aid, summary); };
  // Stores one field of the definition, if it still exists.
  auto store = [this, aid](const char* key, Json value) {
    // Handlers call this before any refresh, since the preview, the header and the enable hint
    // read the stored definition and not the widgets.
    if (Json* d = oa::defn_of(*this, aid)) (*d)[key] = std::move(value);
  };

  // 2. Name.
  auto* name = new QLineEdit(q(oa::text_of(defn, "label")));
  name->setMaxLength(static_cast<int>(oax::LABEL_MAXLEN));
  name->setPlaceholderText(QStringLiteral("Action name"));
  name->setProperty("vvOaField", QStringLiteral("name"));
  _oa_row(form, QStringLiteral("Name"), name);
  // The name is stored trimmed, but the field is not rewritten, so a blank typed between two words
  // survives until the next word arrives. A blank name shows as Action in the title while an empty
  // label is stored. This is the one handler here that also calls _on_output_actions_changed.
  connect(name, &QLineEdit::textChanged, this, [this, store, title](const QString& text) {
    store("label", text.trimmed().toStdString());
    if (title) title->setText(text.trimmed().isEmpty() ? QStringLiteral("Action") : text.trimmed());
    _on_output_actions_changed();
  });

  // 3. By type.
  if (type == "append_file") {
    _oa_hint(form, QStringLiteral("Appends each finished dictation as a new line to a file \u2014 never overwrites. "
                                  "Good for a journal or a daily note."));
    auto* path_box = new QWidget();
    auto* pl = new QHBoxLayout(path_box);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(8);
    auto* path = new QLineEdit(q(oa::text_of(defn, "path")), path_box);
    path->setPlaceholderText(QStringLiteral("~/notes/{{date}}.md"));
    path->setProperty("vvOaField", QStringLiteral("path"));
    auto* browse = new QPushButton(QStringLiteral("Browse\u2026"), path_box);
    browse->setObjectName(QStringLiteral("browseBtn"));
    browse->setCursor(Qt::PointingHandCursor);
    pl->addWidget(path, 1);
    pl->addWidget(browse);
    _oa_row(form, QStringLiteral("File path"), path_box);
    QPointer<QLineEdit> path_ref(path);
    connect(browse, &QPushButton::clicked, this, [this, path_ref] {
      if (path_ref) _oa_browse_file(path_ref);
    });
    // The header summary is refreshed along with the preview, so the card's heading follows the
    // path as it is typed.
    connect(path, &QLineEdit::textChanged, this, [store, refresh_header, refresh_preview](const QString& text) {
      store("path", text.trimmed().toStdString());
      refresh_header();
      refresh_preview();
    });
    _oa_hint(form, QStringLiteral("The path may use <b>{{date}}</b> (a daily note); the folder is created if needed."));
    auto* line = new QLineEdit(q(oa::text_of(defn, "line")));
    line->setPlaceholderText(QStringLiteral("- {{time}} {{text}}"));
    line->setProperty("vvOaField", QStringLiteral("line"));
    _oa_row(form, QStringLiteral("Line"), _oa_templatable(line, LINE_KEYS));
    // Unlike the path, the line is stored untrimmed: leading blanks may be wanted as indentation
    // in the file.
    connect(line, &QLineEdit::textChanged, this, [store, refresh_preview](const QString& text) {
      store("line", text.toStdString());
      refresh_preview();
    });
    _oa_hint(form, QStringLiteral("The line written for each dictation \u2014 click <b>Insert</b> to add a placeholder."));
  } else if (type == "webhook") {
    _oa_hint(form, QStringLiteral("Sends each finished dictation to a URL over the network."));
    auto* url_box = new QWidget();
    auto* ul = new QVBoxLayout(url_box);
    ul->setContentsMargins(0, 0, 0, 0);
    ul->setSpacing(2);
    auto* url = new QLineEdit(q(oa::text_of(defn, "url")), url_box);
    url->setPlaceholderText(QStringLiteral("https://example.com/hooks/dictation"));
    url->setProperty("vvOaField", QStringLiteral("url"));
    auto* url_tag = new detail::Hint(QString(), url_box);
    url_tag->setObjectName(QStringLiteral("fieldDesc"));
    url_tag->setTextFormat(Qt::PlainText);
    url_tag->setWordWrap(true);
    url_tag->setProperty("vvOaField", QStringLiteral("urlTag"));
    set_warn(url_tag, true);
    auto* url_help = new detail::Hint(QString(), url_box);
    url_help->setObjectName(QStringLiteral("fieldDesc"));
    url_help->setProperty("vvOaField", QStringLiteral("urlHelp"));
    _wire_page_links(url_help);
    ul->addWidget(url);
    ul->addWidget(url_tag);
    ul->addWidget(url_help);
    _oa_row(form, QStringLiteral("URL"), url_box);
    const QString service = q(oa::text_of(defn, "service"));
    QPointer<QLabel> tag_ref(url_tag), help_ref(url_help);
    // Updates the two labels under the URL: where the text would go, and how to obtain such an
    // address. It reads its argument and not the stored definition, so it can run before the first
    // edit.
    auto refresh_url = [tag_ref, help_ref, service](const QString& text) {
      const std::string u = text.trimmed().toStdString();
      // A blank or control character inside makes the address one the runner refuses: the
      // tag asks for a proper address rather than naming where it would go.
      const bool unusable = std::any_of(u.begin(), u.end(), [](char c) {
        // The cast matters where char is signed: a UTF-8 byte of 0x80 or above would be negative
        // there, and an address with an accented letter would count as holding a control
        // character.
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
      });
      const std::string kind = unusable ? std::string() : oax::webhook_url_kind(u);
      if (tag_ref) {
        if (kind == "public")
          tag_ref->setText(QStringLiteral("\u26A0 This sends your text over the internet \u2014 it leaves your device."));
        else if (kind == "private" || kind == "loopback")
          tag_ref->setText(QStringLiteral(
              "Sends to your own network/device. Over http:// it\u2019s unencrypted on that network."));
        else
          tag_ref->setText(QStringLiteral("Enter an https:// URL (http:// is allowed only to your own network)."));
      }
      if (help_ref) {
        const QString help = _oa_webhook_url_help(service, q(oax::webhook_host(u)));
        help_ref->setText(help);
        help_ref->setVisible(!help.isEmpty());
      }
    };
    // Called once by hand, since the text given to the constructor came before the connection and
    // fired no signal.
    refresh_url(url->text());
    connect(url, &QLineEdit::textChanged, this,
            [store, refresh_header, refresh_preview, refresh_url](const QString& text) {
              store("url", text.trimmed().toStdString());
              refresh_header();
              refresh_url(text);
              refresh_preview();
            });

    auto* method = new ui_controls::SettingsCombo();
    for (std::string_view m : oax::WEBHOOK_METHODS) method->addItem(q(m));
    method->setProperty("vvOaField", QStringLiteral("method"));
    // The stored method is trimmed and upper-cased before matching, so " put " finds PUT if that
    // is on offer. An unknown method shows the first row; the definition keeps its old value until
    // the user picks another.
    const int stored = method->findText(q(oa::text_of(defn, "method")).trimmed().toUpper());
    method->setCurrentIndex(stored >= 0 ? stored : 0);
    _oa_row(form, QStringLiteral("Method"), method);

    auto* body = new QPlainTextEdit(q(oa::text_of(defn, "body")));
    body->setPlaceholderText(QStringLiteral("{\"text\": \"{{text}}\"}"));
    body->setProperty("vvOaField", QStringLiteral("body"));
    _autosize_edit(body, 2, 10);
    QWidget* body_row = _oa_row(form, QStringLiteral("Body"), _oa_templatable(body, BODY_KEYS));
    QLabel* body_hint = _oa_hint(form, QString());
    body_hint->setTextFormat(Qt::RichText);
    body_hint->setProperty("vvOaField", QStringLiteral("bodyHint"));
    QPointer<QWidget> body_row_ref(body_row);
    QPointer<QLabel> body_hint_ref(body_hint);
    QPointer<QComboBox> method_ref(method);
    QPointer<QPlainTextEdit> body_ref(body);
    // Tells how the body will be sent, and greys the row out for methods that carry none. It runs
    // at build time and after each change of method or body, and does nothing once any of the four
    // widgets is gone.
    auto refresh_body_hint = [body_row_ref, body_hint_ref, method_ref, body_ref] {
      if (!body_row_ref || !body_hint_ref || !method_ref || !body_ref) return;
      QString m = method_ref->currentText();
      if (m.isEmpty()) m = QStringLiteral("POST");
      const bool bodyless =
          std::find(oax::BODYLESS_METHODS.begin(), oax::BODYLESS_METHODS.end(), m.toStdString()) !=
          oax::BODYLESS_METHODS.end();
      // The row is disabled, not cleared, so a typed body is still there when the method is
      // switched back.
      body_row_ref->setEnabled(!bodyless);
      if (bodyless) {
        body_hint_ref->setText(m + QStringLiteral(" sends no body \u2014 the URL is the whole request."));
        return;
      }
      std::string text = body_ref->toPlainText().trimmed().toStdString();
      // With an empty box the hint is worked out from the default body, so it describes the text
      // that stands in for a missing one.
      if (text.empty()) text = std::string(oax::DEFAULT_BODY);
      body_hint_ref->setText(
          oax::body_is_json(text)
              ? QStringLiteral("Sent as <b>JSON</b> (the body starts with <b>{</b> or <b>[</b>) \u2014 spoken text is "
                               "safely escaped.")
              : QStringLiteral("Sent as <b>plain text</b> \u2014 start the body with <b>{</b> to send JSON instead."));
    };
    refresh_body_hint();
    connect(method, &QComboBox::currentTextChanged, this,
            [store, refresh_body_hint, refresh_header, refresh_preview](const QString& text) {
              store("method", text.toStdString());
              refresh_body_hint();
              refresh_header();
              refresh_preview();
            });
    connect(body, &QPlainTextEdit::textChanged, this, [store, body_ref, refresh_body_hint, refresh_preview] {
      if (!body_ref) return;
      // Stored exactly as typed; only the hint works on a trimmed copy.
      store("body", body_ref->toPlainText().toStdString());
      refresh_body_hint();
      refresh_preview();
    });

    auto* headers = new QPlainTextEdit(_oa_headers_to_text(util::field(defn, "headers")));
    headers->setPlaceholderText(QStringLiteral("Title: Dictation"));
    headers->setProperty("vvOaField", QStringLiteral("headers"));
    _autosize_edit(headers, 2, 6);
    std::vector<std::pair<QString, QString>> header_entries;
    for (const auto& [line, description] : OA_COMMON_HEADERS)
      header_entries.emplace_back(QString::fromUtf8(line) + QStringLiteral("   ") + QString::fromUtf8(description),
                                  QString::fromUtf8(line));
    _oa_row(form, QStringLiteral("Headers"),
            _oa_menu_box(headers, header_entries, &SettingsDialog::_oa_insert_line, QStringLiteral("Add \u25BE")));
    QPointer<QPlainTextEdit> headers_ref(headers);
    // The whole box is parsed again on each edit and replaces the stored object, so deleting a
    // line also removes its header.
    connect(headers, &QPlainTextEdit::textChanged, this, [store, headers_ref] {
      if (headers_ref) store("headers", _oa_text_to_headers(headers_ref->toPlainText()));
    });
    _oa_hint(form, QStringLiteral("One <b>Name: value</b> per line \u2014 sent with every request. Put a token in "
                                  "<b>Authorization</b> below; it\u2019s stored encrypted."));

    auto* auth = new QLineEdit(q(oa::text_of(defn, "auth")));
    auth->setEchoMode(QLineEdit::Password);
    auth->setPlaceholderText(QStringLiteral("Access token  (optional)"));
    auth->setProperty("vvOaField", QStringLiteral("auth"));
    _oa_row(form, QStringLiteral("Authorization"), auth);
    // Blanks picked up around a pasted token are dropped before storing.
    connect(auth, &QLineEdit::textChanged, this,
            [store](const QString& text) { store("auth", text.trimmed().toStdString()); });
    _oa_hint(form, QStringLiteral(
                       "Paste just the token \u2014 it\u2019s sent as \u201CBearer &lt;token&gt;\u201D. Type a full "
                       "value (e.g. \u201CBasic \u2026\u201D) to send it as-is. Treat the URL and token like a "
                       "password \u2014 anyone with them can post to your endpoint."));
    QLabel* secret = _secret_note();
    secret->setContentsMargins(118, 0, 0, 2);
    form->addWidget(secret);
  } else if (type == "command") {
    _oa_hint(form,
             QStringLiteral("\u26A0 Runs a program on your computer with your dictated text. Off until you enable "
                            "and confirm it below."),
             true);
    // The examples follow the substitute host if one is set, so they agree with the lookup that
    // check_program makes for the same field.
    const auto [placeholder, examples] = _oa_command_examples(_oa_program_host ? _oa_program_host->os() : current_os());
    auto* program_box = new QWidget();
    auto* pl = new QVBoxLayout(program_box);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(2);
    auto* program = new QLineEdit(q(oa::text_of(defn, "program")), program_box);
    program->setPlaceholderText(placeholder);
    program->setProperty("vvOaField", QStringLiteral("program"));
    auto* status = new detail::Hint(QString(), program_box);
    status->setObjectName(QStringLiteral("fieldDesc"));
    status->setTextFormat(Qt::PlainText);  // the found path is the user's text
    status->setWordWrap(true);
    status->setProperty("vvOaField", QStringLiteral("programStatus"));
    // Hidden until program_check has something to say; an empty program keeps it hidden.
    status->hide();
    pl->addWidget(program);
    pl->addWidget(status);
    _oa_row(form, QStringLiteral("Program"), program_box);
    _oa_hint(form, QStringLiteral("The <b>name</b> of a program on your system\u2019s PATH, or its <b>full path</b>. ") +
                       examples +
                       QStringLiteral(" The dictated text is sent on stdin (or as a <b>{{text}}</b> argument below)."));

    QStringList arg_lines;
    const Json& argv = util::field(defn, "argv");
    // Entries that are not strings are left out of the box, and so are gone from the definition
    // after the first edit of the arguments.
    if (argv.is_array())
      for (const Json& a : argv)
        if (a.is_string()) arg_lines << q(a.get<std::string>());
    auto* args = new QPlainTextEdit(arg_lines.join(QLatin1Char('\n')));
    args->setPlaceholderText(QStringLiteral("VeltrinVoice\n{{text}}"));
    args->setProperty("vvOaField", QStringLiteral("args"));
    _autosize_edit(args, 2, 8);
    _oa_row(form, QStringLiteral("Arguments"), _oa_templatable(args, LINE_KEYS));
    _oa_hint(form, QStringLiteral("One argument per line \u2014 each is passed literally (never through a shell), so "
                                  "punctuation in speech can\u2019t run commands. Click <b>Insert</b> to add a "
                                  "placeholder; <b>{{image_path}}</b> is a Zori &amp; Vodaz screenshot."));

    auto* send = new ui_controls::SettingsCombo();
    send->addItem(QStringLiteral("On standard input (stdin)"), true);
    send->addItem(QStringLiteral("Only in the arguments above"), false);
    send->setProperty("vvOaField", QStringLiteral("sendText"));
    const Json& stdin_flag = util::field(defn, "stdin_text");
    // Only an explicit false selects the second row. A definition with the flag missing, or
    // holding something other than a boolean, shows standard input.
    send->setCurrentIndex(stdin_flag.is_boolean() && !stdin_flag.get<bool>() ? 1 : 0);
    _oa_row(form, QStringLiteral("Send text"), send);
    QPointer<QComboBox> send_ref(send);
    connect(send, &QComboBox::currentIndexChanged, this, [store, send_ref, refresh_preview](int) {
      if (!send_ref) return;
      store("stdin_text", send_ref->currentData().toBool());
      refresh_preview();
    });

    auto* enable = new ui_controls::ToggleSwitch();
    const Json& enabled = util::field(defn, "enabled");
    enable->setChecked(enabled.is_boolean() && enabled.get<bool>());  // before any handler
    enable->setProperty("vvOaField", QStringLiteral("enable"));
    auto* enable_box = new QWidget();
    auto* el = new QVBoxLayout(enable_box);
    el->setContentsMargins(0, 0, 0, 0);
    el->setSpacing(2);
    el->addWidget(enable, 0, Qt::AlignLeft);
    auto* enable_hint = new detail::Hint(QString(), enable_box);
    enable_hint->setObjectName(QStringLiteral("fieldDesc"));
    enable_hint->setTextFormat(Qt::PlainText);
    enable_hint->setWordWrap(true);
    enable_hint->setProperty("vvOaField", QStringLiteral("enableHint"));
    set_warn(enable_hint, true);
    el->addWidget(enable_hint);
    _oa_row(form, QStringLiteral("Enable"), enable_box);

    QPointer<QLabel> status_ref(status), enable_hint_ref(enable_hint);
    QPointer<QCheckBox> enable_ref(enable);
    // Shows the lookup result under the Program field. It works from the text passed in, so it
    // does not depend on what has been stored yet. Any status without a branch of its own reads as
    // not found.
    auto program_check = [this, status_ref](const QString& text) {
      if (!status_ref) return;
      const oax::ProgramCheck c = check_program(*this, text.trimmed().toStdString());
      if (c.status == "empty") {
        status_ref->hide();
        return;
      }
      QString message;
      if (c.status == "ok")
        message = QStringLiteral("\u2713 Found \u2014 ") + q(c.display);
      else if (c.status == "placeholder")
        message = QStringLiteral("The program can't contain {{placeholders}}.");
      else if (c.status == "no_interpreter")
        message = QStringLiteral("\u26A0 PowerShell isn't installed (or not on PATH), so this .ps1 can't run \u2014 "
                                 "install PowerShell or use another program.");
      else if (c.status == "unsupported")
        message = QStringLiteral(
                      "\u26A0 Batch files (.bat/.cmd) can't be made safe \u2014 Windows re-parses their arguments "
                      "through cmd.exe, so spoken punctuation could run as commands. Call the program's .exe, a "
                      "script interpreter such as %1, or a .ps1 script instead.")
                      .arg(QString::fromLatin1(INTERPRETER_WIN));
      else
        message = QStringLiteral(
            "\u26A0 Not found on your PATH \u2014 enter the program's full path, or install it.");
      status_ref->setText(message);
      status_ref->setStyleSheet(c.status == "ok" ? ok_css() : SettingsDialog::_warn_css());
      status_ref->show();
    };
    // Describes the arming state from the stored definition: armed and confirmed, on but with a
    // signature that no longer matches, or off. When off, the text depends on whether the program
    // could be run, and only a runnable one loses the warning colour.
    auto refresh_enable_hint = [this, aid, enable_hint_ref] {
      const Json* d = oa::defn_of(*this, aid);
      if (!d || !enable_hint_ref) return;
      const Json& on = util::field(*d, "enabled");
      const bool is_on = on.is_boolean() && on.get<bool>();
      QString text;
      bool warn = true;
      // Being on is not enough: the confirmed signature must equal the one computed from the
      // present definition. A loaded action that was altered elsewhere therefore shows as changed
      // instead of confirmed.
      if (is_on && oa::text_of(*d, "confirmed_sig") == oax::command_sig(*d)) {
        text = QStringLiteral("Enabled and confirmed for the current program + arguments. Editing them requires "
                              "confirming again.");
        warn = false;
      } else if (is_on) {
        text = QStringLiteral("\u26A0 The program or arguments changed \u2014 toggle this off and on to confirm the "
                              "new command.");
      } else {
        const oax::ProgramCheck c = check_program(*this, util::trim(oa::text_of(*d, "program")));
        if (c.status == "empty") {
          text = QStringLiteral("\u26A0 Enter a program above first \u2014 then turn this on to review and arm it.");
        } else if (c.status != "ok") {
          text = QStringLiteral("\u26A0 Fix the program above first (it isn't runnable as entered) \u2014 then turn "
                                "this on to review and arm it.");
        } else {
          text = QStringLiteral("Off \u2014 the safety gate for running programs: turning this on shows exactly what "
                                "will run before arming it. Any edit switches it off until you confirm again.");
          warn = false;
        }
      }
      enable_hint_ref->setText(text);
      set_warn(enable_hint_ref, warn);
    };
    // Both labels are filled once from the stored values, before any edit can fire.
    program_check(program->text());
    refresh_enable_hint();

    // Any edit of what would run disarms the command until the user confirms again.
    auto disarm = [this, aid, enable_ref, refresh_header, refresh_enable_hint, refresh_preview] {
      if (Json* d = oa::defn_of(*this, aid)) {
        (*d)["confirmed_sig"] = "";
        const Json& on = util::field(*d, "enabled");
        if (on.is_boolean() && on.get<bool>()) {
          (*d)["enabled"] = false;
          if (enable_ref) {
            // Without the blocker, setChecked would emit toggled and run the enable handler in the
            // middle of this update. The stored flag was already cleared above, so nothing is
            // lost.
            const QSignalBlocker block(enable_ref);
            enable_ref->setChecked(false);
          }
        }
      }
      // These run after the flags are cleared, because each reads the definition and would
      // otherwise show the command as still armed.
      refresh_header();
      refresh_enable_hint();
      refresh_preview();
    };
    connect(program, &QLineEdit::textChanged, this, [store, program_check, disarm](const QString& text) {
      // The new program must be stored before disarm runs, as the refreshes in there look at the
      // stored one.
      store("program", text.trimmed().toStdString());
      program_check(text);
      disarm();
    });
    QPointer<QPlainTextEdit> args_ref(args);
    connect(args, &QPlainTextEdit::textChanged, this, [store, args_ref, disarm] {
      if (!args_ref) return;
      Json list = Json::array();
      // Each non-blank line becomes one argument, with its inner and outer blanks kept. A box of
      // "-t", an empty line and "{{text}}" gives two arguments.
      for (const QString& line : args_ref->toPlainText().split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) list.push_back(line.toStdString());
      store("argv", std::move(list));
      disarm();
    });
    // Turning the switch on passes three gates: the program must resolve, the user must accept,
    // and the definition must still match what was shown. Failing the first or last, or declining,
    // puts the switch back to off.
    connect(enable, &QCheckBox::toggled, this, [this, aid, enable_ref, refresh_enable_hint](bool on) {
      QPointer<SettingsDialog> self(this);
      // Clears the switch and the stored flag together. The signals are blocked so that resetting
      // the switch does not call this handler again. The old signature may stay, since turning on
      // asks for confirmation each time.
      auto switch_off = [&] {
        if (enable_ref) {
          const QSignalBlocker block(enable_ref);
          enable_ref->setChecked(false);
        }
        if (Json* d = oa::defn_of(*this, aid)) (*d)["enabled"] = false;
      };
      const Json* d = oa::defn_of(*this, aid);
      if (!d) return;
      if (!on) {
        switch_off();
      } else if (check_program(*this, util::trim(oa::text_of(*d, "program"))).status != "ok") {
        switch_off();
      } else {
        // Armed for exactly what the user was shown: the signature of that program and those
        // arguments, and only while they are still what the action holds.
        const Json shown = *d;
        const bool accepted = _oa_confirm_command(shown);
        if (!self) return;  // the window went while the question was open
        // The question ran an event loop, so the pointer taken before it may no longer be valid;
        // the definition is looked up again, and a deleted action ends the matter.
        Json* now = oa::defn_of(*this, aid);
        if (!now) return;
        const std::string sig = oax::command_sig(shown);
        // If the program changed from "say" to another while the question was open, the signatures
        // differ and the acceptance is dropped, because it was given for "say".
        if (accepted && oax::command_sig(*now) == sig) {
          (*now)["enabled"] = true;
          (*now)["confirmed_sig"] = sig;
        } else {
          switch_off();
        }
      }
      // Reached after arming and after refusal alike, so the hint matches whichever state was
      // stored.
      refresh_enable_hint();
    });
  }

  // 6. The preview fold.
  auto* fold = new ui_controls::detail::ClickableRow();
  fold->setObjectName(QStringLiteral("oaPreviewTrigger"));
  fold->setCursor(Qt::PointingHandCursor);
  fold->setToolTip(QStringLiteral("Show what this action will send, rendered with sample text"));
  auto* fl = new QHBoxLayout(fold);
  fl->setContentsMargins(0, 4, 0, 0);
  fl->setSpacing(5);
  auto* chevron = new QLabel(fold);
  chevron->setFixedSize(13, 13);
  const QPixmap down = assets::icon_pixmap("chevron", theme::manager().hex("text_muted"), 11);
  // The closed state's chevron is the downward one turned a quarter counter-clockwise, so it
  // points right and needs no icon of its own.
  QPixmap right = down.transformed(QTransform().rotate(-90), Qt::SmoothTransformation);
  // The pixel ratio is carried over so that both chevrons are drawn at the same size on
  // high-density screens.
  right.setDevicePixelRatio(down.devicePixelRatio());
  chevron->setPixmap(right);
  auto* fold_label = new QLabel(QStringLiteral("Preview  \u00B7  with sample text"), fold);
  fold_label->setObjectName(QStringLiteral("fieldDesc"));
  fl->addWidget(chevron);
  fl->addWidget(fold_label);
  fl->addStretch(1);
  // Fold row and preview go in last, below the fields of whichever type was built.
  form->addWidget(fold);
  form->addWidget(preview);
  QPointer<QLabel> chevron_ref(chevron);
  connect(fold, &ui_controls::detail::ClickableRow::clicked, this, [preview_ref, chevron_ref, down, right] {
    if (!preview_ref) return;
    // isHidden reflects the preview's own flag, while isVisible would also be false when a parent
    // is hidden.
    const bool open = preview_ref->isHidden();
    preview_ref->setVisible(open);
    if (chevron_ref) chevron_ref->setPixmap(open ? down : right);
  });
  // Fills the preview while it is still folded, so the first opening shows the stored action even
  // if nothing was edited.
  refresh_preview();
}

}  // namespace vv::app
