/*
 * Gives tests throw-away folders, a controlled environment, small text files and real child
 * processes. PrivateHome changes HOME and XDG_CONFIG_HOME of the test process itself, while
 * isolated_env leaves that process's variables alone and returns a map to hand to a Child. Child
 * sends its process's output to files, so a test can read it while the process still runs, and its
 * waiting, polling and clean-up share one stored exit status.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vvtest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer.
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from this folder; without them remove_all could not list or
  // empty it. Errors land in ec, so the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string source_exe() { return VV_TEST_EXE; }
std::string packaged_exe() { return VV_TEST_PACKAGED_EXE; }
std::string packaged_exe_with_feed_seam() {
#ifdef VV_TEST_PACKAGED_FEED_SEAM_EXE
  return VV_TEST_PACKAGED_FEED_SEAM_EXE;
#else
  return {};
#endif
}
std::filesystem::path binary_dir() { return VV_TEST_BINARY_DIR; }

namespace {
// No value means the variable was unset before. It is removed again rather than set to an empty
// text, because programs can tell the two apart.
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}
}  // namespace

PrivateHome::PrivateHome(ConfigHome config)
    : old_home_(util::getenv_opt("HOME")), old_config_home_(util::getenv_opt("XDG_CONFIG_HOME")) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  if (config == ConfigHome::Inside)
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// This body runs before dir_ is destroyed, so HOME no longer names the folder when it is deleted.
PrivateHome::~PrivateHome() {
  restore_env("HOME", old_home_);
  restore_env("XDG_CONFIG_HOME", old_config_home_);
}

util::Environ isolated_env(const std::filesystem::path& home) {
  util::Environ env = util::current_environ();
  env["HOME"] = home.string();
  // An inherited value would take precedence over the .config folder under HOME and lead the child
  // out of `home`.
  env.erase("XDG_CONFIG_HOME");
  env.erase("VELTRINVOICE_ROLE");
  env.erase("VELTRINVOICE_ALLOW_MULTI");
  env["QT_QPA_PLATFORM"] = "offscreen";
  std::filesystem::path runtime = home / ".runtime";
  std::filesystem::create_directories(runtime);
  // Without an option the rights are replaced, not added, so the folder ends at exactly 0700, as
  // the XDG rules ask of a runtime folder.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  return env;
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a time-out of 0 still asks once.
  return pred();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vv::test

namespace vv::test {

Child::Child(const std::vector<std::string>& argv, const util::Environ& env, const std::filesystem::path& log_dir) {
  static int counter = 0;
  // The process id separates test programs that share a log folder, the counter separates the
  // children of one program: the third child of process 4711 writes child-4711-3.out.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  std::filesystem::create_directories(log_dir);
  out_ = log_dir / ("child-" + tag + ".out");
  err_ = log_dir / ("child-" + tag + ".err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The pointers are taken only once envs is complete, because a growing vector may move its
  // strings. args and envs own the text and must live until posix_spawn returns.
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  // posix_spawn does not search PATH, so argv must have a first element that is a usable path.
  // After a failure pid_ is -1: running() is then false, wait() gives -1 and signal() does
  // nothing.
  if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  // SIGCONT goes first because a stopped process would leave SIGTERM pending. Once status_ is set
  // the process has been reaped and its id may belong to another one, so nothing is sent.
  if (pid_ > 0 && !status_) {
    // TERM first, so a launcher can pass it on to the app it started.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (!wait(3.0)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
}

// A zero time-out makes one non-blocking check, which also reaps a process that has ended and
// stores its status.
bool Child::running() { return pid_ > 0 && !wait(0).has_value(); }

std::optional<int> Child::wait(double timeout_s) {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported the way shells do it: SIGKILL, 9, gives 137. The result is
      // kept because a process can be reaped only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Child::stderr_text() const { return read_text(err_); }
std::string Child::stdout_text() const { return read_text(out_); }

}  // namespace vv::test
