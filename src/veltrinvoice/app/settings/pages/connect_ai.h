#pragma once
// The Connect AI apps (MCP) page's own state: its bridge switches, token and connections,
// held by the settings window for its life.
#include <QPointer>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltrinvoice/util/json_text.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTimer;
class QWidget;

namespace vv::ui_controls {
class ToggleSwitch;
class SettingsCombo;
}  // namespace vv::ui_controls

namespace vv::app {
class SettingsDialog;
}

namespace vv::app::settings_pages {

// The address behind "Full setup guide ↗": a page of the product's web site (a build setting).
inline constexpr const char* MCP_SETUP_GUIDE_URL = "https://veltrinvoice.example/guide/connect-ai-apps";
inline constexpr const char* MCP_OTHER_CLIENT = "Other (any MCP client)";
inline constexpr double MCP_REFRESH_MS = 2000;
inline constexpr double MCP_TEST_TIMEOUT_S = 6.0;

struct ConnectAiPage {
  using Switch = ui_controls::ToggleSwitch;

  Switch* enable = nullptr;
  QLabel* status = nullptr;
  QLabel* preset_note = nullptr;
  std::map<std::string, Switch*> tools;
  Switch* autocap = nullptr;
  QLabel* autocap_warn = nullptr;
  ui_controls::SettingsCombo* scope = nullptr;
  Switch* stream = nullptr;
  Switch* interact = nullptr;
  QLabel* access_state = nullptr;
  QPushButton* grant = nullptr;
  QLineEdit* port = nullptr;
  QLabel* port_error = nullptr;  // the refusal of the port entry, shown as it is typed
  QLineEdit* token = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* regen = nullptr;
  QPushButton* test = nullptr;
  QLabel* msg = nullptr;
  QLabel* activity = nullptr;
  QTimer* timer = nullptr;
  bool busy = false;  // a self-test is in flight

  // The connect section.
  std::vector<std::string> found;
  QLabel* found_note = nullptr;
  std::map<std::string, QPushButton*> connect_btns;
  std::map<std::string, QLabel*> connect_status;
  std::map<std::string, double> awaiting;
  bool setup_open = false;
  QWidget* setup_panel = nullptr;
  QLabel* chevron = nullptr;
  ui_controls::SettingsCombo* picker = nullptr;
  QLabel* detect_note = nullptr;
  QLabel* steps = nullptr;
  QLabel* snippet = nullptr;
  QHBoxLayout* actions = nullptr;

  // Seams, each defaulting to the real thing: the desktop's handler for links and local files
  // (true when it took them), the save dialog (the chosen path, "" when cancelled), the preset's
  // confirmation box (its result) and the registration's time limit.
  std::function<bool(const QUrl&)> open_url;
  std::function<QString(QWidget*, const QString& caption, const QString& path, const QString& filter)> save_file;
  std::function<int(QMessageBox&)> exec_box;
  double registration_limit_s = 30.0;
};

// The page's pieces the tests and the window reach by name.
QString _help_html_mcp();
std::string _mcp_server_name();
std::string _mcp_scroll_style();
std::int64_t _mcp_port_int(SettingsDialog& d);
// Why the port field's entry will not be used (it names the port Save keeps instead), or
// empty when the entry is a usable port.
QString _mcp_port_refusal(SettingsDialog& d);
QString _mcp_status_html(const std::string& state, const std::string& detail);
QString _mcp_connected_now_html(const std::string& detail = {});
std::map<std::string, double> _mcp_live_clients(SettingsDialog& d);
void _mcp_refresh_live(SettingsDialog& d);
void _mcp_refresh_wizard(SettingsDialog& d);
void _sync_mcp_autocap_rows(SettingsDialog& d);
bool _mcp_confirm_preset(SettingsDialog& d);
void _on_mcp_preset_clicked(SettingsDialog& d);
void _mcp_apply_preset(SettingsDialog& d);
void _on_mcp_copy_token(SettingsDialog& d);
void _on_mcp_regen_token(SettingsDialog& d);
void _on_mcp_test_clicked(SettingsDialog& d);
void _on_mcp_connect_clicked(SettingsDialog& d, const std::string& client);
void _mcp_show_connect_status(SettingsDialog& d, const std::string& client, const QString& html);
bool _mcp_bridge_running_now(SettingsDialog& d);
std::string _mcp_waiting_suffix(SettingsDialog& d);
std::pair<bool, std::string> _mcp_install_mcpb_for_desktop(SettingsDialog& d);
void _on_mcp_export_mcpb(SettingsDialog& d);
void _on_mcp_open_claude_dir(SettingsDialog& d);
void _mcp_copy_text(SettingsDialog& d, const QString& text);
void _mcp_open_url(SettingsDialog& d, const QUrl& url);
// The activity label's lines from the live set, this run's activity record and the ledger.
std::vector<std::string> _mcp_activity_lines(const std::map<std::string, double>& live, const util::Json& activity,
                                             const util::Json& ledger, std::optional<double> now = std::nullopt);

// The self-test's three requests over one connection to 127.0.0.1:port: (ok, detail).
std::pair<bool, std::string> _mcp_bridge_self_test(std::int64_t port, const std::string& token,
                                                   double timeout_s = MCP_TEST_TIMEOUT_S);

}  // namespace vv::app::settings_pages
