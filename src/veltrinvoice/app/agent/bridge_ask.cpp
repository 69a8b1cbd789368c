// An agent's question answered by voice: the question waits beside the button with two
// choices, and the answer is an ordinary take whose transcript goes only to the asking agent,
// never to the clipboard, the focused application, a rewrite or an output action.
#include <QDateTime>
#include <QMenu>
#include <QRegularExpression>

#include "veltrinvoice/app/agent/bridge_host.h"
#include "veltrinvoice/app/capture/capture_ticket.h"
#include "veltrinvoice/app/button/dictation_profile.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_store.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/qt_text.h"

namespace vv::app {

using mcp_bridge::CaptureTicket;
using util::Json;

namespace {

// Stands in for a client that gave no name, so toasts, menu rows and log lines still read as
// sentences.
constexpr const char* AN_MCP_CLIENT = "an MCP client";
// The question toast lasts as long as the agent waits.
constexpr int ASK_TOAST_MS = 110'000;

std::string who(const std::string& client) { return client.empty() ? AN_MCP_CLIENT : client; }

using ui::q;

// Trailing white space as the toolkit sees it (no-break and line separators included).
std::string trim_right(const std::string& text) {
  return QString::fromStdString(text)
      .remove(QRegularExpression(QStringLiteral("\\s+$"), QRegularExpression::UseUnicodePropertiesOption))
      .toStdString();
}

// Local time to the minute with no zone, such as 2025-03-04 09:07; it becomes the "ts" field of
// the agent's answer.
std::string local_day_minute() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

}  // namespace

// Besides answering, this drops a ticket that is over, so callers need no separate clean-up. A
// ticket is over once it is resolved, or once the agent has given up before the user began to
// answer. While an answer is being spoken an abandoned ticket is kept, so the take still ends as
// an answer to this question.
bool FloatingButton::_bridge_ask_pending() {
  if (!_bridge_ask_ticket) return false;
  if (_bridge_ask_ticket->is_set() || (_bridge_ask_ticket->abandoned() && !_bridge_ask_answering)) {
    _bridge_ask_ticket = nullptr;
    return false;
  }
  return true;
}

// Refusals come back as tickets as well, so the caller handles one type. A stored ticket means the
// question is shown and now waits for _bridge_answer_ask or _bridge_decline_ask.
std::shared_ptr<CaptureTicket> FloatingButton::_bridge_begin_ask(const std::string& question,
                                                                 const std::string& client) {
  if (_monotonic() < _bridge_ask_decline_until)
    return CaptureTicket::refused("The user just declined a question \xE2\x80\x94 wait before asking again.");
  // The call also clears a question its agent has abandoned, so a dead one doesn't block the next.
  if (_bridge_ask_pending())
    return CaptureTicket::refused("A question is already waiting for the user's answer \xE2\x80\x94 one at a time.");
  if ((_veltrin && _veltrin->active()) || _bridge_capture_ticket)
    return CaptureTicket::refused("A capture is in progress \xE2\x80\x94 ask when it finishes.");
  if (_state == "recording" || _state == "processing")
    return CaptureTicket::refused("The user is in the middle of a dictation \xE2\x80\x94 ask again shortly.");
  if (_state != "ready")
    return CaptureTicket::refused("VeltrinVoice can't record right now (its speech model isn't ready).");
  // Ticket, client and question are stored before the toast is shown, because the toast's text and
  // both of its buttons read these fields.
  _bridge_ask_ticket = std::make_shared<CaptureTicket>();
  _bridge_ask_client = who(client);
  _bridge_ask_question = question;
  _bridge_ask_answering = false;
  log("mcp: ask_voice from " + _bridge_ask_client + ": " + redact(question));
  _bridge_show_ask();
  update();
  return _bridge_ask_ticket;
}

void FloatingButton::_bridge_show_ask() {
  const std::string client = bridge_toast_text(who(_bridge_ask_client));
  // The agent's words are plain text: the toast's only markup is the bold run made here.
  const std::string text = "**" + client + " asks:** " + bridge_toast_text(_bridge_ask_question) +
                           "\nSpeak your answer \xE2\x80\x94 it goes only to " + client + ".";
  // The buttons hold no ticket of their own. Each handler looks at the current one, so a click
  // after the question has ended does nothing.
  _toast(q(text), ASK_TOAST_MS, QStringLiteral("Answer by voice"), [this] { _bridge_answer_ask(); },
         QStringLiteral("Decline"), [this] { _bridge_decline_ask(); });
}

void FloatingButton::_bridge_answer_ask() {
  if (!_bridge_ask_pending()) return;
  // The state is checked again because the user may have started a dictation or a capture since
  // the question came in. The ticket stays in place, so the question can still be answered from
  // the menu.
  if (_state != "ready" || (_veltrin && _veltrin->active())) {
    _toast(QStringLiteral("VeltrinVoice is busy \u2014 finish what's in progress, then answer from the button's "
                          "right-click menu."),
           5000);
    return;
  }
  // Raised before recording starts: from here on an agent that stops waiting no longer makes the
  // question count as over.
  _bridge_ask_answering = true;
  _wake();
  _handle_click();
  // The click handler's outcome is read from the state. If no recording began, the flag is lowered
  // again and the question goes back to waiting.
  if (_state != "recording") {
    _bridge_ask_answering = false;
    _toast(QStringLiteral("Couldn't start recording \u2014 try again from the button's right-click menu."), 5000);
    return;
  }
  log("mcp: answering " + who(_bridge_ask_client) + "'s question by voice");
}

void FloatingButton::_bridge_decline_ask() {
  // Taking the ticket out of the member first means that whatever runs while it is being resolved
  // finds no question pending.
  const std::shared_ptr<CaptureTicket> ticket = std::exchange(_bridge_ask_ticket, nullptr);
  _bridge_ask_answering = false;
  // A ticket that is missing or already resolved ends here, so a late click starts no cooldown.
  if (!ticket || ticket->is_set()) return;
  // _bridge_begin_ask refuses new questions until this moment on the same monotonic clock.
  _bridge_ask_decline_until = _monotonic() + BRIDGE_DECLINE_COOLDOWN_S;
  ticket->resolve(Json{{"ok", false}, {"message", "The user declined to answer."}});
  log("mcp: ask_voice declined by the user (" + who(_bridge_ask_client) + ")");
  update();
}

// Ends the ask with the finished transcript. The ticket may be null or abandoned by now; a
// transcript with words in it is still put into History, and the button returns to ready on either
// path.
void FloatingButton::_bridge_finish_ask(const std::string& text_in, const Json& ov) {
  _bridge_ask_answering = false;
  // Client and question are copied to locals along with the ticket, so the rest works on this ask
  // even if a new one begins meanwhile.
  const std::shared_ptr<CaptureTicket> ticket = std::exchange(_bridge_ask_ticket, nullptr);
  const std::string client = who(_bridge_ask_client);
  const std::string question = _bridge_ask_question;
  const std::string text = trim_right(text_in);
  const std::string shown = bridge_toast_text(client);
  // The text is already trimmed, so a transcript of nothing but white space lands here and leaves
  // no History entry.
  if (text.empty()) {
    if (ticket && !ticket->is_set())
      ticket->resolve(Json{{"ok", false},
                           {"message", "The user pressed Answer, but nothing was transcribed (a silent microphone?). "
                                       "You may ask once more."}});
    _toast(q("Nothing was transcribed \xE2\x80\x94 " + shown + " was told."), 5000);
    log("mcp: ask_voice answer was empty");
  } else {
    HistoryEntry entry;
    entry.text = text;
    entry.kind = "voice";
    Json meta = _build_dictation_meta(ov, _dictation_settings());
    // The keys below need an object to go into, so any other kind of value is replaced with an
    // empty one.
    if (!meta.is_object()) meta = Json::object();
    meta["agent"] = client;
    meta["agent_mode"] = "asked";
    if (!question.empty()) meta["question"] = question;
    entry.meta = std::move(meta);
    // Stored before the ticket is resolved, so an agent that reacts to the answer at once finds
    // the entry already there.
    _insert_history_entry(std::move(entry));
    // An abandoned ticket is still resolved below if it is unset; this flag just picks the toast
    // that tells the user whether the agent was still waiting.
    const bool waiting = ticket && !ticket->abandoned();
    if (ticket && !ticket->is_set())
      ticket->resolve(Json{{"ok", true}, {"answer", text}, {"ts", local_day_minute()}, {"question", question}});
    if (!waiting)
      _toast(q("Your answer is in History \xE2\x80\x94 " + shown +
               " stopped waiting, but can read it with get_recent_dictations."),
             6000);
    else
      _toast(q("Answer sent to " + shown + "."), 3500);
    log("mcp: ask_voice answered for " + client + ": " + redact(text));
  }
  _state = "ready";
  update();
}

// Adds nothing and returns 0 when no question is pending. The 1 stands for the whole group, not
// for its number of rows; the first row is disabled and serves as a heading.
int FloatingButton::_add_bridge_ask_menu_items(QMenu* menu) {
  if (!menu || !_bridge_ask_pending()) return 0;
  menu->addAction(q(bridge_menu_text(who(_bridge_ask_client)) + " asked you a question"))->setEnabled(false);
  connect(menu->addAction(QStringLiteral("Answer by voice")), &QAction::triggered, this, [this] { _bridge_answer_ask(); });
  connect(menu->addAction(QStringLiteral("Show the question again")), &QAction::triggered, this,
          [this] { _bridge_show_ask(); });
  connect(menu->addAction(QStringLiteral("Decline the question")), &QAction::triggered, this,
          [this] { _bridge_decline_ask(); });
  menu->addSeparator();
  return 1;
}

}  // namespace vv::app
