#pragma once
// The desktop app's own start-up: the module load (logging, configuration, settings
// globals), then the main routine (identity, the GUI application, fonts, theme, icon, the
// floating button, the deferred start-up work) and the event loop.
#include <QObject>
#include <functional>
#include <memory>

#include "veltrinvoice/util/json_text.h"

class QEvent;

namespace vv::app {

class FloatingButton;

// What a test may change about the main routine.
struct MainHooks {
  // Builds the button; a plain FloatingButton when empty.
  std::function<std::unique_ptr<FloatingButton>()> make_button;
  // Runs once the button is shown, before the event loop starts.
  std::function<void(FloatingButton&)> after_show;
  // The model-retirement sweep at start-up; the real one when empty.
  std::function<bool(util::Json& document)> retirement_sweep;
};

// The desktop app as the main program: runs the event loop and returns the process's exit code.
// Hands the updater the bridge's own state-file marker (its lock and owner-only writes).
void install_bridge_state_marker();

int run_app_main(int argc, char** argv);
int run_app_main(int argc, char** argv, const MainHooks& hooks);

namespace detail {

// macOS: a Dock click activates the running app; with the button hidden to the tray and no
// other window of the app visible, that activation brings the button back.
class ReopenFilter : public QObject {
  Q_OBJECT
 public:
  explicit ReopenFilter(FloatingButton* button);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FloatingButton* button_;
};

}  // namespace detail

}  // namespace vv::app
