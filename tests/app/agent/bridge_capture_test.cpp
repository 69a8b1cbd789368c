// Agent captures on the button fixture with a scripted window system: the path check, cutting
// the desktop grab, a requested capture's refusals and its race, the auto captures of every
// scope with their entries, toasts and pulse, the failures that must not half-record, and
// sharing a user's capture with agents parked on the capture stream.
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/button/button_fixture.h"
#include "support/log_files.h"
#include "veltrinvoice/app/agent/bridge_capture.h"
#include "veltrinvoice/app/history/history_store.h"
#include "veltrinvoice/veltrin/storage.h"
#include "veltrinvoice/veltrin/types.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using testing_support::ButtonTest;
using testing_support::FakeCapture;
using util::Json;

// The three test colours differ in every channel, and the captures are saved as PNG, which is
// lossless, so a test can tell by comparing one pixel exactly which layer an image came from.
const QColor DESK(10, 20, 30);

// Gets a loopback port by leaving the port number at zero, which makes the kernel choose a free
// one at the bind. The number is read back from the socket, which is then closed so that the
// bridge can bind the port itself.
std::int64_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the room available and writes back the length used, so it must hold
  // the full size before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel reports the port in network byte order; the config needs it in the host's order.
  return ntohs(a.sin_port);
}
// The scripted window as it appears on the desktop grab. This colour in a saved file means the
// image was cut from the screen.
const QColor WIN(200, 40, 60);
// The same window's content when it is grabbed directly. It differs from the window's colour on
// the desktop, so a test can tell a direct grab from a screen crop.
const QColor OWN(40, 200, 90);

// The scripted desktop plus a window's own content and a foreground application.
class AgentDesk : public test::FakeWindowSystem {
 public:
  // What a direct window grab returns. Unset means the window gave no content; a set value with a
  // null image is the other way such a grab can fail.
  std::optional<winsys::WindowGrab> own;
  bool own_throws = false;
  std::vector<std::string> own_asked;
  std::optional<winsys::AppIdentity> fg;
  // Notes the title before it throws or returns, so a failed grab is counted as asked for too.
  std::optional<winsys::WindowGrab> grab_window(const winsys::WindowRow& row) override {
    own_asked.push_back(row.title);
    if (own_throws) throw std::runtime_error("window went away");
    return own;
  }
  std::optional<winsys::AppIdentity> foreground_app() override { return fg; }
};

// A capture tool stand-in whose start the test scripts.
class ScriptedCapture : public FakeCapture {
 public:
  // Counts every start that reaches the tool, including those that throw or stay idle. A request
  // refused earlier leaves it unchanged.
  int toggles = 0;
  bool throws = false;
  // Makes a start return normally without the tool becoming active, as opposed to failing with an
  // exception.
  bool stays_idle = false;
  std::function<void()> during;  // runs inside the start, like the overlay's event pumping
  // The order matters: the tool becomes active only after the hook has run. A request that arrives
  // inside the hook therefore finds the tool still idle and has to be refused on other grounds.
  void toggle(bool with_voice) override {
    ++toggles;
    if (throws) throw std::runtime_error("no overlay today");
    if (during) during();
    voice = with_voice;
    if (!stays_idle) is_active = true, st = "selecting";
  }
};

// Gives an empty string both when there is no toast and when one exists but is hidden, so a test
// comparing text also proves that the toast is on show.
QString toast_of(FloatingButton& b) {
  return b._toast_widget && b._toast_widget->isVisible() ? b._toast_widget->text() : QString();
}

class BridgeCaptureTest : public ButtonTest {
 protected:
  // The base fixture sets up first, then this desktop is installed as the window system. The test
  // keeps its own share of the object, so it can go on changing the script after the button has
  // been made.
  void SetUp() override {
    ButtonTest::SetUp();
    winsys::detail::install(desk_agent_);
    save_dir_ = home_.path() / "captures";
    use_config(Json{{"veltrin", {{"save_dir", save_dir_.string()}}}, {"history_enabled", true}});
  }
  // A desktop grab of the primary screen's size: the background with the window painted in.
  void script_desktop(double dpr = 1.0) {
    // The grab's pixel (0, 0) is the top left corner of all screens together, which need not be
    // desktop (0, 0). The window at desktop (100, 50) is therefore painted at that point minus the
    // corner, times the ratio: at 1.5 with the corner at 0, pixel (150, 75), 300 by 180 pixels.
    const QRect g = *screens_union();
    QPixmap pm(int(g.width() * dpr), int(g.height() * dpr));
    pm.fill(DESK);
    QPainter p(&pm);
    p.fillRect(QRect(int((100 - g.x()) * dpr), int((50 - g.y()) * dpr), int(200 * dpr), int(120 * dpr)), WIN);
    // The painter has to let go of the pixmap before it is changed and handed on.
    p.end();
    // The ratio is set after painting. Set earlier, it would make the painter scale the
    // coordinates a second time, as they are already in pixels.
    pm.setDevicePixelRatio(dpr);
    desk_agent_->composite_grab = pm;
  }
  // For calls that must be answered by the time they return, such as refusals and auto captures. A
  // ticket still waiting for the user fails the test here and yields a null value.
  Json answer(const std::shared_ptr<CaptureTicket>& t) {
    EXPECT_TRUE(t && t->is_set());
    return t && t->result() ? *t->result() : Json();
  }
  // Writes a real, decodable PNG, since the path check looks at the content and not just the
  // extension. The path comes back as given, with links unresolved, so tests compare against the
  // canonical form where the code resolves it.
  std::string png(const fs::path& p, int w = 8, int h = 6) {
    fs::create_directories(p.parent_path());
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::blue);
    img.save(QString::fromStdString(p.string()), "PNG");
    return p.string();
  }
  static HistoryEntry entry(const std::string& path, Json meta = Json::object()) {
    HistoryEntry e;
    e.kind = "veltrin";
    e.image_path = path;
    e.meta = std::move(meta);
    return e;
  }

  std::shared_ptr<AgentDesk> desk_agent_ = std::make_shared<AgentDesk>();
  fs::path save_dir_;
};

// ---- The path check ----

TEST_F(BridgeCaptureTest, PathCheckAdmitsOnlyTheAppsOwnCapturesAfterResolvingLinks) {
  auto& b = make();
  const std::string chosen = png(save_dir_ / "veltrin-a.png");
  const std::string kept = png(history_store::images_dir() / "kept.png");
  const fs::path default_dir = veltrin::veltrin_dir();
  const std::string in_default = png(default_dir / "veltrin-bridge-capture-test.png");
  const std::string outside = png(home_.path() / "elsewhere" / "photo.png");
  // This folder is neither the chosen one, the history images folder nor the default one. The file
  // is admitted only because a history entry below names it.
  const std::string held = png(home_.path() / "held" / "history-held.png");
  fs::create_directories(save_dir_ / "sub");
  // The two links test opposite directions. This one sits in the chosen folder but points outside
  // and must be refused; the next sits outside but points at a capture and must be admitted. Only
  // the resolved target counts.
  fs::create_symlink(outside, save_dir_ / "veltrin-link.png");
  fs::create_symlink(chosen, home_.path() / "into.png");
  test::write_text(save_dir_ / "notes.txt", "not an image");
  test::write_text(save_dir_ / "fake.png", "not an image either");
  b._history = {entry(held)};
  // An admitted path is returned in resolved form, so the wanted values are canonical paths too,
  // even for the file reached through a link.
  const std::string real_chosen = fs::canonical(chosen).string();

  struct Case {
    std::string name, path;
    // No value means the path must be refused.
    std::optional<std::string> want;
  } cases[] = {
      {"chosen folder", chosen, real_chosen},
      {"history images", kept, fs::canonical(kept).string()},
      {"default folder", in_default, fs::canonical(in_default).string()},
      {"a history image stored elsewhere", held, fs::canonical(held).string()},
      {"a link from outside into the folder", (home_.path() / "into.png").string(), real_chosen},
      {"a folder", (save_dir_ / "sub").string(), std::nullopt},
      {"a file outside", outside, std::nullopt},
      {"a link leading out of the folder", (save_dir_ / "veltrin-link.png").string(), std::nullopt},
      {"a text file in the folder", (save_dir_ / "notes.txt").string(), std::nullopt},
      {"a .png that is no image", (save_dir_ / "fake.png").string(), std::nullopt},
      {"a missing file", (save_dir_ / "gone.png").string(), std::nullopt},
      {"a dot-dot walk out", (save_dir_ / ".." / "elsewhere" / "photo.png").string(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(b._bridge_capture_path(c.path), c.want) << c.name;

  // A broad chosen folder (the home) admits images only, never other files.
  use_config(Json{{"veltrin", {{"save_dir", home_.path().string()}}}});
  // The same photo was refused above. Now the chosen folder is the home, which contains it, so it
  // passes.
  EXPECT_EQ(b._bridge_capture_path(outside), fs::canonical(outside).string());
  EXPECT_EQ(b._bridge_capture_path((save_dir_ / "notes.txt").string()), std::nullopt);

  // The empty path: the newest capture whose image still exists; none gives nothing.
  b._history = {entry((save_dir_ / "gone.png").string()), entry(chosen), entry(held)};
  // History runs from newest to oldest. The first entry's file is missing, so it is skipped and
  // the second one is the answer; the third is not needed.
  EXPECT_EQ(b._bridge_capture_path(""), real_chosen);
  b._history = {entry((save_dir_ / "gone.png").string())};
  EXPECT_EQ(b._bridge_capture_path(""), std::nullopt);
  // The default folder is picked by the app's code and not by this test, so the image put there is
  // removed by hand.
  fs::remove(in_default);
}

TEST_F(BridgeCaptureTest, InfoForPathFindsTheEntryHoldingTheImage) {
  auto& b = make();
  const std::string a = png(save_dir_ / "veltrin-a.png");
  const Json rec{{"source", "window"}, {"width", 8}};
  // The image is held by two entries, "Editor" and the older "Older". The lookup must skip the
  // entry for another image and stop at the newest match.
  b._history = {entry(png(save_dir_ / "veltrin-b.png"), Json{{"app", "Other"}}),
                entry(a, Json{{"app", "Editor"}, {"capture", rec}}), entry(a, Json{{"app", "Older"}})};
  EXPECT_EQ(b._bridge_info_for_path(fs::canonical(a).string()), std::make_pair(rec, std::string("Editor")));
  // A capture record that is not an object counts as no record, so the caller gets null and not
  // the junk text.
  b._history = {entry(a, Json{{"capture", "junk"}})};
  EXPECT_EQ(b._bridge_info_for_path(a), std::make_pair(Json(nullptr), std::string()));
  EXPECT_EQ(b._bridge_info_for_path((save_dir_ / "nope.png").string()), std::make_pair(Json(nullptr), std::string()));
  EXPECT_EQ(b._bridge_info_for_path(""), std::make_pair(Json(nullptr), std::string()));
}

// ---- Cutting the desktop grab ----

TEST(DesktopCrop, RoundsHalvesToEvenClipsAndRefusesWhatLiesOffTheGrab) {
  // A plain TEST has no fixture to create the application object, and Qt needs one before any
  // QPixmap is made.
  ASSERT_NE(test::gui_app(), nullptr);
  QPixmap pm(300, 200);
  pm.fill(Qt::black);
  struct Case {
    // The origin and the rectangle are in logical desktop coordinates, while the wanted size is in
    // pixels of the grab. With the grab starting at -150, logical 0 is pixel 150; a rectangle from
    // -20 to 30 on a grab starting at 0 keeps its last 30 columns.
    const char* name;
    double dpr;
    QPoint origin;
    QRect rect;
    QSize want;  // empty: a null image
  } cases[] = {
      {"inside at 1.0", 1.0, {0, 0}, {10, 10, 50, 40}, {50, 40}},
      {"ratio 1.5, odd place and size", 1.5, {0, 0}, {3, 5, 7, 9}, {10, 14}},  // 10.5 -> 10, 13.5 -> 14
      {"partly off the left edge", 1.0, {0, 0}, {-20, 0, 50, 10}, {30, 10}},
      {"wholly off", 1.0, {0, 0}, {400, 0, 50, 10}, {}},
      {"touching the far edge from outside", 1.0, {0, 0}, {300, 0, 5, 5}, {}},
      {"a million out", 1.0, {0, 0}, {-1000000, -1000000, 1000000, 1000000}, {}},
      {"a huge rect over everything", 2.0, {0, 0}, {-1000000, -1000000, 2000000, 2000000}, {300, 200}},
      {"a left screen at -150 (the seam at 0)", 1.0, {-150, 0}, {0, 0, 20, 20}, {20, 20}},
      {"empty", 1.0, {0, 0}, {10, 10, 0, 5}, {}},
  };
  for (const Case& c : cases) {
    // Only the ratio changes between cases. The pixmap stays 300 by 200 pixels, so at 2.0 it
    // covers 150 by 100 logical units, yet the huge rectangle still yields all 300 by 200 pixels.
    pm.setDevicePixelRatio(c.dpr);
    const QImage got = desktop_crop(pm, c.origin, c.rect);
    // A default QSize is invalid and counts as empty, which is how the table marks the cases that
    // must give a null image.
    if (c.want.isEmpty()) {
      EXPECT_TRUE(got.isNull()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.isNull()) << c.name;
    EXPECT_EQ(got.size(), c.want) << c.name;
    // The cut keeps the grab's ratio, so its logical size still matches the rectangle asked for.
    EXPECT_DOUBLE_EQ(got.devicePixelRatio(), c.dpr) << c.name;
  }
  // The cut comes from the right place: a seam at x = 150 between two colours.
  QPixmap two(300, 100);
  two.fill(Qt::red);
  // The temporary painter is destroyed at the end of this statement, so the pixmap is free again
  // when it is cut below.
  QPainter(&two).fillRect(150, 0, 150, 100, Qt::green);
  const QImage right = desktop_crop(two, {-150, 0}, {0, 10, 20, 20});  // logical 0 = pixel 150
  // Pixel 150 is the first green column. A cut that ignored the origin would start at pixel 0 and
  // come out red.
  EXPECT_EQ(right.pixelColor(0, 0), QColor(Qt::green));
  EXPECT_TRUE(desktop_crop(QPixmap(), {0, 0}, {0, 0, 5, 5}).isNull());
}

// ---- A requested capture ----

TEST_F(BridgeCaptureTest, RequestedCaptureRefusesInOrderThenOpensTheOverlayWithATicket) {
  auto& b = make();
  auto cap = std::make_unique<ScriptedCapture>();
  // The reference is taken before the tool is moved into the button and stays valid for as long as
  // the button owns it, which here is until the reset at the end.
  ScriptedCapture& tool = *cap;
  b._veltrin = std::move(cap);
  // Each call makes a new request and returns its refusal text. A null scope asks for the overlay
  // the user works in; a named scope asks for a capture without the user.
  const auto message = [&](bool voice = false, const Json& scope = nullptr) {
    const Json r = answer(b._bridge_begin_capture(voice, "Claude", scope));
    return r.value("message", std::string());
  };
  const std::string DECLINED = "The user just declined a capture \xE2\x80\x94 ask before trying again.";
  const std::string BUSY = "A capture is already in progress \xE2\x80\x94 try again when it finishes.";
  const std::string DICTATING = "The user is in the middle of a dictation \xE2\x80\x94 try again shortly.";

  // The cooldown comes first, even over a capture in progress; it ends at exactly 10 s.
  b._bridge_decline_until = now_ + 10.0;
  tool.is_active = true;
  // Two reasons to refuse hold at once here, so the text shows which check comes first.
  EXPECT_EQ(message(), DECLINED);
  tool.is_active = false;
  now_ += 9.5;
  EXPECT_EQ(message(), DECLINED);
  // The clock now equals the deadline. The answer changing to the dictation refusal shows that the
  // cooldown no longer holds at the deadline itself.
  now_ += 0.5;  // exactly 10 s later
  b._state = "recording";
  EXPECT_EQ(message(), DICTATING);
  b._state = "processing";
  EXPECT_EQ(message(false, "full_screen"), DICTATING) << "an auto scope is refused during a dictation too";
  b._state = "loading";  // other states do not refuse a capture

  tool.throws = true;
  // The exception does not escape to the caller; its text is appended to the refusal.
  EXPECT_EQ(message(), "VeltrinVoice could not open the capture overlay: no overlay today");
  // A failed start must leave no ticket behind, or every later request would be told that a
  // capture is in progress.
  EXPECT_FALSE(b._bridge_capture_ticket);
  tool.throws = false;
  // The start raises nothing, so the failure can only be seen by checking afterwards whether the
  // tool became active.
  tool.stays_idle = true;
  EXPECT_EQ(message(), "Screen capture could not start on this system \xE2\x80\x94 VeltrinVoice showed the user "
                       "what's missing (a permission, or session limits).");
  EXPECT_FALSE(b._bridge_capture_ticket);
  tool.stays_idle = false;

  test::SessionLogFile log_file;
  const auto ticket = b._bridge_begin_capture(true, "", nullptr);
  ASSERT_TRUE(ticket);
  // The overlay is open and the user has not finished, so the ticket is returned unanswered. The
  // button keeps the same ticket to answer it later.
  EXPECT_FALSE(ticket->is_set());
  EXPECT_EQ(b._bridge_capture_ticket, ticket);
  EXPECT_EQ(b._bridge_capture_client, "an MCP client");
  EXPECT_TRUE(tool.voice);
  EXPECT_TRUE(log_file.has("INFO", "mcp: request_capture from an MCP client (voice=true)"));
  // A second request while the first is open.
  EXPECT_EQ(message(), BUSY);
  tool.is_active = false;
  EXPECT_EQ(message(), BUSY) << "the stored ticket alone refuses";
  // The three starts are the one that threw, the one that stayed idle and the one that opened. The
  // requests refused by the cooldown, the dictation or the open capture did not reach the tool.
  EXPECT_EQ(tool.toggles, 3);

  // Without a capture tool: refused, but an auto capture still works.
  b._bridge_capture_ticket = nullptr;
  b._veltrin.reset();
  EXPECT_EQ(message(), NO_CAPTURE_TOOL);
}

TEST_F(BridgeCaptureTest, TwoRequestsRacingFromConnectionThreadsOpenOneOverlay) {
  auto& b = make();
  auto cap = std::make_unique<ScriptedCapture>();
  ScriptedCapture& tool = *cap;
  b._veltrin = std::move(cap);
  // The host is what connection threads call. The button's work is done on this thread while it
  // processes events, which is why both waits below pump the queue: a plain sleep or join would
  // leave the calls unanswered.
  const auto host = b._bridge_make_host();
  std::shared_ptr<CaptureTicket> first, second;
  // Counts finished calls. The second request has to finish first, because the first is still
  // inside the tool's start: the inner wait ends at 1 and the outer one at 2.
  std::atomic<int> done{0};
  std::thread t2;
  // The overlay's start pumps the queue, as the real one does while it hides the app's windows:
  // the second request, from another connection thread, arrives inside the first's start.
  tool.during = [&] {
    // Started from inside the first request's start, when the tool is not yet active. The check
    // for an active tool cannot catch this request, so the refusal has to come from a mark made
    // before the start.
    t2 = std::thread([&] {
      second = host->begin_capture(false, "two", nullptr);
      ++done;
    });
    while (done < 1) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  std::thread t1([&] {
    first = host->begin_capture(false, "one", nullptr);
    ++done;
  });
  while (done < 2) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  t1.join();
  t2.join();
  EXPECT_EQ(tool.toggles, 1);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->is_set());
  EXPECT_EQ(answer(second).value("message", ""), "A capture is already in progress \xE2\x80\x94 try again when it finishes.");
}

// ---- Auto captures ----

TEST_F(BridgeCaptureTest, AutoCaptureScopesCropRecordToastAndPulse) {
  auto& b = make();
  script_desktop();
  const QRect desk = *screens_union();
  desk_agent_->fg = winsys::AppIdentity{"x11", "editor", "Editor"};

  struct Case {
    const char* name;
    // The fields after the client are what is expected: the saved size in pixels, the region in
    // the record, the wording in the toast and the colour at the right edge.
    Json scope;
    std::string client;
    QSize size;
    Json region;
    std::string where;
    QColor colour;
  };
  const Json win_region{{"x", 100}, {"y", 50}, {"w", 200}, {"h", 120}};
  const Json union_region{{"x", desk.x()}, {"y", desk.y()}, {"w", desk.width()}, {"h", desk.height()}};
  desk_agent_->snap_supported = true;
  // The empty rectangle comes first and must be passed over; the active window is the next one,
  // which has an area.
  desk_agent_->window_rects = {QRect(0, 0, 0, 0), QRect(100, 50, 200, 120)};
  use_config(Json{{"veltrin", {{"save_dir", save_dir_.string()}}},
                  {"veltrin_last_region", {{"x", 110}, {"y", 60}, {"w", 30}, {"h", 20}}}});
  // With the desktop's left edge at 0, the rectangle partly off spans -50 to 120, so 120 columns
  // are saved. Its record still holds the region as asked for, with x -50 and width 170. Its last
  // column, 119, lies inside the window painted from 100, hence the window's colour.
  std::vector<Case> cases = {
      {"active window", "active_window", "Claude", {200, 120}, win_region, "active window", WIN},
      {"last region", "last_region", "Claude", {30, 20}, Json{{"x", 110}, {"y", 60}, {"w", 30}, {"h", 20}},
       "your last snipped region", WIN},
      {"a rect partly off", Json{{"rect", {{"x", -50}, {"y", 60}, {"w", 170}, {"h", 10}}}}, "Claude", {120, 10},
       Json{{"x", -50}, {"y", 60}, {"w", 170}, {"h", 10}}, "a region it chose", WIN},
      {"full screen, unnamed", "full_screen", "", desk.size(), union_region, "full screen", DESK},
  };
  for (const Case& c : cases) {
    const std::size_t entries = b._history.size();
    // Cleared each time round, so that the check below proves this capture armed the pulse and not
    // an earlier one.
    b._capture_pulse_armed = false;
    // Stands for what the button holds about the user's own current work. The capture needs
    // "Editor" in its entry, but must put this value back afterwards.
    b._cur_meta = Json{{"app", "kept"}};
    const Json r = answer(b._bridge_begin_capture(false, c.client, c.scope));
    ASSERT_EQ(r.value("ok", false), true) << c.name << ": " << util::dump_json(r);
    const std::string path = r.value("path", "");
    ASSERT_TRUE(fs::exists(path)) << c.name;
    // Both sides are resolved, so a link somewhere in the test home's path does not make equal
    // folders look different.
    EXPECT_EQ(fs::canonical(path).parent_path(), fs::canonical(save_dir_)) << c.name;
    const QImage saved(QString::fromStdString(path));
    EXPECT_EQ(saved.size(), c.size) << c.name;
    // The right edge tells the cases apart: the crops end inside the painted window, while the
    // full desktop ends in plain background.
    EXPECT_EQ(saved.pixelColor(saved.width() - 1, saved.height() / 2), c.colour) << c.name;
    EXPECT_EQ(r["info"]["region"], c.region) << c.name;
    EXPECT_EQ(r["info"]["source"], "screen") << c.name;
    EXPECT_EQ(r["app"], "Editor") << c.name;
    EXPECT_EQ(r["text"], "") << c.name;
    // The image bytes travel in the answer as a binary value, so it is checked by type and not
    // read as text.
    EXPECT_TRUE(r["image"].is_binary()) << c.name;
    // One entry, marked for the agent, with the record and the app; the meta is put back.
    ASSERT_EQ(b._history.size(), entries + 1) << c.name;
    const HistoryEntry& e = b._history.front();
    EXPECT_EQ(e.meta["agent"], c.client.empty() ? "an MCP client" : c.client) << c.name;
    EXPECT_FALSE(e.meta.contains("agent_mode")) << c.name;
    EXPECT_EQ(e.meta["app"], "Editor") << c.name;
    EXPECT_EQ(e.meta["capture"]["region"], c.region) << c.name;
    EXPECT_EQ(b._cur_meta, (Json{{"app", "kept"}})) << c.name;
    EXPECT_TRUE(b._bridge_entry_agent.empty()) << c.name;
    EXPECT_TRUE(b._capture_pulse_armed) << c.name;
    // An unnamed client is worded differently in the two places: the entry says "an MCP client",
    // the toast "An AI app".
    EXPECT_EQ(toast_of(b).toStdString(),
              (c.client.empty() ? std::string("An AI app") : c.client) + " captured your screen (" + c.where + ").")
        << c.name;
  }
  // The pulse: armed on one tick, 900 ms long, one more repaint after it.
  EXPECT_TRUE(b._capture_pulse_step());
  now_ += 0.89;
  EXPECT_TRUE(b._capture_pulse_active());
  // 0.89 + 0.02 = 0.91 s, just past the pulse's 0.9 s.
  now_ += 0.02;
  EXPECT_FALSE(b._capture_pulse_active());
  EXPECT_TRUE(b._capture_pulse_step());
  EXPECT_FALSE(b._capture_pulse_step());
}

TEST_F(BridgeCaptureTest, AutoCaptureWithoutEnumerationIsTheFullScreenWithTheUnionRegion) {
  auto& b = make();
  script_desktop(1.5);
  const QRect desk = *screens_union();
  // No window list has been scripted here, so the active window cannot be found. The capture falls
  // back to the whole desktop, and the toast says so and does not claim a window.
  const Json r = answer(b._bridge_begin_capture(false, "Claude", "active_window"));
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["info"]["region"], (Json{{"x", desk.x()}, {"y", desk.y()}, {"w", desk.width()}, {"h", desk.height()}}));
  EXPECT_EQ(toast_of(b).toStdString(), "Claude captured your screen (full screen).");
  const QImage saved(QString::fromStdString(r["path"].get<std::string>()));
  // The region above stays in logical units while the file holds the grab's pixels: at 1.5 a
  // desktop 800 wide is saved 1200 wide.
  EXPECT_EQ(saved.width(), int(desk.width() * 1.5));
}

TEST_F(BridgeCaptureTest, AutoCaptureOfAWindowByName) {
  auto& b = make();
  script_desktop();
  desk_agent_->list_windows_supported = true;
  winsys::WindowRow editor{QRect(100, 50, 200, 120), "notes.txt", "org.editor", "Editor"};
  winsys::WindowRow term{QRect(400, 300, 50, 40), "Terminal", "term", "Term"};
  // Listed by the system but far outside the screens, so the name matches and the refusal must
  // come from the position.
  winsys::WindowRow gone{QRect(-5000, -5000, 50, 40), "Hidden Thing", "hidden", "Hidden"};
  desk_agent_->window_rows = {editor, term, gone, winsys::WindowRow{QRect(0, 0, 9, 9), "Terminal 2", "term2", "Term"}};

  // Its own content where the system allows it: source "window", the window's rectangle.
  QImage own(200, 120, QImage::Format_RGB32);
  own.fill(OWN);
  // The base class has a flag with the same name as the method overridden in AgentDesk. The method
  // hides it, so the flag can only be reached by its qualified name.
  desk_agent_->test::FakeWindowSystem::grab_window = true;
  desk_agent_->own = winsys::WindowGrab{own, QRect(100, 50, 200, 120)};
  Json r = answer(b._bridge_begin_capture(false, "Claude", Json{{"window", "notes"}}));
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["info"]["source"], "window");
  EXPECT_EQ(r["app"], "Editor");
  // Only the direct grab has this colour; a crop of the desktop at the same place would show the
  // window's screen colour.
  EXPECT_EQ(QImage(QString::fromStdString(r["path"].get<std::string>())).pixelColor(5, 5), OWN);
  // The toast names the full title found, not the part of it that the agent asked for.
  EXPECT_EQ(toast_of(b).toStdString(), "Claude captured your screen (the window \xE2\x80\x9Cnotes.txt\xE2\x80\x9D).");

  // Elsewhere a crop of the screen (whatever covers it shows), source "screen".
  desk_agent_->test::FakeWindowSystem::grab_window = false;
  r = answer(b._bridge_begin_capture(false, "Claude", Json{{"window", "notes"}}));
  ASSERT_EQ(r.value("ok", false), true);
  EXPECT_EQ(r["info"]["source"], "screen");
  EXPECT_EQ(r["info"]["region"], (Json{{"x", 100}, {"y", 50}, {"w", 200}, {"h", 120}}));
  EXPECT_EQ(QImage(QString::fromStdString(r["path"].get<std::string>())).pixelColor(5, 5), WIN);

  // The own-content grab failing or empty (the window closed meanwhile) falls back to the crop.
  desk_agent_->test::FakeWindowSystem::grab_window = true;
  // The first pass makes the direct grab throw; the second lets it return a grab whose image is
  // null. Both must end in the screen crop, with the record naming the screen as the source.
  for (bool throws : {true, false}) {
    desk_agent_->own_throws = throws;
    desk_agent_->own = winsys::WindowGrab{QImage(), QRect(100, 50, 200, 120)};
    r = answer(b._bridge_begin_capture(false, "Claude", Json{{"window", "notes"}}));
    EXPECT_EQ(r["info"]["source"], "screen") << throws;
  }
  desk_agent_->own_throws = false;
  desk_agent_->own.reset();

  const std::size_t entries = b._history.size();
  // Only the start of each refusal is compared. "Term" matches both "Terminal" and "Terminal 2",
  // and the request is refused rather than one of them being picked.
  struct Refused {
    Json name;
    std::string starts;
  } refused[] = {
      {"Term", "2 open windows match"},
      {"Photoshop", "No open window matches"},
      {"Hidden Thing", "The window \xE2\x80\x9CHidden Thing\xE2\x80\x9D is off every connected screen right now"},
  };
  for (const Refused& c : refused) {
    const std::string msg = answer(b._bridge_begin_capture(false, "Claude", Json{{"window", c.name}})).value("message", "");
    // Finding the text at position 0, with the search limited to that position, means the message
    // starts with it.
    EXPECT_EQ(msg.rfind(c.starts, 0), 0u) << c.name << ": " << msg;
  }
  // A listing that fails is treated like an empty one, so the agent is told that nothing matches
  // and gets no error of another kind.
  desk_agent_->list_windows_throws = true;
  EXPECT_EQ(answer(b._bridge_begin_capture(false, "Claude", Json{{"window", "notes"}})).value("message", "").rfind(
                "No open window matches", 0),
            0u);
  // A system that cannot list windows gets its own answer, although the scripted listing would
  // still throw. The agent learns which other scopes to ask for.
  desk_agent_->list_windows_supported = false;
  EXPECT_EQ(answer(b._bridge_begin_capture(false, "Claude", Json{{"window", "notes"}})).value("message", ""),
            "Window listing isn't available on this system, so a capture can't be aimed at a window by name \xE2\x80\x94 "
            "ask for the active window, the full screen, the last snipped region, or a rect.");
  EXPECT_EQ(b._history.size(), entries) << "a refusal records nothing";
}

TEST_F(BridgeCaptureTest, AutoCaptureRefusalsRecordNothing) {
  auto& b = make();
  // The desktop can be grabbed in all the cases of the table, so each of those refusals comes from
  // the scope itself.
  script_desktop();
  const std::string OFF_RECT = "That rectangle lies outside every connected screen \xE2\x80\x94 there is nothing to capture there.";
  const std::string NO_LAST =
      "There is no last snipped region yet \xE2\x80\x94 the user hasn't made a Zori & Vodaz selection to repeat. Ask for "
      "the active window or the full screen, or ask the user to snip once.";
  const std::string LAST_GONE =
      "The user's last snipped region is no longer on any connected screen, so it can't be re-captured as-is.";
  const std::string NO_GRAB = "VeltrinVoice couldn't grab the screen on this system.";
  // The 7.9 px rectangle starts at (0, 0) but is too small to capture, and it gets the same
  // message as one that lies off the screens. A rectangle with unreadable numbers does too.
  struct Case {
    const char* name;
    Json last_region;
    Json scope;
    std::string want;
  } cases[] = {
      {"a rect wholly off", nullptr, Json{{"rect", {{"x", 900000}, {"y", 0}, {"w", 50}, {"h", 50}}}}, OFF_RECT},
      {"a rect at the limits", nullptr, Json{{"rect", {{"x", -1000000}, {"y", -1000000}, {"w", 100}, {"h", 100}}}},
       OFF_RECT},
      {"a junk rect", nullptr, Json{{"rect", {{"x", "a"}}}}, OFF_RECT},
      {"a rect with 7.9 px edges", nullptr, Json{{"rect", {{"x", 0}, {"y", 0}, {"w", 7.9}, {"h", 7.9}}}}, OFF_RECT},
      {"no last region", nullptr, "last_region", NO_LAST},
      {"a junk last region", Json{{"x", "ten"}, {"y", 0}, {"w", 5}, {"h", 5}}, "last_region", NO_LAST},
      {"a last region off every monitor", Json{{"x", 900000}, {"y", 900000}, {"w", 50}, {"h", 50}}, "last_region",
       LAST_GONE},
  };
  for (const Case& c : cases) {
    // The last region is read from the config, so each case installs its own; null means the user
    // has not snipped yet.
    use_config(Json{{"veltrin", {{"save_dir", save_dir_.string()}}}, {"veltrin_last_region", c.last_region}});
    EXPECT_EQ(answer(b._bridge_begin_capture(false, "Claude", c.scope)).value("message", ""), c.want) << c.name;
  }
  // A grab that comes back empty, or none at all.
  for (std::optional<QPixmap> grab : {std::optional<QPixmap>(QPixmap()), std::optional<QPixmap>()}) {
    desk_agent_->composite_grab = grab;
    EXPECT_EQ(answer(b._bridge_begin_capture(false, "Claude", "full_screen")).value("message", ""), NO_GRAB);
  }
  test::SessionLogFile log_file;
  // Replaces the grab step itself, to raise an error that the scripted desktop does not produce.
  // The agent gets the same refusal as for an empty grab, and the cause goes to the log.
  b._bridge_grab_screens = []() -> std::optional<QPixmap> { throw std::runtime_error("X server gone"); };
  EXPECT_EQ(answer(b._bridge_begin_capture(false, "Claude", "full_screen")).value("message", ""), NO_GRAB);
  EXPECT_TRUE(log_file.has("WARNING", "mcp: auto-capture grab failed: X server gone"));
  EXPECT_TRUE(b._history.empty());
  EXPECT_FALSE(b._capture_pulse_armed);
}

TEST_F(BridgeCaptureTest, SaveAndEntryFailuresNeverHalfRecord) {
  auto& b = make();
  script_desktop();
  // A capture folder deleted meanwhile is made again.
  Json r = answer(b._bridge_begin_capture(false, "Claude", "full_screen"));
  ASSERT_EQ(r.value("ok", false), true);
  fs::remove_all(save_dir_);
  r = answer(b._bridge_begin_capture(false, "Claude", "full_screen"));
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_TRUE(fs::exists(r["path"].get<std::string>()));

  // A folder that cannot be made: the refusal, no entry, no marks left over.
  const fs::path blocker = home_.path() / "a-file";
  // A regular file where a parent folder is needed makes creating the folder fail whatever the
  // user's permissions are.
  test::write_text(blocker, "x");
  use_config(Json{{"veltrin", {{"save_dir", (blocker / "sub").string()}}}});
  const std::size_t entries = b._history.size();
  EXPECT_EQ(answer(b._bridge_begin_capture(false, "Claude", "full_screen")).value("message", ""),
            "VeltrinVoice couldn't save the captured image.");
  EXPECT_EQ(b._history.size(), entries);
  EXPECT_TRUE(b._bridge_entry_agent.empty());

  // The entry fails after a good save: the agent still gets the capture; the meta and the
  // one-shot marks of a capture the user is finishing are as they were.
  use_config(Json{{"veltrin", {{"save_dir", save_dir_.string()}}}});
  // By the time this runs the image is already on disk. The failure therefore costs the history
  // entry but not the agent's answer.
  b._bridge_entry_insert = [](const veltrin::VeltrinEntry&) { throw std::runtime_error("disk full"); };
  b._cur_meta = Json{{"app", "Mine"}};
  // These marks belong to a user's capture that is not yet in the history. The agent's capture
  // uses the same fields for its own entry, so it has to restore them even when the insert throws;
  // otherwise the user's entry would carry the wrong agent or lose its record.
  b._veltrin_pending_info = Json{{"width", 1}};
  b._bridge_entry_agent = "Waiting One";
  b._bridge_entry_agent_mode = "waiting";
  r = answer(b._bridge_begin_capture(false, "Claude", "full_screen"));
  EXPECT_EQ(r.value("ok", false), true);
  EXPECT_EQ(b._cur_meta, (Json{{"app", "Mine"}}));
  EXPECT_EQ(b._veltrin_pending_info, (Json{{"width", 1}}));
  EXPECT_EQ(b._bridge_entry_agent, "Waiting One");
  EXPECT_EQ(b._bridge_entry_agent_mode, "waiting");
}

TEST_F(BridgeCaptureTest, RecordAgentCaptureMarksTheEntryAndPutsTheMetaBack) {
  auto& b = make();
  const std::string path = png(save_dir_ / "veltrin-scrolled.png");
  b._cur_meta = Json{{"app", "Mine"}};
  b._bridge_record_agent_capture(path, Json{{"stitched", true}}, "Browser", "", "scrolled", "Scrolled for you.");
  ASSERT_EQ(b._history.size(), 1u);
  const HistoryEntry& e = b._history.front();
  // The whole meta is compared, so an extra key would fail the test as well as a missing one.
  EXPECT_EQ(e.meta, (Json{{"app", "Browser"}, {"capture", {{"stitched", true}}}, {"agent", "an MCP client"},
                          {"agent_mode", "scrolled"}}));
  EXPECT_EQ(b._cur_meta, (Json{{"app", "Mine"}}));
  EXPECT_TRUE(b._capture_pulse_armed);
  EXPECT_EQ(toast_of(b), QString("Scrolled for you."));
  // A record that is not an object and an empty app name are left out of the entry altogether. The
  // current app, "Mine", must not slip in where the name is missing.
  b._bridge_record_agent_capture(path, "junk", "", "Claude", "annotated", "");
  EXPECT_EQ(b._history.front().meta, (Json{{"agent", "Claude"}, {"agent_mode", "annotated"}}));
}

// ---- Sharing with waiting agents ----

TEST_F(BridgeCaptureTest, AUserCaptureReachesAgentsParkedBeforeItBegan) {
  // The config comes before the button because the bridge is started while the button is being
  // made, and it needs the port and the capture stream setting by then.
  use_config(Json{{"veltrin", {{"save_dir", save_dir_.string()}}},
                  {"mcp", {{"enabled", true}, {"port", free_port()}, {"capture_stream", {{"enabled", true}}}}}});
  auto& b = make();
  ASSERT_TRUE(b._mcp_bridge && b._mcp_bridge->running()) << "the bridge did not start: " << b._bridge_status_line().second;
  const std::string path = png(save_dir_ / "veltrin-user.png", 16, 9);

  // Nobody waiting, or a text-only capture: nothing is published.
  EXPECT_TRUE(b._bridge_publish_capture("note", path).empty());
  auto early = b._mcp_bridge->park_wait("Early Agent");
  // An agent is waiting this time, so the empty result is due to the missing image.
  EXPECT_TRUE(b._bridge_publish_capture("note", "").empty());

  // A capture that began before the second agent parked reaches only the first.
  b._bridge_capture_started_at = mcp_bridge::monotonic_seconds();
  auto late = b._mcp_bridge->park_wait("Late Agent");
  b._cur_meta = Json{{"app", "Editor"}};
  b._veltrin_pending_info = Json{{"source", "screen"}, {"region", {{"x", 1}, {"y", 2}, {"w", 16}, {"h", 9}}}};
  // The return value lists the agents that received the capture, so it shows who was left out as
  // well.
  EXPECT_EQ(b._bridge_publish_capture("Hello", path), std::vector<std::string>{"Early Agent"});
  auto item = early->next(1.0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, "capture");
  EXPECT_EQ(item->payload["path"], path);
  EXPECT_EQ(item->payload["note"], "Hello");
  EXPECT_EQ(item->payload["app"], "Editor");
  // The payload handed to a waiting agent names the file by its path and carries neither of these
  // keys.
  EXPECT_FALSE(item->payload.contains("wire"));
  EXPECT_FALSE(item->payload.contains("image"));
  // A short wait is enough: the publishing call has already returned, so an item for this agent
  // would be in its queue by now.
  EXPECT_FALSE(late->next(0.05));
  EXPECT_EQ(toast_of(b).toStdString(),
            "Also sent to Early Agent \xE2\x80\x94 it was waiting for your next capture.");
  // The entry inserted next carries the names and the mark, once.
  veltrin::VeltrinEntry e;
  e.image_path = path;
  e.text = "Hello";
  // Publishing comes first and leaves the agents' names and the "waiting" mark on the button. The
  // next entry added takes them over and clears them, so a later capture does not inherit them.
  b._add_veltrin_entry(e);
  EXPECT_EQ(b._history.front().meta["agent"], "Early Agent");
  EXPECT_EQ(b._history.front().meta["agent_mode"], "waiting");
  EXPECT_TRUE(b._bridge_entry_agent.empty());

  // The next capture (begun after both parked) reaches both, names joined.
  b._bridge_capture_started_at = mcp_bridge::monotonic_seconds();
  // The first agent is still parked after taking its item, so one wait can receive several
  // captures. An empty note does not stop the sharing as long as there is an image.
  EXPECT_EQ(b._bridge_publish_capture("", path), (std::vector<std::string>{"Early Agent", "Late Agent"}));
  // No entry has been added since this publish, so the mark is still there to be read.
  EXPECT_EQ(b._bridge_entry_agent, "Early Agent, Late Agent");
}

}  // namespace
}  // namespace vv::app
