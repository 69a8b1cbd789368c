#pragma once
// The settings window as the app opens it, for the tests of the frame and of every page: a
// floating button in a private per-user folder (its own config.json and secrets.vault, the
// vault on the machine-bound key), the settings globals loaded from that folder as the app
// loads them, and the real window opened through the button's `_open_settings`. Controls are
// found by the label of their row; Save and Cancel are clicked as a user clicks them; what
// reached config.json and the vault is read back; pages are photographed in both themes.
//
// Widgets run offscreen unless the test process made its application on a real display.
#include <QPointer>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_keystores.h"
#include "support/fake_winsys.h"
#include "support/test_env.h"
#include "veltrinvoice/util/json_text.h"

class QWidget;

#include "veltrinvoice/app/settings/settings_dialog.h"

namespace vv::app {
class FloatingButton;
}  // namespace vv::app

namespace vv::test {

struct SettingsHarnessOptions {
  // config.json of the per-user folder before the button starts (empty map: a first run).
  util::Json config = util::Json::object();
  // False: the vault finds no cipher, as on a system where secrets cannot be encrypted.
  bool vault_encrypts = true;
};

class SettingsHarness {
 public:
  explicit SettingsHarness(SettingsHarnessOptions options = {});
  ~SettingsHarness();
  SettingsHarness(const SettingsHarness&) = delete;
  SettingsHarness& operator=(const SettingsHarness&) = delete;

  app::FloatingButton& button() { return *button_; }
  // Opens the window through the button (as "Settings…" does), processes the events of its
  // showing and returns it.
  app::SettingsDialog& open(const std::optional<std::string>& page = std::nullopt);
  // The button's open window, or null.
  app::SettingsDialog* dialog() const;

  // The control of the row whose label reads `label`, on the page titled `page` (any page when
  // empty); null when there is none. The pages looked in are built first if need be.
  QWidget* control(const QString& label, const QString& page = {}) const;
  template <class T>
  T* control_as(const QString& label, const QString& page = {}) const {
    return qobject_cast<T*>(control(label, page));
  }
  // The content widget of the page titled `title` (built first if need be), or null.
  QWidget* page(const QString& title) const;

  // Clicks Save / Cancel in the footer and waits until the window is gone.
  void save();
  void cancel();
  // Waits until the last window opened is deleted (not just hidden).
  bool wait_closed(double timeout_s = 5);

  std::filesystem::path profile_dir() const;
  util::Json config_on_disk() const;
  // The vault's value for a dotted secret path ("enhance.openai.api_key"), or none.
  std::optional<std::string> vault_secret(const std::string& path) const;

  // The open window showing `title`, photographed in the light and the dark theme as
  // build/screens/settings_<slug>_<light|dark>.png (slug: the title in lower case, words joined
  // by "_"); the theme the window had comes back afterwards. Returns the two files written.
  std::vector<std::filesystem::path> screenshot_page(const QString& title, const std::string& slug = {});
  static std::string slug_of(const QString& title);

 private:
  PrivateHome home_;
  ScopedEnvVar no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // the machine-bound key
  FakeDesktop desk_;  // no shortcut reaches the real keyboard
  std::unique_ptr<app::FloatingButton> button_;
  QPointer<app::SettingsDialog> last_;
};

}  // namespace vv::test
