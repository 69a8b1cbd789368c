// The await-capture connector as a real process: it looks at the bridge's state file before
// it does anything else, so that file must never stall it.
#include "veltrinvoice/bridge/mcp_await.h"

#include <gtest/gtest.h>

#include "support/special_files.h"
#include "support/test_env.h"
#include "support/time_scale.h"
#include "veltrinvoice/util/subprocess.h"

namespace fs = std::filesystem;

// Both kinds punish a careless read in a different way: opening a FIFO that has no writer blocks,
// and a read of /dev/zero yields bytes without end. The child must still answer app_down and exit
// by itself in both cases.
TEST(AwaitCapture, AStateFileThatIsAFifoOrADeviceStallsNothing) {
  for (const char* kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    vv::test::TempDir home;
    const fs::path state = home.path() / ".config" / "VeltrinVoice" / "dev" / "mcp-bridge.json";
    // The state path is the one the child works out from the home in its environment, so the
    // special file sits exactly where it looks for a running bridge.
    if (std::string(kind) == "fifo") {
      vv::test::make_fifo(state);
    } else {
      fs::create_directories(state.parent_path());
      fs::create_symlink("/dev/zero", state);
    }
    vv::util::RunOptions opts;
    opts.env = vv::test::isolated_env(home.path());
    // The limit is far above the one second given to --timeout, so a stalled child shows up as
    // timed_out instead of hanging the test run.
    opts.timeout_s = 15;
    const auto r = vv::util::run({vv::test::source_exe(), "--await-capture", "--timeout", "1"}, opts);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_FALSE(r.timed_out);  // stop here rather than read a device without end
    EXPECT_EQ(r.exit_code, 2) << r.err;  // unavailable: no running bridge
    EXPECT_NE(r.out.find("\"app_down\""), std::string::npos) << r.out;
  }
}

// ---- against a bridge served by this test process ------------------------------------------

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "veltrinvoice/bridge/loopback_listener.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_loopback.h"
#include "veltrinvoice/bridge/mcp_state.h"

namespace vv::mcp_await {
namespace {

using util::Json;

// The program with --await-capture: its output lines as they come, then its exit code.
class AwaitChild {
 public:
  // Starts the child at once with its standard input closed, so a read there would see end of
  // file. SIGPIPE stays ignored in the whole test process afterwards, which turns a write to a
  // closed pipe or socket into an error instead of a death.
  AwaitChild(const fs::path& home, std::vector<std::string> args) {
    ::signal(SIGPIPE, SIG_IGN);
    // The program and its mode flag go in front of the caller's options: {"--follow"} becomes the
    // program, --await-capture, --follow.
    args.insert(args.begin(), {test::source_exe(), "--await-capture"});
    child_ = util::spawn_piped(args, std::nullopt, test::isolated_env(home));
    ::close(child_.stdin_fd);
  }
  // The child is killed and reaped here unless exit_code() has already reaped it. After reaping,
  // the system may give the same pid to another process, so the signal must not be sent then.
  ~AwaitChild() {
    ::close(child_.stdout_fd);
    if (!exited_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
  }
  // Returns the next complete line, or nullopt on a timeout, end of file or read error. A line
  // that is not JSON comes back as a JSON string holding its text, so a failed comparison shows
  // what the child really printed.
  std::optional<Json> line(double timeout_s = 10) {
    // A single deadline covers all the reads for this line, so output arriving in small pieces
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      // The buffer is searched before polling because one read can bring several lines. Polling
      // first could wait on an empty pipe while the next line already lies in buf_.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_ += l + "\n";
        auto v = util::parse_json(l);
        return v ? *v : Json("<not json: " + l + ">");
      }
      // What is left is cut to whole milliseconds, so 0.9 ms counts as expired. The check for zero
      // or less must come before poll, where a negative timeout means waiting without limit.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Gives the exit status, -1 if a signal ended the child, or nullopt if it is still running at
  // the deadline. Call it once: after the child is reaped waitpid no longer returns its pid, so a
  // second call would run to its timeout.
  std::optional<int> exit_code(double timeout_s = 10) {
    int status = 0;
    if (!test::wait_until([&] { return ::waitpid(child_.pid, &status, WNOHANG) == child_.pid; }, timeout_s))
      return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything read so far, for the check that the token never shows.
  const std::string& all() const { return all_; }

 private:
  util::PipedChild child_;
  // buf_ holds bytes not yet handed out, and all_ the lines that line() has returned. Text still
  // waiting in buf_ is therefore not part of all().
  std::string buf_, all_;
  // Set once waitpid has collected the child; the destructor relies on it.
  bool exited_ = false;
};

// Binding to port 0 lets the kernel choose a port. The listener is closed before returning so that
// the bridge can bind the number itself; nothing reserves it in between.
std::int64_t free_port() {
  const int fd = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(fd);
  ::close(fd);
  return port;
}

// The bridge is given this token, and tests search the child's output for it, so it has to be text
// that could not turn up there by chance.
constexpr const char* TOKEN = "secret-token-0123456789";

// Runs a real bridge in the test process while the child finds it through the state file under
// home_. The members are public because the case table in RefusalsEachGiveOneLineAndTwo reaches
// them through an AwaitBridge reference, which protected access would not allow from the derived
// test class.
class AwaitBridge : public ::testing::Test {
 public:
  void start(bool stream_on = true) {
    mcp_bridge::BridgeArgs a;
    a.port = free_port();
    a.token = TOKEN;
    a.server_version = "1.4.0";
    a.keepalive_s = 0.1;
    a.capture_stream = Json{{"enabled", stream_on}};
    // Waits are timed by clock_ and not by real time, so a test can let a bound pass by storing a
    // later value. It is atomic because the bridge may read it from its own threads while the test
    // writes.
    a.monotonic_clock = [this] { return clock_.load(); };
    bridge_ = std::make_unique<mcp_bridge::MCPBridge>(std::make_shared<mcp_bridge::BridgeHost>(), std::move(a));
    bridge_->start();
  }
  void TearDown() override {
    // Some tests leave no bridge behind, hence the check. Stopping here, while the fixture is
    // whole, matters because clock_ is destroyed before bridge_ and the bridge's clock function
    // reads it.
    if (bridge_) bridge_->stop();
  }
  // Tests call this before they publish, cancel or move the clock, so that a client is registered
  // for the event to reach.
  bool parked() {
    return test::wait_until([this] { return !bridge_->waiting_clients().empty(); }, 10);
  }
  // The number goes into the path, so a repeated or swapped capture fails the comparison.
  static Json capture(int n) { return Json{{"ok", true}, {"path", "/tmp/capture-" + std::to_string(n) + ".png"}}; }

  test::PrivateHome home_;
  std::unique_ptr<mcp_bridge::MCPBridge> bridge_;
  std::atomic<double> clock_{1000.0};
};

TEST_F(AwaitBridge, OneShotPrintsWaitingThenTheCapture) {
  start();
  AwaitChild c(home_.path(), {"--client", "Tester"});
  auto waiting = c.line();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(util::dump_json(*waiting),
            R"j({"ok": true, "status": "waiting", "client": "Tester", "follow": false, "timeout_s": 600.0, "message": "Waiting for the user's next VeltrinVoice capture \u2014 they will be told an app is waiting."})j");
  ASSERT_TRUE(parked());
  EXPECT_EQ(bridge_->waiting_clients(), std::vector<std::string>{"Tester"});
  bridge_->publish_capture(capture(1));
  EXPECT_EQ(c.line(), capture(1));
  EXPECT_EQ(c.exit_code(), EXIT_CAPTURED);
  EXPECT_EQ(c.all().find(TOKEN), std::string::npos);
}

// One connection must carry both captures: parked() is not asked again before the second publish.
// Cancelling after two deliveries exits with EXIT_CAPTURED, unlike the stop without a capture in
// EndingsWithoutACapture, which gives EXIT_ENDED.
TEST_F(AwaitBridge, FollowPrintsEveryCaptureUntilTheStreamEnds) {
  start();
  AwaitChild c(home_.path(), {"--follow"});
  ASSERT_TRUE(c.line());
  ASSERT_TRUE(parked());
  bridge_->publish_capture(capture(1));
  EXPECT_EQ(c.line(), capture(1));
  bridge_->publish_capture(capture(2));
  EXPECT_EQ(c.line(), capture(2));
  bridge_->cancel_waits();
  auto end = c.line();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["reason"], "cancelled");
  EXPECT_EQ(c.exit_code(), EXIT_CAPTURED);
}

TEST_F(AwaitBridge, EndingsWithoutACapture) {
  start();
  {  // the wait's bound passes
    AwaitChild c(home_.path(), {"--timeout", "5"});
    ASSERT_TRUE(c.line());
    ASSERT_TRUE(parked());
    // The bridge's clock goes from 1000 to 1006, past the five-second bound, without the test
    // waiting for it.
    clock_.store(clock_.load() + 6);
    auto t = c.line();
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["reason"], "timeout");
    EXPECT_EQ(c.exit_code(), EXIT_TIMEOUT);
  }
  {  // the bridge stops while the agent waits
    AwaitChild c(home_.path(), {});
    ASSERT_TRUE(c.line());
    ASSERT_TRUE(parked());
    // The stop comes from the test thread while the child is parked. TearDown stops the same
    // bridge a second time, which is allowed.
    bridge_->stop();
    auto end = c.line();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["reason"], "stopped");
    EXPECT_EQ(c.exit_code(), EXIT_ENDED);
    EXPECT_FALSE(c.line(0.2));  // exactly one final line, the watcher's included
  }
}

// The bridge is neither stopped nor cancelled here, so the end has to come from the child noticing
// the update mark while its stream is still open.
TEST_F(AwaitBridge, UpdateMarkerEndsTheWaitWithTwo) {
  start();
  AwaitChild c(home_.path(), {});
  ASSERT_TRUE(c.line());
  ASSERT_TRUE(parked());
  // Taken before the mark is written, so the final limit covers noticing it, printing the line and
  // exiting. The waits of 3 are wider than that limit of 1.5, so a slow child is reported as slow
  // and not as silent.
  const auto marked = std::chrono::steady_clock::now();
  mcp_bridge::mark_state_updating();
  auto line = c.line(test::scaled(3));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["reason"], "updating");
  EXPECT_EQ(c.exit_code(test::scaled(3)), EXIT_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - marked, std::chrono::duration<double>(test::scaled(1.5)));
}

TEST_F(AwaitBridge, RefusalsEachGiveOneLineAndTwo) {
  struct Case {
    const char* name;
    // Prepares the bridge and the state file for one case; an empty function leaves both absent.
    std::function<void(AwaitBridge&)> setup;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no state file", [](AwaitBridge&) {}, {}, "app_down"},
      {"sharing off", [](AwaitBridge& t) { t.start(false); }, {}, "off"},
      {"token refused",
       [](AwaitBridge& t) {
         // The bridge goes on expecting TOKEN while the state file now holds another one, so the
         // child reaches a live port and is refused there.
         t.start();
         mcp_bridge::write_state(t.bridge_->port(), "other-token", "1.4.0");
       },
       {},
       "auth"},
      {"usage", [](AwaitBridge&) {}, {"--timeout"}, "usage"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The clean-up order matters: stop() may itself rewrite or remove the state file, so
    // clear_state() runs after it. Each setup then begins with no bridge and no file.
    if (bridge_) bridge_->stop();
    bridge_.reset();
    mcp_bridge::clear_state();
    k.setup(*this);
    AwaitChild c(home_.path(), k.args);
    auto line = c.line();
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["ok"], false);
    EXPECT_EQ((*line)["reason"], k.reason) << util::dump_json(*line);
    EXPECT_EQ(c.exit_code(), EXIT_UNAVAILABLE);
    EXPECT_FALSE(c.line(0.1));
    EXPECT_EQ(c.all().find(TOKEN), std::string::npos);
  }
}

// A server that sends the parked event and one capture, then drops the connection.
TEST(AwaitStream, ConnectionDroppedAfterACaptureIsStreamLostAndZero) {
  test::PrivateHome home;
  const int listener = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(listener);
  // Written by hand so that the child connects to this listener instead of a real bridge.
  mcp_bridge::write_state(port, TOKEN, "1.4.0");
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    // The request is read before the reply goes out, because closing a socket that still holds
    // unread data can reset the connection and lose the reply.
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    // The last event has neither complete JSON nor the blank line that ends an event, so it must
    // not be printed as a capture. The child reports stream_lost instead and, having delivered
    // /tmp/a.png, still exits with EXIT_CAPTURED.
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
        "event: parked\ndata: {\"ok\": true, \"client\": \"an AI app\", \"follow\": true, \"timeout_s\": 0}\n\n"
        ": keepalive\n\n"
        "event: capture\ndata: {\"ok\": true, \"path\": \"/tmp/a.png\"}\n\n"
        "event: capture\ndata: {\"ok\": tr";  // cut mid-event
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  AwaitChild c(home.path(), {"--follow"});
  // A missing line turns into a null value here, so the comparison fails in the ordinary way
  // instead of reading an empty optional.
  EXPECT_EQ(c.line().value_or(Json())["status"], "waiting");
  EXPECT_EQ(c.line().value_or(Json())["path"], "/tmp/a.png");
  EXPECT_EQ(c.line().value_or(Json())["reason"], "stream_lost");
  EXPECT_EQ(c.exit_code(), EXIT_CAPTURED);
  server.join();
  ::close(listener);
}

// Reading an event stream straight off a loopback response: comments skipped, data lines joined,
// an unnamed event called "message", an event that is not JSON dropped, and the name starting
// afresh after each event.
TEST(AwaitStream, EventsAreReadInOrderWithTheirNames) {
  // Six blocks give four events. The lone comment yields none and the broken JSON is dropped; the
  // two data lines of "parked" join into {"b": 2}. The block after "broken" is called "message"
  // again, and the keepalive inside the last block does not lose the name "end".
  const std::string stream =
      ": hello\n\n"
      "data: {\"a\": 1}\n\n"
      "event: parked\ndata: {\"b\":\ndata:  2}\n\n"
      "event: broken\ndata: {not json\n\n"
      "data: {\"c\": 3}\n\n"
      "event: end\n: keepalive\ndata: {\"d\": 4}\n\n";
  const int listener = mcp_bridge::open_loopback_listener(0);
  const std::int64_t port = mcp_bridge::bound_port(listener);
  std::thread server([listener, stream] {
    // Two rounds, one for each loopback_open below; the thread can be joined only after both
    // connections have been made.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + stream;
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  std::vector<std::pair<std::string, std::string>> events;
  auto response = mcp_bridge::loopback_open(port, {}, 10);
  EXPECT_TRUE(_iter_sse(*response, [&](const std::string& name, const Json& payload) {
    events.emplace_back(name, util::dump_json(payload));
    return true;
  }));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"message", R"({"a": 1})"}, {"parked", R"({"b": 2})"}, {"message", R"({"c": 3})"}, {"end", R"({"d": 4})"}};
  EXPECT_EQ(events, expected);

  // The reader asks to stop: nothing after that event is read.
  events.clear();
  // The first response has been read to its end, so stopping early needs a fresh connection.
  // _iter_sse returns true for both ways of finishing.
  response = mcp_bridge::loopback_open(port, {}, 10);
  EXPECT_TRUE(_iter_sse(*response, [&](const std::string& name, const Json& payload) {
    events.emplace_back(name, util::dump_json(payload));
    return false;
  }));
  EXPECT_EQ(events.size(), 1u);
  server.join();
  ::close(listener);
}

TEST(AwaitClientName, DetectedFromTheEnvironmentInOrder) {
  // The rows fix the precedence: VELTRINVOICE_CLIENT beats CLAUDECODE, which beats
  // CURSOR_TRACE_ID. In the last row the explicit name holds nothing but control characters; the
  // result is the general name, with no fall back to CLAUDECODE.
  const std::vector<std::pair<util::Environ, std::string>> table = {
      {{}, "an AI app"},
      {{{"VELTRINVOICE_CLIENT", "My Agent"}, {"CLAUDECODE", "1"}}, "My Agent"},
      {{{"CLAUDECODE", "1"}, {"CURSOR_TRACE_ID", "x"}}, "Claude Code"},
      {{{"CURSOR_AGENT", "1"}}, "Cursor"},
      {{{"TERM_PROGRAM", "VSCode"}}, "VS Code"},
      {{{"TERM_PROGRAM", "iTerm"}}, "an AI app"},
      {{{"VELTRINVOICE_CLIENT", "\x01\x02"}, {"CLAUDECODE", "1"}}, "an AI app"},
  };
  for (const auto& [env, want] : table) EXPECT_EQ(detect_client(env), want);
}

}  // namespace
}  // namespace vv::mcp_await
