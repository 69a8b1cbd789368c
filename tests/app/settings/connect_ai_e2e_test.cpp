// The Connect AI apps page on the real app: "Settings…" from the pill's menu, the bridge switched
// on and saved, its token copied to the desktop's clipboard and used by the official MCP SDK
// client, then regenerated — saved, the old token is refused; cancelled, the old one holds.
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>
#include <iostream>
#include <sstream>

#include "app/dictation_e2e_harness.h"
#include "support/mcp_sdk_client.h"
#include "support/raw_http.h"
#include "support/x_probe.h"
#include "veltrinvoice/app/settings/pages/connect_ai.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv {
namespace {

using test::spin_until;
using util::Json;
namespace fs = std::filesystem;

const std::string SETTINGS_TITLE = "^Settings( .*)?$";
const QString PAGE = QStringLiteral("Connect AI apps (MCP)");

std::int64_t free_port() {
  const int fd = mcp_bridge::open_loopback_listener(0);
  const auto port = mcp_bridge::bound_port(fd);
  ::close(fd);
  return port;
}

// True when nothing under `p` inside `inner` would take a wheel turn for itself.
bool wheel_passes_through(QWidget* inner, const QPoint& p) {
  for (QWidget* w = inner->childAt(p); w && w != inner; w = w->parentWidget())
    if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QAbstractSlider*>(w) ||
        qobject_cast<QAbstractScrollArea*>(w))
      return false;
  return true;
}

class ConnectAiE2E : public test::DictationAppTest {
 protected:
  std::vector<std::uint64_t> windows_named(const std::string& pattern) {
    util::RunOptions o;
    o.timeout_s = 5;
    std::vector<std::uint64_t> ids;
    std::istringstream in(util::run({"xdotool", "search", "--onlyvisible", "--name", pattern}, o).out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(std::stoull(line));
    return ids;
  }

  // Where things stand inside a window of `size` on the Connect AI apps page: a twin laid out
  // here with the same fonts and theme, never shown on the screen. The token row sits far down
  // the page, so the twin takes the same wheel turns the real window gets, with the pointer on
  // the page's left margin where no control would keep them.
  struct Spots {
    QPoint nav_row, enable, wheel_at, copy, regen, save, cancel;
    int wheel_turns = 0;
  };
  Spots spots(const QSize& size, const Json& mcp) {
    assets::load_fonts();
    theme::manager().set_mode("light");
    QWidget owner;
    app::SettingsInputs inputs;
    inputs.mcp = mcp;
    app::SettingsDialog twin(&owner, inputs);
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.resize(size);
    twin.show();
    auto* row = twin._nav->row(app::settings_pages::CONNECT_AI);
    Spots s;
    s.nav_row = row->mapTo(&twin, row->rect().center());
    twin.go_to_page(PAGE);
    QApplication::processEvents();
    auto& p = *twin._connect_ai;
    QWidget* en = p.enable;
    s.enable = en->mapTo(&twin, en->rect().center());
    for (auto [button, spot] : {std::pair{QDialogButtonBox::Save, &s.save}, std::pair{QDialogButtonBox::Cancel, &s.cancel}}) {
      QWidget* b = twin._buttons->button(button);
      *spot = b->mapTo(&twin, b->rect().center());
    }

    QScrollArea* area = nullptr;
    for (QWidget* w = p.copy; w && !area; w = w->parentWidget()) area = qobject_cast<QScrollArea*>(w);
    if (!area) return s;
    QWidget* view = area->viewport();
    const QPoint at_view(4, view->height() / 2);
    s.wheel_at = view->mapTo(&twin, at_view);
    auto inside = [&](QWidget* w) {
      const QRect r(w->mapTo(view, QPoint(0, 0)), w->size());
      return view->rect().contains(r);
    };
    while (!(inside(p.copy) && inside(p.regen)) && s.wheel_turns < 60) {
      if (!wheel_passes_through(area->widget(), area->widget()->mapFrom(view, at_view))) return {};
      const QPointF local(at_view);
      QWheelEvent turn(local, view->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
      QApplication::sendEvent(view, &turn);
      QApplication::processEvents();
      ++s.wheel_turns;
    }
    s.copy = p.copy->mapTo(&twin, p.copy->rect().center());
    s.regen = p.regen->mapTo(&twin, p.regen->rect().center());
    return s;
  }

  struct Opened {
    std::uint64_t window = 0;
    QRect frame;
    Spots at;
  };
  // "Settings…", the first entry of the pill's menu, then the Connect AI apps page.
  // `mcp` is the bridge's block as the app holds it, so the twin's page reads the same.
  std::optional<Opened> open_page(test::XProbe& x, const Json& mcp) {
    const std::size_t shown_before = page_shown_count();
    if (!choose_from_menu(BUTTON_POS + QPoint(20, 20), {"Down", "Return"})) return {};
    if (!spin_until([&] { return windows_named(SETTINGS_TITLE).size() == 1; }, 10)) return {};
    Opened o;
    o.window = windows_named(SETTINGS_TITLE)[0];
    const auto g = settled_geometry(x, o.window);
    if (!g) return {};
    o.frame = QRect(g->x, g->y, g->width, g->height);
    o.at = spots(o.frame.size(), mcp);
    if (!click(o.frame.topLeft() + o.at.nav_row)) return {};
    if (!spin_until([&] { return page_shown_count() > shown_before; }, 5)) return {};
    return o;
  }
  bool scroll_to_token(const Opened& o) {
    const QPoint at = o.frame.topLeft() + o.at.wheel_at;
    if (!xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())})) return false;
    for (int i = 0; i < o.at.wheel_turns; ++i)
      if (!xdotool({"click", "5"})) return false;
    return true;
  }
  bool closed() {
    return spin_until([&] { return windows_named(SETTINGS_TITLE).empty(); }, 10);
  }

  Json state() const {
    return util::parse_json(test::read_text(profile_dir() / "mcp-bridge.json")).value_or(Json::object());
  }
  std::string running_token() const {
    const Json s = state();
    return s.value("status", "") == "running" && s.contains("token") && s["token"].is_string()
               ? s["token"].get<std::string>()
               : std::string();
  }
  // How often the app has logged showing this page (a debug line).
  std::size_t page_shown_count() const {
    if (!app_) return 0;
    const std::string log = app_->stderr_text();
    const std::string line = "Settings page shown: " + PAGE.toStdString();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  test::Child* app_ = nullptr;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // The official SDK client's verdict on `token`: the tool list's size, or its error.
  std::pair<std::size_t, std::string> sdk_tools(const std::string& token) {
    test::McpSdkClient sdk;
    if (!sdk.error().empty()) return {0, sdk.error()};
    const Json connected = sdk.step(Json{{"op", "connect_http"}, {"url", url()}, {"token", token}});
    if (connected["ok"] != true) return {0, util::dump_json(connected)};
    const Json tools = sdk.step(Json{{"op", "list_tools"}});
    sdk.step(Json{{"op", "close"}});
    if (tools["ok"] != true) return {0, util::dump_json(tools)};
    return {tools["result"]["tools"].size(), ""};
  }
  // What the bridge answers a plain initialize carrying `token`.
  int http_status(const std::string& token) {
    test::RawConnection c(port_);
    if (!c.connected()) return -1;
    const Json init = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", "2025-03-26"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "raw-check"}, {"version", "1"}}}}}};
    c.send(test::post_text("/mcp", util::dump_json(init),
                           {{"Authorization", "Bearer " + token},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json, text/event-stream"}}));
    auto r = c.read_head(10);
    return r ? r->status : -1;
  }
  std::optional<std::string> clipboard() {
    util::RunOptions o;
    o.timeout_s = 5;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    auto r = util::run({"xclip", "-o", "-selection", "clipboard"}, o);
    if (!r.ok()) return std::nullopt;
    return r.out;
  }

  std::int64_t port_ = 0;
};

TEST_F(ConnectAiE2E, BridgeSwitchedOnAndSavedServesTheCopiedTokenAndARegeneratedTokenReplacesItOnlyOnSave) {
  install_model();
  port_ = free_port();
  const Json off = {{"enabled", false}, {"port", port_}};
  write_config({{"theme", "light"}, {"mcp", off}});

  util::Environ env = app_env();
  env["WHISPER_DEBUG"] = "true";  // the page shown is a debug line
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  app_ = &app;
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
  ASSERT_TRUE(app.running()) << app.stderr_text();
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());

  // The bridge switched on in the page and saved: it runs, its token kept out of config.json.
  auto page = open_page(x, off);
  ASSERT_TRUE(page) << app.stderr_text();
  ASSERT_FALSE(page->at.copy.isNull()) << "no wheel-safe spot on the page's margin";
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.enable));
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.save));
  ASSERT_TRUE(closed());
  ASSERT_TRUE(spin_until([&] { return !running_token().empty(); }, 15))
      << util::dump_json(state()) << "\n" << app.stderr_text();
  const std::string first = running_token();
  EXPECT_EQ(state()["port"], port_);
  ASSERT_EQ(first.size(), 43u);
  const std::string config = test::read_text(profile_dir() / "config.json");
  EXPECT_EQ(config.find(first), std::string::npos);
  const Json saved = util::parse_json(config).value_or(Json::object());
  EXPECT_EQ(saved["mcp"]["enabled"], true) << config;
  EXPECT_EQ(saved["mcp"].value("token", ""), "") << config;

  const Json on = {{"enabled", true}, {"port", port_}, {"token", first}};
  // Copy puts the token on the desktop's clipboard; the SDK client lists the tools with it.
  page = open_page(x, on);
  ASSERT_TRUE(page) << app.stderr_text();
  ASSERT_TRUE(scroll_to_token(*page));
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.copy));
  if (util::which("xclip")) {
    EXPECT_TRUE(spin_until([&] { return clipboard() == first; }, 5))
        << "clipboard holds '" << clipboard().value_or("(nothing)").size() << "' characters";
  } else {
    std::cout << "xclip is not installed: the clipboard's content is not read back\n";
  }
  test::save_screen(area_shot(page->frame), "settings_e2e_connect_ai");
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.cancel));
  ASSERT_TRUE(closed());
  {
    const auto [n, error] = sdk_tools(first);
    EXPECT_EQ(error, "");
    EXPECT_GT(n, 0u);
  }

  // Regenerate, then Cancel: nothing changes.
  page = open_page(x, on);
  ASSERT_TRUE(page) << app.stderr_text();
  ASSERT_TRUE(scroll_to_token(*page));
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.regen));
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.cancel));
  ASSERT_TRUE(closed());
  EXPECT_EQ(running_token(), first);
  {
    const auto [n, error] = sdk_tools(first);
    EXPECT_EQ(error, "");
    EXPECT_GT(n, 0u);
  }

  // Regenerate, then Save: the old token is refused, the new one serves.
  page = open_page(x, on);
  ASSERT_TRUE(page) << app.stderr_text();
  ASSERT_TRUE(scroll_to_token(*page));
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.regen));
  ASSERT_TRUE(click(page->frame.topLeft() + page->at.save));
  ASSERT_TRUE(closed());
  ASSERT_TRUE(spin_until([&] { return !running_token().empty() && running_token() != first; }, 15))
      << util::dump_json(state());
  const std::string second = running_token();
  EXPECT_EQ(test::read_text(profile_dir() / "config.json").find(second), std::string::npos);
  EXPECT_EQ(http_status(first), 401);
  {
    const auto [n, error] = sdk_tools(first);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(error, "");
  }
  {
    const auto [n, error] = sdk_tools(second);
    EXPECT_EQ(error, "");
    EXPECT_GT(n, 0u);
  }

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
