#pragma once
// The first-run tour: five cards beside the floating button that explain the button, point
// into the settings, mention the AI apps and let the user try a first dictation. The tour is
// never modal and never blocks: it narrates the model download, follows the live settings and
// reaches the app only through `OnboardingHost`, which the button implements. The card window
// is `TourCard` (tour_card.h). GUI thread only.
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"

namespace vv::app::onboarding {

class TourCard;

// Stored as `version` when a run ends; steps newer than a stored version show once more.
inline constexpr int ONBOARDING_VERSION = 2;
// "1", "true", "yes", "on" (or "show") force the full tour at launch; "0", "false", "no", "off"
// (or "hide") hide it; any case, blanks around allowed.
inline constexpr const char* ENV_OVERRIDE = "VELTRINVOICE_ONBOARDING";

// What the cards' copy follows, one per run.
struct TourContext {
  std::string hotkey;          // the record shortcut's display text; empty for none
  std::string veltrin_hotkey;  // the capture-with-voice shortcut's display text; empty for none
  std::string insert_mode = "clipboard";
  bool replay = false;
  bool transcribed_seen = false;
  std::string last_transcript;
  std::optional<std::string> trouble;
  // The last model status from the host: state, name, size, detail, pct (any may be missing).
  util::Json model = util::Json::object();
};

struct StepLink {
  std::string label;
  std::string description;
  std::string page;  // the settings window's navigation title
};

// One card, declared as data.
struct OnboardingStep {
  std::string id;
  std::string title;
  // The body for a context; may use **bold** and line feeds. Shown escaped.
  std::function<std::string(const TourContext&)> body;
  std::string kind = "info";  // info, welcome, links, try
  std::vector<std::pair<std::string, std::string>> icons;  // (icon name, caption)
  std::vector<StepLink> links;
  std::optional<std::string> primary;
  std::optional<std::string> ghost;
  // Whether the step is part of a run; always when empty.
  std::function<bool(const TourContext&)> show_if;
  std::string advance = "next";  // next, or event:transcribed
  int min_version = 1;
};

extern const std::vector<OnboardingStep> STEPS;

// The `try` card once a transcript was seen.
std::string try_success_text(const TourContext& ctx);

// The steps a launch shows, from the `onboarding` block of the configuration document `cfg`.
std::vector<OnboardingStep> pending_steps(const util::Json& cfg);
// "show", "hide" or none, from ENV_OVERRIDE (or from `raw`, the variable's value).
std::optional<std::string> env_force();
std::optional<std::string> env_force(const std::optional<std::string>& raw);
// Whether a launch opens the tour.
bool should_show(const util::Json& cfg);
// The block stored when a run over `step_ids` ends (finished or skipped).
util::Json mark_done_block(const util::Json& previous, const std::vector<std::string>& step_ids);

// What the tour needs of the app. Every operation runs on the GUI thread and may throw; the
// controller contains each failure.
class OnboardingHost {
 public:
  virtual ~OnboardingHost() = default;
  // Where a card of that size first shows, clear of the floating button.
  virtual QPoint card_pos(const QSize& size) = 0;
  // Opens the non-modal settings window on that navigation title (none: the default page).
  virtual void open_settings(const std::optional<std::string>& page) = 0;
  // A copy of the stored `onboarding` block, or an empty map.
  virtual util::Json onboarding_config() = 0;
  // Stores the block in the configuration document and saves it.
  virtual void save_onboarding(const util::Json& block) = 0;
  virtual std::string hotkey_display() = 0;
  virtual std::string veltrin_hotkey_display() = 0;
  virtual std::string insert_mode() = 0;  // clipboard, smart or insert
  virtual util::Json model_status() = 0;
  // The run has ended (finished or skipped). Never called by a shutdown.
  virtual void tour_finished() = 0;
};

// What the card window calls back.
class TourCardListener {
 public:
  virtual ~TourCardListener() = default;
  virtual void next() = 0;
  virtual void back() = 0;
  virtual void skip() = 0;
  virtual void dismiss() = 0;
  virtual void open_settings(const std::optional<std::string>& page) = 0;
};

// Where the card goes to get out of the way of `obstacle` (and of `also_clear`), within
// `area`: the nearest spot clear of every obstacle, else the nearest clear of the first; none
// when every spot covers the first. Distances are measured from `card`'s top-left.
std::optional<QPoint> dodge_spot(const QRect& card, const QRect& area, const QRect& obstacle,
                                 const std::vector<QRect>& also_clear);
// A top-left that keeps a window of `size` at `top_left` inside `area`.
QPoint clamp_into(const QPoint& top_left, const QSize& size, const QRect& area);

// One run of the tour. Created by the button, which forgets it (after the host's
// `tour_finished` has returned) once the run ended.
class OnboardingController : public QObject, public TourCardListener {
  Q_OBJECT

 public:
  OnboardingController(std::unique_ptr<OnboardingHost> host, bool replay = false, QObject* parent = nullptr);
  ~OnboardingController() override;

  void start();
  bool is_active() const { return _started && !_finished; }
  // Shows, raises and activates the card of a running tour.
  void raise_card();
  // Moves the card out of the way of `rect` (and of `also_clear`), when it covers it.
  void avoid(const QRect& rect, const std::vector<QRect>& also_clear = {});
  void next() override;
  void back() override;
  void skip() override;
  void dismiss() override;
  void open_settings(const std::optional<std::string>& page) override;
  // The app quits mid-tour: the card goes, nothing is stored and the host is not told.
  void shutdown();
  // model_state, transcribed, transcribe_failed, capture_issue; others are ignored.
  void notify(const std::string& event, const std::optional<std::string>& payload = std::nullopt);

  // For tests and the button.
  const TourContext& context() const { return _ctx; }
  const std::vector<OnboardingStep>& steps() const { return _steps; }
  int index() const { return _index; }
  bool waiting_for_model() const { return _waiting_model; }
  TourCard* card() const;

 protected:
  // The application's quit closes every window, the card among them, in no set order: a quit
  // is a shutdown, never a dismissal.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _show_step();
  void _place_card();
  void _hold_on_screen();
  void _end();
  void _take_card_down();
  void _on_theme_changed();
  void _refresh_model();
  void _show_trouble_now();
  bool _on_try_step() const;

  std::unique_ptr<OnboardingHost> _host;
  TourContext _ctx;
  std::vector<OnboardingStep> _steps;
  int _index = 0;
  QPointer<TourCard> _card;
  QMetaObject::Connection _theme_conn;
  bool _started = false;
  bool _finished = false;
  bool _waiting_model = false;
  bool _placed = false;
};

}  // namespace vv::app::onboarding
