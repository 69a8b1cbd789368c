/*
 * Builds a settings window in the state a given config.json leads to, then finds and clicks its
 * controls. The constructor writes the file, loads it, publishes the derived settings and only
 * then creates the button, since each step uses the result of the one before. Lookups start from
 * dialog(), which asks the button for its window, so they give null while none is open. last_
 * follows the window opened most recently, which lets wait_closed() see its destruction. Settings,
 * theme and secret store state belong to the process, so the destructor puts them back for the
 * next test.
 */
#include "support/settings_harness.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include "support/gui_app.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::test {

namespace {

void process_events() {
  // Handling one event can post others, so a single pass might leave the window half laid out.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

}  // namespace

SettingsHarness::SettingsHarness(SettingsHarnessOptions options) {
  gui_app();
  // The static initialiser runs once per process, so further harnesses do not load the fonts
  // again.
  static const bool fonts_loaded = (assets::load_fonts(), true);
  (void)fonts_loaded;
  // Clears what an earlier test left in the secret store before load_config() reads secrets from
  // it.
  secret_store::detail::reset_state();
  if (!options.vault_encrypts) secret_store::detail::set_cipher_available_override(false);
  write_text(profile_dir() / "config.json", util::dump_json(options.config, util::JsonTextOptions::indented(2)));
  // As the app loads them: the document with its secrets from the vault, then the globals.
  util::Json doc = load_config();
  // An unusable document is replaced by an empty object, the same start as a first run.
  if (!doc.is_object()) doc = util::Json::object();
  app::publish_settings(app::derive_settings(doc, std::nullopt));
  theme::manager().set_mode(app::settings()->THEME);

  app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = profile_dir();
  button_ = std::make_unique<app::FloatingButton>(o);
}

SettingsHarness::~SettingsHarness() {
  // The button and its window go first, while the settings and theme they use are still in place.
  button_.reset();
  QApplication::processEvents();  // deferred deletions of the window and its pieces
  theme::manager().set_mode("system");
  app::publish_settings(app::Settings{});
  secret_store::detail::set_cipher_available_override(std::nullopt);
  secret_store::detail::reset_state();
}

app::SettingsDialog& SettingsHarness::open(const std::optional<std::string>& page) {
  button_->_open_settings(page);
  process_events();
  app::SettingsDialog* d = dialog();
  // Throwing here lets open() return a reference that tests can use without a null check.
  if (!d) throw std::runtime_error("the settings window did not open");
  last_ = d;
  return *d;
}

app::SettingsDialog* SettingsHarness::dialog() const {
  return qobject_cast<app::SettingsDialog*>(button_->_settings_dialog.data());
}

QWidget* SettingsHarness::page(const QString& title) const {
  app::SettingsDialog* d = dialog();
  if (!d) return nullptr;
  for (int i = 0; i < d->_nav->count(); ++i) {
    if (d->_nav->item_text(i) != title) continue;
    // A page is built when first shown; asked for, it is built (not shown) as it would be.
    d->_ensure_page(i);
    // The stack holds each page wrapped in a scroll area; callers want the content inside it.
    auto* scroll = qobject_cast<QScrollArea*>(d->_stack->widget(i));
    return scroll ? scroll->widget() : nullptr;
  }
  return nullptr;
}

QWidget* SettingsHarness::control(const QString& label, const QString& page_title) const {
  app::SettingsDialog* d = dialog();
  if (!d) return nullptr;
  // Any page: every page, as if each had been shown.
  if (page_title.isEmpty()) d->_ensure_all_pages();
  // With no page title the whole window is the scope, so the row of any page can match.
  QWidget* scope = page_title.isEmpty() ? static_cast<QWidget*>(d) : page(page_title);
  if (!scope) return nullptr;
  // The map runs from control to row, so finding a control by its label means walking all entries.
  // If several rows in scope carry the same label, the first in map order is returned.
  for (auto it = d->_row_of.cbegin(); it != d->_row_of.cend(); ++it) {
    QWidget* row = it.value();
    if (!row || !scope->isAncestorOf(row)) continue;
    for (QLabel* l : row->findChildren<QLabel*>(QStringLiteral("fieldLabel")))
      if (l->text() == label) return it.key();
  }
  return nullptr;
}

bool SettingsHarness::wait_closed(double timeout_s) {
  return spin_until(
      [&] {
        // Deferred deletions are sent explicitly, because the QPointer turns null only when the
        // window object is destroyed, not when it is hidden.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return last_.isNull() && button_->_settings_dialog.isNull();
      },
      timeout_s);
}

void SettingsHarness::save() {
  // Clicking the real button runs whatever is connected to it. With no window open the click is
  // skipped and the wait ends at once if the last one is already gone.
  if (app::SettingsDialog* d = dialog()) d->_buttons->button(QDialogButtonBox::Save)->click();
  wait_closed();
}

void SettingsHarness::cancel() {
  if (app::SettingsDialog* d = dialog()) d->_buttons->button(QDialogButtonBox::Cancel)->click();
  wait_closed();
}

std::filesystem::path SettingsHarness::profile_dir() const { return _user_app_dir(); }

util::Json SettingsHarness::config_on_disk() const {
  auto j = util::parse_json(read_text(profile_dir() / "config.json"));
  // A file that does not parse gives a null value, which a test can tell from an empty object.
  return j ? *j : util::Json();
}

std::optional<std::string> SettingsHarness::vault_secret(const std::string& path) const {
  return secret_store::get(path);
}

std::string SettingsHarness::slug_of(const QString& title) {
  std::string out;
  bool gap = false;
  for (QChar c : title.toLower()) {
    if (c.isLetterOrNumber()) {
      // A separator is written only when another letter or digit follows, so runs collapse and the
      // ends stay bare: " Voice & Text!" becomes "voice_text".
      if (gap && !out.empty()) out += '_';
      out += static_cast<char>(c.toLatin1());
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

std::vector<std::filesystem::path> SettingsHarness::screenshot_page(const QString& title, const std::string& slug) {
  std::vector<std::filesystem::path> written;
  app::SettingsDialog* d = dialog();
  if (!d) return written;
  d->go_to_page(title);
  // Read before the loop, which changes the mode; it is applied again after the last picture.
  const std::string before = theme::manager().mode();
  const std::string name = slug.empty() ? slug_of(title) : slug;
  for (const char* mode : {"light", "dark"}) {
    button_->apply_theme_mode(mode);
    process_events();
    const auto path = save_screen(d->grab().toImage(), "settings_" + name + "_" + mode);
    // An empty path from save_screen is left out, so the result can hold fewer than two entries.
    if (!path.empty()) written.push_back(path);
  }
  button_->apply_theme_mode(before);
  process_events();
  return written;
}

}  // namespace vv::test
