// The first-run tour without the app: which cards a launch shows, the block a run stores, the
// copy that follows the live settings, the controller on a scripted host (events, ending
// once, shutdown, failing host calls, getting out of another window's way) and the card
// window itself, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include "app/tour/tour_fixture.h"
#include "support/gui_app.h"
#include "support/log_files.h"
#include "support/x_session.h"
#include "veltrinvoice/app/tour/onboarding.h"
#include "veltrinvoice/app/tour/tour_card.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app::onboarding {
namespace {

using testing_support::FakeTourHost;
using testing_support::TourHostState;
using util::Json;

// The ids of the full tour in card order. A fresh run shows them all, and mark_done_block stores
// them in this order.
const std::vector<std::string> ALL = {"welcome", "button", "settings", "ai_apps", "try"};

std::vector<std::string> ids_of(const std::vector<OnboardingStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.id);
  return out;
}

// Returns a reference into STEPS. An unknown id throws, so a renamed card fails its test with a
// message instead of yielding an empty step.
const OnboardingStep& step(const std::string& id) {
  for (const auto& s : STEPS)
    if (s.id == id) return s;
  throw std::runtime_error("no step " + id);
}

// Lets queued deletions run, as the event loop would once the current handler returned.
void flush() {
  // Outside a running event loop, DeferredDelete events have to be sent explicitly;
  // processEvents() alone may leave objects passed to deleteLater() alive.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// Collects the labels in the order findChildren yields them. The footer tests compare the whole
// list, so a missing, extra or reordered button shows up.
QStringList button_texts(const QWidget* page) {
  QStringList out;
  for (auto* b : page->findChildren<QPushButton*>()) out << b->text();
  return out;
}

// Matches the full label and returns null when no button carries it.
QPushButton* button_named(const QWidget* page, const QString& text) {
  for (auto* b : page->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Runs the label's HTML through a text document, giving what a user reads: tags vanish, entities
// become characters and a line break becomes a newline.
QString rendered(const QLabel* label) {
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

// ---- Which cards, the stored block, the copy ------------------------------------------------

TEST(OnboardingSteps, WhichCardsALaunchShows) {
  struct Case {
    Json cfg;
    std::vector<std::string> want;
  };
  // A block finished under version 1, used for the table and again below to follow one user
  // through the upgrade.
  const Json v1 = {{"done", true}, {"version", 1}};
  // A block counts as done only with a real boolean true and a numeric version. Version 1 then
  // leaves the one card that is newer, version 2 or higher leaves none, and anything malformed is
  // treated like a fresh install, which repeats the tour instead of losing it.
  const std::vector<Case> cases = {
      {Json::object(), ALL},                                                      // fresh install
      {{{"onboarding", "junk"}}, ALL},                                             // not a map
      {{{"onboarding", Json::array({1, 2})}}, ALL},
      {{{"onboarding", v1}}, {"ai_apps"}},                                         // what's new
      {{{"onboarding", {{"done", true}, {"version", 2}}}}, {}},
      {{{"onboarding", {{"done", true}, {"version", 7}}}}, {}},
      {{{"onboarding", {{"done", true}, {"version", "two"}}}}, ALL},               // not a number: 0
      {{{"onboarding", {{"done", true}, {"version", Json::array()}}}}, ALL},
      {{{"onboarding", {{"done", true}}}}, ALL},
      {{{"onboarding", {{"done", false}, {"version", 2}}}}, ALL},
      {{{"onboarding", {{"done", "yes"}, {"version", 2}}}}, ALL},                  // only a real true
      {"not a document", ALL},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(pending_steps(c.cfg)), c.want) << util::dump_json(c.cfg);

  // A user of version 1 sees the new card once: its end stores version 2.
  const Json after = mark_done_block(v1, ids_of(pending_steps({{"onboarding", v1}})));
  // The stored version is the current one and not the old one plus whatever was shown, so asking
  // again with this block leaves no card.
  EXPECT_EQ(after["version"], 2);
  EXPECT_TRUE(pending_steps({{"onboarding", after}}).empty());
}

TEST(OnboardingSteps, TheOverrideForcesOrHidesTheTour) {
  // Surrounding white space and case are ignored, but inner spaces are not, so "y e s" means
  // nothing. An unset variable, an empty one and an unknown word all give no opinion.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {" Yes ", "show"}, {"ON", "show"}, {"1", "show"}, {"\ttrue\n", "show"}, {"off", "hide"},
      {" NO ", "hide"},  {"0", "hide"},  {"False", "hide"}, {"maybe", std::nullopt}, {"", std::nullopt},
      {"y e s", std::nullopt}, {std::nullopt, std::nullopt}, {" Show", "show"}, {"HIDE ", "hide"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(env_force(raw), want) << raw.value_or("<unset>");

  const Json fresh = Json::object();
  // A block that would hide the tour by itself. Together with the fresh one it gives each override
  // something to contradict.
  const Json done2 = {{"onboarding", {{"done", true}, {"version", 2}}}};
  {
    test::ScopedEnv env(ENV_OVERRIDE, std::nullopt);
    EXPECT_TRUE(should_show(fresh));
    EXPECT_FALSE(should_show(done2));
  }
  {
    test::ScopedEnv env(ENV_OVERRIDE, " Yes ");
    EXPECT_TRUE(should_show(done2));
  }
  {
    test::ScopedEnv env(ENV_OVERRIDE, "off");
    EXPECT_FALSE(should_show(fresh));
  }
  {
    test::ScopedEnv env(ENV_OVERRIDE, "sometimes");  // leaves it to the stored block
    EXPECT_TRUE(should_show(fresh));
    EXPECT_FALSE(should_show(done2));
  }
}

TEST(OnboardingSteps, TheStoredBlockKeepsTextIdsOnceInFirstSeenOrder) {
  // The number 5 is dropped, "welcome" is already there and is not repeated, and "button" is new
  // and goes to the end.
  EXPECT_EQ(mark_done_block({{"seen", {"welcome", 5, "settings"}}}, {"welcome", "button"}),
            (Json{{"done", true}, {"version", 2}, {"seen", {"welcome", "settings", "button"}}}));
  // The old list shrinks to a, b once the duplicate, the null and the object are gone. Of the new
  // ids b is known, c is added and its repeat is ignored.
  EXPECT_EQ(mark_done_block({{"seen", {"a", "a", nullptr, Json::object(), "b"}}}, {"b", "c", "c"})["seen"],
            Json({"a", "b", "c"}));
  // A block that is no map, or whose "seen" is no list, contributes nothing, so the result is just
  // the ids of this run.
  for (const Json& junk : {Json("x"), Json(), Json{{"seen", "welcome"}}, Json{{"seen", 3}}})
    EXPECT_EQ(mark_done_block(junk, ALL)["seen"], Json(ALL)) << util::dump_json(junk);
}

TEST(OnboardingSteps, TheCardsAreDeclaredAsData) {
  // Asserted and not merely expected, since the checks below index into cards on the strength of
  // this list.
  ASSERT_EQ(ids_of(STEPS), ALL);
  EXPECT_EQ(step("welcome").kind, "welcome");
  EXPECT_EQ(step("welcome").primary, "Show me around");
  EXPECT_EQ(step("welcome").ghost, "Skip for now");
  ASSERT_EQ(step("button").icons.size(), 3u);
  // Each icon is a pair of the image's name and the caption under it.
  EXPECT_EQ(step("button").icons[0], std::make_pair(std::string("mark"), std::string("Crop + voice")));
  std::vector<std::string> pages;
  for (const auto& l : step("settings").links) pages.push_back(l.page);
  EXPECT_EQ(pages, (std::vector<std::string>{"Speech model", "General", "Appearance"}));
  ASSERT_EQ(step("ai_apps").links.size(), 1u);
  EXPECT_EQ(step("ai_apps").links[0].page, "Connect AI apps (MCP)");
  // This is what singles the card out for a returning user: a block at version 1 hides every card
  // whose minimum is 1 and leaves this one.
  EXPECT_EQ(step("ai_apps").min_version, 2);
  // The last card waits for a transcript event, the same name the controller tests pass to
  // notify().
  EXPECT_EQ(step("try").advance, "event:transcribed");
  for (const auto& s : STEPS)
    if (s.id != "ai_apps") EXPECT_EQ(s.min_version, 1) << s.id;
}

TEST(OnboardingSteps, TheCopyFollowsTheLiveSettings) {
  // Each case edits a default context and lists phrases the body must and must not contain. The
  // second list catches two variants of a sentence appearing together.
  struct Case {
    std::string step;
    std::function<void(TourContext&)> set;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // Captured by reference in two of the cases below; it lives in the same scope as the table, so
  // it is still there when they run.
  const Json ready = {{"state", "ready"}};
  // The bodies still carry their double asterisks here, because turning those into bold is the
  // card's work. An empty insert mode reads like "clipboard". On the try card a seen transcript
  // comes before the model's state: the last two cases set no model and still get the success
  // text.
  const std::vector<Case> cases = {
      {"button", [](TourContext& c) { c.insert_mode = "clipboard"; },
       {"what you said is **copied to the clipboard**, ready to paste anywhere.", "Settings \u2192 General.)"}, {}},
      {"button", [](TourContext& c) { c.insert_mode = ""; }, {"**copied to the clipboard**, ready"}, {}},
      {"button", [](TourContext& c) { c.insert_mode = "smart"; },
       {"**typed at your cursor** where a text field is focused, otherwise **copied to the clipboard**"}, {}},
      {"button", [](TourContext& c) { c.insert_mode = "insert"; }, {"**typed at your cursor** and copied to the clipboard."},
       {}},
      {"button", [](TourContext& c) { c.hotkey = "Ctrl+Alt+R"; },
       {"You can also press **Ctrl+Alt+R** from inside any app"}, {"No global shortcut"}},
      {"button", [](TourContext& c) { c.hotkey = ""; },
       {"No global shortcut is set yet \u2014 add one in Settings \u2192 General"}, {"You can also press"}},
      {"try", [](TourContext& c) { c.model = {{"state", "downloading"}}; },
       {"One moment \u2014 your speech model is still getting ready."}, {"practice box"}},
      {"try", [](TourContext& c) { c.model = Json::object(); }, {"One moment"}, {}},
      {"try", [](TourContext& c) { c.model = {{"state", "error"}}; },
       {"This step unlocks as soon as your speech model loads."}, {"still getting ready", "practice box"}},
      {"try",
       [&](TourContext& c) {
         c.model = ready;
         c.insert_mode = "clipboard";
         c.hotkey = "F9";
       },
       {"Now press **F9** (or click the mic), say a sentence, and stop.", "with **Ctrl/Cmd+V**."}, {}},
      {"try",
       [&](TourContext& c) {
         c.model = ready;
         c.insert_mode = "smart";
         c.hotkey = "";
       },
       {"Click into the practice box below, then click the mic, say a sentence, and stop \u2014 watch your words "
        "appear."},
       {}},
      {"try",
       [](TourContext& c) {
         c.transcribed_seen = true;
         c.insert_mode = "clipboard";
       },
       {"\u2728 **That's it \u2014 your words are text, on your clipboard.**",
        "\nReplay this tour any time from Settings \u2192 About."},
       {"One more trick", "One moment"}},
      {"try",
       [](TourContext& c) {
         c.transcribed_seen = true;
         c.insert_mode = "smart";
         c.veltrin_hotkey = "Ctrl+Shift+2";
       },
       {"**That's it \u2014 your words, typed for you.** They're also on the clipboard.\nOne more trick: "
        "**Ctrl+Shift+2** snips a region"},
       {}},
  };
  for (const Case& c : cases) {
    // A new context for each case, so settings made by one do not colour the next.
    TourContext ctx;
    c.set(ctx);
    const std::string body = step(c.step).body(ctx);
    for (const auto& h : c.has) EXPECT_NE(body.find(h), std::string::npos) << c.step << ": " << body;
    for (const auto& l : c.lacks) EXPECT_EQ(body.find(l), std::string::npos) << c.step << ": " << body;
  }
  // The welcome text is compared in full with a context that nothing has been set on.
  TourContext ctx;
  EXPECT_EQ(step("welcome").body(ctx),
            "Press one key, speak, and your words become text \u2014 ready wherever you type.\n**Private by design:** "
            "speech turns to text on this device. Your voice never leaves your computer.");
}

// ---- The controller on a scripted host ------------------------------------------------------

class TourTest : public ::testing::Test {
 protected:
  // The theme is fixed to light so that a test switching to dark is sure to cause a change.
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    theme::manager().set_mode("light");
  }
  // The controller goes first and the flush releases its card, so no card is left to restyle when
  // the theme returns to "system".
  void TearDown() override {
    ctl_.reset();
    flush();
    theme::manager().set_mode("system");
  }
  // Replaces the fixture's controller and thereby destroys the previous one, so a reference from
  // an earlier call is dead after the next. Each host works on the same shared state, which lets a
  // later run read the block an earlier one saved.
  OnboardingController& make(bool replay = false) {
    ctl_ = std::make_unique<OnboardingController>(std::make_unique<FakeTourHost>(s_), replay);
    return *ctl_;
  }
  // Like the button: the run is forgotten when the host hears of its end, released later.
  void forget_on_finish() {
    // The call arrives from inside the controller's own code. Ownership is given up first and the
    // deletion left to the event loop; a plain reset() would destroy the object while its method
    // is still running.
    s_->on_finished = [this] {
      if (ctl_) ctl_.release()->deleteLater();
    };
  }
  // Advances until the wanted card is current. If the id lies behind or does not exist, the run
  // ends on the last card and the assertion reports it instead of looping.
  void go_to(OnboardingController& c, const std::string& id) {
    while (c.is_active() && c.steps()[c.index()].id != id) c.next();
    ASSERT_TRUE(c.is_active());
  }
  // Shared with the host that the controller owns, so a test can change the host's answers in
  // mid-run and read what was recorded after the host is gone.
  std::shared_ptr<TourHostState> s_ = std::make_shared<TourHostState>();
  std::unique_ptr<OnboardingController> ctl_;
};

TEST_F(TourTest, SkippingAFreshRunStoresAllFiveCardsAndEndsOnce) {
  auto& c = make();
  // Building the controller picks the cards but shows nothing; start() does that.
  EXPECT_FALSE(c.is_active());
  c.start();
  ASSERT_TRUE(c.is_active());
  // Becomes null when the widget is destroyed, which separates a card that is closed from one that
  // is released.
  QPointer<TourCard> card = c.card();
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->windowTitle(), "Welcome tour");
  EXPECT_EQ(card->width(), 424);
  ASSERT_EQ(s_->pos_sizes.size(), 1u);
  // The size passed to the host equals the card's final size, so the content was laid out before a
  // position was asked for. Otherwise the host would place a card of the wrong height.
  EXPECT_EQ(s_->pos_sizes[0], card->size());
  EXPECT_EQ(card->pos(), s_->pos);

  c.skip();
  EXPECT_FALSE(c.is_active());
  ASSERT_EQ(s_->saved.size(), 1u);
  // Skipping on the first card still stores all five ids, so the skipped cards do not return at
  // the next launch.
  EXPECT_EQ(s_->saved[0], (Json{{"done", true}, {"version", 2}, {"seen", ALL}}));
  EXPECT_EQ(s_->finished, 1);
  // The controller lets go of the card at once, but the widget is only hidden; it is destroyed
  // when the event loop gets to it.
  EXPECT_FALSE(c.card());
  EXPECT_FALSE(card->isVisible());
  flush();
  EXPECT_FALSE(card) << "the card was not released";

  // Ending is once only; nothing after it reaches the host or a card.
  c.skip();
  // The calls below cover the controller's other entry points. Each must notice that the run is
  // over, since the card they would use has been released.
  c.dismiss();
  c.next();
  c.back();
  c.open_settings("General");
  c.notify("transcribed", "hello");
  c.notify("model_state");
  c.avoid(QRect(0, 0, 800, 600));
  c.raise_card();
  // Still one save and one report to the host: the second skip and the dismissal did not end the
  // run again.
  EXPECT_EQ(s_->saved.size(), 1u);
  EXPECT_EQ(s_->finished, 1);
  EXPECT_TRUE(s_->pages.empty());
}

TEST_F(TourTest, NavigationPlacesOnceThenHoldsTheCardOnScreen) {
  auto& c = make();
  c.start();
  // Going back on the first card is ignored and does not end the run or wrap around to the last.
  c.back();  // nothing before the first card
  EXPECT_EQ(c.index(), 0);
  c.next();
  c.next();
  EXPECT_EQ(c.steps()[c.index()].id, "settings");
  c.back();
  EXPECT_EQ(c.steps()[c.index()].id, "button");
  // The host was asked for a position once, for the first card. Later cards stay where the user
  // has the window.
  EXPECT_EQ(s_->pos_sizes.size(), 1u) << "only the first card is placed beside the button";

  // A card pushed off the screen's edge comes back onto it at the next card, and no further.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Leaves about a hundred pixels of the card on the screen, so the next step has to pull it back.
  c.card()->move(area.right() - 100, area.top() + 40);
  c.next();
  EXPECT_EQ(c.card()->frameGeometry().right(), area.right());
  // The vertical position is untouched: the correction moves the card just as far as needed and
  // does not place it afresh.
  EXPECT_EQ(c.card()->y(), area.top() + 40);

  // Done on the last card ends the run as a finish.
  go_to(c, "try");
  // On the last card next() has nowhere to go and counts as finishing.
  c.next();
  EXPECT_FALSE(c.is_active());
  EXPECT_EQ(s_->finished, 1);
  EXPECT_EQ(s_->saved.back()["seen"], Json(ALL));
}

TEST_F(TourTest, AReturningUserSeesTheNewCardOnceThenNothing) {
  // A block from before the ai_apps card existed, with the four older ids in it.
  s_->block = {{"done", true}, {"version", 1}, {"seen", {"welcome", "button", "settings", "try"}}};
  auto& c = make();
  EXPECT_EQ(ids_of(c.steps()), std::vector<std::string>{"ai_apps"});
  c.start();
  ASSERT_TRUE(c.card());
  // With a single card, the first is also the last, so its main button reads "Done" and next()
  // ends the run.
  EXPECT_EQ(c.card()->primary_button()->text(), "Done");
  c.next();
  // The new id goes after the four old ones and the version rises to 2.
  EXPECT_EQ(s_->block, (Json{{"done", true}, {"version", 2}, {"seen", {"welcome", "button", "settings", "try", "ai_apps"}}}));

  // The next launch's run has nothing to show: it ends at once, without a card.
  auto& again = make();
  // This controller reads the block the run above has just stored in the shared state.
  EXPECT_TRUE(again.steps().empty());
  again.start();
  EXPECT_FALSE(again.is_active());
  EXPECT_FALSE(again.card());
  // The host hears of the end even when there was no card to show, so whatever it holds back for
  // the tour's end is not left waiting.
  EXPECT_EQ(s_->finished, 2);

  // A replay is the full tour whatever the block says.
  auto& replay = make(true);
  // Built while the stored block says everything was seen, so the replay flag alone brings the
  // full list back.
  EXPECT_EQ(ids_of(replay.steps()), ALL);
  replay.start();
  EXPECT_TRUE(replay.context().replay);
}

TEST_F(TourTest, TheModelBecomingReadyUnlocksTheTryCardInPlace) {
  s_->model = {{"state", "downloading"}, {"name", "Parakeet"}, {"size", "~0.6 GB"}, {"pct", 0.1}};
  auto& c = make();
  c.start();
  // Progress on the welcome card moves its bar in place.
  QWidget* welcome_page = c.card()->page();
  // The host's answer is changed first, then the event is sent. It carries no status of its own,
  // so the controller has to ask the host again.
  s_->model["pct"] = 0.5;
  c.notify("model_state");
  // The same page object shows that the bar was updated and the card not rebuilt; a share of 0.5
  // appears as 50.
  EXPECT_EQ(c.card()->page(), welcome_page);
  EXPECT_EQ(c.card()->model_bar()->value(), 50);

  go_to(c, "try");
  // Reaching the try card while the model downloads puts it in its waiting state, with the model
  // row showing the progress.
  EXPECT_TRUE(c.waiting_for_model());
  TourCard* card = c.card();
  QWidget* page = card->page();
  EXPECT_TRUE(rendered(card->body_label()).startsWith("One moment"));
  EXPECT_FALSE(card->model_row()->isHidden());

  s_->model = {{"state", "loading"}, {"name", "Parakeet"}};
  // Going from downloading to loading is progress but not readiness: the text on the row changes
  // and the card stays locked.
  c.notify("model_state");
  EXPECT_TRUE(c.waiting_for_model());
  EXPECT_TRUE(card->model_label()->text().startsWith("Loading your speech model"));

  s_->model = {{"state", "ready"}, {"name", "Parakeet"}};
  c.notify("model_state");
  EXPECT_FALSE(c.waiting_for_model());
  // Rebuilding would replace the practice box too, and with it anything the user had typed there.
  EXPECT_EQ(card->page(), page) << "the card was rebuilt";
  // The default host supplies the shortcut named here, so the unlocked instruction is made from
  // live settings too.
  EXPECT_TRUE(rendered(card->body_label()).startsWith("Click into the practice box below, then press Ctrl+Shift+Space"));
  EXPECT_TRUE(card->model_row()->isHidden());
}

// The try card never says "still getting ready" beside "couldn't load": a failed load and the
// retry after it change the instruction in place, along with the model row.
TEST_F(TourTest, TheTryCardShowsOneModelStateThroughAFailedLoadAndItsRetry) {
  s_->model = {{"state", "loading"}, {"name", "Parakeet"}};
  auto& c = make();
  c.start();
  go_to(c, "try");
  TourCard* card = c.card();
  QWidget* page = card->page();
  // Each case gives the beginning of two separate texts, since both must tell the same story after
  // one event.
  struct Case {
    const char* state;
    const char* body;   // the instruction starts so
    const char* model;  // the model row starts so
  };
  for (const Case& k : std::vector<Case>{
           {"error", "This step unlocks as soon as your speech model loads.", "The speech model couldn't load."},
           {"loading", "One moment \u2014 your speech model is still getting ready.", "Loading your speech model"},
           {"error", "This step unlocks as soon as your speech model loads.", "The speech model couldn't load."}}) {
    // The states follow one another on the same card, so each has to undo what the previous one
    // showed, and the second failure must look like the first.
    s_->model = {{"state", k.state}, {"name", "Parakeet"}};
    c.notify("model_state");
    EXPECT_TRUE(c.waiting_for_model());
    const QString body = rendered(card->body_label());
    EXPECT_TRUE(body.startsWith(QString::fromUtf8(k.body))) << k.state << ": " << body.toStdString();
    EXPECT_TRUE(card->model_label()->text().startsWith(QString::fromUtf8(k.model))) << k.state;
  }
  EXPECT_EQ(card->page(), page) << "the card was rebuilt";
}

TEST_F(TourTest, ATranscriptLandsInThePracticeBoxAndTheCardSaysItWorks) {
  auto& c = make();
  c.start();
  go_to(c, "try");
  TourCard* card = c.card();
  QWidget* page = card->page();
  EXPECT_EQ(card->title_label()->text(), "Try it now");
  EXPECT_EQ(card->practice()->placeholderText(), "Practice box \u2014 click here, then dictate.");
  // Text the user typed before dictating. The transcript must be added after it and not replace
  // it.
  card->practice()->setPlainText("Earlier ");
  c.notify("transcribed", "  Hello there \n");
  // The transcript is trimmed and given one trailing space, so "  Hello there \n" arrives as
  // "Hello there " and the next dictation does not run into it.
  EXPECT_EQ(card->practice()->toPlainText(), "Earlier Hello there ");
  // The cursor ends behind the new text, where further typing or dictation should continue.
  EXPECT_EQ(card->practice()->textCursor().position(), card->practice()->toPlainText().size());
  EXPECT_EQ(card->title_label()->text(), "It works!");
  EXPECT_EQ(card->primary_button()->text(), "Done");
  EXPECT_TRUE(rendered(card->body_label()).contains("your words, typed for you."));
  EXPECT_EQ(card->page(), page);
  EXPECT_TRUE(c.context().transcribed_seen);
  // The context keeps the trimmed words without the space that was added for the box.
  EXPECT_EQ(c.context().last_transcript, "Hello there");

  // In clipboard mode the user pastes: the tour puts nothing in the box.
  s_->insert_mode = "clipboard";
  // Destroys the first controller, so the earlier reference and card pointer must not be used from
  // here on.
  auto& d = make();
  d.start();
  go_to(d, "try");
  EXPECT_EQ(d.card()->practice()->placeholderText(),
            "Practice box \u2014 after dictating, paste here with Ctrl/Cmd+V.");
  d.notify("transcribed", "Hello");
  // The box stays empty, yet the card still reports success: having heard the user is what counts,
  // not where the words went.
  EXPECT_EQ(d.card()->practice()->toPlainText(), "");
  EXPECT_EQ(d.card()->title_label()->text(), "It works!");
  EXPECT_TRUE(rendered(d.card()->body_label()).contains("on your clipboard."));
}

TEST_F(TourTest, ATranscriptOnAnEarlierCardOpensTheTryCardInItsSuccessState) {
  s_->model = {{"state", "downloading"}};
  auto& c = make();
  c.start();
  // Changed after the run has started, so the context would hold the old mode unless the
  // controller asks again.
  s_->insert_mode = "insert";  // asked again when the words arrive
  c.notify("transcribed", "First words ");
  go_to(c, "try");
  // The model is still reported as downloading, but a transcript has arrived, so the card no
  // longer waits for it.
  EXPECT_FALSE(c.waiting_for_model());
  EXPECT_EQ(c.card()->title_label()->text(), "It works!");
  EXPECT_EQ(c.card()->practice()->toPlainText(), "First words ");
  // Here the row is missing altogether, because the page was built in its success state. On a card
  // that turns successful while open, the row exists and is hidden.
  EXPECT_FALSE(c.card()->model_row());
  EXPECT_EQ(c.context().insert_mode, "insert");
}

TEST_F(TourTest, TroubleShowsOnTheTryCardUntilATranscriptWasSeen) {
  auto& c = make();
  c.start();
  // Sent on the welcome card, which has no trouble line. The message is stored in the context and
  // shown when the try card is built.
  c.notify("capture_issue", "Microphone busy");  // kept for the try card
  go_to(c, "try");
  auto* trouble = c.card()->trouble_label();
  EXPECT_FALSE(trouble->isHidden());
  EXPECT_EQ(rendered(trouble), "Hmm \u2014 that didn't work. Microphone busy");
  EXPECT_TRUE(trouble->text().contains("<b>Hmm \u2014 that didn't work.</b>"));

  // White space alone is a failure to hear anything and not a success, so it becomes trouble with
  // its own text.
  c.notify("transcribed", "   ");
  EXPECT_EQ(rendered(trouble),
            "Hmm \u2014 that didn't work. I couldn't hear anything \u2014 is the right microphone connected and not "
            "muted?");
  // 220 characters of one letter and 80 of another, so the cut is easy to place: exactly the x
  // part remains and no Y gets through.
  const std::string long_detail = std::string(220, 'x') + std::string(80, 'Y');
  c.notify("transcribe_failed", long_detail);
  EXPECT_EQ(*c.context().trouble, std::string(220, 'x'));
  EXPECT_FALSE(rendered(trouble).contains('Y'));
  // A detail with nothing in it falls back to a general request to try again, which avoids a
  // sentence that stops halfway.
  c.notify("transcribe_failed", " \n");
  EXPECT_EQ(*c.context().trouble, "Please try again.");
  // An unknown event is ignored and leaves the trouble already shown in place.
  c.notify("something_else", "ignored");
  EXPECT_EQ(*c.context().trouble, "Please try again.");

  c.notify("transcribed", "ok then");
  EXPECT_TRUE(trouble->isHidden());
  // Success clears the stored message as well as the label, so a rebuilt card would not bring it
  // back.
  EXPECT_FALSE(c.context().trouble);
  // Once a transcript was seen, later failures are dropped, since the card already says that it
  // works.
  c.notify("transcribe_failed", "boom");
  c.notify("capture_issue", "boom");
  EXPECT_FALSE(c.context().trouble);
  EXPECT_TRUE(trouble->isHidden());
}

TEST_F(TourTest, ShutdownStoresNothingAndTellsNoOne) {
  auto& c = make();
  c.start();
  c.next();
  // Kept apart from the controller, whose own pointer is gone after the shutdown.
  QPointer<TourCard> card = c.card();
  c.shutdown();
  EXPECT_FALSE(c.is_active());
  // The run was on its second card, so there was progress to store, and none is. The host is not
  // told of an end either.
  EXPECT_TRUE(s_->saved.empty());
  EXPECT_EQ(s_->finished, 0);
  flush();
  EXPECT_FALSE(card);
  // Both calls must find the run inactive; the card they would touch has been destroyed by the
  // flush.
  c.next();
  c.notify("model_state");
  theme::manager().set_mode("dark");  // a theme change reaches no card
  EXPECT_TRUE(s_->saved.empty());

  // The application's quit closes every window: a shutdown, not a dismissal.
  auto& d = make();
  d.start();
  // The event goes straight to the filter as though the application had received it, so the test
  // process itself does not quit. The cast reaches eventFilter through QObject, where it is
  // public.
  QEvent quit(QEvent::Quit);
  static_cast<QObject&>(d).eventFilter(QCoreApplication::instance(), &quit);
  EXPECT_FALSE(d.is_active());
  EXPECT_TRUE(s_->saved.empty());
  EXPECT_EQ(s_->finished, 0);
}

TEST_F(TourTest, EveryFailingHostCallIsLoggedAndContained) {
  // The log belongs to the whole test process. Remembering its length lets the checks look at this
  // test's lines alone.
  const size_t before = test::process_log_lines().size();
  // Each host call named here fails with its own name and "broke", which is how the expected log
  // lines tell the failures apart.
  s_->failing = {"card_pos",   "open_settings", "onboarding_config", "save_onboarding", "hotkey_display",
                 "veltrin_hotkey_display", "insert_mode", "model_status", "tour_finished"};
  auto& c = make();
  EXPECT_EQ(ids_of(c.steps()), ALL);  // an unreadable block counts as empty
  // With no answer from the host the insert mode is "clipboard", which does not promise that words
  // will be typed.
  EXPECT_EQ(c.context().insert_mode, "clipboard");
  c.start();
  ASSERT_TRUE(c.card());
  // The next calls take the run through the remaining host calls, and the run must get to its end
  // in spite of them.
  c.open_settings("General");
  c.notify("model_state");
  c.notify("transcribed", "hi");
  c.skip();
  EXPECT_FALSE(c.is_active());
  flush();
  const auto lines = test::process_log_lines();
  const std::vector<std::string> logged(lines.begin() + static_cast<long>(before), lines.end());
  // The save warning names onboarding_config and not save_onboarding: the stored block is read
  // again before it is written, and that read fails first. The closing line shows that the end was
  // still reached.
  for (const std::string& want :
       {"WARNING.*onboarding card placement failed: card_pos broke", "WARNING.*onboarding settings deep-link failed: open_settings broke",
        "WARNING.*onboarding state save failed: onboarding_config broke", "WARNING.*onboarding finish hook failed: tour_finished broke",
        "INFO.*Onboarding tour closed"})
    EXPECT_GE(test::find_line(logged, ".*" + want + ".*"), 0) << want;
}

TEST_F(TourTest, TheEndFromInsideTheCardsOwnHandlersReleasesNothingWhileTheyRun) {
  // Done on the last card, Esc and closing the window: each ends the run from a handler of
  // the card, and the host forgets the controller from inside the end.
  for (const std::string how : {"done", "esc", "close"}) {
    forget_on_finish();
    // The fixture gives up ownership during the end, so the controller is followed through a
    // QPointer instead of the reference that make() returns.
    QPointer<OnboardingController> c = &make();
    c->start();
    // The main button ends the run on the last card and nowhere else; Esc and closing work on any
    // card, so those two stay on the first.
    if (how == "done") go_to(*c, "try");
    QPointer<TourCard> card = c->card();
    ASSERT_TRUE(card);
    if (how == "done") QTest::mouseClick(card->primary_button(), Qt::LeftButton);
    else if (how == "esc") QTest::keyClick(card.data(), Qt::Key_Escape);
    else card->close();
    EXPECT_EQ(s_->finished, 1) << how;
    // Checked as soon as the handler has returned: both objects must still exist, because their
    // methods were on the call stack a moment ago.
    EXPECT_TRUE(c && card) << how << ": released while still in use";
    flush();
    EXPECT_FALSE(c) << how;
    EXPECT_FALSE(card) << how;
    // The shared state outlives each pass. The block just saved would leave the next run without
    // cards, so it is emptied along with the counter.
    s_->finished = 0;
    s_->block = Json::object();
  }
}

TEST_F(TourTest, AThemeChangeRebuildsTheCardInItsNewColours) {
  auto& c = make();
  c.start();
  c.next();
  QWidget* page = c.card()->page();
  // Kept as a copy, because the card's style sheet is replaced by the change below.
  const QString light = c.card()->styleSheet();
  theme::manager().set_mode("dark");
  // A new page object is expected here, unlike for model updates, where the page has to stay.
  EXPECT_NE(c.card()->page(), page);
  EXPECT_NE(c.card()->styleSheet(), light);
  EXPECT_TRUE(c.card()->styleSheet().contains(QString::fromStdString(theme::manager().hex("text_primary"))));
  // The rebuild shows the current card again and does not return to the first.
  EXPECT_EQ(c.steps()[c.index()].id, "button");
}

TEST(OnboardingDodge, TheNearestSpotClearOfTheWindowAndTheButton) {
  const QRect area(0, 0, 1280, 800);
  // At 424 pixels wide the card does not fit in the 300 to the left of the window below, and its
  // 300 pixels of height do not fit in the 80 above it. That leaves going under it or to its
  // right.
  const QRect card(100, 100, 424, 300);
  // Its last row is 479 and its last column 699; with the offset of 14 the card goes to y 493 or x
  // 713. Down is a move of 393 and right one of 613, so down wins. A button at y 600 lies within
  // the card's new rows 493 to 792, which makes the right side the choice.
  const QRect settings(300, 80, 400, 400);
  // Alone: straight below the settings window is nearest.
  EXPECT_EQ(dodge_spot(card, area, settings, {}), QPoint(100, 493));
  // With the button below, the card goes right of the window instead of covering it.
  EXPECT_EQ(dodge_spot(card, area, settings, {QRect(150, 600, 200, 60)}), QPoint(713, 100));
  // When nothing clears the button too, the nearest spot clear of the window will do.
  EXPECT_EQ(dodge_spot(card, area, settings, {QRect(0, 0, 1280, 800)}), QPoint(100, 493));
  // A window that fills the screen leaves no spot at all.
  EXPECT_EQ(dodge_spot(card, area, QRect(0, 0, 1280, 800), {}), std::nullopt);
  // Empty extra rectangles are no obstacle.
  EXPECT_EQ(dodge_spot(card, area, settings, {QRect()}), QPoint(100, 493));
}

TEST_F(TourTest, AvoidMovesACoveringCardAndLeavesOneTheUserDraggedAway) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The host puts the card 60 pixels in from the corner, where it also overlaps the button
  // rectangle below, so both obstacles start out covered.
  s_->pos = area.topLeft() + QPoint(60, 60);
  auto& c = make();
  c.start();
  // Starts at the card's centre, so the overlap is certain whatever height the card has.
  const QRect settings(c.card()->frameGeometry().center(), QSize(300, 200));
  const QRect button(area.topLeft() + QPoint(20, 20), QSize(162, 72));
  c.avoid(settings, {button});
  const QRect moved = c.card()->frameGeometry();
  EXPECT_FALSE(moved.intersects(settings));
  EXPECT_FALSE(moved.intersects(button));
  // Clearing the obstacles is not enough; the card must also stay entirely within the usable
  // screen.
  EXPECT_TRUE(area.contains(moved));

  const QPoint dragged = moved.topLeft();
  // Starts 500 pixels right of the card's corner, beyond its width of 424, so it cannot touch the
  // card.
  c.avoid(QRect(dragged + QPoint(500, 500), QSize(100, 100)));  // not in the way: stays
  EXPECT_EQ(c.card()->pos(), dragged);
  c.avoid(QRect());  // nothing to avoid
  EXPECT_EQ(c.card()->pos(), dragged);
}

// ---- The card window ------------------------------------------------------------------------

class Recorder : public TourCardListener {
 public:
  // The card reports clicks through this interface and does not act on them itself, so a test can
  // see which call each button makes and in which order.
  void next() override { calls.push_back("next"); }
  void back() override { calls.push_back("back"); }
  void skip() override { calls.push_back("skip"); }
  void dismiss() override { calls.push_back("dismiss"); }
  // A call without a page is recorded as "open " with nothing after it.
  void open_settings(const std::optional<std::string>& page) override { calls.push_back("open " + page.value_or("")); }
  std::vector<std::string> calls;
};

// Drives the card without a controller: tests hand it a step and a context, and the recorder
// stands where the controller would be.
class TourCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    theme::manager().set_mode("light");
    // A ready model is the starting point, so the try card is unlocked unless a test says
    // otherwise.
    ctx_.model = {{"state", "ready"}, {"name", "Parakeet"}};
  }
  void TearDown() override { theme::manager().set_mode("system"); }
  // The card is given a plain pointer to this. As a member of the fixture it outlives the cards,
  // which are local to the test bodies.
  Recorder rec_;
  TourContext ctx_;
};

TEST_F(TourCardTest, TheFooterCountsTheCardsAndOffersWhatEachAllows) {
  TourCard card(&rec_);
  card.set_step(step("welcome"), ctx_, 0, 5);
  const QString dots = card.dots_label()->text();
  EXPECT_EQ(dots.count(QStringLiteral("\u25CF")), 5);
  const QString accent = QString::fromStdString(theme::manager().hex("accent"));
  const QString faint = QString::fromStdString(theme::manager().hex("text_faint"));
  // The dots are coloured spans in one label. The current card's dot comes first here in the
  // accent colour, and the other four are faint.
  EXPECT_TRUE(dots.startsWith("<span style=\"color:" + accent + "\">\u25CF</span> "));
  EXPECT_EQ(dots.count(faint), 4);
  // The first card has no Back, as there is nothing before it, and it uses the step's own wording
  // for the two buttons it has.
  EXPECT_EQ(button_texts(card.page()), QStringList({"Skip for now", "Show me around"}));

  card.set_step(step("button"), ctx_, 1, 5);
  EXPECT_EQ(button_texts(card.page()), QStringList({"Skip tour", "Back", "Next"}));
  EXPECT_GT(card.dots_label()->text().indexOf(accent), card.dots_label()->text().indexOf(faint));  // the second
  // The recorder does not change the step, so the same page stays up and its three buttons can be
  // clicked in turn.
  QTest::mouseClick(button_named(card.page(), "Skip tour"), Qt::LeftButton);
  QTest::mouseClick(button_named(card.page(), "Back"), Qt::LeftButton);
  QTest::mouseClick(button_named(card.page(), "Next"), Qt::LeftButton);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"skip", "back", "next"}));

  card.set_step(step("try"), ctx_, 4, 5);
  // The last card offers no skip, since Done would do the same.
  EXPECT_EQ(button_texts(card.page()), QStringList({"Back", "Done"}));
  // One card alone: no skip, no back, Done.
  card.set_step(step("ai_apps"), ctx_, 0, 1);
  // A count of one makes the card first and last together, so the rules for both apply and a
  // single button remains.
  EXPECT_EQ(button_texts(card.page()), QStringList({"Done"}));
  EXPECT_EQ(card.width(), TourCard::WIDTH);
}

TEST_F(TourCardTest, TheModelRowFollowsTheStatusInPlace) {
  // A maximum of 0 is how QProgressBar shows a busy bar with no percentage. The value is compared
  // only when there is a maximum, so the -1 entries are not checked.
  struct Case {
    Json status;
    QString text;
    bool bar;
    int max;  // 0: busy
    int value;
  };
  const QString tail = " \u2014 a one-time download; it finishes in the background.";
  // A share of 0.42 shows as 42 and 0.999 as 99, so a running download does not read as full. A
  // share that is no number gives a busy bar. A status, name or size of the wrong type is passed
  // over, and the row falls back to "loading" and "speech model".
  const std::vector<Case> cases = {
      {{{"state", "downloading"}}, "Getting your speech model" + tail, true, 0, -1},
      {{{"state", "downloading"}, {"size", "~0.3 GB"}, {"detail", "Downloading x\u2026  126 / ~300 MB"}, {"pct", 0.42}},
       "Getting your speech model (~0.3 GB)" + tail + "\nDownloading x\u2026  126 / ~300 MB", true, 100, 42},
      {{{"state", "downloading"}, {"pct", "junk"}}, "Getting your speech model" + tail, true, 0, -1},
      {{{"state", "downloading"}, {"pct", 0.999}}, "Getting your speech model" + tail, true, 100, 99},
      {{{"state", "ready"}, {"name", "Parakeet"}}, "\u2713 Your speech model is ready \u2014 Parakeet.", false, 0, 0},
      {{{"state", "ready"}}, "\u2713 Your speech model is ready \u2014 speech model.", false, 0, 0},
      {{{"state", "error"}},
       "The speech model couldn't load. Click the floating button to retry (an internet connection is needed the "
       "first time).",
       false, 0, 0},
      {Json::object(), "Loading your speech model \u2014 speech model\u2026", true, 0, -1},
      {{{"state", 5}, {"name", Json::array()}, {"size", 3}}, "Loading your speech model \u2014 speech model\u2026", true, 0, -1},
      {"junk", "Loading your speech model \u2014 speech model\u2026", true, 0, -1},
      {{{"state", "loading"}, {"name", "<b>Whisper</b>"}}, "Loading your speech model \u2014 <b>Whisper</b>\u2026", true, 0, -1},
  };
  TourCard card(&rec_);
  card.set_step(step("welcome"), ctx_, 0, 5);
  // Kept to show at the end that none of the statuses caused a rebuild.
  QWidget* page = card.page();
  for (const Case& c : cases) {
    // One card takes all the statuses in turn, so each must also clear what the one before it
    // left, such as a detail line or a visible bar.
    card.update_model(c.status);
    EXPECT_EQ(card.model_label()->text(), c.text) << util::dump_json(c.status);
    // Plain text keeps a name such as "<b>Whisper</b>" literal, so the row needs no escaping.
    EXPECT_EQ(card.model_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(!card.model_bar()->isHidden(), c.bar) << util::dump_json(c.status);
    if (c.bar) {
      EXPECT_EQ(card.model_bar()->maximum(), c.max) << util::dump_json(c.status);
      if (c.max) EXPECT_EQ(card.model_bar()->value(), c.value) << util::dump_json(c.status);
    }
  }
  EXPECT_EQ(card.page(), page);
  // A card without a model row ignores statuses.
  card.set_step(step("settings"), ctx_, 2, 5);
  // Must not touch the row of the welcome page, which is no longer part of this card.
  card.update_model({{"state", "downloading"}});
  EXPECT_FALSE(card.model_row());
}

TEST_F(TourCardTest, BodiesAreEscapedAndOnlyDoubleAsterisksMakeBold) {
  OnboardingStep s;
  s.id = "x";
  s.title = "<i>Title</i>";
  // Mixes real markup characters, an ampersand, the bold marks and a newline, so one string covers
  // every conversion.
  s.body = [](const TourContext&) { return std::string("<b>not bold</b> & **Settings**\nnext line"); };
  TourCard card(&rec_);
  card.set_step(s, ctx_, 0, 1);
  EXPECT_EQ(card.title_label()->textFormat(), Qt::PlainText);
  EXPECT_EQ(card.title_label()->text(), "<i>Title</i>");
  // The text is escaped and the asterisks become bold tags, so the card's own markup is the only
  // markup that takes effect. Escaping after the conversion would have turned those tags into text
  // too.
  EXPECT_EQ(card.body_label()->text(), "&lt;b&gt;not bold&lt;/b&gt; &amp; <b>Settings</b><br>next line");
  EXPECT_EQ(rendered(card.body_label()), "<b>not bold</b> & Settings\nnext line");
}

TEST_F(TourCardTest, TheTryPageHasItsPracticeBoxAndAQuietTroubleLine) {
  TourCard card(&rec_);
  // An empty mode gets the clipboard wording, in line with the copy of the other cards.
  for (const auto& [mode, placeholder] : std::vector<std::pair<std::string, QString>>{
           {"clipboard", "Practice box \u2014 after dictating, paste here with Ctrl/Cmd+V."},
           {"", "Practice box \u2014 after dictating, paste here with Ctrl/Cmd+V."},
           {"smart", "Practice box \u2014 click here, then dictate."},
           {"insert", "Practice box \u2014 click here, then dictate."}}) {
    ctx_.insert_mode = mode;
    // Each call builds the page anew, so the placeholder comes from the mode that was just set.
    card.set_step(step("try"), ctx_, 4, 5);
    EXPECT_EQ(card.practice()->placeholderText(), placeholder) << mode;
    EXPECT_EQ(card.practice()->height(), 62);
    EXPECT_TRUE(card.trouble_label()->isHidden());
  }
  // An empty message hides the line, and so the same call both shows and clears trouble.
  card.update_trouble("");
  EXPECT_TRUE(card.trouble_label()->isHidden());
  card.update_trouble("no **mic** <here>");
  EXPECT_FALSE(card.trouble_label()->isHidden());
  // The message goes through the same conversion as a body: the asterisks disappear into bold and
  // the angle brackets stay readable.
  EXPECT_EQ(rendered(card.trouble_label()), "Hmm \u2014 that didn't work. no mic <here>");
  card.update_trouble("");
  EXPECT_TRUE(card.trouble_label()->isHidden());

  // Blank text adds nothing, not even the separating space that follows a real transcript.
  card.fill_practice(" \t\n");
  EXPECT_EQ(card.practice()->toPlainText(), "");
  card.fill_practice("Hello  ");
  card.fill_practice("again");
  // "Hello  " loses its two spaces and gains one, then "again" gets one too, so the pieces join
  // with single spaces.
  EXPECT_EQ(card.practice()->toPlainText(), "Hello again ");

  // A transcript seen before the page was built starts the box (typing modes only).
  ctx_.transcribed_seen = true;
  ctx_.last_transcript = "Seen before  ";
  card.set_step(step("try"), ctx_, 4, 5);
  // The two trailing spaces of the stored transcript become one, the same form fill_practice gives
  // to text that arrives while the page is open.
  EXPECT_EQ(card.practice()->toPlainText(), "Seen before ");
  EXPECT_FALSE(card.model_row());
  ctx_.insert_mode = "clipboard";
  card.set_step(step("try"), ctx_, 4, 5);
  // In clipboard mode the user is to paste the words, so an earlier transcript does not fill the
  // box either.
  EXPECT_EQ(card.practice()->toPlainText(), "");
  // Trouble in the context shows as the page opens.
  ctx_.transcribed_seen = false;
  // Set in the context and not through update_trouble(), which is how a message from before the
  // page existed reaches it.
  ctx_.trouble = "Mic busy";
  card.set_step(step("try"), ctx_, 4, 5);
  EXPECT_FALSE(card.trouble_label()->isHidden());
}

TEST_F(TourCardTest, EscAndClosingDismissButClosingSilentlyDoesNot) {
  {
    TourCard card(&rec_);
    card.set_step(step("try"), ctx_, 4, 5);
    card.show();
    QTest::keyClick(&card, Qt::Key_Escape);
    // With the focus in the practice box the key goes to the editor first, and it must still
    // dismiss the tour.
    card.practice()->setFocus();
    QTest::keyClick(card.practice(), Qt::Key_Escape);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"dismiss", "dismiss"}));
    // The recorder ignores dismissals, so the card is still open after both keys. Closing it
    // reports a third one and hides the window.
    card.close();
    EXPECT_EQ(rec_.calls.size(), 3u);
    EXPECT_FALSE(card.isVisible());
  }
  rec_.calls.clear();
  {
    TourCard card(&rec_);
    card.set_step(step("welcome"), ctx_, 0, 5);
    card.show();
    // Closes the card without a report and cuts it off from its listener, which is needed when the
    // controller itself is ending the run.
    card.close_silently();
    EXPECT_FALSE(card.isVisible());
    QTest::keyClick(&card, Qt::Key_Escape);  // nothing reaches the controller any more
    card.close();
  }
  // Checked after the card's scope has ended, so its destruction is covered as well.
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(TourCardTest, LinkRowsOpenTheirPagesAndAMissingIconLeavesItsCaption) {
  TourCard card(&rec_);
  card.set_step(step("settings"), ctx_, 2, 5);
  const auto rows = card.page()->findChildren<detail::LinkRow*>();
  ASSERT_EQ(rows.size(), 3);
  // Clicks near the row's corner, on the row itself. The click below lands on the title label
  // inside a row, and both have to open the page.
  QTest::mouseClick(rows[1], Qt::LeftButton, {}, QPoint(5, 5));
  const auto titles = card.page()->findChildren<QLabel*>(QStringLiteral("tourLinkTitle"));
  EXPECT_EQ(titles[2]->text(), "Looks");
  QTest::mouseClick(titles[2], Qt::LeftButton);
  // Each click opened one page, so a click on a child label is not reported a second time by the
  // row around it.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"open General", "open Appearance"}));

  card.set_step(step("button"), ctx_, 1, 5);
  EXPECT_EQ(card.page()->findChildren<QFrame*>(QStringLiteral("tourTile")).size(), 3);
  int images = 0;
  // Counts labels that really hold an image; a tile whose icon failed would still have its caption
  // label.
  for (auto* l : card.page()->findChildren<QLabel*>())
    if (!l->pixmap().isNull()) ++images;
  EXPECT_EQ(images, 3);

  const size_t before = test::process_log_lines().size();
  OnboardingStep s = step("button");
  // A copy of the real step with one icon that does not exist beside one that does, to see that
  // the failure stays within its own tile.
  s.icons = {{"no-such-icon", "Ghost"}, {"mic", "Voice"}};
  card.set_step(s, ctx_, 1, 5);
  const auto tiles = card.page()->findChildren<QFrame*>(QStringLiteral("tourTile"));
  ASSERT_EQ(tiles.size(), 2);
  // The caption is the only label left in the first tile: no empty image label takes up room.
  EXPECT_EQ(tiles[0]->findChildren<QLabel*>().size(), 1);
  EXPECT_EQ(tiles[0]->findChild<QLabel*>(QStringLiteral("tourTileCap"))->text(), "Ghost");
  const auto lines = test::process_log_lines();
  // find_line gives the index of the matching line, so any result from 0 up means the warning was
  // written by this test.
  EXPECT_GE(test::find_line({lines.begin() + static_cast<long>(before), lines.end()},
                            ".*WARNING.*onboarding icon 'no-such-icon' failed: .*"),
            0);
}

TEST_F(TourCardTest, TheBackgroundDragsTheCard) {
  TourCard card(&rec_);
  card.set_step(step("welcome"), ctx_, 0, 5);
  card.move(200, 150);
  card.show();
  const QPoint start = card.mapToGlobal(QPoint(20, 20));
  // Each event carries a local and a global position. The local one is worked out when the event
  // is sent, because the card has moved since the previous one.
  auto send = [&](QEvent::Type type, const QPoint& global, Qt::MouseButton b, Qt::MouseButtons bs) {
    QMouseEvent ev(type, QPointF(card.mapFromGlobal(global)), QPointF(global), b, bs, Qt::NoModifier);
    QApplication::sendEvent(&card, &ev);
  };
  send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  // While dragging, the held button is in the set of buttons and the event's own button is none,
  // as in real move events. The card follows the pointer's offset: 200 + 30 and 150 + 25.
  send(QEvent::MouseMove, start + QPoint(30, 25), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(card.pos(), QPoint(230, 175));
  send(QEvent::MouseButtonRelease, start + QPoint(30, 25), Qt::LeftButton, Qt::NoButton);
  // A move after the release, with no button held, must leave the card where it was dropped.
  send(QEvent::MouseMove, start + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(card.pos(), QPoint(230, 175));
  // Dragging by the background is not taken for a click on anything.
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(TourCardTest, TheCardTakesExactlyItsContentsHeight) {
  TourCard card(&rec_);
  card.set_step(step("welcome"), ctx_, 0, 5);
  const int welcome = card.height();
  card.set_step(step("settings"), ctx_, 2, 5);
  EXPECT_GT(card.height(), welcome) << "three link rows are taller than one model row";
  // Going back to the first step must give its first height again, so a taller card does not leave
  // empty space behind.
  card.set_step(step("welcome"), ctx_, 0, 5);
  EXPECT_EQ(card.height(), welcome);
  // A long detail line grows the card in place; its removal shrinks it again.
  card.update_model({{"state", "downloading"}, {"detail", std::string(400, 'w') + " end"}});
  EXPECT_GT(card.height(), welcome);
  // The ready text has no detail line and no bar, so the card must shrink without being given a
  // new step.
  card.update_model({{"state", "ready"}, {"name", "Parakeet"}});
  EXPECT_EQ(card.height(), welcome);
}

}  // namespace
}  // namespace vv::app::onboarding
