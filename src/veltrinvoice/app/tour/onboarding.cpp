#include "veltrinvoice/app/tour/onboarding.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>

#include "veltrinvoice/app/tour/tour_card.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/failure.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app::onboarding {

namespace {

using util::Json;

// "clipboard" when the mode is missing: the tour then never promises typing at the cursor.
std::string mode_of(const TourContext& ctx) { return ctx.insert_mode.empty() ? "clipboard" : ctx.insert_mode; }

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string button_body(const TourContext& ctx) {
  const std::string mode = mode_of(ctx);
  std::string first;
  if (mode == "clipboard")
    first =
        "Click the mic to record and click it again to stop \u2014 what you said is **copied to the clipboard**, "
        "ready to paste anywhere. (Prefer it typed at your cursor automatically? Settings \u2192 General.)";
  else if (mode == "smart")
    first =
        "Click the mic to record and click it again to stop \u2014 what you said is **typed at your cursor** where "
        "a text field is focused, otherwise **copied to the clipboard** to paste yourself.";
  else
    first =
        "Click the mic to record and click it again to stop \u2014 what you said is **typed at your cursor** and "
        "copied to the clipboard.";
  const std::string second =
      ctx.hotkey.empty()
          ? "No global shortcut is set yet \u2014 add one in Settings \u2192 General to record from inside any app."
          : "You can also press **" + ctx.hotkey + "** from inside any app \u2014 tap to start, tap again to stop.";
  return join_lines({first, second,
                     "Drag the pill anywhere \u2014 it remembers its spot. Hover it for **History** and voice "
                     "**Modes**; right-click it for **Settings**."});
}

std::string try_body(const TourContext& ctx) {
  if (ctx.transcribed_seen) return try_success_text(ctx);
  const std::string model_state = util::string_or_empty(util::field(ctx.model, "state"));
  // The model row beside this text tells what went wrong and how to retry; this must not
  // contradict it with "getting ready".
  if (model_state == "error") return "This step unlocks as soon as your speech model loads.";
  if (model_state != "ready")
    return "One moment \u2014 your speech model is still getting ready. This step unlocks the instant it finishes.";
  const std::string press = ctx.hotkey.empty() ? "click the mic" : "press **" + ctx.hotkey + "** (or click the mic)";
  if (mode_of(ctx) == "clipboard")
    return "Now " + press +
           ", say a sentence, and stop. Your words land on the clipboard \u2014 paste them into the practice box "
           "below with **Ctrl/Cmd+V**.";
  return "Click into the practice box below, then " + press + ", say a sentence, and stop \u2014 watch your words appear.";
}

std::vector<OnboardingStep> make_steps() {
  std::vector<OnboardingStep> steps;
  {
    OnboardingStep s;
    s.id = "welcome";
    s.title = "Talk anywhere text goes.";
    s.kind = "welcome";
    s.body = [](const TourContext&) {
      return join_lines({"Press one key, speak, and your words become text \u2014 ready wherever you type.",
                         "**Private by design:** speech turns to text on this device. Your voice never leaves your "
                         "computer."});
    };
    s.primary = "Show me around";
    s.ghost = "Skip for now";
    steps.push_back(std::move(s));
  }
  {
    OnboardingStep s;
    s.id = "button";
    s.title = "Your floating button";
    s.body = button_body;
    s.icons = {{"mark", "Crop + voice"}, {"crop-frame", "Crop"}, {"mic", "Voice"}};
    steps.push_back(std::move(s));
  }
  {
    OnboardingStep s;
    s.id = "settings";
    s.title = "Make it yours";
    s.kind = "links";
    s.body = [](const TourContext&) {
      return std::string(
          "Everything is optional \u2014 sensible defaults are already on. You can come back any time: right-click "
          "the button and choose Settings.");
    };
    s.links = {
        {"Language & speech model",
         "25 European languages out of the box \u2014 other models cover East Asian and more.", "Speech model"},
        {"Shortcut & how text lands", "Rebind the key, tap vs hold-to-talk, clipboard vs typed at your cursor.",
         "General"},
        {"Looks", "Light or dark, button size, transparency, position.", "Appearance"},
    };
    steps.push_back(std::move(s));
  }
  {
    OnboardingStep s;
    s.id = "ai_apps";
    s.title = "Connect your AI apps";
    s.kind = "links";
    s.body = [](const TourContext&) {
      return join_lines({"Your AI apps \u2014 Claude, Cursor, VS Code and more \u2014 can now read your captures and "
                         "dictations, or ask you for a snip when they need to see something.",
                         "**You stay in charge:** each ability has its own switch; a snip is shared only when you "
                         "finish it."});
    };
    s.links = {{"Connect an AI app",
                "One click per detected app \u2014 Claude Code, Claude Desktop, Cursor, VS Code.",
                "Connect AI apps (MCP)"}};
    s.min_version = 2;
    steps.push_back(std::move(s));
  }
  {
    OnboardingStep s;
    s.id = "try";
    s.title = "Try it now";
    s.kind = "try";
    s.body = try_body;
    s.advance = "event:transcribed";
    steps.push_back(std::move(s));
  }
  return steps;
}

// Runs one host call or card operation; a failure is logged with `prefix` and goes no further.
template <typename F>
bool guarded(const std::string& prefix, F&& f) {
  try {
    f();
    return true;
  } catch (...) {
    log(prefix + util::describe(std::current_exception()), "warning");
    return false;
  }
}

bool intersects(const QRect& a, const QRect& b) { return a.isValid() && b.isValid() && a.intersects(b); }

QScreen* screen_at(const QPoint& p) {
  QScreen* s = QGuiApplication::screenAt(p);
  return s ? s : QGuiApplication::primaryScreen();
}

}  // namespace

const std::vector<OnboardingStep> STEPS = make_steps();

std::string try_success_text(const TourContext& ctx) {
  std::string out = mode_of(ctx) == "clipboard"
                        ? "\u2728 **That's it \u2014 your words are text, on your clipboard.** Paste them anywhere with "
                          "Ctrl/Cmd+V."
                        : "\u2728 **That's it \u2014 your words, typed for you.** They're also on the clipboard.";
  if (!ctx.veltrin_hotkey.empty())
    out += "\nOne more trick: **" + ctx.veltrin_hotkey +
           "** snips a region of your screen so you can talk about it (Zori & Vodaz).";
  out += "\nReplay this tour any time from Settings \u2192 About.";
  return out;
}

// ---- Which steps a launch shows -------------------------------------------------------------

std::vector<OnboardingStep> pending_steps(const util::Json& cfg) {
  const Json block = util::object_or_empty(util::field(cfg, "onboarding"));
  const Json& done = util::field(block, "done");
  if (!(done.is_boolean() && done.get<bool>())) return STEPS;
  const std::int64_t version = util::to_integer(util::field(block, "version")).value_or(0);
  if (version >= ONBOARDING_VERSION) return {};
  std::vector<OnboardingStep> out;
  for (const OnboardingStep& s : STEPS)
    if (s.min_version > version) out.push_back(s);
  return out;
}

std::optional<std::string> env_force(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string v = util::to_lower(util::trim(*raw));
  // "show" and "hide" are the words the variable was first documented with; they still work.
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "show") return "show";
  if (v == "0" || v == "false" || v == "no" || v == "off" || v == "hide") return "hide";
  return std::nullopt;
}

std::optional<std::string> env_force() { return env_force(util::getenv_opt(ENV_OVERRIDE)); }

bool should_show(const util::Json& cfg) {
  const auto force = env_force();
  if (force == "show") return true;
  if (force == "hide") return false;
  return !pending_steps(cfg).empty();
}

util::Json mark_done_block(const util::Json& previous, const std::vector<std::string>& step_ids) {
  Json seen = Json::array();
  std::set<std::string> have;
  auto add = [&](const std::string& id) {
    if (have.insert(id).second) seen.push_back(id);
  };
  const Json& old = util::field(previous, "seen");
  if (old.is_array())
    for (const Json& v : old)
      if (v.is_string()) add(v.get<std::string>());
  for (const std::string& id : step_ids) add(id);
  return Json{{"done", true}, {"version", ONBOARDING_VERSION}, {"seen", std::move(seen)}};
}

// ---- Geometry -------------------------------------------------------------------------------

QPoint clamp_into(const QPoint& top_left, const QSize& size, const QRect& area) {
  // Right and bottom are the last pixel inside, so the far edge is right - width + 1.
  const int x = std::max(area.left(), std::min(top_left.x(), area.right() - size.width() + 1));
  const int y = std::max(area.top(), std::min(top_left.y(), area.bottom() - size.height() + 1));
  return {x, y};
}

std::optional<QPoint> dodge_spot(const QRect& card, const QRect& area, const QRect& obstacle,
                                 const std::vector<QRect>& also_clear) {
  constexpr int GAP = 14;
  std::vector<QRect> obstacles{obstacle};
  for (const QRect& r : also_clear)
    if (r.isValid() && !r.isEmpty()) obstacles.push_back(r);
  std::set<int> lefts{card.left()}, tops{card.top()};
  for (const QRect& o : obstacles) {
    lefts.insert(o.right() + GAP);
    lefts.insert(o.left() - GAP - card.width());
    tops.insert(o.bottom() + GAP);
    tops.insert(o.top() - GAP - card.height());
  }
  std::optional<QPoint> nearest_first, nearest_all;
  long best_first = 0, best_all = 0;
  for (int x : lefts) {
    for (int y : tops) {
      const QPoint p = clamp_into({x, y}, card.size(), area);
      const QRect spot(p, card.size());
      if (spot.intersects(obstacle)) continue;
      const long d = std::labs(static_cast<long>(p.x()) - card.left()) + std::labs(static_cast<long>(p.y()) - card.top());
      if (!nearest_first || d < best_first) nearest_first = p, best_first = d;
      const bool clear = std::none_of(obstacles.begin() + 1, obstacles.end(),
                                      [&](const QRect& o) { return spot.intersects(o); });
      if (clear && (!nearest_all || d < best_all)) nearest_all = p, best_all = d;
    }
  }
  return nearest_all ? nearest_all : nearest_first;
}

// ---- The controller -------------------------------------------------------------------------

OnboardingController::OnboardingController(std::unique_ptr<OnboardingHost> host, bool replay, QObject* parent)
    : QObject(parent), _host(std::move(host)) {
  _ctx.replay = replay;
  guarded("onboarding context failed: ", [&] { _ctx.hotkey = _host->hotkey_display(); });
  guarded("onboarding context failed: ", [&] { _ctx.veltrin_hotkey = _host->veltrin_hotkey_display(); });
  guarded("onboarding context failed: ", [&] {
    const std::string mode = _host->insert_mode();
    _ctx.insert_mode = mode.empty() ? "clipboard" : mode;
  });
  guarded("onboarding context failed: ", [&] { _ctx.model = util::object_or_empty(_host->model_status()); });
  std::vector<OnboardingStep> candidates = STEPS;
  if (!replay) {
    Json cfg = Json::object();
    guarded("onboarding context failed: ", [&] { cfg["onboarding"] = _host->onboarding_config(); });
    candidates = pending_steps(cfg);
  }
  for (OnboardingStep& s : candidates)
    if (!s.show_if || s.show_if(_ctx)) _steps.push_back(std::move(s));
}

OnboardingController::~OnboardingController() {
  // A controller that goes without ending (the button is destroyed) still takes its window.
  if (_card) {
    _card->close_silently();
    delete _card.data();
  }
}

TourCard* OnboardingController::card() const { return _card.data(); }

void OnboardingController::start() {
  if (_started) return;
  _started = true;
  if (_steps.empty()) {
    _end();
    return;
  }
  _card = new TourCard(this);
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  _theme_conn = connect(&theme::manager(), &theme::detail::ThemeManager::changed, this,
                        [this](const QString&) { _on_theme_changed(); });
  _show_step();
  if (_card) {
    _card->show();
    _card->raise();
    _card->activateWindow();
  }
  log("Onboarding tour started (" + std::to_string(_steps.size()) + " steps, replay=" +
      (_ctx.replay ? "True" : "False") + ")");
}

void OnboardingController::raise_card() {
  if (!is_active() || !_card) return;
  _card->show();
  _card->raise();
  _card->activateWindow();
}

bool OnboardingController::_on_try_step() const {
  return _index >= 0 && _index < static_cast<int>(_steps.size()) && _steps[_index].kind == "try";
}

void OnboardingController::_show_step() {
  if (!is_active() || !_card) return;
  const OnboardingStep& step = _steps[_index];
  guarded("onboarding model status failed: ", [&] { _ctx.model = util::object_or_empty(_host->model_status()); });
  log("Onboarding step \u2192 " + step.id + " (" + std::to_string(_index + 1) + "/" + std::to_string(_steps.size()) +
      ")");
  _waiting_model = step.kind == "try" && !_ctx.transcribed_seen &&
                   util::string_or_empty(util::field(_ctx.model, "state")) != "ready";
  _card->set_step(step, _ctx, _index, static_cast<int>(_steps.size()));
  _place_card();
}

void OnboardingController::_place_card() {
  if (!_card) return;
  guarded("onboarding card placement failed: ", [&] {
    if (!_placed) {
      _card->move(_host->card_pos(_card->size()));
      _placed = true;
    } else {
      _hold_on_screen();
    }
  });
}

void OnboardingController::_hold_on_screen() {
  const QRect frame = _card->frameGeometry();
  QScreen* screen = screen_at(frame.center());
  if (!screen) return;
  const QPoint to = clamp_into(frame.topLeft(), frame.size(), screen->availableGeometry());
  if (to != frame.topLeft()) _card->move(_card->pos() + (to - frame.topLeft()));
}

void OnboardingController::next() {
  if (!is_active()) return;
  if (_index + 1 >= static_cast<int>(_steps.size())) {
    _end();
    return;
  }
  ++_index;
  _show_step();
}

void OnboardingController::back() {
  if (!is_active() || _index == 0) return;
  --_index;
  _show_step();
}

void OnboardingController::skip() {
  if (is_active()) _end();
}

void OnboardingController::dismiss() {
  if (is_active()) _end();
}

void OnboardingController::open_settings(const std::optional<std::string>& page) {
  if (!is_active()) return;
  guarded("onboarding settings deep-link failed: ", [&] { _host->open_settings(page); });
}

void OnboardingController::_end() {
  if (_finished) return;
  _finished = true;
  _started = true;
  std::vector<std::string> ids;
  for (const OnboardingStep& s : _steps) ids.push_back(s.id);
  guarded("onboarding state save failed: ",
          [&] { _host->save_onboarding(mark_done_block(_host->onboarding_config(), ids)); });
  _take_card_down();
  log("Onboarding tour closed");
  // Last: the host may forget this controller now; it is released once this call returned.
  guarded("onboarding finish hook failed: ", [&] { _host->tour_finished(); });
}

void OnboardingController::shutdown() {
  if (_finished) return;
  _finished = true;
  _started = true;
  _take_card_down();
}

bool OnboardingController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) shutdown();
  return QObject::eventFilter(watched, event);
}

void OnboardingController::_take_card_down() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  disconnect(_theme_conn);
  if (!_card) return;
  TourCard* card = _card.data();
  _card = nullptr;
  guarded("onboarding card close failed: ", [&] { card->close_silently(); });
  // The card may be calling us from its own handler (a button, Esc, its close): it goes once
  // that handler has returned.
  card->deleteLater();
}

void OnboardingController::_on_theme_changed() {
  if (!is_active() || !_card) return;
  guarded("onboarding theme change failed: ", [&] {
    _card->retheme();
    _show_step();
  });
}

void OnboardingController::avoid(const QRect& rect, const std::vector<QRect>& also_clear) {
  if (!is_active() || !_card || !rect.isValid() || rect.isEmpty()) return;
  guarded("onboarding card dodge failed: ", [&] {
    const QRect frame = _card->frameGeometry();
    if (!intersects(frame, rect)) {
      _card->raise();
      return;
    }
    QScreen* screen = QGuiApplication::screenAt(rect.center());
    if (!screen) screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    if (auto spot = dodge_spot(frame, screen->availableGeometry(), rect, also_clear))
      _card->move(_card->pos() + (*spot - frame.topLeft()));
    _card->raise();
  });
}

void OnboardingController::_refresh_model() {
  guarded("onboarding model status failed: ", [&] { _ctx.model = util::object_or_empty(_host->model_status()); });
}

void OnboardingController::_show_trouble_now() {
  if (_on_try_step() && _card) _card->update_trouble(_ctx.trouble.value_or(std::string()));
}

void OnboardingController::notify(const std::string& event, const std::optional<std::string>& payload) {
  if (!is_active()) return;
  if (event == "model_state") {
    _refresh_model();
    if (!_card) return;
    const bool ready = util::string_or_empty(util::field(_ctx.model, "state")) == "ready";
    if (_waiting_model && ready) {
      _waiting_model = false;
      if (_on_try_step()) _card->show_try_ready(_steps[_index], _ctx);
    } else {
      _card->update_model(_ctx.model);
      // A failed load, or a retry after one, changes what the waiting instruction says.
      if (_waiting_model && _on_try_step()) _card->update_body(_steps[_index], _ctx);
    }
    return;
  }
  if (event == "transcribed") {
    const std::string text = util::trim(payload.value_or(std::string()));
    if (text.empty()) {
      _ctx.trouble = "I couldn't hear anything \u2014 is the right microphone connected and not muted?";
      _show_trouble_now();
      return;
    }
    _ctx.transcribed_seen = true;
    _ctx.last_transcript = text;
    _ctx.trouble.reset();
    guarded("onboarding insert mode failed: ", [&] {
      const std::string mode = _host->insert_mode();
      if (!mode.empty()) _ctx.insert_mode = mode;
    });
    if (_index < static_cast<int>(_steps.size()) && _steps[_index].advance == "event:transcribed" && _card) {
      _waiting_model = false;
      if (mode_of(_ctx) != "clipboard") _card->fill_practice(text);
      _card->show_try_success(_steps[_index], _ctx);
    }
    return;
  }
  if (event == "transcribe_failed" || event == "capture_issue") {
    if (_ctx.transcribed_seen) return;
    const std::string detail = util::trim(payload.value_or(std::string()));
    _ctx.trouble = detail.empty() ? std::string("Please try again.") : util::cp_cut(detail, 220);
    _show_trouble_now();
  }
}

}  // namespace vv::app::onboarding
