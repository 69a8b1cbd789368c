// The button as the bridge's host, on the button fixture with the scripted window system:
// carry-over from worker threads and its time limit, history and window rows, activity and the
// ledger, waiting agents, and the lifecycle (start, retune, replace, port taken, status row).
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QThread>
#include <atomic>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <thread>

#include "app/button/button_fixture.h"
#include "veltrinvoice/app/app_main.h"
#include "veltrinvoice/app/agent/bridge_host.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/bridge/mcp_clients.h"
#include "veltrinvoice/bridge/mcp_state.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using testing_support::ButtonTest;
using util::Json;

// Runs `work` on a worker thread while the GUI thread keeps serving its queue.
template <class F>
void on_worker_pumping(F work) {
  // Shared by both threads, so it is atomic: the worker sets it and the pumping loop polls it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    // Set only after `work` has returned, so the GUI thread keeps serving queued calls for as long
    // as the worker may still be waiting on one. A plain join here would leave those calls
    // unserved until they timed out.
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The join also makes everything `work` wrote through its captures readable by the caller
  // without a lock.
  t.join();
}

// Listens on a loopback port the kernel picks and leaves the socket open in `fd`, so the port
// stays occupied until the caller closes it.
std::uint16_t taken_port(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for any unused port; the number it chose is known only after
  // getsockname fills `a` in again.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  // In and out: getsockname reads the buffer size from it, so it must be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Finds a port by occupying one and releasing it at once. The number was free a moment ago but is
// not reserved, so callers use it straight away.
std::int64_t host_free_port() {
  int fd = -1;
  const auto p = taken_port(fd);
  ::close(fd);
  return p;
}

class BridgeHostTest : public ButtonTest {
 protected:
  // Writes a plain red PNG of the given size into the private home and returns its path. Rows
  // report the size of the file, so the default 40 by 30 turns up again in the expected values.
  std::string image(const std::string& name, int w = 40, int h = 30) {
    const fs::path p = home_.path() / name;
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::red);
    img.save(QString::fromStdString(p.string()), "PNG");
    return p.string();
  }
  // Builds a history entry at a fixed day and time, so a row made from it carries the stamp
  // "2026-03-04 09:15". The path is left out for entries without a picture.
  static HistoryEntry entry(std::string kind, std::string text, std::optional<std::string> path = std::nullopt,
                            Json meta = Json::object()) {
    HistoryEntry e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    e.ts = "09:15";
    e.day = std::chrono::year{2026} / 3 / 4;
    e.image_path = std::move(path);
    e.meta = std::move(meta);
    return e;
  }
  // Writes the bridge's settings block. Keys in `extra` are merged last and so win over `enabled`
  // and `port`. It is called before make(), because the button is expected to have its bridge, or
  // its error, as soon as it is made.
  void enable_bridge(std::int64_t port, Json extra = Json::object()) {
    Json mcp{{"enabled", true}, {"port", port}};
    for (auto& [k, v] : extra.items()) mcp[k] = v;
    use_config(Json{{"mcp", mcp}});
  }
};

// ---- Carry-over ----

TEST_F(BridgeHostTest, WorkerThreadCallsRunOnTheGuiThreadAndFailuresComeBack) {
  auto& b = make();
  b._history = {entry("voice", "hello there  ")};
  QThread* ran_on = nullptr;
  // Replaces the button's own capture operation, to record which thread it runs on. The refusal
  // ends the call without a real capture.
  b._bridge_ops.begin_capture = [&](bool, const std::string&, const Json&) {
    ran_on = QThread::currentThread();
    return CaptureTicket::refused("scripted");
  };
  // The exception is thrown on the GUI thread and has to reach the worker's catch with its message
  // unchanged.
  b._bridge_ops.focus = [](const std::string&, const std::string&) -> Json { throw std::runtime_error("boom"); };
  const auto host = b._bridge_make_host();
  Json rows;
  std::shared_ptr<CaptureTicket> ticket;
  std::string failure;
  on_worker_pumping([&] {
    rows = host->list_history(5, "", nullptr, false);
    ticket = host->begin_capture(false, "agent", nullptr);
    try {
      host->focus_window("x", "agent");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  ASSERT_EQ(rows.size(), 1u);
  // The stored text ends in two spaces; the row has them trimmed.
  EXPECT_EQ(rows[0]["text"], "hello there");
  EXPECT_EQ(ran_on, b.thread());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(failure, "boom");
  // The button offers its questions and window tools; operations nobody offers are absent, and
  // the capture is refused, not absent.
  EXPECT_TRUE(host->begin_ask);
  EXPECT_TRUE(host->show_capture);
  // With the operations cleared, a second host is made to see which functions it leaves empty; the
  // first one was built while they were set.
  b._bridge_ops = {};
  const auto bare = b._bridge_make_host();
  EXPECT_FALSE(bare->begin_ask);
  EXPECT_FALSE(bare->show_capture);
  auto refused = bare->begin_capture(true, "agent", nullptr);  // on the GUI thread: no queue
  ASSERT_TRUE(refused);
}

// Each host call made off the GUI thread waits a limited time and then returns a fallback of its
// own: an empty list for history, null for windows, a ticket for a capture and a busy message for
// focus.
TEST_F(BridgeHostTest, StalledGuiThreadGivesTheFallbacksAndLateCallsRunHarmlessly) {
  auto& b = make();
  // Shortened so that four timeouts in a row take about a fifth of a second.
  b._bridge_marshal_timeout_s = 0.05;
  // Window listing is switched on so that the null expected below can come only from the timeout;
  // an unsupported backend gives null as well.
  desk_.backend->list_windows_supported = true;
  // One stored entry makes the empty history result distinguishable from a real answer.
  b._history = {entry("voice", "one")};
  int late_runs = 0;
  b._bridge_ops.begin_capture = [&](bool, const std::string&, const Json&) {
    ++late_runs;
    return CaptureTicket::refused("late");
  };
  b._bridge_ops.focus = [&](const std::string&, const std::string&) {
    ++late_runs;
    return Json{{"ok", true}};
  };
  const auto host = b._bridge_make_host();
  Json history, windows, focus;
  std::shared_ptr<CaptureTicket> ticket;
  // The GUI thread is blocked in join: nothing it is asked to do can run in time.
  std::thread t([&] {
    history = host->list_history(5, "", nullptr, false);
    windows = host->list_windows();
    ticket = host->begin_capture(false, "agent", nullptr);
    focus = host->focus_window("x", "agent");
  });
  // Joins without pumping events, which is what keeps the GUI thread stalled for the whole run of
  // the worker.
  t.join();
  EXPECT_EQ(history, Json::array());
  EXPECT_TRUE(windows.is_null());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(focus, (Json{{"ok", false}, {"message", BUSY_FOCUS}}));
  // Neither operation has run yet: their calls are still queued, although the worker has its
  // answers.
  EXPECT_EQ(late_runs, 0);
  // The late callables write into slots their waiters have long left.
  QCoreApplication::processEvents();
  // Two, for the capture and the focus call. The late history and window calls run too but do not
  // touch this counter.
  EXPECT_EQ(late_runs, 2);
}

// ---- Rows ----

TEST_F(BridgeHostTest, HistoryRowsKindsFilesAndRecords) {
  auto& b = make();
  const std::string shot = image("shot.png", 40, 30);
  const std::string gone = image("gone.png");
  // The file is deleted but the entry keeps its path, as when a user removes a picture by hand.
  fs::remove(gone);
  HistoryEntry no_day = entry("voice", "no day");
  // Without a day the row's stamp is the bare time, "09:15".
  no_day.day = {};
  b._history = {
      entry("veltrin", "with record", shot, Json{{"capture", {{"redacted", true}, {"source", "window"}}}}),
      entry("veltrin", "deleted", gone, Json{{"capture", {{"redacted", false}}}}),
      entry("veltrin", "no record", shot),
      entry("veltrin", "no redacted key", shot, Json{{"capture", {{"source", "odd"}}}}),
      entry("voice", "Hello World"),
      no_day,
  };
  const Json all = b._bridge_list_history(50, "", nullptr);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0]["kind"], "crop");
  EXPECT_EQ(all[0]["ts"], "2026-03-04 09:15");
  EXPECT_EQ(all[0]["path"], shot);
  EXPECT_EQ(all[0]["width"], 40);
  EXPECT_EQ(all[0]["height"], 30);
  EXPECT_EQ(all[0]["redacted"], true);
  EXPECT_EQ(all[0]["source"], "window");
  // A missing file drops every picture field, even `redacted`, which this entry's record does
  // hold.
  for (const char* k : {"path", "width", "height", "redacted", "source"}) EXPECT_FALSE(all[1].contains(k)) << k;
  EXPECT_EQ(all[2]["redacted"], "unknown");
  EXPECT_EQ(all[2]["source"], "screen");
  // A capture record without the `redacted` key counts as unknown, not as false, and the
  // unrecognised source "odd" is reported as "screen".
  EXPECT_EQ(all[3]["redacted"], "unknown");
  EXPECT_EQ(all[3]["source"], "screen");
  EXPECT_EQ(all[5]["ts"], "09:15");

  // The four crops include the one whose file is gone. "WORLD" finds "Hello World", so case is
  // ignored; "2026" and "crop" find nothing, so the query looks at neither the date nor the kind.
  // The last case shows the limit cutting six entries to two.
  struct Case {
    Json kind;
    std::string query;
    int limit;
    std::size_t rows;
  } cases[] = {{"crop", "", 50, 4}, {"voice", "", 50, 2}, {nullptr, "WORLD", 50, 1},
               {nullptr, "2026", 50, 0}, {nullptr, "crop", 50, 0}, {nullptr, "", 2, 2}};
  for (const Case& c : cases) {
    const Json rows = b._bridge_list_history(c.limit, c.query, c.kind);
    EXPECT_EQ(rows.size(), c.rows) << c.kind << " " << c.query;
    for (const Json& r : rows)
      if (c.kind == "crop") EXPECT_EQ(r["kind"], "crop");
  }
}

// One total of 1,500,000 bytes is split evenly over the pictures sent, and at most ten are sent.
// Three captures get 500,000 each; twelve get 150,000 each for the first ten, and the other two go
// without.
TEST_F(BridgeHostTest, ImageBudgetsShareTheCap) {
  auto& b = make();
  const std::string shot = image("shot.png");
  std::vector<std::int64_t> caps;
  // Records the cap handed over for each picture and then passes the file through unchanged, so
  // the check sees the budget and not the result of a compression.
  b._bridge_wire_encoder = [&](const std::string& path, std::int64_t cap) {
    caps.push_back(cap);
    return bridge_wire_copy_unchanged(path, cap);
  };
  struct Case {
    int captures;
    std::size_t encoded;
    std::int64_t cap;
  } cases[] = {{12, 10, 150'000}, {3, 3, 500'000}, {20, 10, 150'000}, {1, 1, 1'500'000}};
  for (const Case& c : cases) {
    b._history.assign(c.captures, entry("veltrin", "", shot));
    caps.clear();
    const Json rows = b._bridge_list_history(50, "", nullptr, true);
    // Comparing whole vectors checks both how many pictures were encoded and that each one got the
    // same cap.
    EXPECT_EQ(caps, std::vector<std::int64_t>(c.encoded, c.cap)) << c.captures;
    EXPECT_TRUE(rows[0]["image"].is_binary());
    EXPECT_EQ(rows[0]["mime"], "image/png");
    EXPECT_EQ(rows[0]["wire_width"], 40);
    // Index 10 is the eleventh row, the first one past the limit: it is still listed, but without
    // a picture.
    if (c.captures > 10) EXPECT_FALSE(rows[10].contains("image"));
  }
  // Without images asked for, nothing is encoded.
  caps.clear();
  b._bridge_list_history(50, "", nullptr, false);
  EXPECT_TRUE(caps.empty());
}

// The search goes from the newest entry to the oldest and passes over entries without a usable
// picture: here a deleted file, then a dictation, before the older capture is found.
TEST_F(BridgeHostTest, LastCaptureSkipsDeletedFiles) {
  auto& b = make();
  const std::string shot = image("older.png", 20, 10);
  const std::string gone = image("newer.png");
  fs::remove(gone);
  // With an empty history the answer is null.
  EXPECT_TRUE(b._bridge_last_capture().is_null());
  b._history = {entry("veltrin", "newer", gone), entry("voice", "v"),
                entry("veltrin", "older", shot, Json{{"app", "Editor"}, {"capture", {{"source", "screen"}}}})};
  const Json rec = b._bridge_last_capture();
  EXPECT_EQ(rec["text"], "older");
  EXPECT_EQ(rec["path"], shot);
  EXPECT_EQ(rec["app"], "Editor");
  EXPECT_EQ(rec["file_width"], 20);
  EXPECT_TRUE(rec["image"].is_binary());
  EXPECT_EQ(rec["info"]["source"], "screen");
}

// Null means the windows cannot be listed, whether the backend lacks support or throws; an empty
// array means they were listed and there are none. Callers can tell the two apart.
TEST_F(BridgeHostTest, WindowRowsUnavailableEmptyAndFailing) {
  auto& b = make();
  auto& ws = *desk_.backend;
  EXPECT_TRUE(b._bridge_list_windows().is_null());
  ws.list_windows_supported = true;
  EXPECT_EQ(b._bridge_list_windows(), Json::array());
  winsys::WindowRow r;
  r.title = "Notes — Editor";
  r.name = "editor";
  r.app_id = "org.editor";
  r.rect = QRect(10, 10, 300, 200);
  // The handle and the window's position are set here but do not appear in the expected row, which
  // carries only the size.
  r.handle = 42;
  winsys::WindowRow bare;
  ws.window_rows = {r, bare};
  const Json rows = b._bridge_list_windows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"title", "Notes — Editor"}, {"name", "editor"}, {"app_id", "org.editor"}, {"width", 300},
                           {"height", 200}}));
  // A default QRect has width 0, so a window with no details still gives a row.
  EXPECT_EQ(rows[1]["width"], 0);
  ws.list_windows_throws = true;
  EXPECT_TRUE(b._bridge_list_windows().is_null());
}

// ---- Activity and the ledger ----

TEST_F(BridgeHostTest, ActivityWakesOnlyForToolsAndThrottlesLedgerWrites) {
  auto& b = make();
  double epoch = 1'700'000'000.0;
  // Two clocks are in play: this one times the ledger writes, while `now_` stamps the wake. Each
  // is moved by hand.
  b._bridge_epoch_clock = [&] { return epoch; };
  const fs::path ledger = mcp_bridge::clients_path();

  // Moves the button's clock on first, so a wake would change `_last_wake_t` visibly.
  now_ += 100;
  const double woke = b._last_wake_t;
  b._bridge_note_activity("Agent", "tools/list");
  EXPECT_EQ(b._last_wake_t, woke);
  EXPECT_EQ(b._bridge_activity["client"], "Agent");
  EXPECT_EQ(b._bridge_activity["last_tool"], "tools/list");
  EXPECT_TRUE(fs::exists(ledger));  // a new client is written at once
  // Listing the tools makes the client known but does not count as a call; only the tool calls
  // below raise the total.
  EXPECT_EQ(mcp_bridge::client_calls_total(b._bridge_clients["Agent"]), 0);
  // Removed after each check, so that the file's presence later proves a new write.
  fs::remove(ledger);

  epoch += 10;
  b._bridge_note_activity("Agent", "list_windows");
  EXPECT_EQ(b._last_wake_t, now_);
  // Ten seconds after the last write the call is counted in memory only.
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_EQ(mcp_bridge::client_calls_total(b._bridge_clients["Agent"]), 1);

  // Now 60 seconds after the first write, so the ledger is written again, including the call that
  // was held back: the total read from disk is 2.
  epoch += 50;
  b._bridge_note_activity("Agent", "get_last_capture");
  ASSERT_TRUE(fs::exists(ledger));
  EXPECT_EQ(mcp_bridge::client_calls_total(mcp_bridge::load_clients()["Agent"]), 2);
  fs::remove(ledger);

  // A client cycling names: one write, not one per call; memory stays bounded.
  for (int i = 0; i < 3000; ++i) {
    // The 3000 names pass within 3 seconds of the ledger's clock.
    epoch += 0.001;
    b._bridge_note_activity("name-" + std::to_string(i), "initialize");
  }
  EXPECT_TRUE(fs::exists(ledger));
  fs::remove(ledger);
  // Fifty more new names within half a second cause no write, so being new does not get a client
  // past the throttle.
  for (int i = 0; i < 50; ++i) {
    epoch += 0.01;
    b._bridge_note_activity("more-" + std::to_string(i), "initialize");
  }
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_LE(b._bridge_clients.size(), BRIDGE_CLIENTS_MEMORY_CAP);
  // The newest name survives the cap, so it is older ones that make room.
  EXPECT_TRUE(b._bridge_clients.contains("more-49"));
}

// ---- Waiting agents ----

TEST_F(BridgeHostTest, WaitingToastOncePerMinuteAndPlainTextRows) {
  auto& b = make();
  // The empty name and the repeated "A" are dropped, and the first-seen order is kept.
  b._bridge_on_waits_changed({"A", "", "A", "R&D **bold**"});
  EXPECT_EQ(b._bridge_waiting, (std::vector<std::string>{"A", "R&D **bold**"}));
  EXPECT_EQ(b._bridge_wait_toasted["A"], now_);
  const double first = now_;
  now_ += 30;
  b._bridge_on_waits_changed({"R&D **bold**"});
  b._bridge_on_waits_changed({"R&D **bold**", "A"});  // back within 60 s: no second toast
  EXPECT_EQ(b._bridge_wait_toasted["A"], first);
  // 61 seconds after the first toast, so when A leaves and comes back it is announced again and
  // the stamp moves.
  now_ += 31;
  b._bridge_on_waits_changed({"R&D **bold**"});
  b._bridge_on_waits_changed({"R&D **bold**", "A"});
  EXPECT_EQ(b._bridge_wait_toasted["A"], now_);
  // Staying parked toasts no more.
  now_ += 100;
  b._bridge_on_waits_changed({"R&D **bold**", "A"});
  EXPECT_EQ(b._bridge_wait_toasted["A"], now_ - 100);

  QMenu menu;
  // Two items for each of the two waiting clients. The separator that follows is not counted,
  // which is why the menu holds five actions.
  EXPECT_EQ(b._add_bridge_wait_menu_items(&menu), 4);
  const auto acts = menu.actions();
  ASSERT_EQ(acts.size(), 5);
  // Qt menus take a single ampersand as a shortcut marker, so the one in the name is doubled to be
  // shown as text. The asterisks stay, since menu text is plain.
  EXPECT_EQ(acts[0]->text().toStdString(), "R&&D **bold** is waiting for your next capture");
  EXPECT_FALSE(acts[0]->isEnabled());
  EXPECT_EQ(acts[1]->text().toStdString(), "Stop sharing captures with R&&D **bold**");
  EXPECT_EQ(acts[3]->text().toStdString(), "Stop sharing captures with A");
  EXPECT_TRUE(acts[4]->isSeparator());
  // Toast text, unlike the menu's, must lose the bold markers that came in with the client's name.
  EXPECT_EQ(bridge_toast_text("R&D **bold**").find("**"), std::string::npos);

  b._bridge_on_waits_changed({});
  QMenu empty;
  EXPECT_EQ(b._add_bridge_wait_menu_items(&empty), 0);
  EXPECT_TRUE(empty.actions().isEmpty());

  // A thousand different names, one second apart, must not let the table of toast times grow
  // without limit.
  for (int i = 0; i < 1000; ++i) {
    now_ += 1;
    b._bridge_on_waits_changed({"n" + std::to_string(i)});
  }
  EXPECT_LE(b._bridge_wait_toasted.size(), BRIDGE_WAIT_TOASTED_CAP);
}

// ---- Lifecycle ----

TEST_F(BridgeHostTest, StartRetuneReplaceAndStopSharing) {
  const std::int64_t port = host_free_port();
  enable_bridge(port, Json{{"capture_stream", {{"enabled", true}}}, {"interact", {{"enabled", true}}}});
  auto& b = make();
  ASSERT_TRUE(b._mcp_bridge);
  const std::string token = b._mcp_token();
  EXPECT_EQ(token.size(), 43u);
  auto rec = mcp_bridge::read_state();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["status"], "running");
  EXPECT_EQ((*rec)["port"], port);
  EXPECT_EQ((*rec)["tools_rev"], b._mcp_bridge->tools_rev());
  EXPECT_EQ(fs::status(mcp_bridge::state_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(b._bridge_status_line(),
            std::make_pair(std::string("on"), "answering connected AI apps at http://127.0.0.1:" + std::to_string(port) + "/mcp"));
  // Marks a client as live directly, without a connection; the second call checks the plural
  // wording.
  b._mcp_bridge->_note_live("one");
  EXPECT_TRUE(b._bridge_status_line().second.ends_with(" · 1 app connected now"));
  b._mcp_bridge->_note_live("two");
  EXPECT_TRUE(b._bridge_status_line().second.ends_with(" · 2 apps connected now"));

  // Stop sharing ends only that client's waits.
  auto wa = b._mcp_bridge->park_wait("A");
  auto wb = b._mcp_bridge->park_wait("B");
  b._bridge_stop_sharing("A");
  ASSERT_TRUE(wa->ended());
  // The reason tells the waiting call why it ended: "cancelled" when the user stopped this client,
  // "off" further down when sharing itself is switched off.
  EXPECT_EQ(wa->ended()->first, "cancelled");
  EXPECT_FALSE(wb->ended());

  // The same settings again: same bridge, same token, no rewrite.
  auto* same = b._mcp_bridge.get();
  // With the record deleted, its absence after the apply shows that unchanged settings write
  // nothing.
  fs::remove(mcp_bridge::state_path());
  b._apply_bridge_settings();
  EXPECT_EQ(b._mcp_bridge.get(), same);
  EXPECT_EQ(b._mcp_token(), token);
  EXPECT_FALSE(fs::exists(mcp_bridge::state_path()));

  // A capability of the window system changing alone also rewrites it.
  fs::remove(mcp_bridge::state_path());
  desk_.backend->scroll_style_text = "posted";
  b._apply_bridge_settings();
  EXPECT_TRUE(fs::exists(mcp_bridge::state_path()));

  // A tool switch: retuned in place, record rewritten with the new fingerprint.
  const std::string rev = b._mcp_bridge->tools_rev();
  // Changing which tools are offered must change the fingerprint, and the record has to carry the
  // new one.
  rebind_settings([&](Settings& s) { s.MCP_CFG["tools"]["list_windows"] = false; });
  b._apply_bridge_settings();
  EXPECT_EQ(b._mcp_bridge.get(), same);
  EXPECT_NE(b._mcp_bridge->tools_rev(), rev);
  rec = mcp_bridge::read_state();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["tools_rev"], b._mcp_bridge->tools_rev());

  // Sharing off ends the waits with "off".
  rebind_settings([&](Settings& s) { s.MCP_CFG["capture_stream"]["enabled"] = false; });
  b._apply_bridge_settings();
  // B's wait survived both stopping A and the retune above, and ends only here.
  ASSERT_TRUE(wb->ended());
  EXPECT_EQ(wb->ended()->first, "off");

  // Another port: a new bridge; off: none, and the record is gone.
  const std::int64_t port2 = host_free_port();
  rebind_settings([&](Settings& s) { s.MCP_CFG["port"] = port2; });
  b._apply_bridge_settings();
  ASSERT_TRUE(b._mcp_bridge);
  EXPECT_EQ(b._mcp_bridge->port(), port2);
  rebind_settings([&](Settings& s) { s.MCP_CFG["enabled"] = false; });
  b._apply_bridge_settings();
  EXPECT_FALSE(b._mcp_bridge);
  EXPECT_EQ(b._bridge_status_line(), std::make_pair(std::string("off"), std::string()));
  // Switching the bridge off removes the record altogether, whereas quitting leaves one marked
  // "stopped".
  EXPECT_FALSE(mcp_bridge::read_state());
}

// A failed bind leaves the button running without a bridge, and the status line proposes another
// port.
TEST_F(BridgeHostTest, PortTakenIsAnErrorWithAHintAndTheNextApplyRetries) {
  int fd = -1;
  const std::int64_t port = taken_port(fd);
  enable_bridge(port);
  auto& b = make();
  EXPECT_FALSE(b._mcp_bridge);
  const auto [state, detail] = b._bridge_status_line();
  EXPECT_EQ(state, "error");
  ASSERT_TRUE(b._mcp_bridge_port_hint);
  EXPECT_EQ(detail, "Port " + std::to_string(port) + " is in use — pick another below (try " +
                        std::to_string(*b._mcp_bridge_port_hint) + ")");
  ::close(fd);
  // The settings are the same as before, but with no bridge running they are applied afresh, and
  // the port was released just above.
  b._apply_bridge_settings();
  EXPECT_TRUE(b._mcp_bridge);
  EXPECT_EQ(b._bridge_status_line().first, "on");
}

// Malformed settings are read leniently: "yes" switches the bridge on, 0 and a block that is not
// an object leave it off, and a wrong-typed token is replaced by a proper one of 43 characters. A
// port given as text, or as 70000, which is above the 65535 limit, is not used.
TEST_F(BridgeHostTest, JunkBlocksAndTokensNeverBreakTheStart) {
  const std::int64_t port = host_free_port();
  struct Case {
    Json mcp;
    bool runs;
    bool port_is_junk;
  } cases[] = {
      {Json{{"enabled", true}, {"port", "27200"}, {"token", 5}}, true, true},
      {Json{{"enabled", "yes"}, {"port", port}}, true, false},
      {Json{{"enabled", 0}, {"port", port}}, false, false},
      {Json{{"enabled", true}, {"port", 70000}, {"token", Json::array()}}, true, true},
      {Json("junk"), false, false},
  };
  for (const Case& c : cases) {
    // A copy, so the failure messages can still print the block as it was written in the table.
    Json mcp = c.mcp;
    if (c.port_is_junk) {
      // A junk port falls back to the default one. Whether that is free here is another
      // program's business (a copy of the app the developer runs), so the start below is
      // checked on a port of its own.
      EXPECT_EQ(mcp_bridge::normalize(mcp)["port"], mcp_bridge::default_port()) << mcp;
      mcp["port"] = port;
    }
    use_config(Json{{"mcp", mcp}});
    auto& b = make();
    EXPECT_EQ(static_cast<bool>(b._mcp_bridge), c.runs) << c.mcp;
    if (c.runs) EXPECT_EQ(b._mcp_token().size(), 43u);
    // Stopping here frees the port, which the next case binds again.
    b._stop_bridge_for_quit();
    EXPECT_FALSE(b._mcp_bridge);
  }
}

TEST_F(BridgeHostTest, QuitLeavesAStoppedRecordAndTheLedger) {
  enable_bridge(host_free_port());
  auto& b = make();
  ASSERT_TRUE(b._mcp_bridge);
  // A fixed clock, so no time passes between the note and the save at quit.
  b._bridge_epoch_clock = [] { return 1'700'000'000.0; };
  b._bridge_note_activity("Agent", "get_recent_dictations");
  // Noting a new client has already written the ledger. Deleting it shows that the save at quit
  // writes it whatever the throttle says.
  fs::remove(mcp_bridge::clients_path());
  b._stop_bridge_for_quit();
  b._save_bridge_clients_for_quit();
  const auto rec = mcp_bridge::read_state();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["status"], "stopped");
  // A stopped record gives no token, since nothing is listening that would accept it.
  EXPECT_FALSE(rec->contains("token"));
  EXPECT_EQ(mcp_bridge::client_calls_total(mcp_bridge::load_clients()["Agent"]), 1);
}

TEST_F(BridgeHostTest, TheUpdaterMarksTheRecordThroughTheBridge) {
  // Has to come before mark_updating(), which reaches the bridge's record through what is
  // installed here.
  install_bridge_state_marker();
  enable_bridge(host_free_port());
  auto& b = make();
  ASSERT_TRUE(b._mcp_bridge);
  const std::string token = b._mcp_token();
  // Loosened on purpose: the owner-only mode expected below then shows that marking the record
  // also restores its permissions.
  fs::permissions(mcp_bridge::state_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  selfupdate::running_context().mark_updating();
  auto rec = mcp_bridge::read_state();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["status"], "updating");
  // Unlike the stopped record, the updating one keeps its token.
  EXPECT_EQ((*rec)["token"], token);
  EXPECT_EQ(fs::status(mcp_bridge::state_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The quit that follows keeps the updating record.
  b._stop_bridge_for_quit();
  rec = mcp_bridge::read_state();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["status"], "updating");
}

}  // namespace
}  // namespace vv::app
