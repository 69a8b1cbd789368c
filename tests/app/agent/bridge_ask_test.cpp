// An agent's question on the button fixture: the refusals in their order, the question toast as
// plain text, decline and its own cooldown, the answer and where it goes (History and the
// agent only), an empty answer, a late answer, Esc, and the right-click rows.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>

#include "app/button/button_fixture.h"
#include "veltrinvoice/app/agent/bridge_host.h"
#include "veltrinvoice/app/capture/capture_ticket.h"

namespace vv::app {
namespace {

using mcp_bridge::CaptureTicket;
using testing_support::ButtonTest;
using testing_support::FakeCapture;
using util::Json;

class BridgeAskTest : public ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    use_config(Json{{"history_enabled", true}});
  }
  FloatingButton& ready() {
    auto& b = make();
    b._state = "ready";
    return b;
  }
  static std::string message(const std::shared_ptr<CaptureTicket>& t) {
    return t->is_set() ? t->result()->value("message", "") : std::string("(waiting)");
  }
  static QString toast(FloatingButton& b) { return b._toast_widget ? b._toast_widget->text() : QString(); }
  static QStringList menu_rows(FloatingButton& b) {
    QMenu menu;
    b._add_bridge_ask_menu_items(&menu);
    QStringList rows;
    for (QAction* a : menu.actions())
      if (!a->isSeparator()) rows << a->text();
    return rows;
  }
};

TEST_F(BridgeAskTest, RefusalsComeInTheirOrder) {
  auto& b = ready();
  auto capture = std::make_unique<FakeCapture>();
  FakeCapture* cap = capture.get();
  b._veltrin = std::move(capture);
  // Every condition at once: the first in the order wins, and each is lifted in turn.
  auto pending = b._bridge_begin_ask("first?", "one");
  ASSERT_FALSE(pending->is_set());
  b._bridge_ask_decline_until = now_ + 5;
  cap->is_active = true;
  b._state = "recording";
  EXPECT_EQ(message(b._bridge_begin_ask("q", "two")),
            "The user just declined a question \xE2\x80\x94 wait before asking again.");
  b._bridge_ask_decline_until = 0;
  EXPECT_EQ(message(b._bridge_begin_ask("q", "two")),
            "A question is already waiting for the user's answer \xE2\x80\x94 one at a time.");
  b._bridge_ask_ticket = nullptr;
  EXPECT_EQ(message(b._bridge_begin_ask("q", "two")), "A capture is in progress \xE2\x80\x94 ask when it finishes.");
  cap->is_active = false;
  b._bridge_capture_ticket = std::make_shared<CaptureTicket>();
  EXPECT_EQ(message(b._bridge_begin_ask("q", "two")), "A capture is in progress \xE2\x80\x94 ask when it finishes.");
  b._bridge_capture_ticket = nullptr;
  EXPECT_EQ(message(b._bridge_begin_ask("q", "two")),
            "The user is in the middle of a dictation \xE2\x80\x94 ask again shortly.");
  for (const char* state : {"loading", "downloading", "error"}) {
    b._state = state;
    EXPECT_EQ(message(b._bridge_begin_ask("q", "two")),
              "VeltrinVoice can't record right now (its speech model isn't ready).");
  }
  b._state = "ready";
  auto t = b._bridge_begin_ask("q", "");
  EXPECT_FALSE(t->is_set());
  EXPECT_EQ(b._bridge_ask_client, "an MCP client");
  EXPECT_TRUE(b._bridge_ask_pending());
  // Two agents at once: the second is refused, the first keeps its question.
  EXPECT_EQ(message(b._bridge_begin_ask("other?", "two")),
            "A question is already waiting for the user's answer \xE2\x80\x94 one at a time.");
  EXPECT_EQ(b._bridge_ask_question, "q");
}

TEST_F(BridgeAskTest, QuestionToastShowsTheAgentsTextAsPlainText) {
  auto& b = ready();
  std::string astral;
  for (int i = 0; i < 500; ++i) astral += "\xF0\x9F\x98\x80";
  const std::vector<std::string> questions{"Ship **today**? <b>yes</b> & go",
                                           "no\xC2\xA0" "break and line\xE2\x80\xA8separator", astral};
  for (const std::string& question : questions) {
    b._bridge_ask_ticket = nullptr;
    ASSERT_FALSE(b._bridge_begin_ask(question, "Claude **Code**")->is_set());
    ASSERT_TRUE(b._toast_widget);
    const QTextDocument* body = b._toast_widget->body();
    const QString plain = body->toPlainText().remove(QChar(0x200B));
    EXPECT_TRUE(plain.startsWith(QString::fromStdString("Claude **Code** asks: ")));
    // The toolkit shows no-break and line separators as blanks.
    EXPECT_TRUE(plain.simplified().contains(QString::fromStdString(question).left(24).simplified()))
        << plain.toStdString();
    EXPECT_TRUE(plain.endsWith(QString::fromUtf8("Speak your answer \xE2\x80\x94 it goes only to Claude **Code**.")))
        << plain.toStdString();
    // Only the leading run is bold: the agent's asterisks and tags are shown as typed.
    EXPECT_FALSE(body->toHtml().contains(QStringLiteral("<b>yes")));
    EXPECT_EQ(b._toast_widget->action_button()->text(), QStringLiteral("Answer by voice"));
    EXPECT_EQ(b._toast_widget->action_button2()->text(), QStringLiteral("Decline"));
  }
}

TEST_F(BridgeAskTest, DeclineStartsItsOwnCooldownAndLeavesCapturesAlone) {
  auto& b = ready();
  auto t = b._bridge_begin_ask("Deploy?", "Claude");
  EXPECT_EQ(menu_rows(b), (QStringList{"Claude asked you a question", "Answer by voice", "Show the question again",
                                       "Decline the question"}));
  b._toast_widget->action_button2()->click();
  EXPECT_EQ(message(t), "The user declined to answer.");
  EXPECT_FALSE(b._bridge_ask_pending());
  EXPECT_TRUE(menu_rows(b).isEmpty());
  EXPECT_EQ(message(b._bridge_begin_ask("again?", "Claude")),
            "The user just declined a question \xE2\x80\x94 wait before asking again.");
  // The capture cooldown is another deadline: a scroll or capture is not refused by it.
  EXPECT_EQ(b._bridge_decline_until, 0.0);
  now_ += 10.0;
  EXPECT_FALSE(b._bridge_begin_ask("again?", "Claude")->is_set());
}

TEST_F(BridgeAskTest, AnswerGoesToTheAgentAndHistoryOnly) {
  auto& b = ready();
  auto t = b._bridge_begin_ask("Name?", "Claude");
  // The take does not start (the fixture's click is recorded only): the question stays.
  b._bridge_answer_ask();
  EXPECT_FALSE(b._bridge_ask_answering);
  EXPECT_EQ(toast(b), QStringLiteral("Couldn't start recording \u2014 try again from the button's right-click menu."));
  EXPECT_TRUE(b._bridge_ask_pending());
  // Busy: during a capture or while the model loads.
  b._state = "loading";
  b._bridge_answer_ask();
  EXPECT_TRUE(toast(b).startsWith(QStringLiteral("VeltrinVoice is busy")));
  EXPECT_TRUE(b._bridge_ask_pending());
  // The take ran; its transcript arrives.
  b._state = "processing";
  b._bridge_ask_answering = true;
  b._bridge_finish_ask("Hello \xC2\xA0\n", Json::object());
  ASSERT_TRUE(t->is_set());
  const Json r = *t->result();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["answer"], "Hello");
  EXPECT_EQ(r["question"], "Name?");
  EXPECT_EQ(r["ts"].get<std::string>().size(), 16u);
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(toast(b), QStringLiteral("Answer sent to Claude."));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history[0].text, "Hello");
  EXPECT_EQ(b._history[0].kind, "voice");
  EXPECT_EQ(b._history[0].meta["agent"], "Claude");
  EXPECT_EQ(b._history[0].meta["agent_mode"], "asked");
  EXPECT_EQ(b._history[0].meta["question"], "Name?");
  EXPECT_FALSE(b._bridge_ask_pending());
}

TEST_F(BridgeAskTest, EmptyAnswerTellsTheAgentWithoutACooldownAndALateAnswerLandsInHistory) {
  auto& b = ready();
  auto t = b._bridge_begin_ask("Name?", "Claude");
  b._bridge_ask_answering = true;
  b._bridge_finish_ask("  ", Json::object());
  EXPECT_EQ(message(t),
            "The user pressed Answer, but nothing was transcribed (a silent microphone?). You may ask once more.");
  EXPECT_EQ(toast(b), QStringLiteral("Nothing was transcribed \u2014 Claude was told."));
  EXPECT_TRUE(b._history.empty());
  auto again = b._bridge_begin_ask("Name, please?", "Claude");
  EXPECT_FALSE(again->is_set());

  // The agent gives up while the user speaks: the answer still lands, marked for it.
  b._bridge_ask_answering = true;
  again->abandon();
  EXPECT_TRUE(b._bridge_ask_pending());  // being answered
  b._bridge_finish_ask("Later", Json::object());
  EXPECT_EQ(toast(b), QStringLiteral("Your answer is in History \u2014 Claude stopped waiting, but can read it with "
                                     "get_recent_dictations."));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history[0].meta["question"], "Name, please?");

  // Abandoned with nobody answering: the badge and rows clear at the next look.
  auto third = b._bridge_begin_ask("Third?", "Claude");
  third->abandon();
  EXPECT_TRUE(menu_rows(b).isEmpty());
  EXPECT_FALSE(b._bridge_ask_ticket);
}

TEST_F(BridgeAskTest, EscKeepsTheQuestionInTheMenu) {
  auto& b = ready();
  auto t = b._bridge_begin_ask("Name?", "Claude");
  b._state = "processing";
  b._bridge_ask_answering = true;
  EXPECT_TRUE(b._cancel_in_flight());
  EXPECT_FALSE(b._bridge_ask_answering);
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(toast(b), QStringLiteral("Answer cancelled \u2014 the question is still waiting in the button's right-click "
                                     "menu."));
  EXPECT_FALSE(t->is_set());
  EXPECT_EQ(menu_rows(b).size(), 4);
  // A later toast replaced the question's; "Show the question again" brings it back.
  QMenu menu;
  b._add_bridge_ask_menu_items(&menu);
  menu.actions()[2]->trigger();
  EXPECT_TRUE(toast(b).startsWith(QStringLiteral("**Claude asks:** Name?")));
}

}  // namespace
}  // namespace vv::app
