// The desktop app from process start to the floating button on screen, and what the running
// app costs while idle with its 33 ms tick.
//
// Start-up: the packaged program is started in a fresh private profile (no speech model
// cached, the model hub offline) and timed until it reports that the button is shown (the
// line it prints right after "Window shown"); then asked to quit through quit.request. The
// median of several runs is reported. Idle: one more copy runs for 10 s after it settled;
// its user + system CPU time over that window is reported as a share of one core.
// Runs on the X display in DISPLAY when there is one, else on the offscreen platform.
// Targets: start-up median under 1500 ms, idle CPU under 1 % of one core; exit code 1 when
// either misses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Running {
  pid_t pid = -1;
  int err_fd = -1;
  fs::path home;
};

fs::path program() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "veltrinvoice-packaged";
}

Running start(const fs::path& home, const std::string& platform) {
  fs::create_directories(home / ".runtime");
  fs::permissions(home / ".runtime", fs::perms::owner_all);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::close(fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_RUNTIME_DIR", (home / ".runtime").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string exe = program().string();
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return Running{pid, fds[0], home};
}

// Reads the child's standard error until the "running" line shows up.
bool wait_shown(const Running& r, double timeout_s) {
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < deadline) {
    pollfd p{r.err_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(r.err_fd, buf, sizeof(buf));
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("VeltrinVoice is running") != std::string::npos) return true;
  }
  return false;
}

// Keeps the pipe drained in the background so the child never blocks on a full pipe.
void drain(int fd) {
  std::thread([fd] {
    char buf[4096];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
    ::close(fd);
  }).detach();
}

int quit(const Running& r) {
  const fs::path request = r.home / ".config" / "VeltrinVoice" / "quit.request";
  for (int i = 0; i < 100; ++i) {
    std::ofstream(request).put('\n');
    for (int j = 0; j < 10; ++j) {
      int status = 0;
      if (::waitpid(r.pid, &status, WNOHANG) == r.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ::kill(r.pid, SIGKILL);
  ::waitpid(r.pid, nullptr, 0);
  return -1;
}

// CPU time of every thread of a process so far, in nanoseconds (the scheduler's own account,
// finer than the clock-tick figures).
long long cpu_ns(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    long long on_cpu = 0;
    if (f >> on_cpu) total += on_cpu;
  }
  return total;
}

fs::path fresh_home(int i) {
  char tmpl[] = "/tmp/vv-bench-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  return fs::path(made ? made : "/tmp/vv-bench-" + std::to_string(i));
}

}  // namespace

int main() {
  const std::string platform = std::getenv("DISPLAY") ? "xcb" : "offscreen";
  if (!fs::exists(program())) {
    std::fprintf(stderr, "program not found: %s\n", program().c_str());
    return 2;
  }

  constexpr int kRuns = 7;
  std::vector<double> startup_ms;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path home = fresh_home(i);
    const auto t0 = Clock::now();
    Running r = start(home, platform);
    const bool shown = wait_shown(r, 30);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    drain(r.err_fd);
    const int code = quit(r);
    if (shown && code == 0) startup_ms.push_back(ms);
    else std::fprintf(stderr, "run %d failed (shown=%d, exit=%d)\n", i, shown, code);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  if (startup_ms.empty()) return 1;
  std::sort(startup_ms.begin(), startup_ms.end());
  const double median = startup_ms[startup_ms.size() / 2];

  // Idle: settle (the model load gives up at once offline), then 10 s of nothing.
  const fs::path home = fresh_home(99);
  Running r = start(home, platform);
  const bool shown = wait_shown(r, 30);
  drain(r.err_fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long before = cpu_ns(r.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long long after = cpu_ns(r.pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const int code = quit(r);
  std::error_code ec;
  fs::remove_all(home, ec);
  const double idle_ms = static_cast<double>(after - before) / 1e6;
  const double idle_pct = 100.0 * idle_ms / 1000.0 / wall;

  std::printf("platform: %s\n", platform.c_str());
  std::printf("%-36s %10s %10s\n", "measure", "value", "target");
  std::printf("%-36s %7.0f ms %7.0f ms   (min %.0f, max %.0f, %zu runs)\n", "process start -> button shown (median)",
              median, 1500.0, startup_ms.front(), startup_ms.back(), startup_ms.size());
  std::printf("%-36s %8.3f %% %8.2f %%   (%.1f ms of CPU over %.1f s, %.0f us per 33 ms tick)\n",
              "idle CPU, one core", idle_pct, 1.0, idle_ms, wall, idle_ms * 1000.0 / (wall * 1000.0 / 33.0));
  if (!shown || code != 0) {
    std::fprintf(stderr, "idle run failed (shown=%d, exit=%d)\n", shown, code);
    return 1;
  }
  return median < 1500.0 && idle_pct < 1.0 ? 0 : 1;
}
