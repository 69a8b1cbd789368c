// The enhancement worker, end to end with real child processes of the built program: the
// wire protocol as the worker speaks it, and the app-side provider through crashes, hangs,
// kills, unloads and the quit path. The runtime is made to misbehave inside the worker by a
// preloaded interposer (tests/support/apps/genai_interposer.c), never by a hook in the product.
#include "veltrinvoice/text/enhance_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/genai_fixtures.h"
#include "support/test_env.h"
#include "veltrinvoice/text/enhance_worker.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::enhance_proc {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string SYSTEM = "Fix the grammar. Keep the meaning.";
const std::string USER = "Text: this are a test of the model";

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The worker's environment: a private home and hub cache, a dead hub, the interposer and
// whatever the test adds.
util::Environ worker_env(const fs::path& home, const std::map<std::string, std::string>& extra = {}) {
  util::Environ env = test::isolated_env(home);
  env["HF_HUB_CACHE"] = (home / "hub").string();
  env["HF_ENDPOINT"] = "http://127.0.0.1:9";
  env["LD_PRELOAD"] = VV_TEST_GENAI_INTERPOSER;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// The built program in the worker role with its standard error kept in a file.
WorkerLaunch launch(const fs::path& home, const std::map<std::string, std::string>& extra = {}) {
  WorkerLaunch l;
  l.argv = {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", test::source_exe(), (home / "worker.err").string()};
  l.env = worker_env(home, extra);
  return l;
}

std::string worker_err(const fs::path& home) { return test::read_text(home / "worker.err"); }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A worker driven by hand over its pipes.
class RawWorker {
 public:
  explicit RawWorker(const fs::path& home, const std::map<std::string, std::string>& extra = {}) {
    WorkerLaunch l = launch(home, extra);
    (*l.env)["VELTRINVOICE_ROLE"] = "enhance_worker";
    child_ = util::spawn_piped(l.argv, std::nullopt, l.env);
  }
  ~RawWorker() {
    close_input();
    if (child_.pid > 0 && !reaped_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
    if (child_.stdout_fd >= 0) ::close(child_.stdout_fd);
  }
  pid_t pid() const { return child_.pid; }
  int stdout_fd() const { return child_.stdout_fd; }
  void send(const std::string& line) {
    ASSERT_EQ(::write(child_.stdin_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() {
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  // The next raw line of standard output, or nothing at the end or after the time-out.
  std::optional<std::string> line(double timeout_s = 60) {
    const auto t0 = Clock::now();
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const double left = timeout_s - since(t0);
      if (left <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(child_.stdout_fd, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  std::optional<int> wait(double timeout_s) {
    const auto t0 = Clock::now();
    while (since(t0) < timeout_s) {
      int status = 0;
      if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  util::PipedChild child_;
  std::string buf_;
  bool reaped_ = false;
};

bool ascii_only(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

Json parse_reply(const std::optional<std::string>& line) {
  if (!line) return Json();
  EXPECT_TRUE(ascii_only(*line)) << *line;
  return Json::parse(*line, nullptr, false);
}

std::string request(const std::string& cmd, Json id, const std::optional<std::string>& repo,
                    const std::string& system = SYSTEM, const std::string& user = USER) {
  nlohmann::ordered_json r = {{"cmd", cmd}};
  if (cmd == "generate") {
    r["system"] = system;
    r["user"] = user;
  }
  r["id"] = id;
  if (repo) r["repo"] = *repo;
  return r.dump() + "\n";
}

// ---- Policy --------------------------------------------------------------------------------

TEST(EnhanceProcPolicy, ModeAndMachineDecide) {
  const double GB = 1e9;
  struct Case {
    std::optional<std::string> mode;
    unsigned cpus;
    std::optional<double> ram;
    bool worker;
  };
  const std::vector<Case> cases = {
      {" SubProcess ", 1, 1 * GB, true},   {"inprocess", 16, 64 * GB, false}, {"INPROCESS\t", 16, 64 * GB, false},
      {"fast", 2, 32 * GB, false},         {std::nullopt, 2, 32 * GB, false}, {"", 8, std::nullopt, true},
      {"auto", 4, 8 * GB, true},           {"auto", 4, 7.99 * GB, false},     {"auto", 0, 64 * GB, false},
      {"\xff\xfe junk", 8, 16 * GB, true}, {"sub process", 3, 16 * GB, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_subprocess(c.mode, MachineFacts{c.cpus, c.ram}), c.worker)
        << (c.mode ? *c.mode : "<unset>") << " cpus=" << c.cpus;
  }
  const MachineFacts here = machine_facts();
  EXPECT_GT(here.logical_cpus, 0u);
  EXPECT_TRUE(here.total_ram_bytes.has_value());
}

// ---- The worker's side of the protocol -------------------------------------------------------

TEST(EnhanceWorkerProcess, RepliesAreAsciiLinesWithTheRightIds) {
  VV_REQUIRE_GENAI_MODELS(models);
  test::TempDir home;
  test::TempDir empty;
  RawWorker w(home.path());
  const std::string chat = (models / "chatml").string();
  w.send("\n   \n[1, 2]\n\"text\"\nnot json at all\n{\"cmd\": \xff\xfe}\n");  // all skipped, no reply
  w.send(request("ping", 1, std::nullopt));
  Json r = parse_reply(w.line());
  EXPECT_EQ(r, Json({{"id", 1}, {"ok", true}}));
  w.send("{\"cmd\": \"bogus\", \"id\": 7}\n");
  r = parse_reply(w.line());
  EXPECT_EQ(r, Json({{"id", 7}, {"ok", false}, {"error", "unknown cmd: 'bogus'"}}));
  w.send("{\"id\": \"x\"}\n");  // no command at all
  EXPECT_EQ(parse_reply(w.line()), Json({{"id", "x"}, {"ok", false}, {"error", "unknown cmd: ''"}}));
  // A folder without weights: the runtime's error comes back and the loop goes on.
  w.send(request("prepare", 2, empty.path().string()));
  r = parse_reply(w.line());
  EXPECT_EQ(r["id"], 2);
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  // Non-ASCII in both directions stays escaped on the wire.
  w.send(request("prepare", 3, chat));
  EXPECT_EQ(parse_reply(w.line()), Json({{"id", 3}, {"ok", true}}));
  w.send(request("generate", 4, std::nullopt, "R\u00e9ponds \u2014 \U0001F600", "caf\u00e9"));  // last repo
  r = parse_reply(w.line());
  EXPECT_EQ(r["id"], 4);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["text"].is_string());
  // Another repository replaces the model; a request without texts uses empty ones.
  w.send("{\"cmd\": \"generate\", \"id\": 5, \"repo\": \"" + (models / "plain").string() + "\"}\n");
  r = parse_reply(w.line());
  EXPECT_EQ(r["id"], 5);
  EXPECT_EQ(r["ok"], true) << r.dump();
  w.send("{\"cmd\": \"shutdown\"}\n");
  EXPECT_EQ(parse_reply(w.line()), Json({{"id", nullptr}, {"ok", true}}));
  EXPECT_EQ(w.wait(10), 0);
}

TEST(EnhanceWorkerProcess, EndOfInputEndsTheWorkerWithZero) {
  VV_REQUIRE_GENAI_MODELS(models);
  test::TempDir home;
  RawWorker w(home.path());
  w.send(request("prepare", 1, (models / "chatml").string()));
  EXPECT_EQ(parse_reply(w.line()), Json({{"id", 1}, {"ok", true}}));
  w.close_input();
  EXPECT_EQ(w.wait(10), 0);
  EXPECT_FALSE(w.line(1));  // nothing after the replies
}

TEST(EnhanceWorkerProcess, NativeWritesToStandardOutputNeverReachTheProtocol) {
  VV_REQUIRE_GENAI_MODELS(models);
  test::TempDir home;
  RawWorker w(home.path(), {{"VV_RUNTIME_STDOUT_NOISE", "1"}});
  w.send(request("generate", 11, (models / "chatml").string()));
  Json r = parse_reply(w.line());
  EXPECT_EQ(r["id"], 11);
  EXPECT_EQ(r["ok"], true) << r.dump();
  w.send(request("generate", 12, std::nullopt));
  r = parse_reply(w.line());
  EXPECT_EQ(r["id"], 12);
  w.close_input();
  EXPECT_EQ(w.wait(10), 0);
  EXPECT_FALSE(w.line(1));
  // The writes really happened, and landed on standard error.
  const std::string err = worker_err(home.path());
  EXPECT_EQ(count_of(err, "runtime chatter without a line end"), 2) << err;
  EXPECT_EQ(count_of(err, "not a reply"), 2) << err;
}

TEST(EnhanceWorkerProcess, ProtocolDescriptorIsPrivateAndCloseOnExec) {
  test::TempDir home;
  RawWorker w(home.path());
  w.send(request("ping", 1, std::nullopt));
  ASSERT_TRUE(w.line());
  // Descriptor 1 is standard error's file now; the only way to our pipe is a close-on-exec copy.
  const std::string proc = "/proc/" + std::to_string(w.pid());
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), fs::read_symlink(proc + "/fd/2"));
  const fs::path our_pipe = fs::read_symlink("/proc/self/fd/" + std::to_string(w.stdout_fd()));
  int copies = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    if (fs::read_symlink(e.path()) != our_pipe) continue;
    ++copies;
    const std::string info = test::read_text(proc + "/fdinfo/" + e.path().filename().string());
    const size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);  // octal
    EXPECT_TRUE(flags & O_CLOEXEC) << "fd " << e.path().filename() << " " << info;
  }
  EXPECT_EQ(copies, 1);
}

TEST(EnhanceWorkerProcess, AWorkerThatCannotSetUpRepliesOnceAndExitsOne) {
  test::TempDir home;
  RawWorker w(home.path(), {{"VV_RUNTIME_REFUSE_LOG", "1"}});
  const Json r = parse_reply(w.line());
  EXPECT_EQ(r["id"], nullptr);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("worker import failed: ", 0), 0u) << r.dump();
  EXPECT_GT(r["error"].get<std::string>().size(), std::string("worker import failed: ").size());
  EXPECT_EQ(w.wait(10), 1);
  EXPECT_FALSE(w.line(1));
}

TEST(EnhanceWorkerProcess, TheWorkerDiesWithItsParent) {
  test::TempDir home;
  VV_REQUIRE_GENAI_MODELS(models);
  // A shell parent starts the worker, which then stalls inside a generation (so only the
  // kernel's parent-death signal can end it); the shell is killed.
  util::Environ env = worker_env(home.path(), {{"VV_RUNTIME_STALL_MS", "60000"}});
  env["VELTRINVOICE_ROLE"] = "enhance_worker";
  // (an asynchronous command's input would be /dev/null; descriptor 3 keeps the pipe)
  auto sh = util::spawn_piped({"/bin/sh", "-c", "exec 3<&0; \"$0\" <&3 2>>\"$1\" & echo $!; wait", test::source_exe(),
                               (home / "worker.err").string()},
                              std::nullopt, env);
  ASSERT_GT(sh.pid, 0);
  const std::string req = request("generate", 1, (models / "chatml").string());
  ASSERT_EQ(::write(sh.stdin_fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string pid_text;
  char c;
  while (::read(sh.stdout_fd, &c, 1) == 1 && c != '\n') pid_text += c;
  const pid_t worker = std::stoi(pid_text);
  ASSERT_TRUE(test::wait_until([&] { return count_of(worker_err(home.path()), "stalling") == 1; }, 30));
  ::kill(sh.pid, SIGKILL);
  ::waitpid(sh.pid, nullptr, 0);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(worker); }, 3)) << "worker " << worker << " outlived its parent";
  ::kill(worker, SIGKILL);
  ::close(sh.stdin_fd);
  ::close(sh.stdout_fd);
}

// ---- The app's side: the worker-backed provider ------------------------------------------

class WorkerProvider : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto dir = test::genai_models_dir(&why);
    ASSERT_TRUE(dir) << why;
    model_ = (*dir / "chatml").string();
    static std::string expected;  // the in-process answer, computed once per test process
    if (expected.empty()) expected = local_llm::OnnxGenaiProvider(model_).generate(SYSTEM, USER);
    expected_ = expected;
  }
  std::unique_ptr<SubprocessGenaiProvider> make(const std::map<std::string, std::string>& extra = {},
                                                WorkerTimeouts t = {}) {
    return std::make_unique<SubprocessGenaiProvider>(model_, hub::HubOptions{}, launch(home_.path(), extra), t);
  }
  int stalls() { return count_of(worker_err(home_.path()), "stalling"); }

  test::TempDir home_;
  std::string model_, expected_;
};

TEST_F(WorkerProvider, GeneratesInTheWorkerWithTheSameAnswer) {
  auto p = make();
  EXPECT_EQ(p->name(), "local");
  EXPECT_EQ(p->model_repo(), model_);
  EXPECT_TRUE(p->available());
  EXPECT_TRUE(p->is_cached());
  EXPECT_FALSE(p->is_loaded());
  p->prepare();
  EXPECT_TRUE(p->is_loaded());
  const pid_t pid = p->worker_pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);
  EXPECT_EQ(p->worker_pid(), pid);
  EXPECT_FALSE(p->in_process().is_loaded());  // the app process never loaded the model
  EXPECT_EQ(p->failure_count(), 0);
  p->unload();
  EXPECT_FALSE(p->is_loaded());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);  // a fresh worker
  EXPECT_NE(p->worker_pid(), pid);
}

// The app starts the worker from short-lived threads (a warm-up, one rewrite): the worker must
// outlive the thread that started it and serve the next request from another.
TEST_F(WorkerProvider, AWorkerStartedFromAThreadThatHasEndedKeepsServing) {
  auto p = make();
  std::thread([&] { p->prepare(); }).join();
  const pid_t pid = p->worker_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);
  EXPECT_EQ(p->worker_pid(), pid);
  EXPECT_EQ(p->failure_count(), 0);
  EXPECT_FALSE(p->in_process().is_loaded());
}

TEST_F(WorkerProvider, AModelErrorInTheWorkerIsAnEnhanceErrorNotAFailure) {
  test::TempDir empty;
  SubprocessGenaiProvider p(empty.path().string(), hub::HubOptions{}, launch(home_.path()));
  for (int i = 0; i < 3; ++i) {
    try {
      p.generate(SYSTEM, USER);
      ADD_FAILURE() << "generated without a model";
    } catch (const text_enhance::EnhanceError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  EXPECT_THROW(p.prepare(), text_enhance::EnhanceError);
  EXPECT_EQ(p.failure_count(), 0);
  EXPECT_FALSE(p.in_fallback());
  EXPECT_GT(p.worker_pid(), 0);  // the same worker answered every time
}

TEST_F(WorkerProvider, KilledInFlightTwiceMeansInProcessForGood) {
  auto p = make({{"VV_RUNTIME_STALL_MS", "60000"}});
  std::vector<pid_t> seen;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::string answer;
    std::thread t([&] { answer = p->generate(SYSTEM, USER); });
    ASSERT_TRUE(test::wait_until([&] { return stalls() == round; }, 60));
    const pid_t pid = p->worker_pid();
    ASSERT_GT(pid, 0);
    seen.push_back(pid);
    ::kill(pid, SIGSTOP);  // frozen mid-request, then killed: the moment is certain
    ::kill(pid, SIGKILL);
    t.join();
    EXPECT_EQ(answer, expected_);  // answered in the app process
    EXPECT_EQ(p->failure_count(), round);
    EXPECT_EQ(p->in_fallback(), round == 2);
  }
  EXPECT_NE(seen[0], seen[1]);  // a fresh worker the second time
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);
  p->prepare();
  EXPECT_EQ(stalls(), 2);  // never started again
  EXPECT_EQ(p->worker_pid(), -1);
  EXPECT_TRUE(p->is_loaded());  // the in-process copy answers
}

TEST_F(WorkerProvider, AHungWorkerTimesOutIsStoppedAndCounted) {
  WorkerTimeouts t;
  t.generate_s = 1.0;
  auto p = make({}, t);
  p->prepare();
  const pid_t pid = p->worker_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);
  const auto t0 = Clock::now();
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);
  EXPECT_LT(since(t0), 30.0);
  EXPECT_EQ(p->failure_count(), 1);
  EXPECT_FALSE(p->in_fallback());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(p->worker_pid(), -1);
}

TEST_F(WorkerProvider, AWorkerThatCannotStartIsNeverRetried) {
  WorkerLaunch l;
  l.argv = {(home_.path() / "no-such-program").string()};
  l.env = worker_env(home_.path());
  SubprocessGenaiProvider p(model_, hub::HubOptions{}, l);
  p.prepare();  // falls back at once, and returns quietly: an idle interface must not stall
  EXPECT_TRUE(p.in_fallback());
  EXPECT_FALSE(p.is_loaded());
  EXPECT_EQ(p.generate(SYSTEM, USER), expected_);  // in the app process
  EXPECT_EQ(p.failure_count(), 1);
  EXPECT_EQ(p.worker_pid(), -1);
  EXPECT_TRUE(p.is_loaded());
  p.unload();
  EXPECT_FALSE(p.is_loaded());
}

TEST_F(WorkerProvider, AWorkerThatFailsToSetUpCountsAsAFailure) {
  auto p = make({{"VV_RUNTIME_REFUSE_LOG", "1"}});
  EXPECT_EQ(p->generate(SYSTEM, USER), expected_);
  EXPECT_EQ(p->failure_count(), 1);
  p->prepare();  // second failure in a row
  EXPECT_TRUE(p->in_fallback());
}

TEST_F(WorkerProvider, UnloadWaitsForTheGenerationThenEndsTheWorker) {
  auto p = make({{"VV_RUNTIME_STALL_MS", "1500"}});
  std::string answer;
  Clock::time_point generated;
  std::thread t([&] {
    answer = p->generate(SYSTEM, USER);
    generated = Clock::now();
  });
  ASSERT_TRUE(test::wait_until([&] { return stalls() == 1; }, 60));
  const pid_t pid = p->worker_pid();
  p->unload();
  const auto unloaded = Clock::now();
  t.join();
  EXPECT_EQ(answer, expected_);
  EXPECT_GE(unloaded + std::chrono::milliseconds(50), generated);  // it waited for the generation
  EXPECT_LT(std::chrono::duration<double>(unloaded - generated).count(), 2.0);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(p->failure_count(), 0);

  // A worker that does not answer the shutdown is killed: 3 s at most.
  p->prepare();
  const pid_t frozen = p->worker_pid();
  ASSERT_GT(frozen, 0);
  ::kill(frozen, SIGSTOP);
  const auto t0 = Clock::now();
  p->unload();
  EXPECT_GE(since(t0), 1.9);
  EXPECT_LT(since(t0), 3.3);
  EXPECT_TRUE(process_gone(frozen));
}

TEST_F(WorkerProvider, TerminateReturnsAtOnceAndLeavesNoProcess) {
  auto p = make({{"VV_RUNTIME_STALL_MS", "60000"}});
  p->terminate();  // no worker: nothing to do
  std::string answer;
  std::thread t([&] { answer = p->generate(SYSTEM, USER); });
  ASSERT_TRUE(test::wait_until([&] { return stalls() == 1; }, 60));
  const pid_t pid = p->worker_pid();
  const auto t0 = Clock::now();
  p->terminate();
  EXPECT_LT(since(t0), 1.5);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(p->worker_pid(), -1);
  EXPECT_FALSE(p->is_loaded());
  t.join();  // woken by the end of the worker's output
  EXPECT_EQ(answer, expected_);
}

// A worker that speaks badly, played by a shell script: the app skips what is not a reply to
// its request and stops a worker whose line never ends.
TEST_F(WorkerProvider, JunkRepliesAreSkippedAndEndlessLinesStopTheWorker) {
  auto scripted = [&](const std::string& script) {
    WorkerLaunch l;
    l.argv = {"/bin/sh", "-c", script};
    l.env = worker_env(home_.path());
    return std::make_unique<SubprocessGenaiProvider>(model_, hub::HubOptions{}, l);
  };
  auto polite = scripted(
      R"(read req; printf '\n  \nnot json\n[1]\n\377\376\n{"ok": true, "text": "no id"}\n)"
      R"({"id": 99, "ok": true, "text": "wrong id"}\n{"id": "1", "ok": true, "text": "string id"}\n)"
      R"({"id": 1, "ok": true, "text": "caf\\u00e9"}\n'; cat >/dev/null)");
  EXPECT_EQ(polite->generate(SYSTEM, USER), "caf\u00e9");
  EXPECT_EQ(polite->failure_count(), 0);

  auto endless = scripted(R"(read req; head -c 17000000 /dev/zero | tr '\0' a; cat >/dev/null)");
  EXPECT_EQ(endless->generate(SYSTEM, USER), expected_);  // answered in the app process
  EXPECT_EQ(endless->failure_count(), 1);
  EXPECT_EQ(endless->worker_pid(), -1);

  auto no_ok = scripted(R"(read req; echo '{"id": 1, "text": "x"}'; cat >/dev/null)");
  try {
    no_ok->generate(SYSTEM, USER);
    ADD_FAILURE() << "a reply without ok counted as success";
  } catch (const text_enhance::EnhanceError& e) {
    EXPECT_STREQ(e.what(), "worker error");
  }
  EXPECT_EQ(no_ok->failure_count(), 0);
}

// A stray reply (to some other request) shows the worker is alive: the wait for this request
// starts again, so an answer that comes later than the first wait's end still counts.
TEST_F(WorkerProvider, AReplyWithAnotherIdRestartsTheWait) {
  WorkerLaunch l;
  l.argv = {"/bin/sh", "-c",
            R"(read req; sleep 2; echo '{"id": 99, "ok": true, "text": "stray"}'; sleep 2; )"
            R"(echo '{"id": 1, "ok": true, "text": "mine"}'; cat >/dev/null)"};
  l.env = worker_env(home_.path());
  WorkerTimeouts t;
  t.generate_s = 3.0;  // shorter than both gaps together, longer than each
  SubprocessGenaiProvider p(model_, hub::HubOptions{}, l, t);
  EXPECT_EQ(p.generate(SYSTEM, USER), "mine");
  EXPECT_EQ(p.failure_count(), 0);
}

}  // namespace
}  // namespace vv::enhance_proc
