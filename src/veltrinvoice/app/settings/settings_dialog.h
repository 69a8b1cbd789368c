#pragma once
// The one settings window of the desktop app: a sidebar of grouped navigation rows, a stack of
// scrollable pages and a Save / Cancel footer. The floating button creates it, places it,
// applies its result and disposes of it; the window never writes the configuration document.
//
// This header is the frame every page stands in: construction, navigation, the row toolkit the
// pages lay out their settings with, the explainer, links between pages, the warning style and
// the secret note. Each page is built by its own function over this window (pages/pages.h) and
// keeps its own state in its own struct, so pages are independent of one another.
//
// GUI thread only, except the worker reports (`reports()`), which any thread may use.
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_inputs.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/app_identity.h"

class QComboBox;
class QDialogButtonBox;
class QFrame;
class QLabel;
class QKeySequenceEdit;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace vv::mcp_bridge {
class MCPBridge;
}

namespace vv::output_actions::detail {
class ProgramHost;
}

namespace vv::app {

namespace detail {
class SettingsNav;
}

namespace settings_pages {
struct GeneralPage;
struct CapturePage;
struct SpeechPage;
struct EnhancementPage;
struct VoiceModesPage;
struct CleanupPage;
struct VocabularyPage;
struct ProfilesPage;
struct OutputActionsPage;
struct ConnectAiPage;
struct HistoryPage;
struct AppearancePage;
struct UpdatesPage;
struct PrivacyPage;
struct AboutPage;
}  // namespace settings_pages

class SettingsDialog;

// One page's state slot in the window: empty until the page is built. `operator->` and `*`
// build the page first when it is not built yet; `get()` and the bool test never do.
template <typename Page>
class LazyPage {
 public:
  LazyPage(SettingsDialog* window, settings_pages::PageIndex index) : window_(window), index_(index) {}
  LazyPage(const LazyPage&) = delete;
  LazyPage& operator=(const LazyPage&) = delete;
  // Called by the page's builder, where the page's type is complete.
  LazyPage& operator=(std::unique_ptr<Page> page) {
    page_ = Owned(page.release(), [](Page* p) { delete p; });
    return *this;
  }
  Page* get() const { return page_.get(); }
  explicit operator bool() const { return page_ != nullptr; }
  Page* operator->() const { return built(); }
  Page& operator*() const { return *built(); }

 private:
  Page* built() const;
  // The deleter comes with the page, so the window's header never needs the page's type.
  using Owned = std::unique_ptr<Page, void (*)(Page*)>;
  SettingsDialog* window_;
  settings_pages::PageIndex index_;
  Owned page_{nullptr, nullptr};
};

// What the window may ask of its owner. Each operation is optional: the window calls one only
// when the owner offers it (the member is set) and skips it otherwise.
struct SettingsOwner {
  std::function<void(bool on)> _set_hotkey_capture;
  std::function<void(double scale)> set_button_scale;
  std::function<void(double opacity)> set_button_opacity;
  std::function<void(const std::string& layout)> set_button_layout;
  std::function<void(const std::string& mode)> apply_theme_mode;
  std::function<void()> reset_button_position;
  std::function<void(const AvailableUpdate& info)> note_update_available;
  std::function<void(bool replay)> start_onboarding_tour;
  // The agent bridge as the Connect AI apps page reads it: the status line (state, detail), the
  // running bridge (null when none; owned by the owner, read on the GUI thread only), the client
  // ledger and this run's activity record.
  std::function<std::pair<std::string, std::string>()> _bridge_status_line;
  std::function<mcp_bridge::MCPBridge*()> _mcp_bridge;
  std::function<util::Json()> _bridge_clients;
  std::function<util::Json()> _bridge_activity;
};

// The handle worker threads report through. It never holds the window itself: once the
// window is gone every report is dropped, and the window never waits for a worker (only for a
// report being posted at that very moment). Reports are delivered queued on the GUI thread.
class SettingsReports {
 public:
  // Model download progress and end ("speech" or "enhance").
  void dl_tick(const QString& key, double done_mb, double total_mb);
  void dl_done(const QString& key, bool ok, const QString& error);
  // Custom local-model probe; `ok` is true, false, or none for unknown.
  void compat_done(const QString& repo, const std::optional<bool>& ok, const QString& message);
  // Manual update check: the update found, or none.
  void chk_done(const AvailableUpdate& info, const QString& error);
  void oa_test_done(bool ok, const QString& label, const QString& detail, const QString& preview);
  void mcp_test_done(bool ok, const QString& detail);
  void mcp_connect_done(const QString& client, bool ok, const QString& detail);
  // True while the window lives.
  bool window_alive() const;

 private:
  friend class SettingsDialog;
  template <typename Report>
  void _post(Report&& report);
  void _detach();

  mutable std::mutex mutex_;
  SettingsDialog* window_ = nullptr;
};

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // The amber of every warning text in the window.
  static constexpr const char* WARN_COLOR = "#E0A33E";
  // The item value of every "Custom…" entry of a model picker; never stored in the settings.
  static constexpr const char* LOCAL_CUSTOM = "__custom__";
  static constexpr int NAV_WIDTH = 190;
  static constexpr const char* DEFAULT_GROUP = "PREFERENCES";
  // A combo box carrying this dynamic property (true) is one of the two wide model pickers.
  static constexpr const char* WIDE_PICKER_PROPERTY = "vvWideModelPicker";
  static constexpr const char* HOW_IT_WORKS = "How it works";

  SettingsDialog(QWidget* parent, const SettingsInputs& inputs, SettingsOwner owner = {});
  ~SettingsDialog() override;

  // ---- What the owner calls ----
  // Selects the page whose navigation title equals `title` exactly; anything else changes nothing.
  void go_to_page(const QString& title);
  // The result map of Save (every value fresh data owned by the caller).
  util::Json result_config();
  // Restyles the whole window for the theme now in effect.
  void apply_theme();
  void show_update_available(const AvailableUpdate& info);
  // By name: the button calls it whenever a bridge client acts.
  Q_INVOKABLE void refresh_bridge_activity();
  // The start-at-login switch's wish: none when untouched or unsupported.
  std::optional<bool> autostart_desired();
  // The handle for worker threads.
  std::shared_ptr<SettingsReports> reports() const { return _reports; }

  // Set by the owner right after construction, for reverting the live previews on Cancel.
  std::optional<double> _orig_scale;
  std::optional<double> _orig_opacity;
  std::optional<std::string> _orig_theme;
  std::optional<std::string> _orig_layout;

  // ---- Page-building toolkit ----
  // Builds a scrollable page with its header, adds a group header to the sidebar when the group
  // changes and the navigation row; returns the page's body layout.
  QVBoxLayout* _page(const QString& title, const QString& description = {}, const std::string& icon = "sliders",
                     const QString& group = QString::fromLatin1(DEFAULT_GROUP), QWidget* header = nullptr);
  // A collapsed "How it works" explainer: the trigger goes into the page header, the panel
  // first into the body.
  std::pair<QWidget*, QFrame*> _make_explainer(const QString& html);
  QWidget* _label_block(const QString& label, const QString& description);
  // The row with its own top hairline (so hiding the row hides its rule), added to `body`;
  // returns (row, host) for the caller to fill.
  std::pair<QWidget*, QWidget*> _row_shell(QVBoxLayout* body, bool separator);
  // Label and description left, the control right.
  QWidget* _field(QVBoxLayout* body, const QString& label, const QString& description, QWidget* control,
                  bool separator = true);
  // Label and description above, the control at full width below.
  QWidget* _stacked(QVBoxLayout* body, const QString& label, const QString& description, QWidget* control,
                    bool separator = true);
  // A note, status line or download row right under the row above, without a hairline.
  QWidget* _note(QVBoxLayout* body, QWidget* widget, int bottom = 13);
  void _row_visible(QWidget* widget, bool visible);
  // The row's own visibility flag (not hidden), right even before the window is first shown.
  bool _row_is_visible(QWidget* widget) const;
  QWidget* _path_row(QLineEdit* edit, const QString& caption);
  void _browse_folder(QLineEdit* edit, const QString& caption);
  QLabel* _key_hint(const QString& html);
  QLabel* _secret_note();
  void _wire_page_links(QLabel* label);
  void _style_links(QLabel* label);
  void _on_hint_link(const QString& target);
  static QString _warn_css();
  // A refusal or failure next to the field it concerns: the theme's red, small and bold.
  static QString _error_css();
  static QString _error_red();
  void _on_nav_changed(int row);
  // Every combo box sized to its content; the two wide model pickers (WIDE_PICKER_PROPERTY)
  // wider, within a cap.
  void _size_combos(QWidget* root = nullptr);  // root: the whole window when null

  // The native choose-folder dialog: (parent, caption, start folder) -> the chosen folder or
  // "" when cancelled. Tests stand in their own.
  std::function<QString(QWidget*, const QString&, const QString&)> _choose_folder;

  // ---- Frame fields ----
  SettingsOwner _owner;
  SettingsWorking _w;  // the working copies every page edits
  detail::SettingsNav* _nav = nullptr;
  QStackedWidget* _stack = nullptr;
  QDialogButtonBox* _buttons = nullptr;
  QHash<QWidget*, QPointer<QWidget>> _row_of;
  std::optional<QString> _cur_group;
  std::vector<QPointer<QLabel>> _link_labels;
  bool _capturing = false;
  std::optional<QString> _capture_field;  // the field id being recorded

  // ---- Pages: each builder keeps its state here (pages/<page>.h) ----
  // A page is built the first time it is shown (the first page with the window), so opening
  // the window pays for one page, not fifteen. Testing a slot (`if (_speech)`, `.get()`) asks
  // whether its page is built and builds nothing; reaching through it (`->`, `*`) builds the
  // page first, hidden, so whoever needs a page's controls always finds them.
  LazyPage<settings_pages::GeneralPage> _general{this, settings_pages::GENERAL};
  LazyPage<settings_pages::CapturePage> _capture{this, settings_pages::CAPTURE};
  LazyPage<settings_pages::SpeechPage> _speech{this, settings_pages::SPEECH};
  LazyPage<settings_pages::EnhancementPage> _enhancement{this, settings_pages::ENHANCEMENT};
  LazyPage<settings_pages::VoiceModesPage> _voice_modes_page{this, settings_pages::VOICE_MODES};
  LazyPage<settings_pages::CleanupPage> _cleanup{this, settings_pages::CLEANUP};
  LazyPage<settings_pages::VocabularyPage> _vocabulary{this, settings_pages::VOCABULARY};
  LazyPage<settings_pages::ProfilesPage> _profiles{this, settings_pages::PROFILES};
  LazyPage<settings_pages::OutputActionsPage> _output_actions{this, settings_pages::OUTPUT_ACTIONS};
  LazyPage<settings_pages::ConnectAiPage> _connect_ai{this, settings_pages::CONNECT_AI};
  LazyPage<settings_pages::HistoryPage> _history{this, settings_pages::HISTORY};
  LazyPage<settings_pages::AppearancePage> _appearance{this, settings_pages::APPEARANCE};
  LazyPage<settings_pages::UpdatesPage> _updates{this, settings_pages::UPDATES};
  LazyPage<settings_pages::PrivacyPage> _privacy{this, settings_pages::PRIVACY};
  LazyPage<settings_pages::AboutPage> _about{this, settings_pages::ABOUT};
  // Builds page `index` (navigation order) unless it is built already; anything else changes
  // nothing.
  void _ensure_page(int index);
  bool _page_built(int index) const;
  // Every page not built yet, built hidden (Save reads every page's controls).
  void _ensure_all_pages();
  std::array<bool, settings_pages::PAGE_COUNT> _built_pages{};
  int _building_page = -1;  // the page whose builder runs now, or -1

  // ---- Shortcut recording (settings_hotkeys.cpp) ----
  // One recordable field: its keycap and the window binding it edits (none for a voice mode,
  // whose binding lives in the working list of modes).
  struct CaptureKeycap {
    QPointer<QPushButton> keycap;
    HotkeyBinding* binding = nullptr;
  };
  // Field id -> keycap, built afresh on every call: "record", "veltrin", "veltrin_novoice" and
  // "mode:<id>" for every keycap of the voice-mode cards.
  std::vector<std::pair<QString, CaptureKeycap>> _capture_buttons();
  // Connected to each keycap's click, after the click toggled it.
  void _toggle_capture(const QString& field = QStringLiteral("record"));
  void _end_capture();
  // Every keycap but `except` shows its binding again.
  void _relabel_keycaps(QPushButton* except);
  void _store_captured_hotkey(const HotkeyBinding& binding);
  void _set_parent_hotkey_capture(bool on);
  // A checkable keycap for `field`, showing `binding` ("Not set" when empty).
  QPushButton* _make_keycap(const QString& field, const HotkeyBinding& binding);

  // ---- General page (pages/general.cpp) ----
  void _result_general(util::Json& r);
  bool _streaming_filter_active();
  void _update_streaming_hint();
  void _sync_live_rows();
  void _sync_streaming_rows();
  void _on_insert_mode_changed(int index);
  void _on_hotkey_mode_changed();
  void _on_auto_stop_toggled();
  void _on_autostart_toggled();
  void _autostart_refresh_live();
  // The OS permission note for auto-insert as (title, body), or none on this platform.
  std::optional<std::pair<QString, QString>> _platform_paste_note();
  // Set by the Speech model page: refills its model list when the cadence turns streaming or back.
  std::function<void()> _refill_model_list;

  // ---- Zori & Vodaz page (pages/capture.cpp) ----
  void _result_capture(util::Json& r);
  void _sync_veltrin_autopaste();

  // ---- Speech model page (pages/speech.cpp) ----
  void _on_dl_tick(const QString& key, double done_mb, double total_mb);
  void _on_dl_done(const QString& key, bool ok, const QString& error);
  void _show_dl_error(const QString& key, const QString& error);
  void _populate_model_combo();
  void _on_model_changed();
  // None for an online model or any failure; never touches the network.
  std::optional<bool> _model_is_cached(const std::string& model_id);
  QString _lang_line(const QString& languages, const QString& url);
  QString _spec_table_html(const std::string& model_id);
  void _populate_stt_model_combo(const QString& provider, const QString& current);
  void _on_stt_model_changed();
  QString _resolve_stt_model();
  bool _device_selector_relevant();
  void _apply_device_row_visible(bool visible);
  void _update_model_dl_status(const std::string& model_id);
  // The streaming cadence narrows the model list (it follows the cadence value alone).
  bool _speech_streaming_only();
  // The model id the page's list shows; before the page is built, the one it will show.
  std::string _speech_model_shown();
  QWidget* _make_dl_row(const QString& key);
  void _sync_dl_button(const QString& key);
  void _start_download(const QString& key);
  void _delete_model(const QString& key);
  void _result_speech(util::Json& r);

  // ---- AI enhancement page (pages/enhancement.cpp) ----
  // Re-applies which provider rows show (showing a page first can reset row visibility).
  void _update_enh_rows();
  void _on_compat_done(const QString& repo, const std::optional<bool>& ok, const QString& message);
  void _update_custom_rows();
  void _update_network_hint();
  void _update_enh_lang();
  std::optional<bool> _enh_is_cached();
  void _update_enh_dl_hint();
  void _check_custom_compat();
  // The resolved local model ("" when the page is not built).
  QString _enh_local_model();
  QString _resolve_model(QComboBox* combo, QLineEdit* custom_line, const QString& fallback);
  util::Json _live_enhance_cfg();
  QString _provider_mark(const QString& ref);
  void _apply_combo_marks(QComboBox* combo, const std::vector<std::pair<QString, QString>>& table);
  void _refresh_configured_marks();
  void _set_combo_item_enabled(QComboBox* combo, int index, bool enabled);
  QString _lang_note_html(const QString& summary, const QString& url);
  void _result_enhancement(util::Json& r);

  // ---- Voice modes page (pages/voice_modes.cpp) ----
  void _rebuild_voice_mode_cards();
  void _apply_vm_expansion();
  QWidget* _voice_mode_card(const std::shared_ptr<util::Json>& mode, int index);
  QWidget* _voice_mode_routing(const std::shared_ptr<util::Json>& mode);
  // (label, model id) presets of a "Runs on" value; none for any other value.
  static std::vector<std::pair<QString, QString>> _mode_model_presets(const QString& ref);
  void _update_vm_ram_note();
  void _add_voice_mode();
  void _delete_voice_mode(int index);
  // Coalesced to one run per burst, after the current event.
  void _on_voice_modes_changed();
  void _apply_voice_modes_changed();
  void _on_output_actions_changed();
  void _refresh_vm_oa_lines();
  // Re-marks every card's providers and status line (after the AI enhancement fields changed).
  void _refresh_vm_routes();
  QString _vm_output_actions_line(const QString& mode_id);
  // The working list as a list of records.
  util::Json _voice_modes_json() const;
  // Stores a recorded shortcut on the mode; false when the mode is gone.
  bool _vm_store_hotkey(const QString& mode_id, const HotkeyBinding& binding);
  // The enhancement block as currently entered in the window.
  util::Json _vm_live_enhance() const;
  void _pick_mode_color(const std::shared_ptr<util::Json>& mode, QPushButton* swatch, QLabel* dot);
  static void _style_swatch(QPushButton* button, const QString& colour);
  static void _style_color_dot(QLabel* label, const QString& colour);
  static void _autogrow_textedit(QPlainTextEdit* edit, int min_h, int max_h);
  void _result_voice_modes(util::Json& r);

  // ---- Per-app context profiles page (pages/profiles.cpp) ----
  bool _app_detection_available();
  QString _profile_detection_text();
  static QString _profile_app_summary(const util::Json& profile);
  static QString _profile_chip_text(const util::Json& profile);
  static QString _profile_bound_text(const util::Json& profile);
  void _rebuild_profile_cards();
  void _apply_profile_expansion();
  QWidget* _profile_card(const std::shared_ptr<util::Json>& profile, int index);
  QWidget* _profile_overrides(const std::shared_ptr<util::Json>& profile);
  void _store_after_insert(QKeySequenceEdit* keys, const std::shared_ptr<util::Json>& profile);
  // Relist the voice modes of every picker / re-gate which of them can run.
  void _refresh_profile_vm_items();
  void _refresh_profile_vm_gates();
  void _add_profile();
  void _delete_profile(int index);
  void _start_profile_capture(const std::shared_ptr<util::Json>& profile, QPushButton* button, QLabel* label,
                              QProgressBar* bar);
  void _profile_capture_tick();
  void _finish_profile_capture();
  // Harmless when no countdown runs.
  void _cancel_profile_capture();
  bool _looks_like_own_app(const winsys::AppIdentity& app);
  void _result_profiles(util::Json& r);

  // ---- Output actions page (pages/output_actions.cpp, the field editor in
  //      pages/output_action_editor.cpp); state in pages/output_actions.h ----
  // The page edits `_w.output_actions` in place; Save hands it on normalised.
  void _result_output_actions(util::Json& r);
  void _rebuild_oa_cards();
  QWidget* _oa_empty_state();
  QWidget* _oa_card(const std::string& aid, const util::Json& defn);
  bool _oa_action_routed(const std::string& aid) const;
  void _oa_show_add_menu();
  void _oa_add_action(const util::Json& preset);
  void _oa_delete_action(const std::string& aid);
  void _oa_test_action(const std::string& aid);
  void _on_oa_test_done(bool ok, const QString& label, const QString& detail, const QString& preview);
  // Rebuilds the per-mode routing cards; the voice modes page calls it when its modes change.
  void _rebuild_oa_routing();
  struct OaRoutingTarget {
    std::string mode_id;  // "" for Default
    QString title;
    QString sub;
  };
  std::vector<OaRoutingTarget> _oa_routing_targets() const;
  util::Json& _oa_route_for(const std::string& mode_id);
  static QString _oa_routing_summary(const std::string& mode_id, const util::Json& route, const util::Json& defs);
  QWidget* _oa_routing_card(const std::string& mode_id, const QString& title, const QString& sub,
                            const util::Json& defs);
  // The rich-text line a voice mode's card shows about the actions it runs ("" when none);
  // labels are escaped. The voice modes page shows it (its `output_actions_line`), and hears
  // of every change through `_on_output_actions_changed`.
  QString _oa_mode_line(const QString& mode_id) const;
  // The field editor of one action card.
  void _oa_editor(const std::string& aid, const util::Json& defn, QVBoxLayout* form, QLabel* summary_lbl,
                  QLabel* title_lbl);
  QWidget* _oa_row(QVBoxLayout* form, const QString& label_text, QWidget* widget, int label_w = 110);
  QLabel* _oa_hint(QVBoxLayout* form, const QString& text, bool warn = false);
  void _oa_browse_file(QLineEdit* line_edit);
  static void _oa_insert_token(QWidget* target, const QString& token);
  static void _oa_insert_line(QWidget* target, const QString& line);
  using OaPick = std::function<void(QWidget* field, const QString& payload)>;
  QWidget* _oa_menu_box(QWidget* target, const std::vector<std::pair<QString, QString>>& entries, OaPick on_pick,
                        const QString& btn_text = QStringLiteral("Insert \u25BE"));
  QWidget* _oa_templatable(QWidget* target, const std::vector<std::string>& keys);
  static QPlainTextEdit* _autosize_edit(QPlainTextEdit* edit, int min_lines = 2, int max_lines = 8);
  static QString _oa_webhook_url_help(const QString& service, const QString& host);
  static std::pair<QString, QString> _oa_command_examples(OsKind os = current_os());
  static QString _oa_headers_to_text(const util::Json& headers);
  static util::Json _oa_text_to_headers(const QString& text);
  bool _oa_confirm_command(const util::Json& defn);
  // The confirmation and the save-file dialog as the user meets them; tests stand in their own.
  std::function<bool(const QString& program, const QString& args)> _oa_ask_confirm;
  std::function<QString(QWidget*, const QString& caption, const QString& start)> _oa_choose_file;
  // Where programs are looked up for the editor's checks (null: this system).
  const output_actions::detail::ProgramHost* _oa_program_host = nullptr;

  // ---- Connect AI apps page (pages/connect_ai.cpp) ----
  void _on_mcp_test_done(bool ok, const QString& detail);
  void _on_mcp_connect_done(const QString& client, bool ok, const QString& detail);
  void _result_connect_ai(util::Json& r);

  // ---- Cleanup page (pages/cleanup.cpp) ----
  void _sync_cleanup_rows();
  void _reset_cleanup_custom();
  void _validate_cleanup_rules();
  void _result_cleanup(util::Json& r);

  // ---- Vocabulary page (pages/vocabulary.cpp) ----
  void _sync_vocab_rows();
  void _validate_vocab();
  // Rewrites the capability note for `_w.speech_model`. The Speech model page keeps that copy
  // in step with the user's own picks and calls this after each one.
  void _refresh_vocab_capability();
  void _result_vocabulary(util::Json& r);

  // ---- History page (pages/history.cpp) ----
  void _sync_history_rows();
  void _result_history(util::Json& r);

  // ---- Appearance page (pages/appearance.cpp) ----
  void _on_size_changed(int value);
  void _on_opacity_changed(int value);
  void _on_theme_combo_changed(int index);
  void _on_layout_combo_changed(int index);
  void _reset_position();
  void _result_appearance(util::Json& r);

  // ---- Updates page (pages/updates.cpp) ----
  void _start_update_check();
  void _on_chk_done(const AvailableUpdate& info, const QString& error);
  void _set_updates_badge(bool on);
  void _on_update_now_clicked();
  void _sync_update_controls();
  void _result_updates(util::Json& r);

  // ---- About page (pages/about.cpp) ----
  QWidget* _build_logo_lockup();
  void _refresh_logo_lockup();

 signals:
  // The worker reports, each connected queued to its handler.
  void _dl_tick(const QString& key, double done_mb, double total_mb);
  void _dl_done(const QString& key, bool ok, const QString& error);
  void _compat_done(const QString& repo, const std::optional<bool>& ok, const QString& message);
  void _chk_done(const vv::app::AvailableUpdate& info, const QString& error);
  void _oa_test_done(bool ok, const QString& label, const QString& detail, const QString& preview);
  void _mcp_test_done(bool ok, const QString& detail);
  void _mcp_connect_done(const QString& client, bool ok, const QString& detail);

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::shared_ptr<SettingsReports> _reports = std::make_shared<SettingsReports>();
};

template <typename Page>
Page* LazyPage<Page>::built() const {
  if (!page_) window_->_ensure_page(index_);
  return page_.get();
}

template <typename Report>
void SettingsReports::_post(Report&& report) {
  std::lock_guard lock(mutex_);
  if (window_) report(window_);
}

}  // namespace vv::app
