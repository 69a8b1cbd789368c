#include "veltrinvoice/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "veltrinvoice/app/app_main.h"
#include "veltrinvoice/bridge/mcp_await.h"
#include "veltrinvoice/bridge/mcp_stdio.h"
#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/text/enhance_worker.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/subprocess.h"

namespace vv::launcher {

namespace {

bool has_arg(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

volatile sig_atomic_t g_child_pid = 0;

void forward_signal(int sig) {
  if (g_child_pid > 0) ::kill(static_cast<pid_t>(g_child_pid), sig);
}

// A source run keeps the launcher as a thin parent: the app runs as its child from the
// source tree, and the launcher ends with the child's exit code.
int run_source_child(int argc, char** argv) {
  std::vector<std::string> child_argv;
  child_argv.push_back(util::own_executable().value_or(std::string(argv[0])));
  for (int i = 1; i < argc; ++i) child_argv.emplace_back(argv[i]);
  util::Environ env = util::current_environ();
  env[SOURCE_CHILD_ENV] = "1";
  pid_t pid = util::spawn_inherit(child_argv, std::string(VV_SOURCE_DIR), env);
  if (pid < 0) {
    std::fprintf(stderr, "VeltrinVoice: could not start the app process\n");
    return 1;
  }
  g_child_pid = pid;
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

Role route_role(const std::optional<std::string>& role_var, const std::vector<std::string>& args) {
  const std::string role = role_var.value_or("");
  if (role == "enhance_worker") return Role::EnhanceWorker;
  if (has_arg(args, "--mcp") || role == "mcp") return Role::StdioConnector;
  if (has_arg(args, "--await-capture") || role == "await_capture") return Role::AwaitCapture;
  return Role::Desktop;
}

void repair_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void _set_launcher_process_name() {
  (void)::prctl(PR_SET_NAME, "VeltrinVoice", 0, 0, 0);
}

int launcher_main(int argc, char** argv) {
  repair_std_streams();
  // A reader that went away must end our writes with an error, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  switch (route_role(util::getenv_opt(ROLE_ENV), args)) {
    case Role::EnhanceWorker:
      return enhance_worker::main();
    case Role::StdioConnector:
      return mcp_stdio::main();
    case Role::AwaitCapture:
      return mcp_await::main(args);
    case Role::Desktop:
      break;
  }

  // The variable must not leak into programs the app starts, whichever build this is.
  const bool source_child = util::getenv_opt(SOURCE_CHILD_ENV).value_or("") == "1";
  ::unsetenv(SOURCE_CHILD_ENV);
  _set_launcher_process_name();
  if (!is_packaged_build()) {
    // Only a source run's own app child may skip the launch step; in a packaged build the
    // variable is anyone's to set and must not get a second copy past the instance guard.
    if (source_child) return app::run_app_main(argc, argv);
    return run_source_child(argc, argv);
  }

  if (single_instance::should_guard()) {
    const auto dir = _user_app_dir();
    if (!single_instance::acquire(dir, 0.0)) {
      const std::string outcome = single_instance::hand_over(dir);
      if (outcome == single_instance::SHOWN) return 0;
      if (outcome != single_instance::ACQUIRED) return 1;
    }
  }
  return app::run_app_main(argc, argv);
}

}  // namespace vv::launcher
